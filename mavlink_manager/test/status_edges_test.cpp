// Edge cases of the status publishers that a golden frame does not show: wire bytes of the
// 24-bit ids and trimmed payloads, text cuts, the stream state tables, capture and storage
// states, tracker states and the FOV log throttle.
#include <gtest/gtest.h>

#include <cmath>

#include "mavlink_manager/status/camera_status_publishers.hpp"
#include "mavlink_manager/status/dialect_status_publishers.hpp"
#include "status_fixtures.hpp"
#include "status_frames.hpp"

namespace mavlink_manager_test {
namespace {

mavlink_message_t request(Harness& h, uint32_t id, uint8_t component) {
  h.frames.clear();
  EXPECT_TRUE(h.coordinator->requestMessage(id, component)) << id << "@" << int(component);
  return h.frames.empty() ? mavlink_message_t{} : h.frames.back();
}

// The payload struct of a frame.
template <typename T>
T decoded(void (*decode)(const mavlink_message_t*, T*), const mavlink_message_t& frame) {
  T out{};
  decode(&frame, &out);
  return out;
}

TEST(StatusWire, IdBytesAndTrimmedPayloads) {
  Harness h;
  // 65802 needs the third id byte: 0x0A 0x01 0x01, payload at most 8 bytes.
  auto bytes = wireBytes(request(h, 65802, 154));
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes[0], 0xFD);
  EXPECT_LE(bytes[1], 8);
  EXPECT_EQ(bytes[7], 0x0A);
  EXPECT_EQ(bytes[8], 0x01);
  EXPECT_EQ(bytes[9], 0x01);
  // 65600 as 0x40 0x00 0x01.
  bytes = wireBytes(request(h, 65600, 154));
  EXPECT_EQ(bytes[7], 0x40);
  EXPECT_EQ(bytes[8], 0x00);
  EXPECT_EQ(bytes[9], 0x01);
  // A roll-stabilisation mask of 0 keeps its single zero byte.
  bytes = wireBytes(request(h, 65003, 154));
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[10], 0);
  // Sent under the publication's component, from the configured system.
  const mavlink_message_t day = request(h, 65401, 0);
  EXPECT_EQ(day.compid, 100);
  EXPECT_EQ(day.sysid, 1);
  EXPECT_EQ(request(h, 65502, 0).compid, 101);
}

TEST(StatusWire, TextCuts) {
  Harness h;
  // No camera definition file is advertised, whatever the host address: nothing serves one.
  for (const std::string& host : {std::string(200, '7'), std::string("10.1.2.3"), std::string()}) {
    h.coordinator->setHostIp(host);
    for (uint8_t component : {100, 101}) {
      const auto info = decoded(mavlink_msg_camera_information_decode, request(h, 259, component));
      EXPECT_EQ(info.cam_definition_version, 0);
      EXPECT_EQ(mavlink_text_length(info.cam_definition_uri, sizeof info.cam_definition_uri), 0u);
    }
  }

  // Stream name and URI: 31 and 159 characters, zero-terminated.
  {
    std::lock_guard<std::mutex> lock(h.videoEndpoints->mutex);
    node_utility::VideoEndpoint e;
    e.name = std::string(40, 'n');
    e.url = "rtsp://" + std::string(200, 'u');
    h.videoEndpoints->endpoints[0] = e;
  }
  mavlink_video_stream_information_t stream{};
  stream = decoded(mavlink_msg_video_stream_information_decode, request(h, 269, 100));
  EXPECT_EQ(std::string(stream.name), std::string(31, 'n'));
  EXPECT_EQ(std::string(stream.uri).size(), 159u);
  // A network text of exactly 32 characters fills its field without a zero; a longer one is
  // cut to 32.
  h.deviceValue(0x80, 130, "networkIp", textValue(std::string(32, 'a')));
  h.deviceValue(0x80, 130, "networkMask", textValue(std::string(40, 'b')));
  mavlink_kalvo_quillomar_network_status_t net{};
  net = decoded(mavlink_msg_kalvo_quillomar_network_status_decode, request(h, 65002, 154));
  EXPECT_EQ(std::string(net.networkIp, 32), std::string(32, 'a'));
  EXPECT_EQ(std::string(net.networkMask, 32), std::string(32, 'b'));
  EXPECT_EQ(net.networkGateway[0], 0);
}

TEST(StatusValues, StreamTypesAndEncodings) {
  const std::pair<const char*, uint8_t> types[] = {
      {"RTSP", 0},     {"rtsp", 0}, {"Udp", 1},     {"rtp", 1},    {"RTPUDP", 1}, {"tcp", 2},
      {"TCP_MPEG", 2}, {"TS", 3},   {"mpeg_ts", 3}, {"MpegTs", 3}, {"srt", 0},    {"", 0},
  };
  for (const auto& [text, type] : types) {
    EXPECT_EQ(detail::mapVideoStreamType(text), type) << text;
  }
  const std::pair<const char*, uint8_t> codecs[] = {
      {"h264", 1}, {"AVC", 1}, {"H265", 2}, {"HEVC", 2}, {"vp8", 0}, {"", 0},
  };
  for (const auto& [codec, encoding] : codecs) {
    Harness h;
    h.deviceValue(0x80, 145, "codec", textValue(codec));
    const auto s = detail::resolveVideoStreamState(
        *h.coordinator->nightCamera(), *h.coordinator->gimbalDevice(), 101, nullptr, nullptr);
    EXPECT_EQ(s.encoding, encoding) << codec;
  }
  // The running bit of each camera; a camera that is neither component gets no registry data.
  Harness h;
  h.deviceValue(0x90, 128, "generalStatus", intValue(0x8000));
  h.cameraStatus->frameSizes[0] = {640, 480};
  const GimbalDevice& device = *h.coordinator->gimbalDevice();
  EXPECT_EQ(detail::resolveVideoStreamState(*h.coordinator->dayCamera(), device, 100, nullptr,
                                            h.cameraStatus.get())
                .flags,
            0);
  EXPECT_EQ(detail::resolveVideoStreamState(*h.coordinator->nightCamera(), device, 101, nullptr,
                                            h.cameraStatus.get())
                .flags,
            1);
  const auto other = detail::resolveVideoStreamState(*h.coordinator->dayCamera(), device, 154,
                                                     nullptr, h.cameraStatus.get());
  EXPECT_EQ(other.resolutionH, 0);
  EXPECT_EQ(other.name, "daycam");
}

// A stream that runs is reported as running, at the rate its pictures come, with the field of
// view of their metadata; a camera whose pictures stopped is not.
TEST(StatusValues, ARunningStreamIsReportedAsItRuns) {
  Harness h;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(h.videoEndpoints->mutex);
    for (uint8_t index : {0, 1}) {
      node_utility::VideoEndpoint e;
      e.protocol = "rtsp";
      e.url = "rtsp://10.0.0.1:8554/video" + std::to_string(index);
      h.videoEndpoints->endpoints[index] = e;
    }
  }
  {
    std::lock_guard<std::mutex> lock(h.cameraStatus->mutex);
    h.cameraStatus->telemetry[100].hfovDeg = 68.756;
    h.cameraStatus->telemetry[100].receivedAt = now;
    // Several events name each picture; 31 pictures 40 ms apart are 1.2 s of a 25 fps camera.
    for (uint64_t id = 1; id <= 31; ++id) {
      for (int event = 0; event < 3; ++event) {
        h.cameraStatus->noteFrame(0, id, 5000000000u + (id - 1) * 40000000u, now);
      }
    }
    // The infrared camera's last picture, and its telemetry, came 3 s ago.
    h.cameraStatus->noteFrame(1, 7, 9000000000u, now - std::chrono::seconds(3));
    h.cameraStatus->telemetry[101].hfovDeg = 12.5;
    h.cameraStatus->telemetry[101].receivedAt = now - std::chrono::seconds(3);
  }
  const auto info = decoded(mavlink_msg_video_stream_information_decode, request(h, 269, 100));
  EXPECT_EQ(info.flags, 1);
  EXPECT_NEAR(info.framerate, 25.0F, 0.01F);
  EXPECT_EQ(info.hfov, 69);
  const auto status = decoded(mavlink_msg_video_stream_status_decode, request(h, 270, 100));
  EXPECT_EQ(status.flags, 1);
  EXPECT_NEAR(status.framerate, 25.0F, 0.01F);
  EXPECT_EQ(status.hfov, 69);
  for (uint32_t id : {269u, 270u}) {
    const mavlink_message_t frame = request(h, id, 101);
    const uint16_t flags = id == 269
                               ? decoded(mavlink_msg_video_stream_information_decode, frame).flags
                               : decoded(mavlink_msg_video_stream_status_decode, frame).flags;
    EXPECT_EQ(flags, 0) << id << ": the infrared pictures stopped";
  }
  // Nor is the field of view of its last telemetry still its view.
  EXPECT_EQ(decoded(mavlink_msg_video_stream_status_decode, request(h, 270, 101)).hfov, 0);
}

// The folder quota alone is no storage to report: the volume's figures come from the recorder,
// and the storage is ready only while the recorder can record on it.
TEST(StatusValues, StorageStates) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    const char* what;
    int64_t quota, remaining;
    double percent;
    int exceeded;
    int canRecord;  // -1: the recorder did not report its volume
    int64_t volume, free;
    bool frame;
    float totalMiB, usedMiB, availableMiB;
    uint8_t status;
  };
  const Case cases[] = {
      {"nothing reported", 0, 0, 0, 0, -1, 0, 0, false, 0, 0, 0, 0},
      {"quota figures only", 8192 * kMiB, 1024 * kMiB, 0, 0, -1, 0, 0, true, 0, 0, 0, 3},
      {"volume with room", 8192 * kMiB, 1024 * kMiB, 0, 0, 1, 4096 * kMiB, 3072 * kMiB, true, 4096,
       1024, 3072, 2},
      {"below the floor", 8192 * kMiB, 0, 0, 1, 0, 1024 * kMiB, 512 * kMiB, true, 1024, 512, 512,
       0},
      {"volume not measured", 8192 * kMiB, 0, 0, 1, 1, 0, 0, true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.deviceValue(0x80, 132, "diskMaxBytes", intValue(c.quota));
    h.deviceValue(0x80, 132, "diskRemainingBytes", intValue(c.remaining));
    h.deviceValue(0x80, 132, "diskPercentUsed", doubleValue(c.percent));
    h.deviceValue(0x80, 132, "diskQuotaExceeded", intValue(c.exceeded));
    if (c.canRecord >= 0) {
      h.deviceValue(0x80, 132, "diskTotalBytes", intValue(c.volume));
      h.deviceValue(0x80, 132, "diskFreeBytes", intValue(c.free));
      h.deviceValue(0x80, 132, "diskUsedBytes", intValue(c.volume - c.free));
      h.deviceValue(0x80, 132, "diskCanRecord", intValue(c.canRecord));
    }
    h.frames.clear();
    EXPECT_EQ(h.coordinator->requestMessage(261, 100), c.frame);
    if (!c.frame) {
      continue;
    }
    mavlink_storage_information_t s{};
    mavlink_msg_storage_information_decode(&h.frames.back(), &s);
    EXPECT_FLOAT_EQ(s.total_capacity, c.totalMiB);
    EXPECT_FLOAT_EQ(s.used_capacity, c.usedMiB);
    EXPECT_FLOAT_EQ(s.available_capacity, c.availableMiB);
    EXPECT_EQ(s.status, c.status);
  }
}

TEST(StatusValues, CaptureStates) {
  Harness h;
  CameraComponent& day = *h.coordinator->dayCamera();
  const auto status = [&]() {
    mavlink_camera_capture_status_t s{};
    s = decoded(mavlink_msg_camera_capture_status_decode, request(h, 262, 100));
    return s;
  };
  EXPECT_EQ(status().image_status, 0);
  // A single picture: busy for 750 ms.
  ASSERT_TRUE(day.startImageCapture(0, 1, 0, h.clock.now));
  h.tick();
  EXPECT_EQ(status().image_status, 1);
  h.advance(751ms);
  EXPECT_EQ(status().image_status, 0);
  // An interval series: 3 while a picture is being taken, 2 between pictures.
  ASSERT_TRUE(day.startImageCapture(2.0F, 0, 0, h.clock.now));
  h.tick();
  auto s = status();
  EXPECT_EQ(s.image_status, 3);
  EXPECT_FLOAT_EQ(s.image_interval, 2.0F);
  h.advance(800ms);
  EXPECT_EQ(status().image_status, 2);
  day.stopImageCapture();
  s = status();
  EXPECT_EQ(s.image_status, 0);
  EXPECT_FLOAT_EQ(s.image_interval, 0.0F);
}

// Ground control stopped sending (its process died): a recording it last reported is not shown
// as going on, in the standard capture status nor in the dialect's recording mode.
TEST(StatusValues, ARecordingStateNobodyRenewsEndsAfterItsMaximumAge) {
  Harness h;
  const auto i = [](int64_t v) {
    rcl_interfaces::msg::ParameterValue p;
    p.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
    p.integer_value = v;
    return p;
  };
  h.deviceValue(0x80, 129, "recordingCamMask", i(1));
  h.deviceValue(0x80, 129, "recordTimeSec0", i(12));
  auto capture = decoded(mavlink_msg_camera_capture_status_decode, request(h, 262, 100));
  EXPECT_EQ(capture.video_status, 1);
  EXPECT_EQ(capture.recording_time_ms, 12000u);
  EXPECT_EQ(decoded(mavlink_msg_kalvo_quillomar_recording_mode_decode, request(h, 65001, 154))
                .recordingCamMask,
            1);

  h.advance(GimbalDevice::kRecordingStatusMaxAge + 1ms);
  capture = decoded(mavlink_msg_camera_capture_status_decode, request(h, 262, 100));
  EXPECT_EQ(capture.video_status, 0);
  EXPECT_EQ(capture.recording_time_ms, 0u);
  const auto mode =
      decoded(mavlink_msg_kalvo_quillomar_recording_mode_decode, request(h, 65001, 154));
  EXPECT_EQ(mode.recordingCamMask, 0);
  EXPECT_EQ(mode.recordTimeSec[0], 0u);
}

TEST(StatusValues, TrackerStates) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, rcl_interfaces::msg::ParameterValue>> values;
    bool frame;
    uint8_t status, mode;
  };
  const Case cases[] = {
      // No tracker report: the camera is idle (an interval asked before any tracker is kept).
      {"no state", {{"AGT_CAMERA_ID", intValue(0)}}, true, 0, 0},
      {"no camera id", {{"AGT_STATE", textValue("IDLE")}}, true, 0, 0},
      {"other text",
       {{"AGT_STATE", textValue("LOST")}, {"AGT_CAMERA_ID", intValue(0)}},
       true,
       0,
       0},
      {"error", {{"AGT_STATE", textValue("ERROR")}, {"AGT_CAMERA_ID", intValue(0)}}, true, 2, 0},
      // A tracker started by ground control: no MAVLink mode, its box is the rectangle.
      {"tracking without mode",
       {{"AGT_STATE", textValue("TRACKING")},
        {"AGT_CAMERA_ID", intValue(0)},
        {"AGT_REC_TOP_X", doubleValue(0.1)},
        {"AGT_REC_TOP_Y", doubleValue(0.2)},
        {"AGT_REC_BOTTOM_X", doubleValue(0.3)},
        {"AGT_REC_BOTTOM_Y", doubleValue(0.4)}},
       true,
       1,
       2},
      {"tracking without mode or box",
       {{"AGT_STATE", textValue("TRACKING")}, {"AGT_CAMERA_ID", intValue(0)}},
       false,
       0,
       0},
      {"point without radius",
       {{"AGT_STATE", textValue("TRACKING")},
        {"AGT_CAMERA_ID", intValue(0)},
        {"AGT_TRACK_MODE", textValue("POINT")},
        {"AGT_POINT_X", doubleValue(0.1)},
        {"AGT_POINT_Y", doubleValue(0.2)}},
       false,
       0,
       0},
      {"rectangle",
       {{"AGT_STATE", textValue("TRACKING")},
        {"AGT_CAMERA_ID", intValue(0)},
        {"AGT_TRACK_MODE", textValue("RECTANGLE")},
        {"AGT_REC_TOP_X", doubleValue(0.1)},
        {"AGT_REC_TOP_Y", doubleValue(0.2)},
        {"AGT_REC_BOTTOM_X", doubleValue(0.3)},
        {"AGT_REC_BOTTOM_Y", doubleValue(0.4)}},
       true,
       1,
       2},
      {"unknown mode",
       {{"AGT_STATE", textValue("TRACKING")},
        {"AGT_CAMERA_ID", intValue(0)},
        {"AGT_TRACK_MODE", textValue("AREA")}},
       false,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (const auto& [key, value] : c.values) {
      h.deviceValue(1000, 1000, key, value);
    }
    h.frames.clear();
    ASSERT_EQ(h.coordinator->requestMessage(275, 100), c.frame);
    if (!c.frame) {
      continue;
    }
    mavlink_camera_tracking_image_status_t s{};
    mavlink_msg_camera_tracking_image_status_decode(&h.frames.back(), &s);
    EXPECT_EQ(s.tracking_status, c.status);
    EXPECT_EQ(s.tracking_mode, c.mode);
    EXPECT_EQ(s.target_data, 4);
    EXPECT_TRUE(std::isnan(s.point_x));
    EXPECT_EQ(std::isnan(s.rec_top_x), c.mode != 2);
    // Camera 1's tracker state is read for component 101 only: it is idle.
    h.frames.clear();
    ASSERT_TRUE(h.coordinator->requestMessage(275, 101));
    mavlink_msg_camera_tracking_image_status_decode(&h.frames.back(), &s);
    EXPECT_EQ(s.tracking_status, 0);
  }
}

TEST(StatusValues, PoseRangeAndThermalRange) {
  const std::pair<double, float> pans[] = {{-90, 270}, {370, 10}, {0, 0}, {-180, 180}, {720, 0}};
  for (const auto& [pose, expected] : pans) {
    Harness h;
    h.deviceValue(0x90, 135, "panPose", doubleValue(pose));
    mavlink_kalvo_pose_status_t p{};
    p = decoded(mavlink_msg_kalvo_pose_status_decode, request(h, 65107, 154));
    EXPECT_FLOAT_EQ(p.panDeg, expected) << pose;
    EXPECT_TRUE(std::isnan(p.tiltDeg));
  }
  CameraThermalRangePublisher thermal;
  DeviceMessageCacheView cache;
  EXPECT_FALSE(thermal.createMessage(cache, 1, 0, "", 0, 100).has_value());
  const auto frame = thermal.createMessage(cache, 1, 0, "", 0, 101);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->compid, 101);
}

TEST(StatusValues, FovLogThrottle) {
  auto registry = std::make_shared<CameraStatusRegistry>();
  std::vector<std::string> lines;
  CameraFovStatusPublisher fov(registry, [&](const std::string& l) { lines.push_back(l); });
  ManualClock clock;
  DeviceMessageCacheView cache([&]() { return clock.now; });
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(fov.createMessage(cache, 1, 0, "", 0, 100).has_value());
    clock.advance(1000ms);
  }
  // Ten calls over 10 s: lines at 0 s and 5 s.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "No FOV status available for component 100 (cache entry missing)");
  // Another component shares the throttle of the missing-entry line.
  EXPECT_FALSE(fov.createMessage(cache, 1, 0, "", 0, 101).has_value());
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "No FOV status available for component 101 (cache entry missing)");
  // Telemetry that no picture renewed for longer than the pictures' bound (the video process
  // died silently) is no view of the camera now: no frame, and its age is said.
  CameraStatusRegistry::TelemetryEntry e;
  e.hfovDeg = 12.5;
  const auto store = [&](std::chrono::steady_clock::time_point at) {
    std::lock_guard<std::mutex> lock(registry->mutex);
    e.receivedAt = at;
    registry->telemetry[101] = e;
  };
  store(clock.now - CameraStatusRegistry::kFlowingWithin);
  EXPECT_FALSE(fov.createMessage(cache, 1, 0, "", 0, 101).has_value());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "No FOV status available for component 101 (cache entry exists, age_ms=2000)");
  // Fresh telemetry gives the frame, and nothing is logged.
  store(clock.now - CameraStatusRegistry::kFlowingWithin + 1ms);
  const auto frame = fov.createMessage(cache, 1, 0, "", 0, 101);
  ASSERT_TRUE(frame.has_value());
  mavlink_camera_fov_status_t s{};
  mavlink_msg_camera_fov_status_decode(&*frame, &s);
  EXPECT_FLOAT_EQ(s.hfov, 12.5F);
  EXPECT_TRUE(std::isnan(s.vfov));
  EXPECT_EQ(s.lat_camera, INT32_MAX);
  EXPECT_EQ(lines.size(), 4u);
}

TEST(StatusValues, FovPositionsOutOfRange) {
  auto registry = std::make_shared<CameraStatusRegistry>();
  CameraFovStatusPublisher fov(registry);
  DeviceMessageCacheView cache;
  CameraStatusRegistry::TelemetryEntry e;
  e.sensorLatDeg = 214.7483646;        // 2147483646 x 1e-7: still fits
  e.sensorLonDeg = 214.7483647;        // one more: unknown
  e.sensorAltM = -2147483.6475;        // rounds beyond the range: unknown
  e.frameCenterLatDeg = -12.34567895;  // halves away from zero
  e.frameCenterLonDeg = INFINITY;
  e.frameCenterElevM = 0.0005;
  e.receivedAt = cache.now();
  registry->telemetry[100] = e;
  mavlink_camera_fov_status_t s{};
  s = decoded(mavlink_msg_camera_fov_status_decode, *fov.createMessage(cache, 1, 0, "", 0, 100));
  EXPECT_EQ(s.lat_camera, 2147483646);
  EXPECT_EQ(s.lon_camera, INT32_MAX);
  EXPECT_EQ(s.alt_camera, INT32_MAX);
  EXPECT_EQ(s.lat_image, -123456790);
  EXPECT_EQ(s.lon_image, INT32_MAX);
  EXPECT_EQ(s.alt_image, 1);
}

}  // namespace
}  // namespace mavlink_manager_test
