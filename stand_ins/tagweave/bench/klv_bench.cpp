// Builds and decodes the per-frame packet of the KLV node: the ST 0601 items it sends and a VMTI
// local set with 10 targets and one algorithm. Prints packets per second.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tagweave/tagweave.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

KLVSet buildVmti(std::uint64_t frame) {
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
    leaf(VTARGET_PERCENT_TARGET_PIXELS, 0.0008);
    pack.set.add(std::make_shared<KLVBytes>(VTARGET_VFEATURE, bytesOf("class:car"), true));
    pack.set.add(std::make_shared<KLVBytes>(VTARGET_VOBJECT, bytesOf("car"), true));
    pack.set.add(std::make_shared<KLVBytes>(VTARGET_VTRACKER,
                                            bytesOf("tracker:" + std::to_string(i)), true));
    packs.push_back(std::move(pack));
  }
  KLVSet algorithm(false, tagweave::kGroupAlgorithm);
  algorithm.add(std::make_shared<KLVLeaf>(ALGORITHM_ID, 4242, true));
  algorithm.add(std::make_shared<KLVBytes>(ALGORITHM_NAME, bytesOf("detector"), true));
  algorithm.add(std::make_shared<KLVBytes>(ALGORITHM_VERSION, bytesOf("1.0"), true));
  algorithm.add(std::make_shared<KLVLeaf>(ALGORITHM_CONFIDENCE, 0.7, true));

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
  vmti.add(std::make_shared<KLVBytes>(VMTI_ALGORITHM_SERIES,
                                      encode_algorithm_series({algorithm}), true));
  return vmti;
}

std::vector<std::uint8_t> buildPacket(std::uint64_t frame) {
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

template <typename Fn>
double perSecond(int count, Fn&& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fn(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return count / seconds;
}

}  // namespace

int main() {
  misb::st0601::register_st0601(KLVRegistry::instance());
  misb::st0903::register_st0903(KLVRegistry::instance());
  const KlvDecoder decoder;
  const std::vector<std::uint8_t> sample = buildPacket(0);
  const tagweave::DecodeResult check = decoder.decodePacket(sample);
  if (!check.ok()) {
    std::fprintf(stderr, "sample packet does not decode: %s\n", tagweave::toString(check.status));
    return 1;
  }
  constexpr int kRuns = 20000;
  std::size_t sink = 0;
  perSecond(2000, [&](int i) { sink += buildPacket(static_cast<std::uint64_t>(i)).size(); });
  const double built = perSecond(kRuns, [&](int i) {
    sink += buildPacket(static_cast<std::uint64_t>(i)).size();
  });
  const double decoded = perSecond(kRuns, [&](int) {
    sink += decoder.decodePacket(sample).fields.members.size();
  });
  const double json = perSecond(kRuns, [&](int) { sink += decoder.decode(sample).size(); });
  const double both = perSecond(kRuns, [&](int i) {
    sink += decoder.decodePacket(buildPacket(static_cast<std::uint64_t>(i))).fields.members.size();
  });
  std::printf("per-frame packet: %zu bytes, %zu ST 0601 members, VMTI with 10 targets\n",
              sample.size(), check.fields.members.size());
  std::printf("build:        %10.0f packets/s (%.2f us/packet)\n", built, 1e6 / built);
  std::printf("decode:       %10.0f packets/s (%.2f us/packet)\n", decoded, 1e6 / decoded);
  std::printf("decode, JSON: %10.0f packets/s (%.2f us/packet)\n", json, 1e6 / json);
  std::printf("build+decode: %10.0f packets/s (%.2f us/packet)\n", both, 1e6 / both);
  std::printf("at 30 frames/s per camera: build+decode uses %.3f%% of one core\n",
              100.0 * 30.0 / both);
  return sink == 0 ? 1 : 0;
}
