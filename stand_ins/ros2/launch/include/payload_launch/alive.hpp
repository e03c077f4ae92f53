#ifndef PAYLOAD_LAUNCH__ALIVE_HPP_
#define PAYLOAD_LAUNCH__ALIVE_HPP_

// The child's side of the launcher's liveliness check. A process the launcher watches finds in
// PAYLOAD_LAUNCH_ALIVE_FD a socket to send its proofs of life on; one proof a second, sent from
// the thread that does the process's real work, so that a stuck process falls silent and is
// started again. No ROS here: any program may prove itself.

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace payload_launch {

inline constexpr const char* kAliveFdVariable = "PAYLOAD_LAUNCH_ALIVE_FD";

class AliveProof {
 public:
  /// Takes the socket the launcher handed down, if any, and removes the variable, so that the
  /// programs this one starts do not prove in its name. Call it before threads start.
  static AliveProof fromEnvironment() {
    AliveProof proof;
    const char* text = std::getenv(kAliveFdVariable);
    if (text == nullptr) {
      return proof;
    }
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    ::unsetenv(kAliveFdVariable);
    if (end == text || *end != '\0' || fd < 3 || fd > 1 << 20) {
      return proof;
    }
    int type = 0;
    socklen_t size = sizeof(type);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
      return proof;  // not a socket: the variable was inherited from elsewhere
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    proof.fd_ = static_cast<int>(fd);
    return proof;
  }

  bool valid() const { return fd_ >= 0; }

  /// One proof: never blocks, never raises SIGPIPE (a launcher that is gone or behind loses it).
  void prove() const {
    if (fd_ >= 0) {
      const char dot = '.';
      const int saved = errno;
      (void)::send(fd_, &dot, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      errno = saved;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace payload_launch

#endif  // PAYLOAD_LAUNCH__ALIVE_HPP_
