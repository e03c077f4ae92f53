/*
 * Carries the optional settings for creating a publisher, with an allocator-independent base that
 * can be widened to the templated form.
 */
#ifndef RCLCPP__PUBLISHER_OPTIONS_HPP_
#define RCLCPP__PUBLISHER_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp {

// NodeDefault is resolved in the Publisher constructor, which asks the node for its own setting.
enum class IntraProcessSetting { Enable, Disable, NodeDefault };

enum class TopicStatisticsState { Enable, Disable, NodeDefault };

struct PublisherOptionsBase {
  IntraProcessSetting use_intra_process_comm = IntraProcessSetting::NodeDefault;
  bool use_default_callbacks = true;
  rclcpp::CallbackGroup::SharedPtr callback_group;
};

template <typename Allocator = std::allocator<void>>
struct PublisherOptionsWithAllocator : public PublisherOptionsBase {
  std::shared_ptr<Allocator> allocator = nullptr;
  PublisherOptionsWithAllocator() = default;
  // Copies the shared settings and leaves allocator null.
  explicit PublisherOptionsWithAllocator(const PublisherOptionsBase& base)
      : PublisherOptionsBase(base) {}
};

using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_OPTIONS_HPP_
