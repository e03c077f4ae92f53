// A compact text of device arrays ("dev/msg key=value ..."), so tests state in one string what a
// request published: keys in order, value types and derived bit entries.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace mavlink_manager_test {

// A number as the device sees it: a float widened to double prints with a float's digits.
inline std::string number(double v) {
  char buf[64];
  const bool fits = !std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max();
  if (fits && (std::isnan(v) || static_cast<double>(static_cast<float>(v)) == v)) {
    std::snprintf(buf, sizeof buf, "%.7g", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.16g", v);
  }
  return buf;
}

// "dev/msg key=value ..." with the value's type shown: 1.5 double, #7 integer with its double
// and text forms, i7 bare integer, T/F boolean, 'x' text. A derived entry shows ".part=".
inline std::string describe(const device_linker::msg::DeviceMessageArray& array) {
  using rcl_interfaces::msg::ParameterType;
  std::string out;
  for (const device_linker::msg::DeviceMessage& m : array.messages) {
    if (out.empty()) {
      out = std::to_string(m.device_id) + "/" + std::to_string(m.message_id);
    }
    const auto dot = m.key.find('.');
    out += " " + (dot == std::string::npos ? m.key : m.key.substr(dot)) + "=";
    const auto& v = m.value;
    switch (v.type) {
      case ParameterType::PARAMETER_DOUBLE:
        out += number(v.double_value);
        break;
      case ParameterType::PARAMETER_INTEGER: {
        const bool full = v.string_value == std::to_string(v.integer_value) &&
                          v.double_value == static_cast<double>(v.integer_value);
        out += (full ? "#" : "i") + std::to_string(v.integer_value);
        break;
      }
      case ParameterType::PARAMETER_BOOL:
        out += v.bool_value ? "T" : "F";
        break;
      case ParameterType::PARAMETER_STRING:
        out += "'" + v.string_value + "'";
        break;
      default:
        out += "?";
    }
  }
  return out;
}

inline std::vector<std::string> describeAll(
    const std::vector<device_linker::msg::DeviceMessageArray>& arrays) {
  std::vector<std::string> out;
  for (const auto& a : arrays) {
    out.push_back(describe(a));
  }
  return out;
}

}  // namespace mavlink_manager_test
