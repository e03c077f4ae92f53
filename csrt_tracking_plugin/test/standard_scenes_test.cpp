// The plugin with the deployed configuration on every scene kind of the tracking scene set, on
// seeds nothing was tuned on, beside OpenCV's CSRT on the same frames: it succeeds (IoU >= 0.5) at
// least 0.9 times as often as OpenCV's CSRT and never reports a healthy track off its target for
// long. The plugin runs on the scene's frame clock (30 frames a second), so its rules on elapsed
// time (the edge check: a box at the frame edge for 0.8 s must still look like the designated
// target) give the same result on a loaded machine as on a quiet one.
#include <gtest/gtest.h>

#include "tracking_scenes/DeployedSceneCheck.hpp"

using namespace tracking_scenes;

namespace {

class CsrtSceneKinds : public ::testing::TestWithParam<std::string> {};

// Camouflage seed 5001 is where the edge check dropped a faded target travelling along the edge
// while it counted wall-clock time (0.20 of CSRT's success under load).
const ExtraTestSeeds kExtraSeeds = {{"camouflage", {kTestSeedFirst + 1}}};

TEST_P(CsrtSceneKinds, DeployedSettingsKeepUpWithOpenCvCsrt) {
  expectKeepsUpOnKind(GetParam(),
                      pluginSpecFor("CSRTTrackingAlgo", deployedSettings(
                                                            TRACKING_SCENES_DEPLOY_CONFIG_DIR,
                                                            "CSRTTrackingAlgo")),
                      0.9, kExtraSeeds);
}

// OpenCV's CSRT keeps finding a box on the foliage that covers the target; the plugin's own
// stability score, which measures motion and size only, stayed at 1 there. The box no longer
// looks like the target, so it is not published as a sound track.
TEST(CsrtOcclusion, ACoveredTargetIsNotReportedSound) {
  const Scene scene(drawnScene("occlusion", 1));
  const std::vector<TrackerScore> scores = runScene(
      scene,
      {pluginSpecFor("CSRTTrackingAlgo",
                     deployedSettings(TRACKING_SCENES_DEPLOY_CONFIG_DIR, "CSRTTrackingAlgo"))},
      RunOptions{false});
  ASSERT_EQ(scores.size(), 1u);
  ASSERT_TRUE(scores[0].started) << scores[0].startError;
  EXPECT_GT(scores[0].hiddenFrames, 10);
  EXPECT_EQ(scores[0].healthyOffTarget, 0) << describeFrames(scores[0]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CsrtSceneKinds, ::testing::ValuesIn(sceneKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
