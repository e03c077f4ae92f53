// Frame record <-> MavlinkMessage.
#include <gtest/gtest.h>

#include "mavlink_transport/frame_conversion.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::frameToMessage;
using mavlink_transport::messageToFrame;
using mavlink_transport::msg::MavlinkMessage;

TEST(FrameConversion, MavlinkOneHeartbeatBecomesAMessageWithItsOwnHeader) {
  mavlink_message_t v1{};
  v1.msgid = 0;
  mavlink_heartbeat_t hb{};
  hb.type = 6;
  hb.mavlink_version = 3;
  std::memcpy(v1.payload64, &hb, sizeof hb);
  mavlink_finalize_message_v1(&v1, 255, 190, 4, 9, 50);
  const auto parsed = parseAll(wire(v1));
  ASSERT_EQ(parsed.size(), 1u);
  MavlinkMessage m;
  frameToMessage(parsed[0], m);
  EXPECT_EQ(m.magic, 0xFE);
  EXPECT_EQ(m.len, 9);
  EXPECT_EQ(m.incompat_flags, 0);
  EXPECT_EQ(m.compat_flags, 0);
  EXPECT_EQ(m.msgid, 0u);
  EXPECT_EQ(m.sysid, 255);
  EXPECT_EQ(m.checksum, parsed[0].checksum);
}

TEST(FrameConversion, RoundTripKeepsEveryByteAndDropsTheTopIdByte) {
  mavlink_message_t f{};
  mavlink_msg_command_long_pack(255, 190, 17, &f, 1, 154, 511, 0, 65100, 1e6f, 0, 0, 0, 0, 0);
  f.incompat_flags = MAVLINK_IFLAG_SIGNED;
  for (int i = 0; i < MAVLINK_SIGNATURE_BLOCK_LEN; ++i) {
    f.signature[i] = static_cast<uint8_t>(0xA0 + i);
  }
  MavlinkMessage m;
  frameToMessage(f, m);
  mavlink_message_t back = messageToFrame(m);
  EXPECT_EQ(wire(back), wire(f));
  EXPECT_EQ(std::memcmp(back.payload64, f.payload64, sizeof f.payload64), 0);

  m.msgid = 0x01000004;
  EXPECT_EQ(messageToFrame(m).msgid, 4u);
}
