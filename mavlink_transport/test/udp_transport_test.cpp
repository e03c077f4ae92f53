// UDP transport on loopback: static target, learned peers, expiry, limits, reflection bounds,
// bind conflicts.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "mavlink_transport/transport/udp_transport.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::TransportConfig;
using mavlink_transport::transport::UdpTransport;

namespace {

TransportConfig udpConfig() {
  TransportConfig c;
  c.local_ip = "127.0.0.1";
  c.port = 0;
  c.udp_peer_ttl_s = 10;
  c.no_connection_timeout_min = 0;
  return c;
}

}  // namespace

TEST(UdpTransport, SendsEveryFrameToItsStaticDestination) {
  Peer gcs;
  TransportConfig c = udpConfig();
  c.remote_address = "  127.0.0.1:" + std::to_string(gcs.port()) + " ";
  LogCapture log;
  UdpTransport t(c, log.callback());
  t.start();
  t.send(heartbeat(9));
  EXPECT_EQ(gcs.receive(), wire(heartbeat(9)));
  EXPECT_EQ(t.txTargetsSummaryForLog(),
            "udp static=[" + gcs.text() + "] peers=[] broadcast=<disabled>");
  t.stop();
  EXPECT_EQ(log.count("UDP listening on 127.0.0.1:0"), 1u);
}

TEST(UdpTransport, LearnsAGroundStationFromItsFirstGoodFrameAndAnswersIt) {
  LogCapture log;
  FrameSink sink;
  UdpTransport t(udpConfig(), log.callback());
  t.setCallback(sink.callback());
  t.start();
  t.send(heartbeat(1));  // nobody to send to yet
  ASSERT_TRUE(log.waitFor("UDP: no targets (no remote address, no peers, broadcast disabled)"));

  Peer gcs;
  gcs.sendTo(t.boundPort(), wire(heartbeat(5, 255)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  EXPECT_EQ(sink.frames()[0].sysid, 255);
  t.send(heartbeat(2));
  EXPECT_EQ(gcs.receive(), wire(heartbeat(2)));
  EXPECT_EQ(log.count("UDP endpoint added: " + gcs.text()), 1u);
  EXPECT_EQ(t.txTargetsSummaryForLog(),
            "udp static=[] peers=[" + gcs.text() + "] broadcast=<disabled>");

  // After a restart the link has forgotten its peers.
  t.stop();
  t.start();
  EXPECT_EQ(t.txTargetsSummaryForLog(), "udp static=[] peers=[] broadcast=<disabled>");
  t.stop();
}

TEST(UdpTransport, DatagramsWithoutAGoodFrameTeachNoPeer) {
  FrameSink sink;
  UdpTransport t(udpConfig(), nullptr);
  t.setCallback(sink.callback());
  t.start();
  Peer noisy;
  Bytes corrupt = wire(heartbeat(1));
  corrupt[corrupt.size() - 1] ^= 0xFF;
  noisy.sendTo(t.boundPort(), Bytes{0x13, 0x37, 0x00, 0x42});
  noisy.sendTo(t.boundPort(), corrupt);
  noisy.sendTo(t.boundPort(), Bytes{});
  Peer good;
  good.sendTo(t.boundPort(), wire(heartbeat(2)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  t.send(heartbeat(3));
  EXPECT_EQ(good.receive(), wire(heartbeat(3)));
  EXPECT_TRUE(noisy.receive(200).empty());
  t.stop();
}

TEST(UdpTransport, PeerSilentForLongerThanItsLifetimeStopsBeingATarget) {
  LogCapture log;
  FrameSink sink;
  ManualClock clock;
  UdpTransport t(udpConfig(), log.callback());
  t.setClock(clock.function());
  t.setCallback(sink.callback());
  t.start();
  Peer gcs;
  gcs.sendTo(t.boundPort(), wire(heartbeat(1)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));

  clock.advance(10s);  // exactly at the limit: still a target
  t.send(heartbeat(2));
  EXPECT_EQ(gcs.receive(), wire(heartbeat(2)));
  clock.advance(1ns);
  t.send(heartbeat(3));
  EXPECT_TRUE(log.waitFor("UDP endpoint removed (ttl): " + gcs.text()));
  // Heard again, the station is a target again: the first frame it gets is the one sent after,
  // not the one sent while it was gone.
  gcs.sendTo(t.boundPort(), wire(heartbeat(1)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 2; }));
  t.send(heartbeat(4));
  EXPECT_EQ(gcs.receive(), wire(heartbeat(4)));
  t.stop();
}

TEST(UdpTransport, FullTableOfTrustedStationsRefusesNewcomersFromOtherAddresses) {
  TransportConfig c = udpConfig();
  c.udp_max_peers = 2;
  LogCapture log;
  FrameSink sink;
  UdpTransport t(c, log.callback());
  t.setCallback(sink.callback());
  t.start();
  Peer a(1), b(2), stranger(3), station(4);
  a.sendTo(t.boundPort(), wire(commandLong(1)));
  b.sendTo(t.boundPort(), wire(heartbeat(2, 1)));  // the autopilot's system is accepted too
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 2; }));
  // Neither a stranger nor a third accepted station takes a trusted place of another address.
  stranger.sendTo(t.boundPort(), wire(commandLong(3, kStranger)));
  station.sendTo(t.boundPort(), wire(commandLong(4)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 4; }));
  EXPECT_TRUE(log.waitFor("UDP peer limit (2) reached; not learning " + stranger.text()));
  t.send(heartbeat(4));
  EXPECT_FALSE(a.receive().empty());
  EXPECT_FALSE(b.receive().empty());
  EXPECT_TRUE(stranger.receive(200).empty());
  EXPECT_TRUE(station.receive(200).empty());
  t.stop();
}

TEST(UdpTransport, StrangersFillingTheTableNeverKeepAGroundStationOut) {
  TransportConfig c = udpConfig();
  c.udp_max_peers = 4;
  LogCapture log;
  FrameSink sink;
  UdpTransport t(c, log.callback());
  t.setCallback(sink.callback());
  t.start();
  std::vector<std::unique_ptr<Peer>> strangers;
  for (int i = 0; i < 8; ++i) {
    strangers.push_back(std::make_unique<Peer>(static_cast<uint8_t>(10 + i)));
    strangers.back()->sendTo(t.boundPort(), wire(commandLong(static_cast<uint8_t>(i), kStranger)));
  }
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 8; }));
  // The ground station arrives last: it takes the place of the stalest stranger. (Lines about
  // the table come at most every 3 s: the first eviction is logged, the next are counted.)
  EXPECT_TRUE(log.waitFor("UDP peer limit (4) reached; 127.0.0.10:"));
  Peer gcs;
  gcs.sendTo(t.boundPort(), wire(commandLong(9)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 9; }));
  EXPECT_TRUE(log.waitFor("UDP endpoint added: " + gcs.text()));
  // More strangers come after it, whatever they send: they push out one another, never it.
  for (int i = 0; i < 8; ++i) {
    strangers[static_cast<size_t>(i)]->sendTo(t.boundPort(), wire(ping(kStranger)));
  }
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 17; }));
  for (int i = 0; i < 20; ++i) {
    t.send(heartbeat(static_cast<uint8_t>(i)));
    ASSERT_EQ(gcs.receive(), wire(heartbeat(static_cast<uint8_t>(i)))) << "frame " << i;
  }
  t.stop();
}

// One address cycling source ports (each port a new peer) holds at most four places: it pushes
// out its own peers, never a station of another address, even claiming an accepted system.
TEST(UdpTransport, OneAddressCyclingPortsNeverPushesOutALearnedStation) {
  for (const uint8_t claimed : {kStranger, uint8_t{255}}) {
    SCOPED_TRACE("claimed system " + std::to_string(claimed));
    TransportConfig c = udpConfig();
    c.udp_max_peers = 8;
    LogCapture log;
    FrameSink sink;
    UdpTransport t(c, log.callback());
    t.setCallback(sink.callback());
    t.start();
    Peer gcs(1);
    gcs.sendTo(t.boundPort(), wire(commandLong(0)));
    ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
    for (int i = 0; i < 64; ++i) {
      Peer port(2);  // a new source port each time
      port.sendTo(t.boundPort(), wire(ping(claimed)));
      ASSERT_TRUE(waitUntil([&] { return sink.size() == static_cast<size_t>(2 + i); }));
    }
    int received = 0;
    for (int i = 0; i < 80; ++i) {
      t.send(heartbeat(static_cast<uint8_t>(i)));
      if (gcs.receive() != wire(heartbeat(static_cast<uint8_t>(i)))) {
        break;
      }
      ++received;
    }
    EXPECT_EQ(received, 80);
    EXPECT_EQ(log.count("UDP peer per-address limit (4) reached; 127.0.0.2:"), 1u)
        << "the first eviction is logged, those within 3 s after it counted";
    t.stop();
  }
}

// Whatever an untrusted peer sends (a heartbeat, a ping, a command of a system not accepted),
// what goes back to its address stays within three times its bytes; a frame of an accepted
// system makes it a ground station that gets everything.
TEST(UdpTransport, UntrustedPeerGetsAtMostThreeTimesWhatItSentWhateverItSends) {
  struct Case {
    const char* what;
    mavlink_message_t frame;
  };
  const Case cases[] = {
      {"heartbeat", heartbeat(1, kStranger)},
      {"ping", ping(kStranger)},
      {"command", commandLong(1, kStranger)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FrameSink sink;
    UdpTransport t(udpConfig(), nullptr);
    t.setCallback(sink.callback());
    t.start();
    // A spoofed frame names a victim's address.
    Peer victim(2);
    Peer witness(1);
    const Bytes sent = wire(k.frame);
    victim.sendTo(t.boundPort(), sent);
    ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
    witness.sendTo(t.boundPort(), wire(commandLong(1)));
    ASSERT_TRUE(waitUntil([&] { return sink.size() == 2; }));
    ASSERT_TRUE(sendThrough(t, witness, 50));
    const size_t reflected = victim.drain();
    EXPECT_GT(reflected, 0u);
    EXPECT_LE(reflected, 3 * sent.size());

    victim.sendTo(t.boundPort(), wire(commandLong(2)));
    ASSERT_TRUE(waitUntil([&] { return sink.size() == 3; }));
    ASSERT_TRUE(sendThrough(t, witness, 50));
    EXPECT_EQ(victim.drain(), 50 * wire(heartbeat(0)).size());
    t.stop();
  }
}

// Trust lasts a peer lifetime from its last trusted frame: a spoofer repeating untrusted frames
// from a station's endpoint after it left earns only the bounded replies.
TEST(UdpTransport, UntrustedFramesDoNotKeepALeftStationATarget) {
  FrameSink sink;
  ManualClock clock;
  UdpTransport t(udpConfig(), nullptr);
  t.setClock(clock.function());
  t.setCallback(sink.callback());
  t.start();
  Peer gcs(2);
  Peer witness(1);
  gcs.sendTo(t.boundPort(), wire(commandLong(1)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  for (int step = 0; step < 3; ++step) {
    clock.advance(5s);
    gcs.sendTo(t.boundPort(), wire(ping(kStranger)));
    witness.sendTo(t.boundPort(), wire(commandLong(2)));
    ASSERT_TRUE(waitUntil([&] { return sink.size() == static_cast<size_t>(3 + 2 * step); }));
  }
  // 15 s since its last trusted frame, 10 s lifetime.
  ASSERT_TRUE(sendThrough(t, witness, 50));
  EXPECT_LE(gcs.drain(), 3 * wire(ping(kStranger)).size());
  t.stop();
}

TEST(UdpTransport, FalseStartsFromAnotherAddressNeverSilenceAGroundStation) {
  FrameSink sink;
  UdpTransport t(udpConfig(), nullptr);
  t.setCallback(sink.callback());
  t.start();
  Peer noisy, gcs;
  // Three bytes that announce a 255-byte frame, before each of the station's frames.
  for (int i = 0; i < 30; ++i) {
    noisy.sendTo(t.boundPort(), Bytes{0xFD, 0xFF, 0x00});
    gcs.sendTo(t.boundPort(), wire(commandLong(static_cast<uint8_t>(i))));
  }
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 30; })) << sink.size() << " of 30 frames";
  t.stop();
}

TEST(UdpTransport, StaticDestinationThatAlsoSendsGetsOneDatagramPerFrame) {
  Peer gcs;
  TransportConfig c = udpConfig();
  c.remote_address = "127.0.0.1:" + std::to_string(gcs.port());
  FrameSink sink;
  UdpTransport t(c, nullptr);
  t.setCallback(sink.callback());
  t.start();
  gcs.sendTo(t.boundPort(), wire(heartbeat(1)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  t.send(heartbeat(2));
  EXPECT_EQ(gcs.receive(), wire(heartbeat(2)));
  EXPECT_TRUE(gcs.receive(200).empty());
  t.stop();
}

TEST(UdpTransport, PortHeldByAnotherSocketFailsTheOpen) {
  Peer holder;  // an ordinary socket already bound to the port
  TransportConfig c = udpConfig();
  c.port = holder.port();
  LogCapture log;
  UdpTransport t(c, log.callback());
  try {
    t.start();
    FAIL() << "bind succeeded on a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open UDP transport");
  }
  EXPECT_EQ(log.count("Failed to bind UDP socket"), 1u);

  // Two links on one port: the second is refused instead of taking the traffic away.
  UdpTransport first(udpConfig(), nullptr);
  first.start();
  TransportConfig same = udpConfig();
  same.port = first.boundPort();
  UdpTransport second(same, nullptr);
  EXPECT_THROW(second.start(), std::runtime_error);
  first.stop();
}

TEST(UdpTransport, BadSettingsAreReportedAndTheLinkStillOpens) {
  struct Case {
    const char* remote;
    const char* line;
  };
  const Case cases[] = {
      {"192.168.1.20:0", "Invalid UDP remote address '192.168.1.20:0': port out of range '0'"},
      {"gcs:14550", "Invalid UDP remote address 'gcs:14550': invalid IPv4 'gcs'"},
      {":14550", "Invalid UDP remote address ':14550': expected 'IP:PORT'"},
      {"10.0.0.1:14550x", "Invalid UDP remote address '10.0.0.1:14550x': invalid port '14550x'"},
  };
  for (const Case& c : cases) {
    TransportConfig cfg = udpConfig();
    cfg.remote_address = c.remote;
    LogCapture log;
    UdpTransport t(cfg, log.callback());
    t.start();
    EXPECT_EQ(log.count(c.line), 1u) << c.remote;
    EXPECT_EQ(t.txTargetsSummaryForLog(), "udp static=[] peers=[] broadcast=<disabled>");
    t.stop();
  }
  TransportConfig cfg = udpConfig();
  cfg.local_ip = "localhost";
  LogCapture log;
  UdpTransport t(cfg, log.callback());
  EXPECT_THROW(t.start(), std::runtime_error);
  EXPECT_EQ(log.count("Invalid UDP local_ip: localhost"), 1u);
}

TEST(UdpTransport, BroadcastEndpointIsResolvedButNeverUsedOnLoopbackTests) {
  // Only the summary is checked: nothing is sent, so no broadcast leaves this machine.
  TransportConfig c = udpConfig();
  c.port = 0;
  c.broadcast_enabled = true;
  c.broadcast_address = "255.255.255.255:14551";
  UdpTransport t(c, nullptr);
  t.start();
  EXPECT_EQ(t.txTargetsSummaryForLog(), "udp static=[] peers=[] broadcast=255.255.255.255:14551");
  t.stop();
  c.broadcast_address = "not-an-address";
  LogCapture log;
  UdpTransport bad(c, log.callback());
  bad.start();
  EXPECT_EQ(log.count("Invalid UDP broadcast_address 'not-an-address': invalid IPv4"), 1u);
  EXPECT_EQ(bad.txTargetsSummaryForLog(), "udp static=[] peers=[] broadcast=<disabled>");
  bad.stop();
}

TEST(UdpTransport, LongDatagramIsCutToTheReadBuffer) {
  FrameSink sink;
  UdpTransport t(udpConfig(), nullptr);
  t.setCallback(sink.callback());
  t.start();
  // 3000 bytes: frames in the first 2048 arrive, the cut one and the rest are lost.
  Bytes big;
  while (big.size() + 21 <= 3000) {
    const Bytes f = wire(heartbeat(static_cast<uint8_t>(big.size() / 21)));
    big.insert(big.end(), f.begin(), f.end());
  }
  big.resize(3000, 0);
  Peer gcs;
  gcs.sendTo(t.boundPort(), big);
  // A datagram after it, read after it: nothing of the big one comes out behind the first 2048
  // bytes' frames, and its cut frame does not swallow the next datagram.
  gcs.sendTo(t.boundPort(), wire(heartbeat(0, 77)));
  ASSERT_TRUE(
      waitUntil([&] { return !sink.frames().empty() && sink.frames().back().sysid == 77; }));
  EXPECT_EQ(sink.size(), 2048u / 21u + 1u);
  t.stop();
}
