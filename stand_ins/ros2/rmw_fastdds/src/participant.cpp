#include "rmw_fastdds/participant.hpp"

#include "rmw_fastdds/fastdds_settings.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/WriteParams.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "discovery_info.hpp"

namespace rmw_fastdds {
namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

namespace {

constexpr const char* kDiscoveryTopic = "ros_discovery_info";
constexpr const char* kDiscoveryType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";
// Participants probed with unicast discovery on loopback (ports of participant ids 0..N-1).
constexpr uint32_t kLoopbackPeerRange = 32;
// Shared-memory receive segment of each participant (pages are only touched when used).
constexpr uint32_t kSharedMemorySegmentBytes = 8 * 1024 * 1024;
// The segment and what the middleware keeps beside it (its lock file, the shared ports).
constexpr uint32_t kSharedMemoryNeededBytes = kSharedMemorySegmentBytes + 1024 * 1024;
// The graph writer's deadline, missed on purpose: the middleware's event thread reports it once
// per period, which shows that thread is running.
constexpr std::chrono::seconds kEventProbePeriod{1};
// Participants dropped for a lost lease whose node announcements are kept for their return.
constexpr size_t kMaxDroppedParticipants = 64;

Gid gidOf(const rtps::GUID_t& guid) {
  Gid gid;
  std::memcpy(gid.data.data(), guid.guidPrefix.value, rtps::GuidPrefix_t::size);
  std::memcpy(gid.data.data() + rtps::GuidPrefix_t::size, guid.entityId.value,
              rtps::EntityId_t::size);
  return gid;
}

std::array<uint8_t, 16> guidBytes(const rtps::GUID_t& guid) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), guid.guidPrefix.value, 12);
  std::memcpy(out.data() + 12, guid.entityId.value, 4);
  return out;
}

rtps::GUID_t guidFromBytes(const std::array<uint8_t, 16>& bytes) {
  rtps::GUID_t guid;
  std::memcpy(guid.guidPrefix.value, bytes.data(), 12);
  std::memcpy(guid.entityId.value, bytes.data() + 12, 4);
  return guid;
}

Gid participantGidOf(const rtps::GuidPrefix_t& prefix) {
  return gidOf(rtps::GUID_t(prefix, rtps::c_EntityId_RTPSParticipant));
}

int64_t sequenceOf(const rtps::SequenceNumber_t& sn) {
  const uint64_t value = (static_cast<uint64_t>(static_cast<uint32_t>(sn.high)) << 32) | sn.low;
  return static_cast<int64_t>(value);
}

SampleIdentity identityOf(const rtps::SampleIdentity& id) {
  SampleIdentity out;
  out.writerGuid = guidBytes(id.writer_guid());
  out.sequenceNumber = sequenceOf(id.sequence_number());
  return out;
}

int domainFromEnvironment() {
  const char* text = std::getenv("ROS_DOMAIN_ID");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // DDS domain ids above 232 do not map onto valid UDP ports.
  if (*end != '\0' || value < 0 || value > 232) return 0;
  return static_cast<int>(value);
}

// Address of a named interface, empty when it has none.
std::string interfaceAddress(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string address;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || name != it->ifa_name) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
    address = text;
    break;
  }
  freeifaddrs(list);
  return address;
}

// What our writers hand the middleware: bytes serialised already, or a filler that writes them
// into the sample's payload.
struct OutgoingSample {
  const std::vector<uint8_t>* bytes{nullptr};
  size_t size{0};
  const PayloadFiller* fill{nullptr};
};

// What our readers take: the bytes, or the message a decoder built from them in place.
struct IncomingSample {
  const Participant::PayloadDecoder* decode{nullptr};
  std::vector<uint8_t> bytes;
  std::shared_ptr<void> message;
  size_t size{0};
};

// A topic type whose samples are CDR bytes (encapsulation header first) that this layer never
// looks inside.
class OpaqueType : public dds::TopicDataType {
 public:
  explicit OpaqueType(const std::string& name) {
    setName(name.c_str());
    m_typeSize = 64;
    m_isGetKeyDefined = false;
  }
  bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
    const auto* out = static_cast<const OutgoingSample*>(data);
    if (out->size < 4 || out->size > payload->max_size) return false;
    if (out->fill != nullptr) {
      try {
        if ((*out->fill)(payload->data, out->size) != out->size) return false;
      } catch (const std::exception&) {
        return false;  // never through the middleware's frames
      }
    } else {
      std::memcpy(payload->data, out->bytes->data(), out->size);
    }
    payload->length = static_cast<uint32_t>(out->size);
    payload->encapsulation = payload->data[1] == 0x01 ? CDR_LE : CDR_BE;
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
    auto* in = static_cast<IncomingSample*>(data);
    in->size = payload->length;
    if (in->decode == nullptr) {
      in->bytes.assign(payload->data, payload->data + payload->length);
      return true;
    }
    try {
      in->message = (*in->decode)(payload->data, payload->length);
    } catch (const std::exception&) {
      in->message = nullptr;  // reported as malformed by the reader's owner
    }
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    const auto size = static_cast<uint32_t>(static_cast<const OutgoingSample*>(data)->size);
    return [size]() { return size; };
  }
  void* createData() override { return new IncomingSample(); }
  void deleteData(void* data) override { delete static_cast<IncomingSample*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

template <typename QosT>
void applyQos(const Qos& qos, QosT* out) {
  out->history().kind =
      qos.history == Qos::History::KeepAll ? dds::KEEP_ALL_HISTORY_QOS : dds::KEEP_LAST_HISTORY_QOS;
  out->history().depth =
      static_cast<int32_t>(std::max<size_t>(1, std::min<size_t>(qos.depth, 0x7FFFFFFF)));
  out->reliability().kind = qos.reliability == Qos::Reliability::BestEffort
                                ? dds::BEST_EFFORT_RELIABILITY_QOS
                                : dds::RELIABLE_RELIABILITY_QOS;
  out->durability().kind = qos.durability == Qos::Durability::TransientLocal
                               ? dds::TRANSIENT_LOCAL_DURABILITY_QOS
                               : dds::VOLATILE_DURABILITY_QOS;
  out->endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
}

class WriterListener : public dds::DataWriterListener {
 public:
  void on_offered_deadline_missed(dds::DataWriter*,
                                  const dds::OfferedDeadlineMissedStatus&) override {
    if (onDeadlineMissed) onDeadlineMissed();
  }
  void on_publication_matched(dds::DataWriter*,
                              const dds::PublicationMatchedStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex);
    const rtps::GUID_t guid = rtps::iHandle2GUID(status.last_subscription_handle);
    if (status.current_count_change > 0) {
      matched.insert(guid);
    } else if (status.current_count_change < 0) {
      matched.erase(guid);
    }
  }
  mutable std::mutex mutex;
  std::set<rtps::GUID_t> matched;
  // Set before the writer exists; runs on the middleware's event thread.
  std::function<void()> onDeadlineMissed;
};

class ReaderListener : public dds::DataReaderListener {
 public:
  ReaderListener(Participant::PayloadDecoder decoder, Participant::SampleCallback callback)
      : decoder_(std::move(decoder)), callback_(std::move(callback)) {}

  // Takes everything there is in one wake-up.
  void on_data_available(dds::DataReader* reader) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    IncomingSample data;
    data.decode = decoder_ ? &decoder_ : nullptr;
    dds::SampleInfo info;
    while (reader->take_next_sample(&data, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) continue;
      Sample sample;
      sample.cdr = std::move(data.bytes);
      data.bytes = {};
      sample.message = std::move(data.message);
      sample.size = data.size;
      sample.identity = identityOf(info.sample_identity);
      sample.related = identityOf(info.related_sample_identity);
      sample.sourceTimestampNs = info.source_timestamp.to_ns();
      sample.publisherGid = gidOf(rtps::iHandle2GUID(info.publication_handle));
      if (callback_) callback_(std::move(sample));
    }
  }
  void on_subscription_matched(dds::DataReader*,
                               const dds::SubscriptionMatchedStatus& status) override {
    std::lock_guard<std::mutex> lock(matchedMutex);
    const rtps::GUID_t guid = rtps::iHandle2GUID(status.last_publication_handle);
    if (status.current_count_change > 0) {
      matched.insert(guid);
    } else if (status.current_count_change < 0) {
      matched.erase(guid);
    }
  }
  // After this returns no callback runs or is running.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  mutable std::mutex matchedMutex;
  std::set<rtps::GUID_t> matched;

 private:
  std::mutex mutex_;
  bool closed_{false};
  Participant::PayloadDecoder decoder_;
  Participant::SampleCallback callback_;
};

class ParticipantImpl;

class WriterImpl : public DataWriter {
 public:
  // `keepAlive` is empty for the participant's own graph endpoints, which it owns itself.
  WriterImpl(ParticipantImpl* owner, std::shared_ptr<ParticipantImpl> keepAlive,
             dds::DataWriter* writer, std::unique_ptr<WriterListener> listener, std::string topic)
      : owner_(owner),
        keepAlive_(std::move(keepAlive)),
        writer_(writer),
        guid_(writer->guid()),
        listener_(std::move(listener)),
        topic_(std::move(topic)) {}
  ~WriterImpl() override;

  bool write(const std::vector<uint8_t>& cdr, const SampleIdentity* related,
             SampleIdentity* written) override {
    OutgoingSample out;
    out.bytes = &cdr;
    out.size = cdr.size();
    return writeSample(out, related, written);
  }
  bool writeInPlace(size_t size, const PayloadFiller& fill, const SampleIdentity* related,
                    SampleIdentity* written) override {
    OutgoingSample out;
    out.size = size;
    out.fill = &fill;
    return writeSample(out, related, written);
  }
  Gid gid() const override { return gidOf(guid_); }
  size_t matchedReaders() const override {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return listener_->matched.size();
  }
  size_t matchedRemoteReaders() const override {
    const rtps::GuidPrefix_t own = guid_.guidPrefix;
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return static_cast<size_t>(
        std::count_if(listener_->matched.begin(), listener_->matched.end(),
                      [&](const rtps::GUID_t& g) { return g.guidPrefix != own; }));
  }
  bool isMatchedWith(const std::array<uint8_t, 16>& readerGuid) const override {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return listener_->matched.count(guidFromBytes(readerGuid)) != 0;
  }
  bool waitForAcknowledgments(std::chrono::nanoseconds timeout) override;

 private:
  bool writeSample(OutgoingSample& out, const SampleIdentity* related, SampleIdentity* written);

  ParticipantImpl* owner_;
  std::shared_ptr<ParticipantImpl> keepAlive_;
  dds::DataWriter* writer_;
  rtps::GUID_t guid_;
  std::unique_ptr<WriterListener> listener_;
  std::string topic_;
};

class ReaderImpl : public DataReader {
 public:
  ReaderImpl(ParticipantImpl* owner, std::shared_ptr<ParticipantImpl> keepAlive,
             dds::DataReader* reader, std::unique_ptr<ReaderListener> listener, std::string topic)
      : owner_(owner),
        keepAlive_(std::move(keepAlive)),
        reader_(reader),
        guid_(reader->guid()),
        listener_(std::move(listener)),
        topic_(std::move(topic)) {}
  ~ReaderImpl() override;
  Gid gid() const override { return gidOf(guid_); }
  size_t matchedWriters() const override {
    std::lock_guard<std::mutex> lock(listener_->matchedMutex);
    return listener_->matched.size();
  }
  size_t matchedRemoteWriters() const override {
    const rtps::GuidPrefix_t own = guid_.guidPrefix;
    std::lock_guard<std::mutex> lock(listener_->matchedMutex);
    return static_cast<size_t>(
        std::count_if(listener_->matched.begin(), listener_->matched.end(),
                      [&](const rtps::GUID_t& g) { return g.guidPrefix != own; }));
  }

 private:
  ParticipantImpl* owner_;
  std::shared_ptr<ParticipantImpl> keepAlive_;
  dds::DataReader* reader_;
  rtps::GUID_t guid_;
  std::unique_ptr<ReaderListener> listener_;
  std::string topic_;
};

struct RemoteEndpoint {
  std::string topic;
  std::string type;
  bool isReader{false};
  rtps::GuidPrefix_t participant;
};

class ParticipantImpl : public Participant,
                        public dds::DomainParticipantListener,
                        public std::enable_shared_from_this<ParticipantImpl> {
 public:
  ~ParticipantImpl() override { shutdown(); }

  bool init(const ParticipantOptions& options, std::string* error) {
    domain_ = options.domainId >= 0 ? options.domainId : domainFromEnvironment();
    onEventThreadStalled_ = options.onEventThreadStalled;
    standStillLimit_ = std::chrono::milliseconds(options.leaseDurationSeconds * 500);
    eventStallSeconds_ = options.eventStallSeconds > 0
                             ? options.eventStallSeconds
                             : std::max(10, 2 * options.leaseDurationSeconds);
    dds::DomainParticipantQos qos = dds::PARTICIPANT_QOS_DEFAULT;
    const std::string userData = "enclave=" + options.enclave + ";";
    qos.user_data().setValue(std::vector<rtps::octet>(userData.begin(), userData.end()));
    qos.name(options.enclave);
    auto& builtin = qos.wire_protocol().builtin;
    builtin.discovery_config.leaseDuration =
        eprosima::fastrtps::Duration_t(options.leaseDurationSeconds, 0);
    announcementPeriod_ = std::chrono::seconds(std::max(1, options.leaseDurationSeconds / 6));
    builtin.discovery_config.leaseDuration_announcementperiod =
        eprosima::fastrtps::Duration_t(static_cast<int32_t>(announcementPeriod_.count()), 0);
    builtin.readerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    builtin.writerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;

    std::string interface = options.networkInterface;
    if (interface.empty()) {
      const char* env = std::getenv("PAYLOAD_DDS_INTERFACE");
      if (env != nullptr) interface = env;
    }
    qos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    applyUdpSettings(udp.get());
    if (interface.empty()) {
      // Nothing leaves the machine: UDP only on loopback, and discovery by unicast to the
      // well-known ports of the first participants on 127.0.0.1 (no multicast at all).
      udp->interfaceWhiteList.emplace_back("127.0.0.1");
      udp->maxInitialPeersRange = kLoopbackPeerRange;
      rtps::Locator_t loopback;
      loopback.kind = LOCATOR_KIND_UDPv4;
      eprosima::fastrtps::rtps::IPLocator::setIPv4(loopback, "127.0.0.1");
      builtin.initialPeersList.push_back(loopback);
      builtin.metatrafficUnicastLocatorList.push_back(loopback);
    } else {
      const std::string address = interfaceAddress(interface);
      if (address.empty()) {
        *error = "network interface '" + interface + "' has no IPv4 address";
        return false;
      }
      udp->interfaceWhiteList.emplace_back("127.0.0.1");
      udp->interfaceWhiteList.emplace_back(address);
    }
    qos.transport().user_transports.push_back(udp);

    // Shared memory when it can be had whole. The segment is a sparse file in /dev/shm: with too
    // little room there, the first write to one of its pages that the file system cannot give
    // ends the writer (this process, or a peer writing into it) with SIGBUS. So it is asked for
    // only with room for it, and backed with memory at once; otherwise this participant goes
    // without, on UDP alone, and says why.
    const int64_t room = freeSharedMemoryBytes();
    if (!options.sharedMemory) {
      sharedMemoryUnavailable_ = "shared memory is turned off for this participant";
    } else if (room >= 0 && room < static_cast<int64_t>(kSharedMemoryNeededBytes)) {
      sharedMemoryUnavailable_ = "only " + std::to_string(room / 1024) +
                                 " KiB free in /dev/shm, a participant's segment needs " +
                                 std::to_string(kSharedMemoryNeededBytes / 1024) + " KiB";
    } else {
      dds::DomainParticipantQos withShm = qos;
      auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
      // Room for a few 1 MB samples (images) in flight: with the default 512 KB segment their
      // fragments overflow it and are repaired by retransmission, tens of milliseconds each.
      shm->segment_size(kSharedMemorySegmentBytes);
      auto& transports = withShm.transport().user_transports;
      transports.insert(transports.begin(), shm);
      const std::set<std::string> before = sharedMemorySegments();
      participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
          static_cast<dds::DomainId_t>(domain_), withShm, this, dds::StatusMask::none());
      std::set<std::string> made;
      for (const std::string& name : sharedMemorySegments()) {
        if (before.count(name) == 0) made.insert(name);
      }
      if (participant_ != nullptr &&
          !reserveSharedMemory("/dev/shm", made, &sharedMemoryUnavailable_)) {
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
        participant_ = nullptr;
      }
    }
    if (participant_ == nullptr) {
      participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
          static_cast<dds::DomainId_t>(domain_), qos, this, dds::StatusMask::none());
    }
    if (participant_ == nullptr) {
      *error = "cannot create a DDS participant on domain " + std::to_string(domain_);
      return false;
    }
    gid_ = participantGidOf(participant_->guid().guidPrefix);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ownPrefix_ = participant_->guid().guidPrefix;
    }
    publisher_ = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    if (publisher_ == nullptr || subscriber_ == nullptr) {
      *error = "cannot create the DDS publisher and subscriber";
      return false;
    }
    return true;
  }

  // The graph topic needs shared_from_this, so it starts after construction.
  bool startGraph(std::string* error) {
    Qos discoveryQos;
    discoveryQos.depth = 1;
    discoveryQos.durability = Qos::Durability::TransientLocal;
    auto weak = std::weak_ptr<ParticipantImpl>(shared_from_this());
    discoveryReader_ = createReaderInternal(
        kDiscoveryTopic, kDiscoveryType, discoveryQos, nullptr,
        [weak](Sample&& s) {
          if (auto self = weak.lock()) self->onDiscoveryInfo(s);
        },
        error, false);
    // Its first sample starts the deadline; every period without another one is a tick of the
    // event thread.
    discoveryWriter_ = createWriterInternal(kDiscoveryTopic, kDiscoveryType, discoveryQos, error,
                                            false, [this] { eventTicks_.fetch_add(1); });
    if (!discoveryReader_ || !discoveryWriter_) return false;
    announceNodes({});
    watchdog_ = std::thread([this] { watchEventThread(); });
    return true;
  }

  std::unique_ptr<DataWriter> createWriter(const std::string& topic, const std::string& type,
                                           const Qos& qos, std::string* error) override {
    return createWriterInternal(topic, type, qos, error, true);
  }
  std::unique_ptr<DataReader> createReader(const std::string& topic, const std::string& type,
                                           const Qos& qos, SampleCallback onSample,
                                           std::string* error) override {
    return createReaderInternal(topic, type, qos, nullptr, std::move(onSample), error, true);
  }
  std::unique_ptr<DataReader> createReader(const std::string& topic, const std::string& type,
                                           const Qos& qos, PayloadDecoder decoder,
                                           SampleCallback onSample, std::string* error) override {
    return createReaderInternal(topic, type, qos, std::move(decoder), std::move(onSample), error,
                                true);
  }

  void announceNodes(const std::vector<NodeEntities>& nodes) override {
    ParticipantEntitiesInfo info;
    info.gid = gid();
    info.nodes = nodes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ownNodes_ = nodes;
    }
    if (discoveryWriter_) discoveryWriter_->write(encodeParticipantEntitiesInfo(info));
    notifyGraph();
  }

  std::vector<std::pair<std::string, std::string>> nodeNamesAndNamespaces() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : ownNodes_) out.emplace_back(n.nodeName, n.nodeNamespace);
    for (const auto& entry : remoteNodes_) {
      for (const auto& n : entry.second) out.emplace_back(n.nodeName, n.nodeNamespace);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::pair<std::string, std::string>> remoteNodeNamesAndNamespaces() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : remoteNodes_) {
      for (const auto& n : entry.second) out.emplace_back(n.nodeName, n.nodeNamespace);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  size_t countWriters(const std::string& topic) const override { return count(topic, false, true); }
  size_t countReaders(const std::string& topic) const override { return count(topic, true, true); }
  size_t countRemoteWriters(const std::string& topic) const override {
    return count(topic, false, false);
  }
  size_t countRemoteReaders(const std::string& topic) const override {
    return count(topic, true, false);
  }

  std::vector<std::pair<std::string, std::string>> remoteTopicsAndTypes() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& e : remote_) seen.emplace(e.second.topic, e.second.type);
    return {seen.begin(), seen.end()};
  }
  Gid gid() const override { return gid_; }
  int domainId() const override { return domain_; }
  void setGraphCallback(GraphCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    graphCallback_ = std::move(callback);
  }
  void setErrorCallback(ErrorCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errorCallback_ = std::move(callback);
  }

  // DomainParticipantListener (middleware threads).
  //
  // A participant dropped for a lost lease may come back with the same GUID: one that stood still
  // past the lease (stopped, starved of CPU) and woke up without having dropped this one in turn,
  // since the announcements of this one waiting in its sockets renewed its lease of it first. Its
  // endpoints are discovered again, but its writers still count everything this participant had
  // acknowledged as delivered: its node announcement, written once, is never sent again, and its
  // nodes would be missing from the graph here for good. So the nodes it last announced are kept
  // when it is dropped and put back when it is discovered again; anything it announced since
  // reaches this participant anyway, as not yet acknowledged, and replaces them.
  void on_participant_discovery(dds::DomainParticipant*,
                                rtps::ParticipantDiscoveryInfo&& info) override {
    const rtps::GuidPrefix_t prefix = info.info.m_guid.guidPrefix;
    const Gid gid = participantGidOf(prefix);
    switch (info.status) {
      case rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
      case rtps::ParticipantDiscoveryInfo::DROPPED_PARTICIPANT: {
        std::lock_guard<std::mutex> lock(mutex_);
        auto nodes = remoteNodes_.find(gid);
        // One that said goodbye is gone for good.
        if (info.status == rtps::ParticipantDiscoveryInfo::DROPPED_PARTICIPANT &&
            nodes != remoteNodes_.end()) {
          keepDroppedNodes(gid, std::move(nodes->second));
        } else {
          droppedNodes_.erase(gid);
        }
        if (nodes != remoteNodes_.end()) remoteNodes_.erase(nodes);
        for (auto it = remote_.begin(); it != remote_.end();) {
          it = it->second.participant == prefix ? remote_.erase(it) : std::next(it);
        }
        break;
      }
      case rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT: {
        std::lock_guard<std::mutex> lock(mutex_);
        auto dropped = droppedNodes_.find(gid);
        if (dropped == droppedNodes_.end()) return;
        remoteNodes_.emplace(gid, std::move(dropped->second.nodes));
        droppedNodes_.erase(dropped);
        break;
      }
      default:
        return;
    }
    notifyGraph();
  }
  void on_subscriber_discovery(dds::DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override {
    onEndpoint(info.info.guid(), info.info.topicName().to_string(),
               info.info.typeName().to_string(), true,
               info.status == rtps::ReaderDiscoveryInfo::REMOVED_READER);
  }
  void on_publisher_discovery(dds::DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override {
    onEndpoint(info.info.guid(), info.info.topicName().to_string(),
               info.info.typeName().to_string(), false,
               info.status == rtps::WriterDiscoveryInfo::REMOVED_WRITER);
  }

  void releaseTopic(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = topics_.find(name);
    if (it == topics_.end()) return;
    if (--it->second.users == 0) {
      participant_->delete_topic(it->second.topic);
      topics_.erase(it);
    }
  }
  void forgetLocal(const rtps::GUID_t& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_.erase(guid);
  }
  dds::Publisher* publisher() const { return publisher_; }
  // Fast DDS 2.9 pairs a new endpoint with this participant's endpoints of the other side without
  // guarding against another thread creating or deleting one meanwhile: entities made and dropped
  // on several threads at once crashed in that pairing (a use after free). Endpoints of one
  // participant are therefore created and deleted one at a time.
  std::unique_lock<std::recursive_mutex> lockEntities() {
    return std::unique_lock<std::recursive_mutex>(entitiesMutex_);
  }
  void close() override { shutdown(); }
  bool isClosed() const { return closed_.load(); }
  dds::Subscriber* subscriber() const { return subscriber_; }

 private:
  struct TopicEntry {
    dds::Topic* topic{nullptr};
    std::string type;
    int users{0};
  };

  dds::Topic* acquireTopic(const std::string& name, const std::string& type, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = topics_.find(name);
    if (it != topics_.end()) {
      if (it->second.type != type) {
        *error =
            "topic '" + name + "' already has type '" + it->second.type + "', not '" + type + "'";
        return nullptr;
      }
      ++it->second.users;
      return it->second.topic;
    }
    if (types_.count(type) == 0) {
      dds::TypeSupport support(new OpaqueType(type));
      if (support.register_type(participant_) != ReturnCode_t::RETCODE_OK) {
        *error = "cannot register type '" + type + "'";
        return nullptr;
      }
      types_.insert(type);
    }
    dds::Topic* topic = participant_->create_topic(name, type, dds::TOPIC_QOS_DEFAULT);
    if (topic == nullptr) {
      *error = "cannot create topic '" + name + "'";
      return nullptr;
    }
    topics_[name] = TopicEntry{topic, type, 1};
    return topic;
  }

  std::unique_ptr<DataWriter> createWriterInternal(
      const std::string& topicName, const std::string& type, const Qos& qos, std::string* error,
      bool tracked, std::function<void()> onDeadlineMissed = nullptr) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const auto entities = lockEntities();
    if (closed_) {
      *error = "the DDS participant is closed";
      return nullptr;
    }
    dds::Topic* topic = acquireTopic(topicName, type, error);
    if (topic == nullptr) return nullptr;
    dds::DataWriterQos wqos = dds::DATAWRITER_QOS_DEFAULT;
    applyQos(qos, &wqos);
    wqos.publish_mode().kind = dds::SYNCHRONOUS_PUBLISH_MODE;
    wqos.data_sharing().off();
    // A late joiner gets a transient-local writer's history by asking again after the first
    // copy, sent before it knew the writer, was dropped: a resend window of a period there kept
    // node announcements from peers (rarely written, so the defaults cost nothing at rest).
    if (qos.durability != Qos::Durability::TransientLocal) applyReliableWriterSettings(&wqos);
    auto listener = std::make_unique<WriterListener>();
    dds::StatusMask mask = dds::StatusMask::publication_matched();
    if (onDeadlineMissed) {
      // Readers ask for no deadline by default, and any offered one matches that.
      wqos.deadline().period =
          eprosima::fastrtps::Duration_t(static_cast<int32_t>(kEventProbePeriod.count()), 0);
      listener->onDeadlineMissed = std::move(onDeadlineMissed);
      mask << dds::StatusMask::offered_deadline_missed();
    }
    dds::DataWriter* writer = publisher_->create_datawriter(topic, wqos, listener.get(), mask);
    if (writer == nullptr) {
      releaseTopic(topicName);
      *error = "cannot create a writer on '" + topicName + "'";
      return nullptr;
    }
    if (tracked) trackLocal(writer->guid(), topicName, type, false);
    return std::make_unique<WriterImpl>(this, tracked ? shared_from_this() : nullptr, writer,
                                        std::move(listener), topicName);
  }

  std::unique_ptr<DataReader> createReaderInternal(const std::string& topicName,
                                                   const std::string& type, const Qos& qos,
                                                   PayloadDecoder decoder, SampleCallback onSample,
                                                   std::string* error, bool tracked) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const auto entities = lockEntities();
    if (closed_) {
      *error = "the DDS participant is closed";
      return nullptr;
    }
    dds::Topic* topic = acquireTopic(topicName, type, error);
    if (topic == nullptr) return nullptr;
    dds::DataReaderQos rqos = dds::DATAREADER_QOS_DEFAULT;
    applyQos(qos, &rqos);
    rqos.data_sharing().off();
    auto listener = std::make_unique<ReaderListener>(std::move(decoder), std::move(onSample));
    dds::DataReader* reader = subscriber_->create_datareader(
        topic, rqos, listener.get(),
        dds::StatusMask::data_available() << dds::StatusMask::subscription_matched());
    if (reader == nullptr) {
      releaseTopic(topicName);
      *error = "cannot create a reader on '" + topicName + "'";
      return nullptr;
    }
    if (tracked) trackLocal(reader->guid(), topicName, type, true);
    return std::make_unique<ReaderImpl>(this, tracked ? shared_from_this() : nullptr, reader,
                                        std::move(listener), topicName);
  }

  void trackLocal(const rtps::GUID_t& guid, const std::string& topic, const std::string& type,
                  bool isReader) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      local_[guid] = RemoteEndpoint{topic, type, isReader, guid.guidPrefix};
    }
    notifyGraph();
  }

  void onEndpoint(const rtps::GUID_t& guid, const std::string& topic, const std::string& type,
                  bool isReader, bool removed) {
    std::string mismatch;
    ErrorCallback errorCallback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ownPrefix_ && guid.guidPrefix == *ownPrefix_) return;
      if (removed) {
        remote_.erase(guid);
      } else {
        remote_[guid] = RemoteEndpoint{topic, type, isReader, guid.guidPrefix};
        auto it = topics_.find(topic);
        if (it != topics_.end() && it->second.type != type &&
            reportedMismatches_.insert(topic + "\n" + type).second) {
          mismatch = "type mismatch on topic '" + topic + "': local type '" + it->second.type +
                     "', remote " + (isReader ? "reader" : "writer") + " type '" + type + "'";
          errorCallback = errorCallback_;
        }
      }
    }
    if (!mismatch.empty() && errorCallback) errorCallback(mismatch);
    notifyGraph();
  }

  void onDiscoveryInfo(const Sample& sample) {
    ParticipantEntitiesInfo info;
    if (!decodeParticipantEntitiesInfo(sample.cdr, &info)) return;
    if (info.gid == gid()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      droppedNodes_.erase(info.gid);
      remoteNodes_[info.gid] = std::move(info.nodes);
    }
    notifyGraph();
  }

  // Under mutex_. The oldest kept goes first: a participant that never came back.
  void keepDroppedNodes(const Gid& participant, std::vector<NodeEntities> nodes) {
    droppedNodes_[participant] = DroppedNodes{++droppedCount_, std::move(nodes)};
    if (droppedNodes_.size() <= kMaxDroppedParticipants) return;
    droppedNodes_.erase(std::min_element(
        droppedNodes_.begin(), droppedNodes_.end(),
        [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
  }

  size_t count(const std::string& topic, bool readers, bool withLocal) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    if (withLocal) {
      for (const auto& e : local_) n += e.second.topic == topic && e.second.isReader == readers;
    }
    for (const auto& e : remote_) n += e.second.topic == topic && e.second.isReader == readers;
    return n;
  }

  void notifyGraph() {
    GraphCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = graphCallback_;
    }
    if (callback) callback();
  }

  // Counts the checks (one per probe period) that saw no tick since the one before, so that time
  // the whole process stood still (stopped, or held in a debugger) never counts as a stall.
  // Time the whole process stood still is seen here too, as a check that comes late: long enough
  // for peers to have dropped this participant, its endpoints are announced again.
  void watchEventThread() {
    std::unique_lock<std::mutex> lock(watchMutex_);
    uint64_t seen = eventTicks_.load();
    int quiet = 0;
    auto last = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> again;
    while (!watchCv_.wait_for(lock, kEventProbePeriod, [this] { return watchStop_; })) {
      const auto now = std::chrono::steady_clock::now();
      const auto late = now - last - kEventProbePeriod;
      last = now;
      // Once at once, and once more when the peers have surely found this participant again
      // (two of its announcement periods): what reached a peer before it did is not resent.
      const bool stoodStill = late >= standStillLimit_;
      if (stoodStill || (again && now >= *again)) {
        again = stoodStill ? std::optional(now + 2 * announcementPeriod_) : std::nullopt;
        lock.unlock();
        announceEndpointsAgain();
        lock.lock();
        if (watchStop_) return;
        continue;
      }
      if (!onEventThreadStalled_) continue;
      const uint64_t ticks = eventTicks_.load();
      if (ticks != seen) {
        seen = ticks;
        quiet = 0;
      } else if (++quiet >= eventStallSeconds_) {
        lock.unlock();
        onEventThreadStalled_(quiet * static_cast<int>(kEventProbePeriod.count()));
        return;
      }
    }
  }

  // A peer that dropped this participant for its lease, while this one, standing still, kept the
  // peer, finds it again but not always its endpoints: this side's discovery writers still count
  // everything as acknowledged by the peer's old readers and have nothing new to send, and Fast
  // DDS 2.9 does not resend it to the peer's new ones (the peer learnt this side's readers again
  // but none of its writers, for as long as this participant lived, its topics and service
  // replies cut off). A change of each endpoint's user data is a new announcement that reaches
  // every peer, and the node announcement is written again for the graph.
  void announceEndpointsAgain() {
    const auto entities = lockEntities();
    if (closed_) return;
    const uint8_t generation = ++announcements_;
    const std::vector<rtps::octet> mark{'r', 'e', generation};
    std::vector<dds::DataWriter*> writers;
    publisher_->get_datawriters(writers);
    for (dds::DataWriter* writer : writers) {
      dds::DataWriterQos qos = writer->get_qos();
      qos.user_data().setValue(mark);
      writer->set_qos(qos);
    }
    std::vector<dds::DataReader*> readers;
    subscriber_->get_datareaders(readers);
    for (dds::DataReader* reader : readers) {
      dds::DataReaderQos qos = reader->get_qos();
      qos.user_data().setValue(mark);
      reader->set_qos(qos);
    }
    std::vector<NodeEntities> nodes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nodes = ownNodes_;
    }
    ParticipantEntitiesInfo info;
    info.gid = gid();
    info.nodes = std::move(nodes);
    if (discoveryWriter_) discoveryWriter_->write(encodeParticipantEntitiesInfo(info));
  }

  void stopWatchdog() {
    {
      std::lock_guard<std::mutex> lock(watchMutex_);
      watchStop_ = true;
    }
    watchCv_.notify_all();
    if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
  }

  void shutdown() {
    stopWatchdog();
    std::lock_guard<std::mutex> lock(closeMutex_);
    const auto entities = lockEntities();
    if (closed_) return;
    discoveryReader_.reset();
    discoveryWriter_.reset();
    closed_ = true;
    if (participant_ != nullptr) {
      participant_->set_listener(nullptr);
      participant_->delete_contained_entities();
      dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
      participant_ = nullptr;
    }
  }

  std::string sharedMemoryUnavailable() const override { return sharedMemoryUnavailable_; }

  int domain_{0};
  std::string sharedMemoryUnavailable_;  // set in init only
  std::mutex closeMutex_;
  std::recursive_mutex entitiesMutex_;
  std::atomic<bool> closed_{false};
  Gid gid_;
  dds::DomainParticipant* participant_{nullptr};
  // This participant's own prefix, under mutex_: discovery calls come on Fast DDS's threads from
  // the moment the participant exists, before init has stored participant_ (and, when shared
  // memory is refused, while the first participant is deleted and another made).
  std::optional<rtps::GuidPrefix_t> ownPrefix_;
  dds::Publisher* publisher_{nullptr};
  dds::Subscriber* subscriber_{nullptr};
  mutable std::mutex mutex_;
  std::map<std::string, TopicEntry> topics_;
  std::set<std::string> types_;
  std::map<rtps::GUID_t, RemoteEndpoint> local_;
  std::map<rtps::GUID_t, RemoteEndpoint> remote_;
  std::map<Gid, std::vector<NodeEntities>> remoteNodes_;
  struct DroppedNodes {
    uint64_t order{0};
    std::vector<NodeEntities> nodes;
  };
  // What participants dropped for a lost lease had announced (see on_participant_discovery).
  std::map<Gid, DroppedNodes> droppedNodes_;
  uint64_t droppedCount_{0};
  std::vector<NodeEntities> ownNodes_;
  std::set<std::string> reportedMismatches_;
  GraphCallback graphCallback_;
  ErrorCallback errorCallback_;
  std::unique_ptr<DataReader> discoveryReader_;
  std::unique_ptr<DataWriter> discoveryWriter_;
  std::function<void(int)> onEventThreadStalled_;
  int eventStallSeconds_{10};
  std::atomic<uint64_t> eventTicks_{0};
  // Half the lease: a peer drops this participant after a lease without its announcements.
  std::chrono::milliseconds standStillLimit_{10000};
  std::chrono::seconds announcementPeriod_{3};
  uint8_t announcements_{0};
  std::mutex watchMutex_;
  std::condition_variable watchCv_;
  bool watchStop_{false};
  std::thread watchdog_;
};

bool WriterImpl::writeSample(OutgoingSample& out, const SampleIdentity* related,
                             SampleIdentity* written) {
  rtps::WriteParams params;
  if (related != nullptr) {
    params.related_sample_identity().writer_guid() = guidFromBytes(related->writerGuid);
    params.related_sample_identity().sequence_number() =
        rtps::SequenceNumber_t(static_cast<int32_t>(related->sequenceNumber >> 32),
                               static_cast<uint32_t>(related->sequenceNumber & 0xFFFFFFFF));
  }
  if (owner_->isClosed() || !writer_->write(&out, params)) return false;
  if (written != nullptr) *written = identityOf(params.sample_identity());
  return true;
}

bool WriterImpl::waitForAcknowledgments(std::chrono::nanoseconds timeout) {
  if (owner_->isClosed()) return false;
  const int64_t ns = std::max<int64_t>(timeout.count(), 0);
  const eprosima::fastrtps::Duration_t limit(
      static_cast<int32_t>(std::min<int64_t>(ns / 1000000000, INT32_MAX)),
      static_cast<uint32_t>(ns % 1000000000));
  return writer_->wait_for_acknowledgments(limit) ==
         eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
}

WriterImpl::~WriterImpl() {
  const auto entities = owner_->lockEntities();
  // After close() the middleware entities are gone already.
  if (owner_->isClosed()) return;
  const rtps::GUID_t guid = writer_->guid();
  owner_->publisher()->delete_datawriter(writer_);
  owner_->forgetLocal(guid);
  owner_->releaseTopic(topic_);
}

ReaderImpl::~ReaderImpl() {
  listener_->close();
  const auto entities = owner_->lockEntities();
  if (owner_->isClosed()) return;
  const rtps::GUID_t guid = reader_->guid();
  reader_->set_listener(nullptr);
  owner_->subscriber()->delete_datareader(reader_);
  owner_->forgetLocal(guid);
  owner_->releaseTopic(topic_);
}

}  // namespace

std::shared_ptr<Participant> Participant::create(const ParticipantOptions& options,
                                                 std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  auto participant = std::make_shared<ParticipantImpl>();
  if (!participant->init(options, error) || !participant->startGraph(error)) return nullptr;
  return participant;
}

}  // namespace rmw_fastdds
