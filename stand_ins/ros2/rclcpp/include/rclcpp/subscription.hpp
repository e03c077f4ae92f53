// Typed subscription, as rclcpp::Subscription<MessageT>.
#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <memory>
#include <string>

#include "rclcpp/any_subscription_callback.hpp"
#include "rclcpp/detail/type_support.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/subscription_options.hpp"

namespace rclcpp {

// Joins the untyped delivery path to a typed user callback: the base gets the type support and
// QoS, and handle_message() is the hook it calls. NodeDefault takes the node's intra-process
// setting; otherwise the flag is true just for Enable. The base is built before callback_, so no
// message may be delivered until construction has finished.
template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase {
 public:
  using ROSMessageType = MessageT;
  using MessageDeleter = std::default_delete<MessageT>;
  using ConstMessageSharedPtr = std::shared_ptr<const MessageT>;
  using MessageUniquePtr = std::unique_ptr<MessageT, MessageDeleter>;

  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)

  Subscription(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic_name,
               const rclcpp::QoS& qos, AnySubscriptionCallback<MessageT, AllocatorT> callback,
               const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>& options)
      : SubscriptionBase(node_base, topic_name, detail::message_type_support<MessageT>(), qos,
                         options.use_intra_process_comm == IntraProcessSetting::NodeDefault
                             ? node_base->get_use_intra_process_default()
                             : options.use_intra_process_comm == IntraProcessSetting::Enable),
        callback_(std::move(callback)) {}

 protected:
  void handle_message(const transport::MessagePtr& message, const MessageInfo& info) override {
    // The static cast has no runtime check; it relies on the message having the type that
    // message_type_support<MessageT>() described to the base. The result shares ownership, so the
    // message is not copied here.
    callback_.dispatch(std::static_pointer_cast<const MessageT>(message), info);
  }

 private:
  AnySubscriptionCallback<MessageT, AllocatorT> callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
