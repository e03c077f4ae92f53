// Device messages for the gimbal's device linker: rate commands while following, position
// commands for prepositioning, and the tracking state, all of device 0 (the gimbal class of the
// turret protocol). Each command goes out as one DeviceMessageArray: the device linker encodes
// one bloc per array and (class, bloc), so the items of one command must travel together.
//
// Values are in the units the turret's description (deploy/config/TurretProtocol.json) declares
// for each item, as every other writer of these items uses them: the device linker only divides
// by the item's scaling. This is the one place where the control law's degrees per second become
// the rate items' radians per second.
#pragma once

#include <cmath>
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
  // The tracking state has a bloc of its own: sharing the mode bloc, every state report re-sent
  // the cached (or default 0, rate) "MODE" and could switch the turret's mode. It is a status
  // bloc of the description, which the linker keeps and never sends to the turret.
  static constexpr int kStateBloc = 0xF0;
  // Rate command time-out carried in every rate command, seconds.
  static constexpr double kRateTimeoutS = 0.1;

  // "Azi" and "Ele": Int16 counts of 8.36e-5 rad/s, so at most 32767 counts either way. The law's
  // limit is kept within this, so the linker never saturates a command the law did not limit.
  static constexpr double kRateItemRadSPerCount = 8.36e-5;
  static constexpr double kRateItemMaxRadS = 32767 * kRateItemRadSPerCount;
  static constexpr double kRadPerDeg = M_PI / 180.0;
  // The largest rate both items carry, in the law's degrees per second (about 156.95), taken
  // a hair low so that, rounded to counts, it never passes 32767.
  static constexpr float kRateItemMaxDegS =
      static_cast<float>(kRateItemMaxRadS / kRadPerDeg * (1.0 - 1e-6));

  explicit GimbalCommandPublisher(
      rclcpp::Logger logger = rclcpp::get_logger("GimbalCommandPublisher"))
      : logger_(std::move(logger)) {}

  // Replaces the held publisher; the previous one is released.
  void setPublisher(PublisherPtr publisher);
  bool hasPublisher() const;

  // One array of the given messages; dropped without a publisher. A publication the middleware
  // refuses is logged and reported false, so a caller on the executor is never thrown out of.
  bool publishArray(std::vector<Message> messages);
  bool publishDouble(int deviceId, int messageId, const std::string& key, double value);
  bool publishString(int deviceId, int messageId, const std::string& key, const std::string& text);

  // The law's pan and tilt rates (degrees per second) as "Azi" = pan and "Ele" = -tilt in
  // radians per second, "Timeout Az", "Flag" and "MODE" 0, in one array.
  bool publishTrackingCommand(float panDegS, float tiltDegS);
  // "Pan" (brought into [-180, 180)), "Tilt", "Vel" in degrees, "Flag" and "MODE" 1, in one array.
  bool publishPositionCommand(double pan, double tilt, double vel);
  // "MODE" 1 alone: the turret holds the position it has reached (position mode without a
  // target), where rate mode with no rate would keep only the line of sight, which creeps.
  bool publishHold();
  // "AGT_STATE" as a string value, alone in its bloc (kStateBloc).
  bool publishState(const std::string& text);

  static Message makeDouble(int deviceId, int messageId, const std::string& key, double value);
  static Message makeString(int deviceId, int messageId, const std::string& key,
                            const std::string& text);

 private:
  mutable std::mutex mutex_;
  PublisherPtr publisher_;
  rclcpp::Logger logger_;
};
