// "/rosout": each node's log lines, besides the console, as rcl_interfaces/msg/Log.
//
// The logging call only copies the line into a bounded queue (no allocation once warm, no
// wake-up of another thread); one thread per process publishes within about 100 ms, so a log
// call never waits for the middleware. Lines beyond the queue's bound are counted and reported,
// not waited for.
#ifndef RCLCPP__SRC__ROSOUT_HPP_
#define RCLCPP__SRC__ROSOUT_HPP_

#include <cstdarg>
#include <memory>
#include <string>

#include "rcl_interfaces/msg/log.hpp"
#include "rclcpp/publisher.hpp"
#include "rcutils/logging.h"

namespace rclcpp {
namespace detail {

struct RosoutSink;

/// While it lives, the lines of logger `logger_name` (a node's own logger) go to `publisher`.
/// Several nodes may share a name: the lines go out once, through the earliest still alive.
class RosoutRegistration {
 public:
  RosoutRegistration(const std::string& logger_name,
                     std::shared_ptr<rclcpp::Publisher<rcl_interfaces::msg::Log>> publisher);
  ~RosoutRegistration();
  RosoutRegistration(const RosoutRegistration&) = delete;
  RosoutRegistration& operator=(const RosoutRegistration&) = delete;

 private:
  std::shared_ptr<RosoutSink> sink_;
};

/// The rcutils output handler's "/rosout" part; `args` is left untouched.
void rosout_output(const rcutils_log_location_t* location, int severity, const char* name,
                   rcutils_time_point_value_t timestamp, const char* format, va_list* args);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__ROSOUT_HPP_
