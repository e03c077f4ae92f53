// The plugin with the deployed configuration and the demonstration engine on every scene of the
// tracking scene set, beside OpenCV's CSRT on the same frames: per scene it succeeds (IoU >= 0.5)
// at least 0.8 times as often as OpenCV's CSRT and never reports a healthy track while off its
// target.
#include <gtest/gtest.h>

#include "tracking_scenes/DeployedSceneCheck.hpp"

namespace {

TEST(KetroStandardScenes, DemonstrationEngineKeepsUpWithOpenCvCsrtOnEveryScene) {
  const tracking_scenes::ModelsWorkDir work(KETRO_TEST_MODELS_DIR);
  tracking_scenes::expectDeployedSettingsKeepUpOnEveryScene(TRACKING_SCENES_DEPLOY_CONFIG_DIR,
                                                          "KetroAlgo", 0.8);
}

}  // namespace
