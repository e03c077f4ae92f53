/*
 * Answers the camera commands numbered 603xx, 604xx and 605xx. The generic handlers hand the
 * command and both camera pointers to one shared routine, which runs a callback on the camera it
 * picks; the day and night handlers are each bound to one component and one camera. Only the two
 * zoom handlers, for position and velocity, carry an action that calls a camera. The others end in
 * an unsupported answer, given only after the shared routine has accepted the request or, for
 * linked zoom, once a camera pointer exists. The two helper functions report a failure twice over:
 * an empty optional for the caller and a filled result for the sender.
 */
#include "mavlink_manager/commands/camera_dialect_commands.hpp"

#include <algorithm>
#include <cmath>

namespace mavlink_manager {

namespace {
// Shared by the handlers bound to one camera and by linked zoom, so that a missing camera reads
// the same to the sender.
constexpr const char* kCameraManagerUnavailable = "Camera manager unavailable";
// No lens on board has a focus a request could move (CAMERA_INFORMATION claims none): a focus
// request that is otherwise sound is answered unsupported and reaches no device.
constexpr const char* kFocusUnsupported = "Focus not supported";
// The deployed rules carry none of these camera settings to the turret: a request for one is
// answered unsupported and reaches no device, rather than accepted and lost.
constexpr const char* kLinkedZoomUnsupported = "Linked zoom not supported";
constexpr const char* kNumericZoomUnsupported = "Numeric zoom not supported";
constexpr const char* kIcrUnsupported = "ICR not supported";
constexpr const char* kWdrUnsupported = "WDR not supported";
constexpr const char* kNucUnsupported = "NUC not supported";
constexpr const char* kPolarityUnsupported = "Polarity not supported";
constexpr const char* kImageSettingsUnsupported = "Image settings not supported";

// Within 0.001 of 0 or 1: that number.
std::optional<uint8_t> nearBinary(float value) {
  // NaN and infinities name neither number and are turned away before rounding.
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  // The tolerance is measured from the nearest whole number: 1.0005 rounds to 1, is 0.0005 away
  // and gives 1; 0.5 rounds to 1 but is 0.5 away and gives nothing; 2.0 is exact, yet neither 0
  // nor 1, and gives nothing.
  const double n = std::round(static_cast<double>(value));
  if (std::fabs(value - n) > 0.001 || (n != 0.0 && n != 1.0)) {
    return std::nullopt;
  }
  // A tiny negative value such as -0.0004 rounds to negative zero, which compares equal to 0 and
  // converts to 0 here.
  return static_cast<uint8_t>(n);
}

}  // namespace

// Gives the camera number, 0 or 1, or an empty optional with the reason in result. On success
// result is left untouched, so a caller must look at the optional and not at result.
std::optional<uint8_t> resolveGenericCameraRoute(float camIdParam, uint8_t targetComponent,
                                                 CommandResult& result) {
  // CAMID is judged before the target, so a command with both wrong is told about its CAMID.
  const auto camera = nearBinary(camIdParam);
  if (!camera) {
    result = {MAV_RESULT_DENIED, "Invalid CAMID", targetComponent};
    return std::nullopt;
  }
  // The gimbal device stands for both cameras: here CAMID alone decides.
  if (targetComponent == ComponentIds::GIMBAL_DEVICE) {
    return camera;
  }
  if (targetComponent == ComponentIds::DAYCAM || targetComponent == ComponentIds::IRCAM) {
    // CAMID 0 must go with DAYCAM and CAMID 1 with the id one above it. The sum is compared as
    // int, so it cannot wrap, but the match holds for IRCAM only while that id directly follows
    // DAYCAM.
    if (targetComponent == *camera + ComponentIds::DAYCAM) {
      return camera;
    }
    result = {MAV_RESULT_DENIED, "Incoherent CAMID and target component", targetComponent};
    return std::nullopt;
  }
  result = {MAV_RESULT_DENIED, "Invalid target component", targetComponent};
  return std::nullopt;
}

// Reads an on/off parameter with the same tolerance as CAMID. A refusal builds its text from name,
// such as "Invalid " followed by the flag's name, and is acknowledged as the gimbal device
// whatever the command's target was; a sound flag leaves result alone.
std::optional<uint8_t> decodeBinaryFlag(float value, const char* name, CommandResult& result) {
  const auto flag = nearBinary(value);
  if (!flag) {
    result = {MAV_RESULT_DENIED, std::string("Invalid ") + name, ComponentIds::GIMBAL_DEVICE};
  }
  return flag;
}

// An empty action marks a setting that cannot be carried out; unsupportedText is then the answer
// to a request that is otherwise accepted. The camera pointers are kept, not owned, so both
// cameras must outlive the handler.
GenericCameraCommandHandler::GenericCameraCommandHandler(CameraComponent* dayCamera,
                                                         CameraComponent* nightCamera,
                                                         uint16_t commandId, std::string name,
                                                         Action action, const char* unsupportedText)
    : CommandHandler(0),
      dayCamera_(dayCamera),
      nightCamera_(nightCamera),
      commandId_(commandId),
      name_(std::move(name)),
      action_(action),
      unsupportedText_(unsupportedText) {}

// Runs the shared routine first even when there is no action, so that a badly addressed request
// gets the routine's own refusal and not a plain unsupported.
CommandResult GenericCameraCommandHandler::execute(const mavlink_command_long_t& cmd,
                                                   CommandContext&) {
  CommandResult r = executeGenericCameraCamIdCommand(cmd, dayCamera_, nightCamera_,
                                                     [this, &cmd](CameraComponent& camera) {
                                                       // The shared routine needs something to call in
                                                       // either case; the test keeps an empty action from
                                                       // being invoked.
                                                       if (action_) {
                                                         action_(cmd, camera);
                                                       }
                                                     });
  // Only an acceptance is rewritten. A refusal or failure from the shared routine keeps its result
  // and text.
  if (!action_ && r.result == MAV_RESULT_ACCEPTED) {
    r = {MAV_RESULT_UNSUPPORTED, unsupportedText_, cmd.target_component};
  }
  return r;
}

// The nullptr becomes the empty action, which selects the unsupported path in execute; the other
// focus handlers and numeric zoom work the same way.
GenericCameraFocusVelocityHandler::GenericCameraFocusVelocityHandler(CameraComponent* day,
                                                                     CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60300, "GenericCameraSetFocusVelocity", nullptr,
                                  kFocusUnsupported) {}

GenericCameraFocusNearHandler::GenericCameraFocusNearHandler(CameraComponent* day,
                                                             CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60301, "GenericCameraTrigFocusNear", nullptr,
                                  kFocusUnsupported) {}

GenericCameraFocusFarHandler::GenericCameraFocusFarHandler(CameraComponent* day,
                                                           CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60302, "GenericCameraTrigFocusFar", nullptr,
                                  kFocusUnsupported) {}

GenericCameraAutoFocusHandler::GenericCameraAutoFocusHandler(CameraComponent* day,
                                                             CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60303, "GenericCameraTrigAutoFocus", nullptr,
                                  kFocusUnsupported) {}

// The action returns nothing, so the acknowledgement tells how the request was routed and not
// whether the lens has moved.
GenericCameraSetZoomPositionHandler::GenericCameraSetZoomPositionHandler(CameraComponent* day,
                                                                         CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60305, "GenericCameraSetZoomPosition",
                                  [](const mavlink_command_long_t& cmd, CameraComponent& camera) {
                                    // param2 is passed on exactly as sent; no range is applied at
                                    // this level.
                                    camera.setZoomPosition(cmd.param2, false);
                                  }) {}

GenericCameraSetZoomVelocityHandler::GenericCameraSetZoomVelocityHandler(CameraComponent* day,
                                                                         CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60306, "GenericCameraSetZoomVelocity",
                                  [](const mavlink_command_long_t& cmd, CameraComponent& camera) {
                                    // Two values go on here, param2 and param3, both unchanged.
                                    camera.setZoomVelocity(cmd.param2, cmd.param3);
                                  }) {}

GenericCameraEnableNumericZoomHandler::GenericCameraEnableNumericZoomHandler(CameraComponent* day,
                                                                             CameraComponent* night)
    : GenericCameraCommandHandler(day, night, 60307, "GenericCameraEnableNumericZoom", nullptr,
                                  kNumericZoomUnsupported) {}

GenericCameraLinkedZoomHandler::GenericCameraLinkedZoomHandler(CameraComponent* dayCamera,
                                                               CameraComponent* nightCamera)
    : CommandHandler(0), dayCamera_(dayCamera), nightCamera_(nightCamera) {}

// Does not go through the shared routine: no CAMID is read and no parameter is checked.
CommandResult GenericCameraLinkedZoomHandler::execute(const mavlink_command_long_t& cmd,
                                                      CommandContext&) {
  // One camera is enough to get the unsupported answer; the failure is kept for the case where
  // both pointers are null. The || binds tighter than the ?:, so the test covers both pointers.
  CommandResult r = dayCamera_ || nightCamera_
                        ? CommandResult{MAV_RESULT_UNSUPPORTED, kLinkedZoomUnsupported, 0}
                        : CommandResult{MAV_RESULT_FAILED, kCameraManagerUnavailable, 0};
  // Either result is built with component 0 and gets the addressed component here, so a new
  // outcome added above needs no id of its own.
  r.ackComponentId = cmd.target_component;
  return r;
}

// The base is given the component, the camera and the text for a missing camera; the lambda adds
// only the final answer. It reads neither argument, so a bad mode value is answered just like a
// good one.
DayCameraFocusModeHandler::DayCameraFocusModeHandler(CameraComponent* camera)
    : ComponentCommandHandler(ComponentIds::DAYCAM, camera, 60400, "DayCameraSetFocusMode",
                              kCameraManagerUnavailable,
                              [](const mavlink_command_long_t&, CameraComponent&) {
                                return CommandResult{MAV_RESULT_UNSUPPORTED, kFocusUnsupported, 0};
                              }) {}

DayCameraIcrHandler::DayCameraIcrHandler(CameraComponent* camera)
    : ComponentCommandHandler(ComponentIds::DAYCAM, camera, 60401, "DayCameraEnableIcr",
                              kCameraManagerUnavailable,
                              [](const mavlink_command_long_t&, CameraComponent&) {
                                return CommandResult{MAV_RESULT_UNSUPPORTED, kIcrUnsupported, 0};
                              }) {}

DayCameraWdrHandler::DayCameraWdrHandler(CameraComponent* camera)
    : ComponentCommandHandler(ComponentIds::DAYCAM, camera, 60402, "DayCameraEnableWdr",
                              kCameraManagerUnavailable,
                              [](const mavlink_command_long_t&, CameraComponent&) {
                                return CommandResult{MAV_RESULT_UNSUPPORTED, kWdrUnsupported, 0};
                              }) {}

// Bound to IRCAM; as with the day camera settings, the lambda never touches the camera it is
// given.
NightCameraPerformNucHandler::NightCameraPerformNucHandler(CameraComponent* camera)
    : ComponentCommandHandler(ComponentIds::IRCAM, camera, 60500, "NightCameraPerformNuc",
                              kCameraManagerUnavailable,
                              [](const mavlink_command_long_t&, CameraComponent&) {
                                return CommandResult{MAV_RESULT_UNSUPPORTED, kNucUnsupported, 0};
                              }) {}

NightCameraPolarityHandler::NightCameraPolarityHandler(CameraComponent* camera)
    : ComponentCommandHandler(
          ComponentIds::IRCAM, camera, 60501, "NightCameraSetPolarity", kCameraManagerUnavailable,
          [](const mavlink_command_long_t&, CameraComponent&) {
            return CommandResult{MAV_RESULT_UNSUPPORTED, kPolarityUnsupported, 0};
          }) {}

// Takes the night camera's own type, and the lambda's parameter has to agree with it; change one
// and the other must follow.
NightCameraImageConfigHandler::NightCameraImageConfigHandler(NightCameraComponent* camera)
    : ComponentCommandHandler(
          ComponentIds::IRCAM, camera, 60502, "NightCameraSetImageConfig",
          kCameraManagerUnavailable, [](const mavlink_command_long_t&, NightCameraComponent&) {
            return CommandResult{MAV_RESULT_UNSUPPORTED, kImageSettingsUnsupported, 0};
          }) {}

}  // namespace mavlink_manager
