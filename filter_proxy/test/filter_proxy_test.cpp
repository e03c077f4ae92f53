// The error-route filter: route syntax, error keys, aggregation of reports published by another
// node, expiry, invalid routes and the key cap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter_proxy/FilterProxyNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "rosgraph_msgs/msg/clock.hpp"
#include "rcutils/logging.h"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

Bytes bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Plays the reporting nodes: publishes on input topics and records what reaches output topics.
class Reporter {
 public:
  Reporter() : node_(std::make_shared<rclcpp::Node>("reporter")) {}
  void send(const std::string& topic, const Bytes& data) {
    auto& pub = publishers_[topic];
    if (!pub)
      pub = node_->create_publisher<std_msgs::msg::UInt8MultiArray>(topic,
                                                                    rclcpp::QoS(10).reliable());
    std_msgs::msg::UInt8MultiArray msg;
    msg.data = data;
    pub->publish(msg);
  }
  std::vector<Bytes>& listen(const std::string& topic) {
    auto& received = received_[topic];
    subscriptions_.push_back(node_->create_subscription<std_msgs::msg::UInt8MultiArray>(
        topic, rclcpp::QoS(10).reliable(),
        [&received](const std_msgs::msg::UInt8MultiArray& msg) { received.push_back(msg.data); }));
    return received;
  }
  rclcpp::Node::SharedPtr node() { return node_; }

 private:
  rclcpp::Node::SharedPtr node_;
  std::map<std::string, rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr> publishers_;
  std::map<std::string, std::vector<Bytes>> received_;
  std::vector<rclcpp::Subscription<std_msgs::msg::UInt8MultiArray>::SharedPtr> subscriptions_;
};

class TempWorkDir {
 public:
  TempWorkDir() {
    char tmpl[] = "/tmp/filter_proxy_testXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (::getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    if (::chdir(dir_.c_str()) != 0) std::abort();
  }
  ~TempWorkDir() {
    if (old_[0] && ::chdir(old_) != 0) std::abort();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  std::string dir_;
  char old_[4096];
};

class FilterProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<FilterProxyNode> makeNode(const std::vector<std::string>& routes, int timeoutMs,
                                            bool simulatedTime = false) {
    rclcpp::NodeOptions options;
    options.parameter_overrides({rclcpp::Parameter("error_routes", routes),
                                 rclcpp::Parameter("error_sync_timeout_ms", timeoutMs),
                                 rclcpp::Parameter("use_sim_time", simulatedTime)});
    auto node = std::make_shared<FilterProxyNode>(options);
    executor.add_node(node->get_node_base_interface());
    return node;
  }
  // Spins until `condition` holds or the limit passes.
  bool spinUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(executor, condition, limit);
  }
  void spinFor(std::chrono::milliseconds span) { payload_test::spinFor(executor, span); }

  TempWorkDir dir;
  payload_test::LogRecorder warnings;
  Reporter reporter;
  rclcpp::executors::SingleThreadedExecutor executor;

  void SetUp() override { executor.add_node(reporter.node()); }
};

TEST_F(FilterProxyTest, RouteSyntax) {
  auto node = makeNode({}, 2000);
  struct Case {
    const char* route;
    bool valid;
    std::vector<std::string> inputs;
    const char* output;
    const char* problem;
  };
  const Case cases[] = {
      {"  a , b ,a -> out  ", true, {"a", "b"}, "out", ""},
      {"b,a->/errors/all", true, {"a", "b"}, "/errors/all", ""},
      {"/gimbal/device_linker/decode_errors,~/local->out",
       true,
       {"/gimbal/device_linker/decode_errors", "~/local"},
       "out",
       ""},
      {"a,b", false, {}, "", "no '->'"},
      {"->out", false, {}, "", "no input topic"},
      {"a->", false, {}, "", "no output topic"},
      {" , ,->out", false, {}, "", "no input topic"},
      // The output is taken whole, so a second arrow makes it a name no topic can have.
      {"a->b->c", false, {}, "", "invalid topic name 'b->c'"},
      {"a b,c->out", false, {}, "", "invalid topic name 'a b'"},
      {"a->out put", false, {}, "", "invalid topic name 'out put'"},
      {"1a->out", false, {}, "", "invalid topic name '1a'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> inputs = {"untouched"};
    std::string output = "untouched";
    std::string problem;
    EXPECT_EQ(node->parseErrorRoute(c.route, inputs, output, &problem), c.valid) << c.route;
    if (c.valid) {
      EXPECT_EQ(inputs, c.inputs) << c.route;
      EXPECT_EQ(output, c.output) << c.route;
    } else {
      EXPECT_EQ(inputs, std::vector<std::string>{"untouched"}) << c.route;
      EXPECT_EQ(output, "untouched") << c.route;
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.route << ": " << problem;
    }
  }
}

TEST(FilterProxyKey, ErrorKeys) {
  const std::string longValue(130, 'x');
  struct Case {
    Bytes data;
    std::string key;
  };
  const Case cases[] = {
      {bytes("node=linker_a reason=crc class=0x10 id=0x42 length=12"),
       "reason=crc class=0x10 id=0x42 length=12"},
      // Reporter fields left out and field order ignored: both give the key above.
      {bytes("length=12 id=0x42 class=0x10 reason=crc ns=/gimbal node=linker_b"),
       "reason=crc class=0x10 id=0x42 length=12"},
      {bytes("buffer_size=64 ptr=3 reason=short\r\n"), "reason=short ptr=3 buffer_size=64"},
      {bytes("reason=a\treason=b"), "reason=b"},  // a later field replaces an earlier one
      {bytes("=x reason= noequals"), "reason="},
      {bytes(""), "text="},
      {bytes("hello world"), "text=hello world"},
      {bytes("node=a ns=b"), "text=node=a ns=b"},
      {Bytes{'r', '=', 0, 0xFF}, "raw_hex=723D00FF"},
      {Bytes{127}, "raw_hex=7F"},
      {bytes("reason=" + longValue), "reason=" + longValue},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterProxyNode::makeErrorKey(c.data), c.key);
  }
}

TEST_F(FilterProxyTest, ReportIsForwardedOnceEveryInputHasReportedIt) {
  auto node = makeNode({"/a,/b->/out", "/solo->/solo_out"}, 2000);
  auto& out = reporter.listen("/out");
  auto& solo = reporter.listen("/solo_out");
  const Bytes fromA = bytes("node=linker_a reason=crc class=0x10 id=0x42");
  const Bytes fromB = bytes("reason=crc id=0x42 class=0x10 node=linker_b");

  reporter.send("/a", fromA);
  reporter.send("/a", fromA);
  spinFor(50ms);
  EXPECT_TRUE(out.empty());
  reporter.send("/b", fromB);
  ASSERT_TRUE(spinUntil([&] { return out.size() == 1; }));
  EXPECT_EQ(out[0], fromA);  // the bytes of the first report of the set

  // The set is complete and forgotten: a report on one input alone publishes nothing.
  reporter.send("/a", fromA);
  spinFor(50ms);
  EXPECT_EQ(out.size(), 1u);

  // One input: every report goes through unchanged.
  const Bytes raw = {0x01, 0x00, 0xFE};
  reporter.send("/solo", raw);
  reporter.send("/solo", raw);
  ASSERT_TRUE(spinUntil([&] { return solo.size() == 2; }));
  EXPECT_EQ(solo[0], raw);
}

TEST_F(FilterProxyTest, KeysNobodyReportsExpire) {
  auto node = makeNode({"/a,/b->/out"}, 150);  // expiry pass every 100 ms
  auto& out = reporter.listen("/out");
  const Bytes report = bytes("reason=timeout id=7");
  reporter.send("/a", report);
  spinFor(400ms);  // more than the timeout plus one pass
  reporter.send("/b", report);
  spinFor(50ms);
  EXPECT_TRUE(out.empty());  // /a's report was forgotten; /b starts a new set
  reporter.send("/a", report);
  ASSERT_TRUE(spinUntil([&] { return out.size() == 1; }));

  // Without a timeout keys are kept however long the other input takes.
  auto keeping = makeNode({"/c,/d->/out2"}, 0);
  auto& out2 = reporter.listen("/out2");
  reporter.send("/c", report);
  spinFor(300ms);
  reporter.send("/d", report);
  EXPECT_TRUE(spinUntil([&] { return out2.size() == 1; }));
}

// The node's clock jumps as the wall clock does under an NTP correction (played here through
// the simulated time): waiting keys keep their own age all the same.
TEST_F(FilterProxyTest, AClockStepNeitherExpiresNorKeepsNorReordersWaitingKeys) {
  auto clock = reporter.node()->create_publisher<rosgraph_msgs::msg::Clock>("/clock", 10);
  const auto setClock = [&](std::shared_ptr<FilterProxyNode>& node, int32_t seconds) {
    rosgraph_msgs::msg::Clock c;
    c.clock.sec = seconds;
    clock->publish(c);
    return spinUntil([&] { return node->now().seconds() == seconds; });
  };
  auto node = makeNode({"/a,/b->/out"}, 500, true);
  auto& out = reporter.listen("/out");
  ASSERT_TRUE(setClock(node, 100));
  reporter.send("/a", bytes("reason=forward"));
  spinFor(20ms);
  ASSERT_TRUE(setClock(node, 110));  // 10 s forward
  spinFor(200ms);                    // expiry passes, well within the 500 ms
  reporter.send("/b", bytes("reason=forward"));
  ASSERT_TRUE(spinUntil([&] { return out.size() == 1; })) << "dropped by a forward step";

  reporter.send("/a", bytes("reason=backward"));
  spinFor(20ms);
  ASSERT_TRUE(setClock(node, 50));  // 60 s back
  spinFor(800ms);                   // past the timeout and an expiry pass
  reporter.send("/b", bytes("reason=backward"));
  spinFor(50ms);
  EXPECT_EQ(out.size(), 1u) << "kept for ever after a backward step";

  // Without expiry, a full route forgets its least recently reported key: after a step back,
  // that is still the oldest one, not the one reported last.
  auto capped = makeNode({"/c,/d->/out2"}, 0, true);
  auto& out2 = reporter.listen("/out2");
  ASSERT_TRUE(setClock(capped, 200));
  for (size_t i = 0; i < FilterProxyNode::kMaxKeysPerRoute; ++i) {
    reporter.send("/c", bytes("reason=k" + std::to_string(i)));
    executor.spin_some(0ns);  // within the queue depth of 10
  }
  spinFor(20ms);
  ASSERT_TRUE(setClock(capped, 150));
  reporter.send("/c", bytes("reason=late1"));
  executor.spin_some(0ns);
  reporter.send("/c", bytes("reason=late2"));  // makes room by forgetting k1, not late1
  spinFor(20ms);
  reporter.send("/d", bytes("reason=late1"));
  EXPECT_TRUE(spinUntil([&] { return out2.size() == 1; })) << "the newest key was forgotten";
}

TEST_F(FilterProxyTest, InvalidRoutesAreSkippedWithAWarningAndTheOthersWork) {
  std::shared_ptr<FilterProxyNode> node;
  ASSERT_NO_THROW(node = makeNode({"/a b->/out", "/x,/y", "/c->/out2"}, 2000));
  EXPECT_EQ(warnings.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, "Invalid error route '/a b->/out'"),
            1u);
  EXPECT_EQ(warnings.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, "Invalid error route '/x,/y'"), 1u);
  auto& out2 = reporter.listen("/out2");
  reporter.send("/c", bytes("reason=x"));
  EXPECT_TRUE(spinUntil([&] { return out2.size() == 1; }));
}

TEST_F(FilterProxyTest, KeysPerRouteAreCappedByForgettingTheLeastRecentlyReported) {
  auto node = makeNode({"/a,/b->/out"}, 0);  // no expiry: only the cap bounds the keys
  auto& out = reporter.listen("/out");
  const size_t total = FilterProxyNode::kMaxKeysPerRoute + 1;
  for (size_t i = 0; i < total; ++i) {
    reporter.send("/a", bytes("reason=k" + std::to_string(i)));
    executor.spin_some(0ns);  // within the queue depth of 10
  }
  spinFor(20ms);
  EXPECT_EQ(warnings.countAtLeast(
                RCUTILS_LOG_SEVERITY_WARN,
                "holds 1024 keys: forgetting the least recently reported one ('reason=k0')"),
            1u);
  reporter.send("/b", bytes("reason=k0"));  // forgotten: starts a new set, which evicts k1
  spinFor(50ms);
  EXPECT_TRUE(out.empty());
  reporter.send("/b", bytes("reason=k2"));
  reporter.send("/b", bytes("reason=k1024"));
  ASSERT_TRUE(spinUntil([&] { return out.size() == 2; }));
  EXPECT_EQ(out[0], bytes("reason=k2"));
  EXPECT_EQ(out[1], bytes("reason=k1024"));
}

TEST_F(FilterProxyTest, BytesHeldPerRouteAreBounded) {
  auto node = makeNode({"/a,/b->/out", "/solo->/solo_out"}, 0);
  auto& out = reporter.listen("/out");
  auto& solo = reporter.listen("/solo_out");
  // Two waiting reports of 60 % of the bound each: the second makes room by forgetting the first.
  const size_t big = FilterProxyNode::kMaxBytesPerRoute * 6 / 10;
  const Bytes first = bytes("reason=first pad=" + std::string(big, 'x'));
  const Bytes second = bytes("reason=second pad=" + std::string(big, 'y'));
  reporter.send("/a", first);
  reporter.send("/a", second);
  ASSERT_TRUE(spinUntil([&] {
    return warnings.countAtLeast(RCUTILS_LOG_SEVERITY_WARN,
                                 "forgetting the least recently reported one ('reason=first')") ==
           1;
  }));
  reporter.send("/b", bytes("reason=first"));
  reporter.send("/b", bytes("reason=second"));
  ASSERT_TRUE(spinUntil([&] { return out.size() == 1; }));
  EXPECT_EQ(out[0], second);

  // A report larger than the bound is not kept at all; a single-input route still forwards it.
  const Bytes huge(FilterProxyNode::kMaxBytesPerRoute + 1, 0x01);
  const std::string notKept = "report of 1048577 bytes on '/a' not kept";
  reporter.send("/a", huge);
  reporter.send("/a", huge);
  ASSERT_TRUE(
      spinUntil([&] { return warnings.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, notKept) >= 1; }));
  reporter.send("/b", huge);
  spinFor(50ms);
  EXPECT_EQ(out.size(), 1u);
  reporter.send("/solo", huge);
  ASSERT_TRUE(spinUntil([&] { return solo.size() == 1; }));
  EXPECT_EQ(solo[0], huge);
  EXPECT_EQ(warnings.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, notKept),
            1u);  // at most one every 5 s
}

TEST_F(FilterProxyTest, LoadedAsAComponentWithRoutesFromTheCommandLine) {
  rclcpp_components::container::ComponentLoader loader;
  rclcpp_components::container::ComponentRequest request;
  request.package = "filter_proxy";
  request.plugin = "FilterProxyNode";
  request.ros_arguments = {"-p", "error_routes:=['/p,/q->/pq']"};
  auto wrapper = loader.load(request);
  EXPECT_STREQ(wrapper.get_node_base_interface()->get_name(), "filter_proxy_node");
  executor.add_node(wrapper.get_node_base_interface());
  auto& out = reporter.listen("/pq");
  reporter.send("/p", bytes("reason=z"));
  reporter.send("/q", bytes("reason=z"));
  EXPECT_TRUE(spinUntil([&] { return out.size() == 1; }));
  executor.remove_node(wrapper.get_node_base_interface());
  loader.unloadAll();
}

}  // namespace
