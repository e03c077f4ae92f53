// The Fast DDS settings this layer gives its transport and endpoints beyond the QoS a ROS
// application asks for, in one place so that a program measuring raw Fast DDS beside this layer
// (the DDS round-trip bench) uses the same. Includes Fast DDS's own headers: for the layer's
// implementation and such programs only.
#ifndef RMW_FASTDDS__FASTDDS_SETTINGS_HPP_
#define RMW_FASTDDS__FASTDDS_SETTINGS_HPP_

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <cstdint>

namespace rmw_fastdds {

// Socket buffers of the UDP transport. With the system's default (about 208 KB), a 1 MB sample
// (16 datagrams of 64 KB sent at once) overflowed the receiver's socket, and the lost fragments
// waited for a heartbeat and a resend. The kernel caps both at net.core.rmem_max / wmem_max.
constexpr uint32_t kUdpSocketBufferBytes = 4 * 1024 * 1024;

// A reliable writer announces what it has (a heartbeat) at this period while a reader has not
// acknowledged everything, and lets a reader's request for a resend of a sample it sent less
// than this ago wait for the next heartbeat. Fast DDS's defaults (a heartbeat with every write
// once the history is full, a resend window opened by a timer armed with every write) cost a
// wake of the writer's event thread, a heartbeat datagram, a timer of the reader's and an
// acknowledgement per sample: for a 50 Hz status read in three processes, hundreds of wakes a
// second of threads with nothing to do. The period is what each pair of a writer with
// something unacknowledged and a remote reader costs (a heartbeat, its answer, the window's
// timer), and how long a sample lost on the way may wait: it is sent again within about two
// periods. On loopback with the buffers above a sample is lost only to a receiver that stood
// still; Fast DDS's own period is 3 s.
constexpr int32_t kHeartbeatPeriodMs = 1000;

inline void applyUdpSettings(eprosima::fastdds::rtps::UDPv4TransportDescriptor* udp) {
  udp->sendBufferSize = kUdpSocketBufferBytes;
  udp->receiveBufferSize = kUdpSocketBufferBytes;
}

inline void applyReliableWriterSettings(eprosima::fastdds::dds::DataWriterQos* qos) {
  auto& reliable = qos->reliable_writer_qos();
  reliable.disable_heartbeat_piggyback = true;
  const eprosima::fastrtps::Duration_t period(
      kHeartbeatPeriodMs / 1000, static_cast<uint32_t>(kHeartbeatPeriodMs % 1000) * 1000000u);
  reliable.times.heartbeatPeriod = period;
  reliable.times.nackSupressionDuration = period;
}

}  // namespace rmw_fastdds

#endif  // RMW_FASTDDS__FASTDDS_SETTINGS_HPP_
