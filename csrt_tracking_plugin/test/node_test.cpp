// The algorithm manager in this process with the real plugin from the build prefix: the
// catalogue lists CSRTTrackingAlgo as dynamic, an AddAlgo request with a normalised box starts
// it on a stream of pictures of a moving target, and every frame's "detection.v1" payload in the
// registry follows the target.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "AlgoManagerHarness.hpp"
#include "AlgoPluginTesting.hpp"
#include "CsrtTestSupport.hpp"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "algomanager/srv/list_available_plugins.hpp"
#include "payload_test/work_dir.hpp"

using namespace std::chrono_literals;

namespace {

using algomanager_testing::AlgoManagerHarness;

// Both cameras' managers with the deployment's configuration: the tracker is offered as a
// dynamic class (an operator's designation starts it) and is not started by default (camera 0
// starts the object detector and the inset hint, camera 1 the stabiliser).
TEST(CsrtNode, BothCamerasOfferTheTrackerAndDoNotStartIt) {
  payload_test::ConfigWorkDir dir("csrt_node_test_");
  ASSERT_TRUE(dir.useDeployedConfig());
  // Both in one process, as the deployment's container holds them.
  std::map<std::string, std::unique_ptr<AlgoManagerHarness>> managers;
  for (const std::string ns : {"/camera0", "/camera1"}) {
    managers[ns] = std::make_unique<AlgoManagerHarness>(ns, ns + "/image_metadata/image");
  }
  for (auto& [ns, manager] : managers) {
    const auto list =
        manager->call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
    bool listed = false;
    for (size_t i = 0; i < list->classes.size(); ++i) {
      if (list->classes[i] != "CSRTTrackingAlgo") continue;
      listed = true;
      EXPECT_TRUE(list->dynamic_flags[i]) << ns;
      EXPECT_EQ(list->libraries[i], "csrt_tracking_plugin") << ns;
    }
    EXPECT_TRUE(listed) << ns;
    const auto running = manager->call<algomanager::srv::RunningAlgo>("running_algo");
    const std::vector<std::string> expected =
        ns == "/camera0" ? std::vector<std::string>{"PipHintAlgo", "RAZorureDaro"}
                         : std::vector<std::string>{"SimpleStabAlgo"};
    EXPECT_EQ(running->names, expected) << ns;
  }
}

TEST(CsrtNode, AddAlgoStartsATrackerWhosePayloadsFollowTheTarget) {
  payload_test::ConfigWorkDir dir("csrt_node_test_");
  const std::string ns = "/cam_csrt";
  AlgoManagerHarness manager(
      ns, ns + "/Cap/image",
      {rclcpp::Parameter("image_topic_in", ns + "/Cap/image"),
       rclcpp::Parameter("installed_algo_manifest_dir", dir.makeDir("installedAlgo"))});

  const cv::Size frame(640, 360);
  constexpr int kSide = 64;
  const cv::Mat background = csrt_test::backgroundTexture(frame, 9);
  const cv::Mat target = csrt_test::targetTexture(kSide, 10);
  const std::vector<cv::Point> path = csrt_test::curvePath({200, 60}, 60);
  auto frameAt = [&](size_t i) { return csrt_test::composeFrame(background, target, path[i]); };

  auto pictureAt = [&](size_t i) { return algo_plugin_testing::pictureFromBgr(frameAt(i)); };
  // The manager scales the normalised box by the size of the last frame it received.
  manager.publish(pictureAt(0));
  std::this_thread::sleep_for(200ms);
  const std::string uuid = manager.addAlgo(
      "CSRTTrackingAlgo", static_cast<float>(path[0].x) / frame.width,
      static_cast<float>(path[0].y) / frame.height, static_cast<float>(kSide) / frame.width,
      static_cast<float>(kSide) / frame.height);
  ASSERT_FALSE(uuid.empty());
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";
  // Frames go one at a time (a frame that meets a busy instance is skipped and sent again).
  auto process = [&](size_t i) {
    return manager.process(key, [&] { return pictureAt(i); },
                           {algomanager_testing::Resend::Skipped, 10000ms, 20s});
  };
  // The first frame after AddAlgo initialises the tracker and writes nothing.
  manager.publish(pictureAt(1));
  int followed = 0;
  for (size_t i = 2; i < path.size(); ++i) {
    const std::optional<SwJsonObject> payload = process(i);
    ASSERT_TRUE(payload) << "frame " << i << ": " << manager.lastOutcome();
    const SwJsonArray detections = (*payload)["detections"].toArray();
    ASSERT_EQ(detections.size(), 1u) << "frame " << i;
    const SwJsonObject d = detections[0].toObject();
    const cv::Rect box(static_cast<int>(d["x"].intValue()), static_cast<int>(d["y"].intValue()),
                       static_cast<int>(d["w"].intValue()), static_cast<int>(d["h"].intValue()));
    EXPECT_EQ(d["tracker_id"].intValue(), 0);
    EXPECT_EQ(d["class_id"].intValue(), -1);
    EXPECT_LE(csrt_test::distance(csrt_test::centreOf(box),
                                  csrt_test::centreOf(cv::Rect(path[i], target.size()))),
              6.0)
        << "frame " << i << " box " << box;
    ++followed;
  }
  EXPECT_EQ(followed, static_cast<int>(path.size()) - 2);
}

}  // namespace
