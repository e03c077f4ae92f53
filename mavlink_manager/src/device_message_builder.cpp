#include "mavlink_manager/device_message_builder.hpp"

#include <cmath>

#include "SwString.h"
#include "mavlink_manager/numeric.hpp"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace mavlink_manager {
namespace device_msg {

using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

namespace {
// What the builder falls back on for a number without a registered conversion.
ParameterValue numericFallback(double number) {
  ParameterValue out;
  out.type = ParameterType::PARAMETER_DOUBLE;
  out.double_value = number;
  out.integer_value = saturatingCast<int64_t>(number);
  return out;
}

rcl_interfaces::msg::ParameterValue toParameterValue(const SwAny& value) {
  const std::string& pvName = SwAny::typeNameOf<ParameterValue>();
  if (value.typeName() == pvName) {
    return value.get<ParameterValue>();
  }
  // The conversions registered by the node base; an unregistered type is reported on standard
  // error by the variant and falls back on its numeric reading below.
  const SwAny converted = value.convert(pvName);
  if (converted.typeName() == pvName) {
    return converted.get<ParameterValue>();
  }
  ParameterValue out;
  if (value.typeName() == SwAny::typeNameOf<std::string>()) {
    out.type = ParameterType::PARAMETER_STRING;
    out.string_value = value.get<std::string>();
  } else if (value.typeName() == SwAny::typeNameOf<SwString>()) {
    out.type = ParameterType::PARAMETER_STRING;
    out.string_value = value.get<SwString>();
  } else {
    out = numericFallback(value.toDouble());
  }
  return out;
}

}  // namespace

void registerValueConversions() {
  static const bool once = [] {
    node_utility::registerParameterValueSwAny();
    // The vocabulary hands over uint8, int16 and uint32 values. Without a conversion of their
    // own each one writes a "No conversion rule" line to standard error (eleven for one
    // stream settings message) before taking the fallback; these give the fallback's value.
    SwAny::registerConversion<uint8_t, ParameterValue>(
        [](const uint8_t& v) { return numericFallback(v); });
    SwAny::registerConversion<int16_t, ParameterValue>(
        [](const int16_t& v) { return numericFallback(v); });
    SwAny::registerConversion<uint32_t, ParameterValue>(
        [](const uint32_t& v) { return numericFallback(v); });
    return true;
  }();
  (void)once;
}

DeviceMessage make(uint16_t deviceId, uint16_t messageId, const std::string& key,
                   const SwAny& value) {
  registerValueConversions();
  DeviceMessage m;
  m.device_id = deviceId;
  m.message_id = messageId;
  m.key = key;
  m.value = toParameterValue(value);
  return m;
}

bool publish(const DevicePublisher& publisher, uint16_t deviceId, uint16_t messageId,
             std::initializer_list<std::pair<std::string, SwAny>> values) {
  if (!publisher) {
    return false;
  }
  DeviceMessageArray array;
  array.messages.reserve(values.size() * 3);
  for (const auto& [key, value] : values) {
    array.messages.push_back(make(deviceId, messageId, key, value));
    detail::appendKnownBitfields(array, deviceId, messageId, key, value);
  }
  return publisher(array);
}

namespace detail {

ParameterValue makeBoolValue(bool on) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_BOOL;
  v.bool_value = on;
  v.integer_value = on ? 1 : 0;
  v.double_value = on ? 1.0 : 0.0;
  v.string_value = on ? "true" : "false";
  return v;
}

ParameterValue makeIntValue(int64_t value) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_INTEGER;
  v.integer_value = value;
  v.double_value = static_cast<double>(value);
  v.string_value = std::to_string(value);
  return v;
}

SwAny makeTextAny(const std::string& text) {
  SwAny any;
  any.store(text);
  return any;
}

SwAny makeIntAny(int64_t value) {
  registerValueConversions();
  return SwAny::from(makeIntValue(value));
}

void appendKnownBitfields(DeviceMessageArray& array, uint16_t deviceId, uint16_t messageId,
                          const std::string& key, const SwAny& value) {
  const auto is = [&](uint16_t d, uint16_t m, const char* k) {
    return deviceId == d && messageId == m && key == k;
  };
  if (is(0x90, 2, "powerMask")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value, {{"dayCam", 1}, {"nightCam", 1}});
  } else if (is(0x90, 3, "cameraTempSafety")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value, {{"dayCam", 1}, {"irCam", 1}});
  } else if (is(0x90, 5, "poseFlags")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value,
                          {{"panFrame", 1}, {"tiltFrame", 2}});
  } else if (is(0x90, 6, "velocityFlags")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value,
                          {{"propZoom", 1}, {"propZoomSource", 2}});
  } else if (is(0x91, 1, "validFlags")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value, {{"gnssValid", 1}});
  } else if (is(0x91, 7, "biasFilterControl")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value, {{"enable", 1}, {"force", 1}});
  } else if (is(0x91, 8, "navSimulationFlag")) {
    appendBitfieldDerived(array, deviceId, messageId, key, value, {{"simulation", 1}});
  } else if (deviceId == 0x80 && key == "targetCamMask") {
    appendBitfieldDerived(array, deviceId, messageId, key, value,
                          {{"camera0", 1},
                           {"camera1", 1},
                           {"camera2", 1},
                           {"camera3", 1},
                           {"camera4", 1},
                           {"camera5", 1},
                           {"camera6", 1},
                           {"camera7", 1}});
  }
}

void appendBitfieldDerived(DeviceMessageArray& array, uint16_t deviceId, uint16_t messageId,
                           const std::string& key, const SwAny& value,
                           const std::initializer_list<BitFieldPart>& parts) {
  const double number = value.toDouble();
  const uint64_t mask =
      (std::isfinite(number) && number > 0) ? saturatingRound<uint64_t>(number) : 0;
  uint8_t offset = 0;
  // Derived values are parameter values already: they skip the variant's conversion lookup.
  DeviceMessage derived;
  derived.device_id = deviceId;
  derived.message_id = messageId;
  for (const BitFieldPart& part : parts) {
    const uint64_t shifted = mask >> (offset % 64);
    derived.key.reserve(key.size() + 1 + part.name.size());
    derived.key.assign(key).append(".").append(part.name);
    if (part.bits <= 1) {
      derived.value = makeBoolValue((shifted & 1u) != 0);
      offset = static_cast<uint8_t>(offset + 1);
    } else {
      const uint64_t bits =
          part.bits >= 64 ? shifted : (shifted & ((uint64_t{1} << part.bits) - 1));
      derived.value = makeIntValue(static_cast<int64_t>(bits));
      offset = static_cast<uint8_t>(offset + part.bits);
    }
    array.messages.push_back(derived);
  }
}

}  // namespace detail
}  // namespace device_msg
}  // namespace mavlink_manager
