#include "mavlink_transport/transport/serial_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mavlink_transport::transport {

namespace {
constexpr auto kSerialWriteBudget = std::chrono::milliseconds(200);

speed_t speedFor(uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return B115200;
  }
}
}  // namespace

SerialTransport::SerialTransport(const TransportConfig& config, LogCallback log)
    : MavlinkTransportBase(config, std::move(log)), next_open_(SteadyClock::now()) {}

SerialTransport::~SerialTransport() {
  stop();
}

bool SerialTransport::isOpen() const {
  std::lock_guard<std::mutex> lock(serial_mutex_);
  return fd_ != nullptr;
}

void SerialTransport::openTransport() {
  std::lock_guard<std::mutex> lock(serial_mutex_);
  next_open_ = now();
  if (!openSerialLocked()) {
    handleSerialFaultLocked("Failed to open serial port " + config().serial_device);
  }
}

void SerialTransport::closeTransport() {
  std::lock_guard<std::mutex> lock(serial_mutex_);
  fd_.reset();
}

bool SerialTransport::openSerialLocked() {
  const std::string& path = config().serial_device;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log("Failed to open serial port " + path + ": " + std::strerror(errno));
    return false;
  }
  if (!configureSerial(fd)) {
    ::close(fd);
    return false;
  }
  fd_ = std::make_shared<utils::Descriptor>(fd);
  log("Serial transport open " + path + " @ " + std::to_string(config().baud_rate));
  markConnectionSuccess();
  next_open_ = now();
  return true;
}

bool SerialTransport::configureSerial(int fd) {
  termios tty{};
  if (tcgetattr(fd, &tty) != 0) {
    log("Failed to get serial attributes");
    return false;
  }
  cfmakeraw(&tty);
  tty.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB);
  tty.c_cflag |= CREAD | CLOCAL;
  const speed_t speed = speedFor(config().baud_rate);
  cfsetispeed(&tty, speed);
  cfsetospeed(&tty, speed);
  tty.c_cc[VMIN] = 0;
  tty.c_cc[VTIME] = 1;
  if (tcsetattr(fd, TCSANOW, &tty) != 0) {
    log("Failed to set serial attributes");
    return false;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    log("Failed to flush serial buffers");
  }
  return true;
}

void SerialTransport::handleSerialFaultLocked(const std::string& reason) {
  fd_.reset();
  const TimePoint t = now();
  if (fault_gate_.pass(t)) {
    log(reason + "; scheduling serial reopen");
  }
  next_open_ = t + std::chrono::milliseconds(retryInterval());
  noteConnectionFailure(reason);
}

bool SerialTransport::ensureSerialOpenLocked() {
  if (fd_) {
    return true;
  }
  if (now() < next_open_) {
    return false;
  }
  if (openSerialLocked()) {
    return true;
  }
  handleSerialFaultLocked("Failed to open serial port " + config().serial_device);
  return false;
}

std::shared_ptr<utils::Descriptor> SerialTransport::acquire() {
  std::lock_guard<std::mutex> lock(serial_mutex_);
  return ensureSerialOpenLocked() ? fd_ : nullptr;
}

void SerialTransport::fault(const std::shared_ptr<utils::Descriptor>& used,
                            const std::string& reason) {
  std::lock_guard<std::mutex> lock(serial_mutex_);
  if (fd_ == used) {
    handleSerialFaultLocked(reason);
  }
}

ssize_t SerialTransport::receiveData(uint8_t* buffer, size_t size) {
  const auto port = acquire();
  if (!port) {
    utils::sleepFor(std::chrono::milliseconds(50));
    return 0;
  }
  pollfd p{port->fd(), POLLIN, 0};
  const int r = ::poll(&p, 1, 100);
  if (r <= 0) {
    return 0;
  }
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) {
    // The device went away (adapter unplugged, other end of a pty closed): polling it again
    // would return at once forever, so close it and reopen after the retry interval.
    fault(port, "serial port hung up");
    utils::sleepFor(std::chrono::milliseconds(50));
    return -1;
  }
  const ssize_t n = ::read(port->fd(), buffer, size);
  if (n > 0) {
    return n;
  }
  if (n == 0) {
    // Readable yet end of file: the line hung up.
    fault(port, "serial port hung up");
    utils::sleepFor(std::chrono::milliseconds(50));
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  fault(port, "read error on serial");
  utils::sleepFor(std::chrono::milliseconds(50));
  return -1;
}

ssize_t SerialTransport::sendData(const uint8_t* data, size_t size) {
  const auto port = acquire();
  if (!port) {
    return 0;
  }
  const utils::WriteOutcome sent =
      utils::writeWithin(port->fd(), data, size, SteadyClock::now() + kSerialWriteBudget, false);
  if (sent.failed) {
    fault(port, "write error on serial");
    return -1;
  }
  if (sent.timedOut) {
    fault(port, "Serial write timeout");
    return sent.written > 0 ? static_cast<ssize_t>(sent.written) : -1;
  }
  return static_cast<ssize_t>(sent.written);
}

std::string SerialTransport::txTargetsSummaryForLog() const {
  return "serial port=" + config().serial_device + " baud=" + std::to_string(config().baud_rate) +
         " fd=" + (isOpen() ? "open" : "closed");
}

}  // namespace mavlink_transport::transport
