/*
 * Runs the case table from round_trip_support.h against the library's own list of messages, then
 * tests the statustext and heartbeat decoders alone with awkward input. The first test needs the
 * two tables to agree both ways, so a message added to one must be added to the other.
 */
#include <gtest/gtest.h>

#include <set>

#include "round_trip_support.h"

TEST(MavlinkRoundTrip, EveryMessageOfTheTablePacksParsesAndDecodesBack) {
  ASSERT_EQ(kRoundTripCaseCount, mavlink_message_entry_count());
  std::set<uint32_t> covered;
  for (size_t i = 0; i < kRoundTripCaseCount; ++i) {
    const RoundTripCase& c = kRoundTripCases[i];
    std::string why;
    EXPECT_TRUE(c.run(why)) << c.name << " (" << c.msgid << "): " << why;
    covered.insert(c.msgid);
  }
  // Equal counts would not notice a case listed twice in place of another, so each id of the
  // library's table is looked up as well.
  for (size_t i = 0; i < mavlink_message_entry_count(); ++i) {
    EXPECT_TRUE(covered.count(mavlink_message_entries()[i].msgid));
  }
}

TEST(MavlinkRoundTrip, PackCopiesTextFieldsBoundedAndZeroPadded) {
  mavlink_message_t msg{};
  const char* longText = "this status text is much longer than the fifty characters a frame holds";
  mavlink_msg_statustext_pack(1, 1, 0, &msg, 6, longText, 0, 0);
  mavlink_statustext_t out;
  mavlink_msg_statustext_decode(&msg, &out);
  // A text that fills the field leaves no room for a NUL, so the length helper has to stop at the
  // field size, 50.
  EXPECT_EQ(mavlink_text_length(out.text, sizeof out.text), sizeof out.text);
  EXPECT_EQ(std::string(out.text, sizeof out.text), std::string(longText, 50));

  mavlink_msg_statustext_pack(1, 1, 0, &msg, 6, "short", 0, 0);
  mavlink_msg_statustext_decode(&msg, &out);
  EXPECT_EQ(mavlink_text_length(out.text, sizeof out.text), 5u);
}

TEST(MavlinkRoundTrip, DecodeNeverCopiesMoreThanTheMessageHolds) {
  // A frame record can claim any length (it may come from a ROS message); decoding a message
  // must stop at that message's own size.
  mavlink_message_t msg{};
  msg.msgid = MAVLINK_MSG_ID_HEARTBEAT;
  msg.len = 255;
  std::memset(msg.payload64, 0xAB, sizeof msg.payload64);
  struct {
    mavlink_heartbeat_t hb;
    // Lies behind hb, so a copy of the claimed 255 bytes would overwrite the 0x11 values.
    uint8_t guard[16];
  } target;
  std::memset(target.guard, 0x11, sizeof target.guard);
  mavlink_msg_heartbeat_decode(&msg, &target.hb);
  for (uint8_t g : target.guard) {
    EXPECT_EQ(g, 0x11);
  }
}
