// rule_node_bench: what one received array costs the task engine node. Arrays of 50 items (text
// values, as device linkers send them) arrive at 100 Hz on each of two topics; 20 stream rules
// (10 per topic: conditions, computed values, cached values through getMsg, some delayed) and 5
// timer groups run on the node. The node has an executor of its own; this thread first runs
// whatever is due (timer ticks, delayed batches), then publishes one array and times the spin
// that takes it: subscription take, onRxArray (cache, rules, routes, publishing) and nothing
// else. A pass-through node (take and an empty callback) on an executor of its own gets the
// same arrays in the same run, so the difference is the engine's own work. The node's own 3 ms
// warning ("onRxArray callback slow") is counted. Not run by the tests.
//
//   rule_node_bench [seconds]   (default 10)
//
// Target: p99 of the node's spin under 1 ms, no slow-callback warning.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/rclcpp.hpp"
#include "payload_test/log_recorder.hpp"
#include "task_engine/task_engine_node.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;

constexpr int kItems = 50;
constexpr int kRulesPerTopic = 10;
const char* const kTopics[2] = {"/bench/a", "/bench/b"};
constexpr std::uint32_t kDevice = 16;
const std::uint32_t kPackets[2] = {0x81, 0x82};

std::string rules() {
    std::string text = "{\"timers\": [";
    const int periods[5] = {100, 200, 250, 500, 1000};
    for (int j = 0; j < 5; ++j) {
        text += std::string(j ? "," : "") + "{\"period_ms\": " + std::to_string(periods[j]) +
                ", \"output_topic\": \"/bench/timer" + std::to_string(j) +
                "\", \"cmds\": [{\"when\": \"getMsg(16, 129, 'k1') !== null\", \"output_msg\": "
                "{\"deviceId\": 16, \"packetId\": 64, \"stringKey\": [\"REQID\", \"level\"], "
                "\"value\": [\"8" +
                std::to_string(j) + "\", \"getMsg(16, 130, 'k2') * 1\"]}}]}";
    }
    text += "], \"streams\": [";
    bool first = true;
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < kRulesPerTopic; ++i) {
            const std::string k0 = "\"k" + std::to_string(i) + "\"";
            const std::string k1 = "\"k" + std::to_string(i + 10) + "\"";
            const std::string k2 = "\"k" + std::to_string(i + 20) + "\"";
            const std::string delay = i % 5 == 0 ? "\"delay\": 20, " : "";
            text += std::string(first ? "" : ",") + "{\"src\": {\"input_topic\": \"" + kTopics[t] +
                    "\", \"deviceId\": 16, \"packetId\": " + std::to_string(kPackets[t]) +
                    ", \"stringKey\": [" + k0 + ", " + k1 + ", " + k2 + "]}, \"actions\": [{" +
                    delay +
                    "\"when\": \"arg_0 > 5 && arg_1 < 1000\", \"output_topics\": \"/bench/out" +
                    std::to_string(i % 4) +
                    "\", \"output_msg\": {\"deviceId\": 32, \"packetId\": 1, \"stringKey\": "
                    "[\"twice\", \"sum\", \"other\"], \"value\": [\"arg_0 * 2\", "
                    "\"Number(arg_1) + Number(arg_2)\", \"getMsg(16, " +
                    std::to_string(kPackets[1 - t]) + ", 'k" + std::to_string(i) + "')\"]}}]}";
            first = false;
        }
    }
    return text + "]}";
}

DeviceMessageArray makeArray(int topic, int sequence) {
    DeviceMessageArray array;
    array.messages.reserve(kItems);
    for (int k = 0; k < kItems; ++k) {
        DeviceMessage m;
        m.device_id = kDevice;
        m.message_id = kPackets[topic];
        m.key = "k" + std::to_string(k);
        m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
        char value[32];
        std::snprintf(value, sizeof value, "%.3f", 6.0 + k + (sequence % 100) * 0.01);
        m.value.string_value = value;
        array.messages.push_back(std::move(m));
    }
    return array;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// CPU time of this thread: a spin whose wall time is far above it was preempted.
double threadCpuUs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    ::setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 0);
    // The node looks its package up in the ament index: the build prefix beside this program.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string prefix(self, static_cast<std::size_t>(length));
        prefix = prefix.substr(0, prefix.rfind('/'));
        prefix = prefix.substr(0, prefix.rfind('/')) + "/prefix";
        ::setenv("AMENT_PREFIX_PATH", prefix.c_str(), 0);
    }
    char dirTemplate[] = "/tmp/rule_node_benchXXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr || ::chdir(dirTemplate) != 0) {
        std::perror("working directory");
        return 1;
    }
    std::system("mkdir -p config");
    std::ofstream("config/task_engine_config.json") << rules();

    rclcpp::init(argc, argv);
    {
        const payload_test::LogRecorder log;
        auto engine = std::make_shared<task_engine::TaskEngineNode>(rclcpp::NodeOptions());
        auto passThrough = std::make_shared<rclcpp::Node>("pass_through");
        auto source = std::make_shared<rclcpp::Node>("source");
        auto sink = std::make_shared<rclcpp::Node>("sink");
        const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(200)).reliable();
        std::vector<rclcpp::Subscription<DeviceMessageArray>::SharedPtr> keep;
        std::size_t passThroughCalls = 0;
        for (const char* topic : kTopics) {
            keep.push_back(passThrough->create_subscription<DeviceMessageArray>(
                topic, qos, [&passThroughCalls](std::shared_ptr<const DeviceMessageArray>) {
                    ++passThroughCalls;
                }));
        }
        std::size_t outputs = 0;
        for (const std::string topic : {"/bench/out0", "/bench/out1", "/bench/out2", "/bench/out3",
                                        "/bench/timer0", "/bench/timer4"}) {
            keep.push_back(sink->create_subscription<DeviceMessageArray>(
                topic, qos, [&outputs](std::shared_ptr<const DeviceMessageArray>) { ++outputs; }));
        }
        rclcpp::Publisher<DeviceMessageArray>::SharedPtr publishers[2] = {
            source->create_publisher<DeviceMessageArray>(kTopics[0], qos),
            source->create_publisher<DeviceMessageArray>(kTopics[1], qos)};
        rclcpp::executors::SingleThreadedExecutor engineExecutor;
        rclcpp::executors::SingleThreadedExecutor passExecutor;
        rclcpp::executors::SingleThreadedExecutor sinkExecutor;
        engineExecutor.add_node(engine->get_node_base_interface());
        passExecutor.add_node(passThrough);
        sinkExecutor.add_node(sink);

        std::vector<double> engineUs;
        std::vector<double> engineCpuUs;
        std::vector<double> passUs;
        std::vector<double> differenceUs;
        // Each topic at 100 Hz: one array every 5 ms, alternating topics.
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
        auto next = Clock::now();
        int sequence = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_until(next);
            next += 5ms;
            const int topic = sequence % 2;
            engineExecutor.spin_some(0ns);  // due timers and delayed batches, not timed
            const bool engineFirst = (sequence / 2) % 2 == 0;
            publishers[topic]->publish(
                std::make_unique<DeviceMessageArray>(makeArray(topic, sequence)));
            double engineSpan = 0.0;
            double passSpan = 0.0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool engineTurn = (turn == 0) == engineFirst;
                const double cpuStart = threadCpuUs();
                const auto start = Clock::now();
                (engineTurn ? engineExecutor : passExecutor).spin_some(0ns);
                (engineTurn ? engineSpan : passSpan) = microseconds(Clock::now() - start);
                if (engineTurn) {
                    engineCpuUs.push_back(threadCpuUs() - cpuStart);
                }
            }
            engineUs.push_back(engineSpan);
            passUs.push_back(passSpan);
            differenceUs.push_back(engineSpan - passSpan);
            sinkExecutor.spin_some(0ns);
            ++sequence;
        }
        engineExecutor.spin_some(0ns);
        sinkExecutor.spin_some(0ns);

        std::printf(
            "rule_node_bench: %d arrays of %d items (2 topics at 100 Hz), %d stream rules, "
            "5 timer groups, %.1f s\n",
            sequence, kItems, 2 * kRulesPerTopic, seconds);
        std::printf("%-36s %8s %8s %8s %8s %8s\n", "per array (us)", "p10", "p50", "p90", "p99",
                    "max");
        const auto row = [](const char* name, const std::vector<double>& v) {
            std::printf("%-36s %8.1f %8.1f %8.1f %8.1f %8.1f\n", name, percentile(v, 0.10),
                        percentile(v, 0.50), percentile(v, 0.90), percentile(v, 0.99),
                        percentile(v, 1.0));
        };
        row("task engine node, executor spin", engineUs);
        row("  the same spins, thread CPU time", engineCpuUs);
        row("pass-through node, executor spin", passUs);
        row("difference, array by array", differenceUs);
        std::printf("pass-through callbacks: %zu, engine outputs received: %zu\n", passThroughCalls,
                    outputs);
        int slowWall = 0;
        int slowCpu = 0;
        for (std::size_t i = 0; i < engineUs.size(); ++i) {
            slowWall += engineUs[i] >= 3000.0;
            slowCpu += engineCpuUs[i] >= 3000.0;
        }
        std::printf("spins of 3 ms or more: %d by the wall clock, %d by the thread's CPU time\n",
                    slowWall, slowCpu);
        std::printf(
            "p99 of the node's spin: %.3f ms (target < 1 ms, budget 3 ms); "
            "'onRxArray callback slow' lines: %d\n",
            percentile(engineUs, 0.99) / 1000.0,
            static_cast<int>(log.count("onRxArray callback slow")));
        engineExecutor.remove_node(engine->get_node_base_interface());
    }
    rclcpp::shutdown();
    std::system(("rm -rf '" + std::string(dirTemplate) + "'").c_str());
    return 0;
}
