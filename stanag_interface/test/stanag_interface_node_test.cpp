// The KLV node loaded as a component, in one process with the imaging layer: pictures registered
// with metadata, ids published as the image metadata node publishes them, packets received and
// decoded, "stanag.v1" payloads and "detection.v1" payloads through real registry handles.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SwAny.h"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "device_linker/msg/device_message_array.hpp"
#include "node_test_support.hpp"
#include "node_utility/KlvPictureStamp.hpp"
#include "rclcpp/parameter_client.hpp"
#include "stanag_interface/state.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using namespace klv_test;
using Keys = vision::VisionPicture::BaseMetadata::Keys;
using Decoded = SwJsonObject;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

SwJsonObject parseObject(const std::string& text) {
  SwString error;
  const SwJsonDocument doc = SwJsonDocument::fromJson(text, &error);
  EXPECT_TRUE(error.isEmpty()) << error << " in " << text;
  return doc.object();
}

DeviceMessage busMessage(uint32_t device, uint32_t id, const std::string& key, int64_t value) {
  DeviceMessage m;
  m.device_id = device;
  m.message_id = id;
  m.key = key;
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = value;
  return m;
}

// One camera namespace of its own per test: the node, a probe playing the image metadata node,
// the buses and the packet's readers, and pictures of one pool.
class KlvNode : public ::testing::Test {
 protected:
  void start(std::vector<std::string> parameters = {}) {
    ns_ = std::string("/klv_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    node_ = components_.load("stanag_interface", "StanagInterfaceNode", ns_, parameters);
    probe_ = std::make_shared<rclcpp::Node>("probe", ns_);
    ids_ = probe_->create_publisher<std_msgs::msg::UInt64>("image_metadata/image",
                                                           rclcpp::QoS(32).best_effort());
    packets_ = probe_->create_subscription<std_msgs::msg::ByteMultiArray>(
        "metadata/klv", rclcpp::QoS(100).reliable(),
        [this](const std_msgs::msg::ByteMultiArray& m) { received_.push_back(m); });
    for (const char* topic :
         {"/controlStation/device_linker/data_changed_list",
          "/controlStation/device_linker/set_values", "/gimbal/device_linker/set_values"}) {
      buses_[topic] =
          probe_->create_publisher<DeviceMessageArray>(topic, rclcpp::QoS(50).reliable());
    }
    tracking_ = probe_->create_publisher<std_msgs::msg::Bool>("/stanag_interface/tracking_active",
                                                              rclcpp::QoS(10).reliable());
    vision::VisionPicturePoolConfig config;
    config.capacity = 8;
    pool_.configure(64, 48, config);
    executor_.add_node(node_);
    executor_.add_node(probe_);
  }
  void TearDown() override {
    if (!probe_) return;
    executor_.remove_node(probe_);
    executor_.remove_node(node_);
  }

  // A picture registered in the namespace that is not the camera's (the render node's composed
  // picture): it takes an id, and is never published to the node.
  void composedPicture() {
    composed_ = pool_.acquireWritable();
    vision::VisionPictureRegistry::instance(ns_).add(composed_);
  }

  // A registered picture of the pool with `metadata`; kept until the next one is made.
  uint64_t picture(const std::optional<vision::VisionPicture::BaseMetadata>& metadata = {}) {
    held_ = pool_.acquireWritable();
    if (metadata) held_->setBaseMetadata(*metadata);
    return vision::VisionPictureRegistry::instance(ns_).add(held_);
  }

  // Publishes `id`; the packet published for it, or nothing when none came.
  std::optional<std_msgs::msg::ByteMultiArray> send(uint64_t id,
                                                    std::chrono::milliseconds limit = 5000ms) {
    const size_t before = received_.size();
    std_msgs::msg::UInt64 m;
    m.data = id;
    ids_->publish(m);
    if (!spinUntil(
            executor_, [&] { return received_.size() > before; }, limit))
      return {};
    EXPECT_EQ(received_.size(), before + 1);
    return received_.back();
  }
  Decoded decoded(uint64_t id) {
    const auto packet = send(id);
    EXPECT_TRUE(packet.has_value()) << "no packet for picture " << id;
    return packet ? KlvDecoder().decode(packet->data) : Decoded{};
  }
  void bus(const std::string& topic, const std::vector<DeviceMessage>& messages) {
    DeviceMessageArray array;
    array.messages = messages;
    buses_.at(topic)->publish(array);
    settle(executor_, 20ms);
  }
  SwAny stanagPayload(uint64_t id) const {
    return vision::RegistryContractConsumer(ns_).readFramePayload(id, "Stanag");
  }
  rcl_interfaces::msg::SetParametersResult setParameter(const rclcpp::Parameter& parameter) {
    rclcpp::AsyncParametersClient client(probe_, ns_ + "/StanagInterfaceNode");
    auto future = client.set_parameters({parameter});
    EXPECT_TRUE(
        spinUntil(executor_, [&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get().at(0);
  }

  TempWorkDir dir_;
  LogRecorder logs_;
  Components components_;
  std::string ns_;
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_;
  rclcpp::Node::SharedPtr probe_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr ids_;
  rclcpp::Subscription<std_msgs::msg::ByteMultiArray>::SharedPtr packets_;
  std::map<std::string, rclcpp::Publisher<DeviceMessageArray>::SharedPtr> buses_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr tracking_;
  std::vector<std_msgs::msg::ByteMultiArray> received_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  vision::VisionPicturePool pool_;
  std::shared_ptr<vision::VisionPicture> held_;
  std::shared_ptr<vision::VisionPicture> composed_;
};

// Detections of one provider of the camera's namespace.
class Detector {
 public:
  Detector(const std::string& ns, const std::string& provider, const std::string& producer,
           const std::string& uuid)
      : handle_(ns, provider), key_(provider + "/" + producer + "/detection/v1") {
    handle_.beginRefresh();
    handle_.upsertFrameOutput(producer, uuid, "detection.v1", key_, 0, "", 0);
    handle_.commit(false);
  }
  void write(uint64_t frame, const std::string& detections) {
    handle_.writeFramePayload(frame, key_,
                              SwAny(parseObject(R"({"detections":)" + detections + "}")));
  }
  void writeValue(uint64_t frame, const SwAny& value) {
    handle_.writeFramePayload(frame, key_, value);
  }

 private:
  vision::RegistryContractProvider handle_;
  std::string key_;
};

const SwJsonObject& vmtiOf(const Decoded& d) {
  const auto it = d.find("VMTI_LOCAL_SET");
  return it == d.end() ? SwJsonValue().toObject() : it->second.toObject();
}

std::vector<int64_t> targetIds(const Decoded& d) {
  std::vector<int64_t> ids;
  for (const SwJsonValue& t : vmtiOf(d)["VMTI_VTARGET_SERIES"].toArray()) {
    ids.push_back(t.toObject()["TARGET_ID"].intValue());
  }
  return ids;
}

vision::VisionPicture::BaseMetadata platformMetadata() {
  vision::VisionPicture::BaseMetadata m;
  m.setString(Keys::kCameraName, "/camera0");
  m.setInt32(Keys::kCameraIndex, 0);
  m.setUInt64(Keys::kUtcTimestampUs, 1704067200000000ULL);
  m.setDouble(Keys::kHfovDeg, 30.0);
  m.setDouble(Keys::kPanDeg, 20.0);
  m.setDouble(Keys::kTiltDeg, -45.0);
  m.setDouble(Keys::kSensorLatDeg, 48.8566);
  m.setDouble(Keys::kSensorLonDeg, 2.3522);
  m.setDouble(Keys::kSensorAltM, 350.0);
  m.setDouble(Keys::kFrameCenterLatDeg, 48.8583);
  m.setDouble(Keys::kFrameCenterLonDeg, 2.3545);
  m.setDouble(Keys::kFrameCenterElevM, 35.0);
  m.setInt32(Keys::kLaserRangeEnabled, 1);
  m.setDouble(Keys::kMeasuredSlantRangeM, 450.5);
  return m;
}

TEST_F(KlvNode, PacketCarriesThePictureMetadataAndIsWrittenBackAsStanagPayload) {
  start();
  const auto metadata = platformMetadata();
  const uint64_t id = picture(metadata);
  held_->setTimestamp(18446744073709551615ULL);  // the largest stamp survives the label
  const auto packet = send(id);
  ASSERT_TRUE(packet.has_value());
  // The packet's bytes (packet size x 1) and the picture's capture stamp, named in the layout.
  ASSERT_EQ(packet->layout.dim.size(), 2u);
  EXPECT_EQ(packet->layout.dim[0].label, "packet");
  EXPECT_EQ(packet->layout.dim[0].size, packet->data.size());
  EXPECT_EQ(packet->layout.dim[0].stride, 1u);
  EXPECT_EQ(packet->layout.dim[1].label, "picture_ts_ns=18446744073709551615");
  EXPECT_EQ(packet->layout.dim[1].size, 1u);
  EXPECT_EQ(packet->layout.dim[1].stride, 1u);
  EXPECT_EQ(packet->layout.data_offset, 0u);
  EXPECT_EQ(node_utility::klvPictureStamp(*packet), 18446744073709551615ULL);
  // A picture that is not registered (or has no stamp) gives a packet without a stamp.
  const auto unknown = send(id + 1000);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->layout.dim.size(), 1u);
  EXPECT_EQ(node_utility::klvPictureStamp(*unknown), 0u);

  const Decoded d = KlvDecoder().decode(packet->data);
  ASSERT_FALSE(d.empty()) << "not a valid packet";
  EXPECT_EQ(d.at("UNIX_TIMESTAMP").intValue(), 1704067200000000LL);
  EXPECT_NEAR(d.at("SENSOR_HORIZONTAL_FOV").toDouble(), 30.0, 0.01);
  EXPECT_NEAR(d.at("SENSOR_RELATIVE_AZIMUTH_ANGLE").toDouble(), 20.0, 0.01);
  EXPECT_NEAR(d.at("SENSOR_LATITUDE").toDouble(), 48.8566, 1e-6);
  EXPECT_EQ(d.at("IMAGE_SOURCE_SENSOR").toString(), "/camera0 / VIS");
  EXPECT_EQ(vmtiOf(d)["VMTI_FRAME_WIDTH"].intValue(), 64);  // the picture's own size
  EXPECT_EQ(vmtiOf(d)["VMTI_FRAME_HEIGHT"].intValue(), 48);

  // The payload: what the decoder reads from the published bytes, plus both slant ranges.
  const SwAny stored = stanagPayload(id);
  ASSERT_TRUE(stored.holds<SwJsonObject>());
  const SwJsonObject& payload = stored.get<SwJsonObject>();
  stanag_interface::domain::FrameContext context;
  context.frame_id = id;
  const auto state = stanag_interface::state::assemblePlatformState(
      stanag_interface::state::readPlatformInputs(metadata, context));
  ASSERT_TRUE(state.calculated_slant_range_m.has_value());
  EXPECT_EQ(payload.size(), d.size() + 2);
  for (const auto& [name, value] : d) EXPECT_EQ(payload[name], value) << name;
  EXPECT_TRUE(payload["SLANT_RANGE_LRF"].isDouble());
  EXPECT_DOUBLE_EQ(payload["SLANT_RANGE_LRF"].doubleValue(), 450.5);
  EXPECT_DOUBLE_EQ(payload["SLANT_RANGE_CALCULATED"].doubleValue(),
                   *state.calculated_slant_range_m);

  // A picture without metadata: laid out on its own size; no position, so no range at all.
  const uint64_t bare = picture();
  const Decoded plain = decoded(bare);
  EXPECT_EQ(vmtiOf(plain)["VMTI_FRAME_WIDTH"].intValue(), 64);
  EXPECT_EQ(plain.count("SENSOR_LATITUDE") + plain.count("FRAME_CENTER_LATITUDE"), 0u);
  const SwAny plainPayload = stanagPayload(bare);
  ASSERT_TRUE(plainPayload.holds<SwJsonObject>());
  EXPECT_EQ(plainPayload.get<SwJsonObject>().size(), plain.size());
  EXPECT_FALSE(plainPayload.get<SwJsonObject>().contains("SLANT_RANGE_LRF"));
  EXPECT_FALSE(plainPayload.get<SwJsonObject>().contains("SLANT_RANGE_CALCULATED"));
  // An id the registry does not know: the standard 1920 x 1080.
  EXPECT_EQ(vmtiOf(decoded(987654))["VMTI_FRAME_WIDTH"].intValue(), 1920);
}

TEST_F(KlvNode, ControlModeFollowsTheBusesAndTheManualHoldRunsOnTheSteadyClock) {
  constexpr auto kHold = 300ms;
  start({"manual_control_hold_sec:=0.3"});
  auto mode = [this] { return decoded(picture()).at("SENSOR_CONTROL_MODE").intValue(); };
  const DeviceMessage manualVelocity = busMessage(144, 6, "rate", 1);

  // A velocity command seen on set-values only says the gimbal mode, not an operator's hand.
  bus("/controlStation/device_linker/set_values", {manualVelocity});
  EXPECT_EQ(mode(), 5);  // Auto - Holding Position
  bus("/gimbal/device_linker/set_values", {busMessage(0, 0, "MODE", 2)});
  EXPECT_EQ(mode(), 1);  // Home Position

  bus("/controlStation/device_linker/data_changed_list", {manualVelocity});
  const auto commanded = std::chrono::steady_clock::now();
  EXPECT_EQ(mode(), 3);  // Manual Control, while the hold lasts
  std::this_thread::sleep_until(commanded + kHold + 100ms);
  EXPECT_EQ(mode(), 5);

  std_msgs::msg::Bool on;
  on.data = true;
  tracking_->publish(on);
  settle(executor_, 20ms);
  EXPECT_EQ(mode(), 6);  // Auto - Tracking, and it never expires on its own
  std::this_thread::sleep_for(kHold);
  EXPECT_EQ(mode(), 6);
}

TEST_F(KlvNode, DetectionsOfTheRegistryBecomeVmtiTargets) {
  start();
  // The picture of the worked example: 40 x 30.
  vision::VisionPicturePool small;
  vision::VisionPicturePoolConfig config;
  config.capacity = 1;
  ASSERT_TRUE(small.configure(40, 30, config));
  Detector tracker(ns_, "AlgoManager", "csrt", "u-csrt");
  Detector again(ns_, "Bridge", "csrt", "u-csrt");  // the same producer instance
  Detector detector(ns_, "Remote", "yolo", "u-yolo");
  // Five pictures of the camera before the example, each followed by a composed picture in the
  // same namespace (as the render node registers it): the camera's ids step by 2. The detector
  // wrote for the third picture back, six ids below.
  std::vector<uint64_t> before;
  for (int i = 0; i < 5; ++i) {
    before.push_back(picture());
    composedPicture();
    decoded(before.back());
  }
  detector.write(before[2], R"([{"x":1,"y":1,"w":2,"h":2,"score":0.9,"class_id":2}])");
  const auto exemplar = small.acquireWritable();
  const uint64_t id = vision::VisionPictureRegistry::instance(ns_).add(exemplar);
  ASSERT_EQ(id, before.back() + 2);
  tracker.write(id,
                R"([{"x":2,"y":3,"w":10,"h":5,"score":0.8,"class_name":"car","tracker_id":7}])");
  again.write(id, R"([{"x":0,"y":0,"w":1,"h":1,"score":0.4,"tracker_id":7}])");

  const Decoded d = decoded(id);
  // The producer's track 7 keeps its number; the same track's second box in the picture and the
  // untracked detection take spare ids.
  EXPECT_EQ(targetIds(d), (std::vector<int64_t>{7, 65536, 65537}));
  const SwJsonArray& targets = vmtiOf(d)["VMTI_VTARGET_SERIES"].toArray();
  ASSERT_EQ(targets.size(), 3u);
  const SwJsonObject& first = targets[0].toObject();
  EXPECT_EQ(first["VTARGET_CENTROID"].intValue(), 248);
  EXPECT_EQ(first["VTARGET_BBOX_TOP_LEFT_PIXEL"].intValue(), 123);
  EXPECT_EQ(first["VTARGET_BBOX_BOTTOM_RIGHT_PIXEL"].intValue(), 333);
  EXPECT_EQ(first["VTARGET_ALGORITHM_ID"].intValue(), 1);
  EXPECT_EQ(targets[1].toObject()["VTARGET_ALGORITHM_ID"].intValue(), 1);
  EXPECT_EQ(targets[2].toObject()["VTARGET_ALGORITHM_ID"].intValue(), 2);

  const SwJsonArray& algorithms = vmtiOf(d)["VMTI_ALGORITHM_SERIES"].toArray();
  ASSERT_EQ(algorithms.size(), 2u);
  EXPECT_EQ(algorithms[0].toObject()["ALGORITHM_NAME"].toString(), "csrt");
  EXPECT_EQ(algorithms[0].toObject()["ALGORITHM_VERSION"].toString(), "u-csrt");
  EXPECT_EQ(algorithms[1].toObject()["ALGORITHM_NAME"].toString(), "yolo");
  EXPECT_EQ(vmtiOf(d)["VMTI_TOTAL_TARGETS_DETECTED"].intValue(), 3);
  EXPECT_EQ(vmtiOf(d)["VMTI_FRAME_WIDTH"].intValue(), 40);
}

TEST_F(KlvNode, StickyTargetsLastThirtyPicturesAndLowerIdsWaitForTheHighMark) {
  start();
  Detector detector(ns_, "AlgoManager", "yolo", "u-yolo");
  // Ids the registry does not know are encoded all the same. The camera's ids step by 2 (the
  // composed pictures take the others): the window is 30 pictures, 60 ids.
  const uint64_t n = 5000;
  detector.write(n, R"([{"x":10,"y":10,"w":5,"h":5,"tracker_id":4}])");
  EXPECT_EQ(targetIds(decoded(n)), (std::vector<int64_t>{4}));
  // The detector then sees nothing: its empty lists are never encoded, the sticky frame is.
  for (uint64_t picture = 1; picture <= 30; ++picture) {
    const uint64_t id = n + 2 * picture;
    detector.write(id, "[]");
    ASSERT_EQ(targetIds(decoded(id)), (std::vector<int64_t>{4})) << "picture " << picture;
  }
  detector.write(n + 62, "[]");
  const Decoded after = decoded(n + 62);
  EXPECT_TRUE(targetIds(after).empty());
  EXPECT_EQ(vmtiOf(after)["VMTI_NUM_TARGETS_REPORTED"].intValue(), 0);

  // Ids start again lower: their frames are not kept until the ids pass the last one taken.
  detector.write(10, R"([{"tracker_id":5}])");
  EXPECT_TRUE(targetIds(decoded(10)).empty());
  detector.write(n + 70, R"([{"tracker_id":6}])");
  EXPECT_EQ(targetIds(decoded(n + 70)), (std::vector<int64_t>{6}));
}

TEST_F(KlvNode, WithoutStickyPublicationOnlyFreshTargetsAreSent) {
  start({"stiky_publication:=false"});
  Detector detector(ns_, "AlgoManager", "yolo", "u-yolo");
  detector.write(700, R"([{"tracker_id":4}])");
  EXPECT_EQ(targetIds(decoded(700)), (std::vector<int64_t>{4}));
  // The detector writes nothing more: its last payload is looked back at for ten pictures of the
  // camera (20 ids at a step of 2), then it is too old.
  for (uint64_t picture = 1; picture <= 10; ++picture) {
    ASSERT_EQ(targetIds(decoded(700 + 2 * picture)), (std::vector<int64_t>{4})) << picture;
  }
  EXPECT_TRUE(targetIds(decoded(722)).empty()) << "11 pictures later: past the look-back";
}

// A tracker that loses its target either goes on with its prediction at confidence 0 or gives
// up and writes nothing more (its last box then comes back through the look-back and the sticky
// frame). Either way the target leaves the VMTI once the pictures' capture times are more than
// half a second past its last confident box, not 40 pictures (1.3 s) later.
TEST_F(KlvNode, ALostTrackLeavesHalfASecondAfterItsLastConfidentBox) {
  start();
  Detector tracker(ns_, "AlgoManager", "csrt", "u-csrt");
  constexpr uint64_t kFrameNs = 33'333'333;
  const uint64_t t0 = 1'000'000'000'000ULL;
  uint64_t k = 0;
  const auto stamped = [&] {
    const uint64_t id = picture(platformMetadata());
    held_->setTimestamp(t0 + k * kFrameNs);
    return id;
  };
  for (const char* after : {"", R"([{"x":20,"y":20,"w":8,"h":8,"score":0,"tracker_id":3}])"}) {
    SCOPED_TRACE(*after ? "predicting at confidence 0" : "given up");
    // Confident for five pictures.
    uint64_t lastConfident = 0;
    for (int i = 0; i < 5; ++i, ++k) {
      const uint64_t id = stamped();
      tracker.write(id, R"([{"x":20,"y":20,"w":8,"h":8,"score":0.9,"tracker_id":3}])");
      ASSERT_EQ(targetIds(decoded(id)).size(), 1u);
      lastConfident = k;
    }
    bool gone = false;
    for (int i = 0; i < 45 && !gone; ++i, ++k) {
      const uint64_t id = stamped();
      if (*after) tracker.write(id, after);
      const bool shown = !targetIds(decoded(id)).empty();
      const uint64_t sinceNs = (k - lastConfident) * kFrameNs;
      if (sinceNs <= 500'000'000ULL) {
        ASSERT_TRUE(shown) << (sinceNs / 1'000'000) << " ms after the last confident box";
      } else {
        ASSERT_FALSE(shown) << (sinceNs / 1'000'000) << " ms after the last confident box";
        gone = true;
      }
    }
    EXPECT_TRUE(gone);
  }
}

// A target the gimbal turned out of the picture is no longer in it, whatever box its tracker
// still predicts there: it leaves at the first picture that no longer looks where the target
// was last seen, within the hold. Turning back before that keeps it.
TEST_F(KlvNode, ALostTrackTheGimbalTurnedAwayFromLeavesAtOnce) {
  start();
  Detector tracker(ns_, "AlgoManager", "csrt", "u-csrt");
  constexpr uint64_t kFrameNs = 33'333'333;
  uint64_t k = 0;
  // 30 degrees wide, level: the box's centre (column 52 of 64) is 9.3 degrees right of the
  // middle at pan 20, so the target is at pan 29.3 and in the picture from pan 14.3 to 44.3.
  const auto at = [&](double panDeg, const char* detections) {
    auto metadata = platformMetadata();
    metadata.setDouble(Keys::kPanDeg, panDeg);
    metadata.setDouble(Keys::kTiltDeg, 0.0);
    const uint64_t id = picture(metadata);
    held_->setTimestamp(1'000'000'000'000ULL + k++ * kFrameNs);
    tracker.write(id, detections);
    return !targetIds(decoded(id)).empty();
  };
  const char* confident = R"([{"x":48,"y":20,"w":8,"h":8,"score":0.9,"tracker_id":3}])";
  const char* predicted = R"([{"x":48,"y":20,"w":8,"h":8,"score":0,"tracker_id":3}])";
  ASSERT_TRUE(at(20.0, confident));
  // Near either edge, but still in the picture: held.
  for (const double pan : {17.0, 15.0, 26.0, 43.0}) ASSERT_TRUE(at(pan, predicted)) << pan;
  EXPECT_FALSE(at(50.0, predicted)) << "turned out of the picture 167 ms after the last sighting";
  EXPECT_FALSE(at(20.0, predicted)) << "turning back is no sighting";
  EXPECT_TRUE(at(20.0, confident));
}

// A test card shows no scene: neither the angles and geometry it was stamped with nor the targets
// written for it, or kept from an earlier picture, go out with it; its payload says it is a card.
// Targets of before the card are not repeated after it; the next real picture's own go out.
TEST_F(KlvNode, ATestCardGoesOutWithItsTimeAndNameAndNoGeometryNorTargets) {
  start();
  Detector detector(ns_, "AlgoManager", "yolo", "u-yolo");
  const uint64_t real = picture(platformMetadata());
  detector.write(real, R"([{"x":10,"y":10,"w":5,"h":5,"tracker_id":4}])");
  ASSERT_EQ(targetIds(decoded(real)), (std::vector<int64_t>{4}));

  auto metadata = platformMetadata();
  vision::markTestCard(metadata);
  const uint64_t card = picture(metadata);
  detector.write(card, R"([{"x":1,"y":1,"w":2,"h":2,"tracker_id":9}])");
  const Decoded d = decoded(card);
  ASSERT_FALSE(d.empty()) << "not a valid packet";
  EXPECT_EQ(d.at("UNIX_TIMESTAMP").intValue(), 1704067200000000LL);
  EXPECT_EQ(d.count("PLATFORM_DESIGNATION"), 1u);
  EXPECT_EQ(d.count("IMAGE_SOURCE_SENSOR"), 1u);
  for (const char* absent :
       {"SENSOR_HORIZONTAL_FOV", "SENSOR_RELATIVE_AZIMUTH_ANGLE", "PLATFORM_HEADING_ANGLE",
        "SENSOR_LATITUDE", "FRAME_CENTER_LATITUDE", "SLANT_RANGE", "TARGET_LATITUDE",
        "CORNER_LAT_PT1_FULL", "GENERIC_FLAG_DATA01", "VMTI_LOCAL_SET"}) {
    EXPECT_EQ(d.count(absent), 0u) << absent;
  }
  const SwAny payload = stanagPayload(card);
  ASSERT_TRUE(payload.holds<SwJsonObject>());
  EXPECT_TRUE(payload.get<SwJsonObject>()["TEST_CARD"].boolValue());

  const uint64_t back = picture(platformMetadata());
  const Decoded after = decoded(back);
  EXPECT_TRUE(targetIds(after).empty()) << "no sticky target of before the card, none of the card";
  EXPECT_NEAR(after.at("SENSOR_RELATIVE_AZIMUTH_ANGLE").toDouble(), 20.0, 0.01);
  EXPECT_FALSE(stanagPayload(back).get<SwJsonObject>().contains("TEST_CARD"));
  const uint64_t next = picture(platformMetadata());
  detector.write(next, R"([{"x":10,"y":10,"w":5,"h":5,"tracker_id":5}])");
  EXPECT_EQ(targetIds(decoded(next)), (std::vector<int64_t>{5}));
}

struct Unconvertible {
  int value = 0;
};

TEST_F(KlvNode, APayloadThatCannotBeReadDropsOnlyItsPicture) {
  SwAny::registerMetaType<Unconvertible>();
  SwAny::registerConversion<Unconvertible, SwJsonObject>(
      [](const Unconvertible&) -> SwJsonObject { throw std::runtime_error("cannot convert"); });
  start();
  Detector peer(ns_, "RegistryBridge", "peer", "u-peer");
  const uint64_t bad = picture();
  peer.writeValue(bad, SwAny::from(Unconvertible{}));
  EXPECT_FALSE(send(bad, 300ms).has_value());
  EXPECT_FALSE(stanagPayload(bad).isValid());
  EXPECT_EQ(logs_.count("[StanagInterfaceNode] picture " + std::to_string(bad) +
                        " dropped: cannot convert"),
            1u);

  peer.write(bad + 1, R"([{"tracker_id":2}])");
  EXPECT_EQ(targetIds(decoded(bad + 1)), (std::vector<int64_t>{2}));
  // More failures within 2 s make no further line.
  for (uint64_t id = bad + 2; id < bad + 5; ++id) {
    peer.writeValue(id, SwAny::from(Unconvertible{}));
    EXPECT_FALSE(send(id, 100ms).has_value());
  }
  EXPECT_EQ(logs_.count("dropped: cannot convert"), 1u);
}

TEST_F(KlvNode, TopicSettingsAreCheckedAndABlankOutputSendsNothing) {
  start();
  const uint64_t first = picture();
  ASSERT_TRUE(send(first).has_value());

  const auto refused = setParameter(rclcpp::Parameter("id_topic_in", "bad topic"));
  EXPECT_FALSE(refused.successful);
  EXPECT_NE(refused.reason.find("invalid topic name 'bad topic'"), std::string::npos)
      << refused.reason;
  EXPECT_TRUE(send(picture()).has_value()) << "the working subscription stays";
  EXPECT_TRUE(setParameter(rclcpp::Parameter("id_topic_in", "image_metadata/image")).successful);
  EXPECT_TRUE(send(picture()).has_value()) << "the same name subscribes again";

  EXPECT_TRUE(setParameter(rclcpp::Parameter("metadatas_topic_out", " \t")).successful);
  EXPECT_EQ(logs_.count("'metadatas_topic_out' is empty: metadata publisher disabled"), 1u);
  Detector detector(ns_, "AlgoManager", "yolo", "u-yolo");
  const uint64_t silent = picture();
  detector.write(silent, R"([{"tracker_id":4}])");
  EXPECT_FALSE(send(silent, 200ms).has_value());
  EXPECT_FALSE(stanagPayload(silent).isValid());

  EXPECT_TRUE(setParameter(rclcpp::Parameter("metadatas_topic_out", "metadata/klv")).successful);
  const uint64_t again = picture();
  EXPECT_TRUE(send(again).has_value());
  EXPECT_TRUE(stanagPayload(again).isValid());
}

TEST_F(KlvNode, AnInvalidTopicAtStartStopsTheComponentWithTheSettingNamed) {
  try {
    start({"gimbal_command_topic_in:=a b"});
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("parameter 'gimbal_command_topic_in': invalid topic name"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
