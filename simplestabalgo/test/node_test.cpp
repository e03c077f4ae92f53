// Camera 1's algorithm manager in this process with the deployment's configuration and the real
// stabiliser from the build prefix: the stabiliser starts by itself and every frame gets one
// "transformation.v1" payload in the registry, following the camera's motion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "SwJsonObject.h"
#include "StabTestSupport.hpp"
#include "algomanager_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using payload_test::waitUntil;

TEST(StabNode, CameraOneStartsTheStabiliserAndWritesOnePayloadPerFrame) {
  if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  char tmpl[] = "/tmp/stab_node_test_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  char oldCwd[4096] = {};
  ASSERT_TRUE(::getcwd(oldCwd, sizeof oldCwd));
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  fs::copy(fs::path(source) / "deploy/systemConfig", fs::path(dir) / "systemConfig",
           fs::copy_options::recursive);
  const std::string ns = "/camera1";
  {
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__node:=AlgoManager", "-r", "__ns:=" + ns});
    auto node = std::make_shared<AlgoManagerNode>(options);
    auto helper = std::make_shared<rclcpp::Node>("helper", ns);
    auto executor = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(node->get_node_base_interface());
    executor->add_node(helper);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
      while (!stop) executor->spin_once(10ms);
    });

    auto client = helper->create_client<algomanager::srv::RunningAlgo>(ns + "/AlgoManager/running_algo");
    ASSERT_TRUE(client->wait_for_service(2s));
    auto future = client->async_send_request(std::make_shared<algomanager::srv::RunningAlgo::Request>());
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto running = future.get();
    ASSERT_EQ(running->names, std::vector<std::string>{"SimpleStabAlgo"});
    const std::string key = "AlgoManager/frame/" + running->uuids.at(0) + "/transformation/v1";

    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    auto publisher =
        helper->create_publisher<std_msgs::msg::UInt64>(ns + "/image_metadata/image", qos);
    vision::RegistryContractConsumer consumer(ns);
    std::vector<std::shared_ptr<vision::VisionPicture>> kept;
    const cv::Mat scene = stab_test::texture(1000, 700, 41);
    const cv::Size size(640, 360);
    // Frames go one at a time; one the instance is busy with is skipped and sent again.
    auto process = [&](double shift) -> std::optional<SwJsonObject> {
      for (int attempt = 0; attempt < 50; ++attempt) {
        auto picture = stab_test::pictureFromLuma(stab_test::viewOf(scene, size, shift, 0, 0));
        kept.push_back(picture);
        if (kept.size() > 16) kept.erase(kept.begin());
        const uint64_t id = vision::VisionPictureRegistry::instance(ns).add(picture);
        picture->setTimestamp(id * 33'333'333u);
        std_msgs::msg::UInt64 msg;
        msg.data = id;
        publisher->publish(msg);
        std::optional<SwJsonObject> payload;
        const bool settled = waitUntil([&] {
          const SwAny value = consumer.readFramePayload(id, key);
          if (value.holds<SwJsonObject>()) {
            payload = value.get<SwJsonObject>();
            return true;
          }
          return consumer.readFramePayload(id, key + "/__frame_state__").holds<SwJsonObject>();
        }, 3000ms);
        if (payload) return payload;
        if (!settled) continue;  // the first frame initialises the instance and writes nothing
        std::this_thread::sleep_for(10ms);
      }
      return std::nullopt;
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
    stop = true;
    spinner.join();
  }
  ASSERT_EQ(::chdir(oldCwd), 0);
  fs::remove_all(dir);
}

}  // namespace
