// KLV replay on an MPEG transport stream made here: H.264 test video and ST 0601 units from
// tagweave's builder every 20 ms (unit i carries the sensor latitude i / 100 degrees), muxed by
// GStreamer, read back through the replay source, decoded and applied to the simulation.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/GimbalSimu.hpp"
#include "gimbal_simu/stanag_replay_source.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tagweave/tagweave.hpp"
#include "payload_test/wait.hpp"

namespace gimbal_simu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kUnits = 500;  // 0 .. 9.98 s

using payload_test::waitUntil;
constexpr uint64_t kUnitStepNs = 20'000'000;

std::vector<uint8_t> unitPacket(int index) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 1.7e15 + index * 20000.0);
  builder.add_numeric(misb::st0601::SENSOR_LATITUDE, index / 100.0);
  builder.add_numeric(misb::st0601::PLATFORM_HEADING_ANGLE, 90.0);
  return builder.as_packet(true);
}

class StanagReplayTest : public ::testing::Test {
 protected:
  static fs::path dir;
  static fs::path file;

  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    char tmp[] = "/tmp/stanag_replay_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmp), nullptr);
    dir = tmp;
    file = dir / "flight.ts";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("appsrc name=klv format=time caps=meta/x-klv,parsed=true ! mpegtsmux name=mux ! filesink "
         "location=" +
         file.string() +
         " videotestsrc num-buffers=300 ! video/x-raw,width=160,height=120,framerate=30/1 "
         "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! mux.")
            .c_str(),
        &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    GstElement* klv = gst_bin_get_by_name(GST_BIN(pipeline), "klv");
    g_object_set(klv, "max-bytes", static_cast<guint64>(1 << 22), nullptr);
    for (int i = 0; i < kUnits; ++i) {
      const std::vector<uint8_t> packet = unitPacket(i);
      GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
      GST_BUFFER_PTS(buffer) = i * kUnitStepNs;
      GST_BUFFER_DURATION(buffer) = kUnitStepNs;
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(klv), buffer), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(klv));
    gst_object_unref(klv);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_TRUE(done);
    EXPECT_EQ(GST_MESSAGE_TYPE(done), GST_MESSAGE_EOS);
    gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!std::getenv("KEEP_REPLAY_FILE")) fs::remove_all(dir, ec);
  }

  // The unit index a frame gets, -1 for none.
  static int unitOf(StanagReplaySource& source, const StanagReplaySourceConfig& config,
                    uint64_t frame, std::string* error_out = nullptr) {
    std::string error;
    const auto bytes = source.sample_for_frame(config, frame, error);
    if (error_out) *error_out = error;
    if (!bytes) return -1;
    const auto sample = decode_stanag_replay_sample(0, *bytes);
    if (!sample || !sample->sensor_latitude) return -2;
    return static_cast<int>(std::lround(*sample->sensor_latitude * 100.0));
  }

  // The pipeline delivers at its own pace (slowly on a loaded machine): asks for a frame past the
  // end of the file until the last unit was read, so that the lookups that follow see the whole
  // file. The call that stores the last unit returns it, whatever the loop flag.
  static void prime(StanagReplaySource& source, const StanagReplaySourceConfig& config) {
    const auto past_end = static_cast<uint64_t>(std::ceil(10.5 * config.fps));
    for (int i = 0; i < 2000 && unitOf(source, config, past_end) != kUnits - 1; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }

  // Asks for `frame` until the answer is `expected` (the end of the file is seen a little after
  // the last unit was read); the last answer.
  static int settle(StanagReplaySource& source, const StanagReplaySourceConfig& config,
                    uint64_t frame, int expected) {
    int got = -1;
    for (int i = 0; i < 400 && got != expected; ++i) {
      got = unitOf(source, config, frame);
      if (got != expected) std::this_thread::sleep_for(5ms);
    }
    return got;
  }
};
fs::path StanagReplayTest::dir;
fs::path StanagReplayTest::file;

TEST_F(StanagReplayTest, UnitPerFrameAt30Fps) {
  StanagReplaySource source;
  const StanagReplaySourceConfig config{file.string(), 30.0, true};
  prime(source, config);
  // Frame 0: the latest unit within the first 50 ms; frame 30 (999,999,990 ns): the latest at or
  // before 1,049,999,990 ns.
  EXPECT_EQ(unitOf(source, config, 0), 2);
  EXPECT_EQ(unitOf(source, config, 3), 7);
  EXPECT_EQ(unitOf(source, config, 30), 52);
  EXPECT_EQ(unitOf(source, config, 29), 50);  // 966.67 ms + 50 ms
  EXPECT_EQ(unitOf(source, config, 0), 2);    // earlier frames from memory
}

TEST_F(StanagReplayTest, LoopWrapsAtTheEndOfTheFileAndFpsChangeRestarts) {
  StanagReplaySource source;
  const StanagReplaySourceConfig config{file.string(), 50.0, true};
  prime(source, config);
  for (uint64_t frame = 0; frame < 500; frame += 20)
    EXPECT_EQ(unitOf(source, config, frame), frame + 2);
  // Last unit at 9.98 s: the file lasts 10.0 s at 50 fps, and frame 600 (12.0 s) gets the latest
  // unit at or before 2.05 s.
  EXPECT_EQ(settle(source, config, 600, 102), 102);

  // At 25 fps the pipeline starts over, and the file then lasts 9.98 + 0.04 s: frame 300 (12.0 s)
  // wraps to 1.98 s and gets the unit at 2.02 s (it would get 2.04 s on the old timeline).
  const StanagReplaySourceConfig slower{file.string(), 25.0, true};
  prime(source, slower);
  for (uint64_t frame = 0; frame <= 260; frame += 20) unitOf(source, slower, frame);
  EXPECT_EQ(settle(source, slower, 300, 101), 101);

  // Without looping the last unit is repeated after the end.
  StanagReplaySource once;
  const StanagReplaySourceConfig no_loop{file.string(), 50.0, false};
  prime(once, no_loop);
  for (uint64_t frame = 0; frame <= 500; frame += 50) unitOf(once, no_loop, frame);
  EXPECT_EQ(settle(once, no_loop, 600, 499), 499);
  EXPECT_EQ(unitOf(once, no_loop, 2000), 499);
}

TEST_F(StanagReplayTest, FileNamesAndErrors) {
  StanagReplaySource source;
  std::string error;
  fs::copy_file(file, dir / "upper.TS", fs::copy_options::overwrite_existing);
  fs::copy_file(file, dir / "clip.MP4", fs::copy_options::overwrite_existing);
  prime(source, {(dir / "upper.TS").string(), 30.0, true});
  EXPECT_EQ(unitOf(source, {(dir / "upper.TS").string(), 30.0, true}, 0, &error), 2);
  EXPECT_EQ(error, "");
  // Not a transport stream: no unit and no error.
  EXPECT_EQ(unitOf(source, {(dir / "clip.MP4").string(), 30.0, true}, 0, &error), -1);
  EXPECT_EQ(error, "");
  EXPECT_EQ(unitOf(source, {"", 30.0, true}, 0, &error), -1);
  EXPECT_EQ(error, "");
  const std::string missing = (dir / "missing.m2ts").string();
  EXPECT_EQ(unitOf(source, {missing, 30.0, true}, 0, &error), -1);
  EXPECT_EQ(error, "STANAG replay file does not exist: " + missing);
  // Back to a good file after the failures, and after a stop.
  prime(source, {file.string(), 30.0, true});
  EXPECT_EQ(unitOf(source, {file.string(), 30.0, true}, 30, &error), 52);
  source.stop();
  prime(source, {file.string(), 30.0, true});
  EXPECT_EQ(unitOf(source, {file.string(), 30.0, true}, 0, &error), 2);
}

TEST_F(StanagReplayTest, DecodingKeepsOnlyFiniteFieldsOfTheList) {
  stanag::CompositeBuilder builder;
  builder.add_numeric(misb::st0601::UNIX_TIMESTAMP, 1.7e15);
  builder.add_numeric(misb::st0601::SENSOR_LATITUDE, 48.5);
  builder.add_numeric(misb::st0601::FRAME_CENTER_LATITUDE,
                      std::nan(""));  // written as "out of range"
  builder.add_numeric(misb::st0601::SENSOR_HORIZONTAL_FOV, 30.0);
  const auto sample = decode_stanag_replay_sample(1, builder.as_packet(true));
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->valid);
  EXPECT_EQ(sample->camera_index, 1);
  EXPECT_NEAR(*sample->sensor_latitude, 48.5, 1e-6);
  EXPECT_NEAR(*sample->sensor_horizontal_fov, 30.0, 0.01);
  EXPECT_DOUBLE_EQ(*sample->unix_timestamp, 1.7e15);
  EXPECT_FALSE(sample->frame_center_latitude);
  EXPECT_FALSE(sample->sensor_longitude);
  EXPECT_FALSE(sample->platform_vertical_speed);

  EXPECT_FALSE(decode_stanag_replay_sample(0, {}));
  EXPECT_FALSE(decode_stanag_replay_sample(0, {0x06, 0x0E, 0x2B, 0x34, 1, 2, 3}));
  // A valid packet of another standard's fields only.
  stanag::CompositeBuilder other;
  other.add_string(misb::st0601::PLATFORM_TAIL_NUMBER, "F-TEST");
  auto packet = other.as_packet(true);
  const auto with_time_only = decode_stanag_replay_sample(0, packet);
  ASSERT_TRUE(with_time_only);  // the builder always writes the time stamp
  EXPECT_TRUE(with_time_only->unix_timestamp);
  EXPECT_FALSE(with_time_only->sensor_latitude);
}

TEST_F(StanagReplayTest, ReplayedValuesDriveTheSimulation) {
  if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  const fs::path old_cwd = fs::current_path();
  fs::create_directories(dir / "node");
  fs::current_path(dir / "node");
  {
    rclcpp::NodeOptions options;
    options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_enabled", false)});
    auto node = std::make_shared<GimbalSimu>(options);
    // One unit applied through the hook.
    ImageSimuConfig config = node->imageConfig(0);
    node->applyReplayStanag(config, unitPacket(250));
    EXPECT_NEAR(node->readRuntime(
                    [](const SimulationRuntime& r) { return r.state().navigation.latitude_rad; }),
                2.5 * M_PI / 180.0, 1e-7);
    EXPECT_NEAR(node->imageViewState(0).sensor_lat_rad, 2.5 * M_PI / 180.0, 1e-7);
    EXPECT_NEAR(node->imageViewState(1).platform_yaw_rad, M_PI / 2, 1e-4);
    // The day camera on the recorded flight: each frame applies its own unit.
    config.pattern = "record";
    config.media_path = file.string();
    config.width = 160;
    config.height = 120;
    config.topic = "/stanag_replay_test/ids";
    node->imageSimu(0).configure(config);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The replay pipeline reads at its own pace: the first frame starts it, then it reads the
    // file (all 500 units fit in its sink).
    while (node->imageSimu(0).frameCount() < 1 && std::chrono::steady_clock::now() < deadline) {
      node->imageSimu(0).publishFrame(node->imageSimu(0).config());
    }
    ASSERT_TRUE(waitUntil([&] { return node->imageSimu(0).replayFileDelivered(); }));
    while (node->imageSimu(0).frameCount() < 31 && std::chrono::steady_clock::now() < deadline) {
      node->imageSimu(0).publishFrame(node->imageSimu(0).config());
    }
    ASSERT_GE(node->imageSimu(0).frameCount(), 31u);
    // The last frame published was frame 30: unit 52.
    EXPECT_NEAR(node->imageViewState(0).sensor_lat_rad, 0.52 * M_PI / 180.0, 1e-7);
  }
  fs::current_path(old_cwd);
}

// A GimbalSimu in a folder of the test's own, for the camera chain tests.
class ReplayCameraTest : public StanagReplayTest {
 protected:
  void SetUp() override {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    old_cwd_ = fs::current_path();
    fs::create_directories(dir / "node");
    fs::current_path(dir / "node");
    rclcpp::NodeOptions options;
    options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_enabled", false)});
    node_ = std::make_shared<GimbalSimu>(options);
  }
  void TearDown() override {
    node_.reset();
    fs::current_path(old_cwd_);
  }
  ImageSimuConfig recorded() const {
    ImageSimuConfig config = node_->imageConfig(0);
    config.pattern = "record";
    config.media_path = file.string();
    config.width = 160;
    config.height = 120;
    config.topic = "/stanag_replay_test/ids";
    return config;
  }
  // Publishes frames until `count` more pictures were made (a media frame can time out).
  bool frames(uint64_t count) {
    ImageSimu& camera = node_->imageSimu(0);
    const uint64_t target = camera.frameCount() + count;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (camera.frameCount() < target && std::chrono::steady_clock::now() < deadline) {
      camera.publishFrame(camera.config());
    }
    return camera.frameCount() >= target;
  }
  // The replay pipeline has read the whole file: the next frames find their units at once.
  bool fileRead() const {
    return waitUntil([&] { return node_->imageSimu(0).replayFileDelivered(); });
  }
  // The unit whose latitude the simulation last took.
  int lastUnit() const {
    return static_cast<int>(
        std::lround(node_->imageViewState(0).sensor_lat_rad * 180.0 / M_PI * 100.0));
  }

  fs::path old_cwd_;
  std::shared_ptr<GimbalSimu> node_;
};

TEST_F(ReplayCameraTest, RecordedUnitsFollowTheFileNotTheCamerasLifetimeCount) {
  // 90 frames of another pattern first: the media file then starts at its beginning, and so
  // must its KLV (the second recorded frame got unit 154, 3 s into the flight).
  ImageSimuConfig bars = recorded();
  bars.pattern = "bars";
  node_->imageSimu(0).configure(bars);
  ASSERT_TRUE(frames(90));
  node_->imageSimu(0).configure(recorded());
  ASSERT_TRUE(frames(1));
  ASSERT_TRUE(fileRead());  // the replay pipeline reads the file at its own pace
  ASSERT_TRUE(frames(1));
  EXPECT_EQ(lastUnit(), 4);  // frame 1 at 30 fps: 33 ms + 50 ms

  // A camera stopped and started again starts the file over.
  ASSERT_TRUE(frames(20));
  EXPECT_EQ(lastUnit(), 37);  // frame 21: 700 ms + 50 ms
  node_->imageSimu(0).stop();
  ASSERT_TRUE(frames(1));
  ASSERT_TRUE(fileRead());
  ASSERT_TRUE(frames(1));
  EXPECT_EQ(lastUnit(), 4);
}

TEST_F(ReplayCameraTest, StoppingTheCamerasDoesNotWaitForTheirFrameThreads) {
  // The day camera replays the flight; the infrared one stays off.
  node_->imageSimu(0).configure(recorded());
  ImageSimuConfig off = node_->imageConfig(1);
  off.enabled = false;
  node_->imageSimu(1).configure(off);
  node_->onSimulationActivity(true);
  ImageSimu& camera = node_->imageSimu(0);
  ASSERT_TRUE(waitUntil([&] { return camera.frameCount() >= 3; }));

  // Hold the simulation lock until the camera has made its next picture: its replay hook is then
  // waiting for the lock, and joining its thread would wait as long.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    node_->readRuntime([&](const SimulationRuntime&) {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  // A picture is counted just before it goes to the hook: one counted from now on means the
  // camera is on its way there; none within 5 s means it was already waiting there. Either way
  // no further picture may come while the lock is held, or the case this test is for (a frame
  // thread held in its hook) did not happen.
  const uint64_t made = camera.frameCount();
  bool stuck = !waitUntil([&] { return camera.frameCount() > made; }, 5s);
  if (!stuck) {
    const uint64_t entered = camera.frameCount();
    stuck = !waitUntil([&] { return camera.frameCount() > entered; }, 2s);
  }

  // Switched off from the executor: the call returns at once, the switch thread joins later.
  auto switched = std::async(std::launch::async, [&] { node_->onSimulationActivity(false); });
  const bool returned = switched.wait_for(2s) == std::future_status::ready;
  release.set_value();
  holder.join();
  switched.wait();
  ASSERT_TRUE(stuck) << "the camera kept making pictures while the simulation lock was held: "
                        "it never waited in its replay hook, and the case was not tried";
  EXPECT_TRUE(returned) << "the executor waited for the frame thread";
  EXPECT_TRUE(waitUntil([&] { return !node_->cameraSwitchPending(); }));
  EXPECT_FALSE(camera.running());
  const uint64_t stopped_at = camera.frameCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(camera.frameCount(), stopped_at);

  // On again: the camera runs.
  node_->onSimulationActivity(true);
  EXPECT_TRUE(waitUntil([&] { return camera.frameCount() >= stopped_at + 3; }));
  node_->onSimulationActivity(false);
  EXPECT_TRUE(waitUntil([&] { return !node_->cameraSwitchPending() && !camera.running(); }));
}

}  // namespace
}  // namespace gimbal_simu
