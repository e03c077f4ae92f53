// Frame scanning over streams and datagrams: a false start never swallows the frames after it.
#include <gtest/gtest.h>

#include "mavlink_transport/transport/frame_scanner.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::transport::FrameScanner;

namespace {

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<int> seqsOf(FrameScanner& scanner, const std::vector<Bytes>& chunks, bool datagrams) {
  std::vector<int> seqs;
  const FrameScanner::Deliver deliver = [&](const mavlink_message_t& m) { seqs.push_back(m.seq); };
  for (const Bytes& chunk : chunks) {
    scanner.feed(chunk.data(), chunk.size(), deliver);
    if (datagrams) {
      scanner.endDatagram(deliver);
    }
  }
  return seqs;
}

}  // namespace

TEST(FrameScanner, FramesAfterAFalseStartAreFound) {
  const Bytes hb1 = wire(heartbeat(1));
  const Bytes hb2 = wire(heartbeat(2));
  Bytes corrupt = wire(heartbeat(3));
  corrupt.back() ^= 0xFF;
  const Bytes falseStart{0xFD, 0xFF, 0x00};
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    bool datagrams;
    std::vector<int> seqs;
  };
  const std::vector<Case> cases = {
      // The announced 255 bytes take in both frames; once the candidate fails they are read again.
      {"stream: declared length swallows frames",
       {falseStart, hb1, hb2, Bytes(280, 0)},
       false,
       {1, 2}},
      {"stream: stray start byte eats the next frame's start",
       {join({hb1, {0xFD}, hb2})},
       false,
       {1, 2}},
      {"stream: corrupt frame then a good one", {corrupt, hb1}, false, {1}},
      {"stream: false start split over reads",
       {{0xFD}, {0xFF, 0x00}, hb1, Bytes(280, 0)},
       false,
       {1}},
      // A datagram ends whatever it started: the next datagram is read from a fresh state.
      {"datagram: false start from one sender, frame from another",
       {falseStart, hb1, hb2},
       true,
       {1, 2}},
      {"datagram: false start and a frame in one datagram", {join({falseStart, hb1})}, true, {1}},
      {"datagram: frame cut at the end is not completed by the next",
       {Bytes(hb1.begin(), hb1.begin() + 8), Bytes(hb1.begin() + 8, hb1.end()), hb2},
       true,
       {2}},
  };
  for (const Case& c : cases) {
    FrameScanner scanner;
    EXPECT_EQ(seqsOf(scanner, c.chunks, c.datagrams), c.seqs) << c.name;
    if (c.datagrams) {
      EXPECT_EQ(scanner.pendingBytes(), 0u) << c.name;
    }
  }
}

TEST(FrameScanner, HostileBytesCostBoundedWorkAndNeverAFrame) {
  // Start bytes with plausible headers one after the other: every candidate fails and is rescanned.
  Bytes hostile;
  for (int i = 0; i < 2048 / 3; ++i) {
    hostile.insert(hostile.end(), {0xFD, 0xFF, 0x00});
  }
  FrameScanner scanner;
  EXPECT_TRUE(seqsOf(scanner, {hostile, hostile}, false).empty());
  EXPECT_LE(scanner.pendingBytes(), static_cast<size_t>(MAVLINK_MAX_PACKET_LEN));
  // And the stream is still read afterwards.
  EXPECT_EQ(seqsOf(scanner, {Bytes(300, 0), wire(heartbeat(7))}, false), std::vector<int>{7});
}
