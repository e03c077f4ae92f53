/*
 * Holds the settings for creating a subscription, with those that do not depend on the allocator
 * in a plain base struct so they can be copied between allocator variants.
 */
#ifndef RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
#define RCLCPP__SUBSCRIPTION_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/publisher_options.hpp"

namespace rclcpp {

struct SubscriptionOptionsBase {
  bool ignore_local_publications = false;
  // NodeDefault defers to the node's setting, which the Subscription constructor looks up.
  IntraProcessSetting use_intra_process_comm = IntraProcessSetting::NodeDefault;
  TopicStatisticsState topic_stats_state = TopicStatisticsState::NodeDefault;
  rclcpp::CallbackGroup::SharedPtr callback_group = nullptr;
  bool use_default_callbacks = true;
};

template <typename Allocator = std::allocator<void>>
struct SubscriptionOptionsWithAllocator : public SubscriptionOptionsBase {
  std::shared_ptr<Allocator> allocator = nullptr;
  SubscriptionOptionsWithAllocator() = default;
  // Takes over the allocator-independent settings and leaves allocator null.
  explicit SubscriptionOptionsWithAllocator(const SubscriptionOptionsBase& base)
      : SubscriptionOptionsBase(base) {}
};

using SubscriptionOptions = SubscriptionOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
