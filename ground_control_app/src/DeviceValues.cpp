// Device values to the operator and the tracking-active indication.
#include <stdexcept>

#include "NodeSupport.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace {

using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

using ground_control::publishLogged;
using ground_control::refuseTopic;

}  // namespace

void GroundControlApp::connectDvMsgPub() {
  // Both new publishers exist before the old ones go; a refused name changes nothing.
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr values;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr tracking;
  try {
    values = create_publisher<DeviceMessageArray>(dvmsgTopicOut_,
                                                  rclcpp::QoS(rclcpp::KeepLast(100)).reliable());
  } catch (const std::exception& e) {
    refuseTopic(get_logger(), "dvmsg_topic_out", dvmsgTopicOut_, e);
  }
  try {
    tracking = create_publisher<std_msgs::msg::Bool>(trackingActiveTopicOut_,
                                                     rclcpp::QoS(rclcpp::KeepLast(10)));
  } catch (const std::exception& e) {
    refuseTopic(get_logger(), "tracking_active_topic_out", trackingActiveTopicOut_, e);
  }
  // Declared outside the locked block, so the old publishers are released when the function
  // returns and not under publisherMutex. On the first call both are null.
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr oldValues;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr oldTracking;
  {
    std::lock_guard<std::mutex> lock(publisherMutex);
    oldValues = std::exchange(dvPublisher_, values);
    oldTracking = std::exchange(trackingActivePublisher_, tracking);
  }
  GC_DEBUG("DVMsgArray publisher on " + dvmsgTopicOut_);
  GC_DEBUG("tracking-active publisher on " + trackingActiveTopicOut_);
}

// Copies the publisher pointer under the mutex and publishes without it. If connectDvMsgPub swaps
// publishers meanwhile, the copy keeps the old one alive until this value is out. With no
// publisher yet, the value is dropped. Each value travels as an array of one message.
void GroundControlApp::publishDv(int device, int item, const SwString& key,
                                 const ParameterValue& value) {
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr publisher;
  {
    std::lock_guard<std::mutex> lock(publisherMutex);
    publisher = dvPublisher_;
  }
  if (!publisher) return;
  auto array = std::make_unique<DeviceMessageArray>();
  array->messages.resize(1);
  DeviceMessage& message = array->messages.front();
  message.device_id = static_cast<std::uint32_t>(device);
  message.message_id = static_cast<std::uint32_t>(item);
  message.key = key;
  message.value = value;
  publishLogged(get_logger(), publisher, std::move(array));
}

// The type tag has to match the field filled, as a reader picks the field by the tag; the same
// holds for the overloads below. Text goes through sendStr: a literal passed to sendDv would
// convert to bool and arrive as true.
void GroundControlApp::sendDv(int device, int item, const SwString& key, bool v) {
  ParameterValue value;
  value.type = ParameterType::PARAMETER_BOOL;
  value.bool_value = v;
  publishDv(device, item, key, value);
}

// A 64-bit argument is ambiguous between the bool, int and double overloads, so callers must cast
// it.
void GroundControlApp::sendDv(int device, int item, const SwString& key, int v) {
  ParameterValue value;
  value.type = ParameterType::PARAMETER_INTEGER;
  value.integer_value = v;
  publishDv(device, item, key, value);
}

// Also carries the byte counts of the disk status, which a double holds exactly up to 2^53.
void GroundControlApp::sendDv(int device, int item, const SwString& key, double v) {
  ParameterValue value;
  value.type = ParameterType::PARAMETER_DOUBLE;
  value.double_value = v;
  publishDv(device, item, key, value);
}

void GroundControlApp::sendStr(int device, int item, const SwString& key, const SwString& v) {
  ParameterValue value;
  value.type = ParameterType::PARAMETER_STRING;
  value.string_value = v;
  publishDv(device, item, key, value);
}

// The lock ends before publishing because publishTrackingActiveState takes trackingStateMutex
// itself, and a std::mutex locked twice by one thread deadlocks.
void GroundControlApp::setFollowMeEnabledState(bool on) {
  {
    std::lock_guard<std::mutex> lock(trackingStateMutex);
    followMeEnabled_ = on;
  }
  publishTrackingActiveState();
}

// Same locking rule as setFollowMeEnabledState. The indication goes out on each call, even when
// the flag did not change.
void GroundControlApp::setHasTrackerState(bool has) {
  {
    std::lock_guard<std::mutex> lock(trackingStateMutex);
    hasTracker_ = has;
  }
  publishTrackingActiveState();
}

// Active needs both flags: follow-me on without a tracker publishes false. The two mutexes are
// taken one after the other, never nested, so this adds no lock order to respect.
void GroundControlApp::publishTrackingActiveState() {
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(trackingStateMutex);
    active = followMeEnabled_ && hasTracker_;
  }
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr publisher;
  {
    std::lock_guard<std::mutex> lock(publisherMutex);
    publisher = trackingActivePublisher_;
  }
  if (!publisher) return;
  auto message = std::make_unique<std_msgs::msg::Bool>();
  message->data = active;
  publishLogged(get_logger(), publisher, std::move(message));
}

void GroundControlApp::createTimeUpdatePublisher() {
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr fresh;
  try {
    fresh = create_publisher<std_msgs::msg::UInt64>(timeUpdateTopicOut_,
                                                    rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
  } catch (const std::exception& e) {
    refuseTopic(get_logger(), "time_update_topic_out", timeUpdateTopicOut_, e);
  }
  // Declared before the lock on purpose of order: locals are destroyed in reverse, so the mutex is
  // released first and the old publisher goes after it. Swapping the two declarations would
  // destroy the publisher under the mutex.
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr old;
  std::lock_guard<std::mutex> lock(publisherMutex);
  old = std::exchange(timeUpdatePublisher_, fresh);
}
