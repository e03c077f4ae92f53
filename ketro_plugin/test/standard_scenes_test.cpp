// The plugin with the deployed configuration and the demonstration engine on every scene kind of
// the tracking scene set, on seeds nothing was tuned on, beside OpenCV's CSRT on the same frames:
// it succeeds (IoU >= 0.5) at least 0.8 times as often as OpenCV's CSRT and never reports a
// healthy track off its target for long.
#include <gtest/gtest.h>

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

}  // namespace
