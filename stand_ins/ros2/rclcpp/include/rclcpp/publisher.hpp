// Typed publisher, as rclcpp::Publisher<MessageT>.
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>

#include "rclcpp/detail/type_support.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/publisher_options.hpp"

namespace rclcpp {

// AllocatorT only selects the options type. The message aliases use std::allocator whatever is
// passed.
template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase {
 public:
  using ROSMessageType = MessageT;
  using PublishedType = MessageT;
  using MessageAllocatorTraits = std::allocator_traits<std::allocator<MessageT>>;
  using MessageAllocator = std::allocator<MessageT>;
  using MessageDeleter = std::default_delete<MessageT>;
  using MessageUniquePtr = std::unique_ptr<MessageT, MessageDeleter>;
  using MessageSharedPtr = std::shared_ptr<const MessageT>;

  RCLCPP_SMART_PTR_DEFINITIONS(Publisher<MessageT, AllocatorT>)

  Publisher(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
            const rclcpp::QoS& qos,
            const rclcpp::PublisherOptionsWithAllocator<AllocatorT>& options)
      : PublisherBase(node_base, topic, detail::message_type_support<MessageT>(), qos,
                      options.use_intra_process_comm == IntraProcessSetting::NodeDefault
                          ? node_base->get_use_intra_process_default()
                          : options.use_intra_process_comm == IntraProcessSetting::Enable) {}

  /// Publishes without copying: the message is shared with every subscription.
  void publish(std::unique_ptr<MessageT, MessageDeleter> msg) {
    // Rejects an empty or already moved-from pointer here, before anything reaches the transport.
    if (!msg) {
      throw std::runtime_error("failed to publish message: message is null");
    }
    // Ownership moves into a shared pointer to const, so the caller's pointer is empty afterwards
    // and all holders read the same unchanging object.
    this->do_publish(std::shared_ptr<const MessageT>(std::move(msg)));
  }

  /// Publishes `msg`; it is copied only for subscriptions of this process, which keep it.
  void publish(const MessageT& msg) {
    // The lambda refers to msg rather than owning it, so it may be called only while this publish
    // call is running. Each call to it makes a fresh copy.
    this->do_publish_borrowed(
        &msg, [&msg]() -> transport::MessagePtr { return std::make_shared<const MessageT>(msg); });
  }

  // Returns a new allocator each time, not the one from the options. std::allocator has no state,
  // so all instances are interchangeable.
  std::shared_ptr<std::allocator<MessageT>> get_allocator() const {
    return std::make_shared<std::allocator<MessageT>>();
  }
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
