// Callback groups and the type-independent halves of publishers, subscriptions, services,
// clients and timers.
#include <algorithm>
#include <atomic>
#include <deque>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp {

// ---- callback groups -------------------------------------------------------------------------

void detail::ExecutableEntity::notify_executor() const {
  // The group is held weakly, so an entity whose group has been destroyed wakes nobody and
  // notify_executor() returns quietly.
  if (auto group = group_.lock()) {
    group->notify();
  }
}

CallbackGroup::CallbackGroup(CallbackGroupType group_type, bool automatically_add_to_executor)
    : type_(group_type), auto_add_(automatically_add_to_executor) {}

// Expired entries stay in entities_ until add_entity() or collect_entities() prunes them, so this
// counts the live ones instead of returning entities_.size(). With three entries of which one has
// expired, the answer is 2.
size_t CallbackGroup::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(entities_.begin(), entities_.end(), [](auto& w) { return !w.expired(); }));
}

// The group keeps only a weak reference, so adding an entity does not extend its life. Dead
// entries are swept first, which keeps the list from growing when entities are created and
// destroyed repeatedly.
void CallbackGroup::add_entity(const std::shared_ptr<detail::ExecutableEntity>& entity) {
  std::shared_ptr<detail::Notifier> notifier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entities_.erase(
        std::remove_if(entities_.begin(), entities_.end(), [](auto& w) { return w.expired(); }),
        entities_.end());
    entities_.push_back(entity);
    // Copied under the lock but called after it is released: mutex_ is not recursive, so a
    // notifier that came back into this group with the lock held would deadlock.
    notifier = notifier_;
  }
  if (notifier) {
    notifier->notify();
  }
}

// The result holds strong references, so the entities in it stay alive for as long as the caller
// keeps the vector, even if their other owners let go meanwhile. Expired entries are skipped, and
// the list is swept only if the loop met one.
std::vector<std::shared_ptr<detail::ExecutableEntity>> CallbackGroup::collect_entities() {
  std::vector<std::shared_ptr<detail::ExecutableEntity>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(entities_.size());
  bool expired = false;
  for (const auto& w : entities_) {
    if (auto e = w.lock()) {
      out.push_back(std::move(e));
    } else {
      expired = true;
    }
  }
  if (expired) {
    entities_.erase(
        std::remove_if(entities_.begin(), entities_.end(), [](auto& w) { return w.expired(); }),
        entities_.end());
  }
  return out;
}

// A null pointer detaches the group: notify() and notify_ready() then do nothing. Setting a
// notifier does not wake it, so entities added earlier are not announced to it here.
void CallbackGroup::set_notifier(const std::shared_ptr<detail::Notifier>& notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifier_ = notifier;
}

// Returns an owning copy, so the notifier survives a concurrent set_notifier() while the caller is
// still using it outside the lock.
std::shared_ptr<detail::Notifier> CallbackGroup::get_notifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifier_;
}

void CallbackGroup::notify() const {
  if (auto n = get_notifier()) {
    n->notify();
  }
}

// Hands on which entity has work, whereas notify() says only that something changed.
void CallbackGroup::notify_ready(const std::weak_ptr<detail::ExecutableEntity>& entity) const {
  if (auto n = get_notifier()) {
    n->notify_ready(entity);
  }
}

// ---- publishers ------------------------------------------------------------------------------

PublisherBase::PublisherBase(node_interfaces::NodeBaseInterface* node_base,
                             const std::string& topic,
                             const std::shared_ptr<const transport::TypeSupport>& type,
                             const rclcpp::QoS& qos, bool intra_process)
    : topic_(topic), qos_(qos), context_(node_base->get_context()) {
  transport::EndpointInfo info;
  info.node_name = node_base->get_name();
  info.node_namespace = node_base->get_namespace();
  info.topic_name = topic_;
  info.type = type;
  // Only the profile given to the transport has its system defaults resolved; qos_ keeps what the
  // caller asked for.
  info.qos = rclcpp::detail::resolve_system_defaults(qos.get_rmw_qos_profile());
  info.intra_process = intra_process;
  endpoint_ = context_->get_transport()->create_publisher(info);
  gid_ = endpoint_->gid();
}

PublisherBase::~PublisherBase() = default;

size_t PublisherBase::get_subscription_count() const {
  return endpoint_->subscription_count();
}

bool PublisherBase::wait_for_all_acked_(std::chrono::nanoseconds timeout) const {
  return endpoint_->wait_for_all_acked(timeout);
}

size_t PublisherBase::get_intra_process_subscription_count() const {
  return endpoint_->intra_process_subscription_count();
}

void PublisherBase::do_publish(transport::MessagePtr message) {
  if (!context_->is_valid()) {
    // Publishing after shutdown is dropped silently, as the stock library does.
    return;
  }
  try {
    endpoint_->publish(std::move(message));
  } catch (const std::exception& e) {
    // Callers see one exception type with a common prefix, whatever standard exception the
    // transport threw; its original type is lost. Something not derived from std::exception passes
    // through unchanged.
    throw std::runtime_error(std::string("failed to publish message: ") + e.what());
  }
}

// The message remains the caller's, and `copy` is the means of getting an owned one. It is passed
// on uncalled, so after shutdown the early return costs no copy.
void PublisherBase::do_publish_borrowed(const void* message,
                                        const std::function<transport::MessagePtr()>& copy) {
  if (!context_->is_valid()) {
    return;
  }
  try {
    endpoint_->publish_borrowed(message, copy);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to publish message: ") + e.what());
  }
}

// ---- subscriptions ---------------------------------------------------------------------------

class SubscriptionBase::Inbox : public transport::SubscriptionListener {
 public:
  Inbox(const rmw_qos_profile_t& qos, std::weak_ptr<CallbackGroup> group,
        std::weak_ptr<detail::ExecutableEntity> owner)
      : keep_all_(qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL),
        depth_(std::max<size_t>(1, qos.depth)),
        group_(std::move(group)),
        owner_(std::move(owner)) {}

  void on_message(transport::MessagePtr message, const rmw_message_info_t& info) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(std::move(message), info);
      // The new message goes in before the trim, so the oldest is the one lost. With depth 2, A
      // and B waiting and C arriving, A is dropped and B, C remain. The queue exceeds its depth by
      // at most one, so a single pop is enough.
      if (!keep_all_ && queue_.size() > depth_) {
        queue_.pop_front();
      }
      // Stored before the notification below, so an executor woken by it finds empty() already
      // false.
      size_.store(queue_.size(), std::memory_order_release);
    }
    if (auto g = group_.lock()) {
      g->notify_ready(owner_);
    }
  }

  // Without the lock: the executor asks every subscription at each rescan (over a thousand
  // times a second), and a message that lands after the answer wakes it again.
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

  // The queue is tested again under the lock because empty() is only a hint: another thread may
  // have taken the last message since. On false, `work` is left untouched.
  bool pop(detail::Work& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
      return false;
    }
    work.message = std::move(queue_.front().first);
    work.message_info = queue_.front().second;
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    return true;
  }

 private:
  bool keep_all_;
  size_t depth_;
  std::weak_ptr<CallbackGroup> group_;
  // Weak because the subscription itself owns this inbox through inbox_; a strong pointer back
  // would keep both alive forever.
  std::weak_ptr<detail::ExecutableEntity> owner_;
  std::mutex mutex_;
  std::deque<std::pair<transport::MessagePtr, rmw_message_info_t>> queue_;
  std::atomic<size_t> size_{0};  // queue_.size(), written under mutex_
};

// Nothing is registered with the transport yet: connect() does that, since weak_from_this() yields
// nothing useful until a shared_ptr owns the object. node_base_ is a raw pointer that connect()
// reads, so the node must still exist then.
SubscriptionBase::SubscriptionBase(node_interfaces::NodeBaseInterface* node_base,
                                   const std::string& topic_name,
                                   const std::shared_ptr<const transport::TypeSupport>& type,
                                   const rclcpp::QoS& qos, bool intra_process)
    : node_base_(node_base),
      context_(node_base->get_context()),
      topic_name_(topic_name),
      type_(type),
      qos_(qos),
      intra_process_(intra_process) {}

SubscriptionBase::~SubscriptionBase() = default;

// Call once the object is owned by a shared_ptr and its callback group is set, because the inbox
// captures both here and has no way to change them later. Until then has_work() is false and
// get_publisher_count() returns 0.
void SubscriptionBase::connect() {
  transport::EndpointInfo info;
  info.node_name = node_base_->get_name();
  info.node_namespace = node_base_->get_namespace();
  info.topic_name = topic_name_;
  info.type = type_;
  info.qos = rclcpp::detail::resolve_system_defaults(qos_.get_rmw_qos_profile());
  info.intra_process = intra_process_;
  // The inbox comes first because the endpoint needs it as its listener. It is given the resolved
  // profile, so its history and depth match what the transport was told.
  inbox_ = std::make_shared<Inbox>(info.qos, get_callback_group(), weak_from_this());
  endpoint_ = context_->get_transport()->create_subscription(info, inbox_);
}

size_t SubscriptionBase::get_publisher_count() const {
  return endpoint_ ? endpoint_->publisher_count() : 0;
}

// The time is ignored: a waiting message is ready at any moment, unlike a timer.
bool SubscriptionBase::has_work(std::chrono::steady_clock::time_point) {
  return inbox_ && !inbox_->empty();
}

bool SubscriptionBase::take_work(detail::Work& work) {
  return inbox_ && inbox_->pop(work);
}

// The message has already been moved out of the inbox, so no inbox lock is held while the handler
// runs and new messages can still arrive.
void SubscriptionBase::execute_work(detail::Work& work) {
  handle_message(work.message, MessageInfo(work.message_info));
}

// ---- services --------------------------------------------------------------------------------

// Requests (server side) or responses (client side) waiting for the executor, with their ids.
class IdQueue {
 public:
  IdQueue(std::weak_ptr<CallbackGroup> group, std::weak_ptr<detail::ExecutableEntity> owner)
      : group_(std::move(group)), owner_(std::move(owner)) {}

  // Unlike a subscription's inbox, this queue has no depth limit: nothing is dropped, and entries
  // wait in arrival order until popped.
  void push(const rmw_request_id_t& id, transport::MessagePtr message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(id, std::move(message));
      size_.store(queue_.size(), std::memory_order_release);
    }
    if (auto g = group_.lock()) {
      g->notify_ready(owner_);
    }
  }

  // Without the lock, as a subscription's inbox answers.
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

  bool pop(detail::Work& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
      return false;
    }
    work.request_id = queue_.front().first;
    work.message = std::move(queue_.front().second);
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    return true;
  }

 private:
  std::weak_ptr<CallbackGroup> group_;
  std::weak_ptr<detail::ExecutableEntity> owner_;
  std::mutex mutex_;
  std::deque<std::pair<rmw_request_id_t, transport::MessagePtr>> queue_;
  std::atomic<size_t> size_{0};  // queue_.size(), written under mutex_
};

// One object serves both sides: the transport delivers through the listener interface, and the
// executor drains it through IdQueue.
class ServiceBase::Inbox : public transport::ServiceListener, public IdQueue {
 public:
  using IdQueue::IdQueue;

  void on_request(const rmw_request_id_t& id, transport::MessagePtr request) override {
    push(id, std::move(request));
  }
};

ServiceBase::ServiceBase(node_interfaces::NodeBaseInterface* node_base,
                         const std::string& service_name,
                         const std::shared_ptr<const transport::ServiceTypeSupport>& type,
                         const rmw_qos_profile_t& qos)
    : context_(node_base->get_context()),
      service_name_(service_name),
      type_(type),
      qos_(qos),
      node_name_(node_base->get_name()),
      node_namespace_(node_base->get_namespace()) {}

ServiceBase::~ServiceBase() = default;

// Separate from the constructor for the same reason as in subscriptions: the inbox needs a weak
// pointer to an object that is already shared. The node's names were copied at construction, so
// the node is not consulted here.
void ServiceBase::connect() {
  transport::ServiceEndpointInfo info;
  info.node_name = node_name_;
  info.node_namespace = node_namespace_;
  info.service_name = service_name_;
  info.type = type_;
  info.qos = rclcpp::detail::resolve_system_defaults(qos_);
  inbox_ = std::make_shared<Inbox>(get_callback_group(), weak_from_this());
  endpoint_ = context_->get_transport()->create_service(info, inbox_);
}

bool ServiceBase::has_work(std::chrono::steady_clock::time_point) {
  return inbox_ && !inbox_->empty();
}

bool ServiceBase::take_work(detail::Work& work) {
  return inbox_ && inbox_->pop(work);
}

// The id travels with the request so that the reply can be addressed through
// send_response_erased().
void ServiceBase::execute_work(detail::Work& work) {
  handle_request(work.request_id, work.message);
}

// Needs connect() to have run, as that creates the endpoint.
void ServiceBase::send_response_erased(const rmw_request_id_t& id, transport::MessagePtr response) {
  endpoint_->send_response(id, std::move(response));
}

// ---- clients ---------------------------------------------------------------------------------

class ClientBase::Inbox : public transport::ClientListener, public IdQueue {
 public:
  using IdQueue::IdQueue;

  // A response is only queued here; handle_response() runs later, when the executor takes the
  // work.
  void on_response(const rmw_request_id_t& id, transport::MessagePtr response) override {
    push(id, std::move(response));
  }
};

ClientBase::ClientBase(node_interfaces::NodeBaseInterface* node_base,
                       const std::string& service_name,
                       const std::shared_ptr<const transport::ServiceTypeSupport>& type,
                       const rmw_qos_profile_t& qos)
    : context_(node_base->get_context()),
      service_name_(service_name),
      type_(type),
      qos_(qos),
      node_name_(node_base->get_name()),
      node_namespace_(node_base->get_namespace()) {}

ClientBase::~ClientBase() = default;

void ClientBase::connect() {
  transport::ServiceEndpointInfo info;
  info.node_name = node_name_;
  info.node_namespace = node_namespace_;
  info.service_name = service_name_;
  info.type = type_;
  info.qos = rclcpp::detail::resolve_system_defaults(qos_);
  inbox_ = std::make_shared<Inbox>(get_callback_group(), weak_from_this());
  endpoint_ = context_->get_transport()->create_client(info, inbox_);
}

// False before connect() as well as when no server is available.
bool ClientBase::service_is_ready() const {
  return endpoint_ && endpoint_->service_is_available();
}

// A negative timeout waits without limit, and zero makes a single check. False means either that
// time ran out or that the context was shut down, and shutdown wins even if the service is ready.
bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout) {
  auto transport = context_->get_transport();
  const bool forever = timeout < std::chrono::nanoseconds::zero();
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen = transport->graph_version();
    if (!context_->is_valid()) {
      return false;
    }
    // Tested before the deadline, so a zero timeout still succeeds when the service is already
    // there.
    if (service_is_ready()) {
      return true;
    }
    if (!forever && std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // `seen` was read before the checks, so a shutdown since then ends the wait at once. The
    // slices are for the endpoints' matching, which service_is_ready() reads and which is not a
    // graph change.
    auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // With a 250 ms timeout and no graph change, the waits end at about 100, 200 and 250 ms, and
    // the next pass returns false. An unlimited wait has the maximum time as its deadline, so the
    // 100 ms slice is what std::min picks.
    transport->wait_for_graph_change(seen, slice);
  }
}

void ClientBase::send_request_erased(int64_t sequence, transport::MessagePtr request) {
  endpoint_->send_request(sequence, std::move(request));
}

bool ClientBase::has_work(std::chrono::steady_clock::time_point) {
  return inbox_ && !inbox_->empty();
}

bool ClientBase::take_work(detail::Work& work) {
  return inbox_ && inbox_->pop(work);
}

void ClientBase::execute_work(detail::Work& work) {
  handle_response(work.request_id, work.message);
}

// ---- timers ----------------------------------------------------------------------------------

TimerBase::TimerBase(Clock::SharedPtr clock, std::chrono::nanoseconds period,
                     rclcpp::Context::SharedPtr)
    : clock_(std::move(clock)), period_(period) {
  // Zero is accepted and gives a timer that is due again at once. A negative period would move
  // next_call_ backwards on each call.
  if (period < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  // The first trigger comes one full period after construction, not immediately.
  next_call_ = std::chrono::steady_clock::now() + period_;
}

// Sets a flag and leaves next_call_ alone. A trigger already claimed by take_work() is not
// withdrawn, as execute_work() itself does not test the flag.
void TimerBase::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
}

bool TimerBase::is_canceled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

// Revives a canceled timer and restarts the phase of a running one, with the next trigger a full
// period from now.
void TimerBase::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_ = false;
    next_call_ = std::chrono::steady_clock::now() + period_;
  }
  // An executor may be sleeping towards an older due time, or towards none if the timer was
  // canceled, so it must be woken to read the new one. The lock is released first because
  // next_due() takes it too.
  notify_executor();
}

// Moves the schedule on without running the callback. It does not check that the timer is due, so
// an early call still pushes the next trigger back by a period.
bool TimerBase::call() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) {
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  // Added to the planned time, not to now, so lateness does not build up: with a 100 ms period, a
  // trigger due at 1000 and called at 1007 is next due at 1100, not 1107.
  next_call_ += period_;
  if (next_call_ < now) {
    // Missed periods are skipped, keeping the phase.
    if (period_.count() == 0) {
      // Handled apart because the other branch divides by the period.
      next_call_ = now;
    } else {
      auto behind = now - next_call_;
      // Example with a 100 ms period: due at 1000, called at 1350, next_call_ becomes 1100 and is
      // 250 behind; 250 / 100 + 1 = 3 periods bring it to 1400. The + 1 puts it after now even
      // when the lag is an exact multiple.
      next_call_ += (behind / period_ + 1) * period_;
    }
  }
  return true;
}

bool TimerBase::is_ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !canceled_ && std::chrono::steady_clock::now() >= next_call_;
}

// Negative when the trigger is overdue, and the maximum duration when canceled.
std::chrono::nanoseconds TimerBase::time_until_trigger() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(next_call_ -
                                                              std::chrono::steady_clock::now());
}

// Uses the caller's time instead of reading the clock, so one reading can serve many timers.
bool TimerBase::has_work(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !canceled_ && now >= next_call_;
}

bool TimerBase::take_work(detail::Work&) {
  {
    // Checks against a fresh clock reading, not the time given to has_work(). The scope ends
    // before call(), which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (canceled_ || std::chrono::steady_clock::now() < next_call_) {
      return false;
    }
  }
  return call();
}

// take_work() has already advanced next_call_, so the callback's running time does not shift the
// schedule. mutex_ is not held here, so the callback may cancel or reset its own timer.
void TimerBase::execute_work(detail::Work&) {
  execute_callback();
}

// A canceled timer reports the latest possible time, so it drops out when the earliest of several
// due times is sought.
std::chrono::steady_clock::time_point TimerBase::next_due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_ ? std::chrono::steady_clock::time_point::max() : next_call_;
}

}  // namespace rclcpp
