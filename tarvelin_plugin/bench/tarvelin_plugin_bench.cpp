// TarvelinAlgo::update on 1080p pictures against the facade's own trackViewWithOffset on the same
// pictures, and the time init takes to return. Never run by the tests.
//
// Two measurements:
//  - "resnet18": the ResNet-18 trunk engine (random weights, build/models/bench/tarvelin_plugin),
//    plugin and facade alternately; medians and the difference of the medians. The facade call
//    takes tens of milliseconds, so on a shared machine its run-to-run noise is far larger than
//    what the plugin adds around it.
//  - "overhead": the plugin's own cost around the same facade call, isolated. The deployed
//    hand-made backbone (models/IA_engine/tracker/resnet18_192_opt5.engine) makes the facade call
//    short, so its noise is small; the plugin code around it does not depend on the engine. Many
//    pairs, the order inside a pair alternating (plugin first, then facade first) so that drift
//    and cache warmth cancel; the median of the per-pair differences and the difference of the
//    medians are printed, in wall time and in the calling thread's CPU time. The plugin's own work
//    all runs on the calling thread and never waits, so the CPU-time difference is its cost
//    without the time other processes took from it; run with GPU_LAYER_THREADS=1 so that the
//    facade's kernels also run on the calling thread in both calls (the same placement of work).
// Run it under `taskset -c 0-7` and `taskset -c 0,1` to compare core counts.
//   tarvelin_plugin_bench [frames] [overhead_pairs]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "atom_scene.hpp"
#include "rclcpp/logging.hpp"
#include "tarvelin_plugin/TarvelinConfig.hpp"
#include "tarvelin_plugin/TarvelinInternal.hpp"
#include "tracking_runtime/atom.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(
      std::min<double>(v.size() - 1, std::floor(q * (v.size() - 1) + 0.5)))];
}

// Target position of frame i: a back-and-forth walk, so a long run never jumps.
cv::Point2d at(int i) {
  const int k = i % 200;
  const int t = k < 100 ? k : 200 - k;
  return {700 + 2.0 * t, 400 + 1.0 * t};
}

struct Pairing {
  std::vector<double> pluginMs, facadeMs, diffMs;
  std::vector<double> pluginCpuMs, facadeCpuMs, diffCpuMs;
  double initMs = 0.0;
};

// A started plugin instance and a facade initialised the way the plugin's worker initialises
// one, on the same engine; then `pairs` frames, each given to both.
bool measure(AlgoPluginCatalog& catalog, const atom_test::Scene& scene, const char* engine,
             int pairs, bool alternateOrder, Pairing& out) {
  const std::string config = std::string(R"({"engine":{"tracker_engine_path":")") + engine + "\"}}";
  auto plugin = catalog.createSharedInstance("TarvelinAlgo");
  if (!plugin) {
    std::fprintf(stderr, "TarvelinAlgo is not in the catalogue\n");
    return false;
  }
  plugin->setConfig(config);
  auto pic = [&](int i) {
    return algo_plugin_testing::pictureFromBgr(scene.frame(at(i).x, at(i).y));
  };
  const BBox box{700, 400, 80, 60};
  bool ok = false;
  const auto initPicture = pic(0);
  const auto tInit = Clock::now();
  plugin->init({initPicture}, box, &ok);
  out.initMs = msSince(tInit);
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  bool ready = false;
  while (!ready && Clock::now() < deadline) {
    plugin->update({pic(0)}, &ok);
    ready = plugin->property("").find("\"init_phase\":\"ready\"") != std::string::npos;
  }
  if (!ready) {
    std::fprintf(stderr, "the plugin did not start on %s: %s\n", engine,
                 plugin->property("").c_str());
    return false;
  }

  SwJsonDocument doc;
  SwString error;
  doc.loadFromJson(SwString(config), error);
  TarvelinConfig tc;
  tarvelin_cfg::apply(doc, tc);
  atom::ATOM facade(tarvelin_algo_internal::buildTrackerRuntimeConfig(tc));
  // The image the plugin's worker builds from the init picture, so that both trackers start
  // from the same state and then do the same work on each frame.
  const cv::Mat initImage =
      tarvelin_algo_internal::buildBgrFromVisionTensor(initPicture, 1920, 1080);
  if (initImage.empty() || !facade.initialize(initImage, {700, 400, 80, 60}).ok) {
    std::fprintf(stderr, "facade initialize failed on %s\n", engine);
    return false;
  }

  for (int i = 1; i <= pairs; ++i) {
    const auto p = pic(i);
    double pm = 0.0, fm = 0.0, pc = 0.0, fc = 0.0;
    auto runPlugin = [&] {
      const double c0 = threadCpuMs();
      const auto t0 = Clock::now();
      plugin->update({p}, &ok);
      pm = msSince(t0);
      pc = threadCpuMs() - c0;
    };
    auto runFacade = [&] {
      const double c0 = threadCpuMs();
      const auto t0 = Clock::now();
      facade.trackViewWithOffset(p, 1.0f, 1.0f, 1920, 1080, 0, 0);
      fm = msSince(t0);
      fc = threadCpuMs() - c0;
    };
    if (alternateOrder && i % 2 == 0) {
      runFacade();
      runPlugin();
    } else {
      runPlugin();
      runFacade();
    }
    out.pluginMs.push_back(pm);
    out.facadeMs.push_back(fm);
    out.diffMs.push_back(pm - fm);
    out.pluginCpuMs.push_back(pc);
    out.facadeCpuMs.push_back(fc);
    out.diffCpuMs.push_back(pc - fc);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int pairs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 1000;
  const char* gpuThreads = std::getenv("GPU_LAYER_THREADS");
  std::printf("GPU_LAYER_THREADS=%s\n", gpuThreads != nullptr ? gpuThreads : "(all cores)");
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tarvelin_plugin_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directory_symlink(ATOM_BENCH_MODELS_DIR, dir / "models");
  if (::chdir(dir.c_str()) != 0) return 1;

  AlgoPluginCatalog catalog;
  catalog.rebuild(rclcpp::get_logger("tarvelin_plugin_bench"), false);
  const atom_test::Scene scene;
  int status = 0;

  Pairing heavy;
  if (measure(catalog, scene, "models/bench/tarvelin_plugin/resnet18_192.engine", frames, false,
              heavy)) {
    const double pm = percentile(heavy.pluginMs, 0.5), fm = percentile(heavy.facadeMs, 0.5);
    std::printf("[resnet18] frames=%d init_return_ms=%.3f\n", frames, heavy.initMs);
    std::printf("[resnet18] plugin update   median=%.3f ms p90=%.3f ms\n", pm,
                percentile(heavy.pluginMs, 0.9));
    std::printf("[resnet18] facade track    median=%.3f ms p90=%.3f ms\n", fm,
                percentile(heavy.facadeMs, 0.9));
    std::printf("[resnet18] plugin_added_ms=%.3f (difference of medians) ratio=%.3f\n", pm - fm,
                fm > 0 ? pm / fm : 0.0);
  } else {
    status = 1;
  }

  Pairing light;
  if (measure(catalog, scene, "models/IA_engine/tracker/resnet18_192_opt5.engine", pairs, true,
              light)) {
    const double pm = percentile(light.pluginMs, 0.5), fm = percentile(light.facadeMs, 0.5);
    std::printf("[overhead] pairs=%d init_return_ms=%.3f\n", pairs, light.initMs);
    std::printf("[overhead] plugin update   median=%.3f ms p10=%.3f p90=%.3f ms\n", pm,
                percentile(light.pluginMs, 0.1), percentile(light.pluginMs, 0.9));
    std::printf("[overhead] facade track    median=%.3f ms p10=%.3f p90=%.3f ms\n", fm,
                percentile(light.facadeMs, 0.1), percentile(light.facadeMs, 0.9));
    // Order-statistic 95 % interval of a median: ranks n/2 -+ 0.98 sqrt(n).
    const double half = 0.98 / std::sqrt(static_cast<double>(pairs));
    std::printf(
        "[overhead] plugin_added_ms median_of_pair_differences=%.3f ci95=[%.3f,%.3f] "
        "(p25=%.3f p75=%.3f) difference_of_medians=%.3f target<0.5\n",
        percentile(light.diffMs, 0.5), percentile(light.diffMs, 0.5 - half),
        percentile(light.diffMs, 0.5 + half), percentile(light.diffMs, 0.25),
        percentile(light.diffMs, 0.75), pm - fm);
    const double pcm = percentile(light.pluginCpuMs, 0.5), fcm = percentile(light.facadeCpuMs, 0.5);
    std::printf("[overhead] thread cpu: plugin median=%.3f ms facade median=%.3f ms\n", pcm, fcm);
    std::printf(
        "[overhead] plugin_added_cpu_ms median_of_pair_differences=%.3f ci95=[%.3f,%.3f] "
        "(p25=%.3f p75=%.3f) difference_of_medians=%.3f target<0.5\n",
        percentile(light.diffCpuMs, 0.5), percentile(light.diffCpuMs, 0.5 - half),
        percentile(light.diffCpuMs, 0.5 + half), percentile(light.diffCpuMs, 0.25),
        percentile(light.diffCpuMs, 0.75), pcm - fcm);
  } else {
    status = 1;
  }

  std::error_code ec;
  if (::chdir("/") != 0) return 1;
  fs::remove_all(dir, ec);
  return status;
}
