// The algorithm manager in this process with the real plugin from the build prefix: the
// catalogue lists CSRTTrackingAlgo as dynamic, an AddAlgo request with a normalised box starts
// it on a stream of pictures of a moving target, and every frame's "detection.v1" payload in the
// registry follows the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "CsrtTestSupport.hpp"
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

// Algorithm managers of this process on one executor thread, run from a temporary working
// directory (where their layered configuration files are read and written).
class CsrtNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    char tmpl[] = "/tmp/csrt_node_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(::getcwd(oldCwd_, sizeof(oldCwd_)));
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
  }

  void TearDown() override {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    executor_.reset();
    publisher_.reset();
    helpers_.clear();
    nodes_.clear();
    ASSERT_EQ(::chdir(oldCwd_), 0);
    fs::remove_all(dir_);
  }

  std::shared_ptr<AlgoManagerNode> addManager(const std::string& ns,
                                              std::vector<rclcpp::Parameter> overrides = {}) {
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__node:=AlgoManager", "-r", "__ns:=" + ns});
    options.parameter_overrides(overrides);
    auto node = std::make_shared<AlgoManagerNode>(options);
    auto helper = std::make_shared<rclcpp::Node>("helper", ns);
    executor_->add_node(node->get_node_base_interface());
    executor_->add_node(helper);
    nodes_.push_back(node);
    helpers_[ns] = helper;
    return node;
  }

  void spin() {
    spinner_ = std::thread([this] {
      while (!stop_) executor_->spin_once(10ms);
    });
  }

  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& ns, const std::string& service,
                                         typename Srv::Request::SharedPtr request = nullptr) {
    if (!request) request = std::make_shared<typename Srv::Request>();
    auto client = helpers_.at(ns)->create_client<Srv>(ns + "/AlgoManager/" + service);
    EXPECT_TRUE(client->wait_for_service(2s)) << service;
    auto future = client->async_send_request(request);
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << service;
    return future.get();
  }

  uint64_t publish(const cv::Mat& bgr) {
    auto picture = algo_plugin_testing::pictureFromBgr(bgr);
    pictures_.push_back(picture);
    if (pictures_.size() > 16) pictures_.erase(pictures_.begin());
    const uint64_t id = vision::VisionPictureRegistry::instance(ns_).add(picture);
    picture->setTimestamp(id * 33'333'333u);
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    publisher_->publish(msg);
    return id;
  }

  const std::string ns_ = "/cam_csrt";
  std::string dir_;
  char oldCwd_[4096] = {};
  std::vector<std::shared_ptr<AlgoManagerNode>> nodes_;
  std::map<std::string, rclcpp::Node::SharedPtr> helpers_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr publisher_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::thread spinner_;
  std::atomic<bool> stop_{false};
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures_;
};

// Both cameras' managers with the deployment's configuration: the tracker is offered as a
// dynamic class (an operator's designation starts it) and is not started by default (camera 0
// starts the object detector and the inset hint, camera 1 the stabiliser).
TEST_F(CsrtNodeTest, BothCamerasOfferTheTrackerAndDoNotStartIt) {
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::copy(fs::path(source) / "deploy/systemConfig", fs::path(dir_) / "systemConfig",
           fs::copy_options::recursive);
  for (const std::string ns : {"/camera0", "/camera1"}) addManager(ns);
  spin();
  for (const std::string ns : {"/camera0", "/camera1"}) {
    const auto list = call<algomanager::srv::ListAvailablePlugins>(ns, "list_available_plugins");
    bool listed = false;
    for (size_t i = 0; i < list->classes.size(); ++i) {
      if (list->classes[i] != "CSRTTrackingAlgo") continue;
      listed = true;
      EXPECT_TRUE(list->dynamic_flags[i]) << ns;
      EXPECT_EQ(list->libraries[i], "csrt_tracking_plugin") << ns;
    }
    EXPECT_TRUE(listed) << ns;
    const auto running = call<algomanager::srv::RunningAlgo>(ns, "running_algo");
    const std::vector<std::string> expected =
        ns == "/camera0" ? std::vector<std::string>{"PipHintAlgo", "RAZorureDaro"}
                         : std::vector<std::string>{"SimpleStabAlgo"};
    EXPECT_EQ(running->names, expected) << ns;
  }
}

TEST_F(CsrtNodeTest, AddAlgoStartsATrackerWhosePayloadsFollowTheTarget) {
  fs::create_directories(dir_ + "/installedAlgo");
  addManager(ns_, {rclcpp::Parameter("image_topic_in", ns_ + "/Cap/image"),
                   rclcpp::Parameter("installed_algo_manifest_dir", dir_ + "/installedAlgo")});
  rclcpp::QoS qos(rclcpp::KeepLast(32));
  qos.best_effort();
  publisher_ = helpers_.at(ns_)->create_publisher<std_msgs::msg::UInt64>(ns_ + "/Cap/image", qos);
  spin();

  const cv::Size frame(640, 360);
  constexpr int kSide = 64;
  const cv::Mat background = csrt_test::backgroundTexture(frame, 9);
  const cv::Mat target = csrt_test::targetTexture(kSide, 10);
  const std::vector<cv::Point> path = csrt_test::curvePath({200, 60}, 60);
  auto frameAt = [&](size_t i) { return csrt_test::composeFrame(background, target, path[i]); };

  // The manager scales the normalised box by the size of the last frame it received.
  publish(frameAt(0));
  std::this_thread::sleep_for(200ms);
  auto add = std::make_shared<algomanager::srv::AddAlgo::Request>();
  add->class_name = "CSRTTrackingAlgo";
  add->x = static_cast<float>(path[0].x) / frame.width;
  add->y = static_cast<float>(path[0].y) / frame.height;
  add->w = static_cast<float>(kSide) / frame.width;
  add->h = static_cast<float>(kSide) / frame.height;
  const std::string uuid = call<algomanager::srv::AddAlgo>(ns_, "add_algo", add)->algo_uuid;
  ASSERT_FALSE(uuid.empty());
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";
  vision::RegistryContractConsumer consumer(ns_);

  std::string lastState;
  // Frames go one at a time (a frame that meets a busy instance is skipped and sent again).
  auto process = [&](size_t i) -> std::optional<SwJsonObject> {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t id = publish(frameAt(i));
      std::optional<SwJsonObject> payload;
      bool settled = waitUntil([&] {
        const SwAny value = consumer.readFramePayload(id, key);
        if (value.holds<SwJsonObject>()) {
          payload = value.get<SwJsonObject>();
          return true;
        }
        return consumer.readFramePayload(id, key + "/__frame_state__").holds<SwJsonObject>();
      });
      if (!settled) return std::nullopt;
      if (payload) return payload;
      const SwJsonObject state = consumer.readFramePayload(id, key + "/__frame_state__").get<SwJsonObject>();
      lastState = state["state"].stringValue() + " " + state["reason"].stringValue();
      if (state["state"].stringValue() != "skipped") return std::nullopt;
      std::this_thread::sleep_for(10ms);  // the instance is still busy (its init, at first)
    }
    return std::nullopt;
  };
  // The first frame after AddAlgo initialises the tracker and writes nothing.
  publish(frameAt(1));
  int followed = 0;
  for (size_t i = 2; i < path.size(); ++i) {
    const std::optional<SwJsonObject> payload = process(i);
    ASSERT_TRUE(payload) << "frame " << i << ": " << lastState;
    const SwJsonArray detections = (*payload)["detections"].toArray();
    ASSERT_EQ(detections.size(), 1u) << "frame " << i;
    const SwJsonObject d = detections[0].toObject();
    const cv::Rect box(static_cast<int>(d["x"].intValue()), static_cast<int>(d["y"].intValue()),
                       static_cast<int>(d["w"].intValue()), static_cast<int>(d["h"].intValue()));
    EXPECT_EQ(d["tracker_id"].intValue(), 0);
    EXPECT_EQ(d["class_id"].intValue(), -1);
    EXPECT_LE(csrt_test::distance(csrt_test::centreOf(box), csrt_test::centreOf(cv::Rect(path[i], target.size()))), 6.0)
        << "frame " << i << " box " << box;
    ++followed;
  }
  EXPECT_EQ(followed, static_cast<int>(path.size()) - 2);
}

}  // namespace
