#ifndef RCLCPP_COMPONENTS__DETAIL__ALIVE_TIMER_HPP_
#define RCLCPP_COMPONENTS__DETAIL__ALIVE_TIMER_HPP_

#include <chrono>
#include <functional>
#include <memory>

#include "payload_launch/alive.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp_components::detail {

/// A 1 s timer that proves the process alive to its launcher, in a group of its own on `node`,
/// so that it runs on the executor that serves the node: a stuck executor stops the proofs.
/// Null when the launcher does not watch this process. Keep it as long as the executor spins.
inline rclcpp::TimerBase::SharedPtr proveAliveEverySecond(
    const payload_launch::AliveProof& proof,
    const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node) {
  if (!proof.valid() || !node) {
    return nullptr;
  }
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  // The node holds its groups weakly: the timer keeps its own (the group holds it weakly).
  auto timer = rclcpp::WallTimer<std::function<void()>>::make_shared(
      std::chrono::seconds(1), std::function<void()>([proof, group] { proof.prove(); }),
      node->get_context());
  timer->set_callback_group(group);
  group->add_entity(timer);
  return timer;
}

}  // namespace rclcpp_components::detail

#endif  // RCLCPP_COMPONENTS__DETAIL__ALIVE_TIMER_HPP_
