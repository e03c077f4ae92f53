// Parameter values, as rclcpp::ParameterValue.
#ifndef RCLCPP__PARAMETER_VALUE_HPP_
#define RCLCPP__PARAMETER_VALUE_HPP_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace rclcpp {

// The enumerators take their numbers from the message constants, so get_type can cast the raw type
// field of a message without a lookup table.
enum ParameterType : uint8_t {
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

/// "bool", "integer", ..., "not set".
std::string to_string(ParameterType type);
// Needed as a separate overload: without it an unscoped enum on a uint8_t would be streamed as a
// number or character rather than as its name.
std::ostream& operator<<(std::ostream& os, ParameterType type);

/// Reading a value as another type than it holds.
class ParameterTypeException : public std::runtime_error {
 public:
  // Both names go through to_string, so reading an integer value as a bool gives "expected [bool]
  // got [integer]".
  ParameterTypeException(ParameterType expected, ParameterType actual)
      : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) +
                           "]") {}
};

// Wraps one message in which the type field says which of the value fields is meaningful. Every
// typed read passes through check, so a field that does not match the type is never returned.
class ParameterValue {
 public:
  ParameterValue();
  explicit ParameterValue(const rcl_interfaces::msg::ParameterValue& value);
  explicit ParameterValue(const bool bool_value);
  // With separate int and int64_t overloads a plain literal such as 42 matches exactly. Without
  // this one the call would be ambiguous between the bool, int64_t, float and double overloads.
  explicit ParameterValue(const int int_value);
  explicit ParameterValue(const int64_t int_value);
  explicit ParameterValue(const float double_value);
  explicit ParameterValue(const double double_value);
  explicit ParameterValue(const std::string& string_value);
  // Without this overload a string literal would pick the bool constructor, because the built-in
  // pointer-to-bool conversion ranks above the conversion to std::string.
  explicit ParameterValue(const char* string_value);
  explicit ParameterValue(const std::vector<uint8_t>& byte_array_value);
  explicit ParameterValue(const std::vector<bool>& bool_array_value);
  explicit ParameterValue(const std::vector<int>& int_array_value);
  explicit ParameterValue(const std::vector<int64_t>& int_array_value);
  explicit ParameterValue(const std::vector<float>& double_array_value);
  explicit ParameterValue(const std::vector<double>& double_array_value);
  explicit ParameterValue(const std::vector<std::string>& string_array_value);

  // The cast is unchecked. A type number that matches no enumerator is passed through as it is,
  // and every typed get then throws.
  ParameterType get_type() const { return static_cast<ParameterType>(value_.type); }
  rcl_interfaces::msg::ParameterValue to_value_msg() const { return value_; }

  bool operator==(const ParameterValue& rhs) const;
  bool operator!=(const ParameterValue& rhs) const { return !(*this == rhs); }

  // The casts to const references make decltype(auto) return a reference into value_, not a copy.
  // It is valid only while this object lives, so copy the result when reading from a temporary.
  template <ParameterType type>
  decltype(auto) get() const {
    check(type);
    if constexpr (type == PARAMETER_BOOL) {
      return static_cast<const bool&>(value_.bool_value);
    } else if constexpr (type == PARAMETER_INTEGER) {
      return static_cast<const int64_t&>(value_.integer_value);
    } else if constexpr (type == PARAMETER_DOUBLE) {
      return static_cast<const double&>(value_.double_value);
    } else if constexpr (type == PARAMETER_STRING) {
      return static_cast<const std::string&>(value_.string_value);
    } else if constexpr (type == PARAMETER_BYTE_ARRAY) {
      return static_cast<const std::vector<uint8_t>&>(value_.byte_array_value);
    } else if constexpr (type == PARAMETER_BOOL_ARRAY) {
      return static_cast<const std::vector<bool>&>(value_.bool_array_value);
    } else if constexpr (type == PARAMETER_INTEGER_ARRAY) {
      return static_cast<const std::vector<int64_t>&>(value_.integer_array_value);
    } else if constexpr (type == PARAMETER_DOUBLE_ARRAY) {
      return static_cast<const std::vector<double>&>(value_.double_array_value);
    } else if constexpr (type == PARAMETER_STRING_ARRAY) {
      return static_cast<const std::vector<std::string>&>(value_.string_array_value);
    } else {
      // Reached for PARAMETER_NOT_SET, which has no field to return. It throws even when check has
      // passed, and the return type is then void.
      throw ParameterTypeException(type, get_type());
    }
  }

  // Maps a C++ type to a parameter type and forwards to the overload above. Types stored as they
  // are come back by reference, converted ones by value.
  template <typename T>
  decltype(auto) get() const {
    using U = std::decay_t<T>;
    // Must precede the integral branch, since std::is_integral_v<bool> is true and a bool would
    // otherwise be read as an integer.
    if constexpr (std::is_same_v<U, bool>) {
      return get<PARAMETER_BOOL>();
    } else if constexpr (std::is_integral_v<U>) {
      // Narrowing is not range-checked: get<uint8_t>() on 300 returns 44.
      return static_cast<U>(get<PARAMETER_INTEGER>());
    } else if constexpr (std::is_floating_point_v<U>) {
      // Only the floating-point width is converted. An integer value read as double still throws
      // in check.
      return static_cast<U>(get<PARAMETER_DOUBLE>());
    } else if constexpr (std::is_convertible_v<U, std::string>) {
      // Also accepts const char* as T, but the result is a std::string reference in that case too.
      return get<PARAMETER_STRING>();
    } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
      return get<PARAMETER_BYTE_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<bool>>) {
      return get<PARAMETER_BOOL_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<int64_t>>) {
      return get<PARAMETER_INTEGER_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<int>>) {
      // The message holds only 64-bit integers, so a new vector is built, each element narrowed
      // without a range check.
      const auto& v = get<PARAMETER_INTEGER_ARRAY>();
      return std::vector<int>(v.begin(), v.end());
    } else if constexpr (std::is_same_v<U, std::vector<double>>) {
      return get<PARAMETER_DOUBLE_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<float>>) {
      const auto& v = get<PARAMETER_DOUBLE_ARRAY>();
      return std::vector<float>(v.begin(), v.end());
    } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
      return get<PARAMETER_STRING_ARRAY>();
    } else if constexpr (std::is_same_v<U, ParameterValue>) {
      // Skips check, so it works for every held type, including not set.
      return static_cast<const ParameterValue&>(*this);
    } else {
      // The condition depends on T, so it fires only when an unsupported type is instantiated;
      // bool has already been handled, which makes it false here.
      static_assert(std::is_same_v<U, bool>, "type not supported by ParameterValue::get");
    }
  }

 private:
  void check(ParameterType expected) const {
    if (get_type() != expected) {
      throw ParameterTypeException(expected, get_type());
    }
  }
  rcl_interfaces::msg::ParameterValue value_;
};

/// The value in the stock text form: "true", "42", "1.500000", "[1, 2]", "[0x1, 0xff]"...
std::string to_string(const ParameterValue& type);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_VALUE_HPP_
