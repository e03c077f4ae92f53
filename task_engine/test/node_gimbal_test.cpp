// The gimbal link: the watchdog, the offline backoff with its probe, and cleanup.
#include "node_test_support.hpp"

namespace task_engine_node_test {
namespace {

const char* const kGimbalData = "/gimbal/device_linker/data_changed_list";
const char* const kGimbalCommand = "/gimbal/device_linker/set_values";
const char* const kLegacyCommand = "/controlStationLegacy/device_linker/set_values";

// Compares the whole batch, so a batch that carries the probe item together with anything else
// does not count as a probe.
bool isProbe(const DeviceMessageArray& array) {
    return describe(array) == std::vector<std::string>{"0/0x40 REQID='80'"};
}

std::size_t probes(const std::vector<Received>& list) {
    std::size_t n = 0;
    for (const auto& r : list) {
        n += isProbe(r.array);
    }
    return n;
}

// Flattens the batches into one list in order of arrival. Batch borders are lost, so callers can
// count items but not messages.
std::vector<std::string> nonProbeItems(const std::vector<Received>& list) {
    std::vector<std::string> items;
    for (const auto& r : list) {
        if (!isProbe(r.array)) {
            for (const auto& line : describe(r.array)) {
                items.push_back(line);
            }
        }
    }
    return items;
}

using GimbalLink = EngineTest;

// Loss is noticed up to 500 ms after the 3000 ms without data have passed, which gives the window
// in the name. The rule exists so that an ordinary device value is in the cache when the link goes
// down.
TEST_F(GimbalLink, IsDeclaredLostBetween3000And3500MsAfterTheLastDataAndTheCacheKeepsOnlyItsState) {
    start(R"({"streams": [{
        "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
        "actions": [{"output_topics": "/out", "output_msg":
            {"deviceId": 1, "packetId": 2, "stringKey": "a", "value": "arg_0"}}]}]})");
    const auto& cache = *node->messageCache();
    EXPECT_EQ(cache.getMsg(0, 0, "gimbalConnected")->value.integer_value, 0);

    bus.publish("/in", {item(16, 133, "a", pvInt(1))});
    bus.publish(kGimbalData, {item(0, 0x81, "PanPos", pvString("12.5"))});
    // Read before the wait for delivery, so the measured time includes the delivery and can exceed
    // the node's own count. The 250 ms added to the upper bound leave room for that.
    const auto lastData = Clock::now();
    ASSERT_TRUE(spinUntil([&] { return node->gimbalConnected(); })) << log.all();
    EXPECT_TRUE(log.has("Gimbal communication restored"));
    EXPECT_EQ(cache.getMsg(0, 0, "gimbalConnected")->value.integer_value, 1);
    EXPECT_TRUE(cache.getMsg(16, 133, "a").has_value());

    ASSERT_TRUE(spinUntil([&] { return !node->gimbalConnected(); }));
    const double lostAfter = msSince(lastData, Clock::now());
    EXPECT_GE(lostAfter, 3000.0);
    EXPECT_LE(lostAfter, 3500.0 + 250.0);
    EXPECT_TRUE(log.has("Gimbal communication lost"));
    // The loss empties the cache, including the value from /in, and leaves the connection state as
    // the single entry, now back at 0.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.getMsg(0, 0, "gimbalConnected")->value.integer_value, 0);
}

// The rule sends to the command topic with and without the leading slash, and to a topic whose
// name merely starts with the same text. Both forms must be held back while the longer name goes
// through.
TEST_F(GimbalLink, BackoffHoldsBackBothFormsOfTheCommandTopicAndProbesUntilTheGimbalAnswers) {
    auto& command = bus.listen(kGimbalCommand);
    auto& other = bus.listen("/gimbal/device_linker/set_values_aux");
    start(R"({
        "timers": [{"period_ms": 100, "output_topic": "gimbal/device_linker/set_values",
                    "cmds": [{"output_msg": {"deviceId": 0, "packetId": 1, "stringKey": "Azi", "value": 1}}]}],
        "streams": [{
            "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
            "actions": [{"output_topics": ["/gimbal/device_linker/set_values",
                                           "gimbal/device_linker/set_values",
                                           "/gimbal/device_linker/set_values_aux"],
                         "output_msg": {"deviceId": 0, "packetId": 2, "stringKey": "Pan", "value": "arg_0"}}]}]})",
          {rclcpp::Parameter("gimbal_offline_backoff_enabled", true),
           rclcpp::Parameter("gimbal_offline_probe_period_ms", 300)});

    // No gimbal data yet: the link is lost from the start, the probe goes out at once.
    ASSERT_TRUE(spinUntil([&] { return probes(command) >= 1; }, 200ms)) << log.all();
    bus.publish("/in", {item(16, 133, "a", pvInt(7))});
    // Output on the other topic proves that the rule ran, so silence on the command topic comes
    // from the backoff and not from a rule that never fired.
    ASSERT_TRUE(spinUntil([&] { return !other.empty(); })) << log.all();
    // Long enough for about ten runs of the 100 ms timer and three probe periods of 300 ms.
    settle(1000ms);
    EXPECT_TRUE(nonProbeItems(command).empty()) << "timer and rule output must be held back";
    std::vector<double> gaps;
    // The check above found nothing but probes here, so every gap lies between two probes. Two at
    // the start and one each near 300, 600 and 900 ms make five arrivals and four gaps.
    for (std::size_t i = 1; i < command.size(); ++i) {
        gaps.push_back(msSince(command[i - 1].at, command[i].at));
    }
    // Two at once (start, then the first rule load), then one per period. Arrival times carry
    // the executor's jitter, so single gaps may be a little short; their mean may not.
    ASSERT_GE(gaps.size(), 4u);
    EXPECT_LT(gaps[0], 100.0);
    for (std::size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], 300.0 - 50.0) << "gap " << i;
        EXPECT_LE(gaps[i], 300.0 + 150.0) << "gap " << i;
    }
    // Measured from the second arrival, because the first gap belongs to the pair at the start.
    // With arrivals at 0, 0, 300, 600 and 900 ms this is 900 / 3 = 300.
    const double mean =
        msSince(command[1].at, command.back().at) / static_cast<double>(gaps.size() - 1);
    EXPECT_NEAR(mean, 300.0, 30.0);

    bus.publish(kGimbalData, {item(0, 0x81, "PanPos", pvString("1"))});
    ASSERT_TRUE(spinUntil([&] { return node->gimbalConnected(); }));
    const std::size_t probesAtRecovery = probes(command);
    bus.publish("/in", {item(16, 133, "a", pvInt(8))});
    // Pan=8 is expected twice, once for each spelling of the topic, and at least two Azi items
    // show that the timer output flows again.
    ASSERT_TRUE(spinUntil([&] {
        const auto items = nonProbeItems(command);
        return std::count(items.begin(), items.end(), "0/0x02 Pan=8") == 2 &&
               std::count(items.begin(), items.end(), "0/0x01 Azi=1") >= 2;
    })) << log.all();
    // Longer than one probe period of 300 ms, so a probe still running would show up in the count.
    settle(400ms);
    EXPECT_EQ(probes(command), probesAtRecovery) << "the probe stops with the first gimbal data";

    setParameter(rclcpp::Parameter("gimbal_offline_probe_period_ms", 50));
    EXPECT_TRUE(
        log.has("gimbal_offline_probe_period_ms must be >= 100 (received 50). Clamping to 100."));
}

// One message creates two delayed batches, one per topic. The link then goes down while both wait,
// and only the batch for the gimbal may disappear.
TEST_F(GimbalLink, LossDropsPendingGimbalBatchesAndKeepsTheOthers) {
    auto& command = bus.listen(kGimbalCommand);
    auto& other = bus.listen("/other");
    start(R"({"streams": [{
        "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
        "actions": [{"delay": 1000, "output_topics": ["/gimbal/device_linker/set_values", "/other"],
                     "output_msg": {"deviceId": 0, "packetId": 2, "stringKey": "Pan", "value": "arg_0"}}]}]})",
          {rclcpp::Parameter("gimbal_offline_backoff_enabled", true),
           rclcpp::Parameter("gimbal_connection_timeout_ms", 200)});
    bus.publish(kGimbalData, {item(0, 0x81, "PanPos", pvString("1"))});
    ASSERT_TRUE(spinUntil([&] { return node->gimbalConnected(); }));
    bus.publish("/in", {item(16, 133, "a", pvInt(5))});
    // Both batches must be pending before the link is lost; otherwise an empty command topic would
    // not show that one was dropped.
    ASSERT_TRUE(spinUntil([&] { return node->pendingDelayedPublishCount() == 2; }));

    // No more gimbal data: the link is lost within 700 ms, before the batches fall due.
    ASSERT_TRUE(spinUntil([&] { return !other.empty(); })) << log.all();
    // Both batches had the same delay, so a gimbal batch that had survived would arrive within
    // this margin after the one on /other.
    settle(100ms);
    EXPECT_TRUE(log.has("Gimbal communication lost"));
    EXPECT_TRUE(nonProbeItems(command).empty());
    // The loss also starts the probe, which is why the check before it leaves probes out.
    EXPECT_GE(probes(command), 1u);
    EXPECT_EQ(describe(other[0].array), (std::vector<std::string>{"0/0x02 Pan=5"}));
}

TEST_F(GimbalLink, CleanupStopsEverythingAndNoProbeFollows) {
    auto& command = bus.listen(kGimbalCommand);
    auto& legacy = bus.listen(kLegacyCommand);
    start("{}", {rclcpp::Parameter("gimbal_offline_backoff_enabled", true),
                 rclcpp::Parameter("gimbal_offline_probe_period_ms", 100)});
    bus.publish(kGimbalData, {item(0, 0x81, "PanPos", pvString("1"))});
    // Waits for the one message that the gimbal data brings about on the legacy topic. That count
    // is the baseline for the check at the end.
    ASSERT_TRUE(spinUntil([&] { return node->gimbalConnected() && legacy.size() == 1; }));
    settle(200ms);
    const std::size_t probesBefore = probes(command);

    node->configure();
    node->cleanup();
    // Cleanup reports the link as lost, and a loss normally starts the probe. The following wait
    // of five probe periods shows that it does not here.
    EXPECT_FALSE(node->gimbalConnected());
    EXPECT_TRUE(log.has("Gimbal communication lost"));
    settle(500ms);
    EXPECT_EQ(probes(command), probesBefore) << "a cleaned-up node keeps probing the gimbal";

    // The bridge is gone; a rule file set afterwards runs again, still without a probe.
    const auto& out = bus.listen("/out");
    work.write("config/after.json", R"({"streams": [{
        "src": {"input_topic": "/in", "deviceId": 16, "packetId": 133, "stringKey": "a"},
        "actions": [{"output_topics": "/out", "output_msg":
            {"deviceId": 1, "packetId": 2, "stringKey": "a", "value": "arg_0"}}]}]})");
    // Setting the parameter is enough to load the rules again; no second configure is needed.
    setParameter(rclcpp::Parameter("task_config_file", "config/after.json"));
    // Had the bridge survived the cleanup, this message would raise the legacy count to 2.
    bus.publish(kGimbalData, {item(0, 0x81, "PanPos", pvString("2"))});
    bus.publish("/in", {item(16, 133, "a", pvInt(1))});
    ASSERT_TRUE(spinUntil([&] { return !out.empty(); }));
    // Three more probe periods, in case the newly loaded rules had started the probe again.
    settle(300ms);
    EXPECT_EQ(legacy.size(), 1u);
    EXPECT_EQ(probes(command), probesBefore);
}

}  // namespace
}  // namespace task_engine_node_test
