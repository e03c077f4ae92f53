// A point in time of a given clock kind, as rclcpp::Time.
#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace builtin_interfaces {
namespace msg {
// A forward declaration is enough here: the members are needed only when one of the conversion
// templates below is instantiated, and by then the message header must be included.
template <class Allocator>
struct Time_;
}  // namespace msg
}  // namespace builtin_interfaces

namespace rclcpp {

// Holds one signed nanosecond count and a clock kind. The message form carries no clock kind, so a
// steady time sent through a message comes back as ROS time unless the caller passes the kind
// again.
class Time {
 public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Time(const Time&) = default;
  Time& operator=(const Time&) = default;

  /// From a builtin_interfaces/msg/Time message (header stamps).
  template <class Allocator>
  Time(const builtin_interfaces::msg::Time_<Allocator>& msg,  // NOLINT
       rcl_clock_type_t clock_type = RCL_ROS_TIME)
      : Time(static_cast<int32_t>(msg.sec), static_cast<uint32_t>(msg.nanosec), clock_type) {}

  /// To a builtin_interfaces/msg/Time message.
  template <class Allocator>
  operator builtin_interfaces::msg::Time_<Allocator>() const {
    builtin_interfaces::msg::Time_<Allocator> msg;
    int64_t sec = ns_ / 1000000000LL;
    int64_t nsec = ns_ % 1000000000LL;
    // Division truncates toward zero but nanosec is unsigned, so a negative remainder borrows one
    // second: -1500000000 ns gives sec -1 and nsec -500000000, then sec -2 and nsec 500000000.
    if (nsec < 0) {
      nsec += 1000000000LL;
      sec -= 1;
    }
    msg.sec = static_cast<int32_t>(sec);
    msg.nanosec = static_cast<uint32_t>(nsec);
    return msg;
  }

  bool operator==(const Time& rhs) const;
  bool operator!=(const Time& rhs) const;
  bool operator<(const Time& rhs) const;
  bool operator<=(const Time& rhs) const;
  bool operator>(const Time& rhs) const;
  bool operator>=(const Time& rhs) const;
  Time operator+(const Duration& rhs) const;
  Duration operator-(const Time& rhs) const;
  Time operator-(const Duration& rhs) const;
  Time& operator+=(const Duration& rhs);
  Time& operator-=(const Duration& rhs);

  rcl_time_point_value_t nanoseconds() const { return ns_; }
  // A double holds every integer only up to 2^53, about 104 days in nanoseconds, so later times
  // lose their last digits; nanoseconds() stays exact.
  double seconds() const { return static_cast<double>(ns_) / 1e9; }
  rcl_clock_type_t get_clock_type() const { return clock_type_; }
  static Time max(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

 private:
  void check_same_clock(const Time& rhs) const;
  rcl_time_point_value_t ns_;
  rcl_clock_type_t clock_type_;
};

Time operator+(const rclcpp::Duration& lhs, const rclcpp::Time& rhs);

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
