// Helpers shared by the socket and serial transports.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace mavlink_transport::transport::utils
