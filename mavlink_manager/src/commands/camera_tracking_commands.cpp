/*
 * Starts and stops tracking on the camera that a command's target component names. Point and
 * rectangle commands are both reduced to a box in fractions of the frame, given as left, top,
 * width and height, and then share startTracking, which sends the box, asks for status messages
 * and switches the mode. fitTrackingAxis does the fitting one axis at a time. The frame sizes are
 * shared state, read under the registry's mutex.
 */
#include "mavlink_manager/commands/camera_tracking_commands.hpp"

#include <algorithm>
#include <cmath>

namespace mavlink_manager {

namespace {
constexpr const char* kTracker = "CSRTTrackingAlgo";
constexpr uint32_t kTrackingImageStatus = 275;
// In microseconds: 300000 is one message every 0.3 s.
constexpr float kTrackingImageStatusIntervalUs = 300000.0F;
// The box tracked around a point, in pixels, and the frame sizes assumed while the camera's
// is unknown.
constexpr double kPointBoxWidthPx = 110;
constexpr double kPointBoxHeightPx = 80;
// On this frame the point box is 110/1920, about 0.057 of the width, and 80/1080, about 0.074 of
// the height; on the night frame it is about 0.172 and 0.156.
constexpr CameraStatusRegistry::FrameSize kDayFrame{1920, 1080};
constexpr CameraStatusRegistry::FrameSize kNightFrame{640, 512};

// Not finite: 0; otherwise clamped into [0, 1].
double unit(double v) {
  // The finite test has to come first, because std::clamp hands NaN back unchanged. Infinity
  // therefore becomes 0 and not 1.
  return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

// The same camera in the two forms the device calls take: index for the tracking mode and the
// frame size lookup, mask for the tracker target. They must stay paired, 0 with 1.0 and 1 with
// 2.0.
struct Camera {
  uint8_t index;
  float mask;
};
// The camera a tracking command names; these commands must name theirs.
std::optional<Camera> addressedCamera(uint8_t targetComponent) {
  if (targetComponent == ComponentIds::DAYCAM) {
    return Camera{0, 1.0F};
  }
  if (targetComponent == ComponentIds::IRCAM) {
    return Camera{1, 2.0F};
  }
  // Target 0 lands here too: a broadcast names no camera.
  return std::nullopt;
}

CommandResult answer(MAV_RESULT result, const char* text, uint8_t targetComponent) {
  return {result, text, targetComponent};
}

// Expects a box already fitted into the frame. With no device nothing is sent and no status
// messages are requested.
CommandResult startTracking(GimbalDevice* device, const IntervalCallback& interval,
                            uint8_t targetComponent, Camera camera,
                            const detail::TrackingRegion& r) {
  if (!device) {
    return answer(MAV_RESULT_FAILED, "Gimbal device unavailable", targetComponent);
  }
  device->setTrackerTarget(camera.mask, static_cast<float>(r.x), static_cast<float>(r.y),
                           static_cast<float>(r.width), static_cast<float>(r.height), kTracker);
  // The callback is optional; without it tracking still starts, only the status messages are not
  // asked for.
  if (interval) {
    interval(kTrackingImageStatus, kTrackingImageStatusIntervalUs, targetComponent);
  }
  // Sent after the box, so that the mode is not switched on ahead of the target it applies to.
  device->setTrackingMode(camera.index, "RECTANGLE");
  return answer(MAV_RESULT_ACCEPTED, "", targetComponent);
}
}  // namespace

namespace detail {

// Returns the low edge and the size, not two edges. A box over the border is shifted inward, not
// cut: centre 0.02 with half size 0.05 spans -0.03 to 0.07, moves to 0 to 0.10 and gives {0, 0.1}.
// The size survives while halfSize is at most 0.5.
std::pair<double, double> fitTrackingAxis(double centre, double halfSize) {
  double low = centre - halfSize;
  double high = centre + halfSize;
  if (low < 0) {
    high -= low;
    low = 0;
  }
  // Works on the high edge as already shifted above. For a box larger than the axis this pushes
  // low below 0 again, and the clamps below then yield the whole axis.
  if (high > 1) {
    low -= high - 1;
    high = 1;
  }
  low = unit(low);
  high = unit(high);
  return {low, unit(high - low)};
}

}  // namespace detail

CameraTrackPointHandler::CameraTrackPointHandler(GimbalDevice* gimbalDevice,
                                                 CameraStatusRegistry* cameraStatusRegistry,
                                                 IntervalCallback interval)
    : CommandHandler(0),
      gimbalDevice_(gimbalDevice),
      cameraStatusRegistry_(cameraStatusRegistry),
      setMessageIntervalCallback_(std::move(interval)) {}

CommandResult CameraTrackPointHandler::execute(const mavlink_command_long_t& cmd, CommandContext&) {
  const uint8_t t = cmd.target_component;
  const auto camera = addressedCamera(t);
  if (!camera) {
    return answer(MAV_RESULT_DENIED, "Invalid target component", t);
  }
  CameraStatusRegistry::FrameSize frame = camera->index == 0 ? kDayFrame : kNightFrame;
  if (cameraStatusRegistry_) {
    // Held just long enough to copy the size; the device is called after the lock is released.
    std::lock_guard<std::mutex> lock(cameraStatusRegistry_->mutex);
    const auto it = cameraStatusRegistry_->frameSizes.find(camera->index);
    // An entry with a zero side counts as unknown, which also keeps the divisions below from
    // dividing by zero.
    if (it != cameraStatusRegistry_->frameSizes.end() && it->second.width != 0 &&
        it->second.height != 0) {
      frame = it->second;
    }
  }
  // A frame smaller than the box gives a fraction above 1; half is then held to 0.5, the whole
  // axis.
  const auto half = [](double fraction) { return fraction > 1 ? 0.5 : 0.5 * fraction; };
  // With param1 at 0.5 on a 1920 wide frame, half is about 0.0286, so x is about 0.471 and width
  // about 0.057. A coordinate that is not finite counts as 0, the frame's edge.
  const auto [x, width] =
      detail::fitTrackingAxis(unit(cmd.param1), half(kPointBoxWidthPx / frame.width));
  const auto [y, height] =
      detail::fitTrackingAxis(unit(cmd.param2), half(kPointBoxHeightPx / frame.height));
  return startTracking(gimbalDevice_, setMessageIntervalCallback_, t, *camera,
                       {x, y, width, height});
}

CameraTrackRectangleHandler::CameraTrackRectangleHandler(GimbalDevice* gimbalDevice,
                                                         IntervalCallback interval)
    : CommandHandler(0),
      gimbalDevice_(gimbalDevice),
      setMessageIntervalCallback_(std::move(interval)) {}

CommandResult CameraTrackRectangleHandler::execute(const mavlink_command_long_t& cmd,
                                                   CommandContext&) {
  const uint8_t t = cmd.target_component;
  const auto camera = addressedCamera(t);
  if (!camera) {
    return answer(MAV_RESULT_DENIED, "Invalid target component", t);
  }
  // Corners in either order; the centre and extent in single precision as sent.
  const auto axis = [](float a, float b) {
    const float centre = (a + b) * 0.5F;
    const float extent = std::fabs(b - a);
    // Corners 0.6 and 0.2 give centre 0.4 and half 0.2, hence low 0.2 and size 0.4. A NaN corner
    // gives an empty box at 0, and an extent above 1 covers the whole axis.
    const double half = !std::isfinite(extent) ? 0.0 : extent > 1 ? 0.5 : extent * 0.5;
    return detail::fitTrackingAxis(unit(centre), half);
  };
  // The corners arrive as x, y, x, y, so each axis takes every second parameter.
  const auto [x, width] = axis(cmd.param1, cmd.param3);
  const auto [y, height] = axis(cmd.param2, cmd.param4);
  return startTracking(gimbalDevice_, setMessageIntervalCallback_, t, *camera,
                       {x, y, width, height});
}

CameraStopTrackingHandler::CameraStopTrackingHandler(GimbalDevice* gimbalDevice)
    : CommandHandler(0), gimbalDevice_(gimbalDevice) {}

CommandResult CameraStopTrackingHandler::execute(const mavlink_command_long_t& cmd,
                                                 CommandContext&) {
  const uint8_t t = cmd.target_component;
  const auto camera = addressedCamera(t);
  if (!camera) {
    return answer(MAV_RESULT_DENIED, "Invalid target component", t);
  }
  if (!gimbalDevice_) {
    return answer(MAV_RESULT_FAILED, "Gimbal device unavailable", t);
  }
  // An all-zero box replaces the old target before the mode is set to NONE, the same order as when
  // tracking starts.
  gimbalDevice_->setTrackerTarget(camera->mask, 0, 0, 0, 0, kTracker);
  gimbalDevice_->setTrackingMode(camera->index, "NONE");
  return answer(MAV_RESULT_ACCEPTED, "", t);
}

}  // namespace mavlink_manager
