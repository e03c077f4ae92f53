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
#include "payload_test/wait.hpp"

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

class TarvelinNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    char tmpl[] = "/tmp/tarvelin_node_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directory_symlink(ATOM_TEST_MODELS_DIR, fs::path(dir_) / "models");
    fs::create_directories(dir_ + "/installedAlgo");
    ASSERT_TRUE(::getcwd(oldCwd_, sizeof(oldCwd_)));
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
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
    ::unsetenv("BRISAL_TRACKER_ATOM_TRT_ENGINE");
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

  std::string addTracker(const cv::Rect& box, cv::Size frame) {
    auto add = std::make_shared<algomanager::srv::AddAlgo::Request>();
    add->class_name = "TarvelinAlgo";
    add->x = static_cast<float>(box.x) / frame.width;
    add->y = static_cast<float>(box.y) / frame.height;
    add->w = static_cast<float>(box.width) / frame.width;
    add->h = static_cast<float>(box.height) / frame.height;
    return call<algomanager::srv::AddAlgo>("add_algo", add)->algo_uuid;
  }

  // Publishes `bgr` and returns the instance's payload for it; a frame that meets a busy
  // instance is skipped and sent again. Empty when none came within the limits.
  std::optional<SwJsonObject> processFrame(const cv::Mat& bgr, const std::string& key) {
    vision::RegistryContractConsumer consumer(ns_);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t id = publish(bgr);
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
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  bool running(const std::string& uuid) {
    const auto r = call<algomanager::srv::RunningAlgo>("running_algo");
    for (const std::string& u : r->uuids) {
      if (u == uuid) return true;
    }
    return false;
  }

  const std::string ns_ = "/cam_tarvelin";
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

TEST_F(TarvelinNodeTest, ListedAsDynamicAndPayloadsFollowTheTarget) {
  const auto list = call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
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
  ASSERT_TRUE(call<algomanager::srv::RegisterAlgoConfig>("register_config", reg)->stored);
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
  ::setenv("BRISAL_TRACKER_ATOM_TRT_ENGINE", (fs::path(dir_) / "models/absent.engine").c_str(), 1);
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
