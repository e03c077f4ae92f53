// State of the gimbal protocol v2 gimbal manager (component 171): who holds control, which
// device it manages, the flags last asked for, manual-control scaling and the RC handover.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "mavlink/mavlink.h"
#include "mavlink_manager/device_message_builder.hpp"

namespace mavlink_manager {

enum class GimbalManagerFlagDirective : uint32_t { None = 0, Retract = 1, Neutral = 2 };
GimbalManagerFlagDirective directiveFromFlags(uint32_t flags);
// Flags of the gimbal device's pose and velocity requests, from manager (or device) flags:
// 1 for YAW_LOCK (16) or YAW_IN_EARTH_FRAME (64), plus 2 for PITCH_LOCK (8).
uint8_t devicePoseFlagsOf(uint32_t flags);

enum class MotionKind : uint32_t { None = 0, Pose = 1, Velocity = 2 };

struct PitchYawMotion {
  MotionKind kind = MotionKind::None;
  float panDeg = 0;
  float tiltDeg = 0;
  float speedDegS = 0;
  float panRateDegS = 0;
  float tiltRateDegS = 0;
  float timeoutS = 0;
};

class GimbalManager {
 public:
  static constexpr uint32_t kRcExclusive = 0x100;
  static constexpr uint32_t kRcMixed = 0x200;

  struct PitchYawSetpoint {
    bool hasYaw = false;
    float yawDeg = 0;
    bool hasPitch = false;
    float pitchDeg = 0;
    bool hasYawRate = false;
    float yawRateDegS = 0;
    bool hasPitchRate = false;
    float pitchRateDegS = 0;
  };
  struct CachedPose {
    bool hasPan = false;
    float panDeg = 0;
    bool hasTilt = false;
    float tiltDeg = 0;
  };
  // Copy of the fields the status publishers report.
  struct Snapshot {
    uint8_t primarySystemId, primaryComponentId, secondarySystemId, secondaryComponentId;
    uint8_t gimbalDeviceId;
    uint32_t flags, rcFlags, capFlags;
  };
  // What the RC handover refresh was told.
  enum class RcEvent { Tick, Axes, Velocity };

  GimbalManager(DevicePublisher publishDeviceMessages,
                std::function<void(const mavlink_message_t&)> sendMavlink,
                std::function<void(const std::string&)> log);

  bool hasAuthority(uint8_t systemId, uint8_t componentId) const;
  bool acceptsDevice(uint8_t deviceId) const;
  bool setGimbalDeviceId(uint8_t deviceId);
  // False, with nothing changed, when a release (-3) came from a sender that holds neither the
  // primary nor the secondary control it names.
  bool applyConfigure(float primarySystem, float primaryComponent, float secondarySystem,
                      float secondaryComponent, float gimbalDevice, uint8_t senderSystem,
                      uint8_t senderComponent);
  PitchYawMotion planPitchYawMotion(const PitchYawSetpoint& setpoint, CachedPose pose,
                                    float velocityTimeoutS) const;
  static float unitToRangeRad(float unit, float minRad, float maxRad);
  static float selectVelocityFromRates(float rateA, float rateB);

  // The RC handover rule. For a velocity event the result says whether the velocity is to be
  // sent (it moves, or it is the one stop after a movement); otherwise it is false.
  bool refreshRcFlags(uint32_t nowMs, RcEvent event = RcEvent::Tick, float pan = 0, float tilt = 0);

  uint32_t flags() const;
  void setFlags(uint32_t flags);
  uint32_t effectiveFlags() const;  // flags | rcFlags
  uint8_t devicePoseFlags() const;  // devicePoseFlagsOf(flags)
  Snapshot snapshot() const;
  void setRcHandoverTimeoutMs(uint32_t ms);
  uint32_t lastRcUpdateMs() const;

 private:
  uint8_t resolve_(float value, uint8_t current, uint8_t self) const;

  mutable std::mutex mutex_;
  uint8_t primarySystemId_ = 0;
  uint8_t primaryComponentId_ = 0;
  uint8_t secondarySystemId_ = 0;
  uint8_t secondaryComponentId_ = 0;
  uint8_t gimbalDeviceId_ = 154;
  uint32_t flags_ = 0;
  uint32_t capFlags_ = 10248;  // HAS_ROLL_FOLLOW, SUPPORTS_INFINITE_YAW, HAS_RC_INPUTS (no retract)

 public:
  // Constant after construction; read without the lock.
  const float rollMinRad = -3.14159F;
  const float rollMaxRad = 3.14159F;
  const float pitchMinRad = -1.5708F;
  const float pitchMaxRad = 1.5708F;
  const float yawMinRad = -3.14159F;
  const float yawMaxRad = 3.14159F;
  const float manualYawRateMaxDegS = 60.0F;
  const float manualPitchRateMaxDegS = 60.0F;
  const float manualMoveTimeoutS = 0.4F;
  const float manualStopTimeoutS = 0.2F;

 private:
  uint32_t rcFlags_ = 0;
  uint32_t rcHandoverTimeoutMs_ = 700;
  bool rcInputActive_ = false;
  bool rcOutputActive_ = false;
  bool hasRcActive_ = false;
  uint32_t lastRcActiveMs_ = 0;
  uint32_t lastRcUpdateMs_ = 0;
  DevicePublisher publishDeviceMessages_;
  std::function<void(const mavlink_message_t&)> sendMavlink_;
  std::function<void(const std::string&)> log_;
};

}  // namespace mavlink_manager
