// The "rules" process of the deployment, started with exactly the command the launcher builds
// for it from deploy/launch/system.yaml, over DDS on a domain of this test's own: the task
// engine, found through the ament index, runs the deployed rule file and forwards the gimbal's
// position status, published by this process, to the image metadata nodes' platform input, and
// joins the MAVLink manager's payload-application requests and the ground control node's status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "payload_launch/launch_description.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "rclcpp/rclcpp.hpp"
#include "yaml-cpp/yaml.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;

DeviceMessage status(const std::string& key, const std::string& value) {
    DeviceMessage m;
    m.device_id = 0;
    m.message_id = 0x90;
    m.key = key;
    m.value.type = ParameterType::PARAMETER_STRING;
    m.value.string_value = value;
    return m;
}

DeviceMessage item(std::uint32_t message, const std::string& key, std::int64_t integer) {
    DeviceMessage m;
    m.device_id = 128;
    m.message_id = message;
    m.key = key;
    m.value.type = ParameterType::PARAMETER_INTEGER;
    m.value.integer_value = integer;
    return m;
}

DeviceMessage item(std::uint32_t message, const std::string& key, double number) {
    DeviceMessage m = item(message, key, std::int64_t{0});
    m.value.type = ParameterType::PARAMETER_DOUBLE;
    m.value.double_value = number;
    return m;
}

DeviceMessage item(std::uint32_t message, const std::string& key, const char* text) {
    DeviceMessage m = item(message, key, std::int64_t{0});
    m.value.type = ParameterType::PARAMETER_STRING;
    m.value.string_value = text;
    return m;
}

std::string valueText(const rcl_interfaces::msg::ParameterValue& value) {
    switch (value.type) {
        case ParameterType::PARAMETER_BOOL:
            return value.bool_value ? "true" : "false";
        case ParameterType::PARAMETER_INTEGER:
            return std::to_string(value.integer_value);
        case ParameterType::PARAMETER_DOUBLE: {
            char text[32];
            std::snprintf(text, sizeof text, "%g", value.double_value);
            return text;
        }
        default:
            return value.string_value;
    }
}

std::string describe(const DeviceMessageArray& array) {
    std::string text;
    for (const auto& m : array.messages) {
        text += std::to_string(m.device_id) + "/" + std::to_string(m.message_id) + " " + m.key +
                "=" + valueText(m.value) + " (type " + std::to_string(m.value.type) + ");";
    }
    return text;
}

TEST(RulesContainer, ForwardsTheGimbalPositionFromAPeerProcessToThePlatformInput) {
    payload_test::claim_dds_domain();
    const std::string source = std::getenv("PAYLOAD_SOURCE_DIR");
    // The deployed entry of the task engine's process, checked and turned into a command by the
    // launcher's own code; the other processes of the file need not be built for this test.
    const std::string systemPath = source + "/deploy/launch/system.yaml";
    const YAML::Node system = YAML::LoadFile(systemPath);
    YAML::Node only;
    int deployed = 0;
    for (const auto& process : system["processes"]) {
        for (const auto& node : process["nodes"]) {
            if (node["plugin"].as<std::string>() == "task_engine::TaskEngineNode") {
                ++deployed;
                only["processes"].push_back(process);
            }
        }
    }
    ASSERT_EQ(deployed, 1) << "the task engine is deployed once";
    YAML::Emitter description;
    description << only;
    const auto launch = payload_launch::parseLaunchDescription(description.c_str(), systemPath);
    ASSERT_EQ(launch.processes.size(), 1u);
    const payload_launch::ProcessEntry* rules = &launch.processes.front();
    EXPECT_EQ(rules->name, "rules");
    EXPECT_EQ(rules->executor, payload_launch::ExecutorKind::SingleThreaded);
    EXPECT_EQ(rules->nodes.size(), 1u) << "the rules share their process with nothing";

    // The deployment folder's rule file, in a working directory of the test's own (the node
    // writes its user settings there).
    char dirTemplate[] = "/tmp/rules_container_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/config' && cp '" + source +
                           "/deploy/config/task_engine_config.json' '" + dir + "/config/'")
                              .c_str()),
              0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    const auto command = payload_launch::buildCommand(launch, *rules, dir, env);
    payload_launch::testing::LaunchedSystem::Options options;
    options.workingDirectory = dir;
    options.environment = command.env;
    payload_launch::testing::LaunchedSystem rulesProcess(command.argv, dir + "/out.txt", options);
    ASSERT_TRUE(rulesProcess.started());
    const auto output = [&] { return rulesProcess.output(); };

    rclcpp::init(0, nullptr);
    {
        auto peer = std::make_shared<rclcpp::Node>("gimbal_linker_peer");
        const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(200)).reliable();
        auto publisher = peer->create_publisher<DeviceMessageArray>(
            "/gimbal/device_linker/data_changed_list", qos);
        std::vector<DeviceMessageArray> received;
        auto subscription = peer->create_subscription<DeviceMessageArray>(
            "/platform_metadata/input", qos,
            [&received](const DeviceMessageArray& array) { received.push_back(array); });
        rclcpp::executors::SingleThreadedExecutor executor;
        executor.add_node(peer);

        DeviceMessageArray position;
        position.messages = {status("PanPos", "12.5"), status("Temperature", "41"),
                             status("TiltPos", "-3.25")};
        // Discovery takes a moment: the array is sent again until the forward comes back.
        const auto end = std::chrono::steady_clock::now() + 40s;
        auto nextSend = std::chrono::steady_clock::now();
        while (received.empty() && std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() >= nextSend) {
                publisher->publish(position);
                nextSend += 250ms;
            }
            executor.spin_once(20ms);
        }
        ASSERT_FALSE(received.empty()) << output();
        EXPECT_EQ(describe(received.front()),
                  "0/144 PanPos=12.5 (type 4);0/144 TiltPos=-3.25 (type 4);");

        // Device 128 (the payload application) between the MAVLink manager and the ground control
        // node: its requests keep their items, but the network and streaming ones are renumbered
        // from 0x50-0x54 to the node's 0x40-0x44, and their whole numbers travel as decimal text
        // (the node reads those keys through their text); the node's status goes back unchanged
        // (whole numbers become doubles on the way, which the MAVLink manager converts).
        struct Case {
            const char* in;
            DeviceMessageArray array;
            const char* out;
            std::string expected;
        };
        const auto array = [](std::vector<DeviceMessage> messages) {
            DeviceMessageArray a;
            a.messages = std::move(messages);
            return a;
        };
        const std::vector<Case> cases = {
            {"/mavlink/commandes",
             array({item(0x00, "targetCamMask", 2.0), item(0x00, "trackingPosX", 0.25),
                    item(0x00, "trackingPosY", 0.5), item(0x00, "roiWidth", 0.125),
                    item(0x00, "roiHeight", 0.0625),
                    item(0x00, "algorithmName", "CSRTTrackingAlgo"),
                    item(0x00, "targetCamMask.camera1", std::int64_t{1})}),
             "/ground_app/input",
             "128/0 targetCamMask=2 (type 3);128/0 trackingPosX=0.25 (type 3);"
             "128/0 trackingPosY=0.5 (type 3);128/0 roiWidth=0.125 (type 3);"
             "128/0 roiHeight=0.0625 (type 3);128/0 algorithmName=CSRTTrackingAlgo (type 4);"},
            {"/mavlink/commandes",
             array({item(0x52, "camId", std::int64_t{1}),
                    item(0x52, "bitrate", std::int64_t{2000000}),
                    item(0x52, "presetLevel", std::int64_t{-1})}),
             "/ground_app/input",
             "128/66 camId=1 (type 4);128/66 bitrate=2000000 (type 4);128/66 presetLevel=-1 (type "
             "4);"},
            {"/mavlink/commandes",
             array({item(0x50, "ipCidr", "10.1.2.3/24"), item(0x50, "gateway", "10.1.2.1"),
                    item(0x50, "dnsServers", "10.1.2.1")}),
             "/ground_app/input",
             "128/64 ipCidr=10.1.2.3/24 (type 4);128/64 gateway=10.1.2.1 (type 4);"
             "128/64 dnsServers=10.1.2.1 (type 4);"},
            {"/ground_app/status", array({item(0x80, "numTrackers", std::int64_t{1})}),
             "/mavlink/status", "128/128 numTrackers=1 (type 3);"},
            {"/ground_app/status", array({item(0x91, "videoPath", "/video")}), "/mavlink/status",
             "128/145 videoPath=/video (type 4);"},
        };
        std::map<std::string, rclcpp::Publisher<DeviceMessageArray>::SharedPtr> publishers;
        std::map<std::string, std::vector<DeviceMessageArray>> outputs;
        std::vector<rclcpp::Subscription<DeviceMessageArray>::SharedPtr> subscriptions;
        for (const Case& c : cases) {
            if (!publishers.count(c.in)) {
                publishers[c.in] = peer->create_publisher<DeviceMessageArray>(c.in, qos);
            }
            if (!outputs.count(c.out)) {
                outputs[c.out];
                const std::string topic = c.out;
                subscriptions.push_back(peer->create_subscription<DeviceMessageArray>(
                    topic, qos, [&outputs, topic](const DeviceMessageArray& a) {
                        // Only the payload application's values: the gimbal pose goes there too.
                        if (!a.messages.empty() && a.messages.front().device_id == 128) {
                            outputs[topic].push_back(a);
                        }
                    }));
            }
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.in) + " -> " + c.out + ": " + c.expected);
            outputs[c.out].clear();
            const auto caseEnd = std::chrono::steady_clock::now() + 20s;
            auto resend = std::chrono::steady_clock::now();
            while (outputs[c.out].empty() && std::chrono::steady_clock::now() < caseEnd) {
                if (std::chrono::steady_clock::now() >= resend) {
                    publishers[c.in]->publish(c.array);
                    resend += 250ms;
                }
                executor.spin_once(20ms);
            }
            ASSERT_FALSE(outputs[c.out].empty()) << output();
            EXPECT_EQ(describe(outputs[c.out].front()), c.expected);
        }
        executor.remove_node(peer);
    }
    rclcpp::shutdown();

    int status = -1;
    const bool ended = rulesProcess.interrupt(15s, status);
    EXPECT_TRUE(ended) << output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << output();
    const std::string text = output();
    EXPECT_NE(text.find("Config loaded. Timer groups=7 | stream rules=35"), std::string::npos)
        << text;
    EXPECT_EQ(rulesProcess.sanitizerReport(), "") << text;
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
