#include "mavlink_manager/commands/request_commands.hpp"

#include <cmath>

#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

namespace {
constexpr uint32_t kCameraImageCaptured = 263;
const char* const kNotFound = "Message ID not found or not supported";
}  // namespace

SetMessageIntervalHandler::SetMessageIntervalHandler(IntervalCallback callback)
    : CommandHandler(0), setMessageIntervalCallback_(std::move(callback)) {}

CommandResult SetMessageIntervalHandler::execute(const mavlink_command_long_t& cmd,
                                                 CommandContext&) {
  if (!setMessageIntervalCallback_) {
    return {MAV_RESULT_UNSUPPORTED, "Message interval control not available", cmd.target_component};
  }
  const uint32_t messageId = saturatingCast<uint32_t>(cmd.param1);
  if (setMessageIntervalCallback_(messageId, cmd.param2, cmd.target_component)) {
    return {MAV_RESULT_ACCEPTED, "", cmd.target_component};
  }
  return {MAV_RESULT_DENIED, kNotFound, cmd.target_component};
}

RequestMessageHandler::RequestMessageHandler(RequestCallback request,
                                             const CameraComponent* dayCamera,
                                             const CameraComponent* nightCamera,
                                             QueueImagesCallback queueImages,
                                             std::function<uint32_t()> timeBootMs)
    : CommandHandler(0),
      requestMessageCallback_(std::move(request)),
      dayCamera_(dayCamera),
      nightCamera_(nightCamera),
      queueImagesCallback_(std::move(queueImages)),
      timeBootMsCallback_(std::move(timeBootMs)) {}

CommandResult RequestMessageHandler::execute(const mavlink_command_long_t& cmd, CommandContext&) {
  const uint8_t comp = cmd.target_component;
  if (!requestMessageCallback_) {
    return {MAV_RESULT_UNSUPPORTED, "Message request not available", comp};
  }
  const uint32_t messageId = saturatingCast<uint32_t>(cmd.param1);
  if (messageId != kCameraImageCaptured) {
    if (requestMessageCallback_(messageId, comp, cmd.param2, cmd.param3)) {
      return {MAV_RESULT_ACCEPTED, "", comp};
    }
    return {MAV_RESULT_UNSUPPORTED, kNotFound, comp};
  }
  if (!queueImagesCallback_ || !timeBootMsCallback_ ||
      (comp != 0 && comp != ComponentIds::DAYCAM && comp != ComponentIds::IRCAM)) {
    return {MAV_RESULT_UNSUPPORTED, kNotFound, comp};
  }
  const uint32_t t = timeBootMsCallback_();
  bool sent = false;
  bool busy = false;
  const auto one = [&](const CameraComponent* camera, uint8_t id) {
    const CaptureRequest r =
        requestCameraImageCapturedForCamera(camera, id, cmd.param2, cmd.param3, t);
    sent = sent || r == CaptureRequest::Sent;
    busy = busy || r == CaptureRequest::Busy;
  };
  if (comp == 0 || comp == ComponentIds::DAYCAM) {
    one(dayCamera_, ComponentIds::DAYCAM);
  }
  if (comp == 0 || comp == ComponentIds::IRCAM) {
    one(nightCamera_, ComponentIds::IRCAM);
  }
  if (sent) {
    return {MAV_RESULT_ACCEPTED, "", comp};
  }
  if (busy) {
    return {MAV_RESULT_TEMPORARILY_REJECTED, "Picture announcements pending", comp};
  }
  return {MAV_RESULT_UNSUPPORTED, kNotFound, comp};
}

RequestMessageHandler::CaptureRequest RequestMessageHandler::requestCameraImageCapturedForCamera(
    const CameraComponent* camera, uint8_t componentId, float firstParam, float lastParam,
    uint32_t timeBootMs) const {
  if (!camera || !queueImagesCallback_) {
    return CaptureRequest::Unavailable;
  }
  int32_t n = 0;
  {
    // The tick's count: listing a folder of thousands of pictures for every request would cost
    // milliseconds of the executor each, and pictures the tick has not counted yet are
    // announced by the tick itself.
    std::lock_guard<std::mutex> lock(camera->mutex);
    n = camera->currentImageCount(camera->cache ? camera->cache->now()
                                                : std::chrono::steady_clock::now());
  }
  if (n <= 0) {
    return CaptureRequest::Sent;
  }
  const int64_t first = std::isfinite(firstParam) ? saturatingRound<int64_t>(firstParam) : 0;
  int64_t from = first;
  int64_t to = first;
  if (first == -1) {
    from = 0;
    to = n - 1;
  } else if (first < -1 || first >= n) {
    return CaptureRequest::Sent;
  } else {
    const int64_t last = std::isfinite(lastParam) ? saturatingRound<int64_t>(lastParam) : 0;
    if (last == -1) {
      to = n - 1;
    } else if (last == 0) {
      to = first;
    } else {
      to = std::min<int64_t>(last, n - 1);
    }
    if (to < from) {
      return CaptureRequest::Sent;
    }
  }
  return queueImagesCallback_(componentId, static_cast<int32_t>(from), static_cast<int32_t>(to),
                              timeBootMs)
             ? CaptureRequest::Sent
             : CaptureRequest::Busy;
}

LegacyCameraRequestHandler::LegacyCameraRequestHandler(uint16_t commandId,
                                                       uint32_t requestedMessageId,
                                                       std::string name, RequestCallback request)
    : CommandHandler(0),
      servedCommandId_(commandId),
      requestedMessageId_(requestedMessageId),
      displayName_(std::move(name)),
      requestMessageCallback_(std::move(request)) {}

CommandResult LegacyCameraRequestHandler::execute(const mavlink_command_long_t& cmd,
                                                  CommandContext&) {
  if (!requestMessageCallback_) {
    return {MAV_RESULT_UNSUPPORTED, "Message request not available", cmd.target_component};
  }
  if (requestMessageCallback_(requestedMessageId_, cmd.target_component, cmd.param1, cmd.param2)) {
    return {MAV_RESULT_ACCEPTED, "", cmd.target_component};
  }
  return {MAV_RESULT_UNSUPPORTED, kNotFound, cmd.target_component};
}

}  // namespace mavlink_manager
