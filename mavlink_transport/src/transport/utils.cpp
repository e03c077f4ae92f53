#include "mavlink_transport/transport/utils.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace mavlink_transport::transport::utils {

namespace {
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string trimAscii(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isAsciiSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && isAsciiSpace(text[end - 1])) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

bool parseIpv4Endpoint(std::string_view text, sockaddr_in& addr, std::string& error) {
  const std::string trimmed = trimAscii(text);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  const size_t colon = trimmed.rfind(':');
  if (trimmed.empty() || colon == std::string::npos || colon == 0 || colon == trimmed.size() - 1) {
    error = "expected 'IP:PORT'";
    return false;
  }
  const std::string host = trimmed.substr(0, colon);
  const std::string portText = trimmed.substr(colon + 1);
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(portText.c_str(), &end, 10);
  if (errno == ERANGE || end == portText.c_str() || *end != '\0') {
    error = "invalid port '" + portText + "'";
    return false;
  }
  if (value < 1 || value > 65535) {
    error = "port out of range '" + portText + "'";
    return false;
  }
  addr.sin_port = htons(static_cast<uint16_t>(value));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addr.sin_port = 0;
    error = "invalid IPv4 '" + host + "'";
    return false;
  }
  return true;
}

std::string endpointText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  std::string host = inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) ? text : "<invalid-ip>";
  return host + ":" + std::to_string(ntohs(addr.sin_port));
}

void sleepFor(std::chrono::milliseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000),
                static_cast<long>((duration.count() % 1000) * 1000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

int pollSliceMs(std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  if (left < 1) {
    return 1;
  }
  return left > 200 ? 200 : static_cast<int>(left);
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace mavlink_transport::transport::utils
