// Timer rules: the "timers" section, conditions, what one tick publishes, and the request
// periods the legacy bridge asks for.

#include <gtest/gtest.h>

#include <memory>

#include "task_engine/device_message_cache.hpp"
#include "task_engine/native_functions.hpp"
#include "task_engine/timer_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace task_engine_test;
using task_engine::TimerManager;

// Builds a file with a single timer. entryFields is the inside of a JSON object, without braces or
// a trailing comma, and cmds is a complete JSON value, so a test can put a malformed one in either
// place.
std::string timerFile(const std::string& entryFields, const std::string& cmds) {
    return R"({"timers": [{)" + entryFields + R"(, "cmds": )" + cmds + "}]}";
}

// A command that parses, so that in the field tests a refusal can come only from the timer's own
// fields.
const char* kCmd =
    R"([{"output_msg": {"deviceId": 1, "packetId": 2, "stringKey": "k", "value": 1}}])";

// Each case gives the fields, the number of groups left and one line that must be logged. A bad
// period or topic drops the entry, while a negative offset is clamped and the timer kept. In the
// mixed topic list, 5 and the empty string are passed over, so two of four elements make groups.
TEST(TimerParsing, EntriesAreCheckedField_by_field) {
    const struct {
        std::string fields;
        std::size_t groups;
        const char* line;
    } cases[] = {
        {R"("period_ms": 0, "output_topic": "/t")", 0,
         "Timer skipped: invalid period_ms (0), must be > 0"},
        {R"("period_ms": -5, "output_topic": "/t")", 0,
         "Timer skipped: invalid period_ms (-5), must be > 0"},
        {R"("period_ms": true, "output_topic": "/t")", 0,
         "Timer skipped: period_ms must be a number"},
        {R"("period_ms": 100, "start_offset_ms": -20, "output_topic": "/t")", 1,
         "Timer start_offset_ms must be >= 0, clamping to 0"},
        {R"("period_ms": 100, "start_offset_ms": "soon", "output_topic": "/t")", 0,
         "Timer skipped: start_offset_ms must be a number"},
        {R"("period_ms": 100, "output_topic": ["/a", 5, "/b", ""])", 2,
         "Successfully parsed 2 timer group(s)"},
        {R"("period_ms": 100, "output_topic": [])", 0, "Timer skipped: empty output_topic"},
        {R"("period_ms": 100, "output_topic": "")", 0, "Timer skipped: empty output_topic"},
        {R"("period_ms": 100, "output_topic": 7)", 0,
         "Timer skipped: output_topic must be a string or array of strings"},
        {R"("period_ms": 100)", 0,
         "Timer skipped: missing required fields (period_ms, output_topic, cmds)"},
    };
    // A new log and manager for each case, so that a line or group left by one case cannot satisfy
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        LogCapture log;
        TimerManager timers(log.fn());
        // Skipping an entry is not a failure of the file: parseConfig returns true even when no
        // group is left, so the count and the log carry the verdict.
        EXPECT_TRUE(timers.parseConfig(parseObject(timerFile(c.fields, kCmd))));
        EXPECT_EQ(timers.getTimerCount(), c.groups);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }

    LogCapture log;
    TimerManager timers(log.fn());
    // Fractions are cut, not rounded: 2.9 gives 2 and 250.7 gives 250. One entry with two topics
    // becomes two groups, in the order of the list.
    ASSERT_TRUE(timers.parseConfig(parseObject(timerFile(
        R"("period_ms": 2.9, "start_offset_ms": 250.7, "output_topic": ["/a", "/b"])", kCmd))));
    ASSERT_EQ(timers.getTimerCount(), 2u);
    EXPECT_EQ(timers.groups()[0].periodMs, 2);
    EXPECT_EQ(timers.groups()[0].startOffsetMs, 250);
    EXPECT_EQ(timers.groups()[1].outputTopic, "/b");
    // A period written as a numeric string is accepted. Group 0 now has 100 where it had 2, which
    // also shows that parseConfig replaces the earlier groups.
    ASSERT_TRUE(timers.parseConfig(parseObject(timerFile(R"("period_ms": "100",
        "output_topic": "/t")",
                                                         kCmd))));
    EXPECT_EQ(timers.groups()[0].periodMs, 100);
}

// One manager goes through all the calls, so their order matters: the timer loaded first is what
// the next two calls keep or clear. The log is shared too, so has() means that a line was logged
// at some point so far.
TEST(TimerParsing, SectionLevelResults) {
    LogCapture log;
    TimerManager timers(log.fn());
    ASSERT_TRUE(timers.parseConfig(parseObject(timerFile(R"("period_ms": 100,
        "output_topic": "/t")",
                                                         kCmd))));
    // Without a timers section the additive parse succeeds and keeps the loaded timer.
    EXPECT_TRUE(timers.parseConfigAdditive(parseObject("{}")));
    EXPECT_EQ(timers.getTimerCount(), 1u);
    // The plain parse also succeeds without the section, but empties the list: the count goes from
    // 1 to 0.
    EXPECT_TRUE(timers.parseConfig(parseObject("{}")));
    EXPECT_EQ(timers.getTimerCount(), 0u);
    EXPECT_TRUE(log.has("No 'timers' section found in configuration"));
    // A section of the wrong type is the one case here that makes the parse itself return false; a
    // bad entry inside a proper array is merely skipped.
    EXPECT_FALSE(timers.parseConfig(parseObject(R"({"timers": {}})")));
    EXPECT_TRUE(log.has("'timers' section is not an array"));
    EXPECT_TRUE(timers.parseConfig(parseObject(R"({"timers": [3]})")));
    EXPECT_TRUE(log.has("Timer entry is not an object, skipping"));
    EXPECT_TRUE(log.has("Parsing 1 timer(s)"));
}

// A timer with one command guarded by `when` (JSON text).
std::unique_ptr<TimerManager> timerWithWhen(const std::string& when, LogCapture& log) {
    // The manager logs through the caller's capture, so log must live longer than the returned
    // pointer. The parse result is not checked here: a refused command leaves no timer, which tick
    // reports.
    auto timers = std::make_unique<TimerManager>(log.fn());
    // The condition is pasted in as raw JSON, so a string condition must bring its own quotes,
    // while true or 1 goes in bare.
    const std::string cmds = R"([{"when": )" + when +
                             R"(, "output_msg": {"deviceId": 1, "packetId": 2, "stringKey": "k",
                             "value": 1}}])";
    timers->parseConfig(parseObject(timerFile(R"("period_ms": 100, "output_topic": "/t")", cmds)));
    return timers;
}

std::vector<std::string> tick(const TimerManager& timers) {
    // Separates a command refused at parse time, which leaves no group, from one whose condition
    // was false at this tick, which gives an empty list. Checking the count first also keeps
    // groups()[0] in range.
    if (timers.getTimerCount() != 1) {
        return {"refused"};
    }
    return show(timers.buildMessages(timers.groups()[0]));
}

// Covers both stages of a condition. A bare number, the string "1" and a script that does not
// compile are refused when parsed. The padded " 1 " is accepted and runs, and "TRUE" is accepted
// but stays silent.
TEST(TimerConditions, WhenDecidesEachTick) {
    // The template's value is the JSON number 1, which is published as a double, hence double:1
    // and not int:1.
    const std::vector<std::string> runs{"k=double:1"};
    const std::vector<std::string> silent{};
    const std::vector<std::string> refused{"refused"};
    const struct {
        const char* when;
        std::vector<std::string> items;
        const char* line;
    } cases[] = {
        {"false", silent, nullptr},
        {"true", runs, nullptr},
        {"\" true \"", runs, nullptr},
        {"\" 1 \"", runs, nullptr},
        {"\" 0 \"", silent, nullptr},
        {"\"TRUE\"", silent, nullptr},
        {"\"\"", silent, nullptr},
        {"\"2 > 1\"", runs, nullptr},
        {"1", refused, "Command skipped: 'when' must be a string or boolean"},
        {"\"1\"", refused, "Command skipped: 'when' must be a string or boolean"},
        {"\"1 >\"", refused, "Command skipped: failed to compile 'when' condition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        LogCapture log;
        EXPECT_EQ(tick(*timerWithWhen(c.when, log)), c.items);
        // A null line means that the case makes no claim about the log.
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
    }
}

TEST(TimerConditions, ConditionsReadTheCacheThroughGetMsg) {
    LogCapture log;
    // The condition is parsed before getMsg is registered, so the name has to be found when the
    // condition runs, not when it is compiled.
    auto timers = timerWithWhen("\"getMsg(0, 128, 'MODE') == 2\"", log);
    auto cache = std::make_shared<task_engine::DeviceMessageCache>();
    ASSERT_TRUE(
        task_engine::native_functions::registerTaskEngineNatives(*timers->jsBackend(), cache));
    // The same group is built three times while the cache changes: nothing stored gives no
    // message, MODE 2 gives one, and MODE 3 gives none again. The condition is therefore evaluated
    // afresh at each build, on the cache shared with the test.
    EXPECT_TRUE(timers->buildMessages(timers->groups()[0]).empty());
    cache->saveMessages({item(0, 128, "MODE", pvInt(2))});
    EXPECT_EQ(timers->buildMessages(timers->groups()[0]).size(), 1u);
    cache->saveMessages({item(0, 128, "MODE", pvInt(3))});
    EXPECT_TRUE(timers->buildMessages(timers->groups()[0]).empty());
}

TEST(TimerConditions, ARunawayConditionIsSilentAndLoggedOncePer2s) {
    LogCapture log;
    // Two managers tick three times each, so six runs hit the time limit, yet two lines are
    // expected: the throttle belongs to a manager, not to the process. Three runs of about 10 ms
    // stay well inside the 2 s window.
    for (int manager = 0; manager < 2; ++manager) {
        auto timers = timerWithWhen("\"(function(){ for (;;) {} })()\"", log);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(tick(*timers).empty());
        }
    }
    EXPECT_EQ(log.countStartingWith("Warning: script time limit (10 ms) reached by the 'when' "
                                    "condition '(function(){ for (;;) {} })()' of the timer on /t"),
              2u)
        << log.all();
}

TEST(TimerCommands, CommandsAndTemplatesAreCheckedOneByOne) {
    LogCapture log;
    TimerManager timers(log.fn());
    // Refusal is per template and per command. Of the first command's three templates only "good"
    // survives, and the other four commands fall away, but that one template keeps the timer
    // alive.
    ASSERT_TRUE(timers.parseConfig(parseObject(timerFile(
        R"("period_ms": 100, "output_topic": "/t")",
        R"([{"output_msg": [{"deviceId": 1, "packetId": 2, "stringKey": "good", "value": 1},
                            {"deviceId": 1, "packetId": 2, "stringKey": 5, "value": 1}, 3]},
            {"output_msg": []},
            {"output_msg": 5},
            {"when": true},
            7])"))));
    ASSERT_EQ(timers.getTimerCount(), 1u);
    EXPECT_EQ(show(timers.buildMessages(timers.groups()[0])),
              std::vector<std::string>{"good=double:1"});
    for (const char* line : {"Error: output_msg stringKey must be string or array",
                             "Warning: output_msg entry is not an object, skipping",
                             "Command skipped: output_msg array is empty",
                             "Command skipped: output_msg must be object or array",
                             "Command skipped: missing required field 'output_msg'",
                             "Command entry is not an object, skipping"}) {
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    }
    // A command refused after its condition compiled releases it.
    EXPECT_EQ(timers.jsBackend()->compiledExpressionCount(), 0u);
    // The condition here is a script, unlike the literal true above, and the output_msg has only a
    // deviceId. With its single command refused, the timer is dropped as well.
    ASSERT_TRUE(timers.parseConfig(
        parseObject(timerFile(R"("period_ms": 100, "output_topic": "/t")",
                              R"([{"when": "arg_0 > 1", "output_msg": {"deviceId": 1}}])"))));
    EXPECT_EQ(timers.jsBackend()->compiledExpressionCount(), 0u);
    EXPECT_TRUE(log.has("Timer skipped: no valid commands found"));
}

// REQID strings are read as pairs of hexadecimal digits, so "8081" asks for blocs 0x80 and 0x81.
// The first timer counts although its condition is false.
TEST(TimerRequests, MinimumPeriodPerRequestedBloc) {
    LogCapture log;
    TimerManager timers(log.fn());
    ASSERT_TRUE(timers.parseConfig(parseObject(R"({"timers": [
      {"period_ms": 500, "output_topic": "/g", "cmds": [{"when": false, "output_msg":
        {"deviceId": 0, "packetId": 64, "stringKey": "REQID", "value": "8081"}}]},
      {"period_ms": 200, "output_topic": "/g", "cmds": [{"output_msg":
        {"deviceId": 0, "packetId": 64, "stringKey": "REQID", "value": "0x80"}}]},
      {"period_ms": 50, "output_topic": "/g", "cmds": [{"output_msg":
        {"deviceId": 1, "packetId": 64, "stringKey": "REQID", "value": "82"}}]},
      {"period_ms": 60, "output_topic": "/g", "cmds": [{"output_msg":
        {"deviceId": 0, "packetId": 65, "stringKey": "REQID", "value": "82"}}]}
    ]})")));
    // Bloc 0x80 is asked for every 500 ms and every 200 ms, so the smaller period wins; 0x81
    // appears only in the 500 ms timer. 0x82 is asked for with another deviceId or packetId, so
    // neither matches device 0 and packet 0x40 (64).
    EXPECT_EQ(timers.findMinPeriodMsForReqId(0, 0x80, 0x40), 200);
    EXPECT_EQ(timers.findMinPeriodMsForReqId(0, 0x81, 0x40), 500);
    EXPECT_EQ(timers.findMinPeriodMsForReqId(0, 0x82, 0x40), std::nullopt);

    // The number 128 is 0x80 itself, while a string is hexadecimal, may be padded and may start
    // with 0X. An inner space, an odd number of digits, a fraction or a boolean lists no bloc.
    const struct {
        const char* value;
        bool listsBloc80;
    } values[] = {{"128", true},      {"\"80\"", true}, {"\" 0X80 \"", true}, {"\"80 81\"", false},
                  {"\"808\"", false}, {"128.5", false}, {"\"8\"", false},     {"true", false}};
    for (const auto& c : values) {
        SCOPED_TRACE(c.value);
        // Each parse replaces the timers of the previous value, so one manager can serve the whole
        // table. The parse must succeed even for a value that lists no bloc.
        ASSERT_TRUE(timers.parseConfig(parseObject(std::string(R"({"timers": [{"period_ms": 300,
            "output_topic": "/g", "cmds": [{"output_msg": {"deviceId": 0, "packetId": 64,
            "stringKey": "REQID", "value": )") + c.value +
                                                   "}}]}]}")));
        EXPECT_EQ(timers.findMinPeriodMsForReqId(0, 0x80, 0x40).has_value(), c.listsBloc80);
    }
}

}  // namespace
