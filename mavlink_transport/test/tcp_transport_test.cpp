// TCP client and server transports on loopback, with real connections, drops and reconnects.
#include <gtest/gtest.h>
#include <poll.h>

#include <stdexcept>

#include "mavlink_transport/transport/tcp_client_transport.hpp"
#include "mavlink_transport/transport/tcp_server_transport.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::TransportConfig;
using mavlink_transport::TransportType;
using mavlink_transport::transport::TcpClientTransport;
using mavlink_transport::transport::TcpServerTransport;

namespace {

int connectTo(uint16_t port, int receiveBuffer = 0, uint8_t fromHost = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer has to be set before connect, because the window scale is agreed during the
  // handshake.
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in from = loopback(0);
  from.sin_addr.s_addr = htonl(0x7F000000u | fromHost);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `count` bytes arrived or the limit passed.
Bytes readBytes(int fd, size_t count, int limitMs = 10000) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 50 ms let the loop look at its deadline even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    uint8_t buf[1024];
    // Never asks for more than is still missing, so the bytes of a following frame stay in the
    // socket for the next call.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    // Zero means the other end has closed. What was read so far is returned, which is how the
    // tests for refused clients get an empty result without waiting out the limit.
    if (n <= 0) {
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed check; without it SIGPIPE would
// end the whole test program.
void writeBytes(int fd, const Bytes& b) {
  ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// The base for all configurations in these tests. tcp_mode 0 is the server and 1 the client; the
// tests for clients and other link types override what differs.
TransportConfig serverConfig() {
  TransportConfig c;
  c.type = TransportType::Tcp;
  c.tcp_mode = 0;
  c.local_ip = "127.0.0.1";
  c.port = 0;
  c.no_connection_timeout_min = 0;
  return c;
}

// A listening socket standing for an autopilot's TCP server.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return localPort(fd_); }
  // The wait is bounded, so a client that does not come yields -1 instead of hanging the test. The
  // caller owns the returned socket.
  int accept(int limitMs = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) {
      return -1;
    }
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_;
};

}  // namespace

TEST(TcpServerTransport, CarriesFramesBothWaysWithEveryClient) {
  LogCapture log;
  FrameSink sink;
  TcpServerTransport t(serverConfig(), log.callback());
  t.setCallback(sink.callback());
  t.start();
  ASSERT_EQ(log.count("TCP server listening on 127.0.0.1:0"), 1u);
  const int a = connectTo(t.boundPort());
  const int b = connectTo(t.boundPort());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // connect() succeeds as soon as the kernel completes the handshake, possibly before the server
  // has accepted. Waiting for both log lines makes sure that the send below reaches both clients.
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP client connected from") == 2; }));
  // rfind with position 0 matches only at the start of the text, so this is a test for a prefix.
  EXPECT_EQ(t.txTargetsSummaryForLog().rfind("tcp_server clients=[127.0.0.1:", 0), 0u);

  const Bytes hb = wire(heartbeat(7));
  // Five bytes end inside the 10-byte header of a MAVLink 2 frame. The pause that follows keeps
  // the kernel from handing over both parts in one read.
  writeBytes(a, Bytes(hb.begin(), hb.begin() + 5));  // split across two reads
  std::this_thread::sleep_for(30ms);
  writeBytes(a, Bytes(hb.begin() + 5, hb.end()));
  writeBytes(b, wire(heartbeat(8)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 2; }));

  t.send(heartbeat(9));
  EXPECT_EQ(readBytes(a, hb.size()), wire(heartbeat(9)));
  EXPECT_EQ(readBytes(b, hb.size()), wire(heartbeat(9)));

  ::close(a);  // the first client leaves; the second keeps receiving
  ASSERT_TRUE(log.waitFor("TCP client closed"));
  t.send(heartbeat(10));
  EXPECT_EQ(readBytes(b, hb.size()), wire(heartbeat(10)));
  // The summary separates clients with a comma and a blank, so without one it lists at most a
  // single client.
  EXPECT_EQ(t.txTargetsSummaryForLog().find(", "), std::string::npos);
  ::close(b);
  t.stop();
}

// Each client's bytes are parsed on their own: a client that announces a 255-byte frame and goes
// quiet holds nothing of another client's frames, and a connection beyond the cap is closed.
TEST(TcpServerTransport, ClientsAreParsedApartAndTheirNumberIsBounded) {
  TransportConfig c = serverConfig();
  c.tcp_max_clients = 2;
  LogCapture log;
  FrameSink sink;
  TcpServerTransport t(c, log.callback());
  t.setCallback(sink.callback());
  t.start();
  const int noisy = connectTo(t.boundPort());
  const int gcs = connectTo(t.boundPort());
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP client connected from") == 2; }));
  // A MAVLink 2 start byte, a payload length of 255 and a flag byte. The full frame would be 10 +
  // 255 + 2 = 267 bytes, so 264 are outstanding. The five commands below take at most 45 bytes
  // each, 225 together: a parser shared by both clients would swallow them all and deliver
  // nothing.
  writeBytes(noisy, Bytes{0xFD, 0xFF, 0x00});
  for (uint8_t i = 0; i < 5; ++i) {
    writeBytes(gcs, wire(commandLong(i)));
  }
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 5; })) << sink.size() << " of 5 frames";

  const int third = connectTo(t.boundPort());
  // The connection itself succeeds, since the kernel completes it before the server can decide.
  // The refusal shows only afterwards, in the log and as an end of stream.
  ASSERT_GE(third, 0);
  ASSERT_TRUE(log.waitFor("TCP client limit reached (2); refusing 127.0.0.1:"));
  EXPECT_TRUE(readBytes(third, 1).empty()) << "closed at once";
  t.send(heartbeat(9));
  EXPECT_EQ(readBytes(gcs, wire(heartbeat(9)).size()), wire(heartbeat(9)));
  for (int fd : {noisy, gcs, third}) {
    ::close(fd);
  }
  t.stop();
}

TEST(TcpServerTransport, OneAddressNeverHoldsEveryPlace) {
  TransportConfig c = serverConfig();
  c.tcp_max_clients_per_address = 2;
  LogCapture log;
  TcpServerTransport t(c, log.callback());
  t.start();
  const int a = connectTo(t.boundPort(), 0, 2);
  const int b = connectTo(t.boundPort(), 0, 2);
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP client connected from") == 2; }));
  const int third = connectTo(t.boundPort(), 0, 2);
  ASSERT_TRUE(log.waitFor("TCP per-address client limit reached (2); refusing 127.0.0.2:"));
  EXPECT_TRUE(readBytes(third, 1).empty()) << "closed at once";
  const int gcs = connectTo(t.boundPort(), 0, 1);
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP client connected from 127.0.0.1:") == 1; }));
  t.send(heartbeat(9));
  EXPECT_EQ(readBytes(gcs, wire(heartbeat(9)).size()), wire(heartbeat(9)));
  for (int fd : {a, b, third, gcs}) {
    ::close(fd);
  }
  t.stop();
}

TEST(TcpServerTransport, SecondServerOnTheSamePortFailsToStart) {
  TcpServerTransport first(serverConfig(), nullptr);
  first.start();
  TransportConfig c = serverConfig();
  // The first server was given port 0, so its real port has to be asked for after it has started.
  c.port = first.boundPort();
  LogCapture log;
  TcpServerTransport second(c, log.callback());
  try {
    second.start();
    FAIL() << "second listener started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open TCP transport");
  }
  EXPECT_EQ(log.count("Failed to bind TCP listen socket"), 1u);
  first.stop();
}

TEST(TcpServerTransport, ClientThatStopsReadingIsDroppedAndOthersGoOn) {
  LogCapture log;
  TcpServerTransport t(serverConfig(), log.callback());
  t.start();
  // The small receive buffer fills early, and nothing ever reads this socket, so unsent data
  // builds up on the server's side.
  const int stalled = connectTo(t.boundPort(), 2048);
  const int reader = connectTo(t.boundPort());
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP client connected from") == 2; }));
  // Keep the reader drained while frames pile up at the stalled client.
  std::atomic<bool> draining{true};
  // The poll of 20 ms lets the thread notice that draining has been cleared even when no data
  // comes.
  std::thread drain([&] {
    uint8_t buf[4096];
    while (draining) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(reader, buf, sizeof buf, 0) <= 0) {
        break;
      }
    }
  });
  mavlink_message_t big{};
  mavlink_statustext_t text{};
  // MAVLink 2 cuts trailing zero bytes off a payload. With the text filled and chunk_seq, the last
  // field, not zero, the frame keeps its full 10 + 54 + 2 = 66 bytes, so a round of 100 sends puts
  // 6,600 bytes on each connection.
  std::memset(text.text, 'x', sizeof text.text);
  text.severity = 6;
  text.id = 1;
  text.chunk_seq = 1;
  mavlink_msg_statustext_encode(1, 1, 0, &big, &text);
  // Fill the stalled client's window and the server's socket buffer (which grows to a few MB).
  // Normally a few seconds; the generous bound only matters on a slow or loaded machine.
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end &&
         log.count("TCP write timeout; dropping client") == 0) {
    for (int i = 0; i < 100; ++i) {
      t.send(big);
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(log.count("TCP write timeout; dropping client"), 1u);
  t.send(heartbeat(1));
  EXPECT_TRUE(
      waitUntil([&] { return t.txTargetsSummaryForLog().find(", ") == std::string::npos; }));
  // The thread must have ended before its socket is closed; otherwise it could poll a descriptor
  // that is no longer its own.
  draining = false;
  drain.join();
  t.stop();
  ::close(stalled);
  ::close(reader);
}

TEST(TcpClientTransport, ConnectsExchangesFramesAndReconnectsAfterTheServerCloses) {
  Listener server;
  TransportConfig c = serverConfig();
  c.tcp_mode = 1;
  c.remote_address = "127.0.0.1:" + std::to_string(server.port());
  c.local_ip = "0.0.0.0";
  c.retry_interval_ms = 100;
  LogCapture log;
  FrameSink sink;
  TcpClientTransport t(c, log.callback());
  t.setCallback(sink.callback());
  t.start();
  int conn = server.accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(log.waitFor("TCP client connected to " + c.remote_address));
  EXPECT_EQ(t.txTargetsSummaryForLog(), "tcp_client connected=[" + c.remote_address + "]");

  writeBytes(conn, wire(heartbeat(1)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  t.send(heartbeat(2));
  // A heartbeat is 21 bytes on the wire: 10 of header, 9 of payload and 2 of checksum.
  EXPECT_EQ(readBytes(conn, 21), wire(heartbeat(2)));

  ::close(conn);  // the autopilot drops the link
  ASSERT_TRUE(log.waitFor("TCP server closed connection"));
  // The listening socket stayed open throughout, so the new attempt needs nothing but another
  // accept.
  conn = server.accept();  // the client comes back after its retry interval
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP client connected to") == 2; }));
  writeBytes(conn, wire(heartbeat(3)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 2; }));
  t.send(heartbeat(4));
  EXPECT_EQ(readBytes(conn, 21), wire(heartbeat(4)));
  ::close(conn);
  t.stop();
}

TEST(TcpClientTransport, UnreachableServerIsRetriedWithoutFailingTheStart) {
  uint16_t closedPort;
  {
    // A listener that is opened and closed again yields a port number on which nothing listens, so
    // connecting to it is refused at once.
    Listener gone;
    closedPort = gone.port();
  }
  TransportConfig c = serverConfig();
  c.tcp_mode = 1;
  // The address carries no port here, so the one in c.port is used, as the summary checked below
  // shows.
  c.remote_address = "127.0.0.1";
  c.port = closedPort;
  c.retry_interval_ms = 50;
  c.no_connection_timeout_min = 1;
  c.local_ip = "0.0.0.0";  // no bind line to take the shared log gate first
  LogCapture log;
  ManualClock clock;
  TcpClientTransport t(c, log.callback());
  t.setClock(clock.function());
  std::atomic<int> timeouts{0};
  std::string message;
  t.setConnectionTimeoutCallback([&](const std::string& m) {
    // The text is stored before the counter goes up, and the test reads it only after stop().
    message = m;
    ++timeouts;
  });
  t.start();
  const std::string remote = "127.0.0.1:" + std::to_string(closedPort);
  EXPECT_EQ(t.txTargetsSummaryForLog(), "tcp_client connected=[] configured=[" + remote + "]");
  EXPECT_EQ(log.count("TCP client connect() "), 1u);  // gated: one line however many tries
  t.send(heartbeat(1));  // no connection: lost without a send-failure line
  // Retries follow the injected clock; a minute of failures ends in the time-out.
  // Each second is looked at before the next: a loaded machine may not look for a while.
  for (int i = 0; i < 70 && timeouts == 0; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(clock.waitForLooks(1)) << i;
  }
  t.stop();
  // Exactly one report, although connecting failed many times.
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_EQ(message, "TCP client failed to connect to " + remote +
                         "; no successful connection for 60 seconds");
  EXPECT_EQ(log.count("Failed to send MAVLink message"), 0u);
}

TEST(TcpClientTransport, UnparseableAddressLeavesNoPeer) {
  TransportConfig c = serverConfig();
  c.tcp_mode = 1;
  // A host name is not resolved, only a numeric IPv4 address is taken. start() must still return
  // normally and leave a link that stop() can end.
  c.remote_address = "autopilot:5760";
  LogCapture log;
  TcpClientTransport t(c, log.callback());
  t.start();
  EXPECT_EQ(log.count("Invalid TCP remote address 'autopilot:5760': invalid IPv4 'autopilot'"), 1u);
  EXPECT_EQ(t.txTargetsSummaryForLog(), "tcp_client peers=<none>");
  const auto before = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(TransportStop, EveryIdleLinkStopsWithinItsBoundedWait) {
  TransportConfig udp = serverConfig();
  udp.type = TransportType::Udp;
  TransportConfig server = serverConfig();
  TransportConfig client = serverConfig();
  client.tcp_mode = 1;
  client.remote_address = "127.0.0.1:9";  // discard port: nothing listens, refused at once
  client.local_ip = "0.0.0.0";
  TransportConfig serial = serverConfig();
  serial.type = TransportType::Serial;
  serial.serial_device = "/nonexistent/ttyUSB0";
  // The list holds copies of the four configurations, and each link is stopped before the next one
  // is created. The factory gets the link type and tcp_mode from the configuration.
  for (const TransportConfig& c : {udp, server, client, serial}) {
    auto link = mavlink_transport::createMavlinkTransport(c, [](const std::string&) {});
    link->start();
    std::this_thread::sleep_for(150ms);  // threads idle in their waits
    const auto before = std::chrono::steady_clock::now();
    link->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s)  // waits are ~100 ms; margin for load
        << static_cast<int>(c.type) << "/" << c.tcp_mode;
  }
}
