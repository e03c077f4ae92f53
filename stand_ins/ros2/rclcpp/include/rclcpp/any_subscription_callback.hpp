// Dispatch of a received message to whichever standard callback signature the user gave.
#ifndef RCLCPP__ANY_SUBSCRIPTION_CALLBACK_HPP_
#define RCLCPP__ANY_SUBSCRIPTION_CALLBACK_HPP_

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "rclcpp/message_info.hpp"

namespace rclcpp {

/// Holds a subscription callback. Signatures, with or without a trailing
/// `const rclcpp::MessageInfo &`: `(const T &)`, `(std::shared_ptr<const T>)`,
/// `(const std::shared_ptr<const T> &)`, `(std::shared_ptr<T>)`, `(std::unique_ptr<T>)`.
/// Const references and const shared pointers see the published message itself; mutable
/// shared and unique pointers get their own copy.
template <typename MessageT, typename AllocatorT = std::allocator<void>>
class AnySubscriptionCallback {
 public:
  using ConstRefCallback = std::function<void(const MessageT&)>;
  using ConstRefWithInfoCallback = std::function<void(const MessageT&, const MessageInfo&)>;
  using ConstSharedCallback = std::function<void(std::shared_ptr<const MessageT>)>;
  using ConstSharedWithInfoCallback =
      std::function<void(std::shared_ptr<const MessageT>, const MessageInfo&)>;
  using SharedCallback = std::function<void(std::shared_ptr<MessageT>)>;
  using SharedWithInfoCallback = std::function<void(std::shared_ptr<MessageT>, const MessageInfo&)>;
  using UniqueCallback = std::function<void(std::unique_ptr<MessageT>)>;
  using UniqueWithInfoCallback = std::function<void(std::unique_ptr<MessageT>, const MessageInfo&)>;

  template <typename CallbackT>
  void set(CallbackT callback) {
    using C = std::decay_t<CallbackT>;
    using CS = std::shared_ptr<const MessageT>;
    using S = std::shared_ptr<MessageT>;
    using U = std::unique_ptr<MessageT>;
    using I = const MessageInfo&;
    if constexpr (std::is_invocable_v<C&, const MessageT&, I>) {
      const_ref_info_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, CS, I>) {
      const_shared_info_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, S, I>) {
      shared_info_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, U, I>) {
      unique_info_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, const MessageT&>) {
      const_ref_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, CS>) {
      const_shared_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, S>) {
      shared_ = std::move(callback);
    } else if constexpr (std::is_invocable_v<C&, U>) {
      unique_ = std::move(callback);
    } else {
      static_assert(std::is_invocable_v<C&, const MessageT&>,
                    "subscription callback has none of the supported signatures");
    }
  }

  void dispatch(const std::shared_ptr<const MessageT>& message, const MessageInfo& info) {
    if (const_ref_) {
      const_ref_(*message);
    } else if (const_ref_info_) {
      const_ref_info_(*message, info);
    } else if (const_shared_) {
      const_shared_(message);
    } else if (const_shared_info_) {
      const_shared_info_(message, info);
    } else if (shared_) {
      shared_(std::make_shared<MessageT>(*message));
    } else if (shared_info_) {
      shared_info_(std::make_shared<MessageT>(*message), info);
    } else if (unique_) {
      unique_(std::make_unique<MessageT>(*message));
    } else if (unique_info_) {
      unique_info_(std::make_unique<MessageT>(*message), info);
    } else {
      throw std::runtime_error("unexpected message without any callback set");
    }
  }

  bool use_take_shared_method() const { return const_shared_ || const_shared_info_; }

 private:
  ConstRefCallback const_ref_;
  ConstRefWithInfoCallback const_ref_info_;
  ConstSharedCallback const_shared_;
  ConstSharedWithInfoCallback const_shared_info_;
  SharedCallback shared_;
  SharedWithInfoCallback shared_info_;
  UniqueCallback unique_;
  UniqueWithInfoCallback unique_info_;
};

}  // namespace rclcpp

#endif  // RCLCPP__ANY_SUBSCRIPTION_CALLBACK_HPP_
