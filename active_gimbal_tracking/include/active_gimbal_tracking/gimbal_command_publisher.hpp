// Device messages for the gimbal's device linker: rate commands while following, position
// commands for prepositioning, and the tracking state, all of device 0 (the gimbal class of the
// turret protocol). Each command goes out as one DeviceMessageArray: the device linker encodes
// one bloc per array and (class, bloc), so the items of one command must travel together.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/publisher.hpp"

class GimbalCommandPublisher {
 public:
  using Message = device_linker::msg::DeviceMessage;
  using MessageArray = device_linker::msg::DeviceMessageArray;
  using PublisherPtr = std::shared_ptr<rclcpp::Publisher<MessageArray>>;

  // Bloc ids of the gimbal class.
  static constexpr int kDevice = 0;
  static constexpr int kModeBloc = 0;
  static constexpr int kRateBloc = 1;
  static constexpr int kPositionBloc = 2;
  // Rate command time-out carried in every rate command, seconds.
  static constexpr double kRateTimeoutS = 0.1;

  explicit GimbalCommandPublisher(rclcpp::Logger logger = rclcpp::get_logger("GimbalCommandPublisher"))
      : logger_(std::move(logger)) {}

  // Replaces the held publisher; the previous one is released.
  void setPublisher(PublisherPtr publisher);
  bool hasPublisher() const;

  // One array of the given messages; dropped without a publisher. A publication the middleware
  // refuses is logged and reported false, so a caller on the executor is never thrown out of.
  bool publishArray(std::vector<Message> messages);
  bool publishDouble(int deviceId, int messageId, const std::string& key, double value);
  bool publishString(int deviceId, int messageId, const std::string& key, const std::string& text);

  // "Azi" pan, "Ele" -tilt (normalised rates), "Timeout Az", "Flag" and "MODE" 0, in one array.
  bool publishTrackingCommand(float pan, float tilt);
  // "Pan" (brought into [-180, 180)), "Tilt", "Vel" in degrees, "Flag" and "MODE" 1, in one array.
  bool publishPositionCommand(double pan, double tilt, double vel);
  // "AGT_STATE" as a string value.
  bool publishState(const std::string& text);

  static Message makeDouble(int deviceId, int messageId, const std::string& key, double value);
  static Message makeString(int deviceId, int messageId, const std::string& key, const std::string& text);

 private:
  mutable std::mutex mutex_;
  PublisherPtr publisher_;
  rclcpp::Logger logger_;
};
