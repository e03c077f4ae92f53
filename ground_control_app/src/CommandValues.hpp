#pragma once
// Reading the values of operator commands. A value is an rcl_interfaces ParameterValue read
// through the SwAny conversions the node base library registers, so every handler reads
// "true", 1 and 1.0 the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SwString.h"
#include "device_linker/msg/device_message.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace ground_control {

SwString valueText(const rcl_interfaces::msg::ParameterValue& value);
bool valueBool(const rcl_interfaces::msg::ParameterValue& value);
int valueInt(const rcl_interfaces::msg::ParameterValue& value);
// The same, telling whether a conversion ran.
int valueInt(const rcl_interfaces::msg::ParameterValue& value, bool* ok);
double valueDouble(const rcl_interfaces::msg::ParameterValue& value);
float valueFloat(const rcl_interfaces::msg::ParameterValue& value);

// An id read strictly: an integer, a double without fraction, or a text spelling one (blanks
// around it allowed, "1.0" too), within the int range. A word, a bool, a fraction, NaN or an
// empty text is no id (the lenient readings above make "left" a 0).
std::optional<int> strictInt(const rcl_interfaces::msg::ParameterValue& value);

// The cameras a command names: "targetcammask" (values above 0 OR-ed in) and
// "targetcammask.camera<N>" flags (N 0..31, set when true), keys in any letter case. Absent when
// no bit is set.
std::optional<std::uint32_t> extractTargetCamMask(
    const std::vector<device_linker::msg::DeviceMessage>& group);

}  // namespace ground_control
