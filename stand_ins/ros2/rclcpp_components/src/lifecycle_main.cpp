#include "payload_node_main/lifecycle_main.hpp"

#include <chrono>
#include <exception>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "rclcpp/rclcpp.hpp"

namespace payload_node_main
{

int runLifecycleNode(
  int argc, char ** argv,
  const std::function<std::shared_ptr<rclcpp_lifecycle::LifecycleNode>()> & make_node)
{
  using namespace std::chrono_literals;
  rclcpp::init(argc, argv);

  std::shared_ptr<rclcpp_lifecycle::LifecycleNode> node;
  try {
    node = make_node();
  } catch (const std::exception & e) {
    // Without this the exception would end the program through std::terminate, unexplained.
    RCLCPP_FATAL(rclcpp::get_logger("main"), "[main] cannot construct the node: %s", e.what());
    rclcpp::shutdown(nullptr, "node construction failed");
    return 1;
  }

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->get_node_base_interface());
  node->trigger_transition(lifecycle_msgs::msg::Transition::TRANSITION_CONFIGURE);
  node->trigger_transition(lifecycle_msgs::msg::Transition::TRANSITION_ACTIVATE);
  while (rclcpp::ok() &&
    node->get_current_state().id() != lifecycle_msgs::msg::State::PRIMARY_STATE_FINALIZED)
  {
    executor.spin_some(0ns);
    executor.spin_once(50ms);
  }
  executor.cancel();
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  return 0;
}

}  // namespace payload_node_main
