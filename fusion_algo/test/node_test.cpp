// Camera 1's algorithm manager in this process, run from a copy of the deployment's
// configuration, with the real plugins of the build prefix: the roll leveller and the fusion
// hint are catalogued but not started; ground control's add_algo starts the roll leveller, which
// then writes one "transformation.v1" per frame; a fusion hint started with a slave stream gets
// the slave picture and writes one "picture_in_picture.v1" per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "AlgoManagerHarness.hpp"
#include "FusionScenes.hpp"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "payload_test/work_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Meta = vision::VisionPicture::BaseMetadata;

using algomanager_testing::AlgoManagerHarness;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Camera 1's manager from a copy of the deployment's configuration; camera 0's picture ids and
// registry stand for the slave stream.
class HintsNode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.useDeployedConfig()); }

  void start(std::vector<rclcpp::Parameter> overrides = {}) {
    manager_ = std::make_unique<AlgoManagerHarness>(ns_, ns_ + "/image_metadata/image",
                                                    std::move(overrides));
    manager_->advertise(slaveTopic_);
    manager_->setTimestamps(1'000'000'000u, 33'333'333u);
  }

  // Publishes main pictures made by `make` (a slave picture first when `slave` is given) until
  // one gets a payload under `key`; the payload, or nothing after 30 attempts.
  template <typename Make>
  std::optional<SwJsonObject> frame(const std::string& key, Make make,
                                    std::shared_ptr<vision::VisionPicture> (*slave)() = nullptr) {
    return manager_->process(key,
                             [&] {
                               if (slave != nullptr) {
                                 manager_->publish(slave(), slaveTopic_, slaveNs_);
                                 std::this_thread::sleep_for(20ms);  // the slave arrives first
                               }
                               return make();
                             },
                             {algomanager_testing::Resend::Any, 3000ms, 90s});
  }

  const std::string ns_ = "/camera1";
  const std::string slaveNs_ = "/camera0";
  const std::string slaveTopic_ = "/camera0/image_metadata/image";
  payload_test::ConfigWorkDir dir_{"classic_hints_node_test_"};
  std::unique_ptr<AlgoManagerHarness> manager_;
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

std::shared_ptr<vision::VisionPicture> slaveWithoutFov() {
  return fusion_test::greenBorderPicture(160, 128);
}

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
    const fs::path path = fs::path(source) / "deploy/systemConfig/local" /
                          (std::string(camera) + "_AlgoManager.json");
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
  const auto listed =
      manager_->call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
  for (const char* cls : {"RollStabAlgo", "FusionAlgo"}) {
    EXPECT_NE(std::find(listed->classes.begin(), listed->classes.end(), cls), listed->classes.end())
        << cls;
  }
  EXPECT_EQ(manager_->call<algomanager::srv::RunningAlgo>("running_algo")->names,
            std::vector<std::string>{"SimpleStabAlgo"});

  const std::string uuid = manager_->addAlgo("RollStabAlgo");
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
  EXPECT_FALSE(manager_->node().hasSlaveSubscription());
  const std::string uuid = manager_->addAlgo("FusionAlgo");
  ASSERT_EQ(uuid.rfind("fusion-algo-", 0), 0u) << uuid;
  // Its declaration asks for the slave stream.
  EXPECT_TRUE(manager_->node().hasSlaveSubscription());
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
