// Init/shutdown scope of the client layer, as rclcpp::Context.
#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/init_options.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

namespace transport {
class Transport;
}  // namespace transport

namespace detail {
class ExecutableEntity;

/// Wakes a waiting executor; entities and contexts signal through it. It also tells the executor
/// what to look at: the entities that reported work, or everything.
class Notifier {
 public:
  /// Something changed that only a look at every entity shows (a new entity, group or node).
  /// Rare: it wakes the standby too, which then waits for the timers as they are now.
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      everything_ = true;
      standby_poked_ = true;
    }
    cv_.notify_all();
    standby_cv_.notify_all();
  }
  /// `entity` has work (a message, request or response arrived).
  void notify_ready(const std::weak_ptr<ExecutableEntity>& entity) {
    bool standby;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      const bool listed = std::any_of(signalled_.begin(), signalled_.end(),
                                      [&](const std::weak_ptr<ExecutableEntity>& w) {
                                        return !w.owner_before(entity) && !entity.owner_before(w);
                                      });
      if (!everything_ && !listed) {
        if (signalled_.size() < kMaxSignalled) {
          signalled_.push_back(entity);
        } else {
          // Beyond a bounded list a look at everything costs no more.
          signalled_.clear();
          everything_ = true;
        }
      }
      standby = vacant_;
    }
    cv_.notify_all();
    if (standby) {
      standby_cv_.notify_all();
    }
  }
  /// Wakes the executor to look at what it has (timers, its queue) without a change.
  void wake() {
    bool standby;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      standby = vacant_;
    }
    cv_.notify_all();
    if (standby) {
      standby_cv_.notify_all();
    }
  }
  /// The executor's lead is free (`vacant`) or taken. While it is free, whatever comes after
  /// generation `seen` wakes the standby thread, which then takes the lead; something that came
  /// already wakes it at once.
  void set_vacant(bool vacant, uint64_t seen = 0) {
    bool standby = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      vacant_ = vacant;
      vacant_seen_ = seen;
      standby = vacant && generation_ != seen;
    }
    if (standby) {
      standby_cv_.notify_all();
    }
  }
  /// Wakes the standby thread whatever the lead.
  void poke_standby() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      standby_poked_ = true;
    }
    standby_cv_.notify_all();
  }
  /// The standby thread's wait: until poked, until something comes while the lead is free, or
  /// until the deadline (a timer that the thread in the lead's place may be too busy to serve).
  template <class Deadline>
  void wait_standby(const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto woken = [&] { return standby_poked_ || (vacant_ && generation_ != vacant_seen_); };
    if (deadline == Deadline::max()) {
      standby_cv_.wait(lock, woken);
    } else {
      standby_cv_.wait_until(lock, deadline, woken);
    }
    standby_poked_ = false;
  }
  uint64_t generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }
  /// Moves the entities that reported work since the last call into `out` and tells whether
  /// anything else changed meanwhile; returns the generation they belong to.
  uint64_t take_signalled(std::vector<std::weak_ptr<ExecutableEntity>>& out, bool& everything) {
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(signalled_);
    everything = everything_;
    everything_ = false;
    return generation_;
  }
  /// Waits until the generation differs from `seen` or the deadline passes.
  template <class Deadline>
  void wait_until(uint64_t seen, const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  }
  void wait(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return generation_ != seen; });
  }

 private:
  static constexpr size_t kMaxSignalled = 64;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable standby_cv_;  // the executor's standby thread, apart from its leader
  uint64_t generation_ = 0;
  bool everything_ = false;
  bool vacant_ = false;
  uint64_t vacant_seen_ = 0;
  bool standby_poked_ = false;
  std::vector<std::weak_ptr<ExecutableEntity>> signalled_;
};
}  // namespace detail

class ContextAlreadyInitialized : public std::runtime_error {
 public:
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

class OnShutdownCallbackHandle {
  friend class Context;

 public:
  using OnShutdownCallbackType = std::function<void()>;

 private:
  std::weak_ptr<OnShutdownCallbackType> callback;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)

  Context();
  virtual ~Context();

  /// Initialises the context with the program arguments; throws ContextAlreadyInitialized
  /// when it is valid already, and UnknownROSArgsError for unknown ROS arguments.
  virtual void init(int argc, char const* const* argv,
                    const InitOptions& init_options = InitOptions());

  bool is_valid() const;
  const InitOptions& get_init_options() const { return init_options_; }
  size_t get_domain_id() const { return init_options_.get_domain_id(); }
  std::string shutdown_reason() const;

  /// Shuts down: runs the on-shutdown callbacks and wakes sleepers and executors.
  /// Returns false when the context was not valid.
  virtual bool shutdown(const std::string& reason);

  using OnShutdownCallback = OnShutdownCallbackHandle::OnShutdownCallbackType;
  OnShutdownCallback on_shutdown(OnShutdownCallback callback);
  OnShutdownCallbackHandle add_on_shutdown_callback(OnShutdownCallback callback);
  bool remove_on_shutdown_callback(const OnShutdownCallbackHandle& callback_handle);
  std::vector<OnShutdownCallback> get_on_shutdown_callbacks() const;

  /// Sleeps; returns false when woken early by shutdown or interrupt_all_sleep_for().
  bool sleep_for(const std::chrono::nanoseconds& nanoseconds);
  void interrupt_all_sleep_for();

  /// The ROS arguments given to init() (global remaps and parameter overrides).
  const detail::RosArguments& get_global_arguments() const { return global_arguments_; }
  std::shared_ptr<transport::Transport> get_transport() const;

  /// Executors register here to be woken at shutdown.
  void add_shutdown_notifier(const std::weak_ptr<detail::Notifier>& notifier);

 private:
  mutable std::recursive_mutex mutex_;
  bool valid_ = false;
  std::string shutdown_reason_;
  InitOptions init_options_;
  detail::RosArguments global_arguments_;
  std::vector<std::shared_ptr<OnShutdownCallback>> on_shutdown_callbacks_;
  std::vector<std::weak_ptr<detail::Notifier>> notifiers_;
  std::shared_ptr<transport::Transport> transport_;

  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  uint64_t sleep_interrupts_ = 0;
};

namespace contexts {
class DefaultContext : public rclcpp::Context {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(DefaultContext)
  DefaultContext() = default;
};

DefaultContext::SharedPtr get_global_default_context();
}  // namespace contexts

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
