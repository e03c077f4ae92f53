// TarvelinAlgo::update on 1080p pictures against the facade's own trackViewWithOffset on the same
// pictures, measured alternately with the ResNet-18 trunk engine (random weights,
// build/models/bench/tarvelin_plugin), and the time init takes to return. Prints medians, 90th
// percentiles and the plugin's added cost; never run by the tests.
// Run it under `taskset -c 0-7` and `taskset -c 0,1` to compare core counts.
//   tarvelin_plugin_bench [frames]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "atom_scene.hpp"
#include "rclcpp/logging.hpp"
#include "tarvelin_plugin/TarvelinConfig.hpp"
#include "tracking_runtime/atom.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(q * (v.size() - 1) + 0.5)))];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tarvelin_plugin_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directory_symlink(ATOM_BENCH_MODELS_DIR, dir / "models");
  if (::chdir(dir.c_str()) != 0) return 1;
  const char* engine = "models/bench/tarvelin_plugin/resnet18_192.engine";
  const std::string config =
      std::string(R"({"engine":{"tracker_engine_path":")") + engine + "\"}}";

  AlgoPluginCatalog catalog;
  catalog.rebuild(rclcpp::get_logger("tarvelin_plugin_bench"), false);
  auto plugin = catalog.createSharedInstance("TarvelinAlgo");
  if (!plugin) {
    std::fprintf(stderr, "TarvelinAlgo is not in the catalogue\n");
    return 1;
  }
  plugin->setConfig(config);

  const atom_test::Scene scene;
  auto at = [](int i) { return cv::Point2d(700 + 2.0 * (i % 100), 400 + 1.0 * (i % 100)); };
  auto pic = [&](int i) { return algo_plugin_testing::pictureFromBgr(scene.frame(at(i).x, at(i).y)); };
  const BBox box{700, 400, 80, 60};

  bool ok = false;
  const auto initPicture = pic(0);
  const auto tInit = Clock::now();
  plugin->init({initPicture}, box, &ok);
  const double initMs = msSince(tInit);
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  while (Clock::now() < deadline) {
    plugin->update({pic(0)}, &ok);
    if (plugin->property("").find("\"init_phase\":\"ready\"") != std::string::npos) break;
  }

  // The facade alone, configured as the plugin's worker configures it.
  SwJsonDocument doc;
  SwString error;
  doc.loadFromJson(SwString(config), error);
  TarvelinConfig tc;
  tarvelin_cfg::apply(doc, tc);
  atom::ATOM facade(tarvelin_algo_internal::buildTrackerRuntimeConfig(tc));
  const cv::Mat first = scene.frame(at(0).x, at(0).y);
  if (!facade.initialize(first, {700, 400, 80, 60}).ok) {
    std::fprintf(stderr, "facade initialize failed\n");
    return 1;
  }

  std::vector<double> pluginMs, facadeMs;
  for (int i = 1; i <= frames; ++i) {
    const auto p = pic(i);
    auto t0 = Clock::now();
    plugin->update({p}, &ok);
    pluginMs.push_back(msSince(t0));
    t0 = Clock::now();
    facade.trackViewWithOffset(p, 1.0f, 1.0f, 1920, 1080, 0, 0);
    facadeMs.push_back(msSince(t0));
  }
  const double pm = percentile(pluginMs, 0.5), fm = percentile(facadeMs, 0.5);
  std::printf("frames=%d init_return_ms=%.3f\n", frames, initMs);
  std::printf("plugin update   median=%.3f ms p90=%.3f ms\n", pm, percentile(pluginMs, 0.9));
  std::printf("facade track    median=%.3f ms p90=%.3f ms\n", fm, percentile(facadeMs, 0.9));
  std::printf("plugin_added_ms=%.3f ratio=%.3f\n", pm - fm, fm > 0 ? pm / fm : 0.0);
  plugin.reset();
  std::error_code ec;
  if (::chdir("/") != 0) return 1;
  fs::remove_all(dir, ec);
  return 0;
}
