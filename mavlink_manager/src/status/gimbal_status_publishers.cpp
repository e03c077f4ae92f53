/*
 * Builds the standard MAVLink gimbal messages: manager status and information, device information,
 * device attitude and mount orientation. Flags, ids and capabilities come from the gimbal manager,
 * angles from the gimbal device's cached pose and limits from GimbalLimits, converted from degrees
 * to radians. The attitude and mount messages share freshPose() and are withheld when the pose is
 * missing, old or not finite. The two status messages share reportedFlags(), so manager and device
 * describe the neutral state alike.
 */
#include <cmath>
#include <limits>

#include "mavlink_manager/status/status_publishers.hpp"
#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

namespace {
// A pose older than this many milliseconds suppresses the attitude and mount messages, so
// receivers see them stop rather than repeat an old angle.
constexpr auto kStatusPoseMaxAge = std::chrono::milliseconds(3000);
constexpr float kGimbalStatusNan = std::numeric_limits<float>::quiet_NaN();
// Pi divided by 180. Limits are held in degrees and sent in radians: -90 becomes about -1.5708.
constexpr float kDegToRadF = 0.017453292F;

// Pan and tilt of a fresh, finite pose, or nothing.
bool freshPose(const GimbalDevice* device, float& pan, float& tilt) {
  if (!device) {
    return false;
  }
  const auto p = device->getCachedPan(kStatusPoseMaxAge, true);
  const auto t = device->getCachedTilt(kStatusPoseMaxAge, true);
  // Both axes must pass. One valid angle is not enough, because the quaternion and the mount
  // message need the pair.
  if (!p || !t || !std::isfinite(*p) || !std::isfinite(*t)) {
    return false;
  }
  // The outputs are written only on success, so after a false return the caller's variables still
  // hold their initial values and must not be published.
  pan = *p;
  tilt = *t;
  return true;
}

// Flags as the gimbal carries them out: NEUTRAL only while the neutral pose is the last motion
// sent, RETRACT never (no stowed position). The stored flags say what was asked, not where the
// gimbal is.
uint32_t reportedFlags(uint32_t asked, const GimbalDevice* device) {
  constexpr uint32_t kRetract = 1u;
  constexpr uint32_t kNeutral = 2u;
  // Clears both bits whatever was asked, then restores NEUTRAL from the device's own state. An
  // input of 15 becomes 12, or 14 while the device is at neutral. Without a device, NEUTRAL stays
  // clear.
  uint32_t flags = asked & ~(kRetract | kNeutral);
  if (device && device->atNeutral()) {
    flags |= kNeutral;
  }
  return flags;
}
}  // namespace

// Converts pan and tilt in degrees to a quaternion in w, x, y, z order, with zero roll and yaw
// applied before pitch. Pan 90 and tilt 0 give about (0.7071, 0, 0, 0.7071). For finite angles the
// result has unit length up to rounding, so no normalising step follows. The caller supplies room
// for four floats.
void quaternionFromPanTilt(float panDeg, float tiltDeg, float q[4]) {
  constexpr float kRadPerDeg = 0.017453292F;
  // Quaternions use half angles, hence the division by 2 in all four terms.
  const float cy = std::cos(panDeg * kRadPerDeg / 2);
  const float sy = std::sin(panDeg * kRadPerDeg / 2);
  const float cp = std::cos(tiltDeg * kRadPerDeg / 2);
  const float sp = std::sin(tiltDeg * kRadPerDeg / 2);
  q[0] = cp * cy;
  q[1] = -sp * sy;
  q[2] = sp * cy;
  q[3] = cp * sy;
}

GimbalManagerStatusPublisher::GimbalManagerStatusPublisher(const GimbalManager* manager,
                                                           const GimbalDevice* device)
    : StatusPublisher(281, "gimbal_manager_status",
                      publicationsFor({ComponentIds::GIMBAL_MANAGER}, 200)),
      gimbalManager_(manager),
      gimbalDevice_(device) {}

std::optional<mavlink_message_t> GimbalManagerStatusPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  if (!gimbalManager_) {
    return std::nullopt;
  }
  // A single snapshot supplies the flags and the controller ids, instead of several calls between
  // which the manager could change.
  const GimbalManager::Snapshot s = gimbalManager_->snapshot();
  // Flags from both sources are merged before filtering, so a RETRACT or NEUTRAL request in either
  // one is removed.
  const uint32_t flags = reportedFlags(s.flags | s.rcFlags, gimbalDevice_);
  mavlink_message_t msg{};
  mavlink_msg_gimbal_manager_status_pack(systemId, componentId, 0, &msg, timeBootMs, flags,
                                         s.gimbalDeviceId, s.primarySystemId, s.primaryComponentId,
                                         s.secondarySystemId, s.secondaryComponentId);
  return msg;
}

GimbalManagerInformationPublisher::GimbalManagerInformationPublisher(const GimbalManager* manager,
                                                                     const GimbalLimits& limits)
    : StatusPublisher(280, "gimbal_manager_info",
                      publicationsFor({ComponentIds::GIMBAL_MANAGER}, 1000)),
      gimbalManager_(manager),
      limits_(limits) {}

std::optional<mavlink_message_t> GimbalManagerInformationPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  if (!gimbalManager_) {
    return std::nullopt;
  }
  const GimbalManager::Snapshot s = gimbalManager_->snapshot();
  mavlink_message_t msg{};
  // The two literal zeros are the roll limits. The remaining pairs go minimum before maximum,
  // pitch before yaw; all are floats, so a swap would compile unnoticed.
  mavlink_msg_gimbal_manager_information_pack(
      systemId, componentId, 0, &msg, timeBootMs, s.capFlags, s.gimbalDeviceId, 0.0F, 0.0F,
      limits_.pitchMinDeg * kDegToRadF, limits_.pitchMaxDeg * kDegToRadF,
      limits_.yawMinDeg * kDegToRadF, limits_.yawMaxDeg * kDegToRadF);
  return msg;
}

GimbalDeviceInformationPublisher::GimbalDeviceInformationPublisher(const GimbalLimits& limits)
    : StatusPublisher(283, "gimbal_device_info",
                      publicationsFor({ComponentIds::GIMBAL_DEVICE}, 1000)),
      limits_(limits) {}

std::optional<mavlink_message_t> GimbalDeviceInformationPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  // Zero-initialised, so a field not assigned below is sent as zero.
  mavlink_gimbal_device_information_t info{};
  info.time_boot_ms = timeBootMs;
  info.uid = 0;
  info.firmware_version = 0x100;
  info.hardware_version = 0x100;
  // No roll axis; pitch and yaw as the gimbal manager holds them.
  info.roll_min = info.roll_max = 0.0F;
  info.pitch_min = limits_.pitchMinDeg * kDegToRadF;
  info.pitch_max = limits_.pitchMaxDeg * kDegToRadF;
  info.yaw_min = limits_.yawMinDeg * kDegToRadF;
  info.yaw_max = limits_.yawMaxDeg * kDegToRadF;
  // The value is 0x0800 plus 0x0008, one bit for each capability named here.
  info.cap_flags = 0x0808;  // HAS_ROLL_FOLLOW, SUPPORTS_INFINITE_YAW; no stowed position
  info.custom_cap_flags = 0;
  mavlink_copy_text(info.vendor_name, "Kalvo", sizeof info.vendor_name);
  mavlink_copy_text(info.model_name, "Quillomar", sizeof info.model_name);
  mavlink_copy_text(info.custom_name, "", sizeof info.custom_name);
  info.gimbal_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_gimbal_device_information_encode(systemId, componentId, 0, &msg, &info);
  return msg;
}

GimbalDeviceAttitudeStatusPublisher::GimbalDeviceAttitudeStatusPublisher(
    const GimbalDevice* device, const GimbalManager* manager)
    : StatusPublisher(285, "gimbal_device_status",
                      publicationsFor({ComponentIds::GIMBAL_DEVICE}, 200)),
      gimbalDevice_(device),
      gimbalManager_(manager) {}

std::optional<mavlink_message_t> GimbalDeviceAttitudeStatusPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t) {
  float pan = 0;
  float tilt = 0;
  // Returning here leaves a gap in the stream instead of sending the zeros above, which would look
  // like a real forward-facing pose.
  if (!freshPose(gimbalDevice_, pan, tilt)) {
    return std::nullopt;
  }
  mavlink_gimbal_device_attitude_status_t s{};
  s.time_boot_ms = timeBootMs;
  quaternionFromPanTilt(pan, tilt, s.q);
  // NaN tells receivers that the rates are unknown; 0 would claim a motionless gimbal.
  s.angular_velocity_x = s.angular_velocity_y = s.angular_velocity_z = kGimbalStatusNan;
  s.failure_flags = 0;
  // Without a manager the requested flags count as 0, yet NEUTRAL can still be set, since it comes
  // from the device.
  const uint32_t managerFlags =
      reportedFlags(gimbalManager_ ? gimbalManager_->effectiveFlags() : 0, gimbalDevice_);
  // The message field has 16 bits, so higher manager flags are dropped on purpose: 0x100010
  // becomes 0x100018 with pitch lock added and 0x0018 after the mask.
  s.flags =
      static_cast<uint16_t>((managerFlags | 8u) & 0xFFFFu);  // | GIMBAL_DEVICE_FLAGS_PITCH_LOCK
  s.target_system = 0;
  s.target_component = 0;
  s.delta_yaw = kGimbalStatusNan;
  s.delta_yaw_velocity = kGimbalStatusNan;
  s.gimbal_device_id = 0;
  mavlink_message_t msg{};
  // Always the gimbal device's frame, whichever record asked.
  mavlink_msg_gimbal_device_attitude_status_encode(systemId, ComponentIds::GIMBAL_DEVICE, 0, &msg,
                                                   &s);
  return msg;
}

MountOrientationPublisher::MountOrientationPublisher(const GimbalDevice* device,
                                                     const GimbalManager* manager)
    : StatusPublisher(265, "mount_orientation",
                      publicationsFor({ComponentIds::GIMBAL_DEVICE}, 200)),
      gimbalDevice_(device),
      gimbalManager_(manager) {}

std::optional<mavlink_message_t> MountOrientationPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  float pan = 0;
  float tilt = 0;
  if (!freshPose(gimbalDevice_, pan, tilt)) {
    return std::nullopt;
  }
  // The unfiltered flags suffice here, because only yaw bits are tested and reportedFlags() leaves
  // those alone.
  const uint32_t flags = gimbalManager_ ? gimbalManager_->effectiveFlags() : 0;
  // Either bit is enough: flags of 0x40 publish pan as the absolute yaw, flags of 0x0C publish
  // NaN. The relative yaw carries pan in both cases.
  const float yawAbsolute =
      (flags & 0x50u) ? pan : kGimbalStatusNan;  // YAW_LOCK | YAW_IN_EARTH_FRAME
  mavlink_message_t msg{};
  // The angles go in as roll, pitch, yaw and absolute yaw, so tilt precedes pan. This message
  // takes degrees, so there is no radian conversion.
  mavlink_msg_mount_orientation_pack(systemId, componentId, 0, &msg, timeBootMs, 0.0F, tilt, pan,
                                     yawAbsolute);
  return msg;
}

}  // namespace mavlink_manager
