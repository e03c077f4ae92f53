// Byte-level rules: BER lengths, BER-OID tags, the running-sum checksum and IMAPB.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tagweave/klv_codec.hpp"
#include "test_util.hpp"

using namespace tagweave;
using testutil::fromHex;
using testutil::hex;

TEST(BerLength, EncodesShortestFormAndDecodesBack) {
  const struct {
    std::uint64_t length;
    const char* bytes;
  } cases[] = {{0, "00"},     {127, "7F"},     {128, "8180"},   {210, "81D2"},
               {255, "81FF"}, {256, "820100"}, {959, "8203BF"}, {65536, "83010000"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    codec::appendBerLength(out, c.length);
    EXPECT_EQ(hex(out), c.bytes) << c.length;
    std::size_t pos = 0;
    EXPECT_EQ(codec::readBerLength({out.data(), out.size()}, pos), c.length);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(BerLength, AcceptsLongFormButRefusesIndefiniteOversizedAndCutLengths) {
  const auto nonMinimal = fromHex("8105");
  std::size_t pos = 0;
  EXPECT_EQ(codec::readBerLength({nonMinimal.data(), nonMinimal.size()}, pos), 5u);

  for (const char* bad : {"80", "89000000000000000001", "82 01", "84 00 00 00", ""}) {
    const auto bytes = fromHex(bad);
    pos = 0;
    EXPECT_FALSE(codec::readBerLength({bytes.data(), bytes.size()}, pos)) << bad;
    EXPECT_EQ(pos, 0u);
  }
}

TEST(BerOid, EncodesTagsAndIdsAsPublished) {
  const struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {{1, "01"},      {127, "7F"},    {128, "8100"},     {143, "810F"},
               {1234, "8952"}, {1001, "8769"}, {60000, "83D460"}, {0, "00"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    codec::appendBerOid(out, c.value);
    EXPECT_EQ(hex(out), c.bytes) << c.value;
    std::size_t pos = 0;
    EXPECT_EQ(codec::readBerOid({out.data(), out.size()}, pos), c.value);
  }
  std::vector<std::uint8_t> max;
  codec::appendBerOid(max, std::numeric_limits<std::uint64_t>::max());
  std::size_t pos = 0;
  EXPECT_EQ(codec::readBerOid({max.data(), max.size()}, pos),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(BerOid, RefusesUnterminatedAndOverlongValues) {
  for (const char* bad : {"81", "FFFFFFFFFFFFFFFFFF7F", "FFFFFFFFFFFFFFFFFFFF01", ""}) {
    const auto bytes = fromHex(bad);
    std::size_t pos = 0;
    EXPECT_FALSE(codec::readBerOid({bytes.data(), bytes.size()}, pos)) << bad;
  }
}

TEST(Checksum, RunningSumMatchesTheStandardsExample) {
  const auto bytes = fromHex("06 0E 2B 34 02 00 81 BB");
  EXPECT_EQ(codec::runningSum16(bytes.data(), bytes.size()), 0xB4FD);
  const auto odd = fromHex("01 02 03");  // an odd trailing byte counts as a high byte
  EXPECT_EQ(codec::runningSum16(odd.data(), odd.size()), 0x0102 + 0x0300);
}

TEST(Imapb, EncodesAndDecodesPublishedValues) {
  const struct {
    double value, min, max;
    std::size_t length;
    const char* bytes;
  } cases[] = {
      {1.0, -1000, 1000, 2, "3E90"},      {0.004150390625, -1000, 1000, 3, "3E8011"},
      {-50.0, -1000, 1000, 2, "3B60"},    {1.0, -1000, 1000, 3, "3E9000"},
      {-45.5, -1000, 1000, 3, "3BA800"},  {0.0, -1000, 1000, 3, "3E8000"},
      {12.5, 0, 180, 2, "0640"},          {30.0, 0, 180, 2, "0F00"},
      {10.0, -19.2, 19.2, 3, "3A6667"},   {12.0, -19.2, 19.2, 3, "3E6667"},
      {10000.0, -900, 19000, 2, "2A94"},  {23456.234375, -900, 40000, 3, "2F921E"},
      {13898.5, 0, 1500000, 3, "00D92A"}, {125.0, 0, 360, 2, "1F40"},
      {1.625, 0, 21000, 3, "0001A0"},     {2400.0, 1, 99999, 3, "0257C0"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    codec::appendImapb(out, c.value, c.min, c.max, c.length);
    EXPECT_EQ(hex(out), c.bytes) << c.value;
    const auto decoded = codec::decodeImapb(out.data(), out.size(), c.min, c.max);
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(*decoded, c.value, 1e-9 * std::max(1.0, std::fabs(c.value))) << c.bytes;
  }
}

TEST(Imapb, SpecialValuesForNanInfinityAndOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* bytes;
  } cases[] = {
      {nan, "D00000"}, {inf, "C80000"}, {-inf, "E80000"}, {-1000.5, "E00000"}, {1000.5, "E10000"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    codec::appendImapb(out, c.value, -1000, 1000, 3);
    EXPECT_EQ(hex(out), c.bytes);
  }
  const auto pos = fromHex("C80000"), neg = fromHex("E80000"), below = fromHex("E00000");
  EXPECT_EQ(*codec::decodeImapb(pos.data(), 3, -1000, 1000), inf);
  EXPECT_EQ(*codec::decodeImapb(neg.data(), 3, -1000, 1000), -inf);
  EXPECT_TRUE(std::isnan(*codec::decodeImapb(below.data(), 3, -1000, 1000)));
  // 80 00 alone is an ordinary value: the maximum when the range is a power of two.
  const auto top = fromHex("8000");
  EXPECT_DOUBLE_EQ(*codec::decodeImapb(top.data(), 2, 0, 256), 256.0);
  EXPECT_FALSE(codec::decodeImapb(top.data(), 0, 0, 256));
  EXPECT_FALSE(codec::decodeImapb(top.data(), 9, 0, 256));
}

TEST(Text, CutsOnCharacterBoundaryAndSanitizesInvalidUtf8) {
  std::vector<std::uint8_t> out;
  codec::appendText(out, "ab\xC3\xA9", 3);  // "abé" cut at 3 bytes must not split the é
  EXPECT_EQ(hex(out), "6162");
  const auto bad = fromHex("41 FF 42 C3");
  EXPECT_EQ(codec::sanitizeUtf8(bad.data(), bad.size()),
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");
  const auto text = fromHex("74 72 61 63 6B 65 72 3A 37");
  EXPECT_TRUE(codec::isPrintableUtf8(text.data(), text.size()));
  EXPECT_FALSE(codec::isPrintableUtf8(bad.data(), bad.size()));
}
