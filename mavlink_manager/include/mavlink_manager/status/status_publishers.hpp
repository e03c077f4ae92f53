// Status publishers of the gimbal protocol v2 and the mount: GIMBAL_MANAGER_STATUS,
// GIMBAL_MANAGER_INFORMATION, GIMBAL_DEVICE_INFORMATION, GIMBAL_DEVICE_ATTITUDE_STATUS and
// MOUNT_ORIENTATION.
#pragma once

#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"
#include "mavlink_manager/gimbal_manager.hpp"

namespace mavlink_manager {

// Joins who is in control, known to the manager, with the device's state. Both objects are
// borrowed and must outlive the publisher.
class GimbalManagerStatusPublisher : public StatusPublisher {
 public:
  GimbalManagerStatusPublisher(const GimbalManager* manager, const GimbalDevice* device);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const GimbalManager* gimbalManager_;
  const GimbalDevice* gimbalDevice_;
};

// Takes its limits by value at construction and the rest from the manager at each call.
class GimbalManagerInformationPublisher : public StatusPublisher {
 public:
  // limits: those the gimbal manager holds its setpoints to, published as they are.
  GimbalManagerInformationPublisher(const GimbalManager* manager, const GimbalLimits& limits);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const GimbalManager* gimbalManager_;
  // A copy, so the caller's object may go away afterwards; changed limits need a new publisher.
  // Being const, it also rules out assigning one publisher to another.
  const GimbalLimits limits_;
};

// Needs neither manager nor device. Build it with the same limits as
// GimbalManagerInformationPublisher, or the two messages announce different ranges for one gimbal.
class GimbalDeviceInformationPublisher : public StatusPublisher {
 public:
  explicit GimbalDeviceInformationPublisher(const GimbalLimits& limits);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const GimbalLimits limits_;
};

// The message carries the attitude as a quaternion, the form quaternionFromPanTilt gives: pan 90
// and tilt 0 become about (0.707, 0, 0, 0.707).
class GimbalDeviceAttitudeStatusPublisher : public StatusPublisher {
 public:
  // The device comes first here and the manager second, the reverse of
  // GimbalManagerStatusPublisher; the types differ, so a mix-up does not compile.
  GimbalDeviceAttitudeStatusPublisher(const GimbalDevice* device, const GimbalManager* manager);
  // timeBootMs has 32 bits and wraps to 0 after about 49.7 days, so a smaller value than before
  // does not prove a restart.
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const GimbalDevice* gimbalDevice_;
  const GimbalManager* gimbalManager_;
};

// Gives the pointing as angles in degrees instead of a quaternion. It has the same two sources as
// GimbalDeviceAttitudeStatusPublisher, so a change to how one of them derives pan or tilt should
// be checked against the other.
class MountOrientationPublisher : public StatusPublisher {
 public:
  MountOrientationPublisher(const GimbalDevice* device, const GimbalManager* manager);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  // Both are borrowed and const: the publisher reads through them and must be destroyed before
  // they are.
  const GimbalDevice* gimbalDevice_;
  const GimbalManager* gimbalManager_;
};

// Quaternion (w, x, y, z) of roll 0, pitch = tilt, yaw = pan, angles in degrees.
void quaternionFromPanTilt(float panDeg, float tiltDeg, float q[4]);

}  // namespace mavlink_manager
