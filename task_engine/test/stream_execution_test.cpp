// Stream rule execution: arguments and match modes, conditions and dependencies, values, refs,
// delays, and the road of one array through the rules of its topic.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "task_engine/stream_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace task_engine_test;
using task_engine::StreamActionResult;
using task_engine::StreamManager;

// Runs `array` through the rules of "/in" of a rule file.
class StreamRun : public ::testing::Test {
 protected:
    // A fatal assertion ends load() alone, so after a rule file that fails to parse the test body
    // runs on and fails again further down. A second load replaces the rules of the first, which
    // AnyModeRunsWhatItsReceivedArgumentsAllow relies on.
    void load(const std::string& file) {
        ASSERT_TRUE(manager_.parseConfig(parseObject(file))) << log_.all();
    }
    // A topic without rules is no error here: the rule step is skipped and the result stays empty.
    StreamActionResult run(const DeviceMessageArray& array) {
        StreamActionResult result;
        const auto found = manager_.topicRules().find("/in");
        if (found != manager_.topicRules().end()) {
            task_engine::runStreamRules(found->second, array, result);
        }
        // Appended after the rules have run, so what the routes send comes behind the rules' own
        // messages.
        result.append(manager_.processReqIdRoutes("/in", array));
        return result;
    }
    // A topic that got nothing and a topic that is absent both give an empty list, so callers can
    // compare with {} without looking the topic up first.
    std::vector<std::string> immediate(const StreamActionResult& result, const std::string& topic) {
        const auto found = result.immediate.find(topic);
        return found == result.immediate.end() ? std::vector<std::string>{}
                                               : show(found->second.messages);
    }

    // Must stay declared before manager_: members are built in this order and destroyed in
    // reverse, so the log exists before the manager takes its function and outlives it.
    LogCapture log_;
    StreamManager manager_{log_.fn()};
};

// Both parts are pasted in as raw JSON, unescaped: `src` has to be a complete object and `actions`
// a complete array, brackets included.
std::string oneRule(const std::string& src, const std::string& actions) {
    return R"({"streams": [{"src": )" + src + R"(, "actions": )" + actions + "}]}";
}

// The order of stringKey numbers the arguments: "a" is arg_0 and "b" is arg_1. With mode "any" one
// of the two keys in the array is enough for the rule to run.
const char* kAnySrc =
    R"({"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": ["a", "b"],
        "match_mode": "any"})";

// The name of an argument in the text decides, not whether evaluation would reach it: `true ||
// arg_0` would be true without arg_0, yet its action is skipped. In a list of values the cut is
// finer, and just the entries that name a missing argument are left out.
TEST_F(StreamRun, AnyModeRunsWhatItsReceivedArgumentsAllow) {
    load(oneRule(kAnySrc, R"([
      {"when": "arg_1 == 7", "output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "uses_b", "value": "arg_1"}},
      {"when": "true || arg_0", "output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "uses_a", "value": 1}},
      {"output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": ["a_twice", "constant", "b_plus_a"],
         "value": ["arg_0 * 2", "'c'", "arg_1 + arg_0"]}}
    ])"));
    // Only "b" arrives, so arg_1 is 7 and arg_0 is missing. The first action passes `7 == 7`, the
    // second is skipped, and of the third only 'constant' remains, since a_twice and b_plus_a both
    // name arg_0.
    const auto result = run(arrayOf({item(16, 133, "b", pvInt(7))}));
    EXPECT_EQ(immediate(result, "/o"),
              (std::vector<std::string>{"uses_b=double:7", "constant=string:c"}));

    // Mode "all" with a key missing: nothing fires.
    load(oneRule(R"({"input_topic": "/in", "deviceId": 16, "packetId": 133,
                     "stringKey": ["a", "b"]})",
                 R"([{"output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 1,
                     "stringKey": "k", "value": 1}}])"));
    // This source gives no match_mode, so both keys are required and "b" alone is not enough.
    EXPECT_TRUE(run(arrayOf({item(16, 133, "b", pvInt(7))})).immediate.empty());
    // The items arrive as b, a while the rule lists a, b: the order within the array does not
    // matter. The size counts topics, not messages, so 1 stands for "/o".
    EXPECT_EQ(
        run(arrayOf({item(16, 133, "b", pvInt(7)), item(16, 133, "a", pvInt(1))})).immediate.size(),
        1u);
}

// Checks the collecting step directly first, then its effect through whole runs, where an item
// that does not match leaves "/o" without output.
TEST_F(StreamRun, ArgumentsComeFromMatchingItemsOnly) {
    load(oneRule(kAnySrc, R"([{"output_topics": "/o", "output_msg": {"deviceId": 1,
        "packetId": 1, "stringKey": "a", "value": "arg_0"}}])"));
    const auto& rule = manager_.rules()[0];
    std::vector<task_engine::js::JsValue> args;
    std::vector<bool> received;
    EXPECT_TRUE(rule.collectArguments(arrayOf({item(16, 133, "b", pvInt(7))}), args, received));
    // The slot of a key that did not arrive holds 0, the same as a real 0. `received` is what
    // tells them apart, so it has to be read together with `args`.
    EXPECT_EQ(args[0].number_value, 0.0);
    EXPECT_EQ(args[1].number_value, 7.0);
    EXPECT_EQ(received, (std::vector<bool>{false, true}));

    // With two items of one key the last wins, type included: 1 and then "later" gives the string.
    // The ids 65552 and 65669 would turn into 16 and 133 if cut to 16 bits, so they must be
    // compared in full width. Keys are case-sensitive. A bytes value counts as received but reads
    // as 0.
    const struct {
        DeviceMessageArray array;
        std::vector<std::string> items;
    } cases[] = {
        {arrayOf({item(16, 133, "a", pvInt(1)), item(16, 133, "a", pvString("later"))}),
         {"a=string:later"}},
        {arrayOf({item(65536 + 16, 133, "a", pvInt(1))}), {}},
        {arrayOf({item(16, 65536 + 133, "a", pvInt(1))}), {}},
        {arrayOf({item(16, 134, "a", pvInt(1))}), {}},
        {arrayOf({item(16, 133, "A", pvInt(1))}), {}},
        {arrayOf({item(16, 133, "a", pvBool(true))}), {"a=bool:true"}},
        {arrayOf({item(16, 133, "a", pvBytes())}), {"a=double:0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(immediate(run(c.array), "/o"), c.items);
    }
}

TEST_F(StreamRun, ValuesBecomeDoublesBoolsAndStrings) {
    // The JSON delimiter is needed because the text contains `(null)"`, whose `)"` would end a
    // plain R"( string early.
    load(oneRule(kAnySrc, R"JSON([{"output_topics": "/o", "output_msg": {"deviceId": 1,
        "packetId": 1, "stringKey": ["twice", "four", "nothing", "ref", "returns_null", "flag",
        "object"],
        "value": ["arg_0 * 2", 4, null, "param:speed", "(null)", "arg_0 > 1", {"x": 1}]}}])JSON"));
    // With arg_0 = 3, `arg_0 * 2` gives 6 and `arg_0 > 1` gives true. A null, written as JSON or
    // returned by an expression, goes out as 0, and so does an object. Outside a ref there are no
    // parameters to fill in, so "param:speed" is sent as plain text.
    EXPECT_EQ(immediate(run(arrayOf({item(16, 133, "a", pvInt(3))})), "/o"),
              (std::vector<std::string>{"twice=double:6", "four=double:4", "nothing=double:0",
                                        "ref=string:param:speed", "returns_null=double:0",
                                        "flag=bool:true", "object=double:0"}))
        << log_.all();
}

// A value that cannot be computed never goes out as a made-up number: the whole action (or ref
// invocation) is dropped, the rule's other actions still run, and the failure is logged at most
// once per 2 s.
TEST_F(StreamRun, AValueThatCannotBeComputedDropsItsWholeAction) {
    // Each failing part has computable neighbours: Pan would be 6 and both MODE values are
    // constant, but they share an action or ref invocation with a value that fails. `nothing` is
    // not declared anywhere in the file, so reading `nothing.here` throws. The "fine" action comes
    // last to show that the failures before it do not stop the rule.
    load(R"({"refs": [{"name": "move", "output_topics": "/g", "params": [{"name": "speed"}],
        "output_msg": [{"deviceId": 2, "packetId": 3, "stringKey": ["speed", "broken"],
                        "value": ["param:speed", "param:speed + nothing.here"]},
                       {"deviceId": 2, "packetId": 0, "stringKey": "MODE", "value": 1}]}],
      "streams": [{"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133,
                           "stringKey": "a"},
        "actions": [
          {"output_topics": ["/o", "/p"], "output_msg": [
            {"deviceId": 1, "packetId": 2, "stringKey": ["Pan", "Tilt"],
             "value": ["arg_0 * 2", "nothing.here"]},
            {"deviceId": 1, "packetId": 0, "stringKey": "MODE", "value": 1}]},
          {"delay": 20, "output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 2,
           "stringKey": "late", "value": "nothing.here"}},
          {"ref": {"name": "move", "args": {"speed": "arg_0"}}},
          {"output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 9,
           "stringKey": "fine", "value": "arg_0 + 1"}}
        ]}]})");
    // Three firings in quick succession, each dropping two actions and one ref invocation: nine
    // drops inside one 2 s window.
    for (int firing = 0; firing < 3; ++firing) {
        const auto result = run(arrayOf({item(16, 133, "a", pvInt(3))}));
        EXPECT_EQ(immediate(result, "/o"), std::vector<std::string>{"fine=double:4"});
        EXPECT_TRUE(immediate(result, "/p").empty());
        EXPECT_TRUE(immediate(result, "/g").empty());
        // The delayed action is computed when the rule fires, not when its delay is over, so a
        // failure leaves no batch behind.
        EXPECT_TRUE(result.delayed.empty());
    }
    // Tilt is named because it is the first value to fail: Pan before it computes.
    EXPECT_EQ(log_.count("Warning: the value of key 'Tilt' in the stream rule on /in (device 16, "
                         "packet 133) could not be computed (script error); action dropped "
                         "(further failures of this rule are not logged for 2 s)"),
              1u)
        << log_.all();
    // The prefix matches a warning for any key. A count of 1 therefore shows that 'late' and
    // 'broken' share the allowance of the rule that Tilt has already used up.
    EXPECT_EQ(log_.countStartingWith("Warning: the value of key "), 1u) << log_.all();
}

// The source has two keys, so arg_5 can never arrive. Its action is skipped rather than evaluated
// with arg_5 as undefined, which would make the condition true. A `when` may also be a plain JSON
// boolean.
TEST_F(StreamRun, UnreceivableArgumentsSkipTheirActions) {
    load(oneRule(kAnySrc, R"([
      {"when": "arg_5 == undefined", "output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "never", "value": 1}},
      {"when": false, "output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "never_either", "value": 1}},
      {"output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "runs", "value": 1}}
    ])"));
    // Both keys are sent, so neither skip can be put down to an argument that merely failed to
    // arrive this time.
    EXPECT_EQ(
        immediate(run(arrayOf({item(16, 133, "a", pvInt(1)), item(16, 133, "b", pvInt(1))})), "/o"),
        std::vector<std::string>{"runs=double:1"});
}

// Immediate messages of one topic are gathered in a single list in action order, while delayed
// ones keep a batch for each action and topic.
TEST_F(StreamRun, DelaysGiveOneBatchPerActionAndTopic) {
    load(oneRule(kAnySrc, R"([
      {"output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 1, "stringKey": "first",
       "value": 1}},
      {"delay": 200, "output_topics": ["/x", "/y"], "output_msg": {"deviceId": 1, "packetId": 1,
       "stringKey": "late", "value": 2}},
      {"delay": 200, "output_topics": "/x", "output_msg": {"deviceId": 1, "packetId": 1,
       "stringKey": "late_too", "value": 3}},
      {"output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 1, "stringKey": "second",
       "value": 4}}
    ])"));
    const auto result = run(arrayOf({item(16, 133, "a", pvInt(1))}));
    EXPECT_EQ(immediate(result, "/o"),
              (std::vector<std::string>{"first=double:1", "second=double:4"}));
    // The second action gives /x and /y, the third gives /x again. The two /x batches stay apart
    // although topic and delay are equal; merging them would leave 2 here.
    ASSERT_EQ(result.delayed.size(), 3u);
    EXPECT_EQ(result.delayed[0].topic, "/x");
    EXPECT_EQ(result.delayed[1].topic, "/y");
    EXPECT_EQ(result.delayed[2].topic, "/x");
    for (const auto& batch : result.delayed) {
        EXPECT_EQ(batch.delayMs, 200u);
        EXPECT_EQ(batch.messageArray.messages.size(), 1u);
    }
}

TEST_F(StreamRun, RulesOfOneTopicPublishInRuleOrder) {
    // The second rule lists two input topics and must be found under "/in" as well, not just under
    // the first one listed. With arg_0 = 1 the rules send 1 and 1 + 1 = 2, in file order.
    load(R"({"streams": [
      {"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
       "actions": [{"output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 1,
                    "stringKey": "rule1", "value": "arg_0"}}]},
      {"src": {"input_topic": ["/other", "/in"], "deviceId": 16, "packetId": 133,
               "stringKey": "a"},
       "actions": [{"output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 1,
                    "stringKey": "rule2", "value": "arg_0 + 1"}}]}
    ]})");
    EXPECT_EQ(immediate(run(arrayOf({item(16, 133, "a", pvInt(1))})), "/o"),
              (std::vector<std::string>{"rule1=double:1", "rule2=double:2"}));
}

TEST_F(StreamRun, RefsSubstituteTheirEvaluatedArguments) {
    // The five invocations cover, in turn: a normal call with an argument the ref does not
    // declare, a missing required argument, an unknown ref, an argument that cannot be evaluated,
    // and a delayed call. The first and last are the ones that send.
    load(R"({"refs": [
        {"name": "move", "output_topics": ["/g", "/h"], "params": [{"name": "speed"}],
         "output_msg": [{"deviceId": 2, "packetId": 3, "stringKey": ["speed", "double", "b", "n",
                         "mode", "missing"],
                         "value": ["param:speed", "param:speed * 2 + arg_0", "arg_1", null,
                                   "'fixed'", "param:absent"]}]}],
      "streams": [{"src": {"input_topic": "/in", "deviceId": 16, "packetId": 133,
                           "stringKey": ["a", "b"]},
        "actions": [
          {"ref": {"name": "move", "args": {"speed": "arg_1 * 10", "extra": "'unused'"}}},
          {"ref": {"name": "move", "args": {"other": 1}}},
          {"ref": {"name": "nowhere", "args": {}}},
          {"ref": {"name": "move", "args": {"speed": "nothing.here"}}},
          {"delay": 20, "ref": {"name": "move", "args": {"speed": "arg_1"}}}
        ]}]})");
    const auto result = run(arrayOf({item(16, 133, "a", pvInt(1)), item(16, 133, "b", pvInt(2))}));
    // With a = 1 and b = 2, speed is 2 * 10 = 20 and double is 20 * 2 + 1 = 41, so a ref's values
    // may mix its parameters with the rule's own arguments. The key "missing" is absent: an
    // unresolved parameter costs its own entry, whereas a value that fails to compute drops the
    // whole invocation.
    const std::vector<std::string> expected{"speed=double:20", "double=double:41", "b=double:2",
                                            "n=double:0", "mode=string:fixed"};
    EXPECT_EQ(immediate(result, "/g"), expected);
    EXPECT_EQ(immediate(result, "/h"), expected);
    // The delayed call has two output topics, /g and /h, and gives a batch for each. Its speed is
    // evaluated for this invocation, so it is 2 and not the 20 of the first call.
    ASSERT_EQ(result.delayed.size(), 2u);
    EXPECT_EQ(show(result.delayed[0].messageArray.messages)[0], "speed=double:2");
    for (const char* line : {"Error: Parameter 'absent' not resolved in ref 'move'",
                             "Error: Missing required argument 'speed' for ref 'move' - skipping "
                             "ref invocation",
                             "Warning: Ref definition 'nowhere' not found",
                             "Error: Failed to evaluate argument 'speed' for ref 'move' - "
                             "skipping ref invocation"}) {
        EXPECT_TRUE(log_.has(line)) << line << "\n" << log_.all();
    }
    // Every firing logs the missing argument again.
    run(arrayOf({item(16, 133, "a", pvInt(1)), item(16, 133, "b", pvInt(2))}));
    // One invocation in each firing lacks 'speed', so two firings give two lines: this error has
    // no 2 s limit, unlike the warnings about failed values.
    EXPECT_EQ(log_.count("Error: Missing required argument 'speed' for ref 'move' - skipping ref "
                         "invocation"),
              2u);
}

TEST_F(StreamRun, RunawayExpressionsSendNothingAndAreLoggedOncePer2s) {
    // One endless loop sits in a condition and one in a value, as both have to be cut off. A
    // condition that runs out of time counts as not met. The JSON delimiter is needed because the
    // scripts contain `)"`.
    load(oneRule(kAnySrc, R"JSON([
      {"when": "(function(){ for (;;) {} })()", "output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "never", "value": 1}},
      {"output_topics": "/o", "output_msg":
        {"deviceId": 1, "packetId": 1, "stringKey": "zero", "value": "(function(){ for (;;) {} })()"}}
    ])JSON"));
    // Three runs with two loops at 10 ms each take around 60 ms, well inside the 2 s window, so
    // one line is expected for all of them.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(immediate(run(arrayOf({item(16, 133, "a", pvInt(1))})), "/o").empty());
    }
    EXPECT_EQ(log_.countStartingWith("Warning: script time limit (10 ms) reached by "), 1u)
        << log_.all();
}

// The deployed rule file's pose rule: a MAVLink pose request (device 144, message 5) becomes a
// position command (bloc 2) and its mode (bloc 0, MODE 1) on the gimbal's device linker. The
// gimbal gets that command only with every value computed: never "go to 0, 0" in place of a value
// the rule could not compute.
class DeployedPoseRule : public ::testing::Test {
 protected:
    // PAYLOAD_SOURCE_DIR must be set, as std::string cannot be built from the null pointer getenv
    // gives for an unset variable. A file that cannot be opened yields an empty text here and
    // shows up later, when the rules are parsed.
    static std::string deployedRules() {
        std::ifstream in(std::string(std::getenv("PAYLOAD_SOURCE_DIR")) +
                         "/deploy/config/task_engine_config.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The gimbal's items for one pose request through the rules of "/mavlink/commandes".
    static std::vector<std::string> gimbalItems(StreamManager& manager) {
        // The manager is passed in because each test builds its own, one with a small heap and one
        // with custom functions.
        StreamActionResult result;
        const auto found = manager.topicRules().find("/mavlink/commandes");
        EXPECT_NE(found, manager.topicRules().end());
        if (found != manager.topicRules().end()) {
            task_engine::runStreamRules(found->second,
                                        arrayOf({item(144, 5, "panPose", pvString("190")),
                                                 item(144, 5, "tiltPose", pvString("-20")),
                                                 item(144, 5, "velocity", pvString("0"))}),
                                        result);
        }
        // The lookup below reads immediate messages, so a command sent with a delay would
        // otherwise go unnoticed.
        EXPECT_TRUE(result.delayed.empty());
        const auto out = result.immediate.find("/gimbal/device_linker/set_values");
        return out == result.immediate.end() ? std::vector<std::string>{}
                                             : show(out->second.messages);
    }

    // What the request in gimbalItems must give: pan 190 comes out as 190 - 360 = -170, tilt is
    // kept, and the texts have become numbers. The position values come before MODE, and the
    // comparison checks that order too.
    const std::vector<std::string> command_{"Pan=double:-170", "Tilt=double:-20", "Vel=double:60",
                                            "Flag=double:0", "MODE=double:1"};
    LogCapture log_;
};

TEST_F(DeployedPoseRule, AFullHeapIsRebuiltAndTheCommandComputed) {
    // Another rule keeps data until the heap refuses; before, every value of the pose rule then
    // failed and the turret got Pan=0 Tilt=0 Vel=0 MODE=1.
    task_engine::js::JsBackend::Limits limits;
    // 4 MiB, small enough for the hog to fill in reasonable time.
    limits.heapBytes = 4u * 1024u * 1024u;
    StreamManager manager(std::string(), log_.fn(), limits);
    ASSERT_TRUE(manager.parseConfig(parseObject(deployedRules()))) << log_.all();
    // The same backend evaluates the manager's rules, so filling its heap from here takes the
    // memory away from the pose rule.
    auto& backend = *manager.jsBackend();
    // The hog keeps strings until the heap refuses, each round with shorter ones. A refusal
    // unwinds `fill`, whose reserve is then freed at once (reference counting), so that the
    // catch has room for its binding; without it the catch itself could be refused, the hog's
    // call would fail for memory and rebuild the heap there and then.
    task_engine::js::JsExpr hog;
    // `keep` and `kept` live on globalThis, so a call that is cut off loses nothing: the next one
    // goes on at index `kept`. The string length halves from 4096 down to 16, nine rounds in all,
    // which leaves no gap large enough for even a short string.
    ASSERT_TRUE(backend.compile(
        "function(){}, (globalThis.keep = new Array(8192)), (globalThis.kept = 0), function(){"
        " function fill(n) { var reserve = kept + 'r'.repeat(100);"
        "  for (;;) { keep[kept] = kept + 'x'.repeat(n); kept++; } }"
        " for (var n = 4096; n >= 16; n /= 2) { try { fill(n); } catch (e) {} }"
        " return kept; }",
        false, hog));
    // Filling may take many evaluations' budgets (a loaded machine, ThreadSanitizer): bounded by
    // time, not by a number of calls.
    task_engine::js::JsValue kept;
    const auto fill = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
            // Success means the hog returned by itself, having been through all its rounds. A call
            // stopped for its time budget fails, and the loop calls again.
            if (backend.eval_value(hog, {}, kept)) return true;
        }
        return false;
    };
    ASSERT_TRUE(fill());
    // 500 strings of 4096 characters are about 2 MB, so a smaller count would mean that the heap
    // was never really under pressure.
    ASSERT_GT(kept.number_value, 500.0);
    // The hog caught its refusals itself, so no rebuild has happened yet and the one counted below
    // belongs to the pose rule.
    EXPECT_EQ(backend.heapRebuildCount(), 0u);

    // The very firing that meets the full heap must deliver the complete command: the values are
    // computed after the rebuild, not left to the next request.
    EXPECT_EQ(gimbalItems(manager), command_) << log_.all();
    EXPECT_EQ(backend.heapRebuildCount(), 1u);
    // The other rules and the hog's own handle work in the rebuilt heap (its table starts over).
    EXPECT_EQ(gimbalItems(manager), command_);
    EXPECT_TRUE(fill());
}

// Both scripts replace the global Number, which the pose rule calls for its values. The rule file
// still parses, as the replacement fails when it is called and not when it is defined.
TEST_F(DeployedPoseRule, ValuesThatCannotBeComputedSendNothingToTheGimbal) {
    const struct {
        const char* name;
        const char* customFunctions;
        const char* line;
    } cases[] = {
        {"throws", "Number = function () { throw new Error('broken'); };\n",
         "Warning: the value of key 'Pan' in the stream rule on /mavlink/commandes (device 144, "
         "packet 5) could not be computed (script error); action dropped (further failures of "
         "this rule are not logged for 2 s)"},
        {"runs out of time", "Number = function () { for (;;) {} };\n",
         "Warning: script time limit (10 ms) reached by the value of key 'Pan' in the stream rule "
         "on /mavlink/commandes (device 144, packet 5); action dropped (further time-outs of this "
         "rule are not logged for 2 s)"},
    };
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("te_pose_" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir);
        // The stream is a temporary and closes at the end of this statement, so the script is
        // completely written before the manager below reads it.
        std::ofstream(dir / "break.js") << c.customFunctions;
        // A new log and a new manager for each case: the counts and the 2 s window of one case
        // cannot affect the other.
        LogCapture log;
        StreamManager manager(dir.string(), log.fn());
        // The manager reads the scripts while it is being built, so the directory can go before
        // any rule is parsed or run. Each case creates it again.
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(manager.parseConfig(parseObject(deployedRules()))) << log.all();
        // Two firings, so that the count of 1 below also proves the limit on repeated warnings.
        for (int firing = 0; firing < 2; ++firing) {
            EXPECT_EQ(gimbalItems(manager), std::vector<std::string>{});
        }
        EXPECT_EQ(log.count(c.line), 1u) << log.all();
    }
}

}  // namespace

namespace {

using namespace task_engine_test;

// What the deployed rule file sends on `outputTopic` for `in` arriving on `inputTopic`, as
// "device/bloc key=type:value".
std::vector<std::string> deployedRulesSend(const std::string& inputTopic,
                                           std::vector<DeviceMessage> in,
                                           const std::string& outputTopic) {
    std::ifstream file(std::string(std::getenv("PAYLOAD_SOURCE_DIR")) +
                       "/deploy/config/task_engine_config.json");
    std::stringstream text;
    text << file.rdbuf();
    LogCapture log;
    StreamManager manager(std::string(), log.fn());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(manager.parseConfig(parseObject(text.str()))) << log.all();
    const auto found = manager.topicRules().find(inputTopic);
    if (found == manager.topicRules().end()) {
        // Reported explicitly, since an empty list is also a correct answer for some requests and
        // a missing rule would pass for one.
        ADD_FAILURE() << "no rule reads " << inputTopic;
        return {};
    }
    StreamActionResult result;
    task_engine::runStreamRules(found->second, arrayOf(std::move(in)), result);
    std::vector<std::string> out;
    // Delayed output is not looked at, so a rule given a delay would appear here as sending
    // nothing.
    const auto sent = result.immediate.find(outputTopic);
    if (sent == result.immediate.end()) return out;
    for (const auto& m : sent->second.messages) {
        out.push_back(std::to_string(m.device_id) + "/" + std::to_string(m.message_id) + " " +
                      m.key + "=" + show(m.value));
    }
    return out;
}

// The deployed rule file's zoom rules: the MAVLink manager's zoom requests for a camera (device
// 160: message 5 a field of view, message 6 a speed for a time) become that camera's zoom command
// on the gimbal's device linker, day camera (class 0x10) or infrared camera (class 0x20). Without
// them a SET_CAMERA_ZOOM was answered ACCEPTED and the lens never moved.
TEST(DeployedZoomRules, ZoomRequestsDriveTheRequestedCamerasLens) {
    struct Case {
        const char* what;
        std::vector<DeviceMessage> request;
        std::vector<std::string> command;
    };
    // camId picks the target: 0 is device 16, 1 is device 32, and 2 matches no camera and sends
    // nothing. A speed of -250 is limited to -100. An unusable speed becomes 0, which stops the
    // lens, but an unusable field of view has no such harmless substitute and sends nothing.
    const Case cases[] = {
        {"day field of view",
         {item(160, 5, "camId", pvDouble(0)), item(160, 5, "zoomPosition", pvDouble(30.5))},
         {"16/1 TargetHfov=double:30.5"}},
        {"infrared field of view",
         {item(160, 5, "camId", pvDouble(1)), item(160, 5, "zoomPosition", pvDouble(12))},
         {"32/1 TargetHfov=double:12"}},
        {"day zoom in for 1.5 s",
         {item(160, 6, "camId", pvDouble(0)), item(160, 6, "zoomVelocity", pvDouble(50)),
          item(160, 6, "timeout", pvDouble(1.5))},
         {"16/0 ZoomSpeed=double:50", "16/0 ZoomTimeout=double:1.5"}},
        {"infrared zoom out, speed limited",
         {item(160, 6, "camId", pvDouble(1)), item(160, 6, "zoomVelocity", pvDouble(-250)),
          item(160, 6, "timeout", pvDouble(0.4))},
         {"32/0 ZoomSpeed=double:-100", "32/0 ZoomTimeout=double:0.4"}},
        {"no speed stops the zoom",
         {item(160, 6, "camId", pvDouble(0)), item(160, 6, "zoomVelocity", pvString("nan")),
          item(160, 6, "timeout", pvDouble(1))},
         {"16/0 ZoomSpeed=double:0", "16/0 ZoomTimeout=double:1"}},
        {"no such camera",
         {item(160, 5, "camId", pvDouble(2)), item(160, 5, "zoomPosition", pvDouble(30))},
         {}},
        {"an unusable field of view",
         {item(160, 5, "camId", pvDouble(0)), item(160, 5, "zoomPosition", pvString("nan"))},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole list is compared, so a command that also went to the other camera would fail
        // the case.
        EXPECT_EQ(
            deployedRulesSend("/mavlink/commandes", c.request, "/gimbal/device_linker/set_values"),
            c.command);
    }
}

// The deployed region-of-interest rule: the MAVLink manager's geotracking request (device 144,
// message 7, degrees and metres) becomes the turret's geotracking target (bloc 3) and geotracking
// mode (MODE 3). Without it a DO_SET_ROI_LOCATION was answered ACCEPTED and the gimbal stayed
// where it was.
TEST(DeployedRoiRule, AGeotrackingRequestSetsTheTargetAndTheMode) {
    const std::vector<std::string> sent =
        deployedRulesSend("/mavlink/commandes",
                          {item(144, 7, "geoTrackLat", pvDouble(47.3977418)),
                           item(144, 7, "geoTrackLon", pvDouble(-179.9999999)),
                           item(144, 7, "geoTrackAlt", pvDouble(412.5))},
                          "/gimbal/device_linker/set_values");
    // The expected texts have six significant digits: 47.3977418 appears as 47.3977 and
    // -179.9999999 as -180, so an error in later digits would not be noticed here. The target
    // comes before the mode that uses it.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "0/3 TargetLatitude=double:47.3977", "0/3 TargetLongitude=double:-180",
                        "0/3 TargetAltitude=double:412.5", "0/0 MODE=double:3"}));
}

// The lens values MAVLink reports and zooms within come from the turret alone: its position
// status (the current fields of view) and its zoom ranges (each lens's optical range).
TEST(DeployedZoomRules, TheTurretsLensStatusReachesMavlink) {
    // Keeps the lines of devices 161 (day lens) and 162 (infrared lens), so other status sent on
    // the same topic does not disturb the comparison. rfind with position 0 tests the start of the
    // line only.
    const auto lens = [](std::vector<DeviceMessage> status) {
        std::vector<std::string> out;
        for (auto& line : deployedRulesSend("/gimbal/device_linker/data_changed_list",
                                            std::move(status), "/mavlink/status")) {
            if (line.rfind("161/", 0) == 0 || line.rfind("162/", 0) == 0)
                out.push_back(std::move(line));
        }
        return out;
    };
    // The digital zoom factors are part of the input but must leave no trace: the tele field of
    // view stays 6.875 and is not divided by 8.
    EXPECT_EQ(
        lens({item(0, 134, "DayWideHfov", pvDouble(68.75)),
              item(0, 134, "DayTeleHfov", pvDouble(6.875)),
              item(0, 134, "DayMaxDigitalZoom", pvDouble(8)),
              item(0, 134, "IrWideHfov", pvDouble(103.13)),
              item(0, 134, "IrTeleHfov", pvDouble(10.31)),
              item(0, 134, "IrMaxDigitalZoom", pvDouble(4))}),
        (std::vector<std::string>{
            "161/128 wideFieldOfView=double:68.75", "161/128 teleFieldOfView=double:6.875",
            "162/128 wideFieldOfView=double:103.13", "162/128 teleFieldOfView=double:10.31"}));
    // Only the day lens is in this status, so no line may appear for 162: a value the turret did
    // not send is left out, not reported as 0.
    EXPECT_EQ(lens({item(0, 144, "DayHfov", pvDouble(37.5))}),
              (std::vector<std::string>{"161/128 fieldOfView=double:37.5"}));
}

}  // namespace
