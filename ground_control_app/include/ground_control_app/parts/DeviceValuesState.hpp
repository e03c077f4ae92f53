#pragma once
// The state of GroundControlApp's device values and tracking-active indication, with the mutex that
// guards it: src/DeviceValues.cpp. GroundControlApp holds it as a base, so its functions there use
// the members by name.

#include <mutex>

#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/publisher.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace ground_control {

struct DeviceValuesState {
  std::mutex publisherMutex;
  std::mutex trackingStateMutex;

  // Tracking indication (trackingStateMutex).
  bool followMeEnabled_ = false;
  // The camera the gimbal tracking node was last told to follow (-1: none yet), reported with
  // the follow-me state so that each camera's state reads as its own.
  int followMeCamId_ = -1;
  bool hasTracker_ = false;

  // Publishers (publisherMutex), used through the plain publisher interface so that they carry
  // values whatever the lifecycle state.
  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr dvPublisher_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr trackingActivePublisher_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr timeUpdatePublisher_;
};

}  // namespace ground_control
