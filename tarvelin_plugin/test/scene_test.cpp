// The ATOM plugin on the scene set (docs/tracking_scenes.md), through its real library as the
// algorithm manager loads it, beside OpenCV's CSRT on the same frames: on every scene it
// succeeds at least 0.9 times as often as CSRT and never reports a healthy track off its target.
#include <gtest/gtest.h>

#include <cstdio>

#include "tracking_scenes/SceneRunner.hpp"

using namespace tracking_scenes;

namespace {

constexpr double kRequiredRatioToCsrt = 0.9;

class AtomScenes : public ::testing::TestWithParam<std::string> {};

TEST_P(AtomScenes, SucceedsAsOftenAsCsrtAndIsNeverHealthyOffTarget) {
  ModelsWorkDir work(ATOM_TEST_MODELS_DIR);
  const Scene scene(standardScene(GetParam()));
  const std::vector<TrackerScore> scores = runScene(scene, {pluginSpecFor("TarvelinAlgo")});
  ASSERT_EQ(scores.size(), 2u);
  const TrackerScore& atom = scores[0];
  const TrackerScore& csrt = scores[1];
  std::printf("%s", formatTable(scores).c_str());
  ASSERT_TRUE(atom.started) << atom.startError;
  EXPECT_GE(atom.successRate, kRequiredRatioToCsrt * csrt.successRate) << describeFrames(atom);
  EXPECT_EQ(atom.healthyOffTarget, 0) << describeFrames(atom);
}

INSTANTIATE_TEST_SUITE_P(Scenes, AtomScenes,
                         ::testing::Values("curve", "scale_up", "scale_down", "occlusion",
                                           "distractor", "low_contrast", "camouflage", "noise"),
                         [](const auto& info) { return info.param; });

}  // namespace
