// Stream rule configuration: the "streams" and "refs" sections.

#include <gtest/gtest.h>

#include "task_engine/stream_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace task_engine_test;
using task_engine::StreamManager;

const char* kAction =
    R"({"output_topics": "/out", "output_msg": {"deviceId": 1, "packetId": 1,
        "stringKey": "k", "value": 1}})";

// Both arguments are pasted in as raw JSON text, so src must be a complete JSON value and actions
// a complete array with its brackets. The default wraps kAction in brackets to make a one-action
// array.
std::string rule(const std::string& src,
                 const std::string& actions = std::string("[") + kAction + "]") {
    return R"({"src": )" + src + R"(, "actions": )" + actions + "}";
}

// The text goes between the brackets of "streams" unchanged, so several rules must arrive already
// joined with commas, as the accepted-sources test does.
std::string streamsFile(const std::string& rules) {
    return R"({"streams": [)" + rules + "]}";
}

// Two keys make arg_0 and arg_1 the references in range. The argument test further down relies on
// this for its "only 2 element(s)" warnings.
const char* kSrc =
    R"({"input_topic": "/in", "deviceId": 1, "packetId": 2, "stringKey": ["a", "b"]})";

// The result of a load tells whether the sections have the right shape, not whether rules came out
// of them: a section of the wrong type gives false, while a bad entry inside a proper array is
// logged and skipped and the load still gives true.
TEST(StreamSections, LoadResultsAndTheirLines) {
    LogCapture log;
    StreamManager manager(log.fn());
    EXPECT_TRUE(manager.parseConfig(parseObject(R"({"streams": []})")));
    EXPECT_TRUE(log.has("Parsing 0 stream(s)"));
    EXPECT_TRUE(log.has("Successfully parsed 0 stream rule(s) (all DeviceMessageArray type)"));

    // Loads one rule as the starting state, so the additive call that follows has something it
    // could wrongly drop.
    ASSERT_TRUE(manager.parseConfig(parseObject(streamsFile(rule(kSrc)))));
    // An additive load with no "streams" section counts as a success and leaves both the rule list
    // and the topic index as they were.
    EXPECT_TRUE(manager.parseConfigAdditive(parseObject("{}")));
    EXPECT_TRUE(log.has("No 'streams' section found in configuration"));
    EXPECT_EQ(manager.getRuleCount(), 1u);
    EXPECT_EQ(manager.topicRules().count("/in"), 1u);

    // A "reqid_routes" that is not an array ends the load before "streams" is read.
    EXPECT_FALSE(manager.parseConfig(
        parseObject(std::string(R"({"reqid_routes": {}, "streams": [)") + rule(kSrc) + "]}")));
    EXPECT_TRUE(log.has("'reqid_routes' section is not an array"));
    // The rule loaded earlier is gone too: parseConfig replaces what was there even when it fails,
    // so a failed load ends with no rules instead of the previous ones.
    EXPECT_EQ(manager.getRuleCount(), 0u);
    EXPECT_FALSE(manager.parseConfig(parseObject(R"({"streams": {}})")));
    EXPECT_TRUE(log.has("'streams' section is not an array"));
    EXPECT_TRUE(manager.parseConfig(parseObject(R"({"streams": [5]})")));
    EXPECT_TRUE(log.has("Stream entry is not an object, skipping"));
}

TEST(StreamSources, SourcesAreCheckedField_by_field) {
    const struct {
        const char* src;
        const char* line;
    } refusals[] = {
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": 2})",
         "Stream source skipped: missing required fields (input_topic, stringKey, deviceId, "
         "packetId)"},
        {R"({"input_topic": "", "deviceId": 1, "packetId": 2, "stringKey": "a"})",
         "Stream source skipped: 'input_topic' string is empty"},
        {R"({"input_topic": ["", 3], "deviceId": 1, "packetId": 2, "stringKey": "a"})",
         "Stream source skipped: 'input_topic' array is empty or contains no valid topics"},
        {R"({"input_topic": 3, "deviceId": 1, "packetId": 2, "stringKey": "a"})",
         "Stream source skipped: 'input_topic' must be a string or array"},
        {R"({"input_topic": "/in", "deviceId": "1x", "packetId": 2, "stringKey": "a"})",
         "Stream source skipped: deviceId must be a number"},
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": null, "stringKey": "a"})",
         "Stream source skipped: packetId must be a number"},
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": 2, "stringKey": [1, true]})",
         "Stream source skipped: empty stringKey array"},
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": 2, "stringKey": ""})",
         "Stream source skipped: empty stringKey"},
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": 2, "stringKey": "42"})",
         "Stream source skipped: invalid stringKey type"},
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": 2, "stringKey": "a",
             "match_mode": "both"})",
         "Stream source skipped: invalid match_mode 'both' (expected 'all' or 'any')"},
        {R"({"input_topic": "/in", "deviceId": 1, "packetId": 2, "stringKey": "a",
             "match_mode": 1})",
         "Stream source skipped: match_mode must be a string ('all' or 'any')"},
    };
    // Each row is run as the source of an otherwise valid rule, so the refusal can come from the
    // source alone.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.src);
        // A new log and manager for each row keep a line written by an earlier row from satisfying
        // this one's check.
        LogCapture log;
        StreamManager manager(log.fn());
        // A refused source costs its rule, not the load, hence true here together with a rule
        // count of zero.
        EXPECT_TRUE(manager.parseConfig(parseObject(streamsFile(rule(c.src)))));
        EXPECT_EQ(manager.getRuleCount(), 0u);
        // Two lines are expected per refusal: the exact reason from the source check, then the
        // general one from the rule that is dropped because of it.
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("Stream rule skipped: invalid source configuration"));
    }

    LogCapture log;
    StreamManager manager(log.fn());
    // The accepting side of the same checks: unusual values that are converted or filtered instead
    // of refused. The two rules also show that parsing keeps file order, which the index access
    // below depends on.
    ASSERT_TRUE(manager.parseConfig(parseObject(
        streamsFile(rule(R"({"input_topic": ["/x", "/x"], "deviceId": 3.9, "packetId": 70000,
                 "stringKey": ["a", "", true], "match_mode": " Any "})") +
                    "," + rule(R"({"input_topic": "/y", "deviceId": -1, "packetId": 2,
                 "stringKey": ["a", "b", "a"]})")))));
    ASSERT_EQ(manager.getRuleCount(), 2u);
    const auto& first = manager.rules()[0];
    // Fractions are cut off, not rounded: 3.9 becomes 3.
    EXPECT_EQ(first.deviceId, 3);
    // Ids are reduced to 16 bits without a range check, so 70000 becomes 70000 - 65536 = 4464.
    EXPECT_EQ(first.packetId, 4464);
    // In an array, entries that are not strings are dropped but an empty string stays as a key,
    // although an empty string given alone as stringKey is refused above.
    EXPECT_EQ(first.stringKeys, (std::vector<std::string>{"a", ""}));
    // The mode was written as " Any ", so surrounding spaces and letter case do not matter.
    EXPECT_TRUE(first.matchAny);
    // A topic listed twice lists the rule twice.
    EXPECT_EQ(manager.topicRules().at("/x").size(), 2u);
    const auto& second = manager.rules()[1];
    // The same 16-bit wrap at the low end: -1 becomes 65535.
    EXPECT_EQ(second.deviceId, 65535);
    // With no match_mode given, a rule requires all its keys.
    EXPECT_FALSE(second.matchAny);
    // For a repeated key the later position wins: "a" stands at 0 and 2, and the index holds 2.
    EXPECT_EQ(second.keyIndex.at("a"), 2u);
    EXPECT_EQ(second.keyIndex.at("b"), 1u);
}

// The one action of a rule built from `action`, or none.
const task_engine::data::StreamAction* onlyAction(StreamManager& manager,
                                                  const std::string& action) {
    // The load result is ignored on purpose, because a refused action still leaves the load
    // successful; the counts below tell the cases apart.
    manager.parseConfig(parseObject(streamsFile(rule(kSrc, "[" + action + "]"))));
    // A rule whose single action is refused is dropped as a whole, so refusal normally shows as a
    // rule count of zero. Checking both counts first also keeps the indexing below in range.
    if (manager.getRuleCount() != 1 || manager.rules()[0].actions.size() != 1) {
        return nullptr;
    }
    // The pointer leads into the manager's own rule list, so it must not be used after another
    // load, a clear or the end of the manager.
    return &manager.rules()[0].actions[0];
}

// Delays end up in 0 to 1000 ms. A bad delay is corrected with a warning and does not cost the
// action.
TEST(StreamActions, DelaysAreClamped) {
    const struct {
        const char* delay;
        int expected;
        const char* line;
    } cases[] = {
        {"1000", 1000, nullptr},
        {"1001", 1000, "Action delay exceeds 1000ms, clamping to 1000ms"},
        {"-1", 0, "Action delay must be >= 0, clamping to 0"},
        {"2.9", 2, nullptr},
        {"true", 0, "Action delay must be a number in milliseconds, ignoring delay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        LogCapture log;
        StreamManager manager(log.fn());
        // The delay is inserted without quotes, so the row "true" reaches the parser as a JSON
        // boolean and not as a string.
        const auto* action = onlyAction(manager, std::string(R"({"delay": )") + c.delay +
                                                     R"(, "output_topics": "/o", "output_msg":
            {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}})");
        ASSERT_NE(action, nullptr);
        // Both limits are covered from each side that matters: 1000 passes unchanged and 1001 is
        // cut to 1000, while -1 is raised to 0. A fraction is truncated, 2.9 to 2, and a value
        // that is no number counts as 0.
        EXPECT_EQ(action->delayMs, c.expected);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
    }
}

// Three outcomes are told apart: kept without a condition, kept with one, and refused. The rows
// "true" and "false" in quotes behave like the bare booleans.
TEST(StreamActions, ConditionsThatDoNotCompileRejectTheAction) {
    const struct {
        const char* when;
        bool kept;
        bool hasCondition;
        const char* line;
    } cases[] = {
        {R"("")", true, false, nullptr},
        {R"("arg_0 > 1")", true, true, nullptr},
        {R"(true)", true, false, nullptr},
        {R"("true")", true, false, nullptr},
        // A guarded action must not turn into an unconditional one.
        {R"(false)", true, true, "Warning: action 'when' is false: the action never runs"},
        {R"("false")", true, true, "Warning: action 'when' is false: the action never runs"},
        {R"("arg_0 >")", false, false, "Action skipped: failed to compile 'when' condition"},
        {R"("0")", false, false, "Action skipped: 'when' must be a string or boolean"},
        {R"(null)", false, false, "Action skipped: 'when' must be a string or boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        LogCapture log;
        StreamManager manager(log.fn());
        // The when text is inserted as raw JSON, so rows that mean a string carry their own
        // quotes.
        const auto* action = onlyAction(manager, std::string(R"({"when": )") + c.when +
                                                     R"(, "output_topics": "/o", "output_msg":
            {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}})");
        // Stops at a mismatch, because the branches below depend on whether the action exists.
        ASSERT_EQ(action != nullptr, c.kept) << log.all();
        if (action != nullptr) {
            // For false the condition must be present: without one the action would run on every
            // match, the opposite of what the rule says.
            EXPECT_EQ(action->whenExpr.has_value(), c.hasCondition);
        } else {
            EXPECT_TRUE(log.has("Action skipped: invalid action"));
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
    }
}

TEST(StreamActions, DirectAndRefActionsAreChecked) {
    const struct {
        const char* action;
        const char* line;
    } refusals[] = {
        {R"({"output_msg": {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}})",
         "Action skipped: 'output_topics' is missing"},
        {R"({"output_topics": "", "output_msg": {}})",
         "Action skipped: 'output_topics' string is empty"},
        {R"({"output_topics": [1], "output_msg": {}})",
         "Action skipped: 'output_topics' array is empty or contains no valid topics"},
        {R"({"output_topics": {}, "output_msg": {}})",
         "Action skipped: 'output_topics' must be a string or array"},
        {R"({"output_topics": "/o"})", "Action skipped: 'output_msg' is missing"},
        {R"({"output_topics": "/o", "output_msg": {"deviceId": 1}})",
         "Action skipped: output_msg validation failed"},
        {R"({"output_topics": "/o", "output_msg": []})",
         "Action skipped: output_msg array is empty"},
        {R"({"output_topics": "/o", "output_msg": [1, {"deviceId": 1}]})",
         "Action skipped: no valid output_msg in array"},
        {R"({"output_topics": "/o", "output_msg": 3})",
         "Action skipped: 'output_msg' must be an object or array"},
        {R"({"ref": "r"})", "Action skipped: 'ref' field must be an object"},
        {R"({"ref": {"name": 1}})", "Action skipped: 'ref.name' is missing or not a string"},
        {R"({"ref": {"name": ""}})", "Action skipped: 'ref.name' is empty"},
        {R"({"ref": {"name": "r"}})", "Action skipped: 'ref.args' is missing or not an object"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.action);
        LogCapture log;
        StreamManager manager(log.fn());
        // Each of these actions is the single one of its rule, so its refusal also takes the rule
        // with it, as the line checked below confirms.
        EXPECT_EQ(onlyAction(manager, c.action), nullptr);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("Stream rule skipped: no valid actions found"));
        // A refused action must leave nothing behind in the script engine.
        EXPECT_EQ(manager.jsBackend()->compiledExpressionCount(), 0u);
    }

    LogCapture log;
    StreamManager manager(log.fn());
    // The action carries both a ref and its own output fields. The "bad" message would fail
    // validation in a direct action, so acceptance shows that the ref takes precedence and those
    // fields are not read.
    const auto* action = onlyAction(manager, R"({"when": "arg_0 > 0", "delay": 5,
        "output_topics": "/ignored", "output_msg": {"bad": 1},
        "ref": {"name": "r", "args": {"z": "arg_1 + 1", "a": 2.5, "b": true, "c": 7.0,
                "": "x", "n": null, "e": "", "s": "1 +"}}})");
    ASSERT_NE(action, nullptr) << log.all();
    EXPECT_TRUE(action->isRef);
    EXPECT_TRUE(action->outputTopics.empty());
    // Arguments are kept as expression text whatever their JSON type: 2.5 becomes "2.500000", the
    // whole number 7.0 becomes "7" and true becomes "true". The empty key, the null and the empty
    // string are left out.
    EXPECT_EQ(action->refArgs,
              (std::map<std::string, std::string>{
                  {"a", "2.500000"}, {"b", "true"}, {"c", "7"}, {"s", "1 +"}, {"z", "arg_1 + 1"}}));
    // An argument that does not compile keeps its text but has an empty expression, so code that
    // uses refArgExprs has to test the entry before evaluating it.
    EXPECT_FALSE(action->refArgExprs.at("s"));
    EXPECT_TRUE(action->refArgExprs.at("z"));
    // The references are stored per argument: "arg_1 + 1" depends on index 1.
    EXPECT_EQ(action->refArgDeps.at("z"), std::vector<std::uint64_t>{1});
    for (const char* line :
         {"Warning: Ref 'r' has arg with empty key",
          "Warning: Ref 'r' arg 'n' has unsupported type", "Warning: Ref 'r' arg 'e' is empty",
          "Warning: Ref 'r' arg 's' failed to compile: 1 +"}) {
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    }
}

TEST(StreamActions, ArgumentReferencesAreCollectedAndChecked) {
    LogCapture log;
    StreamManager manager(log.fn());
    // Tokens are found textually; arg_01 is index 1 again (and, in strict code, does not compile:
    // the value only warns).
    const auto* action = onlyAction(manager, R"({"when": "arg_1 > arg_10",
        "output_topics": "/o", "output_msg": {"deviceId": 1, "packetId": 1,
        "stringKey": ["k", "m"],
        "value": ["arg_1 + arg_10 > arg_1 || xarg_2 || arg_3b || arg_01 || arg_99999999999999999999",
                  "'arg_5'"]}})");
    ASSERT_NE(action, nullptr) << log.all();
    // Indexes are read to their last digit, so arg_10 is not mistaken for arg_1.
    EXPECT_EQ(action->whenDeps, (std::vector<std::uint64_t>{1, 10}));
    // Traced through the first value: arg_1 and arg_10 give 1 and 10, and the repeats, arg_01
    // included, add nothing. xarg_2 and arg_3b are parts of longer names and do not count. The
    // index too large for 64 bits ends at the maximum instead of wrapping to a small one that
    // would look valid.
    EXPECT_EQ(action->outputMessages[0].argDeps[0],
              (std::vector<std::uint64_t>{1, 10, UINT64_MAX}));
    // The source has two keys, so index 10 is out of range; that is a warning and not a reason for
    // refusal.
    EXPECT_TRUE(
        log.has("Warning: when expression references arg_10 but source stringKey has "
                "only 2 element(s)"));
    // Values pair with keys by position, so the second value is reported under 'm'. The reference
    // sits inside a script string literal and is reported all the same, because the search does
    // not parse the script.
    EXPECT_TRUE(
        log.has("Warning: output value for key 'm' references arg_5 but source "
                "stringKey has only 2 element(s)"));
    EXPECT_EQ(manager.getRuleCount(), 1u);
}

TEST(StreamRefs, DefinitionsAreCheckedAndReplaced) {
    LogCapture log;
    StreamManager manager(log.fn());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(manager.parseConfig(parseObject(R"({"refs": [
      {"name": "single", "output_topics": "/o",
       "output_msg": {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": 1}},
      {"name": "broken", "output_topics": ["/o"], "output_msg": [
         {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": "arg_0 + 1"},
         {"deviceId": 1}]},
      {"name": "params", "output_topics": "/o", "params": [{"name": "x"}, {"name": 5}, {}, 3]},
      {"output_topics": "/o"},
      {"name": "notopics"},
      7
    ]})")));
    // This message goes to standard output and not to the log callback, so it has to be captured;
    // the exact comparison also requires that it appears once.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "+++output_msg: empty\n");
    ASSERT_NE(manager.getRefDefinition("single"), nullptr);
    // A ref given a single object as output_msg, not an array, is still defined, but with no
    // messages.
    EXPECT_TRUE(manager.getRefDefinition("single")->outputMessages.empty());
    // One invalid message refuses the whole definition, even though the message before it is
    // valid.
    EXPECT_EQ(manager.getRefDefinition("broken"), nullptr);
    // The numeric name 5 is turned into text, while the entry without a name and the one that is
    // no object are skipped with a warning.
    EXPECT_EQ(manager.getRefDefinition("params")->params, (std::vector<std::string>{"x", "5"}));
    // Of the six entries, "single" and "params" remain.
    EXPECT_EQ(manager.getRefDefinitions().size(), 2u);
    // The valid first message of "broken" holds an expression; none may stay compiled once its
    // definition is refused.
    EXPECT_EQ(manager.jsBackend()->compiledExpressionCount(), 0u);
    for (const char* line :
         {"Error: Ref 'broken' has invalid output_msg (validation failed)",
          "Warning: Ref 'params' has param with empty name",
          "Warning: Ref 'params' has non-object param entry", "Ref skipped: empty or missing name",
          "Ref 'notopics' skipped: 'output_topics' is missing",
          "Ref entry is not an object, skipping", "Ref definition parsed: single"}) {
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    }
}

TEST(StreamRefs, ARedefinitionReachesOnlyLaterRules) {
    LogCapture log;
    StreamManager manager(log.fn());
    // Builds a file that defines "r" with one expression and, on request, a rule that uses it. The
    // value lands inside JSON quotes, so it must not contain double quotes itself.
    auto refFile = [](const char* value, bool withRule) {
        return std::string(R"({"refs": [{"name": "r", "output_topics": "/o", "output_msg": [
            {"deviceId": 1, "packetId": 1, "stringKey": "k", "value": ")") +
               value + R"("}]}])" +
               (withRule ? std::string(R"(, "streams": [)") +
                               rule(kSrc, R"([{"ref": {"name": "r", "args": {}}}])") + "]"
                         : std::string()) +
               "}";
    };
    ASSERT_TRUE(manager.parseConfig(parseObject(refFile("arg_0 + 1", true))));
    // The reference is used across all later loads, so the test relies on the manager keeping the
    // same backend throughout.
    auto& backend = *manager.jsBackend();
    // The definition and the rule's copy share one compiled expression; compiling it for each
    // would give 2.
    EXPECT_EQ(backend.compiledExpressionCount(), 1u);
    // The first rule holds a copy of "r": the old expressions stay.
    ASSERT_TRUE(manager.parseConfigAdditive(parseObject(refFile("arg_0 + 2", true))));
    EXPECT_EQ(backend.compiledExpressionCount(), 2u);
    const auto& oldCopy = *manager.rules()[0].refs.at("r");
    const auto& newCopy = *manager.rules()[1].refs.at("r");
    // The two copies must point at different slots. If the redefinition had reused the first one,
    // the older rule would silently start computing arg_0 + 2.
    EXPECT_NE(oldCopy.outputMessages[0].valueExprs[0]->stash_index,
              newCopy.outputMessages[0].valueExprs[0]->stash_index);

    // Without rules holding a copy, a redefinition releases the old expressions.
    ASSERT_TRUE(manager.parseConfig(parseObject(refFile("arg_0 + 3", false))));
    // The count is taken while the definition with arg_0 + 3 is the current one and no rule refers
    // to it.
    const auto before = backend.compiledExpressionCount();
    ASSERT_TRUE(manager.parseConfigAdditive(parseObject(refFile("arg_0 + 4", false))));
    // One expression is compiled and one released, so the count stands still; a leak would raise
    // it with each reload.
    EXPECT_EQ(backend.compiledExpressionCount(), before);
    // Clearing has to release the expressions of ref definitions as well as those of rules, since
    // no rule is loaded at this point.
    manager.clear();
    EXPECT_EQ(backend.compiledExpressionCount(), 0u);
}

}  // namespace
