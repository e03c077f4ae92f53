// ST 0903 VMTI: local set, VTarget and algorithm series against the published examples, and the
// VMTI set nested in an ST 0601 packet.
#include <gtest/gtest.h>

#include <cmath>

#include "SwJsonArray.h"
#include "SwJsonObject.h"

#include "tagweave/tagweave.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

using namespace tagweave;
using testutil::fromHex;
using testutil::hex;

namespace {

// Builds VMTI local sets from KLVLeaf, KLVBytes and KLVNestedSet nodes and compares them with
// published bytes, then decodes them and checks the fields. Nodes go into a KLVSet, packs and
// algorithm sets are turned into series bytes by the encode functions, and those bytes are added
// to the VMTI set as one more item. The finished set is either encoded as a packet of its own or
// handed to a CompositeBuilder as item 74. Items are written in the order they were added, so the
// byte comparisons depend on the sequence of add calls. The fixture registers both item groups
// first, since keys are resolved through the shared registry.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::shared_ptr<KLVNode> leaf(const KlvKey& key, double value) {
  return std::make_shared<KLVLeaf>(key, value, true);
}
// The final true keeps an empty value as a tag with length zero. With false the item would vanish,
// and the published value, which contains several empty items, could not be reproduced.
std::shared_ptr<KLVNode> bytes(const KlvKey& key, const std::vector<std::uint8_t>& value) {
  return std::make_shared<KLVBytes>(key, value, true);
}

struct St0903 : ::testing::Test {
  static void SetUpTestSuite() {
    misb::st0601::register_st0601(KLVRegistry::instance());
    misb::st0903::register_st0903(KLVRegistry::instance());
  }
};

}  // namespace

TEST_F(St0903, StandalonePacketMatchesPublishedBytesAndDecodes) {
  using namespace misb::st0903;
  // The true asks for a complete packet with universal key and checksum; the nested sets below
  // pass false.
  KLVSet set(true, kGroupVmti);
  set.add(bytes(VMTI_SYSTEM_NAME, bytesOf("DSTO_ADSS_VMTI")));
  set.add(leaf(VMTI_LS_VERSION, 4));
  const auto packet = set.encode();
  EXPECT_EQ(hex(packet), hex(fromHex(vectors::kVmtiStandaloneF1)));

  const DecodeResult result = KlvDecoder().decodePacket(packet);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.vmtiPacket);
  EXPECT_EQ(result.storedChecksum, 0x9F97);
  // The checksum is reported in storedChecksum and is not a member, so two fields remain.
  ASSERT_EQ(result.fields.members.size(), 2u);
  EXPECT_EQ(result.fields.find("VMTI_SYSTEM_NAME")->text, "DSTO_ADSS_VMTI");
  EXPECT_EQ(result.fields.find("VMTI_LS_VERSION")->integer, 4);
}

TEST_F(St0903, NestedSetIsItem74WithoutKeyOrChecksum) {
  using namespace misb::st0903;
  KLVSet vmti(false, kGroupVmti);
  vmti.add(bytes(VMTI_SYSTEM_NAME, bytesOf("TesT1")));
  vmti.add(leaf(VMTI_LS_VERSION, 4));
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 0);
  builder.add_dataset(misb::st0601::VMTI_LOCAL_SET, vmti);
  const auto items = testutil::packetItems(builder.as_packet(true));
  ASSERT_EQ(items.at(1).tag, 74u);
  // Reads as tag 03, length 05, "TesT1", then tag 04, length 01, version 4. Nothing follows, so
  // the nested form has neither key nor checksum; the enclosing packet has those.
  EXPECT_EQ(hex(items[1].value), "03055465735431040104");
}

TEST_F(St0903, FullValueDecodesToPublishedValues) {
  const auto value = fromHex(vectors::kVmtiValueF3);
  std::vector<std::string> problems;
  // decodeLocalSet takes the bare value, without key or outer length, and appends anything it
  // could not read cleanly to problems.
  const KlvValue vmti = decodeLocalSet(kGroupVmti, value.data(), value.size(), &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(vmti.find("VMTI_PRECISION_TIME_STAMP")->integer, 987654321000000);
  EXPECT_EQ(vmti.find("VMTI_SYSTEM_NAME")->text, "DSTO_ADSS_VMTI");
  EXPECT_EQ(vmti.find("VMTI_LS_VERSION")->integer, 5);
  EXPECT_EQ(vmti.find("VMTI_TOTAL_TARGETS_DETECTED")->integer, 28);
  EXPECT_EQ(vmti.find("VMTI_NUM_TARGETS_REPORTED")->integer, 14);
  EXPECT_EQ(vmti.find("VMTI_FRAME_NUMBER")->integer, 78000);
  EXPECT_EQ(vmti.find("VMTI_FRAME_WIDTH")->integer, 1920);
  EXPECT_EQ(vmti.find("VMTI_FRAME_HEIGHT")->integer, 1080);
  EXPECT_EQ(vmti.find("VMTI_SOURCE_SENSOR")->text, "EO Nose");
  EXPECT_DOUBLE_EQ(vmti.find("VMTI_HORIZONTAL_FOV")->number, 12.5);
  EXPECT_DOUBLE_EQ(vmti.find("VMTI_VERTICAL_FOV")->number, 10.0);

  const KlvValue& targets = *vmti.find("VMTI_VTARGET_SERIES");
  ASSERT_EQ(targets.elements.size(), 2u);
  EXPECT_EQ(targets.elements[0].find("TARGET_ID")->integer, 1);
  EXPECT_EQ(targets.elements[0].find("VTARGET_CENTROID")->integer, 409600);
  const KlvValue& t = targets.elements[1];
  // The target id is not a tagged item in the bytes but a bare number at the start of each pack.
  // The decoder presents it as the first member so that it can be looked up like the others.
  EXPECT_EQ(t.members.front().first, "TARGET_ID");
  EXPECT_EQ(t.find("TARGET_ID")->integer, 1234);
  EXPECT_EQ(t.find("VTARGET_BBOX_BOTTOM_RIGHT_PIXEL")->integer, 409600);
  EXPECT_EQ(t.find("VTARGET_PRIORITY")->integer, 27);
  // Sent as the whole percentage 80 and decoded to a fraction.
  EXPECT_DOUBLE_EQ(t.find("VTARGET_CONFIDENCE_LEVEL")->number, 0.80);
  EXPECT_EQ(t.find("VTARGET_HISTORY")->integer, 2765);
  EXPECT_DOUBLE_EQ(t.find("VTARGET_PERCENT_TARGET_PIXELS")->number, 0.50);
  // Items carried as plain bytes decode to upper-case hex text, two digits per byte, as the FPA
  // index below does too.
  EXPECT_EQ(t.find("VTARGET_COLOR")->text, "DAA520");
  EXPECT_EQ(t.find("VTARGET_INTENSITY")->integer, 13140);
  // The encoded offsets land close to 10 and 12 but not exactly on them, hence the tolerance.
  EXPECT_NEAR(t.find("VTARGET_LOCATION_OFFSET_LAT")->number, 10.0, 1e-5);
  EXPECT_NEAR(t.find("VTARGET_LOCATION_OFFSET_LON")->number, 12.0, 1e-5);
  EXPECT_DOUBLE_EQ(t.find("VTARGET_HEIGHT")->number, 10000.0);
  EXPECT_EQ(t.find("VTARGET_CENTROID_ROW")->integer, 872);
  EXPECT_EQ(t.find("VTARGET_CENTROID_COLUMN")->integer, 1137);
  EXPECT_EQ(t.find("VTARGET_FPA_INDEX")->text, "0203");
  EXPECT_EQ(t.find("VTARGET_ALGORITHM_ID")->integer, 3);
  EXPECT_EQ(t.find("VTARGET_DETECTION_STATUS")->integer, 4);

  const KlvValue& algorithms = *vmti.find("VMTI_ALGORITHM_SERIES");
  ASSERT_EQ(algorithms.elements.size(), 1u);
  const KlvValue& a = algorithms.elements[0];
  EXPECT_EQ(a.find("ALGORITHM_ID")->integer, 9);
  EXPECT_EQ(a.find("ALGORITHM_NAME")->text, "k6_yolo_9000_tracker");
  EXPECT_EQ(a.find("ALGORITHM_VERSION")->text, "2.6a");
  EXPECT_EQ(a.find("ALGORITHM_CLASS")->text, "kalmann");
  EXPECT_EQ(a.find("ALGORITHM_NFRAMES")->integer, 10);
  EXPECT_EQ(vmti.find("VMTI_ONTOLOGY_SERIES")->text.substr(0, 6), "1E0101");  // carried as bytes
}

TEST_F(St0903, FullValueRebuildsByteForByte) {
  using namespace misb::st0903;
  // The published VMTI value, item by item in its order, from the library's own objects.
  KLVSet vmti(false, kGroupVmti);
  // Passes through a double without loss because it is below 2^53, about 9.007e15.
  vmti.add(leaf(VMTI_PRECISION_TIME_STAMP, 987654321000000.0));
  vmti.add(bytes(VMTI_SYSTEM_NAME, bytesOf("DSTO_ADSS_VMTI")));
  vmti.add(leaf(VMTI_LS_VERSION, 5));
  vmti.add(leaf(VMTI_TOTAL_TARGETS_DETECTED, 28));
  vmti.add(leaf(VMTI_NUM_TARGETS_REPORTED, 14));
  vmti.add(leaf(VMTI_FRAME_NUMBER, 78000));
  vmti.add(leaf(VMTI_FRAME_WIDTH, 1920));
  vmti.add(leaf(VMTI_FRAME_HEIGHT, 1080));
  vmti.add(bytes(VMTI_SOURCE_SENSOR, bytesOf("EO Nose")));
  vmti.add(leaf(VMTI_HORIZONTAL_FOV, 12.5));
  vmti.add(leaf(VMTI_VERTICAL_FOV, 10.0));
  // An empty item still takes two bytes on the wire, and the published value has it.
  vmti.add(bytes(VMTI_MIIS_ID, {}));

  std::vector<VTargetPack> packs(2);
  packs[0].target_id = 1;
  packs[0].set.add(leaf(VTARGET_CENTROID, 409600));
  packs[1].target_id = 1234;
  // The reference stays valid because packs already has its final size; growing the vector after
  // this line could leave t dangling.
  KLVSet& t = packs[1].set;
  t.add(leaf(VTARGET_BBOX_TOP_LEFT_PIXEL, 409600));
  t.add(leaf(VTARGET_BBOX_BOTTOM_RIGHT_PIXEL, 409600));
  t.add(leaf(VTARGET_PRIORITY, 27));
  t.add(leaf(VTARGET_CONFIDENCE_LEVEL, 0.80));
  t.add(leaf(VTARGET_HISTORY, 2765));
  t.add(leaf(VTARGET_PERCENT_TARGET_PIXELS, 0.50));
  t.add(bytes(VTARGET_COLOR, {0xDA, 0xA5, 0x20}));
  t.add(leaf(VTARGET_INTENSITY, 13140));
  t.add(leaf(VTARGET_LOCATION_OFFSET_LAT, 10.0));
  t.add(leaf(VTARGET_LOCATION_OFFSET_LON, 12.0));
  t.add(leaf(VTARGET_HEIGHT, 10000.0));
  for (const KlvKey& key :
       {VTARGET_BBOX_TOP_LEFT_LAT_OFFSET, VTARGET_BBOX_TOP_LEFT_LON_OFFSET,
        VTARGET_BBOX_BOTTOM_RIGHT_LAT_OFFSET, VTARGET_BBOX_BOTTOM_RIGHT_LON_OFFSET}) {
    t.add(leaf(key, 10.0));
  }
  t.add(bytes(VTARGET_LOCATION, {}));
  t.add(bytes(VTARGET_GEOSPATIAL_CONTOUR_SERIES, {}));
  t.add(leaf(VTARGET_CENTROID_ROW, 872));
  t.add(leaf(VTARGET_CENTROID_COLUMN, 1137));
  t.add(bytes(VTARGET_FPA_INDEX, {0x02, 0x03}));
  t.add(leaf(VTARGET_ALGORITHM_ID, 3));
  t.add(leaf(VTARGET_DETECTION_STATUS, 4));
  for (const KlvKey& key : {VTARGET_VMASK, VTARGET_VOBJECT, VTARGET_VFEATURE, VTARGET_VTRACKER,
                            VTARGET_VCHIP, VTARGET_VCHIP_SERIES, VTARGET_VOBJECT_SERIES}) {
    t.add(bytes(key, {}));
  }
  // Encoded only once both packs are filled, since the call turns them into bytes and later
  // additions to packs would not reach vmti.
  vmti.add(bytes(VMTI_VTARGET_SERIES, encode_vtarget_series(packs)));

  std::vector<KLVSet> algorithms(1, KLVSet(false, kGroupAlgorithm));
  algorithms[0].add(leaf(ALGORITHM_ID, 9));
  algorithms[0].add(bytes(ALGORITHM_NAME, bytesOf("k6_yolo_9000_tracker")));
  algorithms[0].add(bytes(ALGORITHM_VERSION, bytesOf("2.6a")));
  algorithms[0].add(bytes(ALGORITHM_CLASS, bytesOf("kalmann")));
  algorithms[0].add(leaf(ALGORITHM_NFRAMES, 10));
  vmti.add(bytes(VMTI_ALGORITHM_SERIES, encode_algorithm_series(algorithms)));

  const auto published = fromHex(vectors::kVmtiValueF3);
  // The published value ends with an ontology series this library only carries as bytes.
  const auto items = testutil::splitItems(published.data(), published.size());
  ASSERT_EQ(items.back().tag, 103u);
  vmti.add(bytes(VMTI_ONTOLOGY_SERIES, items.back().value));
  EXPECT_EQ(hex(vmti.encodeItems()), hex(published));
}

// The first pack is length 4, id 1, then item 04 holding 1B = 27. The second is length 0D = 13, id
// 2, then three two-byte items: 2A94 = 10900, which decodes to height 10000, 0368 = 872 and 0471 =
// 1137. Each pack length counts the id byte as well as the items.
TEST_F(St0903, VTargetSeriesWithTwoPacksDecodes) {
  const auto series = fromHex("04 01 04 01 1B 0D 02 0C 02 2A 94 13 02 03 68 14 02 04 71");
  KLVSet vmti(false, kGroupVmti);
  vmti.add(bytes(misb::st0903::VMTI_VTARGET_SERIES, series));
  const auto value = vmti.encodeItems();
  const KlvValue decoded = decodeLocalSet(kGroupVmti, value.data(), value.size());
  const KlvValue& packs = *decoded.find("VMTI_VTARGET_SERIES");
  ASSERT_EQ(packs.elements.size(), 2u);
  EXPECT_EQ(packs.elements[0].find("VTARGET_PRIORITY")->integer, 27);
  EXPECT_EQ(packs.elements[1].find("TARGET_ID")->integer, 2);
  EXPECT_DOUBLE_EQ(packs.elements[1].find("VTARGET_HEIGHT")->number, 10000.0);
  EXPECT_EQ(packs.elements[1].find("VTARGET_CENTROID_COLUMN")->integer, 1137);
}

// Each value is multiplied by 100, rounded and then clamped: 0.87 gives 87 = 0x57, 1.7 gives 170
// and is cut to 100 = 0x64, and -0.2 is raised to 0. The target-pixel item starts at 1, so 0.001,
// which would round to 0, is written as 1.
TEST_F(St0903, FractionsBecomeWholePercentWithinTheItemRange) {
  const struct {
    KlvKey key;
    double fraction;
    const char* bytes;
  } cases[] = {
      {misb::st0903::VTARGET_CONFIDENCE_LEVEL, 0.87, "0501 57"},
      {misb::st0903::VTARGET_CONFIDENCE_LEVEL, 0.005, "0501 01"},  // half rounds away from zero
      {misb::st0903::VTARGET_CONFIDENCE_LEVEL, 1.7, "0501 64"},
      {misb::st0903::VTARGET_CONFIDENCE_LEVEL, -0.2, "0501 00"},
      {misb::st0903::VTARGET_PERCENT_TARGET_PIXELS, 0.001, "0701 01"},  // 1..100 on the wire
      {misb::st0903::VTARGET_PERCENT_TARGET_PIXELS, 0.25, "0701 19"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(KLVLeaf(c.key, c.fraction).encodeTo(out));
    EXPECT_EQ(hex(out), hex(fromHex(c.bytes))) << c.fraction;
  }
}

TEST_F(St0903, PerFrameSetAsTheKlvNodeBuildsIt) {
  using namespace misb::st0903;
  KLVSet pack(false, kGroupVTarget);
  pack.add(leaf(VTARGET_CENTROID, 1921 * 540.0 + 960));
  pack.add(leaf(VTARGET_ALGORITHM_ID, 42));
  pack.add(leaf(VTARGET_CONFIDENCE_LEVEL, 0.87));
  pack.add(bytes(VTARGET_VFEATURE, {}));
  pack.add(bytes(VTARGET_VOBJECT, bytesOf("person")));
  pack.add(bytes(VTARGET_VTRACKER, bytesOf("tracker:7")));
  const auto series = encode_vtarget_series({VTargetPack{0, pack}});
  // series[0] is the pack length, one byte for a pack this short, so the id follows at index 1.
  EXPECT_EQ(series[1], 0x00);  // target id 0 is written as given
  // No packs or algorithms give no bytes at all, not a series header with a zero count.
  EXPECT_TRUE(encode_vtarget_series({}).empty());
  EXPECT_TRUE(encode_algorithm_series({}).empty());

  KLVSet algorithm(false, kGroupAlgorithm);
  algorithm.add(leaf(ALGORITHM_ID, 42));
  algorithm.add(bytes(ALGORITHM_NAME, bytesOf("yolo")));
  // This name shares its key with ALGORITHM_NFRAMES, so 0.6 is rounded to 1 and comes back under
  // that other name.
  algorithm.add(leaf(ALGORITHM_CONFIDENCE, 0.6));

  KLVSet vmti(false, kGroupVmti);
  // The version also decides how the field-of-view items are read back, as
  // VersionThreeSetsDecodeTheLegacyFieldOfView shows.
  vmti.add(leaf(VMTI_LS_VERSION, 6));
  vmti.add(leaf(VMTI_FRAME_WIDTH, 1920));
  vmti.add(bytes(VMTI_SYSTEM_NAME, {}));
  vmti.add(leaf(VMTI_HORIZONTAL_FOV, 30.0));
  vmti.add(bytes(VMTI_VTARGET_SERIES, series));
  vmti.add(bytes(VMTI_ALGORITHM_SERIES, encode_algorithm_series({algorithm})));
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 1e15);
  builder.add_dataset(misb::st0601::VMTI_LOCAL_SET, vmti);

  const DecodeResult result = KlvDecoder().decodePacket(builder.as_packet(true));
  ASSERT_TRUE(result.ok());
  const KlvValue& set = *result.fields.find("VMTI_LOCAL_SET");
  EXPECT_EQ(set.find("VMTI_SYSTEM_NAME")->text, "");
  EXPECT_DOUBLE_EQ(set.find("VMTI_HORIZONTAL_FOV")->number, 30.0);
  const KlvValue& target = set.find("VMTI_VTARGET_SERIES")->elements.at(0);
  EXPECT_EQ(target.find("TARGET_ID")->integer, 0);
  EXPECT_DOUBLE_EQ(target.find("VTARGET_CONFIDENCE_LEVEL")->number, 0.87);
  EXPECT_EQ(target.find("VTARGET_VOBJECT")->text, "person");
  EXPECT_EQ(target.find("VTARGET_VTRACKER")->text, "tracker:7");
  EXPECT_EQ(target.find("VTARGET_VFEATURE")->text, "");
  // The algorithm "confidence" lands in the standard's frame-count item as a whole number.
  EXPECT_EQ(set.find("VMTI_ALGORITHM_SERIES")->elements.at(0).find("ALGORITHM_NFRAMES")->integer,
            1);
}

TEST_F(St0903, SetsRefuseItemsOfAnotherGroup) {
  KLVSet vmti(false, kGroupVmti);
  // The leaf itself is valid, as its key is registered; it is add that compares the key's group
  // with the set's and throws.
  EXPECT_THROW(vmti.add(leaf(misb::st0903::VTARGET_CENTROID, 1)), std::invalid_argument);
  EXPECT_THROW(vmti.add(nullptr), std::invalid_argument);
  std::vector<misb::st0903::VTargetPack> wrong(1);
  // The group is checked when the series is encoded, because a pack's set can be replaced freely
  // until then.
  wrong[0].set = KLVSet(false, kGroupAlgorithm);
  EXPECT_THROW(misb::st0903::encode_vtarget_series(wrong), std::invalid_argument);
  EXPECT_THROW(misb::st0903::encode_algorithm_series({KLVSet(false, kGroupVmti)}),
               std::invalid_argument);
  // Empty bytes are kept or left out as asked.
  std::vector<std::uint8_t> out;
  // Both calls write to the same buffer, so the final 0A00 also shows that the refused call
  // appended nothing.
  EXPECT_FALSE(KLVBytes(misb::st0903::VMTI_SOURCE_SENSOR, {}, false).encodeTo(out));
  EXPECT_TRUE(KLVBytes(misb::st0903::VMTI_SOURCE_SENSOR, {}, true).encodeTo(out));
  EXPECT_EQ(hex(out), "0A00");
}

// The same two bytes, 0E39 = 3641, mean different angles by version. Version 3 scales them
// linearly, 3641 / 65535 * 180 = 10.0005 degrees; version 6 reads them as IMAPB with 128 steps per
// degree, 3641 / 128 = 28.445. The version item comes after the angle here, so the decoder cannot
// simply rely on having met it already.
TEST_F(St0903, VersionThreeSetsDecodeTheLegacyFieldOfView) {
  const auto legacy = fromHex("0C 02 0E 39 04 01 03");
  const KlvValue v3 = decodeLocalSet(kGroupVmti, legacy.data(), legacy.size());
  EXPECT_NEAR(v3.find("VMTI_VERTICAL_FOV")->number, 10.0005, 1e-4);
  auto current = legacy;
  // The last byte is the value of the version item, so this changes the version and leaves the
  // angle bytes alone.
  current.back() = 0x06;
  const KlvValue v6 = decodeLocalSet(kGroupVmti, current.data(), current.size());
  EXPECT_NEAR(v6.find("VMTI_VERTICAL_FOV")->number, 28.445, 1e-3);
}

TEST_F(St0903, VObjectIsANestedSetThatDecodesAsAnObject) {
  using namespace misb::st0903;
  // KWIVER's VObject example: ontology "URI", class "class", ontology id 7, confidence 32.
  const auto published = fromHex("01 03 55 52 49 02 05 63 6C 61 73 73 03 01 07 04 01 20");
  KLVSet object(false, kGroupVObject);
  object.add(bytes(VOBJECT_ONTOLOGY, bytesOf("URI")));
  object.add(bytes(VOBJECT_ONTOLOGY_CLASS, bytesOf("class")));
  object.add(leaf(VOBJECT_ONTOLOGY_ID, 7));
  std::vector<std::uint8_t> item;
  ASSERT_TRUE(KLVNestedSet(VTARGET_VOBJECT, object).encodeTo(item));
  // The set built here has no confidence, so the last item of the example, three bytes long, is
  // cut off. That leaves 15 bytes, the 0F after tag 0x66 (102).
  const std::vector<std::uint8_t> withoutConfidence(published.begin(), published.end() - 3);
  EXPECT_EQ(hex(item), "660F" + hex(withoutConfidence));

  // A pack holding the published set, one holding the set we built, one holding plain text.
  std::vector<VTargetPack> packs(3);
  packs[0].target_id = 1;
  packs[0].set.add(bytes(VTARGET_VOBJECT, published));
  packs[1].target_id = 2;
  packs[1].set.add(std::make_shared<KLVNestedSet>(VTARGET_VOBJECT, object));
  packs[2].target_id = 3;
  // Plain text cannot be read as a set: "p" would be tag 112 and "e" a length of 101, with four
  // bytes left. The decoder then returns it as text, and the test expects no problem to be
  // reported for it.
  packs[2].set.add(bytes(VTARGET_VOBJECT, bytesOf("person")));
  KLVSet vmti(false, kGroupVmti);
  vmti.add(bytes(VMTI_VTARGET_SERIES, encode_vtarget_series(packs)));
  stanag::CompositeBuilder builder;
  // No time stamp is added, so the builder takes one from the system clock; the test therefore
  // looks at fields and not at the packet bytes.
  builder.add_dataset(misb::st0601::VMTI_LOCAL_SET, vmti);
  const auto packet = builder.as_packet(true);

  const DecodeResult result = KlvDecoder().decodePacket(packet);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.problems.empty());
  const KlvValue& targets = *result.fields.find("VMTI_LOCAL_SET")->find("VMTI_VTARGET_SERIES");
  const KlvValue& full = *targets.elements.at(0).find("VTARGET_VOBJECT");
  ASSERT_EQ(full.type, KlvValue::Type::Object);
  EXPECT_EQ(full.find("VOBJECT_ONTOLOGY")->text, "URI");
  EXPECT_EQ(full.find("VOBJECT_ONTOLOGY_CLASS")->text, "class");
  EXPECT_EQ(full.find("VOBJECT_ONTOLOGY_ID")->integer, 7);
  // Unlike the target's confidence level, this one is not turned into a fraction: byte 0x20 comes
  // back as 32.
  EXPECT_DOUBLE_EQ(full.find("VOBJECT_CONFIDENCE")->number, 32.0);
  EXPECT_EQ(targets.elements.at(1).find("VTARGET_VOBJECT")->find("VOBJECT_ONTOLOGY_CLASS")->text,
            "class");
  EXPECT_EQ(targets.elements.at(2).find("VTARGET_VOBJECT")->text, "person");

  // The JSON view nests the set as an object too.
  const auto json = KlvDecoder().decode(packet);
  const SwJsonValue& pack =
      json.at("VMTI_LOCAL_SET").toObject()["VMTI_VTARGET_SERIES"].toArray()[1];
  EXPECT_EQ(pack.toObject()["VTARGET_VOBJECT"].toObject()["VOBJECT_ONTOLOGY_CLASS"].toString(),
            "class");
}

TEST_F(St0903, NestedSetItemsRefuseSetsOfAnotherGroup) {
  using namespace misb::st0903;
  // A nested-set item accepts one particular group, checked in the constructor. The second case
  // shows that a VObject set is refused under another item's key, even though the set itself is
  // well formed.
  EXPECT_THROW(KLVNestedSet(VTARGET_VOBJECT, KLVSet(false, kGroupAlgorithm)),
               std::invalid_argument);
  EXPECT_THROW(KLVNestedSet(VTARGET_VFEATURE, KLVSet(false, kGroupVObject)), std::invalid_argument);
  KLVSet object(false, kGroupVObject);
  EXPECT_THROW(object.add(leaf(VTARGET_CENTROID, 1)), std::invalid_argument);
}
