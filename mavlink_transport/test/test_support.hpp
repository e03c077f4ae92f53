// Shared helpers of the transport tests: log capture, waiting with a bound, frames and sockets.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mavlink/mavlink.h"
#include "mavlink_transport/transport/mavlink_transport_base.hpp"
#include "payload_test/wait.hpp"

namespace mavlink_transport_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using payload_test::waitUntil;

class LogCapture {
 public:
  mavlink_transport::LogCallback callback() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const std::string& line : lines()) {
      n += line.find(fragment) != std::string::npos;
    }
    return n;
  }
  bool waitFor(const std::string& fragment,
               std::chrono::milliseconds limit = payload_test::kDefaultWait) const {
    return waitUntil([&] { return count(fragment) > 0; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FrameSink {
 public:
  mavlink_transport::FrameCallback callback() {
    return [this](const mavlink_message_t& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(m);
    };
  }
  std::vector<mavlink_message_t> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t size() const { return frames().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<mavlink_message_t> frames_;
};

// A system outside the accepted ones (255 and 1 by default).
constexpr uint8_t kStranger = 77;

inline mavlink_message_t heartbeat(uint8_t seq, uint8_t sysid = 1) {
  mavlink_message_t m{};
  mavlink_msg_heartbeat_pack(sysid, 1, seq, &m, 2, 3, 81, 0, 4);
  return m;
}

// A ground station's command (anything but a heartbeat).
inline mavlink_message_t commandLong(uint8_t seq, uint8_t sysid = 255) {
  mavlink_message_t m{};
  mavlink_msg_command_long_pack(sysid, 190, seq, &m, 1, 171, 1000, 0, -20.0F, 30.0F, 0, 0, 0, 0, 0);
  return m;
}

inline Bytes wire(const mavlink_message_t& m) {
  uint8_t buf[MAVLINK_MAX_PACKET_LEN];
  const uint16_t n = mavlink_msg_to_send_buffer(buf, &m);
  return Bytes(buf, buf + n);
}

// Frames found in a byte stream, by the codec's parser.
inline std::vector<mavlink_message_t> parseAll(const Bytes& bytes) {
  mavlink_channel_t chan{};
  mavlink_message_t m{};
  std::vector<mavlink_message_t> out;
  for (uint8_t b : bytes) {
    if (mavlink_parse_char(&chan, b, &m, nullptr) == MAVLINK_FRAMING_OK) {
      out.push_back(m);
    }
  }
  return out;
}

// A steady clock the test moves by hand.
class ManualClock {
 public:
  mavlink_transport::transport::ClockFunction function() {
    return [this] {
      ++reads_;
      return mavlink_transport::transport::TimePoint(std::chrono::nanoseconds(now_.load()));
    };
  }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // Times the transport has looked at the clock: each look is a chance to act on its time, so
  // "nothing happened while the clock stood still" is proved by looks, not by a sleep.
  uint64_t reads() const { return reads_.load(); }
  bool waitForLooks(uint64_t more, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const uint64_t from = reads();
    return payload_test::waitUntil([&] { return reads() >= from + more; }, limit);
  }

 private:
  std::atomic<int64_t> now_{1000000000};
  std::atomic<uint64_t> reads_{0};
};

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP ground station's socket on a loopback address (127.0.0.1 unless told), ephemeral port.
class Peer {
 public:
  explicit Peer(uint8_t host = 1) : host_(host) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(0x7F000000u | host);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return localPort(fd_); }
  void sendTo(uint16_t port, const Bytes& bytes) const {
    sockaddr_in a = loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Next datagram within the limit; empty when none came.
  Bytes receive(int limitMs = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) {
      return {};
    }
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  // Every datagram already queued, without waiting: its total bytes.
  size_t drain() const {
    size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      total += static_cast<size_t>(n);
    }
    return total;
  }
  std::string text() const {
    return "127.0.0." + std::to_string(host_) + ":" + std::to_string(port());
  }

 private:
  uint8_t host_;
  int fd_;
};

// Sends `count` frames and waits until `witness` (a trusted peer learned after every other one,
// so last in each send) has them all: every datagram for the others is then queued too. False
// when the witness missed one.
template <typename Link>
bool sendThrough(Link& t, const Peer& witness, int count) {
  for (int i = 0; i < count; ++i) {
    t.send(heartbeat(static_cast<uint8_t>(i)));
  }
  for (int i = 0; i < count; ++i) {
    if (witness.receive().empty()) {
      return false;
    }
  }
  return true;
}

inline mavlink_message_t ping(uint8_t sysid) {
  mavlink_message_t m{};
  mavlink_msg_ping_pack(sysid, 1, 0, &m, 123456, 7, 0, 0);
  return m;
}

}  // namespace mavlink_transport_test
