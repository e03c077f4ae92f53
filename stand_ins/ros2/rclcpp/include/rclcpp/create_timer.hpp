/*
 * Creates steady-clock timers: it checks the period, converts it to nanoseconds, builds the timer
 * on the node's context and registers it in the given group.
 */
#ifndef RCLCPP__CREATE_TIMER_HPP_
#define RCLCPP__CREATE_TIMER_HPP_

#include <chrono>
#include <memory>
#include <utility>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp {

/// A steady-clock timer; a period that does not fit in nanoseconds throws std::invalid_argument.
template <typename DurationRepT, typename DurationT, typename CallbackT>
typename rclcpp::WallTimer<CallbackT>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
    rclcpp::CallbackGroup::SharedPtr group, node_interfaces::NodeBaseInterface* node_base,
    node_interfaces::NodeTimersInterface* node_timers) {
  // Zero is accepted; only periods below it are refused.
  if (period < std::chrono::duration<DurationRepT, DurationT>::zero()) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  using Max = std::chrono::duration<long double, std::nano>;
  // Compared in long double because the integer cast further down could overflow. 3000000 hours is
  // 1.08e19 ns, above the limit of about 9.22e18, and throws; 2000000 hours is 7.2e18 ns and
  // passes.
  if (std::chrono::duration_cast<Max>(period) >
      Max(static_cast<long double>(std::chrono::nanoseconds::max().count()))) {
    throw std::invalid_argument("timer period must be less than std::chrono::nanoseconds::max()");
  }
  auto timer = rclcpp::WallTimer<CallbackT>::make_shared(
      std::chrono::duration_cast<std::chrono::nanoseconds>(period), std::move(callback),
      node_base->get_context());
  node_timers->add_timer(timer, group);
  return timer;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_TIMER_HPP_
