// Link settings shared by the transport node and the four transports.
#pragma once

#include <cstdint>
#include <string>

namespace mavlink_transport {

enum class TransportType : uint32_t {
  Udp = 0,
  Serial = 1,
  Tcp = 2,
};

struct TransportConfig {
  TransportType type = TransportType::Udp;
  std::string serial_device = "/dev/ttyUSB0";
  uint32_t baud_rate = 115200;
  uint32_t tcp_mode = 0;  // TCP: 1 = client, anything else = server
  int64_t retry_interval_ms = 5000;
  int64_t no_connection_timeout_min = 5;
  std::string local_ip = "127.0.0.1";
  uint16_t port = 14550;
  std::string remote_address;
  uint64_t udp_peer_ttl_s = 30;
  bool broadcast_enabled = false;
  std::string broadcast_address;
  uint32_t connect_timeout_ms = 1500;
  // UDP: share the bound port with other sockets (SO_REUSEADDR). Off by default so that a port
  // already held elsewhere fails the open instead of silently splitting the traffic.
  bool udp_reuse_address = false;
  // UDP: most peers learned from received frames at one time. When the table is full a newcomer
  // takes the place of the least recently heard peer that has only sent heartbeats; a newcomer
  // that has only sent a heartbeat is refused while every place holds a station that talks.
  uint32_t udp_max_peers = 32;
  // UDP: a learned peer that has sent nothing but HEARTBEATs may receive at most this many times
  // the bytes it sent (address validation by anti-amplification, as QUIC does), so one spoofed
  // heartbeat cannot turn the link into a reflector. A peer that sends any other message (a
  // command, a request) is sent everything.
  uint32_t udp_unverified_amplification = 3;
  // TCP server: most clients connected at one time; further connections are closed at once.
  uint32_t tcp_max_clients = 8;
};

}  // namespace mavlink_transport
