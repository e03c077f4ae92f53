// The decoder's JSON view, as the KLV node, the recorder and the replay read it.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "tagweave/tagweave.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

using namespace misb::st0601;

namespace {

// The items of a picture with no base metadata and no operator state, in the KLV node's order.
std::vector<std::uint8_t> barePicturePacket(double frameCenterLat) {
  KLVSet vmti(false, tagweave::kGroupVmti);
  vmti.add(std::make_shared<KLVLeaf>(misb::st0903::VMTI_LS_VERSION, 6, true));
  vmti.add(std::make_shared<KLVLeaf>(misb::st0903::VMTI_TOTAL_TARGETS_DETECTED, 0, true));
  vmti.add(std::make_shared<KLVBytes>(misb::st0903::VMTI_SYSTEM_NAME, std::vector<std::uint8_t>{},
                                      true));
  stanag::CompositeBuilder b;
  const std::pair<KlvKey, double> numeric[] = {
      {UNIX_TIMESTAMP, 0},
      {SENSOR_HORIZONTAL_FOV, 30},
      {SENSOR_VERTICAL_FOV, 16.875},
      {SENSOR_RELATIVE_AZIMUTH_ANGLE, -30},
      {SENSOR_RELATIVE_ELEVATION_ANGLE, 0},
      {SENSOR_RELATIVE_ROLL_ANGLE, 0},
      {PLATFORM_HEADING_ANGLE, 0},
      {PLATFORM_PITCH_ANGLE, 35},
      {PLATFORM_ROLL_ANGLE, 0},
      {PLATFORM_PITCH_ANGLE_FULL, 35},
      {PLATFORM_ROLL_ANGLE_FULL, 0},
      {SENSOR_LATITUDE, 0},
      {SENSOR_LONGITUDE, 0},
      {SENSOR_TRUE_ALTITUDE, 0},
      {FRAME_CENTER_LATITUDE, frameCenterLat},
      {FRAME_CENTER_LONGITUDE, 0},
      {FRAME_CENTER_ELEVATION, 0},
      {GENERIC_FLAG_DATA01, 0},
      {SENSOR_FOV_NAME, 3},
      {SLANT_RANGE, 0},
      {GROUND_RANGE, 0},
  };
  for (const auto& item : numeric) b.add_numeric(item.first, item.second);
  b.add_string(PLATFORM_DESIGNATION, "turret");
  b.add_string(IMAGE_SOURCE_SENSOR, "EO");
  b.add_dataset(VMTI_LOCAL_SET, vmti);
  return b.as_packet(true);
}

}  // namespace

TEST(KlvDecoderJson, MembersAreExactlyTheItemsTheNodeAdded) {
  const auto map = KlvDecoder().decode(barePicturePacket(10.0));
  std::set<std::string> names;
  for (const auto& member : map) names.insert(member.first);
  const std::set<std::string> expected = {"UNIX_TIMESTAMP",
                                          "SENSOR_HORIZONTAL_FOV",
                                          "SENSOR_VERTICAL_FOV",
                                          "SENSOR_RELATIVE_AZIMUTH_ANGLE",
                                          "SENSOR_RELATIVE_ELEVATION_ANGLE",
                                          "SENSOR_RELATIVE_ROLL_ANGLE",
                                          "PLATFORM_HEADING_ANGLE",
                                          "PLATFORM_PITCH_ANGLE",
                                          "PLATFORM_ROLL_ANGLE",
                                          "PLATFORM_PITCH_ANGLE_FULL",
                                          "PLATFORM_ROLL_ANGLE_FULL",
                                          "SENSOR_LATITUDE",
                                          "SENSOR_LONGITUDE",
                                          "SENSOR_TRUE_ALTITUDE",
                                          "FRAME_CENTER_LATITUDE",
                                          "FRAME_CENTER_LONGITUDE",
                                          "FRAME_CENTER_ELEVATION",
                                          "GENERIC_FLAG_DATA01",
                                          "SENSOR_FOV_NAME",
                                          "SLANT_RANGE",
                                          "GROUND_RANGE",
                                          "PLATFORM_DESIGNATION",
                                          "IMAGE_SOURCE_SENSOR",
                                          "VMTI_LOCAL_SET"};
  // The short pitch item carries 35 degrees as the out-of-range code: no number, no member.
  std::set<std::string> withoutShortPitch = expected;
  withoutShortPitch.erase("PLATFORM_PITCH_ANGLE");
  EXPECT_EQ(names, withoutShortPitch);

  const SwJsonObject object(map);
  EXPECT_TRUE(object["UNIX_TIMESTAMP"].isInteger());
  EXPECT_EQ(object["UNIX_TIMESTAMP"].intValue(), 0);
  EXPECT_TRUE(object["SENSOR_HORIZONTAL_FOV"].isDouble());
  EXPECT_NEAR(object["SENSOR_HORIZONTAL_FOV"].doubleValue(), 30.0, 180.0 / 65535);
  EXPECT_NEAR(object["SENSOR_RELATIVE_AZIMUTH_ANGLE"].doubleValue(), 330.0, 1e-6);
  EXPECT_NEAR(object["PLATFORM_PITCH_ANGLE_FULL"].doubleValue(), 35.0, 1e-6);
  EXPECT_EQ(object["PLATFORM_DESIGNATION"].stringValue(), "turret");
  ASSERT_TRUE(object["VMTI_LOCAL_SET"].isObject());
  EXPECT_EQ(object["VMTI_LOCAL_SET"].toObject()["VMTI_LS_VERSION"].intValue(), 6);
  EXPECT_EQ(object["VMTI_LOCAL_SET"].toObject()["VMTI_SYSTEM_NAME"].stringValue(), "");
}

TEST(KlvDecoderJson, OutOfRangeCodeIsLeftOutAndTheTextIsValidJson) {
  const auto map = KlvDecoder().decode(barePicturePacket(95.0));
  EXPECT_EQ(map.count("FRAME_CENTER_LATITUDE"), 0u);
  EXPECT_EQ(map.count("FRAME_CENTER_LONGITUDE"), 1u);
  const SwString text = SwJsonDocument(SwJsonObject(map)).toJson(false);
  SwString error;
  const SwJsonDocument parsed = SwJsonDocument::fromJson(text, &error);
  EXPECT_TRUE(error.empty()) << error;
}

TEST(KlvDecoderJson, PublishedPacketGivesTheReplayKeysAsNumbers) {
  const auto map = KlvDecoder().decode(testutil::fromHex(vectors::kPacketB));
  for (const char* key : {"UNIX_TIMESTAMP",
                          "PLATFORM_HEADING_ANGLE",
                          "PLATFORM_PITCH_ANGLE",
                          "PLATFORM_ROLL_ANGLE",
                          "SENSOR_LATITUDE",
                          "SENSOR_LONGITUDE",
                          "SENSOR_TRUE_ALTITUDE",
                          "SENSOR_HORIZONTAL_FOV",
                          "SENSOR_VERTICAL_FOV",
                          "SENSOR_RELATIVE_AZIMUTH_ANGLE",
                          "SENSOR_RELATIVE_ELEVATION_ANGLE",
                          "SENSOR_RELATIVE_ROLL_ANGLE",
                          "FRAME_CENTER_LATITUDE",
                          "FRAME_CENTER_LONGITUDE",
                          "FRAME_CENTER_ELEVATION",
                          "TARGET_LATITUDE",
                          "TARGET_LONGITUDE",
                          "TARGET_LOCATION_ELEVATION",
                          "SENSOR_NORTH_VELOCITY",
                          "SENSOR_EAST_VELOCITY",
                          "PLATFORM_VERTICAL_SPEED"}) {
    ASSERT_EQ(map.count(key), 1u) << key;
    EXPECT_TRUE(map.at(key).isNumber()) << key;
  }
  EXPECT_EQ(map.at("WEAPONS_STORES").type(), SwJsonValue::String);  // packs as hex text
}

TEST(KlvDecoderJson, InvalidPacketsGiveAnEmptyMap) {
  EXPECT_TRUE(KlvDecoder().decode({}).empty());
  EXPECT_TRUE(KlvDecoder().decode({0xDE, 0xAD, 0xBE, 0xEF}).empty());
  EXPECT_TRUE(KlvDecoder().decode(testutil::fromHex(vectors::kPacketC2)).empty());
}
