// Callback groups: which callbacks an executor may run at the same time.
#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/transport/transport.hpp"

namespace rclcpp {

class CallbackGroup;

namespace detail {

/// One unit of work taken from an entity, executed outside the executor's lock.
struct Work {
  transport::MessagePtr message;
  rmw_message_info_t message_info{};
  rmw_request_id_t request_id{};
};

/// What executors run: timers, subscriptions, services and clients.
class ExecutableEntity {
 public:
  enum class Kind { Timer = 0, Subscription = 1, Service = 2, Client = 3 };

  virtual ~ExecutableEntity() = default;
  virtual Kind entity_kind() const = 0;
  /// Whether work is waiting (for timers: due at `now`).
  virtual bool has_work(std::chrono::steady_clock::time_point now) = 0;
  /// Takes one unit of work; false when there was none after all.
  virtual bool take_work(Work& work) = 0;
  virtual void execute_work(Work& work) = 0;
  /// Timers: when they are next due; others: time_point::max().
  virtual std::chrono::steady_clock::time_point next_due() const {
    return std::chrono::steady_clock::time_point::max();
  }

  void set_callback_group(const std::shared_ptr<CallbackGroup>& group) { group_ = group; }
  std::shared_ptr<CallbackGroup> get_callback_group() const { return group_.lock(); }
  /// Wakes the executor serving this entity's group.
  void notify_executor() const;

 private:
  std::weak_ptr<CallbackGroup> group_;
};

}  // namespace detail

enum class CallbackGroupType { MutuallyExclusive, Reentrant };

class CallbackGroup {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  explicit CallbackGroup(CallbackGroupType group_type,
                         bool automatically_add_to_executor_with_node = true);

  CallbackGroupType type() const { return type_; }
  bool automatically_add_to_executor_with_node() const { return auto_add_; }
  std::atomic_bool& can_be_taken_from() { return can_be_taken_from_; }
  std::atomic_bool& get_associated_with_executor_atomic() { return associated_with_executor_; }
  size_t size() const;

  /// Registers an entity (held weakly) and wakes the executor so it sees it.
  void add_entity(const std::shared_ptr<detail::ExecutableEntity>& entity);
  /// The live entities, expired ones pruned.
  std::vector<std::shared_ptr<detail::ExecutableEntity>> collect_entities();

  void set_notifier(const std::shared_ptr<detail::Notifier>& notifier);
  std::shared_ptr<detail::Notifier> get_notifier() const;
  /// Wakes the executor to look at every entity it serves.
  void notify() const;
  /// Wakes the executor to look at `entity`, which has work.
  void notify_ready(const std::weak_ptr<detail::ExecutableEntity>& entity) const;

 private:
  CallbackGroupType type_;
  bool auto_add_;
  std::atomic_bool can_be_taken_from_{true};
  std::atomic_bool associated_with_executor_{false};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<detail::ExecutableEntity>> entities_;
  std::shared_ptr<detail::Notifier> notifier_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
