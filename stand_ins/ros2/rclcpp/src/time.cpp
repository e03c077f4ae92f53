#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

// ---- Duration --------------------------------------------------------------------------------

Duration::Duration(int32_t seconds, uint32_t nanoseconds)
    : ns_(static_cast<int64_t>(seconds) * 1000000000LL + static_cast<int64_t>(nanoseconds)) {}

Duration::Duration(std::chrono::nanoseconds nanoseconds) : ns_(nanoseconds.count()) {}

Duration Duration::from_seconds(double seconds) {
  Duration d;
  d.ns_ = static_cast<int64_t>(std::llround(seconds * 1e9));
  return d;
}

Duration Duration::from_nanoseconds(rcl_duration_value_t nanoseconds) {
  Duration d;
  d.ns_ = nanoseconds;
  return d;
}

Duration Duration::max() {
  return Duration(std::numeric_limits<int32_t>::max(), 999999999u);
}

namespace {
int64_t checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    throw std::overflow_error("addition leads to int64_t overflow");
  }
  return r;
}
int64_t checked_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    throw std::overflow_error("subtraction leads to int64_t overflow");
  }
  return r;
}
}  // namespace

Duration Duration::operator+(const Duration& rhs) const {
  return from_nanoseconds(checked_add(ns_, rhs.ns_));
}

Duration Duration::operator-(const Duration& rhs) const {
  return from_nanoseconds(checked_sub(ns_, rhs.ns_));
}

Duration Duration::operator*(double scale) const {
  if (!std::isfinite(scale)) {
    throw std::runtime_error("abnormal scale in rclcpp::Duration");
  }
  long double r = static_cast<long double>(ns_) * scale;
  if (r > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
      r < static_cast<long double>(std::numeric_limits<int64_t>::min())) {
    throw std::overflow_error("duration scaling leads to int64_t overflow");
  }
  return from_nanoseconds(static_cast<int64_t>(r));
}

Duration& Duration::operator+=(const Duration& rhs) {
  *this = *this + rhs;
  return *this;
}

Duration& Duration::operator-=(const Duration& rhs) {
  *this = *this - rhs;
  return *this;
}

rmw_time_t Duration::to_rmw_time() const {
  if (ns_ < 0) {
    throw std::runtime_error("rmw_time_t cannot be negative");
  }
  rmw_time_t t;
  t.sec = static_cast<uint64_t>(ns_ / 1000000000LL);
  t.nsec = static_cast<uint64_t>(ns_ % 1000000000LL);
  return t;
}

// ---- Time ------------------------------------------------------------------------------------

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
    : ns_(static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds), clock_type_(clock_type) {
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
    : ns_(nanoseconds), clock_type_(clock_type) {
  if (nanoseconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

void Time::check_same_clock(const Time& rhs) const {
  if (clock_type_ != rhs.clock_type_) {
    throw std::runtime_error("can't compare times with different time sources");
  }
}

bool Time::operator==(const Time& rhs) const {
  check_same_clock(rhs);
  return ns_ == rhs.ns_;
}
bool Time::operator!=(const Time& rhs) const {
  return !(*this == rhs);
}
bool Time::operator<(const Time& rhs) const {
  check_same_clock(rhs);
  return ns_ < rhs.ns_;
}
bool Time::operator<=(const Time& rhs) const {
  check_same_clock(rhs);
  return ns_ <= rhs.ns_;
}
bool Time::operator>(const Time& rhs) const {
  check_same_clock(rhs);
  return ns_ > rhs.ns_;
}
bool Time::operator>=(const Time& rhs) const {
  check_same_clock(rhs);
  return ns_ >= rhs.ns_;
}

Time Time::operator+(const Duration& rhs) const {
  return Time(checked_add(ns_, rhs.nanoseconds()), clock_type_);
}

Duration Time::operator-(const Time& rhs) const {
  if (clock_type_ != rhs.clock_type_) {
    throw std::runtime_error("can't subtract times with different time sources");
  }
  return Duration::from_nanoseconds(checked_sub(ns_, rhs.ns_));
}

Time Time::operator-(const Duration& rhs) const {
  return Time(checked_sub(ns_, rhs.nanoseconds()), clock_type_);
}

Time& Time::operator+=(const Duration& rhs) {
  *this = *this + rhs;
  return *this;
}

Time& Time::operator-=(const Duration& rhs) {
  *this = *this - rhs;
  return *this;
}

Time Time::max(rcl_clock_type_t clock_type) {
  return Time(std::numeric_limits<int32_t>::max(), 999999999u, clock_type);
}

Time operator+(const rclcpp::Duration& lhs, const rclcpp::Time& rhs) {
  return rhs + lhs;
}

// ---- Clock -----------------------------------------------------------------------------------

Clock::Clock(rcl_clock_type_t clock_type) : clock_type_(clock_type) {}

Time Clock::now() const {
  if (ros_time_is_active()) {
    return Time(ros_time_ns_.load(std::memory_order_acquire), clock_type_);
  }
  int64_t ns;
  if (clock_type_ == RCL_STEADY_TIME) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
  } else {
    // ROS time without a simulated clock is system time.
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return Time(ns, clock_type_);
}

void Clock::set_ros_time_override(bool active, int64_t nanoseconds) {
  ros_time_ns_.store(nanoseconds, std::memory_order_release);
  ros_time_active_.store(active, std::memory_order_release);
}

void Clock::set_ros_time(int64_t nanoseconds) {
  ros_time_ns_.store(nanoseconds, std::memory_order_release);
}

bool Clock::sleep_until(Time until, std::shared_ptr<Context> context) {
  if (!context) {
    context = contexts::get_global_default_context();
  }
  if (until.get_clock_type() != clock_type_) {
    throw std::runtime_error("until's clock type does not match this clock's type");
  }
  while (context->is_valid()) {
    Duration left = until - now();
    if (left.nanoseconds() <= 0) {
      return true;
    }
    context->sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left.nanoseconds(), 100000000)));
  }
  return false;
}

bool Clock::sleep_for(Duration rel_time, std::shared_ptr<Context> context) {
  return sleep_until(now() + rel_time, context);
}

}  // namespace rclcpp
