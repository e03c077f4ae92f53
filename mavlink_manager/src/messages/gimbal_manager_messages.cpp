/*
 * Turns gimbal attitude, pitch/yaw and manual control setpoints into poses or velocities on the
 * device. Each apply_ decodes its message, checks address, authority and flags, brings the values
 * to degrees, and ends in applyAttitude_ or applyPitchYaw_. The manager's flags are state shared
 * between messages: they are stored before the setpoint is looked at, and they decide whether it
 * may move the gimbal at all. The returned bool says whether the message counts as applied, which
 * can be true although nothing was sent.
 */
#include "mavlink_manager/messages/gimbal_manager_messages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mavlink_manager/commands/gimbal_manager_commands.hpp"

namespace mavlink_manager {

namespace {
using detail::kRadToDeg;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
// This age and the threshold below go to poseThresholdExceeded, which decides whether a setpoint
// is sent or taken as already covered by an earlier pose.
constexpr auto kPoseMaxAge = std::chrono::milliseconds(1000);
constexpr float kPoseThresholdDeg = 1.0F;
constexpr uint32_t kRetractFlag = 1;  // GIMBAL_MANAGER_FLAGS_RETRACT, GIMBAL_DEVICE_FLAGS_RETRACT

// Radians (per second) to degrees (per second); present only when the result is finite.
bool toDegrees(float radians, float& degrees) {
  // degrees is written even when the result is NaN or infinite, so callers must go by the returned
  // flag and not by the value.
  degrees = radians * kRadToDeg;
  return std::isfinite(degrees);
}
}  // namespace

GimbalSetpointMessageHandler::GimbalSetpointMessageHandler(uint8_t componentId,
                                                           GimbalManager* manager,
                                                           GimbalDevice* device, uint16_t messageId,
                                                           const char* name, uint8_t ownSystemId)
    : GimbalBusMessageHandler(componentId, 0.0F, device, messageId, name, ownSystemId),
      manager_(manager) {}

// Gives three answers: false refuses the message, true means it was taken but its setpoint must
// not be used, and an empty optional tells the caller to go on with the setpoint. All refusals
// come before the first change of state, so a sender without authority cannot alter the manager's
// flags.
std::optional<bool> GimbalSetpointMessageHandler::takeManagerFlags_(
    const mavlink_message_t& msg, uint8_t targetComponent, uint8_t targetSystem,
    uint8_t gimbalDeviceId, uint32_t flags, GimbalDevice& device) {
  if (!manager_ || !addressedHere_(targetSystem, targetComponent) ||
      !manager_->acceptsDevice(gimbalDeviceId) || !manager_->hasAuthority(msg.sysid, msg.compid)) {
    return false;
  }
  // The gimbal cannot retract: such a setpoint is dropped whole, its flags are not taken.
  if ((flags & kRetractFlag) != 0) {
    return false;
  }
  // Must precede the effectiveFlags() test below, so that the flags of this very message already
  // count there.
  manager_->setFlags(flags);
  // Id 0 names no particular gimbal, so the id stored earlier is kept.
  if (gimbalDeviceId != 0) {
    manager_->setGimbalDeviceId(gimbalDeviceId);
  }
  // The directive is applied first and on its own may settle the message. Under RC exclusive
  // control the directive still takes effect, but the setpoint is ignored and the message counts
  // as applied.
  if (device.applyManagerDirective(directiveFromFlags(flags)) ||
      (manager_->effectiveFlags() & GimbalManager::kRcExclusive) != 0) {
    return true;
  }
  return std::nullopt;
}

// Prefers the quaternion as a pose, with the rates only choosing its speed. Without a usable
// quaternion the pitch and yaw rates drive a velocity instead. Note the argument orders: the
// quaternion helper yields pitch first, while setPose and setPoseVelocity take yaw first.
bool GimbalSetpointMessageHandler::applyAttitude_(GimbalDevice& device, const float q[4],
                                                  float rateX, float rateY, float rateZ,
                                                  uint8_t poseFlags) {
  float pitchRate = kNan;
  float yawRate = kNan;
  const bool hasPitchRate = toDegrees(rateY, pitchRate);
  const bool hasYawRate = toDegrees(rateZ, yawRate);
  // One NaN or infinite component rules out the whole quaternion, which is how a sender asks for
  // rates alone.
  if (std::all_of(q, q + 4, [](float c) { return std::isfinite(c); })) {
    float pitch = 0;
    float yaw = 0;
    detail::quaternionToPitchYawDeg(q, pitch, yaw);
    if (std::isfinite(pitch) && std::isfinite(yaw)) {
      // The device's own limit caps the speed, whatever the message asks for.
      const float speed = std::min(GimbalManager::selectVelocityFromRates(pitchRate, yawRate),
                                   device.limits().rateMaxDegS);
      // A pose the gimbal cannot take is not sent, and the message counts as dropped.
      if (device.poseThresholdExceeded(yaw, pitch, kPoseMaxAge, kPoseThresholdDeg)) {
        return device.setPose(yaw, pitch, speed, poseFlags);
      }
      // The pose is close enough to the last one not to be sent again. It still counts as applied
      // if the device would have accepted it, so a steady stream of equal setpoints is not
      // recorded as failing.
      return device.poseRefusal(yaw, pitch, speed).empty();
    }
  }
  if (hasPitchRate || hasYawRate) {
    // An axis without a finite rate is held at 0. With only a yaw rate of 0.5 rad/s the call gets
    // about 28.6 degrees per second for yaw and 0 for pitch.
    return device.setPoseVelocity(hasYawRate ? yawRate : 0.0F, hasPitchRate ? pitchRate : 0.0F,
                                  detail::kSetpointVelocityTimeoutS, 0);
  }
  // Reached when no pose, pitch rate or yaw rate is usable. A finite x rate alone makes the
  // message count as applied, with no motion sent.
  return std::isfinite(rateX);
}

// Lets the manager turn a possibly partial setpoint into one motion, using the cached pose of the
// device, and then carries it out. manager_ is used without a test, so callers must have passed
// takeManagerFlags_, which refuses a null manager.
bool GimbalSetpointMessageHandler::applyPitchYaw_(GimbalDevice& device,
                                                  const GimbalManager::PitchYawSetpoint& setpoint,
                                                  float velocityTimeoutS) {
  PitchYawMotion motion =
      manager_->planPitchYawMotion(setpoint, detail::cachedPose(device), velocityTimeoutS);
  motion.speedDegS = std::min(motion.speedDegS, device.limits().rateMaxDegS);
  const float poseFlags = manager_->devicePoseFlags();
  switch (motion.kind) {
    case MotionKind::Pose:
      if (device.poseThresholdExceeded(motion.panDeg, motion.tiltDeg, kPoseMaxAge,
                                       kPoseThresholdDeg)) {
        return device.setPose(motion.panDeg, motion.tiltDeg, motion.speedDegS, poseFlags);
      }
      // As in applyAttitude_, a pose held back as unchanged counts as applied unless the device
      // would refuse it.
      return device.poseRefusal(motion.panDeg, motion.tiltDeg, motion.speedDegS).empty();
    case MotionKind::Velocity:
      return device.setPoseVelocity(motion.panRateDegS, motion.tiltRateDegS, motion.timeoutS,
                                    poseFlags);
    default:
      return false;
  }
}

GimbalManagerSetAttitudeHandler::GimbalManagerSetAttitudeHandler(GimbalManager* manager,
                                                                 GimbalDevice* device)
    : GimbalSetpointMessageHandler(ComponentIds::GIMBAL_MANAGER, manager, device, 282,
                                   "GimbalManagerSetAttitude", 0) {}

bool GimbalManagerSetAttitudeHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_gimbal_manager_set_attitude_t m{};
  mavlink_msg_gimbal_manager_set_attitude_decode(&msg, &m);
  // The condition asks whether a decision exists, not whether it is true: a refusal also enters
  // the branch and returns false. Past it, manager_ is known to be non-null.
  if (const auto decided = takeManagerFlags_(msg, m.target_component, m.target_system,
                                             m.gimbal_device_id, m.flags, device)) {
    return *decided;
  }
  return applyAttitude_(device, m.q, m.angular_velocity_x, m.angular_velocity_y,
                        m.angular_velocity_z, manager_->devicePoseFlags());
}

GimbalDeviceSetAttitudeHandler::GimbalDeviceSetAttitudeHandler(GimbalManager* manager,
                                                               GimbalDevice* device)
    : GimbalSetpointMessageHandler(ComponentIds::GIMBAL_DEVICE, manager, device, 284,
                                   "GimbalDeviceSetAttitude", 0) {}

bool GimbalDeviceSetAttitudeHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_gimbal_device_set_attitude_t m{};
  mavlink_msg_gimbal_device_set_attitude_decode(&msg, &m);
  // Addressed to the device itself: no device id, and its flags are not the manager's.
  if (!manager_ || !addressedHere_(m.target_system, m.target_component) ||
      !manager_->hasAuthority(msg.sysid, msg.compid) || (m.flags & kRetractFlag) != 0) {
    return false;
  }
  // The manager's flags and those of this message are joined for this test only. Either one can
  // claim exclusive RC control, and nothing is stored in the manager, so the next message starts
  // from the manager's flags again.
  if (device.applyManagerDirective(directiveFromFlags(m.flags)) ||
      ((manager_->effectiveFlags() | m.flags) & GimbalManager::kRcExclusive) != 0) {
    return true;
  }
  return applyAttitude_(device, m.q, m.angular_velocity_x, m.angular_velocity_y,
                        m.angular_velocity_z, devicePoseFlagsOf(m.flags));
}

GimbalManagerSetPitchYawHandler::GimbalManagerSetPitchYawHandler(GimbalManager* manager,
                                                                 GimbalDevice* device,
                                                                 uint8_t ownSystemId)
    : GimbalSetpointMessageHandler(ComponentIds::GIMBAL_MANAGER, manager, device, 287,
                                   "GimbalManagerSetPitchYaw", ownSystemId) {}

bool GimbalManagerSetPitchYawHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_gimbal_manager_set_pitchyaw_t m{};
  mavlink_msg_gimbal_manager_set_pitchyaw_decode(&msg, &m);
  if (const auto decided = takeManagerFlags_(msg, m.target_component, m.target_system,
                                             m.gimbal_device_id, m.flags, device)) {
    return *decided;
  }
  GimbalManager::PitchYawSetpoint sp;
  // A NaN field leaves its has flag false, which lets a sender command one axis or only rates. A
  // pitch of -0.5 rad gives about -28.6 degrees.
  sp.hasPitch = toDegrees(m.pitch, sp.pitchDeg);
  sp.hasYaw = toDegrees(m.yaw, sp.yawDeg);
  sp.hasPitchRate = toDegrees(m.pitch_rate, sp.pitchRateDegS);
  sp.hasYawRate = toDegrees(m.yaw_rate, sp.yawRateDegS);
  return applyPitchYaw_(device, sp, detail::kSetpointVelocityTimeoutS);
}

GimbalManagerSetManualControlHandler::GimbalManagerSetManualControlHandler(GimbalManager* manager,
                                                                           GimbalDevice* device,
                                                                           uint8_t ownSystemId)
    : GimbalSetpointMessageHandler(ComponentIds::GIMBAL_MANAGER, manager, device, 288,
                                   "GimbalManagerSetManualControl", ownSystemId) {}

bool GimbalManagerSetManualControlHandler::apply_(const mavlink_message_t& msg,
                                                  GimbalDevice& device) {
  mavlink_gimbal_manager_set_manual_control_t m{};
  mavlink_msg_gimbal_manager_set_manual_control_decode(&msg, &m);
  if (const auto decided = takeManagerFlags_(msg, m.target_component, m.target_system,
                                             m.gimbal_device_id, m.flags, device)) {
    return *decided;
  }
  const bool hasPitch = std::isfinite(m.pitch);
  const bool hasYaw = std::isfinite(m.yaw);
  const bool hasPitchRate = std::isfinite(m.pitch_rate);
  const bool hasYawRate = std::isfinite(m.yaw_rate);
  // With no usable axis there is nothing to plan. The flags of the message have already been taken
  // by now and stay in force.
  if (!hasPitch && !hasYaw && !hasPitchRate && !hasYawRate) {
    return false;
  }
  const GimbalManager& manager = *manager_;
  GimbalManager::PitchYawSetpoint sp;
  sp.hasYaw = hasYaw;
  // Stick positions are units, not angles: unitToRangeRad maps them onto the manager's range in
  // radians, and the factor brings the result to the degrees that the setpoint uses.
  sp.yawDeg = hasYaw ? GimbalManager::unitToRangeRad(m.yaw, manager.yawMinRad, manager.yawMaxRad) *
                           kRadToDeg
                     : 0;
  sp.hasPitch = hasPitch;
  // Full stick up or down points at the gimbal's stop, never past it.
  sp.pitchDeg = hasPitch ? std::clamp(GimbalManager::unitToRangeRad(m.pitch, manager.pitchMinRad,
                                                                    manager.pitchMaxRad) *
                                          kRadToDeg,
                                      device.limits().pitchMinDeg, device.limits().pitchMaxDeg)
                         : 0;
  // Clamps the stick before scaling: -1.5 with a maximum of 30 gives -30. A missing rate gives 0,
  // and a negative maximum counts as 0 so that it cannot reverse the axis.
  const auto scaled = [](float unit, bool given, float maxDegS) {
    return (given ? std::clamp(unit, -1.0F, 1.0F) : 0.0F) * std::max(maxDegS, 0.0F);
  };
  sp.hasYawRate = hasYawRate;
  sp.yawRateDegS = scaled(m.yaw_rate, hasYawRate, manager.manualYawRateMaxDegS);
  sp.hasPitchRate = hasPitchRate;
  sp.pitchRateDegS = scaled(m.pitch_rate, hasPitchRate, manager.manualPitchRateMaxDegS);
  // Rates below 0.001 degrees per second on both axes count as a centred stick and select the stop
  // timeout instead of the move timeout. A negative timeout becomes 0.
  const bool moving = std::fabs(sp.yawRateDegS) >= 0.001F || std::fabs(sp.pitchRateDegS) >= 0.001F;
  const float timeout =
      std::max(moving ? manager.manualMoveTimeoutS : manager.manualStopTimeoutS, 0.0F);
  return applyPitchYaw_(device, sp, timeout);
}

}  // namespace mavlink_manager
