/*
 * Turns the words of a command line into options plus one group of typed device messages, and
 * turns a received message back into a printable line. parseArguments consumes leading options,
 * then one item number, and hands each remaining word to parseEntry, which stamps it with the
 * device and that item. Both report failure by an empty optional, with the reason in `error`; an
 * empty `error` means that help was asked for. Numbers go through the same two strict readers
 * everywhere, so trailing characters are refused.
 */
#include "GroundCommandArgs.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace ground_command {
namespace {

using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

constexpr std::uint32_t kDevice = 128;

// Base 10 is forced unless a 0x prefix is present, so "010" is 10 and not octal. `out` is written
// only on success.
bool readInteger(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const bool negativeHex =
      text.size() > 3 && text[0] == '-' && text[1] == '0' && (text[2] == 'x' || text[2] == 'X');
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, hex || negativeHex ? 16 : 10);
  if (errno == ERANGE || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

bool readDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  // strtod reports overflow only through errno, which it never clears itself, so a stale ERANGE
  // would reject good input.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno == ERANGE || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// 17 significant digits let a double be read back exactly: 0.1 prints as 0.10000000000000001, and
// 3.0 as 3.
std::string formatDouble(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

}  // namespace

// The device number and the default of 3 seconds are plain text here, so they must be kept in step
// with kDevice and Arguments::seconds.
const char* const kUsage =
    "usage: ground_command [--seconds S] [--input TOPIC] [--status TOPIC] [ITEM key=value...]\n"
    "  Sends one group of device 128 (ITEM: decimal or 0x hex) on the input topic and prints\n"
    "  every device value that arrives on the status topic for S seconds (default 3).\n"
    "  Values: true/false, integers (decimal or 0x), numbers, or text; force a type with\n"
    "  key:bool=, key:int=, key:double= or key:string=.\n";

std::optional<device_linker::msg::DeviceMessage> parseEntry(std::uint32_t item,
                                                            const std::string& text,
                                                            std::string& error) {
  // The first '=' splits, so the value may itself contain '=' or ':'. "a:string=b=c" gives key
  // "a", type "string" and value "b=c".
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    error = "'" + text + "' is not key=value";
    return std::nullopt;
  }
  std::string key = text.substr(0, equals);
  const std::string value = text.substr(equals + 1);
  std::string type;
  const auto colon = key.find(':');
  if (colon != std::string::npos) {
    type = key.substr(colon + 1);
    key.resize(colon);
    if (key.empty()) {
      error = "'" + text + "' has no key";
      return std::nullopt;
    }
  }
  device_linker::msg::DeviceMessage message;
  message.device_id = kDevice;
  message.message_id = item;
  message.key = key;
  ParameterValue& v = message.value;
  std::int64_t integer = 0;
  double number = 0.0;
  // Integer is tried before double because readDouble accepts "5" too. A whole number beyond 64
  // bits falls through to double, "nan" is also a double, and "key=" becomes an empty string.
  if (type.empty()) {
    if (value == "true" || value == "false") {
      type = "bool";
    } else if (readInteger(value, integer)) {
      type = "int";
    } else if (readDouble(value, number)) {
      type = "double";
    } else {
      type = "string";
    }
  }
  if (type == "bool") {
    if (value != "true" && value != "false") {
      error = "'" + value + "' is not true or false";
      return std::nullopt;
    }
    v.type = ParameterType::PARAMETER_BOOL;
    v.bool_value = value == "true";
  } else if (type == "int") {
    // With an explicit type nothing has been parsed yet, so the value is read here; an inferred
    // one is simply read again.
    if (!readInteger(value, integer)) {
      error = "'" + value + "' is not an integer";
      return std::nullopt;
    }
    v.type = ParameterType::PARAMETER_INTEGER;
    v.integer_value = integer;
  } else if (type == "double") {
    if (!readDouble(value, number)) {
      error = "'" + value + "' is not a number";
      return std::nullopt;
    }
    v.type = ParameterType::PARAMETER_DOUBLE;
    v.double_value = number;
  } else if (type == "string") {
    v.type = ParameterType::PARAMETER_STRING;
    v.string_value = value;
  } else {
    error = "unknown type '" + type + "' (bool, int, double or string)";
    return std::nullopt;
  }
  return message;
}

std::optional<Arguments> parseArguments(const std::vector<std::string>& args, std::string& error) {
  Arguments out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--seconds" || a == "--input" || a == "--status") {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return std::nullopt;
      }
      const std::string& v = args[++i];
      if (a == "--seconds") {
        // strtod accepts "inf" and "nan", and nan passes the `< 0` test, hence isfinite. Zero is
        // allowed.
        if (!readDouble(v, out.seconds) || !std::isfinite(out.seconds) || out.seconds < 0) {
          error = "--seconds needs a number of seconds, not '" + v + "'";
          return std::nullopt;
        }
      } else if (a == "--input") {
        out.inputTopic = v;
      } else {
        out.statusTopic = v;
      }
    } else if (a == "-h" || a == "--help") {
      error.clear();
      return std::nullopt;
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return std::nullopt;
    } else {
      break;
    }
  }
  if (i == args.size()) return out;
  std::int64_t item = 0;
  // The range is checked in 64 bits before narrowing; otherwise 0x100000000 would become item 0.
  if (!readInteger(args[i], item) || item < 0 || item > 0xFFFFFFFFll) {
    error = "'" + args[i] + "' is not an item number";
    return std::nullopt;
  }
  out.item = static_cast<std::uint32_t>(item);
  // Options are no longer recognised after the item: a later "--seconds" is taken as an entry and
  // refused. One bad entry discards the whole group.
  for (++i; i < args.size(); ++i) {
    auto entry = parseEntry(*out.item, args[i], error);
    if (!entry) return std::nullopt;
    out.group.push_back(std::move(*entry));
  }
  return out;
}

std::string describe(const device_linker::msg::DeviceMessage& message) {
  char head[64];
  std::snprintf(head, sizeof head, "%u 0x%02X ", message.device_id, message.message_id);
  std::string line = head + message.key + " = ";
  const ParameterValue& v = message.value;
  switch (v.type) {
    case ParameterType::PARAMETER_BOOL:
      line += v.bool_value ? "true" : "false";
      break;
    case ParameterType::PARAMETER_INTEGER:
      line += std::to_string(v.integer_value);
      break;
    case ParameterType::PARAMETER_DOUBLE:
      line += formatDouble(v.double_value);
      break;
    case ParameterType::PARAMETER_STRING:
      line += "\"" + v.string_value + "\"";
      break;
    // Other types, such as arrays or an unset value, show only their type number.
    default:
      line += "(type " + std::to_string(v.type) + ")";
      break;
  }
  return line;
}

}  // namespace ground_command
