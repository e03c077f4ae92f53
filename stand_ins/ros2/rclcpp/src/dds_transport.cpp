// Inter-process transport: the in-process transport for endpoints of this process, Fast DDS
// (rmw_fastdds) for everything that crosses a process boundary.
//
// Every endpoint is a pair: a local endpoint of the wrapped in-process transport (same shared
// pointer, no serialisation) and a DDS endpoint mapped as ROS 2 maps it. Samples that this
// process wrote itself are dropped on reception, so a subscription never gets a message twice.
// A publisher serialises only when a reader of another process is matched (or when it is
// transient local, so that late joiners find its history).
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "rclcpp/detail/exit_bound.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/transport/transport.hpp"
#include "rmw_fastdds/participant.hpp"

namespace rclcpp {
namespace transport {
namespace {

using rmw_fastdds::Gid;
using rmw_fastdds::Sample;
using rmw_fastdds::SampleIdentity;

constexpr const char* kImplementation = "rmw_fastrtps_cpp";
// Sequence number "unknown" as DDS writes it (high = -1, low = 0).
constexpr int64_t kUnknownSequence = static_cast<int64_t>(0xFFFFFFFF00000000ULL);
// Requests taken from other processes and not yet answered, per service.
constexpr size_t kMaxPendingRequests = 4096;

rclcpp::Logger logger() {
  return rclcpp::get_logger("rmw_fastdds");
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

rmw_fastdds::Qos to_dds_qos(const rmw_qos_profile_t& q) {
  rmw_fastdds::Qos out;
  out.history = q.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? rmw_fastdds::Qos::History::KeepAll
                                                             : rmw_fastdds::Qos::History::KeepLast;
  out.depth = q.depth == 0 ? 1 : q.depth;
  out.reliability = q.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT
                        ? rmw_fastdds::Qos::Reliability::BestEffort
                        : rmw_fastdds::Qos::Reliability::Reliable;
  out.durability = q.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL
                       ? rmw_fastdds::Qos::Durability::TransientLocal
                       : rmw_fastdds::Qos::Durability::Volatile;
  return out;
}

bool can_serialise(const TypeSupport* type) {
  return type != nullptr && type->serialize && type->deserialize && type->create;
}

rmw_gid_t to_rmw_gid(const Gid& gid) {
  rmw_gid_t out{};
  out.implementation_identifier = kImplementation;
  std::memcpy(out.data, gid.data.data(), sizeof(out.data));
  return out;
}

std::array<uint8_t, 16> guid_of(const Gid& gid) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), gid.data.data(), out.size());
  return out;
}

/// Builds messages of a type from received bytes while they are still in the middleware's buffer.
rmw_fastdds::Participant::PayloadDecoder decoder_of(std::shared_ptr<const TypeSupport> type) {
  return [type](const uint8_t* data, size_t size) -> std::shared_ptr<void> {
    std::shared_ptr<void> message = type->create();
    if (!message || !type->deserialize(data, size, message.get())) {
      return nullptr;
    }
    return message;
  };
}

/// The messages a subscription's reader decodes into, used again once nobody holds them: a fresh
/// message per sample costs an allocation, page faults and cleared pages for every large one
/// (1 MB images), where one given back is allocated already and warm in the cache. A message
/// comes back only when its last reference drops, so a callback that keeps its shared pointer
/// keeps its message unchanged for as long as it likes; the next sample then gets another.
class MessagePool : public std::enable_shared_from_this<MessagePool> {
 public:
  // Enough for a stream with a few samples in flight; more idle messages would only hold memory.
  static constexpr size_t kMaxIdle = 4;
  // A message that carried more than this goes back to the allocator rather than keep its memory.
  static constexpr size_t kMaxKeptBytes = 16u << 20;

  explicit MessagePool(std::shared_ptr<const TypeSupport> type) : type_(std::move(type)) {}

  /// Decodes a sample into an idle message (a new one when none is idle); null when the bytes
  /// are malformed (the message goes back to the pool: the next decoding overwrites every member).
  std::shared_ptr<void> decode(const uint8_t* data, size_t size) {
    std::shared_ptr<void> owner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        owner = std::move(idle_.back());  // the last one given back is the warmest
        idle_.pop_back();
      }
    }
    if (!owner) {
      owner = type_->create();
      if (!owner) {
        return nullptr;
      }
    }
    void* raw = owner.get();
    std::shared_ptr<void> message(raw, GiveBack{weak_from_this(), std::move(owner), size});
    if (!type_->deserialize(data, size, raw)) {
      return nullptr;
    }
    return message;
  }

 private:
  struct GiveBack {
    std::weak_ptr<MessagePool> pool;
    std::shared_ptr<void> owner;
    size_t bytes;
    void operator()(void*) {
      auto p = pool.lock();
      if (p && bytes <= kMaxKeptBytes) {
        p->give_back(std::move(owner));
      }
      owner.reset();  // here rather than whenever the control block goes
    }
  };

  void give_back(std::shared_ptr<void> owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(owner));
    }
  }

  std::shared_ptr<const TypeSupport> type_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> idle_;
};

rmw_fastdds::Participant::PayloadDecoder decoder_of(std::shared_ptr<MessagePool> pool) {
  return [pool](const uint8_t* data, size_t size) { return pool->decode(data, size); };
}

/// The message a sample carries; null (and an error logged) when its bytes were malformed.
std::shared_ptr<void> decode(const TypeSupport& type, Sample& sample, const std::string& where) {
  if (!sample.message) {
    RCLCPP_ERROR(logger(), "dropped a malformed '%s' sample (%zu bytes) on '%s'", type.name.c_str(),
                 sample.size, where.c_str());
  }
  return std::move(sample.message);
}

/// Serialises a message into the DDS sample's own buffer when the type can (no copy in between),
/// otherwise into a buffer that the middleware copies. Throws std::length_error when the message
/// breaks a bound of its type.
bool write_message(rmw_fastdds::DataWriter& writer, const TypeSupport& type, const void* message,
                   const SampleIdentity* related = nullptr, SampleIdentity* written = nullptr) {
  if (type.serialized_size && type.serialize_into) {
    const size_t size = type.serialized_size(message);
    return writer.writeInPlace(
        size,
        [&](uint8_t* data, size_t capacity) {
          return type.serialize_into(message, data, capacity);
        },
        related, written);
  }
  thread_local std::vector<uint8_t> buffer;
  buffer.clear();
  type.serialize(message, buffer);
  return writer.write(buffer, related, written);
}

struct NodeKey {
  std::string ns;
  std::string name;
  bool operator<(const NodeKey& o) const { return std::tie(ns, name) < std::tie(o.ns, o.name); }
};

class DdsTransport : public Transport, public std::enable_shared_from_this<DdsTransport> {
 public:
  DdsTransport(std::shared_ptr<Transport> local,
               std::shared_ptr<rmw_fastdds::Participant> participant)
      : local_(std::move(local)), participant_(std::move(participant)) {}

  void start() {
    std::weak_ptr<DdsTransport> weak = shared_from_this();
    participant_->setGraphCallback([weak]() {
      if (auto self = weak.lock()) {
        self->bump_graph();
      }
    });
    participant_->setErrorCallback(
        [](const std::string& message) { RCLCPP_ERROR(logger(), "%s", message.c_str()); });
  }

  ~DdsTransport() override {
    participant_->setGraphCallback(nullptr);
    participant_->setErrorCallback(nullptr);
  }

  rmw_fastdds::Participant& participant() { return *participant_; }
  Transport& local() { return *local_; }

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
    auto out = local_->get_node_names_and_namespaces();
    auto remote = participant_->remoteNodeNamesAndNamespaces();
    out.insert(out.end(), remote.begin(), remote.end());
    return out;
  }

  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const override {
    auto out = local_->get_topic_names_and_types();
    for (const auto& [topic, type] : participant_->remoteTopicsAndTypes()) {
      const std::string name = rmw_fastdds::rosTopicName(topic);
      const std::string ros_type = rmw_fastdds::rosTypeName(type);
      if (!name.empty() && !ros_type.empty()) {
        add_unique(out[name], ros_type);
      }
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const override {
    auto out = local_->get_service_names_and_types();
    for (const auto& [topic, type] : participant_->remoteTopicsAndTypes()) {
      const std::string name = rmw_fastdds::rosServiceName(topic);
      const std::string ros_type = rmw_fastdds::rosServiceTypeName(type);
      if (!name.empty() && !ros_type.empty()) {
        add_unique(out[name], ros_type);
      }
    }
    return out;
  }

  size_t count_publishers(const std::string& topic_name) const override {
    return local_->count_publishers(topic_name) +
           participant_->countRemoteWriters(rmw_fastdds::topicName(topic_name));
  }

  size_t count_subscribers(const std::string& topic_name) const override {
    return local_->count_subscribers(topic_name) +
           participant_->countRemoteReaders(rmw_fastdds::topicName(topic_name));
  }

  size_t count_services(const std::string& service_name) const override {
    return local_->count_services(service_name) +
           participant_->countRemoteReaders(rmw_fastdds::requestTopicName(service_name));
  }

  uint64_t graph_version() const override {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    return graph_version_;
  }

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

  void bump_graph() {
    {
      std::lock_guard<std::mutex> lock(graph_mutex_);
      ++graph_version_;
    }
    graph_cv_.notify_all();
  }

  // --- node entities announced on ros_discovery_info ---
  void add_node(const NodeKey& key) {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    ++nodes_[key].registrations;
    announce_locked();
  }

  void remove_node(const NodeKey& key) {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = nodes_.find(key);
    if (it != nodes_.end() && --it->second.registrations <= 0 && it->second.readers.empty() &&
        it->second.writers.empty()) {
      nodes_.erase(it);
    }
    announce_locked();
  }

  void add_entity(const NodeKey& key, const Gid& gid, bool reader) {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto& node = nodes_[key];
    (reader ? node.readers : node.writers).insert(gid);
    announce_locked();
  }

  void remove_entity(const NodeKey& key, const Gid& gid, bool reader) {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = nodes_.find(key);
    if (it == nodes_.end()) {
      return;
    }
    (reader ? it->second.readers : it->second.writers).erase(gid);
    if (it->second.registrations <= 0 && it->second.readers.empty() && it->second.writers.empty()) {
      nodes_.erase(it);
    }
    announce_locked();
  }

  /// Creates a DDS writer; null (with a warning) when the topic cannot be carried over DDS.
  std::unique_ptr<rmw_fastdds::DataWriter> make_writer(const std::string& topic,
                                                       const std::string& type,
                                                       const rmw_qos_profile_t& qos,
                                                       const std::string& ros_name) {
    std::string error;
    auto writer = participant_->createWriter(topic, type, to_dds_qos(qos), &error);
    if (!writer) {
      RCLCPP_WARN(logger(), "'%s' stays inside this process: %s", ros_name.c_str(), error.c_str());
    }
    return writer;
  }

  /// Creates a DDS reader whose samples carry the message `decoder` builds from their bytes in
  /// place.
  std::unique_ptr<rmw_fastdds::DataReader> make_reader(
      const std::string& topic, rmw_fastdds::Participant::PayloadDecoder decoder,
      const std::string& type, const rmw_qos_profile_t& qos,
      rmw_fastdds::Participant::SampleCallback callback, const std::string& ros_name) {
    std::string error;
    auto reader = participant_->createReader(topic, type, to_dds_qos(qos), std::move(decoder),
                                             std::move(callback), &error);
    if (!reader) {
      RCLCPP_WARN(logger(), "'%s' stays inside this process: %s", ros_name.c_str(), error.c_str());
    }
    return reader;
  }

  /// True for samples this process wrote itself (already delivered in-process).
  std::function<bool(const Sample&)> own_sample_filter() const {
    const Gid own = participant_->gid();
    return [own](const Sample& s) {
      return std::equal(own.data.begin(), own.data.begin() + 12, s.publisherGid.data.begin());
    };
  }

 private:
  struct NodeEntry {
    int registrations = 0;
    std::set<Gid> readers;
    std::set<Gid> writers;
  };

  static void add_unique(std::vector<std::string>& v, const std::string& type) {
    if (std::find(v.begin(), v.end(), type) == v.end()) {
      v.push_back(type);
    }
  }

  void announce_locked() {
    std::vector<rmw_fastdds::NodeEntities> nodes;
    for (const auto& [key, entry] : nodes_) {
      if (entry.registrations <= 0) {
        continue;
      }
      for (int i = 0; i < entry.registrations; ++i) {
        rmw_fastdds::NodeEntities n;
        n.nodeNamespace = key.ns;
        n.nodeName = key.name;
        if (i == 0) {
          n.readers.assign(entry.readers.begin(), entry.readers.end());
          n.writers.assign(entry.writers.begin(), entry.writers.end());
        }
        nodes.push_back(std::move(n));
      }
    }
    participant_->announceNodes(nodes);
    bump_graph();
  }

  std::shared_ptr<Transport> local_;
  std::shared_ptr<rmw_fastdds::Participant> participant_;

  std::mutex nodes_mutex_;
  std::map<NodeKey, NodeEntry> nodes_;

  mutable std::mutex graph_mutex_;
  std::condition_variable graph_cv_;
  uint64_t graph_version_ = 0;
};

/// A DDS endpoint owned by a node: listed in the node's announced entities while it lives.
class NodeEntity {
 public:
  NodeEntity(std::shared_ptr<DdsTransport> t, NodeKey key, Gid gid, bool reader)
      : t_(std::move(t)), key_(std::move(key)), gid_(gid), reader_(reader) {
    t_->add_entity(key_, gid_, reader_);
  }
  ~NodeEntity() { t_->remove_entity(key_, gid_, reader_); }
  NodeEntity(const NodeEntity&) = delete;
  NodeEntity& operator=(const NodeEntity&) = delete;

 private:
  std::shared_ptr<DdsTransport> t_;
  NodeKey key_;
  Gid gid_;
  bool reader_;
};

class DdsNodeRegistration : public NodeRegistration {
 public:
  DdsNodeRegistration(std::shared_ptr<DdsTransport> t, NodeKey key,
                      std::unique_ptr<NodeRegistration> local)
      : t_(std::move(t)), key_(std::move(key)), local_(std::move(local)) {
    t_->add_node(key_);
  }
  ~DdsNodeRegistration() override {
    local_.reset();
    t_->remove_node(key_);
  }

 private:
  std::shared_ptr<DdsTransport> t_;
  NodeKey key_;
  std::unique_ptr<NodeRegistration> local_;
};

class DdsPublisher : public PublisherEndpoint {
 public:
  DdsPublisher(std::shared_ptr<DdsTransport> t, const EndpointInfo& info,
               std::unique_ptr<PublisherEndpoint> local)
      : t_(std::move(t)),
        type_(info.type),
        local_(std::move(local)),
        keep_history_(info.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
    if (can_serialise(type_.get())) {
      writer_ =
          t_->make_writer(rmw_fastdds::topicName(info.topic_name),
                          rmw_fastdds::messageTypeName(type_->name), info.qos, info.topic_name);
    }
    if (writer_) {
      entity_ = std::make_unique<NodeEntity>(t_, NodeKey{info.node_namespace, info.node_name},
                                             writer_->gid(), false);
    }
  }

  ~DdsPublisher() override {
    entity_.reset();
    writer_.reset();
    local_.reset();
    t_->bump_graph();
  }

  void publish(MessagePtr message) override {
    local_->publish(message);
    write_remote(message.get());
  }

  void publish_borrowed(const void* message, const std::function<MessagePtr()>& copy) override {
    local_->publish_borrowed(message, copy);
    write_remote(message);
  }

  size_t subscription_count() const override {
    return local_->subscription_count() + (writer_ ? writer_->matchedRemoteReaders() : 0);
  }
  size_t intra_process_subscription_count() const override {
    return local_->intra_process_subscription_count();
  }
  rmw_gid_t gid() const override { return local_->gid(); }
  bool wait_for_all_acked(std::chrono::nanoseconds timeout) override {
    if (!writer_) {
      return true;
    }
    // A negative limit means none; the middleware takes a finite one.
    return writer_->waitForAcknowledgments(
        timeout.count() < 0 ? std::chrono::nanoseconds(std::chrono::hours(24 * 365)) : timeout);
  }

 private:
  void write_remote(const void* message) {
    if (!writer_ || (!keep_history_ && writer_->matchedRemoteReaders() == 0)) {
      return;
    }
    if (!write_message(*writer_, *type_, message)) {
      throw std::runtime_error("failed to publish message: the DDS writer refused the sample");
    }
  }

  std::shared_ptr<DdsTransport> t_;
  std::shared_ptr<const TypeSupport> type_;
  std::unique_ptr<PublisherEndpoint> local_;
  std::unique_ptr<rmw_fastdds::DataWriter> writer_;
  std::unique_ptr<NodeEntity> entity_;
  bool keep_history_;
};

class DdsSubscription : public SubscriptionEndpoint {
 public:
  DdsSubscription(std::shared_ptr<DdsTransport> t, const EndpointInfo& info,
                  std::weak_ptr<SubscriptionListener> listener)
      : t_(std::move(t)) {
    local_ = t_->local().create_subscription(info, listener);
    auto type = info.type;
    if (!can_serialise(type.get())) {
      return;
    }
    auto own = t_->own_sample_filter();
    const std::string topic = info.topic_name;
    reader_ = t_->make_reader(
        rmw_fastdds::topicName(info.topic_name), decoder_of(std::make_shared<MessagePool>(type)),
        rmw_fastdds::messageTypeName(type->name), info.qos,
        [listener, type, own, topic](Sample&& sample) {
          if (own(sample)) {
            return;
          }
          auto target = listener.lock();
          if (!target) {
            return;
          }
          auto message = decode(*type, sample, topic);
          if (!message) {
            return;
          }
          rmw_message_info_t mi{};
          mi.source_timestamp = sample.sourceTimestampNs;
          mi.received_timestamp = wall_clock_ns();
          mi.publication_sequence_number = static_cast<uint64_t>(sample.identity.sequenceNumber);
          mi.publisher_gid = to_rmw_gid(sample.publisherGid);
          mi.from_intra_process = false;
          target->on_message(std::move(message), mi);
        },
        info.topic_name);
    if (reader_) {
      entity_ = std::make_unique<NodeEntity>(t_, NodeKey{info.node_namespace, info.node_name},
                                             reader_->gid(), true);
    }
  }

  ~DdsSubscription() override {
    entity_.reset();
    reader_.reset();
    local_.reset();
    t_->bump_graph();
  }

  size_t publisher_count() const override {
    return local_->publisher_count() + (reader_ ? reader_->matchedRemoteWriters() : 0);
  }

 private:
  std::shared_ptr<DdsTransport> t_;
  std::unique_ptr<SubscriptionEndpoint> local_;
  std::unique_ptr<rmw_fastdds::DataReader> reader_;
  std::unique_ptr<NodeEntity> entity_;
};

/// Requests taken from other processes, keyed as the server sees them, with the identity the
/// reply must carry.
struct PendingRequests {
  struct Entry {
    SampleIdentity reply_to;
    bool reader_named = false;  ///< the client named its reply reader (ROS 2 Humble clients do)
  };
  std::mutex mutex;
  std::map<std::pair<std::array<uint8_t, 16>, int64_t>, Entry> by_id;
};

class DdsService : public ServiceEndpoint {
 public:
  DdsService(std::shared_ptr<DdsTransport> t, const ServiceEndpointInfo& info,
             std::weak_ptr<ServiceListener> listener)
      : t_(std::move(t)),
        type_(info.type),
        name_(info.service_name),
        pending_(std::make_shared<PendingRequests>()) {
    local_ = t_->local().create_service(info, listener);
    if (!type_ || !can_serialise(type_->request.get()) || !can_serialise(type_->response.get())) {
      return;
    }
    writer_ = t_->make_writer(rmw_fastdds::replyTopicName(name_),
                              rmw_fastdds::responseTypeName(type_->name), info.qos, name_);
    if (!writer_) {
      return;
    }
    auto request_type = type_->request;
    auto own = t_->own_sample_filter();
    auto pending = pending_;
    const std::string name = name_;
    reader_ = t_->make_reader(
        rmw_fastdds::requestTopicName(name_), decoder_of(request_type),
        rmw_fastdds::requestTypeName(type_->name), info.qos,
        [listener, request_type, own, pending, name](Sample&& sample) {
          if (own(sample)) {
            return;
          }
          auto target = listener.lock();
          if (!target) {
            return;
          }
          auto request = decode(*request_type, sample, name);
          if (!request) {
            return;
          }
          // The reply goes to the client's reply reader when the client named it, as ROS 2 does.
          SampleIdentity reply_to = sample.identity;
          const bool reader_named = sample.related.writerGuid != std::array<uint8_t, 16>{};
          if (reader_named) {
            reply_to.writerGuid = sample.related.writerGuid;
          }
          rmw_request_id_t id{};
          std::memcpy(id.writer_guid, reply_to.writerGuid.data(), sizeof(id.writer_guid));
          id.sequence_number = reply_to.sequenceNumber;
          {
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->by_id.size() >= kMaxPendingRequests) {
              pending->by_id.erase(pending->by_id.begin());
            }
            pending->by_id[{reply_to.writerGuid, reply_to.sequenceNumber}] = {reply_to,
                                                                              reader_named};
          }
          target->on_request(id, std::move(request));
        },
        name_);
    if (reader_) {
      const NodeKey key{info.node_namespace, info.node_name};
      reader_entity_ = std::make_unique<NodeEntity>(t_, key, reader_->gid(), true);
      writer_entity_ = std::make_unique<NodeEntity>(t_, key, writer_->gid(), false);
    } else {
      writer_.reset();
    }
  }

  ~DdsService() override {
    reader_entity_.reset();
    writer_entity_.reset();
    reader_.reset();
    writer_.reset();
    local_.reset();
    t_->bump_graph();
  }

  void send_response(const rmw_request_id_t& id, MessagePtr response) override {
    std::array<uint8_t, 16> guid{};
    std::memcpy(guid.data(), id.writer_guid, guid.size());
    PendingRequests::Entry entry;
    bool remote = false;
    {
      std::lock_guard<std::mutex> lock(pending_->mutex);
      auto it = pending_->by_id.find({guid, id.sequence_number});
      if (it != pending_->by_id.end()) {
        entry = it->second;
        pending_->by_id.erase(it);
        remote = true;
      }
    }
    if (!remote) {
      local_->send_response(id, std::move(response));
      return;
    }
    if (!writer_) {
      return;
    }
    // Discovery is not symmetric: the client may see this service before this writer has
    // matched the client's reply reader. Wait a little for it rather than lose the reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (entry.reader_named && !writer_->isMatchedWith(entry.reply_to.writerGuid) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!write_message(*writer_, *type_->response, response.get(), &entry.reply_to)) {
      RCLCPP_ERROR(logger(), "failed to send a response on '%s'", name_.c_str());
    }
  }

 private:
  std::shared_ptr<DdsTransport> t_;
  std::shared_ptr<const ServiceTypeSupport> type_;
  std::string name_;
  std::shared_ptr<PendingRequests> pending_;
  std::unique_ptr<ServiceEndpoint> local_;
  std::unique_ptr<rmw_fastdds::DataWriter> writer_;
  std::unique_ptr<rmw_fastdds::DataReader> reader_;
  std::unique_ptr<NodeEntity> reader_entity_;
  std::unique_ptr<NodeEntity> writer_entity_;
};

/// Requests this client sent over DDS: middleware sequence number -> the client's own number.
struct SentRequests {
  std::mutex mutex;
  std::map<int64_t, int64_t> by_dds_sequence;
  /// Replies that came back before send_request() recorded their request (the write is not
  /// done under the lock, so that a blocking write never holds up the reply thread).
  std::map<int64_t, Sample> early;
  std::array<uint8_t, 16> reader_guid{};
  std::array<uint8_t, 16> writer_guid{};
};

constexpr size_t kMaxEarlyReplies = 64;

void deliver_reply(const std::weak_ptr<ClientListener>& listener, const TypeSupport& response_type,
                   const std::string& name, const std::array<uint8_t, 16>& writer_guid,
                   int64_t sequence, Sample& sample) {
  auto target = listener.lock();
  if (!target) {
    return;
  }
  auto response = decode(response_type, sample, name);
  if (!response) {
    return;
  }
  rmw_request_id_t id{};
  std::memcpy(id.writer_guid, writer_guid.data(), sizeof(id.writer_guid));
  id.sequence_number = sequence;
  target->on_response(id, std::move(response));
}

class DdsClient : public ClientEndpoint {
 public:
  DdsClient(std::shared_ptr<DdsTransport> t, const ServiceEndpointInfo& info,
            std::weak_ptr<ClientListener> listener)
      : t_(std::move(t)),
        type_(info.type),
        name_(info.service_name),
        sent_(std::make_shared<SentRequests>()),
        listener_(listener) {
    local_ = t_->local().create_client(info, listener);
    if (!type_ || !can_serialise(type_->request.get()) || !can_serialise(type_->response.get())) {
      return;
    }
    writer_ = t_->make_writer(rmw_fastdds::requestTopicName(name_),
                              rmw_fastdds::requestTypeName(type_->name), info.qos, name_);
    if (!writer_) {
      return;
    }
    sent_->writer_guid = guid_of(writer_->gid());
    auto response_type = type_->response;
    auto sent = sent_;
    const std::string name = name_;
    reader_ = t_->make_reader(
        rmw_fastdds::replyTopicName(name_), decoder_of(response_type),
        rmw_fastdds::responseTypeName(type_->name), info.qos,
        [listener, response_type, sent, name](Sample&& sample) {
          int64_t sequence = 0;
          {
            std::lock_guard<std::mutex> lock(sent->mutex);
            // Replies to other clients on the same service are not ours.
            if (sample.related.writerGuid != sent->reader_guid &&
                sample.related.writerGuid != sent->writer_guid) {
              return;
            }
            auto it = sent->by_dds_sequence.find(sample.related.sequenceNumber);
            if (it == sent->by_dds_sequence.end()) {
              // Not recorded yet, or answered already by another server: kept a while.
              if (sent->early.size() >= kMaxEarlyReplies) {
                sent->early.erase(sent->early.begin());
              }
              sent->early[sample.related.sequenceNumber] = std::move(sample);
              return;
            }
            sequence = it->second;
            sent->by_dds_sequence.erase(it);
          }
          deliver_reply(listener, *response_type, name, sent->writer_guid, sequence, sample);
        },
        name_);
    if (!reader_) {
      writer_.reset();
      return;
    }
    reader_guid_ = guid_of(reader_->gid());
    {
      std::lock_guard<std::mutex> lock(sent_->mutex);
      sent_->reader_guid = reader_guid_;
    }
    const NodeKey key{info.node_namespace, info.node_name};
    writer_entity_ = std::make_unique<NodeEntity>(t_, key, writer_->gid(), false);
    reader_entity_ = std::make_unique<NodeEntity>(t_, key, reader_->gid(), true);
  }

  ~DdsClient() override {
    reader_entity_.reset();
    writer_entity_.reset();
    reader_.reset();
    writer_.reset();
    local_.reset();
    t_->bump_graph();
  }

  bool send_request(int64_t sequence_number, MessagePtr request) override {
    if (local_->service_is_available()) {
      return local_->send_request(sequence_number, std::move(request));
    }
    if (!remote_available()) {
      return false;
    }
    SampleIdentity related;
    SampleIdentity written;
    related.writerGuid = reader_guid_;
    related.sequenceNumber = kUnknownSequence;
    if (!write_message(*writer_, *type_->request, request.get(), &related, &written)) {
      return false;
    }
    Sample early;
    {
      std::lock_guard<std::mutex> lock(sent_->mutex);
      auto it = sent_->early.find(written.sequenceNumber);
      if (it == sent_->early.end()) {
        sent_->by_dds_sequence[written.sequenceNumber] = sequence_number;
        return true;
      }
      early = std::move(it->second);
      sent_->early.erase(it);
    }
    deliver_reply(listener_, *type_->response, name_, sent_->writer_guid, sequence_number, early);
    return true;
  }

  bool service_is_available() const override {
    return local_->service_is_available() || remote_available();
  }

 private:
  bool remote_available() const {
    return writer_ && reader_ && writer_->matchedRemoteReaders() > 0 &&
           reader_->matchedRemoteWriters() > 0;
  }

  std::shared_ptr<DdsTransport> t_;
  std::shared_ptr<const ServiceTypeSupport> type_;
  std::string name_;
  std::shared_ptr<SentRequests> sent_;
  std::weak_ptr<ClientListener> listener_;
  std::array<uint8_t, 16> reader_guid_{};
  std::unique_ptr<ClientEndpoint> local_;
  std::unique_ptr<rmw_fastdds::DataWriter> writer_;
  std::unique_ptr<rmw_fastdds::DataReader> reader_;
  std::unique_ptr<NodeEntity> writer_entity_;
  std::unique_ptr<NodeEntity> reader_entity_;
};

std::unique_ptr<NodeRegistration> DdsTransport::register_node(const std::string& node_name,
                                                              const std::string& node_namespace) {
  auto local = local_->register_node(node_name, node_namespace);
  return std::make_unique<DdsNodeRegistration>(
      shared_from_this(), NodeKey{node_namespace, node_name}, std::move(local));
}

std::unique_ptr<PublisherEndpoint> DdsTransport::create_publisher(const EndpointInfo& info) {
  auto local = local_->create_publisher(info);
  auto out = std::make_unique<DdsPublisher>(shared_from_this(), info, std::move(local));
  bump_graph();
  return out;
}

std::unique_ptr<SubscriptionEndpoint> DdsTransport::create_subscription(
    const EndpointInfo& info, std::weak_ptr<SubscriptionListener> listener) {
  auto out = std::make_unique<DdsSubscription>(shared_from_this(), info, std::move(listener));
  bump_graph();
  return out;
}

std::unique_ptr<ServiceEndpoint> DdsTransport::create_service(
    const ServiceEndpointInfo& info, std::weak_ptr<ServiceListener> listener) {
  auto out = std::make_unique<DdsService>(shared_from_this(), info, std::move(listener));
  bump_graph();
  return out;
}

std::unique_ptr<ClientEndpoint> DdsTransport::create_client(
    const ServiceEndpointInfo& info, std::weak_ptr<ClientListener> listener) {
  auto out = std::make_unique<DdsClient>(shared_from_this(), info, std::move(listener));
  bump_graph();
  return out;
}

// Participants of the DDS transports of this process, closed at exit: the middleware's own
// static objects are gone by the time global transports and contexts are destroyed.
std::mutex g_participants_mutex;
std::vector<std::weak_ptr<rmw_fastdds::Participant>> g_participants;

// How long the participants' teardown at exit may take. It sends this process's goodbye and
// joins the middleware's threads; it once hung in a program whose peers were leaving at the
// same moment, and the program then stayed alive with all its work done until it was killed.
// Well below a launcher's bound for a stop (the deployment's is 4 s from SIGINT, nodes'
// teardown included), or it could never act there.
constexpr std::chrono::milliseconds kExitTeardownBound{2000};

// EX_SOFTWARE: an internal fault of the program.
constexpr int kEventThreadStalledExitStatus = 70;

void close_participants_at_exit(int status, void*) {
  std::vector<std::shared_ptr<rmw_fastdds::Participant>> open;
  {
    std::lock_guard<std::mutex> lock(g_participants_mutex);
    for (auto& weak : g_participants) {
      if (auto participant = weak.lock()) {
        open.push_back(std::move(participant));
      }
    }
    g_participants.clear();
  }
  if (open.empty()) {
    return;
  }
  rclcpp::detail::run_bounded_at_exit(status, kExitTeardownBound, "the DDS participant's teardown",
                                      [&open] {
                                        for (auto& participant : open) {
                                          participant->close();
                                        }
                                        open.clear();
                                      });
}

void close_at_exit(const std::shared_ptr<rmw_fastdds::Participant>& participant) {
  std::lock_guard<std::mutex> lock(g_participants_mutex);
  // Registered after the middleware's static objects exist, so it runs before they go; on_exit
  // rather than atexit for the exit status, which a bounded teardown ends the process with.
  static const bool registered = (::on_exit(close_participants_at_exit, nullptr), true);
  (void)registered;
  g_participants.erase(std::remove_if(g_participants.begin(), g_participants.end(),
                                      [](auto& w) { return w.expired(); }),
                       g_participants.end());
  g_participants.push_back(participant);
}

}  // namespace

std::shared_ptr<Transport> create_dds_transport() {
  std::string error;
  rmw_fastdds::ParticipantOptions options;
  // How long a process that died without saying goodbye stays in the others' graph.
  if (const char* text = std::getenv("PAYLOAD_DDS_LEASE_SECONDS")) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || seconds < 1 || seconds > 3600) {
      throw std::runtime_error(std::string("PAYLOAD_DDS_LEASE_SECONDS is '") + text +
                               "'; expected 1..3600 seconds");
    }
    options.leaseDurationSeconds = static_cast<int>(seconds);
  }
  // Fast DDS 2.9 can deadlock its event thread (a receive thread dropping a peer's endpoint holds
  // the discovery mutex and waits for the event thread, which waits for that mutex in a lease
  // check). The peers then drop this process for good while it looks alive: it ends instead, so
  // that its launcher starts it again.
  options.onEventThreadStalled = [](int seconds) {
    char message[448];
    std::snprintf(
        message, sizeof(message),
        "the DDS middleware's event thread of this process has not run for %d s (its "
        "announcements, lease checks and resends are stuck: a deadlock inside Fast DDS), so the "
        "other processes no longer see this one; ending the process (exit status %d) so that it "
        "can be started again",
        seconds, kEventThreadStalledExitStatus);
    rclcpp::detail::end_process_now("rmw_fastdds", message, kEventThreadStalledExitStatus);
  };
  // UDP on loopback only between the deployment's processes: a process that stood still past its
  // peers' shared-memory port check (20 s or more, stopped or starved) never heard anything over
  // shared memory again, and with it preferred to UDP its peers' commands and replies were lost
  // for good although discovery found it again (docs/ros2_dds_transport.md).
  options.sharedMemory = false;
  // What participants of killed or crashed processes left in shared memory (earlier versions of
  // this transport, or peers that use it): nobody else frees it.
  const rmw_fastdds::StaleSharedMemory stale = rmw_fastdds::removeStaleSharedMemory();
  if (stale.segments > 0) {
    RCLCPP_INFO(logger(),
                "removed %zu shared-memory segment%s (%.1f MiB) left by DDS participants of "
                "processes that ended without closing them",
                stale.segments, stale.segments == 1 ? "" : "s",
                static_cast<double>(stale.bytes) / (1024.0 * 1024.0));
  }
  auto participant = rmw_fastdds::Participant::create(options, &error);
  if (!participant) {
    throw std::runtime_error("cannot start the DDS transport: " + error);
  }
  close_at_exit(participant);
  auto transport =
      std::make_shared<DdsTransport>(create_in_process_transport(), std::move(participant));
  transport->start();
  return transport;
}

}  // namespace transport
}  // namespace rclcpp
