// The one place where device requests become a DeviceMessageArray: (key, value) pairs are
// converted into parameter values, known bit-mask keys get their derived entries, and the
// publisher is called once per request.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "SwAny.h"
#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"

namespace mavlink_manager {

// Publishes one array; false when the array was dropped (no publisher, device input disabled).
using DevicePublisher = std::function<bool(const device_linker::msg::DeviceMessageArray&)>;

namespace device_msg {

// Registers the parameter value conversions the builder relies on (once per process; the
// coordinator calls it before any handler runs).
void registerValueConversions();

device_linker::msg::DeviceMessage make(uint16_t deviceId, uint16_t messageId,
                                       const std::string& key, const SwAny& value);

// Builds the array and hands it to `publish` once. False when nothing was delivered: no
// callback, or the callback reported a drop.
bool publish(const DevicePublisher& publish, uint16_t deviceId, uint16_t messageId,
             std::initializer_list<std::pair<std::string, SwAny>> values);

namespace detail {
struct BitFieldPart {
  std::string_view name;
  uint8_t bits;
};

// An integer parameter value with its double and decimal text filled as well.
SwAny makeIntAny(int64_t value);
rcl_interfaces::msg::ParameterValue makeIntValue(int64_t value);
// A text value (std::string).
SwAny makeTextAny(const std::string& text);
// A boolean parameter value with its integer, double and text forms filled as well.
rcl_interfaces::msg::ParameterValue makeBoolValue(bool on);
void appendKnownBitfields(device_linker::msg::DeviceMessageArray& array, uint16_t deviceId,
                          uint16_t messageId, const std::string& key, const SwAny& value);
void appendBitfieldDerived(device_linker::msg::DeviceMessageArray& array, uint16_t deviceId,
                           uint16_t messageId, const std::string& key, const SwAny& value,
                           const std::initializer_list<BitFieldPart>& parts);
}  // namespace detail

}  // namespace device_msg
}  // namespace mavlink_manager
