// Executors run the callbacks of nodes and callback groups, as rclcpp::Executor.
#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

class Node;

/// One callback ready to run, with the group it holds.
struct AnyExecutable {
  std::shared_ptr<detail::ExecutableEntity> entity;
  rclcpp::CallbackGroup::SharedPtr callback_group;
  detail::Work work;
};

class Executor {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Executor)

  explicit Executor(const rclcpp::ExecutorOptions& options = rclcpp::ExecutorOptions());
  virtual ~Executor();

  virtual void spin() = 0;

  /// Serves `group`, which must not be served by another executor (throws std::runtime_error).
  virtual void add_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr,
                                  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                                  bool notify = true);
  virtual void remove_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr,
                                     bool notify = true);
  /// Serves the node's groups that are added with it, now and created later. Throws
  /// std::runtime_error when the node is already served by an executor.
  virtual void add_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                        bool notify = true);
  virtual void add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);
  virtual void remove_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                           bool notify = true);
  virtual void remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);

  void spin_node_once_nanoseconds(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node,
                                  std::chrono::nanoseconds timeout);
  void spin_node_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node);
  void spin_node_some(std::shared_ptr<rclcpp::Node> node);

  /// Runs the work that is ready now, each ready entity once, then returns. A zero
  /// `max_duration` means no time limit.
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  /// Runs ready work until none is left or `max_duration` has passed.
  virtual void spin_all(std::chrono::nanoseconds max_duration);
  /// Waits up to `timeout` (negative: for ever) for one callback and runs it.
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
      const FutureT& future,
      std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
    auto status = future.wait_for(std::chrono::seconds(0));
    if (status == std::future_status::ready) {
      return FutureReturnCode::SUCCESS;
    }
    auto timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    auto end = std::chrono::steady_clock::now() + timeout_ns;
    SpinningGuard guard(*this);
    while (rclcpp::ok(context_) && spinning_.load()) {
      std::chrono::nanoseconds slice(-1);
      if (timeout_ns >= std::chrono::nanoseconds::zero()) {
        slice = end - std::chrono::steady_clock::now();
        if (slice < std::chrono::nanoseconds::zero()) {
          slice = std::chrono::nanoseconds::zero();
        }
      }
      // Bounded waits so a future completed by another thread is noticed.
      if (slice < std::chrono::nanoseconds::zero() || slice > std::chrono::milliseconds(50)) {
        slice = std::chrono::milliseconds(50);
      }
      spin_once_impl(slice);
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return FutureReturnCode::SUCCESS;
      }
      if (timeout_ns >= std::chrono::nanoseconds::zero() &&
          std::chrono::steady_clock::now() >= end) {
        return FutureReturnCode::TIMEOUT;
      }
    }
    return FutureReturnCode::INTERRUPTED;
  }

  /// Makes spin() and its relatives return soon. Callable from any thread.
  void cancel();
  bool is_spinning() { return spinning_.load(); }

 protected:
  class SpinningGuard {
   public:
    explicit SpinningGuard(Executor& e);
    ~SpinningGuard();

   private:
    Executor& executor_;
  };

  /// Finds the next ready callback, waiting up to `timeout` (negative: for ever). For callers
  /// that spin on one thread.
  bool get_next_executable(AnyExecutable& any_executable, std::chrono::nanoseconds timeout);
  void execute_any_executable(AnyExecutable& any_exec);
  void spin_once_impl(std::chrono::nanoseconds timeout);
  /// Runs callbacks on `number_of_threads` threads (the caller's and new ones) until cancel()
  /// or shutdown. `max_wait` (negative: none) bounds each wait for work.
  void spin_threads(size_t number_of_threads, bool yield_before_execute,
                    std::chrono::nanoseconds max_wait);

  /// For tests: runs, unlocked, in the wait for work between its look at the spinning flag and
  /// the scan that takes the notifier's generation, so that a test can land a cancel there.
  std::function<void()> before_scan_hook_;

  std::atomic_bool spinning_{false};
  rclcpp::Context::SharedPtr context_;
  std::shared_ptr<detail::Notifier> notifier_;

 private:
  struct NodeEntry {
    std::weak_ptr<rclcpp::node_interfaces::NodeBaseInterface> node;
    std::vector<std::weak_ptr<rclcpp::CallbackGroup>> claimed;
  };
  struct GroupEntry {
    std::weak_ptr<rclcpp::CallbackGroup> group;
  };

  /// A spinning thread's place to sleep while another thread waits for work.
  struct Waiter;
  using Clock = std::chrono::steady_clock;
  using Queued = std::pair<std::weak_ptr<detail::ExecutableEntity>, std::weak_ptr<CallbackGroup>>;

  bool keep_spinning() const;
  /// Runs callbacks on the calling thread, as one of the threads of spin_threads().
  void serve(Waiter& self, bool yield_before_execute, std::chrono::nanoseconds max_wait);
  /// Takes the first takable entity of the ready queue into `out`. Caller holds mutex_.
  bool take_from_queue(AnyExecutable& out);
  /// Queues the entities with work and returns the next timer deadline; `seen` is the notifier's
  /// generation the scan answers for. Looks at every entity when `full` or when something other
  /// than arrivals changed, else only at timers and the entities that reported work. Called
  /// with `lock` (on mutex_) held; releases it while it asks the entities.
  Clock::time_point scan(std::unique_lock<std::mutex>& lock, bool full, uint64_t& seen);
  /// Scans and waits until a callback can be taken into `out` (true), `deadline` passes or
  /// spinning ends (false). Called with `lock` held, by the one thread waiting for work.
  bool wait_for_work(std::unique_lock<std::mutex>& lock, AnyExecutable& out,
                     Clock::time_point deadline, std::chrono::nanoseconds max_wait);
  /// Gives takable work to idle threads while there are both. Caller holds mutex_; the
  /// threads to wake are added to `wake`.
  void hand_out(std::vector<Waiter*>& wake);
  /// Wakes every idle thread, to see that spinning ended. Caller holds mutex_.
  void wake_idle();
  /// Whether the ready queue holds work a thread could take now. Caller holds mutex_.
  bool has_takable();
  /// Adds `queued` to the ready queue unless it is there already. Caller holds mutex_.
  void enqueue(Queued queued);
  /// Queues again the entities taken with work left over. Caller holds mutex_.
  void requeue_leftover();
  std::vector<rclcpp::CallbackGroup::SharedPtr> current_groups();
  void claim_group(const rclcpp::CallbackGroup::SharedPtr& group);

  std::mutex mutex_;  // nodes, groups, ready queue, the threads' roles
  std::vector<NodeEntry> nodes_;
  std::vector<GroupEntry> groups_;
  std::deque<Queued> ready_;
  uint64_t membership_ = 0;  // counts changes of nodes_ and groups_

  // One thread at a time waits for work (the leader); the others sleep in idle_ until the
  // leader hands them a callback or the lead, so that an event wakes one thread, not all.
  bool leader_ = false;
  Waiter* promoted_ = nullptr;  // handed the lead, not yet awake
  std::vector<Waiter*> idle_;
  // At most one thread besides waits on the notifier: it takes the lead that a leader left to
  // run a callback, when something comes or at the next timer, so that a message wakes one
  // thread. Its deadline is the next timer when it began to wait (max: none known).
  Waiter* standby_ = nullptr;
  Clock::time_point standby_deadline_ = Clock::time_point::max();
  // What the leader's last scan saw: the next timer, and the notifier's generation it took.
  Clock::time_point next_timer_ = Clock::time_point::max();
  uint64_t scanned_generation_ = 0;

  // What the last full scan saw: between changes only timers become ready without reporting
  // it. Read and written by the thread that scans (the leader, or the only spinning thread);
  // written under mutex_.
  std::vector<Queued> timers_;
  bool scanned_ = false;
  uint64_t scanned_membership_ = 0;
  std::vector<std::weak_ptr<detail::ExecutableEntity>> signalled_;  // scratch of scan()
  // Under mutex_: entities taken with work left over, which no new arrival reports. They are
  // queued again once the queue holds nothing takable (or a thread idles), so that every queued
  // entity is served once before one is served twice.
  std::vector<Queued> leftover_;
};

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
