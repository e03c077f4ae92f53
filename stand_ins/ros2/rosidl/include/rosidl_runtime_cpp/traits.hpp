#ifndef ROSIDL_RUNTIME_CPP__TRAITS_HPP_
#define ROSIDL_RUNTIME_CPP__TRAITS_HPP_

#include <type_traits>

// Compile-time facts about generated interface types; every generated header specialises these.
namespace rosidl_generator_traits {

/// C++ name of the type, e.g. "std_msgs::msg::UInt64".
template <typename T>
inline const char* data_type();

/// Interface name of the type, e.g. "std_msgs/msg/UInt64".
template <typename T>
inline const char* name();

/// The serialised size never changes (no strings, no sequences).
template <typename T>
struct has_fixed_size : std::false_type {};

/// The serialised size has an upper bound (only bounded strings and sequences).
template <typename T>
struct has_bounded_size : std::false_type {};

template <typename T>
struct is_message : std::false_type {};

template <typename T>
struct is_service : std::false_type {};

template <typename T>
struct is_service_request : std::false_type {};

template <typename T>
struct is_service_response : std::false_type {};

}  // namespace rosidl_generator_traits

#endif  // ROSIDL_RUNTIME_CPP__TRAITS_HPP_
