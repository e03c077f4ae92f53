// MAVLink over every TCP connection that ground stations open to a listening socket.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavlink_transport/transport/mavlink_transport_base.hpp"
#include "mavlink_transport/transport/utils.hpp"

namespace mavlink_transport::transport {

class TcpServerTransport : public MavlinkTransportBase {
 public:
  struct Client {
    sockaddr_in addr;
    std::shared_ptr<utils::Descriptor> fd;
    uint64_t id = 0;  // never reused, unlike the descriptor's number
  };

  TcpServerTransport(const TransportConfig& config, LogCallback log);
  ~TcpServerTransport() override;

  std::string txTargetsSummaryForLog() const override;
  // Port actually listened on (useful with port 0); 0 while closed.
  uint16_t boundPort() const;

 protected:
  void openTransport() override;
  void closeTransport() override;
  ssize_t receiveData(uint8_t* buffer, size_t size) override;
  ssize_t sendData(const uint8_t* data, size_t size) override;
  uint64_t receivedFrom() const override { return last_source_; }

 private:
  bool openTcpServer();
  void acceptPendingClients();
  void pruneDeadClients();
  void dropClient(const std::shared_ptr<utils::Descriptor>& fd, const std::string& line);

  std::mutex listen_mutex_;
  int listen_fd_ = -1;
  mutable std::mutex client_mutex_;
  std::vector<Client> clients_;
  uint64_t next_client_id_ = 1;
  // Client whose bytes the latest receiveData returned (receive thread only).
  uint64_t last_source_ = 0;
};

}  // namespace mavlink_transport::transport
