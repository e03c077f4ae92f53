// Byte parser: the frame table of the link's receive path, then finalisation and serialization.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_builder.h"
#include "mavlink/mavlink.h"

using namespace mavlink_test;

namespace {

// Feeds hand-built frames to the byte parser and checks which ones come out and with what
// contents, then checks what finalisation and serialization put on the wire. Fixtures get their
// CRC from the independent reference function and are passed in chunks that imitate separate
// reads. Tests that need parser state to outlive one call own the channel; the rest get a fresh
// one from the shorter feed overload.
struct Parsed {
  std::vector<mavlink_message_t> frames;
  std::vector<size_t> afterChunk;  // frames delivered once each chunk was fed
};

// chan keeps its state across chunks and across calls, so a frame may begin in one call and end in
// the next. The single msg is reused for all frames, which lets leftovers of a longer frame show
// up in a shorter one if they are not cleared.
Parsed feed(mavlink_channel_t& chan, const std::vector<Bytes>& chunks) {
  Parsed out;
  mavlink_message_t msg{};
  for (const Bytes& chunk : chunks) {
    for (uint8_t b : chunk) {
      if (mavlink_parse_char(&chan, b, &msg, nullptr) == MAVLINK_FRAMING_OK) {
        out.frames.push_back(msg);
      }
    }
    out.afterChunk.push_back(out.frames.size());
  }
  return out;
}

Parsed feed(const std::vector<Bytes>& chunks) {
  mavlink_channel_t chan{};
  return feed(chan, chunks);
}

// Contains both start bytes, 0xFD and 0xFE, so a parser that looked for a new frame inside the
// signature would lose its place.
const Bytes kSignature = {0x01, 0xFD, 0xFE, 0x10, 0x20, 0x30, 0x40,
                          0x50, 0x60, 0x70, 0x80, 0x90, 0xA0};

// Id 64005 has CRC extra 188 and 13 payload bytes. Any other extra builds a well-formed frame that
// fails only on its CRC.
Bytes encoderFrame(uint8_t crcExtra) {
  FrameSpec s;
  s.msgid = 64005;
  s.crcExtra = crcExtra;
  s.payload = Bytes(13, 0x21);
  return frameV2(s);
}

// 50000 is not in the table, so no CRC extra is known for it. Building with extra 0 makes the CRC
// match for a parser that assumed 0, and the frame must still be dropped.
Bytes unknownIdFrame() {
  FrameSpec s;
  s.msgid = 50000;
  s.crcExtra = 0;
  s.payload = {1, 2, 3};
  return frameV2(s);
}

// Bit 0x02 is not the signing flag. The rest of the frame is valid, so the flag alone is the
// reason for the drop.
Bytes incompatibleFlagsFrame() {
  FrameSpec s;
  s.msgid = 0;
  s.crcExtra = 50;
  s.incompat = 0x02;
  s.payload = Bytes(9, 0x11);
  return frameV2(s);
}

// The flag tells the parser to expect 13 bytes after the CRC; the CRC itself does not cover them.
Bytes signedHeartbeat() {
  FrameSpec s;
  s.msgid = 0;
  s.crcExtra = 50;
  s.incompat = MAVLINK_IFLAG_SIGNED;
  s.payload = Bytes(9, 0x22);
  s.signature = kSignature;
  return frameV2(s);
}

Bytes heartbeatV1() {
  FrameSpec s;
  s.msgid = 0;
  s.crcExtra = 50;
  s.payload = {0x04, 0x03, 0x02, 0x01, 26, 8, 0x81, 4, 3};
  return frameV1(s);
}

// head(b, n) followed by tail(b, n) gives b again; n must not exceed b.size().
Bytes head(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}
Bytes tail(const Bytes& b, size_t from) {
  return Bytes(b.begin() + from, b.end());
}

// A frame that fails its CRC and whose very last byte is `last`.
Bytes badFrameEndingWith(uint8_t last) {
  Bytes f = heartbeatV2();
  // With no signature, the last byte is the high byte of the CRC. If it already equals the wanted
  // value, replacing it would leave a valid frame.
  const uint8_t goodHigh = f.back();
  f.back() = last;
  if (goodHigh == last) {
    f[f.size() - 2] ^= 0xFF;  // keep it bad through the low byte instead
  }
  return f;
}

// The length byte is 0 and the CRC covers just the header and the extra.
Bytes zeroLengthHeartbeat() {
  FrameSpec s;
  s.msgid = 0;
  s.crcExtra = 50;
  return frameV2(s);
}

// An empty ids list means that nothing may be delivered.
struct ParserCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::vector<uint32_t> ids;  // message ids delivered, in order
};

}  // namespace

TEST(MavlinkParser, FrameTable) {
  const Bytes hb = heartbeatV2(1);
  const Bytes hb2 = heartbeatV2(2);
  // In the bad-frame cases the second chunk lacks its start byte, so it parses only if the bad
  // frame's last byte serves as one. In the truncated case a 21-byte frame stops after 8 bytes and
  // takes 13 more from hb2, whose 0xFD lands in the message id; the 8 bytes left over are too few
  // for a frame.
  const std::vector<ParserCase> cases = {
      {"two back-to-back frames in one read", {concat({hb, hb2})}, {0, 0}},
      {"frame split inside its header", {head(hb, 3), tail(hb, 3)}, {0}},
      {"frame split byte by byte", {}, {0}},
      {"dialect frame with its CRC extra", {encoderFrame(188)}, {64005}},
      {"dialect frame with a wrong CRC extra", {encoderFrame(0)}, {}},
      {"unknown id with a good CRC", {unknownIdFrame(), hb}, {0}},
      {"incompatible flags, then resynchronised", {incompatibleFlagsFrame(), hb}, {0}},
      {"signed frame", {signedHeartbeat()}, {0}},
      {"MAVLink 1 frame", {heartbeatV1()}, {0}},
      {"garbage between frames",
       {concat(
           {Bytes{0x00, 0x55, 0x13, 0xFF}, hb, Bytes{0x01, 0x02, 0xAA, 0xFC}, hb2, Bytes{0x99}})},
       {0, 0}},
      {"bad frame ending in 0xFD opens the next frame",
       {badFrameEndingWith(0xFD), tail(hb2, 1)},
       {0}},
      {"bad frame ending otherwise does not", {badFrameEndingWith(0x42), tail(hb2, 1)}, {}},
      {"truncated frame swallowed, next start byte counts as data", {head(hb, 8), hb2}, {}},
      {"zero-length payload frame", {zeroLengthHeartbeat()}, {0}},
  };
  // Taken by value because the byte-by-byte case fills in its chunks here, one per byte of hb.
  for (ParserCase c : cases) {
    if (std::string(c.name) == "frame split byte by byte") {
      for (uint8_t b : hb) {
        c.chunks.push_back({b});
      }
    }
    const Parsed p = feed(c.chunks);
    // ASSERT, since the loop below indexes p.frames by the expected count.
    ASSERT_EQ(p.frames.size(), c.ids.size()) << c.name;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(p.frames[i].msgid, c.ids[i]) << c.name;
    }
  }
}

TEST(MavlinkParser, SplitFrameIsDeliveredOnlyAfterItsLastByte) {
  const Bytes hb = heartbeatV2();
  const Parsed p = feed({head(hb, 3), tail(hb, 3)});
  EXPECT_EQ(p.afterChunk, (std::vector<size_t>{0, 1}));
}

TEST(MavlinkParser, DeliveredFrameCarriesHeaderChecksumAndPayload) {
  const Bytes hb = heartbeatV2(77);
  const Parsed p = feed({hb});
  ASSERT_EQ(p.frames.size(), 1u);
  const mavlink_message_t& m = p.frames[0];
  EXPECT_EQ(m.magic, MAVLINK_STX);
  EXPECT_EQ(m.len, 9);
  EXPECT_EQ(m.seq, 77);
  EXPECT_EQ(m.checksum, hb[hb.size() - 2] | (hb[hb.size() - 1] << 8));
  mavlink_heartbeat_t h;
  mavlink_msg_heartbeat_decode(&m, &h);
  // The payload starts 04 03 02 01, low byte first.
  EXPECT_EQ(h.custom_mode, 0x01020304u);
  EXPECT_EQ(h.type, 26);
  EXPECT_EQ(h.mavlink_version, 3);
}

TEST(MavlinkParser, SignedFrameKeepsItsSignatureBlock) {
  const Parsed p = feed({signedHeartbeat()});
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0].incompat_flags, MAVLINK_IFLAG_SIGNED);
  EXPECT_EQ(Bytes(p.frames[0].signature, p.frames[0].signature + 13), kSignature);
}

TEST(MavlinkParser, SignedFrameWithBadCrcIsDroppedAfterItsSignature) {
  Bytes f = signedHeartbeat();
  // The signature is the last 13 bytes, so size() - 14 is the byte just before it.
  f[f.size() - 14] ^= 0x01;  // CRC high byte
  // The parser has to consume the signature before looking for a start byte. Its second byte is
  // 0xFD, which would otherwise open a false frame of length 0xFE and swallow the heartbeat.
  const Parsed p = feed({f, heartbeatV2()});
  ASSERT_EQ(p.frames.size(), 1u);
  // Zero flags show that the survivor is the unsigned heartbeat.
  EXPECT_EQ(p.frames[0].incompat_flags, 0);
}

TEST(MavlinkParser, MavlinkOneFrameReadsWithZeroFlags) {
  const Parsed p = feed({heartbeatV1()});
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0].magic, MAVLINK_STX_MAVLINK1);
  EXPECT_EQ(p.frames[0].incompat_flags, 0);
  EXPECT_EQ(p.frames[0].compat_flags, 0);
  EXPECT_EQ(p.frames[0].msgid, 0u);
  EXPECT_EQ(p.frames[0].len, 9);
}

TEST(MavlinkParser, TruncatedPayloadReadsZeroExtendedEvenAfterALongerFrame) {
  FrameSpec full;
  full.msgid = 76;  // COMMAND_LONG, 33 bytes
  full.crcExtra = 152;
  full.payload = Bytes(33, 0x55);
  FrameSpec cut = full;
  cut.payload = Bytes(30, 0x66);
  // The full frame goes first so that bytes 30 to 32 hold 0x55 unless the parser clears them for
  // the shorter one.
  const Parsed p = feed({frameV2(full), frameV2(cut)});
  ASSERT_EQ(p.frames.size(), 2u);
  const mavlink_message_t& m = p.frames[1];
  EXPECT_EQ(m.len, 30);
  for (int i = 30; i < MAVLINK_PAYLOAD_AREA_LEN; ++i) {
    EXPECT_EQ(_MAV_PAYLOAD(&m)[i], 0) << "byte " << i;
  }
}

TEST(MavlinkParser, ByteAfterBadFrameStartsAFrameWhoseHeaderFollows) {
  // The 0xFD that ends the bad frame is the start byte; the following bytes are its header.
  mavlink_channel_t chan{};
  // The returned frames are ignored; what counts is the state left in chan.
  feed(chan, {badFrameEndingWith(0xFD)});
  EXPECT_EQ(chan.status.parse_state, MAVLINK_PARSE_STATE_GOT_STX);
  feed(chan, {Bytes{9}});
  EXPECT_EQ(chan.buffer.len, 9);
  EXPECT_EQ(chan.buffer.magic, MAVLINK_STX);
}

TEST(MavlinkParser, BadMavlinkOneFrameEndingIn0xFDRestartsAsMavlinkTwo) {
  Bytes bad = heartbeatV1();
  bad.back() = bad.back() == 0xFD ? 0x00 : 0xFD;
  if (bad.back() == 0x00) {
    GTEST_SKIP() << "fixture CRC happens to end in 0xFD";
  }
  // The tail has no start byte of its own, so the 0xFD that ended the MAVLink 1 frame must switch
  // the parser to the MAVLink 2 header.
  const Parsed p = feed({bad, tail(heartbeatV2(), 1)});
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0].magic, MAVLINK_STX);
}

TEST(MavlinkParser, ChannelsKeepSeparateState) {
  const Bytes hb = heartbeatV2();
  mavlink_channel_t a{}, b{};
  Parsed pa = feed(a, {head(hb, 5)});
  // A whole frame passes through b while a holds five bytes of an unfinished one; shared state
  // would break the frame on a.
  Parsed pb = feed(b, {heartbeatV2(3)});
  pa = feed(a, {tail(hb, 5)});
  EXPECT_EQ(pa.frames.size(), 1u);
  EXPECT_EQ(pb.frames.size(), 1u);
}

TEST(MavlinkFinalize, TrimsTrailingZerosAndChecksumsTheTrimmedFrame) {
  mavlink_message_t msg{};
  mavlink_msg_command_ack_pack(1, 154, 200, &msg, 512, 0, 0, 0, 0, 0);
  EXPECT_EQ(msg.len, 2);  // command 512 low byte first; every other byte zero
  EXPECT_EQ(msg.seq, 200);
  mavlink_msg_command_ack_pack(1, 154, 0, &msg, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(msg.len, 1);  // at least one payload byte stays

  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  const uint16_t n = mavlink_msg_to_send_buffer(wire, &msg);
  // One start byte, nine header bytes, one payload byte and two CRC bytes.
  ASSERT_EQ(n, 13);
  // The CRC covers wire bytes 1 to 10, without the start byte, followed by 143, the CRC extra of
  // COMMAND_ACK.
  EXPECT_EQ(referenceCrc(concat({Bytes(wire + 1, wire + 11), Bytes{143}})),
            wire[11] | (wire[12] << 8));
}

TEST(MavlinkFinalize, ThreeByteIdsGoOutLowByteFirst) {
  mavlink_message_t msg{};
  mavlink_kalvo_photolance_status_t s{};
  s.statusFlags = 1;
  mavlink_msg_kalvo_photolance_status_encode(1, 154, 0, &msg, &s);
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  mavlink_msg_to_send_buffer(wire, &msg);
  // 65802 is 0x01010A, and the id occupies wire bytes 7 to 9.
  EXPECT_EQ(Bytes(wire + 7, wire + 10), (Bytes{0x0A, 0x01, 0x01}));
}

TEST(MavlinkSerialize, WireLayouts) {
  mavlink_message_t v1{};
  v1.msgid = 0;
  std::memset(v1.payload64, 0, sizeof v1.payload64);
  mavlink_finalize_message_v1(&v1, 3, 4, 5, 9, 50);
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  // The 8 bytes around the payload are the start byte, five header bytes and two CRC bytes.
  EXPECT_EQ(mavlink_msg_to_send_buffer(wire, &v1), 9 + 8);  // full length, no trimming
  FrameSpec expected;
  expected.payload = Bytes(9, 0);
  expected.crcExtra = 50;
  expected.seq = 5;
  expected.sysid = 3;
  expected.compid = 4;
  EXPECT_EQ(Bytes(wire, wire + 17), frameV1(expected));

  // MAVLink 2: trailing zeros leave the wire even when len still counts them; a signed frame
  // carries its 13 signature bytes after the CRC.
  mavlink_message_t v2{};
  v2.magic = MAVLINK_STX;
  v2.len = 9;
  v2.incompat_flags = MAVLINK_IFLAG_SIGNED;
  // An arbitrary marker: the serializer copies the stored checksum and does not recompute it, so
  // EF then BE must appear on the wire.
  v2.checksum = 0xBEEF;
  _MAV_PAYLOAD_NON_CONST(&v2)[0] = 7;
  std::memcpy(v2.signature, kSignature.data(), 13);
  const uint16_t n = mavlink_msg_to_send_buffer(wire, &v2);
  // Nine payload bytes shrink to one, because only the first is nonzero. That puts the CRC at 11
  // and 12 and the signature at 13 to 25.
  ASSERT_EQ(n, 1 + 12 + 13);
  EXPECT_EQ(wire[1], 1);
  EXPECT_EQ(wire[11], 0xEF);
  EXPECT_EQ(wire[12], 0xBE);
  EXPECT_EQ(Bytes(wire + 13, wire + 26), kSignature);
}
