// Parameter storage of a node with the stock declare/set/get semantics, its events and services.
#ifndef RCLCPP__NODE_INTERFACES__NODE_PARAMETERS_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_PARAMETERS_HPP_

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_clock_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/publisher.hpp"

namespace rclcpp {

class ParameterService;

namespace node_interfaces {

struct ParameterInfo {
  rclcpp::ParameterValue value;
  rcl_interfaces::msg::ParameterDescriptor descriptor;
};

class NodeParameters : public NodeParametersInterface {
 public:
  NodeParameters(const NodeBaseInterface::SharedPtr node_base,
                 const NodeLoggingInterface::SharedPtr node_logging,
                 const NodeTopicsInterface::SharedPtr node_topics,
                 const NodeServicesInterface::SharedPtr node_services,
                 const NodeClockInterface::SharedPtr node_clock,
                 const rclcpp::NodeOptions& options);
  ~NodeParameters() override;

  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, const rclcpp::ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false) override;
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, rclcpp::ParameterType type,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false) override;
  void undeclare_parameter(const std::string& name) override;
  bool has_parameter(const std::string& name) const override;
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
      const std::vector<rclcpp::Parameter>& parameters) override;
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
      const std::vector<rclcpp::Parameter>& parameters) override;
  std::vector<rclcpp::Parameter> get_parameters(
      const std::vector<std::string>& names) const override;
  rclcpp::Parameter get_parameter(const std::string& name) const override;
  bool get_parameter(const std::string& name, rclcpp::Parameter& parameter) const override;
  bool get_parameters_by_prefix(
      const std::string& prefix,
      std::map<std::string, rclcpp::Parameter>& parameters) const override;
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
      const std::vector<std::string>& names) const override;
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string>& names) const override;
  rcl_interfaces::msg::ListParametersResult list_parameters(
      const std::vector<std::string>& prefixes, uint64_t depth) const override;
  OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(
      OnParametersSetCallbackType callback) override;
  void remove_on_set_parameters_callback(
      const OnSetParametersCallbackHandle* const handler) override;
  const std::map<std::string, rclcpp::ParameterValue>& get_parameter_overrides() const override {
    return parameter_overrides_;
  }

  /// Called with every change of this node's parameters (what "/parameter_events" carries,
  /// whether or not that publisher exists), under the parameter lock. For the node's own
  /// time source; nullptr removes it.
  void set_event_hook(std::function<void(const rcl_interfaces::msg::ParameterEvent&)> hook);

 private:
  /// Type/read-only checks, then the on-set callbacks (newest first); values are not stored.
  rcl_interfaces::msg::SetParametersResult check_and_call_callbacks(
      const std::vector<rclcpp::Parameter>& parameters,
      const std::map<std::string, ParameterInfo>& infos);
  void publish_event(rcl_interfaces::msg::ParameterEvent&& event);

  mutable std::recursive_mutex mutex_;
  bool in_callback_ = false;
  std::map<std::string, ParameterInfo> parameters_;
  std::map<std::string, rclcpp::ParameterValue> parameter_overrides_;
  std::list<OnSetParametersCallbackHandle::WeakPtr> callbacks_;
  std::function<void(const rcl_interfaces::msg::ParameterEvent&)> event_hook_;
  bool allow_undeclared_;
  NodeBaseInterface::SharedPtr node_base_;
  NodeLoggingInterface::SharedPtr node_logging_;
  NodeClockInterface::SharedPtr node_clock_;
  std::shared_ptr<rclcpp::Publisher<rcl_interfaces::msg::ParameterEvent>> events_publisher_;
  std::shared_ptr<rclcpp::ParameterService> parameter_service_;
};

/// The parameter overrides that apply to a node: command-line and parameter-file arguments
/// (global ones first, then the node's own), then NodeOptions::parameter_overrides().
/// Throws std::runtime_error for an unreadable or malformed parameter file or value.
std::map<std::string, rclcpp::ParameterValue> resolve_parameter_overrides(
    const std::string& node_fqn,
    const std::vector<const rclcpp::detail::RosArguments*>& argument_sources,
    const std::vector<rclcpp::Parameter>& parameter_overrides);

/// A YAML scalar or flow sequence text as a parameter value, typed the way parameter files are.
rclcpp::ParameterValue parameter_value_from_yaml_text(const std::string& text);

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_PARAMETERS_HPP_
