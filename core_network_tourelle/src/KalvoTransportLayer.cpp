/*
 * Carries frames over a serial line or a UDP socket, with a receive thread that polls the
 * descriptor, decodes what arrives and hands frames to a callback. openTransport opens the
 * descriptor before it starts that thread; closeTransport sets stop_, joins the thread and then
 * closes. transport_mutex_ guards settings, descriptors, peers and receive buffers, while
 * callback_mutex_ guards the two callbacks, which are copied and run with neither lock held. A
 * lost serial line is marked by serial_fd_ = -1 and reopened by the receive thread. UDP peers are
 * learned from datagrams that match the allowed list and dropped after a long silence.
 */
#include "core_network_tourelle/KalvoTransportLayer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core_network_tourelle/link_log.hpp"

using turret_link::linkLog;
using turret_link::LogLevel;

namespace {

constexpr const char* kDefaultLogger = "KalvoTransportLayer";
// Bounds how long an idle receive thread takes to notice stop_, and sets the pace at which silent
// UDP peers are checked on a quiet socket.
constexpr std::chrono::milliseconds kPollTimeout{100};
constexpr std::chrono::milliseconds kRetryPause{500};
constexpr std::chrono::milliseconds kMaxHangupBackoff{8000};
// A line that drops within this time after being reopened counts as a hang-up loop.
constexpr std::chrono::milliseconds kShortLivedLine{1000};
constexpr int kWritePollMs = 500;
constexpr size_t kSerialReadSize = 1024;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvfrom does not cut a datagram
// short.
constexpr size_t kDatagramReadSize = 65536;
// Shared by the two warnings about ignored datagrams, so a chatty stranger cannot flood the log.
constexpr std::chrono::seconds kRejectedLogInterval{5};

std::string formatPeer(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {0};
  const unsigned port = ntohs(peer.sin_port);
  if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) == nullptr) {
    return "<invalid-ip>:" + std::to_string(port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// Maps a plain baud number to the termios constant, which is a code and need not equal the number.
// Only exact matches count; on false, *speed is left unset.
bool speedFor(int32_t rate, speed_t* speed) {
  struct Entry {
    int32_t rate;
    speed_t speed;
  };
  static const Entry kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Entry& e : kRates) {
    if (e.rate == rate) {
      *speed = e.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

// Works on the raw network-order fields. Family is left out, which is allowed: two addresses that
// compare equal still get the same hash.
size_t SockAddrInHash::operator()(const sockaddr_in& a) const {
  const uint64_t address = a.sin_addr.s_addr;
  const uint64_t port = a.sin_port;
  return static_cast<size_t>((address * 31u) ^ port);
}

bool SockAddrInEqual::operator()(const sockaddr_in& a, const sockaddr_in& b) const {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

KalvoTransportLayer::KalvoTransportLayer() : KalvoTransportLayer(kDefaultLogger) {}

KalvoTransportLayer::KalvoTransportLayer(std::string logName) : log_name_(std::move(logName)) {}

KalvoTransportLayer::~KalvoTransportLayer() {
  closeTransport();
}

// Takes no lock because its callers already hold transport_mutex_, which is not recursive. For the
// same reason an injected clock must not call back into methods that lock it.
KalvoTransportLayer::Clock::time_point KalvoTransportLayer::now() const {
  return clock_ ? clock_() : Clock::now();
}

void KalvoTransportLayer::setClock(std::function<Clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  clock_ = std::move(clock);
}

// Stores the settings without touching an open descriptor. In serial mode port is the baud rate. A
// reconnect reads address and rate afresh, so a change made while the line is down applies at the
// next attempt.
void KalvoTransportLayer::configure(TransportMode mode, const std::string& address, int32_t port) {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  mode_ = mode;
  address_ = address;
  port_ = port;
}

void KalvoTransportLayer::setAllowedPeers(std::vector<sockaddr_in> peers) {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  allowed_peers_ = std::move(peers);
  // Peers no longer listed stop receiving traffic at once.
  for (auto it = peers_.begin(); it != peers_.end();) {
    it = isAllowedPeerLocked(it->first) ? std::next(it) : peers_.erase(it);
  }
}

TransportMode KalvoTransportLayer::mode() const {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  return mode_;
}

// Asks the kernel rather than returning port_, so the real port is known even when 0 was
// configured and the system picked one. Returns 0 when no socket is open.
uint16_t KalvoTransportLayer::boundUdpPort() const {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  if (socket_fd_ < 0) {
    return 0;
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (getsockname(socket_fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

size_t KalvoTransportLayer::peerCount() const {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  return peers_.size();
}

void KalvoTransportLayer::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  frame_callback_ = std::move(callback);
}

void KalvoTransportLayer::setByteCountCallback(ByteCountCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  byte_count_callback_ = std::move(callback);
}

// Reopening is allowed, as the previous transport is closed first. If the first opening fails no
// thread is started, so the automatic reconnect works only for a line that has opened once.
bool KalvoTransportLayer::openTransport() {
  closeTransport();
  TransportMode mode;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    mode = mode_;
    serial_backoff_ = kRetryPause;
  }
  serial_open_failure_.clear();  // an explicit opening always reports its failure
  // Read by openSerial to choose the log level of a missing device. The receive thread is not
  // running yet, so its own reopening attempts see false.
  explicit_open_ = true;
  const bool opened = mode == TransportMode::Serial ? openSerial() : openUDP();
  explicit_open_ = false;
  if (!opened) {
    return false;
  }
  connected_ = true;
  // Must come before the thread starts: closeTransport left stop_ true, and the receive loop would
  // end at once.
  stop_ = false;
  rx_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "turret-rx");
    rxThreadMain();
  });
  return true;
}

void KalvoTransportLayer::closeTransport() {
  // Set before the mutex is taken, so a serial write in progress, which holds that mutex, sees it
  // and gives up after its current wait.
  stop_ = true;
  // The receive thread is joined before its descriptors are closed, so it never polls a
  // descriptor number that was closed (and possibly reused) under it.
  if (rx_thread_.joinable() && rx_thread_.get_id() != std::this_thread::get_id()) {
    rx_thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    closeSerialFdLocked();
    if (socket_fd_ >= 0) {
      ::close(socket_fd_);
      socket_fd_ = -1;
    }
    // Peers and half-received bytes belong to the old connection; a new one learns its peers
    // again.
    peers_.clear();
    serial_rx_.clear();
  }
  connected_ = false;
}

// Opens and configures the device without holding the mutex, and publishes the descriptor only
// once it is ready. Each failure after open closes fd before returning.
bool KalvoTransportLayer::openSerial() {
  std::string path;
  int32_t rate;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    path = address_;
    rate = port_;
  }
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open
  // from waiting for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, because the string building below may change it.
    const int err = errno;
    serial_absent_ = err == ENOENT;
    // No device node: a payload whose adapter is not plugged in (yet), or one the simulator
    // stands in for. At an explicit opening the owner says what the link waits for (this line
    // names the cause); while a lost line is reopened, it is the warning. A node that exists and
    // does not open (busy, no permission) is a fault.
    if (serial_absent_) {
      reportSerialOpenFailure(explicit_open_ ? LogLevel::Info : LogLevel::Warn,
                              "serial device '" + path + "' not present");
    } else {
      reportSerialOpenFailure(LogLevel::Error,
                              "cannot open serial device '" + path + "': " + std::strerror(err));
    }
    return false;
  }
  serial_absent_ = false;
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    reportSerialOpenFailure(LogLevel::Error,
                            "tcgetattr failed on '" + path + "': " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Raw mode with 8 data bits, no parity, one stop bit and no hardware flow control. CLOCAL
  // ignores the modem control lines, and with VMIN and VTIME at 0 a read does not wait for bytes.
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed;
  if (!speedFor(rate, &speed)) {
    linkLog(logger(), LogLevel::Warn, "unsupported baudrate %d for '%s', falling back to 115200",
            rate, path.c_str());
    speed = B115200;
  }
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
    reportSerialOpenFailure(LogLevel::Error,
                            "cfset*speed failed on '" + path + "': " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Discards bytes queued before the line was set up, which may have been received at another
  // speed.
  tcflush(fd, TCIOFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    reportSerialOpenFailure(LogLevel::Error,
                            "tcsetattr failed on '" + path + "': " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Forgets the last failure, so the same text is logged again if the line drops later.
  serial_open_failure_.clear();
  std::lock_guard<std::mutex> lock(transport_mutex_);
  closeSerialFdLocked();
  serial_fd_ = fd;
  // Start of the line's life, which markSerialLost measures to tell a hang-up loop from an
  // ordinary loss.
  serial_opened_at_ = now();
  return true;
}

// Only the latest text is remembered, so failures A, A, B, A give three log lines.
void KalvoTransportLayer::reportSerialOpenFailure(LogLevel level, const std::string& text) {
  // While a lost line is being reopened every 500 ms, the same failure is logged once; a
  // different one, or the reconnection line, tells the operator when it changes.
  if (text == serial_open_failure_) {
    return;
  }
  serial_open_failure_ = text;
  linkLog(logger(), level, "%s", text.c_str());
}

// Binds a non-blocking IPv4 socket. The address must be in dotted form, since inet_pton does not
// resolve host names; an empty one listens on all interfaces.
bool KalvoTransportLayer::openUDP() {
  std::string address;
  int32_t port;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    address = address_;
    port = port_;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (address.empty() || address == "0.0.0.0") {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(transport_mutex_);
  if (allowed_peers_.empty()) {
    linkLog(logger(), LogLevel::Warn,
            "UDP transport has no allowed peer: every datagram will be ignored");
  }
  socket_fd_ = fd;
  return true;
}

// The caller holds transport_mutex_. Calling it twice is harmless, and the -1 it leaves is what
// makes the receive thread reopen the line.
void KalvoTransportLayer::closeSerialFdLocked() {
  if (serial_fd_ >= 0) {
    ::close(serial_fd_);
    serial_fd_ = -1;
  }
}

// Closes the line and sets the next wait. Drops that each come within a second of reopening give
// 1000, 2000, 4000 and then 8000 ms, where it stays; a line that lasted longer goes back to 500
// ms.
void KalvoTransportLayer::markSerialLost() {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  closeSerialFdLocked();
  connected_ = false;
  if (now() - serial_opened_at_ < kShortLivedLine) {
    serial_backoff_ = std::min(serial_backoff_ * 2, kMaxHangupBackoff);
  } else {
    serial_backoff_ = kRetryPause;
  }
}

bool KalvoTransportLayer::tryReconnectSerial() {
  if (stop_) {
    return false;
  }
  if (!openSerial()) {
    return false;
  }
  connected_ = true;
  std::string path;
  int32_t rate;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    path = address_;
    rate = port_;
  }
  linkLog(logger(), LogLevel::Info, "serial transport reconnected on '%s' @ %d baud", path.c_str(),
          rate);
  return true;
}

// Holds the mutex for the whole frame, so frames sent from two threads do not mix on the line. It
// locks by itself and must be called without the lock. Returns true only when the last byte was
// accepted; a stop halfway gives false.
bool KalvoTransportLayer::writeAllSerial(const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  size_t written = 0;
  // Closing the descriptor here hands the line over to the receive thread, which finds -1 and
  // reopens it.
  const auto fail = [&]() {
    closeSerialFdLocked();
    connected_ = false;
    return false;
  };
  while (written < frame.size() && !stop_) {
    if (serial_fd_ < 0) {
      connected_ = false;
      return false;
    }
    const ssize_t n = ::write(serial_fd_, frame.data() + written, frame.size() - written);
    if (n > 0) {
      // write may take only part of the frame; the loop goes on from the first byte not yet
      // accepted.
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      linkLog(logger(), LogLevel::Error, "serial write returned 0");
      return fail();
    }
    if (errno == EINTR) {
      continue;
    }
    // The output queue is full. Wait for room and try again, but treat 500 ms without any as a
    // dead line.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{serial_fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kWritePollMs);
      if (ready > 0 || (ready < 0 && errno == EINTR)) {
        continue;
      }
      linkLog(logger(), LogLevel::Error, "serial write timed out while waiting for POLLOUT");
      return fail();
    }
    linkLog(logger(), LogLevel::Error, "serial write failed: %s", std::strerror(errno));
    return fail();
  }
  return written == frame.size();
}

// One frame goes out as one datagram. Only an interrupted call is repeated; a full send buffer on
// this non-blocking socket counts as a failure for this peer.
bool KalvoTransportLayer::sendFrameToPeerLocked(const std::vector<uint8_t>& frame,
                                                const sockaddr_in& peer) {
  if (socket_fd_ < 0) {
    return false;
  }
  while (true) {
    const ssize_t n = ::sendto(socket_fd_, frame.data(), frame.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n == static_cast<ssize_t>(frame.size());
  }
}

bool KalvoTransportLayer::sendFrameToPeersLocked(const std::vector<uint8_t>& frame,
                                                 const std::vector<sockaddr_in>& peers) {
  bool all = true;
  for (const sockaddr_in& peer : peers) {
    // The send stands to the left of && so that it still runs after an earlier peer has failed. An
    // empty list gives true.
    all = sendFrameToPeerLocked(frame, peer) && all;
  }
  return all;
}

// The caller must hold transport_mutex_, although the name does not say so. With no peer learned
// yet nothing is sent and the result is true.
bool KalvoTransportLayer::sendFrameToAllKnownPeers(const std::vector<uint8_t>& frame) {
  bool all = true;
  for (const auto& entry : peers_) {
    all = sendFrameToPeerLocked(frame, entry.first) && all;
  }
  return all;
}

// Builds the frame before taking the lock, so stuffing and CRC work does not hold up the receive
// thread. False means not connected, a payload that buildFrame refused, or a failed send.
bool KalvoTransportLayer::sendPayload(const std::vector<uint8_t>& payload,
                                      KalvoFrameVariant variant, bool advertiseExtended) {
  if (!connected_) {
    return false;
  }
  const std::vector<uint8_t> frame =
      KalvoTransportFrameCodec::buildFrame(variant, payload, advertiseExtended);
  if (frame.empty()) {
    return false;
  }
  // mode() and writeAllSerial each take transport_mutex_ themselves, so the lock is acquired
  // below, for the UDP path alone.
  if (mode() == TransportMode::Serial) {
    return writeAllSerial(frame);
  }
  std::lock_guard<std::mutex> lock(transport_mutex_);
  return sendFrameToAllKnownPeers(frame);
}

bool KalvoTransportLayer::sendPayloadToPeer(const std::vector<uint8_t>& payload,
                                            KalvoFrameVariant variant, bool advertiseExtended,
                                            const sockaddr_in& peer) {
  return sendPayloadToPeers(payload, variant, advertiseExtended, {peer});
}

// Like sendPayload but for the given peers only, which need not have been learned. On a serial
// line the list is ignored and the frame is written once.
bool KalvoTransportLayer::sendPayloadToPeers(const std::vector<uint8_t>& payload,
                                             KalvoFrameVariant variant, bool advertiseExtended,
                                             const std::vector<sockaddr_in>& peers) {
  if (!connected_) {
    return false;
  }
  const std::vector<uint8_t> frame =
      KalvoTransportFrameCodec::buildFrame(variant, payload, advertiseExtended);
  if (frame.empty()) {
    return false;
  }
  if (mode() == TransportMode::Serial) {
    return writeAllSerial(frame);
  }
  std::lock_guard<std::mutex> lock(transport_mutex_);
  return sendFrameToPeersLocked(frame, peers);
}

std::vector<KalvoDecodedFrame> KalvoTransportLayer::parseFramesFromBuffer(
    std::vector<uint8_t>& buffer) {
  return KalvoTransportFrameCodec::parseFramesFromBuffer(buffer, verbose_);
}

void KalvoTransportLayer::notifyRxBytes(size_t count) {
  if (count == 0) {
    return;
  }
  ByteCountCallback callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // Copied so that the callback runs without the lock and may itself replace the callback.
    callback = byte_count_callback_;
  }
  if (callback) {
    callback(count);
  }
}

// Keeps the buffer bounded when frames do not complete. Bytes before the last kRxBufferBound are
// given up, then everything up to the next start byte: 10 bytes over the bound with a start byte
// at index 14 drops the first 14. Without a start byte only a short tail is kept.
bool KalvoTransportLayer::trimRxBuffer(std::vector<uint8_t>& buffer, const char* logName) {
  if (buffer.size() <= kRxBufferBound) {
    return false;
  }
  const size_t windowStart = buffer.size() - kRxBufferBound;
  const auto it = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(windowStart), buffer.end(),
                            KalvoTransportFrameCodec::kStartByteStandard);
  if (it != buffer.end()) {
    buffer.erase(buffer.begin(), it);
  } else {
    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kOversizedTailKept));
  }
  linkLog(logName, LogLevel::Warn, "RX buffer exceeded %zu bytes, stale data was dropped",
          kRxBufferBound);
  return true;
}

bool KalvoTransportLayer::trimRxBuffer(KalvoFrameReceiver& receiver, const char* logName) {
  if (!trimRxBuffer(receiver.buffer(), logName)) {
    return false;
  }
  // The trim moved the remaining bytes, so a half-decoded frame cannot be resumed at its old
  // indexes.
  receiver.restartScan();
  return true;
}

// Does a single read of at most kSerialReadSize bytes; poll reports whatever is left. An empty
// result means either nothing to read or a lost line, and the caller tells them apart by
// serial_fd_.
std::vector<uint8_t> KalvoTransportLayer::readRaw() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    if (mode_ == TransportMode::Udp) {
      return {};
    }
    fd = serial_fd_;
  }
  if (fd < 0) {
    return {};
  }
  std::vector<uint8_t> chunk(kSerialReadSize);
  ssize_t n;
  do {
    n = ::read(fd, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    chunk.resize(static_cast<size_t>(n));
    notifyRxBytes(chunk.size());
    return chunk;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return {};
  }
  // Zero bytes is taken as a hang-up. With VMIN and VTIME at 0 an idle line may also read as zero,
  // so call this only after poll has reported POLLIN.
  if (n == 0) {
    linkLog(logger(), LogLevel::Warn, "serial device returned EOF, reconnect scheduled");
  } else {
    linkLog(logger(), LogLevel::Error, "serial read failed: %s", std::strerror(errno));
  }
  markSerialLost();
  return {};
}

// An entry with port 0 accepts its address from whatever source port; otherwise both must match.
// An empty list accepts nobody. The caller holds transport_mutex_.
bool KalvoTransportLayer::isAllowedPeerLocked(const sockaddr_in& peer) const {
  for (const sockaddr_in& allowed : allowed_peers_) {
    if (allowed.sin_addr.s_addr == peer.sin_addr.s_addr &&
        (allowed.sin_port == 0 || allowed.sin_port == peer.sin_port)) {
      return true;
    }
  }
  return false;
}

// Drains the socket, one datagram per pass, and returns the frames of all senders in arrival
// order. Each peer has its own receiver, so a frame split over datagrams is not mixed with another
// peer's bytes.
std::vector<KalvoTransportRxFrame> KalvoTransportLayer::readUdpFrames() {
  std::vector<KalvoTransportRxFrame> frames;
  std::vector<uint8_t> datagram(kDatagramReadSize);
  while (!stop_) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(transport_mutex_);
      fd = socket_fd_;
    }
    if (fd < 0) {
      break;
    }
    sockaddr_in sender{};
    socklen_t senderLen = sizeof(sender);
    const ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLen);
    // An empty datagram or an interrupted call also ends the drain; poll reports the socket again
    // if more is waiting.
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        linkLog(logger(), LogLevel::Error, "UDP recvfrom failed: %s", std::strerror(errno));
      }
      break;
    }
    // Counts the bytes before the peer check, so ignored datagrams are included. No lock is held
    // here, so the callback may call methods that take one.
    notifyRxBytes(static_cast<size_t>(n));
    if (sender.sin_family != AF_INET) {
      continue;
    }

    std::vector<KalvoDecodedFrame> decoded;
    {
      // Held through the decoding, because another thread may remove this peer through
      // setAllowedPeers while its buffer is in use.
      std::lock_guard<std::mutex> lock(transport_mutex_);
      const Clock::time_point t = now();
      if (!isAllowedPeerLocked(sender)) {
        if (t - last_rejected_log_ >= kRejectedLogInterval) {
          last_rejected_log_ = t;
          linkLog(logger(), LogLevel::Warn, "ignored datagram from unlisted UDP peer %s",
                  formatPeer(sender).c_str());
        }
        continue;
      }
      auto it = peers_.find(sender);
      if (it == peers_.end()) {
        if (peers_.size() >= kMaxUdpPeers) {
          if (t - last_rejected_log_ >= kRejectedLogInterval) {
            last_rejected_log_ = t;
            linkLog(logger(), LogLevel::Warn, "UDP peer table full (%zu), ignored peer %s",
                    kMaxUdpPeers, formatPeer(sender).c_str());
          }
          continue;
        }
        it = peers_.emplace(sender, UdpPeerState{}).first;
        linkLog(logger(), LogLevel::Info, "learned UDP peer %s", formatPeer(sender).c_str());
      }
      UdpPeerState& peer = it->second;
      // Refreshed by whatever an allowed peer sends, even when it holds no valid frame.
      peer.last_seen = t;
      peer.rx.buffer().insert(peer.rx.buffer().end(), datagram.begin(), datagram.begin() + n);
      trimRxBuffer(peer.rx, logger());
      // The frames leave the lock as values, so they stay valid if the peer is erased afterwards.
      decoded = peer.rx.parse(verbose_);
    }
    for (auto& frame : decoded) {
      KalvoTransportRxFrame rx;
      rx.peer = sender;
      rx.has_peer = true;
      rx.variant = frame.variant;
      rx.flag = frame.flag;
      rx.payload = std::move(frame.payload);
      frames.push_back(std::move(rx));
    }
  }
  return frames;
}

// Drops silent peers together with their half-received bytes, after which sendPayload no longer
// reaches them. A peer that speaks again is learned anew.
void KalvoTransportLayer::cleanupStaleClients() {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  const Clock::time_point t = now();
  for (auto it = peers_.begin(); it != peers_.end();) {
    // Whole seconds, rounded down: with a limit of N, a silence of N.9 seconds still counts as N
    // and the peer stays until N + 1.
    const auto silence = std::chrono::duration_cast<std::chrono::seconds>(t - it->second.last_seen);
    if (silence.count() > kPeerExpirySeconds) {
      linkLog(logger(), LogLevel::Info, "removed stale UDP peer %s", formatPeer(it->first).c_str());
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends within about 50 ms of stop_ being set. It reads the real clock rather than now(), so an
// injected clock that stands still cannot stretch the wait.
void KalvoTransportLayer::pause(std::chrono::milliseconds duration) {
  // Sliced so that closeTransport never waits for a whole back-off period.
  const auto deadline = Clock::now() + duration;
  while (!stop_) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

// Each pass takes a fresh copy of mode, descriptor and back-off, reopens a lost serial line if
// needed, polls, reads, and delivers frames last. Errors lead to a pause and another pass; only
// stop_ ends the loop.
void KalvoTransportLayer::rxThreadMain() {
  while (!stop_) {
    TransportMode mode;
    int fd;
    std::chrono::milliseconds backoff;
    {
      std::lock_guard<std::mutex> lock(transport_mutex_);
      mode = mode_;
      fd = mode == TransportMode::Udp ? socket_fd_ : serial_fd_;
      backoff = serial_backoff_;
    }
    try {
      if (mode == TransportMode::Serial && fd < 0) {
        connected_ = false;
        // A failed attempt waits the fixed 500 ms; the growing back-off is for lines that open and
        // then drop again.
        if (!tryReconnectSerial()) {
          pause(kRetryPause);
          continue;
        }
        std::lock_guard<std::mutex> lock(transport_mutex_);
        fd = serial_fd_;
      }
      // Reached when a UDP socket is absent, or when a failing write has closed the serial line
      // again since the reconnect.
      if (fd < 0) {
        pause(kRetryPause);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kPollTimeout.count()));
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        linkLog(logger(), LogLevel::Error, "poll() failed: %s", std::strerror(errno));
        if (mode == TransportMode::Serial) {
          markSerialLost();
          pause(backoff);
        }
        continue;
      }
      if (ready == 0) {
        if (mode == TransportMode::Udp) {
          cleanupStaleClients();
        }
        continue;
      }
      // The poll may have waited up to 100 ms, so stop_ is checked again before reading or
      // delivering.
      if (stop_) {
        break;
      }
      std::vector<KalvoTransportRxFrame> frames;
      // On a serial line a fault wins over POLLIN: the line is closed and bytes still waiting in
      // it are not read. A UDP socket stays open and goes on to the read below.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        linkLog(logger(), LogLevel::Error,
                "poll() reported transport fault (revents=0x%X), reconnect scheduled",
                static_cast<unsigned>(p.revents));
        if (mode == TransportMode::Serial) {
          markSerialLost();
          std::lock_guard<std::mutex> lock(transport_mutex_);
          backoff = serial_backoff_;
        }
        // A second test of the same mode, so that the lock taken in the block above is released
        // before the pause, which may last 8 seconds.
        if (mode == TransportMode::Serial) {
          pause(backoff);
          continue;
        }
        // Clear a pending socket error so poll does not report it again at once.
        int error = 0;
        socklen_t len = sizeof(error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      }
      if (p.revents & POLLIN) {
        if (mode == TransportMode::Udp) {
          frames = readUdpFrames();
          cleanupStaleClients();
        } else {
          std::vector<uint8_t> bytes = readRaw();
          bool lost;
          {
            // readRaw does not report a lost line directly, so the descriptor is checked again,
            // along with the back-off that markSerialLost may have raised.
            std::lock_guard<std::mutex> lock(transport_mutex_);
            lost = serial_fd_ < 0;
            backoff = serial_backoff_;
          }
          if (!bytes.empty()) {
            std::vector<KalvoDecodedFrame> decoded;
            {
              std::lock_guard<std::mutex> lock(transport_mutex_);
              serial_rx_.buffer().insert(serial_rx_.buffer().end(), bytes.begin(), bytes.end());
              trimRxBuffer(serial_rx_, logger());
              // Serial frames leave has_peer and peer at their defaults, as there is no sender
              // address to give.
              decoded = serial_rx_.parse(verbose_);
            }
            for (auto& frame : decoded) {
              KalvoTransportRxFrame rx;
              rx.variant = frame.variant;
              rx.flag = frame.flag;
              rx.payload = std::move(frame.payload);
              frames.push_back(std::move(rx));
            }
          }
          if (lost) {
            // End of file or a read error: wait before reopening, never spin on a dead line.
            pause(backoff);
          }
        }
      } else if (mode == TransportMode::Udp) {
        cleanupStaleClients();
      }

      // The callback is copied and runs on this thread without a lock, so it may send a reply
      // directly, but while it runs nothing more is received. Without a callback the frames are
      // dropped.
      FrameCallback callback;
      {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        callback = frame_callback_;
      }
      if (!callback) {
        continue;
      }
      for (const auto& frame : frames) {
        // Caught per frame, so one that makes the callback throw does not cost the frames after
        // it.
        try {
          callback(frame);
        } catch (const std::exception& e) {
          linkLog(logger(), LogLevel::Error, "frame callback threw: %s", e.what());
        } catch (...) {
          linkLog(logger(), LogLevel::Error, "frame callback threw an unknown exception");
        }
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the process, so it is logged here and the
      // loop goes on after a pause. The serial line is closed and opened afresh.
      linkLog(logger(), LogLevel::Error, "RX thread caught exception: %s", e.what());
      if (mode == TransportMode::Serial) {
        markSerialLost();
      }
      pause(kRetryPause);
    } catch (...) {
      linkLog(logger(), LogLevel::Error, "RX thread caught an unknown exception");
      if (mode == TransportMode::Serial) {
        markSerialLost();
      }
      pause(kRetryPause);
    }
  }
}
