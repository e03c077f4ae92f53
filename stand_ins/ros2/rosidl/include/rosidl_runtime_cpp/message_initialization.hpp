#ifndef ROSIDL_RUNTIME_CPP__MESSAGE_INITIALIZATION_HPP_
#define ROSIDL_RUNTIME_CPP__MESSAGE_INITIALIZATION_HPP_

namespace rosidl_runtime_cpp {

/// How a generated message constructor fills its fields.
enum class MessageInitialization {
  /// Default values where the interface gives one, zero everywhere else.
  ALL,
  /// Leave primitive fields uninitialised.
  SKIP,
  /// Zero every field, ignoring the interface's default values.
  ZERO,
  /// Only the fields with a default value in the interface are set.
  DEFAULTS_ONLY,
};

}  // namespace rosidl_runtime_cpp

#endif  // ROSIDL_RUNTIME_CPP__MESSAGE_INITIALIZATION_HPP_
