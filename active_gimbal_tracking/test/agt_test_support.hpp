// What the node tests share: the node with its state reachable, a peer node that plays the
// registry bridge, the field-of-view source, the gimbal's device linker input and the ground
// control application's service client, and events built through the registry codec layer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../algomanager/test/LogCapture.hpp"
#include "SwJsonDocument.h"
#include "active_gimbal_tracking/active_gimbal_tracking_node.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

namespace agt_test {

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using registry_bridge::msg::RegistryEvent;

// Reaches the node's state, which has no topic of its own.
class Probe : public ActiveGimbalTracking {
 public:
  using ActiveGimbalTracking::ActiveGimbalTracking;
  using ActiveGimbalTracking::cameraIndexFromNamespace_;
  using ActiveGimbalTracking::commandPublisher;
  using ActiveGimbalTracking::followCamId;
  using ActiveGimbalTracking::followPolicy;
  using ActiveGimbalTracking::parseDetectionsFromEvent_;
  using ActiveGimbalTracking::pendingPreposition;
  using ActiveGimbalTracking::poseCache;
  using ActiveGimbalTracking::tracker;
  using ActiveGimbalTracking::trackingSession;
};

inline SwJsonValue parseJson(const std::string& text) {
  SwString error;
  SwJsonDocument doc;
  EXPECT_TRUE(doc.loadFromJson(SwString(text), error)) << error << " in " << text;
  return doc.root();
}

// An event as the registry bridge publishes it, its payload flattened by the codec.
inline RegistryEvent makeEvent(const std::string& ns, uint64_t frame, const std::string& type,
                               const SwJsonValue& payload, const std::string& uuid = "trk-1",
                               int32_t width = 1920, int32_t height = 1080) {
  RegistryEvent ev;
  ev.version = "1.0";
  ev.source_ns = ns;
  ev.frame_id = frame;
  ev.type = type;
  ev.provider = "AlgoManager";
  ev.producer = "CSRTTrackingAlgo";
  ev.uuid = uuid;
  ev.registry_key = "AlgoManager/" + uuid + "/" + type;
  ev.img.width = width;
  ev.img.height = height;
  ev.nodes = RegistryBridgeCodec::jsonToNodes(payload);
  return ev;
}

inline RegistryEvent detectionEvent(const std::string& ns, uint64_t frame,
                                    const std::string& detectionsJson,
                                    const std::string& uuid = "trk-1") {
  return makeEvent(ns, frame, "detection.v1", parseJson("{\"detections\":" + detectionsJson + "}"),
                   uuid);
}

// One tracked detection whose box (normalised, 0.1 x 0.1) is centred on (cx, cy).
inline std::string box(double cx, double cy, int trackerId = 1, double score = 0.9,
                       int classId = 2) {
  return "{\"x\":" + std::to_string(cx - 0.05) + ",\"y\":" + std::to_string(cy - 0.05) +
         ",\"w\":0.1,\"h\":0.1,\"class_id\":" + std::to_string(classId) +
         ",\"tracker_id\":" + std::to_string(trackerId) + ",\"score\":" + std::to_string(score) +
         ",\"class_name\":\"car\",\"class_info\":\"\"}";
}

inline RegistryEvent prepositionEvent(const std::string& ns, uint64_t frame, double pan,
                                      double tilt, const std::string& uuid = "trk-1") {
  SwJsonObject payload;
  payload.insert("target_pan_deg", SwJsonValue(pan));
  payload.insert("target_tilt_deg", SwJsonValue(tilt));
  return makeEvent(ns, frame, "gimbal_preposition.v1", SwJsonValue(payload), uuid);
}

// A rate of the law (degrees per second) as the rate items carry it (radians per second).
inline double radS(double degS) {
  return degS * M_PI / 180.0;
}
// The most the rate items carry, where the node limits the law when nothing lower is set.
inline double itemLimitRadS() {
  return radS(GimbalCommandPublisher::kRateItemMaxDegS);
}

// The value of `key` in an array, or nullptr.
inline const DeviceMessage* find(const DeviceMessageArray& array, const std::string& key) {
  for (const auto& m : array.messages) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// One expected device message of device 0 holding a double.
struct ExpectedValue {
  uint32_t bloc;
  const char* key;
  double value;
};

// The array holds exactly these messages, in this order, with doubles within `tolerance`.
inline void expectMessages(const DeviceMessageArray& array,
                           const std::vector<ExpectedValue>& expected, double tolerance) {
  ASSERT_EQ(array.messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    const DeviceMessage& m = array.messages[i];
    EXPECT_EQ(m.device_id, 0u);
    EXPECT_EQ(m.message_id, expected[i].bloc);
    EXPECT_EQ(m.key, expected[i].key);
    EXPECT_EQ(m.value.type, rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE);
    EXPECT_NEAR(m.value.double_value, expected[i].value, tolerance);
  }
}

class NodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  // The node's configuration files land here; each test starts without any. First made, last
  // gone.
  payload_test::ConfigWorkDir workDir_{"gimbal_follow_test_"};

  void SetUp() override {
    peer_ = std::make_shared<rclcpp::Node>("peer");
    events_ = peer_->create_publisher<RegistryEvent>(
        "/RegistryBridge/events", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort());
    fov_ = peer_->create_publisher<DeviceMessageArray>("/active_gimbal_tracking/fov_data", 10);
    listenOn("/gimbal/device_linker/set_values");
    enable_ = peer_->create_client<std_srvs::srv::SetBool>("/set_follow_me_enable");
    camId_ = peer_->create_client<active_gimbal_tracking::srv::SetCamId>("/set_cam_id");
    trackerId_ = peer_->create_client<active_gimbal_tracking::srv::SetTrackerId>("/set_tracker_id");
    executor_.add_node(peer_);
  }
  void TearDown() override {
    if (node_) executor_.remove_node(node_->get_node_base_interface());
    node_.reset();
    executor_.remove_node(peer_);
  }

  Probe& start(std::vector<rclcpp::Parameter> overrides = {}) {
    node_ = std::make_shared<Probe>(rclcpp::NodeOptions().parameter_overrides(overrides));
    executor_.add_node(node_->get_node_base_interface());
    return *node_;
  }

  void listenOn(const std::string& topic) {
    output_ = peer_->create_subscription<DeviceMessageArray>(
        topic, 100, [this](DeviceMessageArray::ConstSharedPtr array) {
          std::lock_guard<std::mutex> lock(mutex_);
          heard_.push_back(*array);
        });
  }

  bool spinUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(executor_, done, limit);
  }
  void spinFor(std::chrono::milliseconds span) {
    spinUntil([] { return false; }, span);
  }

  std::vector<DeviceMessageArray> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.clear();
  }
  // The "AGT_STATE" texts heard, in order.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& array : heard()) {
      if (const DeviceMessage* m = find(array, "AGT_STATE")) out.push_back(m->value.string_value);
    }
    return out;
  }
  std::vector<DeviceMessageArray> arraysWith(const std::string& key) {
    std::vector<DeviceMessageArray> out;
    for (const auto& array : heard()) {
      if (find(array, key)) out.push_back(array);
    }
    return out;
  }
  std::vector<DeviceMessageArray> rateCommands() { return arraysWith("Azi"); }
  std::vector<DeviceMessageArray> positionCommands() { return arraysWith("Pan"); }

  // Publishes the event and lets the node take it.
  void send(const RegistryEvent& event) {
    const std::size_t before = heard().size();
    events_->publish(event);
    // A published event is queued at once; a few turns serve it and any answer it gives.
    spinUntil([&] { return heard().size() > before; }, 30ms);
    for (int i = 0; i < 5; ++i) executor_.spin_some(0ns);  // the rest of what it sent
  }
  // Sends the event and returns the rate command it gave, if any.
  std::optional<DeviceMessageArray> sendForCommand(const RegistryEvent& event) {
    const std::size_t before = rateCommands().size();
    send(event);
    const auto commands = rateCommands();
    if (commands.size() == before) return std::nullopt;
    return commands.back();
  }

  template <typename Service>
  std::shared_ptr<typename Service::Response> call(
      const typename rclcpp::Client<Service>::SharedPtr& client,
      std::shared_ptr<typename Service::Request> request) {
    auto future = client->async_send_request(request).share();
    const bool answered =
        spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 5000ms);
    EXPECT_TRUE(answered);
    if (!answered) return nullptr;
    spinFor(5ms);  // what the service published on its way
    return future.get();
  }
  std::shared_ptr<std_srvs::srv::SetBool::Response> setFollowMe(bool on) {
    auto request = std::make_shared<std_srvs::srv::SetBool::Request>();
    request->data = on;
    return call<std_srvs::srv::SetBool>(enable_, request);
  }
  std::shared_ptr<active_gimbal_tracking::srv::SetCamId::Response> setCamId(uint32_t id) {
    auto request = std::make_shared<active_gimbal_tracking::srv::SetCamId::Request>();
    request->cam_id = id;
    return call<active_gimbal_tracking::srv::SetCamId>(camId_, request);
  }
  std::shared_ptr<active_gimbal_tracking::srv::SetTrackerId::Response> setTrackerId(int32_t id) {
    auto request = std::make_shared<active_gimbal_tracking::srv::SetTrackerId::Request>();
    request->tracker_id = id;
    return call<active_gimbal_tracking::srv::SetTrackerId>(trackerId_, request);
  }
  bool setParam(const rclcpp::Parameter& p) { return node_->set_parameter(p).successful; }

  rclcpp::executors::SingleThreadedExecutor executor_;
  std::shared_ptr<rclcpp::Node> peer_;
  std::shared_ptr<Probe> node_;
  rclcpp::Publisher<RegistryEvent>::SharedPtr events_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr fov_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr output_;
  rclcpp::Client<std_srvs::srv::SetBool>::SharedPtr enable_;
  rclcpp::Client<active_gimbal_tracking::srv::SetCamId>::SharedPtr camId_;
  rclcpp::Client<active_gimbal_tracking::srv::SetTrackerId>::SharedPtr trackerId_;
  std::mutex mutex_;
  std::vector<DeviceMessageArray> heard_;
};

}  // namespace agt_test
