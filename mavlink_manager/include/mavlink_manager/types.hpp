// Value types shared by the coordinator, its dispatchers and the vocabulary handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mavlink_manager {

// MAVLink component ids of the payload.
namespace ComponentIds {
constexpr uint8_t GIMBAL_DEVICE = 154;
constexpr uint8_t GIMBAL_MANAGER = 171;
constexpr uint8_t DAYCAM = 100;
constexpr uint8_t IRCAM = 101;
}  // namespace ComponentIds

// Device numbers on "/mavlink/commandes" and "/mavlink/status" (requests use message ids below
// 128, status values 128 and up).
namespace DeviceIds {
constexpr uint16_t APPLICATION = 0x80;  // the ground-control application
constexpr uint16_t GIMBAL = 0x90;
constexpr uint16_t NAVIGATION = 0x91;
constexpr uint16_t CAMERA_CONTROLLER = 0xA0;  // both cameras; requests name theirs by "camId"
constexpr uint16_t DAY_CAMERA = 0xA1;
constexpr uint16_t NIGHT_CAMERA = 0xA2;
constexpr uint16_t RANGE_FINDER = 0xB0;
constexpr uint16_t LASER_POINTER = 0xC0;
constexpr uint16_t PHOTOLANCE = 0xC7;
}  // namespace DeviceIds

// MAV_RESULT of the common message set (the codec generates messages, not enums).
enum MAV_RESULT : uint32_t {
  MAV_RESULT_ACCEPTED = 0,
  MAV_RESULT_TEMPORARILY_REJECTED = 1,
  MAV_RESULT_DENIED = 2,
  MAV_RESULT_UNSUPPORTED = 3,
  MAV_RESULT_FAILED = 4,
  MAV_RESULT_IN_PROGRESS = 5,
};

struct CommandResult {
  MAV_RESULT result = MAV_RESULT_ACCEPTED;
  std::string text;            // reason in words; a refusal sends it as a STATUSTEXT
  uint8_t ackComponentId = 0;  // 0: not chosen by the handler
};

// Filled before every dispatch; a COMMAND_INT also sets the last four fields.
struct CommandContext {
  uint32_t timeBootMs = 0;
  uint8_t targetSystem = 0;
  uint8_t targetComponent = 0;
  uint8_t sourceSystem = 0;
  uint8_t sourceComponent = 0;
  bool fromCommandInt = false;
  uint8_t frame = 0;
  int32_t x = 0;
  int32_t y = 0;
};

struct MavlinkConfig {
  uint8_t systemId = 1;
  uint8_t componentId = 154;
  double heartbeatHz = 1.0;
  uint8_t autopilotSystemId = 0;
  uint8_t autopilotComponentId = 0;
  // (device, message) of the tracking values of camera 0, then of camera 1.
  uint16_t trackingStatusSource[4] = {1000, 1000, 1001, 1001};
  uint16_t staticHttpPort = 8080;
  std::string hostIp = "127.0.0.1";
  std::vector<uint16_t> filteredCommands;
  bool enableMavInput = true;
  bool handleRcChannels = true;
  uint32_t rcHandoverTimeoutMs = 700;
  std::string rcOverrideActionsJson;
  // Systems whose frames are taken (the node's default: 255 and 1); empty: any system. A
  // command of another system addressed here is answered DENIED and not run.
  std::vector<uint8_t> acceptedSourceSystems;
};

}  // namespace mavlink_manager
