/*
 * Creates a subscription from any callable that AnySubscriptionCallback accepts. The topics
 * interface behind `node_topics` provides the node base and the resolved name, and registers the
 * subscription as the last step.
 */
#ifndef RCLCPP__CREATE_SUBSCRIPTION_HPP_
#define RCLCPP__CREATE_SUBSCRIPTION_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"

namespace rclcpp {

// MessageT has to be named by the caller, as no parameter reveals it; the callback and node types
// are deduced.
template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
          typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>, typename NodeTopicsT>
std::shared_ptr<SubscriptionT> create_subscription(
    NodeTopicsT&& node_topics, const std::string& topic_name, const rclcpp::QoS& qos,
    CallbackT&& callback,
    const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>& options =
        rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>()) {
  rclcpp::node_interfaces::NodeTopicsInterface* topics = &*node_topics;
  AnySubscriptionCallback<MessageT, AllocatorT> any_callback;
  any_callback.set(std::forward<CallbackT>(callback));
  auto subscription = std::make_shared<SubscriptionT>(topics->get_node_base_interface(),
                                                      topics->resolve_topic_name(topic_name), qos,
                                                      std::move(any_callback), options);
  // Comes last, so the subscription holds its callback and options before the node learns of it.
  topics->add_subscription(subscription, options.callback_group);
  return subscription;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_SUBSCRIPTION_HPP_
