/*
 * Runs the shared part of handling a message for the gimbal: handle() opens a statistics scope,
 * calls the subclass's apply_ with the device and derives success from the outcome. The two
 * helpers let an apply_ test the address and the text of a message before it touches the device.
 */
#include "mavlink_manager/messages/gimbal_bus_message.hpp"

namespace mavlink_manager {

GimbalBusMessageHandler::GimbalBusMessageHandler(uint8_t componentId, float expectedRateHz,
                                                 GimbalDevice* device, uint16_t messageId,
                                                 std::string name, uint8_t ownSystemId)
    : MessageHandler(componentId, expectedRateHz),
      device_(device),
      ownSystemId_(ownSystemId),
      messageId_(messageId),
      name_(std::move(name)) {}

void GimbalBusMessageHandler::handle(const mavlink_message_t& msg) {
  debug::ScopedDebugStats scope(debugLogs, name_, debug::ScopedDebugStats::Kind::Message);
  if (!device_) {
    return;
  }
  // A true from apply_ is not enough: if the device's count of dropped arrays rises during the
  // call, the message is recorded as unsuccessful.
  const uint64_t droppedBefore = device_->droppedArrays();
  const bool applied = apply_(msg, *device_);
  scope.success = applied && device_->droppedArrays() == droppedBefore;
}

// Zero on either side acts as a wildcard. With own system 1, targets 0 and 1 pass and 2 fails;
// with own system 0 the system is not compared.
bool GimbalBusMessageHandler::addressedHere_(uint8_t targetSystem, uint8_t targetComponent) const {
  if (ownSystemId_ != 0 && targetSystem != 0 && targetSystem != ownSystemId_) {
    return false;
  }
  return componentId == 0 || targetComponent == 0 || targetComponent == componentId;
}

bool GimbalBusMessageHandler::readText_(const char* field, size_t size, const char* fieldName,
                                        std::string& out) const {
  const size_t length = mavlink_text_length(field, size);
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c > 0x7E) {
      if (warning) {
        warning(name_ + ": " + fieldName + " holds byte " + std::to_string(c) + " at " +
                std::to_string(i) + ", outside printable ASCII; message dropped");
      }
      return false;
    }
  }
  // out is written only once the whole text has passed, so a refused field leaves it untouched.
  out.assign(field, length);
  return true;
}

}  // namespace mavlink_manager
