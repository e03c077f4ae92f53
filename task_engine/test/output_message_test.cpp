// The "output_msg" templates, read by the timer parser and by the stream parser.

#include <gtest/gtest.h>

#include "task_engine/stream_manager.hpp"
#include "task_engine/timer_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace task_engine_test;
using task_engine::StreamManager;
using task_engine::TimerGroup;
using task_engine::TimerManager;

// Runs output_msg templates through TimerManager and StreamManager and pins what each accepts,
// what it logs when it refuses, and which items come out. Each manager logs into a LogCapture
// given to it at construction, which is how a refusal or warning is checked. The timer tests go on
// from parseConfig() through groups() to buildMessages(), since a template only turns into items
// there. The last two tests watch the count of compiled expressions in the manager's backend,
// around explicit releases and after a refused template.
struct ParseCase {
    const char* json;
    // Empty: accepted; otherwise the refusal line.
    const char* timerError;
    // Independent of timerError: for the keys ["a", 7, "b"] with two values the timer parser
    // accepts, so its text is empty, while the stream parser refuses. Neither pointer may be null,
    // because the loop builds a std::string from both.
    const char* streamError;
};

// The order of checks shows in the rows with an empty stringKey array. The timer parser names the
// empty array whatever the value is. The stream parser compares sizes first: with value 3 it
// reports 0 against 1, and with value [] the sizes agree at 0, so it reports that there are no
// pairs.
TEST(OutputMessageParsing, BothParsersRefuseBadTemplatesWithTheirOwnWords) {
    const ParseCase cases[] = {
        {R"({"packetId": 1, "stringKey": "a", "value": 1})",
         "Error: output_msg missing required fields (deviceId, packetId, stringKey, value)",
         "Error: output_msg missing required fields (stringKey, value, deviceId, or packetId)"},
        {R"({"deviceId": "0x10", "packetId": 1, "stringKey": "a", "value": 1})",
         "Error: output_msg.deviceId must be a number",
         "Error: output_msg deviceId must be a number"},
        {R"({"deviceId": 1, "packetId": [], "stringKey": "a", "value": 1})",
         "Error: output_msg.packetId must be a number",
         "Error: output_msg packetId must be a number"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": 5, "value": 1})",
         "Error: output_msg stringKey must be string or array",
         "Error: output_msg stringKey must be string or array"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": "", "value": 1})",
         "Error: output_msg has empty stringKey", "Error: output_msg has empty stringKey"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": "speed", "value": [1, 2]})",
         "Error: output_msg stringKey size (1) doesn't match value size (2)",
         "Error: output_msg stringKey size (1) doesn't match value size (2)"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", 7, "b"], "value": [1, 2]})", "",
         "Error: output_msg stringKey array contains non-string element"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", ""], "value": [1, 2]})", "",
         "Error: output_msg has empty stringKey element"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": [], "value": []})",
         "Error: output_msg has empty stringKey array", "Error: output_msg has no key-value pairs"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": [], "value": 3})",
         "Error: output_msg has empty stringKey array",
         "Error: output_msg stringKey size (0) doesn't match value size (1)"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": "speed", "value": "param::speed"})",
         "Error: Value for key 'speed' contains 'param:' but no valid parameter references "
         "found.",
         "Error: Value for key 'speed' contains 'param:' but no valid parameter references "
         "found. Check for typos like 'param::name' (should be 'param:name'). Value: "
         "'param::speed'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Declared before the managers so that they are destroyed after them, as the managers hold
        // the functions made from these logs. New ones for each row keep a line logged by an
        // earlier row from satisfying a later check.
        LogCapture timerLog, streamLog;
        TimerManager timers(timerLog.fn());
        StreamManager streams(streamLog.fn());
        const SwJsonObject object = parseObject(c.json);
        const auto timerResult = timers.parseOutputMessage(object);
        const auto streamResult = streams.parseOutputMessage(object);
        // An empty error text means the template must be accepted; in that case the log is not
        // looked at.
        EXPECT_EQ(timerResult.has_value(), std::string(c.timerError).empty());
        EXPECT_EQ(streamResult.has_value(), std::string(c.streamError).empty());
        if (!timerResult) {
            EXPECT_TRUE(timerLog.has(c.timerError)) << timerLog.all();
        }
        if (!streamResult) {
            EXPECT_TRUE(streamLog.has(c.streamError)) << streamLog.all();
        }
    }
}

TEST(OutputMessageParsing, ReadsIdsKeysAndValueForms) {
    LogCapture log;
    StreamManager streams(log.fn());
    // Ids are cut to a whole number and then wrapped to 16 bits: 65537 gives 1, -1 gives 65535,
    // and -3.9 becomes -3 and then 65533. A string of decimal digits is read as a number too,
    // unlike the "0x10" refused above.
    const struct {
        // Pasted into the JSON as it stands, so a string id has to bring its own quotes.
        const char* id;
        std::uint16_t expected;
    } ids[] = {{"65537", 1}, {"-1", 65535}, {"3.9", 3}, {"-3.9", 65533}, {"\"100\"", 100}};
    for (const auto& c : ids) {
        const auto message = streams.parseOutputMessage(
            parseObject(std::string("{\"deviceId\": ") + c.id + ", \"packetId\": " + c.id +
                        ", \"stringKey\": \"speed\", \"value\": [5]}"));
        // Must stop the test here, since the lines below dereference the optional.
        ASSERT_TRUE(message) << c.id;
        EXPECT_EQ(message->deviceId, c.expected) << c.id;
        EXPECT_EQ(message->packetId, c.expected) << c.id;
        EXPECT_EQ(message->stringKeys, std::vector<std::string>{"speed"});
    }

    // Six keys with six value forms; the lists checked below all use the key's position as index,
    // with an empty entry where a form does not apply.
    const auto message = streams.parseOutputMessage(parseObject(
        R"({"deviceId": 1, "packetId": 2, "stringKey": ["a", "b", "c", "d", "e", "f"],
            "value": ["param:speed", "param: speed ", "param:speed * 2 + arg_1", null, "arg_3",
                      {"x": 1}]})"));
    ASSERT_TRUE(message);
    // Only a value that is nothing but one reference is stored by name, with the blanks around the
    // name removed. The third value also mentions speed, but inside a calculation, so its entry
    // stays empty and it is compiled instead.
    EXPECT_EQ(message->paramRefs, (std::vector<std::string>{"speed", "speed", "", "", "", ""}));
    EXPECT_FALSE(message->valueExprs[0]);
    EXPECT_FALSE(message->valueExprs[1]);
    ASSERT_TRUE(message->valueExprs[2]);
    // "param:speed * 2 + arg_1" reads both a parameter and an argument, which selects the call
    // style that passes both.
    EXPECT_EQ(message->valueExprs[2]->call_style,
              task_engine::js::JsExpr::CallStyle::ArgsAndParams);
    // JSON null and an object are not text, and no expression is compiled for them.
    EXPECT_FALSE(message->valueExprs[3]);
    EXPECT_FALSE(message->valueExprs[5]);
    // The number after arg_ is what gets recorded: arg_1 gives 1 and arg_3 gives 3.
    EXPECT_EQ(message->argDeps[2], std::vector<std::uint64_t>{1});
    EXPECT_EQ(message->argDeps[4], std::vector<std::uint64_t>{3});
    EXPECT_TRUE(message->argDeps[3].empty());
}

// One timer group from one template, built into items.
std::vector<std::string> timerItems(const char* outputMsg, LogCapture& log) {
    TimerManager timers(log.fn());
    const std::string file = std::string(R"({"timers": [{"period_ms": 100, "output_topic": "/t",
        "cmds": [{"output_msg": )") +
                             outputMsg + "}]}]}";
    EXPECT_TRUE(timers.parseConfig(parseObject(file)));
    // The check above does not end the function, so this guards groups()[0] against an empty list.
    // The returned word equals none of the expected item lists, so a refused template shows up as
    // a mismatch.
    if (timers.getTimerCount() != 1) {
        return {"refused"};
    }
    return show(timers.buildMessages(timers.groups()[0]));
}

// For the key REQID the value goes out as text, so 128 becomes string:128 and "0x80" keeps its
// prefix. For the other keys a number becomes a double, even a whole one such as 4, and text is
// tried as an expression: "'x'" yields x, while "hello world" does not compile and is sent
// literally. A param reference loses only its own item, so b is still sent, whereas a failed
// evaluation drops the whole command.
TEST(OutputMessageParsing, TimerItemsFollowTheValueForms) {
    const struct {
        const char* outputMsg;
        std::vector<std::string> items;
        // Null means that no warning is looked for, not that the log must be empty.
        const char* warning;
    } cases[] = {
        {R"({"deviceId": 0, "packetId": 64, "stringKey": "REQID", "value": "0x80"})",
         {"REQID=string:0x80"},
         nullptr},
        {R"({"deviceId": 0, "packetId": 64, "stringKey": "REQID", "value": 128})",
         {"REQID=string:128"},
         nullptr},
        {R"({"deviceId": 0, "packetId": 64, "stringKey": "REQID", "value": "128"})",
         {"REQID=string:128"},
         nullptr},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b"], "value": [2.5, 4]})",
         {"a=double:2.5", "b=double:4"},
         nullptr},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b"], "value": ["", "  "]})",
         {"a=bool:false", "b=bool:false"},
         nullptr},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": "a", "value": "hello world"})",
         {"a=string:hello world"},
         "Warning: Failed to compile JS expression for key 'a': 'hello world'"},
        // One name compiles but cannot be evaluated: no stand-in text goes out, the command
        // is dropped for this tick.
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b"], "value": ["hello", 1]})",
         {},
         "Warning: the value of key 'a' of the timer on /t could not be computed (script error); "
         "command dropped (further failures of this timer are not logged for 2 s)"},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b"], "value": [null, {"x": 1}]})",
         {"a=string:null", "b=string:{}"},
         nullptr},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b"], "value": ["'x'", true]})",
         {"a=string:x", "b=bool:true"},
         nullptr},
        {R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b"], "value": ["param:speed", 1]})",
         {"b=double:1"},
         "Warning: param references are not supported in timer commands (speed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputMsg);
        LogCapture log;
        // Has to run before the warning is searched, because this call fills the log.
        EXPECT_EQ(timerItems(c.outputMsg, log), c.items);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(c.warning)) << log.all();
        }
    }
}

TEST(OutputMessageParsing, CopiesShareTheirCompiledExpressions) {
    LogCapture log;
    TimerManager timers(log.fn());
    // One entry, two topics: two groups holding copies of one command.
    ASSERT_TRUE(timers.parseConfig(parseObject(R"({"timers": [{"period_ms": 100,
        "output_topic": ["/a", "/b"], "cmds": [{"output_msg": {"deviceId": 1, "packetId": 1,
        "stringKey": "v", "value": "1 + 1"}}]}]})")));
    ASSERT_EQ(timers.getTimerCount(), 2u);
    auto& backend = *timers.jsBackend();
    // Evaluated once before any release, so that the empty result further down can only come from
    // the release made through the other group's copy.
    EXPECT_EQ(show(timers.buildMessages(timers.groups()[1])),
              std::vector<std::string>{"v=double:2"});
    backend.release(*timers.groups()[0].commands[0].messages[0].valueExprs[0]);
    // The other copy's handle is gone too: its command sends nothing.
    EXPECT_TRUE(timers.buildMessages(timers.groups()[1]).empty());
    // Taken after the first release: releasing the same shared expression through the second copy
    // must not lower the count again.
    const auto before = backend.compiledExpressionCount();
    backend.release(*timers.groups()[1].commands[0].messages[0].valueExprs[0]);
    EXPECT_EQ(backend.compiledExpressionCount(), before);
}

// The first two values are valid expressions and the third is refused, which refuses the template
// as a whole. No message is returned that could own the first two, so the parser has to release
// them itself.
TEST(OutputMessageParsing, ARefusedTemplateReleasesWhatItCompiled) {
    LogCapture log;
    StreamManager streams(log.fn());
    auto& backend = *streams.jsBackend();
    EXPECT_FALSE(streams.parseOutputMessage(parseObject(
        R"({"deviceId": 1, "packetId": 1, "stringKey": ["a", "b", "c"],
            "value": ["arg_0 + 1", "param:x * 2", "param::broken"]})")));
    EXPECT_EQ(backend.compiledExpressionCount(), 0u);
}

}  // namespace
