// Options of node construction, as rclcpp::NodeOptions.
#ifndef RCLCPP__NODE_OPTIONS_HPP_
#define RCLCPP__NODE_OPTIONS_HPP_

#include <memory>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp {

class NodeOptions {
 public:
  NodeOptions();
  NodeOptions(const NodeOptions&) = default;
  NodeOptions& operator=(const NodeOptions&) = default;

  rclcpp::Context::SharedPtr context() const { return context_; }
  NodeOptions& context(rclcpp::Context::SharedPtr context);

  /// Node-local command line, e.g. {"--ros-args", "-r", "__node:=other"}.
  const std::vector<std::string>& arguments() const { return arguments_; }
  NodeOptions& arguments(const std::vector<std::string>& arguments);

  /// Values that win over command-line and file parameters when the node declares them.
  std::vector<rclcpp::Parameter>& parameter_overrides() { return parameter_overrides_; }
  const std::vector<rclcpp::Parameter>& parameter_overrides() const { return parameter_overrides_; }
  NodeOptions& parameter_overrides(const std::vector<rclcpp::Parameter>& parameter_overrides);
  template <typename ParameterT>
  NodeOptions& append_parameter_override(const std::string& name, const ParameterT& value) {
    parameter_overrides_.emplace_back(name, rclcpp::ParameterValue(value));
    return *this;
  }

  bool use_global_arguments() const { return use_global_arguments_; }
  NodeOptions& use_global_arguments(bool use_global_arguments);
  bool enable_rosout() const { return enable_rosout_; }
  NodeOptions& enable_rosout(bool enable_rosout);
  bool use_intra_process_comms() const { return use_intra_process_comms_; }
  NodeOptions& use_intra_process_comms(bool use_intra_process_comms);
  bool enable_topic_statistics() const { return enable_topic_statistics_; }
  NodeOptions& enable_topic_statistics(bool enable_topic_statistics);
  bool start_parameter_services() const { return start_parameter_services_; }
  NodeOptions& start_parameter_services(bool start_parameter_services);
  bool start_parameter_event_publisher() const { return start_parameter_event_publisher_; }
  NodeOptions& start_parameter_event_publisher(bool start_parameter_event_publisher);
  const rclcpp::QoS& parameter_event_qos() const { return parameter_event_qos_; }
  NodeOptions& parameter_event_qos(const rclcpp::QoS& parameter_event_qos);
  const rclcpp::PublisherOptionsBase& parameter_event_publisher_options() const {
    return parameter_event_publisher_options_;
  }
  NodeOptions& parameter_event_publisher_options(
      const rclcpp::PublisherOptionsBase& parameter_event_publisher_options);
  bool allow_undeclared_parameters() const { return allow_undeclared_parameters_; }
  NodeOptions& allow_undeclared_parameters(bool allow_undeclared_parameters);
  bool automatically_declare_parameters_from_overrides() const {
    return automatically_declare_parameters_from_overrides_;
  }
  NodeOptions& automatically_declare_parameters_from_overrides(bool value);
  const rclcpp::QoS& clock_qos() const { return clock_qos_; }
  NodeOptions& clock_qos(const rclcpp::QoS& clock_qos);
  bool use_clock_thread() const { return use_clock_thread_; }
  NodeOptions& use_clock_thread(bool use_clock_thread);
  /// QoS of the node's "/rosout" publisher (when enable_rosout() holds).
  const rclcpp::QoS& rosout_qos() const { return rosout_qos_; }
  NodeOptions& rosout_qos(const rclcpp::QoS& rosout_qos);

 private:
  rclcpp::Context::SharedPtr context_;
  std::vector<std::string> arguments_;
  std::vector<rclcpp::Parameter> parameter_overrides_;
  bool use_global_arguments_ = true;
  bool enable_rosout_ = true;
  bool use_intra_process_comms_ = false;
  bool enable_topic_statistics_ = false;
  bool start_parameter_services_ = true;
  bool start_parameter_event_publisher_ = true;
  rclcpp::QoS parameter_event_qos_ = rclcpp::ParameterEventsQoS();
  rclcpp::PublisherOptionsBase parameter_event_publisher_options_;
  bool allow_undeclared_parameters_ = false;
  bool automatically_declare_parameters_from_overrides_ = false;
  rclcpp::QoS clock_qos_ = rclcpp::ClockQoS();
  bool use_clock_thread_ = true;
  rclcpp::QoS rosout_qos_ = rclcpp::RosoutQoS();
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_OPTIONS_HPP_
