// The legacy control-station bridge: the request allowlist, the AUTO OUTPUT filter, the REQID
// forward and the gimbal data forward.
#include "node_test_support.hpp"

namespace task_engine_node_test::node_legacy {
namespace {

// The tests publish on the two data_changed_list topics and on reqid_set_values, and listen on the
// two set_values topics, so the node is what connects one side to the other.
const char* const kGimbalData = "/gimbal/device_linker/data_changed_list";
const char* const kGimbalCommand = "/gimbal/device_linker/set_values";
const char* const kLegacyData = "/controlStationLegacy/device_linker/data_changed_list";
const char* const kLegacyReqId = "/controlStationLegacy/device_linker/reqid_set_values";
const char* const kLegacyCommand = "/controlStationLegacy/device_linker/set_values";

// A timer rule that polls status bloc 0x85 of device class 0x10 with REQCMD every `periodMs`.
std::string pollingRules(int periodMs) {
    return R"({"timers": [{"period_ms": )" + std::to_string(periodMs) +
           R"(, "output_topic": "/poll", "cmds": [{"output_msg":
               {"deviceId": 16, "packetId": 64, "stringKey": "REQID", "value": "85"}}]}]})";
}

using LegacyBridge = EngineTest;

// A new node is started for each case because the allowlist is given as a start parameter. The
// five items go out in one array, so the result also shows that refusing some items leaves the
// rest of the array in its order.
TEST_F(LegacyBridge, RequestsPassOnlyWhenTheirNormalisedRequestIdIsAllowed) {
    struct Case {
        std::vector<std::string> allowlist;
        std::size_t size;
        std::vector<std::string> passed;
    };
    // Matching is on the trimmed, upper-cased text, not on the number it stands for. " 8a" and
    // "8A" become one entry and "" is dropped, hence size 1. That entry lets ' 8A ' through but
    // neither "0x8A" nor the integer 138, although 138 equals 0x8A; the entry "138" does the
    // reverse. An empty list refuses every REQID here, while X, not being a request, still passes.
    const Case cases[] = {
        {{" 8a", "8A", ""}, 1, {"0/0x40 REQID='8a'", "0/0x40 REQID=' 8A '", "0/0x10 X=1"}},
        {{"138"}, 1, {"0/0x40 REQID=138", "0/0x10 X=1"}},
        {{}, 0, {"0/0x10 X=1"}},
    };
    auto& command = bus.listen(kGimbalCommand);
    for (const auto& c : cases) {
        start("{}", {rclcpp::Parameter("controlStationLegacy_request_allowlist", c.allowlist)});
        EXPECT_TRUE(log.has(
            "controlStationLegacy_request_allowlist set (size=" + std::to_string(c.size) + ")"));
        bus.publish(kLegacyData, {});
        bus.publish(kLegacyData,
                    {item(0, 0x40, "REQID", pvString("8a")), item(0, 0x40, "REQID", pvInt(138)),
                     item(0, 0x40, "REQID", pvString("0x8A")),
                     item(0, 0x40, "REQID", pvString(" 8A ")), item(0, 0x10, "X", pvInt(1))});
        ASSERT_TRUE(spinUntil([&] { return !command.empty(); })) << log.all();
        settle(50ms);
        ASSERT_EQ(command.size(), 1u) << "an empty array publishes nothing";
        EXPECT_EQ(describe(command[0].array), c.passed);
        stop();
        // The recorder outlives the node, so a message left in it would end the next case's wait
        // too early.
        command.clear();
    }
}

TEST_F(LegacyBridge, AutoOutputIsDroppedOnlyWhenTimersAlreadyPollItsStatusBlocOftenEnough) {
    struct Case {
        int timerPeriodMs;
        std::vector<DeviceMessage> autoItems;
        bool dropped;
    };
    // A drop needs REQCLASS 16 and REQID 0x85 to match what the timer polls, device 16 with value
    // "85". For the same items a 500 ms timer is enough and a 2000 ms one is not.
    const Case cases[] = {
        {500,
         {item(0, 0x3F, "REQCLASS", pvInt(16)), item(0, 0x3F, "REQID", pvString("0x85")),
          item(0, 0x3F, "REQ", pvDouble(1.0))},
         true},
        {2000,
         {item(0, 0x3F, "REQCLASS", pvInt(16)), item(0, 0x3F, "REQID", pvString("0x85")),
          item(0, 0x3F, "REQ", pvDouble(1.0))},
         false},
        // Not a status bloc: the timers' polling does not matter.
        {500, {item(0, 0x3F, "REQCLASS", pvInt(16)), item(0, 0x3F, "REQID", pvInt(5))}, false},
        // Without its class the request cannot be matched and passes.
        {500,
         {item(0, 0x3F, "REQID", pvString("0x85")), item(0, 0x3F, "REQ", pvDouble(1.0))},
         false},
    };
    auto& command = bus.listen(kGimbalCommand);
    start("{}");
    for (const auto& c : cases) {
        work.write("config/poll.json", pollingRules(c.timerPeriodMs));
        // The path is the same in each case, so setting the parameter to its present value must
        // read the file again. Otherwise the 500 ms rules would still drop the items of the 2000
        // ms case.
        setParameter(rclcpp::Parameter("task_config_file", "config/poll.json"));
        // Azi and Pan stand around the AUTO OUTPUT items to show that a drop removes just those
        // items and not the array they came in.
        std::vector<DeviceMessage> array = {item(0, 0x01, "Azi", pvInt(1))};
        array.insert(array.end(), c.autoItems.begin(), c.autoItems.end());
        array.push_back(item(0, 0x02, "Pan", pvInt(3)));
        command.clear();
        bus.publish(kLegacyData, array);
        ASSERT_TRUE(spinUntil([&] { return !command.empty(); })) << log.all();

        DeviceMessageArray expected;
        expected.messages = array;
        if (c.dropped) {
            expected.messages = {array.front(), array.back()};
        }
        EXPECT_EQ(describe(command[0].array), describe(expected)) << "period " << c.timerPeriodMs;
    }
}

TEST_F(LegacyBridge, GimbalDataReachesTheStationEvenWhileGimbalOutputIsHeldBack) {
    auto& command = bus.listen(kGimbalCommand);
    auto& legacy = bus.listen(kLegacyCommand);
    start("{}", {rclcpp::Parameter("gimbal_offline_backoff_enabled", true)});

    // Link lost: the forwarded request is held back, only probes reach the gimbal.
    bus.publish(kLegacyReqId, {item(0, 0x40, "REQID", pvString("8182"))});
    settle(100ms);
    // This holds whether or not a probe was sent within the 100 ms. What it rules out is the
    // station's '8182' getting through.
    for (const auto& r : command) {
        EXPECT_EQ(describe(r.array), (std::vector<std::string>{"0/0x40 REQID='80'"}));
    }

    // These reports do two jobs: they are forwarded to the station, and their arrival marks the
    // gimbal as connected, which ends the hold on its output.
    bus.publish(kGimbalData, {item(0, 0x81, "PanPos", pvString("12.5")),
                              item(0, 0x81, "TiltPos", pvString("-3"))});
    ASSERT_TRUE(spinUntil([&] { return !legacy.empty(); }));
    EXPECT_EQ(describe(legacy[0].array),
              (std::vector<std::string>{"0/0x81 PanPos='12.5'", "0/0x81 TiltPos='-3'"}));
    EXPECT_TRUE(node->gimbalConnected());

    // Probes recorded so far are removed, so the first message seen next must be the request
    // itself, now forwarded unchanged.
    command.clear();
    bus.publish(kLegacyReqId, {item(0, 0x40, "REQID", pvString("8182"))});
    ASSERT_TRUE(spinUntil([&] { return !command.empty(); }));
    EXPECT_EQ(describe(command[0].array), (std::vector<std::string>{"0/0x40 REQID='8182'"}));
}

}  // namespace
}  // namespace task_engine_node_test::node_legacy
