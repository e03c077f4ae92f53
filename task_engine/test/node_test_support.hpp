// What the node tests share: ROS set up once, a temporary working directory holding the rule
// file, a record of every log line, a bus node that publishes device arrays and records what
// arrives (with the steady time of arrival), and a fixture that runs a TaskEngineNode beside it
// on one executor spun by the test thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "payload_test/log_recorder.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/rclcpp.hpp"
#include "task_engine/task_engine_node.hpp"
#include "test_support.hpp"
#include "payload_test/wait.hpp"

namespace task_engine_node_test {

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;
using Clock = std::chrono::steady_clock;
using payload_test::LogRecorder;
using task_engine_test::item;
using task_engine_test::pvDouble;
using task_engine_test::pvInt;
using task_engine_test::pvString;

class RosEnvironment : public ::testing::Environment {
 public:
    void SetUp() override { rclcpp::init(0, nullptr); }
    void TearDown() override { rclcpp::shutdown(); }
};
inline const auto* const kRosEnvironment = ::testing::AddGlobalTestEnvironment(new RosEnvironment);

// A fresh working directory, removed at the end; files are written relative to it.
class TempWorkDir {
 public:
    TempWorkDir() {
        char tmpl[] = "/tmp/task_engine_node_testXXXXXX";
        dir_ = ::mkdtemp(tmpl);
        if (::getcwd(old_, sizeof old_) == nullptr) {
            old_[0] = '\0';
        }
        if (::chdir(dir_.c_str()) != 0) {
            std::abort();
        }
        std::system("mkdir -p config");
    }
    ~TempWorkDir() {
        if (old_[0] && ::chdir(old_) != 0) {
            std::abort();
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string& path() const { return dir_; }
    void write(const std::string& relative, const std::string& text) const {
        std::ofstream(dir_ + "/" + relative, std::ios::binary | std::ios::trunc) << text;
    }

 private:
    std::string dir_;
    char old_[4096];
};

// "device/0xID key=value" of each item, in order: compact for comparisons.
inline std::string describe(const DeviceMessage& m) {
    char head[64];
    std::snprintf(head, sizeof head, "%u/0x%02X ", m.device_id, m.message_id);
    std::string value;
    switch (m.value.type) {
        case ParameterType::PARAMETER_STRING:
            value = "'" + m.value.string_value + "'";
            break;
        case ParameterType::PARAMETER_INTEGER:
            value = std::to_string(m.value.integer_value);
            break;
        case ParameterType::PARAMETER_DOUBLE: {
            char number[64];
            std::snprintf(number, sizeof number, "%g", m.value.double_value);
            value = number;
            break;
        }
        case ParameterType::PARAMETER_BOOL:
            value = m.value.bool_value ? "true" : "false";
            break;
        default:
            value = "?";
            break;
    }
    return head + m.key + "=" + value;
}
inline std::vector<std::string> describe(const DeviceMessageArray& array) {
    std::vector<std::string> out;
    for (const auto& m : array.messages) {
        out.push_back(describe(m));
    }
    return out;
}

struct Received {
    Clock::time_point at;
    DeviceMessageArray array;
};

// Plays the device linkers and the other nodes: publishes arrays and records what arrives.
class Bus {
 public:
    Bus() : node_(std::make_shared<rclcpp::Node>("bus")) {}
    rclcpp::Node::SharedPtr node() const { return node_; }

    void publish(const std::string& topic, const std::vector<DeviceMessage>& messages,
                 std::int64_t receivedNs = 0) {
        auto& publisher = publishers_[topic];
        if (!publisher) {
            publisher = node_->create_publisher<DeviceMessageArray>(
                topic, rclcpp::QoS(rclcpp::KeepLast(200)).reliable());
        }
        DeviceMessageArray array;
        array.messages = messages;
        array.received_ns = receivedNs;
        publisher->publish(array);
    }
    // Starts recording `topic`; the returned list fills as the executor delivers.
    std::vector<Received>& listen(const std::string& topic) {
        auto& list = received_[topic];
        subscriptions_.push_back(node_->create_subscription<DeviceMessageArray>(
            topic, rclcpp::QoS(rclcpp::KeepLast(200)).reliable(),
            [&list](const DeviceMessageArray& array) {
                list.push_back({Clock::now(), array});
            }));
        return list;
    }

 private:
    rclcpp::Node::SharedPtr node_;
    std::map<std::string, rclcpp::Publisher<DeviceMessageArray>::SharedPtr> publishers_;
    std::map<std::string, std::vector<Received>> received_;
    std::vector<rclcpp::Subscription<DeviceMessageArray>::SharedPtr> subscriptions_;
};

// A TaskEngineNode started from the rule file "config/task_engine_config.json" of a fresh working
// directory, and the bus, on one executor that the test thread spins.
class EngineTest : public ::testing::Test {
 protected:
    void TearDown() override { stop(); }

    // Writes the rule file, then constructs the node with these parameter overrides.
    void start(const std::string& rules, std::vector<rclcpp::Parameter> parameters = {}) {
        work.write("config/task_engine_config.json", rules);
        startedAt = Clock::now();
        node = std::make_shared<task_engine::TaskEngineNode>(
            rclcpp::NodeOptions().parameter_overrides(std::move(parameters)));
        executor.add_node(node->get_node_base_interface());
        executor.add_node(bus.node());
    }
    void stop() {
        if (node) {
            executor.remove_node(node->get_node_base_interface());
            executor.remove_node(bus.node());
            node.reset();
        }
    }
    // Spins until `condition` holds or `limit` has passed; true when it holds.
    bool spinUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = payload_test::kDefaultWait) {
        return payload_test::spinUntil(executor, condition, limit);
    }
    // Spins for `span` (nothing in particular is awaited).
    void settle(std::chrono::milliseconds span) {
        spinUntil([] { return false; }, span);
    }
    void setParameter(const rclcpp::Parameter& parameter) {
        const auto result = node->set_parameter(parameter);
        ASSERT_TRUE(result.successful) << result.reason;
    }
    static double msSince(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }

    TempWorkDir work;
    LogRecorder log;
    Bus bus;
    rclcpp::executors::SingleThreadedExecutor executor;
    std::shared_ptr<task_engine::TaskEngineNode> node;
    Clock::time_point startedAt;
};

}  // namespace task_engine_node_test
