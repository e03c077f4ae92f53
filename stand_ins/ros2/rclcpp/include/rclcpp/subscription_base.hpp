/*
 * Declares the type-independent half of a subscription, which sits between a transport endpoint
 * and whatever executes its work. Construction and connect() are separate steps, and connect()
 * needs the object to be owned by a shared pointer already. Work then goes through has_work(),
 * take_work() and execute_work(), with handle_message() left to the derived class that knows the
 * message type.
 */
#ifndef RCLCPP__SUBSCRIPTION_BASE_HPP_
#define RCLCPP__SUBSCRIPTION_BASE_HPP_

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/message_info.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/transport/transport.hpp"

namespace rclcpp {

class SubscriptionBase : public detail::ExecutableEntity,
                         public std::enable_shared_from_this<SubscriptionBase> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(SubscriptionBase)

  SubscriptionBase(rclcpp::node_interfaces::NodeBaseInterface* node_base,
                   const std::string& topic_name,
                   const std::shared_ptr<const transport::TypeSupport>& type,
                   const rclcpp::QoS& qos, bool intra_process);
  ~SubscriptionBase() override;

  // Points into topic_name_, so it is valid only while the subscription lives.
  const char* get_topic_name() const { return topic_name_.c_str(); }
  rclcpp::QoS get_actual_qos() const { return qos_; }
  size_t get_publisher_count() const;
  bool is_serialized() const { return false; }
  bool use_intra_process() const { return intra_process_; }

  /// Connects to the transport; called once the subscription is owned by a shared pointer.
  void connect();

  Kind entity_kind() const override { return Kind::Subscription; }
  bool has_work(std::chrono::steady_clock::time_point now) override;
  bool take_work(detail::Work& work) override;

 protected:
  virtual void handle_message(const transport::MessagePtr& message, const MessageInfo& info) = 0;
  void execute_work(detail::Work& work) override;

 private:
  // Declared without a body, so code including this header does not depend on its layout.
  class Inbox;
  rclcpp::node_interfaces::NodeBaseInterface* node_base_;
  rclcpp::Context::SharedPtr context_;
  std::string topic_name_;
  std::shared_ptr<const transport::TypeSupport> type_;
  rclcpp::QoS qos_;
  bool intra_process_;
  std::shared_ptr<Inbox> inbox_;
  // Declared last, so among the members it is destroyed first, before inbox_ and type_.
  std::unique_ptr<transport::SubscriptionEndpoint> endpoint_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_BASE_HPP_
