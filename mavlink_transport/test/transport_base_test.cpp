// The medium-independent half of a link, driven through a scripted medium: receive loop and
// counter, bounded send queue, serialization, statistics, connection time-out, factory.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "mavlink_transport/transport/mavlink_transport_base.hpp"
#include "mavlink_transport/transport/serial_transport.hpp"
#include "mavlink_transport/transport/tcp_client_transport.hpp"
#include "mavlink_transport/transport/tcp_server_transport.hpp"
#include "mavlink_transport/transport/udp_transport.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::TransportConfig;
using mavlink_transport::TransportType;
using mavlink_transport::transport::MavlinkTransportBase;

namespace {

// Medium whose reads come from a script and whose writes are recorded; writes can be held.
class ScriptedTransport : public MavlinkTransportBase {
 public:
  using MavlinkTransportBase::MavlinkTransportBase;
  // Stops the link while this class's overrides, mutex and queues still exist. The link calls
  // receiveData and sendData while it runs, and both would already be gone if the base destructor
  // were the first to stop it.
  ~ScriptedTransport() override { stop(); }

  // Each chunk pushed is the result of one later read, so a test decides where the byte stream is
  // cut.
  void push(const Bytes& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(chunk);
    cv_.notify_all();
  }
  void holdWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    cv_.notify_all();
  }
  std::vector<Bytes> written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  // True while a held write is waiting in sendData. The frame in question has then left the send
  // queue, which is what the queue tests need to know before they fill it.
  bool writerBlocked() const { return blocked_.load(); }

  bool failOpen = false;
  // A negative value is returned by sendData as the result of each write; zero or more means the
  // whole frame was taken.
  ssize_t writeResult = 0;
  using MavlinkTransportBase::markConnectionSuccess;
  using MavlinkTransportBase::noteConnectionFailure;

 protected:
  void openTransport() override {
    if (failOpen) {
      throw std::runtime_error("medium refused");
    }
  }
  void closeTransport() override {}
  // Waits at most 20 ms and then returns 0, "nothing yet", so the receive loop gets control back
  // regularly and stop() is not left waiting for a chunk.
  ssize_t receiveData(uint8_t* buffer, size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 20ms, [&] { return !chunks_.empty(); })) {
      return 0;
    }
    const Bytes chunk = chunks_.front();
    chunks_.pop_front();
    // What does not fit the caller's buffer is lost, not put back in the script, so a chunk has to
    // be small enough for one read.
    const size_t n = std::min(size, chunk.size());
    std::copy(chunk.begin(), chunk.begin() + n, buffer);
    return static_cast<ssize_t>(n);
  }
  ssize_t sendData(const uint8_t* data, size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_ = hold_;
    // Ends when the hold is lifted or the link stops. In both cases the frame is still recorded
    // below, which is why a frame held during stop() shows up in written().
    while (hold_ && running()) {
      cv_.wait_for(lock, 10ms);  // stop() does not signal this condition
    }
    blocked_ = false;
    // Recorded even when the write is reported as failed, so tests can count attempts.
    written_.emplace_back(data, data + size);
    return writeResult < 0 ? writeResult : static_cast<ssize_t>(size);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Bytes> chunks_;
  std::vector<Bytes> written_;
  bool hold_ = false;
  std::atomic<bool> blocked_{false};
};

// A limit of 0 minutes turns the no-connection time-out off, so tests about other things never
// meet it.
TransportConfig quietConfig() {
  TransportConfig c;
  c.no_connection_timeout_min = 0;
  return c;
}

}  // namespace

TEST(TransportBase, ReceiveLoopDeliversAndCountsEveryGoodFrame) {
  LogCapture log;
  ScriptedTransport t(quietConfig(), log.callback());
  FrameSink sink;
  t.start();
  t.push(wire(heartbeat(1)));  // before any callback: counted, not delivered
  // Without this wait frame 1 could still be unread when the callback is set, and would then reach
  // the sink too.
  ASSERT_TRUE(waitUntil([&] { return t.receivedFrameCount() == 1; }));
  t.setCallback(sink.callback());

  Bytes two = wire(heartbeat(2));
  const Bytes third = wire(heartbeat(3));
  two.insert(two.end(), third.begin(), third.end());
  // Two frames in one read: the loop must go on parsing after the first good frame.
  t.push(two);
  const Bytes split = wire(heartbeat(4));
  // One frame over two reads, cut after 4 bytes: the parser's state has to survive from one read
  // to the next.
  t.push(Bytes(split.begin(), split.begin() + 4));
  t.push(Bytes(split.begin() + 4, split.end()));
  t.push(Bytes{0x00, 0x42, 0xFD, 0x03});  // noise, and a frame that never completes
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 3; }));
  t.stop();
  EXPECT_EQ(t.receivedFrameCount(), 4u);
  const auto frames = sink.frames();
  EXPECT_EQ(frames[0].seq, 2);
  EXPECT_EQ(frames[2].seq, 4);
  EXPECT_EQ(log.count("MavlinkTransport started"), 1u);
}

TEST(TransportBase, FullQueueKeepsTheNewestFramesInOrderAndLogsOnce) {
  LogCapture log;
  ScriptedTransport t(quietConfig(), log.callback());
  t.start();
  t.holdWrites(true);
  t.send(heartbeat(0));
  // Frame 0 must be out of the queue before the flood starts. Otherwise it would take one of the
  // queue's places and be the first frame dropped.
  ASSERT_TRUE(waitUntil([&] { return t.writerBlocked(); }));
  for (int i = 1; i <= 600; ++i) {
    t.send(heartbeat(static_cast<uint8_t>(i)));
  }
  t.holdWrites(false);
  // The held frame 0 plus a full queue of 500. Of frames 1 to 600 the oldest 100 were dropped, so
  // 101 to 600 remain.
  ASSERT_TRUE(waitUntil([&] { return t.written().size() == 501; }));
  t.stop();
  const auto written = t.written();
  EXPECT_EQ(parseAll(written[0])[0].seq, 0);
  for (int k = 1; k <= 500; ++k) {
    // Sequence numbers are one byte and wrap: k = 155 gives 255, k = 156 gives 0, and the last, k
    // = 500, gives 600 - 512 = 88.
    EXPECT_EQ(parseAll(written[k])[0].seq, static_cast<uint8_t>(100 + k)) << k;
  }
  // A hundred frames were dropped, yet the line appears once.
  EXPECT_EQ(log.count("Send queue full, dropping oldest MAVLink message"), 1u);
}

TEST(TransportBase, NothingIsQueuedWhileStoppedAndStopDiscardsTheQueue) {
  ScriptedTransport t(quietConfig(), nullptr);
  t.send(heartbeat(1));
  t.start();
  t.holdWrites(true);
  t.send(heartbeat(2));
  ASSERT_TRUE(waitUntil([&] { return t.writerBlocked(); }));
  t.send(heartbeat(3));
  t.send(heartbeat(4));
  t.stop();  // releases the held write of frame 2; frames 3 and 4 are discarded
  t.send(heartbeat(5));
  // The hold outlives stop(), so it is lifted before the restart; frame 6 would otherwise wait in
  // sendData.
  t.holdWrites(false);
  t.start();
  t.send(heartbeat(6));
  ASSERT_TRUE(waitUntil([&] { return t.written().size() == 2; }));
  t.stop();
  const auto written = t.written();
  // Frames 1 and 5 were sent while stopped, 3 and 4 were queued when stop() came: none of them may
  // appear after the restart.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(parseAll(written[0])[0].seq, 2);
  EXPECT_EQ(parseAll(written[1])[0].seq, 6);
}

TEST(TransportBase, FramesLeaveAsTheirFinalizedFieldsSay) {
  ScriptedTransport t(quietConfig(), nullptr);
  t.start();
  mavlink_message_t untrimmed = heartbeat(1);
  untrimmed.len = 20;  // trailing zeros: MAVLink 2 drops them
  mavlink_message_t v1{};
  v1.msgid = 0;
  mavlink_finalize_message_v1(&v1, 1, 1, 2, 9, 50);
  mavlink_message_t badCrc = heartbeat(3);
  badCrc.checksum ^= 0x1111;  // sent as is: nothing is recomputed
  for (const auto& m : {untrimmed, v1, badCrc}) {
    t.send(m);
  }
  ASSERT_TRUE(waitUntil([&] { return t.written().size() == 3; }));
  t.stop();
  const auto w = t.written();
  // The payload is 9 bytes long, so the 11 added zeros must be gone and the bytes equal those of
  // an ordinary heartbeat.
  EXPECT_EQ(w[0], wire(heartbeat(1)));
  // 9 payload bytes, and 8 for the MAVLink 1 header (6) and checksum (2).
  EXPECT_EQ(w[1].size(), 9u + 8u);
  EXPECT_EQ(w[1][0], MAVLINK_STX_MAVLINK1);
  // An unsigned frame ends with its checksum, low byte first, so the low byte is the last but one.
  EXPECT_EQ(w[2][w[2].size() - 2], badCrc.checksum & 0xFF);
  EXPECT_TRUE(parseAll(w[2]).empty());
}

TEST(TransportBase, FailedWritesAreLoggedAtMostEveryThreeSeconds) {
  LogCapture log;
  ScriptedTransport t(quietConfig(), log.callback());
  t.writeResult = -1;
  t.start();
  for (int i = 0; i < 20; ++i) {
    t.send(heartbeat(static_cast<uint8_t>(i)));
  }
  // Waits for all 20 attempts, so the single log line below is known to stand for 20 failures.
  ASSERT_TRUE(waitUntil([&] { return t.written().size() == 20; }));
  t.stop();
  EXPECT_EQ(log.count("Failed to send MAVLink message"), 1u);
}

TEST(TransportBase, StatisticsLineCountsFramesSinceThePreviousLine) {
  LogCapture log;
  ScriptedTransport t(quietConfig(), log.callback());
  t.setStatisticsInterval(300ms);
  t.start();
  Bytes burst;
  for (int i = 0; i < 25; ++i) {
    const Bytes f = wire(heartbeat(static_cast<uint8_t>(i)));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // All 25 frames go in as one chunk, so that one read brings them and they fall into the same
  // statistics line.
  t.push(burst);
  // The second burst must wait for this line; sent earlier, its 5 frames could be added to the
  // first 25.
  ASSERT_TRUE(log.waitFor("rx_msgs=25 (total=25)"));
  Bytes more;
  for (int i = 0; i < 5; ++i) {
    const Bytes f = wire(heartbeat(static_cast<uint8_t>(i)));
    more.insert(more.end(), f.begin(), f.end());
  }
  t.push(more);
  ASSERT_TRUE(log.waitFor("rx_msgs=5 (total=30)"));
  t.stop();
  EXPECT_EQ(log.count("Transport stats (10s): tx_targets=<none>, rx_msgs=25 (total=25)"), 1u);
}

// The link is never started: the test calls the failure and success hooks itself and moves the
// clock, so a minute passes at once and `fired` needs no lock.
TEST(TransportBase, ConnectionTimeoutFiresOncePerWindowOfFailures) {
  TransportConfig c;
  c.no_connection_timeout_min = 1;
  LogCapture log;
  ScriptedTransport t(c, log.callback());
  ManualClock clock;
  t.setClock(clock.function());
  std::vector<std::string> fired;
  t.setConnectionTimeoutCallback([&](const std::string& m) { fired.push_back(m); });

  // Failures at 0, 1, ... 59 s. The window counts from the first of them, and the last advance
  // leaves the clock at 60 s.
  for (int s = 0; s < 60; ++s) {
    t.noteConnectionFailure("link down");
    clock.advance(1s);
  }
  EXPECT_TRUE(fired.empty());
  t.noteConnectionFailure("link down");  // 60 s after the first failure
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], "link down; no successful connection for 60 seconds");
  clock.advance(120s);
  t.noteConnectionFailure("link down");
  // Two minutes later there is still only one call: once fired, the limit stays quiet until a
  // connection succeeds.
  EXPECT_EQ(fired.size(), 1u);

  t.markConnectionSuccess();
  // After a success the window starts anew with this failure: 59 s later nothing fires, 60 s later
  // it does.
  t.noteConnectionFailure("again");
  clock.advance(59s);
  t.noteConnectionFailure("again");
  EXPECT_EQ(fired.size(), 1u);
  clock.advance(1s);
  t.noteConnectionFailure("again");
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_EQ(log.count("again; no successful connection for 60 seconds"), 1u);

  TransportConfig off;
  off.no_connection_timeout_min = 0;
  ScriptedTransport never(off, nullptr);
  never.setClock(clock.function());
  never.setConnectionTimeoutCallback([&](const std::string& m) { fired.push_back(m); });
  for (int i = 0; i < 3; ++i) {
    never.noteConnectionFailure("x");
    clock.advance(1h);
  }
  EXPECT_EQ(fired.size(), 2u);
}

TEST(TransportBase, StartTwiceAndFailedOpen) {
  LogCapture log;
  ScriptedTransport t(quietConfig(), log.callback());
  t.failOpen = true;
  // A failed open throws out of start() and leaves the link stopped but usable: the next start()
  // succeeds.
  EXPECT_THROW(t.start(), std::runtime_error);
  t.send(heartbeat(1));  // still stopped
  t.failOpen = false;
  t.start();
  t.start();
  EXPECT_EQ(log.count("Transport already running"), 1u);
  t.stop();
  t.stop();
  EXPECT_TRUE(t.written().empty());
}

TEST(TransportFactory, BuildsTheTransportTheSettingsName) {
  using namespace mavlink_transport::transport;
  TransportConfig c;
  c.type = TransportType::Udp;
  // The transport lives until the end of this statement and is not started, so the check opens no
  // socket or device.
  EXPECT_NE(dynamic_cast<UdpTransport*>(createMavlinkTransport(c, nullptr).get()), nullptr);
  c.type = TransportType::Serial;
  EXPECT_NE(dynamic_cast<SerialTransport*>(createMavlinkTransport(c, nullptr).get()), nullptr);
  c.type = TransportType::Tcp;
  c.tcp_mode = 1;
  EXPECT_NE(dynamic_cast<TcpClientTransport*>(createMavlinkTransport(c, nullptr).get()), nullptr);
  c.tcp_mode = 2;
  EXPECT_NE(dynamic_cast<TcpServerTransport*>(createMavlinkTransport(c, nullptr).get()), nullptr);
  // A value outside the three types used above must be refused, not mapped to one of them.
  c.type = static_cast<TransportType>(3);
  try {
    createMavlinkTransport(c, nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported TransportType");
  }
}
