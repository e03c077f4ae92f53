#include "gimbal_simu/lrf_injection_udp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "SwCLocale.h"

namespace gimbal_simu {

namespace {

bool is_text_byte(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0D;
}

bool number_start(uint8_t b) {
  return b == '+' || b == '-' || b == '.' || (b >= '0' && b <= '9');
}

bool usable_distance(double value) {
  return std::isfinite(value) && value >= 0.0;
}

}  // namespace

LrfInjectionUdpServer::LrfInjectionUdpServer(uint16_t port, std::string bind_address)
    : port_(port), bind_address_(std::move(bind_address)) {}

LrfInjectionUdpServer::~LrfInjectionUdpServer() {
  close();
}

bool LrfInjectionUdpServer::open() {
  close();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  if (::inet_pton(AF_INET, bind_address_.c_str(), &address.sin_addr) != 1) {
    last_error_ = "invalid IPv4 bind address '" + bind_address_ + "'";
    return false;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    last_error_ = std::strerror(errno);
    return false;
  }
  // No SO_REUSEADDR: with it another local socket could bind the same port and take the
  // distances meant for the simulator.
  bool ok = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (ok) {
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    ok = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  if (!ok) {
    last_error_ = std::strerror(errno);
    close();
    return false;
  }
  last_error_.clear();
  return true;
}

void LrfInjectionUdpServer::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

uint16_t LrfInjectionUdpServer::bound_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::vector<double> LrfInjectionUdpServer::poll() {
  std::vector<double> distances;
  if (fd_ < 0) return distances;
  uint8_t buffer[kDatagramBytes];
  for (size_t i = 0; i < kMaxDatagramsPerPoll; ++i) {
    // A longer datagram is cut to the buffer; the rest of it is discarded by the kernel.
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) last_error_ = std::strerror(errno);
      break;
    }
    if (n == 0) continue;
    double distance = 0.0;
    if (parse_distance_m(buffer, static_cast<size_t>(n), distance)) {
      distances.push_back(distance);
    } else {
      ++invalid_datagram_count_;
    }
  }
  return distances;
}

bool LrfInjectionUdpServer::is_text_datagram(const uint8_t* bytes, size_t length) {
  // A text never starts with 0x00; a binary float or double often does (its low mantissa bytes
  // are zero for round values such as 12.5).
  if (length == 0 || bytes[0] == 0x00) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_text_byte(bytes[i])) return false;
  }
  return true;
}

bool LrfInjectionUdpServer::parse_distance_m(const uint8_t* bytes, size_t length, double& out) {
  // A text is read as text only: four or eight letters ("ping") are no binary number.
  if (is_text_datagram(bytes, length)) return parse_ascii_distance_m(bytes, length, out);
  return parse_binary_distance_m(bytes, length, out);
}

bool LrfInjectionUdpServer::parse_ascii_distance_m(const uint8_t* bytes, size_t length,
                                                   double& out) {
  size_t start = 0;
  while (start < length && !number_start(bytes[start])) ++start;
  if (start == length) return false;
  // The copy ends the text at an embedded 0x00 for the conversion.
  const std::string text(reinterpret_cast<const char*>(bytes + start), length - start);
  char* end = nullptr;
  errno = 0;
  // A decimal point whatever the process locale says.
  const double value = SwCLocale::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno == ERANGE || !usable_distance(value)) return false;
  out = value;
  return true;
}

bool LrfInjectionUdpServer::parse_binary_distance_m(const uint8_t* bytes, size_t length,
                                                    double& out) {
  double value;
  if (length == 4) {
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    value = f;
  } else if (length == 8) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[i];
    std::memcpy(&value, &bits, sizeof(value));
  } else {
    return false;
  }
  if (!usable_distance(value)) return false;
  out = value;
  return true;
}

}  // namespace gimbal_simu
