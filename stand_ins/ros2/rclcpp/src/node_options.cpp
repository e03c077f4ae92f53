#include "rclcpp/node_options.hpp"

namespace rclcpp {

NodeOptions::NodeOptions() : context_(rclcpp::contexts::get_global_default_context()) {}

NodeOptions& NodeOptions::context(rclcpp::Context::SharedPtr value) {
  context_ = value;
  return *this;
}

NodeOptions& NodeOptions::arguments(const std::vector<std::string>& value) {
  arguments_ = value;
  return *this;
}

NodeOptions& NodeOptions::parameter_overrides(const std::vector<rclcpp::Parameter>& value) {
  parameter_overrides_ = value;
  return *this;
}

NodeOptions& NodeOptions::use_global_arguments(bool value) {
  use_global_arguments_ = value;
  return *this;
}

NodeOptions& NodeOptions::enable_rosout(bool value) {
  enable_rosout_ = value;
  return *this;
}

NodeOptions& NodeOptions::use_intra_process_comms(bool value) {
  use_intra_process_comms_ = value;
  return *this;
}

NodeOptions& NodeOptions::enable_topic_statistics(bool value) {
  enable_topic_statistics_ = value;
  return *this;
}

NodeOptions& NodeOptions::start_parameter_services(bool value) {
  start_parameter_services_ = value;
  return *this;
}

NodeOptions& NodeOptions::start_parameter_event_publisher(bool value) {
  start_parameter_event_publisher_ = value;
  return *this;
}

NodeOptions& NodeOptions::parameter_event_qos(const rclcpp::QoS& value) {
  parameter_event_qos_ = value;
  return *this;
}

NodeOptions& NodeOptions::parameter_event_publisher_options(
    const rclcpp::PublisherOptionsBase& value) {
  parameter_event_publisher_options_ = value;
  return *this;
}

NodeOptions& NodeOptions::allow_undeclared_parameters(bool value) {
  allow_undeclared_parameters_ = value;
  return *this;
}

NodeOptions& NodeOptions::automatically_declare_parameters_from_overrides(bool value) {
  automatically_declare_parameters_from_overrides_ = value;
  return *this;
}

NodeOptions& NodeOptions::clock_qos(const rclcpp::QoS& value) {
  clock_qos_ = value;
  return *this;
}

NodeOptions& NodeOptions::use_clock_thread(bool value) {
  use_clock_thread_ = value;
  return *this;
}

NodeOptions& NodeOptions::rosout_qos(const rclcpp::QoS& value) {
  rosout_qos_ = value;
  return *this;
}

}  // namespace rclcpp
