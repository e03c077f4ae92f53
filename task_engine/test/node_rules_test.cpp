// The task engine node's rules in one process: stream rules, delays, timer groups, refs, routes,
// reloads, refused rule files and topic names, custom functions.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "node_test_support.hpp"

namespace task_engine_node_test {
namespace {

// Items of device 16, packet 133 on /in feed the rules below.
constexpr std::uint32_t kDevice = 16;
constexpr std::uint32_t kPacket = 133;

// arg_0 is the value of the matched key, so a=3 on /in comes out on /out as 1/0x02 a=3. The reload
// tests use this rule as the one known to be running.
const char* const kForwardRule = R"({"streams": [{
    "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
    "actions": [{"output_topics": "/out", "output_msg":
        {"deviceId": 1, "packetId": 2, "stringKey": "a", "value": "arg_0"}}]}]})";

using EngineRules = EngineTest;

// Both rules listen to the same source and write to the same topic, so what one input array
// triggers has to be gathered into a single output message.
TEST_F(EngineRules, ModeAllNeedsEveryKeyModeAnyLeavesMissingOutputsOutAndOneArrayGivesOneMessage) {
    const auto& out = bus.listen("/out");
    // The first rule names no match_mode and waits for both keys: a=2 and b=3 give sum=5. The
    // second takes any key, and an output whose argument is missing is left out, so b=7 alone
    // gives b and no a.
    start(R"({"streams": [
        {"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": ["a", "b"]},
         "actions": [{"output_topics": "/out", "output_msg":
             {"deviceId": 1, "packetId": 2, "stringKey": "sum", "value": "arg_0 + arg_1"}}]},
        {"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": ["a", "b"],
                 "match_mode": "any"},
         "actions": [{"output_topics": "/out", "output_msg":
             {"deviceId": 1, "packetId": 3, "stringKey": ["a", "b"], "value": ["arg_0", "arg_1"]}}]}
    ]})");

    // An item whose device id is above 16 bits never counts, so this array fires nothing.
    bus.publish("/in", {item(kDevice + 65536, kPacket, "a", pvInt(9))});
    bus.publish("/in",
                {item(kDevice, kPacket, "a", pvInt(2)), item(kDevice, kPacket, "b", pvInt(3))},
                777'000'000);
    bus.publish("/in", {item(kDevice, kPacket, "b", pvInt(7))});
    ASSERT_TRUE(spinUntil([&] { return out.size() >= 2; })) << log.all();
    settle(50ms);

    // Two messages also prove what did not fire. Device id 65552 cut to 16 bits would be 16, and
    // the "any" rule would then have sent a=9 as a third message. The sum rule stays silent on
    // b=7, so the a=2 of the array before is not reused.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(describe(out[0].array),
              (std::vector<std::string>{"1/0x02 sum=5", "1/0x03 a=2", "1/0x03 b=3"}));
    EXPECT_EQ(describe(out[1].array), (std::vector<std::string>{"1/0x03 b=7"}));
    // What is forwarded keeps the time the link read its reports, or none.
    EXPECT_EQ(out[0].array.received_ns, 777'000'000);
    EXPECT_EQ(out[1].array.received_ns, 0);
}

// One input triggers three actions. The one without a delay goes out at once, and the other two
// wait in the node's delayed queue.
TEST_F(EngineRules, DelayedBatchesArePublishedInOrderOfDueTime) {
    const auto& out = bus.listen("/out");
    // The actions are listed with the longest delay first, so publishing in list order would give
    // late, soon, now and fail the checks below.
    start(R"({"streams": [{
        "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
        "actions": [
            {"delay": 500, "output_topics": "/out", "output_msg":
                {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": "'late'"}},
            {"delay": 100, "output_topics": "/out", "output_msg":
                {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": "'soon'"}},
            {"output_topics": "/out", "output_msg":
                {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": "'now'"}}]}]})");

    // The time is taken before the input is sent, so the measured delays include the transport and
    // can't fall below the configured 100 and 500 ms. No upper bound is checked, since a loaded
    // machine may add to them.
    const auto sent = Clock::now();
    bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(1))});
    ASSERT_TRUE(spinUntil([&] { return out.size() >= 3; })) << log.all();

    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(describe(out[0].array), (std::vector<std::string>{"1/0x01 k='now'"}));
    EXPECT_EQ(describe(out[1].array), (std::vector<std::string>{"1/0x01 k='soon'"}));
    EXPECT_EQ(describe(out[2].array), (std::vector<std::string>{"1/0x01 k='late'"}));
    EXPECT_GE(msSince(sent, out[1].at), 100.0);
    EXPECT_GE(msSince(sent, out[2].at), 500.0);
    // Once the last batch is out, nothing may stay queued.
    EXPECT_EQ(node->pendingDelayedPublishCount(), 0u);
}

// One group has a start offset and the other has none, which shows both ways of placing the first
// tick. The stream rule is there for the second half, to show that skipping timers does not stop
// the rest of the engine.
TEST_F(EngineRules, TimerGroupsTickAfterTheirStartOffsetThenEveryPeriodUntilTimersAreSkipped) {
    const auto& offset = bus.listen("/tick/offset");
    const auto& plain = bus.listen("/tick/plain");
    const auto& out = bus.listen("/out");
    // With an offset the first tick comes at the offset itself: 250, then 250 + 1000 = 1250, then
    // 2250. Without one it comes after a full period, so /tick/plain starts at 400 ms and not at
    // 0.
    start(R"({
        "timers": [
            {"period_ms": 1000, "start_offset_ms": 250, "output_topic": "/tick/offset",
             "cmds": [{"output_msg": {"deviceId": 5, "packetId": 6, "stringKey": "n", "value": 1}}]},
            {"period_ms": 400, "output_topic": "/tick/plain",
             "cmds": [{"output_msg": {"deviceId": 5, "packetId": 7, "stringKey": "n", "value": 2}}]}],
        "streams": [{
            "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
            "actions": [{"output_topics": "/out", "output_msg":
                {"deviceId": 1, "packetId": 2, "stringKey": "a", "value": "arg_0"}}]}]})");

    ASSERT_TRUE(spinUntil([&] { return offset.size() >= 3; })) << log.all();
    // Ticks are never early; late by at most a loaded machine's scheduling delay.
    const double expected[] = {250, 1250, 2250};
    // Each tick is measured from the start and not from the tick before it, so a small lag that
    // added up from period to period would show here.
    for (int i = 0; i < 3; ++i) {
        const double at = msSince(startedAt, offset[i].at);
        EXPECT_GE(at, expected[i]) << "tick " << i;
        EXPECT_LE(at, expected[i] + 200) << "tick " << i;
    }
    EXPECT_EQ(describe(offset[0].array), (std::vector<std::string>{"5/0x06 n=1"}));
    ASSERT_FALSE(plain.empty());
    EXPECT_GE(msSince(startedAt, plain[0].at), 400.0);

    setParameter(rclcpp::Parameter("skip_all_timer", true));
    // The counts are read after the parameter is set, so ticks sent before that point are not
    // taken for a failure.
    const std::size_t offsetTicks = offset.size();
    const std::size_t plainTicks = plain.size();
    bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(4))});
    // The wait is longer than both periods, 1000 and 400 ms, so a group still running would tick
    // at least once in it.
    settle(1100ms);
    EXPECT_EQ(offset.size(), offsetTicks);
    EXPECT_EQ(plain.size(), plainTicks);
    EXPECT_EQ(out.size(), 1u) << "stream rules keep running";
    EXPECT_TRUE(log.has("skip_all_timer set to true"));
}

TEST_F(EngineRules, RefsRoutesAndCachedValuesReachTheirTopics) {
    const auto& refOut = bus.listen("/ref_out");
    const auto& routeOut = bus.listen("/route_out");
    // The ref is a template: the action passes x as an expression, which is worked out before the
    // ref's own values use it. The second action depends on 'mode', which is not in the triggering
    // array and must come from the cache. Both write to /ref_out. The route looks for request id
    // 81, and its second output is delayed by 50 ms.
    start(R"({
        "refs": [{"name": "pair", "output_topics": "/ref_out", "params": [{"name": "x"}],
                  "output_msg": [{"deviceId": 9, "packetId": 9, "stringKey": ["x", "twice"],
                                  "value": ["param:x", "param:x * 2"]}]}],
        "streams": [{
            "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
            "actions": [
                {"ref": {"name": "pair", "args": {"x": "arg_0 + 1"}}},
                {"when": "getMsg(16, 134, 'mode') == 'auto'", "output_topics": "/ref_out",
                 "output_msg": {"deviceId": 9, "packetId": 10, "stringKey": "auto", "value": true}}]}],
        "reqid_routes": [{
            "input_topic": "/requests", "from": {"deviceId": 0, "reqId": "81"},
            "outputs": [
                {"output_topic": "/route_out", "output_msg":
                    {"deviceId": 0, "packetId": 129, "stringKey": "PanPos", "value": 1.5}},
                {"output_topic": "/route_out", "delay_ms": 50, "output_msg":
                    {"deviceId": 0, "packetId": 129, "stringKey": "TiltPos", "value": 2}}]}]})");

    // The route's topic has no stream rule; its values still reach the cache for getMsg.
    bus.publish("/requests", {item(0, 0x40, "REQID", pvString("8081")),
                              item(16, 134, "mode", pvString("auto"))});
    // Messages on two different topics have no fixed order between them. Waiting for the route's
    // outputs shows that the /requests array has been taken in, so 'mode' can be looked up before
    // /in triggers the rules.
    ASSERT_TRUE(spinUntil([&] { return routeOut.size() >= 2; })) << log.all();
    // REQID "8081" holds two ids, and the route for 81 matches although 81 comes second. The
    // outputs arrive as two messages because the second is due later.
    EXPECT_EQ(describe(routeOut[0].array), (std::vector<std::string>{"0/0x81 PanPos=1.5"}));
    EXPECT_EQ(describe(routeOut[1].array), (std::vector<std::string>{"0/0x81 TiltPos=2"}));

    bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(4))});
    ASSERT_TRUE(spinUntil([&] { return !refOut.empty(); })) << log.all();
    // a=4 makes x = 4 + 1 = 5 and twice = 5 * 2 = 10. The item from the ref and the one from the
    // plain action share a topic, so they arrive in one message, in the order of the actions.
    EXPECT_EQ(describe(refOut[0].array),
              (std::vector<std::string>{"9/0x09 x=5", "9/0x09 twice=10", "9/0x0A auto=true"}));
}

// Each refused file is tried against the same running node, and an input is sent after each one to
// show that the rules loaded at the start still answer.
TEST_F(EngineRules, AReloadThatCannotBeReadKeepsTheRunningRules) {
    const auto& out = bus.listen("/out");
    start(kForwardRule);
    // Nobody writes to this FIFO. Opening it for a plain blocking read would wait for a writer
    // forever.
    ASSERT_EQ(::mkfifo("config/fifo.json", 0600), 0);
    ASSERT_EQ(::mkdir("config/folder.json", 0700), 0);
    // Two bytes of "{}" plus the limit in spaces is 1048578 bytes, just over 1048576. The text is
    // valid JSON with an object as its root, so size is the sole reason to refuse it.
    work.write("config/huge.json",
               "{}" + std::string(task_engine::TaskEngineNode::kMaxRuleFileBytes, ' '));
    work.write("config/malformed.json", R"({"streams": [)");
    // This one parses as JSON, but its root is an array, so it ends in the same error as the
    // malformed file.
    work.write("config/array.json", "[]");

    struct Case {
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        {"config/missing.json",
         "Cannot read file: config/missing.json (No such file or directory)"},
        // The path is a parameter any participant may set: a FIFO must not block the executor,
        // a device or a huge file must not fill the memory.
        {"config/fifo.json", "Cannot read file: config/fifo.json (not a regular file)"},
        {"config/folder.json", "Cannot read file: config/folder.json (not a regular file)"},
        {"/dev/zero", "Cannot read file: /dev/zero (not a regular file)"},
        {"config/huge.json", "Cannot read file: config/huge.json (larger than 1048576 bytes)"},
        {"config/malformed.json", "Invalid JSON root (expected object)."},
        {"config/array.json", "Invalid JSON root (expected object)."},
    };
    std::int64_t value = 0;
    for (const auto& c : cases) {
        // The time limit turns a reload that hangs for a while, on the FIFO or on the endless
        // /dev/zero, into a failure of the case that caused it.
        const auto before = Clock::now();
        setParameter(rclcpp::Parameter("task_config_file", c.path));
        EXPECT_LT(msSince(before, Clock::now()), 1000.0) << c.path;
        EXPECT_TRUE(log.has(c.error)) << c.path << "\n" << log.all();
        // One more message per case is expected, so after the third case the total must be exactly
        // 3. A smaller count means the rule stopped, a larger one that it ran twice.
        bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(++value))});
        ASSERT_TRUE(spinUntil([&] { return out.size() == static_cast<std::size_t>(value); }))
            << c.path << ": the running rules stopped\n"
            << log.all();
    }
}

// The rule file is replaced through the web console and read at the next start: one cut short
// (a power loss during the upload) or overwritten with something else left the turret without
// rules behind one line that named no file. It is set aside, and the copy the last good load
// left beside it is put back and runs.
TEST_F(EngineRules, ADamagedRuleFileAtStartIsSetAsideAndTheLastGoodCopyRuns) {
    // start() places its text in this file. The first start loads a good text and leaves the
    // .last-good copy on which the later starts depend.
    const std::string file = "config/task_engine_config.json";
    const auto& out = bus.listen("/out");
    start(kForwardRule);
    ASSERT_TRUE(spinUntil([&] { return log.has("Config loaded."); })) << log.all();
    const auto text = [](const std::string& path) {
        // The file is read in binary mode so that the comparisons are byte for byte.
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(text(file + ".last-good"), kForwardRule) << "no copy kept by a good load";
    // The end of a set-aside name is not known beforehand, so files are found by their prefix;
    // rfind with position 0 is a starts-with test.
    const auto setAside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("config")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("task_engine_config.json.corrupt-", 0) == 0) names.push_back(name);
        }
        return names;
    };
    struct Case {
        const char* name;
        std::string damaged;
    };
    // Three ways to be unusable: the first 60 characters of the rule leave its brackets open, "[1,
    // 2]" parses but is not an object, and the empty file has nothing to parse.
    const Case cases[] = {
        {"cut short", std::string(kForwardRule).substr(0, 60)},
        {"not an object", "[1, 2]"},
        {"empty", ""},
    };
    std::int64_t value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        // The cases expect the same log lines, so lines left from the case before would hide a
        // missing one.
        log.clear();
        // Set-aside files from earlier cases are removed, so the one found after this start must
        // come from this start.
        for (const auto& name : setAside()) std::filesystem::remove("config/" + name);
        start(c.damaged);
        EXPECT_TRUE(log.has("Rule file " + file + " cannot be used (")) << log.all();
        EXPECT_TRUE(log.has("Rule file " + file + " put back from its last good copy " + file +
                            ".last-good"))
            << log.all();
        const auto aside = setAside();
        ASSERT_EQ(aside.size(), 1u);
        // The damaged text is kept unchanged under the new name, so whoever uploaded it can still
        // look at it.
        EXPECT_EQ(text("config/" + aside.front()), c.damaged);
        EXPECT_TRUE(log.has("set aside as config/" + aside.front())) << log.all();
        // The rule file itself is restored, not just the rules in memory, so a later start finds a
        // good file at the usual path.
        EXPECT_EQ(text(file), kForwardRule);
        // The recorder keeps its messages across restarts, so the check is for one more than
        // before and not for a fixed total.
        const std::size_t before = out.size();
        bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(++value))});
        ASSERT_TRUE(spinUntil([&] { return out.size() == before + 1; }))
            << "the rules put back do not run\n"
            << log.all();
    }

    // Without a usable copy the engine says it has no rules.
    stop();
    log.clear();
    // Now the file and its copy are both cut short. The engine has to report that, and it must
    // leave the copy as it found it.
    work.write(file + ".last-good", "{");
    start("{");
    EXPECT_TRUE(log.has("No usable last good copy of " + file)) << log.all();
    EXPECT_EQ(text(file + ".last-good"), "{") << "a bad copy must not be replaced by itself";
}

TEST_F(EngineRules, AHalfBadFileLoadsItsGoodRulesAndARejectedSectionLeavesTheEngineIdle) {
    const auto& out = bus.listen("/out");
    const auto& out2 = bus.listen("/out2");
    start(kForwardRule, {rclcpp::Parameter("private_debug_mode", true)});
    // Errors are contained at the smallest level. The rule without 'src' is dropped whole, while
    // the second rule loses just the action whose output_msg has no stringKey or value. Its other
    // action still runs, hence one stream rule in the log.
    work.write("config/half.json", R"({"streams": [
        {"actions": []},
        {"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
         "actions": [
            {"output_topics": "/out2", "output_msg": {"deviceId": 1, "packetId": 2}},
            {"output_topics": "/out2", "output_msg":
                {"deviceId": 1, "packetId": 2, "stringKey": "a", "value": "arg_0"}}]}]})");
    setParameter(rclcpp::Parameter("task_config_file", "config/half.json"));
    EXPECT_TRUE(log.has("Stream rule skipped: missing 'src' section"));
    EXPECT_TRUE(log.has("Action skipped: output_msg validation failed"));
    EXPECT_TRUE(log.has("Config loaded. Timer groups=0 | stream rules=1"));

    bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(1))});
    ASSERT_TRUE(spinUntil([&] { return out2.size() == 1; })) << log.all();
    // The new file replaces the old rules and is not added to them, so the same input no longer
    // reaches /out.
    EXPECT_TRUE(out.empty()) << "the replaced rule still ran";

    // Here the section itself has the wrong type, an object where a list is expected. Unlike a bad
    // entry, this rejects the file's rules as a whole, and unlike an unreadable file, it does not
    // bring back the previous ones.
    work.write("config/bad_timers.json", R"({"timers": {}, "streams": []})");
    setParameter(rclcpp::Parameter("task_config_file", "config/bad_timers.json"));
    EXPECT_TRUE(log.has("Failed to parse timer configuration"));
    bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(2))});
    // That nothing is sent can't be waited for with a condition, so the test gives a message a
    // fixed time to appear.
    settle(100ms);
    EXPECT_EQ(out2.size(), 1u) << "a rejected section leaves no rule running";
    EXPECT_TRUE(node->messageCache()->getMsg(kDevice, kPacket, "a").has_value()) << "cache kept";
}

TEST_F(EngineRules, AnInvalidTopicNameRejectsItsEntryAndTheOtherRulesRun) {
    const auto& out = bus.listen("/out");
    // The bad names contain a space, a double slash, a question mark or a slash at the end. Where
    // a list holds a good name beside a bad one, as in "/tick" with "bad topic", the whole entry
    // goes and not just the bad name. In the last stream rule the second action survives the loss
    // of the first.
    const std::string rules = R"({
        "timers": [{"period_ms": 100, "output_topic": ["/tick", "bad topic"],
                    "cmds": [{"output_msg": {"deviceId": 5, "packetId": 6, "stringKey": "n", "value": 1}}]}],
        "refs": [{"name": "r", "output_topics": "/r//out",
                  "output_msg": [{"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}]}],
        "reqid_routes": [
            {"input_topic": "/req uests", "from": {"deviceId": 0, "reqId": "81"}, "outputs": [
                {"output_topic": "/out", "output_msg": {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}}]},
            {"input_topic": "/requests", "from": {"deviceId": 0, "reqId": "81"}, "outputs": [
                {"output_topic": "/out?", "output_msg": {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}}]}],
        "streams": [
            {"src": {"input_topic": ["/in", "/bad topic"], "deviceId": 16, "packetId": 133, "stringKey": "a"},
             "actions": [{"output_topics": "/out", "output_msg":
                 {"deviceId": 1, "packetId": 1, "stringKey": "a", "value": "'bad rule'"}}]},
            {"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
             "actions": [
                {"output_topics": ["/out", "/out/"], "output_msg":
                    {"deviceId": 1, "packetId": 1, "stringKey": "a", "value": "'bad action'"}},
                {"output_topics": "/out", "output_msg":
                    {"deviceId": 1, "packetId": 2, "stringKey": "a", "value": "arg_0"}}]}]})";
    start(rules, {rclcpp::Parameter("private_debug_mode", true)});

    // One line is expected for each kind of entry that names a topic, and each quotes the refused
    // name. The totals then confirm it: no timer group, and one stream rule out of two.
    for (const char* line : {"Timer skipped: invalid topic name 'bad topic'",
                             "Ref 'r' skipped: invalid topic name '/r//out'",
                             "REQID route skipped: invalid topic name '/req uests'",
                             "REQID route output skipped: invalid topic name '/out?'",
                             "Stream source skipped: invalid topic name '/bad topic'",
                             "Action skipped: invalid topic name '/out/'",
                             "Config loaded. Timer groups=0 | stream rules=1"}) {
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    }
    bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(3))});
    ASSERT_TRUE(spinUntil([&] { return !out.empty(); })) << log.all();
    // The rejected rule and the rejected action would both have written packet 0x01. Seeing 0x02
    // alone shows that neither put anything into this message.
    EXPECT_EQ(describe(out[0].array), (std::vector<std::string>{"1/0x02 a=3"}));

    // The same file set later through the parameter is accepted too.
    work.write("config/again.json", rules);
    setParameter(rclcpp::Parameter("task_config_file", "config/again.json"));
}

// Custom functions come from share/task_engine/custom_functions of the package's prefix.
class CustomFunctions : public EngineTest {
 protected:
    // The prefix must be in place before a test starts its node, since the node finds its custom
    // functions through it.
    void SetUp() override {
        const char* old = std::getenv("AMENT_PREFIX_PATH");
        // The value is copied because the pointer from getenv may no longer be valid once setenv
        // changes the variable.
        oldPrefix_ = old ? old : "";
        std::system(
            "mkdir -p prefix/share/ament_index/resource_index/packages "
            "prefix/share/task_engine/custom_functions");
        // The ament index knows a package by a marker file with its name. The file may be empty,
        // as its presence is what counts.
        work.write("prefix/share/ament_index/resource_index/packages/task_engine", "");
        ::setenv("AMENT_PREFIX_PATH", (work.path() + "/prefix").c_str(), 1);
    }
    void TearDown() override {
        // The base class is torn down first, while the test's prefix is still set, and the old
        // value is put back after that.
        EngineTest::TearDown();
        ::setenv("AMENT_PREFIX_PATH", oldPrefix_.c_str(), 1);
    }

 private:
    std::string oldPrefix_;
};

// Both cases use the same rule, which asks whether twice exists before calling it, so the output
// itself tells if the file was loaded.
TEST_F(CustomFunctions, AreUsedByRulesAndAFaultyFileLeavesTheNodeRunningWithoutThem) {
    struct Case {
        const char* file;
        const char* expected;
    };
    // The second text lacks its closing brace and can't be parsed, so twice is never defined. In
    // JavaScript typeof on an unknown name gives 'undefined' and does not throw, so the rule falls
    // back to -1. With the good file, a=3 gives 2 * 3 = 6.
    const Case cases[] = {
        {"function twice(x) { return 2 * x; }", "1/0x02 a=6"},
        {"function twice(x) { return 2 * x; ", "1/0x02 a=-1"},
    };
    auto& out = bus.listen("/out");
    for (const auto& c : cases) {
        // The same file is overwritten in each case, so the faulty text replaces the good function
        // and does not stand beside it.
        work.write("prefix/share/task_engine/custom_functions/twice.js", c.file);
        start(R"({"streams": [{
            "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
            "actions": [{"output_topics": "/out", "output_msg": {"deviceId": 1, "packetId": 2,
                "stringKey": "a", "value": "typeof twice === 'function' ? twice(arg_0) : -1"}}]}]})");
        bus.publish("/in", {item(kDevice, kPacket, "a", pvInt(3))});
        ASSERT_TRUE(spinUntil([&] { return !out.empty(); })) << c.file << "\n" << log.all();
        EXPECT_EQ(describe(out.back().array), (std::vector<std::string>{c.expected})) << c.file;
        stop();
        // Without this the next wait would end at once on the old message, and the comparison
        // would see the result of the case before.
        out.clear();
    }
    // The count covers both runs: the good file must add no such line, and the faulty one exactly
    // one.
    EXPECT_EQ(log.count("could not be loaded"), 1u) << log.all();
}

}  // namespace
}  // namespace task_engine_node_test
