// Serial transport on a pseudo-terminal pair: line settings, frames both ways, hang-up and
// reopen, missing device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>

#include <cstdlib>
#include <filesystem>

#include "mavlink_transport/transport/serial_transport.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::TransportConfig;
using mavlink_transport::TransportType;
using mavlink_transport::transport::SerialTransport;
namespace fs = std::filesystem;

namespace {

// The far end of the line (the autopilot): the pty master, with its slave's path.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      slave = ptsname(master);
    }
  }
  ~Pty() { closeMaster(); }
  void closeMaster() {
    if (master >= 0) {
      ::close(master);
      master = -1;
    }
  }
};

Bytes readBytes(int fd, size_t count, int limitMs = 10000) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    uint8_t buf[512];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
    if (n <= 0) {
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/mavlink_serial_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TransportConfig serialConfig(const std::string& device) {
  TransportConfig c;
  c.type = TransportType::Serial;
  c.serial_device = device;
  c.baud_rate = 57600;
  c.retry_interval_ms = 100;
  c.no_connection_timeout_min = 0;
  return c;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

TEST(SerialTransport, CarriesFramesBothWaysAtTheConfiguredSpeed) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  LogCapture log;
  FrameSink sink;
  SerialTransport t(serialConfig(pty.slave), log.callback());
  t.setCallback(sink.callback());
  t.start();
  EXPECT_EQ(log.count("Serial transport open " + pty.slave + " @ 57600"), 1u);
  EXPECT_EQ(t.txTargetsSummaryForLog(), "serial port=" + pty.slave + " baud=57600 fd=open");

  // The line is raw at 57600 baud: look at it through a second descriptor.
  const int probe = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  ASSERT_EQ(tcgetattr(probe, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B57600));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  ::close(probe);

  const Bytes hb = wire(heartbeat(3));
  ASSERT_EQ(::write(pty.master, hb.data(), hb.size()), static_cast<ssize_t>(hb.size()));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  t.send(heartbeat(4));
  EXPECT_EQ(readBytes(pty.master, hb.size()), wire(heartbeat(4)));
  t.stop();
}

TEST(SerialTransport, HangUpClosesThePortAndReopensWithBackOffWithoutSpinning) {
  TempDir dir;
  const fs::path link = dir.path() / "ttyAutopilot";
  auto first = std::make_unique<Pty>();
  fs::create_symlink(first->slave, link);
  LogCapture log;
  FrameSink sink;
  SerialTransport t(serialConfig(link.string()), log.callback());
  t.setCallback(sink.callback());
  t.start();
  ASSERT_TRUE(t.isOpen());

  // Unplugging: the other end goes away. The port is closed and retried, never spun on.
  first->closeMaster();
  fs::remove(link);  // the device node is gone until the adapter is plugged back in
  ASSERT_TRUE(log.waitFor("serial port hung up; scheduling serial reopen"));
  const double cpuBefore = processCpuSeconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(processCpuSeconds() - cpuBefore, 0.25);
  EXPECT_EQ(t.txTargetsSummaryForLog(), "serial port=" + link.string() + " baud=57600 fd=closed");

  // Plugging back in (a new line behind the same path): the next attempt opens it.
  Pty second;
  fs::create_symlink(second.slave, link);
  ASSERT_TRUE(waitUntil([&] { return log.count("Serial transport open " + link.string()) == 2; }));
  const Bytes hb = wire(heartbeat(5));
  ASSERT_EQ(::write(second.master, hb.data(), hb.size()), static_cast<ssize_t>(hb.size()));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  t.stop();
}

TEST(SerialTransport, MissingDeviceDoesNotFailTheStartAndIsRetried) {
  TempDir dir;
  const std::string path = (dir.path() / "ttyUSB9").string();
  TransportConfig c = serialConfig(path);
  c.baud_rate = 14550;  // unsupported speed: 115200 is applied, the number is still reported
  LogCapture log;
  ManualClock clock;
  SerialTransport t(c, log.callback());
  t.setClock(clock.function());
  t.start();
  EXPECT_EQ(log.count("Failed to open serial port " + path + ": No such file or directory"), 1u);
  EXPECT_EQ(log.count("Failed to open serial port " + path + "; scheduling serial reopen"), 1u);
  t.send(heartbeat(1));  // port closed: lost without a send-failure line

  // Nothing is tried before the retry interval has passed on the injected clock, however often
  // the transport looks at it.
  ASSERT_TRUE(clock.waitForLooks(3));
  EXPECT_EQ(log.count("Failed to open serial port " + path + ": "), 1u);
  Pty pty;
  fs::create_symlink(pty.slave, path);
  clock.advance(100ms);
  ASSERT_TRUE(log.waitFor("Serial transport open " + path + " @ 14550"));
  const int probe = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  tcgetattr(probe, &tio);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  ::close(probe);
  t.stop();
  EXPECT_EQ(log.count("Failed to send MAVLink message"), 0u);
}
