// The gimbal manager's commands (component 171): MAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW and
// _CONFIGURE, MAV_CMD_DO_SET_ROI_LOCATION and the legacy mount commands, which all end in the
// pitch and yaw routine or the configure rule of the gimbal manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"
#include "mavlink_manager/gimbal_manager.hpp"

namespace mavlink_manager {

namespace detail {
// MAVLink carries radians; the gimbal device takes degrees.
constexpr float kRadToDeg = 57.29578F;
// How long a velocity setpoint of the gimbal manager keeps the gimbal moving, seconds.
constexpr float kSetpointVelocityTimeoutS = 0.6F;

// The gimbal's fresh pose (at most a second old), as motion planning wants it.
GimbalManager::CachedPose cachedPose(const GimbalDevice& device);
// Pitch and yaw, in degrees, of a quaternion (w, x, y, z) taken as it is.
void quaternionToPitchYawDeg(const float q[4], float& pitchDeg, float& yawDeg);
// The manager flags a mount mode asks for, starting from `flags`; empty for an unknown mode.
std::optional<uint32_t> flagsForMountMode(uint32_t flags, float mountMode);

CommandResult executeGimbalManagerPitchYaw(GimbalManager* manager, GimbalDevice* device,
                                           const mavlink_command_long_t& cmd,
                                           const CommandContext& ctx);
CommandResult executeGimbalManagerConfigure(GimbalManager* manager,
                                            const mavlink_command_long_t& cmd,
                                            const CommandContext& ctx);
}  // namespace detail

class GimbalManagerPitchYawHandler : public CommandHandler {
 public:
  GimbalManagerPitchYawHandler(GimbalManager* manager, GimbalDevice* device);
  uint16_t commandId() const override { return 1000; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "GimbalManagerPitchYaw"; }

 private:
  GimbalManager* const manager_;
  GimbalDevice* const device_;
};

class GimbalManagerConfigureHandler : public CommandHandler {
 public:
  explicit GimbalManagerConfigureHandler(GimbalManager* manager);
  uint16_t commandId() const override { return 1001; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "GimbalManagerConfigure"; }

 private:
  GimbalManager* const manager_;
};

class SetRoiLocationHandler : public CommandHandler {
 public:
  SetRoiLocationHandler(GimbalManager* manager, GimbalDevice* device);
  uint16_t commandId() const override { return 195; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "SetRoiLocation"; }

 private:
  GimbalManager* const manager_;
  GimbalDevice* const device_;
};

class LegacyMountConfigureHandler : public CommandHandler {
 public:
  LegacyMountConfigureHandler(GimbalManager* manager, GimbalDevice* device);
  uint16_t commandId() const override { return 204; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "LegacyMountConfigure"; }

 private:
  GimbalManager* const manager_;
  GimbalDevice* const device_;
};

class LegacyMountControlHandler : public CommandHandler {
 public:
  LegacyMountControlHandler(GimbalManager* manager, GimbalDevice* device);
  uint16_t commandId() const override { return 205; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "LegacyMountControl"; }

 private:
  GimbalManager* const manager_;
  GimbalDevice* const device_;
};

class LegacyMountControlQuatHandler : public CommandHandler {
 public:
  LegacyMountControlQuatHandler(GimbalManager* manager, GimbalDevice* device);
  uint16_t commandId() const override { return 220; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "LegacyMountControlQuat"; }

 private:
  GimbalManager* const manager_;
  GimbalDevice* const device_;
};

}  // namespace mavlink_manager
