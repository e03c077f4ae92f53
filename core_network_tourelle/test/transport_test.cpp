// The transport over real descriptors: a pty pair stands in for the serial line, UDP runs on
// loopback with ephemeral ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_network_tourelle/KalvoTransportLayer.hpp"
#include "core_network_tourelle/link_log.hpp"
#include "payload_test/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Generous limits: the suite may run on a loaded machine; a passing wait returns at once.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit, 5ms);
}

// Captures the transport's log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    turret_link::setLogSink(
        [this](const std::string&, turret_link::LogLevel level, const std::string& t) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back({level, t});
        });
  }
  ~LogCapture() { turret_link::setLogSink({}); }
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.second.find(needle) != std::string::npos;
    return n;
  }
  size_t countAt(turret_link::LogLevel level, const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      n += l.first == level && l.second.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<turret_link::LogLevel, std::string>> lines_;
};

// Collects delivered frames from the receive thread.
struct Inbox {
  std::mutex mutex;
  std::vector<KalvoTransportRxFrame> frames;
  void attach(KalvoTransportLayer& layer) {
    layer.setFrameCallback([this](const KalvoTransportRxFrame& f) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(f);
    });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

struct Pty {
  int master{-1};
  std::string slave;
  Pty() {
    int slaveFd = -1;
    char name[256] = {0};
    if (openpty(&master, &slaveFd, name, nullptr, nullptr) == 0) {
      slave = name;
      ::close(slaveFd);
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Pty() { closeMaster(); }
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Reads until `expected` bytes arrived or the time is up.
  Bytes readBytes(size_t expected, std::chrono::milliseconds limit) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[4096];
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n > 0) out.insert(out.end(), buf, buf + n);
      }
    }
    return out;
  }
};

TEST(SerialTransport, SendsFramesAndDeliversReceivedOnes) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  KalvoTransportLayer layer;
  Inbox inbox;
  inbox.attach(layer);
  std::atomic<size_t> rxBytes{0};
  layer.setByteCountCallback([&](size_t n) { rxBytes += n; });
  layer.configure(TransportMode::Serial, pty.slave, 115200);
  ASSERT_TRUE(layer.openTransport());
  EXPECT_TRUE(layer.isConnected());

  ASSERT_TRUE(layer.sendPayload({0x02, 0x10, 0x41}, KalvoFrameVariant::Standard, false));
  EXPECT_EQ(pty.readBytes(8, payload_test::kDefaultWait),
            (Bytes{0xAA, 0x04, 0x00, 0x02, 0x10, 0x41, 0xF0, 0xBC}));

  // Two frames written in three pieces with garbage in between.
  const Bytes a =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, {0x02, 0x10, 0x41}, false);
  const Bytes b =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, Bytes(300, 0xAA), false);
  Bytes stream = {0x00, 0x13};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  const size_t cuts[] = {0, 5, 200, stream.size()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(pty.master, stream.data() + cuts[i], cuts[i + 1] - cuts[i]),
              static_cast<ssize_t>(cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitFor([&] { return inbox.size() == 2; }));
  std::lock_guard<std::mutex> lock(inbox.mutex);
  EXPECT_EQ(inbox.frames[0].payload, (Bytes{0x02, 0x10, 0x41}));
  EXPECT_FALSE(inbox.frames[0].has_peer);
  EXPECT_EQ(inbox.frames[1].variant, KalvoFrameVariant::Extended);
  EXPECT_EQ(inbox.frames[1].payload, Bytes(300, 0xAA));
  EXPECT_EQ(rxBytes.load(), stream.size());
}

TEST(SerialTransport, UnsupportedRateFallsBackWithOneWarning) {
  LogCapture log;
  Pty pty;
  KalvoTransportLayer layer;
  layer.configure(TransportMode::Serial, pty.slave, 250000);
  ASSERT_TRUE(layer.openTransport());
  EXPECT_EQ(log.count("unsupported baudrate 250000"), 1u);
}

// An absent device node at an explicit opening is information (the owner says what the link
// waits for, and at what level); one that exists and does not open is an error.
TEST(SerialTransport, DeviceThatDoesNotOpenFailsAtTheLevelOfItsCause) {
  using turret_link::LogLevel;
  const std::string dir = std::filesystem::temp_directory_path().string();
  const struct {
    std::string path;
    bool absent;
    LogLevel level;
    std::string line;
  } cases[] = {
      {"/nonexistent/ttyX", true, LogLevel::Info, "serial device '/nonexistent/ttyX' not present"},
      {dir, false, LogLevel::Error, "cannot open serial device '" + dir + "': Is a directory"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    KalvoTransportLayer layer;
    layer.configure(TransportMode::Serial, c.path, 115200);
    EXPECT_FALSE(layer.openTransport()) << c.path;
    EXPECT_FALSE(layer.isConnected());
    EXPECT_EQ(layer.serialDeviceAbsent(), c.absent) << c.path;
    EXPECT_EQ(log.countAt(c.level, c.line), 1u) << c.path;
    EXPECT_EQ(log.countAt(LogLevel::Error, "not present"), 0u) << c.path;
  }
}

TEST(SerialTransport, HangUpIsReopenedWithoutSpinning) {
  LogCapture log;
  const auto dir =
      std::filesystem::temp_directory_path() / ("turret_pty_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "ttyTurret";
  auto first = std::make_unique<Pty>();
  std::filesystem::create_symlink(first->slave, link);

  KalvoTransportLayer layer;
  Inbox inbox;
  inbox.attach(layer);
  layer.configure(TransportMode::Serial, link.string(), 115200);
  ASSERT_TRUE(layer.openTransport());

  // The far end goes away with its device: the line is lost, and while it stays away the layer
  // retries at a bounded rate instead of spinning, and says so once, not at every attempt.
  first->closeMaster();
  std::filesystem::remove(link);
  ASSERT_TRUE(waitFor([&] { return !layer.isConnected(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(
      log.countAt(turret_link::LogLevel::Warn, "serial device '" + link.string() + "' not present"),
      1u);
  EXPECT_LE(log.count("reconnected"), 6u);

  // The device comes back under the same path: the layer reconnects and frames flow again.
  Pty second;
  std::filesystem::create_symlink(second.slave, link);
  ASSERT_TRUE(waitFor([&] { return layer.isConnected(); }));
  EXPECT_GE(log.count("serial transport reconnected on"), 1u);
  const Bytes frame =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, {0x02, 0x10, 0x41}, false);
  ASSERT_TRUE(waitFor([&] {
    (void)::write(second.master, frame.data(), frame.size());
    return waitFor([&] { return inbox.size() >= 1; }, 500ms);
  }));
  layer.closeTransport();
  std::filesystem::remove_all(dir);
}

class UdpTransport : public ::testing::Test {
 protected:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bindClient(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  void sendTo(int fd, const Bytes& bytes) {
    const sockaddr_in to = loopback(layer.boundUdpPort());
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
  }
  size_t framesFrom(uint16_t port) {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    return static_cast<size_t>(
        std::count_if(inbox.frames.begin(), inbox.frames.end(),
                      [&](const auto& f) { return f.has_peer && ntohs(f.peer.sin_port) == port; }));
  }
  static Bytes receive(int fd, std::chrono::milliseconds limit = 10000ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  void SetUp() override {
    inbox.attach(layer);
    layer.configure(TransportMode::Udp, "127.0.0.1", 0);
  }
  void TearDown() override {
    layer.closeTransport();
    for (int fd : fds) ::close(fd);
  }
  int client(uint16_t* port) {
    const int fd = bindClient(port);
    fds.push_back(fd);
    return fd;
  }

  KalvoTransportLayer layer;
  Inbox inbox;
  std::vector<int> fds;
  const Bytes frame =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, {0x02, 0x10, 0x41}, false);
};

TEST_F(UdpTransport, AllowedPeerIsLearnedAndReassembledAcrossDatagrams) {
  uint16_t port = 0;
  const int fd = client(&port);
  layer.setAllowedPeers({loopback(0)});
  ASSERT_TRUE(layer.openTransport());
  // Nobody learned yet: sending to all peers succeeds and sends nothing.
  EXPECT_TRUE(layer.sendPayload({0x02, 0x10, 0x41}, KalvoFrameVariant::Standard, false));

  sendTo(fd, Bytes(frame.begin(), frame.begin() + 3));
  sendTo(fd, Bytes(frame.begin() + 3, frame.end()));
  ASSERT_TRUE(waitFor([&] { return inbox.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    EXPECT_TRUE(inbox.frames[0].has_peer);
    EXPECT_EQ(ntohs(inbox.frames[0].peer.sin_port), port);
    EXPECT_EQ(inbox.frames[0].payload, (Bytes{0x02, 0x10, 0x41}));
  }
  EXPECT_EQ(layer.peerCount(), 1u);
  ASSERT_TRUE(layer.sendPayload({0x03, 0x10, 0x41, 0x42}, KalvoFrameVariant::Standard, false));
  Bytes got = receive(fd);
  const auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(got, false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x03, 0x10, 0x41, 0x42}));
}

TEST_F(UdpTransport, PeersAreParsedInSeparateBuffers) {
  uint16_t p1 = 0, p2 = 0;
  const int a = client(&p1);
  const int b = client(&p2);
  layer.setAllowedPeers({loopback(0)});
  ASSERT_TRUE(layer.openTransport());
  // Half a frame from each peer must not combine into anything.
  sendTo(a, Bytes(frame.begin(), frame.begin() + 4));
  sendTo(b, Bytes(frame.begin() + 4, frame.end()));
  // Datagrams are read in the order they came: a frame the two halves made would be in the
  // inbox before the one that a's second half completes.
  sendTo(a, Bytes(frame.begin() + 4, frame.end()));
  ASSERT_TRUE(waitFor([&] { return framesFrom(p1) == 1; }));
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(layer.peerCount(), 2u);
}

TEST_F(UdpTransport, UnlistedSenderNeitherDeliversNorReceives) {
  LogCapture log;
  uint16_t allowedPort = 0, foreignPort = 0;
  const int allowed = client(&allowedPort);
  const int foreign = client(&foreignPort);
  layer.setAllowedPeers({loopback(allowedPort)});
  ASSERT_TRUE(layer.openTransport());

  sendTo(foreign, frame);  // valid CRC, but not a listed peer
  // Read after the foreign datagram: once the allowed one is in, the foreign one was handled.
  sendTo(allowed, frame);
  ASSERT_TRUE(waitFor([&] { return framesFrom(allowedPort) == 1; }));
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(layer.peerCount(), 1u);
  EXPECT_EQ(log.count("ignored datagram from unlisted UDP peer"), 1u);
  ASSERT_TRUE(layer.sendPayload({0x02, 0x20, 0x21}, KalvoFrameVariant::Standard, false));
  EXPECT_FALSE(receive(allowed).empty());
  // The foreign sender would have been sent that frame at the same time as the allowed one.
  // Listed and heard from, it is sent the next one: the first datagram it gets must be that one.
  layer.setAllowedPeers({loopback(allowedPort), loopback(foreignPort)});
  sendTo(foreign, frame);
  ASSERT_TRUE(waitFor([&] { return framesFrom(foreignPort) == 1; }));
  ASSERT_TRUE(layer.sendPayload({0x02, 0x20, 0x22}, KalvoFrameVariant::Standard, false));
  const Bytes next = receive(allowed);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(receive(foreign), next);
}

TEST_F(UdpTransport, SilentPeersExpireAfterThirtySeconds) {
  std::atomic<int64_t> offsetMs{0};
  const auto base = std::chrono::steady_clock::now();
  layer.setClock([&] { return base + std::chrono::milliseconds(offsetMs.load()); });
  uint16_t port = 0;
  const int fd = client(&port);
  layer.setAllowedPeers({loopback(0)});
  ASSERT_TRUE(layer.openTransport());
  sendTo(fd, frame);
  ASSERT_TRUE(waitFor([&] { return layer.peerCount() == 1; }));
  offsetMs = 30500;
  // Stale peers are swept after every read: once a second peer's frame is delivered, the first
  // one was checked at 30.5 s of silence, and kept.
  uint16_t laterPort = 0;
  const int later = client(&laterPort);
  sendTo(later, frame);
  ASSERT_TRUE(waitFor([&] { return framesFrom(laterPort) == 1; }));
  EXPECT_EQ(layer.peerCount(), 2u);
  offsetMs = 31000;  // the first peer silent for 31 s, the second for 0.5 s
  ASSERT_TRUE(waitFor([&] { return layer.peerCount() == 1; }));
}

TEST_F(UdpTransport, PeerTableIsBounded) {
  layer.setAllowedPeers({loopback(0)});
  ASSERT_TRUE(layer.openTransport());
  uint16_t firstPort = 0;
  const int first = client(&firstPort);
  sendTo(first, frame);
  for (size_t i = 1; i < KalvoTransportLayer::kMaxUdpPeers + 4; ++i) {
    uint16_t port = 0;
    sendTo(client(&port), frame);
  }
  // One socket reads its datagrams in the order they came: once the first peer's second frame
  // is delivered, every sender of the flood was handled.
  sendTo(first, frame);
  ASSERT_TRUE(waitFor([&] { return framesFrom(firstPort) == 2; }));
  EXPECT_EQ(layer.peerCount(), KalvoTransportLayer::kMaxUdpPeers);
}

TEST(UdpTransportOpen, DevicePathIsNotABindAddress) {
  KalvoTransportLayer layer;
  layer.configure(TransportMode::Udp, "/dev/ttyUSB0", 0);
  EXPECT_FALSE(layer.openTransport());
}

TEST(RxBuffer, TrimKeepsTheLastStartByteWindowOrTheTail) {
  Bytes noStart(300000, 0x11);
  EXPECT_TRUE(KalvoTransportLayer::trimRxBuffer(noStart));
  EXPECT_EQ(noStart.size(), 1024u);

  Bytes withStart(300000, 0x11);
  withStart[300000 - 262144 + 10] = 0xAA;
  EXPECT_TRUE(KalvoTransportLayer::trimRxBuffer(withStart));
  EXPECT_EQ(withStart.size(), 262144u - 10u);
  EXPECT_EQ(withStart[0], 0xAA);

  Bytes small(1000, 0x11);
  EXPECT_FALSE(KalvoTransportLayer::trimRxBuffer(small));
  EXPECT_EQ(small.size(), 1000u);
}

}  // namespace
