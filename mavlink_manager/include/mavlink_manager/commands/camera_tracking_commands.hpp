// MAV_CMD_CAMERA_TRACK_POINT, _TRACK_RECTANGLE and _STOP_TRACKING: a tracking region of the
// addressed camera (100 or 101), in fractions of the frame and wholly inside it, handed to the
// payload application's tracker; the camera's tracking mode is recorded at once.
#pragma once

#include <string>

#include "mavlink_manager/commands/request_commands.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"
#include "mavlink_manager/registries.hpp"

namespace mavlink_manager {

namespace detail {
struct TrackingRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
// One axis of a box of half size `halfSize` around `centre`, slid (or cut) into [0, 1]:
// {low edge, size}.
std::pair<double, double> fitTrackingAxis(double centre, double halfSize);
}  // namespace detail

class CameraTrackPointHandler : public CommandHandler {
 public:
  CameraTrackPointHandler(GimbalDevice* gimbalDevice, CameraStatusRegistry* cameraStatusRegistry,
                          IntervalCallback interval);
  uint16_t commandId() const override { return 2004; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "CameraTrackPoint"; }

 private:
  GimbalDevice* const gimbalDevice_;
  CameraStatusRegistry* const cameraStatusRegistry_;
  IntervalCallback setMessageIntervalCallback_;
};

class CameraTrackRectangleHandler : public CommandHandler {
 public:
  CameraTrackRectangleHandler(GimbalDevice* gimbalDevice, IntervalCallback interval);
  uint16_t commandId() const override { return 2005; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "CameraTrackRectangle"; }

 private:
  GimbalDevice* const gimbalDevice_;
  IntervalCallback setMessageIntervalCallback_;
};

class CameraStopTrackingHandler : public CommandHandler {
 public:
  explicit CameraStopTrackingHandler(GimbalDevice* gimbalDevice);
  uint16_t commandId() const override { return 2010; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "CameraStopTracking"; }

 private:
  GimbalDevice* const gimbalDevice_;
};

}  // namespace mavlink_manager
