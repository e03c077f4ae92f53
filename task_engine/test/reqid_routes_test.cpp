// Request-id routes: parsing, the index by input topic, and what one request produces.

#include <gtest/gtest.h>

#include "task_engine/stream_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace task_engine_test;
using task_engine::StreamActionResult;
using task_engine::StreamManager;

// Builds route files as JSON text, loads them into a StreamManager and checks which outputs a
// request array produces. The small helpers nest into each other: output() makes one entry of a
// route's outputs, route() wraps a list of them, and routesFile() wraps the routes. Loading must
// come first, as it fills both the route list and the index by input topic that
// processReqIdRoutes() depends on. The result separates messages to send at once, keyed by output
// topic, from delayed groups.
std::string route(const std::string& from, const std::string& outputs,
                  const std::string& topic = "\"/req\"") {
    // All three arguments are inserted as raw JSON. That is why the default topic carries its own
    // quotes, and why a test can pass a pair of quotes to get an empty topic.
    return R"({"input_topic": )" + topic + R"(, "from": )" + from + R"(, "outputs": )" + outputs +
           "}";
}

// extra lands after the closing brace of output_msg, as a sibling field, so it must begin with a
// comma. value is raw JSON: 3 is a number, and text needs quotes inside the argument.
std::string output(const std::string& extra = "", const std::string& value = "1") {
    return R"({"output_topic": "/o", "output_msg": {"deviceId": 1, "packetId": 2,
               "stringKey": "k", "value": )" +
           value + "}" + extra + "}";
}

std::string routesFile(const std::string& routes, bool withStreams = true) {
    // Without withStreams the "streams" key is absent altogether, which is a different case from
    // an empty list.
    return R"({"reqid_routes": [)" + routes + "]" + (withStreams ? R"(, "streams": [])" : "") + "}";
}

std::vector<std::string> immediate(const StreamActionResult& result, const std::string& topic) {
    // A topic without an entry gives an empty list, so callers can compare sizes or contents
    // without checking for the topic first.
    const auto found = result.immediate.find(topic);
    return found == result.immediate.end() ? std::vector<std::string>{}
                                           : show(found->second.messages);
}

// The defaults are the device, message id and key that the routes in these tests react to; a case
// changes one of them to show that it matters.
DeviceMessageArray request(const ParameterValue& value, std::uint32_t device = 0,
                           std::uint32_t message = 0x40, const std::string& key = "REQID") {
    return arrayOf({item(device, message, key, value)});
}

// One matching bloc in the request is enough, and "8081" is split into 80 and 81. An integer is
// read through its decimal digits as hex, so 80 matches the bloc 0x80. Ids are compared in full
// width: 0x40 + 65536 and device 65536 must not wrap round to 0x40 and 0.
TEST(ReqIdRoutes, ARouteFiresForTheBlocsItLists) {
    LogCapture log;
    StreamManager manager(log.fn());
    ASSERT_TRUE(manager.parseConfig(parseObject(
        routesFile(route(R"({"deviceId": 0, "reqId": "80 81"})", "[" + output() + "]")))));
    const struct {
        DeviceMessageArray array;
        bool fires;
    } cases[] = {
        {request(pvString("81")), true},
        {request(pvString("8081")), true},
        {request(pvString("0x81")), true},
        {request(pvString("7F, 82;80")), true},
        {request(pvInt(80)), true},
        {request(pvString("82")), false},
        {request(pvString("8G")), false},
        {request(pvString("81"), 0, 0x41), false},
        {request(pvString("81"), 0, 0x40 + 65536), false},
        {request(pvString("81"), 65536), false},
        {request(pvString("81"), 0, 0x40, "REQIDS"), false},
        {request(pvBool(true)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(show(c.array.messages)));
        const auto result = manager.processReqIdRoutes("/req", c.array);
        // A request naming both listed blocs, such as "8081", still yields one message and not
        // two.
        EXPECT_EQ(immediate(result, "/o").size(), c.fires ? 1u : 0u);
    }
    EXPECT_TRUE(manager.processReqIdRoutes("/other", request(pvString("81"))).immediate.empty());
}

// reqId is turned into text and cut into bytes of two hex digits, with a zero put in front of an
// odd count: the number 128 becomes "128", then 0x01 0x28. Order and repeats are kept, as 0x80
// appears twice for "0x8081, 8 80". A floating 128.0 turns into "128.000000", whose point makes it
// invalid.
TEST(ReqIdRoutes, FromFieldsAreRead) {
    const struct {
        const char* from;
        // Left empty in a row without a refusal line, it means only that the bytes are not
        // compared.
        std::vector<std::uint8_t> reqIds;
        const char* line;
    } cases[] = {
        {R"({"deviceId": 0, "reqId": "80"})", {0x80}, nullptr},
        {R"({"deviceId": 0, "reqId": 80})", {0x80}, nullptr},
        {R"({"deviceId": 0, "reqId": 128})", {0x01, 0x28}, nullptr},
        {R"({"deviceId": 0, "reqId": "0x8081, 8 80"})", {0x80, 0x81, 0x08, 0x80}, nullptr},
        {R"({"deviceId": 0, "reqId": 128.0})",
         {},
         "REQID route skipped: invalid from.reqId '128.000000'"},
        {R"({"deviceId": 0, "reqId": true})",
         {},
         "REQID route skipped: from.reqId must be a hex string"},
        {R"({"deviceId": 0, "reqId": "0x"})", {}, "REQID route skipped: invalid from.reqId '0x'"},
        {R"({"deviceId": 0})", {}, "REQID route skipped: missing from.reqId"},
        {R"({"deviceId": "0", "reqId": "80"})", {}, nullptr},
        {R"({"deviceId": "x", "reqId": "80"})",
         {},
         "REQID route skipped: from.deviceId must be numeric"},
        {R"({"deviceId": 0, "packetId": "x", "reqId": "80"})",
         {},
         "REQID route skipped: from.packetId must be numeric when provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        LogCapture log;
        StreamManager manager(log.fn());
        // Calls the route parser directly because its result turns false when a route is skipped,
        // while parseConfig() still returns true in that case.
        const bool accepted = manager.parseReqIdRoutes(
            parseObject(routesFile(route(c.from, "[" + output() + "]")))["reqid_routes"].toArray());
        if (c.line != nullptr) {
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(log.has(c.line)) << log.all();
        } else {
            // Ends the test on a refusal, since back() on an empty route list would be undefined.
            ASSERT_TRUE(accepted) << log.all();
            if (!c.reqIds.empty()) {
                EXPECT_EQ(manager.reqIdRoutes().back().reqIds, c.reqIds);
            }
            // None of the accepted rows gives a packetId, so this is the default.
            EXPECT_EQ(manager.reqIdRoutes().back().packetId, 0x40);
        }
    }
}

TEST(ReqIdRoutes, OutputsAreCheckedOneByOne) {
    LogCapture log;
    StreamManager manager(log.fn());
    const std::string outputs =
        "[" + output(R"(, "delay_ms": 2500)") + "," + output(R"(, "delay_ms": -3)") + "," +
        output(R"(, "delay_ms": "soon")") + "," + output(R"(, "when": true)") + "," +
        output(R"(, "when": "true")") + "," + output(R"(, "when": "1 >")") + "," +
        R"({"output_topic": "", "output_msg": {}})" + "," +
        R"({"output_topic": "/o", "output_msg": {"deviceId": 1}})" + "," + R"({"output_msg": {}})" +
        "," + R"({"output_topic": "/o"})" + ", 5]";
    ASSERT_TRUE(manager.parseConfig(
        parseObject(routesFile(route(R"({"deviceId": 0, "reqId": "80"})", outputs)))));
    ASSERT_EQ(manager.reqIdRoutes().size(), 1u);
    const auto& kept = manager.reqIdRoutes()[0].outputs;
    ASSERT_EQ(kept.size(), 2u);
    // A delay of 2500 ms is capped at 1000.
    EXPECT_EQ(kept[0].delayMs, 1000);
    EXPECT_EQ(kept[1].delayMs, 0);
    for (const char* line : {"REQID route output skipped: delay_ms must be numeric",
                             "REQID route output skipped: when must be a string",
                             "REQID route output skipped: failed to compile when expression",
                             "REQID route output skipped: empty output_topic",
                             "REQID route output skipped: invalid output_msg",
                             "REQID route output skipped: missing string output_topic",
                             "REQID route output skipped: missing output_msg object",
                             "REQID route output skipped: output is not an object"}) {
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    }
    // Outputs skipped after their condition compiled released it.
    EXPECT_EQ(manager.jsBackend()->compiledExpressionCount(), 0u);

    // Four entries, of which only the second is usable: the others have no valid output, are not
    // an object, or have an empty input topic. Bad entries do not fail the load. It also replaces
    // the earlier routes, so the count below is 1 and not 2, and kept must not be read from here
    // on.
    ASSERT_TRUE(manager.parseConfig(parseObject(
        routesFile(route(R"({"deviceId": 0, "reqId": "80"})", R"([{"output_topic": 3}])") + "," +
                   route(R"({"deviceId": 0, "reqId": "80"})", "[" + output() + "]") + ", 4," +
                   route(R"({"deviceId": 0, "reqId": "80"})", "[" + output() + "]", "\"\"")))));
    EXPECT_EQ(manager.reqIdRoutes().size(), 1u);
    EXPECT_TRUE(log.has("REQID route skipped: no valid outputs"));
    EXPECT_TRUE(log.has("REQID route skipped: route entry is not an object"));
    EXPECT_TRUE(log.has("REQID route skipped: empty input_topic"));
    EXPECT_TRUE(log.has("Warning: Failed to parse some reqid routes"));
}

// Unlike in timer commands, the JSON value keeps its type and text is not evaluated: "1 + 1" goes
// out as that string and 3 stays an integer. The condition "1 > 2" holds back 9, while " true "
// lets 10 through despite the blanks.
TEST(ReqIdRoutes, OutputsPublishTheirJsonValuesOncePerArray) {
    LogCapture log;
    StreamManager manager(log.fn());
    const std::string outputs =
        "[" + output("", R"("1 + 1")") + "," + output("", "3") + "," + output("", "2.5") + "," +
        output("", R"("")") + "," + output(R"(, "when": "1 > 2")", "9") + "," +
        output(R"(, "when": " true ")", "10") + "," + output(R"(, "delay_ms": 200)", "11") + "," +
        output(R"(, "delay_ms": 200)", "12") + "," + output(R"(, "delay_ms": 300)", "13") + "]";
    ASSERT_TRUE(manager.parseConfig(parseObject(
        routesFile(route(R"({"deviceId": 0, "reqId": "80"})", outputs) + "," +
                   route(R"({"deviceId": 0, "reqId": "80"})", "[" + output("", "3") + "]")))));
    // Both requests name bloc 0x80, and a second route repeats the output with value 3, yet
    // k=int:3 is expected once: identical outputs are sent a single time per array.
    const auto twoRequests =
        arrayOf({item(0, 0x40, "REQID", pvString("80")), item(0, 0x40, "REQID", pvString("0x80"))});
    // The second pass expects the same result, so what was already sent must not be remembered
    // from one array to the next.
    for (int array = 0; array < 2; ++array) {
        const auto result = manager.processReqIdRoutes("/req", twoRequests);
        EXPECT_EQ(immediate(result, "/o"),
                  (std::vector<std::string>{"k=string:1 + 1", "k=int:3", "k=double:2.5",
                                            "k=string:", "k=int:10"}));
        // Outputs with the same delay share one group, so 11 and 12 travel together after 200 ms
        // and 13 gets a group of its own.
        ASSERT_EQ(result.delayed.size(), 2u);
        EXPECT_EQ(result.delayed[0].delayMs, 200u);
        EXPECT_EQ(show(result.delayed[0].messageArray.messages),
                  (std::vector<std::string>{"k=int:11", "k=int:12"}));
        EXPECT_EQ(result.delayed[1].delayMs, 300u);
    }
}

TEST(ReqIdRoutes, RoutesAreIndexedEvenWithoutStreams) {
    // A file of routes only: they must fire after the load.
    LogCapture log;
    StreamManager manager(log.fn());
    ASSERT_TRUE(manager.parseConfig(parseObject(
        routesFile(route(R"({"deviceId": 0, "reqId": "80"})", "[" + output() + "]"), false))));
    // Checks the index itself, as a route that is stored but not indexed would never be found by
    // its topic.
    EXPECT_EQ(manager.reqIdTopicRoutes().count("/req"), 1u);
    EXPECT_EQ(immediate(manager.processReqIdRoutes("/req", request(pvString("80"))), "/o").size(),
              1u);
    // An additive load of more routes without streams: the new routes fire at once, the old
    // ones keep working.
    ASSERT_TRUE(manager.parseConfigAdditive(parseObject(routesFile(
        route(R"({"deviceId": 0, "reqId": "81"})", "[" + output() + "]", "\"/req2\""), false))));
    EXPECT_EQ(immediate(manager.processReqIdRoutes("/req2", request(pvString("81"))), "/o").size(),
              1u);
    // The additive load must extend the index, not rebuild it from the new routes alone.
    EXPECT_EQ(immediate(manager.processReqIdRoutes("/req", request(pvString("80"))), "/o").size(),
              1u);
    // A replacing load of an empty object drops them.
    ASSERT_TRUE(manager.parseConfig(parseObject("{}")));
    // An object without any "reqid_routes" key still counts as a full replacement, so the index
    // has to be emptied too.
    EXPECT_TRUE(manager.reqIdTopicRoutes().empty());
}

}  // namespace
