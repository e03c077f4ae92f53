/*
 * Defines the abstract view of a node's identity, context and callback groups that other code can
 * use without knowing the concrete node class. Callers hold it through the shared pointer aliases,
 * and an implementation supplies everything except the executor notifier hook, which does nothing
 * by default.
 */
#ifndef RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {
namespace node_interfaces {

class NodeBaseInterface {
 public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeBaseInterface)
  using CallbackGroupFunction = std::function<void(rclcpp::CallbackGroup::SharedPtr)>;

  virtual ~NodeBaseInterface() = default;

  virtual const char* get_name() const = 0;
  virtual const char* get_namespace() const = 0;
  virtual const char* get_fully_qualified_name() const = 0;
  virtual rclcpp::Context::SharedPtr get_context() = 0;

  // Default arguments are chosen by the static type of the call, so an override should repeat the
  // same default.
  virtual rclcpp::CallbackGroup::SharedPtr create_callback_group(
      rclcpp::CallbackGroupType group_type,
      bool automatically_add_to_executor_with_node = true) = 0;
  virtual rclcpp::CallbackGroup::SharedPtr get_default_callback_group() = 0;
  virtual bool callback_group_in_node(rclcpp::CallbackGroup::SharedPtr group) = 0;
  // Visits groups through a callback, so callers need no access to the container behind them.
  virtual void for_each_callback_group(const CallbackGroupFunction& func) = 0;

  // Returns the flag itself by reference, so a caller can test and set it in one atomic step.
  virtual std::atomic_bool& get_associated_with_executor_atomic() = 0;
  virtual bool get_use_intra_process_default() const = 0;
  virtual bool get_enable_topic_statistics_default() const = 0;

  /// Executors give the node their notifier so that groups created later are picked up.
  virtual void set_executor_notifier(const std::shared_ptr<rclcpp::detail::Notifier>&) {}

  /// Expands (and unless `only_expand`, remaps) a topic or service name.
  virtual std::string resolve_topic_or_service_name(const std::string& name, bool is_service,
                                                    bool only_expand = false) const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
