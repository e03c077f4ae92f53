#include "mavlink_transport/transport/udp_transport.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "mavlink_transport/transport/utils.hpp"

namespace mavlink_transport::transport {

namespace {
// A few frames' worth: what a heartbeat-only peer can bank while quiet.
constexpr uint64_t kMaxUnverifiedCredit = 4 * MAVLINK_MAX_PACKET_LEN;

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

uint64_t identity(const sockaddr_in& a) {
  return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}
}  // namespace

UdpTransport::UdpTransport(const TransportConfig& config, LogCallback log)
    : MavlinkTransportBase(config, std::move(log)) {}

UdpTransport::~UdpTransport() {
  stop();
}

void UdpTransport::openTransport() {
  refreshStaticDestinations();
  if (!openUdp()) {
    throw std::runtime_error("Failed to open UDP transport");
  }
}

void UdpTransport::refreshStaticDestinations() {
  static_destinations_.clear();
  const std::string remote = utils::trimAscii(config().remote_address);
  if (!remote.empty()) {
    const std::string text = remote.find(':') != std::string::npos
                                 ? remote
                                 : remote + ":" + std::to_string(config().port);
    sockaddr_in addr{};
    std::string error;
    if (utils::parseIpv4Endpoint(text, addr, error)) {
      static_destinations_.push_back(addr);
    } else {
      log("Invalid UDP remote address '" + remote + "': " + error);
    }
  }
  broadcast_valid_ = false;
  broadcast_ = sockaddr_in{};
  if (!config().broadcast_enabled) {
    return;
  }
  broadcast_.sin_family = AF_INET;
  broadcast_.sin_port = htons(config().port);
  const std::string& text = config().broadcast_address;
  if (text.empty()) {
    broadcast_.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    broadcast_valid_ = true;
  } else if (text.find(':') != std::string::npos) {
    std::string error;
    broadcast_valid_ = utils::parseIpv4Endpoint(text, broadcast_, error);
    if (!broadcast_valid_) {
      log("Invalid UDP broadcast_address '" + text + "': " + error);
    }
  } else {
    broadcast_valid_ = inet_pton(AF_INET, text.c_str(), &broadcast_.sin_addr) == 1;
    if (!broadcast_valid_) {
      log("Invalid UDP broadcast_address '" + text + "': invalid IPv4");
    }
  }
  if (!broadcast_valid_) {
    broadcast_ = sockaddr_in{};
  }
}

bool UdpTransport::openUdp() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    log("Failed to create UDP socket");
    return false;
  }
  const int one = 1;
  if (config().udp_reuse_address &&
      setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log("Failed to set SO_REUSEADDR");
  }
  if (broadcast_valid_ && setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    log("Failed to set SO_BROADCAST");
  }
  timeval timeout{0, 100000};
  if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    log("Failed to set SO_RCVTIMEO");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(config().port);
  if (inet_pton(AF_INET, config().local_ip.c_str(), &local.sin_addr) != 1) {
    log("Invalid UDP local_ip: " + config().local_ip);
    closeTransport();
    return false;
  }
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    log("Failed to bind UDP socket");
    closeTransport();
    return false;
  }
  local_addresses_.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
        local_addresses_.insert(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
      }
    }
    freeifaddrs(list);
  }
  log("UDP listening on " + config().local_ip + ":" + std::to_string(config().port));
  return true;
}

void UdpTransport::closeTransport() {
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    peers_.clear();
  }
  pending_valid_ = false;
  local_addresses_.clear();
  static_destinations_.clear();
  broadcast_valid_ = false;
  broadcast_ = sockaddr_in{};
}

uint16_t UdpTransport::boundPort() const {
  if (socket_ < 0) {
    return 0;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

std::vector<std::string> UdpTransport::expirePeersLocked(TimePoint t) {
  std::vector<std::string> removed;
  const auto ttl = std::chrono::seconds(config().udp_peer_ttl_s);
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (t - it->last_seen > ttl) {
      removed.push_back(utils::endpointText(it->addr));
      it = peers_.erase(it);
    } else {
      // Frames that are not trusted keep a peer learned, never a full target.
      if (it->trusted && t - it->trusted_seen > ttl) {
        it->trusted = false;
        it->credit = 0;
      }
      ++it;
    }
  }
  return removed;
}

ssize_t UdpTransport::receiveData(uint8_t* buffer, size_t size) {
  pending_valid_ = false;
  if (socket_ < 0) {
    errno = EBADF;
    return -1;
  }
  sockaddr_in source{};
  socklen_t sourceLen = sizeof source;
  const ssize_t n =
      ::recvfrom(socket_, buffer, size, 0, reinterpret_cast<sockaddr*>(&source), &sourceLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return 0;
    }
    log("recvfrom error on UDP socket");
    utils::sleepFor(std::chrono::milliseconds(50));
    return -1;
  }
  if (n == 0) {
    return 0;
  }
  if (local_addresses_.count(source.sin_addr.s_addr) && ntohs(source.sin_port) == config().port) {
    return 0;  // our own broadcast looped back
  }
  std::vector<std::string> removed;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    const TimePoint t = now();
    // A known peer that is still alive keeps its place; expiry is judged on arrival.
    removed = expirePeersLocked(t);
  }
  for (const std::string& text : removed) {
    log("UDP endpoint removed (ttl): " + text);
  }
  // The sender becomes a target only once its bytes complete a good frame (frameAccepted).
  pending_source_ = source;
  pending_size_ = static_cast<size_t>(n);
  pending_credited_ = false;
  pending_valid_ = true;
  return n;
}

std::vector<UdpTransport::UdpEndpoint>::iterator UdpTransport::victimLocked(bool trusted,
                                                                            std::string& limit) {
  const uint32_t perAddress = config().udp_max_peers_per_address;
  const auto sameAddress = [this](const UdpEndpoint& p) {
    return p.addr.sin_addr.s_addr == pending_source_.sin_addr.s_addr;
  };
  // The least recently heard peer that passes `eligible`.
  const auto stalest = [this](auto eligible) {
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (eligible(*it) && (victim == peers_.end() || it->last_seen < victim->last_seen)) {
        victim = it;
      }
    }
    return victim;
  };
  const size_t fromAddress =
      static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), sameAddress));
  if (perAddress > 0 && fromAddress >= perAddress) {
    // One address never holds more places, whatever the table's size: its own peers make room.
    limit = "per-address limit (" + std::to_string(perAddress) + ")";
    auto victim = stalest([&](const UdpEndpoint& p) { return sameAddress(p) && !p.trusted; });
    if (victim == peers_.end() && trusted) {
      victim = stalest(sameAddress);
    }
    return victim;
  }
  if (peers_.size() >= config().udp_max_peers) {
    limit = "limit (" + std::to_string(config().udp_max_peers) + ")";
    auto victim = stalest([](const UdpEndpoint& p) { return !p.trusted; });
    if (victim == peers_.end() && trusted) {
      victim = stalest(sameAddress);
    }
    return victim;
  }
  limit.clear();
  return peers_.end();
}

void UdpTransport::logPeerLimit(const std::string& line) {
  if (!peer_limit_gate_.pass(now())) {
    ++peer_limit_unlogged_;
    return;
  }
  const uint64_t unlogged = peer_limit_unlogged_;
  peer_limit_unlogged_ = 0;
  warn(unlogged == 0 ? line
                     : line + " (and " + std::to_string(unlogged) + " more since the last line)");
}

void UdpTransport::frameAccepted(const mavlink_message_t& /*frame*/, bool trusted) {
  if (!pending_valid_) {
    return;
  }
  const uint64_t earned = pending_credited_ ? 0
                                            : static_cast<uint64_t>(pending_size_) *
                                                  config().udp_unverified_amplification;
  pending_credited_ = true;
  std::string added;
  std::string limitLine;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    const TimePoint t = now();
    UdpEndpoint* known = nullptr;
    for (UdpEndpoint& peer : peers_) {
      if (sameEndpoint(peer.addr, pending_source_)) {
        known = &peer;
        break;
      }
    }
    if (known) {
      known->last_seen = t;
      if (trusted) {
        known->trusted = true;
        known->trusted_seen = t;
      }
      // Bounded so that a long quiet spell never banks a burst.
      known->credit = std::min<uint64_t>(known->credit + earned, kMaxUnverifiedCredit);
    } else {
      std::string limit;
      const auto victim = victimLocked(trusted, limit);
      const std::string newcomer = utils::endpointText(pending_source_);
      const bool room = limit.empty() || victim != peers_.end();
      if (victim != peers_.end()) {
        limitLine = "UDP peer " + limit + " reached; " + utils::endpointText(victim->addr) +
                    (victim->trusted ? " (trusted)" : "") + " makes way for " + newcomer;
        peers_.erase(victim);
      } else if (!limit.empty()) {
        limitLine = "UDP peer " + limit + " reached; not learning " + newcomer;
      }
      if (room) {
        UdpEndpoint peer{pending_source_, t, trusted, trusted ? t : TimePoint{},
                         std::min(earned, kMaxUnverifiedCredit)};
        peers_.push_back(peer);
        added = newcomer;
      }
    }
  }
  if (!limitLine.empty()) {
    logPeerLimit(limitLine);
  }
  if (!added.empty()) {
    log("UDP endpoint added: " + added);
  }
}

ssize_t UdpTransport::sendData(const uint8_t* data, size_t size) {
  if (socket_ < 0) {
    errno = EBADF;
    return -1;
  }
  const TimePoint t = now();
  std::vector<sockaddr_in> targets;
  std::unordered_set<uint64_t> seen;
  const uint64_t cost = static_cast<uint64_t>(size);
  auto addTarget = [&](const sockaddr_in& addr) {
    if (seen.insert(identity(addr)).second) {
      targets.push_back(addr);
    }
  };
  for (const sockaddr_in& addr : static_destinations_) {
    addTarget(addr);
  }
  std::vector<std::string> removed;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    removed = expirePeersLocked(t);
    for (UdpEndpoint& peer : peers_) {
      if (peer.trusted) {
        addTarget(peer.addr);
      } else if (peer.credit >= cost && seen.count(identity(peer.addr)) == 0) {
        // Spent whether or not the datagram leaves: the budget bounds what is attempted.
        peer.credit -= cost;
        addTarget(peer.addr);
      }
    }
  }
  if (broadcast_valid_) {
    addTarget(broadcast_);
  }
  ssize_t result = -1;
  bool sent = false;
  int lastErrno = 0;
  std::string lastTarget;
  for (const sockaddr_in& target : targets) {
    const ssize_t n =
        ::sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (n >= 0) {
      result = n;
      sent = true;
    } else {
      lastErrno = errno;
      lastTarget = utils::endpointText(target);
    }
  }
  for (const std::string& text : removed) {
    log("UDP endpoint removed (ttl): " + text);
  }
  if (!sent && first_gate_.pass(t)) {
    if (targets.empty()) {
      log("UDP: no targets (no remote address, no peers, broadcast disabled)");
    } else if (second_gate_.pass(t)) {
      std::string line =
          "UDP: sendto failed for all targets (count=" + std::to_string(targets.size());
      if (lastErrno != 0) {
        line += ", errno=" + std::to_string(lastErrno) + " '" + std::strerror(lastErrno) + "'";
      }
      if (!lastTarget.empty()) {
        line += ", last_target=" + lastTarget;
      }
      log(line + ")");
    }
  }
  return sent ? result : -1;
}

std::string UdpTransport::txTargetsSummaryForLog() const {
  std::string peers;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    const TimePoint t = now();
    const auto ttl = std::chrono::seconds(config().udp_peer_ttl_s);
    for (const UdpEndpoint& peer : peers_) {
      if (t - peer.last_seen <= ttl) {
        peers += (peers.empty() ? "" : ", ") + utils::endpointText(peer.addr);
      }
    }
  }
  std::string statics;
  for (const sockaddr_in& addr : static_destinations_) {
    statics += (statics.empty() ? "" : ", ") + utils::endpointText(addr);
  }
  return "udp static=[" + statics + "] peers=[" + peers + "] broadcast=" +
         (broadcast_valid_ ? utils::endpointText(broadcast_) : std::string("<disabled>"));
}

}  // namespace mavlink_transport::transport
