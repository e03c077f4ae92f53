// The manager node on the ROS layer, in-process, with a scripted host address and a test node
// on the four topics: heartbeats, answers and status on "/mavlink/tx", device arrays on
// "/mavlink/commandes", the address wait, debounced rebuilds, the lifecycle and
// "enable_mav_input".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SwJsonObject.h"
#include "coordinator_harness.hpp"
#include "mavlink_manager/mavlink_manager_node.hpp"
#include "mavlink_transport/frame_conversion.hpp"
#include "manager_node_fixture.hpp"
#include "node_test_support.hpp"
#include "registry_bridge/msg/registry_event.hpp"
#include "treeform/RegistryBridgeCodec.hpp"

namespace {

using namespace std::chrono_literals;
using mavlink_manager::MavlinkManagerNode;
using mavlink_manager::MavlinkManagerNodeEnvironment;
using mavlink_transport_test::ScriptedHost;
using payload_test::LogRecorder;
using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;

// The KLV node's payload of one picture of camera `ns`, as the registry bridge carries it: a
// test card's, or a real picture's with its field of view.
registry_bridge::msg::RegistryEvent klvPictureEvent(const std::string& ns, uint64_t frame,
                                                    bool testCard) {
  registry_bridge::msg::RegistryEvent ev;
  ev.source_ns = ns;
  ev.frame_id = frame;
  ev.type = "stanag.v1";
  ev.producer = "KlvNode";
  ev.registry_key = "Stanag";
  ev.img.width = 640;
  ev.img.height = 480;
  SwJsonObject payload;
  payload.insert("UNIX_TIMESTAMP", SwJsonValue(static_cast<int64_t>(1700000000000000)));
  if (testCard) {
    payload.insert("TEST_CARD", SwJsonValue(true));
  } else {
    payload.insert("SENSOR_HORIZONTAL_FOV", SwJsonValue(40.0));
  }
  ev.nodes = RegistryBridgeCodec::jsonToNodes(SwJsonValue(payload));
  return ev;
}

class ManagerNodeTest : public mavlink_manager_test::ManagerNodeFixture {
 protected:
  void SetUp() override { openProbe("/tmp/mav_manager_testXXXXXX", "ground_probe"); }

  size_t count(uint32_t msgid) const {
    size_t n = 0;
    for (const auto& f : frames_) {
      n += f.msgid == msgid;
    }
    return n;
  }
  std::vector<mavlink_command_ack_t> acks() const {
    std::vector<mavlink_command_ack_t> out;
    for (const auto& f : frames_) {
      if (f.msgid == 77) {
        mavlink_command_ack_t a{};
        mavlink_msg_command_ack_decode(&f, &a);
        out.push_back(a);
      }
    }
    return out;
  }
  void setParameter(const rclcpp::Parameter& p) {
    const auto result = node_->set_parameter(p);
    ASSERT_TRUE(result.successful) << result.reason;
  }
  // A node sending heartbeats at 10 Hz, and a publisher of the registry bridge's events it has
  // subscribed to; null when either did not come.
  rclcpp::Publisher<registry_bridge::msg::RegistryEvent>::SharedPtr startWithRegistryEvents() {
    makeNode({rclcpp::Parameter("mavlink_heartbeat_hz", 10.0)});
    if (!answering()) {
      return nullptr;
    }
    rclcpp::QoS link(rclcpp::KeepLast(100));
    link.best_effort();
    auto events = peer_->create_publisher<registry_bridge::msg::RegistryEvent>(
        "/RegistryBridge/events", link);
    if (!spinUntil([&] { return events->get_subscription_count() > 0; })) {
      return nullptr;
    }
    return events;
  }
  // The node answers once its pipeline (and so its subscription) exists.
  bool answering() {
    const size_t before = acks().size();
    return spinUntil([&] {
      send(mavlink_manager_test::commandLong(511, 0, 0, 9999));
      spinFor(20ms);
      return acks().size() > before;
    });
  }
};

TEST_F(ManagerNodeTest, SettingsAreClampedIntoTheConfiguration) {
  makeNode({rclcpp::Parameter("mavlink_system_id", 300),
            rclcpp::Parameter("autopilot_system_id", -5),
            rclcpp::Parameter("filtered_commands", std::vector<int64_t>{76, -1, 70000, 76}),
            rclcpp::Parameter("mavlink_heartbeat_hz", -2.0),
            rclcpp::Parameter("RcOverrideActionsConfig", std::string("   {\"enabled\": true}"))});
  const auto c = node_->mavlinkConfig();
  EXPECT_EQ(c.systemId, 255);
  EXPECT_EQ(c.autopilotSystemId, 0);
  EXPECT_EQ(c.filteredCommands, (std::vector<uint16_t>{76, 0, 65535, 76}));
  EXPECT_EQ(c.heartbeatHz, 0.0);
  EXPECT_EQ(c.rcOverrideActionsJson, "   {\"enabled\": true}");
  EXPECT_TRUE(c.enableMavInput);
  EXPECT_EQ(c.rcHandoverTimeoutMs, 700u);
  setParameter(rclcpp::Parameter("RcOverrideActionsConfig", std::string("eyJhIjoxfQ==")));
  EXPECT_EQ(node_->mavlinkConfig().rcOverrideActionsJson, "");
  EXPECT_EQ(logs_.count("must be a raw JSON string (not base64). Ignoring."), 1u);
  EXPECT_EQ(c.acceptedSourceSystems, (std::vector<uint8_t>{255, 1})) << "the safe default";
  EXPECT_EQ(logs_.count("accepted_source_systems is empty"), 0u);
  setParameter(rclcpp::Parameter("accepted_source_systems", std::vector<int64_t>{}));
  spinFor(600ms);
  EXPECT_EQ(logs_.count("accepted_source_systems is empty"), 1u) << "warned at the rebuild";
  // No heartbeat with a rate of 0 or less.
  spinFor(1200ms);
  EXPECT_EQ(count(0), 0u);
}

TEST_F(ManagerNodeTest, HeartbeatsAnswersAndStatus) {
  makeNode(
      {rclcpp::Parameter("mavlink_system_id", 7), rclcpp::Parameter("mavlink_heartbeat_hz", 4.0)});
  ASSERT_TRUE(answering()) << logs_.all();
  frames_.clear();
  spinFor(1100ms);
  std::vector<uint8_t> order;
  std::map<uint8_t, std::vector<uint8_t>> seqs;
  for (const auto& f : frames_) {
    seqs[f.compid].push_back(f.seq);
    if (f.msgid == 0) {
      EXPECT_EQ(f.sysid, 7);
      order.push_back(f.compid);
      mavlink_heartbeat_t hb{};
      mavlink_msg_heartbeat_decode(&f, &hb);
      EXPECT_EQ(hb.type, f.compid >= 154 ? 26 : 30);
      EXPECT_EQ(hb.autopilot, 8);
      // Nothing heard of the gimbal or the cameras: only the manager itself is active.
      EXPECT_EQ(hb.system_status, f.compid == 171 ? 4 : 5) << int(f.compid);
      EXPECT_EQ(hb.mavlink_version, 3);
      EXPECT_EQ(hb.custom_mode, 0u);
    }
  }
  ASSERT_GE(order.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(order.begin(), order.begin() + 4),
            (std::vector<uint8_t>{154, 171, 100, 101}));
  // Heartbeats and status frames of a component share one unbroken sequence.
  for (const auto& [component, s] : seqs) {
    for (size_t i = 1; i < s.size(); ++i) {
      EXPECT_EQ(static_cast<uint8_t>(s[i - 1] + 1), s[i]) << "component " << int(component);
    }
  }
  EXPECT_GE(count(281), 4u);
  EXPECT_LE(count(281), 7u);
}

TEST_F(ManagerNodeTest, WaitsForTheHostAddress) {
  host_.set("");
  makeNode({});
  spinFor(300ms);
  EXPECT_FALSE(node_->pipelineRunning());
  EXPECT_EQ(logs_.count("waiting for a usable local IPv4"), 1u);
  host_.set("127.0.0.1");
  ASSERT_TRUE(spinUntil([&] { return node_->pipelineRunning(); }));
  // The initial 127.0.0.1 is no change: no "resolved" line.
  EXPECT_EQ(logs_.count("host_ip resolved"), 0u);
  host_.set("127.0.0.2");
  ASSERT_TRUE(spinUntil([&] { return logs_.count("host_ip resolved: 127.0.0.2") == 1; }));
  EXPECT_EQ(node_->pipelineBuilds(), 1u) << "an address change is no rebuild";
}

TEST_F(ManagerNodeTest, ChangesInABurstRebuildOnce) {
  makeNode({});
  ASSERT_TRUE(answering());
  logs_.clear();
  setParameter(rclcpp::Parameter("mavlink_system_id", 2));
  spinFor(100ms);
  setParameter(rclcpp::Parameter("handle_rc_channels", true));
  spinFor(100ms);
  const auto last = std::chrono::steady_clock::now();
  setParameter(rclcpp::Parameter("autopilot_system_id", 3));
  ASSERT_TRUE(spinUntil([&] { return logs_.count("restarting pipeline due to") > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 340ms);
  spinFor(500ms);
  EXPECT_EQ(logs_.count("restarting pipeline due to autopilot_system_id"), 1u) << logs_.all();
  EXPECT_EQ(logs_.count("restarting pipeline due to"), 1u);
  EXPECT_EQ(node_->pipelineBuilds(), 2u);
  // The new system id answers.
  frames_.clear();
  ASSERT_TRUE(answering());
  EXPECT_EQ(frames_.back().sysid, 2);
}

TEST_F(ManagerNodeTest, DeactivateStopsAndActivateRebuilds) {
  makeNode({});
  node_->configure();
  node_->activate();
  ASSERT_TRUE(answering());
  node_->deactivate();
  EXPECT_FALSE(node_->pipelineRunning());
  frames_.clear();
  send(mavlink_manager_test::commandLong(511, 0, 0, 9999));
  spinFor(300ms);
  EXPECT_TRUE(frames_.empty()) << "no intake, no heartbeat, no status after deactivation";
  node_->activate();
  EXPECT_TRUE(node_->pipelineRunning());
  ASSERT_TRUE(answering());
  EXPECT_EQ(node_->pipelineBuilds(), 2u);
  node_->deactivate();
  node_->cleanup();
  host_.set("127.0.0.3");
  setParameter(rclcpp::Parameter("handle_rc_channels", true));
  spinFor(1500ms);
  EXPECT_FALSE(node_->pipelineRunning()) << "nothing starts after cleanup";
}

// The gimbal's and each camera's heartbeat say MAV_STATE_ACTIVE only while the gimbal reports
// its pose and the camera's own video arrives; a test card, or silence beyond the bounds, gives
// MAV_STATE_CRITICAL. Before, every component was always announced active.
TEST_F(ManagerNodeTest, HeartbeatsFollowWhatIsHeardOfTheGimbalAndTheCameras) {
  auto events = startWithRegistryEvents();
  ASSERT_TRUE(events) << logs_.all();
  uint64_t frame = 0;
  const auto picture = [&](const std::string& ns, bool testCard) {
    events->publish(klvPictureEvent(ns, ++frame, testCard));
  };
  const auto pose = [&] {
    DeviceMessageArray array;
    DeviceMessage m;
    m.device_id = mavlink_manager::DeviceIds::GIMBAL;
    m.message_id = 135;
    m.key = "panPose";
    m.value = mavlink_manager_test::doubleValue(10.0);
    array.messages.push_back(m);
    status_->publish(array);
  };
  // The state of each component's newest heartbeat.
  const auto states = [&] {
    std::map<uint8_t, uint8_t> out;
    for (const auto& f : frames_) {
      if (f.msgid != 0) {
        continue;
      }
      mavlink_heartbeat_t hb{};
      mavlink_msg_heartbeat_decode(&f, &hb);
      out[f.compid] = hb.system_status;
    }
    return out;
  };
  const auto until = [&](const std::map<uint8_t, uint8_t>& wanted,
                         const std::function<void()>& feed, std::chrono::milliseconds limit) {
    frames_.clear();
    auto fed = std::chrono::steady_clock::time_point{};
    return spinUntil(
        [&] {
          // At the pace of a camera, not of the loop.
          if (std::chrono::steady_clock::now() - fed >= 30ms) {
            feed();
            fed = std::chrono::steady_clock::now();
          }
          const auto now = states();
          for (const auto& [component, state] : wanted) {
            const auto it = now.find(component);
            if (it == now.end() || it->second != state) {
              return false;
            }
          }
          return true;
        },
        limit);
  };
  // Gimbal reporting, camera 0's video: both active, the silent infrared camera not.
  ASSERT_TRUE(until(
      {{154, 4}, {171, 4}, {100, 4}, {101, 5}},
      [&] {
        pose();
        picture("/camera0", false);
      },
      payload_test::kDefaultWait))
      << "states " << states().size();
  // Camera 0 shows its test card: critical, the gimbal still active.
  ASSERT_TRUE(until(
      {{154, 4}, {100, 5}, {101, 5}},
      [&] {
        pose();
        picture("/camera0", true);
      },
      payload_test::kDefaultWait));
  // Its video is back, then everything falls silent: the gimbal after 3 s, the camera after 2 s.
  ASSERT_TRUE(until(
      {{100, 4}},
      [&] {
        pose();
        picture("/camera0", false);
      },
      payload_test::kDefaultWait));
  const auto silentSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(until(
      {{154, 5}, {171, 4}, {100, 5}, {101, 5}}, [] {}, payload_test::kDefaultWait));
  EXPECT_GE(std::chrono::steady_clock::now() - silentSince, 2s);
}

// CAMERA_FOV_STATUS describes the camera's view while its pictures come: once the video process
// falls silent (no card, no event at all) it ends after the pictures' bound, as the camera's
// heartbeat turns critical, instead of repeating the last view for good.
TEST_F(ManagerNodeTest, CameraFovStatusEndsWhenThePicturesStop) {
  auto events = startWithRegistryEvents();
  ASSERT_TRUE(events) << logs_.all();
  // CAMERA_FOV_STATUS of the infrared camera at 10 Hz.
  send(mavlink_manager_test::commandLong(511, 1, 101, 271, 100000));
  const auto fovFrames = [&] {
    size_t n = 0;
    for (const auto& f : frames_) {
      n += f.msgid == 271 && f.compid == 101;
    }
    return n;
  };
  uint64_t frame = 0;
  auto fed = std::chrono::steady_clock::time_point{};
  frames_.clear();
  ASSERT_TRUE(spinUntil([&] {
    if (std::chrono::steady_clock::now() - fed >= 30ms) {
      events->publish(klvPictureEvent("/camera1", ++frame, false));
      fed = std::chrono::steady_clock::now();
    }
    return fovFrames() >= 3;
  })) << logs_.all();
  mavlink_camera_fov_status_t fov{};
  for (const auto& f : frames_) {
    if (f.msgid == 271) {
      mavlink_msg_camera_fov_status_decode(&f, &fov);
    }
  }
  EXPECT_FLOAT_EQ(fov.hfov, 40.0F);

  // Silence: once ten heartbeats of the camera went out with no CAMERA_FOV_STATUS between them,
  // it has stopped.
  const auto silentSince = std::chrono::steady_clock::now();
  frames_.clear();
  ASSERT_TRUE(spinUntil([&] {
    if (fovFrames() > 0) {
      frames_.clear();
      return false;
    }
    size_t heartbeats = 0;
    for (const auto& f : frames_) {
      heartbeats += f.msgid == 0 && f.compid == 101;
    }
    return heartbeats >= 10;
  })) << "CAMERA_FOV_STATUS still sent with no picture";
  EXPECT_GE(std::chrono::steady_clock::now() - silentSince, 2s);
}

// With "enable_mav_input" false the gimbal still gets answered and heartbeats go out, but no
// device array reaches "/mavlink/commandes" (here: the watchdog's navigation mode request).
TEST_F(ManagerNodeTest, DeviceOutputSwitch) {
  makeNode({rclcpp::Parameter("enable_mav_input", false)});
  ASSERT_TRUE(answering());
  DeviceMessageArray status;
  DeviceMessage state;
  state.device_id = 0x90;
  state.message_id = 0x80;
  state.key = "gimbalState";
  state.value = mavlink_manager_test::intValue(5);
  status.messages.push_back(state);
  for (int i = 0; i < 15; ++i) {
    status_->publish(status);
    spinFor(100ms);
  }
  EXPECT_TRUE(devices_.empty());
  setParameter(rclcpp::Parameter("enable_mav_input", true));
  ASSERT_TRUE(spinUntil([&] {
    status_->publish(status);
    return !devices_.empty();
  }));
  EXPECT_EQ(devices_[0].messages[0].key, "navMode");
}

// A recorder in /camera1 reports its "pic_file_base": its new pictures are announced from the
// infrared camera's component, once each.
TEST_F(ManagerNodeTest, RecorderPicturesAreAnnouncedFromTheirCamera) {
  const std::string base = dir_ + "/ir_";
  auto recorder = std::make_shared<rclcpp::Node>("Recorder", "/camera1");
  recorder->declare_parameter("pic_file_base", base);
  executor_->add_node(recorder);
  makeNode({rclcpp::Parameter("private_debug_mode", true)});
  ASSERT_TRUE(spinUntil([&] { return logs_.count("camera1=" + base) > 0; }));
  std::ofstream(base + "1.jpg") << "x";
  std::ofstream(base + "2.png") << "x";
  const auto announced = [&] {
    std::vector<int32_t> out;
    for (const auto& f : frames_) {
      if (f.msgid == 263) {
        EXPECT_EQ(f.compid, 101);
        mavlink_camera_image_captured_t c{};
        mavlink_msg_camera_image_captured_decode(&f, &c);
        out.push_back(c.image_index);
      }
    }
    return out;
  };
  ASSERT_TRUE(spinUntil([&] { return announced().size() >= 2; })) << logs_.all();
  spinFor(1500ms);
  EXPECT_EQ(announced(), (std::vector<int32_t>{0, 1}));
  executor_->remove_node(recorder);
}

}  // namespace
