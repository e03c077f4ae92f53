#ifndef RCLCPP__DETAIL__STOP_PHASE_HPP_
#define RCLCPP__DETAIL__STOP_PHASE_HPP_

#include <string>

namespace rclcpp {
namespace detail {

/// What the process is doing on its way out ("destroying '/gimbal/NetworkLayer'", say). A
/// SIGINT or SIGTERM that comes while the process is already stopping ends it at once, and the
/// line it writes names this phase: a stop that hangs says where.
void set_stop_phase(const std::string& phase);
std::string stop_phase();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__STOP_PHASE_HPP_
