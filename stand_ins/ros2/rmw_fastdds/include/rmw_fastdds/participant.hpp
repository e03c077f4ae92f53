#pragma once
// Inter-process transport of the ROS 2 layer on Fast DDS, mapped the way ROS 2 Humble maps
// topics, services, types and the node graph onto DDS, so that stock ROS 2 nodes on Fast DDS can
// talk to ours. Payloads are opaque CDR bytes (4-byte encapsulation header first); the client
// library serialises, this layer only moves bytes. Fast DDS headers stay out of this header.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rmw_fastdds {

// Endpoint identity as ROS 2 carries it: the 16-byte DDS GUID, zero-padded to 24 bytes.
struct Gid {
  std::array<uint8_t, 24> data{};
  bool operator==(const Gid& o) const { return data == o.data; }
  bool operator!=(const Gid& o) const { return data != o.data; }
  bool operator<(const Gid& o) const { return data < o.data; }
};

// DDS sample identity (writer GUID and sequence number), used to pair requests and replies.
struct SampleIdentity {
  std::array<uint8_t, 16> writerGuid{};
  int64_t sequenceNumber{0};
  bool operator==(const SampleIdentity& o) const {
    return writerGuid == o.writerGuid && sequenceNumber == o.sequenceNumber;
  }
};

struct Qos {
  enum class History { KeepLast, KeepAll };
  enum class Reliability { Reliable, BestEffort };
  enum class Durability { Volatile, TransientLocal };
  History history{History::KeepLast};
  size_t depth{10};
  Reliability reliability{Reliability::Reliable};
  Durability durability{Durability::Volatile};
};

struct Sample {
  // The bytes; empty when the reader decodes in place (see Participant::PayloadDecoder).
  std::vector<uint8_t> cdr;
  // What the reader's decoder built from the bytes; null when they were malformed.
  std::shared_ptr<void> message;
  size_t size{0};           // bytes received
  SampleIdentity identity;  // of this sample
  SampleIdentity related;   // related sample identity (request/reply pairing)
  int64_t sourceTimestampNs{0};
  Gid publisherGid;
};

struct ParticipantOptions {
  // Domain id; -1 reads ROS_DOMAIN_ID (0 when unset or invalid).
  int domainId{-1};
  std::string enclave{"/"};
  // Participant lease; a participant that stops announcing itself is forgotten after it.
  int leaseDurationSeconds{20};
  // Shared memory next to UDP for peers on this machine (when /dev/shm has room for it). Fast
  // DDS 2.9 cannot bring a participant whose shared-memory listener stood still (the process
  // stopped or starved past a peer's port check) back onto it: its peers find the port dead and
  // make it again under the same name, while the listener keeps waiting on the old one, and
  // since shared memory is preferred to UDP on one machine, nothing reaches it any more.
  bool sharedMemory{true};
  // Network interface to open to (for a payload with several computers); empty reads
  // PAYLOAD_DDS_INTERFACE. Without one, traffic stays on this machine: shared memory plus UDP
  // on 127.0.0.1, with unicast discovery on loopback.
  std::string networkInterface;
  // Called once, on a thread of its own, when the middleware's event thread (this participant's
  // announcements, lease checks, heartbeats and resends) has not run for `eventStallSeconds`
  // seconds of this process's running time. The middleware can deadlock there, and a participant
  // whose event thread is stuck is dropped by its peers and never comes back: the process is
  // cut off while it looks alive. It must not destroy the participant. Null: nothing watches.
  std::function<void(int stalledSeconds)> onEventThreadStalled;
  // 0: twice the lease, at least 10 s (peers have dropped the participant after one lease).
  int eventStallSeconds{0};
};

struct NodeEntities {
  std::string nodeNamespace;
  std::string nodeName;
  std::vector<Gid> readers;
  std::vector<Gid> writers;
};

// Writes a sample's bytes (CDR, encapsulation header first) straight into the middleware's
// buffer of `capacity` bytes; returns how many it wrote.
using PayloadFiller = std::function<size_t(uint8_t* data, size_t capacity)>;

class DataWriter {
 public:
  virtual ~DataWriter() = default;
  // Writes one sample; `related` sets the related sample identity; `written` receives the
  // identity the middleware gave the sample.
  virtual bool write(const std::vector<uint8_t>& cdr, const SampleIdentity* related = nullptr,
                     SampleIdentity* written = nullptr) = 0;
  // The same for a sample of `size` bytes that `fill` writes into the sample's own buffer, so
  // that nothing is serialised first and copied afterwards. False when `fill` wrote another
  // size than announced.
  virtual bool writeInPlace(size_t size, const PayloadFiller& fill,
                            const SampleIdentity* related = nullptr,
                            SampleIdentity* written = nullptr) = 0;
  virtual Gid gid() const = 0;
  virtual size_t matchedReaders() const = 0;
  // Matched readers of other participants (other processes).
  virtual size_t matchedRemoteReaders() const = 0;
  // Whether a reader with this GUID (first 16 bytes) is matched.
  virtual bool isMatchedWith(const std::array<uint8_t, 16>& readerGuid) const = 0;
  // Waits until every matched reliable reader has acknowledged every sample written so far, at
  // most `timeout`; true when they all have (at once for a best-effort writer).
  virtual bool waitForAcknowledgments(std::chrono::nanoseconds timeout) = 0;
};

class DataReader {
 public:
  virtual ~DataReader() = default;
  virtual Gid gid() const = 0;
  virtual size_t matchedWriters() const = 0;
  // Matched writers of other participants (other processes).
  virtual size_t matchedRemoteWriters() const = 0;
};

class Participant {
 public:
  using SampleCallback = std::function<void(Sample&&)>;
  using GraphCallback = std::function<void()>;
  using ErrorCallback = std::function<void(const std::string&)>;
  // Builds a message from a received sample's bytes while they are still in the middleware's
  // buffer; null when they are malformed. Runs on middleware threads.
  using PayloadDecoder = std::function<std::shared_ptr<void>(const uint8_t* data, size_t size)>;

  // Null with `error` filled when the participant cannot be created.
  static std::shared_ptr<Participant> create(const ParticipantOptions& options, std::string* error);
  virtual ~Participant() = default;

  // Callbacks run on middleware threads; keep them short (enqueue and return).
  virtual std::unique_ptr<DataWriter> createWriter(const std::string& ddsTopic,
                                                   const std::string& ddsType, const Qos& qos,
                                                   std::string* error) = 0;
  virtual std::unique_ptr<DataReader> createReader(const std::string& ddsTopic,
                                                   const std::string& ddsType, const Qos& qos,
                                                   SampleCallback onSample, std::string* error) = 0;
  // A reader whose samples carry the decoder's message instead of their bytes.
  virtual std::unique_ptr<DataReader> createReader(const std::string& ddsTopic,
                                                   const std::string& ddsType, const Qos& qos,
                                                   PayloadDecoder decoder, SampleCallback onSample,
                                                   std::string* error) = 0;

  // This process's nodes and their endpoints, announced on "ros_discovery_info".
  virtual void announceNodes(const std::vector<NodeEntities>& nodes) = 0;
  // Every node known in the domain, this process's included: (name, namespace), sorted.
  virtual std::vector<std::pair<std::string, std::string>> nodeNamesAndNamespaces() const = 0;
  // Nodes announced by other participants: (name, namespace), sorted.
  virtual std::vector<std::pair<std::string, std::string>> remoteNodeNamesAndNamespaces() const = 0;
  // Writers and readers of a DDS topic anywhere in the domain, this process's included.
  virtual size_t countWriters(const std::string& ddsTopic) const = 0;
  virtual size_t countReaders(const std::string& ddsTopic) const = 0;
  // The same, counting only endpoints of other participants.
  virtual size_t countRemoteWriters(const std::string& ddsTopic) const = 0;
  virtual size_t countRemoteReaders(const std::string& ddsTopic) const = 0;
  // (DDS topic, DDS type) of every endpoint of other participants, sorted, without duplicates.
  virtual std::vector<std::pair<std::string, std::string>> remoteTopicsAndTypes() const = 0;
  virtual Gid gid() const = 0;
  // Why this participant has no shared-memory transport (its segment could not be had in
  // /dev/shm, so it exchanges everything over UDP), or "" when it has one.
  virtual std::string sharedMemoryUnavailable() const = 0;
  // Whether an endpoint GID belongs to this participant (same GUID prefix).
  bool isOwn(const Gid& endpoint) const {
    const Gid own = gid();
    return std::equal(own.data.begin(), own.data.begin() + 12, endpoint.data.begin());
  }
  virtual int domainId() const = 0;
  // Called after any graph change (participants, endpoints, node announcements).
  virtual void setGraphCallback(GraphCallback callback) = 0;
  // Reported once per topic and remote type: an endpoint on one of our topic names with
  // another type (it can never match).
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  // Leaves the domain now (peers see this participant go at once) and deletes every middleware
  // entity; endpoints still held become inert (writes fail, destruction does nothing more).
  // For process exit, before the middleware's own static objects are destroyed.
  virtual void close() = 0;
};

// The shared-memory segments that participants of processes which ended without closing them
// (killed, crashed, or ended by a teardown bound) left in `directory`, removed with their lock
// files. The middleware removes a dead peer's segment only in a process that had it open, so
// those of a system that went down as a whole stayed until the machine restarted, one segment
// of several megabytes (in memory) for every participant of every such process. A segment is
// its owner's while the owner holds the lock on "<segment>_el" (taken before the segment is made,
// released after it is removed): only unlocked ones are taken. At most `maxEntries` entries of
// the directory are looked at.
struct StaleSharedMemory {
  size_t segments{0};
  uint64_t bytes{0};
};
StaleSharedMemory removeStaleSharedMemory(const std::string& directory = "/dev/shm",
                                          size_t maxEntries = 65536);

// The participant segments now in `directory` (the names removeStaleSharedMemory looks at).
std::set<std::string> sharedMemorySegments(const std::string& directory = "/dev/shm");
// Backs every page of the segments `names` of `directory` with memory now (posix_fallocate).
// The middleware makes its segment a sparse file: once the file system is full, the first write
// to a page it has not given yet ends the writer (this process or a peer) with SIGBUS. False
// with the reason in `error` when a segment cannot be backed whole.
bool reserveSharedMemory(const std::string& directory, const std::set<std::string>& names,
                         std::string* error);
// Bytes an unprivileged process may still take in `directory`'s file system; -1 when unknown.
int64_t freeSharedMemoryBytes(const std::string& directory = "/dev/shm");

// ROS name to DDS name mapping (fully qualified ROS names, e.g. "/ns/chatter").
std::string topicName(const std::string& rosTopic);           // "rt/ns/chatter"
std::string requestTopicName(const std::string& rosService);  // "rq/ns/srvRequest"
std::string replyTopicName(const std::string& rosService);    // "rr/ns/srvReply"
// "std_msgs/msg/String" -> "std_msgs::msg::dds_::String_"
std::string messageTypeName(const std::string& rosType);
// "std_srvs/srv/Trigger" -> "std_srvs::srv::dds_::Trigger_Request_" / "_Response_"
std::string requestTypeName(const std::string& rosServiceType);
std::string responseTypeName(const std::string& rosServiceType);
// Reverse mapping for graph listings: "rt/ns/x" -> "/ns/x", "rq/ns/sRequest" -> "/ns/s";
// empty when the DDS name is not of that kind.
std::string rosTopicName(const std::string& ddsTopic);
std::string rosServiceName(const std::string& ddsRequestTopic);
// "std_msgs::msg::dds_::String_" -> "std_msgs/msg/String";
// "std_srvs::srv::dds_::Trigger_Request_" -> "std_srvs/srv/Trigger"; empty when not of that form.
std::string rosTypeName(const std::string& ddsType);
std::string rosServiceTypeName(const std::string& ddsRequestType);

}  // namespace rmw_fastdds
