#include "mavlink_manager/commands/camera_dialect_commands.hpp"

#include <algorithm>
#include <cmath>

namespace mavlink_manager
{

namespace
{
constexpr uint16_t kController = DeviceIds::CAMERA_CONTROLLER;
constexpr const char* kCameraManagerUnavailable = "Camera manager unavailable";
// No lens on board has a focus a request could move (CAMERA_INFORMATION claims none): a focus
// request that is otherwise sound is answered unsupported and reaches no device.
constexpr const char* kFocusUnsupported = "Focus not supported";

// Within 0.001 of 0 or 1: that number.
std::optional<uint8_t> nearBinary(float value)
{
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  const double n = std::round(static_cast<double>(value));
  if (std::fabs(value - n) > 0.001 || (n != 0.0 && n != 1.0)) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(n);
}

SwAny cameraNumber(const CameraComponent& camera)
{
  return SwAny::from(static_cast<float>(camera.cameraIndex));
}

// A day or night camera command: one float parameter as the single value of the camera's
// device message.
template<typename Camera>
CommandResult forwardParam1(Camera& camera, uint16_t deviceId, uint16_t message, const char* key,
  float value)
{
  return publishAndAccept(camera.publish, deviceId, message, {{key, SwAny::from(value)}});
}
}  // namespace

std::optional<uint8_t> resolveGenericCameraRoute(float camIdParam, uint8_t targetComponent,
  CommandResult& result)
{
  const auto camera = nearBinary(camIdParam);
  if (!camera) {
    result = {MAV_RESULT_DENIED, "Invalid CAMID", targetComponent};
    return std::nullopt;
  }
  if (targetComponent == ComponentIds::GIMBAL_DEVICE) {
    return camera;
  }
  if (targetComponent == ComponentIds::DAYCAM || targetComponent == ComponentIds::IRCAM) {
    if (targetComponent == *camera + ComponentIds::DAYCAM) {
      return camera;
    }
    result = {MAV_RESULT_DENIED, "Incoherent CAMID and target component", targetComponent};
    return std::nullopt;
  }
  result = {MAV_RESULT_DENIED, "Invalid target component", targetComponent};
  return std::nullopt;
}

std::optional<uint8_t> decodeBinaryFlag(float value, const char* name, CommandResult& result)
{
  const auto flag = nearBinary(value);
  if (!flag) {
    result = {MAV_RESULT_DENIED, std::string("Invalid ") + name, ComponentIds::GIMBAL_DEVICE};
  }
  return flag;
}

GenericCameraCommandHandler::GenericCameraCommandHandler(CameraComponent* dayCamera,
  CameraComponent* nightCamera, uint16_t commandId, std::string name, Action action)
: CommandHandler(0), dayCamera_(dayCamera), nightCamera_(nightCamera), commandId_(commandId),
  name_(std::move(name)), action_(action)
{
}

CommandResult GenericCameraCommandHandler::execute(const mavlink_command_long_t& cmd,
  CommandContext&)
{
  CommandResult r = executeGenericCameraCamIdCommand(cmd, dayCamera_, nightCamera_,
      [this, &cmd](CameraComponent& camera) {
        if (action_) {
          action_(cmd, camera);
        }
      });
  if (!action_ && r.result == MAV_RESULT_ACCEPTED) {
    r = {MAV_RESULT_UNSUPPORTED, kFocusUnsupported, cmd.target_component};
  }
  return r;
}

GenericCameraFocusVelocityHandler::GenericCameraFocusVelocityHandler(CameraComponent* day,
  CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60300, "GenericCameraSetFocusVelocity", nullptr)
{
}

GenericCameraFocusNearHandler::GenericCameraFocusNearHandler(CameraComponent* day,
  CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60301, "GenericCameraTrigFocusNear", nullptr)
{
}

GenericCameraFocusFarHandler::GenericCameraFocusFarHandler(CameraComponent* day,
  CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60302, "GenericCameraTrigFocusFar", nullptr)
{
}

GenericCameraAutoFocusHandler::GenericCameraAutoFocusHandler(CameraComponent* day,
  CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60303, "GenericCameraTrigAutoFocus", nullptr)
{
}

GenericCameraSetZoomPositionHandler::GenericCameraSetZoomPositionHandler(CameraComponent* day,
  CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60305, "GenericCameraSetZoomPosition",
    [](const mavlink_command_long_t& cmd, CameraComponent& camera) {
      camera.setZoomPosition(cmd.param2, false);
    })
{
}

GenericCameraSetZoomVelocityHandler::GenericCameraSetZoomVelocityHandler(CameraComponent* day,
  CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60306, "GenericCameraSetZoomVelocity",
    [](const mavlink_command_long_t& cmd, CameraComponent& camera) {
      camera.setZoomVelocity(cmd.param2, cmd.param3);
    })
{
}

GenericCameraEnableNumericZoomHandler::GenericCameraEnableNumericZoomHandler(
  CameraComponent* day, CameraComponent* night)
: GenericCameraCommandHandler(day, night, 60307, "GenericCameraEnableNumericZoom",
    [](const mavlink_command_long_t& cmd, CameraComponent& camera) {
      device_msg::publish(camera.publish, kController, 7,
      {{"camId", cameraNumber(camera)}, {"numericZoomState", SwAny::from(cmd.param2)}});
    })
{
}

GenericCameraLinkedZoomHandler::GenericCameraLinkedZoomHandler(CameraComponent* dayCamera,
  CameraComponent* nightCamera)
: CommandHandler(0), dayCamera_(dayCamera), nightCamera_(nightCamera)
{
}

CommandResult GenericCameraLinkedZoomHandler::execute(const mavlink_command_long_t& cmd,
  CommandContext&)
{
  const CameraComponent* camera = dayCamera_ ? dayCamera_ : nightCamera_;
  CommandResult r = camera ?
    publishAndAccept(camera->publish, kController, 4, {{"linkedZoom", SwAny::from(cmd.param1)}}) :
    CommandResult{MAV_RESULT_FAILED, kCameraManagerUnavailable, 0};
  r.ackComponentId = cmd.target_component;
  return r;
}

DayCameraFocusModeHandler::DayCameraFocusModeHandler(CameraComponent* camera)
: ComponentCommandHandler(ComponentIds::DAYCAM, camera, 60400, "DayCameraSetFocusMode",
    kCameraManagerUnavailable, [](const mavlink_command_long_t&, CameraComponent&) {
      return CommandResult{MAV_RESULT_UNSUPPORTED, kFocusUnsupported, 0};
    })
{
}

DayCameraIcrHandler::DayCameraIcrHandler(CameraComponent* camera)
: ComponentCommandHandler(ComponentIds::DAYCAM, camera, 60401, "DayCameraEnableIcr", kCameraManagerUnavailable,
    [](const mavlink_command_long_t& cmd, CameraComponent& c) {
      return forwardParam1(c, DeviceIds::DAY_CAMERA, 1, "icr", cmd.param1);
    })
{
}

DayCameraWdrHandler::DayCameraWdrHandler(CameraComponent* camera)
: ComponentCommandHandler(ComponentIds::DAYCAM, camera, 60402, "DayCameraEnableWdr", kCameraManagerUnavailable,
    [](const mavlink_command_long_t& cmd, CameraComponent& c) {
      return forwardParam1(c, DeviceIds::DAY_CAMERA, 2, "wideDynamic", cmd.param1);
    })
{
}

NightCameraPerformNucHandler::NightCameraPerformNucHandler(CameraComponent* camera)
: ComponentCommandHandler(ComponentIds::IRCAM, camera, 60500, "NightCameraPerformNuc",
    kCameraManagerUnavailable, [](const mavlink_command_long_t& cmd, CameraComponent& c) {
      return forwardParam1(c, DeviceIds::NIGHT_CAMERA, 0, "nucMode", cmd.param1);
    })
{
}

NightCameraPolarityHandler::NightCameraPolarityHandler(CameraComponent* camera)
: ComponentCommandHandler(ComponentIds::IRCAM, camera, 60501, "NightCameraSetPolarity",
    kCameraManagerUnavailable, [](const mavlink_command_long_t& cmd, CameraComponent& c) {
      return forwardParam1(c, DeviceIds::NIGHT_CAMERA, 1, "polarity", cmd.param1);
    })
{
}

NightCameraImageConfigHandler::NightCameraImageConfigHandler(NightCameraComponent* camera)
: ComponentCommandHandler(ComponentIds::IRCAM, camera, 60502, "NightCameraSetImageConfig",
    kCameraManagerUnavailable, [](const mavlink_command_long_t& cmd, NightCameraComponent& c) {
      c.setImageConfig(cmd.param1, cmd.param2, cmd.param3, cmd.param4, cmd.param5);
      return accepted();
    })
{
}

}  // namespace mavlink_manager
