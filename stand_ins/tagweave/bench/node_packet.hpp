// The per-frame packet of the KLV node written directly with the library: the ST 0601 items the
// node sends and a VMTI local set with 10 targets and one algorithm, item for item as the node
// writes them. Shared by the library's benchmark and the KLV node's domain benchmark, which
// compares its own build of the same items against this one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tagweave/tagweave.hpp"

namespace node_packet {

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline KLVSet buildVmti(std::uint64_t frame) {
  using namespace misb::st0903;
  std::vector<VTargetPack> packs;
  packs.reserve(10);
  for (int i = 0; i < 10; ++i) {
    VTargetPack pack;
    pack.target_id = static_cast<std::uint64_t>(i + 1);
    const double row = 100 + 40 * i, column = 200 + 50 * i;
    auto leaf = [&](const KlvKey& key, double v) {
      pack.set.add(std::make_shared<KLVLeaf>(key, v, true));
    };
    leaf(VTARGET_CENTROID, column + (row - 1) * 1920);
    leaf(VTARGET_BBOX_TOP_LEFT_PIXEL, column - 20 + (row - 21) * 1920);
    leaf(VTARGET_BBOX_BOTTOM_RIGHT_PIXEL, column + 20 + (row + 19) * 1920);
    leaf(VTARGET_CENTROID_ROW, row);
    leaf(VTARGET_CENTROID_COLUMN, column);
    leaf(VTARGET_ALGORITHM_ID, 4242);
    leaf(VTARGET_CONFIDENCE_LEVEL, 0.5 + 0.04 * i);
    KLVSet object(false, tagweave::kGroupVObject);
    object.add(std::make_shared<KLVBytes>(VOBJECT_ONTOLOGY_CLASS, bytesOf("car"), true));
    pack.set.add(std::make_shared<KLVNestedSet>(VTARGET_VOBJECT, object));
    packs.push_back(std::move(pack));
  }
  KLVSet algorithm(false, tagweave::kGroupAlgorithm);
  algorithm.add(std::make_shared<KLVLeaf>(ALGORITHM_ID, 4242, true));
  algorithm.add(std::make_shared<KLVBytes>(ALGORITHM_NAME, bytesOf("detector"), true));
  algorithm.add(std::make_shared<KLVBytes>(ALGORITHM_VERSION, bytesOf("1.0"), true));

  KLVSet vmti(false, tagweave::kGroupVmti);
  auto leaf = [&](const KlvKey& key, double v) {
    vmti.add(std::make_shared<KLVLeaf>(key, v, true));
  };
  leaf(VMTI_LS_VERSION, 6);
  leaf(VMTI_TOTAL_TARGETS_DETECTED, 10 + static_cast<double>(frame % 3));
  leaf(VMTI_NUM_TARGETS_REPORTED, 10);
  leaf(VMTI_FRAME_WIDTH, 1920);
  leaf(VMTI_FRAME_HEIGHT, 1080);
  vmti.add(std::make_shared<KLVBytes>(VMTI_SYSTEM_NAME, bytesOf("payload"), true));
  vmti.add(std::make_shared<KLVBytes>(VMTI_SOURCE_SENSOR, bytesOf("EO"), true));
  leaf(VMTI_HORIZONTAL_FOV, 30);
  leaf(VMTI_VERTICAL_FOV, 16.875);
  vmti.add(std::make_shared<KLVBytes>(VMTI_VTARGET_SERIES, encode_vtarget_series(packs), true));
  vmti.add(std::make_shared<KLVBytes>(VMTI_ALGORITHM_SERIES, encode_algorithm_series({algorithm}),
                                      true));
  return vmti;
}

inline std::vector<std::uint8_t> buildPacket(std::uint64_t frame) {
  using namespace misb::st0601;
  const KLVSet vmti = buildVmti(frame);
  stanag::CompositeBuilder b;
  const double t = static_cast<double>(frame);
  b.add_numeric(UNIX_TIMESTAMP, 1.7e15 + t * 33333);
  b.add_numeric(SENSOR_HORIZONTAL_FOV, 30);
  b.add_numeric(SENSOR_VERTICAL_FOV, 16.875);
  b.add_numeric(SENSOR_RELATIVE_AZIMUTH_ANGLE, -30 + 0.01 * t);
  b.add_numeric(SENSOR_RELATIVE_ELEVATION_ANGLE, -45);
  b.add_numeric(SENSOR_RELATIVE_ROLL_ANGLE, 0);
  b.add_numeric(PLATFORM_HEADING_ANGLE, 123.4);
  b.add_numeric(PLATFORM_PITCH_ANGLE, 2.5);
  b.add_numeric(PLATFORM_ROLL_ANGLE, -1.5);
  b.add_numeric(PLATFORM_PITCH_ANGLE_FULL, 2.5);
  b.add_numeric(PLATFORM_ROLL_ANGLE_FULL, -1.5);
  b.add_numeric(SENSOR_LATITUDE, 48.8566);
  b.add_numeric(SENSOR_LONGITUDE, 2.3522);
  b.add_numeric(SENSOR_TRUE_ALTITUDE, 350);
  b.add_numeric(FRAME_CENTER_LATITUDE, 48.857);
  b.add_numeric(FRAME_CENTER_LONGITUDE, 2.353);
  b.add_numeric(FRAME_CENTER_ELEVATION, 35);
  b.add_numeric(GENERIC_FLAG_DATA01, 17);
  b.add_numeric(SENSOR_FOV_NAME, 3);
  b.add_numeric(SLANT_RANGE, 450.5);
  b.add_numeric(TARGET_LATITUDE, 48.857);
  b.add_numeric(TARGET_LONGITUDE, 2.353);
  b.add_numeric(TARGET_LOCATION_ELEVATION, 35);
  b.add_numeric(GROUND_RANGE, 320.2);
  b.add_numeric(SENSOR_NORTH_VELOCITY, 12.5);
  b.add_numeric(SENSOR_EAST_VELOCITY, -3.25);
  b.add_numeric(PLATFORM_VERTICAL_SPEED, 0.5);
  b.add_numeric(PLATFORM_GROUND_SPEED, 13);
  b.add_numeric(SENSOR_AZIMUTH_RATE, 1.5);
  b.add_numeric(SENSOR_ELEVATION_RATE, -0.25);
  b.add_numeric(SENSOR_ROLL_RATE, 0);
  b.add_numeric(NUMBER_OF_NAVSATS_IN_VIEW, 12);
  b.add_numeric(POSITIONING_METHOD_SOURCE, 3);
  b.add_numeric(PLATFORM_STATUS, 0);
  b.add_numeric(SENSOR_CONTROL_MODE, 6);
  b.add_numeric(LASER_PRF_CODE, 1111);
  const KlvKey corners[] = {CORNER_LAT_PT1_FULL, CORNER_LON_PT1_FULL, CORNER_LAT_PT2_FULL,
                            CORNER_LON_PT2_FULL, CORNER_LAT_PT3_FULL, CORNER_LON_PT3_FULL,
                            CORNER_LAT_PT4_FULL, CORNER_LON_PT4_FULL};
  for (int i = 0; i < 8; ++i) b.add_numeric(corners[i], (i % 2 ? 2.35 : 48.85) + 0.001 * i);
  b.add_string(PLATFORM_DESIGNATION, "Turret T2 / PN-1234 / SN-0042");
  b.add_string(IMAGE_SOURCE_SENSOR, "EO");
  b.add_dataset(VMTI_LOCAL_SET, vmti);
  return b.as_packet(true);
}

}  // namespace node_packet
