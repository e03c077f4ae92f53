// The plugin with the deployed configuration and the demonstration engine on every scene kind of
// the tracking scene set, on seeds nothing was tuned on, beside OpenCV's CSRT on the same frames:
// it succeeds (IoU >= 0.5) at least 0.8 times as often as OpenCV's CSRT and never reports a
// healthy track off its target for long.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tracking_scenes/DeployedSceneCheck.hpp"

using namespace tracking_scenes;

namespace {

class KetroSceneKinds : public ::testing::TestWithParam<std::string> {};

TEST_P(KetroSceneKinds, DemonstrationEngineKeepsUpWithOpenCvCsrt) {
  const ModelsWorkDir work(KETRO_TEST_MODELS_DIR);
  expectKeepsUpOnKind(
      GetParam(),
      pluginSpecFor("KetroAlgo", deployedSettings(TRACKING_SCENES_DEPLOY_CONFIG_DIR, "KetroAlgo")),
      0.8);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KetroSceneKinds, ::testing::ValuesIn(sceneKinds()),
                         [](const auto& info) { return info.param; });

// A faded grey target on grey clutter (tuning seeds 12 and 55: a wide target of 109 x 64 and
// 66 x 38 px) keeps its own aspect. The network judged the designated target's aspect by how
// well boxes of several aspects set it apart from its ground, with the channels pooled: the
// gradients of the clutter's texture then outweighed the planes that tell the target apart, the
// box took a square or tall aspect (IoU under 0.5 while centred) and its correlation window held
// clutter, until seed 55 followed the ground with a healthy score (149 frames).
TEST(KetroGreyCamouflage, AFadedGreyTargetKeepsItsAspect) {
  const ModelsWorkDir work(KETRO_TEST_MODELS_DIR);
  const PluginSpec plugin =
      pluginSpecFor("KetroAlgo", deployedSettings(TRACKING_SCENES_DEPLOY_CONFIG_DIR, "KetroAlgo"));
  for (const uint64_t seed : {12u, 55u}) {
    const Scene scene(drawnScene("grey_camouflage", seed));
    const std::vector<TrackerScore> scores = runScene(scene, {plugin});
    ASSERT_EQ(scores.size(), 2u);
    const TrackerScore& own = scores[0];
    ASSERT_TRUE(own.started) << scene.spec().name << ": " << own.startError;
    std::vector<double> aspectError;  // log of the box's aspect over the target's
    for (const FrameRecord& f : own.frames) {
      if (!f.scored || !f.hasBox || f.box.height <= 0.0) continue;
      const cv::Rect& truth = scene.truth(f.index).box;
      aspectError.push_back(std::log((f.box.width / f.box.height) /
                                     (static_cast<double>(truth.width) / truth.height)));
    }
    ASSERT_FALSE(aspectError.empty()) << scene.spec().name << "\n" << describeFrames(own);
    std::nth_element(aspectError.begin(), aspectError.begin() + aspectError.size() / 2,
                     aspectError.end());
    EXPECT_LT(std::fabs(aspectError[aspectError.size() / 2]), 0.2)
        << scene.spec().name << ": median log aspect error\n"
        << describeFrames(own);
    EXPECT_GE(successRatioToCsrt(own, scores[1]), 0.8) << scene.spec().name << "\n"
                                                       << describeFrames(own);
    EXPECT_LE(own.healthyOffTarget, kMaxHealthyOffTargetFrames) << scene.spec().name;
  }
}

}  // namespace
