// The message-entry table against the numbers the deployed peers use.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "frame_builder.h"
#include "mavlink/mavlink_codec.h"

namespace {

// Checks the message-entry table, the lookup by id and the CRC function against numbers written
// out by hand. The published ranges and the dialect rows together define the exact set of ids,
// while the row lists give the CRC extra, lengths and target offsets expected of particular
// entries. Some tests walk a copy of the table and others query the lookup, so stored order and
// search are both covered. Adding a message to the table means changing these lists and the fixed
// totals with it.
struct DialectRow {
  uint32_t id;
  uint8_t crcExtra;
  uint8_t length;
};

// The payload dialect as the ground stations and the MAVLink manager know it.
const DialectRow kDialect[] = {
    {64000, 75, 49},  {64001, 19, 34},  {64002, 33, 34},  {64003, 63, 128}, {64004, 100, 237},
    {64005, 188, 13}, {64006, 122, 21}, {64007, 10, 201}, {64008, 227, 10}, {64100, 164, 10},
    {64101, 196, 14}, {64150, 181, 14}, {65000, 231, 5},  {65001, 181, 33}, {65002, 175, 224},
    {65003, 230, 1},  {65004, 120, 21}, {65020, 7, 236},  {65021, 43, 236}, {65100, 134, 17},
    {65101, 202, 13}, {65102, 147, 8},  {65103, 141, 32}, {65104, 5, 32},   {65105, 39, 32},
    {65106, 139, 9},  {65107, 88, 8},   {65108, 53, 24},  {65109, 31, 12},  {65110, 92, 4},
    {65200, 121, 15}, {65201, 30, 12},  {65202, 152, 12}, {65203, 60, 17},  {65204, 154, 16},
    {65205, 110, 12}, {65206, 91, 16},  {65400, 67, 13},  {65401, 95, 5},   {65402, 44, 13},
    {65500, 35, 13},  {65501, 195, 5},  {65502, 9, 8},    {65503, 8, 13},   {65600, 154, 4},
    {65601, 134, 4},  {65700, 233, 6},  {65800, 198, 4},  {65801, 191, 6},  {65802, 9, 8},
};

// Published ids the table holds: every id of each range.
const std::pair<uint32_t, uint32_t> kPublishedRanges[] = {
    {0, 2},         {4, 8},         {11, 11},      {20, 51},   {54, 55},     {61, 67},
    {69, 70},       {73, 77},       {80, 87},      {89, 93},   {100, 144},   {146, 149},
    {162, 162},     {192, 192},     {225, 225},    {230, 235}, {241, 254},   {256, 271},
    {275, 277},     {280, 288},     {290, 291},    {295, 295}, {299, 301},   {310, 311},
    {320, 324},     {330, 336},     {339, 340},    {345, 345}, {350, 350},   {360, 361},
    {370, 373},     {375, 375},     {380, 380},    {385, 388}, {390, 390},   {395, 397},
    {400, 401},     {410, 413},     {435, 437},    {440, 440}, {9000, 9000}, {9005, 9005},
    {12900, 12905}, {12915, 12915}, {12918, 12920}};

// minLen leaves out extension fields and maxLen includes them: COMMAND_ACK is 3 bytes without and
// 10 with them. Flag bit 1 marks a target system field and bit 2 a target component field; an
// offset is 0 here when its bit is clear.
struct PublishedRow {
  uint32_t id;
  uint8_t crcExtra, minLen, maxLen, flags, targetSystemOfs, targetComponentOfs;
};

// Well-known published values every MAVLink peer agrees on.
const PublishedRow kWellKnown[] = {
    {0, 50, 9, 9, 0, 0, 0},        // HEARTBEAT
    {1, 124, 31, 43, 0, 0, 0},     // SYS_STATUS
    {30, 39, 28, 28, 0, 0, 0},     // ATTITUDE
    {33, 104, 28, 28, 0, 0, 0},    // GLOBAL_POSITION_INT
    {65, 118, 42, 42, 0, 0, 0},    // RC_CHANNELS
    {69, 243, 11, 30, 1, 10, 0},   // MANUAL_CONTROL: its "target" field is the target system
    {75, 158, 35, 35, 3, 30, 31},  // COMMAND_INT
    {76, 152, 33, 33, 3, 30, 31},  // COMMAND_LONG
    {77, 143, 3, 10, 3, 8, 9},     // COMMAND_ACK
    {253, 83, 51, 54, 0, 0, 0},    // STATUSTEXT
};

// The two pointers select the iterator-range constructor, so this returns a copy. Its element
// addresses differ from those the lookup returns, which is why pointer comparisons must use
// mavlink_message_entries().
std::vector<mavlink_msg_entry_t> table() {
  return {mavlink_message_entries(), mavlink_message_entries() + mavlink_message_entry_count()};
}

}  // namespace

TEST(MavlinkEntryTable, HoldsThePublishedIdsAndTheDialectSortedByIdAndNothingElse) {
  std::set<uint32_t> expected;
  for (auto [lo, hi] : kPublishedRanges) {
    // Both ends are included: {0, 2} adds three ids and {11, 11} adds one.
    for (uint32_t id = lo; id <= hi; ++id) {
      expected.insert(id);
    }
  }
  // Checks the list itself first, so an overlapping or mistyped range that changes the count fails
  // here and not as a table mismatch.
  ASSERT_EQ(expected.size(), 232u);
  for (const DialectRow& d : kDialect) {
    expected.insert(d.id);
  }
  const auto rows = table();
  // 232 published ids plus 50 dialect rows. The size is taken from the rows because the set below
  // would hide duplicates.
  ASSERT_EQ(rows.size(), 282u);
  std::set<uint32_t> actual;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a repeated id fails just like one out of order.
      EXPECT_LT(rows[i - 1].msgid, rows[i].msgid);
    }
    actual.insert(rows[i].msgid);
  }
  EXPECT_EQ(actual, expected);
}

TEST(MavlinkEntryTable, DialectRowsMatchTheDeployedNumbers) {
  for (const DialectRow& d : kDialect) {
    const mavlink_msg_entry_t* e = mavlink_get_msg_entry(d.id);
    // ASSERT leaves the test here on a missing entry; the next lines dereference e.
    ASSERT_NE(e, nullptr) << d.id;
    EXPECT_EQ(e->crc_extra, d.crcExtra) << d.id;
    // Minimum and maximum are both held to the one listed length, so dialect entries have no
    // optional tail.
    EXPECT_EQ(e->min_msg_len, d.length) << d.id;
    EXPECT_EQ(e->max_msg_len, d.length) << d.id;
    EXPECT_EQ(e->flags, 0) << d.id;
    EXPECT_EQ(e->target_system_ofs, 0) << d.id;
    EXPECT_EQ(e->target_component_ofs, 0) << d.id;
  }
}

TEST(MavlinkEntryTable, PublishedRowsCarryThePublishedValues) {
  for (const PublishedRow& w : kWellKnown) {
    const mavlink_msg_entry_t* e = mavlink_get_msg_entry(w.id);
    ASSERT_NE(e, nullptr) << w.id;
    EXPECT_EQ(e->crc_extra, w.crcExtra) << w.id;
    EXPECT_EQ(e->min_msg_len, w.minLen) << w.id;
    EXPECT_EQ(e->max_msg_len, w.maxLen) << w.id;
    EXPECT_EQ(e->flags, w.flags) << w.id;
    EXPECT_EQ(e->target_system_ofs, w.targetSystemOfs) << w.id;
    EXPECT_EQ(e->target_component_ofs, w.targetComponentOfs) << w.id;
  }
  int both = 0, systemOnly = 0;
  for (const mavlink_msg_entry_t& e : table()) {
    // Dialect ids start at 64000 and are covered by their own test; the two totals below count
    // published messages.
    if (e.msgid >= 64000) {
      continue;
    }
    // Flags 3 means both target fields are present, 1 means the system alone.
    both += e.flags == 3;
    systemOnly += e.flags == 1;
    EXPECT_LE(e.min_msg_len, e.max_msg_len) << e.msgid;
  }
  EXPECT_EQ(both, 67);
  EXPECT_EQ(systemOnly, 5);
}

TEST(MavlinkEntryTable, LookupMissesUnknownIds) {
  // Covers gaps between published ranges (3, 296, 376), an id far from any range, both neighbours
  // of the dialect block (63999 and 65803) and the largest 24-bit id.
  for (uint32_t id : {3u, 296u, 376u, 50000u, 63999u, 65803u, 0xFFFFFFu}) {
    EXPECT_EQ(mavlink_get_msg_entry(id), nullptr) << id;
  }
  for (const mavlink_msg_entry_t& e : table()) {
    // Compares addresses with a linear search, so the lookup must return the row inside the table
    // itself, for the first and last rows too.
    EXPECT_EQ(mavlink_get_msg_entry(e.msgid),
              &*std::find_if(mavlink_message_entries(),
                             mavlink_message_entries() + mavlink_message_entry_count(),
                             [&](const mavlink_msg_entry_t& x) { return x.msgid == e.msgid; }));
  }
}

TEST(MavlinkCrc, MatchesTheStandardCheckValue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x6F91 is the usual check value of CRC-16/MCRF4XX over the ASCII digits 1 to 9. Holding
  // referenceCrc to it as well gives the hand-built frames of the other tests a CRC with its own
  // proof.
  EXPECT_EQ(mavlink_crc_calculate(check, sizeof check), 0x6F91);
  EXPECT_EQ(mavlink_test::referenceCrc({check, check + sizeof check}), 0x6F91);
}
