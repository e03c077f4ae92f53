// Setpoint messages of the gimbal protocol v2: GIMBAL_MANAGER_SET_ATTITUDE,
// GIMBAL_DEVICE_SET_ATTITUDE, GIMBAL_MANAGER_SET_PITCHYAW and GIMBAL_MANAGER_SET_MANUAL_CONTROL.
// They answer nothing; a setpoint within a degree of the gimbal's fresh pose is not sent.
#pragma once

#include <cstdint>
#include <optional>

#include "mavlink_manager/gimbal_manager.hpp"
#include "mavlink_manager/messages/gimbal_bus_message.hpp"

namespace mavlink_manager {

class GimbalSetpointMessageHandler : public GimbalBusMessageHandler {
 protected:
  GimbalSetpointMessageHandler(uint8_t componentId, GimbalManager* manager, GimbalDevice* device,
                               uint16_t messageId, const char* name, uint8_t ownSystemId);

  // Addressing, device id, authority of the sender, then the flags the message carries: stored,
  // and a retract or neutral directive carried out; RC in control consumes the setpoint. The
  // message's outcome when that decides it (false: dropped, true: handled), else empty.
  std::optional<bool> takeManagerFlags_(const mavlink_message_t& msg, uint8_t targetComponent,
                                        uint8_t targetSystem, uint8_t gimbalDeviceId,
                                        uint32_t flags, GimbalDevice& device);
  // A quaternion (taken as sent) becomes a pose, else the rates a velocity.
  static bool applyAttitude_(GimbalDevice& device, const float q[4], float rateX, float rateY,
                             float rateZ, uint8_t poseFlags);
  // Plans a pitch and yaw setpoint; true when it was handled.
  bool applyPitchYaw_(GimbalDevice& device, const GimbalManager::PitchYawSetpoint& setpoint,
                      float velocityTimeoutS);

  GimbalManager* const manager_;
};

class GimbalManagerSetAttitudeHandler : public GimbalSetpointMessageHandler {
 public:
  GimbalManagerSetAttitudeHandler(GimbalManager* manager, GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class GimbalDeviceSetAttitudeHandler : public GimbalSetpointMessageHandler {
 public:
  GimbalDeviceSetAttitudeHandler(GimbalManager* manager, GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class GimbalManagerSetPitchYawHandler : public GimbalSetpointMessageHandler {
 public:
  GimbalManagerSetPitchYawHandler(GimbalManager* manager, GimbalDevice* device,
                                  uint8_t ownSystemId);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class GimbalManagerSetManualControlHandler : public GimbalSetpointMessageHandler {
 public:
  GimbalManagerSetManualControlHandler(GimbalManager* manager, GimbalDevice* device,
                                       uint8_t ownSystemId);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

}  // namespace mavlink_manager
