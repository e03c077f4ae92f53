// ST 0601 items and packets: published example packets decoded and rebuilt byte for byte, the
// single-item examples, edge encodings and the builder's mandatory items.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tagweave/tagweave.hpp"
#include "test_util.hpp"
#include "vector_tables.hpp"
#include "vectors.hpp"

using namespace tagweave;
using testutil::fromHex;
using testutil::hex;

namespace {

// Checks the item codec, the packet builder and the decoder against each other and against
// published bytes. Most tests fill a CompositeBuilder, call as_packet and then either split the
// bytes into raw items or run KlvDecoder over them; the example packets go the other way and are
// decoded first. Item lookups go through the KLVRegistry singleton, so the fixture registers its
// groups before the first test runs, ST 0903 included because item 74 nests a VMTI set. rebuild
// joins both directions: it decodes a packet, feeds the values back through a builder and returns
// bytes that should equal its input.
struct St0601 : ::testing::Test {
  static void SetUpTestSuite() {
    misb::st0601::register_st0601(KLVRegistry::instance());
    misb::st0903::register_st0903(KLVRegistry::instance());
  }
  // The lookup result is dereferenced unchecked, so the tag has to be a registered one.
  const KlvItemSpec& spec(int tag) { return *KLVRegistry::instance().find(kGroupSt0601, tag); }

  // Rebuilds a packet from its decoded values: numbers through add_numeric, texts through
  // add_string, everything else as its raw bytes.
  std::vector<std::uint8_t> rebuild(const std::vector<std::uint8_t>& packet) {
    const DecodeResult decoded = KlvDecoder().decodePacket(packet);
    EXPECT_TRUE(decoded.ok()) << toString(decoded.status);
    stanag::CompositeBuilder builder;
    // Walks the raw items rather than decoded.fields: the raw list keeps the wire order, the
    // length of each value and the framing items, and the byte comparison depends on all three.
    for (const auto& item : testutil::packetItems(packet)) {
      // as_packet computes and appends the checksum itself, and add_numeric throws on that key.
      if (item.tag == 1) continue;
      const KlvItemSpec& s = spec(static_cast<int>(item.tag));
      // The version sits in decoded.version, not among the fields, so it is handed over
      // separately. Without this the builder would write its own 0x11 (17), and a version 13
      // packet would no longer match.
      if (item.tag == 65) {
        builder.add_numeric(s.key(), static_cast<double>(*decoded.version));
        continue;
      }
      const KlvValue* value = decoded.fields.find(s.name);
      // Branch order matters: the IMAPB length exception has to come before the general number
      // branch, which would encode at the default length. Nested sets and byte items are neither
      // text nor numbers, so they reach the last branch and are copied verbatim.
      if (s.format == KlvFormat::Text) {
        builder.add_string(s.key(), value->text);
      } else if (s.format == KlvFormat::Imapb && item.value.size() != s.length) {
        // IMAPB at a length other than the builder's default: encode it at the packet's length.
        std::vector<std::uint8_t> bytes;
        codec::appendImapb(bytes, value->toDouble(), s.min, s.max, item.value.size());
        builder.add_bytes(s.key(), bytes);
      } else if (value != nullptr && value->isNumber()) {
        builder.add_numeric(s.key(), value->toDouble());
      } else {
        builder.add_bytes(s.key(), item.value);
      }
    }
    return builder.as_packet(true);
  }
};

// Relative tolerance with an absolute floor: below magnitude 1 the allowance stays at 1e-9, while
// for 60.18 it grows to about 6e-8. A NaN on either side compares false and so counts as not
// close.
bool closeTo(double actual, double expected) {
  return std::fabs(actual - expected) <= 1e-9 * std::max(1.0, std::fabs(expected));
}

}  // namespace

TEST_F(St0601, FullExamplePacketDecodesToPublishedValues) {
  const auto packet = fromHex(vectors::kPacketB);
  ASSERT_EQ(packet.size(), 978u);
  const DecodeResult result = KlvDecoder().decodePacket(packet);
  ASSERT_EQ(result.status, DecodeStatus::Ok) << toString(result.status);
  EXPECT_EQ(result.storedChecksum, 0xDE18);
  EXPECT_EQ(result.version, 13u);
  EXPECT_TRUE(result.problems.empty());
  for (const auto& item : vectors::kPacketBItems) {
    const char* name = spec(item.tag).name;
    const KlvValue* value = result.fields.find(name);
    ASSERT_NE(value, nullptr) << name;
    // A row holds either a text or a number written as a string; a null text pointer selects the
    // number.
    if (item.text != nullptr) {
      EXPECT_EQ(value->text, item.text) << name;
    } else {
      ASSERT_TRUE(value->isNumber()) << name;
      EXPECT_TRUE(closeTo(value->toDouble(), std::strtod(item.number, nullptr)))
          << name << ": " << value->toDouble() << " vs " << item.number;
    }
  }
  // The checksum and version are framing, not members; item 74 is an (empty) nested set.
  EXPECT_FALSE(result.fields.contains("CHECKSUM"));
  EXPECT_FALSE(result.fields.contains("UAS_DATALINK_LS_VERSION_NUMBER"));
  EXPECT_EQ(result.fields.find("VMTI_LOCAL_SET")->type, KlvValue::Type::Object);
  EXPECT_EQ(result.fields.find("UNIX_TIMESTAMP")->type, KlvValue::Type::Integer);
}

// Goes through decoded values, so a rounding error in either direction shows up as a changed byte.
// Comparing hex strings instead of vectors makes a failure readable.
TEST_F(St0601, ExamplePacketsRebuildByteForByteFromTheirDecodedValues) {
  for (const char* vector : {vectors::kPacketB, vectors::kPacketC1}) {
    const auto packet = fromHex(vector);
    EXPECT_EQ(hex(rebuild(packet)), hex(packet));
  }
}

TEST_F(St0601, DynamicOnlySampleDecodes) {
  const DecodeResult result = KlvDecoder().decodePacket(fromHex(vectors::kPacketC1));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.storedChecksum, 0xC850);
  EXPECT_EQ(result.fields.find("UNIX_TIMESTAMP")->integer, 1231798102000000);
  EXPECT_DOUBLE_EQ(result.fields.find("SENSOR_RELATIVE_ROLL_ANGLE")->number, 0.0);
  EXPECT_TRUE(closeTo(result.fields.find("SENSOR_LATITUDE")->number, 60.176822966978335));
  EXPECT_EQ(result.version, 6u);
}

TEST_F(St0601, SingleItemExamplesEncodeToPublishedBytes) {
  for (const auto& example : vectors::kSingleItems) {
    stanag::CompositeBuilder builder;
    builder.add_numeric(spec(example.tag).key(), example.value);
    // The builder puts a time stamp in front even when none was added, so the example normally
    // sits at index 1; for tag 2 the example is that leading item.
    const auto items = testutil::packetItems(builder.as_packet(true));
    // Time stamp first; the example item follows unless it is the time stamp itself.
    const auto& item = example.tag == 2 ? items.at(0) : items.at(1);
    std::vector<std::uint8_t> whole;
    // packetItems yields tag and value apart, whereas itemHex covers the whole item, so tag and
    // length are encoded again in front of the value.
    codec::appendBerOid(whole, item.tag);
    codec::appendBerLength(whole, item.value.size());
    whole.insert(whole.end(), item.value.begin(), item.value.end());
    EXPECT_EQ(hex(whole), example.itemHex) << "tag " << example.tag << " value " << example.value;
  }
}

// Worked cases: heading 180 scales to 180/360 * 65535 = 32767.5 and rounds away from zero to
// 0x8000; heading -90 wraps to 270 and gives 0xBFFF. Pitch 35 lies outside its ±20 range and
// becomes the reserved code 0x8000, as NaN does, while altitude 25000 has no such code and clamps
// to 0xFFFF. Item 117 is IMAPB with 4096 steps per unit from -1000, so 1.0 gives 4096 * 1001 =
// 0x3E9000.
TEST_F(St0601, EdgeValuesUseReservedCodesClampsWrapsAndRoundHalfAway) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int tag;
    double value;
    const char* bytes;
  } cases[] = {
      {5, 0, "0000"},         {5, 180, "8000"},      {5, 359.999, "FFFF"},   {5, 360, "FFFF"},
      {5, -90, "BFFF"},       {6, 20, "7FFF"},       {6, -20, "8001"},       {6, 0, "0000"},
      {6, 35, "8000"},        {6, nan, "8000"},      {7, -50, "8001"},       {7, 60, "8000"},
      {13, 90, "7FFFFFFF"},   {13, -90, "80000001"}, {23, 95, "80000000"},   {14, -180, "80000001"},
      {15, -900, "0000"},     {15, 0, "0B94"},       {15, 19000, "FFFF"},    {15, 25000, "FFFF"},
      {15, -2000, "0000"},    {16, 30, "2AAB"},      {17, 16.875, "1800"},   {18, -30, "EAAAAAAA"},
      {18, 330, "EAAAAAAA"},  {19, -90, "C0000000"}, {21, 1000, "000D1B71"}, {51, -2.5, "FE39"},
      {79, -327, "8001"},     {90, 35, "31C71C71"},  {91, -10, "F1C71C72"},  {117, 1.0, "3E9000"},
      {117, -45.5, "3BA800"}, {118, 0, "3E8000"},    {117, 2000, "E10000"},  {47, 17, "11"},
      {62, 1743, "06CF"},     {124, 3, "03"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(codec::appendNumericValue(out, spec(c.tag), c.value)) << c.tag;
    EXPECT_EQ(hex(out), c.bytes) << "tag " << c.tag << " value " << c.value;
  }
}

// Four of the six values fit neither the item nor a reserved code: NaN altitude, 70000 in 16 bits,
// a negative unsigned speed and an infinite angle. add_numeric does not throw for them; it skips
// the item and records its key in omitted(), in call order.
TEST_F(St0601, UnrepresentableValuesWithoutErrorCodeAreLeftOutAndReported) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 1.0e15);
  builder.add_numeric(misb::st0601::SENSOR_TRUE_ALTITUDE, std::nan(""));
  builder.add_numeric(misb::st0601::LASER_PRF_CODE, 70000);  // uint16 on the wire
  builder.add_numeric(misb::st0601::PLATFORM_GROUND_SPEED, -1);
  builder.add_numeric(misb::st0601::PLATFORM_HEADING_ANGLE,
                      std::numeric_limits<double>::infinity());  // no direction
  builder.add_numeric(misb::st0601::SENSOR_FOV_NAME, 2);
  ASSERT_EQ(builder.omitted().size(), 4u);
  EXPECT_EQ(builder.omitted()[0], misb::st0601::SENSOR_TRUE_ALTITUDE);
  const DecodeResult result = KlvDecoder().decodePacket(builder.as_packet(true));
  ASSERT_TRUE(result.ok());
  // The time stamp and the field-of-view name are what remains.
  ASSERT_EQ(result.fields.members.size(), 2u);
  EXPECT_EQ(result.fields.members[1].first, "SENSOR_FOV_NAME");
}

// The counterpart of the omitted items: latitude 95 and a NaN rate do have a reserved code, so the
// items are sent and the fields exist after decoding, holding NaN.
TEST_F(St0601, ReservedValuesDecodeAsNan) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 0);
  builder.add_numeric(misb::st0601::FRAME_CENTER_LATITUDE, 95);
  builder.add_numeric(misb::st0601::SENSOR_AZIMUTH_RATE, std::nan(""));
  const DecodeResult result = KlvDecoder().decodePacket(builder.as_packet(true));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(std::isnan(result.fields.find("FRAME_CENTER_LATITUDE")->number));
  EXPECT_TRUE(std::isnan(result.fields.find("SENSOR_AZIMUTH_RATE")->number));
}

// Only the time stamp, version and checksum have fixed places; the other items keep the order in
// which they were added, here 16 before 10.
TEST_F(St0601, PacketCarriesTimestampFirstVersionAndChecksumLast) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::SENSOR_HORIZONTAL_FOV, 30);
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 1224807209913000.0);  // added late
  builder.add_string(misb::st0601::PLATFORM_DESIGNATION, "MQ1-B");
  const auto packet = builder.as_packet(true);
  const auto items = testutil::packetItems(packet);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].tag, 2u);
  EXPECT_EQ(hex(items[0].value), "000459F4A6AA4AA8");
  EXPECT_EQ(items[1].tag, 16u);
  EXPECT_EQ(items[2].tag, 10u);
  EXPECT_EQ(items[3].tag, 65u);
  EXPECT_EQ(hex(items[3].value), "11");  // ST 0601.17
  EXPECT_EQ(items[4].tag, 1u);
  // The sum runs over everything except its own two bytes, so it includes the checksum item's tag
  // and length. It is stored high byte first.
  EXPECT_EQ(codec::runningSum16(packet.data(), packet.size() - 2),
            (packet[packet.size() - 2] << 8) | packet.back());
  // Without the universal key: the items only, for nesting.
  const auto bare = builder.as_packet(false);
  // Strips the 16-byte key and one length byte in front, and the four-byte checksum item (tag,
  // length, two bytes) behind. One length byte is enough because the items total 28 bytes, under
  // the 128 where BER needs the long form.
  EXPECT_EQ(hex(bare), hex(std::vector<std::uint8_t>(packet.begin() + 17, packet.end() - 4)));
}

TEST_F(St0601, MissingTimestampIsTakenFromTheSystemClock) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::SENSOR_LATITUDE, 45.0);
  // Read before as_packet so that it is a true lower bound. The upper bound leaves one minute, in
  // microseconds, for a slow run.
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const DecodeResult result = KlvDecoder().decodePacket(builder.as_packet(true));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.fields.members.front().first, "UNIX_TIMESTAMP");
  EXPECT_GE(result.fields.members.front().second.integer, before);
  EXPECT_LT(result.fields.members.front().second.integer, before + 60'000'000);
}

TEST_F(St0601, LongTextsAreCutToTheItemLimit) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 0);
  builder.add_string(misb::st0601::IMAGE_SOURCE_SENSOR, std::string(300, 'x'));
  const DecodeResult result = KlvDecoder().decodePacket(builder.as_packet(true));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.fields.find("IMAGE_SOURCE_SENSOR")->text, std::string(127, 'x'));
}

// Covers a wrong value kind, the checksum key, a foreign group and an unknown tag. Unlike a value
// out of range, which is skipped and reported, a wrong key is a programming error and throws at
// once.
TEST_F(St0601, MisuseOfKeysThrows) {
  stanag::CompositeBuilder builder;
  EXPECT_THROW(builder.add_numeric(misb::st0601::PLATFORM_DESIGNATION, 1), std::invalid_argument);
  EXPECT_THROW(builder.add_string(misb::st0601::SENSOR_LATITUDE, "x"), std::invalid_argument);
  EXPECT_THROW(builder.add_numeric(misb::st0601::CHECKSUM, 1), std::invalid_argument);
  EXPECT_THROW(builder.add_numeric(misb::st0903::VMTI_FRAME_WIDTH, 1), std::invalid_argument);
  EXPECT_THROW(builder.add_numeric(tagweave::makeKey(0x01, 200), 1), std::invalid_argument);
  KLVSet notVmti(false, kGroupVTarget);
  EXPECT_THROW(builder.add_dataset(misb::st0601::VMTI_LOCAL_SET, notVmti), std::invalid_argument);
  EXPECT_THROW(KLVLeaf(misb::st0903::VMTI_SYSTEM_NAME, 1.0), std::invalid_argument);
}

TEST_F(St0601, RegistryKnowsEveryItemByKeyAndName) {
  KLVRegistry& registry = KLVRegistry::instance();
  for (int tag = 1; tag <= 143; ++tag) {
    const KlvItemSpec* s = registry.find(tagweave::makeKey(kGroupSt0601, tag));
    ASSERT_NE(s, nullptr) << tag;
    // Comparing pointers shows that both lookups reach the same entry, which also means no two
    // items of the group can share a name.
    EXPECT_EQ(registry.findByName(kGroupSt0601, s->name), s);
  }
  EXPECT_EQ(keyTag(misb::st0601::CORNER_LON_PT4_FULL), 89u);
  EXPECT_EQ(keyGroup(misb::st0903::VTARGET_CENTROID), kGroupVTarget);
  // Two names for one key: a value added under either is the same item on the wire.
  EXPECT_EQ(misb::st0903::ALGORITHM_CONFIDENCE, misb::st0903::ALGORITHM_NFRAMES);
  EXPECT_EQ(registry.find(tagweave::makeKey(kGroupSt0601, 144)), nullptr);
}

TEST_F(St0601, EveryNumericItemEncodesAnyDoubleSafely) {
  // Whatever the caller hands over, an item is either left out or written at a length its
  // decoder accepts, and decodes inside the item's range (or as the error code).
  const double inf = std::numeric_limits<double>::infinity();
  // The last two are 2^64 (the literal rounds up to it) and 2^63, each one past the largest 64-bit
  // unsigned or signed integer, where an unchecked conversion from double would be undefined.
  const double values[] = {0.0,
                           -0.0,
                           0.5,
                           -0.5,
                           1e-300,
                           123.456,
                           -123.456,
                           359.9999999,
                           1e6,
                           -1e6,
                           1e19,
                           -1e19,
                           1e300,
                           -1e300,
                           inf,
                           -inf,
                           std::nan(""),
                           18446744073709551615.0,
                           9.2233720368547758e18};
  const KLVRegistry& registry = KLVRegistry::instance();
  {
    for (std::uint8_t group : {kGroupSt0601, kGroupVmti, kGroupVTarget, kGroupAlgorithm}) {
      for (std::uint32_t tag = 1; tag < 256; ++tag) {
        const KlvItemSpec* s = registry.find(group, tag);
        if (s == nullptr || s->format == KlvFormat::Text || s->format == KlvFormat::Set ||
            s->format == KlvFormat::Raw) {
          continue;
        }
        for (double v : values) {
          std::vector<std::uint8_t> out;
          // False means the value was left out, which is an accepted outcome; whatever was written
          // has to decode.
          if (!codec::appendNumericValue(out, *s, v)) continue;
          const auto decoded = codec::decodeScalarValue(*s, out.data(), out.size());
          ASSERT_TRUE(decoded) << s->name << " " << v;
          const double d = decoded->toDouble();
          // Range checks apply to the scaled formats. Direct, variable-length and time stamp items
          // carry the integer itself, and a non-finite result is the error code.
          if (std::isfinite(d) && s->format != KlvFormat::UnsignedDirect &&
              s->format != KlvFormat::SignedDirect && s->format != KlvFormat::Timestamp &&
              s->format != KlvFormat::UnsignedVariable && s->format != KlvFormat::SignedVariable) {
            // Percent items decode to a fraction while min and max are in percent, so 0.87 is
            // compared as 87.
            const double scale = s->format == KlvFormat::PercentFraction ? 100.0 : 1.0;
            EXPECT_GE(d * scale, s->min - 1e-9) << s->name << " " << v;
            EXPECT_LE(d * scale, s->max + 1e-9) << s->name << " " << v;
          }
        }
      }
    }
  }
}
