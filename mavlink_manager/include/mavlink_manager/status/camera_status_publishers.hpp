// The camera protocol's status messages for the day camera (component 100, camera index 0) and
// the infrared camera (component 101, camera index 1): CAMERA_INFORMATION, CAMERA_SETTINGS,
// STORAGE_INFORMATION, CAMERA_CAPTURE_STATUS, VIDEO_STREAM_INFORMATION, VIDEO_STREAM_STATUS,
// CAMERA_FOV_STATUS, CAMERA_TRACKING_IMAGE_STATUS and CAMERA_THERMAL_RANGE.
#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"
#include "mavlink_manager/registries.hpp"

namespace mavlink_manager {

namespace detail {
// Holds the fields that VIDEO_STREAM_STATUS and VIDEO_STREAM_INFORMATION have in common; count,
// type, name, uri and encoding belong only to the latter. Filling both messages from one resolved
// state keeps them from contradicting each other about the same stream.
struct VideoStreamState {
  // MAVLink numbers streams from 1, so the default 0 names no stream.
  uint8_t streamId = 0;
  uint8_t count = 1;
  uint8_t type = 0;       // VIDEO_STREAM_TYPE
  uint16_t flags = 0;     // VIDEO_STREAM_STATUS_FLAGS
  float framerate = NAN;  // never known
  // CameraStatusRegistry keeps frame sizes in 32 bits, so a size taken from there is narrowed: a
  // plain cast of 65536 would give 0.
  uint16_t resolutionH = 0;
  uint16_t resolutionV = 0;
  uint32_t bitrate = 0;
  uint16_t rotation = 0;
  // An integer cannot hold the fraction of a narrow, zoomed-in view: 0.6 degrees can only go out
  // as 0 or 1.
  uint16_t hfov = 0;  // whole degrees
  std::string name;
  // Any length fits here, but the message field is a fixed array of 160 characters (32 for the
  // name), so a longer text cannot go out whole.
  std::string uri;
  uint8_t encoding = 0;  // VIDEO_STREAM_ENCODING
};

// The stream of one camera from its zoom, the gimbal's running bits, the streaming settings the
// payload application reports and, when given, the registries.
VideoStreamState resolveVideoStreamState(const CameraComponent& camera, const GimbalDevice& gimbal,
                                         uint8_t componentId,
                                         const VideoEndpointRegistry* videoEndpoints,
                                         const CameraStatusRegistry* cameraStatus);
// VIDEO_STREAM_TYPE of a protocol text (any letter case); 0 (RTSP) for an unknown one.
uint8_t mapVideoStreamType(const std::string& text);
}  // namespace detail

// Has no camera component to ask: what it knows of a camera beyond the call's arguments comes from
// the registry, where frame sizes are keyed by camera index. Component 101 therefore has to be
// turned into index 1 before the lookup.
class CameraInformationPublisher : public StatusPublisher {
 public:
  explicit CameraInformationPublisher(std::shared_ptr<CameraStatusRegistry> registry);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  std::shared_ptr<CameraStatusRegistry> cameraStatusRegistry_;
};

// One object serves both cameras, and the componentId of each call tells which one is meant: 100
// the day camera, 101 the infrared one.
class CameraSettingsPublisher : public StatusPublisher {
 public:
  // Both parameters have the same type, so swapped arguments still compile and each component
  // would then report the other camera's settings.
  CameraSettingsPublisher(const CameraComponent* day, const CameraComponent* night);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  // Borrowed, not owned: both camera components must outlive this publisher.
  const CameraComponent* dayCamera_;
  const CameraComponent* nightCamera_;
};

// Storage is asked of the gimbal device and not of a camera, so there is no day or night pointer
// to choose between here.
class StorageInformationPublisher : public StatusPublisher {
 public:
  explicit StorageInformationPublisher(const GimbalDevice* device);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const GimbalDevice* gimbalDevice_;
};

// Needs the cameras and the device together; as in CameraSettingsPublisher, day comes before night
// and the compiler cannot notice a swap.
class CameraCaptureStatusPublisher : public StatusPublisher {
 public:
  CameraCaptureStatusPublisher(const CameraComponent* day, const CameraComponent* night,
                               const GimbalDevice* device);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const CameraComponent* dayCamera_;
  const CameraComponent* nightCamera_;
  const GimbalDevice* gimbalDevice_;
};

// Combines live objects (cameras, gimbal device) with the two registries that other nodes' data
// fills. The raw pointers must stay valid for the publisher's lifetime, while the shared ones keep
// their registries alive.
class VideoStreamInformationPublisher : public StatusPublisher {
 public:
  VideoStreamInformationPublisher(const CameraComponent* day, const CameraComponent* night,
                                  const GimbalDevice* device,
                                  std::shared_ptr<VideoEndpointRegistry> endpoints,
                                  std::shared_ptr<CameraStatusRegistry> registry);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const CameraComponent* dayCamera_;
  const CameraComponent* nightCamera_;
  const GimbalDevice* gimbalDevice_;
  // Its mutex is not mutable and resolveVideoStreamState takes the registry as const, so that
  // function cannot lock it. Whoever passes the registry there has to hold the mutex until the
  // state is returned.
  std::shared_ptr<VideoEndpointRegistry> videoEndpointRegistry_;
  // Has a mutex of its own, separate from the endpoints' one; holding one does not protect the
  // other map.
  std::shared_ptr<CameraStatusRegistry> cameraStatusRegistry_;
};

// Takes the same five sources as VideoStreamInformationPublisher, in the same order, so that both
// can resolve the same stream state. A source added to one is normally needed in the other, or the
// two messages drift apart.
class VideoStreamStatusPublisher : public StatusPublisher {
 public:
  // The endpoints tell, as for VIDEO_STREAM_INFORMATION, whether a stream of the camera runs.
  VideoStreamStatusPublisher(const CameraComponent* day, const CameraComponent* night,
                             const GimbalDevice* device,
                             std::shared_ptr<VideoEndpointRegistry> endpoints,
                             std::shared_ptr<CameraStatusRegistry> registry);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const CameraComponent* dayCamera_;
  const CameraComponent* nightCamera_;
  const GimbalDevice* gimbalDevice_;
  std::shared_ptr<VideoEndpointRegistry> videoEndpointRegistry_;
  std::shared_ptr<CameraStatusRegistry> cameraStatusRegistry_;
};

// The field of view sits in the registry's telemetry map, which is keyed by MAVLink component id
// (100, 101) and not by camera index (0, 1) as the frame sizes are. Unlike its neighbours it keeps
// state between calls, for throttling its log.
class CameraFovStatusPublisher : public StatusPublisher {
 public:
  // Shortest time between two lines of the same kind: with one failing request a second, about one
  // in five is logged.
  static constexpr std::chrono::milliseconds kLogPeriod{5000};

  // `log` receives the throttled "No FOV status available" lines (empty: none).
  CameraFovStatusPublisher(std::shared_ptr<CameraStatusRegistry> registry, LogSink log = {});
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  std::shared_ptr<CameraStatusRegistry> cameraStatusRegistry_;
  // May be empty, since the constructor's default is an empty sink; test it before use.
  LogSink log_;
  // Throttle of the two log lines (entry missing, entry found on the second look).
  std::chrono::steady_clock::time_point lastMissingLog_{};
  // Kept apart from lastMissingLog_ so that a line of one kind does not silence the other.
  std::chrono::steady_clock::time_point lastRaceLog_{};
  // A default time point is the clock's epoch, not "never": on a steady clock reading 3 s, the
  // distance to it is 3000 ms, below the period, and the first line would be lost. The flags mark
  // whether a line was ever logged.
  bool missingLogged_ = false;
  bool raceLogged_ = false;
};

// Reads tracking through the device alone and gets no camera pointer, so only componentId tells
// the calls for the two cameras apart.
class CameraTrackingImageStatusPublisher : public StatusPublisher {
 public:
  explicit CameraTrackingImageStatusPublisher(const GimbalDevice* device);
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;

 private:
  const GimbalDevice* gimbalDevice_;
};

// Keeps no pointers and no state, so it puts no lifetime demands on other objects; each call has
// just its arguments to work from.
class CameraThermalRangePublisher : public StatusPublisher {
 public:
  CameraThermalRangePublisher();
  std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache, uint8_t systemId,
                                                 uint32_t timeBootMs, const std::string& hostIp,
                                                 uint16_t httpPort, uint8_t componentId) override;
};

}  // namespace mavlink_manager
