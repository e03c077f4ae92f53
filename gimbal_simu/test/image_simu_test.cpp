// One simulated camera on a real node: ids on a real topic, pictures in the real registry, the
// panorama through the real renderer and a test image, the V4L2 and media-file sources on real
// GStreamer pipelines.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/default_world.hpp"
#include "gimbal_simu/image_simu.hpp"
#include "gimbal_simu/pixel_time_code.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"

namespace gimbal_simu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Keys = vision::VisionPicture::BaseMetadata::Keys;

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit, 5ms);
}

// A small binary PPM of one colour, which the still-image source decodes.
void writePpm(const fs::path& path, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int i = 0; i < w * h; ++i)
    out.put(static_cast<char>(r)).put(static_cast<char>(g)).put(static_cast<char>(b));
}

class ImageSimuTest : public ::testing::Test {
 protected:
  // Before the nodes, after them gone: every line of the test.
  payload_test::LogRecorder log_;
  static void SetUpTestSuite() {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }

  void SetUp() override {
    log_.clear();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    node_ = std::make_shared<rclcpp_lifecycle::LifecycleNode>("image_simu_" + name);
    topic_ = "/image_simu_test/" + name + "/ids";
    subscription_ = node_->create_subscription<std_msgs::msg::UInt64>(
        topic_, rclcpp::QoS(rclcpp::KeepLast(64)).best_effort(),
        [this](std_msgs::msg::UInt64::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(mutex_);
          ids_.push_back(m->data);
        });
    executor_.add_node(node_->get_node_base_interface());
    // spin_some in a loop: a cancel that comes before spin() starts would be lost.
    spinner_ = std::thread([this] {
      while (!stop_spinning_.load()) executor_.spin_some(10ms);
    });
    char dir[] = "/tmp/image_simu_testXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    stop_spinning_.store(true);
    if (spinner_.joinable()) spinner_.join();
    executor_.remove_node(node_->get_node_base_interface());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ImageSimuConfig config(const std::string& ns = "/camera0") const {
    ImageSimuConfig c;
    c.name = "camera0";
    c.source_namespace = ns;
    c.topic = topic_;
    c.pattern = "bars";
    c.width = 64;
    c.height = 48;
    c.fps = 30.0;
    return c;
  }

  std::vector<uint64_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  bool waitIds(size_t n) {
    return waitFor([&] { return ids().size() >= n; });
  }

  std::shared_ptr<rclcpp_lifecycle::LifecycleNode> node_;
  std::string topic_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr subscription_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::atomic<bool> stop_spinning_{false};
  std::mutex mutex_;
  std::vector<uint64_t> ids_;
  fs::path dir_;
};

// A view that a test changes between frames, read by the camera through its provider.
struct ImageViewSource {
  ImageSimuViewState view;
};

// The bytes of a picture, tightly packed NV12.
std::vector<uint8_t> nv12Of(const vision::VisionPicture& picture) {
  std::vector<uint8_t> bytes(static_cast<size_t>(picture.width()) * picture.height() * 3 / 2);
  EXPECT_TRUE(picture.copyToNv12Host(bytes.data(), picture.width()));
  return bytes;
}

TEST_F(ImageSimuTest, SanitisingTable) {
  struct Case {
    int32_t w, h;
    double fps;
    int32_t out_w, out_h;
    double out_fps;
  };
  const double nan = std::nan("");
  for (const Case c : {Case{1, 8193, 0.0, 2, 8192, 0.1}, Case{641, 481, 1000.0, 640, 480, 240.0},
                       Case{-5, 3, nan, 2, 2, 30.0}, Case{1280, 720, INFINITY, 1280, 720, 30.0}}) {
    ImageSimuConfig in;
    in.width = c.w;
    in.height = c.h;
    in.fps = c.fps;
    const ImageSimuConfig out = ImageSimu::sanitizeConfig(in);
    EXPECT_EQ(out.width, c.out_w);
    EXPECT_EQ(out.height, c.out_h);
    EXPECT_DOUBLE_EQ(out.fps, c.out_fps);
  }
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{" /camera0/ ", "/camera0"},
                                                        {"camera0//", "/camera0"},
                                                        {"", "/"},
                                                        {"/", "/"},
                                                        {"  ", "/"}}) {
    EXPECT_EQ(ImageSimu::normalizeNamespace(in), out) << "'" << in << "'";
  }
  ImageSimuConfig raw;
  raw.name = "  ";
  raw.pattern = " PanoRama ";
  raw.topic = " /a/b ";
  raw.media_path = " x.ts ";
  raw.fallback_hfov_deg = nan;
  raw.panorama_pan_sweep_deg = 0.0;
  raw.pan_offset_deg = 400.0;
  raw.tilt_offset_deg = -200.0;
  const ImageSimuConfig s = ImageSimu::sanitizeConfig(raw);
  EXPECT_EQ(s.name, "image");
  EXPECT_EQ(s.camera_name, "image");
  EXPECT_EQ(s.pattern, "panorama");
  EXPECT_EQ(s.topic, "/a/b");
  EXPECT_EQ(s.media_path, "x.ts");
  EXPECT_DOUBLE_EQ(s.fallback_hfov_deg, 60.0);
  EXPECT_DOUBLE_EQ(s.panorama_pan_sweep_deg, 1.0);
  EXPECT_DOUBLE_EQ(s.pan_offset_deg, 360.0);
  EXPECT_DOUBLE_EQ(s.tilt_offset_deg, -180.0);
  EXPECT_EQ(ImageSimu::sanitizeConfig(ImageSimuConfig{}).pattern, "bars");
  EXPECT_FALSE(ImageSimu::hasTopicName(" \t\r\n"));
  EXPECT_TRUE(ImageSimu::hasTopicName(" x"));
  EXPECT_NEAR(ImageSimu::verticalFovDeg(60.0, 1280, 720),
              2.0 * std::atan(720.0 * std::tan(M_PI / 6) / 1280.0) * 180 / M_PI, 1e-12);
  EXPECT_NEAR(ImageSimu::verticalFovDeg(0.5, 100, 100), 1.0, 1e-9);
}

TEST_F(ImageSimuTest, PicturesStayResolvableWithTheirMetadata) {
  ImageSimuViewState view;
  view.pan_rad = 0.5;
  view.tilt_rad = -0.25;
  view.hfov_deg = 0.0;  // not usable: the fallback of the camera
  view.platform_yaw_rad = 1.0;
  view.sensor_lat_rad = 0.8;
  view.sensor_alt_m = 123.0;
  view.laser_range_enabled = true;
  view.measured_slant_range_m = 456.0;
  view.azimuth_rate_rad_s = 0.1;
  view.nav_sat_count = 9;
  ImageSimuConfig c = config();
  c.fallback_hfov_deg = 40.0;
  c.camera_index = 3;
  c.camera_name = "Day";
  ImageSimu camera(
      *node_, c, [&] { return view; }, nullptr);
  const uint64_t before = vision::VisionPictureRegistry::instance("/camera0").size();
  (void)before;
  for (int i = 0; i < 9; ++i) camera.publishFrame(camera.config());
  ASSERT_TRUE(waitIds(9));
  const auto got = ids();
  // The first picture is still there after the camera published 8 more (nobody held it).
  auto first = vision::VisionPictureRegistry::instance("/camera0").get(got.front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 64u);
  EXPECT_EQ(first->height(), 48u);
  std::vector<uint8_t> expected;
  ImageSimu::fillNv12Frame(camera.config(), view, 64, 48, 0, expected);
  EXPECT_EQ(nv12Of(*first), expected);
  EXPECT_EQ(camera.frameCount(), 9u);

  const auto md = first->baseMetadata();
  EXPECT_EQ(md.getString(Keys::kSourceNs), "/camera0");
  EXPECT_EQ(md.getInt32(Keys::kCameraIndex), 3);
  EXPECT_EQ(md.getString(Keys::kCameraName), "Day");
  EXPECT_EQ(md.getInt32(Keys::kCameraType), 0);
  EXPECT_NEAR(*md.getDouble(Keys::kPanDeg), 28.64788975654116, 1e-9);
  EXPECT_NEAR(*md.getDouble(Keys::kTiltDeg), -14.32394487827058, 1e-9);
  EXPECT_NEAR(*md.getDouble(Keys::kYawDeg), 57.29577951308232, 1e-9);
  EXPECT_NEAR(*md.getDouble(Keys::kSensorLatDeg), 0.8 * 57.29577951308232, 1e-9);
  EXPECT_DOUBLE_EQ(*md.getDouble(Keys::kSensorAltM), 123.0);
  EXPECT_EQ(md.getInt32(Keys::kLaserRangeEnabled), 1);
  EXPECT_DOUBLE_EQ(*md.getDouble(Keys::kMeasuredSlantRangeM), 456.0);
  EXPECT_NEAR(*md.getDouble(Keys::kAzimuthRateDps), 5.729577951308232, 1e-9);
  EXPECT_EQ(md.getInt32(Keys::kNavSatCount), 9);
  EXPECT_DOUBLE_EQ(*md.getDouble(Keys::kHfovDeg), 40.0);
  EXPECT_EQ(md.count(Keys::kVfovDeg), 0u) << "derived downstream from the horizontal one";
  // No valid navigation time: the system clock.
  const auto utc = md.getUInt64(Keys::kUtcTimestampUs);
  ASSERT_TRUE(utc);
  EXPECT_NEAR(static_cast<double>(*utc), static_cast<double>(ImageSimu::systemNowUs()), 10e6);
  EXPECT_GT(first->getTimestamp(), 0u);

  view.utc_valid = true;
  view.utc_timestamp_us = 1700000000123456;
  camera.publishFrame(camera.config());
  ASSERT_TRUE(waitIds(10));
  auto last = vision::VisionPictureRegistry::instance("/camera0").get(ids().back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->baseMetadata().getUInt64(Keys::kUtcTimestampUs), 1700000000123456u);
  // The scene is that of the last physics step: the picture is stamped when that state held,
  // not when the frame was due (a busy machine delays the steps).
  const auto stateNs = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count()) -
                       7'000'000;
  view.state_steady_ns = stateNs;
  camera.publishFrame(camera.config());
  ASSERT_TRUE(waitIds(11));
  last = vision::VisionPictureRegistry::instance("/camera0").get(ids().back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->getTimestamp(), static_cast<uint64_t>(stateNs));
  view.state_steady_ns = 0;

  // Not powered: nothing registered or published, the counter stays. Ids arrive in order:
  // the next one heard is the picture made once powered again.
  view.camera_powered = false;
  camera.publishFrame(camera.config());
  EXPECT_EQ(camera.frameCount(), 11u);
  view.camera_powered = true;
  view.utc_timestamp_us = 1700000000654321;
  camera.publishFrame(camera.config());
  ASSERT_TRUE(waitIds(12));
  auto next = vision::VisionPictureRegistry::instance("/camera0").get(ids()[11]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->baseMetadata().getUInt64(Keys::kUtcTimestampUs), 1700000000654321u)
      << "a picture was published while the camera was off";
  EXPECT_EQ(camera.frameCount(), 12u);
}

// The code in the pixels is the wall clock's time of the picture, which a client on the same
// machine compares with its own: not the navigation's UTC, which the KLV carries.
TEST_F(ImageSimuTest, TheTimeCodeInThePixelsIsThePicturesWallClockTime) {
  ImageSimuViewState view;
  view.utc_valid = true;
  view.utc_timestamp_us = 1700000000123456;
  ImageSimuConfig c = config();
  c.width = 1280;
  c.height = 720;
  c.time_code = true;
  ImageSimu camera(
      *node_, c, [&] { return view; }, nullptr);
  const uint64_t before = ImageSimu::systemNowUs();
  camera.publishFrame(camera.config());
  const uint64_t after = ImageSimu::systemNowUs();
  ASSERT_TRUE(waitIds(1));
  const auto picture = vision::VisionPictureRegistry::instance("/camera0").get(ids().front());
  ASSERT_TRUE(picture);
  const std::vector<uint8_t> bytes = nv12Of(*picture);
  const std::optional<uint32_t> code = readTimeCode(bytes.data(), 1280, 1280, 720);
  ASSERT_TRUE(code);
  EXPECT_LE(static_cast<uint32_t>(*code - static_cast<uint32_t>(before)),
            static_cast<uint32_t>(after - before));
  EXPECT_EQ(picture->baseMetadata().getUInt64(Keys::kUtcTimestampUs), 1700000000123456u);
  // Only the code's rows differ from the picture without it.
  std::vector<uint8_t> plain;
  ImageSimu::fillNv12Frame(camera.config(), view, 1280, 720, 0, plain);
  const size_t codeRows = static_cast<size_t>(timeCodeBlock(1280, 720)) * 1280;
  EXPECT_TRUE(std::equal(bytes.begin() + codeRows, bytes.end(), plain.begin() + codeRows));
}

TEST_F(ImageSimuTest, BlankTopicThenValidOne) {
  ImageSimuConfig c = config();
  c.topic = " \t ";
  ImageSimu camera(*node_, c, nullptr, nullptr);
  EXPECT_EQ(log_.count("[ImageSimu:camera0] topic is empty: image publication disabled"), 1u);
  camera.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(camera.frameCount(), 0u);
  EXPECT_TRUE(ids().empty());

  c.topic = topic_;
  camera.configure(c);
  EXPECT_EQ(log_.count("publishing ids on '" + topic_ + "' for registry namespace '/camera0'"), 1u);
  ASSERT_TRUE(waitIds(3));
  // The same topic again keeps the publisher (no new one, no log).
  c.fps = 60.0;
  camera.configure(c);
  EXPECT_EQ(log_.count("publishing ids on"), 1u);
  camera.stop();
  EXPECT_FALSE(camera.running());
  const size_t after_stop = ids().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_LE(ids().size(), after_stop + 1);  // one may still be in flight
  EXPECT_EQ(log_.count("topic is empty"), 1u);
}

// Names of this process's threads, as top -H shows them.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(ImageSimuTest, TheFrameThreadCarriesTheCameraName) {
  ImageSimu camera(*node_, config(), nullptr, nullptr);
  camera.start();
  ASSERT_TRUE(waitIds(1));
  const std::vector<std::string> names = threadNames();
  camera.stop();
  EXPECT_NE(std::find(names.begin(), names.end(), "sim/camera0"), names.end());
}

TEST_F(ImageSimuTest, PacingKeepsTheRateWithoutCatchUpBursts) {
  // Deadline rule: one period later, or one period from now when more than a period behind.
  struct Case {
    int64_t next, now, period, expected;
  };
  for (const Case c : {Case{0, 10, 100, 100}, Case{0, 150, 100, 100}, Case{0, 200, 100, 100},
                       Case{0, 201, 100, 301}, Case{1000, 5000, 100, 5100}}) {
    EXPECT_EQ(ImageSimu::nextDeadlineNs(c.next, c.now, c.period), c.expected) << c.now;
  }
  // A real thread at 50 fps whose fifth frame takes 300 ms: the frames after it keep the period
  // (about three in the next 60 ms), not a burst of the fifteen that fell behind.
  std::mutex times_mutex;
  std::vector<int64_t> times;
  ImageSimuConfig c = config();
  c.fps = 50.0;
  ImageSimu camera(
      *node_, c,
      [&] {
        std::lock_guard<std::mutex> lock(times_mutex);
        times.push_back(ImageSimu::steadyNowNs());
        if (times.size() == 5) std::this_thread::sleep_for(300ms);
        return ImageSimuViewState{};
      },
      nullptr);
  camera.start();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(times_mutex);
    return times.size() >= 14;
  }));
  camera.stop();
  std::lock_guard<std::mutex> lock(times_mutex);
  const int64_t slow_end = times[4] + 300'000'000;
  size_t soon_after = 0;
  for (size_t i = 5; i < times.size(); ++i) soon_after += times[i] < slow_end + 60'000'000;
  EXPECT_LE(soon_after, 5u);
}

TEST_F(ImageSimuTest, PanoramaResolutionFallbackAndRetry) {
  // A package share directory of our own: AMENT_PREFIX_PATH is read at every lookup.
  const fs::path prefix = dir_ / "prefix";
  fs::create_directories(prefix / "share/ament_index/resource_index/packages");
  std::ofstream(prefix / "share/ament_index/resource_index/packages/gimbal_simu").put('\n');
  fs::create_directories(prefix / "share/gimbal_simu/assets");
  fs::create_directories(prefix / "share/gimbal_simu/panos");
  const char* old_prefix = std::getenv("AMENT_PREFIX_PATH");
  const std::string saved_prefix = old_prefix ? old_prefix : "";
  ::setenv("AMENT_PREFIX_PATH", prefix.c_str(), 1);
  const fs::path old_cwd = fs::current_path();
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");

  writePpm(dir_ / "work/in_cwd.ppm", 64, 32, 200, 40, 40);
  writePpm(prefix / "share/gimbal_simu/panos/in_share.ppm", 64, 32, 40, 200, 40);
  writePpm(prefix / "share/gimbal_simu/assets/in_assets.ppm", 64, 32, 40, 40, 200);

  ImageSimuConfig c = config();
  c.pattern = "panorama";
  ImageSimu camera(*node_, c, nullptr, nullptr);
  // The luma the renderer gives for each test colour, and whether the frame is the bars.
  const auto frame = [&](const std::string& path, bool infrared = false) {
    ImageSimuConfig next = camera.config();
    next.panorama_path = path;
    next.infrared = infrared;
    camera.configure(next);
    const size_t n = ids().size();
    const uint64_t index = camera.frameCount();
    camera.publishFrame(camera.config());
    EXPECT_TRUE(waitIds(n + 1));
    auto picture = vision::VisionPictureRegistry::instance("/camera0").get(ids().back());
    EXPECT_TRUE(picture);
    std::vector<uint8_t> bytes = picture ? nv12Of(*picture) : std::vector<uint8_t>{};
    std::vector<uint8_t> fallback;
    ImageSimuConfig synthetic = camera.config();
    synthetic.pattern = infrared ? "thermal" : "bars";
    ImageSimu::fillNv12Frame(synthetic, ImageSimuViewState{}, 64, 48, index, fallback);
    return std::make_pair(bytes, bytes == fallback);
  };
  const auto centreLuma = [](const std::vector<uint8_t>& bytes) { return bytes.at(24 * 64 + 32); };

  const auto cwd = frame("in_cwd.ppm");
  EXPECT_FALSE(cwd.second);
  EXPECT_NEAR(centreLuma(cwd.first), 0.299 * 200 + 0.587 * 40 + 0.114 * 40, 3);
  const auto share = frame("panos/in_share.ppm");
  EXPECT_FALSE(share.second);
  EXPECT_NEAR(centreLuma(share.first), 0.299 * 40 + 0.587 * 200 + 0.114 * 40, 3);
  const auto assets = frame("somewhere/in_assets.ppm");
  EXPECT_FALSE(assets.second);
  EXPECT_NEAR(centreLuma(assets.first), 0.299 * 40 + 0.587 * 40 + 0.114 * 200, 3);
  // An absolute path is not searched further.
  EXPECT_TRUE(frame((dir_ / "nowhere/in_assets.ppm").string()).second);
  EXPECT_EQ(
      log_.count("panorama path is not readable: " + (dir_ / "nowhere/in_assets.ppm").string()),
      1u);

  // A failed path is remembered: even once the file exists it is not tried again...
  EXPECT_TRUE(frame("late.ppm").second);
  writePpm(dir_ / "work/late.ppm", 64, 32, 200, 40, 40);
  EXPECT_TRUE(frame("late.ppm").second);
  EXPECT_TRUE(
      frame("late.ppm", true).second);  // the infrared camera falls back to its thermal scene
  // ...until another path failed in between.
  EXPECT_TRUE(frame("missing.ppm").second);
  EXPECT_FALSE(frame("late.ppm").second);
  EXPECT_GE(
      log_.count("[ImageSimu:camera0] panorama unavailable, falling back to synthetic pattern"),
      1u);

  // An undecodable file fails at the source.
  std::ofstream(dir_ / "work/broken.ppm") << "not an image";
  EXPECT_TRUE(frame("broken.ppm").second);
  EXPECT_EQ(log_.count("[ImageSimu:camera0] panorama source load failed: "), 1u);
  // A failed path is tried again at a low rate: once the file is good, it shows.
  EXPECT_TRUE(frame("broken.ppm").second);
  writePpm(dir_ / "work/fixed.ppm", 64, 32, 40, 200, 40);
  fs::rename(dir_ / "work/fixed.ppm", dir_ / "work/broken.ppm");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the retry period is 2 s
  const auto repaired = frame("broken.ppm");
  EXPECT_FALSE(repaired.second);
  EXPECT_NEAR(centreLuma(repaired.first), 0.299 * 40 + 0.587 * 200 + 0.114 * 40, 3);

  // A panorama replaced under the same name (as the web interface does, by a rename) is loaded
  // again, not kept from the first load; so is one rewritten in place.
  EXPECT_NEAR(centreLuma(frame("in_cwd.ppm").first), 0.299 * 200 + 0.587 * 40 + 0.114 * 40, 3);
  writePpm(dir_ / "work/replacement.ppm", 64, 32, 40, 40, 200);
  fs::rename(dir_ / "work/replacement.ppm", dir_ / "work/in_cwd.ppm");
  EXPECT_NEAR(centreLuma(frame("in_cwd.ppm").first), 0.299 * 40 + 0.587 * 40 + 0.114 * 200, 3);
  writePpm(dir_ / "work/in_cwd.ppm", 64, 34, 40, 200, 40);  // another size: the file time is coarse
  EXPECT_NEAR(centreLuma(frame("in_cwd.ppm").first), 0.299 * 40 + 0.587 * 200 + 0.114 * 40, 3);

  // Without the package in the index the share directory ends the search.
  ::setenv("AMENT_PREFIX_PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_TRUE(frame("panos/in_share.ppm").second);

  fs::current_path(old_cwd);
  ::setenv("AMENT_PREFIX_PATH", saved_prefix.c_str(), 1);
}

// Mean luma of the square of half-side `r` pixels at the picture's centre, and of the whole
// picture.
struct Contrast {
  double centre = 0, picture = 0;
};
Contrast centreContrast(const vision::VisionPicture& p, int r) {
  Contrast c;
  const int cx = static_cast<int>(p.width()) / 2, cy = static_cast<int>(p.height()) / 2;
  int inner = 0;
  for (uint32_t y = 0; y < p.height(); ++y) {
    for (uint32_t x = 0; x < p.width(); ++x) {
      const double v = p.lumaData()[static_cast<size_t>(y) * p.pitch() + x];
      c.picture += v;
      if (std::abs(static_cast<int>(x) - cx) <= r && std::abs(static_cast<int>(y) - cy) <= r) {
        c.centre += v;
        ++inner;
      }
    }
  }
  c.centre /= inner;
  c.picture /= p.width() * p.height();
  return c;
}

TEST_F(ImageSimuTest, DefaultWorldShowsItsLandmarksWhereTheirAnglesSay) {
  // The deployment's cameras show the default world that the build renders into the package's
  // share folder.
  const char* deploy = std::getenv("DEPLOY_DIR");
  ASSERT_NE(deploy, nullptr);
  std::ifstream local(fs::path(deploy) / "systemConfig/local/lumaTide_GimbalSimu.json");
  const std::string settings((std::istreambuf_iterator<char>(local)),
                             std::istreambuf_iterator<char>());
  for (const char* line : {"\"camera0.pattern\": \"panorama\"", "\"camera1.pattern\": \"panorama\"",
                           "\"camera0.panorama_path\": \"assets/default_world_day.png\"",
                           "\"camera1.panorama_path\": \"assets/default_world_ir.png\""}) {
    EXPECT_NE(settings.find(line), std::string::npos) << line << " in\n" << settings;
  }

  // A camera pointed at each vehicle with a narrow field of view sees it at the picture's centre:
  // hot against its surroundings in the infrared camera, and the light ones bright by day. The
  // same view a few degrees aside shows no such spot.
  ImageViewSource source;
  for (const bool infrared : {false, true}) {
    ImageSimuConfig c = config(infrared ? "/camera1" : "/camera0");
    c.pattern = "panorama";
    c.infrared = infrared;
    c.width = 320;
    c.height = 240;
    c.panorama_path = infrared ? "assets/default_world_ir.png" : "assets/default_world_day.png";
    ImageSimu camera(
        *node_, c, [&] { return source.view; }, nullptr);
    const auto look = [&](double pan_deg, double tilt_deg) {
      source.view.los_pan_rad = pan_deg * M_PI / 180.0;
      source.view.los_tilt_rad = tilt_deg * M_PI / 180.0;
      source.view.hfov_deg = 6.0;
      const size_t n = ids().size();
      camera.publishFrame(camera.config());
      EXPECT_TRUE(waitIds(n + 1));
      return vision::VisionPictureRegistry::instance(c.source_namespace).get(ids().back());
    };
    for (const default_world::Landmark& l : default_world::kLandmarks) {
      if (l.kind != default_world::LandmarkKind::kVehicle) continue;
      const double az = default_world::azimuthDeg(l), el = default_world::elevationDeg(l);
      auto on = look(az, el);
      ASSERT_TRUE(on) << log_.matching("ImageSimu");
      EXPECT_EQ(log_.count("falling back"), 0u) << log_.matching("ImageSimu");
      const Contrast target = centreContrast(*on, 4);
      const Contrast aside = centreContrast(*look(az + 4.0, el), 4);
      const bool light =
          std::string(l.name) == "white_truck" || std::string(l.name) == "silver_car";
      if (infrared || light) {
        EXPECT_GT(target.centre - target.picture, infrared ? 30 : 50)
            << l.name << (infrared ? " (infrared)" : "");
        EXPECT_LT(aside.centre, target.centre - 25) << l.name << (infrared ? " (infrared)" : "");
      }
    }
    // Nothing in the world moves by itself: the day picture of a held view stays the same.
    if (!infrared) {
      auto a = look(10.0, -11.0);
      auto b = look(10.0, -11.0);
      EXPECT_EQ(nv12Of(*a), nv12Of(*b));
    }
  }
}

// A missing source is said, and the camera goes on with the synthetic pattern, as a capture
// node shows its test card: an open stream does not fall silent.
TEST_F(ImageSimuTest, MissingV4lDeviceIsSaidAndTheSyntheticPatternGoesOn) {
  ImageSimuConfig c = config();
  c.pattern = "v4l";
  c.v4l_device_path = (dir_ / "video_missing").string();
  ImageSimu camera(*node_, c, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) camera.publishFrame(camera.config());
  EXPECT_EQ(log_.count("[ImageSimu:camera0] V4L capture failed for '" + c.v4l_device_path + "': "),
            1u);
  EXPECT_EQ(
      log_.count("[ImageSimu:camera0] V4L source unavailable, falling back to synthetic pattern"),
      1u);
  EXPECT_EQ(camera.frameCount(), 3u);
  ASSERT_TRUE(waitIds(3));
  // The pattern stands in for the camera's view: the pictures say they are a test card.
  const auto registry = [](uint64_t id) {
    return vision::VisionPictureRegistry::instance("/camera0").get(id);
  };
  ASSERT_TRUE(registry(ids().back()));
  EXPECT_TRUE(vision::isTestCard(*registry(ids().back())));
  // The capture warning is throttled per camera: a second camera reports its own failure.
  c.v4l_device_path = "";
  ImageSimu other(*node_, c, nullptr, nullptr);
  other.publishFrame(other.config());
  EXPECT_EQ(log_.count("V4L capture failed for '': empty V4L device path"), 1u);
  // The same pattern chosen for its own sake is the camera's picture.
  c.pattern = "bars";
  ImageSimu bars(*node_, c, nullptr, nullptr);
  bars.publishFrame(bars.config());
  ASSERT_TRUE(waitIds(5));
  ASSERT_TRUE(registry(ids().back()));
  EXPECT_FALSE(vision::isTestCard(*registry(ids().back())));
}

TEST_F(ImageSimuTest, MediaFileLoops) {
  gst_init(nullptr, nullptr);
  const fs::path file = dir_ / "clip.mp4.ts";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      ("videotestsrc num-buffers=15 pattern=smpte ! "
       "video/x-raw,width=160,height=120,framerate=30/1 "
       "! x264enc tune=zerolatency speed-preset=ultrafast ! mpegtsmux ! filesink location=" +
       file.string())
          .c_str(),
      &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* done = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(done);
  EXPECT_EQ(GST_MESSAGE_TYPE(done), GST_MESSAGE_EOS);
  gst_message_unref(done);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  ImageSimuConfig c = config();
  c.pattern = "Media";
  c.media_path = file.string();
  c.media_loop = true;
  c.width = 80;
  c.height = 60;
  std::atomic<int> replayed{0};
  ImageSimu camera(*node_, c, nullptr,
                   [&](const ImageSimuConfig&, const std::vector<uint8_t>&) { ++replayed; });
  // More frames than the file holds: the source starts over at its end.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (camera.frameCount() < 40 && std::chrono::steady_clock::now() < deadline) {
    camera.publishFrame(camera.config());
  }
  EXPECT_GE(camera.frameCount(), 40u);
  ASSERT_TRUE(waitIds(40));
  auto picture = vision::VisionPictureRegistry::instance("/camera0").get(ids().back());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 80u);
  EXPECT_EQ(picture->height(), 60u);
  EXPECT_EQ(picture->baseMetadata().getString(Keys::kCameraName), "camera0");
  // A transport stream without KLV: nothing replayed, and no failure either.
  EXPECT_EQ(replayed.load(), 0);
  EXPECT_EQ(log_.count("STANAG replay metadata unavailable"), 0u) << log_.matching("STANAG");

  // A slow machine (a sanitizer build) may already have missed a frame of the loop while the
  // file started over, and that warning is throttled: the missing file is then already said.
  // Otherwise it is said now, once. Either way the missing file's frame goes out, drawn.
  const char* const dropped =
      "[ImageSimu:camera0] media file source unavailable, falling back to synthetic pattern";
  const size_t droppedBefore = log_.count(dropped);
  const uint64_t framesBefore = camera.frameCount();
  c.media_path = (dir_ / "absent.ts").string();
  camera.configure(c);
  camera.publishFrame(camera.config());
  EXPECT_EQ(log_.count("[ImageSimu:camera0] media file capture failed for '" + c.media_path + "'"),
            1u);
  if (droppedBefore == 0) {
    EXPECT_EQ(log_.count(dropped), 1u);
  } else {
    EXPECT_GE(log_.count(dropped), droppedBefore);
  }
  EXPECT_EQ(camera.frameCount(), framesBefore + 1);
  // Every later frame goes out too while the file is retried: a missing file is a failure each
  // time, never a source still starting whose frame is waited for.
  for (int i = 0; i < 5; ++i) camera.publishFrame(camera.config());
  EXPECT_EQ(camera.frameCount(), framesBefore + 6);
  EXPECT_EQ(log_.count("STANAG replay metadata unavailable"), 0u) << "no replay of a missing file";
}

}  // namespace
}  // namespace gimbal_simu
