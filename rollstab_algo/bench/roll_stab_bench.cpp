// RollStabAlgo::update per frame, the plugin loaded through the catalogue as the manager loads
// it, on a 1080p picture whose metadata carries what the image metadata node stamps.
//   AMENT_PREFIX_PATH=build/prefix build/benchmarks/roll_stab_bench [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AlgoPluginCatalog.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicture.hpp"

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 100, which leaves enough samples for the
  // percentiles.
  const int frames = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  AlgoPluginCatalog catalog;
  // The catalogue is filled here; without this step there is no class to create by name.
  catalog.rebuild(rclcpp::get_logger("roll_stab_bench"), false);
  auto plugin = catalog.createSharedInstance("RollStabAlgo");
  if (!plugin) {
    std::fprintf(stderr, "RollStabAlgo is not in the catalogue (AMENT_PREFIX_PATH?)\n");
    return 1;
  }
  auto picture = vision::VisionPicture::create(1920, 1080);
  using Meta = vision::VisionPicture::BaseMetadata;
  // A metadata map about the size the image metadata node writes.
  Meta meta;
  for (const char* key :
       {"lat_deg", "lon_deg", "alt_m", "hfov_deg", "vfov_deg", "zoom", "focus", "range_m",
        "target_lat_deg", "target_lon_deg", "speed_mps", "heading_deg", "roll_rate_dps",
        "pitch_rate_dps", "yaw_rate_dps", "quat_x", "quat_y", "quat_z", "quat_w"}) {
    meta.setDouble(key, 1.0);
  }
  // Roll and pitch are given directly, so update() does not go through the quaternion. Pan and
  // tilt must be there as well, or it would return early with a zero rotation.
  meta.setDouble(Meta::Keys::kRollDeg, 8.0);
  meta.setDouble(Meta::Keys::kPitchDeg, 3.0);
  meta.setDouble(Meta::Keys::kYawDeg, 120.0);
  meta.setDouble(Meta::Keys::kPanDeg, 35.0);
  meta.setDouble(Meta::Keys::kTiltDeg, -12.0);
  picture->setBaseMetadata(meta);
  // The list shares the picture, so the timestamp set in the loop reaches the plugin without
  // building a new list.
  const AlgoPictureList pictures{picture};
  bool ok = true;
  plugin->init(pictures, BBox{0, 0, 1, 1}, &ok);

  std::vector<double> us;
  us.reserve(static_cast<size_t>(frames));
  double sink = 0.0;
  for (int i = 0; i < frames; ++i) {
    // Steps of 33.3 ms, a 30 fps stream. With a repeated timestamp the plugin would skip its
    // exponential smoothing and the measurement would miss that work.
    picture->setTimestamp(1'000'000'000ull + static_cast<uint64_t>(i) * 33'333'333ull);
    // Called before each frame as the host does, but outside the timed section.
    plugin->enableDebug(false);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<AlgoOutput> out = plugin->update(pictures, &ok);
    const auto end = std::chrono::steady_clock::now();
    // The third field is the rotation. Adding it up after the clock has stopped uses the result
    // without being timed.
    sink += out.at(0).value.asObject().at(2).second.asDouble();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // The percentiles below index into the sorted times.
  std::sort(us.begin(), us.end());
  double mean = 0.0;
  for (double v : us) mean += v;
  mean /= static_cast<double>(us.size());
  const auto at = [&us](double q) {
    // The index is cut down: with 100 frames, 0.99 * 99 = 98.01 gives entry 98. q = 1 would give
    // the last entry, never one beyond.
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  std::printf("RollStabAlgo::update, %d frames, 1080p picture, %zu metadata entries\n", frames,
              meta.size());
  std::printf(
      "mean %.2f us  p50 %.2f us  p90 %.2f us  p99 %.2f us  (target: under 20 us; mean/target "
      "%.2f)\n",
      mean, at(0.5), at(0.9), at(0.99), mean / 20.0);
  std::printf("(rotation %.3f)\n", sink / frames);
  return 0;
}
