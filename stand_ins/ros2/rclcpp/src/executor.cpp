#include "rclcpp/executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "rclcpp/executors.hpp"
#include "rclcpp/executors/multi_threaded_executor.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp {

namespace {

// Whether a weak pointer refers to the object a live shared pointer holds (same control block),
// without locking it.
template <typename T>
bool same_owner(const std::weak_ptr<T>& w, const std::shared_ptr<T>& s) {
  return !w.owner_before(s) && !s.owner_before(w);
}

}  // namespace

Executor::Executor(const rclcpp::ExecutorOptions& options)
    : context_(options.context), notifier_(std::make_shared<detail::Notifier>()) {
  if (!context_) {
    context_ = contexts::get_global_default_context();
  }
  context_->add_shutdown_notifier(notifier_);
}

Executor::~Executor() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto release = [](const rclcpp::CallbackGroup::SharedPtr& g) {
    g->set_notifier(nullptr);
    g->get_associated_with_executor_atomic().store(false);
  };
  for (auto& entry : nodes_) {
    for (auto& w : entry.claimed) {
      if (auto g = w.lock()) {
        release(g);
      }
    }
    if (auto node = entry.node.lock()) {
      node->set_executor_notifier(nullptr);
      node->get_associated_with_executor_atomic().store(false);
    }
  }
  for (auto& entry : groups_) {
    if (auto g = entry.group.lock()) {
      release(g);
    }
  }
}

Executor::SpinningGuard::SpinningGuard(Executor& e) : executor_(e) {
  if (executor_.spinning_.exchange(true)) {
    throw std::runtime_error("spin() called while already spinning");
  }
}

Executor::SpinningGuard::~SpinningGuard() {
  executor_.spinning_.store(false);
}

void Executor::claim_group(const rclcpp::CallbackGroup::SharedPtr& group) {
  group->set_notifier(notifier_);
}

void Executor::add_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr,
                                  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr,
                                  bool notify) {
  if (group_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error("Callback group has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.push_back(GroupEntry{group_ptr});
    ++membership_;
    claim_group(group_ptr);
  }
  if (notify) {
    notifier_->notify();
  }
}

void Executor::remove_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr, bool notify) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const GroupEntry& e) { return e.group.lock() == group_ptr; });
    if (it == groups_.end()) {
      throw std::runtime_error("Callback group needs to be associated with this executor.");
    }
    groups_.erase(it);
    ++membership_;
    group_ptr->set_notifier(nullptr);
    group_ptr->get_associated_with_executor_atomic().store(false);
  }
  if (notify) {
    notifier_->notify();
  }
}

void Executor::add_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                        bool notify) {
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(std::string("Node '") + node_ptr->get_fully_qualified_name() +
                             "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back(NodeEntry{node_ptr, {}});
    ++membership_;
  }
  node_ptr->set_executor_notifier(notifier_);
  current_groups();
  if (notify) {
    notifier_->notify();
  }
}

void Executor::add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify) {
  add_node(node_ptr->get_node_base_interface(), notify);
}

void Executor::remove_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                           bool notify) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(),
                           [&](const NodeEntry& e) { return e.node.lock() == node_ptr; });
    if (it == nodes_.end()) {
      throw std::runtime_error("Node needs to be associated with this executor.");
    }
    for (auto& w : it->claimed) {
      if (auto g = w.lock()) {
        g->set_notifier(nullptr);
        g->get_associated_with_executor_atomic().store(false);
      }
    }
    nodes_.erase(it);
    ++membership_;
  }
  node_ptr->set_executor_notifier(nullptr);
  node_ptr->get_associated_with_executor_atomic().store(false);
  if (notify) {
    notifier_->notify();
  }
}

void Executor::remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify) {
  remove_node(node_ptr->get_node_base_interface(), notify);
}

std::vector<rclcpp::CallbackGroup::SharedPtr> Executor::current_groups() {
  std::vector<rclcpp::CallbackGroup::SharedPtr> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    auto node = it->node.lock();
    if (!node) {
      it = nodes_.erase(it);
      continue;
    }
    auto& claimed = it->claimed;
    node->for_each_callback_group([&](const rclcpp::CallbackGroup::SharedPtr& g) {
      if (!g->automatically_add_to_executor_with_node()) {
        return;
      }
      // Compared by owner: locking every weak pointer of the list at every rescan (a
      // thousand times a second and more) cost two atomic operations per comparison.
      bool mine =
          std::any_of(claimed.begin(), claimed.end(), [&](auto& w) { return same_owner(w, g); });
      if (!mine && !g->get_associated_with_executor_atomic().exchange(true)) {
        claimed.push_back(g);
        claim_group(g);
        mine = true;
      }
      if (mine) {
        out.push_back(g);
      }
    });
    claimed.erase(
        std::remove_if(claimed.begin(), claimed.end(), [](auto& w) { return w.expired(); }),
        claimed.end());
    ++it;
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (auto g = it->group.lock()) {
      out.push_back(g);
      ++it;
    } else {
      it = groups_.erase(it);
    }
  }
  return out;
}

struct Executor::Waiter {
  std::condition_variable cv;
  AnyExecutable item;
  bool has_item = false;  // `item` was handed over
  bool lead = false;      // this thread waits for work now
};

bool Executor::keep_spinning() const {
  return spinning_.load() && context_->is_valid();
}

Executor::Clock::time_point Executor::scan(std::unique_lock<std::mutex>& lock, bool full,
                                           uint64_t& seen) {
  bool everything = false;
  // Taken before the entities are asked: whatever reports work later ends the next wait.
  seen = notifier_->take_signalled(signalled_, everything);
  full = full || everything || !scanned_ || membership_ != scanned_membership_;
  scanned_membership_ = membership_;
  std::vector<Queued> again;
  again.swap(leftover_);
  struct Found {
    int kind;
    Queued queued;
  };
  std::vector<Found> found;
  std::vector<Queued> timers;
  auto next = Clock::time_point::max();
  lock.unlock();
  {
    const auto now = Clock::now();
    // A due timer waits in the queue (its group may be busy); a timer not yet due sets the
    // wake-up, whether or not its group is busy now.
    auto visit = [&](const std::shared_ptr<detail::ExecutableEntity>& e,
                     const std::weak_ptr<CallbackGroup>& g) {
      const auto kind = e->entity_kind();
      if (e->has_work(now)) {
        found.push_back(Found{static_cast<int>(kind), Queued(e, g)});
      } else if (kind == detail::ExecutableEntity::Kind::Timer) {
        next = std::min(next, e->next_due());
      }
    };
    auto visit_queued = [&](const Queued& q) {
      if (auto e = q.first.lock()) {
        visit(e, q.second);
      }
    };
    if (full) {
      for (const auto& g : current_groups()) {
        for (const auto& e : g->collect_entities()) {
          if (e->entity_kind() == detail::ExecutableEntity::Kind::Timer) {
            timers.emplace_back(e, g);
          }
          visit(e, g);
        }
      }
    } else {
      std::for_each(timers_.begin(), timers_.end(), visit_queued);
      std::for_each(again.begin(), again.end(), visit_queued);
      for (const auto& w : signalled_) {
        auto e = w.lock();
        auto g = e ? e->get_callback_group() : nullptr;
        // Only while its group is still served here: it may have been removed since.
        if (g && g->get_notifier() == notifier_) {
          visit(e, g);
        }
      }
    }
    // Timers first, then subscriptions, services and clients, as the stock executor orders them.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.kind < b.kind; });
  }
  // Entities and groups are only held weakly from here: one the user dropped meanwhile is
  // destroyed above, outside the lock.
  lock.lock();
  if (full) {
    timers_ = std::move(timers);
    scanned_ = true;
  }
  for (auto& f : found) {
    enqueue(std::move(f.queued));
  }
  return next;
}

bool Executor::take_from_queue(AnyExecutable& out) {
  for (auto it = ready_.begin(); it != ready_.end();) {
    auto entity = it->first.lock();
    auto group = it->second.lock();
    if (!entity || !group) {
      it = ready_.erase(it);
      continue;
    }
    const bool exclusive = group->type() == CallbackGroupType::MutuallyExclusive;
    if (exclusive && !group->can_be_taken_from()) {
      ++it;
      continue;
    }
    detail::Work work;
    if (!entity->take_work(work)) {
      it = ready_.erase(it);
      continue;
    }
    if (exclusive) {
      group->can_be_taken_from().store(false);
    }
    if (entity->entity_kind() != detail::ExecutableEntity::Kind::Timer &&
        entity->has_work(Clock::now())) {
      leftover_.emplace_back(entity, group);
    }
    ready_.erase(it);
    out.entity = std::move(entity);
    out.callback_group = std::move(group);
    out.work = std::move(work);
    return true;
  }
  return false;
}

bool Executor::wait_for_work(std::unique_lock<std::mutex>& lock, AnyExecutable& out,
                             Clock::time_point deadline, std::chrono::nanoseconds max_wait) {
  while (keep_spinning()) {
    if (before_scan_hook_) {
      lock.unlock();
      before_scan_hook_();
      lock.lock();
    }
    uint64_t seen = 0;
    const auto next_timer = scan(lock, false, seen);
    next_timer_ = next_timer;
    scanned_generation_ = seen;
    if (take_from_queue(out)) {
      return true;
    }
    // A cancel or shutdown notifies without this lock: one that came after the loop's look at
    // the flag but before the scan took the generation would not end the wait below.
    if (!keep_spinning()) {
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    auto until = std::min(deadline, next_timer);
    if (max_wait >= std::chrono::nanoseconds::zero() && now + max_wait < until) {
      until = now + max_wait;
    }
    lock.unlock();
    if (until == Clock::time_point::max()) {
      notifier_->wait(seen);
    } else {
      notifier_->wait_until(seen, until);
    }
    lock.lock();
  }
  return false;
}

void Executor::enqueue(Queued queued) {
  const auto& e = queued.first;
  bool listed = std::any_of(ready_.begin(), ready_.end(), [&](const Queued& q) {
    return !q.first.owner_before(e) && !e.owner_before(q.first);
  });
  if (!listed) {
    ready_.push_back(std::move(queued));
  }
}

void Executor::requeue_leftover() {
  for (auto& q : leftover_) {
    enqueue(std::move(q));
  }
  leftover_.clear();
}

void Executor::hand_out(std::vector<Waiter*>& wake) {
  if (idle_.empty()) {
    return;
  }
  // A reentrant group's backlog may run on several threads at once.
  requeue_leftover();
  while (!idle_.empty()) {
    AnyExecutable item;
    if (!take_from_queue(item)) {
      return;
    }
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->item = std::move(item);
    w->has_item = true;
    wake.push_back(w);
  }
}

bool Executor::has_takable() {
  return std::any_of(ready_.begin(), ready_.end(), [](const Queued& q) {
    auto group = q.second.lock();
    return group && !q.first.expired() &&
           (group->type() == CallbackGroupType::Reentrant || group->can_be_taken_from());
  });
}

void Executor::wake_idle() {
  for (Waiter* w : idle_) {
    w->cv.notify_one();
  }
  if (standby_ != nullptr) {
    notifier_->poke_standby();
  }
}

bool Executor::get_next_executable(AnyExecutable& any_executable,
                                   std::chrono::nanoseconds timeout) {
  const auto deadline = timeout < std::chrono::nanoseconds::zero() ? Clock::time_point::max()
                                                                   : Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!keep_spinning()) {
    return false;
  }
  return take_from_queue(any_executable) ||
         wait_for_work(lock, any_executable, deadline, std::chrono::nanoseconds(-1));
}

void Executor::execute_any_executable(AnyExecutable& any_exec) {
  if (!any_exec.entity) {
    return;
  }
  // Whoever ran the callback takes the group's next queued work itself (the spin loops do), so
  // freeing the group wakes nobody.
  struct Release {
    AnyExecutable& exec;
    ~Release() {
      if (exec.callback_group &&
          exec.callback_group->type() == CallbackGroupType::MutuallyExclusive) {
        exec.callback_group->can_be_taken_from().store(true);
      }
    }
  } release{any_exec};
  any_exec.entity->execute_work(any_exec.work);
}

void Executor::spin_once_impl(std::chrono::nanoseconds timeout) {
  AnyExecutable any_exec;
  if (get_next_executable(any_exec, timeout)) {
    execute_any_executable(any_exec);
  }
}

void Executor::spin_once(std::chrono::nanoseconds timeout) {
  SpinningGuard guard(*this);
  spin_once_impl(timeout);
}

void Executor::serve(Waiter& self, bool yield_before_execute, std::chrono::nanoseconds max_wait) {
  std::vector<Waiter*> wake;
  bool leading = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (keep_spinning()) {
    AnyExecutable exec;
    bool found = take_from_queue(exec);
    if (!found && !leading && leader_ && !leftover_.empty()) {
      // The leader waits for arrivals and timers, not for this: serve the backlog here.
      requeue_leftover();
      found = take_from_queue(exec);
    }
    if (!found && !leading && leader_ && promoted_ != nullptr) {
      // The thread handed the lead has not woken yet (its core may be busy): lead in its place
      // rather than leave timers unwatched; it goes back to sleep when it wakes.
      promoted_->lead = false;
      idle_.push_back(promoted_);
      promoted_ = nullptr;
      leading = true;
    }
    if (!found && !leading && leader_ && standby_ == nullptr) {
      // The standby: it sleeps until the next timer as far as it knows it, and until anything
      // comes while the lead is free, so that the leader may run a callback without handing
      // the lead over first (a second thread woken for every message).
      standby_ = &self;
      const auto now = Clock::now();
      standby_deadline_ = next_timer_ > now ? next_timer_ : Clock::time_point::max();
      const auto deadline = standby_deadline_;
      lock.unlock();
      notifier_->wait_standby(deadline);
      lock.lock();
      standby_ = nullptr;
      continue;
    }
    if (!found && !leading && leader_) {
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.has_item || self.lead || !keep_spinning(); });
      if (self.has_item) {
        exec = std::move(self.item);
        self.item = AnyExecutable();
        self.has_item = false;
        found = true;
      } else if (self.lead) {
        self.lead = false;
        promoted_ = nullptr;
        leading = true;
      } else {
        idle_.erase(std::remove(idle_.begin(), idle_.end(), &self), idle_.end());
        break;
      }
    }
    if (!found) {
      if (!leader_) {
        notifier_->set_vacant(false);
      }
      leader_ = true;
      leading = true;
      if (!wait_for_work(lock, exec, Clock::time_point::max(), max_wait)) {
        continue;
      }
    }
    hand_out(wake);
    if (leading) {
      // Leave the lead before running the callback, so that timers stay on time however long
      // it runs. A standby that wakes for the next timer anyway takes it when something comes
      // (the leader that finishes first takes it back without a wake); else an idle thread is
      // woken to lead. With no thread idle, the first thread to finish leads.
      leading = false;
      if (standby_ != nullptr) {
        leader_ = false;
        notifier_->set_vacant(true, scanned_generation_);
        if (standby_deadline_ > next_timer_ || !leftover_.empty() || has_takable()) {
          // It would wake too late for the next timer, or work waits that no idle thread took
          // (a backlog left over included: no arrival reports it again).
          notifier_->poke_standby();
        }
      } else if (idle_.empty()) {
        leader_ = false;
      } else {
        promoted_ = idle_.back();
        idle_.pop_back();
        promoted_->lead = true;
        wake.push_back(promoted_);
      }
    } else if (idle_.empty() && leader_ && promoted_ == nullptr && has_takable()) {
      // Every other thread is busy: only the leader can take what is left.
      notifier_->wake();
    }
    lock.unlock();
    // Waiters outlive every serving thread (spin_threads), so they may be woken unlocked.
    for (Waiter* w : wake) {
      w->cv.notify_one();
    }
    wake.clear();
    if (yield_before_execute) {
      std::this_thread::yield();
    }
    execute_any_executable(exec);
    exec = AnyExecutable();  // an entity dropped meanwhile is destroyed outside the lock
    lock.lock();
  }
  if (leading) {
    leader_ = false;
  }
  wake_idle();
}

void Executor::spin_threads(size_t number_of_threads, bool yield_before_execute,
                            std::chrono::nanoseconds max_wait) {
  number_of_threads = std::max<size_t>(number_of_threads, 1);
  std::vector<Waiter> waiters(number_of_threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < number_of_threads; ++i) {
    threads.emplace_back([this, &waiters, i, yield_before_execute, max_wait] {
      pthread_setname_np(pthread_self(), "ros-executor");
      serve(waiters[i], yield_before_execute, max_wait);
    });
  }
  serve(waiters[0], yield_before_execute, max_wait);
  for (auto& t : threads) {
    t.join();
  }
}

void Executor::spin_some(std::chrono::nanoseconds max_duration) {
  SpinningGuard guard(*this);
  const auto start = Clock::now();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;
    scan(lock, true, seen);
  }
  while (keep_spinning()) {
    if (max_duration > std::chrono::nanoseconds::zero() && Clock::now() - start >= max_duration) {
      break;
    }
    AnyExecutable any_exec;
    bool found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      found = take_from_queue(any_exec);
    }
    if (!found) {
      break;
    }
    execute_any_executable(any_exec);
  }
}

void Executor::spin_all(std::chrono::nanoseconds max_duration) {
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  SpinningGuard guard(*this);
  const auto start = Clock::now();
  while (keep_spinning()) {
    if (max_duration > std::chrono::nanoseconds::zero() && Clock::now() - start >= max_duration) {
      break;
    }
    AnyExecutable any_exec;
    bool found;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      found = take_from_queue(any_exec);
      if (!found) {
        uint64_t seen = 0;
        scan(lock, true, seen);
        found = take_from_queue(any_exec);
      }
    }
    if (!found) {
      break;
    }
    execute_any_executable(any_exec);
  }
}

void Executor::spin_node_once_nanoseconds(
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node, std::chrono::nanoseconds timeout) {
  add_node(node, false);
  try {
    spin_once(timeout);
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node) {
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(std::shared_ptr<rclcpp::Node> node) {
  spin_node_some(node->get_node_base_interface());
}

void Executor::cancel() {
  spinning_.store(false);
  notifier_->notify();  // the thread waiting for work
  std::lock_guard<std::mutex> lock(mutex_);
  wake_idle();
}

namespace executors {

SingleThreadedExecutor::SingleThreadedExecutor(const rclcpp::ExecutorOptions& options)
    : rclcpp::Executor(options) {}

SingleThreadedExecutor::~SingleThreadedExecutor() = default;

void SingleThreadedExecutor::spin() {
  SpinningGuard guard(*this);
  spin_threads(1, false, std::chrono::nanoseconds(-1));
}

MultiThreadedExecutor::MultiThreadedExecutor(const rclcpp::ExecutorOptions& options,
                                             size_t number_of_threads, bool yield_before_execute,
                                             std::chrono::nanoseconds timeout)
    : rclcpp::Executor(options),
      yield_before_execute_(yield_before_execute),
      next_exec_timeout_(timeout) {
  number_of_threads_ = number_of_threads > 0
                           ? number_of_threads
                           : std::max<size_t>(std::thread::hardware_concurrency(), 2);
}

MultiThreadedExecutor::~MultiThreadedExecutor() = default;

void MultiThreadedExecutor::spin() {
  SpinningGuard guard(*this);
  spin_threads(number_of_threads_, yield_before_execute_, next_exec_timeout_);
}

}  // namespace executors

void spin_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr) {
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  rclcpp::executors::SingleThreadedExecutor exec(options);
  exec.spin_node_some(node_ptr);
}

void spin_some(rclcpp::Node::SharedPtr node_ptr) {
  rclcpp::spin_some(node_ptr->get_node_base_interface());
}

void spin(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr) {
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  rclcpp::executors::SingleThreadedExecutor exec(options);
  exec.add_node(node_ptr);
  exec.spin();
  exec.remove_node(node_ptr);
}

void spin(rclcpp::Node::SharedPtr node_ptr) {
  rclcpp::spin(node_ptr->get_node_base_interface());
}

}  // namespace rclcpp
