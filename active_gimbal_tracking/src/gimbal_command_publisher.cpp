#include "active_gimbal_tracking/gimbal_command_publisher.hpp"

#include <exception>
#include <utility>

#include "algomanager/AlgoPluginMetadata.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/logging.hpp"

using rcl_interfaces::msg::ParameterType;

void GimbalCommandPublisher::setPublisher(PublisherPtr publisher) {
  PublisherPtr previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(publisher_, std::move(publisher));
  }
  // Released outside the lock: destroying an endpoint may wait for the transport.
  previous.reset();
}

bool GimbalCommandPublisher::hasPublisher() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publisher_ != nullptr;
}

bool GimbalCommandPublisher::publishArray(std::vector<Message> messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!publisher_) return false;
  auto array = std::make_unique<MessageArray>();
  array->messages = std::move(messages);
  try {
    // The plain publisher interface: commands never wait for the node's active state.
    publisher_->publish(std::move(array));
  } catch (const std::exception& e) {
    RCLCPP_WARN(logger_, "[AGT] device messages not published on '%s': %s",
                publisher_->get_topic_name(), e.what());
    return false;
  }
  return true;
}

GimbalCommandPublisher::Message GimbalCommandPublisher::makeDouble(int deviceId, int messageId,
                                                                   const std::string& key,
                                                                   double value) {
  Message m;
  m.device_id = static_cast<uint32_t>(deviceId);
  m.message_id = static_cast<uint32_t>(messageId);
  m.key = key;
  m.value.type = ParameterType::PARAMETER_DOUBLE;
  m.value.double_value = value;
  return m;
}

GimbalCommandPublisher::Message GimbalCommandPublisher::makeString(int deviceId, int messageId,
                                                                   const std::string& key,
                                                                   const std::string& text) {
  Message m;
  m.device_id = static_cast<uint32_t>(deviceId);
  m.message_id = static_cast<uint32_t>(messageId);
  m.key = key;
  m.value.type = ParameterType::PARAMETER_STRING;
  m.value.string_value = text;
  return m;
}

bool GimbalCommandPublisher::publishDouble(int deviceId, int messageId, const std::string& key,
                                           double value) {
  return publishArray({makeDouble(deviceId, messageId, key, value)});
}

bool GimbalCommandPublisher::publishString(int deviceId, int messageId, const std::string& key,
                                           const std::string& text) {
  return publishArray({makeString(deviceId, messageId, key, text)});
}

bool GimbalCommandPublisher::publishTrackingCommand(float panDegS, float tiltDegS) {
  return publishArray({makeDouble(kDevice, kRateBloc, "Azi", panDegS * kRadPerDeg),
                       makeDouble(kDevice, kRateBloc, "Ele", -tiltDegS * kRadPerDeg),
                       makeDouble(kDevice, kRateBloc, "Timeout Az", kRateTimeoutS),
                       makeDouble(kDevice, kRateBloc, "Flag", 0.0),
                       makeDouble(kDevice, kModeBloc, "MODE", 0.0)});
}

bool GimbalCommandPublisher::publishPositionCommand(double pan, double tilt, double vel) {
  return publishArray({makeDouble(kDevice, kPositionBloc, "Pan", algo_meta::normalizeAngle180(pan)),
                       makeDouble(kDevice, kPositionBloc, "Tilt", tilt),
                       makeDouble(kDevice, kPositionBloc, "Vel", vel),
                       makeDouble(kDevice, kPositionBloc, "Flag", 0.0),
                       makeDouble(kDevice, kModeBloc, "MODE", 1.0)});
}

bool GimbalCommandPublisher::publishHold() {
  return publishArray({makeDouble(kDevice, kModeBloc, "MODE", 1.0)});
}

bool GimbalCommandPublisher::publishState(const std::string& text) {
  return publishString(kDevice, kStateBloc, "AGT_STATE", text);
}
