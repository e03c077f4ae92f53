/*
 * Answers the gimbal manager's commands and the older mount commands, which are translated into
 * them. Pointing by angle, rate or quaternion ends in executeGimbalManagerPitchYaw, and changes of
 * control end in executeGimbalManagerConfigure. The manager holds the shared state, that is who
 * has control, the flags and the device id, while the device carries out the motion. Checks run
 * before that state is changed, so a command refused by them leaves it as it was. A region of
 * interest takes its own way to the device and leaves the flags alone.
 */
#include "mavlink_manager/commands/gimbal_manager_commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

namespace {
constexpr float kManagerCommandNan = std::numeric_limits<float>::quiet_NaN();
// A cached angle older than one second is not used to plan a motion.
constexpr auto kCommandPoseMaxAge = std::chrono::milliseconds(1000);
constexpr uint32_t kRetract = 1;
constexpr uint32_t kNeutral = 2;
constexpr uint32_t kPitchLock = 8;
constexpr uint32_t kYawLock = 16;
constexpr uint32_t kYawInVehicleFrame = 32;
constexpr uint32_t kYawInEarthFrame = 64;
// Cleared together before a mount mode is applied, so that two modes are never set at once.
constexpr uint32_t kMountModeBits = 0x303;  // RETRACT, NEUTRAL, RC_EXCLUSIVE, RC_MIXED
// The turret has no stowed position (its modes: rate, position, home, geotracking, preset).
constexpr const char* kCannotRetract = "The gimbal cannot retract";

// Acknowledges as the gimbal manager even when the command was sent to component 0.
CommandResult answer(MAV_RESULT result, const char* text = "") {
  return {result, text, ComponentIds::GIMBAL_MANAGER};
}

CommandResult deniedWith(const std::string& why) {
  return {MAV_RESULT_DENIED, why, ComponentIds::GIMBAL_MANAGER};
}

// Returns an empty text when the setpoint is within limits. Only axes marked as asked for are
// looked at, and only the first breach is reported, in the order pitch, yaw, rate.
std::string setpointRefusal(const GimbalManager::PitchYawSetpoint& sp, const GimbalLimits& l) {
  // Both limits are themselves allowed. The test is written as a negated "inside", so a NaN would
  // count as outside.
  const auto outside = [](float v, float lo, float hi) { return !(v >= lo && v <= hi); };
  char text[96];
  if (sp.hasPitch && outside(sp.pitchDeg, l.pitchMinDeg, l.pitchMaxDeg)) {
    std::snprintf(text, sizeof text, "Pitch outside the gimbal's %g..%g deg",
                  static_cast<double>(l.pitchMinDeg), static_cast<double>(l.pitchMaxDeg));
  } else if (sp.hasYaw && outside(sp.yawDeg, l.yawMinDeg, l.yawMaxDeg)) {
    std::snprintf(text, sizeof text, "Yaw outside the gimbal's %g..%g deg",
                  static_cast<double>(l.yawMinDeg), static_cast<double>(l.yawMaxDeg));
  } else if ((sp.hasPitchRate && outside(sp.pitchRateDegS, -l.rateMaxDegS, l.rateMaxDegS)) ||
             (sp.hasYawRate && outside(sp.yawRateDegS, -l.rateMaxDegS, l.rateMaxDegS))) {
    std::snprintf(text, sizeof text, "Rate beyond the gimbal's %g deg/s",
                  static_cast<double>(l.rateMaxDegS));
  } else {
    return "";
  }
  // The returned string copies the text out of the local buffer.
  return text;
}

// A command of the gimbal manager that another command stands for.
mavlink_command_long_t madeUp(const mavlink_command_long_t& from, uint16_t command) {
  // Every field not named here is zero, and zero is a real request in many parameters, such as an
  // angle of 0 or "nobody in control". Callers must overwrite each parameter they do not mean.
  mavlink_command_long_t made{};
  made.command = command;
  made.target_system = from.target_system;
  made.target_component = from.target_component;
  return made;
}
}  // namespace

namespace detail {

// The two axes are read separately, so one may be known while the other is not; the has flags tell
// the planner which angles it may use.
GimbalManager::CachedPose cachedPose(const GimbalDevice& device) {
  GimbalManager::CachedPose pose;
  if (const auto pan = device.getCachedPan(kCommandPoseMaxAge, true)) {
    pose.hasPan = true;
    pose.panDeg = *pan;
  }
  if (const auto tilt = device.getCachedTilt(kCommandPoseMaxAge, true)) {
    pose.hasTilt = true;
    pose.tiltDeg = *tilt;
  }
  return pose;
}

// Takes w, x, y, z and expects unit length, which the caller must see to. Roll is dropped. For
// (0.7071, 0, 0, 0.7071) yaw is atan2(1, 0), or 90 degrees, and pitch is 0.
void quaternionToPitchYawDeg(const float q[4], float& pitchDeg, float& yawDeg) {
  // Double precision: the components of a finite float quaternion cannot overflow here.
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
  // Rounding can carry the sine slightly past 1, where asin would return NaN; the clamp prevents
  // that.
  const double pitch = std::asin(std::clamp(2.0 * (w * y - x * z), -1.0, 1.0));
  pitchDeg = static_cast<float>(pitch) * kRadToDeg;
  yawDeg = static_cast<float>(yaw) * kRadToDeg;
}

// Swaps the mode in flags and keeps the locks and yaw frames: 0x112 with mode 2 loses 0x100 and
// 0x002 and becomes 0x010. A mode outside 0 to 3 gives an empty optional. Callers test that
// mountMode is finite first.
std::optional<uint32_t> flagsForMountMode(uint32_t flags, float mountMode) {
  flags &= ~kMountModeBits;
  switch (saturatingRound<int64_t>(mountMode)) {
    case 0:  // MAV_MOUNT_MODE_RETRACT
      // Retract is translated like any other mode; refusing it is left to the callers.
      return flags | kRetract;
    case 1:  // NEUTRAL
      return flags | kNeutral;
    case 2:  // MAVLINK_TARGETING
      return flags;
    case 3:  // RC_TARGETING
      return flags | GimbalManager::kRcExclusive;
    default:
      return std::nullopt;
  }
}

// The order of checks matters: target, manager, device, authority, retract, limits, reporting. The
// manager is changed only after all of them. NaN in a parameter means "not given", which is how
// the older commands leave out what they do not carry.
CommandResult executeGimbalManagerPitchYaw(GimbalManager* manager, GimbalDevice* device,
                                           const mavlink_command_long_t& cmd,
                                           const CommandContext& ctx) {
  // Component 0 is accepted as addressing every component.
  if (cmd.target_component != ComponentIds::GIMBAL_MANAGER && cmd.target_component != 0) {
    return answer(MAV_RESULT_DENIED, "Invalid target component");
  }
  if (!manager) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal manager unavailable");
  }
  if (!device) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal device unavailable");
  }
  if (!manager->hasAuthority(ctx.sourceSystem, ctx.sourceComponent)) {
    return answer(MAV_RESULT_DENIED, "No control authority");
  }
  // Retract is refused even alongside other flags: 17 is yaw lock plus retract and is turned down.
  // This comes before the flags are stored, so the bit never reaches the manager from here.
  if (std::isfinite(cmd.param5) && cmd.param5 > 0 &&
      (saturatingCast<uint32_t>(cmd.param5) & kRetract) != 0) {
    return answer(MAV_RESULT_UNSUPPORTED, kCannotRetract);
  }
  // Setpoints outside what the gimbal can do are refused whole, before anything is stored.
  const GimbalLimits& limits = device->limits();
  GimbalManager::PitchYawSetpoint sp;
  // An axis counts as asked for only if its value is finite; the raw value is stored regardless
  // and must not be read without its has flag.
  sp.hasPitch = std::isfinite(cmd.param1);
  sp.pitchDeg = cmd.param1;
  sp.hasYaw = std::isfinite(cmd.param2);
  sp.yawDeg = cmd.param2;
  sp.hasPitchRate = std::isfinite(cmd.param3);
  sp.pitchRateDegS = cmd.param3;
  sp.hasYawRate = std::isfinite(cmd.param4);
  sp.yawRateDegS = cmd.param4;
  // Tested before reporting, so a setpoint out of reach is denied outright and not answered with
  // an invitation to retry.
  if (const std::string why = setpointRefusal(sp, limits); !why.empty()) {
    return deniedWith(why);
  }
  if (!device->reporting()) {
    return answer(MAV_RESULT_TEMPORARILY_REJECTED, "Gimbal not reporting");
  }
  if (std::isfinite(cmd.param7)) {
    const int64_t id = saturatingRound<int64_t>(cmd.param7);
    // Id 0 leaves the stored device id as it is.
    if (id != 0) {
      manager->setGimbalDeviceId(static_cast<uint8_t>(id & 0xFF));
    }
  }
  if (std::isfinite(cmd.param5)) {
    // Given flags replace the stored set whole. Zero or a negative value therefore clears the
    // locks and frames as well.
    manager->setFlags(cmd.param5 > 0 ? saturatingCast<uint32_t>(cmd.param5) : 0);
  } else {
    // No flags: the locks and frames stay, but a setpoint is a move, not another trip home.
    manager->setFlags(manager->flags() & ~kNeutral);
  }
  // Read after setFlags, so that this command's own flags already count.
  const uint32_t effective = manager->effectiveFlags();
  // When the directive is carried out the command is finished, and any setpoint sent with it is
  // not planned.
  if (device->applyManagerDirective(directiveFromFlags(effective))) {
    return answer(MAV_RESULT_ACCEPTED);
  }
  // The RC sticks hold the gimbal: nothing is sent, and the ground station is told to retry
  // rather than that its setpoint was applied.
  if ((effective & GimbalManager::kRcExclusive) != 0) {
    return answer(MAV_RESULT_TEMPORARILY_REJECTED, "RC holds the gimbal");
  }
  // The setpoint may name one axis only; the cached pose supplies the other.
  PitchYawMotion motion =
      manager->planPitchYawMotion(sp, cachedPose(*device), kSetpointVelocityTimeoutS);
  const float poseFlags = manager->devicePoseFlags();
  switch (motion.kind) {
    case MotionKind::Pose:
      // An axis not asked for keeps its reported angle, which may lie a hair past a stop.
      motion.tiltDeg = std::clamp(motion.tiltDeg, limits.pitchMinDeg, limits.pitchMaxDeg);
      // Caps the planned speed at the gimbal's maximum.
      motion.speedDegS = std::min(motion.speedDegS, limits.rateMaxDegS);
      // The device takes pan before tilt, whereas the command carries pitch before yaw; keep the
      // order in mind when adding a call.
      return device->setPose(motion.panDeg, motion.tiltDeg, motion.speedDegS, poseFlags)
                 ? answer(MAV_RESULT_ACCEPTED)
                 : answer(MAV_RESULT_FAILED, "Gimbal request not sent");
    case MotionKind::Velocity:
      // The same timeout is used for planning and for the request, so the two should change
      // together.
      return device->setPoseVelocity(motion.panRateDegS, motion.tiltRateDegS,
                                     kSetpointVelocityTimeoutS, poseFlags)
                 ? answer(MAV_RESULT_ACCEPTED)
                 : answer(MAV_RESULT_FAILED, "Gimbal request not sent");
    default:
      // The flags and the device id have been stored by now, and this answer does not undo them.
      return answer(MAV_RESULT_UNSUPPORTED, "No setpoints provided");
  }
}

// Also used by the older mount configuration, which builds its own command for it.
CommandResult executeGimbalManagerConfigure(GimbalManager* manager,
                                            const mavlink_command_long_t& cmd,
                                            const CommandContext& ctx) {
  std::printf("Executing GimbalManagerConfigure command from system %u component %u\n",
              static_cast<unsigned>(ctx.sourceSystem), static_cast<unsigned>(ctx.sourceComponent));
  // Without the flush the line could sit in the buffer when stdout is not a terminal.
  std::fflush(stdout);
  if (cmd.target_component != ComponentIds::GIMBAL_MANAGER && cmd.target_component != 0) {
    return answer(MAV_RESULT_DENIED, "Invalid target component");
  }
  if (!manager) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal manager unavailable");
  }
  // The first two parameters name the primary controller, the next two the secondary one, and
  // param7 the gimbal device. The sender's ids go along because a request may mean the sender
  // itself.
  if (!manager->applyConfigure(cmd.param1, cmd.param2, cmd.param3, cmd.param4, cmd.param7,
                               ctx.sourceSystem, ctx.sourceComponent)) {
    return answer(MAV_RESULT_DENIED, "Not in control: nothing to release");
  }
  return answer(MAV_RESULT_ACCEPTED);
}

}  // namespace detail

GimbalManagerPitchYawHandler::GimbalManagerPitchYawHandler(GimbalManager* manager,
                                                           GimbalDevice* device)
    : CommandHandler(ComponentIds::GIMBAL_MANAGER), manager_(manager), device_(device) {}

CommandResult GimbalManagerPitchYawHandler::execute(const mavlink_command_long_t& cmd,
                                                    CommandContext& ctx) {
  return detail::executeGimbalManagerPitchYaw(manager_, device_, cmd, ctx);
}

GimbalManagerConfigureHandler::GimbalManagerConfigureHandler(GimbalManager* manager)
    : CommandHandler(ComponentIds::GIMBAL_MANAGER), manager_(manager) {}

CommandResult GimbalManagerConfigureHandler::execute(const mavlink_command_long_t& cmd,
                                                     CommandContext& ctx) {
  return detail::executeGimbalManagerConfigure(manager_, cmd, ctx);
}

SetRoiLocationHandler::SetRoiLocationHandler(GimbalManager* manager, GimbalDevice* device)
    : CommandHandler(ComponentIds::GIMBAL_MANAGER), manager_(manager), device_(device) {}

// Nothing is stored in the manager here: the location goes straight to the device once the device
// id, authority, reporting and coordinates have passed.
CommandResult SetRoiLocationHandler::execute(const mavlink_command_long_t& cmd,
                                             CommandContext& ctx) {
  if (cmd.target_component != ComponentIds::GIMBAL_MANAGER && cmd.target_component != 0) {
    return answer(MAV_RESULT_DENIED, "Invalid target component");
  }
  if (!manager_) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal manager unavailable");
  }
  if (!device_) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal device unavailable");
  }
  // The device id is optional, and NaN skips the check. A given one must fit in a byte after
  // rounding and be one the manager accepts.
  if (std::isfinite(cmd.param1)) {
    uint8_t id = 0;
    if (!roundedInRange<uint8_t>(cmd.param1, id) || !manager_->acceptsDevice(id)) {
      return answer(MAV_RESULT_UNSUPPORTED, "Unsupported gimbal device id");
    }
  }
  if (!manager_->hasAuthority(ctx.sourceSystem, ctx.sourceComponent)) {
    return answer(MAV_RESULT_DENIED, "No control authority");
  }
  if (!device_->reporting()) {
    return answer(MAV_RESULT_TEMPORARILY_REJECTED, "Gimbal not reporting");
  }
  // param7 is the altitude and has no default, so a location without it is refused.
  if (!std::isfinite(cmd.param7)) {
    return answer(MAV_RESULT_UNSUPPORTED, "Invalid ROI location");
  }
  // Double from the integer fields: a float holds degrees x 10^7 only to about 1.8 m.
  double latitude = 0;
  double longitude = 0;
  if (ctx.fromCommandInt) {
    // The turret's target altitude is above mean sea level: an altitude above home (3, 6) or
    // the terrain (10, 11) would be taken as one and the gimbal would look elsewhere.
    const bool meanSeaLevel = ctx.frame == 0 || ctx.frame == 5;
    const bool otherAltitude =
        ctx.frame == 3 || ctx.frame == 6 || ctx.frame == 10 || ctx.frame == 11;
    // The largest int32 marks a coordinate that was not given.
    constexpr int32_t kUnset = std::numeric_limits<int32_t>::max();
    // Tested first so that a wrong altitude reference gets its own text; a frame that is neither
    // kind falls through to the general refusal.
    if (otherAltitude) {
      return answer(MAV_RESULT_UNSUPPORTED, "ROI altitude must be above mean sea level");
    }
    if (!meanSeaLevel || ctx.x == kUnset || ctx.y == kUnset) {
      return answer(MAV_RESULT_UNSUPPORTED, "Invalid ROI location");
    }
    latitude = ctx.x;
    longitude = ctx.y;
  } else {
    if (!std::isfinite(cmd.param5) || !std::isfinite(cmd.param6)) {
      return answer(MAV_RESULT_UNSUPPORTED, "Invalid ROI location");
    }
    latitude = cmd.param5;
    longitude = cmd.param6;
  }
  // Both forms carry degrees x 10^7.
  latitude *= 1e-7;
  // 473977420 becomes 47.397742 degrees. Scaling comes after both branches so that the range test
  // below sees degrees in either case.
  longitude *= 1e-7;
  // Poles and the 180 degree meridian are included: 900000000 scales to 90 and passes, 910000000
  // to 91 and is refused.
  if (!(latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0)) {
    return answer(MAV_RESULT_UNSUPPORTED, "ROI location out of range");
  }
  return device_->setGeoTracking(latitude, longitude, cmd.param7)
             ? answer(MAV_RESULT_ACCEPTED)
             : answer(MAV_RESULT_FAILED, "Gimbal request not sent");
}

LegacyMountConfigureHandler::LegacyMountConfigureHandler(GimbalManager* manager,
                                                         GimbalDevice* device)
    : CommandHandler(ComponentIds::GIMBAL_MANAGER), manager_(manager), device_(device) {}

// Works on a local copy of the flags and stores it only near the end, after control has been
// settled, so an early return changes no flags.
CommandResult LegacyMountConfigureHandler::execute(const mavlink_command_long_t& cmd,
                                                   CommandContext& ctx) {
  if (!manager_) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal manager unavailable");
  }
  // Starting from the flags in force means a parameter left out keeps its present setting.
  uint32_t flags = manager_->effectiveFlags();
  // -1 stands for "no mode given" and matches none of the mode tests below.
  int64_t mode = -1;
  if (std::isfinite(cmd.param1)) {
    const auto withMode = detail::flagsForMountMode(flags, cmd.param1);
    if (!withMode) {
      return answer(MAV_RESULT_UNSUPPORTED, "Unsupported mount mode");
    }
    flags = *withMode;
    mode = saturatingRound<int64_t>(cmd.param1);
    if ((flags & kRetract) != 0) {
      return answer(MAV_RESULT_UNSUPPORTED, kCannotRetract);
    }
  }
  // NEUTRAL moves the gimbal: it needs what a pointing command needs, checked before anything
  // is taken.
  if (mode == 1) {
    if (!device_) {
      return answer(MAV_RESULT_UNSUPPORTED, "Gimbal device unavailable");
    }
    if (!manager_->hasAuthority(ctx.sourceSystem, ctx.sourceComponent)) {
      return answer(MAV_RESULT_DENIED, "No control authority");
    }
    if (!device_->reporting()) {
      return answer(MAV_RESULT_TEMPORARILY_REJECTED, "Gimbal not reporting");
    }
  }
  // NaN keeps the bit, a value rounding to 0 clears it and any other sets it, so 0.4 clears and 1
  // sets.
  const auto lock = [&flags](float param, uint32_t bit) {
    if (std::isfinite(param)) {
      flags = saturatingRound<int64_t>(param) != 0 ? (flags | bit) : (flags & ~bit);
    }
  };
  lock(cmd.param3, kPitchLock);
  lock(cmd.param4, kYawLock);
  if (std::isfinite(cmd.param7)) {
    const int64_t yawMode = saturatingRound<int64_t>(cmd.param7);
    if (yawMode >= 0 && yawMode <= 2) {
      // Both frame bits go before one is set, so exactly one remains: earth frame 0x40 with param7
      // at 1 becomes vehicle frame 0x20. A value outside 0 to 2 leaves the frame as it was.
      flags &= ~(kYawInVehicleFrame | kYawInEarthFrame);
      flags |= yawMode == 2 ? kYawInEarthFrame : kYawInVehicleFrame;
    }
  }
  // Control follows the mode: MAVLink targeting hands it to the sender, RC targeting to nobody;
  // otherwise control stays as it is.
  mavlink_command_long_t configure = madeUp(cmd, 1001);
  // -1 means "leave as it is", for both the primary and the secondary controller.
  configure.param1 = configure.param2 = configure.param3 = configure.param4 = -1;
  configure.param7 = kManagerCommandNan;
  if (mode == 2) {
    // -2 puts the sender itself in primary control; the secondary controller stays.
    configure.param1 = configure.param2 = -2;
  } else if (mode == 3) {
    // 0 means nobody, here for both controllers.
    configure.param1 = configure.param2 = configure.param3 = configure.param4 = 0;
  }
  // Goes before setFlags, so that a refused change of control does not leave new flags behind.
  const CommandResult r = detail::executeGimbalManagerConfigure(manager_, configure, ctx);
  if (r.result != MAV_RESULT_ACCEPTED) {
    return r;
  }
  manager_->setFlags(flags);
  // device_ was checked only for mode 1, and the short circuit keeps it unused in the other modes.
  // The flags stay stored if the request cannot be sent.
  if (mode == 1 && !device_->pointNeutral()) {
    return answer(MAV_RESULT_FAILED, "Gimbal request not sent");
  }
  return answer(MAV_RESULT_ACCEPTED);
}

LegacyMountControlHandler::LegacyMountControlHandler(GimbalManager* manager, GimbalDevice* device)
    : CommandHandler(ComponentIds::GIMBAL_MANAGER), manager_(manager), device_(device) {}

CommandResult LegacyMountControlHandler::execute(const mavlink_command_long_t& cmd,
                                                 CommandContext& ctx) {
  if (!manager_) {
    return answer(MAV_RESULT_UNSUPPORTED, "Gimbal manager unavailable");
  }
  mavlink_command_long_t pitchYaw = madeUp(cmd, 1000);
  // Replaces the target copied by madeUp, so the target check in the shared function always passes
  // for this command.
  pitchYaw.target_component = ComponentIds::GIMBAL_MANAGER;
  // Pitch comes from param1 and yaw from param3. The roll in param2 has no counterpart and is
  // dropped.
  pitchYaw.param1 = cmd.param1;
  pitchYaw.param2 = cmd.param3;
  // NaN leaves the rates and the device id out; the zeros from madeUp would ask for a rate of 0
  // deg/s.
  pitchYaw.param3 = pitchYaw.param4 = pitchYaw.param6 = pitchYaw.param7 = kManagerCommandNan;
  pitchYaw.param5 = kManagerCommandNan;
  if (std::isfinite(cmd.param7)) {
    const auto flags = detail::flagsForMountMode(manager_->effectiveFlags(), cmd.param7);
    if (!flags) {
      return answer(MAV_RESULT_UNSUPPORTED, "Unsupported mount mode");
    }
    // The flags travel as a float, which holds whole numbers exactly up to 2^24; yaw lock plus
    // neutral is 18.0. Retract is passed on as well and refused by the shared function.
    pitchYaw.param5 = static_cast<float>(*flags);
  }
  return detail::executeGimbalManagerPitchYaw(manager_, device_, pitchYaw, ctx);
}

LegacyMountControlQuatHandler::LegacyMountControlQuatHandler(GimbalManager* manager,
                                                             GimbalDevice* device)
    : CommandHandler(ComponentIds::GIMBAL_MANAGER), manager_(manager), device_(device) {}

CommandResult LegacyMountControlQuatHandler::execute(const mavlink_command_long_t& cmd,
                                                     CommandContext& ctx) {
  float q[4] = {cmd.param1, cmd.param2, cmd.param3, cmd.param4};
  double norm = 0;
  for (float c : q) {
    // Squared in double: the square of a large float would overflow in single precision.
    norm += static_cast<double>(c) * c;
  }
  norm = std::sqrt(norm);
  // Refuses NaN, infinity and a length too close to zero to give a direction, ahead of the
  // division below.
  if (!std::isfinite(norm) || !(norm > 1e-6)) {
    return answer(MAV_RESULT_UNSUPPORTED, "Invalid mount quaternion");
  }
  for (float& c : q) {
    // (2, 0, 0, 2) has length 2.83 and becomes (0.7071, 0, 0, 0.7071), a yaw of 90 degrees.
    c = static_cast<float>(c / norm);
  }
  // Copies the whole command, target included, so here the shared function does check the
  // component that was addressed.
  mavlink_command_long_t pitchYaw = cmd;
  pitchYaw.command = 1000;
  detail::quaternionToPitchYawDeg(q, pitchYaw.param1, pitchYaw.param2);
  // param3 and param4 still hold quaternion components from the copy and would be read as rates
  // unless overwritten. With param5 as NaN the stored locks and frames stay.
  pitchYaw.param3 = pitchYaw.param4 = pitchYaw.param5 = pitchYaw.param6 = pitchYaw.param7 =
      kManagerCommandNan;
  return detail::executeGimbalManagerPitchYaw(manager_, device_, pitchYaw, ctx);
}

}  // namespace mavlink_manager
