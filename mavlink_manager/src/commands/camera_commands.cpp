/*
 * Turns MAVLink commands for camera mode, zoom, pictures and video into calls on the camera
 * components and the gimbal device. A command has its parameters checked and its target component
 * and camera id resolved to the day camera, the night camera or both; then it acts, and finally
 * requests a status message from each addressed camera. The picture and video handlers only
 * forward to the shared functions in detail, which serve start and stop alike. A refusal carries a
 * reason in words, and an accepted command names the single camera it reached, or 0 for both.
 */
#include "mavlink_manager/commands/camera_commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

namespace {
constexpr uint32_t kCameraSettings = 260;
constexpr uint32_t kCameraCaptureStatus = 262;
constexpr float kCameraCommandNan = std::numeric_limits<float>::quiet_NaN();
// Sent with every continuous zoom request as its timeout, in seconds.
constexpr float kZoomVelocityTimeoutS = 0.4F;

CommandResult refuse(MAV_RESULT result, const char* text, uint8_t ackComponent) {
  return {result, text, ackComponent};
}

// A camera id parameter, as the image and video commands read it.
struct CameraIdParam {
  int id = 0;
  bool given = false;
};
CameraIdParam cameraIdParam(float param) {
  return {std::isfinite(param) ? saturatingRound<int>(param) : 0, std::isfinite(param)};
}

// Sends `messageId` of each addressed camera at once.
void requestForCameras(const RequestCallback& request, uint32_t messageId, bool day, bool night) {
  if (!request) {
    return;
  }
  if (day) {
    request(messageId, ComponentIds::DAYCAM, kCameraCommandNan, kCameraCommandNan);
  }
  if (night) {
    request(messageId, ComponentIds::IRCAM, kCameraCommandNan, kCameraCommandNan);
  }
}
}  // namespace

namespace detail {

// Picks the cameras from the target component first and the camera id second. Component 0 without
// an id, or with id 0, means both cameras and an ack component of 0; component 0 with id 101 means
// the night camera alone and 101. Component 100 accepts only a missing id, 0 or 100.
CommandResult resolveCameraCaptureTargets(uint8_t targetComponent, int cameraId, bool hasCameraId,
                                          bool& useDay, bool& useNight, uint8_t& ackComponent) {
  useDay = useNight = false;
  ackComponent = 0;
  uint8_t resolved = 0;
  if (targetComponent == ComponentIds::DAYCAM || targetComponent == ComponentIds::IRCAM) {
    useDay = targetComponent == ComponentIds::DAYCAM;
    useNight = !useDay;
    // The use flags are already set here, so a caller must look at the result before it relies on
    // them.
    if (hasCameraId && cameraId != 0 && cameraId != targetComponent) {
      return refuse(MAV_RESULT_DENIED, "Conflicting target camera", targetComponent);
    }
    resolved = targetComponent;
  } else if (targetComponent == 0) {
    if (!hasCameraId || cameraId == 0) {
      useDay = useNight = true;
    } else if (cameraId == ComponentIds::DAYCAM) {
      useDay = true;
      resolved = ComponentIds::DAYCAM;
    } else if (cameraId == ComponentIds::IRCAM) {
      useNight = true;
      resolved = ComponentIds::IRCAM;
    } else {
      return refuse(MAV_RESULT_DENIED, "Unsupported target camera", 0);
    }
  } else {
    return refuse(MAV_RESULT_DENIED, "Invalid target component", targetComponent);
  }
  ackComponent = resolved;
  return {MAV_RESULT_ACCEPTED, "", resolved};
}

// Shared by start and stop, which both read the camera id from param1. For a start, param2 is the
// interval in seconds, param3 the total and param4 the sequence; the parameters and the storage
// are checked before any camera is triggered.
CommandResult executeImageCaptureCommand(const mavlink_command_long_t& cmd,
                                         CameraComponent* dayCamera, CameraComponent* nightCamera,
                                         bool start, RequestCallback request,
                                         const GimbalDevice* device) {
  const uint8_t t = cmd.target_component;
  bool day = false;
  bool night = false;
  uint8_t ack = 0;
  const CameraIdParam camera = cameraIdParam(cmd.param1);
  const CommandResult targets =
      resolveCameraCaptureTargets(t, camera.id, camera.given, day, night, ack);
  if (targets.result != MAV_RESULT_ACCEPTED) {
    return targets;
  }
  if (!start) {
    // Only addressed cameras that exist are stopped; stopping one without a running series is
    // harmless and still accepted.
    for (CameraComponent* c : {day ? dayCamera : nullptr, night ? nightCamera : nullptr}) {
      if (c) {
        c->stopImageCapture();
      }
    }
  } else {
    // A missing interval counts as 0, which leaves a single picture as the only valid request.
    const float interval = std::isfinite(cmd.param2) ? cmd.param2 : 0.0F;
    if (interval < 0 || interval > kMaxImageIntervalS) {
      return refuse(MAV_RESULT_DENIED, "Invalid image interval", t);
    }
    // A series faster than a snapshot is written would only queue requests behind the recorder.
    if (interval > 0 && interval < kMinImageIntervalS) {
      return refuse(MAV_RESULT_DENIED, "Image interval below 0.2 s", t);
    }
    // Without a total the sequence is 0, but a negative one is still refused.
    int64_t count = 0;
    int64_t sequence = 0;
    const int64_t sequenceParam =
        std::isfinite(cmd.param4) ? saturatingRound<int64_t>(cmd.param4) : 0;
    if (std::isfinite(cmd.param3)) {
      count = saturatingRound<int64_t>(cmd.param3);
      if (count < 0) {
        return refuse(MAV_RESULT_DENIED, "Invalid total image count", t);
      }
      sequence = sequenceParam;
    }
    if (sequenceParam < 0) {
      return refuse(MAV_RESULT_DENIED, "Invalid capture sequence", t);
    }
    // Total 1 without an interval is a single shot. Any other total needs an interval: 3 pictures
    // at 0 s are refused, 3 at 2 s are a series, and 0 or no total at 2 s runs until stopped.
    // startImageCapture keeps the same rule, but its failure would be answered as an unavailable
    // backend.
    const bool single = count == 1 && interval <= 0;
    if (!single && !(interval > 0)) {
      return refuse(MAV_RESULT_DENIED, "Unsupported image capture mode", t);
    }
    // Pictures obey the recorder's limits as recordings do.
    if (device != nullptr) {
      // Bit 0 of the mask stands for the day camera and bit 1 for the night camera, so both give
      // 3.
      const CommandResult refused =
          recordingRefusal(*device, static_cast<uint8_t>((day ? 1 : 0) | (night ? 2 : 0)), true, t);
      if (refused.result != MAV_RESULT_ACCEPTED) {
        return refused;
      }
    }
    // Counts beyond 32 bits saturate: 5e9 pictures must not wrap to a few hundred million.
    const uint32_t total = saturatingCast<uint32_t>(static_cast<double>(count));
    // The sequence only serves to recognise a repeated single shot, so a series passes 0.
    const uint32_t seq = single ? saturatingCast<uint32_t>(static_cast<double>(sequence)) : 0;
    for (const auto& [addressed, c] : {std::pair{day, dayCamera}, std::pair{night, nightCamera}}) {
      if (addressed && (!c || !c->startImageCapture(interval, total, seq))) {
        return refuse(MAV_RESULT_FAILED, "Image capture backend unavailable", t);
      }
    }
  }
  requestForCameras(request, kCameraCaptureStatus, day, night);
  return {MAV_RESULT_ACCEPTED, "", ack};
}

// Names the first cause that applies: the free space floor, then the folder quota, then the folder
// itself. A limit of 0 is not considered. Sizes are cut to whole MiB, so 300 MiB free under a
// floor of 500 reads "Free 300 MiB < 500 MiB floor".
std::string storageRefusalText(const GimbalDevice::DiskStatus& disk) {
  constexpr uint64_t kMiB = 1048576;
  if (disk.minFreeBytes > 0 && disk.volumeFreeBytes < disk.minFreeBytes) {
    return "Free " + std::to_string(disk.volumeFreeBytes / kMiB) + " MiB < " +
           std::to_string(disk.minFreeBytes / kMiB) + " MiB floor";
  }
  if (disk.diskMaxBytes > 0 && disk.diskPercentUsed >= 100.0F) {
    return "Folder quota " + std::to_string(disk.diskMaxBytes / kMiB) + " MiB reached";
  }
  return "Media folder missing or read-only";
}

// Refuses only on what is known; without a disk status or a recording status the command goes
// through. A stop is refused when none of the addressed cameras records: with only day recording
// (1), a stop for night (2) gives 1 & 2 = 0 and is denied, while a stop for both (3) gives 1 and
// passes.
CommandResult recordingRefusal(const GimbalDevice& device, uint8_t cameraMask, bool start,
                               uint8_t ackComponent) {
  // Refused here when the payload already said it cannot be done: the answer must not claim a
  // recording (or a stop) that does not happen.
  if (start) {
    const GimbalDevice::DiskStatus disk = device.diskStatus(GimbalDevice::Ms(0));
    if (disk.volumeKnown && !disk.canRecord) {
      return {MAV_RESULT_DENIED, storageRefusalText(disk), ackComponent};
    }
  } else if (const auto recording =
                 device.knownRecordingMask(GimbalDevice::kRecordingStatusMaxAge)) {
    if ((*recording & cameraMask) == 0) {
      return refuse(MAV_RESULT_DENIED, "Not recording", ackComponent);
    }
  }
  return {MAV_RESULT_ACCEPTED, "", ackComponent};
}

CommandResult executeVideoCaptureCommand(const mavlink_command_long_t& cmd,
                                         GimbalDevice* gimbalDevice, bool start,
                                         RequestCallback request, IntervalCallback interval) {
  const uint8_t t = cmd.target_component;
  if (!gimbalDevice) {
    return refuse(MAV_RESULT_FAILED, "Components unavailable", t);
  }
  // The stream id is only checked for being negative; the cameras are chosen by component and
  // camera id.
  if (std::isfinite(cmd.param1) && saturatingRound<int64_t>(cmd.param1) < 0) {
    return refuse(MAV_RESULT_DENIED, "Invalid stream id", t);
  }
  bool day = false;
  bool night = false;
  uint8_t ack = 0;
  // The camera id sits in param3 of a start but in param2 of a stop.
  const CameraIdParam camera = cameraIdParam(start ? cmd.param3 : cmd.param2);
  const CommandResult targets =
      resolveCameraCaptureTargets(t, camera.id, camera.given, day, night, ack);
  if (targets.result != MAV_RESULT_ACCEPTED) {
    return targets;
  }
  const CommandResult refused = recordingRefusal(
      *gimbalDevice, static_cast<uint8_t>((day ? 1 : 0) | (night ? 2 : 0)), start, t);
  if (refused.result != MAV_RESULT_ACCEPTED) {
    return refused;
  }
  // The cameras go out as a number: 1 for day, 2 for night, 3 for both.
  gimbalDevice->enableRecording(static_cast<float>((day ? 1 : 0) + (night ? 2 : 0)), start ? 1 : 0);
  // For a start, param2 is how often the capture status is wanted, in Hz: 2 gives an interval of
  // 500000 microseconds. The test of start matters, because a stop carries its camera id there.
  if (start && std::isfinite(cmd.param2) && cmd.param2 > 0 && interval) {
    // In double and kept finite: a frequency near zero is a very long interval (bounded by the
    // status schedule), not an infinite one that the schedule refuses.
    const float intervalUs =
        static_cast<float>(std::min(1000000.0 / static_cast<double>(cmd.param2),
                                    static_cast<double>(std::numeric_limits<float>::max())));
    if (day) {
      interval(kCameraCaptureStatus, intervalUs, ComponentIds::DAYCAM);
    }
    if (night) {
      interval(kCameraCaptureStatus, intervalUs, ComponentIds::IRCAM);
    }
  }
  requestForCameras(request, kCameraCaptureStatus, day, night);
  return {MAV_RESULT_ACCEPTED, "", ack};
}

}  // namespace detail

// The handlers here keep bare pointers that they do not own, so the components must outlive them.
// Null is allowed and is dealt with when a command runs.
SetCameraModeHandler::SetCameraModeHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                                           RequestCallback request)
    : CommandHandler(0),
      dayCamera_(dayCamera),
      nightCamera_(nightCamera),
      requestMessageCallback_(std::move(request)) {}

// Only records the mode in the addressed components; no device message is sent from here. Both
// components must exist even if the command names just one.
CommandResult SetCameraModeHandler::execute(const mavlink_command_long_t& cmd, CommandContext&) {
  const uint8_t t = cmd.target_component;
  if (!dayCamera_ || !nightCamera_) {
    return refuse(MAV_RESULT_FAILED, "Camera components unavailable", t);
  }
  const int cameraId = std::isfinite(cmd.param1) ? saturatingRound<int>(cmd.param1) : 0;
  if (cameraId < 0) {
    return refuse(MAV_RESULT_DENIED, "Invalid target camera", t);
  }
  if (!std::isfinite(cmd.param2)) {
    return refuse(MAV_RESULT_DENIED, "Invalid camera mode", t);
  }
  const int64_t mode = saturatingRound<int64_t>(cmd.param2);
  if (mode < 0 || mode > 2) {  // IMAGE, VIDEO, IMAGE_SURVEY
    return refuse(MAV_RESULT_DENIED, "Unsupported camera mode", t);
  }
  bool day = false;
  bool night = false;
  uint8_t ack = 0;
  // A missing id was turned into 0 above, and both mean that no particular camera was named.
  const CommandResult targets =
      detail::resolveCameraCaptureTargets(t, cameraId, cameraId != 0, day, night, ack);
  if (targets.result != MAV_RESULT_ACCEPTED) {
    return targets;
  }
  if (day) {
    dayCamera_->cameraMode = static_cast<uint8_t>(mode);
  }
  if (night) {
    nightCamera_->cameraMode = static_cast<uint8_t>(mode);
  }
  requestForCameras(requestMessageCallback_, kCameraSettings, day, night);
  return {MAV_RESULT_ACCEPTED, "", ack};
}

SetCameraZoomHandler::SetCameraZoomHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                                           ShortRequestCallback requestSettings)
    : CommandHandler(0),
      dayCamera_(dayCamera),
      nightCamera_(nightCamera),
      requestSettingsCallback_(std::move(requestSettings)) {}

// Component 0 zooms both cameras, 100 or 101 just one, and param1 selects how param2 is read.
// Checks come before movement, so a refusal leaves both lenses where they were.
CommandResult SetCameraZoomHandler::execute(const mavlink_command_long_t& cmd, CommandContext&) {
  const uint8_t t = cmd.target_component;
  const int64_t zoomType = saturatingCast<int64_t>(cmd.param1);
  const bool day = t == 0 || t == ComponentIds::DAYCAM;
  const bool night = t == 0 || t == ComponentIds::IRCAM;
  if ((day && !dayCamera_) || (night && !nightCamera_)) {
    return refuse(MAV_RESULT_FAILED, "Camera manager unavailable", t);
  }
  // STEP, CONTINUOUS, RANGE; focal length and field of view are not offered.
  if (zoomType < 0 || zoomType > 2) {
    return refuse(MAV_RESULT_DENIED, "Invalid zoom type", t);
  }
  // For a foreign component neither flag is set, so the null test above lets it through and it is
  // refused here.
  if (!day && !night) {
    return refuse(MAV_RESULT_DENIED, "Invalid target component", t);
  }
  if (!std::isfinite(cmd.param2)) {
    return refuse(MAV_RESULT_DENIED, "Invalid zoom value", t);
  }
  CameraComponent* const cameras[] = {day ? dayCamera_ : nullptr, night ? nightCamera_ : nullptr};
  if (zoomType == 0) {
    // One step out (-1) or in (1); anything else is no step the lens could take.
    const int64_t step = saturatingRound<int64_t>(cmd.param2);
    if (step != -1 && step != 1) {
      return refuse(MAV_RESULT_DENIED, "Invalid zoom step value", t);
    }
    // Every camera asked must be able to step before any does.
    for (CameraComponent* c : cameras) {
      // NaN means that the lens range or the present angle is unknown, so there is no level to
      // step from. It is answered as temporary because telemetry may still arrive.
      if (c && !std::isfinite(c->zoomLevelPercent())) {
        return refuse(MAV_RESULT_TEMPORARILY_REJECTED, "Zoom status unavailable", t);
      }
    }
    for (CameraComponent* c : cameras) {
      if (c) {
        c->setZoomStep(step > 0);
      }
    }
  } else if (zoomType == 1) {
    // Scales -1..1 to percent and limits the rest: 0.5 gives 50, and 3 gives 100.
    const float velocity = cmd.param2 < -1 ? -100.0F : cmd.param2 > 1 ? 100.0F : cmd.param2 * 100;
    for (CameraComponent* c : cameras) {
      if (c) {
        c->setZoomVelocity(velocity, kZoomVelocityTimeoutS);
      }
    }
  } else {
    if (cmd.param2 < 0.0F || cmd.param2 > 100.0F) {
      return refuse(MAV_RESULT_DENIED, "Invalid zoom range value", t);
    }
    // As with steps, both ranges are checked first, so that one camera does not move while the
    // other is refused.
    for (CameraComponent* c : cameras) {
      if (c && !c->fovRange()) {
        return refuse(MAV_RESULT_TEMPORARILY_REJECTED, "Zoom range unknown", t);
      }
    }
    for (CameraComponent* c : cameras) {
      if (c) {
        c->setZoomPosition(cmd.param2, true);
      }
    }
  }
  if (requestSettingsCallback_) {
    if (day) {
      requestSettingsCallback_(kCameraSettings, ComponentIds::DAYCAM);
    }
    if (night) {
      requestSettingsCallback_(kCameraSettings, ComponentIds::IRCAM);
    }
  }
  // One ack cannot name two cameras, so 0 stands for both.
  const uint8_t ack = day && night ? 0 : day ? ComponentIds::DAYCAM : ComponentIds::IRCAM;
  return {MAV_RESULT_ACCEPTED, "", ack};
}

ImageStartCaptureHandler::ImageStartCaptureHandler(CameraComponent* dayCamera,
                                                   CameraComponent* nightCamera,
                                                   RequestCallback request,
                                                   const GimbalDevice* device)
    : CommandHandler(0),
      dayCamera_(dayCamera),
      nightCamera_(nightCamera),
      requestMessageCallback_(std::move(request)),
      device_(device) {}

// Passing the device lets the storage check run before the first picture; with a null device that
// check is skipped.
CommandResult ImageStartCaptureHandler::execute(const mavlink_command_long_t& cmd,
                                                CommandContext&) {
  return detail::executeImageCaptureCommand(cmd, dayCamera_, nightCamera_, true,
                                            requestMessageCallback_, device_);
}

ImageStopCaptureHandler::ImageStopCaptureHandler(CameraComponent* dayCamera,
                                                 CameraComponent* nightCamera,
                                                 RequestCallback request)
    : CommandHandler(0),
      dayCamera_(dayCamera),
      nightCamera_(nightCamera),
      requestMessageCallback_(std::move(request)) {}

// No device is passed, since the storage check belongs to starting only.
CommandResult ImageStopCaptureHandler::execute(const mavlink_command_long_t& cmd, CommandContext&) {
  return detail::executeImageCaptureCommand(cmd, dayCamera_, nightCamera_, false,
                                            requestMessageCallback_);
}

VideoStartCaptureHandler::VideoStartCaptureHandler(GimbalDevice* gimbalDevice,
                                                   RequestCallback request,
                                                   IntervalCallback interval)
    : CommandHandler(0),
      gimbalDevice_(gimbalDevice),
      requestMessageCallback_(std::move(request)),
      setMessageIntervalCallback_(std::move(interval)) {}

CommandResult VideoStartCaptureHandler::execute(const mavlink_command_long_t& cmd,
                                                CommandContext&) {
  return detail::executeVideoCaptureCommand(cmd, gimbalDevice_, true, requestMessageCallback_,
                                            setMessageIntervalCallback_);
}

VideoStopCaptureHandler::VideoStopCaptureHandler(GimbalDevice* gimbalDevice,
                                                 RequestCallback request)
    : CommandHandler(0), gimbalDevice_(gimbalDevice), requestMessageCallback_(std::move(request)) {}

// The interval callback is left empty because only a start sets a status interval.
CommandResult VideoStopCaptureHandler::execute(const mavlink_command_long_t& cmd, CommandContext&) {
  return detail::executeVideoCaptureCommand(cmd, gimbalDevice_, false, requestMessageCallback_, {});
}

}  // namespace mavlink_manager
