// The ATOM plugin on every scene kind of the tracking scene set (docs/tracking_scenes.md), on
// seeds nothing was tuned on, through its real library as the algorithm manager loads it, beside
// OpenCV's CSRT on the same frames: it succeeds at least 0.9 times as often as CSRT and never
// reports a healthy track off its target for long.
#include <gtest/gtest.h>

#include "tracking_scenes/DeployedSceneCheck.hpp"

using namespace tracking_scenes;

namespace {

class AtomSceneKinds : public ::testing::TestWithParam<std::string> {};

TEST_P(AtomSceneKinds, SucceedsAsOftenAsCsrtAndIsNeverHealthyOffTarget) {
  ModelsWorkDir work(ATOM_TEST_MODELS_DIR);
  expectKeepsUpOnKind(GetParam(), pluginSpecFor("TarvelinAlgo"), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AtomSceneKinds, ::testing::ValuesIn(sceneKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
