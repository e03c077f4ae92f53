// Link settings shared by the transport node and the four transports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // Systems whose frames make their sender a full telemetry target (over UDP) and, with signing
  // on, whose authenticated frames may change the key; empty: every system. The node keeps it
  // equal to the manager's accepted_source_systems, which decides who commands.
  std::vector<uint8_t> accepted_source_systems{255, 1};
  // UDP: most peers learned from received frames at one time, and from one IPv4 address. A
  // newcomer takes the place of the least recently heard peer that is not trusted (trusted: an
  // accepted system, signed when signing is on), first among its own address's peers; a newcomer
  // that is not trusted never pushes out a trusted one, and a trusted one pushes out only a
  // trusted peer of its own address (a station that moved to another port).
  uint32_t udp_max_peers = 32;
  uint32_t udp_max_peers_per_address = 4;
  // UDP: a learned peer that is not trusted may receive at most this many times the bytes it
  // sent (address validation by anti-amplification, as QUIC does), whatever it sent, so that a
  // spoofed frame cannot turn the link into a reflector.
  uint32_t udp_unverified_amplification = 3;
  // MAVLink 2 signing: a file holding the 32-byte secret key as 64 hexadecimal digits, only its
  // owner allowed to read it. Empty: signing off (frames are neither checked nor signed). With a
  // key, only frames signed with it are received, and every frame sent is signed with link id
  // signing_link_id.
  std::string signing_key_file;
  uint8_t signing_link_id = 0;
  // TCP server: most clients connected at one time; further connections are closed at once.
  uint32_t tcp_max_clients = 8;
  // TCP server: most clients from one IPv4 address; its further connections are closed at once,
  // so that one host never holds every place.
  uint32_t tcp_max_clients_per_address = 4;
};

}  // namespace mavlink_transport
