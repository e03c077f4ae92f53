// DeviceLinkerLegacyNode in one process with the deployed protocol description and a peer node
// that plays the legacy station (blocs in and out) and the data source (set-values in, REQID
// requests out): cached and forwarded REQCMD answers, short payloads, periodic output, settings,
// and REQCMDs racing topic changes on a multi-threaded executor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_linker_legacy/device_linker_legacy_node.hpp"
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
using Clock = std::chrono::steady_clock;

namespace {

// Reaches the rules' state for the checks that have no topic of their own.
class LegacyNode : public device_linker_legacy::DeviceLinkerLegacyNode {
 public:
  using DeviceLinkerLegacyNode::core_;
  using DeviceLinkerLegacyNode::DeviceLinkerLegacyNode;
};

// Blocs of the deployed description (class 0x00) used here: Identity (0x83) and Counters (0x85)
// are status blocs without a stream of their own, so every one sent is a reply.
constexpr uint8_t kIdentity = 0x83;
constexpr uint8_t kCounters = 0x85;
// A request bloc is the class byte 0x00, this id, then one byte per bloc asked for: {0x00, 0x40,
// 0x83} polls Identity alone.
constexpr uint8_t kReqCmd = 0x40;
constexpr uint8_t kAutoOutput = 0x3F;

// The type field tells a reader which member of the value counts, so it has to be set together
// with string_value.
DeviceMessage text(uint32_t cls, uint32_t id, const std::string& key, const std::string& v) {
  DeviceMessage m;
  m.device_id = cls;
  m.message_id = id;
  m.key = key;
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  m.value.string_value = v;
  return m;
}

// Builds on text() for the addressing, then overwrites the type; string_value stays empty and the
// number travels in integer_value.
DeviceMessage integer(uint32_t cls, uint32_t id, const std::string& key, int64_t v) {
  DeviceMessage m = text(cls, id, key, "");
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}

// The target class and id sit at bytes 2 and 3 and the period fills bytes 4 to 7 as a raw float in
// the host's byte order. On a little-endian machine 0.05f ends the bloc with CD CC 4C 3D. A period
// of 0 stops the output.
Bytes autoOutputBloc(uint8_t cls, uint8_t id, float seconds) {
  Bytes b = {0x00, kAutoOutput, cls, id, 0, 0, 0, 0};
  std::memcpy(b.data() + 4, &seconds, 4);
  return b;
}

// Compares uint8_t with char, so keep needles to ASCII: where char is signed, a needle byte of
// 0x80 or more turns negative and can't match. It is a substring test, so "SN-1" is also found in
// "SN-12".
bool contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The time is taken in the peer's callback on the steady clock, so differences between two entries
// measure the spacing of replies as heard, unaffected by changes to the system clock.
struct Sent {
  Bytes bloc;
  Clock::time_point at;
};

// A test calls start(), picks an executor, publishes through receive() or setValues(), and spins
// until the peer's subscriptions have recorded what it waits for. The choice of executor is left
// to the test because the racing test needs several threads.
class LegacyNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace("device_linker_legacy_test_");
    dir_ = work_->path();
    const char* sample = std::getenv("PROTOCOL_SAMPLE");
    // The fallback is a relative path, so without PROTOCOL_SAMPLE the description is found only
    // when the test runs from a directory that contains deploy/.
    sample_ = sample ? sample : "deploy/config/SorvelProtocol.json";
    rclcpp::init(0, nullptr);
  }

  // Takes things down in the reverse of their set-up: the executor before the nodes added to it,
  // and the nodes before the context is shut down. Resetting an empty pointer does nothing, so a
  // test that never called start() ends here without trouble.
  void TearDown() override {
    executor_.reset();
    peer_.reset();
    node_.reset();
    rclcpp::shutdown();
    work_.reset();
  }

  rclcpp::NodeOptions options(std::vector<rclcpp::Parameter> overrides) const {
    // Added to every node built here, whatever else a test overrides. The overrides come in by
    // value, so the caller's list isn't changed.
    overrides.emplace_back("protocol_files", std::vector<std::string>{sample_});
    rclcpp::NodeOptions o;
    // Puts the node in the same namespace as the peer. Both use relative topic names, which meet
    // only if the namespaces are equal.
    o.arguments({"--ros-args", "-r", "__ns:=/controlStationLegacy"});
    o.parameter_overrides(overrides);
    return o;
  }

  void start(std::vector<rclcpp::Parameter> overrides = {}) {
    node_ = std::make_shared<LegacyNode>(options(std::move(overrides)));
    peer_ = std::make_shared<rclcpp::Node>("station", "/controlStationLegacy");
    // Reliable with a deep queue, because tests count messages: the racing test alone sends 300
    // requests, and a dropped one would look like a node that failed to answer.
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(1000)).reliable();
    rx_ = peer_->create_publisher<ProtocolPayloadArray>("network/receive_blocs", qos);
    set_ = peer_->create_publisher<DeviceMessageArray>("device_linker/set_values", qos);
    txSub_ = peer_->create_subscription<ProtocolPayloadArray>(
        "network/send_blocs", qos, [this](ProtocolPayloadArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(mutex_);
          // A batch is flattened to one entry per payload, all stamped on arrival, so tests count
          // blocs and not messages.
          for (const auto& p : m->payloads) sent_.push_back(Sent{p.data, Clock::now()});
        });
    changesSub_ = peer_->create_subscription<DeviceMessageArray>(
        "device_linker/data_changed_list", qos, [this](DeviceMessageArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& msg : m->messages) changes_.push_back(msg);
        });
    errorsSub_ = peer_->create_subscription<std_msgs::msg::UInt8MultiArray>(
        "device_linker/decode_errors", qos,
        [this](std_msgs::msg::UInt8MultiArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(m->data);
        });
    subscribeReqid("device_linker/reqid_set_values", reqidSub_);
  }

  // The topic name is captured by value and stored with each message, which lets a test tell where
  // a request came out. The subscription lasts only as long as the pointer passed as sub, so the
  // caller must keep it.
  void subscribeReqid(const std::string& topic,
                      rclcpp::Subscription<DeviceMessageArray>::SharedPtr& sub) {
    sub = peer_->create_subscription<DeviceMessageArray>(
        topic, rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(),
        [this, topic](DeviceMessageArray::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& msg : m->messages) reqids_.emplace_back(topic, msg);
        });
  }

  // Call after start(), which creates both nodes. With everything on the test's own thread, the
  // peer's callbacks run only inside spinUntil() and spinFor(); a test that doesn't spin hears
  // nothing.
  void useSingleThreadedExecutor() {
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(node_->get_node_base_interface());
    executor_->add_node(peer_);
  }

  // The condition runs with mutex_ held, so it may read the recorded lists directly but must not
  // lock again: use sentOf() in it, not sentCount(). For the same reason the caller must not hold
  // mutex_ when calling this. Returns false if the limit passes first.
  bool spinUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(
        *executor_,
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return done();
        },
        limit);
  }
  void spinFor(std::chrono::milliseconds span) {
    // The condition is never met, so this spins for the whole span. Tests use it before checking
    // that something did not happen, to give an unwanted message time to arrive.
    spinUntil([] { return false; }, span);
  }

  // All payloads go out in one message, which is how the tests put good and bad blocs in the same
  // batch. An empty vector is kept as an empty payload.
  void receive(std::vector<Bytes> payloads) {
    ProtocolPayloadArray batch;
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
  // Sends the three values as one batch, so the node gets them in a single message; only the
  // serial varies, as the mark that tests look for in the reply.
  void setIdentity(const std::string& serial) {
    setValues({text(0x00, kIdentity, "Serial", serial), text(0x00, kIdentity, "Firmware", "4.2"),
               integer(0x00, kIdentity, "Uptime", 77)});
  }

  // Replies of one bloc heard so far (call with mutex_ held, as spinUntil's condition is).
  std::vector<Sent> sentOf(uint8_t id) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.bloc.size() >= 2 && s.bloc[0] == 0x00 && s.bloc[1] == id) out.push_back(s);
    }
    return out;
  }
  // Takes the lock itself, so it is for use between spins. Calling it with mutex_ held would lock
  // the same non-recursive mutex twice.
  size_t sentCount(uint8_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentOf(id).size();
  }

  std::string dir_;
  std::optional<payload_test::ConfigWorkDir> work_;
  std::string sample_;
  std::shared_ptr<LegacyNode> node_;
  std::shared_ptr<rclcpp::Node> peer_;
  std::unique_ptr<rclcpp::Executor> executor_;
  rclcpp::Publisher<ProtocolPayloadArray>::SharedPtr rx_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr set_;
  rclcpp::Subscription<ProtocolPayloadArray>::SharedPtr txSub_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr changesSub_;
  rclcpp::Subscription<std_msgs::msg::UInt8MultiArray>::SharedPtr errorsSub_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr reqidSub_;
  // Guards the four lists below, which the peer's callbacks fill, on other threads in the racing
  // test.
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<DeviceMessage> changes_;
  std::vector<Bytes> errors_;
  // Each request is paired with the topic it was heard on; the text is the relative name given to
  // subscribeReqid(), not the resolved one.
  std::vector<std::pair<std::string, DeviceMessage>> reqids_;
};

TEST_F(LegacyNodeTest, FreshBlocIsAnsweredFromTheCacheAtOnce) {
  start();
  useSingleThreadedExecutor();
  setIdentity("SN-1");
  // Wait until the values are in the cache before polling. A request that overtook them would find
  // the bloc stale and be forwarded instead.
  ASSERT_TRUE(spinUntil([&] { return node_->core_.entry(0x00, kIdentity).has_value(); }));
  spinFor(20ms);
  ASSERT_EQ(sentCount(kIdentity), 0u);  // values alone send nothing to the station
  receive({{0x00, kReqCmd, kIdentity}});
  ASSERT_TRUE(spinUntil([&] { return !sentOf(kIdentity).empty(); }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(contains(sentOf(kIdentity)[0].bloc, "SN-1"));
  // The data source was not asked: a fresh bloc is answered without a REQID request.
  EXPECT_TRUE(reqids_.empty());
}

TEST_F(LegacyNodeTest, StaleBlocIsAskedForAndAnsweredAfterItsValues) {
  start();
  useSingleThreadedExecutor();
  // Nothing known of Identity or Counters yet; 0x90 is not in the description.
  receive({{0x00, kReqCmd, kIdentity, 0x90, kCounters, 0x00, 0x81}});
  ASSERT_TRUE(spinUntil([&] { return !reqids_.empty(); }));
  {
    // The lock is confined to this block because the spin that follows needs mutex_ for its
    // condition and for the callbacks.
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(reqids_.size(), 1u);
    const DeviceMessage& m = reqids_[0].second;
    EXPECT_EQ(m.device_id, 0u);
    EXPECT_EQ(m.message_id, 0x40u);
    EXPECT_EQ(m.key, "REQID");
    EXPECT_EQ(m.value.type, rcl_interfaces::msg::ParameterType::PARAMETER_STRING);
    EXPECT_EQ(m.value.string_value, "8385");  // in request order, up to the zero
    EXPECT_TRUE(sentOf(kIdentity).empty());
  }
  // The base reports the unknown id as it always did.
  ASSERT_TRUE(spinUntil([&] { return !errors_.empty(); }));

  setIdentity("SN-2");
  ASSERT_TRUE(spinUntil([&] { return !sentOf(kIdentity).empty(); }));
  // Leaves time for a second reply, so that the count of exactly one below means something.
  spinFor(20ms);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(sentOf(kIdentity).size(), 1u);
  EXPECT_TRUE(contains(sentOf(kIdentity)[0].bloc, "SN-2"));
  EXPECT_TRUE(sentOf(kCounters).empty());  // still owed: its values have not come
}

TEST_F(LegacyNodeTest, ShortPayloadsAreReportedAndTheRestOfTheBatchDecoded) {
  start();
  useSingleThreadedExecutor();
  // Position: PanPos 12.5, TiltPos -3, Temperature 20, Health 0.
  const Bytes position = {0x00, 0x81, 0x00, 0x00, 0x48, 0x41, 0x00,
                          0x00, 0x40, 0xC0, 20,   0x00, 0x00};
  // The two bad payloads come first on purpose: Position is decoded only if neither of them ends
  // the handling of the batch.
  receive({{0x42}, {}, position});
  ASSERT_TRUE(spinUntil([&] { return !errors_.empty() && !changes_.empty(); }));
  spinFor(20ms);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(errors_.size(), 1u);  // the empty payload is only logged
  // The error topic carries the rejected bytes unchanged.
  EXPECT_EQ(errors_[0], Bytes({0x42}));
  // Changes come out with PanPos first. Its bytes 00 00 48 41 are the little-endian float
  // 0x41480000, which is 12.5.
  EXPECT_EQ(changes_[0].key, "PanPos");
  EXPECT_EQ(changes_[0].value.string_value, "12.5");
  EXPECT_EQ(node_->core_.entry(0x00, 0x81)->status, device_linker_legacy::Status::UPDATED);
}

TEST_F(LegacyNodeTest, DebugLinesFollowTheDebugSwitches) {
  start();
  useSingleThreadedExecutor();
  payload_test::LogRecorder debug("debug_logger");
  const Bytes position = {0x00, 0x81, 0x00, 0x00, 0x48, 0x41, 0x00,
                          0x00, 0x40, 0xC0, 20,   0x00, 0x00};
  receive({{0x42}, position});
  ASSERT_TRUE(spinUntil([&] { return !changes_.empty(); }));
  // The batch held a payload that fails and one that decodes, so both paths ran with the switches
  // off and neither wrote a debug line.
  EXPECT_TRUE(debug.lines().empty());

  ASSERT_TRUE(node_->set_parameter(rclcpp::Parameter("private_debug_mode", true)).successful);
  receive({{0x42}, position, {0x00, kReqCmd, 0x90}});
  ASSERT_TRUE(spinUntil([&] { return debug.hasLineStarting("-----> TOPIC: "); }));
  // The log mixes bases: the blocs are in hex and the ids in decimal. Temperature 20 shows as 14
  // in the dump, 0x90 as id=144 and 0x81 as msg=129.
  for (const char* line :
       {"[DeviceLinkerLegacy] raw bloc decode failed",
        "Bloc data (hex): [00 81 00 00 48 41 00 00 40 C0 14 00 00]", "Bloc data (hex): [00 40 90]",
        "REQCMD: dropping unknown requested block class=0 id=144",
        "Decoded 1 change(s): [device=0 msg=129 PanPos=12.5, TiltPos=-3, Temperature=20, Health=0",
        "----->Before publish", "-----> TOPIC: device_linker/data_changed_list"}) {
    EXPECT_TRUE(debug.hasLineStarting(line)) << line;
  }
  const auto lines = debug.lines();
  const auto batch = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("********************** publish batch data: ", 0) == 0;
  });
  ASSERT_NE(batch, lines.end());

  ASSERT_TRUE(
      node_->set_parameter(rclcpp::Parameter("private_debug_verbeux_mode", true)).successful);
  receive({{0x42}});
  ASSERT_TRUE(spinUntil([&] { return debug.hasLineStarting("device_linker_legacy_node.cpp:"); }));
  // The size of the earlier snapshot is the index of the first line recorded after it, so this
  // looks at the first line written since then and not at an older one.
  const std::string verbose = debug.lines()[lines.size()];
  EXPECT_EQ(verbose.rfind("device_linker_legacy_node.cpp:", 0), 0u) << verbose;
  EXPECT_NE(verbose.find(" - [DeviceLinkerLegacy] raw bloc decode failed"), std::string::npos)
      << verbose;
}

TEST_F(LegacyNodeTest, AutoOutputRepliesAtTheRequestedPeriod) {
  start();
  useSingleThreadedExecutor();
  setValues({integer(0x00, kCounters, "Frames", 9)});
  receive({autoOutputBloc(0x00, kCounters, 0.05f)});
  // The command is published like any received value.
  ASSERT_TRUE(spinUntil([&] {
    // The command bloc itself is decoded and its fields published, so a change with id 0x3F and
    // key REQ shows that the command arrived.
    for (const auto& c : changes_) {
      if (c.message_id == kAutoOutput && c.key == "REQ") return true;
    }
    return false;
  }));
  ASSERT_TRUE(spinUntil([&] { return sentOf(kCounters).size() >= 6; }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Six replies have five gaps, 250 ms at a period of 50 ms. Allowing one period for a late
    // first reply leaves the 200 ms required below.
    const auto replies = sentOf(kCounters);
    // Replies keep to the period's grid and a late tick never sends twice, so six replies span
    // at least five periods, less the lateness of the first (up to a period on a loaded
    // machine); a catch-up would send the missed ticks back to back.
    EXPECT_GE(replies[5].at - replies[0].at, 4 * 50ms);
  }
  receive({autoOutputBloc(0x00, kCounters, 0.0f)});
  ASSERT_TRUE(spinUntil([&] { return node_->core_.autoOutputCount() == 0; }));
  spinFor(10ms);  // a reply already queued may still leave
  const size_t stopped = sentCount(kCounters);
  // Four periods of silence: an output still running would add about four replies here.
  spinFor(200ms);
  EXPECT_EQ(sentCount(kCounters), stopped);
}

TEST_F(LegacyNodeTest, SettingsReachTheRulesClamped) {
  // One value out of range and one in range, given as start-up overrides: -7 becomes 0 while 12 is
  // kept.
  start({rclcpp::Parameter("fresh_data_ttl_ms", -7),
         rclcpp::Parameter("pending_flush_delay_ms", 12)});
  useSingleThreadedExecutor();
  auto& core = node_->core_;
  EXPECT_EQ(core.freshDataTtlMs(), 0);  // from the start-up value as from a change
  EXPECT_EQ(core.pendingFlushDelayMs(), 12);
  const struct {
    const char* name;
    int value;
    // A function and not a value, because the setting has to be read after the parameter has
    // changed, not when the table is built.
    std::function<int()> applied;
    int expected;
  } cases[] = {
      {"rate_window_size", 0, [&] { return core.rateWindowSize(); }, 1},
      {"pending_flush_delay_ms", -1, [&] { return core.pendingFlushDelayMs(); }, 0},
      {"fresh_data_ttl_ms", 250, [&] { return core.freshDataTtlMs(); }, 250},
      {"manual_to_auto_unsolicited_threshold", -3, [&] { return core.manualToAutoThreshold(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An out-of-range value is accepted and clamped, not refused. There is no spin before the next
    // check, so the new setting must be in force by the time set_parameter returns.
    EXPECT_TRUE(node_->set_parameter(rclcpp::Parameter(c.name, c.value)).successful);
    EXPECT_EQ(c.applied(), c.expected);
  }
  // Command ids pass once allowed: the SetZoom command bloc 0x03 is asked for.
  EXPECT_TRUE(
      node_->set_parameter(rclcpp::Parameter("reqid_allow_non_status_ids", true)).successful);
  // With the terminator on, the 0x00 that comes first in the next request would end the list
  // before 0x03 was reached. With it off, 0x00 counts as an id like the other, hence "0003".
  EXPECT_TRUE(node_->set_parameter(rclcpp::Parameter("reqcmd_zero_terminator", false)).successful);
  receive({{0x00, kReqCmd, 0x00, 0x03}});
  ASSERT_TRUE(spinUntil([&] { return !reqids_.empty(); }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(reqids_[0].second.value.string_value, "0003");
}

TEST_F(LegacyNodeTest, RefusedForwardTopicKeepsTheWorkingPublisher) {
  start();
  useSingleThreadedExecutor();
  // Neither an empty string nor a name with spaces is a valid topic name. The change must fail
  // with a reason that names the parameter, and the parameter must keep its old value.
  for (const char* bad : {"", "no spaces allowed"}) {
    SCOPED_TRACE(bad);
    const auto result = node_->set_parameter(rclcpp::Parameter("reqid_forward_topic", bad));
    EXPECT_FALSE(result.successful);
    EXPECT_NE(result.reason.find("reqid_forward_topic"), std::string::npos) << result.reason;
    EXPECT_EQ(node_->get_parameter("reqid_forward_topic").as_string(),
              "device_linker/reqid_set_values");
  }
  // Reading the parameter back shows only the stored name; a stale poll shows that the publisher
  // behind it still works.
  receive({{0x00, kReqCmd, kIdentity}});
  ASSERT_TRUE(spinUntil([&] { return !reqids_.empty(); }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(reqids_[0].first, "device_linker/reqid_set_values");
}

TEST_F(LegacyNodeTest, UnusableForwardTopicAtStartStopsTheNode) {
  // Built directly and not through start(), since the constructor is expected to throw and no peer
  // is needed.
  EXPECT_THROW(LegacyNode(options({rclcpp::Parameter("reqid_forward_topic", "")})),
               std::invalid_argument);
}

// Run under ThreadSanitizer: REQCMDs handled on executor threads while another thread moves the
// REQID publisher between two topics. Every request must come out on one of them.
TEST_F(LegacyNodeTest, ReqCmdsRacingForwardTopicChangesAreAllForwarded) {
  start();
  // Both subscriptions exist before the first topic change, so a request has a listener on either
  // topic.
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr subA, subB;
  subscribeReqid("device_linker/reqid_a", subA);
  subscribeReqid("device_linker/reqid_b", subB);
  auto executor =
      std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 3);
  executor->add_node(node_->get_node_base_interface());
  executor->add_node(peer_);
  // This thread does the spinning, so the rest of the test polls the recorded lists under the
  // lock. spinUntil() can't be used here: executor_ is never set.
  std::thread spinner([&] { executor->spin(); });

  constexpr int kRequests = 300;
  std::atomic<bool> sending{true};
  std::thread switcher([&] {
    for (int i = 0; i < 1000 && sending; ++i) {
      // Starts with reqid_b at i = 0 and then alternates about every millisecond, until the sender
      // is done or 1000 changes have been made.
      node_->set_parameter(rclcpp::Parameter(
          "reqid_forward_topic", i % 2 ? "device_linker/reqid_a" : "device_linker/reqid_b"));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    receive({{0x00, kReqCmd, kIdentity}});  // never fresh: each one is forwarded
    // Spreads the requests over at least 300 ms; sent in one burst, they could all fall between
    // two topic changes.
    std::this_thread::sleep_for(1ms);
  }
  sending = false;
  switcher.join();
  // Requests may still be in flight when the last one is published, so allow up to ten seconds but
  // leave as soon as all are heard.
  const auto end = Clock::now() + 10s;
  size_t heard = 0;
  while (Clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heard = reqids_.size();
    }
    if (heard >= static_cast<size_t>(kRequests)) break;
    std::this_thread::sleep_for(5ms);
  }
  // The order matters: cancel makes spin() return, the join waits for that, and only then may the
  // executor be destroyed.
  executor->cancel();
  spinner.join();
  executor.reset();
  EXPECT_EQ(heard, static_cast<size_t>(kRequests));
  std::lock_guard<std::mutex> lock(mutex_);
  // The two counts need not add up to 300. A request handled before the first topic change goes to
  // the default topic, which start() also listens to, and is counted in heard but in neither of
  // these.
  size_t onA = 0, onB = 0;
  for (const auto& [topic, m] : reqids_) {
    onA += topic == "device_linker/reqid_a";
    onB += topic == "device_linker/reqid_b";
    EXPECT_EQ(m.value.string_value, "83");
  }
  // The requests spread over many topic changes.
  EXPECT_GT(onA, 0u);
  // Without requests on both topics the race would not have been exercised, and the total alone
  // would not show it.
  EXPECT_GT(onB, 0u);
}

}  // namespace
