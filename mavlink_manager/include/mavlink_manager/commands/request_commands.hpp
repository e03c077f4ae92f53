// MAV_CMD_SET_MESSAGE_INTERVAL, MAV_CMD_REQUEST_MESSAGE and the six older camera request
// commands: they reach the status publishers through callbacks bound to the coordinator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/dispatch.hpp"

namespace mavlink_manager {

using IntervalCallback =
    std::function<bool(uint32_t messageId, float intervalUs, uint8_t component)>;
using RequestCallback = std::function<bool(uint32_t messageId, uint8_t component, float, float)>;

class SetMessageIntervalHandler : public CommandHandler {
 public:
  explicit SetMessageIntervalHandler(IntervalCallback callback);
  uint16_t commandId() const override { return 511; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "SetMessageInterval"; }

 private:
  // Held by value, but what it is bound to is not owned and must outlive the handler. The interval
  // is a float in microseconds: 1 Hz is 1000000.
  IntervalCallback setMessageIntervalCallback_;
};

class RequestMessageHandler : public CommandHandler {
 public:
  // Announces the pictures first..last (inclusive) of a camera with CAMERA_IMAGE_CAPTURED; the
  // coordinator queues the range and sends it over the following ticks. False when the
  // camera's queue is full.
  using QueueImagesCallback =
      std::function<bool(uint8_t component, int32_t first, int32_t last, uint32_t timeBootMs)>;

  RequestMessageHandler(RequestCallback request, const CameraComponent* dayCamera,
                        const CameraComponent* nightCamera, QueueImagesCallback queueImages,
                        std::function<uint32_t()> timeBootMs);
  uint16_t commandId() const override { return 512; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return "RequestMessage"; }

  // Sent means at most that the range was queued, since the pictures are announced over later
  // ticks; Busy keeps a refusal that may pass apart from Unavailable.
  enum class CaptureRequest { Sent, Busy, Unavailable };
  // The bounds arrive as the command's floats but the queue takes int32_t, so NaN and out-of-range
  // values have to be excluded before a cast. Floats hold every integer only up to 16777216. The
  // range is inclusive: 3 to 5 is three pictures. The queue callback sees just the component id,
  // so it must match the camera passed.
  CaptureRequest requestCameraImageCapturedForCamera(const CameraComponent* camera,
                                                     uint8_t componentId, float firstParam,
                                                     float lastParam, uint32_t timeBootMs) const;

 private:
  RequestCallback requestMessageCallback_;
  // Not owned, and const: the handler can read the cameras but not change them through these
  // pointers.
  const CameraComponent* dayCamera_;
  const CameraComponent* nightCamera_;
  QueueImagesCallback queueImagesCallback_;
  std::function<uint32_t()> timeBootMsCallback_;
};

class LegacyCameraRequestHandler : public CommandHandler {
 public:
  // The two ids are both integers, so swapping them still compiles. In MAVLink, for instance,
  // command 521 asks for message 259, CAMERA_INFORMATION.
  LegacyCameraRequestHandler(uint16_t commandId, uint32_t requestedMessageId, std::string name,
                             RequestCallback request);
  uint16_t commandId() const override { return servedCommandId_; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;
  std::string name() const override { return displayName_; }

 private:
  uint16_t servedCommandId_;
  uint32_t requestedMessageId_;
  std::string displayName_;
  RequestCallback requestMessageCallback_;
};

}  // namespace mavlink_manager
