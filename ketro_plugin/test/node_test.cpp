// The algorithm manager in this process with the real plugin from the build prefix: the
// catalogue offers KetroAlgo as a dynamic class, an AddAlgo request starts it, the frames of its
// warm-up carry empty detection payloads, and once the tracker is installed every frame's
// "detection.v1" payload follows the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "KetroPluginTesting.hpp"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using payload_test::waitUntil;

class KetroNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    char tmpl[] = "/tmp/ketro_node_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(::getcwd(oldCwd_, sizeof(oldCwd_)));
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    fs::create_directories(dir_ + "/installedAlgo");
    executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__node:=AlgoManager", "-r", "__ns:=" + ns_});
    options.parameter_overrides(
        {rclcpp::Parameter("image_topic_in", ns_ + "/Cap/image"),
         rclcpp::Parameter("installed_algo_manifest_dir", dir_ + "/installedAlgo")});
    node_ = std::make_shared<AlgoManagerNode>(options);
    helper_ = std::make_shared<rclcpp::Node>("helper", ns_);
    executor_->add_node(node_->get_node_base_interface());
    executor_->add_node(helper_);
    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    publisher_ = helper_->create_publisher<std_msgs::msg::UInt64>(ns_ + "/Cap/image", qos);
    spinner_ = std::thread([this] {
      while (!stop_) executor_->spin_once(10ms);
    });
  }

  void TearDown() override {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    executor_.reset();
    publisher_.reset();
    helper_.reset();
    node_.reset();
    ASSERT_EQ(::chdir(oldCwd_), 0);
    fs::remove_all(dir_);
  }

  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
                                         typename Srv::Request::SharedPtr request = nullptr) {
    if (!request) request = std::make_shared<typename Srv::Request>();
    auto client = helper_->create_client<Srv>(ns_ + "/AlgoManager/" + service);
    EXPECT_TRUE(client->wait_for_service(2s)) << service;
    auto future = client->async_send_request(request);
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << service;
    return future.get();
  }

  uint64_t publish(const cv::Mat& bgr) {
    auto picture = ketro_test::picture(bgr);
    pictures_.push_back(picture);
    if (pictures_.size() > 16) pictures_.erase(pictures_.begin());
    const uint64_t id = vision::VisionPictureRegistry::instance(ns_).add(picture);
    picture->setTimestamp(id * 33'333'333u);
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    publisher_->publish(msg);
    return id;
  }

  const std::string ns_ = "/cam_ketro";
  std::string dir_;
  char oldCwd_[4096] = {};
  std::shared_ptr<AlgoManagerNode> node_;
  rclcpp::Node::SharedPtr helper_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr publisher_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::thread spinner_;
  std::atomic<bool> stop_{false};
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures_;
};

TEST_F(KetroNodeTest, DesignationWarmsUpThenPayloadsFollowTheTarget) {
  const auto list = call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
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
  auto add = std::make_shared<algomanager::srv::AddAlgo::Request>();
  add->class_name = "KetroAlgo";
  add->x = static_cast<float>(target.x / frame.width);
  add->y = static_cast<float>(target.y / frame.height);
  add->w = static_cast<float>(target.width / frame.width);
  add->h = static_cast<float>(target.height / frame.height);
  const std::string uuid = call<algomanager::srv::AddAlgo>("add_algo", add)->algo_uuid;
  ASSERT_FALSE(uuid.empty());
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";
  vision::RegistryContractConsumer consumer(ns_);

  // One frame at a time: the payload of the frame, or its skipped/failed state.
  std::string lastState;
  auto process = [&]() -> std::optional<SwJsonObject> {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t id = publish(frameNow());
      std::optional<SwJsonObject> payload;
      const bool settled = waitUntil([&] {
        const SwAny value = consumer.readFramePayload(id, key);
        if (value.holds<SwJsonObject>()) {
          payload = value.get<SwJsonObject>();
          return true;
        }
        return consumer.readFramePayload(id, key + "/__frame_state__").holds<SwJsonObject>();
      });
      if (!settled) return std::nullopt;
      if (payload) return payload;
      const SwJsonObject state =
          consumer.readFramePayload(id, key + "/__frame_state__").get<SwJsonObject>();
      lastState = state["state"].stringValue() + " " + state["reason"].stringValue();
      if (state["state"].stringValue() != "skipped") return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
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
    ASSERT_TRUE(payload) << "frame " << i << ": " << lastState;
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
    const cv::Rect2d box(static_cast<double>(d["x"].intValue()), static_cast<double>(d["y"].intValue()),
                         static_cast<double>(d["w"].intValue()), static_cast<double>(d["h"].intValue()));
    EXPECT_EQ(d["class_name"].stringValue(), "KetRo");
    EXPECT_EQ(d["class_id"].intValue(), -1);
    EXPECT_GT(d["score"].doubleValue(), 0.75);
    // With the code defaults the locked gate lets this box move at most about 3.8 px a frame,
    // less when the confidence dips (0.87-0.9 on some noise draws), and the target moves 3.2 px:
    // the box may fall a frame or so behind and catch up, but never loses the target.
    const double error = ketro_test::distance(ketro_test::centreOf(box), ketro_test::centreOf(target));
    EXPECT_LT(error, 6.5) << "frame " << i;
    errorSum += error;
    ++followed;
    target.x += 3.0;
    target.y += 1.0;
  }
  EXPECT_EQ(followed, 30);
  EXPECT_LT(errorSum / std::max(followed, 1), 2.5) << "mean distance from the target's centre";
  std::printf("warm-up frames with an empty payload: %d\n", emptyFrames);
  const auto running = call<algomanager::srv::RunningAlgo>("running_algo");
  ASSERT_EQ(running->uuids.size(), 1u);
  EXPECT_EQ(running->uuids[0], uuid);
}

}  // namespace
