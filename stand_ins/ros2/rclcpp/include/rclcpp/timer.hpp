// Wall timers, as rclcpp::TimerBase / rclcpp::WallTimer.
#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

// Time-keeping half of a timer; what runs on expiry is left to execute_callback(). Its work goes
// through has_work(), take_work() and execute_work(), while cancel() and reset() may come from
// other threads.
class TimerBase : public detail::ExecutableEntity {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(TimerBase)

  /// Throws std::invalid_argument for a negative period.
  TimerBase(Clock::SharedPtr clock, std::chrono::nanoseconds period,
            rclcpp::Context::SharedPtr context);
  ~TimerBase() override = default;

  /// Stops the timer until reset(). Callable from any thread.
  void cancel();
  bool is_canceled() const;
  /// Re-arms the timer one period from now and wakes its executor. Callable from any thread.
  void reset();
  /// Advances the timer to its next period; false when it is cancelled.
  bool call();
  virtual void execute_callback() = 0;
  bool is_ready() const;
  std::chrono::nanoseconds time_until_trigger() const;
  bool is_steady() const { return clock_->get_clock_type() == RCL_STEADY_TIME; }
  Clock::SharedPtr get_clock() { return clock_; }
  // Returns the previous state in one atomic step, so of several callers passing true at once,
  // just the one that gets false back has claimed the timer.
  bool exchange_in_use_by_wait_set_state(bool in_use_state) {
    return in_use_.exchange(in_use_state);
  }

  Kind entity_kind() const override { return Kind::Timer; }
  bool has_work(std::chrono::steady_clock::time_point now) override;
  bool take_work(detail::Work& work) override;
  void execute_work(detail::Work& work) override;
  std::chrono::steady_clock::time_point next_due() const override;

 private:
  Clock::SharedPtr clock_;
  std::chrono::nanoseconds period_;
  // Mutable so that const queries can lock it.
  mutable std::mutex mutex_;
  bool canceled_ = false;
  std::chrono::steady_clock::time_point next_call_;
  std::atomic<bool> in_use_{false};
};

template <typename FunctorT>
class GenericTimer : public TimerBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer)

  GenericTimer(Clock::SharedPtr clock, std::chrono::nanoseconds period, FunctorT&& callback,
               rclcpp::Context::SharedPtr context)
      : TimerBase(std::move(clock), period, std::move(context)),
        callback_(std::forward<FunctorT>(callback)) {}

  void execute_callback() override {
    // The form taking the timer is tried first, so a callable that accepts both gets *this and
    // can, for instance, cancel its own timer. The choice is made at compile time.
    if constexpr (std::is_invocable_v<FunctorT&, TimerBase&>) {
      callback_(*this);
    } else {
      static_assert(std::is_invocable_v<FunctorT&>,
                    "timer callback must take no argument or a TimerBase &");
      callback_();
    }
  }

 protected:
  // Called as an lvalue, so the same stored object runs each time and keeps its state between
  // calls. If FunctorT is an lvalue reference type, this is a reference and the caller must keep
  // the callable alive.
  FunctorT callback_;
};

// Creates its own steady clock, so changes to the system time do not shift the period.
template <typename FunctorT>
class WallTimer : public GenericTimer<FunctorT> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(WallTimer)

  WallTimer(std::chrono::nanoseconds period, FunctorT&& callback,
            rclcpp::Context::SharedPtr context)
      : GenericTimer<FunctorT>(std::make_shared<Clock>(RCL_STEADY_TIME), period,
                               std::forward<FunctorT>(callback), std::move(context)) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
