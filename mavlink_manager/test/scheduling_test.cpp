// Periodic and requested status, message intervals, picture announcements, the status
// timer's wake-ups, upstream requests and the navigation-mode watchdog.
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <opencv2/core.hpp>

#include "coordinator_harness.hpp"
#include "mavlink_manager/picture_files.hpp"
#include "video_recorder/SnapshotWriter.hpp"

namespace mavlink_manager_test::scheduling {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kHourMs = 3600000;
const uint32_t kDefaultPeriodic[] = {281, 280, 283, 285, 265, 259, 261, 262, 269, 270};

// The node's status timer: one tick, then the next after the wait nextWakeMs asks for (1 ms
// when due, at most 1000 ms, 50 ms when idle). Returns the ticks run within `span`.
int runStatusTimer(Harness& h, std::chrono::milliseconds span) {
  int ticks = 0;
  for (auto left = span; left.count() > 0;) {
    const uint32_t now = h.coordinator->nowMs();
    h.coordinator->publishPeriodic(now);
    ++ticks;
    const auto due = h.coordinator->nextWakeMs(now);
    uint32_t wait = 50;
    if (due) {
      wait = static_cast<int32_t>(*due - now) <= 0 ? 1 : std::min<uint32_t>(*due - now, 1000);
    }
    h.advance(std::chrono::milliseconds(wait));
    left -= std::chrono::milliseconds(wait);
  }
  return ticks;
}

TEST(StatusScheduling, IntervalDecoding) {
  struct Case {
    float intervalUs;
    bool accepted;
    uint32_t periodMs;
  };
  const Case cases[] = {
      {-1, true, 0},   // off
      {0, true, 200},  // default
      {100000, true, 100},     {500000, true, 500},
      {500, true, 10},  // below the 10 ms floor
      {1, true, 10},           {999, true, 10},
      {7.2e9F, true, kHourMs},                      // two hours: bounded at one
      {5e12F, true, kHourMs},  {kNan, false, 100},  // refused, unchanged
      {kInf, false, 100},      {-kInf, false, 100},
  };
  Harness h;
  StatusPublisherDispatcher& d = h.coordinator->statusPublishers();
  d.setMessageInterval(285, 100000, 0, {});
  for (const Case& c : cases) {
    EXPECT_EQ(d.setMessageInterval(285, c.intervalUs, 0, {}), c.accepted) << c.intervalUs;
    EXPECT_EQ(d.periodMs(285, 154), c.periodMs) << c.intervalUs;
    d.setMessageInterval(285, 100000, 0, {});
  }
  // Unknown message, or a component the publisher does not serve.
  EXPECT_FALSE(d.setMessageInterval(33, 1000, 0, {}));
  EXPECT_FALSE(d.setMessageInterval(285, 1000, 101, {}));
}

// A status timer that wakes 80 ms after each due time (a loaded machine) still publishes at
// the rate asked for; one stalled for a second sends one publication, not the missed ones.
TEST(StatusScheduling, LateWakeUpsKeepTheRate) {
  Harness h;
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, 100000));
  const auto runLate = [&h](std::chrono::milliseconds span) {
    for (auto left = span; left.count() > 0;) {
      const uint32_t now = h.coordinator->nowMs();
      h.coordinator->publishPeriodic(now);
      const auto due = h.coordinator->nextWakeMs(now);
      ASSERT_TRUE(due.has_value());
      const auto wait =
          std::chrono::milliseconds(std::max<int32_t>(static_cast<int32_t>(*due - now), 1) + 80);
      h.advance(wait);
      left -= wait;
    }
  };
  runLate(1000ms);
  h.frames.clear();
  runLate(2000ms);
  EXPECT_GE(h.count(281), 19u);
  EXPECT_LE(h.count(281), 21u);

  h.advance(1000ms);
  h.frames.clear();
  h.tick();
  h.advance(1ms);
  h.tick();
  EXPECT_EQ(h.count(281), 1u);
}

TEST(StatusScheduling, DefaultScheduleAndNewIntervals) {
  Harness h;
  // No pose cached: attitude and mount orientation produce nothing, their schedule advances.
  for (int t = 0; t <= 1000; t += 10) {
    h.tick();
    h.advance(10ms);
  }
  EXPECT_EQ(h.count(281), 5u);  // GIMBAL_MANAGER_STATUS at 5 Hz
  EXPECT_EQ(h.count(280), 1u);  // GIMBAL_MANAGER_INFORMATION at 1 Hz
  EXPECT_EQ(h.count(283), 1u);
  EXPECT_EQ(h.count(285), 0u);
  EXPECT_EQ(h.count(265), 0u);

  h.frames.clear();
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, 100000));
  for (int t = 0; t < 1000; t += 10) {
    h.tick();
    h.advance(10ms);
  }
  EXPECT_EQ(h.count(281), 10u);
  const auto due = h.coordinator->nextPublicationDueMs(h.coordinator->nowMs());
  ASSERT_TRUE(due.has_value());
}

// A system outside accepted_source_systems changes no rate: DENIED, and the schedule stays.
TEST(StatusScheduling, OnlyAcceptedSystemsChangeIntervals) {
  MavlinkConfig config = Harness::defaultConfig();
  config.acceptedSourceSystems = {255, 1};
  Harness h(config);
  const auto perSecond = [&h](uint32_t id) {
    h.frames.clear();
    for (int t = 0; t < 1000; t += 10) {
      h.tick();
      h.advance(10ms);
    }
    return h.count(id);
  };
  perSecond(281);  // the first second starts on the schedule's phase
  ASSERT_EQ(perSecond(281), 5u);
  h.frames.clear();
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, 1000, 0, 77));
  const auto acks = h.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].result, MAV_RESULT_DENIED);
  perSecond(281);
  EXPECT_EQ(perSecond(281), 5u) << "a refused system's interval took effect";
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, 100000, 0, 255));
  perSecond(281);
  EXPECT_EQ(perSecond(281), 10u);
}

// A huge interval (or one derived from a status frequency near zero) must not leave a record
// that reads as overdue on every tick: the timer would wake every millisecond for ever and
// publish nothing.
TEST(StatusScheduling, HostileIntervalsLeaveTheStatusTimerIdle) {
  Harness h;
  runStatusTimer(h, 2s);
  for (uint32_t id : kDefaultPeriodic) {
    if (id != 281) {
      h.coordinator->setMessageInterval(id, -1, 0);
    }
  }
  h.frames.clear();
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, 5e12F));
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 280, kInf));
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 280, kNan));
  // VIDEO_START_CAPTURE asking for CAMERA_CAPTURE_STATUS at 1e-9 Hz.
  h.coordinator->handleMavlinkMessage(commandLong(2500, 1, 100, 0, 1e-9F, 0));
  const auto acks = h.acks();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
  EXPECT_EQ(acks[1].result, MAV_RESULT_DENIED) << "an infinite interval is refused";
  EXPECT_EQ(acks[2].result, MAV_RESULT_DENIED);
  EXPECT_EQ(acks[3].result, MAV_RESULT_ACCEPTED);
  StatusPublisherDispatcher& d = h.coordinator->statusPublishers();
  EXPECT_EQ(d.periodMs(281, 171), kHourMs);
  EXPECT_EQ(d.periodMs(280, 171), 0u) << "unchanged by the refused ones";
  EXPECT_EQ(d.periodMs(262, 100), kHourMs);
  EXPECT_EQ(d.periodMs(262, 101), 0u);
  h.frames.clear();
  // Ten seconds of the node's timer: a tick a second at most, nothing published.
  EXPECT_LE(runStatusTimer(h, 10s), 11);
  EXPECT_EQ(h.count(281), 0u);
  EXPECT_EQ(h.count(262), 0u);
}

// Due times are compared as elapsed times: across the 32-bit clock's wrap (49.7 days) the
// schedule keeps its pace, and the timer never wakes for a record that is not due.
TEST(StatusScheduling, ScheduleAcrossTheClockWrap) {
  Harness h;
  for (uint32_t id : kDefaultPeriodic) {
    if (id != 281) {
      h.coordinator->setMessageInterval(id, -1, 0);
    }
  }
  h.advance(std::chrono::milliseconds(0x100000000LL - 3000));
  int idleWakes = 0;
  for (int step = 0; step < 600; ++step) {  // 6 s in 10 ms steps, across the wrap
    const uint32_t now = h.coordinator->nowMs();
    const size_t before = h.frames.size();
    h.tick();
    const auto due = h.coordinator->nextWakeMs(now);
    ASSERT_TRUE(due.has_value());
    EXPECT_LE(*due - now, 200u) << "at " << now;
    if (*due == now && h.frames.size() == before) {
      ++idleWakes;
    }
    h.advance(10ms);
  }
  EXPECT_EQ(h.count(281), 30u) << "5 Hz for 6 s";
  EXPECT_EQ(idleWakes, 0);
}

TEST(StatusScheduling, GimbalAttitudeFromCachedPose) {
  Harness h;
  h.deviceValue(0x90, 135, "panPose", doubleValue(90));
  h.deviceValue(0x90, 135, "tiltPose", doubleValue(0));
  ASSERT_TRUE(h.coordinator->requestMessage(285, 0));
  ASSERT_TRUE(h.coordinator->requestMessage(265, 154));
  ASSERT_EQ(h.frames.size(), 2u);
  mavlink_gimbal_device_attitude_status_t s{};
  mavlink_msg_gimbal_device_attitude_status_decode(&h.frames[0], &s);
  EXPECT_NEAR(s.q[0], 0.7071, 1e-4);
  EXPECT_NEAR(s.q[3], 0.7071, 1e-4);
  EXPECT_EQ(s.flags, 8);
  EXPECT_EQ(h.frames[0].compid, 154);
  mavlink_mount_orientation_t o{};
  mavlink_msg_mount_orientation_decode(&h.frames[1], &o);
  EXPECT_FLOAT_EQ(o.yaw, 90);
  EXPECT_TRUE(std::isnan(o.yaw_absolute));

  // A pose older than 3 s produces nothing; the request reports the missing data.
  h.frames.clear();
  h.advance(3001ms);
  EXPECT_FALSE(h.coordinator->requestMessage(285, 0));
  EXPECT_TRUE(h.frames.empty());

  // GIMBAL_MANAGER_STATUS never reports RETRACT: the turret's state 11 is not a stowed gimbal.
  h.deviceValue(0x90, 128, "gimbalState", intValue(11));
  ASSERT_TRUE(h.coordinator->requestMessage(281, 0));
  mavlink_gimbal_manager_status_t m{};
  mavlink_msg_gimbal_manager_status_decode(&h.frames.back(), &m);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.gimbal_device_id, 154);
}

TEST(StatusScheduling, RequestsThroughTheCommands) {
  Harness h;
  // 2505 asks for VIDEO_STREAM_STATUS of both cameras; 512 for 280 of the gimbal manager.
  h.coordinator->handleMavlinkMessage(commandLong(2505, 1, 0));
  h.coordinator->handleMavlinkMessage(commandLong(512, 1, 0, 280));
  h.coordinator->handleMavlinkMessage(commandLong(512, 1, 154, 263));
  const auto acks = h.acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
  EXPECT_EQ(h.count(270), 2u);
  EXPECT_EQ(acks[1].result, MAV_RESULT_ACCEPTED);
  EXPECT_EQ(acks[2].result, MAV_RESULT_UNSUPPORTED) << "263 is a camera message";
  EXPECT_EQ(h.count(280), 1u);
}

class PictureFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mavlink_pictures_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void addPictures(int from, int to) {
    for (int i = from; i < to; ++i) {
      std::ofstream(dir_ + "/shot_" + std::to_string(i) + ".jpg") << "x";
    }
  }
  std::vector<int32_t> announced(const Harness& h, uint8_t component) const {
    std::vector<int32_t> out;
    for (const auto& f : h.frames) {
      if (f.msgid == 263 && f.compid == component) {
        mavlink_camera_image_captured_t c{};
        mavlink_msg_camera_image_captured_decode(&f, &c);
        out.push_back(c.image_index);
      }
    }
    return out;
  }
  std::string dir_;
};

// New pictures are announced once each, in order, at most ten a second per camera whatever
// the backlog, so that a telemetry radio carries them beside the status.
TEST_F(PictureFolder, NewPicturesAreAnnouncedAtARadioPace) {
  Harness h;
  for (uint32_t id : kDefaultPeriodic) {
    h.coordinator->setMessageInterval(id, -1, 0);
  }
  h.coordinator->setCameraImageStorageBasePath(100, dir_ + "/shot_");
  addPictures(0, 3);
  h.advance(1000ms);
  runStatusTimer(h, 1s);
  EXPECT_EQ(announced(h, 100), (std::vector<int32_t>{0, 1, 2}));

  h.frames.clear();
  addPictures(3, 503);
  h.advance(1000ms);
  // The timer as the node runs it, and a fast one: ten a second either way.
  for (int second = 0; second < 2; ++second) {
    const size_t before = announced(h, 100).size();
    runStatusTimer(h, 1s);
    EXPECT_LE(announced(h, 100).size() - before, 10u) << "second " << second;
    EXPECT_GE(announced(h, 100).size() - before, 9u) << "second " << second;
  }
  for (int i = 0; i < 100; ++i) {
    h.tick();
    h.advance(10ms);
  }
  EXPECT_LE(announced(h, 100).size(), 31u);
  runStatusTimer(h, 60s);
  const auto all = announced(h, 100);
  ASSERT_EQ(all.size(), 500u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], static_cast<int32_t>(i + 3));
  }
  // Deleting pictures announces nothing.
  h.frames.clear();
  std::filesystem::remove(dir_ + "/shot_0.jpg");
  h.advance(1000ms);
  runStatusTimer(h, 1s);
  EXPECT_TRUE(announced(h, 100).empty());
}

// A picture announced again on request is described as it was taken, from its own file: its
// time, the sensor's position and line of sight of its metadata, and where it is stored.
TEST_F(PictureFolder, ARequestedPictureCarriesItsOwnTimePoseAndFile) {
  Harness h;
  struct Shot {
    int64_t utcMs;
    double panDeg, tiltDeg, latDeg, lonDeg, altM;
  };
  const Shot shots[] = {
      {1797665347250, -20.0, 30.0, 44.35, 4.77, 312.5},
      {1797665347900, 15.5, -10.25, 44.3501, 4.7702, 290.0},
  };
  const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40, 90, 160));
  std::vector<std::string> paths;
  for (const Shot& s : shots) {
    video_recorder::snapshot::SnapshotMetadata md;
    md.cameraId = md.cameraName = "camera0";
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(s.utcMs)};
    const std::time_t secs = static_cast<std::time_t>(s.utcMs / 1000);
    char created[40];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S", std::gmtime(&secs));
    md.createdAt = std::string(created) + "." + std::to_string(s.utcMs % 1000) + "Z";
    char klv[400];
    std::snprintf(
        klv, sizeof klv,
        "{\"SENSOR_LATITUDE\":%.7f,\"SENSOR_LONGITUDE\":%.7f,\"SENSOR_TRUE_ALTITUDE\":%.2f,"
        "\"SENSOR_RELATIVE_AZIMUTH_ANGLE\":%.4f,\"SENSOR_RELATIVE_ELEVATION_ANGLE\":%.4f}",
        s.latDeg, s.lonDeg, s.altM, s.panDeg, s.tiltDeg);
    md.stanagJson = klv;
    std::string path;
    // Both in one second: the second is named "_1" by the recorder and comes after the first.
    ASSERT_TRUE(
        video_recorder::snapshot::writeSnapshot(dir_ + "/snap_", t, image, md, 80, &path).ok);
    paths.push_back(path);
  }
  // A picture without the recorder's metadata: its file time, and nothing it does not say.
  const std::string bare = dir_ + "/snap_29990101_000000.jpg";
  std::ofstream(bare) << "x";
  h.coordinator->setCameraImageStorageBasePath(100, dir_ + "/snap_");
  h.frames.clear();
  h.coordinator->handleMavlinkMessage(commandLong(512, 1, 100, 263, -1));
  runStatusTimer(h, 1s);
  // Each decoded message at an address aligned for its widest field: the packed MAVLink struct
  // has an odd size, so in a plain vector the fields of the second one sit misaligned, and the
  // checks below bind them by reference.
  struct alignas(8) Captured {
    mavlink_camera_image_captured_t m;
  };
  std::vector<Captured> got;
  for (const auto& f : h.frames) {
    if (f.msgid == 263) {
      got.emplace_back();
      mavlink_msg_camera_image_captured_decode(&f, &got.back().m);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const Shot& s = shots[i];
    const auto& c = got[i].m;
    EXPECT_EQ(c.image_index, static_cast<int32_t>(i));
    EXPECT_EQ(c.time_utc, static_cast<uint64_t>(s.utcMs) * 1000u) << i;
    EXPECT_EQ(c.lat, static_cast<int32_t>(std::lround(s.latDeg * 1e7))) << i;
    EXPECT_EQ(c.lon, static_cast<int32_t>(std::lround(s.lonDeg * 1e7))) << i;
    EXPECT_EQ(c.alt, static_cast<int32_t>(std::lround(s.altM * 1000))) << i;
    const double p = s.panDeg * M_PI / 360.0;
    const double t = s.tiltDeg * M_PI / 360.0;
    EXPECT_NEAR(c.q[0], std::cos(p) * std::cos(t), 1e-6) << i;
    EXPECT_NEAR(c.q[2], std::cos(p) * std::sin(t), 1e-6) << i;
    EXPECT_NEAR(c.q[3], std::sin(p) * std::cos(t), 1e-6) << i;
    EXPECT_EQ(c.capture_result, 1);
    EXPECT_EQ(std::string(c.file_url), "file://" + paths[i]) << i;
  }
  const auto& b = got[2].m;
  EXPECT_EQ(std::string(b.file_url), "file://" + bare);
  EXPECT_EQ(b.lat, std::numeric_limits<int32_t>::max());
  EXPECT_TRUE(std::isnan(b.q[0])) << "a picture that says nothing of its pose";
  struct stat st {};
  ASSERT_EQ(::stat(bare.c_str(), &st), 0);
  EXPECT_EQ(b.time_utc, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000u +
                            static_cast<uint64_t>(st.st_mtim.tv_nsec / 1000));
}

TEST(PictureFiles, NamesSortInCaptureOrder) {
  const std::vector<std::string> sorted = {
      "snap_20250304_050607.jpg", "snap_20250304_050607_1.jpg", "snap_20250304_050607_2.jpg",
      "snap_20250304_050607_10.jpg", "snap_20250304_050608.jpg"};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(mavlink_manager::pictureNameLess(sorted[i], sorted[i + 1])) << sorted[i];
    EXPECT_FALSE(mavlink_manager::pictureNameLess(sorted[i + 1], sorted[i])) << sorted[i];
  }
  EXPECT_EQ(mavlink_manager::fileUrl("/media/a b/snap_1.jpg"), "file:///media/a%20b/snap_1.jpg");
}

TEST_F(PictureFolder, RequestedRangesAreQueuedPerCamera) {
  Harness h;
  addPictures(0, 5);
  h.coordinator->setCameraImageStorageBasePath(101, dir_ + "/shot_");
  struct Case {
    float first;
    float last;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {-1, 0, {0, 1, 2, 3, 4}}, {3, 0, {3}}, {3, kNan, {3}}, {1, -1, {1, 2, 3, 4}},
      {1, 10, {1, 2, 3, 4}},    {4, 2, {}},  {5, 0, {}},     {kNan, kNan, {0}},
  };
  for (const Case& c : cases) {
    h.frames.clear();
    h.coordinator->handleMavlinkMessage(commandLong(512, 1, 101, 263, c.first, c.last));
    const auto acks = h.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
    runStatusTimer(h, 1s);
    EXPECT_EQ(announced(h, 101), c.expected) << c.first << " " << c.last;
  }
  // A request for both cameras: the day camera has no pictures, the infrared three of five.
  h.frames.clear();
  h.coordinator->handleMavlinkMessage(commandLong(512, 1, 0, 263, 2, -1));
  runStatusTimer(h, 1s);
  EXPECT_EQ(announced(h, 101), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_TRUE(announced(h, 100).empty());
  // A request takes the count the status tick keeps instead of listing the folder: pictures
  // stored since the tick's last count are the tick's to announce, once each.
  h.frames.clear();
  addPictures(5, 8);
  h.coordinator->handleMavlinkMessage(commandLong(512, 1, 101, 263, 3, -1));
  runStatusTimer(h, 2s);
  EXPECT_EQ(announced(h, 101), (std::vector<int32_t>{3, 4, 5, 6, 7}));
  // A flood of requests is bounded: beyond the pending limit the answer is "try later".
  h.frames.clear();
  for (size_t i = 0; i < MavlinkCoordinator::kMaxPendingImageRanges + 1; ++i) {
    h.coordinator->handleMavlinkMessage(commandLong(512, 1, 101, 263, -1));
  }
  EXPECT_EQ(h.acks().back().result, MAV_RESULT_TEMPORARILY_REJECTED);
}

// The status timer is also woken by picture announcements, capture series and the joystick.
TEST(StatusScheduling, WakeTimes) {
  Harness h;
  const uint32_t now = h.coordinator->nowMs();
  EXPECT_EQ(h.coordinator->nextWakeMs(now), h.coordinator->nextPublicationDueMs(now));
  for (uint32_t id : {281u, 280u, 283u, 285u, 265u, 259u, 261u, 262u, 269u, 270u}) {
    h.coordinator->setMessageInterval(id, -1, 0);
  }
  EXPECT_FALSE(h.coordinator->nextWakeMs(now).has_value());
  ASSERT_TRUE(h.coordinator->queueCameraImagesCaptured(100, 0, 1, now));
  EXPECT_EQ(h.coordinator->nextWakeMs(now), now) << "the first goes at once";
  h.tick();
  EXPECT_EQ(h.coordinator->nextWakeMs(now), now + MavlinkCoordinator::kImageCapturedPaceMs);
  h.advance(std::chrono::milliseconds(MavlinkCoordinator::kImageCapturedPaceMs));
  h.tick();
  EXPECT_FALSE(h.coordinator->nextWakeMs(now).has_value());
  ASSERT_TRUE(h.coordinator->dayCamera()->startImageCapture(0.5F, 3, 0, h.clock.now));
  EXPECT_EQ(h.coordinator->nextWakeMs(now), now + 500);
  h.coordinator->dayCamera()->stopImageCapture();
  h.coordinator->controller()->onAxes({0.9F, 0, 0}, now + 1);
  EXPECT_EQ(h.coordinator->nextWakeMs(now), now + 50);
}

// The registered navigation inputs and SYSTEM_TIME are asked of the autopilot at their rates
// while they are missing or too slow.
TEST(StatusScheduling, UpstreamRequestsForSlowNavigationMessages) {
  Harness h;
  const auto upstream = [&h]() {
    std::map<uint32_t, float> intervals;  // message id -> interval asked, us
    for (const auto& f : h.frames) {
      if (f.msgid == 76) {
        mavlink_command_long_t c{};
        mavlink_msg_command_long_decode(&f, &c);
        EXPECT_EQ(c.command, 511);
        EXPECT_EQ(c.target_system, 1);
        intervals[static_cast<uint32_t>(c.param1)] = c.param2;
      }
    }
    h.frames.clear();
    return intervals;
  };
  h.coordinator->requestMissingUpstreamMessages(5000);
  EXPECT_TRUE(upstream().empty()) << "nothing in the first 10 s";
  h.coordinator->requestMissingUpstreamMessages(10001);
  const std::map<uint32_t, float> all{
      {2, 1000000.0F}, {24, 500000.0F}, {30, 200000.0F}, {33, 200000.0F}};
  EXPECT_EQ(upstream(), all) << "never received; LOCAL_POSITION_NED is never asked for";
  // ATTITUDE received at 4 Hz (250 ms): still too slow for 5 Hz.
  mavlink_message_t att{};
  att.msgid = 30;
  att.sysid = 1;
  att.compid = 1;
  att.len = 1;
  for (uint32_t t = 12000; t <= 14000; t += 250) {
    h.coordinator->messageDispatcher().dispatch(att, t);
  }
  EXPECT_EQ(upstream().count(30), 0u);
  h.coordinator->requestMissingUpstreamMessages(20002);
  EXPECT_EQ(upstream().count(30), 1u);
  // At 5 Hz it is no longer asked for.
  for (uint32_t t = 14200; t <= 20000; t += 200) {
    h.coordinator->messageDispatcher().dispatch(att, t);
  }
  h.coordinator->requestMissingUpstreamMessages(30003);
  const auto asked = upstream();
  EXPECT_EQ(asked.count(30), 0u);
  EXPECT_EQ(asked.size(), 3u);
}

TEST(NavigationModeWatchdog, Sequences) {
  Harness h;
  const auto modeRequests = [&h]() {
    size_t n = 0;
    for (const auto& a : h.devices) {
      n += (!a.messages.empty() && a.messages[0].device_id == 0x91 && a.messages[0].message_id == 8)
               ? 1
               : 0;
    }
    return n;
  };
  const auto tickAt = [&h](uint32_t ms) { h.coordinator->publishPeriodic(ms); };
  // No gimbal status: nothing is sent.
  tickAt(0);
  EXPECT_EQ(modeRequests(), 0u);
  // A fresh gimbal status: mode 3 once, then waiting for the navigation status.
  h.deviceValue(0x90, 128, "gimbalState", intValue(5));
  tickAt(1000);
  EXPECT_EQ(modeRequests(), 1u);
  tickAt(2000);
  EXPECT_EQ(modeRequests(), 1u);
  EXPECT_EQ(h.coordinator->watchdog().state, MavlinkCoordinator::NavigationModeWatchdog::Requested);
  // The gimbal reports the not-ready bit (0x85 as int8 is negative), then recovers: mode 3 is
  // sent without reading the navigation status.
  h.deviceValue(0x90, 128, "gimbalState", intValue(0x85));
  EXPECT_EQ(h.coordinator->watchdog().state,
            MavlinkCoordinator::NavigationModeWatchdog::GimbalNotReady);
  h.deviceValue(0x90, 128, "gimbalState", intValue(0x05));
  h.deviceValue(0x91, 128, "modeRequested", intValue(3));
  tickAt(3000);
  EXPECT_EQ(modeRequests(), 2u);
  // The next check finds mode 3 and stops.
  tickAt(4000);
  EXPECT_EQ(h.coordinator->watchdog().state, MavlinkCoordinator::NavigationModeWatchdog::Confirmed);
  tickAt(5000);
  EXPECT_EQ(modeRequests(), 2u);
  // A text 200 is outside int8 both ways: sample 0, nothing changes.
  h.deviceValue(0x90, 128, "gimbalState", textValue("200"));
  EXPECT_EQ(h.coordinator->watchdog().state, MavlinkCoordinator::NavigationModeWatchdog::Confirmed);
}

}  // namespace
}  // namespace mavlink_manager_test::scheduling