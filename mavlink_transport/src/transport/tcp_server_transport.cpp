#include "mavlink_transport/transport/tcp_server_transport.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mavlink_transport::transport {

namespace {
constexpr auto kServerWriteBudget = std::chrono::milliseconds(200);
// Longest wait for input from the clients; bounds how long stop() waits for this thread.
constexpr int kServerReceiveWaitMs = 100;
}  // namespace

TcpServerTransport::TcpServerTransport(const TransportConfig& config, LogCallback log)
    : MavlinkTransportBase(config, std::move(log)) {}

TcpServerTransport::~TcpServerTransport() {
  stop();
}

void TcpServerTransport::openTransport() {
  if (!openTcpServer()) {
    throw std::runtime_error("Failed to open TCP transport");
  }
}

bool TcpServerTransport::openTcpServer() {
  std::lock_guard<std::mutex> lock(listen_mutex_);
  if (listen_fd_ >= 0) {
    return true;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log("Failed to create TCP listen socket");
    return false;
  }
  // TCP's SO_REUSEADDR only lets a restarted server reuse a port in TIME_WAIT; it never lets two
  // listeners share a port, so it cannot hide a second server.
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log("Failed to set SO_REUSEADDR on TCP listen socket");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(config().port);
  if (inet_pton(AF_INET, config().local_ip.c_str(), &local.sin_addr) != 1) {
    log("Invalid TCP local_ip: " + config().local_ip);
    ::close(fd);
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    log("Failed to bind TCP listen socket");
    ::close(fd);
    return false;
  }
  if (::listen(fd, 8) != 0) {
    log("Failed to listen on TCP socket");
    ::close(fd);
    return false;
  }
  utils::setNonBlocking(fd);
  listen_fd_ = fd;
  log("TCP server listening on " + config().local_ip + ":" + std::to_string(config().port));
  markConnectionSuccess();
  return true;
}

void TcpServerTransport::closeTransport() {
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (Client& client : clients_) {
      ::shutdown(client.fd->fd(), SHUT_RDWR);
    }
    clients_.clear();
  }
  std::lock_guard<std::mutex> lock(listen_mutex_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

uint16_t TcpServerTransport::boundPort() const {
  const int fd = listen_fd_;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

void TcpServerTransport::acceptPendingClients() {
  int listenFd;
  {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    listenFd = listen_fd_;
  }
  if (listenFd < 0) {
    return;
  }
  while (true) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The listening socket is only closed by closeTransport, after both threads have stopped.
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        gatedLog("accept error on TCP");
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      if (clients_.size() >= config().tcp_max_clients) {
        ::close(fd);
        gatedLog("TCP client limit reached (" + std::to_string(config().tcp_max_clients) +
                 "); refusing " + utils::endpointText(addr));
        continue;
      }
      const auto fromAddress = std::count_if(clients_.begin(), clients_.end(), [&](const auto& c) {
        return c.addr.sin_addr.s_addr == addr.sin_addr.s_addr;
      });
      if (static_cast<uint64_t>(fromAddress) >= config().tcp_max_clients_per_address) {
        ::close(fd);
        gatedLog("TCP per-address client limit reached (" +
                 std::to_string(config().tcp_max_clients_per_address) + "); refusing " +
                 utils::endpointText(addr));
        continue;
      }
    }
    utils::prepareTcpConnection(fd);
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      clients_.push_back({addr, std::make_shared<utils::Descriptor>(fd), next_client_id_++});
    }
    log("TCP client connected from " + utils::endpointText(addr));
  }
}

void TcpServerTransport::pruneDeadClients() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    pollfd p{it->fd->fd(), 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      ::shutdown(it->fd->fd(), SHUT_RDWR);
      it = clients_.erase(it);
      gatedLog("TCP client socket error/hangup; dropping connection");
    } else {
      ++it;
    }
  }
}

void TcpServerTransport::dropClient(const std::shared_ptr<utils::Descriptor>& fd,
                                    const std::string& line) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->fd == fd) {
      // The descriptor closes when the last thread using it lets go of it.
      ::shutdown(fd->fd(), SHUT_RDWR);
      clients_.erase(it);
      if (!line.empty()) {
        gatedLog(line);
      }
      return;
    }
  }
}

ssize_t TcpServerTransport::receiveData(uint8_t* buffer, size_t size) {
  bool listening;
  {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    listening = listen_fd_ >= 0;
  }
  if (!listening && !openTcpServer()) {
    utils::sleepFor(std::chrono::milliseconds(50));
    return 0;
  }
  acceptPendingClients();
  pruneDeadClients();
  std::vector<std::shared_ptr<utils::Descriptor>> sockets;
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (const Client& c : clients_) {
      sockets.push_back(c.fd);
      ids.push_back(c.id);
    }
  }
  if (sockets.empty()) {
    utils::sleepFor(std::chrono::milliseconds(50));
    return 0;
  }
  const utils::Received r =
      utils::receiveFromAny(sockets, buffer, size, kServerReceiveWaitMs, [&](size_t i) {
        dropClient(sockets[i], "TCP client socket error/hangup; dropping connection");
      });
  if (r.closed) {
    dropClient(sockets[r.index], "TCP client closed");
    return 0;
  }
  if (r.failed) {
    gatedLog("recv error on TCP");
    return -1;
  }
  if (r.n > 0) {
    last_source_ = ids[r.index];
  }
  return r.n;
}

ssize_t TcpServerTransport::sendData(const uint8_t* data, size_t size) {
  bool listening;
  {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    listening = listen_fd_ >= 0;
  }
  if (!listening) {
    (void)openTcpServer();
  }
  acceptPendingClients();
  pruneDeadClients();
  std::vector<std::shared_ptr<utils::Descriptor>> sockets;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (const Client& c : clients_) {
      sockets.push_back(c.fd);
    }
  }
  ssize_t result = 0;
  for (const auto& socket : sockets) {
    const utils::WriteOutcome sent =
        utils::writeWithin(socket->fd(), data, size, SteadyClock::now() + kServerWriteBudget, true);
    if (sent.failed) {
      dropClient(socket, "");
      gatedLog("send error on TCP; dropping client");
      result = -1;
    } else if (sent.timedOut) {
      dropClient(socket, "");
      gatedLog("TCP write timeout; dropping client");
      result = sent.written > 0 ? static_cast<ssize_t>(sent.written) : -1;
    } else if (result == 0) {
      result = static_cast<ssize_t>(sent.written);
    }
  }
  return result;
}

std::string TcpServerTransport::txTargetsSummaryForLog() const {
  std::string list;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (const Client& c : clients_) {
      list += (list.empty() ? "" : ", ") + utils::endpointText(c.addr);
    }
  }
  return "tcp_server clients=[" + list + "]";
}

}  // namespace mavlink_transport::transport
