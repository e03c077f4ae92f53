#include "rclcpp/node.hpp"

namespace rclcpp {

Node::Node(const std::string& node_name, const NodeOptions& options)
    : Node(node_name, "", options) {}

Node::Node(const std::string& node_name, const std::string& namespace_, const NodeOptions& options)
    : core_(node_name, namespace_, options) {}

Node::~Node() = default;

const char* Node::get_name() const {
  return core_.base->get_name();
}
const char* Node::get_namespace() const {
  return core_.base->get_namespace();
}
const char* Node::get_fully_qualified_name() const {
  return core_.base->get_fully_qualified_name();
}
rclcpp::Logger Node::get_logger() const {
  return core_.logging->get_logger();
}

rclcpp::CallbackGroup::SharedPtr Node::create_callback_group(
    rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node) {
  return core_.base->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

std::vector<std::string> Node::get_node_names() const {
  return core_.graph->get_node_names();
}
std::map<std::string, std::vector<std::string>> Node::get_topic_names_and_types() const {
  return core_.graph->get_topic_names_and_types();
}
std::map<std::string, std::vector<std::string>> Node::get_service_names_and_types() const {
  return core_.graph->get_service_names_and_types();
}
size_t Node::count_publishers(const std::string& topic_name) const {
  return core_.graph->count_publishers(topic_name);
}
size_t Node::count_subscribers(const std::string& topic_name) const {
  return core_.graph->count_subscribers(topic_name);
}

rclcpp::Clock::SharedPtr Node::get_clock() {
  return core_.clock->get_clock();
}
rclcpp::Clock::ConstSharedPtr Node::get_clock() const {
  return std::const_pointer_cast<const node_interfaces::NodeClockInterface>(core_.clock)
      ->get_clock();
}
rclcpp::Time Node::now() const {
  return core_.clock->get_clock()->now();
}

node_interfaces::NodeBaseInterface::SharedPtr Node::get_node_base_interface() {
  return core_.base;
}
node_interfaces::NodeClockInterface::SharedPtr Node::get_node_clock_interface() {
  return core_.clock;
}
node_interfaces::NodeGraphInterface::SharedPtr Node::get_node_graph_interface() {
  return core_.graph;
}
node_interfaces::NodeLoggingInterface::SharedPtr Node::get_node_logging_interface() {
  return core_.logging;
}
node_interfaces::NodeTimersInterface::SharedPtr Node::get_node_timers_interface() {
  return core_.timers;
}
node_interfaces::NodeTopicsInterface::SharedPtr Node::get_node_topics_interface() {
  return core_.topics;
}
node_interfaces::NodeServicesInterface::SharedPtr Node::get_node_services_interface() {
  return core_.services;
}

}  // namespace rclcpp
