// A signed span of time in nanoseconds, as rclcpp::Duration.
#ifndef RCLCPP__DURATION_HPP_
#define RCLCPP__DURATION_HPP_

#include <chrono>
#include <cstdint>

#include "rcl/time.h"
#include "rmw/types.h"

namespace rclcpp {

class Duration {
 public:
  Duration(int32_t seconds, uint32_t nanoseconds);
  // Implicit like the stock class, so chrono literals convert.
  Duration(std::chrono::nanoseconds nanoseconds);  // NOLINT
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period>& duration)  // NOLINT
      : Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}
  Duration(const Duration&) = default;
  Duration& operator=(const Duration&) = default;

  static Duration from_seconds(double seconds);
  static Duration from_nanoseconds(rcl_duration_value_t nanoseconds);
  static Duration max();

  bool operator==(const Duration& rhs) const { return ns_ == rhs.ns_; }
  bool operator!=(const Duration& rhs) const { return ns_ != rhs.ns_; }
  bool operator<(const Duration& rhs) const { return ns_ < rhs.ns_; }
  bool operator<=(const Duration& rhs) const { return ns_ <= rhs.ns_; }
  bool operator>(const Duration& rhs) const { return ns_ > rhs.ns_; }
  bool operator>=(const Duration& rhs) const { return ns_ >= rhs.ns_; }
  Duration operator+(const Duration& rhs) const;
  Duration operator-(const Duration& rhs) const;
  Duration operator*(double scale) const;
  Duration& operator+=(const Duration& rhs);
  Duration& operator-=(const Duration& rhs);

  rcl_duration_value_t nanoseconds() const { return ns_; }
  double seconds() const { return static_cast<double>(ns_) / 1e9; }
  rmw_time_t to_rmw_time() const;

  template <class DurationT>
  DurationT to_chrono() const {
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(ns_));
  }

 private:
  Duration() = default;
  rcl_duration_value_t ns_ = 0;
};

}  // namespace rclcpp

#endif  // RCLCPP__DURATION_HPP_
