// The plugin with the deployed configuration on every scene kind of the tracking scene set, on
// seeds nothing was tuned on, beside OpenCV's CSRT on the same frames: it succeeds (IoU >= 0.5) at
// least 0.9 times as often as OpenCV's CSRT and never reports a healthy track off its target for
// long.
#include <gtest/gtest.h>

#include "tracking_scenes/DeployedSceneCheck.hpp"

using namespace tracking_scenes;

namespace {

class CsrtSceneKinds : public ::testing::TestWithParam<std::string> {};

TEST_P(CsrtSceneKinds, DeployedSettingsKeepUpWithOpenCvCsrt) {
  expectKeepsUpOnKind(GetParam(),
                      pluginSpecFor("CSRTTrackingAlgo", deployedSettings(
                                                            TRACKING_SCENES_DEPLOY_CONFIG_DIR,
                                                            "CSRTTrackingAlgo")),
                      0.9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CsrtSceneKinds, ::testing::ValuesIn(sceneKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
