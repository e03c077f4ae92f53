// Type names of generated interfaces, as the generated headers provide them.
#ifndef RCLCPP__DETAIL__ROSIDL_TRAITS_HPP_
#define RCLCPP__DETAIL__ROSIDL_TRAITS_HPP_

#if __has_include(<rosidl_runtime_cpp/traits.hpp>)
#include <rosidl_runtime_cpp/traits.hpp>
#else
namespace rosidl_generator_traits
{
template<typename T>
inline const char * name();
template<typename T>
inline const char * data_type();
}  // namespace rosidl_generator_traits
#endif

#endif  // RCLCPP__DETAIL__ROSIDL_TRAITS_HPP_
