// Registration of the RC channels handler (only when "handle_rc_channels" is on) and of the
// three extended-parameter handlers, after the coordinator's other message handlers.
#include "mavlink_manager/mavlink_coordinator.hpp"
#include "mavlink_manager/messages/rc_handler.hpp"
#include "mavlink_manager/rc_override_actions_config.hpp"

namespace mavlink_manager {

void MavlinkCoordinator::registerRcAndParameterHandlers_() {
  // The handler is built from *controller_, so the option alone is not enough to register it.
  if (controller_ && config_.handleRcChannels) {
    RcOverrideActionsConfig rc;
    // Must run before rc.data() is handed over below. If the text cannot be parsed, the handler
    // gets the default settings.
    rc.setConfig(config_.rcOverrideActionsJson);
    RcChannelsJoystickHandler::Outputs outputs;
    // This callback and the two after it capture the coordinator itself, so it must outlive the
    // registered handler.
    outputs.activeCameraId = [this]() { return activeCamId(); };
    outputs.executeCommand = [this](const mavlink_command_long_t& cmd, uint8_t sourceSystem,
                                    uint8_t sourceComponent) {
      executeInternalCommand(cmd, sourceSystem, sourceComponent);
    };
    outputs.dispatchMessage = [this](const mavlink_message_t& msg) {
      dispatchInternalMessage(msg);
    };
    messageDispatcher_.registerHandler(std::make_unique<RcChannelsJoystickHandler>(
        *controller_, config_.systemId, [this]() { return nowMs(); }, rc.data(),
        std::move(outputs)));
  }
  if (parameters_) {
    // The three handlers share this raw pointer; parameters_ keeps ownership and must not be reset
    // while they are registered.
    ParameterManager* manager = parameters_.get();
    messageDispatcher_.registerHandler(std::make_unique<ParamExtRequestListHandler>(manager));
    messageDispatcher_.registerHandler(std::make_unique<ParamExtRequestReadHandler>(manager));
    messageDispatcher_.registerHandler(std::make_unique<ParamExtSetHandler>(manager));
  }
}

}  // namespace mavlink_manager
