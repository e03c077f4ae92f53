// The camera commands of the payload's dialect: focus and zoom of either camera through the
// camera controller (60300 to 60307, device 0xA0, the camera chosen by CAMID), the day camera's
// focus mode, ICR and WDR (60400 to 60402, device 0xA1) and the night camera's NUC, polarity and
// image settings (60500 to 60502, device 0xA2). The focus commands (60300 to 60303, 60400) are
// checked like the others, then answered unsupported: no lens here has a focus to move. So are
// linked and numeric zoom, ICR, WDR, NUC, polarity and the image settings: the deployed rules
// carry none of them to the turret. Only the zoom position and velocity (60305, 60306) go out.
#pragma once

#include <optional>
#include <string>

#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/commands/component_command.hpp"

namespace mavlink_manager {

// The camera number (0 day, 1 night) that a CAMID parameter names: within 0.001 of 0 or 1, and
// the camera's own component when the command is addressed to one (154 leaves the choice to
// CAMID). Empty, with `result` holding the refusal, otherwise.
std::optional<uint8_t> resolveGenericCameraRoute(float camIdParam, uint8_t targetComponent,
                                                 CommandResult& result);
// An on/off parameter: within 0.001 of 0 or 1. Empty, with `result` holding the refusal
// ("Invalid " + name), otherwise.
std::optional<uint8_t> decodeBinaryFlag(float value, const char* name, CommandResult& result);

// The common body of the CAMID commands: route, chosen component, `action` on it. Every result
// is acknowledged from the addressed component.
template <typename Fn>
CommandResult executeGenericCameraCamIdCommand(const mavlink_command_long_t& command,
                                               CameraComponent* day, CameraComponent* night,
                                               Fn&& action) {
  CommandResult result;
  const auto camera = resolveGenericCameraRoute(command.param1, command.target_component, result);
  if (camera) {
    CameraComponent* component = *camera == 0 ? day : night;
    if (!component) {
      result = {MAV_RESULT_FAILED, "Selected camera unavailable", 0};
    } else {
      action(*component);
      result = accepted();
    }
  }
  result.ackComponentId = command.target_component;
  return result;
}

class GenericCameraCommandHandler : public CommandHandler {
 public:
  using Action = void (*)(const mavlink_command_long_t& cmd, CameraComponent& camera);

  uint16_t commandId() const override { return commandId_; }
  std::string name() const override { return name_; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;

 protected:
  // A null `action` is a request nothing on board carries out: answered unsupported, with
  // `unsupportedText`, once its route is sound.
  GenericCameraCommandHandler(CameraComponent* dayCamera, CameraComponent* nightCamera,
                              uint16_t commandId, std::string name, Action action,
                              const char* unsupportedText = nullptr);

 private:
  CameraComponent* const dayCamera_;
  CameraComponent* const nightCamera_;
  const uint16_t commandId_;
  const std::string name_;
  const Action action_;
  const char* const unsupportedText_;
};

class GenericCameraFocusVelocityHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraFocusVelocityHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

class GenericCameraFocusNearHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraFocusNearHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

class GenericCameraFocusFarHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraFocusFarHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

class GenericCameraAutoFocusHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraAutoFocusHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

class GenericCameraSetZoomPositionHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraSetZoomPositionHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

class GenericCameraSetZoomVelocityHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraSetZoomVelocityHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

class GenericCameraEnableNumericZoomHandler : public GenericCameraCommandHandler {
 public:
  GenericCameraEnableNumericZoomHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
};

// 60304: no CAMID; the first camera component that exists carries it.
class GenericCameraLinkedZoomHandler : public CommandHandler {
 public:
  GenericCameraLinkedZoomHandler(CameraComponent* dayCamera, CameraComponent* nightCamera);
  uint16_t commandId() const override { return 60304; }
  std::string name() const override { return "GenericCameraEnableLinkedZoom"; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override;

 private:
  CameraComponent* const dayCamera_;
  CameraComponent* const nightCamera_;
};

class DayCameraFocusModeHandler : public ComponentCommandHandler<CameraComponent> {
 public:
  explicit DayCameraFocusModeHandler(CameraComponent* camera);
};

class DayCameraIcrHandler : public ComponentCommandHandler<CameraComponent> {
 public:
  explicit DayCameraIcrHandler(CameraComponent* camera);
};

class DayCameraWdrHandler : public ComponentCommandHandler<CameraComponent> {
 public:
  explicit DayCameraWdrHandler(CameraComponent* camera);
};

class NightCameraPerformNucHandler : public ComponentCommandHandler<CameraComponent> {
 public:
  explicit NightCameraPerformNucHandler(CameraComponent* camera);
};

class NightCameraPolarityHandler : public ComponentCommandHandler<CameraComponent> {
 public:
  explicit NightCameraPolarityHandler(CameraComponent* camera);
};

class NightCameraImageConfigHandler : public ComponentCommandHandler<NightCameraComponent> {
 public:
  explicit NightCameraImageConfigHandler(NightCameraComponent* camera);
};

}  // namespace mavlink_manager
