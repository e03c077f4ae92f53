// RegistryBridgeNode in one process with the imaging layer: runtimes and picture-id topics, the
// frame information cache, events from payload changes, writes from ROS, producer tracking on the
// steady clock, and the refusals and bounds that keep outside traffic from growing the bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../algomanager/test/LogCapture.hpp"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "lifecycle_msgs/msg/state.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "registry_bridge/registry_bridge_node.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

using namespace std::chrono_literals;
using algo_test::LogCapture;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using registry_bridge::msg::RegistryEvent;
using registry_bridge::msg::RegistryWrite;
using Codec = RegistryBridgeCodec;

namespace {

// Reaches the runtimes, which have no topic of their own.
class Bridge : public RegistryBridgeNode {
 public:
  using RegistryBridgeNode::findRuntime_;
  using RegistryBridgeNode::getOrCreateRuntime_;
  using RegistryBridgeNode::NsRuntime;
  using RegistryBridgeNode::RegistryBridgeNode;
  using RegistryBridgeNode::RuntimePtr;
  using RegistryBridgeNode::snapshotRuntimeMap_;

  std::vector<std::string> runtimeNames() const {
    std::vector<std::string> names;
    for (const auto& [ns, runtime] : snapshotRuntimeMap_()) names.push_back(ns);
    return names;
  }
  // Frame information of `frameId` in `ns`, or false when not cached.
  bool cachedInfo(const std::string& ns, uint64_t frameId, registry_bridge::msg::ImgInfo& out) {
    auto runtime = findRuntime_(ns);
    if (!runtime) return false;
    std::lock_guard<std::mutex> lock(runtime->mutex);
    auto it = runtime->frameInfo.find(frameId);
    if (it == runtime->frameInfo.end()) return false;
    out = it->second;
    return true;
  }
  std::vector<uint64_t> frameOrder(const std::string& ns) {
    auto runtime = findRuntime_(ns);
    std::lock_guard<std::mutex> lock(runtime->mutex);
    return {runtime->frameOrder.begin(), runtime->frameOrder.end()};
  }
  std::size_t indexSize(const std::string& ns) {
    auto runtime = findRuntime_(ns);
    std::lock_guard<std::mutex> lock(runtime->mutex);
    return runtime->providerIndex.size();
  }
};

SwJsonValue parse(const std::string& text) {
  SwString error;
  SwJsonDocument doc;
  EXPECT_TRUE(doc.loadFromJson(SwString(text), error)) << error;
  return doc.root();
}

bool hasBridgeOutput(const std::string& ns, const std::string& key) {
  for (const auto& decl : vision::RegistryContractConsumer(ns).providerInputs(true)) {
    if (decl.registryKey == key && decl.provider == "RegistryBridge") return true;
  }
  return false;
}

class RegistryBridgeNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  // The node's configuration files land here; each test starts without any. First made, last
  // gone.
  payload_test::ConfigWorkDir workDir_{"registry_bridge_test_"};

  void SetUp() override {
    peer_ = std::make_shared<rclcpp::Node>("peer");
    events_ = peer_->create_subscription<RegistryEvent>(
        "/RegistryBridge/events", rclcpp::QoS(rclcpp::KeepLast(1000)).best_effort(),
        [this](RegistryEvent::ConstSharedPtr ev) {
          std::lock_guard<std::mutex> lock(mutex_);
          heard_.push_back(*ev);
        });
    writes_ = peer_->create_publisher<RegistryWrite>(
        "/RegistryBridge/writes", rclcpp::QoS(rclcpp::KeepLast(1000)).best_effort());
    dsv_ = peer_->create_publisher<DeviceMessageArray>("/RegistryBridge/write_dsv", 10);
    executor_.add_node(peer_);
  }
  void TearDown() override {
    if (bridge_) executor_.remove_node(bridge_->get_node_base_interface());
    bridge_.reset();
    executor_.remove_node(peer_);
  }

  Bridge& start(std::vector<rclcpp::Parameter> overrides = {}) {
    bridge_ = std::make_shared<Bridge>(rclcpp::NodeOptions().parameter_overrides(overrides));
    executor_.add_node(bridge_->get_node_base_interface());
    return *bridge_;
  }

  bool spinUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(executor_, done, limit);
  }
  void spinFor(std::chrono::milliseconds span) {
    spinUntil([] { return false; }, span);
  }
  std::vector<RegistryEvent> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // The events heard for a registry key.
  std::vector<RegistryEvent> heardFor(const std::string& key) {
    std::vector<RegistryEvent> out;
    for (auto& ev : heard()) {
      if (ev.registry_key == key) out.push_back(ev);
    }
    return out;
  }
  bool waitEvents(const std::string& key, std::size_t count,
                  std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return spinUntil([&] { return heardFor(key).size() >= count; }, limit);
  }

  RegistryWrite write(const std::string& ns, uint64_t frame, const std::string& type,
                      const std::string& uuid, const SwJsonValue& payload,
                      const std::string& producer = "ground_tool") {
    RegistryWrite w;
    w.version = "1.0";
    w.source_ns = ns;
    w.frame_id = frame;
    w.type = type;
    w.producer = producer;
    w.uuid = uuid;
    w.nodes = Codec::jsonToNodes(payload);
    return w;
  }
  void send(const RegistryWrite& w) {
    writes_->publish(w);
    executor_.spin_some(0ns);
  }
  bool setParam(const rclcpp::Parameter& p) { return bridge_->set_parameter(p).successful; }

  // Registers a picture in `ns`, publishes its id on the namespace's capture topic and waits until
  // the bridge has it: frame writes are taken only near the pictures a namespace shows.
  uint64_t showPicture(const std::string& ns) {
    auto picture = vision::VisionPicture::create(64, 48);
    const uint64_t id = vision::VisionPictureRegistry::instance(ns).add(picture);
    shown_.push_back(picture);
    publishPictureId(ns, id);
    registry_bridge::msg::ImgInfo info;
    EXPECT_TRUE(spinUntil([&] { return bridge_->cachedInfo(ns, id, info); })) << ns << " " << id;
    return id;
  }
  void publishPictureId(const std::string& ns, uint64_t id) {
    auto& publisher = idPublishers_[ns];
    if (!publisher) {
      publisher = peer_->create_publisher<std_msgs::msg::UInt64>(ns + "/V4lCapture/image", 10);
    }
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    publisher->publish(msg);
    executor_.spin_some(0ns);
  }

  rclcpp::executors::SingleThreadedExecutor executor_;
  std::shared_ptr<rclcpp::Node> peer_;
  std::shared_ptr<Bridge> bridge_;
  rclcpp::Subscription<RegistryEvent>::SharedPtr events_;
  rclcpp::Publisher<RegistryWrite>::SharedPtr writes_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr dsv_;
  std::mutex mutex_;
  std::vector<RegistryEvent> heard_;
  std::map<std::string, rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr> idPublishers_;
  std::vector<std::shared_ptr<vision::VisionPicture>> shown_;
};

// A provider of another component of a namespace, as the algorithm manager declares its outputs.
struct OtherProvider {
  OtherProvider(const std::string& ns, const std::string& type, const std::string& key)
      : provider(ns, "AlgoManager") {
    provider.beginRefresh();
    provider.upsertFrameOutput("tracker", "uuid-7", type, key, 10, "", 30);
    provider.commit(false);
  }
  ~OtherProvider() {
    provider.beginRefresh();
    provider.commit(false);
  }
  vision::RegistryContractProvider provider;
};

}  // namespace

TEST_F(RegistryBridgeNodeTest, DefaultsServeTheRootAndBothCamerasAndActivateTheNode) {
  Bridge& bridge = start();
  EXPECT_EQ(bridge.runtimeNames(), (std::vector<std::string>{"/", "/camera0", "/camera1"}));
  EXPECT_EQ(bridge.get_parameter("id_topics_in").as_string_array(),
            (std::vector<std::string>{"/camera0/V4lCapture/image", "/camera1/V4lCapture/image"}));
  EXPECT_EQ(bridge.get_parameter("producer_ttl_ms").as_int(), 1000);
  EXPECT_EQ(bridge.get_current_state().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(bridge.count_subscribers("/RegistryBridge/events"), 1u);
  EXPECT_EQ(bridge.count_publishers("/RegistryBridge/writes"), 1u);
}

TEST_F(RegistryBridgeNodeTest, PictureIdTopicsAreCheckedBeforeTheOldOnesAreDropped) {
  LogCapture log;
  // An entry that is not a topic name no longer keeps the node from being built.
  Bridge& bridge =
      start({rclcpp::Parameter("id_topics_in", std::vector<std::string>{"/camera0/V4lCapture/image",
                                                                        "/camera4/bad topic"})});
  EXPECT_TRUE(LogCapture::contains("picture-id topic '/camera4/bad topic' skipped"));
  EXPECT_EQ(bridge.runtimeNames(), (std::vector<std::string>{"/", "/camera0"}));

  auto ids = peer_->create_publisher<std_msgs::msg::UInt64>("/camera0/V4lCapture/image", 10);
  auto ids2 = peer_->create_publisher<std_msgs::msg::UInt64>("/camera2/V4lCapture/image", 10);
  std_msgs::msg::UInt64 id;
  id.data = 5;
  ids->publish(id);
  registry_bridge::msg::ImgInfo info;
  ASSERT_TRUE(spinUntil([&] { return bridge.cachedInfo("/camera0", 5, info); }));

  ASSERT_TRUE(setParam(rclcpp::Parameter(
      "id_topics_in",
      std::vector<std::string>{" ", "/camera2/V4lCapture/image", "image", "/camera3/x y"})));
  EXPECT_TRUE(LogCapture::contains("unable to infer source namespace for topic '/image'"));
  EXPECT_TRUE(LogCapture::contains("picture-id topic '/camera3/x y' skipped"));
  EXPECT_TRUE(LogCapture::contains(
      "subscribed picture-id topic='/camera2/V4lCapture/image' source_ns='/camera2'"));
  EXPECT_EQ(bridge.runtimeNames(), (std::vector<std::string>{"/", "/camera0", "/camera2"}));

  id.data = 6;
  ids->publish(id);  // the old topic is no longer heard
  ids2->publish(id);
  ASSERT_TRUE(spinUntil([&] { return bridge.cachedInfo("/camera2", 6, info); }));
  EXPECT_FALSE(bridge.cachedInfo("/camera0", 6, info));

  ASSERT_TRUE(setParam(rclcpp::Parameter("id_topics_in", std::vector<std::string>{})));
  EXPECT_TRUE(LogCapture::contains("'id_topics_in' is empty: picture-id subscriptions disabled"));
  EXPECT_EQ(bridge.runtimeNames().size(), 3u);  // runtimes stay
}

TEST_F(RegistryBridgeNodeTest, FrameInformationIsCachedForTheLast512Frames) {
  Bridge& bridge = start();
  auto ids = peer_->create_publisher<std_msgs::msg::UInt64>("/camera1/V4lCapture/image", 10);
  auto publishId = [&](uint64_t v) {
    std_msgs::msg::UInt64 m;
    m.data = v;
    ids->publish(m);
    executor_.spin_some(0ns);
  };

  auto picture = vision::VisionPicture::create(64, 48);
  picture->setTimestamp(123456789);
  const uint64_t pictureId = vision::VisionPictureRegistry::instance("/camera1").add(picture);
  publishId(pictureId);
  registry_bridge::msg::ImgInfo info;
  ASSERT_TRUE(spinUntil([&] { return bridge.cachedInfo("/camera1", pictureId, info); }));
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  EXPECT_EQ(info.pitch, static_cast<int32_t>(picture->pitch()));
  EXPECT_EQ(info.timestamp, 123456789u);

  publishId(0);                      // id 0 caches nothing
  const uint64_t base = 1ull << 40;  // ids nobody registered: cached as zeros
  for (uint64_t i = 0; i < RegistryBridgeNode::kFrameInfoFrames - 1; ++i) publishId(base + i);
  ASSERT_TRUE(spinUntil([&] { return bridge.cachedInfo("/camera1", base + 510, info); }));
  EXPECT_EQ(bridge.frameOrder("/camera1").size(), RegistryBridgeNode::kFrameInfoFrames);
  EXPECT_EQ(bridge.frameOrder("/camera1").front(), pictureId);
  EXPECT_EQ(info.width, 0);

  publishId(pictureId);   // seen again: replaced, not moved
  publishId(base + 511);  // the 513th distinct id evicts the first
  ASSERT_TRUE(spinUntil([&] { return bridge.cachedInfo("/camera1", base + 511, info); }));
  EXPECT_FALSE(bridge.cachedInfo("/camera1", pictureId, info));
  EXPECT_EQ(bridge.frameOrder("/camera1").front(), base);
  EXPECT_EQ(bridge.frameOrder("/camera1").size(), RegistryBridgeNode::kFrameInfoFrames);
}

TEST_F(RegistryBridgeNodeTest, DeviceValuesAreStoredFrameLessInTheRootWithoutEvents) {
  start();
  DeviceMessageArray array;
  DeviceMessage zoom;
  zoom.device_id = 16;
  zoom.message_id = 3;
  zoom.key = "  zoom \t";
  zoom.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
  zoom.value.double_value = 2.5;
  DeviceMessage unnamed = zoom;
  unnamed.message_id = 4;
  unnamed.key = "   ";
  array.messages = {zoom, unnamed};
  dsv_->publish(array);

  vision::RegistryContractConsumer root("/");
  ASSERT_TRUE(spinUntil([&] { return root.readFramePayload(0, "16_3_zoom").isValid(); }));
  const SwAny stored = root.readFramePayload(0, "16_3_zoom");
  ASSERT_TRUE(stored.holds<rcl_interfaces::msg::ParameterValue>());
  EXPECT_DOUBLE_EQ(stored.toDouble(), 2.5);
  EXPECT_TRUE(root.readFramePayload(0, "16_4_").isEmpty());
  spinFor(100ms);
  EXPECT_TRUE(heard().empty());
}

TEST_F(RegistryBridgeNodeTest, AFrameLessWriteIsStoredAndEchoedAtOnce) {
  start();
  const SwJsonValue payload = parse(R"({"detections":[{"x":1,"y":2,"w":3,"h":4}]})");
  const RegistryWrite w = write("camera0/", 0, "detection.v1", "u1", payload);
  send(w);
  const std::string key = "RegistryBridge/u1/detection/v1";
  ASSERT_TRUE(waitEvents(key, 1));
  const RegistryEvent ev = heardFor(key).front();
  EXPECT_EQ(ev.version, "1.0");
  EXPECT_EQ(ev.source_ns, "/camera0");
  EXPECT_EQ(ev.frame_id, 0u);
  EXPECT_EQ(ev.type, "detection.v1");
  EXPECT_EQ(ev.provider, "RegistryBridge");
  EXPECT_EQ(ev.producer, "ground_tool");
  EXPECT_EQ(ev.uuid, "u1");
  EXPECT_EQ(ev.img, registry_bridge::msg::ImgInfo());
  EXPECT_EQ(ev.nodes, w.nodes);

  const SwAny stored = vision::RegistryContractConsumer("/camera0").readFramePayload(0, key);
  ASSERT_TRUE(stored.holds<SwJsonObject>());
  EXPECT_EQ(SwJsonValue(stored.get<SwJsonObject>()), payload);
  spinFor(50ms);
  EXPECT_EQ(heardFor(key).size(), 1u);
  EXPECT_FALSE(hasBridgeOutput("/camera0", key));  // frame-less writers are not tracked
}

TEST_F(RegistryBridgeNodeTest, AFrameWriteIsDeclaredAndGivesItsEventWithTheCachedPicture) {
  Bridge& bridge = start();
  auto ids = peer_->create_publisher<std_msgs::msg::UInt64>("/camera0/V4lCapture/image", 10);
  auto picture = vision::VisionPicture::create(320, 240);
  picture->setTimestamp(42424242);
  const uint64_t frame = vision::VisionPictureRegistry::instance("/camera0").add(picture);
  std_msgs::msg::UInt64 id;
  id.data = frame;
  ids->publish(id);
  registry_bridge::msg::ImgInfo info;
  ASSERT_TRUE(spinUntil([&] { return bridge.cachedInfo("/camera0", frame, info); }));
  const auto pitch = static_cast<int32_t>(picture->pitch());
  picture->setTimestamp(1);  // a live lookup would now read this; the cache keeps what it saw

  const SwJsonValue payload = parse(R"({"target_pan_deg":12.5,"target_tilt_deg":-3})");
  send(write("/camera0", frame, "gimbal_preposition.v1", "u9", payload, "designator"));
  const std::string key = "RegistryBridge/u9/gimbal_preposition/v1";
  ASSERT_TRUE(waitEvents(key, 1));
  const RegistryEvent ev = heardFor(key).front();
  EXPECT_EQ(ev.frame_id, frame);
  EXPECT_EQ(ev.type, "gimbal_preposition.v1");
  EXPECT_EQ(ev.provider, "RegistryBridge");
  EXPECT_EQ(ev.producer, "designator");
  EXPECT_EQ(ev.uuid, "u9");
  EXPECT_EQ(ev.img.width, 320);
  EXPECT_EQ(ev.img.height, 240);
  EXPECT_EQ(ev.img.pitch, pitch);
  EXPECT_EQ(ev.img.timestamp, 42424242u);
  EXPECT_EQ(Codec::nodesToJson(ev.nodes), payload);

  // The maintenance thread declares the output: (producer, uuid, type, key, 0, "", 0).
  ASSERT_TRUE(spinUntil([&] { return hasBridgeOutput("/camera0", key); }));
  for (const auto& decl : vision::RegistryContractConsumer("/camera0").providerInputs(true)) {
    if (decl.registryKey != key) continue;
    EXPECT_EQ(decl.type, "gimbal_preposition.v1");
    EXPECT_EQ(decl.producer, "designator");
    EXPECT_EQ(decl.producerUuid, "u9");
    EXPECT_EQ(decl.payloadKey, "");
    EXPECT_EQ(decl.counts, 0u);
  }
}

TEST_F(RegistryBridgeNodeTest, PayloadsOfOtherProvidersArePublishedWithTheirOwnNames) {
  start();
  const std::string key = "AlgoManager/frame/tracker/detection/v1";
  OtherProvider algo("/camera1", "detection.v1", key);
  const SwJsonValue payload = parse(R"({"detections":[]})");
  algo.provider.writeFramePayload(77, key, SwAny(payload.toObject()));
  algo.provider.writeFramePayload(77, key + "/__frame_state__", SwAny(SwJsonObject()));
  algo.provider.writeFramePayload(77, "nobody/declared/this", SwAny(payload.toObject()));
  algo.provider.writeFramePayload(0, key, SwAny(payload.toObject()));  // frame 0: no event
  ASSERT_TRUE(waitEvents(key, 1));
  const RegistryEvent ev = heardFor(key).front();
  EXPECT_EQ(ev.source_ns, "/camera1");
  EXPECT_EQ(ev.frame_id, 77u);
  EXPECT_EQ(ev.type, "detection.v1");
  EXPECT_EQ(ev.provider, "AlgoManager");
  EXPECT_EQ(ev.producer, "tracker");
  EXPECT_EQ(ev.uuid, "uuid-7");
  EXPECT_EQ(ev.img, registry_bridge::msg::ImgInfo());  // unknown picture
  EXPECT_EQ(Codec::nodesToJson(ev.nodes), payload);
  spinFor(100ms);
  EXPECT_EQ(heard().size(), 1u);
}

TEST_F(RegistryBridgeNodeTest, ThePrepositionTraceIsWrittenOnlyInDebug) {
  start();
  const std::string key = "AlgoManager/frame/designator/gimbal_preposition/v1";
  OtherProvider algo("/camera0", "gimbal_preposition.v1", key);
  const SwAny payload(parse(R"({"target_pan_deg":1,"target_tilt_deg":2})").toObject());
  LogCapture log;
  algo.provider.writeFramePayload(1001, key, payload);
  ASSERT_TRUE(waitEvents(key, 1));
  EXPECT_FALSE(LogCapture::contains("[TRACK_FLOW][RB]"));

  ASSERT_TRUE(setParam(rclcpp::Parameter("private_debug_mode", true)));
  algo.provider.writeFramePayload(1002, key, payload);
  ASSERT_TRUE(waitEvents(key, 2));
  EXPECT_TRUE(LogCapture::contains("[TRACK_FLOW][RB] publish_event steady_ns="));
  EXPECT_TRUE(LogCapture::contains(
      " source_ns=/camera0 frame_id=1002 type=gimbal_preposition.v1 producer=tracker uuid=uuid-7"));
  EXPECT_FALSE(LogCapture::contains("registry_bridge_node.cpp:"));

  ASSERT_TRUE(setParam(rclcpp::Parameter("private_debug_verbeux_mode", true)));
  algo.provider.writeFramePayload(1003, key, payload);
  ASSERT_TRUE(waitEvents(key, 3));
  EXPECT_TRUE(LogCapture::contains("registry_bridge_node.cpp:"));
}

TEST_F(RegistryBridgeNodeTest, ProducersAreWithdrawnOnceSilentForLongerThanTheirTtl) {
  start({rclcpp::Parameter("producer_ttl_ms", 1000)});
  const uint64_t frame = showPicture("/camera1");
  const std::string key = "RegistryBridge/slow/detection/v1";
  const auto sent = std::chrono::steady_clock::now();
  send(write("/camera1", frame, "detection.v1", "slow", parse("{}")));
  ASSERT_TRUE(spinUntil([&] { return hasBridgeOutput("/camera1", key); }));
  ASSERT_TRUE(spinUntil([&] { return !hasBridgeOutput("/camera1", key); }));
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 1000ms);

  // TTL 0: gone about a millisecond after the write.
  ASSERT_TRUE(setParam(rclcpp::Parameter("producer_ttl_ms", 0)));
  const std::string quick = "RegistryBridge/quick/detection/v1";
  send(write("/camera1", frame, "detection.v1", "quick", parse("{}")));
  ASSERT_TRUE(waitEvents(quick, 1));
  ASSERT_TRUE(spinUntil([&] { return !hasBridgeOutput("/camera1", quick); }));

  // A change of the TTL wakes the thread waiting for a far deadline.
  ASSERT_TRUE(setParam(rclcpp::Parameter("producer_ttl_ms", 600000)));
  const std::string parked = "RegistryBridge/parked/detection/v1";
  send(write("/camera1", frame, "detection.v1", "parked", parse("{}")));
  ASSERT_TRUE(spinUntil([&] { return hasBridgeOutput("/camera1", parked); }));
  ASSERT_TRUE(setParam(rclcpp::Parameter("producer_ttl_ms", 0)));
  EXPECT_TRUE(spinUntil([&] { return !hasBridgeOutput("/camera1", parked); }));
}

TEST_F(RegistryBridgeNodeTest, TwoThreadsAskingForOneNewNamespaceGetOneRuntime) {
  Bridge& bridge = start();
  for (int round = 0; round < 5; ++round) {
    const std::string ns = "/race" + std::to_string(round);
    std::atomic<int> ready{0};
    Bridge::RuntimePtr got[2];
    auto ask = [&](int i) {
      ++ready;
      while (ready.load() < 2) {}
      got[i] = bridge.getOrCreateRuntime_(ns);
    };
    std::thread a(ask, 0);
    std::thread b(ask, 1);
    a.join();
    b.join();
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(bridge.findRuntime_(ns), got[0]);

    // One pair of library subscriptions: one event per payload.
    const std::string key = "AlgoManager/frame/x/detection/v1";
    OtherProvider algo(ns, "detection.v1", key);
    algo.provider.writeFramePayload(9, key, SwAny(SwJsonObject()));
    const auto before = heard().size();
    ASSERT_TRUE(spinUntil([&] { return heard().size() > before; }));
    spinFor(30ms);
    EXPECT_EQ(heard().size(), before + 1);
  }
}

TEST_F(RegistryBridgeNodeTest, WritesForOtherNamespacesOrOfTheWrongShapeAreDropped) {
  start();
  LogCapture log;
  send(write("/elsewhere", 0, "detection.v1", "u1", parse("{}")));
  send(write("/elsewhere", 7, "detection.v1", "u2", parse("{}")));
  send(write("/camera0", 0, "detection.v1", "u1/../u2", parse("{}")));
  RegistryWrite broken = write("/camera0", 0, "detection.v1", "u3", parse("[1,2]"));
  broken.nodes[0].child_count = 3;
  send(broken);
  send(write("/camera0", 0, "detection.v1", "ok", parse("{}")));  // after them, still served
  ASSERT_TRUE(waitEvents("RegistryBridge/ok/detection/v1", 1));

  EXPECT_EQ(heard().size(), 1u);
  EXPECT_TRUE(vision::RegistryContractConsumer("/elsewhere")
                  .readFramePayload(0, "RegistryBridge/u1/detection/v1")
                  .isEmpty());
  int unserved = 0;
  for (const auto& line : LogCapture::taken()) {
    unserved += line.find("write for source_ns='/elsewhere' dropped: namespace not served") !=
                std::string::npos;
  }
  EXPECT_EQ(unserved, 1);  // at most one warning per 2 s
  EXPECT_TRUE(LogCapture::contains("[RegistryBridgeCodec] write refused: uuid has a character"));
  EXPECT_TRUE(LogCapture::contains("[RegistryBridgeCodec] write refused: node 0: child count 3"));
  EXPECT_FALSE(bridge_->findRuntime_("/elsewhere"));
}

TEST_F(RegistryBridgeNodeTest, RuntimesFrameLessKeysAndProducersAreBounded) {
  LogCapture log;
  std::vector<std::string> topics;
  for (int i = 0; i < 20; ++i) topics.push_back("/bound" + std::to_string(i) + "/V4lCapture/image");
  Bridge& bridge = start({rclcpp::Parameter("id_topics_in", topics)});
  EXPECT_EQ(bridge.runtimeNames().size(), RegistryBridgeNode::kMaxRuntimes);
  EXPECT_TRUE(LogCapture::contains("namespaces served already"));

  // Frame-less values: one stored value per key, kept for ever by the library.
  DeviceMessageArray array;
  for (int i = 0; i < 1100; ++i) {
    DeviceMessage m;
    m.device_id = 200;
    m.message_id = 1;
    m.key = "k" + std::to_string(i);
    m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
    m.value.integer_value = i;
    array.messages.push_back(m);
  }
  DeviceMessage longKey = array.messages.front();
  longKey.key.assign(RegistryBridgeNode::kMaxRegistryKeyBytes, 'x');
  array.messages.push_back(longKey);
  dsv_->publish(array);
  vision::RegistryContractConsumer root("/");
  ASSERT_TRUE(spinUntil([&] { return root.readFramePayload(0, "200_1_k1023").isValid(); }));
  EXPECT_TRUE(root.readFramePayload(0, "200_1_k1024").isEmpty());
  EXPECT_TRUE(root.readFramePayload(0, "200_1_" + longKey.key).isEmpty());
  EXPECT_TRUE(LogCapture::contains("frame-less keys written already"));
  array.messages = {array.messages[5]};
  array.messages[0].value.integer_value = -5;  // a known key is still written
  dsv_->publish(array);
  ASSERT_TRUE(spinUntil([&] { return root.readFramePayload(0, "200_1_k5").toInt() == -5; }));

  // Producers: a flood of uuids within the TTL stops at the bound.
  const uint64_t frame = showPicture("/bound0");
  for (std::size_t i = 0; i <= RegistryBridgeNode::kMaxProducersPerNamespace; ++i) {
    send(write("/bound0", frame, "detection.v1", "flood" + std::to_string(i), parse("{}")));
  }
  const std::string last = "RegistryBridge/flood" +
                           std::to_string(RegistryBridgeNode::kMaxProducersPerNamespace) +
                           "/detection/v1";
  ASSERT_TRUE(waitEvents("RegistryBridge/flood63/detection/v1", 1));
  spinFor(50ms);
  EXPECT_TRUE(heardFor(last).empty());
  EXPECT_TRUE(vision::RegistryContractConsumer("/bound0").readFramePayload(frame, last).isEmpty());
  EXPECT_TRUE(LogCapture::contains("producers active there already"));
}

TEST_F(RegistryBridgeNodeTest, FrameWritesAreTakenOnlyNearTheNewestPictureOfTheirNamespace) {
  LogCapture log;
  Bridge& bridge = start();
  EXPECT_EQ(bridge.get_parameter("frame_write_window").as_int(),
            RegistryBridgeNode::kDefaultFrameWriteWindow);
  const std::string key = "RegistryBridge/u1/detection/v1";
  vision::RegistryContractConsumer camera0("/camera0");

  // No picture shown yet: no frame to belong to.
  send(write("/camera0", 7, "detection.v1", "u1", parse(R"({"n":0})")));
  spinFor(50ms);
  EXPECT_TRUE(camera0.readFramePayload(7, key).isEmpty());
  EXPECT_TRUE(LogCapture::contains("frame_id=7 for source_ns='/camera0' dropped: no picture"));

  // A camera's payload for its newest picture, then writes around it (ids past the window first,
  // so that none of the cases wraps below 0).
  for (int i = 0; i <= RegistryBridgeNode::kDefaultFrameWriteWindow; ++i) {
    vision::VisionPictureRegistry::instance("/camera0").add(vision::VisionPicture::create(2, 2));
  }
  const uint64_t frame = showPicture("/camera0");
  const uint64_t window = RegistryBridgeNode::kDefaultFrameWriteWindow;
  const struct {
    uint64_t id;
    bool taken;
  } cases[] = {{frame, true},
               {frame - window, true},
               {frame + window, true},
               {frame - window - 1, false},
               {frame + window + 1, false},
               {~0ull - 5, false}};
  for (const auto& c : cases) {
    send(write("/camera0", c.id, "detection.v1", "u1", parse(R"({"n":1})")));
  }
  ASSERT_TRUE(waitEvents(key, 3));
  spinFor(50ms);
  for (const auto& c : cases) {
    EXPECT_EQ(camera0.readFramePayload(c.id, key).isValid(), c.taken) << c.id - frame;
  }

  // 300 writes near 2^64 leave the camera's own payload of the frame where it was.
  vision::RegistryContractProvider algo("/camera0", "AlgoManager");
  algo.writeFramePayload(frame, "AlgoManager/frame/tracker/detection/v1", SwAny(SwJsonObject()));
  for (uint64_t i = 0; i < 300; ++i) {
    send(write("/camera0", ~0ull - i, "detection.v1", "hostile" + std::to_string(i % 8),
               parse("{}")));
  }
  spinFor(100ms);
  EXPECT_TRUE(camera0.readFramePayload(frame, "AlgoManager/frame/tracker/detection/v1").isValid());
  int warnings = 0;
  for (const auto& line : LogCapture::taken()) {
    warnings += line.find("for source_ns='/camera0' dropped: ") != std::string::npos;
  }
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, 2);  // at most one per 2 s, not one per refused write

  // Anyone may publish on a picture-id topic: an id the registry does not know moves nothing.
  publishPictureId("/camera0", ~0ull - 1);
  spinFor(50ms);
  const uint64_t later = showPicture("/camera0");
  ASSERT_TRUE(setParam(rclcpp::Parameter("frame_write_window", 0)));
  send(write("/camera0", later, "detection.v1", "u2", parse("{}")));
  send(write("/camera0", later - 1, "detection.v1", "u3", parse("{}")));
  send(write("/camera0", ~0ull - 1, "detection.v1", "u4", parse("{}")));
  ASSERT_TRUE(waitEvents("RegistryBridge/u2/detection/v1", 1));
  spinFor(50ms);
  EXPECT_TRUE(heardFor("RegistryBridge/u3/detection/v1").empty());
  EXPECT_TRUE(heardFor("RegistryBridge/u4/detection/v1").empty());
}

TEST_F(RegistryBridgeNodeTest, StoredBytesAreBoundedPerValueAndPerNamespace) {
  LogCapture log;
  start();
  // Device values: one too big alone, then values that fill the namespace's frame-less bytes.
  const std::size_t big = RegistryBridgeNode::kMaxValueBytes * 9 / 10;
  auto textValue = [](uint32_t message, const std::string& key, std::size_t size) {
    DeviceMessage m;
    m.device_id = 201;
    m.message_id = message;
    m.key = key;
    m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
    m.value.string_value.assign(size, 'v');
    return m;
  };
  DeviceMessageArray array;
  array.messages.push_back(textValue(1, "huge", RegistryBridgeNode::kMaxValueBytes + 1));
  const std::size_t fit = RegistryBridgeNode::kMaxFrameZeroBytes / big;  // 4 of 0.9 MiB
  for (std::size_t i = 0; i <= fit; ++i)
    array.messages.push_back(textValue(2, "k" + std::to_string(i), big));
  dsv_->publish(array);
  vision::RegistryContractConsumer root("/");
  const std::string lastFitting = "201_2_k" + std::to_string(fit - 1);
  ASSERT_TRUE(spinUntil([&] { return root.readFramePayload(0, lastFitting).isValid(); }));
  EXPECT_TRUE(root.readFramePayload(0, "201_1_huge").isEmpty());
  EXPECT_TRUE(root.readFramePayload(0, "201_2_k" + std::to_string(fit)).isEmpty());
  EXPECT_TRUE(LogCapture::contains("value '201_1_huge' for source_ns='/' dropped"));
  EXPECT_TRUE(LogCapture::contains("frame-less values hold"));
  // A smaller value in place of a held one makes room for the one refused.
  array.messages = {textValue(2, "k0", 16), textValue(2, "k" + std::to_string(fit), big)};
  dsv_->publish(array);
  ASSERT_TRUE(spinUntil(
      [&] { return root.readFramePayload(0, "201_2_k" + std::to_string(fit)).isValid(); }));

  // Registry writes: 4 KiB strings, as many as a value may hold and more.
  auto strings = [](std::size_t count) {
    SwJsonArray list;
    for (std::size_t i = 0; i < count; ++i) list.append(SwJsonValue(std::string(4000, 's')));
    SwJsonObject object;
    object.insert("blob", SwJsonValue(list));
    return SwJsonValue(object);
  };
  const std::size_t perValue =
      RegistryBridgeNode::kMaxValueBytes / (4000 + registry_relay::kNodeBytes);
  send(write("/camera0", 0, "detection.v1", "toolarge", strings(perValue + 1)));
  send(write("/camera0", 0, "detection.v1", "fits", strings(perValue - 1)));
  ASSERT_TRUE(waitEvents("RegistryBridge/fits/detection/v1", 1));
  EXPECT_TRUE(heardFor("RegistryBridge/toolarge/detection/v1").empty());

  // Per-frame values of one namespace: about 16 values of nearly 1 MiB, then no more.
  const uint64_t frame = showPicture("/camera1");
  const std::size_t values =
      RegistryBridgeNode::kMaxFrameValueBytes / RegistryBridgeNode::kMaxValueBytes;
  for (std::size_t i = 0; i < values + 2; ++i) {
    send(write("/camera1", frame, "detection.v1", "w" + std::to_string(i), strings(perValue - 1)));
    spinFor(5ms);
  }
  ASSERT_TRUE(waitEvents("RegistryBridge/w" + std::to_string(values - 1) + "/detection/v1", 1));
  spinFor(50ms);
  EXPECT_TRUE(heardFor("RegistryBridge/w" + std::to_string(values + 1) + "/detection/v1").empty());
  EXPECT_TRUE(LogCapture::contains("per-frame values written here hold"));
}

TEST_F(RegistryBridgeNodeTest, TheIndexOfDeclaredOutputsStaysBoundedAsProducersComeAndGo) {
  Bridge& bridge = start({rclcpp::Parameter("producer_ttl_ms", 0)});
  const uint64_t frame = showPicture("/camera0");
  std::size_t accepted = 0;
  // Bounded by count and time; a loaded run may drop some events, so it sends until enough came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 4000 && accepted <= RegistryBridgeNode::kMaxProviderIndexEntries + 50 &&
                  std::chrono::steady_clock::now() < deadline;
       ++i) {
    send(write("/camera0", frame, "detection.v1", "gen" + std::to_string(i), parse("{}")));
    std::this_thread::sleep_for(300us);
    accepted = heard().size();
  }
  ASSERT_GT(accepted, RegistryBridgeNode::kMaxProviderIndexEntries);
  EXPECT_LE(bridge.indexSize("/camera0"), RegistryBridgeNode::kMaxProviderIndexEntries + 1);
}

namespace {
struct Unprintable {};
}  // namespace

TEST_F(RegistryBridgeNodeTest, APayloadThatCannotBeConvertedIsLoggedAndTheBridgeGoesOn) {
  SwAny::ensureRegistryInitialized();
  SwAny::registerMetaType<Unprintable>();
  SwAny::registerConversion<Unprintable, SwString>(
      [](const Unprintable&) -> SwString { throw std::runtime_error("no text for this"); });
  start();
  const std::string key = "AlgoManager/frame/odd/detection/v1";
  OtherProvider algo("/camera1", "detection.v1", key);
  LogCapture log;
  algo.provider.writeFramePayload(3, key, SwAny::from(Unprintable{}));
  algo.provider.writeFramePayload(4, key, SwAny(SwJsonObject()));
  ASSERT_TRUE(waitEvents(key, 1));
  EXPECT_EQ(heardFor(key).front().frame_id, 4u);
  EXPECT_TRUE(LogCapture::contains(
      "[RegistryBridge] handleFramePayloadChanged recovered from exception for ns='/camera1': no "
      "text for this"));
}
