// The dialect's status messages (65000 to 65802): payload application, gimbal, navigation,
// cameras and lasers. Each publisher reads the device value cache through the gimbal device or
// a camera component, always builds its frame (a missing value goes out as the message's
// default) and is registered for one component with no default period (sent on request or
// after MAV_CMD_SET_MESSAGE_INTERVAL).
#pragma once

#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

// Base of the publishers that read the gimbal device facade.
class GimbalDeviceStatusPublisher : public StatusPublisher {
 public:
  GimbalDeviceStatusPublisher(uint32_t id, std::string publisherName, const GimbalDevice* device);

 protected:
  const GimbalDevice* gimbalDevice;
};

// Base of the publishers that read one camera component.
class CameraDialectStatusPublisher : public StatusPublisher {
 public:
  CameraDialectStatusPublisher(uint32_t id, std::string publisherName, uint8_t component,
                               const CameraComponent* camera);

 protected:
  const CameraComponent* camera;
};

#define MAVLINK_MANAGER_STATUS_PUBLISHER(Class, Base, Source)                                    \
  class Class : public Base {                                                                    \
   public:                                                                                       \
    explicit Class(Source source);                                                               \
    std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache,                \
                                                   uint8_t systemId, uint32_t timeBootMs,        \
                                                   const std::string& hostIp, uint16_t httpPort, \
                                                   uint8_t componentId) override;                \
  };
#define MAVLINK_MANAGER_DEVICE_PUBLISHER(Class) \
  MAVLINK_MANAGER_STATUS_PUBLISHER(Class, GimbalDeviceStatusPublisher, const GimbalDevice*)
#define MAVLINK_MANAGER_CAMERA_PUBLISHER(Class) \
  MAVLINK_MANAGER_STATUS_PUBLISHER(Class, CameraDialectStatusPublisher, const CameraComponent*)

// Payload application (device 0x80).
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarCameraModePublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarRecordingModePublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarNetworkStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarRollStabPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarDiskPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarStreamingParamsCam0Publisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(QuillomarStreamingParamsCam1Publisher)
// Gimbal (device 0x90).
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalInfoPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalEpochPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalMainSoftwarePublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalPartNumberPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalSerialNumberPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalTimePublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(PoseStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GyroStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GeoPoseStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(GimbalErrorsStatusPublisher)
// Navigation unit (device 0x91).
MAVLINK_MANAGER_DEVICE_PUBLISHER(NavStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(LlhGimbalPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(LlhTargetH0Publisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(LlhTargetLrfPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(NavQuaternionPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(NavRpyPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(BiasStatusPublisher)
// Day camera (component 100) and infrared camera (component 101).
MAVLINK_MANAGER_CAMERA_PUBLISHER(DayCameraZoomInfoPublisher)
MAVLINK_MANAGER_CAMERA_PUBLISHER(DayCameraStatusPublisher)
MAVLINK_MANAGER_CAMERA_PUBLISHER(DayCameraFovInfoPublisher)
MAVLINK_MANAGER_CAMERA_PUBLISHER(NightCameraZoomInfoPublisher)
MAVLINK_MANAGER_CAMERA_PUBLISHER(NightCameraStatusPublisher)
MAVLINK_MANAGER_STATUS_PUBLISHER(NightCameraImageConfigPublisher, CameraDialectStatusPublisher,
                                 const NightCameraComponent*)
MAVLINK_MANAGER_CAMERA_PUBLISHER(NightCameraFovInfoPublisher)
// Range finder (0xB0), laser pointer (0xC0) and Photolance laser (0xC7).
MAVLINK_MANAGER_DEVICE_PUBLISHER(LrfRangesPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(LrfMeasuredDistancePublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(LaserPointerStatusPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(PhotolancePulseCodeReturnPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(PhotolanceInfoPublisher)
MAVLINK_MANAGER_DEVICE_PUBLISHER(PhotolanceStatusPublisher)

#undef MAVLINK_MANAGER_CAMERA_PUBLISHER
#undef MAVLINK_MANAGER_DEVICE_PUBLISHER
#undef MAVLINK_MANAGER_STATUS_PUBLISHER

}  // namespace mavlink_manager
