#ifndef RCLCPP__DETAIL__EXIT_BOUND_HPP_
#define RCLCPP__DETAIL__EXIT_BOUND_HPP_

#include <chrono>
#include <functional>

namespace rclcpp {
namespace detail {

/// Runs `work` on the calling thread while the process exits with `status`. Should `work` not
/// return within `bound`, writes one error line naming `what` to stderr and ends the process
/// at once with that same status: a teardown that hangs (a middleware's, say) must not keep a
/// stopped program alive until something kills it.
void run_bounded_at_exit(int status, std::chrono::milliseconds bound, const char* what,
                         const std::function<void()>& work);

/// Writes "[ERROR] [<time>] [<logger>]: <message>" to stderr and ends the process at once with
/// `status`, running nothing else: for a process whose other threads may hold any lock or never
/// return. The line is cut at 511 bytes.
[[noreturn]] void end_process_now(const char* logger, const char* message, int status);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__EXIT_BOUND_HPP_
