// The check the tracking plugins' scene tests share: a plugin with the settings both cameras'
// managers store, on every standard scene beside OpenCV's CSRT on the same frames. Tests only
// (GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tracking_scenes/DeployedConfig.hpp"
#include "tracking_scenes/SceneRunner.hpp"

namespace tracking_scenes {

// Per scene: at least `ratioToCsrt` times CSRT's success and never a healthy track off target.
// Prints the table of every scene.
inline void expectDeployedSettingsKeepUpOnEveryScene(const std::string& deployConfigDir,
                                                     const char* className, double ratioToCsrt) {
  const std::string config =
      deployedPluginConfig(deployConfigDir + "/local/camera0_AlgoManager.json", className);
  EXPECT_EQ(config,
            deployedPluginConfig(deployConfigDir + "/local/camera1_AlgoManager.json", className))
      << "both cameras run the same settings";
  std::vector<TrackerScore> all;
  for (const SceneSpec& spec : standardScenes()) {
    const Scene scene(spec);
    const std::vector<TrackerScore> scores = runScene(scene, {pluginSpecFor(className, config)});
    ASSERT_EQ(scores.size(), 2u);
    const TrackerScore& plugin = scores[0];
    const TrackerScore& csrt = scores[1];
    ASSERT_TRUE(plugin.started) << spec.name << ": " << plugin.startError;
    EXPECT_GE(plugin.successRate, ratioToCsrt * csrt.successRate)
        << spec.name << " (OpenCV CSRT " << csrt.successRate << ")\n"
        << describeFrames(plugin);
    EXPECT_EQ(plugin.healthyOffTarget, 0) << spec.name << "\n" << describeFrames(plugin);
    all.insert(all.end(), scores.begin(), scores.end());
  }
  std::printf("%s", formatTable(all).c_str());
}

}  // namespace tracking_scenes
