#ifndef RCLCPP__NODE_INTERFACES__NODE_TOPICS_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_TOPICS_INTERFACE_HPP_

#include <memory>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp {
class PublisherBase;
class SubscriptionBase;

namespace node_interfaces {

class NodeTimersInterface;

class NodeTopicsInterface {
 public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeTopicsInterface)
  virtual ~NodeTopicsInterface() = default;

  virtual NodeBaseInterface* get_node_base_interface() const = 0;
  virtual NodeTimersInterface* get_node_timers_interface() const = 0;
  virtual std::string resolve_topic_name(const std::string& name,
                                         bool only_expand = false) const = 0;
  virtual void add_publisher(std::shared_ptr<rclcpp::PublisherBase> publisher,
                             rclcpp::CallbackGroup::SharedPtr callback_group) = 0;
  virtual void add_subscription(std::shared_ptr<rclcpp::SubscriptionBase> subscription,
                                rclcpp::CallbackGroup::SharedPtr callback_group) = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_TOPICS_INTERFACE_HPP_
