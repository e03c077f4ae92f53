// The capture node on the scripted device: frames registered and published, the test card when
// there is no signal and its replacement by real frames, supervision of stalls, errors and a
// disappearing device, the start/stop service and the repaired failure paths.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <time.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_capture/v4l2_node.hpp"
#include "fake_v4l2_device.hpp"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "test_support.hpp"
#include "vision/TestCardMark.hpp"

using namespace std::chrono_literals;
using capture_test::LogRecorder;
using capture_test::PictureListener;
using capture_test::TempWorkDir;
using capture_test::waitUntil;

namespace {

constexpr char kDevice[] = "/dev/fake_video0";
constexpr char kNamespace[] = "/camera0";
constexpr char kTopic[] = "/camera0/image_raw";

fake_v4l2::DeviceSpec vgaCamera(double fps = 60.0) {
  fake_v4l2::DeviceSpec spec;
  spec.formats = {V4L2_PIX_FMT_YUYV};
  spec.adjustFormat = [](uint32_t& w, uint32_t& h, uint32_t&) {
    w = 640;
    h = 480;
  };
  spec.fps = fps;
  return spec;
}

class CaptureNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }

  void SetUp() override {
    fake_ = std::make_shared<fake_v4l2::FakeV4l2>();
    io_ = std::make_unique<fake_v4l2::ScopedFakeIo>(fake_);
  }

  void TearDown() override {
    stopNode();
    io_.reset();
  }

  std::vector<rclcpp::Parameter> defaults() const {
    return {rclcpp::Parameter("device_path", kDevice),
            rclcpp::Parameter("image_topic", kTopic),
            rclcpp::Parameter("output_pool_count", 32),
            rclcpp::Parameter("mire_fallback_format", "320x240/30"),
            rclcpp::Parameter("stall_restart_ms", 300),
            rclcpp::Parameter("min_restart_interval_ms", 200)};
  }

  void startNode(std::vector<rclcpp::Parameter> extra = {}) {
    auto params = defaults();
    for (auto& p : extra) {
      bool replaced = false;
      for (auto& q : params) {
        if (q.get_name() == p.get_name()) {
          q = p;
          replaced = true;
        }
      }
      if (!replaced) params.push_back(p);
    }
    rclcpp::NodeOptions options;
    options.parameter_overrides(params);
    options.arguments({"--ros-args", "-r", "__ns:=/camera0", "-r", "__node:=V4lCapture"});
    node_ = std::make_shared<CoreCaptureV4LNode>(options);
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(node_->get_node_base_interface());
    spinning_ = true;
    spinner_ = std::thread([this]() {
      while (spinning_) executor_->spin_once(10ms);
    });
  }

  void stopNode() {
    if (!node_) return;
    spinning_ = false;
    spinner_.join();
    executor_.reset();
    node_.reset();
  }

  // Parameter requests reach the node through its parameter service, on its executor, as they
  // do in the system.
  bool setParam(const rclcpp::Parameter& parameter) {
    auto client =
        std::make_shared<rclcpp::AsyncParametersClient>(listener_->node(), "/camera0/V4lCapture");
    if (!client->wait_for_service(payload_test::kDefaultWait)) return false;
    auto future = client->set_parameters({parameter});
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready) return false;
    const auto results = future.get();
    return results.size() == 1 && results[0].successful;
  }

  std::shared_ptr<std_srvs::srv::SetBool::Response> callStartStop(bool data) {
    auto client =
        listener_->node()->create_client<std_srvs::srv::SetBool>("/camera0/start_stop_capture");
    if (!client->wait_for_service(payload_test::kDefaultWait)) return nullptr;
    auto request = std::make_shared<std_srvs::srv::SetBool::Request>();
    request->data = data;
    auto future = client->async_send_request(request);
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready) return nullptr;
    return future.get();
  }

  TempWorkDir dir_;
  std::shared_ptr<fake_v4l2::FakeV4l2> fake_;
  std::unique_ptr<fake_v4l2::ScopedFakeIo> io_;
  std::unique_ptr<PictureListener> listener_ =
      std::make_unique<PictureListener>(kTopic, kNamespace);
  std::shared_ptr<CoreCaptureV4LNode> node_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::thread spinner_;
  std::atomic<bool> spinning_{false};
};

TEST_F(CaptureNodeTest, PublishesRegisteredPicturesWithIncreasingTimestamps) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode();
  ASSERT_TRUE(listener_->waitForSize(640, 480, 20));
  const auto received = listener_->received();
  uint64_t lastId = 0;
  uint64_t lastStamp = 0;
  size_t real = 0;
  for (const auto& r : received) {
    if (r.width != 640) continue;  // the test card may come first
    ++real;
    EXPECT_TRUE(r.resolved);
    EXPECT_GT(r.id, lastId);
    EXPECT_GT(r.timestamp, lastStamp);
    if (lastStamp) {
      EXPECT_GE(r.timestamp - lastStamp, 1000000000ull / 120) << "half the 60 fps period";
    }
    lastId = r.id;
    lastStamp = r.timestamp;
  }
  EXPECT_GE(real, 20u);
  EXPECT_TRUE(node_->deviceOpen());
  // The ids of the latest pictures stay resolvable while the node keeps them referenced.
  EXPECT_NE(vision::VisionPictureRegistry::instance(kNamespace).get(lastId), nullptr);
  EXPECT_LE(node_->keepAliveSize(), 31u);
}

TEST_F(CaptureNodeTest, APictureCarriesTheDriversCaptureTimeNotItsDequeue) {
  // The driver stamps each frame 400 ms before it is dequeued (a long exposure and transfer):
  // the picture's time is that capture time, which its metadata is brought to downstream.
  auto spec = vgaCamera(30.0);
  spec.exposureLeadUs = 400000;
  fake_->addDevice(kDevice, spec);
  startNode();
  ASSERT_TRUE(listener_->waitForSize(640, 480, 10));
  size_t real = 0;
  for (const auto& r : listener_->received()) {
    if (r.width != 640) continue;
    ++real;
    EXPECT_GE(r.arrivedNs, r.timestamp + 400000000ull) << "stamped at the dequeue";
  }
  EXPECT_GE(real, 10u);
}

TEST_F(CaptureNodeTest, ShowsTestCardWithoutDeviceAndRealFramesOnceItAppears) {
  fake_->addDevice(kDevice, vgaCamera(30.0));
  fake_->removeDevice(kDevice);
  startNode();
  // No device: the card in its fallback format keeps the picture stream going.
  ASSERT_TRUE(listener_->waitForSize(320, 240, 5));
  EXPECT_EQ(node_->mireController().currentIssue().title, "DEVICE NOT FOUND");
  auto card = listener_->lastPicture();
  ASSERT_NE(card, nullptr);
  // Marked as a card, so that nothing downstream takes it for the camera's view.
  EXPECT_TRUE(vision::isTestCard(*card));
  cv::Mat bgr = card->getBGR();
  ASSERT_FALSE(bgr.empty());
  const char* outDir = std::getenv("PAYLOAD_BINARY_DIR");
  const std::string png = std::string(outDir ? outDir : "/tmp") + "/core_capture_test_card.png";
  EXPECT_TRUE(cv::imwrite(png, bgr));
  // Without temperature trouble the contour along the edges is green.
  const cv::Vec3b edge = bgr.at<cv::Vec3b>(120, 6);
  EXPECT_GT(edge[1], edge[0]);
  EXPECT_GT(edge[1], edge[2]);

  fake_->restoreDevice(kDevice);
  ASSERT_TRUE(listener_->waitForSize(640, 480, 10));
  EXPECT_TRUE(node_->deviceOpen());
  EXPECT_TRUE(waitUntil([&]() {
    const auto last = listener_->lastPicture();
    return last && last->width() == 640 && !vision::isTestCard(*last);
  })) << "a real picture carries no mark";
  // The card yields to real frames; on a loaded machine a late frame may still bring it back
  // for a moment (a frame counts as recent for 30 ms), so look for it gone within a bound.
  EXPECT_TRUE(waitUntil([&]() { return !node_->mireController().isFallbackActive(); }));
}

TEST_F(CaptureNodeTest, StalledStreamIsRestartedWithBackoff) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode({rclcpp::Parameter("restart_backoff_factor", 2.0),
             rclcpp::Parameter("restart_backoff_max_ms", 30000)});
  ASSERT_TRUE(listener_->waitForSize(640, 480, 5));
  fake_->setStalled(kDevice, true);
  // Record when each restart re-opens the device.
  std::vector<std::chrono::steady_clock::time_point> opens;
  uint64_t seen = fake_->opens(kDevice);
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (opens.size() < 3 && std::chrono::steady_clock::now() < end) {
    const uint64_t now = fake_->opens(kDevice);
    if (now != seen) {
      opens.push_back(std::chrono::steady_clock::now());
      seen = now;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(opens.size(), 3u);
  // Pauses after 1 and 2 failures in a row: 200 ms x 2 and x 4, plus the stall time itself.
  EXPECT_GE(opens[1] - opens[0], 400ms);
  EXPECT_GE(opens[2] - opens[1], 800ms);
  EXPECT_GE(node_->consecutiveFailures(), 3);
  // Each re-opened device first shows "NO FRAME RECEIVED", then the stall again: looked for
  // within a bound, not at the moment of the third re-open.
  EXPECT_TRUE(waitUntil(
      [&]() { return node_->mireController().currentIssue().title == "CAPTURE STALLED"; }, 10s))
      << node_->mireController().currentIssue().title;

  // Frames again: the sequence resets and real video replaces the card.
  fake_->setStalled(kDevice, false);
  ASSERT_TRUE(listener_->waitForSize(640, 480, 10));
  EXPECT_EQ(node_->consecutiveFailures(), 0);
}

TEST_F(CaptureNodeTest, GivesUpAfterBoundedFailuresYetGoesOnRestartingAtTheLongestBackoff) {
  LogRecorder log;
  fake_->addDevice(kDevice, vgaCamera());
  // A factor of 1 keeps the pace at the minimum interval up to the verdict.
  constexpr auto kLongestBackoff = 1000ms;
  startNode({rclcpp::Parameter("restart_backoff_factor", 1.0),
             rclcpp::Parameter("restart_backoff_max_ms", static_cast<int>(kLongestBackoff.count())),
             rclcpp::Parameter("stall_restart_ms", 200)});
  ASSERT_TRUE(listener_->waitForSize(640, 480, 3));
  fake_->setStalled(kDevice, true);
  ASSERT_TRUE(waitUntil([&]() { return log.has("Giving up after 16 failed attempts"); }));
  // The verdict is logged just before the card changes: wait for the card, briefly.
  EXPECT_TRUE(waitUntil([&]() {
    return node_->mireController().currentIssue().title == "CAPTURE FAILED";
  })) << node_->mireController().currentIssue().title;

  // A wedged device may need a re-open long after: restarts go on, at the longest back-off.
  const auto restartSeenAt = [&](uint64_t count) {
    EXPECT_TRUE(waitUntil([&]() { return node_->restartCount() >= count; })) << count;
    return std::chrono::steady_clock::now();
  };
  const auto first = restartSeenAt(18);
  const auto second = restartSeenAt(19);
  EXPECT_GE(second - first, kLongestBackoff - 100ms);
  EXPECT_EQ(node_->consecutiveFailures(), 16);  // the counter stays bounded
  EXPECT_EQ(log.count("Giving up after"), 1u);
  EXPECT_EQ(node_->mireController().currentIssue().title, "CAPTURE FAILED");

  fake_->setStalled(kDevice, false);
  ASSERT_TRUE(listener_->waitForSize(640, 480, 10));
  EXPECT_EQ(node_->consecutiveFailures(), 0);
}

TEST_F(CaptureNodeTest, DeviceThatVanishesIsReopenedWhenItComesBack) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode();
  ASSERT_TRUE(listener_->waitForSize(640, 480, 5));
  fake_->removeDevice(kDevice);
  ASSERT_TRUE(waitUntil([&]() { return !node_->deviceOpen(); }));
  ASSERT_TRUE(listener_->waitForSize(640, 480, 3));  // the card, in the last real format
  EXPECT_EQ(node_->mireController().currentIssue().title, "DEVICE NOT FOUND");
  EXPECT_EQ(node_->mireFormat(), (core_capture::MireFormat{640, 480, 30}));
  fake_->restoreDevice(kDevice);
  ASSERT_TRUE(waitUntil([&]() { return node_->deviceOpen(); }));
  const uint64_t before = node_->publishedFrames();
  ASSERT_TRUE(waitUntil([&]() { return node_->publishedFrames() > before + 10; }));
}

TEST_F(CaptureNodeTest, ExceptionInCaptureThreadIsCountedAndCaptureRestarts) {
  LogRecorder log;
  fake_->addDevice(kDevice, vgaCamera());
  startNode();
  ASSERT_TRUE(listener_->waitForSize(640, 480, 3));
  const uint64_t opens = fake_->opens(kDevice);
  fake_->throwOnDequeue(kDevice, 1);
  ASSERT_TRUE(waitUntil([&]() { return node_->captureExceptions() == 1; }));
  EXPECT_TRUE(log.has("captureLoop exception: driver fault injected by the test"));
  ASSERT_TRUE(waitUntil([&]() { return fake_->opens(kDevice) > opens; }));
  const uint64_t before = node_->publishedFrames();
  ASSERT_TRUE(waitUntil([&]() { return node_->publishedFrames() > before + 5; }));
  EXPECT_TRUE(node_->deviceOpen());
}

TEST_F(CaptureNodeTest, StartStopServiceStopsAndRestartsCapture) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode();
  ASSERT_TRUE(listener_->waitForSize(640, 480, 3));
  auto stopped = callStartStop(false);
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->message, "capture stopped");
  EXPECT_FALSE(node_->deviceOpen());
  auto again = callStartStop(false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->message, "capture stopped");
  // Stopped on request: no card either, and the capture thread idles.
  listener_->clear();
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(300ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  EXPECT_EQ(listener_->size(), 0u);
  const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 150.0);  // a spinning thread would burn the whole 300 ms

  auto started = callStartStop(true);
  ASSERT_NE(started, nullptr);
  EXPECT_TRUE(started->success);
  EXPECT_EQ(started->message, "start requested");
  ASSERT_TRUE(listener_->waitForSize(640, 480, 5));
}

TEST_F(CaptureNodeTest, NoInputSignalShowsCardUntilFpgaFormatIsUsable) {
  auto spec = vgaCamera();
  spec.controls = {fake_v4l2::fpgaFormatControl(0)};
  spec.formats = {V4L2_PIX_FMT_YUYV};
  fake_->addDevice(kDevice, spec);
  startNode();
  ASSERT_TRUE(listener_->waitForSize(320, 240, 3));
  EXPECT_EQ(node_->mireController().currentIssue().title, "WAITING FOR VALID INPUT FORMAT");
  EXPECT_FALSE(node_->deviceOpen());
  fake_->setControlValue(kDevice, core_capture::kCtrlFpgaInputFormat, 41);
  ASSERT_TRUE(waitUntil([&]() { return node_->deviceOpen(); }));
  ASSERT_TRUE(listener_->waitForSize(640, 480, 5));
  // The signal drops while capturing: frames are no longer published.
  fake_->setControlValue(kDevice, core_capture::kCtrlFpgaInputFormat, 16);
  ASSERT_TRUE(waitUntil([&]() { return node_->noInputSignal(); }));
  ASSERT_TRUE(waitUntil([&]() {
    return node_->mireController().currentIssue().title == "NO INPUT FROM SOURCE (camera off)";
  }));
  // The device still delivers frames: once the node has taken some more of them, none of those
  // was published. Counted from a frame taken after the signal dropped, so a frame already on
  // its way out is not counted against it.
  const uint64_t dropped = fake_->framesDelivered(kDevice);
  ASSERT_TRUE(waitUntil([&]() { return fake_->framesDelivered(kDevice) > dropped; }));
  const uint64_t published = node_->publishedFrames();
  const uint64_t taken = fake_->framesDelivered(kDevice);
  ASSERT_TRUE(waitUntil([&]() { return fake_->framesDelivered(kDevice) >= taken + 10; }, 10s));
  EXPECT_EQ(node_->publishedFrames(), published);
}

TEST_F(CaptureNodeTest, StartValuesAreKeptAndLaterChangesClamped) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode({rclcpp::Parameter("keepalive_frames", 1000), rclcpp::Parameter("poll_timeout_ms", 0),
             rclcpp::Parameter("image_crop", "not a crop")});
  auto s = node_->settings();
  EXPECT_EQ(s.keepaliveFrames, 1000);  // start values are used as they come
  EXPECT_EQ(s.pollTimeoutMs, 0);
  EXPECT_EQ(node_->crop(), (std::array<int32_t, 4>{0, 0, 0, 0}));

  struct Change {
    const char* name;
    rclcpp::ParameterValue value;
  } changes[] = {
      {"keepalive_frames", rclcpp::ParameterValue(1000)},
      {"poll_timeout_ms", rclcpp::ParameterValue(-5)},
      {"low_fps_restart_percent", rclcpp::ParameterValue(0)},
      {"monitor_window_ms", rclcpp::ParameterValue(10)},
      {"no_signal_sleep_ms", rclcpp::ParameterValue(9000)},
      {"restart_backoff_factor", rclcpp::ParameterValue(20.0)},
      {"restart_backoff_max_ms", rclcpp::ParameterValue(100)},
  };
  for (const auto& c : changes) {
    ASSERT_TRUE(setParam(rclcpp::Parameter(c.name, c.value))) << c.name;
  }
  s = node_->settings();
  EXPECT_EQ(s.keepaliveFrames, 256);
  EXPECT_EQ(s.pollTimeoutMs, 1);
  EXPECT_EQ(s.lowFpsRestartPercent, 1);
  EXPECT_EQ(s.monitorWindowMs, 200);
  EXPECT_EQ(s.noSignalSleepMs, 5000);
  EXPECT_EQ(s.restartBackoffFactor, 8.0);
  EXPECT_EQ(s.restartBackoffMaxMs, 200);  // never below the minimum interval (200 here)
  ASSERT_TRUE(setParam(rclcpp::Parameter("min_restart_interval_ms", 50000)));
  s = node_->settings();
  EXPECT_EQ(s.minRestartIntervalMs, 50000);
  EXPECT_EQ(s.restartBackoffMaxMs, 50000);

  ASSERT_TRUE(setParam(rclcpp::Parameter("image_crop", "[-4, 0, 0, 0]")));
  EXPECT_EQ(node_->crop(), (std::array<int32_t, 4>{0, 0, 0, 0}));
  ASSERT_TRUE(setParam(rclcpp::Parameter("image_crop", "10;20;640;480")));
  EXPECT_EQ(node_->crop(), (std::array<int32_t, 4>{10, 20, 640, 480}));
  ASSERT_TRUE(setParam(rclcpp::Parameter("image_crop", "[1,2,3]")));
  EXPECT_EQ(node_->crop(), (std::array<int32_t, 4>{10, 20, 640, 480}));
}

TEST_F(CaptureNodeTest, CropNarrowsTheViewOfPublishedPictures) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode({rclcpp::Parameter("image_crop", "[11, 21, 301, 201]")});
  // The card follows the cropped format; real pictures show the even-aligned view.
  ASSERT_TRUE(listener_->waitForSize(300, 200, 5));
  EXPECT_EQ(node_->mireFormat(), (core_capture::MireFormat{300, 200, 30}));
  ASSERT_TRUE(setParam(rclcpp::Parameter("image_crop", "[620, 0, 100, 0]")));
  ASSERT_TRUE(listener_->waitForSize(20, 480, 5));
}

TEST_F(CaptureNodeTest, WithoutSubscriberFramesAreCountedButNothingIsRegistered) {
  fake_->addDevice(kDevice, vgaCamera());
  listener_.reset();
  const auto before = vision::VisionPictureRegistry::instance(kNamespace).size();
  startNode({rclcpp::Parameter("image_topic", "/camera0/nobody_listens/image")});
  ASSERT_TRUE(waitUntil([&]() { return fake_->framesDelivered(kDevice) > 20; }));
  EXPECT_EQ(node_->publishedFrames(), 0u);
  EXPECT_EQ(vision::VisionPictureRegistry::instance(kNamespace).size(), before);
  EXPECT_EQ(node_->restartCount(), 0u);  // the frames keep supervision content
}

TEST_F(CaptureNodeTest, LowFrameRateRestartsBelowThreshold) {
  // Threshold 60 % of 30 = 18 fps. The steady case runs at the nominal rate. A sanitizer build
  // beside other tests can starve the capture thread below the threshold even then, and the
  // node rightly restarts: there only the low rate's restart is checked.
  constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      true;
#else
      false;
#endif
  struct Case {
    double fps;
    bool restarts;
  } cases[] = {{12.0, true}, {30.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    io_.reset();
    fake_ = std::make_shared<fake_v4l2::FakeV4l2>();
    io_ = std::make_unique<fake_v4l2::ScopedFakeIo>(fake_);
    fake_->addDevice(kDevice, vgaCamera(c.fps));
    // A poll longer than the frame period: no empty dequeue, so the card stays away and the
    // measuring window runs undisturbed.
    startNode({rclcpp::Parameter("monitor_window_ms", 1000),
               rclcpp::Parameter("stall_restart_ms", 2000),
               rclcpp::Parameter("poll_timeout_ms", 150)});
    ASSERT_TRUE(waitUntil([&]() { return node_->deviceOpen(); }));
    const bool restarted = waitUntil([&]() { return node_->restartCount() > 0; }, 2500ms);
    if (c.restarts || !kSanitizedBuild) {
      EXPECT_EQ(restarted, c.restarts);
    }
    stopNode();
  }
}

TEST_F(CaptureNodeTest, DeviceStatusOnTheStatusTopicReachesTheCard) {
  node_utility::registerParameterValueSwAny();
  fake_->addDevice(kDevice, vgaCamera());
  fake_->removeDevice(kDevice);
  startNode({rclcpp::Parameter("mire_status_topic", "/camera0/status_for_card")});
  ASSERT_TRUE(listener_->waitForSize(320, 240, 2));
  auto pub = listener_->node()->create_publisher<device_linker::msg::DeviceMessageArray>(
      "/camera0/status_for_card", rclcpp::QoS(10).reliable());
  device_linker::msg::DeviceMessageArray status;
  device_linker::msg::DeviceMessage m;
  m.key = "ERRSTATUS";
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = 3072;
  status.messages.push_back(m);
  ASSERT_TRUE(waitUntil([&]() {
    pub->publish(status);
    const auto spec = node_->mireController().currentRenderSpec();
    return spec.banner == "TEMPERATURE ISSUE" &&
           spec.body.find("STATUS4: tiltTempError, panTempError") != std::string::npos;
  }));
}

TEST_F(CaptureNodeTest, LastRealFormatIsPersistedForTheNextStartsCard) {
  fake_->addDevice(kDevice, vgaCamera());
  startNode({rclcpp::Parameter("mire_fallback_format", "1080p30")});
  ASSERT_TRUE(listener_->waitForSize(640, 480, 5));
  stopNode();
  const std::string user = capture_test::readFile("systemConfig/user/camera0_V4lCapture.json");
  EXPECT_NE(user.find("\"mire_fallback_format\": \"640x480/30\""), std::string::npos) << user;

  // Next start without a camera: the card comes in the remembered format.
  fake_->removeDevice(kDevice);
  rclcpp::NodeOptions options;
  options.parameter_overrides({rclcpp::Parameter("device_path", kDevice),
                               rclcpp::Parameter("image_topic", kTopic),
                               rclcpp::Parameter("output_pool_count", 32)});
  options.arguments({"--ros-args", "-r", "__ns:=/camera0", "-r", "__node:=V4lCapture"});
  auto again = std::make_shared<CoreCaptureV4LNode>(options);
  EXPECT_EQ(again->mireFormat(), (core_capture::MireFormat{640, 480, 30}));
  EXPECT_TRUE(listener_->waitForSize(640, 480, 3));
}

TEST_F(CaptureNodeTest, DevicePathChangesRestartAtTheMinimumIntervalWithoutBackoff) {
  fake_->addDevice(kDevice, vgaCamera());
  // An interval long against a loaded machine's delays (the first restart came 2.4 s late at a
  // load of 170 on 15 cores), so that at once, the interval and a doubled back-off stay apart.
  startNode({rclcpp::Parameter("min_restart_interval_ms", 3000)});
  ASSERT_TRUE(listener_->waitForSize(640, 480, 3));
  const uint64_t opens = fake_->opens(kDevice);
  const auto t0 = std::chrono::steady_clock::now();
  // Setting the same path counts as a change request: each one restarts the device.
  // The second request once the first has restarted the device: before it, the two would be
  // one pending restart.
  std::vector<std::chrono::steady_clock::duration> reopenedAt;
  for (uint64_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(setParam(rclcpp::Parameter("device_path", kDevice)));
    ASSERT_TRUE(waitUntil([&]() { return fake_->opens(kDevice) >= opens + i; }, 20s)) << i;
    reopenedAt.push_back(std::chrono::steady_clock::now() - t0);
  }
  EXPECT_LT(reopenedAt[0], 2500ms);  // at once, not after the interval
  EXPECT_GE(reopenedAt[1] - reopenedAt[0], 2950ms);
  EXPECT_LT(reopenedAt[1] - reopenedAt[0], 5500ms);  // no back-off (6 s) for parameter restarts
  EXPECT_EQ(node_->consecutiveFailures(), 0);
}

}  // namespace
