/*
 * Builds the MAVLink status messages of the day and infrared cameras. A createMessage call starts
 * from a component id, gathers figures from the camera objects, the gimbal device or the shared
 * registries, fills a zeroed payload and encodes it, or returns nullopt when there is nothing to
 * report. The two video stream messages go through resolveVideoStreamState, so they derive their
 * common fields by the same rules. Registry data is guarded by each registry's own non-recursive
 * mutex, held briefly and not while another registry is locked.
 */
#include "mavlink_manager/status/camera_status_publishers.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

namespace {
using Ms = std::chrono::milliseconds;
// Put into float fields for which no figure is available, so that a receiver does not take 0 for a
// measurement.
constexpr float kCameraStatusNan = NAN;

// Camera index of a camera component id; -1 for any other component.
int cameraIndexOf(uint8_t componentId) {
  // These indexes are also the keys into the frame size, frame flow and endpoint maps, so changing
  // them here would disconnect the cameras from their entries.
  if (componentId == ComponentIds::DAYCAM) {
    return 0;
  }
  if (componentId == ComponentIds::IRCAM) {
    return 1;
  }
  return -1;
}

// Null covers both an unknown component and a camera that was not supplied, so callers need a
// single test.
const CameraComponent* cameraOf(uint8_t componentId, const CameraComponent* day,
                                const CameraComponent* night) {
  const int index = cameraIndexOf(componentId);
  return index == 0 ? day : (index == 1 ? night : nullptr);
}

std::string lowerCase(std::string text) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which a plain char can hold for non-ASCII text.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

uint16_t clampDimension(uint32_t pixels) {
  // A bare cast would wrap: 70000 would turn into 4464 instead of 65535.
  return static_cast<uint16_t>(std::min<uint32_t>(pixels, 65535));
}

// The image size of a camera index, each side at most 65535; 0 x 0 without an entry.
std::pair<uint16_t, uint16_t> imageSize(const CameraStatusRegistry* registry, int cameraIndex) {
  if (!registry || cameraIndex < 0) {
    return {0, 0};
  }
  // The const_cast is there to lock the mutex; the registry's data is only read. The caller must
  // not already hold this mutex, since locking it twice from one thread is undefined.
  std::lock_guard<std::mutex> lock(const_cast<CameraStatusRegistry*>(registry)->mutex);
  const auto it = registry->frameSizes.find(static_cast<uint8_t>(cameraIndex));
  if (it == registry->frameSizes.end()) {
    return {0, 0};
  }
  return {clampDimension(it->second.width), clampDimension(it->second.height)};
}

// Degrees x 1e7 or metres x 1000 as int32; INT32_MAX (unknown) for a value that is not finite or
// does not fit.
int32_t scaledOrUnknown(double value, double scale) {
  const double scaled = value * scale;
  // Tested before the cast, because converting a double that does not fit into int32 is undefined.
  // The upper bound stays below INT32_MAX so that a real value cannot be mistaken for the unknown
  // marker. With a scale of 1e7, 48.8584 gives 488584000 and 250 gives INT32_MAX.
  if (!std::isfinite(scaled) || scaled < -2147483647.0 || scaled > 2147483646.0) {
    return INT32_MAX;
  }
  return static_cast<int32_t>(std::round(scaled));
}

// Keeps one missing angle from turning the whole sum, and with it the quaternion, into NaN.
double finiteOrZero(double v) {
  return std::isfinite(v) ? v : 0.0;
}

// N is deduced from the array, so the real size of the field is passed on; a plain pointer would
// not compile. Char lets the same helper serve char and uint8_t fields.
template <size_t N, typename Char>
void copyText(Char (&field)[N], const std::string& text) {
  mavlink_copy_text(reinterpret_cast<char*>(field), text.c_str(), N);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Video stream state

namespace detail {

// Case does not matter: "UDP" gives 1. Empty text falls through to 0.
uint8_t mapVideoStreamType(const std::string& text) {
  const std::string t = lowerCase(text);
  if (t == "rtp" || t == "rtpudp" || t == "udp") {
    return 1;  // VIDEO_STREAM_TYPE_RTPUDP
  }
  if (t == "tcp" || t == "tcp_mpeg") {
    return 2;  // VIDEO_STREAM_TYPE_TCP_MPEG
  }
  if (t == "mpegts" || t == "mpeg_ts" || t == "ts") {
    return 3;  // VIDEO_STREAM_TYPE_MPEG_TS_H264
  }
  return 0;  // VIDEO_STREAM_TYPE_RTSP, also for "rtsp" and anything unknown
}

// Collects the stream's state from several sources, later ones overriding earlier ones: the camera
// object, the picture registry, the gimbal's streaming parameters and last the served endpoint.
// Both registries may be null, in which case their step is skipped and the defaults or earlier
// values stand.
VideoStreamState resolveVideoStreamState(const CameraComponent& camera, const GimbalDevice& gimbal,
                                         uint8_t componentId,
                                         const VideoEndpointRegistry* videoEndpoints,
                                         const CameraStatusRegistry* cameraStatus) {
  VideoStreamState s;
  s.streamId = camera.streamId;
  s.name = camera.cameraName;
  // A field of view of 62.4 degrees is sent as 62. The clamp keeps the cast to uint16_t within
  // range, and the finite test is needed because NaN would pass through it.
  if (const auto zoom = camera.zoomStatus(Ms(0)); zoom && std::isfinite(zoom->fieldOfView)) {
    s.hfov = static_cast<uint16_t>(std::round(std::clamp(zoom->fieldOfView, 0.0F, 65535.0F)));
  }
  const int index = cameraIndexOf(componentId);
  // A component that is not a camera gets just the id, name and field of view set so far, since
  // the index is needed for the rest.
  if (index < 0) {
    return s;
  }
  bool flowing = false;
  if (cameraStatus) {
    // Has to come before the lock below: imageSize takes the same mutex itself.
    const auto size = imageSize(cameraStatus, index);
    s.resolutionH = size.first;
    s.resolutionV = size.second;
    auto* registry = const_cast<CameraStatusRegistry*>(cameraStatus);
    std::lock_guard<std::mutex> lock(registry->mutex);
    // The frame rate is read under the same lock as the test, so the entry cannot be removed in
    // between by code that respects the mutex.
    if (registry->flowing(static_cast<uint8_t>(index), std::chrono::steady_clock::now())) {
      flowing = true;
      s.framerate =
          static_cast<float>(registry->frameFlows.at(static_cast<uint8_t>(index)).framesPerSecond);
    }
    // The lens reports no field of view (the simulated camera has no zoom status): the one
    // the pictures' metadata carries.
    const auto* telemetry =
        registry->freshTelemetry(camera.componentId, std::chrono::steady_clock::now());
    // The lens's own value has priority; 0 here means that it gave none, or one that rounds to 0.
    // The telemetry pointer is used while the registry is still locked.
    if (s.hfov == 0 && telemetry && std::isfinite(telemetry->hfovDeg)) {
      s.hfov = static_cast<uint16_t>(std::round(std::clamp(telemetry->hfovDeg, 0.0, 65535.0)));
    }
  }
  const auto general =
      getCachedValue<uint32_t>(gimbal.cache(), DeviceIds::GIMBAL, 128, "generalStatus", Ms(0));
  // Bit 14 of the status word belongs to the day camera and bit 15 to the infrared one.
  const uint32_t runningBit = index == 0 ? 0x4000u : 0x8000u;
  if (general && (*general & runningBit)) {
    s.flags |= 1;  // VIDEO_STREAM_STATUS_FLAGS_RUNNING
  }
  // Without streaming parameters, the type, encoding and bit rate keep their defaults.
  if (const auto params = gimbal.streamingParamsImpl(index == 0 ? 144 : 145, Ms(0))) {
    s.type = mapVideoStreamType(params->protocol);
    const std::string codec = lowerCase(params->codec);
    s.encoding =
        (codec == "h264" || codec == "avc") ? 1 : ((codec == "h265" || codec == "hevc") ? 2 : 0);
    // A reported rate of 0 does not overwrite the default.
    if (params->bitrate != 0) {
      s.bitrate = params->bitrate;
    }
  }
  if (videoEndpoints) {
    auto* registry = const_cast<VideoEndpointRegistry*>(videoEndpoints);
    std::lock_guard<std::mutex> lock(registry->mutex);
    // Empty endpoint fields leave the earlier value alone. If the gimbal says "tcp" (2) and the
    // endpoint says "rtsp", the type ends as 0; if the endpoint's protocol is empty, it stays 2.
    const auto it = registry->endpoints.find(static_cast<uint8_t>(index));
    if (it != registry->endpoints.end()) {
      if (!it->second.name.empty()) {
        s.name = it->second.name;
      }
      if (!it->second.protocol.empty()) {
        s.type = mapVideoStreamType(it->second.protocol);
      }
      if (!it->second.url.empty()) {
        s.uri = it->second.url;
      }
      // A stream is served for the camera and its pictures flow: it runs.
      if (flowing) {
        // Added with OR, so either source can mark the stream as running and neither can cancel
        // the other.
        s.flags |= 1;  // VIDEO_STREAM_STATUS_FLAGS_RUNNING
      }
    }
  }
  return s;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// CAMERA_INFORMATION (259)

CameraInformationPublisher::CameraInformationPublisher(
    std::shared_ptr<CameraStatusRegistry> registry)
    : StatusPublisher(259, "camera_information",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 1000)),
      cameraStatusRegistry_(std::move(registry)) {}

std::optional<mavlink_message_t> CameraInformationPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  const int index = cameraIndexOf(componentId);
  if (index < 0) {
    return std::nullopt;
  }
  // Decides the model name and the capability flags. Both sets share 1 + 2 + 4 + 8 + 16 + 64 + 256
  // + 1024 = 1375; the day camera adds 512 for point tracking, giving 1887, and the infrared one
  // adds 4096 for the thermal range, giving 5471.
  const bool day = index == 0;
  mavlink_camera_information_t p{};
  p.time_boot_ms = timeBootMs;
  copyText(p.vendor_name, "Kalvo");
  copyText(p.model_name, day ? "Quillomar DayCam" : "Quillomar IRCam");
  p.firmware_version = 0;
  p.focal_length = p.sensor_size_h = p.sensor_size_v = kCameraStatusNan;
  // Stays 0 x 0 until the registry holds a frame size for this camera; the message is sent all the
  // same.
  const auto size = imageSize(cameraStatusRegistry_.get(), index);
  p.resolution_h = size.first;
  p.resolution_v = size.second;
  p.lens_id = 0;
  // What the cameras do: capture, modes, zoom, the video stream and tracking (the day camera
  // by point and rectangle, the infrared one by rectangle, with its thermal range). No focus:
  // nothing carries out a focus request, so HAS_BASIC_FOCUS (128) is not claimed and
  // SET_CAMERA_FOCUS has no handler (answered unsupported).
  p.flags = day ? 1887 : 5471;
  // No camera definition file: nothing serves one (the web server on the HTTP port sits behind
  // a login a ground station does not have), and an address that cannot be fetched leaves a
  // ground station waiting for parameters it never gets. Version 0 and an empty address tell
  // it so; the parameters stay reachable through PARAM_EXT by name.
  p.cam_definition_version = 0;
  p.cam_definition_uri[0] = '\0';
  p.gimbal_device_id = ComponentIds::GIMBAL_DEVICE;
  // Zero says that the camera is a MAVLink component of its own, identified by the component id
  // the message is encoded with.
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_camera_information_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// CAMERA_SETTINGS (260)

CameraSettingsPublisher::CameraSettingsPublisher(const CameraComponent* day,
                                                 const CameraComponent* night)
    : StatusPublisher(260, "camera_settings",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 0)),
      dayCamera_(day),
      nightCamera_(night) {}

// Needs the camera object itself: a known camera id whose pointer is null gives no message.
std::optional<mavlink_message_t> CameraSettingsPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  const CameraComponent* camera = cameraOf(componentId, dayCamera_, nightCamera_);
  if (!camera) {
    return std::nullopt;
  }
  mavlink_camera_settings_t p{};
  p.time_boot_ms = timeBootMs;
  p.mode_id = camera->cameraMode;
  // The place of the lens's field of view in its range, the scale SET_CAMERA_ZOOM's range
  // type uses; NaN until the turret has reported both.
  p.zoomLevel = camera->zoomLevelPercent();
  p.focusLevel = kCameraStatusNan;
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_camera_settings_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// STORAGE_INFORMATION (261)

StorageInformationPublisher::StorageInformationPublisher(const GimbalDevice* device)
    : StatusPublisher(261, "storage_information",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 1000)),
      gimbalDevice_(device) {}

// Both camera components describe the same recorder, so their storage figures come from one
// source.
std::optional<mavlink_message_t> StorageInformationPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  if (!gimbalDevice_ || cameraIndexOf(componentId) < 0) {
    return std::nullopt;
  }
  const auto disk = gimbalDevice_->diskStatus(Ms(0));
  mavlink_storage_information_t p{};
  // Two cases are told apart here. With no disk figure at all, no message is sent; with quota
  // figures but no volume, the message goes out as "not supported" and its capacities stay at the
  // zeros of the cleared payload.
  if (!disk.volumeKnown) {
    // The recorder has not reported its volume: its folder quota is no capacity to show.
    if (disk.diskMaxBytes == 0 && disk.diskRemainingBytes == 0 && !(disk.diskPercentUsed > 0) &&
        disk.diskQuotaExceeded == 0) {
      return std::nullopt;
    }
    p.status = 3;  // STORAGE_STATUS_NOT_SUPPORTED
  } else {
    // The volume's own figures (statvfs on the recorder's side). Ready only while the recorder
    // can record there: with the folder gone, the quota reached or less free space than its
    // floor it stores nothing, and the protocol has no state nearer to "full" than empty.
    p.total_capacity = static_cast<float>(disk.volumeTotalBytes / 1048576.0);
    // Bytes are divided by 1048576 to give MiB: 53687091200 bytes become 51200.
    p.used_capacity = static_cast<float>(disk.volumeUsedBytes / 1048576.0);
    p.available_capacity = static_cast<float>(disk.volumeFreeBytes / 1048576.0);
    // The && binds tighter than the ?:, so READY requires both the recorder's consent and a volume
    // of non-zero size.
    p.status = disk.canRecord && disk.volumeTotalBytes != 0 ? 2 : 0;  // READY or EMPTY
  }
  p.time_boot_ms = timeBootMs;
  p.read_speed = p.write_speed = kCameraStatusNan;
  // Storage ids count from 1, so this is the first of one.
  p.storage_id = 1;
  p.storage_count = 1;
  p.type = 254;  // STORAGE_TYPE_OTHER
  copyText(p.name, "Quillomar Recorder");
  p.storage_usage = 5;  // STORAGE_USAGE_FLAG_SET | STORAGE_USAGE_FLAG_VIDEO
  mavlink_message_t msg{};
  mavlink_msg_storage_information_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// CAMERA_CAPTURE_STATUS (262)

CameraCaptureStatusPublisher::CameraCaptureStatusPublisher(const CameraComponent* day,
                                                           const CameraComponent* night,
                                                           const GimbalDevice* device)
    : StatusPublisher(262, "camera_capture_status",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 1000)),
      dayCamera_(day),
      nightCamera_(night),
      gimbalDevice_(device) {}

std::optional<mavlink_message_t> CameraCaptureStatusPublisher::createMessage(
    DeviceMessageCacheView& cache, uint8_t systemId, uint32_t timeBootMs, const std::string&,
    uint16_t, uint8_t componentId) {
  const CameraComponent* camera = cameraOf(componentId, dayCamera_, nightCamera_);
  if (!camera || !gimbalDevice_) {
    return std::nullopt;
  }
  mavlink_camera_capture_status_t p{};
  {
    // The capture fields are read under one lock so that status, interval and count belong to the
    // same moment. currentImageCount is called with the mutex held and must not lock it again. The
    // block ends before the gimbal device is asked.
    std::lock_guard<std::mutex> lock(camera->mutex);
    const auto now = cache.now();
    // The status combines two facts: a running interval capture adds 2, a picture still being
    // taken adds 1. With an interval active and captureBusyUntil half a second ahead the result is
    // 3; once that time has come it drops to 2.
    if (now >= camera->captureBusyUntil) {
      p.image_status = camera->captureActive ? 2 : 0;
    } else {
      p.image_status = camera->captureActive ? 3 : 1;
    }
    p.image_interval = camera->captureActive ? camera->captureIntervalS : 0.0F;
    p.image_count = camera->currentImageCount(now);
  }
  const auto recording = gimbalDevice_->recordingStatus(GimbalDevice::kRecordingStatusMaxAge);
  const uint8_t index = camera->cameraIndex;
  // The bound keeps the shift and the array access below within eight cameras. For index 1 and a
  // mask of 2, (2 >> 1) & 1 gives 1, recording.
  p.video_status = index < 8 ? ((recording.recordingCamMask >> index) & 1u) : 0;
  // Seconds to milliseconds: 90 becomes 90000.
  p.recording_time_ms = index < 8 ? recording.recordTimeSec[index] * 1000u : 0;
  // Taken from the recorder's remaining figure, whereas STORAGE_INFORMATION sends the volume's
  // free space, so the two messages may show different amounts.
  p.available_capacity =
      static_cast<float>(gimbalDevice_->diskStatus(Ms(0)).diskRemainingBytes / 1048576.0);
  p.time_boot_ms = timeBootMs;
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_camera_capture_status_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// VIDEO_STREAM_INFORMATION (269) and VIDEO_STREAM_STATUS (270)

VideoStreamInformationPublisher::VideoStreamInformationPublisher(
    const CameraComponent* day, const CameraComponent* night, const GimbalDevice* device,
    std::shared_ptr<VideoEndpointRegistry> endpoints,
    std::shared_ptr<CameraStatusRegistry> registry)
    : StatusPublisher(269, "video_stream_information",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 1000)),
      dayCamera_(day),
      nightCamera_(night),
      gimbalDevice_(device),
      videoEndpointRegistry_(std::move(endpoints)),
      cameraStatusRegistry_(std::move(registry)) {}

std::optional<mavlink_message_t> VideoStreamInformationPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t, const std::string&, uint16_t,
    uint8_t componentId) {
  const CameraComponent* camera = cameraOf(componentId, dayCamera_, nightCamera_);
  if (!camera || !gimbalDevice_) {
    return std::nullopt;
  }
  // Resolved anew on each call; nothing is kept between messages, so a changed endpoint or frame
  // size shows in the next one.
  const auto s =
      detail::resolveVideoStreamState(*camera, *gimbalDevice_, componentId,
                                      videoEndpointRegistry_.get(), cameraStatusRegistry_.get());
  mavlink_video_stream_information_t p{};
  p.framerate = s.framerate;
  p.bitrate = s.bitrate;
  p.flags = s.flags;
  p.resolution_h = s.resolutionH;
  p.resolution_v = s.resolutionV;
  p.rotation = s.rotation;
  p.hfov = s.hfov;
  p.stream_id = s.streamId;
  p.count = s.count;
  p.type = s.type;
  // Zero-terminated: 31 and 159 characters at most.
  mavlink_copy_text(p.name, s.name.substr(0, sizeof p.name - 1).c_str(), sizeof p.name);
  mavlink_copy_text(p.uri, s.uri.substr(0, sizeof p.uri - 1).c_str(), sizeof p.uri);
  p.encoding = s.encoding;
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_video_stream_information_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// The cameras and the device are raw pointers that must outlive the publisher, while the
// registries are kept alive by shared ownership.
VideoStreamStatusPublisher::VideoStreamStatusPublisher(
    const CameraComponent* day, const CameraComponent* night, const GimbalDevice* device,
    std::shared_ptr<VideoEndpointRegistry> endpoints,
    std::shared_ptr<CameraStatusRegistry> registry)
    : StatusPublisher(270, "video_stream_status",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 1000)),
      dayCamera_(day),
      nightCamera_(night),
      gimbalDevice_(device),
      videoEndpointRegistry_(std::move(endpoints)),
      cameraStatusRegistry_(std::move(registry)) {}

std::optional<mavlink_message_t> VideoStreamStatusPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t, const std::string&, uint16_t,
    uint8_t componentId) {
  const CameraComponent* camera = cameraOf(componentId, dayCamera_, nightCamera_);
  if (!camera || !gimbalDevice_) {
    return std::nullopt;
  }
  // The same resolution as for VIDEO_STREAM_INFORMATION; name, address, type and encoding are
  // computed too but have no field in this shorter message.
  const auto s =
      detail::resolveVideoStreamState(*camera, *gimbalDevice_, componentId,
                                      videoEndpointRegistry_.get(), cameraStatusRegistry_.get());
  mavlink_video_stream_status_t p{};
  p.framerate = s.framerate;
  p.bitrate = s.bitrate;
  p.flags = s.flags;
  p.resolution_h = s.resolutionH;
  p.resolution_v = s.resolutionV;
  p.rotation = s.rotation;
  p.hfov = s.hfov;
  p.stream_id = s.streamId;
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_video_stream_status_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// CAMERA_FOV_STATUS (271)

CameraFovStatusPublisher::CameraFovStatusPublisher(std::shared_ptr<CameraStatusRegistry> registry,
                                                   LogSink log)
    : StatusPublisher(271, "camera_fov_status",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 0)),
      cameraStatusRegistry_(std::move(registry)),
      log_(std::move(log)) {}

std::optional<mavlink_message_t> CameraFovStatusPublisher::createMessage(
    DeviceMessageCacheView& cache, uint8_t systemId, uint32_t timeBootMs, const std::string&,
    uint16_t, uint8_t componentId) {
  if (!cameraStatusRegistry_) {
    return std::nullopt;
  }
  // Only telemetry as young as the camera's pictures must be: an entry no picture renewed (the
  // video process gone silent) describes no view of the camera now.
  const auto lookUp = [&](bool fresh) -> std::optional<CameraStatusRegistry::TelemetryEntry> {
    // The entry is returned as a copy, because a pointer into the registry could go stale once
    // this lock is released.
    std::lock_guard<std::mutex> lock(cameraStatusRegistry_->mutex);
    if (fresh) {
      const auto* entry = cameraStatusRegistry_->freshTelemetry(componentId, cache.now());
      return entry ? std::optional(*entry) : std::nullopt;
    }
    const auto it = cameraStatusRegistry_->telemetry.find(componentId);
    if (it == cameraStatusRegistry_->telemetry.end()) {
      return std::nullopt;
    }
    return it->second;
  };
  // The lock is dropped between this look and the second one below, so an entry can appear in the
  // meantime.
  const auto entry = lookUp(true);
  if (!entry) {
    const auto now = cache.now();
    char line[160];
    // A record too old, or one arrived since the first look: say so rather than "missing".
    if (const auto late = lookUp(false)) {
      // The first line goes out at once, later ones after kLogPeriod at the earliest. The flag and
      // the time belong to the publisher, not to a camera, so a line about one camera also holds
      // back the other's.
      if (log_ && (!raceLogged_ || now - lastRaceLog_ >= kLogPeriod)) {
        raceLogged_ = true;
        lastRaceLog_ = now;
        // The time was taken before the second look, so a record that arrived in between can show
        // an age of zero or slightly less.
        const long age = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - late->receivedAt).count());
        std::snprintf(line, sizeof line,
                      "No FOV status available for component %u (cache entry exists, age_ms=%ld)",
                      static_cast<unsigned>(componentId), age);
        // Called after the registry's lock is released, so a slow log does not hold up those who
        // write telemetry.
        log_(line);
      }
    } else if (log_ && (!missingLogged_ || now - lastMissingLog_ >= kLogPeriod)) {
      // Timed apart from the other message, so a "missing" line is not held back by a recent
      // "entry exists" line.
      missingLogged_ = true;
      lastMissingLog_ = now;
      std::snprintf(line, sizeof line,
                    "No FOV status available for component %u (cache entry missing)",
                    static_cast<unsigned>(componentId));
      log_(line);
    }
    return std::nullopt;
  }
  const CameraStatusRegistry::TelemetryEntry& t = *entry;
  constexpr float kRadPerDeg = 0.017453292F;
  // Camera and platform angles are added axis by axis, in degrees: a pan of 30 on a platform yaw
  // of 90 gives 120.
  const float roll = static_cast<float>(finiteOrZero(t.rollDeg) + finiteOrZero(t.platformRollDeg));
  const float pitch =
      static_cast<float>(finiteOrZero(t.tiltDeg) + finiteOrZero(t.platformPitchDeg));
  const float yaw = static_cast<float>(finiteOrZero(t.panDeg) + finiteOrZero(t.platformYawDeg));
  // Quaternions use half angles, hence the division by 2 after the change to radians.
  const float cr = std::cos(roll * kRadPerDeg / 2);
  const float sr = std::sin(roll * kRadPerDeg / 2);
  const float cp = std::cos(pitch * kRadPerDeg / 2);
  const float sp = std::sin(pitch * kRadPerDeg / 2);
  const float cy = std::cos(yaw * kRadPerDeg / 2);
  const float sy = std::sin(yaw * kRadPerDeg / 2);
  mavlink_camera_fov_status_t p{};
  p.time_boot_ms = timeBootMs;
  // Order w, x, y, z, for a rotation by yaw, then pitch, then roll. With a yaw of 90 degrees and
  // the others 0, cy and sy are both about 0.7071 and q is (0.7071, 0, 0, 0.7071).
  p.q[0] = cr * cp * cy + sr * sp * sy;
  p.q[1] = sr * cp * cy - cr * sp * sy;
  p.q[2] = cr * sp * cy + sr * cp * sy;
  p.q[3] = cr * cp * sy - sr * sp * cy;
  p.lat_camera = scaledOrUnknown(t.sensorLatDeg, 1e7);
  p.lon_camera = scaledOrUnknown(t.sensorLonDeg, 1e7);
  // Metres to millimetres: 120.5 becomes 120500.
  p.alt_camera = scaledOrUnknown(t.sensorAltM, 1000);
  p.lat_image = scaledOrUnknown(t.frameCenterLatDeg, 1e7);
  p.lon_image = scaledOrUnknown(t.frameCenterLonDeg, 1e7);
  p.alt_image = scaledOrUnknown(t.frameCenterElevM, 1000);
  // Passed on as it is; a NaN field of view stays NaN, which a float field can carry.
  p.hfov = static_cast<float>(t.hfovDeg);
  p.vfov = static_cast<float>(t.vfovDeg);
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_camera_fov_status_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// CAMERA_TRACKING_IMAGE_STATUS (275)

CameraTrackingImageStatusPublisher::CameraTrackingImageStatusPublisher(const GimbalDevice* device)
    : StatusPublisher(275, "camera_tracking_image_status",
                      publicationsFor({ComponentIds::DAYCAM, ComponentIds::IRCAM}, 0)),
      gimbalDevice_(device) {}

std::optional<mavlink_message_t> CameraTrackingImageStatusPublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t, const std::string&, uint16_t,
    uint8_t componentId) {
  if (!gimbalDevice_) {
    return std::nullopt;
  }
  // Any component other than the infrared camera is answered with camera 0.
  const auto s = gimbalDevice_->cameraTrackingImageStatus(
      componentId == ComponentIds::IRCAM ? 1 : 0, Ms(3000));
  if (!s) {
    return std::nullopt;
  }
  mavlink_camera_tracking_image_status_t p{};
  p.point_x = s->pointX;
  p.point_y = s->pointY;
  p.radius = s->radius;
  p.rec_top_x = s->recTopX;
  p.rec_top_y = s->recTopY;
  p.rec_bottom_x = s->recBottomX;
  p.rec_bottom_y = s->recBottomY;
  p.tracking_status = s->trackingStatus;
  p.tracking_mode = s->trackingMode;
  p.target_data = 4;  // CAMERA_TRACKING_TARGET_DATA_IN_STATUS
  // Comes from the tracking state, unlike the constant 0 in CAMERA_FOV_STATUS.
  p.camera_device_id = s->cameraId;
  mavlink_message_t msg{};
  mavlink_msg_camera_tracking_image_status_encode(systemId, componentId, 0, &msg, &p);
  return msg;
}

// ---------------------------------------------------------------------------------------------
// CAMERA_THERMAL_RANGE (277)

CameraThermalRangePublisher::CameraThermalRangePublisher()
    : StatusPublisher(277, "camera_thermal_range", publicationsFor({ComponentIds::IRCAM}, 0)) {}

std::optional<mavlink_message_t> CameraThermalRangePublisher::createMessage(
    DeviceMessageCacheView&, uint8_t systemId, uint32_t timeBootMs, const std::string&, uint16_t,
    uint8_t componentId) {
  // The constructor registers the infrared camera alone; this also refuses a call made with
  // another component id.
  if (componentId != ComponentIds::IRCAM) {
    return std::nullopt;
  }
  mavlink_camera_thermal_range_t p{};
  p.time_boot_ms = timeBootMs;
  p.max = 0.0F;
  // NaN coordinates tell the receiver that no image position belongs to the value.
  p.max_point_x = p.max_point_y = kCameraStatusNan;
  p.min = 0.0F;
  p.min_point_x = p.min_point_y = kCameraStatusNan;
  p.stream_id = 1;
  p.camera_device_id = 0;
  mavlink_message_t msg{};
  mavlink_msg_camera_thermal_range_encode(systemId, ComponentIds::IRCAM, 0, &msg, &p);
  return msg;
}

}  // namespace mavlink_manager
