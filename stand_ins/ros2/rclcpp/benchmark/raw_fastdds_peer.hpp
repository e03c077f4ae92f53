// The peer the DDS round-trip bench measures against: Fast DDS used directly, as an application
// without any ROS layer would use it. Each message type has a TopicDataType of its own that
// writes the CDR straight into the middleware's payload and reads it straight out of it; the
// echo answers from the reader's listener. Transports, QoS and history are the ones our DDS
// layer configures for the deployment (UDP on loopback only, no shared memory, KEEP_LAST 10,
// reliable, volatile, synchronous publication, data sharing off).
#ifndef RCLCPP_BENCHMARK__RAW_FASTDDS_PEER_HPP_
#define RCLCPP_BENCHMARK__RAW_FASTDDS_PEER_HPP_

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include "rmw_fastdds/fastdds_settings.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace raw_peer {
namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

/// The two benchmark messages as a plain application would define them.
struct Small {
  uint64_t value = 0;
};
struct Large {
  std::vector<uint8_t> bytes;  // the first 8 carry the sequence number
};

inline uint32_t cdr_size(const Small&) {
  return 4 + 8;
}
inline uint32_t cdr_size(const Large& m) {
  // encapsulation, an empty dimension list, the data offset, the byte sequence's length and bytes
  return static_cast<uint32_t>(4 + 4 + 4 + 4 + m.bytes.size());
}
inline void write_cdr(eprosima::fastcdr::Cdr& cdr, const Small& m) {
  cdr << m.value;
}
inline void write_cdr(eprosima::fastcdr::Cdr& cdr, const Large& m) {
  cdr << uint32_t{0} << uint32_t{0} << static_cast<uint32_t>(m.bytes.size());
  cdr.serializeArray(m.bytes.data(), m.bytes.size());
}
inline void read_cdr(eprosima::fastcdr::Cdr& cdr, Small& m) {
  cdr >> m.value;
}
inline void read_cdr(eprosima::fastcdr::Cdr& cdr, Large& m) {
  uint32_t dims = 0, offset = 0, size = 0;
  cdr >> dims >> offset >> size;
  if (dims != 0) {
    throw std::runtime_error("unexpected dimensions");
  }
  m.bytes.resize(size);
  cdr.deserializeArray(m.bytes.data(), size);
}

template <typename T>
class Type : public dds::TopicDataType {
 public:
  explicit Type(const char* name) {
    setName(name);
    m_typeSize = 64;
    m_isGetKeyDefined = false;
  }
  bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
    const T& m = *static_cast<const T*>(data);
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    try {
      cdr.serialize_encapsulation();
      write_cdr(cdr, m);
    } catch (const std::exception&) {
      return false;
    }
    payload->encapsulation =
        cdr.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    payload->length = static_cast<uint32_t>(cdr.getSerializedDataLength());
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    try {
      cdr.read_encapsulation();
      read_cdr(cdr, *static_cast<T*>(data));
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    const uint32_t size = cdr_size(*static_cast<const T*>(data));
    return [size] { return size; };
  }
  void* createData() override { return new T(); }
  void deleteData(void* data) override { delete static_cast<T*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

inline const char* type_name(const Small*) {
  return "bench::Small";
}
inline const char* type_name(const Large*) {
  return "bench::Large";
}

/// One participant with the transports our DDS layer uses when no interface is set.
class Participant {
 public:
  explicit Participant(int domain) {
    dds::DomainParticipantQos qos = dds::PARTICIPANT_QOS_DEFAULT;
    qos.name("raw_fastdds_peer");
    auto& builtin = qos.wire_protocol().builtin;
    builtin.readerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    builtin.writerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    qos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    rmw_fastdds::applyUdpSettings(udp.get());
    udp->interfaceWhiteList.emplace_back("127.0.0.1");
    udp->maxInitialPeersRange = 32;
    rtps::Locator_t loopback;
    loopback.kind = LOCATOR_KIND_UDPv4;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(loopback, "127.0.0.1");
    builtin.initialPeersList.push_back(loopback);
    builtin.metatrafficUnicastLocatorList.push_back(loopback);
    qos.transport().user_transports.push_back(udp);
    participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
        static_cast<dds::DomainId_t>(domain), qos);
    if (participant_ == nullptr) {
      throw std::runtime_error("cannot create the raw Fast DDS participant");
    }
    publisher_ = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
  }
  ~Participant() {
    participant_->delete_contained_entities();
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  template <typename T>
  dds::Topic* topic(const std::string& name) {
    const char* type = type_name(static_cast<T*>(nullptr));
    if (participant_->find_type(type).empty()) {
      dds::TypeSupport(new Type<T>(type)).register_type(participant_);
    }
    return participant_->create_topic(name, type, dds::TOPIC_QOS_DEFAULT);
  }
  template <typename QosT>
  static void apply(QosT& qos) {
    qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 10;
    qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
    qos.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    qos.data_sharing().off();
  }
  dds::DataWriter* writer(dds::Topic* topic, dds::DataWriterListener* listener = nullptr) {
    dds::DataWriterQos qos = dds::DATAWRITER_QOS_DEFAULT;
    apply(qos);
    qos.publish_mode().kind = dds::SYNCHRONOUS_PUBLISH_MODE;
    rmw_fastdds::applyReliableWriterSettings(&qos);
    return publisher_->create_datawriter(topic, qos, listener);
  }
  dds::DataReader* reader(dds::Topic* topic, dds::DataReaderListener* listener) {
    dds::DataReaderQos qos = dds::DATAREADER_QOS_DEFAULT;
    apply(qos);
    return subscriber_->create_datareader(topic, qos, listener);
  }

 private:
  dds::DomainParticipant* participant_ = nullptr;
  dds::Publisher* publisher_ = nullptr;
  dds::Subscriber* subscriber_ = nullptr;
};

/// Takes each sample into a message kept by the listener and hands it to `on_sample`, from the
/// middleware's own thread.
template <typename T>
class Listener : public dds::DataReaderListener {
 public:
  explicit Listener(std::function<void(T&)> on_sample) : on_sample_(std::move(on_sample)) {}
  void on_data_available(dds::DataReader* reader) override {
    dds::SampleInfo info;
    while (reader->take_next_sample(&message_, &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data) {
        on_sample_(message_);
      }
    }
  }

 private:
  std::function<void(T&)> on_sample_;
  T message_;
};

}  // namespace raw_peer

#endif  // RCLCPP_BENCHMARK__RAW_FASTDDS_PEER_HPP_
