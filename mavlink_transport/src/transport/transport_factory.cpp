#include <stdexcept>

#include "mavlink_transport/mavlink_transport.hpp"
#include "mavlink_transport/transport/serial_transport.hpp"
#include "mavlink_transport/transport/tcp_client_transport.hpp"
#include "mavlink_transport/transport/tcp_server_transport.hpp"
#include "mavlink_transport/transport/udp_transport.hpp"

namespace mavlink_transport {

std::unique_ptr<MavlinkTransport> createMavlinkTransport(const TransportConfig& config,
                                                         LogCallback log) {
  switch (config.type) {
    case TransportType::Udp:
      return std::make_unique<transport::UdpTransport>(config, std::move(log));
    case TransportType::Serial:
      return std::make_unique<transport::SerialTransport>(config, std::move(log));
    case TransportType::Tcp:
      if (config.tcp_mode == 1) {
        return std::make_unique<transport::TcpClientTransport>(config, std::move(log));
      }
      return std::make_unique<transport::TcpServerTransport>(config, std::move(log));
  }
  throw std::runtime_error("Unsupported TransportType");
}

}  // namespace mavlink_transport
