// Camera 1's algorithm manager in this process with the deployment's configuration and the real
// stabiliser from the build prefix: the stabiliser starts by itself and every frame gets one
// "transformation.v1" payload in the registry, following the camera's motion.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "AlgoManagerHarness.hpp"
#include "SwJsonObject.h"
#include "StabTestSupport.hpp"
#include "payload_test/work_dir.hpp"

using namespace std::chrono_literals;

namespace {

TEST(StabNode, CameraOneStartsTheStabiliserAndWritesOnePayloadPerFrame) {
  payload_test::ConfigWorkDir dir("stab_node_test_");
  ASSERT_TRUE(dir.useDeployedConfig());
  const std::string ns = "/camera1";
  algomanager_testing::AlgoManagerHarness manager(ns, ns + "/image_metadata/image");
  const auto running = manager.call<algomanager::srv::RunningAlgo>("running_algo");
  ASSERT_EQ(running->names, std::vector<std::string>{"SimpleStabAlgo"});
  const std::string key = "AlgoManager/frame/" + running->uuids.at(0) + "/transformation/v1";

  const cv::Mat scene = stab_test::texture(1000, 700, 41);
  const cv::Size size(640, 360);
  // Frames go one at a time; one the instance is busy with is skipped and sent again.
  auto process = [&](double shift) {
    return manager.process(
        key,
        [&] { return stab_test::pictureFromLuma(stab_test::viewOf(scene, size, shift, 0, 0)); },
        {algomanager_testing::Resend::Any, 3000ms, 150s});
  };
  int written = 0;
  for (int i = 0; i < 12; ++i) {
    const auto payload = process(1.5 * i);
    if (!payload) continue;
    ++written;
    SwJsonObject p = *payload;
    EXPECT_EQ(p["translation_unit"].stringValue(), "normalized");
    if (i > 0) {
      // The content moves right: the payload says so, in fractions of the width.
      EXPECT_GT(p["translation_x"].doubleValue(), 0.0) << i;
      EXPECT_NEAR(p["translation_x"].doubleValue() * size.width,
                  p["translation_x_px"].doubleValue(), 1e-6);
    }
  }
  EXPECT_GE(written, 11);
}

}  // namespace
