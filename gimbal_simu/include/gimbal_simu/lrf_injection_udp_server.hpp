// Range-finder distances injected by a bench tool: one distance in metres per UDP datagram, as
// text ("850", "D=1250.0 m") or as a little-endian float or double. Polled from the physics tick;
// no thread of its own, never answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gimbal_simu {

class LrfInjectionUdpServer {
 public:
  static constexpr size_t kMaxDatagramsPerPoll = 64;
  static constexpr size_t kDatagramBytes = 256;

  // The socket binds `bind_address` (IPv4 text; "0.0.0.0" accepts every interface).
  explicit LrfInjectionUdpServer(uint16_t port, std::string bind_address = "127.0.0.1");
  ~LrfInjectionUdpServer();
  LrfInjectionUdpServer(const LrfInjectionUdpServer&) = delete;
  LrfInjectionUdpServer& operator=(const LrfInjectionUdpServer&) = delete;

  bool open();
  void close();
  bool is_open() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The port the open socket is bound to (the kernel's choice for port 0); 0 when closed.
  uint16_t bound_port() const;
  const std::string& bind_address() const { return bind_address_; }
  const std::string& last_error() const { return last_error_; }
  uint64_t invalid_datagram_count() const { return invalid_datagram_count_; }

  // Valid distances received since the last call, in arrival order; at most 64 datagrams are
  // read, the rest wait for the next call.
  std::vector<double> poll();

  // Text: only the bytes 0x20..0x7E, tab, line feed, carriage return and 0x00, not starting
  // with 0x00. Anything else is read as a binary float (4 bytes) or double (8 bytes).
  static bool is_text_datagram(const uint8_t* bytes, size_t length);
  // A distance is valid when finite and not negative.
  static bool parse_distance_m(const uint8_t* bytes, size_t length, double& out);
  static bool parse_ascii_distance_m(const uint8_t* bytes, size_t length, double& out);
  static bool parse_binary_distance_m(const uint8_t* bytes, size_t length, double& out);

 private:
  uint16_t port_;
  std::string bind_address_;
  int fd_ = -1;
  uint64_t invalid_datagram_count_ = 0;
  std::string last_error_;
};

}  // namespace gimbal_simu
