// Message signing against a frame computed independently (Python hashlib and a bitwise CRC):
//   key = bytes(range(32)); header = fd 09 01 00 2a ff be 00 00 00; payload = HEARTBEAT
//   sig = sha256(key + header + payload + crc + bytes([7]) + (0x0123456789AB).to_bytes(6,
//   'little')).digest()[:6]
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mavlink/mavlink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves both as the expected output of signing and as input for the parser. It belongs to the
// key, the heartbeat fields, link id 7 and the timestamp used in the first test; changing one of
// them means computing the frame anew.
const Bytes kSignedHeartbeat = {0xFD, 0x09, 0x01, 0x00, 0x2A, 0xFF, 0xBE, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x08, 0x00, 0x04,
                                0x03, 0x2E, 0xBF, 0x07, 0xAB, 0x89, 0x67, 0x45, 0x23,
                                0x01, 0xD1, 0xCE, 0x87, 0x70, 0x60, 0x08};

// Holds the bytes 0, 1, 2 and so on, the same key as in the Python recipe above.
struct Key {
  uint8_t bytes[MAVLINK_SIGNING_KEY_LEN];
  Key() {
    for (int i = 0; i < MAVLINK_SIGNING_KEY_LEN; ++i) {
      bytes[i] = static_cast<uint8_t>(i);
    }
  }
};

Bytes wire(const mavlink_message_t& m) {
  uint8_t buf[MAVLINK_MAX_PACKET_LEN];
  const uint16_t n = mavlink_msg_to_send_buffer(buf, &m);
  return Bytes(buf, buf + n);
}

// Feeds one frame to a fresh channel, so no parser state carries over between calls. The check is
// not fatal: with a broken frame the test is marked failed, but the caller still gets m.
mavlink_message_t parse(const Bytes& bytes) {
  mavlink_channel_t chan{};
  mavlink_message_t m{};
  size_t good = 0;
  for (uint8_t b : bytes) {
    good += mavlink_parse_char(&chan, b, &m, nullptr) == MAVLINK_FRAMING_OK;
  }
  EXPECT_EQ(good, 1u);
  return m;
}

}  // namespace

TEST(Signing, SignedFrameMatchesTheIndependentComputationAndVerifiesAfterParsing) {
  const Key key;
  mavlink_message_t m{};
  // A ground station (type 6), no autopilot (8), active (4).
  mavlink_msg_heartbeat_pack(255, 190, 42, &m, 6, 8, 0, 0, 4);
  ASSERT_TRUE(mavlink_sign_message(&m, key.bytes, 7, 0x0123456789ABULL));
  EXPECT_EQ(wire(m), kSignedHeartbeat);

  const mavlink_message_t received = parse(kSignedHeartbeat);
  EXPECT_TRUE(mavlink_signature_matches(&received, key.bytes));
  EXPECT_EQ(mavlink_signature_link_id(&received), 7);
  EXPECT_EQ(mavlink_signature_timestamp(&received), 0x0123456789ABULL);
}

TEST(Signing, AnyChangeToKeyBlockOrFlagBreaksTheSignature) {
  const Key key;
  const mavlink_message_t good = parse(kSignedHeartbeat);
  struct Case {
    const char* what;
    void (*spoil)(mavlink_message_t&, Key&);
  };
  // The entries index the 13-byte signature block: link id at 0, timestamp from 1, and the hash
  // part ending at 12. Each lambda captures nothing, so that it converts to the plain function
  // pointer in Case.
  const Case cases[] = {
      {"other key", [](mavlink_message_t&, Key& k) { k.bytes[31] ^= 1; }},
      {"link id", [](mavlink_message_t& m, Key&) { m.signature[0] ^= 1; }},
      {"timestamp", [](mavlink_message_t& m, Key&) { m.signature[1] ^= 1; }},
      {"signature byte", [](mavlink_message_t& m, Key&) { m.signature[12] ^= 0x80; }},
      {"sequence", [](mavlink_message_t& m, Key&) { m.seq ^= 1; }},
      {"payload",
       [](mavlink_message_t& m, Key&) {
         // Byte 4 is the type field, which follows the four-byte custom_mode on the wire; 6
         // becomes 7.
         _MAV_PAYLOAD_NON_CONST(&m)[4] ^= 1;
       }},
      {"unsigned flag", [](mavlink_message_t& m, Key&) { m.incompat_flags = 0; }},
      {"MAVLink 1", [](mavlink_message_t& m, Key&) { m.magic = MAVLINK_STX_MAVLINK1; }},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that one change at a time is tested.
    mavlink_message_t m = good;
    Key k = key;
    c.spoil(m, k);
    EXPECT_FALSE(mavlink_signature_matches(&m, k.bytes)) << c.what;
  }
}

TEST(Signing, OnlyKnownMavlink2FramesCanBeSigned) {
  const Key key;
  mavlink_message_t v1{};
  mavlink_msg_heartbeat_pack(1, 1, 0, &v1, 1, 2, 0, 0, 4);
  v1.magic = MAVLINK_STX_MAVLINK1;
  const mavlink_message_t before = v1;
  EXPECT_FALSE(mavlink_sign_message(&v1, key.bytes, 0, 1));
  // A refused call must leave the whole message as it was, not just return false.
  EXPECT_EQ(std::memcmp(&before, &v1, sizeof v1), 0);

  mavlink_message_t unknown{};
  mavlink_msg_heartbeat_pack(1, 1, 0, &unknown, 1, 2, 0, 0, 4);
  // Without an entry for this id there is no CRC seed, so no valid checksum could go into the
  // signature.
  unknown.msgid = 0xFFFFFF;
  EXPECT_FALSE(mavlink_sign_message(&unknown, key.bytes, 0, 1));
  EXPECT_EQ(unknown.incompat_flags, 0);
}
