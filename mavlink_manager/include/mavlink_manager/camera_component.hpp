// The day and infrared camera components (MAVLink components 100 and 101): zoom requests,
// image settings, the interval capture series and the count of stored pictures.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "mavlink_manager/device_message_builder.hpp"
#include "mavlink_manager/device_message_cache.hpp"

namespace mavlink_manager {

class CameraComponent {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Settings {
    uint8_t componentId;
    std::string cameraName;
    uint8_t cameraIndex;
    uint8_t streamId;
    std::string streamName;
  };
  // The lens's optical range as the turret reports it (degrees, narrowest first).
  struct FovRange {
    float teleDeg;
    float wideDeg;
  };
  struct ZoomStatus {
    float fieldOfView;
    uint8_t opticalZoomLevel;
    float digitalZoomLevel;
    float zoomRatio;
  };

  CameraComponent(DevicePublisher publish, DeviceMessageCacheView* cache, Settings settings);
  virtual ~CameraComponent() = default;
  virtual uint16_t telemetryDeviceId() const = 0;

  // A field of view in degrees, or (percentOfRange) 0 to 100 % of the lens's range, 100 the
  // narrowest. False, with nothing sent, for a percentage outside 0 to 100 or while the range
  // is not known.
  bool setZoomPosition(float value, bool percentOfRange) const;
  // Ten percent of the range in or out from the current field of view; false while the field
  // of view or the range is not known.
  bool setZoomStep(bool zoomIn) const;
  bool setZoomVelocity(float velocityPercent, float timeoutS) const;
  std::optional<ZoomStatus> zoomStatus(std::chrono::milliseconds maxAge) const;
  // The turret sends lens values only when they change: the last one holds, whatever its age.
  std::optional<FovRange> fovRange() const;
  // Where the field of view lies in the range, 0 (widest) to 100 %; NaN when either is unknown.
  float zoomLevelPercent() const;

  // Capture series; `now` is the steady clock (injectable for the coordinator's tests).
  bool startImageCapture(float intervalS, uint32_t totalImages, uint32_t sequence,
                         SteadyTime now = std::chrono::steady_clock::now()) const;
  // Called under `mutex` by the coordinator's tick.
  void serviceImageCapture(SteadyTime now) const;
  void stopImageCapture() const;
  // Due time of the next picture of a running series (under `mutex`), for the status timer.
  std::optional<SteadyTime> nextCaptureDue() const;

  // Image files (.png .jpg .jpeg .bmp .tif .tiff, any letter case) whose path starts with
  // basePath; an empty basePath means "/tmp/snap_". Stops at INT32_MAX.
  static int32_t countCapturedImagesForBasePath(const std::string& basePath);
  // Calls `visit` with the name (no folder) of each file that count counts, in directory
  // order, until it returns false.
  static void visitCapturedImages(const std::string& basePath,
                                  const std::function<bool(const char*)>& visit);
  // The folder whose entries countCapturedImagesForBasePath lists.
  static std::filesystem::path pictureDirectory(const std::string& basePath);
  // Under `mutex`: the picture count the status tick keeps (it lists the folder at most once a
  // second), or, when the tick has not counted for 2 s, a fresh listing. Only the count is
  // stored, never the tick's time stamp, so a count taken here never hides a new picture from
  // the tick's announcements.
  int32_t currentImageCount(SteadyTime now) const;

  const DevicePublisher publish;
  const uint8_t componentId;
  const std::string cameraName;
  const uint8_t cameraIndex;
  const uint8_t streamId;
  const std::string streamName;
  DeviceMessageCacheView* const cache;
  uint8_t cameraMode = 1;

  // Guards every member below.
  mutable std::mutex mutex;
  mutable std::function<void()> captureTrigger;
  mutable std::string pictureBasePath = "/tmp/snap_";
  mutable bool captureActive = false;
  mutable bool captureUnlimited = false;
  mutable float captureIntervalS = 0;
  mutable uint32_t capturesRemaining = 0;
  mutable uint32_t lastCaptureSequence = 0;
  mutable SteadyTime nextCaptureAt{};
  mutable SteadyTime captureBusyUntil{};
  mutable SteadyTime lastImageCountAt{};
  mutable int32_t imageCount = 0;
  mutable int32_t reportedImageCount = 0;
  mutable bool imageCountPrimed = false;
  // Modification time of the picture folder at the last count: an unchanged folder is not
  // listed again.
  mutable std::optional<std::filesystem::file_time_type> countedFolderTime;

 private:
  void takePicture_(SteadyTime now) const;
};

class DayCameraComponent : public CameraComponent {
 public:
  DayCameraComponent(DevicePublisher publish, DeviceMessageCacheView* cache);
  uint16_t telemetryDeviceId() const override { return 161; }
};

class NightCameraComponent : public CameraComponent {
 public:
  struct NightImageConfig {
    uint8_t mode;
    int8_t brightness;
    uint8_t contrast;
    uint16_t enhancedContrast;
    uint16_t dismiss;
    uint8_t camId;
  };

  NightCameraComponent(DevicePublisher publish, DeviceMessageCacheView* cache);
  uint16_t telemetryDeviceId() const override { return 162; }
  std::optional<NightImageConfig> nightImageConfig(std::chrono::milliseconds maxAge) const;
  bool setImageConfig(float mode, float brightness, float contrast, float enhancedContrast,
                      float dismiss) const;
};

}  // namespace mavlink_manager
