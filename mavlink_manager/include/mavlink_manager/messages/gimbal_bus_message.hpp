// Base of the received messages that end as requests of the devices behind the gimbal's bus:
// the debug statistics of each message, the dialect's addressing and the reading of its text
// fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

class GimbalBusMessageHandler : public MessageHandler {
 public:
  uint16_t messageId() const override { return messageId_; }
  std::string name() const override { return name_; }
  // Counts the message as handled when apply_ says so and no request of it was dropped on its
  // way to the devices.
  void handle(const mavlink_message_t& msg) override;

  // Where refused texts are reported; the coordinator throttles it.
  LogSink warning;

 protected:
  GimbalBusMessageHandler(uint8_t componentId, float expectedRateHz, GimbalDevice* device,
                          uint16_t messageId, std::string name, uint8_t ownSystemId = 0);

  // Acts on the message; false when it was not applied.
  virtual bool apply_(const mavlink_message_t& msg, GimbalDevice& device) = 0;
  // The dialect's addressing: 0 is anyone, otherwise the own system and this handler's
  // component.
  bool addressedHere_(uint8_t targetSystem, uint8_t targetComponent) const;
  // A fixed text field up to its first zero byte (or whole). False, with a warning, when the
  // text holds a byte outside printable ASCII: such a text is no name or address the
  // application could use, and it would travel on unchecked.
  bool readText_(const char* field, size_t size, const char* fieldName, std::string& out) const;
  template <size_t N>
  bool readText_(const char (&field)[N], const char* fieldName, std::string& out) const {
    return readText_(field, N, fieldName, out);
  }

  GimbalDevice* const device_;
  const uint8_t ownSystemId_;

 private:
  const uint16_t messageId_;
  const std::string name_;
};

}  // namespace mavlink_manager
