#include <ios>
#include <sstream>

#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

std::string to_string(ParameterType type) {
  switch (type) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return "bool";
    case PARAMETER_INTEGER:
      return "integer";
    case PARAMETER_DOUBLE:
      return "double";
    case PARAMETER_STRING:
      return "string";
    case PARAMETER_BYTE_ARRAY:
      return "byte_array";
    case PARAMETER_BOOL_ARRAY:
      return "bool_array";
    case PARAMETER_INTEGER_ARRAY:
      return "integer_array";
    case PARAMETER_DOUBLE_ARRAY:
      return "double_array";
    case PARAMETER_STRING_ARRAY:
      return "string_array";
  }
  return "unknown type";
}

std::ostream& operator<<(std::ostream& os, ParameterType type) {
  return os << rclcpp::to_string(type);
}

ParameterValue::ParameterValue() {
  value_.type = PARAMETER_NOT_SET;
}

ParameterValue::ParameterValue(const rcl_interfaces::msg::ParameterValue& value) : value_(value) {
  if (value.type > PARAMETER_STRING_ARRAY) {
    throw std::runtime_error("Unknown value type: " + std::to_string(value.type));
  }
}

ParameterValue::ParameterValue(const bool bool_value) {
  value_.bool_value = bool_value;
  value_.type = PARAMETER_BOOL;
}
ParameterValue::ParameterValue(const int int_value)
    : ParameterValue(static_cast<int64_t>(int_value)) {}
ParameterValue::ParameterValue(const int64_t int_value) {
  value_.integer_value = int_value;
  value_.type = PARAMETER_INTEGER;
}
ParameterValue::ParameterValue(const float double_value)
    : ParameterValue(static_cast<double>(double_value)) {}
ParameterValue::ParameterValue(const double double_value) {
  value_.double_value = double_value;
  value_.type = PARAMETER_DOUBLE;
}
ParameterValue::ParameterValue(const std::string& string_value) {
  value_.string_value = string_value;
  value_.type = PARAMETER_STRING;
}
ParameterValue::ParameterValue(const char* string_value)
    : ParameterValue(std::string(string_value)) {}
ParameterValue::ParameterValue(const std::vector<uint8_t>& byte_array_value) {
  value_.byte_array_value = byte_array_value;
  value_.type = PARAMETER_BYTE_ARRAY;
}
ParameterValue::ParameterValue(const std::vector<bool>& bool_array_value) {
  value_.bool_array_value = bool_array_value;
  value_.type = PARAMETER_BOOL_ARRAY;
}
ParameterValue::ParameterValue(const std::vector<int>& int_array_value) {
  value_.integer_array_value.assign(int_array_value.begin(), int_array_value.end());
  value_.type = PARAMETER_INTEGER_ARRAY;
}
ParameterValue::ParameterValue(const std::vector<int64_t>& int_array_value) {
  value_.integer_array_value = int_array_value;
  value_.type = PARAMETER_INTEGER_ARRAY;
}
ParameterValue::ParameterValue(const std::vector<float>& double_array_value) {
  value_.double_array_value.assign(double_array_value.begin(), double_array_value.end());
  value_.type = PARAMETER_DOUBLE_ARRAY;
}
ParameterValue::ParameterValue(const std::vector<double>& double_array_value) {
  value_.double_array_value = double_array_value;
  value_.type = PARAMETER_DOUBLE_ARRAY;
}
ParameterValue::ParameterValue(const std::vector<std::string>& string_array_value) {
  value_.string_array_value = string_array_value;
  value_.type = PARAMETER_STRING_ARRAY;
}

bool ParameterValue::operator==(const ParameterValue& rhs) const {
  return value_ == rhs.value_;
}

namespace {
// "[a, b]" with the stream flags of the element kind (hex with 0x for bytes, words for bools).
template <typename T, typename PrintT = T>
std::string array_text(const std::vector<T>& values, std::ios::fmtflags flags = std::ios::dec) {
  std::ostringstream out;
  out.setf(flags, std::ios::basefield | std::ios::boolalpha);
  out << std::showbase << "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) {
      out << ", ";
    }
    out << static_cast<PrintT>(values[i]);
  }
  out << "]";
  return out.str();
}
}  // namespace

std::string to_string(const ParameterValue& value) {
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE:
      return std::to_string(value.get<double>());
    case PARAMETER_STRING:
      return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      return array_text<uint8_t, int>(value.get<std::vector<uint8_t>>(), std::ios::hex);
    case PARAMETER_BOOL_ARRAY:
      return array_text<bool>(value.get<std::vector<bool>>(), std::ios::boolalpha);
    case PARAMETER_INTEGER_ARRAY:
      return array_text<int64_t>(value.get<std::vector<int64_t>>());
    case PARAMETER_DOUBLE_ARRAY:
      return array_text<double>(value.get<std::vector<double>>());
    case PARAMETER_STRING_ARRAY:
      return array_text<std::string>(value.get<std::vector<std::string>>());
  }
  return "unknown type";
}

// ---- Parameter -------------------------------------------------------------------------------

Parameter::Parameter() = default;

Parameter::Parameter(const std::string& name) : name_(name) {}

Parameter::Parameter(const std::string& name, const ParameterValue& value)
    : name_(name), value_(value) {}

bool Parameter::operator==(const Parameter& rhs) const {
  return name_ == rhs.name_ && value_ == rhs.value_;
}

Parameter Parameter::from_parameter_msg(const rcl_interfaces::msg::Parameter& parameter) {
  return Parameter(parameter.name, ParameterValue(parameter.value));
}

rcl_interfaces::msg::Parameter Parameter::to_parameter_msg() const {
  rcl_interfaces::msg::Parameter msg;
  msg.name = name_;
  msg.value = value_.to_value_msg();
  return msg;
}

std::string _to_json_dict_entry(const Parameter& param) {
  std::ostringstream out;
  out << "\"" << param.get_name() << "\": {\"type\": \"" << param.get_type_name()
      << "\", \"value\": \"" << param.value_to_string() << "\"}";
  return out.str();
}

std::ostream& operator<<(std::ostream& os, const rclcpp::Parameter& pv) {
  return os << "{" << _to_json_dict_entry(pv) << "}";
}

std::ostream& operator<<(std::ostream& os, const std::vector<Parameter>& parameters) {
  os << "{";
  for (size_t i = 0; i < parameters.size(); ++i) {
    os << (i ? ", " : "") << _to_json_dict_entry(parameters[i]);
  }
  return os << "}";
}

}  // namespace rclcpp
