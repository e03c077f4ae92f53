// The plugin with the deployed configuration on every scene of the tracking scene set, beside
// OpenCV's CSRT on the same frames: per scene it succeeds (IoU >= 0.5) at least 0.9 times as often
// as OpenCV's CSRT and never reports a healthy track while off its target.
#include <gtest/gtest.h>

#include <cstdio>

#include "tracking_scenes/DeployedConfig.hpp"
#include "tracking_scenes/SceneRunner.hpp"

namespace {

using namespace tracking_scenes;

constexpr const char* kClass = "CSRTTrackingAlgo";
constexpr double kRatioToCsrt = 0.9;

TEST(CsrtStandardScenes, DeployedSettingsKeepUpWithOpenCvCsrtOnEveryScene) {
  const std::string config = deployedPluginConfig(
      TRACKING_SCENES_DEPLOY_CONFIG_DIR "/local/camera0_AlgoManager.json", kClass);
  EXPECT_EQ(config, deployedPluginConfig(
                        TRACKING_SCENES_DEPLOY_CONFIG_DIR "/local/camera1_AlgoManager.json", kClass))
      << "both cameras run the same settings";
  std::vector<TrackerScore> all;
  for (const SceneSpec& spec : standardScenes()) {
    const Scene scene(spec);
    const std::vector<TrackerScore> scores = runScene(scene, {pluginSpecFor(kClass, config)});
    ASSERT_EQ(scores.size(), 2u);
    const TrackerScore& plugin = scores[0];
    const TrackerScore& csrt = scores[1];
    ASSERT_TRUE(plugin.started) << spec.name << ": " << plugin.startError;
    EXPECT_GE(plugin.successRate, kRatioToCsrt * csrt.successRate)
        << spec.name << " (OpenCV CSRT " << csrt.successRate << ")\n"
        << describeFrames(plugin);
    EXPECT_EQ(plugin.healthyOffTarget, 0) << spec.name << "\n" << describeFrames(plugin);
    all.insert(all.end(), scores.begin(), scores.end());
  }
  std::printf("%s", formatTable(all).c_str());
}

}  // namespace
