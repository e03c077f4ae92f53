// Clocks: ROS time (system time, or simulated time from "/clock" when the node's "use_sim_time"
// is true), system time and steady time.
#ifndef RCLCPP__CLOCK_HPP_
#define RCLCPP__CLOCK_HPP_

#include <atomic>
#include <cstdint>
#include <memory>

#include "rcl/time.h"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp {

class Context;

namespace detail {
class TimeSource;
}  // namespace detail

class Clock {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Clock)

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  /// For a ROS clock following simulated time: the last "/clock" value (0 before the first).
  Time now() const;
  rcl_clock_type_t get_clock_type() const { return clock_type_; }
  /// True while this ROS clock follows simulated time; always false for other clock types.
  bool ros_time_is_active() const {
    return clock_type_ == RCL_ROS_TIME && ros_time_active_.load(std::memory_order_acquire);
  }

  /// Sleeps until `until` on this clock; false when the context shut down first.
  bool sleep_until(Time until, std::shared_ptr<Context> context = nullptr);
  bool sleep_for(Duration rel_time, std::shared_ptr<Context> context = nullptr);

 private:
  friend class detail::TimeSource;
  /// Simulated time on (with the time it starts from) or off; only for ROS clocks.
  void set_ros_time_override(bool active, int64_t nanoseconds);
  void set_ros_time(int64_t nanoseconds);

  rcl_clock_type_t clock_type_;
  std::atomic<bool> ros_time_active_{false};
  std::atomic<int64_t> ros_time_ns_{0};
};

}  // namespace rclcpp

#endif  // RCLCPP__CLOCK_HPP_
