// The algorithm manager in this process with the real plugin from the build prefix: the
// catalogue offers KetroAlgo as a dynamic class, an AddAlgo request starts it, the frames of its
// warm-up carry empty detection payloads, and once the tracker is installed every frame's
// "detection.v1" payload follows the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "AlgoManagerHarness.hpp"
#include "KetroPluginTesting.hpp"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "algomanager/srv/list_available_plugins.hpp"
#include "payload_test/work_dir.hpp"

using namespace std::chrono_literals;

namespace {

class KetroNodeTest : public ::testing::Test {
 protected:
  uint64_t publish(const cv::Mat& bgr) { return manager_.publish(ketro_test::picture(bgr)); }

  payload_test::ConfigWorkDir dir_{"ketro_node_test_"};
  const std::string ns_ = "/cam_ketro";
  algomanager_testing::AlgoManagerHarness manager_{
      ns_,
      ns_ + "/Cap/image",
      {rclcpp::Parameter("image_topic_in", ns_ + "/Cap/image"),
       rclcpp::Parameter("installed_algo_manifest_dir", dir_.makeDir("installedAlgo"))}};
};

TEST_F(KetroNodeTest, DesignationWarmsUpThenPayloadsFollowTheTarget) {
  const auto list = manager_.call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
  bool listed = false;
  for (size_t i = 0; i < list->classes.size(); ++i) {
    if (list->classes[i] != "KetroAlgo") continue;
    listed = true;
    EXPECT_TRUE(list->dynamic_flags[i]);
    EXPECT_EQ(list->libraries[i], "ketro_plugin");
  }
  ASSERT_TRUE(listed);

  const cv::Size frame(640, 360);
  const cv::Mat bg = ketro_test::background(frame, 31);
  cv::Rect2d target(200, 150, 48, 40);
  uint64_t seed = 1;
  auto frameNow = [&] { return ketro_test::scene(bg, target, seed++); };

  // The manager scales the normalised box by the size of the last frame it received.
  publish(frameNow());
  std::this_thread::sleep_for(200ms);
  const std::string uuid = manager_.addAlgo("KetroAlgo", static_cast<float>(target.x / frame.width),
                                            static_cast<float>(target.y / frame.height),
                                            static_cast<float>(target.width / frame.width),
                                            static_cast<float>(target.height / frame.height));
  ASSERT_FALSE(uuid.empty());
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";
  // One frame at a time: the payload of the frame; a frame skipped as busy is sent again.
  auto process = [&] {
    return manager_.process(key, [&] { return ketro_test::picture(frameNow()); },
                            {algomanager_testing::Resend::Skipped, 10000ms, 20s});
  };

  // Warm-up frames carry an empty list; then the target is reported on every frame.
  int emptyFrames = 0;
  int followed = 0;
  double errorSum = 0.0;
  // The engine loads on a worker thread: on a loaded machine that outlasts many frames, so the
  // warm-up is bounded in time as well as in frames.
  const auto warmUpDeadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 3000 && followed < 30; ++i) {
    const std::optional<SwJsonObject> payload = process();
    ASSERT_TRUE(payload) << "frame " << i << ": " << manager_.lastOutcome();
    const SwJsonArray detections = (*payload)["detections"].toArray();
    if (detections.size() == 0) {
      ASSERT_EQ(followed, 0) << "an empty payload after tracking started, frame " << i;
      ASSERT_LT(std::chrono::steady_clock::now(), warmUpDeadline) << "still warming up after 60 s";
      ++emptyFrames;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    ASSERT_EQ(detections.size(), 1u);
    const SwJsonObject d = detections[0].toObject();
    const cv::Rect2d box(
        static_cast<double>(d["x"].intValue()), static_cast<double>(d["y"].intValue()),
        static_cast<double>(d["w"].intValue()), static_cast<double>(d["h"].intValue()));
    EXPECT_EQ(d["class_name"].stringValue(), "KetRo");
    EXPECT_EQ(d["class_id"].intValue(), -1);
    EXPECT_GT(d["score"].doubleValue(), 0.75);
    // With the code defaults the locked gate lets this box move at most about 3.8 px a frame,
    // less when the confidence dips (0.87-0.9 on some noise draws), and the target moves 3.2 px:
    // the box may fall a frame or so behind and catch up, but never loses the target.
    const double error =
        ketro_test::distance(ketro_test::centreOf(box), ketro_test::centreOf(target));
    EXPECT_LT(error, 6.5) << "frame " << i;
    errorSum += error;
    ++followed;
    target.x += 3.0;
    target.y += 1.0;
  }
  EXPECT_EQ(followed, 30);
  EXPECT_LT(errorSum / std::max(followed, 1), 2.5) << "mean distance from the target's centre";
  std::printf("warm-up frames with an empty payload: %d\n", emptyFrames);
  const auto running = manager_.call<algomanager::srv::RunningAlgo>("running_algo");
  ASSERT_EQ(running->uuids.size(), 1u);
  EXPECT_EQ(running->uuids[0], uuid);
}

}  // namespace
