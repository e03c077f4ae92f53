// The scene table: drawn seeds of every scene kind (or those named with --kind) for each plugin
// class named on the command line, beside OpenCV's CSRT on the same frames, then per plugin and
// kind the minimum, median and worst seed.
//
//   tracking_scenes_bench [--kind name]... [--seeds first count] [--target-px n] [--verbose]
//                         [--without-csrt] [--deployed] [--models dir] [--frame w h]
//                         [Class[=json config]]...
//   tracking_scenes_bench --report-only [--kind name]... [--report-seeds first count]
//                         [--models dir] [Class]...
//
// Seeds default to 20 from kBenchSeedFirst (never the tuning range). --target-px gives every
// scene's target that longer side at the start (for timing at a size), its aspect unchanged.
// --frame draws the scenes on frames of another size (target sizes scaled with the height).
// --models replaces the build's models/ (to compare a saved copy with the current one).
//
// Plugins come from the ament prefixes in AMENT_PREFIX_PATH (when unset: ATOM's test prefix, then
// the build prefix) and run in a temporary working directory whose models/ is the build's, with
// pluginSpecFor's rules (ATOM through its test build's seam, so that a seed gives the same figures
// alone or beside load: fixed random starts, every background training taken in at the next
// frame, the scene's clock). A
// class named without a configuration runs with "{}", or with --deployed with the configuration
// camera 0's deployed algorithm manager stores for it.
//
// --report-only runs the report-only scenes (kReportSeedsPerKind per kind, see Scenes.hpp) with
// the deployed settings and OpenCV's CSRT, and prints the per-kind summary alone (each plugin's
// worst seed beside CSRT's success on it): no per-seed table, no frame listing, no other
// settings, size or frame. --report-seeds runs `count` of them per kind from index `first` (0 to
// kReportSeedsPerKind - 1; all by default), so that a run can be split or extended.
// It then holds every plugin to the aim on every report-only seed run (its success at least
// 0.9 times CSRT's on the same frames, the Siamese demonstration network 0.8 times; no seed with
// more than kMaxHealthyOffTargetFrames frames healthy off target), lists each miss and exits 1
// when there is one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algomanager/IAlgoPlugin.hpp"
#include "tracking_scenes/DeployedConfig.hpp"
#include "tracking_scenes/SceneRunner.hpp"

using namespace tracking_scenes;

namespace {

PluginSpec specFor(const std::string& arg, bool deployed) {
  const size_t eq = arg.find('=');
  const std::string className = arg.substr(0, eq);
  if (eq != std::string::npos) return pluginSpecFor(className, arg.substr(eq + 1));
  if (!deployed) return pluginSpecFor(className, "{}");
  return pluginSpecFor(className, deployedPluginConfig(TRACKING_SCENES_DEPLOY_CONFIG_DIR
                                                       "/local/camera0_AlgoManager.json",
                                                       className));
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: tracking_scenes_bench [--kind name]... [--seeds first count] [--target-px n] "
    "[--verbose]\n"
    "                             [--without-csrt] [--deployed] [--models dir] [--frame w h]\n"
    "                             [Class[=json config]]...\n"
    "       tracking_scenes_bench --report-only [--kind name]... [--report-seeds first count]\n"
    "                             [--models dir] [Class]...\n";

// The share of CSRT's success a plugin must reach on every report-only seed.
double aimRatioOf(const std::string& tracker) {
  return tracker == "KetroAlgo" ? 0.8 : 0.9;  // the Siamese plugin runs a demonstration network
}

}  // namespace

int main(int argc, char** argv) try {
  ::setenv("AMENT_PREFIX_PATH", TRACKING_SCENES_PREFIX, 0);
  std::vector<std::string> kinds;
  uint64_t firstSeed = kBenchSeedFirst;
  int seedCount = 20;
  double targetPx = 0.0;
  cv::Size frame;
  std::string modelsDir = TRACKING_SCENES_MODELS_DIR;
  std::vector<std::string> classArgs;
  bool deployed = false;
  bool reportOnly = false;
  bool seedsGiven = false;
  int reportFirst = 0;
  int reportSeeds = kReportSeedsPerKind;
  bool reportSeedsGiven = false;
  RunOptions options;
  options.referenceCacheDir.clear();  // CSRT runs live: its time per frame is part of the table
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc) {
      kinds.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--seeds") == 0 && i + 2 < argc) {
      firstSeed = std::stoull(argv[++i]);
      seedCount = std::stoi(argv[++i]);
      seedsGiven = true;
    } else if (std::strcmp(argv[i], "--report-seeds") == 0 && i + 2 < argc) {
      reportFirst = std::stoi(argv[++i]);
      reportSeeds = std::stoi(argv[++i]);
      reportSeedsGiven = true;
    } else if (std::strcmp(argv[i], "--frame") == 0 && i + 2 < argc) {
      frame = cv::Size(std::stoi(argv[i + 1]), std::stoi(argv[i + 2]));
      i += 2;
    } else if (std::strcmp(argv[i], "--models") == 0 && i + 1 < argc) {
      modelsDir = argv[++i];
    } else if (std::strcmp(argv[i], "--target-px") == 0 && i + 1 < argc) {
      targetPx = std::stod(argv[++i]);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      options.verbose = true;
    } else if (std::strcmp(argv[i], "--without-csrt") == 0) {
      options.withCsrt = false;
    } else if (std::strcmp(argv[i], "--deployed") == 0) {
      deployed = true;
    } else if (std::strcmp(argv[i], "--report-only") == 0) {
      reportOnly = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argv[i][0] == '-') {
      // An unknown option, or a known one without its values: never taken for a plugin class.
      std::fprintf(stderr, "tracking_scenes_bench: bad or incomplete option '%s'\n%s", argv[i],
                   kUsage);
      return 2;
    } else {
      classArgs.push_back(argv[i]);
    }
  }
  if (reportOnly) {
    const bool ownSettings = std::any_of(classArgs.begin(), classArgs.end(), [](const auto& a) {
      return a.find('=') != std::string::npos;
    });
    if (seedsGiven || options.verbose || !options.withCsrt || targetPx > 0.0 || !frame.empty() ||
        ownSettings) {
      std::fprintf(stderr,
                   "tracking_scenes_bench: --report-only runs the deployed settings on the "
                   "report-only scenes as drawn, beside CSRT, and lists no frame\n%s",
                   kUsage);
      return 2;
    }
    if (reportFirst < 0 || reportSeeds < 1 || reportFirst + reportSeeds > kReportSeedsPerKind) {
      std::fprintf(stderr, "--report-seeds: at least one, within indices 0 to %d\n",
                   kReportSeedsPerKind - 1);
      return 2;
    }
    deployed = true;
  } else if (reportSeedsGiven) {
    std::fprintf(stderr, "tracking_scenes_bench: --report-seeds goes with --report-only\n%s",
                 kUsage);
    return 2;
  }
  if (classArgs.empty()) classArgs.push_back("TarvelinAlgo");
  std::vector<PluginSpec> plugins;
  for (const std::string& arg : classArgs) plugins.push_back(specFor(arg, deployed));
  if (kinds.empty()) kinds = sceneKinds();
  if (seedCount < 1) {
    std::fprintf(stderr, "--seeds: at least one seed\n");
    return 2;
  }
  ModelsWorkDir work(modelsDir);
  std::vector<TrackerScore> all;
  if (reportOnly) {
    for (const std::string& kind : kinds) {
      for (int k = reportFirst; k < reportFirst + reportSeeds; ++k) {
        const std::vector<TrackerScore> scores =
            runScene(Scene(reportOnlyScene(kind, k)), plugins, options);
        all.insert(all.end(), scores.begin(), scores.end());
      }
      std::fprintf(stderr, "%s: %d report-only scenes run\n", kind.c_str(), reportSeeds);
    }
    const std::vector<KindSummary> summary = summariseKinds(all);
    std::printf(
        "\nReport-only scenes, deployed settings, per plugin and kind (the worst seed is the "
        "verdict; ratio: per seed, success over CSRT's on the same frames):\n%s",
        formatKindSummary(summary).c_str());
    int misses = 0;
    for (const KindSummary& k : summary) {
      if (k.tracker == kCsrtLabel) continue;
      const double aim = aimRatioOf(k.tracker);
      if (k.minRatio < aim) {
        std::printf("MISS %s on %s: %s at %.2f of CSRT's success (%.3f against %.3f), aim %.1f\n",
                    k.tracker.c_str(), k.kind.c_str(), k.worstScene.c_str(), k.minRatio,
                    k.worstSuccess, k.worstCsrtSuccess, aim);
        ++misses;
      }
      if (k.maxHealthyOffTarget > kMaxHealthyOffTargetFrames) {
        std::printf("MISS %s on %s: %s reported healthy off target on %d frames, at most %d\n",
                    k.tracker.c_str(), k.kind.c_str(), k.maxHealthyOffTargetScene.c_str(),
                    k.maxHealthyOffTarget, kMaxHealthyOffTargetFrames);
        ++misses;
      }
    }
    if (misses > 0) std::printf("%d misses of the aim\n", misses);
    return misses > 0 ? 1 : 0;
  }
  for (const std::string& kind : kinds) {
    for (int k = 0; k < seedCount; ++k) {
      SceneSpec spec = drawnScene(kind, firstSeed + static_cast<uint64_t>(k));
      if (!frame.empty()) {
        // The drawn sizes and paths scale with the frame's height.
        const double k = static_cast<double>(frame.height) / spec.frameSize.height;
        spec.frameSize = frame;
        spec.startSize *= k;
      }
      if (targetPx > 0.0) {
        spec.startSize *= targetPx / std::max(spec.startSize.width, spec.startSize.height);
        spec.endScale = std::min(spec.endScale, 1.0);
      }
      const Scene scene(spec);
      const std::vector<TrackerScore> scores = runScene(scene, plugins, options);
      std::printf("%s", formatTable(scores).c_str());
      std::fflush(stdout);
      all.insert(all.end(), scores.begin(), scores.end());
    }
  }
  std::printf(
      "\nPer plugin and kind (ratio: per seed, success over CSRT's on the same frames):\n%s",
      formatKindSummary(summariseKinds(all)).c_str());
  return 0;
} catch (const std::invalid_argument&) {
  std::fprintf(stderr, "tracking_scenes_bench: an option's value is not a number\n%s", kUsage);
  return 2;
} catch (const std::out_of_range&) {
  std::fprintf(stderr, "tracking_scenes_bench: an option's value is out of range\n%s", kUsage);
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "tracking_scenes_bench: %s\n", e.what());
  return 1;
}
