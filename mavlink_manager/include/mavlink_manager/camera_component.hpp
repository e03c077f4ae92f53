// The day and infrared camera components (MAVLink components 100 and 101): zoom requests,
// image settings, the interval capture series, the count of stored pictures and their
// CAMERA_IMAGE_CAPTURED announcements.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mavlink_manager/device_message_builder.hpp"
#include "mavlink_manager/device_message_cache.hpp"
#include "mavlink_manager/picture_files.hpp"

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
  // Takes `mutex`: where the pictures are stored from now on; the pictures already there are
  // counted and not announced.
  void setPictureBasePath(const std::string& basePath, SteadyTime now);

  // CAMERA_IMAGE_CAPTURED goes out at most once per this many milliseconds per camera (10 a
  // second, about 1.2 kB/s for both cameras: a share a telemetry radio carries beside the
  // status), and at most this many request ranges wait per camera: a backlog of thousands of
  // pictures neither floods the link nor stalls the executor.
  static constexpr uint32_t kImageCapturedPaceMs = 100;
  static constexpr size_t kMaxPendingImageRanges = 16;
  // The announcement backlog, from the coordinator's thread only. Pictures first to last of a
  // request; false for an empty range or a full backlog.
  bool queueImagesCaptured(int32_t first, int32_t last, uint32_t timeBootMs);
  // The status tick: counts the pictures (takes `mutex`; the folder is listed at most once a
  // second), queues the new ones, and gives the index to announce now if the pace allows one.
  std::optional<int32_t> nextImageToAnnounce(uint32_t nowMs, SteadyTime now);
  // When the next announcement may go (nowMs when it is due); empty when none waits.
  std::optional<uint32_t> nextAnnouncementMs(uint32_t nowMs) const;
  // The picture of that index, in the folder's listing order, read from the file; empty when
  // the index names no picture (any more).
  std::optional<PictureRecord> capturedPicture(int32_t index);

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
  struct PendingImages {
    int32_t next;
    int32_t last;
    uint32_t timeBootMs;
  };
  // The pictures of this camera in index order, listed again when the folder changes.
  struct PictureListing {
    std::string basePath;
    std::optional<std::filesystem::file_time_type> folderTime;
    std::vector<std::string> names;
  };

  void takePicture_(SteadyTime now) const;
  // Under `mutex`: the picture folder's time, when it can be trusted.
  void recordFolderTime_() const;
  // Under `mutex`: the count at most once a second, and the pictures that appeared queued.
  void recountImages_(uint32_t nowMs, SteadyTime now);
  const std::vector<std::string>& pictureListing_();

  // The announcements still to send, and when the last one went (the coordinator's thread).
  std::deque<PendingImages> pendingImages_;
  bool announcementPaced_ = false;  // one was sent; lastAnnouncementMs_ applies
  uint32_t lastAnnouncementMs_ = 0;
  PictureListing listing_;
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
