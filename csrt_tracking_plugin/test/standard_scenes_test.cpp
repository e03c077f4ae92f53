// The plugin with the deployed configuration on every scene kind of the tracking scene set, on
// seeds nothing was tuned on, beside OpenCV's CSRT on the same frames: it succeeds (IoU >= 0.5) at
// least 0.9 times as often as OpenCV's CSRT and never reports a healthy track off its target for
// long. The plugin runs on the scene's frame clock (30 frames a second), so its rules on elapsed
// time (the edge check: a box at the frame edge for 0.8 s must still look like the designated
// target) give the same result on a loaded machine as on a quiet one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "tracking_scenes/DeployedSceneCheck.hpp"

using namespace tracking_scenes;

namespace {

class CsrtSceneKinds : public ::testing::TestWithParam<std::string> {};

// Camouflage seed 5001 is where the edge check dropped a faded target travelling along the edge
// while it counted wall-clock time (0.20 of CSRT's success under load).
const ExtraTestSeeds kExtraSeeds = {{"camouflage", {kTestSeedFirst + 1}}};

TEST_P(CsrtSceneKinds, DeployedSettingsKeepUpWithOpenCvCsrt) {
  expectKeepsUpOnKind(
      GetParam(),
      pluginSpecFor("CSRTTrackingAlgo",
                    deployedSettings(TRACKING_SCENES_DEPLOY_CONFIG_DIR, "CSRTTrackingAlgo")),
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

// CSRT learns its filters from every frame. At the plugin's own learning rates (0.05 a frame)
// the filter on a large faded target soon holds more of the box's drift than of the designated
// look: the box slides off the target's centre and the scale filter, trained on that off-centre
// patch, follows it (here 22.5 px from the centre on average where OpenCV's CSRT, learning at
// 0.02, stays at 8.7; on other scenes the box then shrinks to half the target). The deployed
// settings learn at OpenCV's rates.
struct LargeTargetCase {
  const char* name;
  const char* kind;
  uint64_t seed;  // tuning range
  double longerSidePx;
  double contrast;
};

class CsrtLargeTargets : public ::testing::TestWithParam<LargeTargetCase> {};

TEST_P(CsrtLargeTargets, StayOnTheTargetAsOpenCvCsrtDoes) {
  const LargeTargetCase& c = GetParam();
  SceneSpec spec = drawnScene(c.kind, c.seed);
  spec.startSize *= c.longerSidePx / std::max(spec.startSize.width, spec.startSize.height);
  spec.targetContrast = c.contrast;
  const Scene scene(spec);
  const std::vector<TrackerScore> scores = runScene(
      scene, {pluginSpecFor("CSRTTrackingAlgo", deployedSettings(TRACKING_SCENES_DEPLOY_CONFIG_DIR,
                                                                 "CSRTTrackingAlgo"))});
  ASSERT_EQ(scores.size(), 2u);
  const TrackerScore& own = scores[0];
  const TrackerScore& csrt = scores[1];
  ASSERT_TRUE(own.started) << own.startError;
  std::printf("%s", formatTable(scores).c_str());
  EXPECT_GE(successRatioToCsrt(own, csrt), 0.9) << describeFrames(own);
  EXPECT_LE(own.healthyOffTarget, kMaxHealthyOffTargetFrames) << describeFrames(own);
  ASSERT_GE(csrt.meanCentreErrorPx, 0.0);
  EXPECT_LE(own.meanCentreErrorPx, 1.5 * csrt.meanCentreErrorPx + 2.0) << describeFrames(own);
}

INSTANTIATE_TEST_SUITE_P(Cases, CsrtLargeTargets,
                         ::testing::Values(LargeTargetCase{"faded165", "camouflage", 1, 165.0,
                                                           0.25}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Kinds, CsrtSceneKinds, ::testing::ValuesIn(sceneKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
