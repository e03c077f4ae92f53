// Type names of generated interfaces, as the generated headers provide them.
#ifndef RCLCPP__DETAIL__ROSIDL_TRAITS_HPP_
#define RCLCPP__DETAIL__ROSIDL_TRAITS_HPP_

#include "rosidl_runtime_cpp/traits.hpp"

#endif  // RCLCPP__DETAIL__ROSIDL_TRAITS_HPP_
