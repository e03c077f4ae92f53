#include <gtest/gtest.h>

#include <vector>

#include "core_network_tourelle/KalvoLogicalPayload.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Mode = DevicePayloadMode;

TEST(LogicalPayload, DecodesWellFormedPayloads) {
  KalvoLogicalPayloadCodec codec;
  struct Case {
    Bytes payload;
    Mode mode;
    std::vector<Bytes> blocs;
  };
  const Case cases[] = {
      {{0x02, 0x10, 0x41}, Mode::Standard, {{0x10, 0x41}}},
      {{0x00, 0x02, 0x10, 0x41}, Mode::Standard, {{0x10, 0x41}}},
      {{0x00}, Mode::Standard, {}},
      {{}, Mode::Standard, {}},
      {{0x02, 0x10, 0x41, 0x03, 0x81, 0x01, 0x02},
       Mode::Standard,
       {{0x10, 0x41}, {0x81, 0x01, 0x02}}},
      {{0x02, 0x00, 0x10, 0x41}, Mode::Extended, {{0x10, 0x41}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec.decode(c.payload, c.mode), c.blocs);
  }
}

TEST(LogicalPayload, ReportsMalformedPayloads) {
  KalvoLogicalPayloadCodec codec;
  struct Case {
    Bytes payload;
    Mode mode;
    const char* reason;
    size_t offset;
    Bytes bytes;
  };
  const Case cases[] = {
      {{0x01, 0x10}, Mode::Standard, "length_too_short", 0, {0x01}},
      {{0x03, 0x10, 0x41}, Mode::Standard, "length_exceeds_buffer", 0, {0x03, 0x10, 0x41}},
      {{0x02, 0x10, 0x41, 0x05}, Mode::Standard, "length_exceeds_buffer", 3, {0x05}},
      {{0x02}, Mode::Extended, "missing_length", 0, {0x02}},
      // A leading zero is not padding in extended mode: 00 02 reads as length 512.
      {{0x00, 0x02, 0x10, 0x41},
       Mode::Extended,
       "length_exceeds_buffer",
       0,
       {0x00, 0x02, 0x10, 0x41}},
      {{0x00, 0x01, 0x10}, Mode::Standard, "length_too_short", 1, {0x01}},
  };
  for (const auto& c : cases) {
    try {
      codec.decode(c.payload, c.mode);
      ADD_FAILURE() << "no error for " << c.reason;
    } catch (const KalvoLogicalPayloadDecodeError& e) {
      EXPECT_EQ(e.reason, c.reason);
      EXPECT_STREQ(e.what(), c.reason);
      EXPECT_EQ(e.offset, c.offset);
      EXPECT_EQ(e.bytes, c.bytes);
    }
  }
}

TEST(LogicalPayload, EncodeRefusesWhatCannotFormOnePayload) {
  KalvoLogicalPayloadCodec codec;
  EXPECT_TRUE(codec.encode({}, Mode::Standard).empty());
  EXPECT_TRUE(codec.encode({{0x10}}, Mode::Standard).empty());
  EXPECT_TRUE(codec.encode({Bytes(254, 1)}, Mode::Standard).empty());
  EXPECT_EQ(codec.encode({Bytes(253, 1)}, Mode::Standard).size(), 254u);
  EXPECT_TRUE(codec.encode({Bytes(200, 1), Bytes(60, 1)}, Mode::Standard).empty());
  const Bytes ext = codec.encode({Bytes(300, 7)}, Mode::Extended);
  ASSERT_EQ(ext.size(), 302u);
  EXPECT_EQ(ext[0], 0x2C);
  EXPECT_EQ(ext[1], 0x01);
  EXPECT_EQ(codec.decode(ext, Mode::Extended), std::vector<Bytes>{Bytes(300, 7)});
}

TEST(LogicalPayload, BatcherFillsPayloadsInOrder) {
  KalvoLogicalPayloadCodec codec;
  std::vector<Bytes> blocs;
  for (int i = 0; i < 300; ++i) blocs.push_back({0x10, static_cast<uint8_t>(i), 0x00});
  KalvoLogicalPayloadBatcher::Stats stats;
  const auto payloads = KalvoLogicalPayloadBatcher::encode(blocs, Mode::Standard, codec, &stats);
  ASSERT_EQ(payloads.size(), 5u);
  std::vector<Bytes> back;
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i < 4) {
      EXPECT_EQ(payloads[i].size(), 252u);
    }
    const auto part = codec.decode(payloads[i], Mode::Standard);
    back.insert(back.end(), part.begin(), part.end());
  }
  EXPECT_EQ(back, blocs);
  EXPECT_EQ(stats.malformed, 0u);
  EXPECT_EQ(stats.oversized, 0u);
}

TEST(LogicalPayload, BatcherDropsAndCountsBadBlocs) {
  KalvoLogicalPayloadCodec codec;
  const Bytes a = {0x10, 0x01};
  const Bytes b = {0x10, 0x02};
  KalvoLogicalPayloadBatcher::Stats stats;
  const auto payloads = KalvoLogicalPayloadBatcher::encode({a, Bytes(300, 1), {0x99}, b},
                                                           Mode::Standard, codec, &stats);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(codec.decode(payloads[0], Mode::Standard), std::vector<Bytes>{a});
  EXPECT_EQ(codec.decode(payloads[1], Mode::Standard), std::vector<Bytes>{b});
  EXPECT_EQ(stats.oversized, 1u);
  EXPECT_EQ(stats.malformed, 1u);
  // A null stats pointer is allowed.
  EXPECT_EQ(KalvoLogicalPayloadBatcher::encode({a}, Mode::Standard, codec, nullptr).size(), 1u);
}

}  // namespace
