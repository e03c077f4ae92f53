// The camera protocol v2 commands that set up and trigger the cameras (components 100 and 101):
// MAV_CMD_SET_CAMERA_MODE, _SET_CAMERA_ZOOM, _IMAGE_START_CAPTURE, _IMAGE_STOP_CAPTURE,
// _VIDEO_START_CAPTURE and _VIDEO_STOP_CAPTURE. After a change they have the matching camera
// status sent at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/commands/request_commands.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

using ShortRequestCallback = std::function<bool(uint32_t messageId, uint8_t component)>;

namespace detail {
// The longest interval of an image series: a day, far beyond any real use, and short enough
// that its due time can never overflow.
constexpr float kMaxImageIntervalS = 86400.0F;
// The shortest: five snapshots a second, about what the recorder writes at full resolution.
constexpr float kMinImageIntervalS = 0.2F;

// Why the recorder cannot record, from its disk status, in a status text's 50 characters.
std::string storageRefusalText(const GimbalDevice::DiskStatus& disk);
// A start the recorder said it cannot do, or a stop of cameras (bit 0 day, bit 1 night) that do
// not record, as the refusal to answer; ACCEPTED when nothing speaks against it.
CommandResult recordingRefusal(const GimbalDevice& device, uint8_t cameraMask, bool start,
                               uint8_t ackComponent);

// Which cameras a command addresses, from its target component and a camera id (a component
// id: 0 every camera, 100 day, 101 night) when `hasCameraId`.
CommandResult resolveCameraCaptureTargets(uint8_t targetComponent, int cameraId, bool hasCameraId,
                                          bool& useDay, bool& useNight, uint8_t& ackComponent);
// `device`, when given, is asked whether the recorder can write a picture (a start only).
CommandResult executeImageCaptureCommand(const mavlink_command_long_t& cmd,
                                         CameraComponent* dayCamera, CameraComponent* nightCamera,
                                         bool start, RequestCallback request,
                                         const GimbalDevice* device = nullptr);
CommandResult executeVideoCaptureCommand(const mavlink_command_long_t& cmd,
                                         GimbalDevice* gimbalDevice, bool start,
                                         RequestCallback request, IntervalCallback interval);
}  // namespace detail

class SetCameraModeHandler : public CommandHandler {
 public:
  SetCameraModeHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                       RequestCallback request);
  uint16_t commandId() const override { return 530; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "SetCameraMode"; }

 private:
  CameraComponent* const dayCamera_;
  CameraComponent* const nightCamera_;
  RequestCallback requestMessageCallback_;
};

class SetCameraZoomHandler : public CommandHandler {
 public:
  SetCameraZoomHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                       ShortRequestCallback requestSettings);
  uint16_t commandId() const override { return 531; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "SetCameraZoom"; }

 private:
  CameraComponent* const dayCamera_;
  CameraComponent* const nightCamera_;
  ShortRequestCallback requestSettingsCallback_;
};

class ImageStartCaptureHandler : public CommandHandler {
 public:
  ImageStartCaptureHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                           RequestCallback request, const GimbalDevice* device = nullptr);
  uint16_t commandId() const override { return 2000; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "ImageStartCapture"; }

 private:
  CameraComponent* const dayCamera_;
  CameraComponent* const nightCamera_;
  RequestCallback requestMessageCallback_;
  const GimbalDevice* const device_;
};

class ImageStopCaptureHandler : public CommandHandler {
 public:
  ImageStopCaptureHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                          RequestCallback request);
  uint16_t commandId() const override { return 2001; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "ImageStopCapture"; }

 private:
  CameraComponent* const dayCamera_;
  CameraComponent* const nightCamera_;
  RequestCallback requestMessageCallback_;
};

class VideoStartCaptureHandler : public CommandHandler {
 public:
  VideoStartCaptureHandler(GimbalDevice* gimbalDevice, RequestCallback request,
                           IntervalCallback interval);
  uint16_t commandId() const override { return 2500; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "VideoStartCapture"; }

 private:
  GimbalDevice* const gimbalDevice_;
  RequestCallback requestMessageCallback_;
  IntervalCallback setMessageIntervalCallback_;
};

class VideoStopCaptureHandler : public CommandHandler {
 public:
  VideoStopCaptureHandler(GimbalDevice* gimbalDevice, RequestCallback request);
  uint16_t commandId() const override { return 2501; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "VideoStopCapture"; }

 private:
  GimbalDevice* const gimbalDevice_;
  RequestCallback requestMessageCallback_;
};

}  // namespace mavlink_manager
