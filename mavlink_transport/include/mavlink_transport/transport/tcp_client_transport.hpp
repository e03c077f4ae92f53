// MAVLink over one outgoing TCP connection, reconnected in the background.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavlink_transport/transport/mavlink_transport_base.hpp"
#include "mavlink_transport/transport/utils.hpp"

namespace mavlink_transport::transport {

class TcpClientTransport : public MavlinkTransportBase {
 public:
  struct Peer {
    sockaddr_in addr;
    std::shared_ptr<utils::Descriptor> fd;  // empty when not connected
    TimePoint next_attempt;
  };

  TcpClientTransport(const TransportConfig& config, LogCallback log);
  ~TcpClientTransport() override;

  std::string txTargetsSummaryForLog() const override;

 protected:
  void openTransport() override;
  void closeTransport() override;
  ssize_t receiveData(uint8_t* buffer, size_t size) override;
  ssize_t sendData(const uint8_t* data, size_t size) override;

 private:
  void refreshPeers();
  void connectPendingPeers();
  bool connectPeer(Peer& peer);
  void pruneDeadPeers();
  // The peers' sockets that are connected now, taken under the peers' lock.
  std::vector<std::shared_ptr<utils::Descriptor>> connectedSockets() const;
  // Drops the connection held in `fd` if the peer still has it; peer lock not held.
  void dropConnection(const std::shared_ptr<utils::Descriptor>& fd, const std::string& reason,
                      bool logLine);

  mutable std::mutex peer_mutex_;
  std::vector<Peer> peers_;
};

}  // namespace mavlink_transport::transport
