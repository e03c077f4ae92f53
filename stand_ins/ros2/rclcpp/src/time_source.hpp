// The time source every node has: the "use_sim_time" parameter and, while it is true, the
// node's ROS clock following "/clock".
#ifndef RCLCPP__SRC__TIME_SOURCE_HPP_
#define RCLCPP__SRC__TIME_SOURCE_HPP_

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/subscription.hpp"
#include "rosgraph_msgs/msg/clock.hpp"

namespace rclcpp {
namespace node_interfaces {
class NodeParameters;
}  // namespace node_interfaces

namespace detail {

class TimeSource {
 public:
  /// Declares "use_sim_time" (false, or its override) and follows its changes. Throws
  /// std::invalid_argument when an override made it something else than a bool.
  TimeSource(node_interfaces::NodeBaseInterface::SharedPtr node_base,
             node_interfaces::NodeTopicsInterface::SharedPtr node_topics,
             node_interfaces::NodeLoggingInterface::SharedPtr node_logging,
             node_interfaces::NodeParameters& node_parameters, Clock::SharedPtr clock,
             const rclcpp::NodeOptions& options);
  ~TimeSource();

  TimeSource(const TimeSource&) = delete;
  TimeSource& operator=(const TimeSource&) = delete;

 private:
  void on_parameter_event(const rcl_interfaces::msg::ParameterEvent& event);
  void enable();
  void disable();
  void on_clock(const rosgraph_msgs::msg::Clock& message);

  node_interfaces::NodeBaseInterface::SharedPtr node_base_;
  node_interfaces::NodeTopicsInterface::SharedPtr node_topics_;
  node_interfaces::NodeLoggingInterface::SharedPtr node_logging_;
  node_interfaces::NodeParameters& node_parameters_;
  Clock::SharedPtr clock_;
  rclcpp::QoS qos_;
  bool use_clock_thread_;

  // Serialises switching on and off; the clock callback takes only clock_mutex_.
  std::mutex switch_mutex_;
  std::mutex clock_mutex_;
  bool active_ = false;
  std::optional<int64_t> last_clock_ns_;
  std::shared_ptr<rclcpp::Subscription<rosgraph_msgs::msg::Clock>> subscription_;
  rclcpp::CallbackGroup::SharedPtr clock_group_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> clock_executor_;
  std::promise<void> stop_clock_thread_;
  std::thread clock_thread_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__TIME_SOURCE_HPP_
