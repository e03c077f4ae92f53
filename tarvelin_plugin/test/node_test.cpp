// The algorithm manager in this process with the real plugin from the build prefix: an AddAlgo
// request with a normalised box starts TarvelinAlgo on a stream of 1080p pictures of a moving
// target, and the "detection.v1" payloads in the registry follow it; a start-up that fails after
// init, and a track declared dead, remove the instance. The shipped library has no test seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "AlgoManagerHarness.hpp"
#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "atom_scene.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "algomanager/srv/register_algo_config.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
// OpenCV's pool is TBB here, whose hand-overs ThreadSanitizer cannot see; the imaging and GPU
// layers run OpenCV on the calling thread in these builds, and so do the scenes of this test.
const bool kSerialOpenCv = [] {
  cv::setNumThreads(0);
  return true;
}();
#endif

using payload_test::waitUntil;

// The manager of one camera from a working directory laid out as deploy/ is (models/ ->
// build/models), where its layered configuration files are read and written.
class TarvelinNodeTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("BRISAL_TRACKER_ATOM_TRT_ENGINE"); }

  uint64_t publish(const cv::Mat& bgr) {
    return manager_.publish(algo_plugin_testing::pictureFromBgr(bgr));
  }

  std::string addTracker(const cv::Rect& box, cv::Size frame) {
    return manager_.addAlgo("TarvelinAlgo", static_cast<float>(box.x) / frame.width,
                            static_cast<float>(box.y) / frame.height,
                            static_cast<float>(box.width) / frame.width,
                            static_cast<float>(box.height) / frame.height);
  }

  // Publishes `bgr` until a frame gets the instance's payload under `key` (a frame that meets a
  // busy instance is skipped and sent again); empty when none came within the limits.
  std::optional<SwJsonObject> processFrame(const cv::Mat& bgr, const std::string& key) {
    return manager_.process(key, [&] { return algo_plugin_testing::pictureFromBgr(bgr); },
                            {algomanager_testing::Resend::Any, 10000ms, 30s});
  }

  bool running(const std::string& uuid) { return manager_.running(uuid); }

  payload_test::ConfigWorkDir dir_{"tarvelin_node_test_"};
  const bool models_ = [this] {
    fs::create_directory_symlink(ATOM_TEST_MODELS_DIR, fs::path(dir_.path()) / "models");
    return true;
  }();
  const std::string ns_ = "/cam_tarvelin";
  algomanager_testing::AlgoManagerHarness manager_{
      ns_,
      ns_ + "/Cap/image",
      {rclcpp::Parameter("image_topic_in", ns_ + "/Cap/image"),
       rclcpp::Parameter("installed_algo_manifest_dir", dir_.makeDir("installedAlgo"))}};
};

TEST_F(TarvelinNodeTest, ListedAsDynamicAndPayloadsFollowTheTarget) {
  const auto list = manager_.call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
  bool listed = false;
  for (size_t i = 0; i < list->classes.size(); ++i) {
    if (list->classes[i] != "TarvelinAlgo") continue;
    listed = true;
    EXPECT_TRUE(list->dynamic_flags[i]);
    EXPECT_EQ(list->libraries[i], "tarvelin_plugin");
  }
  ASSERT_TRUE(listed);
  // The working directory is laid out as deploy/ is (models/ -> build/models): the default
  // configuration starts on the deployed engine.
  ASSERT_TRUE(fs::is_regular_file("models/IA_engine/tracker/resnet18_192_opt5.engine"));

  const atom_test::Scene scene;
  const cv::Size frame(1920, 1080);
  auto at = [](int i) { return cv::Point2d(700 + 4.0 * i, 400 + 2.0 * i); };
  publish(scene.frame(at(0).x, at(0).y));
  std::this_thread::sleep_for(200ms);
  const std::string uuid = addTracker(cv::Rect(700, 400, 80, 60), frame);
  ASSERT_FALSE(uuid.empty());
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";

  auto process = [&](int i) { return processFrame(scene.frame(at(i).x, at(i).y), key); };
  // The first frame after AddAlgo goes to init, which writes nothing; the start-up then runs on
  // a worker and payloads stay empty until it is collected.
  publish(scene.frame(at(0).x, at(0).y));
  std::this_thread::sleep_for(100ms);
  int i = 1;
  bool started = false;
  for (; i < 400 && !started; ++i) {
    const auto payload = process(0);
    ASSERT_TRUE(payload) << "frame " << i;
    started = (*payload)["detections"].toArray().size() == 1;
  }
  ASSERT_TRUE(started);
  for (int f = 1; f <= 30; ++f) {
    const auto payload = process(f);
    ASSERT_TRUE(payload) << "frame " << f;
    const SwJsonArray detections = (*payload)["detections"].toArray();
    ASSERT_EQ(detections.size(), 1u) << "frame " << f;
    const SwJsonObject d = detections[0].toObject();
    const cv::Rect2d box(d["x"].intValue(), d["y"].intValue(), d["w"].intValue(),
                         d["h"].intValue());
    EXPECT_EQ(d["class_name"].stringValue(), "BrisalTracking");
    EXPECT_GE(atom_test::iou(box, cv::Rect2d(at(f).x, at(f).y, 80, 60)), 0.5)
        << "frame " << f << " box " << box;
  }
  EXPECT_TRUE(running(uuid));
}

TEST_F(TarvelinNodeTest, ATrackDeclaredDeadIsRemoved) {
  // The class's stored configuration reaches the instance before its first frame.
  auto reg = std::make_shared<algomanager::srv::RegisterAlgoConfig::Request>();
  reg->algo_class = "TarvelinAlgo";
  reg->config_json =
      R"({"runtime":{"dead_timeout_s":0.2},"processing":{"frame_scale":0.5},"target":{"tracker_id":7}})";
  ASSERT_TRUE(manager_.call<algomanager::srv::RegisterAlgoConfig>("register_config", reg)->stored);
  const atom_test::Scene scene;
  publish(scene.frame(700, 400));
  std::this_thread::sleep_for(200ms);
  const std::string uuid = addTracker(cv::Rect(700, 400, 80, 60), cv::Size(1920, 1080));
  ASSERT_FALSE(uuid.empty());
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";
  publish(scene.frame(700, 400));  // goes to init, which writes no payload
  std::this_thread::sleep_for(100ms);
  bool tracking = false;
  for (int i = 0; i < 400 && !tracking; ++i) {
    const auto payload = processFrame(scene.frame(700, 400), key);
    ASSERT_TRUE(payload) << "frame " << i;
    const SwJsonArray detections = (*payload)["detections"].toArray();
    tracking = detections.size() == 1;
    if (tracking) {
      EXPECT_EQ(detections[0].toObject()["tracker_id"].intValue(), 7);
    }
  }
  ASSERT_TRUE(tracking);
  ASSERT_TRUE(running(uuid));
  // Frames of another size are never tracked: no good result for longer than 0.2 s ends the
  // track, and the manager removes the instance (the bound stays below the default 10 s).
  const cv::Mat other(720, 1280, CV_8UC3, cv::Scalar::all(90));
  EXPECT_TRUE(waitUntil(
      [&] {
        publish(other);
        std::this_thread::sleep_for(20ms);
        return !running(uuid);
      },
      8000ms));
}

TEST_F(TarvelinNodeTest, AStartUpThatFailsRemovesTheInstance) {
  ::setenv("BRISAL_TRACKER_ATOM_TRT_ENGINE",
           (fs::path(dir_.path()) / "models/absent.engine").c_str(), 1);
  const atom_test::Scene scene;
  publish(scene.frame(700, 400));
  std::this_thread::sleep_for(200ms);
  const std::string uuid = addTracker(cv::Rect(700, 400, 80, 60), cv::Size(1920, 1080));
  ASSERT_FALSE(uuid.empty());
  EXPECT_TRUE(waitUntil(
      [&] {
        publish(scene.frame(700, 400));
        std::this_thread::sleep_for(20ms);
        return !running(uuid);
      },
      20000ms));
}

}  // namespace

// The library the deployment loads exports no test entry point (the tests' build has them).
TEST(TarvelinShippedLibrary, ExportsNoTestSeam) {
  AlgoPluginCatalog catalog;
  catalog.rebuild(rclcpp::get_logger("tarvelin_node_test"), false);
  const auto plugin = catalog.createSharedInstance("TarvelinAlgo");
  ASSERT_TRUE(plugin);
  using AnyFn = void (*)();
  for (const char* seam : {"tarvelin_test_inject_worker_fault", "tarvelin_test_live_init_workers",
                           "tarvelin_test_make_repeatable", "tarvelin_test_set_clock"}) {
    EXPECT_EQ(algo_plugin_testing::pluginSymbol<AnyFn>(*plugin, seam), nullptr) << seam;
  }
  // The lookup itself works: the class's own factory symbol is there.
  EXPECT_NE(algo_plugin_testing::pluginSymbol<AnyFn>(*plugin, "_ZN12TarvelinAlgoD1Ev"), nullptr);
}
