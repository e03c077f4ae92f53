// In-process transport: delivers shared pointers between endpoints of one process.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "rclcpp/qos.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/transport/transport.hpp"

namespace rclcpp {
namespace transport {
namespace {

// Wall-clock time since the epoch, so stamps can be compared across processes but may jump when
// the system clock is set.
int64_t system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts the id into the leading bytes in host byte order and leaves the rest zero, so one id gives
// the same gid each time.
rmw_gid_t make_gid(uint64_t id) {
  rmw_gid_t gid{};
  gid.implementation_identifier = "payload_in_process";
  std::memcpy(gid.data, &id, sizeof(id));
  return gid;
}

// The C++ type must agree as well as the name, because subscribers receive the publisher's own
// object by pointer, with no conversion in between.
bool same_type(const TypeSupport& a, const TypeSupport& b) {
  return a.name == b.name && a.cpp_type == b.cpp_type;
}

// A pair fails when the publisher offers less than the subscription asks for. A best-effort
// publisher cannot serve a reliable subscription, but a reliable publisher serves a best-effort
// one. Only reliability and durability are compared; depth and history play no part in matching.
bool qos_compatible(const rmw_qos_profile_t& pub, const rmw_qos_profile_t& sub) {
  if (pub.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT &&
      sub.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE) {
    return false;
  }
  if (pub.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE &&
      sub.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
    return false;
  }
  return true;
}

class InProcessTransport;

// Shared by the topic's list, its snapshots and the endpoint object. It is filled in before it is
// listed and not changed afterwards, so deliveries read it without a lock.
struct SubRecord {
  uint64_t id;
  EndpointInfo info;
  // Weak, so that being listed here does not keep the listener alive; each use locks it first and
  // skips one that is gone.
  std::weak_ptr<SubscriptionListener> listener;
};

// The history is guarded by the transport's mutex_, while the sequence is atomic because
// publications number themselves without holding that lock.
struct PubRecord {
  uint64_t id;
  EndpointInfo info;
  // Last messages kept for late-joining transient-local subscriptions.
  std::list<MessagePtr> history;
  // Incremented before use, so the first publication carries number 1.
  std::atomic<uint64_t> sequence{0};
};

// An entry exists only while the topic has a publisher or a subscription; see erase_if_empty().
struct Topic {
  std::vector<std::shared_ptr<PubRecord>> publishers;
  std::vector<std::shared_ptr<SubRecord>> subscriptions;
  // Copy-on-write view read by publish() without taking the transport lock for long.
  std::shared_ptr<const std::vector<std::shared_ptr<SubRecord>>> subs_snapshot =
      std::make_shared<const std::vector<std::shared_ptr<SubRecord>>>();
};

// Several services may share one name; send_request() picks among them by type name and live
// listener.
struct ServiceRecord {
  uint64_t id;
  ServiceEndpointInfo info;
  std::weak_ptr<ServiceListener> listener;
};

struct ClientRecord {
  uint64_t id;
  ServiceEndpointInfo info;
  std::weak_ptr<ClientListener> listener;
};

struct NodeRecord {
  uint64_t id;
  std::string name;
  std::string ns;
};

// Registry and router in one. mutex_ is taken shared for lookups and exclusively for changes, and
// is released before a listener is called, so a callback may publish or create endpoints without
// deadlocking on it. Each change to the graph raises a version that waiters watch under a separate
// mutex.
class InProcessTransport : public Transport,
                           public std::enable_shared_from_this<InProcessTransport> {
 public:
  std::unique_ptr<NodeRegistration> register_node(const std::string& node_name,
                                                  const std::string& node_namespace) override;
  std::unique_ptr<PublisherEndpoint> create_publisher(const EndpointInfo& info) override;
  std::unique_ptr<SubscriptionEndpoint> create_subscription(
      const EndpointInfo& info, std::weak_ptr<SubscriptionListener> listener) override;
  std::unique_ptr<ServiceEndpoint> create_service(const ServiceEndpointInfo& info,
                                                  std::weak_ptr<ServiceListener> listener) override;
  std::unique_ptr<ClientEndpoint> create_client(const ServiceEndpointInfo& info,
                                                std::weak_ptr<ClientListener> listener) override;

  std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces() const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(nodes_.size());
    for (const auto& n : nodes_) {
      out.emplace_back(n.name, n.ns);
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& entry : topics_) {
      // Named, not bound: a structured binding cannot be captured before C++20.
      const std::string& name = entry.first;
      const auto& topic = entry.second;
      // Lists each type name once per topic, publishers' types first. Two publishers and one
      // subscription of the same type give a single entry, while a differing type on the same
      // topic adds a second.
      auto add = [&](const std::string& type) {
        auto& v = out[name];
        if (std::find(v.begin(), v.end(), type) == v.end()) {
          v.push_back(type);
        }
      };
      for (const auto& p : topic.publishers) {
        add(p->info.type->name);
      }
      for (const auto& s : topic.subscriptions) {
        add(s->info.type->name);
      }
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, list] : services_) {
      for (const auto& s : list) {
        auto& v = out[name];
        if (std::find(v.begin(), v.end(), s->info.type->name) == v.end()) {
          v.push_back(s->info.type->name);
        }
      }
    }
    return out;
  }

  // Counts the publishers listed under the name whatever their type or QoS; matched_publishers()
  // is the count that applies the matching rules. An unknown topic gives 0.
  size_t count_publishers(const std::string& topic_name) const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = topics_.find(topic_name);
    return it == topics_.end() ? 0 : it->second.publishers.size();
  }

  size_t count_subscribers(const std::string& topic_name) const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = topics_.find(topic_name);
    return it == topics_.end() ? 0 : it->second.subscriptions.size();
  }

  size_t count_services(const std::string& service_name) const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = services_.find(service_name);
    return it == services_.end() ? 0 : it->second.size();
  }

  uint64_t graph_version() const override {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    return graph_version_;
  }

  // Returns at once if the version already differs from the one the caller saw: with seen at 4 and
  // the version at 5 it gives 5 without sleeping. At the deadline it returns the unchanged
  // version, so the caller tells a timeout from a change by comparing the result with seen.
  uint64_t wait_for_graph_change(uint64_t seen,
                                 std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(graph_mutex_);
    graph_cv_.wait_until(lock, deadline, [&] { return graph_version_ != seen; });
    return graph_version_;
  }

  void wake_graph_waiters() override {
    {
      std::lock_guard<std::mutex> lock(graph_mutex_);
      // A wake-up counts as a change, so that a waiter whose version was taken before the
      // wake-up (a shutdown between its checks and its wait) does not wait at all.
      ++graph_version_;
    }
    graph_cv_.notify_all();
  }

  // --- used by the endpoints ---
  void remove_node(uint64_t id) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                  [id](const NodeRecord& n) { return n.id == id; }),
                   nodes_.end());
    }
    // Called after the block above has released mutex_, as in the other add and remove methods, so
    // that the registry lock and the graph lock are not held together.
    bump_graph();
  }

  void remove_publisher(const std::shared_ptr<PubRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      auto it = topics_.find(rec->info.topic_name);
      if (it != topics_.end()) {
        auto& v = it->second.publishers;
        // Records are compared by pointer, so only this endpoint's entry goes, even if another has
        // equal info.
        v.erase(std::remove(v.begin(), v.end(), rec), v.end());
        // Must come last, since it may erase the topic and with it the vector that v refers to.
        erase_if_empty(it);
      }
    }
    bump_graph();
  }

  void remove_subscription(const std::shared_ptr<SubRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      auto it = topics_.find(rec->info.topic_name);
      if (it != topics_.end()) {
        auto& v = it->second.subscriptions;
        v.erase(std::remove(v.begin(), v.end(), rec), v.end());
        // Later publications no longer see the record. A delivery already walking the old snapshot
        // keeps that vector alive and may still reach this listener while it exists.
        refresh_snapshot(it->second);
        erase_if_empty(it);
      }
    }
    bump_graph();
  }

  void remove_service(const std::shared_ptr<ServiceRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      auto it = services_.find(rec->info.service_name);
      if (it != services_.end()) {
        auto& v = it->second;
        v.erase(std::remove(v.begin(), v.end(), rec), v.end());
        // Dropping the empty list keeps the name out of get_service_names_and_types() and makes
        // later lookups fail early.
        if (v.empty()) {
          services_.erase(it);
        }
      }
    }
    bump_graph();
  }

  void remove_client(const std::shared_ptr<ClientRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      clients_.erase(rec->id);
    }
    bump_graph();
  }

  // Holds the lock just long enough to copy one pointer; the vector behind it is never modified,
  // so the caller walks it unlocked. Returns null for an unknown topic, which callers must check.
  std::shared_ptr<const std::vector<std::shared_ptr<SubRecord>>> subscriptions_of(
      const std::string& topic) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) {
      return nullptr;
    }
    return it->second.subs_snapshot;
  }

  // Runs in the publishing thread and calls the matching listeners one after another before it
  // returns. They all receive the same message object, not copies of it.
  void deliver(PubRecord& pub, MessagePtr message) {
    rmw_message_info_t info{};
    info.source_timestamp = system_now_ns();
    // There is no transit to measure, so both stamps are the same instant.
    info.received_timestamp = info.source_timestamp;
    info.publication_sequence_number = ++pub.sequence;
    info.publisher_gid = make_gid(pub.id);
    info.from_intra_process = true;
    if (pub.info.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
      // The exclusive lock is needed because add_subscription_record() reads the history under it.
      // Volatile publishers skip this and take only the shared lock below.
      std::unique_lock<std::shared_mutex> lock(mutex_);
      pub.history.push_back(message);
      // A depth of 0 still keeps one message, and keep-all never trims. With depth 2, publishing a
      // third message drops the first and leaves the second and third for late joiners.
      size_t keep = pub.info.qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL
                        ? SIZE_MAX
                        : std::max<size_t>(1, pub.info.qos.depth);
      while (pub.history.size() > keep) {
        pub.history.pop_front();
      }
    }
    // Taken after the history was updated: a subscription that joins in between finds the message
    // in the history, and one listed earlier is in this snapshot, so neither misses it.
    auto subs = subscriptions_of(pub.info.topic_name);
    if (!subs) {
      return;
    }
    for (const auto& sub : *subs) {
      if (!matches(pub.info, sub->info)) {
        continue;
      }
      // The locked pointer keeps the listener alive for the whole call, even if its owner lets go
      // of it meanwhile.
      if (auto listener = sub->listener.lock()) {
        listener->on_message(message, info);
      }
    }
  }

  /// As deliver(), making the message only when a subscription or the history takes it.
  void deliver_borrowed(PubRecord& pub, const std::function<MessagePtr()>& copy) {
    // A transient-local publisher needs the message even with nobody listening, because the
    // history has to keep it for subscriptions still to come.
    if (pub.info.qos.durability != RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL &&
        !has_listener(pub)) {
      ++pub.sequence;  // numbered all the same, as every publication is
      return;
    }
    // The copy is made once however many subscriptions match. If the last listener vanishes after
    // the check, the copy is simply dropped.
    deliver(pub, copy());
  }

  bool has_listener(const PubRecord& pub) const {
    auto subs = subscriptions_of(pub.info.topic_name);
    if (!subs) {
      return false;
    }
    // Applies the same tests as deliver(), but only checks for expiry and stops at the first hit.
    return std::any_of(subs->begin(), subs->end(), [&](const std::shared_ptr<SubRecord>& sub) {
      return matches(pub.info, sub->info) && !sub->listener.expired();
    });
  }

  static bool matches(const EndpointInfo& pub, const EndpointInfo& sub) {
    return same_type(*pub.type, *sub.type) && qos_compatible(pub.qos, sub.qos);
  }

  // With intra_only, a subscription must also have asked for intra-process delivery itself. Counts
  // listed records without checking whether their listeners are still alive.
  size_t matched_subscriptions(const PubRecord& pub, bool intra_only) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = topics_.find(pub.info.topic_name);
    if (it == topics_.end()) {
      return 0;
    }
    size_t n = 0;
    for (const auto& s : it->second.subscriptions) {
      if (matches(pub.info, s->info) && (!intra_only || s->info.intra_process)) {
        ++n;
      }
    }
    return n;
  }

  size_t matched_publishers(const SubRecord& sub) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = topics_.find(sub.info.topic_name);
    if (it == topics_.end()) {
      return 0;
    }
    size_t n = 0;
    for (const auto& p : it->second.publishers) {
      if (matches(p->info, sub.info)) {
        ++n;
      }
    }
    return n;
  }

  // Hands the request to one service only: the first under the name with the client's type name
  // and a live listener. If the first match has expired, the next is tried. Returns false, with
  // the request not delivered, when none is found.
  bool send_request(const ClientRecord& client, int64_t seq, MessagePtr request) {
    std::shared_ptr<ServiceListener> target;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      auto it = services_.find(client.info.service_name);
      if (it != services_.end()) {
        for (const auto& s : it->second) {
          if (s->info.type->name == client.info.type->name) {
            target = s->listener.lock();
            if (target) {
              break;
            }
          }
        }
      }
    }
    if (!target) {
      return false;
    }
    rmw_request_id_t id{};
    // The client's id travels in the writer guid and is the return address: send_response() reads
    // it back to find the client, so a service has to answer with the id it was given.
    std::memcpy(id.writer_guid, &client.id, sizeof(client.id));
    id.sequence_number = seq;
    // Called after the lock is released, so a service may answer from within on_request(); target
    // keeps the listener alive until it returns.
    target->on_request(id, std::move(request));
    return true;
  }

  // The client is looked up by id at the time of the answer. If it has been removed or its
  // listener is gone, the response is dropped silently.
  void send_response(const rmw_request_id_t& id, MessagePtr response) {
    uint64_t client_id = 0;
    std::memcpy(&client_id, id.writer_guid, sizeof(client_id));
    std::shared_ptr<ClientListener> target;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      auto it = clients_.find(client_id);
      if (it != clients_.end()) {
        target = it->second->listener.lock();
      }
    }
    if (target) {
      target->on_response(id, std::move(response));
    }
  }

  // Tells only that a service of this name and type name is listed. send_request() also needs a
  // live listener, so its result still has to be checked.
  bool service_available(const ClientRecord& client) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = services_.find(client.info.service_name);
    if (it == services_.end()) {
      return false;
    }
    for (const auto& s : it->second) {
      if (s->info.type->name == client.info.type->name) {
        return true;
      }
    }
    return false;
  }

 private:
  // The version is raised under the mutex that waiters hold while testing it, so a change cannot
  // slip between their test and their sleep.
  void bump_graph() {
    {
      std::lock_guard<std::mutex> lock(graph_mutex_);
      ++graph_version_;
    }
    graph_cv_.notify_all();
  }

  // Call it with mutex_ held exclusively after every change to topic.subscriptions; otherwise
  // publications keep using the old list. Copying the list here, on the rare change, spares each
  // publication from doing it.
  static void refresh_snapshot(Topic& topic) {
    topic.subs_snapshot =
        std::make_shared<const std::vector<std::shared_ptr<SubRecord>>>(topic.subscriptions);
  }

  // Needs mutex_ held exclusively. The iterator and any reference into the topic must not be used
  // afterwards.
  void erase_if_empty(std::map<std::string, Topic>::iterator it) {
    if (it->second.publishers.empty() && it->second.subscriptions.empty()) {
      topics_.erase(it);
    }
  }

  // Guards the four containers below and the history of every publisher record.
  mutable std::shared_mutex mutex_;
  std::map<std::string, Topic> topics_;
  std::map<std::string, std::vector<std::shared_ptr<ServiceRecord>>> services_;
  std::map<uint64_t, std::shared_ptr<ClientRecord>> clients_;
  std::vector<NodeRecord> nodes_;
  // One counter serves nodes, endpoints, services and clients, so an id is unique across all of
  // them within a transport. It starts at 1, which leaves 0 unissued.
  std::atomic<uint64_t> next_id_{1};

  mutable std::mutex graph_mutex_;
  std::condition_variable graph_cv_;
  uint64_t graph_version_ = 0;

  friend class NodeReg;
  friend class Pub;
  friend class Sub;
  friend class Srv;
  friend class Cli;

 public:
  uint64_t next_id() { return next_id_++; }
  void add_node_record(NodeRecord rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      nodes_.push_back(std::move(rec));
    }
    bump_graph();
  }

  // Lists the subscription and collects the kept messages under one exclusive lock, so no
  // transient-local publication can fall between the two steps. The messages are returned rather
  // than delivered here, because listeners must be called without the lock. They are grouped by
  // publisher, oldest first within each group.
  std::vector<MessagePtr> add_subscription_record(const std::shared_ptr<SubRecord>& rec) {
    std::vector<MessagePtr> latched;
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      auto& topic = topics_[rec->info.topic_name];
      topic.subscriptions.push_back(rec);
      refresh_snapshot(topic);
      if (rec->info.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
        for (const auto& p : topic.publishers) {
          if (matches(p->info, rec->info)) {
            latched.insert(latched.end(), p->history.begin(), p->history.end());
          }
        }
      }
      // Looks at the publishers already on the topic, and so has to run while the lock still
      // protects that list.
      warn_incompatible(topic, rec->info);
    }
    bump_graph();
    return latched;
  }

  void add_publisher_record(const std::shared_ptr<PubRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      auto& topic = topics_[rec->info.topic_name];
      topic.publishers.push_back(rec);
    }
    bump_graph();
  }

  void add_service_record(const std::shared_ptr<ServiceRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      services_[rec->info.service_name].push_back(rec);
    }
    bump_graph();
  }

  void add_client_record(const std::shared_ptr<ClientRecord>& rec) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      clients_[rec->id] = rec;
    }
    bump_graph();
  }

 private:
  void warn_incompatible(const Topic& topic, const EndpointInfo& sub) {
    for (const auto& p : topic.publishers) {
      // Publishers of a different type are passed over without a warning.
      if (same_type(*p->info.type, *sub.type) && !qos_compatible(p->info.qos, sub.qos)) {
        // Names one policy even if both clash, reliability taking precedence. Since
        // qos_compatible() tests only these two, a pair that fails without a reliability clash
        // must fail on durability.
        const char* policy = (p->info.qos.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT &&
                              sub.qos.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE)
                                 ? "RELIABILITY"
                                 : "DURABILITY";
        RCLCPP_WARN(rclcpp::get_logger(sub.node_name),
                    "New publisher discovered on topic '%s', offering incompatible QoS. No "
                    "messages will be "
                    "received from it. Last incompatible policy: %s",
                    sub.topic_name.c_str(), policy);
      }
    }
  }
};

// Ties the node's entry to the lifetime of this object: destroying it removes the node from the
// graph. The endpoint classes below work the same way.
class NodeReg : public NodeRegistration {
 public:
  NodeReg(std::shared_ptr<InProcessTransport> t, uint64_t id) : t_(std::move(t)), id_(id) {}
  ~NodeReg() override { t_->remove_node(id_); }

 private:
  // A strong reference, so the transport outlives its registrations and endpoints and is still
  // there when their destructors call into it.
  std::shared_ptr<InProcessTransport> t_;
  uint64_t id_;
};

class Pub : public PublisherEndpoint {
 public:
  Pub(std::shared_ptr<InProcessTransport> t, std::shared_ptr<PubRecord> rec)
      : t_(std::move(t)), rec_(std::move(rec)) {}
  ~Pub() override { t_->remove_publisher(rec_); }
  void publish(MessagePtr message) override { t_->deliver(*rec_, std::move(message)); }
  // The borrowed message itself is not used: listeners and the history may hold a message beyond
  // this call, so they are given what copy() makes.
  void publish_borrowed(const void*, const std::function<MessagePtr()>& copy) override {
    t_->deliver_borrowed(*rec_, copy);
  }
  size_t subscription_count() const override { return t_->matched_subscriptions(*rec_, false); }
  // Intra-process delivery has to be enabled on both sides: the publisher's flag is tested here,
  // the subscriptions' flags in matched_subscriptions().
  size_t intra_process_subscription_count() const override {
    return rec_->info.intra_process ? t_->matched_subscriptions(*rec_, true) : 0;
  }
  rmw_gid_t gid() const override { return make_gid(rec_->id); }

 private:
  std::shared_ptr<InProcessTransport> t_;
  std::shared_ptr<PubRecord> rec_;
};

class Sub : public SubscriptionEndpoint {
 public:
  Sub(std::shared_ptr<InProcessTransport> t, std::shared_ptr<SubRecord> rec)
      : t_(std::move(t)), rec_(std::move(rec)) {}
  ~Sub() override { t_->remove_subscription(rec_); }
  size_t publisher_count() const override { return t_->matched_publishers(*rec_); }

 private:
  std::shared_ptr<InProcessTransport> t_;
  std::shared_ptr<SubRecord> rec_;
};

class Srv : public ServiceEndpoint {
 public:
  Srv(std::shared_ptr<InProcessTransport> t, std::shared_ptr<ServiceRecord> rec)
      : t_(std::move(t)), rec_(std::move(rec)) {}
  ~Srv() override { t_->remove_service(rec_); }
  void send_response(const rmw_request_id_t& id, MessagePtr response) override {
    t_->send_response(id, std::move(response));
  }

 private:
  std::shared_ptr<InProcessTransport> t_;
  std::shared_ptr<ServiceRecord> rec_;
};

class Cli : public ClientEndpoint {
 public:
  Cli(std::shared_ptr<InProcessTransport> t, std::shared_ptr<ClientRecord> rec)
      : t_(std::move(t)), rec_(std::move(rec)) {}
  ~Cli() override { t_->remove_client(rec_); }
  bool send_request(int64_t seq, MessagePtr request) override {
    return t_->send_request(*rec_, seq, std::move(request));
  }
  bool service_is_available() const override { return t_->service_available(*rec_); }

 private:
  std::shared_ptr<InProcessTransport> t_;
  std::shared_ptr<ClientRecord> rec_;
};

std::unique_ptr<NodeRegistration> InProcessTransport::register_node(
    const std::string& node_name, const std::string& node_namespace) {
  uint64_t id = next_id();
  add_node_record(NodeRecord{id, node_name, node_namespace});
  // shared_from_this() requires the transport to be owned by a shared_ptr, as
  // create_in_process_transport() arranges.
  return std::make_unique<NodeReg>(shared_from_this(), id);
}

std::unique_ptr<PublisherEndpoint> InProcessTransport::create_publisher(const EndpointInfo& info) {
  auto rec = std::make_shared<PubRecord>();
  rec->id = next_id();
  rec->info = info;
  // The record must be complete by now, because other threads can find it as soon as it is listed.
  add_publisher_record(rec);
  return std::make_unique<Pub>(shared_from_this(), rec);
}

std::unique_ptr<SubscriptionEndpoint> InProcessTransport::create_subscription(
    const EndpointInfo& info, std::weak_ptr<SubscriptionListener> listener) {
  auto rec = std::make_shared<SubRecord>();
  rec->id = next_id();
  rec->info = info;
  rec->listener = listener;
  auto latched = add_subscription_record(rec);
  // Built before the replay, so that if a listener throws, its destructor takes the record off the
  // topic again.
  auto out = std::make_unique<Sub>(shared_from_this(), rec);
  if (!latched.empty()) {
    if (auto l = listener.lock()) {
      // The history stores messages without their info, so the replayed ones share this one,
      // stamped with the time of the replay.
      rmw_message_info_t mi{};
      mi.source_timestamp = system_now_ns();
      mi.received_timestamp = mi.source_timestamp;
      mi.from_intra_process = true;
      for (auto& m : latched) {
        l->on_message(m, mi);
      }
    }
  }
  return out;
}

std::unique_ptr<ServiceEndpoint> InProcessTransport::create_service(
    const ServiceEndpointInfo& info, std::weak_ptr<ServiceListener> listener) {
  auto rec = std::make_shared<ServiceRecord>();
  rec->id = next_id();
  rec->info = info;
  rec->listener = listener;
  add_service_record(rec);
  return std::make_unique<Srv>(shared_from_this(), rec);
}

std::unique_ptr<ClientEndpoint> InProcessTransport::create_client(
    const ServiceEndpointInfo& info, std::weak_ptr<ClientListener> listener) {
  auto rec = std::make_shared<ClientRecord>();
  rec->id = next_id();
  rec->info = info;
  rec->listener = listener;
  add_client_record(rec);
  return std::make_unique<Cli>(shared_from_this(), rec);
}

// Guards both variables below.
std::mutex g_transport_mutex;
std::shared_ptr<Transport> g_transport;
// Set by the first successful get_transport() and never cleared; from then on the transport is
// fixed for the life of the process.
bool g_transport_used = false;

}  // namespace

std::shared_ptr<Transport> create_in_process_transport() {
  return std::make_shared<InProcessTransport>();
}

// Creates the process-wide transport on first use, unless set_transport() has supplied one; the
// environment variable is then not read.
std::shared_ptr<Transport> get_transport() {
  std::lock_guard<std::mutex> lock(g_transport_mutex);
  if (!g_transport) {
    const char* choice = std::getenv("PAYLOAD_ROS_TRANSPORT");
    // An empty variable counts as unset, and both mean dds. Any other unknown name throws below,
    // before anything is stored, so a later call reads the variable afresh.
    const std::string name = choice == nullptr || *choice == '\0' ? "dds" : choice;
    if (name == "dds") {
      g_transport = create_dds_transport();
    } else if (name == "in_process") {
      g_transport = create_in_process_transport();
    } else {
      throw std::runtime_error("PAYLOAD_ROS_TRANSPORT is '" + name +
                               "'; expected 'dds' or 'in_process'");
    }
  }
  g_transport_used = true;
  return g_transport;
}

// Works only before the first successful get_transport(); after that it returns false and changes
// nothing, so users of the process never hold different transports. Until then it may be called
// again to replace the choice, and a null pointer brings back the choice by environment.
bool set_transport(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> lock(g_transport_mutex);
  if (g_transport_used) {
    return false;
  }
  g_transport = std::move(transport);
  return true;
}

}  // namespace transport
}  // namespace rclcpp
