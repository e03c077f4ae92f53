#ifndef PAYLOAD_NODE_MAIN__LIFECYCLE_MAIN_HPP_
#define PAYLOAD_NODE_MAIN__LIFECYCLE_MAIN_HPP_

#include <functional>
#include <memory>

#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace payload_node_main {

/// The main() of a node executable: initialises ROS with the command line (default init
/// options, standard signal handlers), creates the node, adds it to a single-threaded executor,
/// requests configure then activate, and loops (spin_some(0), then spin_once(50 ms)) while ROS
/// is ok and the node is not finalized; then cancels the executor and shuts ROS down with
/// "user called rclcpp::shutdown()". Returns 0; 1 when the node cannot be constructed.
int runLifecycleNode(
    int argc, char** argv,
    const std::function<std::shared_ptr<rclcpp_lifecycle::LifecycleNode>()>& make_node);

/// Same for a node class constructed with default node options.
template <typename NodeT>
int runLifecycleNode(int argc, char** argv) {
  return runLifecycleNode(argc, argv, [] { return std::make_shared<NodeT>(); });
}

}  // namespace payload_node_main

#endif  // PAYLOAD_NODE_MAIN__LIFECYCLE_MAIN_HPP_
