#include "rclcpp/executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "rclcpp/executors.hpp"
#include "rclcpp/executors/multi_threaded_executor.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

namespace
{

// Whether a weak pointer refers to the object a live shared pointer holds (same control block),
// without locking it.
template<typename T>
bool same_owner(const std::weak_ptr<T> & w, const std::shared_ptr<T> & s)
{
  return !w.owner_before(s) && !s.owner_before(w);
}

}  // namespace

Executor::Executor(const rclcpp::ExecutorOptions & options)
: context_(options.context), notifier_(std::make_shared<detail::Notifier>())
{
  if (!context_) {
    context_ = contexts::get_global_default_context();
  }
  context_->add_shutdown_notifier(notifier_);
}

Executor::~Executor()
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto release = [](const rclcpp::CallbackGroup::SharedPtr & g) {
      g->set_notifier(nullptr);
      g->get_associated_with_executor_atomic().store(false);
    };
  for (auto & entry : nodes_) {
    for (auto & w : entry.claimed) {
      if (auto g = w.lock()) {
        release(g);
      }
    }
    if (auto node = entry.node.lock()) {
      node->set_executor_notifier(nullptr);
      node->get_associated_with_executor_atomic().store(false);
    }
  }
  for (auto & entry : groups_) {
    if (auto g = entry.group.lock()) {
      release(g);
    }
  }
}

Executor::SpinningGuard::SpinningGuard(Executor & e) : executor_(e)
{
  if (executor_.spinning_.exchange(true)) {
    throw std::runtime_error("spin() called while already spinning");
  }
}

Executor::SpinningGuard::~SpinningGuard()
{
  executor_.spinning_.store(false);
}

void Executor::claim_group(const rclcpp::CallbackGroup::SharedPtr & group)
{
  group->set_notifier(notifier_);
}

void Executor::add_callback_group(
  rclcpp::CallbackGroup::SharedPtr group_ptr,
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr, bool notify)
{
  if (group_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error("Callback group has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.push_back(GroupEntry{group_ptr});
    claim_group(group_ptr);
  }
  if (notify) {
    notifier_->notify();
  }
}

void Executor::remove_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr, bool notify)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(
      groups_.begin(), groups_.end(), [&](const GroupEntry & e) {
        return e.group.lock() == group_ptr;
      });
    if (it == groups_.end()) {
      throw std::runtime_error("Callback group needs to be associated with this executor.");
    }
    groups_.erase(it);
    group_ptr->set_notifier(nullptr);
    group_ptr->get_associated_with_executor_atomic().store(false);
  }
  if (notify) {
    notifier_->notify();
  }
}

void Executor::add_node(
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(
      std::string("Node '") + node_ptr->get_fully_qualified_name() +
      "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back(NodeEntry{node_ptr, {}});
  }
  node_ptr->set_executor_notifier(notifier_);
  current_groups();
  if (notify) {
    notifier_->notify();
  }
}

void Executor::add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify)
{
  add_node(node_ptr->get_node_base_interface(), notify);
}

void Executor::remove_node(
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(
      nodes_.begin(), nodes_.end(), [&](const NodeEntry & e) {return e.node.lock() == node_ptr;});
    if (it == nodes_.end()) {
      throw std::runtime_error("Node needs to be associated with this executor.");
    }
    for (auto & w : it->claimed) {
      if (auto g = w.lock()) {
        g->set_notifier(nullptr);
        g->get_associated_with_executor_atomic().store(false);
      }
    }
    nodes_.erase(it);
  }
  node_ptr->set_executor_notifier(nullptr);
  node_ptr->get_associated_with_executor_atomic().store(false);
  if (notify) {
    notifier_->notify();
  }
}

void Executor::remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify)
{
  remove_node(node_ptr->get_node_base_interface(), notify);
}

std::vector<rclcpp::CallbackGroup::SharedPtr> Executor::current_groups()
{
  std::vector<rclcpp::CallbackGroup::SharedPtr> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = nodes_.begin(); it != nodes_.end(); ) {
    auto node = it->node.lock();
    if (!node) {
      it = nodes_.erase(it);
      continue;
    }
    auto & claimed = it->claimed;
    node->for_each_callback_group([&](const rclcpp::CallbackGroup::SharedPtr & g) {
        if (!g->automatically_add_to_executor_with_node()) {
          return;
        }
        // Compared by owner: locking every weak pointer of the list at every rescan (a
        // thousand times a second and more) cost two atomic operations per comparison.
        bool mine = std::any_of(
          claimed.begin(), claimed.end(), [&](auto & w) {return same_owner(w, g);});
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
      std::remove_if(claimed.begin(), claimed.end(), [](auto & w) {return w.expired();}),
      claimed.end());
    ++it;
  }
  for (auto it = groups_.begin(); it != groups_.end(); ) {
    if (auto g = it->group.lock()) {
      out.push_back(g);
      ++it;
    } else {
      it = groups_.erase(it);
    }
  }
  return out;
}

std::chrono::steady_clock::time_point Executor::rescan()
{
  auto groups = current_groups();
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  struct Found
  {
    int kind;
    std::shared_ptr<detail::ExecutableEntity> entity;
    std::shared_ptr<CallbackGroup> group;
  };
  std::vector<Found> found;
  for (const auto & g : groups) {
    const bool takable = g->type() == CallbackGroupType::Reentrant || g->can_be_taken_from();
    for (auto & e : g->collect_entities()) {
      if (takable) {
        next = std::min(next, e->next_due());
      }
      if (e->has_work(now)) {
        found.push_back(Found{static_cast<int>(e->entity_kind()), e, g});
      }
    }
  }
  // Timers first, then subscriptions, services and clients, as the stock executor orders them.
  std::stable_sort(
    found.begin(), found.end(), [](const Found & a, const Found & b) {return a.kind < b.kind;});
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto & f : found) {
    bool queued = std::any_of(
      ready_.begin(), ready_.end(), [&](auto & q) {return same_owner(q.first, f.entity);});
    if (!queued) {
      ready_.emplace_back(f.entity, f.group);
    }
  }
  return next;
}

bool Executor::take_from_queue(AnyExecutable & out)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = ready_.begin(); it != ready_.end(); ) {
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
    ready_.erase(it);
    out.entity = std::move(entity);
    out.callback_group = std::move(group);
    out.work = std::move(work);
    return true;
  }
  return false;
}

bool Executor::get_next_executable(AnyExecutable & any_executable, std::chrono::nanoseconds timeout)
{
  const bool forever = timeout < std::chrono::nanoseconds::zero();
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max() :
    std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!spinning_.load() || !rclcpp::ok(context_)) {
      return false;
    }
    const uint64_t seen = notifier_->generation();
    if (take_from_queue(any_executable)) {
      return true;
    }
    const auto next_timer = rescan();
    if (take_from_queue(any_executable)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    notifier_->wait_until(seen, std::min(deadline, next_timer));
  }
}

void Executor::execute_any_executable(AnyExecutable & any_exec)
{
  if (!any_exec.entity) {
    return;
  }
  struct Release
  {
    AnyExecutable & exec;
    detail::Notifier & notifier;
    ~Release()
    {
      if (exec.callback_group &&
        exec.callback_group->type() == CallbackGroupType::MutuallyExclusive)
      {
        exec.callback_group->can_be_taken_from().store(true);
        // Another thread may be waiting for this group to become free.
        notifier.notify();
      }
    }
  } release{any_exec, *notifier_};
  any_exec.entity->execute_work(any_exec.work);
}

void Executor::spin_once_impl(std::chrono::nanoseconds timeout)
{
  AnyExecutable any_exec;
  bool found;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    found = get_next_executable(any_exec, timeout);
  }
  if (found) {
    execute_any_executable(any_exec);
  }
}

void Executor::spin_once(std::chrono::nanoseconds timeout)
{
  SpinningGuard guard(*this);
  spin_once_impl(timeout);
}

void Executor::spin_some(std::chrono::nanoseconds max_duration)
{
  SpinningGuard guard(*this);
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    rescan();
  }
  while (spinning_.load() && rclcpp::ok(context_)) {
    if (max_duration > std::chrono::nanoseconds::zero() &&
      std::chrono::steady_clock::now() - start >= max_duration)
    {
      break;
    }
    AnyExecutable any_exec;
    bool found;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      found = take_from_queue(any_exec);
    }
    if (!found) {
      break;
    }
    execute_any_executable(any_exec);
  }
}

void Executor::spin_all(std::chrono::nanoseconds max_duration)
{
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  SpinningGuard guard(*this);
  const auto start = std::chrono::steady_clock::now();
  while (spinning_.load() && rclcpp::ok(context_)) {
    if (max_duration > std::chrono::nanoseconds::zero() &&
      std::chrono::steady_clock::now() - start >= max_duration)
    {
      break;
    }
    AnyExecutable any_exec;
    bool found;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      found = take_from_queue(any_exec);
      if (!found) {
        rescan();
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
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node, std::chrono::nanoseconds timeout)
{
  add_node(node, false);
  try {
    spin_once(timeout);
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node)
{
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(std::shared_ptr<rclcpp::Node> node)
{
  spin_node_some(node->get_node_base_interface());
}

void Executor::cancel()
{
  spinning_.store(false);
  notifier_->notify();
}

namespace executors
{

SingleThreadedExecutor::SingleThreadedExecutor(const rclcpp::ExecutorOptions & options)
: rclcpp::Executor(options) {}

SingleThreadedExecutor::~SingleThreadedExecutor() = default;

void SingleThreadedExecutor::spin()
{
  SpinningGuard guard(*this);
  while (rclcpp::ok(context_) && spinning_.load()) {
    spin_once_impl(std::chrono::nanoseconds(-1));
  }
}

MultiThreadedExecutor::MultiThreadedExecutor(
  const rclcpp::ExecutorOptions & options, size_t number_of_threads, bool yield_before_execute,
  std::chrono::nanoseconds timeout)
: rclcpp::Executor(options), yield_before_execute_(yield_before_execute),
  next_exec_timeout_(timeout)
{
  number_of_threads_ = number_of_threads > 0 ? number_of_threads :
    std::max<size_t>(std::thread::hardware_concurrency(), 2);
}

MultiThreadedExecutor::~MultiThreadedExecutor() = default;

void MultiThreadedExecutor::spin()
{
  SpinningGuard guard(*this);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < number_of_threads_; ++i) {
    threads.emplace_back([this, i] {
        pthread_setname_np(pthread_self(), "ros-executor");
        run(i);
      });
  }
  run(0);
  for (auto & t : threads) {
    t.join();
  }
}

void MultiThreadedExecutor::run(size_t)
{
  while (rclcpp::ok(context_) && spinning_.load()) {
    AnyExecutable any_exec;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      if (!rclcpp::ok(context_) || !spinning_.load()) {
        return;
      }
      if (!get_next_executable(any_exec, next_exec_timeout_)) {
        continue;
      }
    }
    if (yield_before_execute_) {
      std::this_thread::yield();
    }
    execute_any_executable(any_exec);
  }
}

}  // namespace executors

void spin_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  rclcpp::executors::SingleThreadedExecutor exec(options);
  exec.spin_node_some(node_ptr);
}

void spin_some(rclcpp::Node::SharedPtr node_ptr)
{
  rclcpp::spin_some(node_ptr->get_node_base_interface());
}

void spin(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  rclcpp::executors::SingleThreadedExecutor exec(options);
  exec.add_node(node_ptr);
  exec.spin();
  exec.remove_node(node_ptr);
}

void spin(rclcpp::Node::SharedPtr node_ptr)
{
  rclcpp::spin(node_ptr->get_node_base_interface());
}

}  // namespace rclcpp
