// The configurable node base in a temporary working directory: settings from files and overrides,
// set requests persisted in the user file, updateConfig, lifecycle hooks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/utilities.hpp"

using node_utility::ConfigurableNode;
using StringMap = std::unordered_map<std::string, std::string>;

namespace {

// This relative path resolves inside the temporary directory that SetUp changes into. The file
// name joins the namespace camera0 and the node name Probe, so it matches only while ProbeNode
// keeps both.
constexpr char kUserFile[] = "systemConfig/user/camera0_Probe.json";

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
// before a node is built to read it. The parent directory must already exist, because a failed
// open goes unreported.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}
// A missing file gives an empty string, since nothing can be copied from a stream that did not
// open. Callbacks can therefore call this before the first write has created the user file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Test double that records what the base does to it: callback counts, the user file as seen at
// each callback, and the list of proofs. The tests compare these records as well as the stored
// values.
class ProbeNode : public ConfigurableNode {
 public:
  // The remap puts the node in /camera0, which gives the user file its camera0_ prefix. It is
  // added to the options passed in, so overrides supplied by a test are kept.
  explicit ProbeNode(rclcpp::NodeOptions options = rclcpp::NodeOptions().parameter_overrides({}))
      : ConfigurableNode("Probe", options.arguments({"--ros-args", "-r", "__ns:=/camera0"})) {
    // The file is read before the value is judged, so a refused value also leaves its snapshot.
    // The counter comes after the throw and therefore counts accepted values only.
    registerConfig<double>(gain, "gain", 1.0, [this](const double& v) {
      fileSeenByCallbacks += readFile(kUserFile);
      if (v < 0) throw std::invalid_argument("negative gain");
      ++gainCalls;
    });
    registerConfig<int>(rate, "rate", 10);
    registerConfig<unsigned char>(level, "level", 3);
    registerConfig<StringMap>(map, "m", StringMap{}, [this](const StringMap&) { ++mapCalls; });
    registerConfig<std::vector<std::int64_t>>(ids, "ids", {});
  }
  // This flag comes from the base class, and ProbeNode does not register it. The tests can still
  // set it like any other setting, by file or by parameter.
  bool debug() const { return private_debug_mode; }
  bool onActivateImpl() override { return activateAnswer; }
  // A gain of 7.5 is applied but does not serve.
  void proveSettings(bool restoring) override {
    // A request that changes only another setting, such as m, leaves gain 1.0 and rate 10 and adds
    // no proof. A restoring call is recorded even with those values, so rollbacks always show up
    // in the list.
    if (gain == 1.0 && rate == 10 && !restoring) return;  // nothing this probe looks at changed
    fileSeenByCallbacks += readFile(kUserFile);
    // The cast drops the fraction and keeps the text short: 1.0 becomes "gain=1" and 7.5 becomes
    // "gain=7".
    proofs.push_back("gain=" + std::to_string(static_cast<int>(gain)) +
                     " rate=" + std::to_string(rate) + (restoring ? " (restoring)" : ""));
    // Thrown after the proof is recorded, so the refused attempt stays visible in proofs. The
    // exact comparison works because 7.5 has an exact binary form.
    if (gain == 7.5) throw std::runtime_error("gain 7.5 does not serve");
  }

  // The zeros here differ from the registered defaults 1.0, 10 and 3, so a test that reads a
  // default knows that registerConfig stored it.
  double gain = 0;
  int rate = 0;
  unsigned char level = 0;
  StringMap map;
  std::vector<std::int64_t> ids;
  int gainCalls = 0;
  int mapCalls = 0;
  std::string fileSeenByCallbacks;  // the user file as the callbacks and the proof found it
  std::vector<std::string> proofs;
  // Returned by onActivateImpl; a test sets it to false to make activation fail.
  bool activateAnswer = true;
};

class ConfigurableNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Initialising the same context twice throws, so the call is skipped if rclcpp is already
    // running in this process.
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/node_base_nodeXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The working directory belongs to the whole process. It is saved here so that TearDown can
    // return to it before the temporary directory is deleted.
    ASSERT_NE(::getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ::mkdir("systemConfig", 0755);
    ::mkdir("systemConfig/global", 0755);
    ::mkdir("systemConfig/user", 0755);
  }
  void TearDown() override {
    // Nodes local to a test body are already destroyed at this point, so anything they do on
    // destruction still happens inside the temporary directory.
    ASSERT_EQ(::chdir(oldCwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  char oldCwd_[4096];
};

}  // namespace

// Each setting is decided by a different source: rate 7 from the override beats the global 5, gain
// 3.25 from the user file beats the global 1.5, the debug flag comes from the global file alone,
// and level falls back to its default 3.
TEST_F(ConfigurableNodeTest, InitialValuesFromOverridesThenUserThenGlobalThenDefault) {
  writeFile("systemConfig/global/Probe.json",
            R"({"gain": 1.5, "rate": 5, "private_debug_mode": true})");
  writeFile(kUserFile, R"({"gain": 3.25, "m": {"a": "x"}})");
  ProbeNode node(rclcpp::NodeOptions().parameter_overrides({rclcpp::Parameter("rate", 7)}));
  EXPECT_EQ(node.gain, 3.25);
  EXPECT_EQ(node.rate, 7);
  EXPECT_EQ(node.level, 3);
  EXPECT_TRUE(node.debug());
  EXPECT_TRUE(node.get_parameter("private_debug_mode").as_bool());
  EXPECT_EQ(node.map, (StringMap{{"a", "x"}}));
  // A map has no parameter type of its own, so it is exposed as JSON text in a string parameter.
  EXPECT_EQ(node.get_parameter("m").as_string(), "{\"a\": \"x\"}");
}

TEST_F(ConfigurableNodeTest, ChangeIsWrittenAndReadBackAfterRestart) {
  {
    ProbeNode node;
    const auto r = node.set_parameter(rclcpp::Parameter("gain", 0.1));
    ASSERT_TRUE(r.successful) << r.reason;
    EXPECT_EQ(node.gain, 0.1);
    // A count of exactly one also shows that construction stored the initial gain without running
    // the change callback.
    EXPECT_EQ(node.gainCalls, 1);
    // Only the changed setting is written. Defaults stay out of the user file, so a later change
    // of a default or of the global file still takes effect.
    EXPECT_EQ(readFile(kUserFile), "{\n  \"gain\": 0.1\n}\n");
    // 2^60 + 1 cannot be held exactly by a double, so it survives only if integers are written and
    // read as integers all the way.
    ASSERT_TRUE(
        node.set_parameter(rclcpp::Parameter("ids", std::vector<std::int64_t>{(1LL << 60) + 1}))
            .successful);
  }
  // Taken after the inner scope has ended, so a write made by the first node's destructor would
  // already be included in this text.
  const std::string before = readFile(kUserFile);
  ProbeNode restarted;
  EXPECT_EQ(restarted.gain, 0.1);
  EXPECT_EQ(restarted.ids, (std::vector<std::int64_t>{(1LL << 60) + 1}));
  EXPECT_EQ(readFile(kUserFile), before);  // construction and destruction never write
}

// Every case pairs an acceptable change with one that must be refused. The acceptable one has to
// vanish as well, whichever stage does the refusing.
TEST_F(ConfigurableNodeTest, SetRequestIsAppliedWholeOrNotAtAll) {
  ProbeNode node;
  // The requester is told why.
  const struct {
    const char* why;
    std::vector<rclcpp::Parameter> params;
    // Only a part of the expected message, matched with find, so the exact int limits need not be
    // spelled out.
    const char* reason;
  } cases[] = {
      {"map text not a JSON object",
       {rclcpp::Parameter("gain", 2.0), rclcpp::Parameter("m", "not json")},
       "parameter 'm': invalid JSON object"},
      {"byte out of range",
       {rclcpp::Parameter("gain", 2.0), rclcpp::Parameter("level", 300)},
       "parameter 'level': 300 is outside 0..255"},
      {"int out of range",
       {rclcpp::Parameter("gain", 2.0), rclcpp::Parameter("rate", int64_t{1} << 40)},
       "parameter 'rate': 1099511627776 is outside"},
      {"change callback refuses",
       {rclcpp::Parameter("rate", 2), rclcpp::Parameter("gain", -1.0)},
       "negative gain"},
      {"the node does not serve with them",
       {rclcpp::Parameter("rate", 2), rclcpp::Parameter("gain", 7.5)},
       "gain 7.5 does not serve"},
  };
  // One node serves all cases, so each starts from what the previous rollback left. The first
  // three fail while values are checked and leave no proof, the fourth fails in a callback before
  // the new values are proven, and only the fifth reaches the proof.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = node.set_parameters_atomically(c.params);
    EXPECT_FALSE(r.successful);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_EQ(node.gain, 1.0);
    EXPECT_EQ(node.rate, 10);
    EXPECT_EQ(node.level, 3);
    EXPECT_EQ(node.get_parameter("gain").as_double(), 1.0);
    EXPECT_EQ(node.get_parameter("rate").as_int(), 10);
    EXPECT_EQ(node.mapCalls, 0);
  }
  // Nothing refused was ever written, not even for a moment.
  EXPECT_EQ(::access(kUserFile, F_OK), -1);
  // Callbacks and proofs ran while rate 2 was pending. Finding it in their snapshots would mean
  // the file had been written before the request was accepted.
  EXPECT_EQ(node.fileSeenByCallbacks.find("\"rate\": 2"), std::string::npos)
      << node.fileSeenByCallbacks;
  // Proven before anything was stored; what served before proven again after each refusal.
  EXPECT_EQ(node.proofs, (std::vector<std::string>{"gain=1 rate=10 (restoring)", "gain=7 rate=2",
                                                   "gain=1 rate=10 (restoring)"}));
  // After five refusals the node must still accept a good request, and the map callback then runs
  // for the first time.
  ASSERT_TRUE(node.set_parameter(rclcpp::Parameter("m", "{\"b\": \"y\"}")).successful);
  EXPECT_EQ(node.map, (StringMap{{"b", "y"}}));
  EXPECT_EQ(node.mapCalls, 1);
  // In the file the map is a nested JSON object, not the quoted text that the parameter carries.
  EXPECT_NE(readFile(kUserFile).find("\"m\": {\n    \"b\": \"y\"\n  }"), std::string::npos);
}

// A callback that already acted on a new value hears the old one again when a later callback
// refuses the request; callbacks of unchanged values and the refusing one are not run again.
TEST_F(ConfigurableNodeTest, RolledBackRequestRunsCallbacksThatActedAgainWithTheOldValues) {
  ProbeNode node;
  std::vector<std::string> calls;
  node.attachCallback<int>("rate",
                           [&](const int& v) { calls.push_back("rate=" + std::to_string(v)); });
  node.attachCallback<bool>("private_debug_mode",
                            [&](const bool& v) { calls.push_back(v ? "debug=1" : "debug=0"); });
  // The order matters: gain comes last, so the debug and rate callbacks have already run when the
  // gain callback throws on -1.
  const auto r = node.set_parameters_atomically({rclcpp::Parameter("private_debug_mode", false),
                                                 rclcpp::Parameter("rate", 2),
                                                 rclcpp::Parameter("gain", -1.0)});
  EXPECT_FALSE(r.successful);
  // debug=0 appears once because its value was the same before and after, while rate is heard
  // going to 2 and then back to 10.
  EXPECT_EQ(calls, (std::vector<std::string>{"debug=0", "rate=2", "rate=10"}));
  EXPECT_EQ(node.rate, 10);
}

TEST_F(ConfigurableNodeTest, UpdateConfigStoresValueParameterAndFileWithoutCallbacks) {
  ProbeNode node;
  // The template argument must be the registered type; another type is refused, as the last call
  // of this test shows.
  node.updateConfig<double>("gain", 5.0);
  EXPECT_EQ(node.gain, 5.0);
  EXPECT_EQ(node.get_parameter("gain").as_double(), 5.0);
  EXPECT_EQ(node.gainCalls, 0);
  EXPECT_NE(readFile(kUserFile).find("\"gain\": 5"), std::string::npos);
  ::unlink(kUserFile);
  node.updateConfig<double>("gain", 5.0);  // unchanged, not forced: nothing written
  EXPECT_EQ(::access(kUserFile, F_OK), -1);
  // The file was deleted above, so its return proves that the force flag writes even when the
  // value is equal.
  node.updateConfig<double>("gain", 5.0, true);
  EXPECT_EQ(::access(kUserFile, F_OK), 0);
  node.updateConfig<int>("unknown", 1);  // logged and ignored
  node.updateConfig<int>("gain", 1);     // wrong type: refused, value kept
  EXPECT_EQ(node.gain, 5.0);
}

// A value the node's own check refuses is refused from updateConfig too: variable, parameter and
// user file keep what they had, rather than the node running with a value its parameter denies.
TEST_F(ConfigurableNodeTest, UpdateConfigThatTheNodesCheckRefusesChangesNothing) {
  ProbeNode node;
  // The returned handle must stay alive for the whole test, because the node keeps only a weak
  // reference and drops the check once the handle is gone.
  const auto check = node.add_on_set_parameters_callback([](const auto& params) {
    rcl_interfaces::msg::SetParametersResult result;
    result.successful = true;
    for (const rclcpp::Parameter& p : params) {
      // The name is compared first because as_int throws on a parameter of another type.
      if (p.get_name() == "rate" && p.as_int() > 100) {
        result.successful = false;
        result.reason = "rate above 100";
      }
    }
    return result;
  });
  // The refusal does not reach the caller as an exception; it shows only in the values that stay
  // unchanged.
  node.updateConfig<int>("rate", 500);
  EXPECT_EQ(node.rate, 10);
  EXPECT_EQ(node.get_parameter("rate").as_int(), 10);
  EXPECT_EQ(::access(kUserFile, F_OK), -1);
  node.updateConfig<int>("rate", 50);
  EXPECT_EQ(node.rate, 50);
  EXPECT_EQ(node.get_parameter("rate").as_int(), 50);
  EXPECT_NE(readFile(kUserFile).find("\"rate\": 50"), std::string::npos);
}

// A worker thread storing values while set requests arrive: neither loses the other's value in
// the variables, the parameters or the user file.
TEST_F(ConfigurableNodeTest, UpdateConfigFromAnotherThreadDuringSetRequests) {
  ProbeNode node;
  constexpr int kRounds = 200;
  // The worker changes only rate and the main thread only gain, so both final values are known
  // whatever the interleaving.
  std::thread worker([&node] {
    for (int i = 1; i <= kRounds; ++i) node.updateConfig<int>("rate", i);
  });
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(node.set_parameter(rclcpp::Parameter("gain", static_cast<double>(i))).successful);
  }
  // Joining first means the plain fields below are read with no other thread writing them.
  worker.join();
  EXPECT_EQ(node.gain, kRounds);
  // The first round sets gain to 1, which is already its default, and is still counted: a set
  // request runs the callback even when the value is equal.
  EXPECT_EQ(node.gainCalls, kRounds);
  EXPECT_EQ(node.rate, kRounds);
  EXPECT_EQ(node.get_parameter("rate").as_int(), kRounds);
  EXPECT_EQ(node.get_parameter("gain").as_double(), kRounds);
  const std::string file = readFile(kUserFile);
  // Both settings share one file, so a write based on an outdated copy would leave an older number
  // for one of them.
  EXPECT_NE(file.find("\"rate\": 200"), std::string::npos) << file;
  EXPECT_NE(file.find("\"gain\": 200"), std::string::npos) << file;
}

TEST_F(ConfigurableNodeTest, AttachedCallbacksRunInOrderAfterTheStore) {
  ProbeNode node;
  std::vector<std::string> calls;
  node.attachCallback<bool>("private_debug_mode",
                            [&](const bool& v) { calls.push_back(v ? "a1" : "a0"); });
  node.attachCallback<bool>("private_debug_mode", [&](const bool&) { calls.push_back("b"); });
  // Attaching to a name that is not registered is accepted without error, and the callback simply
  // does not run.
  node.attachCallback<bool>("never_registered", [&](const bool&) { calls.push_back("x"); });
  ASSERT_TRUE(node.set_parameter(rclcpp::Parameter("private_debug_mode", true)).successful);
  EXPECT_TRUE(node.debug());
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b"}));
}

TEST_F(ConfigurableNodeTest, OverrideOfAnotherTypeKeepsTheDefault) {
  writeFile("systemConfig/global/Probe.json", R"({"rate": 5})");
  // The text override hides the 5 from the global file although it cannot be used itself, so rate
  // ends at its default 10. The later updateConfig call has the right type but leaves 10 in place
  // too.
  ProbeNode node(rclcpp::NodeOptions().parameter_overrides({rclcpp::Parameter("rate", "fast")}));
  EXPECT_EQ(node.rate, 10);
  node.updateConfig<int>("rate", 3);
  EXPECT_EQ(node.rate, 10);
}

TEST_F(ConfigurableNodeTest, HookFailureFailsItsTransition) {
  ProbeNode node;
  node.activateAnswer = false;
  // This first check shows that configuring worked. A failed activation returns to the same
  // inactive state, so the second check alone could not tell the two apart.
  EXPECT_EQ(node.configure().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node.activate().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_INACTIVE);
}

namespace {

// One setting of each of the nine types.
class AllTypesNode : public ConfigurableNode {
 public:
  // Each default differs from the value the round trip test sets, so falling back to defaults
  // after a restart cannot pass for a successful read.
  AllTypesNode() : ConfigurableNode("AllTypes", rclcpp::NodeOptions()) {
    registerConfig<bool>(b, "b", false);
    registerConfig<int>(i, "i", 1);
    registerConfig<float>(f, "f", 0.5f);
    registerConfig<double>(d, "d", 0.25);
    registerConfig<unsigned char>(u, "u", 7);
    registerConfig<std::string>(s, "s", "x");
    registerConfig<std::vector<std::string>>(sl, "sl", {"a"});
    registerConfig<std::vector<std::int64_t>>(il, "il", {1});
    registerConfig<StringMap>(m, "m", StringMap{{"k", "v"}});
  }
  bool b = false;
  int i = 0;
  float f = 0;
  double d = 0;
  unsigned char u = 0;
  std::string s;
  std::vector<std::string> sl;
  std::vector<std::int64_t> il;
  StringMap m;
};

}  // namespace

// Every type set through its parameter is stored, written, and comes back as the same value and
// the same parameter after a restart.
TEST_F(ConfigurableNodeTest, EverySettingTypeRoundTripsThroughParametersAndTheUserFile) {
  // Holds a quote, a backslash and a newline, which JSON must escape, and a two-byte UTF-8
  // character that must come through unchanged.
  const std::string kText = "quote\" back\\slash\nline \xc3\xa9";
  // The empty string must not be dropped, and "42" must stay a string instead of turning into a
  // number.
  const std::vector<std::string> kList{"", kText, "42"};
  // 2^53 + 1 is the first positive integer a double cannot hold, and the minimum tests the far end
  // of the range.
  const std::vector<std::int64_t> kInts{-1, (1LL << 53) + 1,
                                        std::numeric_limits<std::int64_t>::min()};
  const std::vector<rclcpp::Parameter> kSets = {
      rclcpp::Parameter("b", true),
      rclcpp::Parameter("i", std::numeric_limits<int>::min()),
      rclcpp::Parameter("f", static_cast<double>(0.1f)),
      rclcpp::Parameter("d", 1e-7),
      rclcpp::Parameter("u", 255),
      rclcpp::Parameter("s", kText),
      rclcpp::Parameter("sl", kList),
      rclcpp::Parameter("il", kInts),
      rclcpp::Parameter("m", "{\"k\\\"2\": \"" + std::string("a\\nb") + "\"}"),
  };
  const auto check = [&](const AllTypesNode& n) {
    EXPECT_TRUE(n.b);
    EXPECT_EQ(n.i, std::numeric_limits<int>::min());
    // The parameter carries the float widened to double. Widening is exact, so narrowing it again
    // gives the same 0.1f and strict equality holds.
    EXPECT_EQ(n.f, 0.1f);
    EXPECT_EQ(n.d, 1e-7);
    EXPECT_EQ(n.u, 255);
    EXPECT_EQ(n.s, kText);
    EXPECT_EQ(n.sl, kList);
    EXPECT_EQ(n.il, kInts);
    // The JSON escapes in the parameter text are decoded on the way in: the key holds a real quote
    // and the value a real newline.
    EXPECT_EQ(n.m, (StringMap{{"k\"2", "a\nb"}}));
  };
  std::vector<rclcpp::Parameter> stored;
  {
    AllTypesNode node;
    for (const auto& p : kSets) {
      const auto r = node.set_parameter(p);
      ASSERT_TRUE(r.successful) << p.get_name() << ": " << r.reason;
    }
    check(node);
    // Copied before the node is destroyed, so the restarted node is compared with what the first
    // one reported and not with the request texts.
    for (const auto& p : kSets) stored.push_back(node.get_parameter(p.get_name()));
  }
  AllTypesNode restarted;
  check(restarted);
  for (const auto& p : stored) {
    EXPECT_EQ(restarted.get_parameter(p.get_name()).get_parameter_value(), p.get_parameter_value())
        << p.get_name();
  }
}
