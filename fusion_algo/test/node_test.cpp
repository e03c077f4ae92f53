// Camera 1's algorithm manager in this process, run from a copy of the deployment's
// configuration, with the real plugins of the build prefix: the roll leveller and the fusion
// hint are catalogued but not started; ground control's add_algo starts the roll leveller, which
// then writes one "transformation.v1" per frame; a fusion hint started with a slave stream gets
// the slave picture and writes one "picture_in_picture.v1" per frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "FusionScenes.hpp"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Meta = vision::VisionPicture::BaseMetadata;

using payload_test::waitUntil;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HintsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    source_ = source;
    char tmpl[] = "/tmp/classic_hints_node_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(::getcwd(oldCwd_, sizeof oldCwd_));
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    fs::copy(source_ / "deploy/systemConfig", fs::path(dir_) / "systemConfig", fs::copy_options::recursive);
  }

  void TearDown() override {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    executor_.reset();
    publisher_.reset();
    slavePublisher_.reset();
    helper_.reset();
    node_.reset();
    ASSERT_EQ(::chdir(oldCwd_), 0);
    fs::remove_all(dir_);
  }

  void start(std::vector<rclcpp::Parameter> overrides = {}) {
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__node:=AlgoManager", "-r", "__ns:=" + ns_});
    options.parameter_overrides(overrides);
    node_ = std::make_shared<AlgoManagerNode>(options);
    helper_ = std::make_shared<rclcpp::Node>("helper", ns_);
    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    publisher_ = helper_->create_publisher<std_msgs::msg::UInt64>(ns_ + "/image_metadata/image", qos);
    slavePublisher_ = helper_->create_publisher<std_msgs::msg::UInt64>(slaveTopic_, qos);
    executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(node_->get_node_base_interface());
    executor_->add_node(helper_);
    spinner_ = std::thread([this] {
      while (!stop_) executor_->spin_once(10ms);
    });
  }

  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
                                         typename Srv::Request::SharedPtr request = nullptr) {
    if (!request) request = std::make_shared<typename Srv::Request>();
    auto client = helper_->create_client<Srv>(ns_ + "/AlgoManager/" + service);
    EXPECT_TRUE(client->wait_for_service(2s)) << service;
    auto future = client->async_send_request(request);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << service;
    return future.get();
  }

  // As ground control asks for the roll leveller: the whole picture as region.
  std::string addAlgo(const std::string& cls) {
    auto request = std::make_shared<algomanager::srv::AddAlgo::Request>();
    request->class_name = cls;
    request->x = 0;
    request->y = 0;
    request->w = 1;
    request->h = 1;
    return call<algomanager::srv::AddAlgo>("add_algo", request)->algo_uuid;
  }

  uint64_t publish(const std::shared_ptr<vision::VisionPicture>& picture, bool slave) {
    kept_.push_back(picture);
    if (kept_.size() > 24) kept_.erase(kept_.begin());
    const uint64_t id = vision::VisionPictureRegistry::instance(slave ? slaveNs_ : ns_).add(picture);
    picture->setTimestamp(id * 33'333'333u + 1'000'000'000u);
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    (slave ? slavePublisher_ : publisher_)->publish(msg);
    return id;
  }

  // Publishes main pictures made by `make` (a slave picture first when `slave` is given) until
  // one gets a payload under `key`; the payload, or nothing after 30 attempts.
  template <typename Make>
  std::optional<SwJsonObject> frame(const std::string& key, Make make,
                                    std::shared_ptr<vision::VisionPicture> (*slave)() = nullptr) {
    vision::RegistryContractConsumer consumer(ns_);
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (slave != nullptr) {
        publish(slave(), true);
        std::this_thread::sleep_for(20ms);  // the slave arrives first
      }
      const uint64_t id = publish(make(), false);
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
  }

  const std::string ns_ = "/camera1";
  const std::string slaveNs_ = "/camera0";
  const std::string slaveTopic_ = "/camera0/image_metadata/image";
  fs::path source_;
  std::string dir_;
  char oldCwd_[4096] = {};
  std::shared_ptr<AlgoManagerNode> node_;
  rclcpp::Node::SharedPtr helper_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr publisher_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr slavePublisher_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
  std::vector<std::shared_ptr<vision::VisionPicture>> kept_;
};

std::shared_ptr<vision::VisionPicture> rolledCamera() {
  auto p = vision::VisionPicture::create(320, 180);
  Meta m;
  m.setDouble(Meta::Keys::kRollDeg, 10.0);
  m.setDouble(Meta::Keys::kPitchDeg, 0.0);
  m.setDouble(Meta::Keys::kYawDeg, 0.0);
  m.setDouble(Meta::Keys::kPanDeg, 0.0);
  m.setDouble(Meta::Keys::kTiltDeg, 0.0);
  m.setDouble(Meta::Keys::kHfovDeg, 60.0);
  p->setBaseMetadata(m);
  return p;
}

std::shared_ptr<vision::VisionPicture> slaveWithoutFov() { return fusion_test::greenBorderPicture(160, 128); }

std::shared_ptr<vision::VisionPicture> slaveWithFov() {
  auto p = fusion_test::greenBorderPicture(160, 128);
  Meta m;
  m.setDouble(Meta::Keys::kHfovDeg, 20.0);
  p->setBaseMetadata(m);
  return p;
}

TEST(Deployment, NeitherHintStartsByDefault) {
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* camera : {"camera0", "camera1"}) {
    const fs::path path = fs::path(source) / "deploy/systemConfig/local" / (std::string(camera) + "_AlgoManager.json");
    SwJsonDocument doc;
    SwString error;
    ASSERT_TRUE(doc.loadFromJson(SwString(readFile(path)), error)) << path;
    const SwJsonObject& root = doc.root().toObject();
    const auto startup = root.find("startup_algo_class_names");
    if (startup == root.end()) continue;
    ASSERT_TRUE(startup->second.isArray());
    for (const SwJsonValue& name : *startup->second.arrayPtr()) {
      EXPECT_NE(name.stringValue(), "RollStabAlgo") << camera;
      EXPECT_NE(name.stringValue(), "FusionAlgo") << camera;
    }
  }
}

TEST_F(HintsNode, GroundControlStartsTheRollLevellerWhichWritesEveryFrame) {
  start();
  const auto listed = call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
  for (const char* cls : {"RollStabAlgo", "FusionAlgo"}) {
    EXPECT_NE(std::find(listed->classes.begin(), listed->classes.end(), cls), listed->classes.end()) << cls;
  }
  EXPECT_EQ(call<algomanager::srv::RunningAlgo>("running_algo")->names, std::vector<std::string>{"SimpleStabAlgo"});

  const std::string uuid = addAlgo("RollStabAlgo");
  ASSERT_EQ(uuid.rfind("rollstab-", 0), 0u) << uuid;
  const std::string key = "AlgoManager/frame/" + uuid + "/transformation/v1";
  int written = 0;
  for (int i = 0; i < 6; ++i) {
    const auto payload = frame(key, rolledCamera);
    if (!payload) continue;
    ++written;
    SwJsonObject p = *payload;
    EXPECT_EQ(p["translation_unit"].stringValue(), "normalized");
    EXPECT_NEAR(p["rotation_deg"].doubleValue(), -10.0, 1e-9);
    EXPECT_EQ(p["translation_x"].doubleValue(), 0.0);
  }
  EXPECT_EQ(written, 6);
}

TEST_F(HintsNode, TheFusionHintGetsTheSlavePictureAndWritesEveryFrame) {
  start({rclcpp::Parameter("image_topic_slave_in", slaveTopic_)});
  EXPECT_FALSE(node_->hasSlaveSubscription());
  const std::string uuid = addAlgo("FusionAlgo");
  ASSERT_EQ(uuid.rfind("fusion-algo-", 0), 0u) << uuid;
  // Its declaration asks for the slave stream.
  EXPECT_TRUE(node_->hasSlaveSubscription());
  const std::string key = "AlgoManager/frame/" + uuid + "/picture_in_picture/v1";

  for (int i = 0; i < 3; ++i) {
    const auto payload = frame(key, rolledCamera, slaveWithoutFov);
    ASSERT_TRUE(payload) << i;
    SwJsonObject p = *payload;
    EXPECT_EQ(p["reason"].stringValue(), "missing_fov_metadata") << i;
    EXPECT_EQ(p["fusion_mode"].stringValue(), "hidden");
    EXPECT_EQ(p["opacity"].doubleValue(), 0.0);
    // The slave picture reached the detector: its green border is keyed out.
    const SwJsonObject& kill = *p["pixel_kill"].objectPtr();
    ASSERT_TRUE(kill.at("items").isArray());
    EXPECT_FALSE(kill.at("items").arrayPtr()->empty());
  }
  for (int i = 0; i < 3; ++i) {
    const auto payload = frame(key, rolledCamera, slaveWithFov);
    ASSERT_TRUE(payload) << i;
    SwJsonObject p = *payload;
    EXPECT_EQ(p["reason"].stringValue(), "ok") << i;
    EXPECT_EQ(p["fusion_mode"].stringValue(), "detail");
    EXPECT_NEAR(p["opacity"].doubleValue(), 0.92, 1e-12);
    EXPECT_NEAR(p["linear_fov_scale"].doubleValue(), 0.36421945, 1e-7);
    const SwJsonObject& position = *p["position"].objectPtr();
    const SwJsonObject& size = *p["size"].objectPtr();
    EXPECT_NEAR(position.at("x").doubleValue(), 0.34729636, 1e-7);
    EXPECT_NEAR(position.at("y").doubleValue(), 0.28282148, 1e-7);
    EXPECT_NEAR(size.at("w").doubleValue(), 0.30540729, 1e-7);
    EXPECT_NEAR(size.at("h").doubleValue(), 0.43435703, 1e-7);
  }
}

}  // namespace
