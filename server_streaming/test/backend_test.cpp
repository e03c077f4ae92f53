// The four back-ends against real clients on loopback: an RTSP client pipeline, udpsrc
// pipelines for the MPEG-TS streams and plain sockets for HTTP and for raw RTSP requests.

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_streaming/HttpServer.hpp"
#include "server_streaming/KlvFiller.hpp"
#include "server_streaming/MpegTsServer.hpp"
#include "server_streaming/RtspServer.hpp"
#include "tagweave/tagweave.hpp"
#include "test_support.hpp"
#include "vision/FrameRecords.hpp"

using namespace std::chrono_literals;
using streaming_test::connectLoopback;
using streaming_test::Feeder;
using streaming_test::headerValue;
using streaming_test::indexedKlv;
using streaming_test::indexedPicture;
using streaming_test::klvIndex;
using streaming_test::pictureIndex;
using streaming_test::readUntil;
using streaming_test::Receiver;
using streaming_test::RtspSocketClient;
using streaming_test::viewerOutcome;
using streaming_test::waitUntil;

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;

int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A TCP port nobody listens on (bound and released), for servers that must come back on the
// same port after a rebuild.
int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void sendText(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// True when the peer closed `fd` (end of stream or reset) within the time-out.
bool closedByPeerWithin(int fd, std::chrono::milliseconds timeout = payload_test::kDefaultWait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class StreamingBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AbstractStreamServer::ensureGstInit(); }
};

std::string rtspClient(int port, const std::string& extra = "",
                       const std::string& protocols = "tcp") {
  return "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
         "/video latency=0 protocols=" + protocols + " name=src " + extra +
         " capsfilter name=branch_video caps=\"application/x-rtp,media=video\" ! rtph264depay "
         "! h264parse ! avdec_h264 ! appsink name=video sync=false "
         " capsfilter name=branch_klv caps=\"application/x-rtp,payload=(int)97\" ! rtpklvdepay "
         "! appsink name=klv sync=false "
         " capsfilter name=branch_audio caps=\"application/x-rtp,payload=(int)98\" ! rtpopusdepay "
         "! appsink name=audio sync=false";
}

std::shared_ptr<RtspServer> startRtsp(const std::string& address = "0.0.0.0") {
  auto server = std::make_shared<RtspServer>();
  server->setRtspTransport("all");
  if (std::getenv("STREAMING_TEST_DEBUG")) server->setTimestampDebug(true);
  server->setAddress(address);
  EXPECT_TRUE(server->startServer(0, "video", "H264", 2000000, 1, 1, address, 1));
  EXPECT_GT(server->boundPort(), 0);
  return server;
}

}  // namespace

// The KLV of each frame is the filler the node sends while no KLV producer runs: the RTP KLV
// payloader must take it, and the client must receive a packet standard readers accept.
TEST_F(StreamingBackends, RtspClientReceivesVideoKlvAndOpusOnTheirPayloadTypes) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true, server_streaming::klvFillerPacket);
  Receiver client(rtspClient(server->boundPort()));
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.waitFor({"video", "klv", "audio"}, 5))
      << client.error() << " video=" << client.count("video") << " klv=" << client.count("klv")
      << " audio=" << client.count("audio");
  EXPECT_EQ(server->activeClients(), 1);
  const auto klv = client.last("klv");
  const tagweave::DecodeResult decoded = KlvDecoder().decodePacket(klv);
  ASSERT_TRUE(decoded.ok()) << tagweave::toString(decoded.status) << " size=" << klv.size();
  EXPECT_EQ(decoded.version, misb::st0601::kVersion);
  ASSERT_EQ(decoded.fields.members.size(), 1u);
  const tagweave::KlvValue* stamp = decoded.fields.find("UNIX_TIMESTAMP");
  ASSERT_NE(stamp, nullptr);
  const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_NEAR(stamp->toDouble(), static_cast<double>(nowUs), 60e6);  // UTC, not a stream clock
  GstCaps* caps = client.lastCaps("video");
  ASSERT_NE(caps, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int width = 0, height = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  EXPECT_EQ(width, static_cast<int>(kWidth));
  EXPECT_EQ(height, static_cast<int>(kHeight));
  gst_caps_unref(caps);
  feeder.stop();
  server->stopServer();
  server->stopServer();  // a second stop finds nothing to do
}

// The server reads the pictures' rate over windows of a second, as the node does: a slow second
// (a loaded camera's 25 pictures 40 ms apart in a 30 fps stream), read from single intervals,
// asked for a rebuild of the stream after 20 of them. A rate that stays off the caps still does.
TEST_F(StreamingBackends, RtspASlowSecondAsksForNoRebuildAndALastingOtherRateDoes) {
  auto server = startRtsp();
  ASSERT_TRUE(server->ensureVideoFormat(
      {static_cast<int>(kWidth), static_cast<int>(kHeight), 30, 1}, false));
  Feeder feeder(*server, kWidth, kHeight, 30, true, server_streaming::klvFillerPacket);
  feeder.stampOnSchedule();
  Receiver viewer(rtspClient(server->boundPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  const auto feedFor = [&](int fps, int pictures) {
    feeder.setFps(fps);
    const int until = feeder.accepted() + pictures;
    return waitUntil([&] { return feeder.accepted() >= until; }, 30s);
  };
  ASSERT_TRUE(feedFor(30, 60));
  ASSERT_TRUE(feedFor(25, 25));
  ASSERT_TRUE(feedFor(30, 120));
  EXPECT_EQ(server->frameRateRestartRequests(), 0u);
  feeder.setFps(25);
  EXPECT_TRUE(waitUntil([&] { return server->frameRateRestartRequests() > 0; }))
      << "25 fps pictures under 30 fps caps asked for nothing";
}

// Clients pair a picture with its KLV packet by presentation time: the two streams of a mount
// run on one clock whichever of them starts first.
TEST_F(StreamingBackends, RtspPictureAndItsKlvPacketArriveWithTheSamePresentationTime) {
  struct Case {
    const char* name;
    bool klvFirst;    // KLV packets of their own (not tied to a picture) before any picture
    bool videoFirst;  // pictures without KLV before pictures with it
  };
  const Case cases[] = {{"together", false, false},
                        {"KLV well before video", true, false},
                        {"KLV well after video", false, true}};
  constexpr int kPictures = 210;  // the index fits the picture's eight stripes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startRtsp();
    server->setSdpVideoHint(kWidth, kHeight, 30);  // as the node does from the measured format
    Receiver client("rtspsrc location=rtsp://127.0.0.1:" + std::to_string(server->boundPort()) +
                    "/video latency=0 protocols=tcp buffer-mode=none name=src "
                    " capsfilter name=branch_video caps=\"application/x-rtp,media=video\" "
                    "! rtph264depay ! h264parse ! avdec_h264 ! videoconvert "
                    "! video/x-raw,format=GRAY8 ! appsink name=video sync=false "
                    " capsfilter name=branch_klv caps=\"application/x-rtp,payload=(int)97\" "
                    "! rtpklvdepay ! appsink name=klv sync=false "
                    " capsfilter name=branch_audio caps=\"application/x-rtp,payload=(int)98\" "
                    "! fakesink sync=false");
    ASSERT_TRUE(client.ok());
    // Pictures at 30 fps for 7 s: in the first second either lone KLV packets or lone pictures.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
      const bool lead = i < 30;
      if (lead && c.klvFirst) {
        server->pushInfoTS(indexedKlv(1000 + i),
                           static_cast<uint64_t>(server_streaming::steadyNowNs()));
      } else {
        auto picture = indexedPicture(kWidth, kHeight, i);
        vision::FrameExportHandle handle;
        ASSERT_TRUE(picture && picture->exportFrame(handle));
        const uint64_t pts = picture->getTimestamp();
        if (server->pushVideoFrame(handle, pts, AbstractStreamServer::kNone, picture) &&
            !(lead && c.videoFirst)) {
          server->pushInfoTS(indexedKlv(i), pts);
        }
      }
      // The media plays once every stream has data: Opus silence, as the audio input sends.
      const uint64_t now = static_cast<uint64_t>(server_streaming::steadyNowNs());
      server->pushAudioOpus({0xf8, 0xff, 0xfe}, now, 20000000ULL, 48000, 1);
      server->pushAudioOpus({0xf8, 0xff, 0xfe}, now + 20000000ULL, 20000000ULL, 48000, 1);
      next += std::chrono::nanoseconds(33333333);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    std::map<int, uint64_t> klvTimes;
    for (const auto& k : client.history("klv")) {
      const int index = klvIndex(k.head);
      if (index >= 0 && index < 256) klvTimes[index] = k.pts;
    }
    // The client lines the streams up by the server's sender reports, the first of which comes
    // a few seconds in: the last two seconds are compared.
    int paired = 0;
    for (const auto& v : client.history("video")) {
      const auto it = klvTimes.find(pictureIndex(v.head, kWidth));
      if (it == klvTimes.end() || it->first < kPictures - 60 || v.pts == GST_CLOCK_TIME_NONE) {
        continue;
      }
      ++paired;
      const double gapMs = (static_cast<double>(it->second) - static_cast<double>(v.pts)) / 1e6;
      // Exact but for the 90 kHz rounding of the two streams' RTP clocks.
      EXPECT_LT(std::abs(gapMs), 2.0) << "picture " << it->first;
      if (std::abs(gapMs) >= 2.0) break;
    }
    EXPECT_GE(paired, 30) << "video=" << client.count("video") << " klv=" << client.count("klv")
                          << " " << client.error();
    server->stopServer();
  }
}

TEST_F(StreamingBackends, RtspReconfigureWhileWatchingReachesTheClientWithTheNewSize) {
  auto server = startRtsp();
  server->setForceClientDisconnect(true);
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  {
    Receiver client(rtspClient(server->boundPort()));
    ASSERT_TRUE(client.waitFor({"video"}, 5)) << client.error();
    // The node's format path: a new size debounced for 300 ms, then the server is rebuilt.
    feeder.setSize(2 * kWidth, 2 * kHeight);
    const AbstractStreamServer::VideoFormat bigger{2 * kWidth, 2 * kHeight, 30, 1};
    ASSERT_TRUE(server->handleFormatChangeDebounce(
        bigger, AbstractStreamServer::FormatChangeKind::Restart));
    std::this_thread::sleep_for(350ms);
    ASSERT_TRUE(server->handleFormatChangeDebounce(
        bigger, AbstractStreamServer::FormatChangeKind::Restart));
    EXPECT_EQ(server->getActiveFormat(), bigger);
  }
  ASSERT_GT(server->boundPort(), 0);
  Receiver again(rtspClient(server->boundPort()));
  ASSERT_TRUE(again.waitFor({"video"}, 5)) << again.error();
  GstCaps* caps = again.lastCaps("video");
  ASSERT_NE(caps, nullptr);
  int width = 0;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
  EXPECT_EQ(width, static_cast<int>(2 * kWidth));
  gst_caps_unref(caps);
}

// The camera's rate sags (30 -> 25 fps under load) and recovers, and each time the stream is
// rebuilt for the new rate: the new rate held 300 ms, then the server stopped (its clients
// closed) and started again on the same port. Viewers connecting at any moment around a rebuild
// get pictures, or are turned away at once so that they reconnect; none is left waiting for its
// own time-out (20 s for common players).
TEST_F(StreamingBackends, RtspViewersConnectingAroundARebuildAreServedOrTurnedAwayAtOnce) {
  const int port = freeTcpPort();
  auto server = std::make_shared<RtspServer>();
  server->setRtspTransport("all");
  server->setForceClientDisconnect(true);
  if (std::getenv("STREAMING_TEST_DEBUG")) server->setTimestampDebug(true);
  ASSERT_TRUE(server->ensureVideoFormat({kWidth, kHeight, 30, 1}, false));
  ASSERT_TRUE(server->startServer(port, "video", "H264", 2000000, 1, 1, "0.0.0.0", 1));
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  ASSERT_EQ(viewerOutcome(rtspClient(port)), "pictures") << "before any rebuild";
  int rate = 30;
  // Offsets of the connection from the first picture at the new rate; the rebuild is at 300 ms.
  for (const int offsetMs : {0, 100, 250, 300, 350, 400, 700, 150}) {
    rate = rate == 30 ? 25 : 30;
    const AbstractStreamServer::VideoFormat format{static_cast<int>(kWidth),
                                                   static_cast<int>(kHeight), rate, 1};
    feeder.setFps(rate);
    const auto start = std::chrono::steady_clock::now();
    // The node's intake: pictures of the new format are held (not pushed) while it is
    // debounced, and the rebuild runs on the intake's thread.
    feeder.setIntake([&server, format] {
      if (server->getActiveFormat() == format) return false;
      server->handleFormatChangeDebounce(format, AbstractStreamServer::FormatChangeKind::Restart);
      return true;
    });
    std::this_thread::sleep_until(start + std::chrono::milliseconds(offsetMs));
    const std::string outcome = viewerOutcome(rtspClient(port));
    ASSERT_TRUE(waitUntil([&] { return server->getActiveFormat() == format; }));
    EXPECT_EQ(outcome, "pictures")
        << "connected " << offsetMs << " ms after the switch to " << rate << " fps";
    EXPECT_EQ(server->getActiveFormat(), format);
  }
  EXPECT_EQ(viewerOutcome(rtspClient(port)), "pictures") << "after the last rebuild";
}

TEST_F(StreamingBackends, RtspClientFilterRefusesOtherAddresses) {
  struct Case {
    const char* rule;
    const char* address;
    bool allowed;
    const char* description;
  };
  const Case cases[] = {
      {"", "10.0.0.1", true, "any"},
      {"0.0.0.0", nullptr, true, "any"},
      {"192.168.1.0", "192.168.1.7", true, "192.168.1.*"},
      {"192.168.1.0", "192.168.2.7", false, "192.168.1.*"},
      {"192.168.1.10", "192.168.1.10", true, "192.168.1.10"},
      {"192.168.1.10", "192.168.1.11", false, "192.168.1.10"},
      {"0.0.0.5", "0.0.0.5", true, "0.0.0.5"},
      {"192.168.1.300", "192.168.1.1", false, "192.168.1.300 (invalid)"},
      {"camera", "127.0.0.1", false, "camera (invalid)"},
      {"192.168.1.10", "fe80::1", false, "192.168.1.10"},
      {"192.168.1.10", "", false, "192.168.1.10"},
      {"192.168.1.0", "::ffff:192.168.1.7", true, "192.168.1.*"},
      // A prefix length names a network, whatever the host bits.
      {"192.168.1.10/24", "192.168.1.77", true, "192.168.1.0/24"},
      {"192.168.1.10/24", "192.168.2.10", false, "192.168.1.0/24"},
      {"10.0.0.0/8", "10.200.3.4", true, "10.0.0.0/8"},
      {"10.0.0.0/8", "11.0.0.1", false, "10.0.0.0/8"},
      {"192.168.1.10/32", "192.168.1.11", false, "192.168.1.10/32"},
      {"0.0.0.0/0", "203.0.113.9", true, "0.0.0.0/0"},
      {" 192.168.1.0/24 ", "192.168.1.5", true, "192.168.1.0/24"},
      // Anything else is a typo and admits nobody, rather than what sscanf made of it.
      {"192.168.1.10/33", "192.168.1.10", false, "192.168.1.10/33 (invalid)"},
      {"192.168.1.10/", "192.168.1.10", false, "192.168.1.10/ (invalid)"},
      {"192.168.1.10/24x", "192.168.1.10", false, "192.168.1.10/24x (invalid)"},
      {"192.168.1.10abc", "192.168.1.10", false, "192.168.1.10abc (invalid)"},
      {"192.168.1", "192.168.1.0", false, "192.168.1 (invalid)"},
      {"192.168.1.0", "192.168.1.7junk", false, "192.168.1.*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtspServer::isClientIpAllowed(c.rule, c.address), c.allowed) << c.rule;
    EXPECT_EQ(RtspServer::describeClientFilterRule(c.rule), c.description) << c.rule;
  }
  auto server = startRtsp("10.9.8.7");
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  const int fd = connectLoopback(server->boundPort());
  ASSERT_GE(fd, 0);
  sendText(fd, "OPTIONS rtsp://127.0.0.1/video RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(readUntil(fd, "\r\n\r\n").find("RTSP/1.0 200"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(server->activeClients(), 0);
}

TEST_F(StreamingBackends, RtspMalformedAndOversizedRequestsAreAnsweredAndTheServerStaysUp) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  struct Case {
    std::string request;
    bool refused;  // false: only needs an answer (over-long header lines are cut, not buffered)
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", true},
      {"DESCRIBE rtsp://127.0.0.1/video RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 100000000\r\n\r\n",
       true},
      {"SETUP rtsp://127.0.0.1/video/stream=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: bogus\r\n\r\n",
       true},
      {"PLAY rtsp://127.0.0.1/../../etc/passwd RTSP/1.0\r\nCSeq: 4\r\n\r\n", true},
      {"OPTIONS rtsp://127.0.0.1/video RTSP/1.0\r\nCSeq: 5\r\nX-Long: " + std::string(20000, 'a') +
           "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const int fd = connectLoopback(server->boundPort());
    ASSERT_GE(fd, 0);
    sendText(fd, c.request);
    const std::string answer = readUntil(fd, "\r\n\r\n", 4096);
    if (c.refused) {
      EXPECT_EQ(answer.find("RTSP/1.0 200"), std::string::npos)
          << c.request.substr(0, 40) << answer;
    }
    ::close(fd);
  }
  // An abrupt disconnect in the middle of a session.
  {
    const int fd = connectLoopback(server->boundPort());
    sendText(fd, "DESCRIBE rtsp://127.0.0.1/video RTSP/1.0\r\nCSeq: 1\r\n");
    ::close(fd);
  }
  // The server still answers.
  RtspSocketClient client(server->boundPort());
  EXPECT_EQ(client.request("OPTIONS", client.url()).rfind("RTSP/1.0 200 OK", 0), 0u);
}

TEST_F(StreamingBackends, RtspSessionCannotBeDrivenFromAnotherConnection) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  RtspSocketClient owner(server->boundPort());
  ASSERT_TRUE(owner.connected());
  const std::string describe =
      owner.request("DESCRIBE", owner.url(), "Accept: application/sdp\r\n");
  ASSERT_NE(describe.find("RTSP/1.0 200"), std::string::npos) << describe;
  std::string control = headerValue(describe, "Content-Base");
  if (control.empty()) control = owner.url() + "/";
  const std::string setup = owner.request("SETUP", control + "stream=0",
                                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_NE(setup.find("RTSP/1.0 200"), std::string::npos) << setup;
  const std::string session = headerValue(setup, "Session");
  ASSERT_FALSE(session.empty());

  RtspSocketClient intruder(server->boundPort());
  for (const char* method : {"PLAY", "TEARDOWN", "PAUSE"}) {
    const std::string answer = intruder.request(method, control, "Session: " + session + "\r\n");
    EXPECT_NE(answer.find("RTSP/1.0 454"), std::string::npos) << method << ": " << answer;
  }
  intruder.close();
  const std::string play = owner.request("PLAY", control);
  EXPECT_NE(play.find("RTSP/1.0 200"), std::string::npos) << play;
}

TEST_F(StreamingBackends, RtspRequestsInAnotherOrderOrSpellingLeaveTheWatchingViewerAlone) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  Receiver viewer(rtspClient(server->boundPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  const int port = server->boundPort();
  const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  struct Case {
    const char* what;
    std::string method, url, headers;
  };
  const Case cases[] = {
      {"SETUP without DESCRIBE", "SETUP",
       "rtsp://127.0.0.1:" + std::to_string(port) + "/video/stream=0", tcp},
      {"mount without the port", "DESCRIBE", "rtsp://127.0.0.1/video", ""},
      {"mount with a query", "DESCRIBE",
       "rtsp://127.0.0.1:" + std::to_string(port) + "/video?probe=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtspSocketClient other(port);
    const std::string answer = other.request(c.method, c.url, c.headers);
    EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer.substr(0, 60);
    // The other connection is served from the shared stream and the viewer keeps its pictures.
    if (c.method == "SETUP") {
      EXPECT_EQ(other.request("PLAY", other.url()).rfind("RTSP/1.0 200", 0), 0u);
      EXPECT_EQ(other.receiveRtp(10), 10);
    }
    const int before = viewer.count("video");
    EXPECT_TRUE(viewer.waitFor({"video"}, before + 10))
        << "the viewer stalled at " << viewer.count("video");
  }
}

TEST_F(StreamingBackends, RtspAdmitsTwoHundredConnectionsWhileAViewerWatches) {
  // A connect that overflows the listen queue is retried by the kernel after a second, so a
  // short queue turned a burst of connections into seconds-long connects.
  constexpr int kConnections = 200;
  auto server = startRtsp();
  server_streaming::ClientLimits roomy;  // the caps are not what this looks at
  roomy.maxConnections = roomy.maxConnectionsPerAddress = 2 * kConnections;
  server->setClientLimits(roomy);
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  Receiver viewer(rtspClient(server->boundPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  const int before = viewer.count("video");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<int> fds;
  while (static_cast<int>(fds.size()) < kConnections &&
         std::chrono::steady_clock::now() < deadline) {
    const int fd = connectLoopback(server->boundPort(), 2s);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_EQ(static_cast<int>(fds.size()), kConnections);
  EXPECT_TRUE(waitUntil([&] { return server->activeClients() == kConnections + 1; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())))
      << server->activeClients() << " admitted";
  // Connections count as viewers only once they play.
  EXPECT_EQ(server->playingClients(), 1);
  for (int fd : {fds.front(), fds.back()}) {
    sendText(fd, "OPTIONS rtsp://127.0.0.1/video RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(readUntil(fd, "\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  }
  EXPECT_TRUE(viewer.waitFor({"video"}, before + 10)) << "the viewer stalled";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return server->activeClients() == 1; }));
}

namespace {
// What an RTSP server answers to one request on a fresh connection from `source`: the status
// line, or "closed" when it closed the connection without one.
std::string optionsFrom(int port, const char* source) {
  const int fd = connectLoopback(port, 3s, source);
  if (fd < 0) return "no connection";
  sendText(fd, "OPTIONS rtsp://127.0.0.1/video RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const std::string answer = readUntil(fd, "\r\n");
  ::close(fd);
  return answer.empty() ? "closed" : answer.substr(0, answer.find("\r\n"));
}

int openDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}
}  // namespace

// A viewer on TCP that stops reading holds back what the library sends on that connection;
// the shared media goes at the pace of its fastest TCP viewer, so when that is the only one,
// every viewer of the camera (the UDP one here) stalled once its send buffer was full (after
// about 10 s of this stream) and until its session timed out.
TEST_F(StreamingBackends, RtspViewerThatStopsReadingIsDroppedAndTheOthersKeepTheirPictures) {
  constexpr int kSendTimeoutMs = 1000;
  auto server = startRtsp();
  server_streaming::ClientLimits limits;
  limits.sendTimeoutMs = kSendTimeoutMs;
  server->setClientLimits(limits);
  Feeder feeder(*server, 1280, 720, 30, true);
  Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
  ASSERT_TRUE(udpViewer.waitFor({"video"}, 5)) << udpViewer.error();
  // A small receive window: the server's side fills within a second of pictures.
  RtspSocketClient stuck(server->boundPort(), "127.0.0.2", 4096);
  ASSERT_TRUE(stuck.play());
  ASSERT_TRUE(waitUntil([&] { return server->playingClients() == 2; }))
      << server->playingClients() << " playing";
  // It reads nothing from here on.
  EXPECT_TRUE(waitUntil([&] { return server->playingClients() == 1; }))
      << "the viewer that reads nothing was kept";
  const int before = udpViewer.count("video");
  const int klvBefore = udpViewer.count("klv");
  const int fedBefore = feeder.accepted();
  if (!udpViewer.waitFor({"video"}, before + 60)) {
    // Whether the server's stream itself stopped or only this viewer's pipeline: a new viewer of
    // each kind tells.
    Receiver freshUdp(rtspClient(server->boundPort(), "", "udp"));
    Receiver freshTcp(rtspClient(server->boundPort()));
    const bool udpGets = freshUdp.waitFor({"video"}, 10, 10s);
    const bool tcpGets = freshTcp.waitFor({"video"}, 10, 10s);
    ADD_FAILURE() << "the viewer stalled at " << udpViewer.count("video") << " pictures (" << before
                  << " at the drop), KLV " << klvBefore << " -> " << udpViewer.count("klv")
                  << ", pictures fed " << fedBefore << " -> " << feeder.accepted() << ", "
                  << server->playingClients() << " playing, viewer: " << udpViewer.ended()
                  << "; a new UDP viewer " << (udpGets ? "gets" : "does not get")
                  << " pictures, a new TCP viewer " << (tcpGets ? "gets" : "does not get")
                  << " pictures";
  }
}

// The watchdog's release of a forgotten packet must leave a flowing stream alone, however often
// it runs: an earlier release that took packets out of the library's TCP queue stopped the
// stream for good (the sender waited for the packet it saw on the emptied queue, holding the
// stream's lock, and nothing woke it).
TEST_F(StreamingBackends, ReleasingForgottenPacketsNeverStopsAFlowingStream) {
  auto server = startRtsp();
  Feeder feeder(*server, 1280, 720, 30, true);
  Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
  ASSERT_TRUE(udpViewer.waitFor({"video"}, 5)) << udpViewer.error();
  Receiver tcpViewer(rtspClient(server->boundPort()));
  ASSERT_TRUE(tcpViewer.waitFor({"video"}, 5)) << tcpViewer.error();
  std::atomic<bool> stop{false};
  std::thread releases([&] {
    while (!stop) {
      server->releaseStalledSenders();
      std::this_thread::sleep_for(2ms);
    }
  });
  const int udpBefore = udpViewer.count("video");
  const int tcpBefore = tcpViewer.count("video");
  const bool udpGoesOn = udpViewer.waitFor({"video"}, udpBefore + 90);
  const bool tcpGoesOn = tcpViewer.waitFor({"video"}, tcpBefore + 90);
  stop = true;
  releases.join();
  EXPECT_TRUE(udpGoesOn) << "UDP viewer: " << udpViewer.count("video") - udpBefore << " pictures";
  EXPECT_TRUE(tcpGoesOn) << "TCP viewer: " << tcpViewer.count("video") - tcpBefore << " pictures";
}

// The library adds each new viewer's sinks to the playing media. A sink that waits to preroll
// took the whole pipeline back to paused until it had a buffer, and the new viewer's sinks of
// the other streams, added meanwhile, started paused and held their stream at its first packet:
// a viewer that joined while no picture came (the camera between two pictures, or stopped) held
// every viewer's KLV and audio until a picture came. And when two viewers started at once, the
// second one's sink of such a stream was to be linked once the held stream moved on, while the
// pipeline waited for that very sink's buffer: KLV and audio stopped for good, for everyone.
TEST_F(StreamingBackends, RtspViewerJoiningWhileNoPictureComesNeverHoldsTheOthersKlvAndAudio) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
  ASSERT_TRUE(udpViewer.waitFor({"video", "klv", "audio"}, 5)) << udpViewer.error();
  // No picture from here on; the KLV goes on by itself, as the node sends it.
  std::atomic<bool> holdPictures{true};
  feeder.setIntake([&] { return holdPictures.load(); });
  std::atomic<bool> stop{false};
  std::thread klv([&] {
    while (!stop) {
      server->pushInfoTS(server_streaming::klvFillerPacket(),
                         static_cast<uint64_t>(server_streaming::steadyNowNs()));
      std::this_thread::sleep_for(33ms);
    }
  });
  struct StopKlv {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopKlv() {
      stop = true;
      thread.join();
    }
  } stopKlv{stop, klv};
  const int klvBefore = udpViewer.count("klv");
  ASSERT_TRUE(udpViewer.waitFor({"klv"}, klvBefore + 10)) << "no KLV without pictures";
  Receiver tcpViewer(rtspClient(server->boundPort()));
  ASSERT_TRUE(waitUntil([&] { return server->playingClients() == 2; }))
      << server->playingClients() << " playing";
  const int klvJoined = udpViewer.count("klv");
  const int audioJoined = udpViewer.count("audio");
  EXPECT_TRUE(udpViewer.waitFor({"klv"}, klvJoined + 30))
      << "the viewer's KLV stopped when another joined: " << udpViewer.count("klv") - klvJoined;
  EXPECT_TRUE(udpViewer.waitFor({"audio"}, audioJoined + 30))
      << "the viewer's audio stopped when another joined: "
      << udpViewer.count("audio") - audioJoined;
  // And both have pictures once they come again.
  holdPictures = false;
  const int udpPictures = udpViewer.count("video");
  EXPECT_TRUE(udpViewer.waitFor({"video"}, udpPictures + 10)) << udpViewer.error();
  EXPECT_TRUE(tcpViewer.waitFor({"video", "klv", "audio"}, 10))
      << tcpViewer.error() << " video=" << tcpViewer.count("video")
      << " klv=" << tcpViewer.count("klv") << " audio=" << tcpViewer.count("audio");
}

namespace {
// The server's end of the TCP connection whose client end is `clientFd` (both are in this
// process), or -1.
int serverSideOf(int clientFd) {
  sockaddr_in client{}, peer{};
  socklen_t len = sizeof(client);
  ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &len);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    len = sizeof(peer);
    if (fd == clientFd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
      continue;
    }
    if (peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// The server's end of `clientFd` with a send buffer of `bytes`, or -1: as small as a link's, it
// fills within a second of pictures rather than in the half minute it grows to on loopback.
int serverSideWithSendBuffer(int clientFd, int bytes) {
  const int fd = serverSideOf(clientFd);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) return -1;
  return fd;
}

bool hasRoom(int fd) {
  pollfd room{fd, POLLOUT, 0};
  return ::poll(&room, 1, 0) == 1;
}
}  // namespace

// A TCP viewer that reads, but a tenth of the stream's rate, in a burst each second (as a
// player behind a slow link). Its send queue shrinks at every burst, so it never looked stuck,
// yet the queue is full most of the time, and the library sends the shared media only when
// some TCP viewer has room: every other viewer got its pace for as long as it stayed. And when
// it went (dropped, or closing by itself) with its queue full, the packet the library was
// holding for it was never taken and the stream stopped for every viewer, for good.
TEST_F(StreamingBackends, RtspViewerReadingSlowerThanTheStreamNeverHoldsTheOthers) {
  struct Case {
    const char* name;
    bool closesItself;  // with the send time-out off, it leaves by itself, its queue full
  };
  for (const Case& c : {Case{"dropped by the server", false}, Case{"closes by itself", true}}) {
    SCOPED_TRACE(c.name);
    auto server = startRtsp();  // the deployment's send time-out, 3 s
    if (c.closesItself) {
      server_streaming::ClientLimits limits;
      limits.sendTimeoutMs = 0;
      server->setClientLimits(limits);
    }
    Feeder feeder(*server, 1280, 720, 30, true);
    Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
    ASSERT_TRUE(udpViewer.waitFor({"video"}, 5)) << udpViewer.error();
    RtspSocketClient slow(server->boundPort(), "127.0.0.2", 4096);
    ASSERT_TRUE(slow.play());
    // The server's send buffer for it as small as a link's, so that it fills in a second
    // rather than in the half minute the buffer grows to on loopback.
    const int serverSide = serverSideOf(slow.fd());
    ASSERT_GE(serverSide, 0);
    const int sendBuffer = 128 * 1024;
    ASSERT_EQ(::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)), 0);
    auto readFor = [&](size_t budget, std::chrono::milliseconds within) {
      const auto deadline = std::chrono::steady_clock::now() + within;
      size_t got = 0;
      char chunk[4096];
      while (got < budget) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd ready{slow.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(slow.fd(), chunk, std::min(sizeof(chunk), budget - got), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      return got;
    };
    // The stream's rate, over three seconds from its first byte: its key pictures come in
    // bursts, and a sanitizer build sends fewer pictures (from 6 to 46 kB in a second each).
    ASSERT_GT(readFor(1, 10000ms), 0u) << "no stream for the slow viewer";
    const size_t perSecond = readFor(SIZE_MAX, 3000ms) / 3;
    ASSERT_GT(perSecond, 0u);
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread reader([&] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!stop) {
        lock.unlock();
        readFor(perSecond / 10, 500ms);  // a tenth of the rate, in one burst a second
        lock.lock();
        wake.wait_for(lock, 1000ms, [&] { return stop; });
      }
    });
    auto stopReading = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      wake.notify_all();
      if (reader.joinable()) reader.join();
    };
    // Its queue fills within a second or two: the server's end of it has no room (what makes
    // it a slow reader, whatever the stream's rate on this machine).
    ASSERT_TRUE(waitUntil([&] { return !hasRoom(serverSide); }, 60s))
        << "the slow viewer kept up with a stream of " << perSecond << " bytes a second";
    if (c.closesItself) {
      ASSERT_TRUE(waitUntil([&] { return feeder.accepted() >= 200; }, 60s));
      stopReading();
      slow.close();
    }
    // Then up to two send time-outs until the server drops it (or notices the close): the
    // window starts once it has, not after a count of pictures, which a loaded machine can
    // reach while the slow viewer still holds the stream.
    ASSERT_TRUE(
        waitUntil([&] { return feeder.accepted() >= 300 && server->playingClients() == 1; }, 60s))
        << server->playingClients() << " viewers playing";
    const int fedBefore = feeder.accepted(), seenBefore = udpViewer.count("video");
    ASSERT_TRUE(waitUntil([&] { return feeder.accepted() >= fedBefore + 150; }, 60s));
    const int fed = feeder.accepted() - fedBefore, seen = udpViewer.count("video") - seenBefore;
    stopReading();
    // Held at the slow viewer's pace the UDP viewer would get under a tenth, stopped none; a
    // quarter or more is the stream going: on a loaded machine the encoder's intake drops some
    // pictures and the UDP viewer loses some (67 of 150 seen beside a whole suite on three cores).
    EXPECT_GE(seen, fed / 4) << "the UDP viewer got " << seen << " of " << fed << " pictures";
    EXPECT_EQ(server->playingClients(), 1);
  }
}

// A TCP viewer whose send queue is full ends its session with a TEARDOWN and keeps its
// connection, reading again or not: once its session is gone, the packet the library held for
// it must not hold the stream of the other viewers.
TEST_F(StreamingBackends, RtspTeardownFromAViewerWithAFullQueueLeavesTheStreamGoing) {
  for (const bool readsAgain : {true, false}) {
    SCOPED_TRACE(readsAgain ? "reads again" : "reads nothing more");
    auto server = startRtsp();
    server_streaming::ClientLimits limits;
    limits.sendTimeoutMs = 60000;  // the watchdog stays out of it: the TEARDOWN ends the session
    server->setClientLimits(limits);
    Feeder feeder(*server, 1280, 720, 30, true);
    Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
    ASSERT_TRUE(udpViewer.waitFor({"video"}, 5)) << udpViewer.error();
    RtspSocketClient stuck(server->boundPort(), "127.0.0.2", 4096);
    ASSERT_TRUE(stuck.play());
    const int serverSide = serverSideWithSendBuffer(stuck.fd(), 64 * 1024);
    ASSERT_GE(serverSide, 0);
    // It reads nothing until the server's side of its connection has no room.
    ASSERT_TRUE(waitUntil([&] { return !hasRoom(serverSide); }, 30s));
    if (readsAgain) {
      const std::string answer = stuck.request("TEARDOWN", stuck.url());
      ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    } else {
      sendText(stuck.fd(), "TEARDOWN " + stuck.url() +
                               " RTSP/1.0\r\nCSeq: 9\r\nSession: " + stuck.session() + "\r\n\r\n");
    }
    ASSERT_TRUE(waitUntil([&] { return server->playingClients() == 1; }));
    const int fedBefore = feeder.accepted(), seenBefore = udpViewer.count("video");
    ASSERT_TRUE(waitUntil([&] { return feeder.accepted() >= fedBefore + 150; }, 60s));
    const int fed = feeder.accepted() - fedBefore, seen = udpViewer.count("video") - seenBefore;
    // Held at the slow viewer's pace the UDP viewer would get under a tenth, stopped none; a
    // quarter or more is the stream going: on a loaded machine the encoder's intake drops some
    // pictures and the UDP viewer loses some (67 of 150 seen beside a whole suite on three cores).
    EXPECT_GE(seen, fed / 4) << "the UDP viewer got " << seen << " of " << fed << " pictures";
    EXPECT_EQ(server->activeClients(), 2) << "the viewer's connection stays open";
  }
}

// The watchdog's look at a TCP viewer's send queue can find room a moment after the viewer
// read, before the library wrote to it again, while the library still holds the stream's next
// packet for it; every look is such a look here. An earlier watchdog then took that packet out
// of the library's queue once it had waited 500 ms: a viewer that paused lost a packet for each
// half second of its pause, and the sender, woken for the packet it had seen, could wait on the
// emptied queue for good (a look at the empty queue cleared its note that the sender waited),
// which stopped the stream for every viewer. Waking the sender instead takes nothing: the viewer
// that paused gets every packet, in order, once it reads again, and the stream goes on.
TEST_F(StreamingBackends, RtspTcpViewerThatPausesGetsEveryPacketInOrderWhenItReadsAgain) {
  auto server = startRtsp();
  server->setSendQueueLookHook([](server_streaming::ClientTable::SendQueue& queue) {
    queue.full = false;
    queue.pendingBytes = 0;
  });
  Feeder feeder(*server, 1280, 720, 30, true);
  Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
  ASSERT_TRUE(udpViewer.waitFor({"video"}, 5)) << udpViewer.error();
  RtspSocketClient paused(server->boundPort(), "127.0.0.2", 4096);
  ASSERT_TRUE(paused.play());
  ASSERT_EQ(paused.receiveRtp(30), 30);
  const int serverSide = serverSideWithSendBuffer(paused.fd(), 64 * 1024);
  ASSERT_GE(serverSide, 0);
  // It reads nothing until the server's side of its connection has no room, and then for as
  // long as the camera takes to give 45 more pictures (a second and a half).
  ASSERT_TRUE(waitUntil([&] { return !hasRoom(serverSide); }, 30s));
  const size_t beforePause = paused.rtpSequence().size();
  const int fedAtPause = feeder.accepted();
  waitUntil([&] { return feeder.accepted() >= fedAtPause + 45; }, 10s);
  const int fedInPause = feeder.accepted() - fedAtPause;
  // Then it reads again, as much as the stream gives.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (paused.rtpSequence().size() < beforePause + 600 &&
         std::chrono::steady_clock::now() < deadline) {
    paused.receiveRtp(100000, 100ms);
  }
  const std::vector<uint16_t>& sequence = paused.rtpSequence();
  EXPECT_GE(sequence.size(), beforePause + 600)
      << "the stream stopped: " << sequence.size() - beforePause << " packets after the pause";
  std::string holes;
  int lost = 0;
  for (size_t i = 1; i < sequence.size(); ++i) {
    const uint16_t step = static_cast<uint16_t>(sequence[i] - sequence[i - 1]);
    if (step == 1) continue;
    lost += step - 1;
    if (holes.size() < 400) {
      holes += " " + std::to_string(sequence[i - 1]) + " -> " + std::to_string(sequence[i]) + ";";
    }
  }
  EXPECT_EQ(lost, 0) << "the viewer that paused (" << fedInPause
                     << " pictures fed in its pause) lost " << lost << " packets of "
                     << sequence.size() << " (" << beforePause << " before the pause):" << holes;
  // And the others' stream goes on while it reads.
  const int seen = udpViewer.count("video");
  const auto udpDeadline = std::chrono::steady_clock::now() + 30s;
  while (udpViewer.count("video") < seen + 30 && std::chrono::steady_clock::now() < udpDeadline) {
    paused.receiveRtp(100000, 100ms);
  }
  EXPECT_GE(udpViewer.count("video"), seen + 30)
      << "the UDP viewer's stream stopped: " << udpViewer.count("video") - seen << " pictures";
}

namespace {
// A UDP socket bound to `source` on an ephemeral port (or `port`), receives time out quickly.
int boundUdp(const char* source, int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, source, &local.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void sendUdp(int fd, int port, const std::vector<uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A compound RTCP packet as receivers send it: an empty receiver report and the sender's
// CNAME, then a BYE when asked.
std::vector<uint8_t> receiverReport(uint32_t ssrc, bool bye) {
  std::vector<uint8_t> out{0x80, 201, 0, 1};
  put32(out, ssrc);
  const std::string cname = "viewer@127.0.0.1";
  const size_t item = 2 + cname.size(), words = (4 + item + 1 + 3) / 4;  // chunk + end, padded
  out.insert(out.end(), {0x81, 202, 0, static_cast<uint8_t>(words)});
  put32(out, ssrc);
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  while ((out.size() - 8) % 4 != 0 || out.size() - 8 < 4 + words * 4) out.push_back(0);
  if (bye) {
    out.insert(out.end(), {0x81, 203, 0, 1});
    put32(out, ssrc);
  }
  return out;
}

// Counts the datagrams that arrive on `fd` within the time-out, up to `count`.
int receiveDatagrams(int fd, int count,
                     std::chrono::milliseconds timeout = payload_test::kDefaultWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int received = 0;
  char buffer[2048];
  while (received < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++received;
  }
  return received;
}
}  // namespace

// RTCP reaches a session's server ports from anyone. Junk, reports from forged sources and BYEs
// naming the viewer's own source, from other addresses, must neither end the viewer's session
// nor stop its stream.
TEST_F(StreamingBackends, RtspRtcpFloodFromOtherAddressesNeitherEndsNorStallsASession) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  const int rtp = boundUdp("127.0.0.1");
  const int rtcp = boundUdp("127.0.0.1", rtp >= 0 ? localPort(rtp) + 1 : 0);
  ASSERT_GE(rtp, 0);
  ASSERT_GE(rtcp, 0) << "no port pair";
  RtspSocketClient viewer(server->boundPort());
  ASSERT_EQ(viewer.request("DESCRIBE", viewer.url(), "Accept: application/sdp\r\n")
                .rfind("RTSP/1.0 200", 0),
            0u);
  const std::string setup =
      viewer.request("SETUP", viewer.url() + "/stream=0",
                     "Transport: RTP/AVP;unicast;client_port=" + std::to_string(localPort(rtp)) +
                         "-" + std::to_string(localPort(rtcp)) + "\r\n");
  ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
  const auto at = setup.find("server_port=");
  ASSERT_NE(at, std::string::npos) << setup;
  const int serverRtp = std::atoi(setup.c_str() + at + 12);
  const int serverRtcp = std::atoi(setup.c_str() + setup.find('-', at) + 1);
  ASSERT_EQ(viewer.request("PLAY", viewer.url()).rfind("RTSP/1.0 200", 0), 0u);
  constexpr uint32_t kViewerSsrc = 0x5eed1234;
  sendUdp(rtcp, serverRtcp, receiverReport(kViewerSsrc, false));
  ASSERT_EQ(receiveDatagrams(rtp, 30), 30) << "no stream";
  // Eight other addresses, several ports each.
  std::vector<int> senders;
  for (int host = 2; host < 10; ++host) {
    for (int i = 0; i < 4; ++i) {
      senders.push_back(boundUdp(("127.0.0." + std::to_string(host)).c_str()));
    }
  }
  uint32_t forged = 0x1000;
  const std::vector<uint8_t> junk(900, 0xA5);
  for (int round = 0; round < 500; ++round) {
    for (int fd : senders) {
      sendUdp(fd, serverRtcp, receiverReport(++forged, false));
      sendUdp(fd, serverRtcp, receiverReport(++forged, true));
      sendUdp(fd, serverRtcp, receiverReport(kViewerSsrc, true));
      sendUdp(fd, serverRtcp, junk);
      sendUdp(fd, serverRtp, junk);
    }
    if (round % 50 == 0) sendUdp(rtcp, serverRtcp, receiverReport(kViewerSsrc, false));
  }
  for (int fd : senders) ::close(fd);
  // The stream goes on past the library's checks of its sources, and the session is there.
  sendUdp(rtcp, serverRtcp, receiverReport(kViewerSsrc, false));
  EXPECT_EQ(receiveDatagrams(rtp, 300, 30s), 300) << "the viewer's stream stopped";
  EXPECT_EQ(viewer.request("GET_PARAMETER", viewer.url()).rfind("RTSP/1.0 200", 0), 0u)
      << "the viewer's session ended";
  EXPECT_EQ(server->playingClients(), 1);
  ::close(rtp);
  ::close(rtcp);
}

TEST_F(StreamingBackends, RtspCapsConnectionsAndSessionsPerAddressAndInAll) {
  auto server = startRtsp();
  server_streaming::ClientLimits limits;
  limits.maxConnectionsPerAddress = 3;
  limits.maxConnections = 5;
  limits.maxSessionsPerAddress = 2;
  limits.maxSessions = 3;
  server->setClientLimits(limits);
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  const int port = server->boundPort();
  // Connections: three from one address, the fourth from it is closed unanswered, while
  // another address is still served; the last place is kept for an address that holds none,
  // and the cap in all then holds against a fourth address.
  std::vector<std::unique_ptr<RtspSocketClient>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    held.push_back(std::make_unique<RtspSocketClient>(port, source));
    ASSERT_EQ(held.back()->request("OPTIONS", held.back()->url()).rfind("RTSP/1.0 200", 0), 0u)
        << source;
  }
  EXPECT_EQ(optionsFrom(port, "127.0.0.1"), "closed");
  EXPECT_EQ(optionsFrom(port, "127.0.0.2"), "closed");
  EXPECT_EQ(optionsFrom(port, "127.0.0.3"), "RTSP/1.0 200 OK");
  ASSERT_TRUE(waitUntil([&] { return server->activeClients() == 4; }));
  held.push_back(std::make_unique<RtspSocketClient>(port, "127.0.0.3"));
  ASSERT_EQ(held.back()->request("OPTIONS", held.back()->url()).rfind("RTSP/1.0 200", 0), 0u);
  ASSERT_EQ(server->activeClients(), 5);
  EXPECT_EQ(optionsFrom(port, "127.0.0.4"), "closed");
  // Sessions: each SETUP without a session makes one. Two from 127.0.0.1, the third from it
  // is refused; one from 127.0.0.2 fills the cap in all, and the next (127.0.0.3) is refused.
  const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  auto setup = [&](RtspSocketClient& client) {
    const std::string answer = client.request("SETUP", client.url() + "/stream=0", tcp);
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(setup(*held[0]), "RTSP/1.0 200 OK");
  EXPECT_EQ(setup(*held[1]), "RTSP/1.0 200 OK");
  EXPECT_EQ(setup(*held[2]), "RTSP/1.0 453 Not Enough Bandwidth");
  EXPECT_EQ(setup(*held[3]), "RTSP/1.0 200 OK");
  EXPECT_EQ(setup(*held[4]), "RTSP/1.0 453 Not Enough Bandwidth");
  EXPECT_EQ(server->admittedSessions(), 3);
  // A connection that leaves gives its place and its sessions back.
  held[0].reset();
  ASSERT_TRUE(waitUntil([&] { return server->admittedSessions() == 2; }));
  EXPECT_EQ(setup(*held[2]), "RTSP/1.0 200 OK");
  EXPECT_EQ(optionsFrom(port, "127.0.0.4"), "RTSP/1.0 200 OK");
}

// Silent connections from many addresses fill the server (each address well within its own
// cap): a viewer that connects then takes the place of the oldest of them.
TEST_F(StreamingBackends, RtspViewerIsServedWhileSilentConnectionsFromManyAddressesFillTheServer) {
  auto server = startRtsp();
  server_streaming::ClientLimits limits;
  limits.maxConnections = 4;
  server->setClientLimits(limits);
  const int port = server->boundPort();
  std::vector<int> silent;
  for (const char* source : {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"}) {
    silent.push_back(connectLoopback(port, 3s, source));
  }
  ASSERT_TRUE(waitUntil([&] { return server->activeClients() == 4; }));
  EXPECT_EQ(optionsFrom(port, "127.0.2.1"), "RTSP/1.0 200 OK");
  EXPECT_TRUE(closedByPeerWithin(silent.front())) << "the oldest silent connection was kept";
  // A connection that has spoken keeps its place.
  RtspSocketClient viewer(port, "127.0.2.2");
  ASSERT_EQ(viewer.request("OPTIONS", viewer.url()).rfind("RTSP/1.0 200", 0), 0u);
  for (int i = 0; i < 6; ++i) optionsFrom(port, "127.0.3.1");
  EXPECT_EQ(viewer.request("OPTIONS", viewer.url()).rfind("RTSP/1.0 200", 0), 0u);
  for (int fd : silent) ::close(fd);
}

TEST_F(StreamingBackends, RtspClosesConnectionsThatSendNoRequestAndReleasesTheirDescriptors) {
  constexpr int kRequestTimeoutMs = 500;
  constexpr int kConnections = 100;
  auto server = startRtsp();
  server_streaming::ClientLimits limits;
  limits.requestTimeoutMs = kRequestTimeoutMs;
  limits.maxConnections = limits.maxConnectionsPerAddress = 2 * kConnections;
  server->setClientLimits(limits);
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  const int port = server->boundPort();
  RtspSocketClient talking(port);
  ASSERT_EQ(talking.request("OPTIONS", talking.url()).rfind("RTSP/1.0 200", 0), 0u);
  const int baseline = openDescriptors();
  std::vector<int> silent;
  for (int i = 0; i < kConnections; ++i) silent.push_back(connectLoopback(port));
  ASSERT_TRUE(waitUntil([&] { return server->activeClients() == kConnections + 1; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int kept = 0;
  for (int fd : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    kept += closedByPeerWithin(fd, std::max(left, 0ms)) ? 0 : 1;
  }
  EXPECT_EQ(kept, 0) << "silent connections were kept";
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return server->activeClients() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseline + 2; }))
      << openDescriptors() << " descriptors open, " << baseline << " before";
  // The connection that made a request stays, past the time-out.
  EXPECT_EQ(talking.request("OPTIONS", talking.url()).rfind("RTSP/1.0 200", 0), 0u);
}

// A viewer may set up the video alone: the streams it left out (KLV, audio) have nothing
// behind them in the shared media, which must neither stop the media nor the viewers that
// come after it for every stream.
TEST_F(StreamingBackends, AViewerOfTheVideoAloneLeavesTheSharedMediaWhole) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  RtspSocketClient videoOnly(server->boundPort());
  ASSERT_TRUE(videoOnly.play());
  ASSERT_EQ(videoOnly.receiveRtp(15), 15);
  // The left-out streams carry data for a while: their packets reach the media's RTP bin.
  ASSERT_TRUE(waitUntil([&] { return feeder.audioAccepted() >= 20; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(videoOnly.receiveRtp(15), 15) << "the video-only viewer stalled";
  Receiver full(rtspClient(server->boundPort()));
  EXPECT_TRUE(full.waitFor({"video", "klv", "audio"}, 5))
      << full.error() << " video=" << full.count("video") << " klv=" << full.count("klv")
      << " audio=" << full.count("audio");
}

namespace {
// Holds the next picture pushed into the video appsrc of the media being watched: the feeding
// thread stops inside the push, after it took that appsrc, until released.
struct PushGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool holding = false;
  bool released = false;

  static gboolean hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
    auto* gate = static_cast<PushGate*>(self);
    GstObject* source = count > 0 ? GST_OBJECT(g_value_get_object(&values[0])) : nullptr;
    if (source == nullptr || std::strcmp(GST_OBJECT_NAME(source), "mysrc") != 0) return TRUE;
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (!gate->armed || gate->released) return TRUE;
    gate->armed = false;
    gate->holding = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, 30s, [gate] { return gate->released; });
    gate->holding = false;
    return TRUE;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};
}  // namespace

// A picture pushed into the media of a viewer who just left comes back flushing. When that
// happens after the next viewer's media asked for pictures, it must not be taken as that media
// no longer wanting any: its appsrc asks once, and the next viewer would wait in vain for
// video (its KLV still came).
TEST_F(StreamingBackends, APushIntoTheMediaOfAViewerWhoLeftDoesNotSilenceTheNext) {
  auto server = startRtsp();
  PushGate gate;
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  ASSERT_NE(appsrc, nullptr);
  const guint pushBuffer = g_signal_lookup("push-buffer", G_OBJECT_TYPE(appsrc));
  gst_object_unref(appsrc);
  ASSERT_NE(pushBuffer, 0u);
  const gulong hook = g_signal_add_emission_hook(pushBuffer, 0, &PushGate::hook, &gate, nullptr);
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  {
    Receiver first(rtspClient(server->boundPort()));
    ASSERT_TRUE(first.waitFor({"video"}, 5)) << first.error();
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.armed = true;
    ASSERT_TRUE(
        gate.changed.wait_for(lock, payload_test::kDefaultWait, [&] { return gate.holding; }));
  }
  // The first viewer left: its media is gone, and the feeder holds a picture for it.
  ASSERT_TRUE(waitUntil([&] { return server->activeClients() == 0; }));
  Receiver next(rtspClient(server->boundPort()));
  ASSERT_TRUE(waitUntil([&] { return server->isNeedData(); })) << "the next media never asked";
  gate.release();
  EXPECT_TRUE(next.waitFor({"video"}, 5))
      << "the next viewer got " << next.count("video") << " pictures, " << next.count("klv")
      << " KLV packets " << next.error();
  g_signal_remove_emission_hook(pushBuffer, hook);
  feeder.stop();
}

namespace {
// Anonymous resident memory of this process in KiB.
long rssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Heap memory in use (allocated and not freed) in KiB: what objects kept alive hold, without
// the free memory the allocator keeps around.
long heapInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

}  // namespace

TEST_F(StreamingBackends, RtspViewingSessionsLeaveNoMemoryBehind) {
  // Each session builds the shared media (pipeline, encoder, pools) and its end tears it down.
  // What a session keeps shows in the heap in use; what it frees but the process keeps shows
  // in the resident memory. Sanitizers hold freed memory back and replace the allocator, so
  // there only the sessions run.
  const int sessions = streaming_test::kSanitizedBuild ? 6 : 50;
  // As the deployed video container runs: without transparent huge pages. With them, the
  // encoder's partly written frame buffers become whole 2 MiB pages whenever the kernel folds
  // them in, and the resident memory grows by steps that say nothing of what a session keeps.
  ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
  constexpr int kWarmUp = 10;
  constexpr long kKeptToleranceKiB = 3 * 1024;
  constexpr long kResidentToleranceKiB = 24 * 1024;
  auto server = startRtsp();
  Feeder feeder(*server, 640, 480, 30, true);
  long heapBaseline = 0, residentBaseline = 0;
  for (int i = 0; i < sessions; ++i) {
    {
      RtspSocketClient viewer(server->boundPort());
      ASSERT_TRUE(viewer.play()) << "session " << i;
      ASSERT_EQ(viewer.receiveRtp(15), 15) << "session " << i;
    }
    ASSERT_TRUE(waitUntil([&] { return !server->hasVideoAppSrc(); })) << "session " << i;
    if (i + 1 == kWarmUp) {
      heapBaseline = heapInUseKiB();
      residentBaseline = rssAnonKiB();
    }
  }
  if (streaming_test::kSanitizedBuild) return;
  const long heap = heapInUseKiB(), resident = rssAnonKiB();
  std::cout << "after " << kWarmUp << " and " << sessions << " sessions: heap in use "
            << heapBaseline << " -> " << heap << " KiB, anonymous resident " << residentBaseline
            << " -> " << resident << " KiB" << std::endl;
  EXPECT_LT(heap - heapBaseline, kKeptToleranceKiB);
  EXPECT_LT(resident - residentBaseline, kResidentToleranceKiB);
}

// Each connection has a pool of its own, which only this server empties: one connection that
// keeps setting up and tearing down sessions (with failed SETUPs between) must leave no
// session, count or memory behind, and be served at the end.
TEST_F(StreamingBackends, RtspSessionsSetUpAndEndedOnOneConnectionLeaveNothingBehind) {
  auto server = startRtsp();
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  RtspSocketClient viewer(server->boundPort());
  const std::string base = viewer.url() + "/";
  auto status = [](const std::string& answer) { return answer.substr(0, answer.find("\r\n")); };
  const int rounds = streaming_test::kSanitizedBuild ? 20 : 200;
  constexpr int kWarmUp = 50;
  long heapBaseline = 0;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(status(viewer.request("SETUP", base + "stream=0",
                                    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
              "RTSP/1.0 200 OK")
        << i;
    ASSERT_EQ(status(viewer.request("SETUP", base + "stream=1",
                                    "Transport: RTP/AVP;multicast;destination=224.1.1.1\r\n")),
              "RTSP/1.0 461 Unsupported transport")
        << i;
    ASSERT_EQ(status(viewer.request("TEARDOWN", base)), "RTSP/1.0 200 OK") << i;
    // The library ends the session just after its answer.
    ASSERT_LE(server->admittedSessions(), 1) << i;
    if (i + 1 == kWarmUp) heapBaseline = heapInUseKiB();
  }
  EXPECT_TRUE(waitUntil([&] { return server->admittedSessions() == 0; }));
  const long heap = heapInUseKiB();
  ASSERT_TRUE(viewer.play());
  EXPECT_EQ(viewer.receiveRtp(15), 15);
  if (streaming_test::kSanitizedBuild) return;
  std::cout << "heap in use after " << kWarmUp << " and " << rounds << " sessions on one "
            << "connection: " << heapBaseline << " -> " << heap << " KiB" << std::endl;
  EXPECT_LT(heap - heapBaseline, 2 * 1024);
}

// Sessions set up and then left (not played, not kept alive) end after their time-out and give
// their places back; a TCP viewer playing over its connection and a UDP viewer that keeps its
// session alive stay. Before, each connection's pool was never cleaned: two idle connections
// here held every session place and the next viewer was refused for as long as they stayed.
TEST_F(StreamingBackends, RtspSessionsLeftIdleEndAfterTheirTimeOutAndFreeTheirPlaces) {
  auto server = startRtsp();
  server_streaming::ClientLimits limits;
  limits.maxSessions = 4;
  limits.sessionTimeoutMs = 1000;  // the library adds its grace of 5 s
  server->setClientLimits(limits);
  Feeder feeder(*server, kWidth, kHeight, 30, true);
  Receiver udpViewer(rtspClient(server->boundPort(), "", "udp"));
  ASSERT_TRUE(udpViewer.waitFor({"video"}, 5)) << udpViewer.error();
  RtspSocketClient tcpViewer(server->boundPort());
  ASSERT_TRUE(tcpViewer.play());
  auto status = [](const std::string& answer) { return answer.substr(0, answer.find("\r\n")); };
  std::vector<std::unique_ptr<RtspSocketClient>> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    idle.push_back(std::make_unique<RtspSocketClient>(server->boundPort(), source));
    ASSERT_EQ(status(idle.back()->request("SETUP", idle.back()->url() + "/stream=0",
                                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
              "RTSP/1.0 200 OK")
        << source;
  }
  ASSERT_EQ(server->admittedSessions(), 4);
  RtspSocketClient late(server->boundPort(), "127.0.0.4");
  EXPECT_EQ(status(late.request("SETUP", late.url() + "/stream=0",
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
            "RTSP/1.0 453 Not Enough Bandwidth");
  // The TCP viewer reads all along: its connection stays a live one.
  int tcpPackets = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        tcpPackets += tcpViewer.receiveRtp(1000, 100ms);
        return server->admittedSessions() == 2;
      },
      30s))
      << server->admittedSessions() << " sessions";
  // The refused viewer's connection held no session and said nothing for the session time-out:
  // it was closed. The player tries again on a new one.
  EXPECT_EQ(late.request("OPTIONS", late.url()), "");
  RtspSocketClient again(server->boundPort(), "127.0.0.4");
  EXPECT_EQ(status(again.request("SETUP", again.url() + "/stream=0",
                                 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_EQ(server->playingClients(), 2);
  const int udpBefore = udpViewer.count("video");
  EXPECT_TRUE(udpViewer.waitFor({"video"}, udpBefore + 30));
  EXPECT_GT(tcpViewer.receiveRtp(30), 0);
  EXPECT_GT(tcpPackets, 100);
}

TEST_F(StreamingBackends, RtspStartOnABusyPortFails) {
  auto first = startRtsp();
  RtspServer second;
  EXPECT_FALSE(second.startServer(first->boundPort(), "/video", "h264", 2000000, 1, 1, "", 1));
  EXPECT_FALSE(second.startServer(0, "/video", "hevc", 2000000, 1, 1, "", 1));
}

namespace {
std::unique_ptr<MpegTsServer> makeMpegTs(bool rtp) {
  if (rtp) return std::make_unique<RtpServer>();
  return std::make_unique<UdpServer>();
}

std::string tsClient(int port, bool rtp) {
  const std::string source =
      "udpsrc address=127.0.0.1 port=" + std::to_string(port) +
      (rtp ? " caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=MP2T,payload=33 "
             "! rtpmp2tdepay "
           : " caps=video/mpegts,systemstream=true,packetsize=188 ");
  return source +
         " ! tee name=t t. ! queue ! appsink name=raw sync=false async=false t. ! queue "
         " ! tsdemux name=d d. ! video/x-h264 ! h264parse ! avdec_h264 ! appsink name=video "
         "sync=false async=false d. ! meta/x-klv ! appsink name=klv sync=false async=false";
}
}  // namespace

TEST_F(StreamingBackends, MpegTsStreamsReachAUdpReceiverOnLoopbackAndFollowAPortChange) {
  for (const bool rtp : {true, false}) {
    SCOPED_TRACE(rtp ? "rtp" : "udp");
    std::unique_ptr<MpegTsServer> server = makeMpegTs(rtp);
    if (std::getenv("STREAMING_TEST_DEBUG")) server->setTimestampDebug(true);
    ASSERT_TRUE(server->configureServerMode("unicast"));
    const int port = freeUdpPort();
    // As the node does: the format is recorded before the start.
    ASSERT_TRUE(server->ensureVideoFormat({kWidth, kHeight, 30, 1}, false));
    ASSERT_TRUE(server->startServer(port, "", "h264", 2000000, 1, 1, "127.0.0.1", 1));
    EXPECT_EQ(server->sinkHost(), "127.0.0.1");
    Feeder feeder(*server, kWidth, kHeight, 30, true);
    {
      Receiver client(tsClient(port, rtp));
      ASSERT_TRUE(client.waitFor({"video", "klv"}, 5))
          << client.error() << " raw=" << client.count("raw") << " video=" << client.count("video")
          << " klv=" << client.count("klv") << " pushed=" << feeder.accepted();
      EXPECT_EQ(feeder.audioAccepted(), 0);  // no audio branch in the transport stream
    }
    const int moved = freeUdpPort();
    EXPECT_FALSE(server->setPort(static_cast<uint16_t>(moved)));  // taken live, no restart
    Receiver client(tsClient(moved, rtp));
    EXPECT_TRUE(client.waitFor({"video"}, 5)) << client.error();
    feeder.stop();
    server->stopServer();
  }
}

namespace {
// Standard error redirected into a temporary file for the capture's lifetime, readable while
// other threads write to it.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/stderr_capture_XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    std::cerr.flush();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    std::cerr.flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(file_, buffer, sizeof(buffer), at)) > 0; at += n) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  bool waitFor(const std::string& line) const {
    return waitUntil([&] { return text().find(line) != std::string::npos; });
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

void postOn(GstElement* element, GstMessage* message) {
  ASSERT_NE(element, nullptr);
  gst_element_post_message(element, message);
}

GstMessage* failure(GstElement* source, bool error, const char* text, const char* detail) {
  GError* e = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, text);
  GstMessage* message = error ? gst_message_new_error(GST_OBJECT(source), e, detail)
                              : gst_message_new_warning(GST_OBJECT(source), e, detail);
  g_error_free(e);
  return message;
}
}  // namespace

// Multiplexer intervals set before the start (the node pushes its whole configuration first)
// are applied once the pipeline runs, and the pipeline's bus is watched: errors are logged,
// the raw-UDP back-end also logs warnings and goes on through an error or end of stream.
TEST_F(StreamingBackends, MpegTsPipelineTakesEarlyMuxIntervalsAndLogsBusMessages) {
  constexpr guint kPat = 4500, kPcr = 9000, kPmt = 18000;  // none is the muxer's default
  for (const bool rtp : {true, false}) {
    SCOPED_TRACE(rtp ? "rtp" : "udp");
    std::unique_ptr<MpegTsServer> server = makeMpegTs(rtp);
    ASSERT_TRUE(server->configureServerMode("unicast"));
    server->setMuxPatIntervalInternal(kPat);
    server->setMuxPcrIntervalInternal(kPcr);
    server->setMuxPmtIntervalInternal(kPmt);
    ASSERT_TRUE(server->startServer(freeUdpPort(), "", "h264", 1000000, 1, 1, "127.0.0.1", 1));
    GstElement* mux = server->runningElement("mux");
    ASSERT_NE(mux, nullptr);
    guint pat = 0, pcr = 0, pmt = 0;
    EXPECT_TRUE(waitUntil([&] {
      g_object_get(mux, "pat-interval", &pat, "pcr-interval", &pcr, "pmt-interval", &pmt, nullptr);
      return pat == kPat && pcr == kPcr && pmt == kPmt;
    })) << "pat="
        << pat << " pcr=" << pcr << " pmt=" << pmt;
    gst_object_unref(mux);

    StderrCapture log;
    GstElement* sink = server->runningElement("outsink");
    postOn(sink, failure(sink, true, "injected failure", "injected detail"));
    if (rtp) {
      EXPECT_TRUE(
          log.waitFor("[RTP] ERROR from outsink: injected failure\n"
                      "[RTP] debug: injected detail\n"))
          << log.text();
    } else {
      EXPECT_TRUE(log.waitFor("[Udp] ERROR: injected failure dbg=injected detail\n")) << log.text();
      // Still watched after an error and an end of stream: the warning that follows is logged.
      postOn(sink, gst_message_new_eos(GST_OBJECT(sink)));
      postOn(sink, failure(sink, false, "injected warning", nullptr));
      EXPECT_TRUE(log.waitFor("[Udp] WARN : injected warning dbg=-\n")) << log.text();
    }
    if (sink) gst_object_unref(sink);
    server->stopServer();
  }
}

TEST_F(StreamingBackends, DestinationHostsAreSanitisedForTheirMode) {
  struct Case {
    bool rtp;
    const char* mode;
    const char* requested;
    bool ok;
    const char* sink;
  };
  const Case cases[] = {
      {true, "multicast", "239.1.2.3", true, "239.1.2.3"},
      {true, "multicast", "224.0.0.1", true, "224.0.0.1"},
      {true, "multicast", "240.0.0.1", true, "239.255.0.1"},
      {true, "multicast", "192.168.1.10", true, "239.255.0.1"},
      {true, "multicast", "239.1.2", true, "239.255.0.1"},
      {true, "multicast", "239.300.1.1", true, "239.255.0.1"},
      {true, "multicast", "239.1.2.3x", true, "239.255.0.1"},
      {true, "broadcast", "10.1.2.3", true, "10.1.2.255"},
      {true, "broadcast", "camera", true, "255.255.255.255"},
      {false, "broadcast", "255.255.255.255", true, "255.255.255.255"},
      {false, "broadcast", "camera", false, ""},
      {true, "unicast", "0.0.0.0", true, "127.0.0.1"},
      {false, "unicast", "10.0.0.7", true, "10.0.0.7"},
      {false, "unicast", "ground-station.local", true, "ground-station.local"},
      {false, "unicast", "host; rm -rf /", false, ""},
      {true, "unicast", "a..b", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.requested);
    std::unique_ptr<MpegTsServer> server = makeMpegTs(c.rtp);
    ASSERT_TRUE(server->configureServerMode(c.mode) || !c.ok);
    std::string out;
    EXPECT_EQ(server->sanitizeHostForMode(c.requested, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.sink);
    }
  }
  UdpServer udp;
  EXPECT_FALSE(udp.configureServerMode("Unicast"));
  EXPECT_FALSE(udp.startServer(freeUdpPort(), "", "h264", 1000000, 1, 1, "bad host!", 1));
}

namespace {
struct HttpFixture {
  HttpServer server;
  // Three streaming clients by default, one per address.
  explicit HttpFixture(int clients = 3, const std::string& codec = "mjpeg") {
    server.setHttpClientLimits(clients, 300);
    EXPECT_TRUE(server.startServer(0, "video", codec, 1000000, 0, 0, "", 0));
  }
  int port() const { return server.boundPort(); }
};
}  // namespace

TEST_F(StreamingBackends, HttpMultipartStreamCarriesJpegPartsToASocketClient) {
  HttpFixture http;
  Feeder feeder(http.server, kWidth, kHeight, 30, false);
  const int fd = connectLoopback(http.port());
  ASSERT_GE(fd, 0);
  sendText(fd, "GET /video HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string stream = readUntil(fd, "", 60000);
  ::close(fd);
  ASSERT_EQ(stream.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stream.substr(0, 100);
  EXPECT_NE(stream.find("multipart/x-mixed-replace; boundary=frame"), std::string::npos);
  const auto part = stream.find("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ");
  ASSERT_NE(part, std::string::npos);
  const auto body = stream.find("\r\n\r\n", part) + 4;
  EXPECT_EQ(static_cast<uint8_t>(stream[body]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(stream[body + 1]), 0xD8);
}

TEST_F(StreamingBackends, HttpRefusesOtherRoutesOversizedSilentAndSurplusClients) {
  HttpFixture http;
  struct Case {
    std::string request;
    const char* answer;
  };
  const Case cases[] = {
      {"GET /video?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"HEAD /video HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"GET /video HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = connectLoopback(http.port());
    sendText(fd, c.request);
    EXPECT_EQ(readUntil(fd, ""), c.answer) << c.request.substr(0, 30);
    ::close(fd);
  }
  // A client that never sends its request is closed after the request time-out.
  const int silent = connectLoopback(http.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntil(silent, ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(silent);
  // The limit of three clients (one per address): a fourth is answered busy.
  int held[3];
  const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 3; ++i) {
    held[i] = connectLoopback(http.port(), 3s, sources[i]);
    sendText(held[i], "GET /video HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(waitUntil([&] { return http.server.clientCount() == 3; }));
  // It sends its request as players do, in pieces, and then reads: the answer comes before an
  // orderly close. (Closing with the request unread resets the connection: the client's next
  // send fails and many clients never read the answer.)
  const int surplus = connectLoopback(http.port(), 3s, "127.0.0.4");
  std::this_thread::sleep_for(50ms);
  sendText(surplus, "GET /video HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::send(surplus, "Host: camera\r\n\r\n", 16, MSG_NOSIGNAL), 16) << std::strerror(errno);
  std::string answer;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::recv(surplus, buffer, sizeof(buffer), 0)) > 0) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(n, 0) << "connection reset: " << std::strerror(errno);
  EXPECT_EQ(answer, "HTTP/1.1 503 Service Unavailable\r\n\r\n");
  ::close(surplus);
  for (int fd : held) ::close(fd);  // abrupt disconnects
  EXPECT_TRUE(waitUntil([&] { return http.server.clientCount() == 0; }));
}

TEST_F(StreamingBackends, HttpClientsTricklingTheirRequestDoNotLockViewersOut) {
  HttpFixture http;  // three clients, 300 ms for a request head
  Feeder feeder(http.server, kWidth, kHeight, 30, false);
  // As many clients as the limit, each sending one byte of its request every 100 ms: every
  // receive is well inside the time-out, the whole head never is.
  std::vector<int> trickling;
  for (int i = 0; i < 3; ++i) trickling.push_back(connectLoopback(http.port()));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string request = "GET /video HTTP/1.1\r\nX-Slow: " + std::string(60, 'a');
    for (size_t i = 0; i < request.size() && !stop.load(); ++i) {
      for (int fd : trickling) ::send(fd, &request[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(150ms);
  const int viewer = connectLoopback(http.port());
  sendText(viewer, "GET /video HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readUntil(viewer, "\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(waitUntil([&] { return http.server.clientCount() == 1; }));
  for (int fd : trickling) {
    EXPECT_TRUE(closedByPeerWithin(fd)) << "a trickling client was kept";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  stop.store(true);
  trickler.join();
  for (int fd : trickling) ::close(fd);
  ::close(viewer);
}

TEST_F(StreamingBackends, HttpCapsConnectionsPerAddress) {
  HttpFixture http(8);  // two streaming clients per address
  server_streaming::ClientLimits limits;
  limits.maxConnectionsPerAddress = 2;
  http.server.setClientLimits(limits);
  Feeder feeder(http.server, kWidth, kHeight, 30, false);
  auto watch = [&](const char* source) {
    const int fd = connectLoopback(http.port(), 3s, source);
    sendText(fd, "GET /video HTTP/1.1\r\n\r\n");
    return fd;
  };
  auto answered = [](int fd) { return readUntil(fd, "\r\n\r\n").rfind("HTTP/1.1 200 OK", 0) == 0; };
  const int first = watch("127.0.0.1");
  const int second = watch("127.0.0.1");
  EXPECT_TRUE(answered(first));
  EXPECT_TRUE(answered(second));
  const int third = watch("127.0.0.1");
  EXPECT_TRUE(closedByPeerWithin(third)) << "a third connection from one address was kept";
  const int other = watch("127.0.0.2");
  EXPECT_TRUE(answered(other)) << "another address was refused";
  ::close(first);
  ASSERT_TRUE(waitUntil([&] { return http.server.clientCount() == 2; }));
  const int again = watch("127.0.0.1");
  EXPECT_TRUE(answered(again)) << "the place of a client that left was not given back";
  for (int fd : {second, third, other, again}) ::close(fd);
}

TEST_F(StreamingBackends, HttpViewerIsServedWhileSilentConnectionsFromManyAddressesFillTheServer) {
  HttpFixture http;
  server_streaming::ClientLimits limits;
  limits.maxConnections = 3;
  http.server.setClientLimits(limits);
  Feeder feeder(http.server, kWidth, kHeight, 30, false);
  std::vector<int> silent;
  for (const char* source : {"127.0.1.1", "127.0.1.2", "127.0.1.3"}) {
    silent.push_back(connectLoopback(http.port(), 3s, source));
  }
  const int viewer = connectLoopback(http.port(), 3s, "127.0.2.1");
  sendText(viewer, "GET /video HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readUntil(viewer, "\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(closedByPeerWithin(silent.front())) << "the oldest silent connection was kept";
  for (int fd : silent) ::close(fd);
  ::close(viewer);
}

// A client that stops reading is dropped once a send makes no progress for the send time-out;
// another client's pictures go on meanwhile (each client has its own sender).
TEST_F(StreamingBackends, HttpClientThatStopsReadingIsDroppedAndAnotherKeepsItsPictures) {
  constexpr int kSendTimeoutMs = 500;
  HttpFixture http;
  server_streaming::ClientLimits limits;
  limits.sendTimeoutMs = kSendTimeoutMs;
  http.server.setClientLimits(limits);
  Feeder feeder(http.server, 1280, 720, 30, false);
  const int stuck = connectLoopback(http.port(), 3s, "127.0.0.2", 4096);
  sendText(stuck, "GET /video HTTP/1.1\r\n\r\n");
  const int viewer = connectLoopback(http.port());
  sendText(viewer, "GET /video HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return http.server.clientCount() == 2; }));
  // The viewer reads everything and counts the pictures that begin.
  std::string tail;
  int parts = 0;
  auto readUntilDone = [&](std::chrono::milliseconds within, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    char chunk[65536];
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{viewer, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(viewer, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      tail.append(chunk, static_cast<size_t>(n));
      size_t at = 0, last = std::string::npos;
      for (; (at = tail.find("--frame\r\n", at)) != std::string::npos; at += 9) {
        ++parts;
        last = at;
      }
      // Keeps what may hold the start of a boundary cut by this read.
      tail.erase(0, last != std::string::npos ? last + 9
                                              : tail.size() - std::min<size_t>(tail.size(), 16));
    }
  };
  const auto start = std::chrono::steady_clock::now();
  readUntilDone(20s, [&] { return http.server.clientCount() == 1; });
  const auto dropped = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(http.server.clientCount(), 1) << "the client that reads nothing was kept";
  EXPECT_LT(dropped, 10s);
  EXPECT_GT(parts, 0) << "the viewer got nothing while the other client was stuck";
  const int before = parts;
  readUntilDone(20s, [&] { return parts >= before + 20; });
  EXPECT_GE(parts, before + 20) << "the viewer stalled";
  ::close(stuck);
  ::close(viewer);
}

TEST_F(StreamingBackends, HttpStartOnABusyPortReportsFailure) {
  HttpFixture first;
  HttpServer second;
  EXPECT_FALSE(second.startServer(first.port(), "/video", "mjpeg", 0, 0, 0, "", 0));
  EXPECT_FALSE(second.startServer(70000, "/video", "mjpeg", 0, 0, 0, "", 0));
}

TEST_F(StreamingBackends, HttpFilterChangeDisconnectsOnlyClientsItNoLongerAdmits) {
  HttpFixture http;
  Feeder feeder(http.server, kWidth, kHeight, 30, false);
  const int fd = connectLoopback(http.port());
  sendText(fd, "GET /video HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return http.server.clientCount() == 1; }));
  http.server.setAddress("127.0.0.0");    // the loopback /24: still admitted
  http.server.setAddress("127.9.9.9/8");  // the loopback network
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(http.server.clientCount(), 1);
  http.server.setAddress("10.0.0.1");
  EXPECT_TRUE(waitUntil([&] { return http.server.clientCount() == 0; }));
  ::close(fd);
}

namespace {
class BareBackend : public AbstractStreamServer {
 public:
  bool startServer(int, const std::string&, const std::string&, int, int, int, const std::string&,
                   int) override {
    return true;
  }
  void stopServer() override {}
  int hints = 0;
  int lastHint = 0;
  // Stores the rate as the RTSP and MPEG-TS back-ends do.
  void setSdpVideoHint(int, int, int fps) override {
    ++hints;
    lastHint = fps;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (fps > 0) configuredFps_ = fps;
  }
  // The caps a back-end sets on its own before anyone gave it a rate (RTSP's 60 fps stand-in).
  void standInCaps(int width, int height, int fps) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    rememberVideoCapsConfiguredLocked(width, height, fps);
  }
};
}  // namespace

TEST(StreamTimestamps, NormalisersForceMonotonicStampsAndDetectTheFrameRate) {
  BareBackend base;
  const uint64_t t0 = static_cast<uint64_t>(server_streaming::steadyNowNs());
  auto first = base.normalizeVideoPts(t0, 1920, 1080);
  EXPECT_EQ(first.first, t0);
  EXPECT_EQ(first.second, AbstractStreamServer::kNone);
  auto same = base.normalizeVideoPts(t0, 1920, 1080);  // non-monotonic: forced one frame later
  EXPECT_EQ(same.first, t0 + 33333333);
  auto zero = base.normalizeVideoPts(0, 1920, 1080);
  EXPECT_EQ(zero.first, t0 + 2 * 33333333);
  // A pause of a second or more keeps the capture time: a synthetic step would leave this and
  // every later picture a second behind its capture for good.
  auto gap = base.normalizeVideoPts(zero.first + 1000000000, 1920, 1080);  // exactly 1 s
  EXPECT_EQ(gap.first, zero.first + 1000000000);
  EXPECT_EQ(base.forcedTotal(), 3u);
  auto next = base.normalizeVideoPts(gap.first + 33333333, 1920, 1080);
  EXPECT_EQ(next.first, gap.first + 33333333);
  EXPECT_EQ(next.second, 33333333u);
  // A source at a third of the configured rate: each picture keeps its capture time.
  base.markVideoCapsConfigured(1920, 1080, 30);
  uint64_t slow = next.first;
  for (int i = 0; i < 20; ++i) {
    slow += 100000000;
    EXPECT_EQ(base.normalizeVideoPts(slow, 1920, 1080).first, slow) << i;
  }

  BareBackend rate;
  uint64_t t = t0;
  for (int i = 0; i <= 41; ++i) {
    rate.normalizeVideoPts(t, 1920, 1080);
    t += 33366700;  // 29.97 fps
  }
  EXPECT_EQ(rate.hints, 1);
  EXPECT_EQ(rate.lastHint, 30);
  EXPECT_EQ(rate.forcedTotal(), 0u);

  EXPECT_EQ(rate.normalizeKlvPts(t0), t0);
  EXPECT_EQ(rate.normalizeKlvPts(t0), t0 + 33333333);
  EXPECT_EQ(rate.normalizeAudioPts(t0, 20000000), t0);
  EXPECT_EQ(rate.normalizeAudioPts(t0, 20000000), t0 + 20000000);
  EXPECT_STREQ(AbstractStreamServer::rawNv12Colorimetry(1280, 480), "bt709");
  EXPECT_STREQ(AbstractStreamServer::rawNv12Colorimetry(640, 720), "bt709");
  EXPECT_STREQ(AbstractStreamServer::rawNv12Colorimetry(1279, 719), "bt601");
}

// A camera given 30 fps that loses pictures for a while (a loaded machine: two seconds at 22 fps)
// keeps its advertised rate: changing it is the node's debounced decision, and a change here
// rebuilt the encoder and left the caps at the slow rate behind the node's back. A rate the
// back-end only stood in with follows the pictures, slow or not.
TEST(StreamTimestamps, ASlowSpellKeepsAGivenFrameRateAndAStandInFollowsThePictures) {
  struct Case {
    const char* name;
    std::function<void(BareBackend&)> setUp;
    int hints, lastHint;
  };
  const std::vector<Case> cases = {
      {"given with the caps", [](BareBackend& b) { b.markVideoCapsConfigured(1920, 1080, 30); }, 0,
       0},
      {"given with a format",
       [](BareBackend& b) {
         b.ensureVideoFormat({1920, 1080, 30, 1}, false);
       },
       1, 30},
      {"a stand-in", [](BareBackend& b) { b.standInCaps(1920, 1080, 60); }, 3, 30},
      {"none", [](BareBackend&) {}, 3, 30},
  };
  for (const Case& c : cases) {
    BareBackend server;
    c.setUp(server);
    uint64_t t = static_cast<uint64_t>(server_streaming::steadyNowNs());
    const auto feed = [&](int pictures, uint64_t intervalNs) {
      for (int i = 0; i < pictures; ++i, t += intervalNs) {
        EXPECT_EQ(server.normalizeVideoPts(t, 1920, 1080).first, t) << c.name << " " << i;
      }
    };
    feed(60, 33333333);
    feed(45, 45454545);
    feed(60, 33333333);
    EXPECT_EQ(server.hints, c.hints)
        << c.name << ": the last rate advertised was " << server.lastHint;
    EXPECT_EQ(server.lastHint, c.lastHint) << c.name;
    EXPECT_EQ(server.forcedTotal(), 0u) << c.name;
  }
}
