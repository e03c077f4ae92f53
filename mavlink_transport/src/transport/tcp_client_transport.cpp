#include "mavlink_transport/transport/tcp_client_transport.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mavlink_transport::transport {

namespace {
constexpr auto kClientWriteBudget = std::chrono::milliseconds(200);
// Longest wait for input on a connected socket; bounds how long stop() waits for this thread.
constexpr int kReceiveWaitMs = 100;
}  // namespace

TcpClientTransport::TcpClientTransport(const TransportConfig& config, LogCallback log)
    : MavlinkTransportBase(config, std::move(log)) {}

TcpClientTransport::~TcpClientTransport() {
  stop();
}

void TcpClientTransport::openTransport() {
  refreshPeers();
  connectPendingPeers();
}

void TcpClientTransport::closeTransport() {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  for (Peer& peer : peers_) {
    if (peer.fd) {
      ::shutdown(peer.fd->fd(), SHUT_RDWR);
    }
  }
  peers_.clear();
}

void TcpClientTransport::refreshPeers() {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  peers_.clear();
  peers_.reserve(1);
  const std::string remote = utils::trimAscii(config().remote_address);
  if (remote.empty()) {
    return;
  }
  const std::string text =
      remote.find(':') != std::string::npos ? remote : remote + ":" + std::to_string(config().port);
  sockaddr_in addr{};
  std::string error;
  if (utils::parseIpv4Endpoint(text, addr, error)) {
    peers_.push_back({addr, nullptr, now()});
  } else {
    log("Invalid TCP remote address '" + remote + "': " + error);
  }
}

void TcpClientTransport::connectPendingPeers() {
  std::vector<size_t> due;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    const TimePoint t = now();
    for (size_t i = 0; i < peers_.size(); ++i) {
      if (!peers_[i].fd && peers_[i].next_attempt <= t) {
        peers_[i].next_attempt = t + std::chrono::milliseconds(retryInterval());
        due.push_back(i);
      }
    }
  }
  for (size_t index : due) {
    Peer attempt;
    {
      std::lock_guard<std::mutex> lock(peer_mutex_);
      if (index >= peers_.size()) {
        continue;
      }
      attempt = {peers_[index].addr, nullptr, TimePoint{}};
    }
    const std::string remote = utils::endpointText(attempt.addr);
    if (connectPeer(attempt)) {
      bool stored = false;
      {
        std::lock_guard<std::mutex> lock(peer_mutex_);
        if (index < peers_.size() && !peers_[index].fd) {
          peers_[index].fd = attempt.fd;
          stored = true;
        }
      }
      if (stored) {
        log("TCP client connected to " + remote);
      }
    } else {
      noteConnectionFailure("TCP client failed to connect to " + remote);
    }
  }
}

bool TcpClientTransport::connectPeer(Peer& peer) {
  const std::string remote = utils::endpointText(peer.addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    gatedLog("TCP client socket() failed (remote=" + remote + "): " + std::strerror(errno));
    return false;
  }
  auto holder = std::make_shared<utils::Descriptor>(fd);
  utils::prepareTcpConnection(fd);
  const std::string& localIp = config().local_ip;
  sockaddr_in local{};
  if (!localIp.empty() && localIp != "0.0.0.0" &&
      inet_pton(AF_INET, localIp.c_str(), &local.sin_addr) == 1) {
    local.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      gatedLog("TCP client bind failed (local_ip=" + localIp + ", remote=" + remote +
               "), will rely on OS routing: " + std::strerror(errno));
    } else {
      gatedLog("TCP client bound to local_ip=" + localIp + " (remote=" + remote + ")");
    }
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr) == 0) {
    peer.fd = holder;
    markConnectionSuccess();
    return true;
  }
  if (errno != EINPROGRESS) {
    gatedLog("TCP client connect() failed immediately (remote=" + remote +
             "): " + std::strerror(errno));
    return false;
  }
  const int64_t allowed = config().connect_timeout_ms < 1 ? 1 : config().connect_timeout_ms;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(allowed);
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, utils::pollSliceMs(deadline, SteadyClock::now()));
    if (r < 0 && errno != EINTR) {
      break;
    }
    if (r <= 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      continue;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      gatedLog("TCP client connect() error (remote=" + remote +
               "): " + std::strerror(error != 0 ? error : errno));
      return false;
    }
    sockaddr_in mine{};
    socklen_t mineLen = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) == 0) {
      log("TCP client local endpoint " + utils::endpointText(mine) + " -> remote " + remote);
    }
    peer.fd = holder;
    markConnectionSuccess();
    return true;
  }
  gatedLog("TCP client connect() timeout (remote=" + remote +
           ", timeout_ms=" + std::to_string(allowed) + ")");
  return false;
}

void TcpClientTransport::dropConnection(const std::shared_ptr<utils::Descriptor>& fd,
                                        const std::string& reason, bool logLine) {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  for (Peer& peer : peers_) {
    if (peer.fd == fd) {
      // The descriptor closes when the last thread using it lets go of it.
      ::shutdown(fd->fd(), SHUT_RDWR);
      peer.fd.reset();
      peer.next_attempt = now() + std::chrono::milliseconds(retryInterval());
      noteConnectionFailure(reason);
      if (logLine) {
        gatedLog(reason);
      }
      return;
    }
  }
}

void TcpClientTransport::pruneDeadPeers() {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  for (Peer& peer : peers_) {
    if (!peer.fd) {
      continue;
    }
    pollfd p{peer.fd->fd(), 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      ::shutdown(peer.fd->fd(), SHUT_RDWR);
      peer.fd.reset();
      peer.next_attempt = now() + std::chrono::milliseconds(retryInterval());
      const std::string reason = "TCP client socket error/hangup; scheduling reconnect";
      noteConnectionFailure(reason);
      gatedLog(reason);
    }
  }
}

std::vector<std::shared_ptr<utils::Descriptor>> TcpClientTransport::connectedSockets() const {
  std::vector<std::shared_ptr<utils::Descriptor>> sockets;
  std::lock_guard<std::mutex> lock(peer_mutex_);
  for (const Peer& peer : peers_) {
    if (peer.fd) {
      sockets.push_back(peer.fd);
    }
  }
  return sockets;
}

ssize_t TcpClientTransport::receiveData(uint8_t* buffer, size_t size) {
  connectPendingPeers();
  pruneDeadPeers();
  const std::vector<std::shared_ptr<utils::Descriptor>> sockets = connectedSockets();
  if (sockets.empty()) {
    utils::sleepFor(std::chrono::milliseconds(50));
    return 0;
  }
  const utils::Received r =
      utils::receiveFromAny(sockets, buffer, size, kReceiveWaitMs, [&](size_t i) {
        dropConnection(sockets[i], "TCP client socket error/hangup; dropping connection", true);
      });
  if (r.closed) {
    dropConnection(sockets[r.index], "TCP server closed connection", true);
    return 0;
  }
  if (r.failed) {
    gatedLog("recv error on TCP client");
    return -1;
  }
  return r.n;
}

ssize_t TcpClientTransport::sendData(const uint8_t* data, size_t size) {
  connectPendingPeers();
  pruneDeadPeers();
  const std::vector<std::shared_ptr<utils::Descriptor>> sockets = connectedSockets();
  ssize_t result = 0;
  for (const auto& socket : sockets) {
    const utils::WriteOutcome sent =
        utils::writeWithin(socket->fd(), data, size, SteadyClock::now() + kClientWriteBudget, true);
    if (sent.failed) {
      gatedLog("send error on TCP; dropping peer");
      dropConnection(socket, "send error on TCP; dropping peer", false);
      result = -1;
    } else if (sent.timedOut) {
      gatedLog("TCP write timeout; dropping peer");
      dropConnection(socket, "TCP write timeout; dropping peer", false);
      result = sent.written > 0 ? static_cast<ssize_t>(sent.written) : -1;
    } else if (result == 0) {
      result = static_cast<ssize_t>(sent.written);
    }
  }
  return result;
}

std::string TcpClientTransport::txTargetsSummaryForLog() const {
  std::vector<std::string> configured, connected;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    for (const Peer& peer : peers_) {
      configured.push_back(utils::endpointText(peer.addr));
      if (peer.fd) {
        connected.push_back(configured.back());
      }
    }
  }
  if (configured.empty()) {
    return "tcp_client peers=<none>";
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) {
      out += (out.empty() ? "" : ", ") + s;
    }
    return out;
  };
  std::string line = "tcp_client connected=[" + join(connected) + "]";
  if (connected.size() != configured.size()) {
    line += " configured=[" + join(configured) + "]";
  }
  return line;
}

}  // namespace mavlink_transport::transport
