/*
 * Reads operator command values as text, numbers, flags, ids and camera masks. The value functions
 * are lenient: they wrap the value in a SwAny and take its conversion. strictInt instead goes by
 * the value's type tag and refuses whatever is not a whole int, while extractTargetCamMask builds
 * its bits from the lenient readings.
 */
#include "CommandValues.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "SwAny.h"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace ground_control {
namespace {

SwAny wrap(const rcl_interfaces::msg::ParameterValue& value) {
  // Repeated on each call, so no caller depends on the registration having been done earlier.
  node_utility::registerParameterValueSwAny();
  return SwAny::from(value);
}

constexpr char kMaskKey[] = "targetcammask";
constexpr char kCameraKeyPrefix[] = "targetcammask.camera";

}  // namespace

SwString valueText(const rcl_interfaces::msg::ParameterValue& value) {
  return wrap(value).toString();
}
bool valueBool(const rcl_interfaces::msg::ParameterValue& value) {
  return wrap(value).toBool();
}
int valueInt(const rcl_interfaces::msg::ParameterValue& value) {
  return wrap(value).toInt();
}
int valueInt(const rcl_interfaces::msg::ParameterValue& value, bool* ok) {
  return wrap(value).toInt(ok);
}
double valueDouble(const rcl_interfaces::msg::ParameterValue& value) {
  return wrap(value).toDouble();
}
float valueFloat(const rcl_interfaces::msg::ParameterValue& value) {
  return wrap(value).toFloat();
}

// For example, "1e2" gives 100, while "1.5", "0x10" and a bool give nothing.
std::optional<int> strictInt(const rcl_interfaces::msg::ParameterValue& value) {
  using rcl_interfaces::msg::ParameterType;
  constexpr double kMin = std::numeric_limits<int>::min();
  constexpr double kMax = std::numeric_limits<int>::max();
  double number = 0.0;
  switch (value.type) {
    case ParameterType::PARAMETER_INTEGER:
      if (value.integer_value < std::numeric_limits<int>::min() ||
          value.integer_value > std::numeric_limits<int>::max()) {
        return std::nullopt;
      }
      return static_cast<int>(value.integer_value);
    case ParameterType::PARAMETER_DOUBLE:
      number = value.double_value;
      break;
    case ParameterType::PARAMETER_STRING: {
      const SwString text = SwString(value.string_value).trimmed();
      if (text.empty()) return std::nullopt;
      // Decimal notation only: no hexadecimal, no "inf" or "nan".
      for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.' &&
            c != 'e' && c != 'E') {
          return std::nullopt;
        }
      }
      // strtod sets errno only on an error, so an ERANGE left by an earlier call would otherwise
      // refuse a good text.
      errno = 0;
      char* end = nullptr;
      number = std::strtod(text.c_str(), &end);
      // The end check refuses texts that pass the character filter but are not one number: in
      // "1-2" strtod stops at the minus sign.
      if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  // Must precede the cast, since converting a double outside the int range is undefined.
  if (!std::isfinite(number) || std::trunc(number) != number || number < kMin || number > kMax)
    return std::nullopt;
  return static_cast<int>(number);
}

// Example: "targetcammask" 5 with a true "targetcammask.camera1" gives 5 | 2 = 7.
std::optional<std::uint32_t> extractTargetCamMask(
    const std::vector<device_linker::msg::DeviceMessage>& group) {
  std::uint32_t mask = 0;
  const SwString cameraPrefix(kCameraKeyPrefix);
  for (const auto& message : group) {
    const SwString key = SwString(message.key).toLower();
    if (key == kMaskKey) {
      const int v = valueInt(message.value);
      // The value is a signed int, so bit 31 can only come from a camera31 flag.
      if (v > 0) mask |= static_cast<std::uint32_t>(v);
    } else if (key.startsWith(cameraPrefix)) {
      const SwString rest = key.mid(static_cast<int>(cameraPrefix.size()));
      if (rest.isEmpty()) continue;  // no index; toInt would only complain
      bool ok = false;
      const int n = rest.toInt(&ok);
      // The range check also protects the shift, which is undefined for a negative n or for 32 and
      // above.
      if (ok && n >= 0 && n <= 31 && valueBool(message.value)) mask |= 1u << n;
    }
  }
  if (mask == 0) return std::nullopt;
  return mask;
}

}  // namespace ground_control
