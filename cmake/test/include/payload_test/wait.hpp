#pragma once
// Waiting in tests: for an event, never for a fixed time. Each helper returns as soon as its
// condition holds and gives up after a bound generous enough for a loaded machine, so a passing
// test is as fast as the event and a failing one ends.

#include <chrono>
#include <thread>

namespace payload_test {

// The bound of a wait for an event that must come. It only matters when the event is late: on a
// machine loaded several times over, a thread that must notice a closed socket or answer a call
// can be kept from running for seconds, and a short bound fails a sound test. Pass a shorter
// bound only where the bound itself is the property under test, and say why.
inline constexpr std::chrono::milliseconds kDefaultWait{30000};
// The bound of a wait for a process to start and answer, or for a whole deployment to come up.
inline constexpr std::chrono::milliseconds kProcessWait{60000};

// Polls `condition` (every `poll`) until it holds or `limit` has passed; its last answer.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds limit = kDefaultWait,
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

// Runs the ready work of `executor` (an rclcpp executor) until `condition` holds or `limit` has
// passed; between checks it waits up to 5 ms for new work, so it wakes on the event itself.
template <typename Executor, typename Condition>
bool spinUntil(Executor& executor, Condition&& condition,
               std::chrono::milliseconds limit = kDefaultWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    executor.spin_some(std::chrono::nanoseconds(0));
    if (condition()) return true;
    executor.spin_once(std::chrono::milliseconds(5));
  }
  executor.spin_some(std::chrono::nanoseconds(0));
  return condition();
}

// Runs the work of `executor` for `span`, for checks that something does not happen.
template <typename Executor>
void spinFor(Executor& executor, std::chrono::milliseconds span) {
  spinUntil(
      executor, [] { return false; }, span);
}

}  // namespace payload_test
