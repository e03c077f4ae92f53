/*
 * Keeps who controls the gimbal and which flags are in force, and turns pitch and yaw orders into
 * motions. A configure command assigns the primary and secondary pairs that hasAuthority later
 * compares with a sender. Joystick events maintain a flag word of their own, which effectiveFlags
 * merges with the commanded one. One non-recursive mutex guards this state, and the log sink is
 * called while it is held, so a sink must not call back into the manager. The motion arithmetic
 * works on its arguments alone and takes no lock.
 */
#include "mavlink_manager/gimbal_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

namespace {
// The buffer holds any float: the largest has 39 digits before the point, plus sign, point and six
// decimals. Longer doubles are cut by snprintf.
std::string f6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// One axis at or above 0.001 is enough, and NaN counts as still. The pair 0.0005 and NaN is not
// moving; 0 and -0.02 is.
bool moving(float a, float b) {
  return (std::isfinite(a) && std::fabs(a) >= 0.001F) ||
         (std::isfinite(b) && std::fabs(b) >= 0.001F);
}
}  // namespace

// Retract wins when both bits are set: flags of 3 give Retract.
GimbalManagerFlagDirective directiveFromFlags(uint32_t flags) {
  if (flags & 1u) {
    return GimbalManagerFlagDirective::Retract;
  }
  if (flags & 2u) {
    return GimbalManagerFlagDirective::Neutral;
  }
  return GimbalManagerFlagDirective::None;
}

// Squeezes the manager flags into two device bits: 16 or 64 gives 1, and 8 gives 2. Flags of 72
// (64 + 8) therefore give 3; other bits are dropped.
uint8_t devicePoseFlagsOf(uint32_t flags) {
  const uint8_t yaw = (flags & (16u | 64u)) != 0 ? 1 : 0;
  const uint8_t pitch = (flags & 8u) != 0 ? 2 : 0;
  return static_cast<uint8_t>(yaw | pitch);
}

// An empty log function is replaced by one that does nothing, so the methods can call log_ without
// a test.
GimbalManager::GimbalManager(DevicePublisher publishDeviceMessages,
                             std::function<void(const mavlink_message_t&)> sendMavlink,
                             std::function<void(const std::string&)> log)
    : publishDeviceMessages_(std::move(publishDeviceMessages)),
      sendMavlink_(std::move(sendMavlink)),
      log_(log ? std::move(log) : [](const std::string&) {}) {}

// Both halves of a pair must match. Id 0 means that nobody holds the control, hence the tests that
// keep a sender 0:0 from matching an empty pair.
bool GimbalManager::hasAuthority(uint8_t systemId, uint8_t componentId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (primarySystemId_ != 0 && primaryComponentId_ != 0 && primarySystemId_ == systemId &&
          primaryComponentId_ == componentId) ||
         (secondarySystemId_ != 0 && secondaryComponentId_ != 0 && secondarySystemId_ == systemId &&
          secondaryComponentId_ == componentId);
}

bool GimbalManager::acceptsDevice(uint8_t deviceId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  log_("Gimbal Manager checking device ID " + std::to_string(deviceId) + " against configured " +
       std::to_string(gimbalDeviceId_));
  return deviceId == 0 || deviceId == gimbalDeviceId_;
}

bool GimbalManager::setGimbalDeviceId(uint8_t deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  gimbalDeviceId_ = deviceId;
  log_("Gimbal Manager gimbal device ID set to " + std::to_string(deviceId));
  return true;
}

// Turns one configure parameter into an id: NaN, infinity and -1 keep the current one, -2 takes
// the sender's unless that is 0, and zero or more is stored, capped at 255 (300 becomes 255).
// Other negatives keep the current id; the caller handles -3 beforehand.
uint8_t GimbalManager::resolve_(float value, uint8_t current, uint8_t self) const {
  if (!std::isfinite(value)) {
    return current;
  }
  // Rounded and clamped before any conversion: 1e30 or -1e30 must not reach a cast.
  const int64_t r = saturatingRound<int64_t>(value);
  log_("Gimbal Manager resolving param " + f6(value) + " (current " + std::to_string(current) +
       ", self " + std::to_string(self) + ") to " + std::to_string(r));
  if (r == -1) {
    return current;
  }
  if (r == -2) {
    return self != 0 ? self : current;
  }
  if (r >= 0) {
    return static_cast<uint8_t>(std::min<int64_t>(r, 255));
  }
  return current;
}

// Returns false only when a release was refused and no pair changed. A refused release beside a
// real change of the other pair still counts as success.
bool GimbalManager::applyConfigure(float primarySystem, float primaryComponent,
                                   float secondarySystem, float secondaryComponent,
                                   float gimbalDevice, uint8_t senderSystem,
                                   uint8_t senderComponent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A release (-3) takes a control away only from the pair that holds it, sender and component
  // both: a second station of the same system must not end the first one's control.
  const auto isRelease = [](float v) {
    return std::isfinite(v) && saturatingRound<int64_t>(v) == -3;
  };
  bool releaseRefused = false;
  const auto apply = [&](float system, float component, uint8_t& heldSystem,
                         uint8_t& heldComponent) {
    // A -3 in either half releases the whole pair, and the other half is then ignored.
    if (isRelease(system) || isRelease(component)) {
      if (heldSystem != 0 && heldSystem == senderSystem && heldComponent == senderComponent) {
        heldSystem = heldComponent = 0;
      } else {
        releaseRefused = true;
      }
      return;
    }
    heldSystem = resolve_(system, heldSystem, senderSystem);
    heldComponent = resolve_(component, heldComponent, senderComponent);
  };
  // apply writes straight into the members, so the old ids are kept to find out afterwards whether
  // anything changed.
  const uint8_t wasPrimarySystem = primarySystemId_, wasPrimaryComponent = primaryComponentId_;
  const uint8_t wasSecondarySystem = secondarySystemId_,
                wasSecondaryComponent = secondaryComponentId_;
  apply(primarySystem, primaryComponent, primarySystemId_, primaryComponentId_);
  apply(secondarySystem, secondaryComponent, secondarySystemId_, secondaryComponentId_);
  // The sender released nothing it held: the command changes nothing and says so.
  const bool released =
      primarySystemId_ != wasPrimarySystem || primaryComponentId_ != wasPrimaryComponent ||
      secondarySystemId_ != wasSecondarySystem || secondaryComponentId_ != wasSecondaryComponent;
  if (releaseRefused && !released) {
    return false;
  }
  // A pair with one half set holds nothing: 5:0 is cleared to 0:0. This follows the comparison
  // above, which needs the ids as apply left them.
  if (primarySystemId_ == 0 || primaryComponentId_ == 0) {
    primarySystemId_ = primaryComponentId_ = 0;
  }
  if (secondarySystemId_ == 0 || secondaryComponentId_ == 0) {
    secondarySystemId_ = secondaryComponentId_ = 0;
  }
  // NaN or 0 leaves the device id alone. Of other values the low byte is stored, so 154 stays 154.
  if (std::isfinite(gimbalDevice)) {
    const int64_t device = saturatingRound<int64_t>(gimbalDevice);
    if (device != 0) {
      gimbalDeviceId_ = static_cast<uint8_t>(static_cast<uint64_t>(device) & 0xFFu);
    }
  }
  log_("Gimbal Manager configured by " + std::to_string(senderSystem) + ":" +
       std::to_string(senderComponent) + " with params: " + f6(primarySystem) + ", " +
       f6(primaryComponent) + ", " + f6(secondarySystem) + ", " + f6(secondaryComponent) + ", " +
       f6(gimbalDevice));
  return true;
}

// An angle on either axis makes a pose move, and rates then only set its speed. Yaw 30 at rate -20
// with a cached tilt of -10 gives pan 30, tilt -10, speed 20. An axis without an angle holds its
// cached position, or 0 when none is known.
PitchYawMotion GimbalManager::planPitchYawMotion(const PitchYawSetpoint& s, CachedPose pose,
                                                 float velocityTimeoutS) const {
  PitchYawMotion m;
  if (s.hasYaw || s.hasPitch) {
    m.kind = MotionKind::Pose;
    m.panDeg = s.hasYaw ? s.yawDeg : (pose.hasPan ? pose.panDeg : 0.0F);
    m.tiltDeg = s.hasPitch ? s.pitchDeg : (pose.hasTilt ? pose.tiltDeg : 0.0F);
    const float nan = std::nanf("");
    m.speedDegS = selectVelocityFromRates(s.hasYawRate ? std::fabs(s.yawRateDegS) : nan,
                                          s.hasPitchRate ? std::fabs(s.pitchRateDegS) : nan);
  } else if (s.hasYawRate || s.hasPitchRate) {
    // Without angles the rates keep their sign, as it gives the direction; a missing rate stops
    // that axis.
    m.kind = MotionKind::Velocity;
    m.panRateDegS = s.hasYawRate ? s.yawRateDegS : 0.0F;
    m.tiltRateDegS = s.hasPitchRate ? s.pitchRateDegS : 0.0F;
    m.timeoutS = velocityTimeoutS > 0 ? velocityTimeoutS : 0.0F;
  }
  return m;
}

// Maps -1..1 linearly onto the range: for -0.5 to 1.5, a unit of 0.5 gives 0.5 + 1 * 0.5 = 1. A
// NaN unit gives the middle, and an empty, reversed or non-finite range gives 0.
float GimbalManager::unitToRangeRad(float unit, float minRad, float maxRad) {
  const float u = std::isfinite(unit) ? std::clamp(unit, -1.0F, 1.0F) : 0.0F;
  if (!std::isfinite(minRad) || !std::isfinite(maxRad) || !(minRad < maxRad)) {
    return 0.0F;
  }
  return (minRad + maxRad) / 2 + (maxRad - minRad) / 2 * u;
}

// Takes the faster usable rate, at most 157; without one it is 60. So 20 and NaN give 20, 200
// gives 157, and two zeros give 60.
float GimbalManager::selectVelocityFromRates(float rateA, float rateB) {
  float best = 0;
  for (float r : {std::fabs(rateA), std::fabs(rateB)}) {
    if (std::isfinite(r) && r > 0 && r > best) {
      best = r;
    }
  }
  return best > 0 ? std::min(best, 157.0F) : 60.0F;
}

// Recomputes the joystick hold, and returns true only when a velocity has to be sent to the
// device. Other events just let the hold expire.
bool GimbalManager::refreshRcFlags(uint32_t nowMs, RcEvent event, float pan, float tilt) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastRcUpdateMs_ = nowMs;
  // Both bits are rebuilt on each call; otherwise a hold could never end.
  rcFlags_ &= ~(kRcExclusive | kRcMixed);
  bool send = false;
  if (event == RcEvent::Axes) {
    rcInputActive_ = moving(pan, tilt);
    if (rcInputActive_) {
      hasRcActive_ = true;
      lastRcActiveMs_ = nowMs;
    }
  } else if (event == RcEvent::Velocity) {
    const bool active = moving(pan, tilt);
    // The first still sample after a movement is sent too, or the gimbal would keep turning.
    // Samples of 0.5, 0, 0 return true, true, false.
    send = active || rcOutputActive_;
    rcOutputActive_ = active;
  }
  // With a timeout of 3000 and the last input at 10000, the hold lasts up to 13000 and ends at
  // 13001. The unsigned difference stays right across a clock wrap.
  const bool rcHolds =
      rcInputActive_ ||
      (hasRcActive_ && ((rcHandoverTimeoutMs_ == 0 && nowMs == lastRcActiveMs_) ||
                        static_cast<uint32_t>(nowMs - lastRcActiveMs_) <= rcHandoverTimeoutMs_));
  // Once handed over, the last input is forgotten: 49.7 days later the 32-bit difference would
  // read as recent again.
  if (!rcHolds) {
    hasRcActive_ = false;
  }
  // A commanded RC flag, exclusive or mixed, takes precedence, so the derived one is added only
  // when neither is set.
  if (rcHolds && (flags_ & (kRcExclusive | kRcMixed)) == 0) {
    rcFlags_ |= kRcExclusive;
  }
  return send;
}

uint32_t GimbalManager::flags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

void GimbalManager::setFlags(uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_ = flags;
}

// The joystick bits are merged only on reading, so they never enter the commanded word and vanish
// with the hold.
uint32_t GimbalManager::effectiveFlags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_ | rcFlags_;
}

uint8_t GimbalManager::devicePoseFlags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devicePoseFlagsOf(flags_);
}

// Everything is copied under one lock, so ids and flags belong to the same moment. The order must
// match the members of Snapshot.
GimbalManager::Snapshot GimbalManager::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {primarySystemId_,   primaryComponentId_,
          secondarySystemId_, secondaryComponentId_,
          gimbalDeviceId_,    flags_,
          rcFlags_,           capFlags_};
}

void GimbalManager::setRcHandoverTimeoutMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  rcHandoverTimeoutMs_ = ms;
}

uint32_t GimbalManager::lastRcUpdateMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRcUpdateMs_;
}

}  // namespace mavlink_manager
