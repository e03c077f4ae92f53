// Helpers shared by the socket and serial transports.
#pragma once

#include <netinet/in.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mavlink_transport::transport::utils {

// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) removed
// from both ends.
std::string trimAscii(std::string_view text);

// Parses "IP:PORT" (dotted-decimal IPv4, port 1..65535). On failure sets error and leaves only
// the family in addr.
bool parseIpv4Endpoint(std::string_view text, sockaddr_in& addr, std::string& error);

// "a.b.c.d:port", or "<invalid-ip>:port" when the address cannot be formatted.
std::string endpointText(const sockaddr_in& addr);

// Sleeps the whole duration even when signals interrupt it.
void sleepFor(std::chrono::milliseconds duration);

// Whole milliseconds left until deadline, clamped to [1, 200].
int pollSliceMs(std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::time_point now);

// O_NONBLOCK added to the descriptor's flags (left as they are when they cannot be read).
void setNonBlocking(int fd);

// A new TCP connection, made or accepted, as the links use it: frames go out at once
// (TCP_NODELAY) and reads and writes never block.
void prepareTcpConnection(int fd);

// What writeWithin did: the bytes written, and why it stopped short if it did.
struct WriteOutcome {
  size_t written = 0;
  bool failed = false;    // an error other than "no room" (EAGAIN): the connection is broken
  bool timedOut = false;  // no room before the deadline
};
// Writes data[0, size) to a non-blocking descriptor, waiting for room until `deadline`, so that
// a peer that stopped reading costs a frame at most that long. `socket`: send without SIGPIPE
// (a closed peer is an error, not a signal); otherwise write (a serial port).
WriteOutcome writeWithin(int fd, const uint8_t* data, size_t size,
                         std::chrono::steady_clock::time_point deadline, bool socket);

// Owns one descriptor and closes it when the last user lets go. Threads copy the shared pointer
// out of their lock before reading or writing, so a descriptor dropped by one thread is never
// closed under another thread's feet, nor reused while that thread still holds it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What receiveFromAny read: n bytes from sockets[index], or why nothing.
struct Received {
  ssize_t n = 0;
  size_t index = 0;
  bool closed = false;  // sockets[index]: the peer closed the connection
  bool failed = false;  // sockets[index]: a receive error
};
// Waits up to waitMs for input on any of `sockets`, then one receive into buffer[0, size) from
// the first with input. A socket in error or hung up is handed to `hungUp` (by index) and passed
// over. n == 0 with neither flag: nothing to read now.
Received receiveFromAny(const std::vector<std::shared_ptr<Descriptor>>& sockets, uint8_t* buffer,
                        size_t size, int waitMs, const std::function<void(size_t)>& hungUp);

}  // namespace mavlink_transport::transport::utils
