// The ground control node in one process with a station node on its topics, one executor for
// both, in a temporary working directory (the node's configuration files land there).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../algomanager/test/LogCapture.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

namespace gc_test {

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;
using LogCapture = algo_test::LogCapture;

inline DeviceMessage entry(uint32_t device, uint32_t item, const std::string& key) {
  DeviceMessage m;
  m.device_id = device;
  m.message_id = item;
  m.key = key;
  return m;
}
inline DeviceMessage integer(uint32_t item, const std::string& key, int64_t v,
                             uint32_t device = 128) {
  DeviceMessage m = entry(device, item, key);
  m.value.type = ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}
inline DeviceMessage boolean(uint32_t item, const std::string& key, bool v) {
  DeviceMessage m = entry(128, item, key);
  m.value.type = ParameterType::PARAMETER_BOOL;
  m.value.bool_value = v;
  return m;
}
inline DeviceMessage real(uint32_t item, const std::string& key, double v) {
  DeviceMessage m = entry(128, item, key);
  m.value.type = ParameterType::PARAMETER_DOUBLE;
  m.value.double_value = v;
  return m;
}
inline DeviceMessage text(uint32_t item, const std::string& key, const std::string& v) {
  DeviceMessage m = entry(128, item, key);
  m.value.type = ParameterType::PARAMETER_STRING;
  m.value.string_value = v;
  return m;
}
inline DeviceMessageArray arrayOf(std::vector<DeviceMessage> messages) {
  DeviceMessageArray a;
  a.messages = std::move(messages);
  return a;
}

// Gives the tests the node's protected members.
class ProbeApp : public GroundControlApp {
 public:
  using GroundControlApp::algoListFetchAttempts;
  using GroundControlApp::algoListMutex;
  using GroundControlApp::algoListPublished;
  using GroundControlApp::availableDynamicAlgoNames;
  using GroundControlApp::availableStaticAlgoNames;
  using GroundControlApp::camIdFromFqn;
  using GroundControlApp::clientCache;
  using GroundControlApp::clientCacheMutex;
  using GroundControlApp::fetchAndPublishIpInfo;
  using GroundControlApp::GroundControlApp;
  using GroundControlApp::handleConfigureIp;
  using GroundControlApp::handleRecord;
  using GroundControlApp::handleSetTime;
  using GroundControlApp::localDetectionInstances;
  using GroundControlApp::localRollStabInstances;
  using GroundControlApp::localStabInstances;
  using GroundControlApp::localTrackers;
  using GroundControlApp::localTrackersMutex;
  using GroundControlApp::onRecordTick;
  using GroundControlApp::publishAvailableAlgoList;
  using GroundControlApp::recordingActive;
  using GroundControlApp::recordMutex;
  using GroundControlApp::streamingMutex;
  using GroundControlApp::streamingParams;
  using GroundControlApp::trackerAlgoNames;
  using GroundControlApp::trackingGeneration;
  using GroundControlApp::trackingMutex;
  using GroundControlApp::trackingState;
};

class GroundControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_.emplace("ground_control_test_");
    dir_ = workDir_->path();
    rclcpp::init(0, nullptr);
    station_ = std::make_shared<rclcpp::Node>("station");
    input_ = station_->create_publisher<DeviceMessageArray>(
        "/ground_app/input", rclcpp::QoS(rclcpp::KeepLast(100)).reliable());
    listenStatus("/ground_app/status");
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(station_);
  }

  void TearDown() override {
    executor_.reset();
    app_.reset();
    extraNodes_.clear();
    statusSub_.reset();
    input_.reset();
    station_.reset();
    rclcpp::shutdown();
    workDir_.reset();
  }

  template <typename AppT = ProbeApp>
  std::shared_ptr<AppT> start(std::vector<rclcpp::Parameter> overrides = {},
                              GroundControlApp::Seams seams = cannedSeams()) {
    rclcpp::NodeOptions options;
    options.parameter_overrides(overrides);
    auto app = std::make_shared<AppT>(options, std::move(seams));
    app_ = app;
    executor_->add_node(app->get_node_base_interface());
    return app;
  }

  // No test runs nmcli: every host command is answered here.
  static GroundControlApp::Seams cannedSeams() {
    GroundControlApp::Seams seams;
    seams.commandRunner = [](const std::vector<std::string>&) {
      return platform::OperationResult{false, "no host commands in tests"};
    };
    // No algorithm manager runs in these tests: the list attempts would only hold the executor.
    seams.algoListFetchPeriod = std::chrono::hours(1);
    // Nor are the managers asked what they run, unless a test asks for it: the request counts
    // of the command tests stay theirs.
    seams.runningAlgoSyncPeriod = std::chrono::hours(1);
    // Services answer at once in one process: every client gets the plain 300 ms wait, made on
    // first use.
    seams.newClientServiceWait = std::chrono::milliseconds(0);
    seams.warmUpClients = false;
    // Every warning about an ignored command is written (tables send several within a second).
    seams.commandWarningInterval = std::chrono::milliseconds(0);
    return seams;
  }

  void addNode(const std::shared_ptr<rclcpp::Node>& node) {
    extraNodes_.push_back(node);
    executor_->add_node(node);
  }

  void listenStatus(const std::string& topic) {
    statusSub_ = station_->create_subscription<DeviceMessageArray>(
        topic, rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(), [this](const DeviceMessageArray& a) {
          std::lock_guard<std::mutex> lock(mutex_);
          arrays_.push_back(a);
        });
  }

  void send(std::vector<DeviceMessage> messages) { input_->publish(arrayOf(std::move(messages))); }

  bool spinUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(*executor_, done, limit);
  }
  void spinFor(std::chrono::milliseconds span) {
    spinUntil([] { return false; }, span);
  }

  // Every device value received so far (each array holds one), optionally of one item.
  std::vector<DeviceMessage> values(int item = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceMessage> out;
    for (const auto& a : arrays_) {
      for (const auto& m : a.messages) {
        if (item < 0 || m.message_id == static_cast<uint32_t>(item)) out.push_back(m);
      }
    }
    return out;
  }
  std::vector<DeviceMessage> valuesWithKey(const std::string& key) {
    std::vector<DeviceMessage> out;
    for (const auto& m : values()) {
      if (m.key == key) out.push_back(m);
    }
    return out;
  }
  size_t arrayCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrays_.size();
  }
  void clearValues() {
    std::lock_guard<std::mutex> lock(mutex_);
    arrays_.clear();
  }

  std::optional<payload_test::ConfigWorkDir> workDir_;
  std::string dir_;
  std::shared_ptr<rclcpp::Node> station_;
  std::vector<std::shared_ptr<rclcpp::Node>> extraNodes_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr input_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr statusSub_;
  std::shared_ptr<GroundControlApp> app_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::mutex mutex_;
  std::vector<DeviceMessageArray> arrays_;
};

}  // namespace gc_test
