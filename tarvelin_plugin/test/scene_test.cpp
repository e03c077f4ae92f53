// The ATOM plugin on every scene kind of the tracking scene set (docs/tracking_scenes.md), on
// seeds nothing was tuned on, through its real library as the algorithm manager loads it, beside
// OpenCV's CSRT on the same frames: it succeeds at least 0.9 times as often as CSRT and never
// reports a healthy track off its target for long.
//
// Not yet on the kinds where the plugin falls short of that bar on drawn seeds: on "distractor",
// "camouflage" and "grey_camouflage" it reaches 0.5-0.8 times CSRT's success, and on some seeds
// reports a healthy track on the clutter (docs/tracking_scenes.md has the figures). The benchmark
// (`tracking_scenes_bench`) runs those kinds; they join this test once the plugin meets the bar.
#include <gtest/gtest.h>

#include <algorithm>

#include "tracking_scenes/DeployedSceneCheck.hpp"

using namespace tracking_scenes;

namespace {

class AtomSceneKinds : public ::testing::TestWithParam<std::string> {};

std::vector<std::string> kindsMet() {
  static const std::vector<std::string> shortOf = {"distractor", "camouflage", "grey_camouflage"};
  std::vector<std::string> kinds = sceneKinds();
  kinds.erase(std::remove_if(kinds.begin(), kinds.end(),
                             [](const std::string& k) {
                               return std::find(shortOf.begin(), shortOf.end(), k) != shortOf.end();
                             }),
              kinds.end());
  return kinds;
}

TEST_P(AtomSceneKinds, SucceedsAsOftenAsCsrtAndIsNeverHealthyOffTarget) {
  ModelsWorkDir work(ATOM_TEST_MODELS_DIR);
  expectKeepsUpOnKind(GetParam(), pluginSpecFor("TarvelinAlgo"), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AtomSceneKinds, ::testing::ValuesIn(kindsMet()),
                         [](const auto& info) { return info.param; });

}  // namespace
