#include "payload_node_main/lifecycle_main.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "rclcpp/detail/stop_phase.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/detail/alive_timer.hpp"

namespace payload_node_main {

int runLifecycleNode(
    int argc, char** argv,
    const std::function<std::shared_ptr<rclcpp_lifecycle::LifecycleNode>()>& make_node) {
  using namespace std::chrono_literals;
  // Before any thread starts: the variable is taken out of the environment.
  const auto alive = payload_launch::AliveProof::fromEnvironment();
  rclcpp::init(argc, argv);

  std::shared_ptr<rclcpp_lifecycle::LifecycleNode> node;
  try {
    node = make_node();
  } catch (const std::exception& e) {
    // Without this the exception would end the program through std::terminate, unexplained.
    RCLCPP_FATAL(rclcpp::get_logger("main"), "[main] cannot construct the node: %s", e.what());
    rclcpp::shutdown(nullptr, "node construction failed");
    return 1;
  }

  auto executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
  executor->add_node(node->get_node_base_interface());
  auto alive_timer =
      rclcpp_components::detail::proveAliveEverySecond(alive, node->get_node_base_interface());
  node->trigger_transition(lifecycle_msgs::msg::Transition::TRANSITION_CONFIGURE);
  node->trigger_transition(lifecycle_msgs::msg::Transition::TRANSITION_ACTIVATE);
  while (rclcpp::ok() &&
         node->get_current_state().id() != lifecycle_msgs::msg::State::PRIMARY_STATE_FINALIZED) {
    executor->spin_some(0ns);
    executor->spin_once(50ms);
  }
  executor->cancel();
  // The node goes before rclcpp::shutdown(), which takes the signal handlers away: a teardown
  // that hangs (in the middleware's endpoints, say) is then ended by the launcher's SIGTERM with
  // a line that names it, as in a component container, rather than silently.
  rclcpp::detail::set_stop_phase("destroying the executor");
  alive_timer.reset();
  executor.reset();
  rclcpp::detail::set_stop_phase(std::string("destroying the node '") +
                                 node->get_fully_qualified_name() + "'");
  node.reset();
  rclcpp::detail::set_stop_phase("the program's exit");
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  return 0;
}

}  // namespace payload_node_main
