#include "mavlink_transport/transport/utils.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

void prepareTcpConnection(int fd) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setNonBlocking(fd);
}

WriteOutcome writeWithin(int fd, const uint8_t* data, size_t size,
                         std::chrono::steady_clock::time_point deadline, bool socket) {
  using Clock = std::chrono::steady_clock;
  WriteOutcome out;
  while (out.written < size) {
    const ssize_t n = socket ? ::send(fd, data + out.written, size - out.written, MSG_NOSIGNAL)
                             : ::write(fd, data + out.written, size - out.written);
    if (n > 0) {
      out.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      out.failed = true;
      return out;
    }
    // Nothing written: wait for room until the deadline.
    bool writable = false;
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, pollSliceMs(deadline, Clock::now()));
      if (r < 0 && errno != EINTR) {
        break;
      }
      if (r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        writable = true;
        break;
      }
    }
    if (!writable) {
      out.timedOut = true;
      return out;
    }
  }
  return out;
}

Received receiveFromAny(const std::vector<std::shared_ptr<Descriptor>>& sockets, uint8_t* buffer,
                        size_t size, int waitMs, const std::function<void(size_t)>& hungUp) {
  Received out;
  std::vector<pollfd> polls;
  polls.reserve(sockets.size());
  for (const auto& s : sockets) {
    polls.push_back({s->fd(), POLLIN, 0});
  }
  if (::poll(polls.data(), polls.size(), waitMs) <= 0) {
    return out;
  }
  for (size_t i = 0; i < polls.size(); ++i) {
    if (polls[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      hungUp(i);
      continue;
    }
    if (!(polls[i].revents & POLLIN)) {
      continue;
    }
    out.index = i;
    const ssize_t n = ::recv(sockets[i]->fd(), buffer, size, 0);
    if (n > 0) {
      out.n = n;
    } else if (n == 0) {
      out.closed = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      out.failed = true;
    }
    return out;
  }
  return out;
}

}  // namespace mavlink_transport::transport::utils
