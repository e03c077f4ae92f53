#pragma once

// Conversions between device values (ParameterValue), rule-file JSON and script values, and the
// small text helpers the rule parsers share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SwJsonValue.h"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "task_engine/js/js_backend.hpp"

namespace task_engine::utils {

using ParameterValue = rcl_interfaces::msg::ParameterValue;

namespace param {

// bool, integer and double as numbers; a string only when strtod reads all of it (leading
// blanks allowed). Other types: false, `out` untouched.
bool pvToDouble(const ParameterValue& value, double& out);

// bool, integer, double and string as script values; any other type gives the number 0.
js::JsValue pvToJsValue(const ParameterValue& value);

// A script result as a device value: a number as a double (also when integral), a boolean, a
// string; null and undefined as the double 0.0.
ParameterValue jsValueToPv(const js::JsValue& value);

// A bloc or class id: an integer or double (truncated) of 0..255, or a decimal or hexadecimal
// text ("0x1F", "1F", "10"); anything else gives none.
std::optional<std::uint8_t> pvToUint8(const ParameterValue& value);

}  // namespace param

namespace type_resolution {

ParameterValue createParameterValueFromNumber(double value, const std::string& typeName);
ParameterValue createParameterValueFromBool(bool value, const std::string& typeName);

// Constant values of output templates: Bool, Integer (low 32 bits, signed), Double (integral
// values as Integer), String; null, objects and arrays give the double 0.0.
ParameterValue jsonValueToParamValue(const SwJsonValue& value);

// "param:NAME" (blanks allowed around NAME) names a parameter of a ref.
bool extractParamReference(const SwJsonValue& value, std::string& name);

// Every "param:NAME" token of an expression text, in order, duplicates kept.
std::vector<std::string> findParamReferences(const std::string& text);

}  // namespace type_resolution

namespace file {

std::optional<std::string> readFileUtf8(const std::string& path);

// The whole content of a regular file of at most `maxBytes` bytes. Anything else (missing,
// unreadable, a directory, FIFO or device, a larger file) gives none and the reason in `error`;
// nothing but a regular file is ever opened.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string& error);

}  // namespace file

namespace string {

// Without leading and trailing space, tab, CR and LF.
std::string trim(const std::string& text);

}  // namespace string

namespace detail {

// strtod in the C locale; returns how many characters were read (0: none).
std::size_t strtodC(const char* text, double& out);

// The integer part of `value` reduced modulo 2^64 (NaN and infinities give 0): the rule file's
// "low bits of the truncated number" readings without undefined conversions.
std::uint64_t truncatedBits(double value);

// A JSON integer's bits, or a double's truncated bits; other types give 0.
std::uint64_t jsonNumberBits(const SwJsonValue& value);

// The printf "%f" form (six decimals).
std::string fixed6(double value);

// The text of a JSON number in a rule file: an integer in decimal, a double in "%f" form.
std::string jsonNumberText(const SwJsonValue& value);

}  // namespace detail

}  // namespace task_engine::utils
