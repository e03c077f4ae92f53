// The registry bridge's events as the manager reads them: the namespace functions, the KLV
// telemetry parser, and the node fed by a test node on "/RegistryBridge/events" answering with
// CAMERA_INFORMATION, CAMERA_FOV_STATUS and CAMERA_TRACKING_IMAGE_STATUS.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "coordinator_harness.hpp"
#include "mavlink_manager/mavlink_manager_node.hpp"
#include "mavlink_manager/registry_stanag.hpp"
#include "mavlink_transport/frame_conversion.hpp"
#include "node_test_support.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "payload_test/wait.hpp"

namespace {

using namespace std::chrono_literals;
using mavlink_manager::MavlinkManagerNode;
using mavlink_manager::MavlinkManagerNodeEnvironment;
using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;
using registry_bridge::msg::RegistryEvent;
namespace stanag = mavlink_manager::registry_stanag;

// A parse error is recorded as a non-fatal failure that quotes the text. The root is returned all
// the same, so the calling test goes on and reports its own mismatches too.
SwJsonValue json(const std::string& text) {
  SwString error;
  const SwJsonDocument doc = SwJsonDocument::fromJson(text, &error);
  EXPECT_TRUE(error.empty()) << text << ": " << error;
  return doc.root();
}

// Builds one event from readable JSON text. The defaults suit telemetry: a non-zero frame id,
// since the parser refuses a stanag.v1 event whose id is 0, and a picture size of 0 x 0 for tests
// that do not look at the size.
RegistryEvent event(const std::string& ns, const std::string& type, const std::string& payload,
                    int32_t width = 0, int32_t height = 0, const std::string& producer = "KlvNode",
                    uint64_t frameId = 1) {
  RegistryEvent ev;
  ev.source_ns = ns;
  ev.frame_id = frameId;
  ev.type = type;
  ev.producer = producer;
  // The parser wants the type and this key together. With any other key, "Detections" for example,
  // a stanag.v1 event reads as "not_stanag_frame_event".
  ev.registry_key = type == "stanag.v1" ? "StanagPayload" : "";
  ev.img.width = width;
  ev.img.height = height;
  // The bridge carries a payload as a node list, not as text, so the JSON is parsed and converted
  // as a producer's would be. The payload literals therefore have to be valid JSON, even those
  // whose content the manager must refuse.
  ev.nodes = RegistryBridgeCodec::jsonToNodes(json(payload));
  return ev;
}

TEST(RegistryNamespaces, NormalizeAndCameraIndex) {
  // The normal form has a leading slash and no trailing ones. An empty name and one made only of
  // slashes both become the root "/".
  const std::pair<const char*, const char*> normalized[] = {
      {"", "/"}, {"camera0", "/camera0"}, {"/camera0///", "/camera0"}, {"/", "/"}, {"//", "/"},
  };
  for (const auto& [in, out] : normalized) {
    EXPECT_EQ(mavlink_manager::normalizeNamespace(in), out) << in;
  }
  // The digits must follow "camera" directly and the last such part wins, so "/camera0/camera1"
  // gives 1. A name without a number gives 0. A number that fits a 32-bit int is capped at 255
  // (300 and 2147483647 alike), while 99999999999 does not fit and falls back to 0.
  const std::pair<const char*, int> indices[] = {
      {"/camera1", 1},
      {"/camera12/x", 12},
      {"/camera", 0},
      {"/cameraA", 0},
      {"/cam1", 0},
      {"/camera0/camera1", 1},
      {"/camera300", 255},
      {"/camera99999999999", 0},
      {"/camera2147483647", 255},
      {"/", 0},
  };
  for (const auto& [ns, index] : indices) {
    EXPECT_EQ(mavlink_manager::cameraIndexFromNamespace(ns), index) << ns;
  }
}

TEST(RegistryStanag, TelemetryPayloads) {
  struct Case {
    const char* what;
    RegistryEvent ev;
    const char* status;
    const char* shape;
    // NaN in any of these means that the parser must leave the field unset.
    double hfov, vfov, sensorLat, frameLat;
  };
  const double N = NAN;
  // The shape describes the outermost payload, before any unwrapping: JSON text inside a "value"
  // member is still "object", while a payload that is itself text is "string". The status is "ok"
  // as soon as one field of view or position is found. Pointing angles alone do not count.
  Case cases[] = {
      {"wrapped text", event("/camera1", "stanag.v1", R"({"value": "{\"hfov_deg\": 12.5}"})"), "ok",
       "object", 12.5, N, N, N},
      {"first finite name wins",
       event("/camera0", "stanag.v1", R"({"SENSOR_VERTICAL_FOV": 7, "vfov_deg": 8})"), "ok",
       "object", N, 7, N, N},
      // Only numbers count: null, text and booleans read as nothing and the next name is tried.
      {"null member",
       event("/camera0", "stanag.v1",
             R"({"SENSOR_VERTICAL_FOV": null, "vfov_deg": 8, "SENSOR_LATITUDE": null})"),
       "ok", "object", N, 8, N, N},
      {"text and boolean members",
       event(
           "/camera0", "stanag.v1",
           R"({"SENSOR_HORIZONTAL_FOV": "x12.5", "SENSOR_LATITUDE": true, "FRAME_CENTER_LATITUDE": 45})"),
       "ok", "object", N, N, N, 45},
      {"angles only",
       event("/camera0", "stanag.v1",
             R"({"SENSOR_RELATIVE_AZIMUTH_ANGLE": 10, "SENSOR_LATITUDE": null})"),
       "missing_expected_stanag_fields", "object", N, N, N, N},
      {"nested wrappers",
       event("/camera0", "stanag.v1", R"({"data": {"payload": {"SENSOR_LATITUDE": 48.5}}})"), "ok",
       "object", N, N, 48.5, N},
      {"text payload", event("/camera0", "stanag.v1", R"("{\"hfov_deg\": 3}")"), "ok", "string", 3,
       N, N, N},
      {"text with trailing garbage", event("/camera0", "stanag.v1", R"("{\"hfov_deg\": 3} x")"),
       "unsupported_payload_shape", "string", N, N, N, N},
      {"array", event("/camera0", "stanag.v1", "[1, 2]"), "unsupported_payload_shape", "array", N,
       N, N, N},
      {"another type", event("/camera0", "detection.v1", R"({"hfov_deg": 3})"),
       "not_stanag_frame_event", "", N, N, N, N},
  };
  // This event and the next carry a payload that would parse as "ok". Each differs from a valid
  // one in a single field, so the refusal can only come from that field.
  RegistryEvent noFrame = event("/camera0", "stanag.v1", R"({"hfov_deg": 3})");
  noFrame.frame_id = 0;
  RegistryEvent otherKey = event("/camera0", "stanag.v1", R"({"hfov_deg": 3})");
  otherKey.registry_key = "Detections";
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = stanag::parseCameraTelemetryDebug(c.ev);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.payloadShape, c.shape);
    // The flag and the status must agree in each case, so a caller may test either.
    EXPECT_EQ(r.ok, r.status == std::string("ok"));
    // NaN never equals itself, so a plain comparison would fail for each field that is rightly
    // unset. Two NaNs count as equal here.
    const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    EXPECT_TRUE(same(r.hfovDeg, c.hfov)) << r.hfovDeg;
    EXPECT_TRUE(same(r.vfovDeg, c.vfov)) << r.vfovDeg;
    EXPECT_TRUE(same(r.sensorLatDeg, c.sensorLat)) << r.sensorLatDeg;
    EXPECT_TRUE(same(r.frameCenterLatDeg, c.frameLat)) << r.frameCenterLatDeg;
  }
  EXPECT_EQ(stanag::parseCameraTelemetryDebug(noFrame).status, "not_stanag_frame_event");
  EXPECT_EQ(stanag::parseCameraTelemetryDebug(otherKey).status, "not_stanag_frame_event");
}

TEST(RegistryStanag, KeysSummary) {
  SwJsonObject thirteen;
  // Inserted from m down to a, so the alphabetical summary below cannot be mere insertion order.
  for (char c = 'm'; c >= 'a'; --c) {
    thirteen.insert(std::string(1, c), SwJsonValue(1));
  }
  // The limit counts keys. With 13 keys and a limit of 12, the first twelve are listed and "..."
  // marks the rest; with exactly 12 there is no mark.
  EXPECT_EQ(stanag::keysSummary(thirteen, 12), "a,b,c,d,e,f,g,h,i,j,k,l,...");
  thirteen.remove("m");
  EXPECT_EQ(stanag::keysSummary(thirteen, 12), "a,b,c,d,e,f,g,h,i,j,k,l");
  EXPECT_EQ(stanag::keysSummary(SwJsonObject(), 12), "<empty>");
  const auto r = stanag::parseCameraTelemetryDebug(
      event("/camera0", "stanag.v1", R"({"value": "{\"hfov_deg\": 1, \"b\": 2}"})"));
  // The summary names the keys of the payload as received. The members of the wrapped text,
  // hfov_deg and b, do not appear.
  EXPECT_EQ(r.keysSummary, "value");
}

// ---------------------------------------------------------------------------------------------
// The node

class RegistryIntake : public ::testing::Test {
 protected:
  // rclcpp::init throws when the context is already initialised, so it is skipped if something
  // earlier in the process has done it.
  static void SetUpTestSuite() {
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }

  // A failed ASSERT here ends the set-up and keeps the test body from running, but TearDown still
  // runs.
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/mav_registry_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    // The working directory belongs to the whole process. It is changed before the node is built,
    // so that relative paths, systemConfig among them, resolve inside the temporary folder.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    std::filesystem::create_directory("systemConfig");
    peer_ = std::make_shared<rclcpp::Node>("registry_probe");
    // Best effort on both sides: a best-effort publisher is not matched with a subscription that
    // demands reliable delivery. The depth of 100 leaves room for frames that arrive between two
    // spins.
    rclcpp::QoS link(rclcpp::KeepLast(100));
    link.best_effort();
    // The callback runs only while the test spins the executor, on the test's own thread, so
    // frames_ needs no lock.
    tx_ = peer_->create_subscription<MavlinkMessage>(
        "/mavlink/tx", link, [this](MavlinkMessage::ConstSharedPtr m) {
          frames_.push_back(mavlink_transport::messageToFrame(*m));
        });
    rx_ = peer_->create_publisher<MavlinkMessage>("/mavlink/rx", link);
    events_ = peer_->create_publisher<RegistryEvent>("/RegistryBridge/events", link);
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(peer_);
    MavlinkManagerNodeEnvironment env;
    env.hostInfo = host_.environment().hostInfo;
    node_ = std::make_shared<MavlinkManagerNode>(rclcpp::NodeOptions(), std::move(env));
    executor_->add_node(node_->get_node_base_interface());
    // Discovery takes time, and a best-effort event published before the node's subscription is
    // matched would be lost. Without this wait the first publish of a test could go nowhere.
    ASSERT_TRUE(spinUntil([&] { return events_->get_subscription_count() > 0; }));
  }

  // The executor goes first, so that nothing can spin the node while it is destroyed. The old
  // working directory is restored before the temporary one is removed.
  void TearDown() override {
    executor_.reset();
    node_.reset();
    ASSERT_EQ(::chdir(old_cwd_), 0);
    std::filesystem::remove_all(dir_);
  }

  // Waiting has to drive the executor: the probe and the node both run on it, so a plain sleep
  // would leave the condition unchanged.
  bool spinUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(*executor_, condition, limit);
  }

  // Many events here must be ignored and so leave nothing to wait for. Ten passes of the executor
  // give the node its chance to take the event before the test asks what it reports.
  void publish(const RegistryEvent& ev) {
    events_->publish(ev);
    for (int i = 0; i < 10; ++i) {
      executor_->spin_some();
    }
  }

  // The frame of one MAV_CMD_REQUEST_MESSAGE, or nothing when the node sent none.
  std::optional<mavlink_message_t> request(uint32_t id, uint8_t component) {
    // Frames from an earlier request would otherwise be taken for the answer to this one.
    frames_.clear();
    MavlinkMessage m;
    // Command 512 is MAV_CMD_REQUEST_MESSAGE, and its first parameter is the id of the message
    // wanted.
    mavlink_transport::frameToMessage(
        mavlink_manager_test::commandLong(512, 1, component, static_cast<float>(id)), m);
    rx_->publish(m);
    std::optional<mavlink_message_t> out;
    // Message 77 is COMMAND_ACK and ends the wait. The frames are scanned in order of arrival, so
    // the requested message counts only when it comes before the acknowledgement. An
    // acknowledgement alone gives an empty result without waiting for the time limit.
    spinUntil([&] {
      for (const auto& f : frames_) {
        if (f.msgid == 77) {
          return true;
        }
        // Both cameras send the same message ids, so the component has to match as well.
        if (f.msgid == id && f.compid == component) {
          out = f;
        }
      }
      return false;
    });
    return out;
  }

  mavlink_transport_test::ScriptedHost host_{"127.0.0.1"};
  std::string dir_;
  char old_cwd_[4096];
  std::shared_ptr<rclcpp::Node> peer_;
  rclcpp::Subscription<MavlinkMessage>::SharedPtr tx_;
  rclcpp::Publisher<MavlinkMessage>::SharedPtr rx_;
  rclcpp::Publisher<RegistryEvent>::SharedPtr events_;
  std::vector<mavlink_message_t> frames_;
  std::shared_ptr<MavlinkManagerNode> node_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
};

TEST_F(RegistryIntake, PictureSizesAndTelemetry) {
  publish(event("/camera1", "stanag.v1", R"({"value": "{\"hfov_deg\": 12.5}"})", 1280, 720));
  publish(event("/camera12", "anything.v1", "{}", 640, 480));  // index above 7: not stored
  // "camera0/" normalises to "/camera0", so a size stored by mistake would show up under component
  // 100 below.
  publish(event("camera0/", "anything.v1", "{}", -640, 480));  // negative: not stored
  publish(
      event("/camera0", "stanag.v1", R"({"SENSOR_RELATIVE_AZIMUTH_ANGLE": 5})", 800, 600, "k", 0));
  // Sizes: camera 1's stored, camera 0 has none (the frame-less event is dropped too).
  mavlink_camera_information_t info{};
  // A camera's component is 100 plus its index, so "/camera1" answers as 101. Message 259 is
  // CAMERA_INFORMATION.
  auto frame = request(259, 101);
  ASSERT_TRUE(frame);
  mavlink_msg_camera_information_decode(&*frame, &info);
  EXPECT_EQ(info.resolution_h, 1280);
  EXPECT_EQ(info.resolution_v, 720);
  frame = request(259, 100);
  ASSERT_TRUE(frame);
  mavlink_msg_camera_information_decode(&*frame, &info);
  // The camera still answers when no size is known, with a resolution of 0 x 0.
  EXPECT_EQ(info.resolution_h, 0);
  EXPECT_EQ(info.resolution_v, 0);
  // Telemetry of /camera1 under component 101; none for 100.
  frame = request(271, 101);
  ASSERT_TRUE(frame);
  mavlink_camera_fov_status_t fov{};
  mavlink_msg_camera_fov_status_decode(&*frame, &fov);
  EXPECT_FLOAT_EQ(fov.hfov, 12.5F);
  // The event gave only a horizontal field of view. The missing float is sent as NaN, but the
  // latitude is an integer field and uses INT32_MAX for "unknown".
  EXPECT_TRUE(std::isnan(fov.vfov));
  EXPECT_EQ(fov.lat_camera, INT32_MAX);
  EXPECT_FALSE(request(271, 100));
  // A null latitude is no position: the frame says "unknown", not 0 deg.
  publish(event(
      "/camera0", "stanag.v1",
      R"({"SENSOR_LATITUDE": null, "SENSOR_LONGITUDE": 2.5, "vfov_deg": 8, "FRAME_CENTER_LATITUDE": 45})"));
  frame = request(271, 100);
  ASSERT_TRUE(frame);
  mavlink_msg_camera_fov_status_decode(&*frame, &fov);
  EXPECT_EQ(fov.lat_camera, INT32_MAX);
  // Positions are sent in units of 1e-7 degree: 2.5 becomes 25000000 and 45 becomes 450000000. The
  // longitude is reported although its latitude is unknown, so each coordinate stands by itself.
  EXPECT_EQ(fov.lon_camera, 25000000);
  EXPECT_EQ(fov.lat_image, 450000000);
  EXPECT_FLOAT_EQ(fov.vfov, 8.0F);
  // Angles alone leave the last record in place; so does a namespace without a camera number
  // (camera 0's component) with an unreadable payload.
  publish(event("/camera0", "stanag.v1", R"({"SENSOR_RELATIVE_AZIMUTH_ANGLE": 30})"));
  publish(event("/", "stanag.v1", "[1]"));
  frame = request(271, 100);
  ASSERT_TRUE(frame);
  mavlink_msg_camera_fov_status_decode(&*frame, &fov);
  EXPECT_FLOAT_EQ(fov.vfov, 8.0F);
}

// A test card's payload carries no telemetry: the camera's field of view and position of the last
// real picture are no longer reported once its card is shown, and are again with its video.
TEST_F(RegistryIntake, ATestCardEndsTheCamerasTelemetry) {
  publish(event("/camera0", "stanag.v1", R"({"SENSOR_HORIZONTAL_FOV": 30, "SENSOR_LATITUDE": 45})",
                640, 480, "KlvNode", 1));
  // The telemetry has to be there first, or its absence after the card would prove nothing.
  ASSERT_TRUE(request(271, 100));
  // Unlike a payload with angles alone, which keeps the last record, one marked TEST_CARD clears
  // it.
  publish(event("/camera0", "stanag.v1",
                R"({"UNIX_TIMESTAMP": 1700000000000000, "TEST_CARD": true})", 640, 480, "KlvNode",
                2));
  EXPECT_FALSE(request(271, 100));
  // This payload has no latitude, so the 45 degrees sent before the card would show if the old
  // record had been kept.
  publish(
      event("/camera0", "stanag.v1", R"({"SENSOR_HORIZONTAL_FOV": 20})", 640, 480, "KlvNode", 3));
  const auto frame = request(271, 100);
  ASSERT_TRUE(frame);
  mavlink_camera_fov_status_t fov{};
  mavlink_msg_camera_fov_status_decode(&*frame, &fov);
  EXPECT_FLOAT_EQ(fov.hfov, 20.0F);
  EXPECT_EQ(fov.lat_camera, INT32_MAX) << "nothing of before the card";
}

TEST_F(RegistryIntake, TrackerBoxes) {
  // A missing frame gives an all-zero struct, which reads the same as an idle camera. The first
  // check below therefore asserts that a frame came before the status is compared with 0.
  const auto status = [](const std::optional<mavlink_message_t>& f) {
    mavlink_camera_tracking_image_status_t s{};
    if (f) mavlink_msg_camera_tracking_image_status_decode(&*f, &s);
    return s;
  };
  // Another producer's boxes are ignored: the camera is reported idle.
  publish(event("/camera1", "detection.v1",
                R"({"detections": [{"x": 0.1, "y": 0.1, "w": 0.2, "h": 0.2}]})", 1280, 720,
                "OtherTracker"));
  ASSERT_TRUE(request(275, 101));
  EXPECT_EQ(status(request(275, 101)).tracking_status, 0);
  // A rectangle track request on the infrared camera names the tracking mode.
  frames_.clear();
  MavlinkMessage m;
  mavlink_transport::frameToMessage(
      mavlink_manager_test::commandLong(2005, 1, 101, 0.1F, 0.1F, 0.3F), m);
  rx_->publish(m);
  ASSERT_TRUE(spinUntil([&] { return !frames_.empty(); }));
  // Normalised, then in pixels (1280 x 720): the last usable box is the tracker's; a pixel box
  // without a picture size is skipped.
  publish(event(
      "/camera1", "detection.v1",
      R"({"detections": [{"x": 0.25, "y": 0.5, "w": 0.1, "h": 0.1}, "not a box", {"x": 320, "y": 240, "w": 64, "h": 48}]})",
      1280, 720, "CSRTTrackingAlgo"));
  auto frame = request(275, 101);
  ASSERT_TRUE(frame);
  mavlink_camera_tracking_image_status_t s{};
  mavlink_msg_camera_tracking_image_status_decode(&*frame, &s);
  EXPECT_EQ(s.tracking_status, 1);
  EXPECT_EQ(s.camera_device_id, 1);
  EXPECT_NEAR(s.rec_top_x, 0.25, 1e-6);
  // The vertical position tells which box was taken: 240 / 720 is 0.333, while the first box has
  // 0.5. Both start at x = 0.25, since 320 / 1280 is 0.25 too.
  EXPECT_NEAR(s.rec_top_y, 240.0 / 720, 1e-6);
  // The frame carries corners, not a size: the right edge is (320 + 64) / 1280 = 0.3 and the
  // bottom edge (240 + 48) / 720 = 0.4.
  EXPECT_NEAR(s.rec_bottom_x, 0.25 + 0.05, 1e-6);
  EXPECT_NEAR(s.rec_bottom_y, (240.0 + 48) / 720, 1e-6);
  // x = 1.0 with w = 2 counts as pixels; without a picture size it is dropped and the state
  // stays.
  publish(event("/camera1", "detection.v1",
                R"({"detections": [{"x": 1.0, "y": 0, "w": 2, "h": 0.5}]})", 0, 0,
                "CSRTTrackingAlgo"));
  frame = request(275, 101);
  ASSERT_TRUE(frame);
  mavlink_msg_camera_tracking_image_status_decode(&*frame, &s);
  // Had the box been read as normalised, this would now be 1.0.
  EXPECT_NEAR(s.rec_top_x, 0.25, 1e-6);
  // Camera 0 (no camera number) is untouched: idle.
  EXPECT_EQ(status(request(275, 100)).tracking_status, 0);
  // A tracker that no MAVLink command started (ground control designated it) is reported with
  // its box: it used to be answered UNSUPPORTED for want of a MAVLink tracking mode.
  publish(event("/camera0", "detection.v1",
                R"({"detections": [{"x": 0.5, "y": 0.25, "w": 0.1, "h": 0.2}]})", 1280, 720,
                "CSRTTrackingAlgo"));
  s = status(request(275, 100));
  EXPECT_EQ(s.tracking_status, 1);
  // Mode 2 is rectangle tracking. The bottom edge checked below is 0.25 + 0.2 = 0.45, already
  // normalised, so the picture size plays no part.
  EXPECT_EQ(s.tracking_mode, 2);
  EXPECT_NEAR(s.rec_top_x, 0.5, 1e-6);
  EXPECT_NEAR(s.rec_bottom_y, 0.45, 1e-6);
}

// A deactivated manager takes no registry events (its telemetry would otherwise still change
// what it reports); activation takes the subscription again.
TEST_F(RegistryIntake, DeactivationDropsTheSubscription) {
  // SetUp has already seen the subscription, before any transition. A lifecycle node can only be
  // deactivated from the active state, hence the two steps before it.
  node_->configure();
  node_->activate();
  node_->deactivate();
  // Publishing before the subscription is really gone could still deliver the event and spoil the
  // check.
  ASSERT_TRUE(spinUntil([&] { return events_->get_subscription_count() == 0; }));
  publish(event("/camera0", "stanag.v1", R"({"hfov_deg": 21})", 1920, 1080));
  node_->activate();
  ASSERT_TRUE(spinUntil([&] { return events_->get_subscription_count() > 0; }));
  EXPECT_FALSE(request(271, 100)) << "the event sent while deactivated was not taken";
  // 22 instead of 21, so that the value reported shows which of the two events was taken.
  publish(event("/camera0", "stanag.v1", R"({"hfov_deg": 22})", 1920, 1080));
  const auto frame = request(271, 100);
  ASSERT_TRUE(frame);
  mavlink_camera_fov_status_t fov{};
  mavlink_msg_camera_fov_status_decode(&*frame, &fov);
  EXPECT_FLOAT_EQ(fov.hfov, 22.0F);
}

TEST_F(RegistryIntake, BlankTopicDisablesTheSubscription) {
  // Created before the parameter is set, so that the message logged by the change is caught.
  payload_test::LogRecorder logs;
  // A topic of blanks alone counts as empty. The change is accepted, not refused, and takes effect
  // on the running node: its subscription disappears without a restart.
  ASSERT_TRUE(node_->set_parameter(rclcpp::Parameter("registry_events_topic", std::string(" \t")))
                  .successful);
  ASSERT_TRUE(spinUntil([&] { return events_->get_subscription_count() == 0; }));
  EXPECT_GE(logs.count("'registry_events_topic' is empty: registry subscription disabled"), 1u);
}

}  // namespace
