// Range-finder distances injected over UDP on 127.0.0.1: the datagram formats, the per-poll
// bound, and the socket's refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/lrf_injection_udp_server.hpp"

namespace gimbal_simu {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

template <typename T>
Bytes little_endian(T value) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &value, sizeof(T));  // this machine is little-endian, as the wire
  return b;
}

struct Sender {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Sender() { ::close(fd); }
  void send(uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
  }
};

// Polls until `count` distances arrived or 2 s passed (loopback delivery is not instant).
std::vector<double> poll_for(LrfInjectionUdpServer& server, size_t count, size_t max_polls = 200) {
  std::vector<double> all;
  for (size_t i = 0; i < max_polls && all.size() < count; ++i) {
    const auto got = server.poll();
    all.insert(all.end(), got.begin(), got.end());
    if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

TEST(LrfInjection, DatagramFormats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
    double value;
  };
  const Case cases[] = {
      {"text", text("850"), true, 850.0},
      {"text with a line feed", text("850.5\n"), true, 850.5},
      {"label and unit", text("D=1250.0 m"), true, 1250.0},
      {"exponent", text("range: +12.5e2"), true, 1250.0},
      {"four text bytes", text("12.5"), true, 12.5},
      {"float 100", {0x00, 0x00, 0xC8, 0x42}, true, 100.0},
      {"double", little_endian(850.25), true, 850.25},
      {"negative text", text("-5"), false, 0},
      {"negative double", little_endian(-1.0), false, 0},
      {"NaN double", little_endian(nan), false, 0},
      {"no number", text("abc"), false, 0},
      {"inf", text("inf"), false, 0},
      {"nan", text("nan"), false, 0},
      {"out of range", text("1e999"), false, 0},
      {"binary of another length", {0x01, 0x02, 0x03}, false, 0},
      // Text is never read as a binary number: "ping" was 1.1e24 m as a float.
      {"four letters", text("ping"), false, 0},
      {"four text bytes whose number fails", text("zz-z"), false, 0},
      {"eight letters", text("distance"), false, 0},
      {"text ended by 0x00", {'8', '5', '0', 0x00}, true, 850.0},
      // A float whose bytes are all text bytes but the first is 0x00 stays binary.
      {"float 12.5", little_endian(12.5f), true, 12.5},
  };
  for (const Case& c : cases) {
    double out = -1.0;
    EXPECT_EQ(LrfInjectionUdpServer::parse_distance_m(c.bytes.data(), c.bytes.size(), out), c.valid)
        << c.what;
    if (c.valid) {
      EXPECT_DOUBLE_EQ(out, c.value) << c.what;
    }
  }
}

TEST(LrfInjection, DatagramsOnLoopback) {
  LrfInjectionUdpServer server(0, "127.0.0.1");
  ASSERT_TRUE(server.open()) << server.last_error();
  const uint16_t port = server.bound_port();
  ASSERT_NE(port, 0);
  Sender sender;
  // 250 spaces and a number that the 256-byte buffer cuts after six digits.
  Bytes long_text(250, ' ');
  const Bytes digits = text("1234567890");
  long_text.insert(long_text.end(), digits.begin(), digits.end());
  long_text.resize(300, ' ');
  for (const Bytes& d :
       {text("850"), text("12.5"), Bytes{0x00, 0x00, 0xC8, 0x42}, little_endian(-1.0),
        little_endian(std::numeric_limits<double>::quiet_NaN()), text("abc"), long_text, Bytes{}}) {
    sender.send(port, d);
  }
  const auto distances = poll_for(server, 4);
  EXPECT_EQ(distances, (std::vector<double>{850.0, 12.5, 100.0, 123456.0}));
  EXPECT_EQ(server.invalid_datagram_count(), 3u);  // the empty datagram is not counted

  // 100 datagrams between two polls: at most 64 in one, the rest in the next ones, in order
  // (polled until all came: loopback delivery may lag on a loaded machine).
  for (int i = 0; i < 100; ++i) sender.send(port, text(std::to_string(i)));
  std::vector<double> all;
  size_t largest = 0;
  for (int i = 0; i < 500 && all.size() < 100; ++i) {
    const auto got = server.poll();
    largest = std::max(largest, got.size());
    all.insert(all.end(), got.begin(), got.end());
    if (all.size() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(all.size(), 100u);
  EXPECT_LE(largest, LrfInjectionUdpServer::kMaxDatagramsPerPoll);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<double>(i)) << i;
  EXPECT_TRUE(server.poll().empty());
}

TEST(LrfInjection, RefusedBindsAndClosing) {
  // A port held by a socket without address reuse cannot be shared.
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length), 0);
  LrfInjectionUdpServer taken(ntohs(local.sin_port), "127.0.0.1");
  EXPECT_FALSE(taken.open());
  EXPECT_FALSE(taken.is_open());
  EXPECT_EQ(taken.last_error(), std::strerror(EADDRINUSE));
  EXPECT_TRUE(taken.poll().empty());
  ::close(holder);

  // An open server keeps its port: another socket asking for address reuse does not get it.
  LrfInjectionUdpServer owner(0, "127.0.0.1");
  ASSERT_TRUE(owner.open()) << owner.last_error();
  const int intruder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
  local.sin_port = htons(owner.bound_port());
  EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(intruder);
  owner.close();

  LrfInjectionUdpServer misnamed(0, "localhost");
  EXPECT_FALSE(misnamed.open());
  EXPECT_EQ(misnamed.last_error(), "invalid IPv4 bind address 'localhost'");

  LrfInjectionUdpServer server(0);
  EXPECT_EQ(server.bind_address(), "127.0.0.1");
  ASSERT_TRUE(server.open());
  server.close();
  server.close();
  EXPECT_FALSE(server.is_open());
  EXPECT_EQ(server.bound_port(), 0);
}

}  // namespace
}  // namespace gimbal_simu
