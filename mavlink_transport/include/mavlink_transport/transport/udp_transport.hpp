// MAVLink over one IPv4 UDP socket: static destination, learned peers and optional broadcast.
#pragma once

#include <netinet/in.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mavlink_transport/transport/mavlink_transport_base.hpp"

namespace mavlink_transport::transport {

class UdpTransport : public MavlinkTransportBase {
 public:
  struct UdpEndpoint {
    sockaddr_in addr;
    TimePoint last_seen;
    // Sent a trusted frame (an accepted system, signed when signing is on) at trusted_seen: a
    // ground station, sent everything while that is within the peer lifetime.
    bool trusted = false;
    TimePoint trusted_seen{};
    // Bytes that may still be sent to it while it is not trusted.
    uint64_t credit = 0;
  };

  UdpTransport(const TransportConfig& config, LogCallback log);
  ~UdpTransport() override;

  std::string txTargetsSummaryForLog() const override;
  // Port actually bound (useful with port 0); 0 while closed.
  uint16_t boundPort() const;

 protected:
  void openTransport() override;
  void closeTransport() override;
  ssize_t receiveData(uint8_t* buffer, size_t size) override;
  ssize_t sendData(const uint8_t* data, size_t size) override;
  void frameAccepted(const mavlink_message_t& frame, bool trusted) override;
  bool datagramLink() const override { return true; }

 private:
  void refreshStaticDestinations();
  bool openUdp();
  // Removes peers older than the lifetime; returns their text forms. Peer lock held.
  std::vector<std::string> expirePeersLocked(TimePoint now);
  // Makes room for the pending source when a limit is reached: the peer to drop (peers_.end()
  // when the newcomer must be refused) and which limit it was.
  std::vector<UdpEndpoint>::iterator victimLocked(bool trusted, std::string& limit);
  // A peer dropped or refused: logged at most every 3 s, with the count of those not logged.
  void logPeerLimit(const std::string& line);

  int socket_ = -1;
  mutable std::mutex peer_mutex_;
  std::vector<UdpEndpoint> peers_;
  std::set<uint32_t> local_addresses_;
  std::vector<sockaddr_in> static_destinations_;
  bool broadcast_valid_ = false;
  sockaddr_in broadcast_{};
  LogGate first_gate_;
  LogGate second_gate_;
  LogGate peer_limit_gate_;
  uint64_t peer_limit_unlogged_ = 0;
  // Sender of the datagram being parsed; learned only once it yields a good frame.
  bool pending_valid_ = false;
  sockaddr_in pending_source_{};
  size_t pending_size_ = 0;
  // The current datagram already earned its sender credit (a datagram may carry several frames).
  bool pending_credited_ = false;
};

}  // namespace mavlink_transport::transport
