// The check the tracking plugins' scene tests share: a plugin on the test seeds of a scene kind
// beside OpenCV's CSRT on the same frames. Tests only (GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tracking_scenes/DeployedConfig.hpp"
#include "tracking_scenes/SceneRunner.hpp"

namespace tracking_scenes {

// The settings both cameras' managers store for `className` (they must agree).
inline std::string deployedSettings(const std::string& deployConfigDir, const char* className) {
  const std::string config =
      deployedPluginConfig(deployConfigDir + "/local/camera0_AlgoManager.json", className);
  EXPECT_EQ(config,
            deployedPluginConfig(deployConfigDir + "/local/camera1_AlgoManager.json", className))
      << "both cameras run the same settings";
  return config;
}

// Seeds a plugin's scene test runs on a kind beyond the first kTestSeedsPerKind: one a fault
// was found on, or a second where one seed alone does not show the bar the test holds.
using ExtraTestSeeds = std::map<std::string, std::vector<uint64_t>>;

// The test seeds of `kind`: the first kTestSeedsPerKind from kTestSeedFirst, then `extra`'s.
inline std::vector<uint64_t> testSeedsOf(const std::string& kind, const ExtraTestSeeds& extra) {
  std::vector<uint64_t> seeds;
  for (int i = 0; i < kTestSeedsPerKind; ++i)
    seeds.push_back(kTestSeedFirst + static_cast<uint64_t>(i));
  const auto more = extra.find(kind);
  if (more != extra.end()) seeds.insert(seeds.end(), more->second.begin(), more->second.end());
  return seeds;
}

// On the test seeds of `kind` (testSeedsOf): at the median of the per-seed ratios at least
// `ratioToCsrt` times CSRT's success, and on no seed a healthy report off target for more than
// kMaxHealthyOffTargetFrames frames. Prints the per-seed table and the summary.
inline void expectKeepsUpOnKind(const std::string& kind, const PluginSpec& plugin,
                                double ratioToCsrt, const ExtraTestSeeds& extra = {}) {
  std::vector<TrackerScore> all;
  std::string details;
  for (const uint64_t seed : testSeedsOf(kind, extra)) {
    const Scene scene(drawnScene(kind, seed));
    const std::vector<TrackerScore> scores = runScene(scene, {plugin});
    ASSERT_EQ(scores.size(), 2u);
    const TrackerScore& own = scores[0];
    ASSERT_TRUE(own.started) << scene.spec().name << ": " << own.startError;
    EXPECT_LE(own.healthyOffTarget, kMaxHealthyOffTargetFrames) << scene.spec().name << "\n"
                                                                << describeFrames(own);
    if (successRatioToCsrt(own, scores[1]) < ratioToCsrt)
      details += scene.spec().name + "\n" + describeFrames(own);
    all.insert(all.end(), scores.begin(), scores.end());
  }
  std::printf("%s", formatTable(all).c_str());
  const std::vector<KindSummary> summary = summariseKinds(all);
  std::printf("%s", formatKindSummary(summary).c_str());
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_GE(summary[0].medianRatio, ratioToCsrt) << kind << "\n" << details;
}

}  // namespace tracking_scenes
