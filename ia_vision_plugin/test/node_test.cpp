// The algorithm manager in this process with the real plugin from the build prefix: the
// deployment's camera 0 configuration starts RAZorureDaro on the demo engine; a stored stride
// runs the network on frames 0, 3 and 6; a missing engine is built once it appears; an engine
// with int64 outputs runs (AddressSanitizer builds check its buffers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "AlgoManagerHarness.hpp"
#include "IaTestSupport.hpp"
#include "SwCrypto.h"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "gpu_layer/TestModes.hpp"
#include "ia_vision_plugin/IaDetectorPostprocess.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

uint64_t enqueueCount() {
  return gpu_layer::testing::callCount("IExecutionContext::enqueueV3");
}

class IaNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = ia_test::compose(ia_test::darkBackground({1280, 720}, 11),
                              {{{200, 150}, 100, 1}, {{800, 400}, 90, 2}});
  }

  // The manager of `ns` reading its layered configuration from the working directory.
  void start(const std::string& ns, const std::string& topic) {
    manager_ = std::make_unique<algomanager_testing::AlgoManagerHarness>(ns, topic);
  }

  // A local configuration file for `ns` that starts the plugin with `stored` as its stored
  // configuration (the manager keeps them base64-encoded).
  void configure(const std::string& ns, const std::string& topic, const std::string& stored) {
    SwJsonObject registry;
    registry.insert("RAZorureDaro",
                    SwJsonValue(SwCrypto::base64Encode(stored.data(), stored.size())));
    SwJsonObject root;
    root.insert("image_topic_in", SwJsonValue(topic));
    root.insert("installed_algo_manifest_dir", SwJsonValue(dir_.path() + "/installedAlgo"));
    root.insert("startup_algo_class_names",
                SwJsonValue(SwJsonArray{SwJsonValue(std::string("RAZorureDaro"))}));
    root.insert("config_registry_json", SwJsonValue(registry));
    fs::create_directories(dir_.path() + "/installedAlgo");
    dir_.write("systemConfig/local/" + ns.substr(1) + "_AlgoManager.json",
               SwJsonDocument(root).toJson(true));
  }

  std::string runningUuid() { return manager_->runningUuid("RAZorureDaro"); }

  // Publishes the frame and waits for its payload; frames that met a busy instance, and the
  // first frame (the host's init call, which writes nothing), are followed by another.
  // Nothing when no payload came.
  std::optional<std::vector<SwJsonObject>> process(const std::string& uuid) {
    const auto payload = manager_->process("AlgoManager/frame/" + uuid + "/detection/v1",
                                           [&] { return ia_test::picture(frame_); },
                                           {algomanager_testing::Resend::Any, 3000ms, 20s});
    if (!payload) return std::nullopt;
    std::vector<SwJsonObject> list;
    const SwJsonArray detections = (*payload)["detections"].toArray();
    for (size_t i = 0; i < detections.size(); ++i) list.push_back(detections[i].toObject());
    return list;
  }

  // Frames until one reports detections; their list, or nothing within the time.
  std::optional<std::vector<SwJsonObject>> untilDetections(const std::string& uuid,
                                                           std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto dets = process(uuid);
      if (!dets) return std::nullopt;
      if (!dets->empty()) return dets;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  ia_test::WorkDir dir_;
  cv::Mat frame_;
  std::unique_ptr<algomanager_testing::AlgoManagerHarness> manager_;
};

// The deployment as shipped: camera 0 runs the detector on the demo engine with the class
// filter cleared, and its metadata names class 0.
TEST_F(IaNodeTest, DeployedCameraZeroDetectsAndTracksWithTheDemoEngine) {
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::copy(fs::path(source) / "deploy/systemConfig", fs::path(dir_.path()) / "systemConfig",
           fs::copy_options::recursive);
  fs::create_directory_symlink(ia_test::modelsDir(), fs::path(dir_.path()) / "models");
  start("/camera0", "/camera0/image_metadata/image");
  const std::string uuid = runningUuid();
  ASSERT_FALSE(uuid.empty());
  const auto dets = untilDetections(uuid, 20s);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 2u);
  for (const SwJsonObject& d : *dets) {
    EXPECT_EQ(d["class_name"].toString(), "blob");
    EXPECT_GT(d["tracker_id"].intValue(), 0);
  }
}

TEST_F(IaNodeTest, StoredStrideRunsTheNetworkOnFramesZeroThreeAndSix) {
  dir_.install(ia_test::testModel("bright_c84.engine"), ia_test::kDefaultEngine);
  configure("/cam_ia", "/cam_ia/Cap/image", R"({"infer":{"frame_stride":3}})");
  start("/cam_ia", "/cam_ia/Cap/image");
  const std::string uuid = runningUuid();
  ASSERT_FALSE(uuid.empty());
  // Frames before the engine is ready run nothing; the first after it is frame 0.
  std::vector<int> inferred;
  int frame = -1;
  for (int sent = 0; sent < 400 && frame < 8; ++sent) {
    const uint64_t before = enqueueCount();
    ASSERT_TRUE(process(uuid));
    const bool ran = enqueueCount() > before;
    if (frame < 0 && !ran) continue;
    ++frame;
    if (ran) inferred.push_back(frame);
  }
  EXPECT_EQ(inferred, (std::vector<int>{0, 3, 6}));
}

// No engine at start: empty payloads; the engine appears and the next retry (at most 5 s after
// the failure) builds it.
TEST_F(IaNodeTest, MissingEngineIsBuiltOnceItAppears) {
  configure("/cam_ia_retry", "/cam_ia_retry/Cap/image",
            R"({"model":{"filtered_classes":[]},"infer":{"max_box_area":0.5}})");
  start("/cam_ia_retry", "/cam_ia_retry/Cap/image");
  const std::string uuid = runningUuid();
  ASSERT_FALSE(uuid.empty());
  for (int i = 0; i < 5; ++i) {
    const auto dets = process(uuid);
    ASSERT_TRUE(dets);
    EXPECT_TRUE(dets->empty());
  }
  dir_.install(ia_test::testModel("bright_c84.engine"), ia_test::kDefaultEngine);
  const auto dets = untilDetections(uuid, 15s);
  ASSERT_TRUE(dets);
  EXPECT_EQ(dets->size(), 2u);
}

TEST_F(IaNodeTest, Int64OutputEngineRuns) {
  dir_.install(ia_test::testModel("bright_int64_output.engine"), ia_test::kDefaultEngine);
  configure("/cam_ia_i64", "/cam_ia_i64/Cap/image",
            R"({"model":{"filtered_classes":[]},"infer":{"max_box_area":0.5}})");
  start("/cam_ia_i64", "/cam_ia_i64/Cap/image");
  const std::string uuid = runningUuid();
  ASSERT_FALSE(uuid.empty());
  const auto dets = untilDetections(uuid, 20s);
  ASSERT_TRUE(dets);
  EXPECT_EQ(dets->size(), 2u);
}

}  // namespace
