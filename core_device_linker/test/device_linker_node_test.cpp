// DeviceLinkerNode in one process with a peer node on its topics: set-values to command blocs,
// received blocs to data changes and replies, decode errors, transmit batching, pending status
// expiry, and the settings that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_linker/device_linker_node.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using device_linker::msg::ProtocolPayload;
using device_linker::msg::ProtocolPayloadArray;
using Bytes = std::vector<uint8_t>;

namespace {

// Reaches into the node's state for the checks that have no topic of their own.
class ProbeNode : public DeviceLinkerNode {
 public:
  using DeviceLinkerNode::decodeErrorsPublisher_;
  using DeviceLinkerNode::DeviceLinkerNode;
  using DeviceLinkerNode::linker_;
  using DeviceLinkerNode::pendingStatusTimer_;
  using DeviceLinkerNode::protocolFiles_;
  using DeviceLinkerNode::streamMaxPeriodMs_;
  using DeviceLinkerNode::streamMinPeriodMs_;
  using DeviceLinkerNode::streamService_;
  using DeviceLinkerNode::topicRxBlocs_;
};

// Class 0x10 with command blocs, two of which hold a status reply (Optics, Lens) for 200 ms.
constexpr char kSmallDescription[] = R"({
  "protocol": { "classes": { "Mount": {
    "classCode": "0x10",
    "Commands": {
      "Mode": { "id": 1, "item": [ { "name": "MODE", "type": "UInt8" } ] },
      "Rate": { "id": 2, "item": [ { "name": "Azi", "type": "Int16" } ] },
      "Zoom": { "id": 3, "item": [ { "name": "ZoomTarget", "type": "UInt16" } ],
                "effects": { "trigger": { "mode": "Always" },
                             "pendingStatus": { "classCode": "0x10", "messageId": "0x82",
                                                "keys": "Zoom", "timeoutMs": 200 } } },
      "Focus": { "id": 4, "item": [ { "name": "FocusTarget", "type": "UInt8" } ],
                 "effects": { "trigger": { "mode": "Always" },
                              "pendingStatus": { "classCode": "0x10", "messageId": "0x83",
                                                 "keys": "Focus", "timeoutMs": 200 } } },
      "ReqCmd": { "id": "0x40" }
    },
    "Status": {
      "Optics": { "id": "0x82", "item": [ { "name": "Zoom", "type": "UInt16" } ] },
      "Lens": { "id": "0x83", "item": [ { "name": "Focus", "type": "UInt8" } ] }
    }
  } } }
})";

Bytes f32(float v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

DeviceMessage value(uint32_t cls, uint32_t id, const std::string& key, int64_t v) {
  DeviceMessage m;
  m.device_id = cls;
  m.message_id = id;
  m.key = key;
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}

DeviceMessage text(uint32_t cls, uint32_t id, const std::string& key, const std::string& v) {
  DeviceMessage m = value(cls, id, key, 0);
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  m.value.string_value = v;
  return m;
}

// What the peer heard, guarded for the checks made between spins.
struct Heard {
  std::mutex mutex;
  std::vector<ProtocolPayloadArray> tx;
  std::vector<DeviceMessageArray> changes;
  std::vector<Bytes> errors;
  std::vector<std::chrono::steady_clock::time_point> txTimes;
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace("device_linker_node_test_");
    dir_ = work_->path();
    const char* sample = std::getenv("PROTOCOL_SAMPLE");
    sample_ = sample ? sample : "deploy/config/SorvelProtocol.json";
    small_ = dir_ + "/small.json";
    std::ofstream(small_) << kSmallDescription;
    rclcpp::init(0, nullptr);
  }

  void TearDown() override {
    executor_.reset();
    peer_.reset();
    node_.reset();
    rclcpp::shutdown();
    work_.reset();
  }

  static rclcpp::NodeOptions options(const std::vector<rclcpp::Parameter>& overrides) {
    rclcpp::NodeOptions o;
    o.arguments({"--ros-args", "-r", "__ns:=/gimbal"});
    o.parameter_overrides(overrides);
    return o;
  }

  // The node under test, a peer on its five default topics, and one executor for both.
  void start(const std::string& protocol, std::vector<rclcpp::Parameter> overrides = {}) {
    overrides.emplace_back("protocol_files", std::vector<std::string>{protocol});
    node_ = std::make_shared<ProbeNode>(options(overrides));
    peer_ = std::make_shared<rclcpp::Node>("peer", "/gimbal");
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(1000)).reliable();
    rx_ = peer_->create_publisher<ProtocolPayloadArray>("network/receive_blocs", qos);
    set_ = peer_->create_publisher<DeviceMessageArray>("device_linker/set_values", qos);
    subscribeTx("network/send_blocs");
    changesSub_ = peer_->create_subscription<DeviceMessageArray>(
        "device_linker/data_changed_list", qos, [this](DeviceMessageArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(heard_.mutex);
          heard_.changes.push_back(*m);
        });
    errorsSub_ = peer_->create_subscription<std_msgs::msg::UInt8MultiArray>(
        "device_linker/decode_errors", qos,
        [this](std_msgs::msg::UInt8MultiArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(heard_.mutex);
          heard_.errors.push_back(m->data);
        });
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(node_->get_node_base_interface());
    executor_->add_node(peer_);
  }

  void subscribeTx(const std::string& topic) {
    txSub_ = peer_->create_subscription<ProtocolPayloadArray>(
        topic, rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(),
        [this](ProtocolPayloadArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(heard_.mutex);
          heard_.tx.push_back(*m);
          heard_.txTimes.push_back(std::chrono::steady_clock::now());
        });
  }

  bool spinUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(
        *executor_,
        [&] {
          std::lock_guard<std::mutex> lock(heard_.mutex);
          return done();
        },
        limit);
  }

  void spinFor(std::chrono::milliseconds span) {
    spinUntil([] { return false; }, span);
  }

  void receive(std::vector<Bytes> payloads, int64_t receivedNs = 0) {
    ProtocolPayloadArray batch;
    batch.received_ns = receivedNs;
    for (auto& p : payloads) {
      ProtocolPayload payload;
      payload.data = std::move(p);
      batch.payloads.push_back(std::move(payload));
    }
    rx_->publish(batch);
  }

  void setValues(std::vector<DeviceMessage> messages) {
    DeviceMessageArray batch;
    batch.messages = std::move(messages);
    set_->publish(batch);
  }

  // Every sent payload of a class and bloc, in order (the sample's periodic streams are noise).
  std::vector<Bytes> sent(uint8_t cls, uint8_t id) {
    std::vector<Bytes> out;
    for (const auto& array : heard_.tx) {
      for (const auto& p : array.payloads) {
        if (p.data.size() >= 2 && p.data[0] == cls && p.data[1] == id) out.push_back(p.data);
      }
    }
    return out;
  }

  rcl_interfaces::msg::SetParametersResult set(const rclcpp::Parameter& p) {
    return node_->set_parameters_atomically({p});
  }

  std::string dir_;
  std::optional<payload_test::ConfigWorkDir> work_;
  std::string sample_;
  std::string small_;
  std::shared_ptr<ProbeNode> node_;
  std::shared_ptr<rclcpp::Node> peer_;
  rclcpp::Publisher<ProtocolPayloadArray>::SharedPtr rx_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr set_;
  rclcpp::Subscription<ProtocolPayloadArray>::SharedPtr txSub_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr changesSub_;
  rclcpp::Subscription<std_msgs::msg::UInt8MultiArray>::SharedPtr errorsSub_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  Heard heard_;
};

TEST_F(NodeTest, SetValuesLeaveAsOneBatchOfCommandBlocs) {
  start(small_);
  setValues({value(0x10, 3, "ZoomTarget", 0x1234), value(0x10, 1, "MODE", 7),
             value(0x10, 2, "Azi", -2), value(0x10, 1, "NoSuchItem", 1)});
  ASSERT_TRUE(spinUntil([&] { return !heard_.tx.empty(); }));
  spinFor(50ms);
  ASSERT_EQ(heard_.tx.size(), 1u);
  // Ordered by class code, then bloc id, whatever the order of the batch.
  const std::vector<Bytes> expected = {
      {0x10, 0x01, 0x07}, {0x10, 0x02, 0xFE, 0xFF}, {0x10, 0x03, 0x34, 0x12}};
  std::vector<Bytes> got;
  for (const auto& p : heard_.tx[0].payloads) got.push_back(p.data);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(heard_.changes.empty());  // values set here are commands, not device changes

  // An empty batch is handed on and sends nothing.
  setValues({});
  spinFor(30ms);
  EXPECT_EQ(heard_.tx.size(), 1u);
}

TEST_F(NodeTest, ReceivedBlocsBecomeDataChangesDecodeErrorsAndReplies) {
  start(sample_);
  // Position status (0x00, 0x81): PanPos, TiltPos (Float32), Temperature (Int8), Health
  // (BitField16).
  const Bytes position = cat({{0x00, 0x81}, f32(12.5f), f32(-3.0f), {0xFC, 0x05, 0x2A}});
  receive({{}, {0x07}, position, {0x42, 0x07, 0x01, 0x02}}, 123'456'789);
  ASSERT_TRUE(spinUntil([&] { return !heard_.changes.empty() && heard_.errors.size() >= 2; }));
  spinFor(30ms);
  ASSERT_EQ(heard_.changes.size(), 1u);  // one message per received batch
  // The values keep the time the link read their blocs.
  EXPECT_EQ(heard_.changes[0].received_ns, 123'456'789);
  std::map<std::string, std::string> values;
  for (const auto& m : heard_.changes[0].messages) {
    EXPECT_EQ(m.device_id, 0x00u);
    EXPECT_EQ(m.message_id, 0x81u);
    EXPECT_EQ(m.value.type, rcl_interfaces::msg::ParameterType::PARAMETER_STRING);
    values[m.key] = m.value.string_value;
  }
  EXPECT_EQ(values["PanPos"], "12.5");
  EXPECT_EQ(values["TiltPos"], "-3");
  EXPECT_EQ(values["Temperature"], "-4");
  EXPECT_EQ(values["Health.Imu"], "1");
  EXPECT_EQ(values["Health.ErrorCode"], "42");
  // The zero-byte payload gives nothing, the one-byte payload goes out as is, the unknown bloc
  // with its byte count in front.
  ASSERT_EQ(heard_.errors.size(), 2u);
  EXPECT_EQ(heard_.errors[0], Bytes({0x07}));
  EXPECT_EQ(heard_.errors[1], Bytes({4, 0x42, 0x07, 0x01, 0x02}));

  // And back: a request for the Position bloc is answered from the cached values.
  const size_t before = sent(0x00, 0x81).size();
  receive({{0x00, 0x40, 0x81}});
  ASSERT_TRUE(spinUntil([&] { return sent(0x00, 0x81).size() > before; }));
  EXPECT_EQ(sent(0x00, 0x81).back(), position);

  // A batch with nothing decodable publishes no data change.
  const size_t changes = heard_.changes.size();
  receive({});
  receive({{0x42, 0x01}});
  ASSERT_TRUE(spinUntil([&] { return heard_.errors.size() == 3u; }));
  spinFor(30ms);
  EXPECT_EQ(heard_.changes.size(), changes);
}

TEST_F(NodeTest, PendingStatusReplyIsReleasedAfterItsTimeout) {
  start(small_);
  // Its timeout is watched only while a reply waits: an idle linker does not wake for it.
  EXPECT_TRUE(node_->pendingStatusTimer_->is_canceled());
  // The Zoom command holds the Optics reply until the device reports Zoom, or for 200 ms.
  receive({{0x10, 0x03, 0x10, 0x00}});
  ASSERT_TRUE(spinUntil([&] { return !heard_.changes.empty(); }));
  const auto requested = std::chrono::steady_clock::now();
  receive({{0x10, 0x40, 0x82}});
  ASSERT_TRUE(spinUntil([&] { return !sent(0x10, 0x82).empty(); }));
  std::chrono::steady_clock::time_point arrived;
  {
    std::lock_guard<std::mutex> lock(heard_.mutex);
    arrived = heard_.txTimes.back();
  }
  EXPECT_GE(arrived - requested, 150ms);
  EXPECT_EQ(sent(0x10, 0x82).front(), Bytes({0x10, 0x82, 0x00, 0x00}));
  EXPECT_TRUE(spinUntil([&] { return node_->pendingStatusTimer_->is_canceled(); }));

  // Without a pending command the reply goes out with the next flush.
  const auto again = std::chrono::steady_clock::now();
  receive({{0x10, 0x40, 0x82}});
  ASSERT_TRUE(spinUntil([&] { return sent(0x10, 0x82).size() == 2u; }));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 150ms);
}

TEST_F(NodeTest, ReleasedRepliesAreLoggedOnlyInDebug) {
  start(small_, {rclcpp::Parameter("private_debug_mode", true)});
  payload_test::LogRecorder capture("debug_logger");
  const std::string released =
      "Released 2 pending status request(s) after timeout using current cache";
  // The holds run on a hand-moved clock (read on this thread only: it also spins the executor),
  // so both replies expire in the same timer tick.
  const auto base = DeviceLinker::Clock::now();
  auto offset = std::chrono::milliseconds(0);
  node_->linker_.setClock([&] { return base + offset; });
  // Both commands hold their status reply until the clock passes their 200 ms.
  const auto holdAndRelease = [&](size_t round) {
    receive({{0x10, 0x03, 0x10, 0x00}, {0x10, 0x04, 0x01}});
    receive({{0x10, 0x40, 0x82, 0x83}});
    spinFor(120ms);
    EXPECT_EQ(sent(0x10, 0x82).size(), round - 1);  // held
    offset += 1s;
    ASSERT_TRUE(spinUntil(
        [&] { return sent(0x10, 0x82).size() == round && sent(0x10, 0x83).size() == round; }));
    spinFor(60ms);
  };
  spinFor(120ms);
  EXPECT_TRUE(capture.lines().empty());  // nothing released, nothing said

  holdAndRelease(1);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], released);

  ASSERT_TRUE(set(rclcpp::Parameter("private_debug_mode", false)).successful);
  ASSERT_TRUE(set(rclcpp::Parameter("private_debug_verbeux_mode", true)).successful);
  holdAndRelease(2);
  lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("device_linker_node.cpp:"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - released.size() - 3), " - " + released);

  ASSERT_TRUE(set(rclcpp::Parameter("private_debug_verbeux_mode", false)).successful);
  holdAndRelease(3);  // still sent, no longer logged
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST_F(NodeTest, BlocsQueuedFromAnotherThreadAreAllSent) {
  start(small_);
  constexpr int kReplies = 300;
  std::atomic<bool> go{false};
  std::thread producer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kReplies; ++i) {
      node_->linker_.queueReplyBlocForced(0x10, 0x82);
      if (i % 16 == 0) std::this_thread::sleep_for(200us);
    }
  });
  go = true;
  const bool all =
      spinUntil([&] { return sent(0x10, 0x82).size() == static_cast<size_t>(kReplies); });
  producer.join();
  EXPECT_TRUE(all) << sent(0x10, 0x82).size();
  spinFor(20ms);
  EXPECT_EQ(sent(0x10, 0x82).size(), static_cast<size_t>(kReplies));
  EXPECT_EQ(node_->linker_.pendingTxCount(), 0u);
  // Batched: far fewer messages than blocs.
  EXPECT_LT(heard_.tx.size(), static_cast<size_t>(kReplies));
}

TEST_F(NodeTest, EmptyOrInvalidTopicNamesAreRefusedBeforeTheyAreStored) {
  // At start: a mandatory name left empty by a configuration stops the node with its name.
  for (const char* name :
       {"topic_rx_blocs", "topic_tx_blocs", "topic_set_values", "topic_data_changed_list"}) {
    try {
      ProbeNode bad(options({rclcpp::Parameter("protocol_files", std::vector<std::string>{small_}),
                             rclcpp::Parameter(name, std::string())}));
      ADD_FAILURE() << name << " accepted empty";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("parameter '") + name + "' must not be empty");
    }
  }

  start(small_);
  const std::string userFile = dir_ + "/systemConfig/user/gimbal_device_linker_node.json";
  for (const std::string& bad : {std::string(), std::string("no spaces allowed")}) {
    const auto result = set(rclcpp::Parameter("topic_rx_blocs", bad));
    EXPECT_FALSE(result.successful) << bad;
    EXPECT_NE(result.reason.find("topic_rx_blocs"), std::string::npos) << result.reason;
    EXPECT_EQ(node_->topicRxBlocs_, "network/receive_blocs");
    EXPECT_EQ(node_->get_parameter("topic_rx_blocs").as_string(), "network/receive_blocs");
  }
  std::ifstream user(userFile);
  std::stringstream userText;
  userText << user.rdbuf();
  EXPECT_EQ(userText.str().find("topic_rx_blocs"), std::string::npos) << userText.str();
  // The subscription still works on the old name.
  receive({{0x10, 0x82, 0x05, 0x00}});
  EXPECT_TRUE(spinUntil([&] { return !heard_.changes.empty(); }));

  // The decode-errors name may be empty: errors stop silently, and come back with a name.
  ASSERT_TRUE(set(rclcpp::Parameter("topic_decode_errors", std::string())).successful);
  EXPECT_FALSE(node_->decodeErrorsPublisher_);
  receive({{0x42, 0x01}});
  spinFor(50ms);
  EXPECT_TRUE(heard_.errors.empty());
  ASSERT_TRUE(
      set(rclcpp::Parameter("topic_decode_errors", std::string("device_linker/decode_errors")))
          .successful);
  receive({{0x42, 0x01}});
  EXPECT_TRUE(spinUntil([&] { return heard_.errors.size() == 1u; }));
}

TEST_F(NodeTest, PublishingTopicChangeMovesTheSendBlocs) {
  start(small_);
  ASSERT_TRUE(set(rclcpp::Parameter("topic_tx_blocs", std::string("serial/out"))).successful);
  subscribeTx("serial/out");
  setValues({value(0x10, 1, "MODE", 3)});
  ASSERT_TRUE(spinUntil([&] { return !heard_.tx.empty(); }));
  EXPECT_EQ(heard_.tx[0].payloads.at(0).data, Bytes({0x10, 0x01, 0x03}));
}

// One request moving the send topic and loading a description that does not exist is refused
// whole: the command blocs stay on the old topic.
TEST_F(NodeTest, RefusedRequestLeavesTheSendBlocsOnTheOldTopic) {
  start(small_);
  std::atomic<int> onNewTopic{0};
  auto newTopic = peer_->create_subscription<ProtocolPayloadArray>(
      "serial/out", rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(),
      [&](ProtocolPayloadArray::ConstSharedPtr) { ++onNewTopic; });
  const auto result = node_->set_parameters_atomically(
      {rclcpp::Parameter("topic_tx_blocs", std::string("serial/out")),
       rclcpp::Parameter("protocol_files", std::vector<std::string>{dir_ + "/missing.json"})});
  EXPECT_FALSE(result.successful);
  EXPECT_EQ(node_->get_parameter("topic_tx_blocs").as_string(), "network/send_blocs");
  setValues({value(0x10, 1, "MODE", 3)});
  ASSERT_TRUE(spinUntil([&] { return !heard_.tx.empty(); }));
  EXPECT_EQ(heard_.tx[0].payloads.at(0).data, Bytes({0x10, 0x01, 0x03}));
  spinFor(50ms);
  EXPECT_EQ(onNewTopic.load(), 0);
}

TEST_F(NodeTest, FailedProtocolReloadIsRefusedAndKeepsTheWorkingDescription) {
  start(small_);
  for (const auto& files : {std::vector<std::string>{dir_ + "/missing.json"},
                            std::vector<std::string>{}, std::vector<std::string>{small_, ""}}) {
    const auto result = set(rclcpp::Parameter("protocol_files", files));
    EXPECT_FALSE(result.successful);
    EXPECT_EQ(node_->protocolFiles_, std::vector<std::string>{small_});
    EXPECT_EQ(node_->get_parameter("protocol_files").as_string_array(),
              std::vector<std::string>{small_});
  }
  setValues({value(0x10, 1, "MODE", 9)});
  ASSERT_TRUE(spinUntil([&] { return !heard_.tx.empty(); }));
  EXPECT_EQ(heard_.tx[0].payloads.at(0).data, Bytes({0x10, 0x01, 0x09}));

  // A good reload is taken: the sample's classes now encode.
  ASSERT_TRUE(
      set(rclcpp::Parameter("protocol_files", std::vector<std::string>{sample_})).successful);
  setValues({text(0x00, 0x00, "AGT_STATE", "ON"), value(0x00, 0x00, "MODE", 1)});
  ASSERT_TRUE(spinUntil([&] { return !sent(0x00, 0x00).empty(); }));
  EXPECT_EQ(sent(0x00, 0x00).front(), Bytes({0x00, 0x00, 0x01, 'O', 'N', 0x00}));
}

TEST_F(NodeTest, UnloadableProtocolAtStartLeavesARunningNode) {
  start(dir_ + "/missing.json");
  receive({{0x10, 0x82, 0x05, 0x00}});
  ASSERT_TRUE(spinUntil([&] { return !heard_.errors.empty(); }));
  EXPECT_TRUE(heard_.changes.empty());
  ASSERT_TRUE(
      set(rclcpp::Parameter("protocol_files", std::vector<std::string>{small_})).successful);
  receive({{0x10, 0x82, 0x05, 0x00}});
  EXPECT_TRUE(spinUntil([&] { return !heard_.changes.empty(); }));
}

// A protocol file damaged while the node was down (an upload cut short) is set aside at the
// next start, with a line naming both files, and the copy kept by the last good load runs;
// without a usable copy the node runs without a protocol, as before, and the copy is left as it
// was.
TEST_F(NodeTest, ADamagedProtocolFileIsSetAsideAndItsLastGoodCopyRuns) {
  const std::string copy = small_ + ".last-good";
  const auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto aside = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("small.json.corrupt-", 0) == 0) names.push_back(entry.path().string());
    }
    return names;
  };
  const auto restart = [this] {
    executor_.reset();
    peer_.reset();
    node_.reset();
    start(small_);
  };
  const auto encodes = [this] {
    heard_.tx.clear();
    setValues({value(0x10, 1, "MODE", 9)});
    return spinUntil([&] { return !heard_.tx.empty(); }) &&
           heard_.tx[0].payloads.at(0).data == Bytes({0x10, 0x01, 0x09});
  };
  start(small_);
  ASSERT_EQ(text(copy), kSmallDescription) << "no copy kept by a good load";

  const std::string good = text(small_);
  const std::string cut = good.substr(0, good.size() / 2);
  std::ofstream(small_) << cut;
  {
    payload_test::LogRecorder log;
    restart();
    EXPECT_TRUE(log.has("Protocol file " + small_ + " cannot be used (")) << log.all();
    EXPECT_TRUE(log.has("put back from its last good copy " + copy)) << log.all();
    EXPECT_FALSE(log.has("Cannot parse protocol_files")) << log.all();
  }
  EXPECT_EQ(text(small_), good);
  ASSERT_EQ(aside().size(), 1u);
  EXPECT_EQ(text(aside().front()), cut);
  EXPECT_TRUE(encodes());

  // A missing file is put back too (nothing to set aside).
  std::filesystem::remove(small_);
  restart();
  EXPECT_EQ(text(small_), good);
  EXPECT_EQ(aside().size(), 1u);
  EXPECT_TRUE(encodes());

  // Both damaged: no protocol, and the bad copy is not replaced by itself.
  std::ofstream(small_) << cut;
  std::ofstream(copy) << "{";
  {
    payload_test::LogRecorder log;
    restart();
    EXPECT_TRUE(log.has("No usable last good copy of " + small_)) << log.all();
    EXPECT_TRUE(log.has("Cannot parse protocol_files")) << log.all();
  }
  EXPECT_EQ(text(copy), "{");
  EXPECT_EQ(aside().size(), 2u);
  receive({{0x10, 0x82, 0x05, 0x00}});
  EXPECT_TRUE(spinUntil([&] { return !heard_.errors.empty(); })) << "a node without a protocol";
}

TEST_F(NodeTest, StreamPeriodBoundsAreClampedAndOrdered) {
  start(small_);
  struct Case {
    const char* name;
    int64_t value;
    int min;
    int max;
  };
  const Case cases[] = {
      {"stream_service_min_period_ms", 70000, 65535, 65535},
      {"stream_service_min_period_ms", -5, 0, 65535},
      {"stream_service_max_period_ms", 1000, 0, 1000},
      {"stream_service_min_period_ms", 50, 50, 1000},
      {"stream_service_max_period_ms", 10, 50, 50},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set(rclcpp::Parameter(c.name, c.value)).successful) << c.name << " " << c.value;
    EXPECT_EQ(node_->streamMinPeriodMs_, c.min) << c.name << " " << c.value;
    EXPECT_EQ(node_->streamMaxPeriodMs_, c.max) << c.name << " " << c.value;
    EXPECT_EQ(node_->streamService_->minPeriodMs(), c.min);
    EXPECT_EQ(node_->streamService_->maxPeriodMs(), c.max);
  }
}

TEST_F(NodeTest, StartupPeriodBoundsOutsideTheRangeDoNotWrap) {
  start(small_, {rclcpp::Parameter("stream_service_min_period_ms", 70000),
                 rclcpp::Parameter("stream_service_max_period_ms", 100)});
  EXPECT_EQ(node_->streamService_->minPeriodMs(), 65535);
  EXPECT_EQ(node_->streamService_->maxPeriodMs(), 65535);
}

TEST_F(NodeTest, StatusStreamsRunOnTheNodesTimers) {
  start(sample_);
  // Position (0x00, 0x81) is a periodic stream of 100 ms in the sample description.
  ASSERT_TRUE(spinUntil([&] { return sent(0x00, 0x81).size() >= 3u; }));
  // The far end asks for the Counters status (0x00, 0x85) every 50 ms, and stops it.
  receive({{0x81, 0x00, 0x00, 0x85, 50, 0, 0}});
  ASSERT_TRUE(spinUntil([&] { return sent(0x00, 0x85).size() >= 3u; }));
  receive({{0x81, 0x01, 0x00, 0x85}});
  spinFor(100ms);
  const size_t stopped = sent(0x00, 0x85).size();
  spinFor(200ms);
  EXPECT_EQ(sent(0x00, 0x85).size(), stopped);
}

}  // namespace
