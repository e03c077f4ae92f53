// Cost of one simulated camera frame (synthesis or panorama rendering, picture creation,
// metadata, registration and the id's publication) per pattern at 1280x720 and 1920x1080, as a
// share of the 30 fps frame period; and the KLV replay's lookup per frame.
//
//   gimbal_simu_image_bench [--check] [LABEL_PART]
//
// LABEL_PART keeps only the cases whose label contains it. With --check, exits 1 when a 1080p
// picture of a moving view costs more than 4 ms of CPU on average (what a 30 fps camera may
// spend beside the rest of the simulator).
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "gimbal_simu/default_world.hpp"
#include "gimbal_simu/image_simu.hpp"
#include "gimbal_simu/stanag_replay_source.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tagweave/tagweave.hpp"

namespace {

namespace fs = std::filesystem;
using gimbal_simu::ImageSimu;
using gimbal_simu::ImageSimuConfig;
using gimbal_simu::ImageSimuViewState;

constexpr double kPeriodMs = 1000.0 / 30.0;
constexpr double kMovingLimitMs = 4.0;

// Thread CPU time: on a shared machine the wall clock mostly measures the other tenants.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void writePanorama(const fs::path& path, int w, int h) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  std::vector<char> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      row[3 * x] = static_cast<char>((x * 7 + y) & 0xFF);
      row[3 * x + 1] = static_cast<char>((y * 3) & 0xFF);
      row[3 * x + 2] = static_cast<char>((x ^ y) & 0xFF);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

fs::path makeReplayFile(const fs::path& dir) {
  const fs::path file = dir / "bench.ts";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      ("appsrc name=klv format=time caps=meta/x-klv,parsed=true ! mpegtsmux name=mux ! filesink "
       "location=" +
       file.string() +
       " videotestsrc num-buffers=300 ! video/x-raw,width=160,height=120,framerate=30/1 "
       "! x264enc tune=zerolatency speed-preset=ultrafast ! mux.")
          .c_str(),
      &error);
  if (!pipeline) return {};
  GstElement* klv = gst_bin_get_by_name(GST_BIN(pipeline), "klv");
  g_object_set(klv, "max-bytes", static_cast<guint64>(1 << 22), nullptr);
  for (int i = 0; i < 300; ++i) {
    stanag::CompositeBuilder builder;
    builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 1.7e15 + i * 33333.0);
    builder.add_numeric(misb::st0601::SENSOR_LATITUDE, 45.0 + i * 1e-5);
    builder.add_numeric(misb::st0601::SENSOR_LONGITUDE, 5.0);
    builder.add_numeric(misb::st0601::PLATFORM_HEADING_ANGLE, 90.0);
    builder.add_numeric(misb::st0601::SENSOR_HORIZONTAL_FOV, 30.0);
    const auto packet = builder.as_packet(true);
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * 33'333'333;
    gst_app_src_push_buffer(GST_APP_SRC(klv), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(klv));
  gst_object_unref(klv);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* done = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (done) gst_message_unref(done);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  gst_init(nullptr, nullptr);
  char tmp[] = "/tmp/gimbal_simu_image_benchXXXXXX";
  if (!::mkdtemp(tmp)) return 1;
  const fs::path dir = tmp;
  writePanorama(dir / "panorama.ppm", 4096, 1024);
  auto node = std::make_shared<rclcpp_lifecycle::LifecycleNode>("image_bench");

  // The panoramas: the default world's when the build made them (found through the package's
  // share folder, as the cameras find them), else a generated one for both cameras.
  std::string day_panorama = (dir / "panorama.ppm").string();
  std::string ir_panorama = day_panorama;
  try {
    const fs::path assets =
        fs::path(ament_index_cpp::get_package_share_directory("gimbal_simu")) / "assets";
    if (fs::exists(assets / gimbal_simu::default_world::kDayFile) &&
        fs::exists(assets / gimbal_simu::default_world::kInfraredFile)) {
      day_panorama = (assets / gimbal_simu::default_world::kDayFile).string();
      ir_panorama = (assets / gimbal_simu::default_world::kInfraredFile).string();
    }
  } catch (const std::exception&) {}
  std::printf("panoramas: %s, %s\n", day_panorama.c_str(), ir_panorama.c_str());

  enum class Effects { kNone, kAtRest, kEvery };
  struct Case {
    const char* label;
    const char* pattern;
    bool infrared;
    Effects effects;
    bool panning;  // the line of sight moves 0.05 degree a frame (a slow pan)
  };
  const Case cases[] = {
      {"bars", "bars", false, Effects::kNone, false},
      {"gradient", "gradient", false, Effects::kNone, false},
      {"day thermal", "thermal", false, Effects::kNone, false},
      {"infrared, no effect", "thermal", true, Effects::kNone, false},
      {"infrared, at rest (noise)", "thermal", true, Effects::kAtRest, false},
      {"infrared, every effect + blur", "thermal", true, Effects::kEvery, false},
      {"panorama day, still", "panorama", false, Effects::kNone, false},
      {"panorama day, panning", "panorama", false, Effects::kNone, true},
      {"panorama infrared, at rest", "panorama", true, Effects::kAtRest, false},
      {"panorama infrared, every effect", "panorama", true, Effects::kEvery, false},
      {"panorama infrared, every, panning", "panorama", true, Effects::kEvery, true}};
  std::printf("CPU time of the calling thread per frame\n");
  std::printf("%-34s %-10s %10s %10s %10s\n", "pattern", "size", "mean ms", "p95 ms", "of 33 ms");
  // An argument keeps only the patterns whose label contains it ("infrared", "panorama").
  const bool check = argc > 1 && std::string(argv[1]) == "--check";
  const int next = check ? 2 : 1;
  const std::string only = argc > next ? argv[next] : "";
  bool missed = false;
  for (const auto& size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}}) {
    for (const Case& c : cases) {
      if (std::string(c.label).find(only) == std::string::npos) continue;
      ImageSimuViewState view;
      view.hfov_deg = c.infrared ? 103.0 : 68.8;  // the wide ends of the simulated lenses
      view.los_tilt_rad = -0.15;
      if (c.effects == Effects::kAtRest) view.ir_noise = 0.01;  // the camera model's floor
      if (c.effects == Effects::kEvery) {
        view.ir_noise = 0.3;
        view.ir_blur = 0.5;
        view.ir_jitter = 0.4;
        view.ir_level_shift = 0.2;
        view.focus_blur = 0.5;
        view.ir_palette_mode = 2;
        view.ir_palette_index = 3;
      }
      ImageSimuConfig config;
      config.name = "bench";
      config.source_namespace = "/bench";
      config.topic = "/bench/ids";
      config.pattern = c.pattern;
      config.infrared = c.infrared;
      config.width = size.first;
      config.height = size.second;
      config.panorama_path = c.infrared ? ir_panorama : day_panorama;
      auto pan = std::make_shared<double>(0.0);
      const bool panning = c.panning;
      ImageSimu camera(
          *node, config,
          [view, pan, panning]() mutable {
            if (panning) *pan += 0.05 * M_PI / 180.0;
            view.los_pan_rad = *pan;
            return view;
          },
          nullptr);
      const ImageSimuConfig sanitized = camera.config();
      // Warm-up: the panorama's load, and more pictures than the registry retains, so that the
      // pictures measured reuse released memory as a running camera's do.
      for (int i = 0; i < 20; ++i) camera.publishFrame(sanitized);
      const int frames = c.effects == Effects::kEvery ? 20 : 60;
      std::vector<double> times;
      for (int i = 0; i < frames; ++i) {
        const double t0 = cpuMs();
        camera.publishFrame(sanitized);
        times.push_back(cpuMs() - t0);
      }
      std::sort(times.begin(), times.end());
      double mean = 0;
      for (double t : times) mean += t;
      mean /= static_cast<double>(times.size());
      const std::string label = std::to_string(size.first) + "x" + std::to_string(size.second);
      const bool over = c.panning && size.second == 1080 && mean > kMovingLimitMs;
      missed = missed || over;
      std::printf("%-34s %-10s %10.2f %10.2f %9.1f%%%s\n", c.label, label.c_str(), mean,
                  times[times.size() * 95 / 100], 100.0 * mean / kPeriodMs,
                  over ? "  MISSED: at most 4 ms moving" : "");
    }
  }

  if (!only.empty() && std::string("klv").find(only) == std::string::npos) {
    node.reset();
    fs::remove_all(dir);
    rclcpp::shutdown();
    return check && missed ? 1 : 0;
  }
  const fs::path replay = makeReplayFile(dir);
  gimbal_simu::StanagReplaySource source;
  const gimbal_simu::StanagReplaySourceConfig config{replay.string(), 30.0, true};
  std::string error;
  for (uint64_t f = 0; f < 400; ++f)
    source.sample_for_frame(config, f, error);  // the whole file read once
  std::vector<double> lookups;
  std::vector<double> decodes;
  for (uint64_t f = 0; f < 3000; ++f) {
    double t0 = cpuMs();
    const auto unit = source.sample_for_frame(config, f, error);
    lookups.push_back(cpuMs() - t0);
    t0 = cpuMs();
    if (unit) gimbal_simu::decode_stanag_replay_sample(0, *unit);
    decodes.push_back(cpuMs() - t0);
  }
  std::sort(lookups.begin(), lookups.end());
  std::sort(decodes.begin(), decodes.end());
  double lmean = 0, dmean = 0;
  for (double t : lookups) lmean += t;
  for (double t : decodes) dmean += t;
  lmean /= static_cast<double>(lookups.size());
  dmean /= static_cast<double>(decodes.size());
  std::printf("KLV lookup per frame: mean %.4f ms, p99 %.4f ms (target 0.5 ms); decode %.4f ms\n",
              lmean, lookups[lookups.size() * 99 / 100], dmean);

  node.reset();
  fs::remove_all(dir);
  rclcpp::shutdown();
  return check && missed ? 1 : 0;
}
