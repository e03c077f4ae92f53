// Name expansion and validation for topics, services, nodes and namespaces.
#ifndef RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_
#define RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_

#include <string>

namespace rclcpp {

/// Expands `name` ("~/x", "x", "/x", "{node}") against the node, validates it and returns the
/// fully qualified name. Throws InvalidTopicNameError / InvalidServiceNameError for a bad name
/// and InvalidNodeNameError / InvalidNamespaceError for a bad node name or namespace.
std::string expand_topic_or_service_name(const std::string& name, const std::string& node_name,
                                         const std::string& namespace_, bool is_service = false);

namespace detail {
/// Empty when valid, else the reason; `index` receives the offending position.
std::string validate_node_name(const std::string& name, size_t& index);
std::string validate_namespace(const std::string& ns, size_t& index);
std::string validate_topic_name(const std::string& name, size_t& index);
std::string validate_full_topic_name(const std::string& name, size_t& index);
/// "" or "relative" → "/relative"; throws InvalidNamespaceError when not valid.
std::string normalize_namespace(const std::string& ns);
void check_node_name(const std::string& name);
}  // namespace detail

}  // namespace rclcpp

#endif  // RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_
