// The check the tracking plugins' scene tests share: a plugin on the test seeds of a scene kind
// beside OpenCV's CSRT on the same frames. Tests only (GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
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

// On the kTestSeedsPerKind seeds of `kind` from kTestSeedFirst: at the median of the per-seed
// ratios at least `ratioToCsrt` times CSRT's success, and on no seed a healthy report off target
// for more than kMaxHealthyOffTargetFrames frames. Prints the per-seed table and the summary.
inline void expectKeepsUpOnKind(const std::string& kind, const PluginSpec& plugin,
                                double ratioToCsrt) {
  std::vector<TrackerScore> all;
  std::string details;
  for (int i = 0; i < kTestSeedsPerKind; ++i) {
    const Scene scene(drawnScene(kind, kTestSeedFirst + static_cast<uint64_t>(i)));
    const std::vector<TrackerScore> scores = runScene(scene, {plugin});
    ASSERT_EQ(scores.size(), 2u);
    const TrackerScore& own = scores[0];
    ASSERT_TRUE(own.started) << scene.spec().name << ": " << own.startError;
    EXPECT_LE(own.healthyOffTarget, kMaxHealthyOffTargetFrames)
        << scene.spec().name << "\n" << describeFrames(own);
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
