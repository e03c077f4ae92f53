// Base of the commands that one component of the payload serves: the target component test,
// the presence of the object that carries the command out, and the ACK from that component
// whatever the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "mavlink_manager/device_message_builder.hpp"
#include "mavlink_manager/dispatch.hpp"

namespace mavlink_manager {

template <typename Component>
class ComponentCommandHandler : public CommandHandler {
 public:
  // Runs once the command is addressed here and the component exists: ACCEPTED, or a refusal
  // of the parameters.
  using Action = CommandResult (*)(const mavlink_command_long_t& cmd, Component& component);

  ComponentCommandHandler(uint8_t componentId, Component* component, uint16_t commandId,
                          std::string name, const char* unavailableText, Action action)
      : CommandHandler(componentId),
        component_(component),
        commandId_(commandId),
        name_(std::move(name)),
        unavailableText_(unavailableText),
        action_(action) {}

  uint16_t commandId() const override { return commandId_; }
  std::string name() const override { return name_; }

  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext&) override {
    CommandResult r;
    if (componentId != 0 && cmd.target_component != 0 && cmd.target_component != componentId) {
      r = {MAV_RESULT_DENIED, "Invalid target component", 0};
    } else if (!component_) {
      r = {MAV_RESULT_FAILED, unavailableText_, 0};
    } else {
      r = action_(cmd, *component_);
    }
    r.ackComponentId = componentId;
    return r;
  }

 private:
  Component* const component_;
  const uint16_t commandId_;
  const std::string name_;
  const char* const unavailableText_;
  const Action action_;
};

inline CommandResult accepted() {
  return {MAV_RESULT_ACCEPTED, "", 0};
}

// A request no deployed task engine rule carries to a device: refused as such, sending nothing,
// rather than accepted and lost.
inline CommandResult unsupported(const char* text) {
  return {MAV_RESULT_UNSUPPORTED, text, 0};
}

// One device request, answered ACCEPTED: the coordinator turns a dropped array into a refusal.
inline CommandResult publishAndAccept(const DevicePublisher& publisher, uint16_t deviceId,
                                      uint16_t messageId,
                                      std::initializer_list<std::pair<std::string, SwAny>> values) {
  device_msg::publish(publisher, deviceId, messageId, values);
  return accepted();
}

}  // namespace mavlink_manager
