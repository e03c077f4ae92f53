// The MAVLink side as deployed: payload_launch starts the transport's and the manager's
// containers, and a node-mavlink ground station talks to the transport's UDP link. The system
// utility reports the first interface that is up and not loopback, so the program re-executes
// itself in a private user and network namespace with a tap interface of its own: nothing
// leaves the namespace, and DDS between the two containers stays inside it too.
#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"
#include "payload_test/wait.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deployed_layout.hpp"
#include "device_array_text.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "private_netns.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

using namespace std::chrono_literals;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;
using namespace mavlink_test_netns;

constexpr char kHostAddress[] = "10.200.0.1";
constexpr int kLinkPort = 14555;

std::string peerDirectory() {
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  return source ? std::string(source) + "/tools/mavlink_peer" : std::string();
}

bool peerInstalled() {
  return !peerDirectory().empty() &&
         std::filesystem::exists(peerDirectory() + "/node_modules/node-mavlink/package.json") &&
         runQuiet({"node", "--version"}) == 0;
}

// This process's writer has matched the manager's reader and its reader the manager's writer
// (each side's discovery ends on its own).
::testing::AssertionResult matchedBothWays(const rclcpp::PublisherBase& publisher,
                                           const rclcpp::SubscriptionBase& subscription) {
  for (int i = 0; i < 800; ++i) {
    if (publisher.get_subscription_count() > 0 && subscription.get_publisher_count() > 0) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(25ms);
  }
  return ::testing::AssertionFailure()
         << "not matched with the manager within 20 s: " << publisher.get_subscription_count()
         << " readers, " << subscription.get_publisher_count() << " writers";
}

class MavlinkSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peerInstalled()) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY() << "node-mavlink peer not installed in tools/mavlink_peer: "
                                           "run scripts/setup-test-deps.sh";
    }
    if (!insidePrivateNamespace()) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY()
          << "no private network namespace here (unshare -rn, or unshare -n as root)";
    }
    // Once per process: the namespace and its interface outlive each test.
    static const std::string failed = setUpInterfaces("mav0", std::string(kHostAddress) + "/24");
    if (!failed.empty()) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY() << "cannot set up the test interface (" << failed << ")";
    }
    char tmpl[] = "/tmp/mavlink_system_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    launched_.reset();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  // The manager's deployed configuration file in the launch's working directory, where the
  // node reads its local layer.
  void useDeployedConfiguration() {
    const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::filesystem::create_directories(dir_ + "/systemConfig/local");
    std::filesystem::copy_file(
        std::string(source) + "/deploy/systemConfig/local/root_mavlink_manager.json",
        dir_ + "/systemConfig/local/root_mavlink_manager.json");
  }

  void launch(const std::string& managerParameters = "{filtered_commands: [2000]}",
              const std::string& transportParameters = "") {
    const char* launcher = std::getenv("PAYLOAD_LAUNCH");
    const char* container = std::getenv("COMPONENT_CONTAINER");
    ASSERT_TRUE(launcher && container);
    const std::string description = mavlink_test_layout::writeTwoContainerLaunch(
        dir_, container, kLinkPort,
        "{package: mavlink_manager, plugin: mavlink_manager::MavlinkManagerNode, "
        "name: mavlink_manager, namespace: /, parameters: [" +
            managerParameters + "]}",
        transportParameters);
    launched_ = std::make_unique<LaunchedSystem>(launcher, description, dir_ + "/out.txt");
    ASSERT_TRUE(launched_->started());
  }

  int runPeer(const std::vector<std::string>& extra, std::string& output,
              const std::string& script = "e2e_check.js") {
    std::vector<std::string> args{
        "node",      peerDirectory() + "/" + script,
        "--bind",    std::string(kHostAddress) + ":0",
        "--payload", std::string(kHostAddress) + ":" + std::to_string(kLinkPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    const int status = runWithOutput(args, dir_ + "/peer.txt");
    output = readFile(dir_ + "/peer.txt");
    return status;
  }

  void stop() {
    int status = -1;
    EXPECT_TRUE(launched_->interrupt(15s, status)) << launched_->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launched_->output();
    EXPECT_EQ(launched_->sanitizerReport(), "") << launched_->output();
  }

  std::string dir_;
  std::unique_ptr<LaunchedSystem> launched_;
};

// With the manager's deployed configuration: commands from the ground station (255) and the
// autopilot (1) are carried out, those of any other system answered DENIED.
TEST_F(MavlinkSystem, GroundStationIsAnsweredAndHearsTheSchedule) {
  useDeployedConfiguration();
  ASSERT_FALSE(HasFatalFailure());
  launch();
  ASSERT_FALSE(HasFatalFailure());
  std::string peer;
  EXPECT_EQ(runPeer({"--refused", "42", "--filtered", "2000"}, peer), 0) << launched_->output();
  std::cout << peer;
  stop();
  EXPECT_NE(launched_->output().find("[mavlink_manager] start: pipeline running"),
            std::string::npos);
}

// Every command family as COMMAND_LONG and COMMAND_INT and every received dialect message, from
// node-mavlink through the transport and the manager to "/mavlink/commandes", where a node of
// this test records the device arrays. The peer prints the arrays it expects, in order.
TEST_F(MavlinkSystem, VocabularyReachesTheDevices) {
  launch("{accepted_source_systems: [255, 1], autopilot_system_id: 1, autopilot_component_id: 1}");
  ASSERT_FALSE(HasFatalFailure());
  ::setenv("PAYLOAD_ROS_TRANSPORT", "dds", 1);
  rclcpp::init(0, nullptr);
  std::mutex mutex;
  std::vector<std::string> received;
  {
    auto node = std::make_shared<rclcpp::Node>("commandes_probe");
    rclcpp::QoS qos(rclcpp::KeepLast(200));
    qos.reliable();
    auto subscription = node->create_subscription<device_linker::msg::DeviceMessageArray>(
        "/mavlink/commandes", qos,
        [&](device_linker::msg::DeviceMessageArray::ConstSharedPtr array) {
          std::lock_guard<std::mutex> lock(mutex);
          received.push_back(mavlink_manager_test::describe(*array));
        });
    // The gimbal reports its pose, as the task engine relays it: gimbal commands are only
    // carried out while someone is there to carry them out.
    auto gimbalStatus =
        node->create_publisher<device_linker::msg::DeviceMessageArray>("/mavlink/status", qos);
    device_linker::msg::DeviceMessageArray pose;
    for (const char* key : {"panPose", "tiltPose"}) {
      device_linker::msg::DeviceMessage m;
      m.device_id = 0x90;
      m.message_id = 135;
      m.key = key;
      m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
      m.value.double_value = 0.0;
      pose.messages.push_back(m);
    }
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node);
    std::atomic<bool> spinning{true};
    std::thread spinner([&] {
      auto next = std::chrono::steady_clock::now();
      while (spinning) {
        if (std::chrono::steady_clock::now() >= next) {
          gimbalStatus->publish(pose);
          next += 200ms;
        }
        executor.spin_some(std::chrono::milliseconds(0));
        executor.spin_once(std::chrono::milliseconds(20));
      }
    });
    // Discovery is not symmetric: the peer's first arrays are lost unless this reader has matched
    // the manager's writer too. The pose's arrival is the peer's to wait for (the gimbal device's
    // heartbeat turns active).
    ASSERT_TRUE(matchedBothWays(*gimbalStatus, *subscription));
    std::string peer;
    const int status = runPeer({}, peer, "e2e_vocabulary.js");
    std::cout << peer;
    EXPECT_EQ(status, 0) << launched_->output();
    std::vector<std::string> expected;
    std::istringstream lines(peer);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("ARRAY ", 0) == 0) {
        expected.push_back(line.substr(6));
      }
    }
    EXPECT_GT(expected.size(), 25u);
    // The last arrays may still be on their way.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (received.size() >= expected.size()) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    spinning = false;
    spinner.join();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < std::min(received.size(), expected.size()); ++i) {
      EXPECT_EQ(received[i], expected[i]) << "array " << i;
    }
  }
  rclcpp::shutdown();
  stop();
}

// With a signing key on the transport, a node-mavlink station that signs with node-mavlink's own
// code is answered with frames that pass its signature check; its unsigned command is refused
// by the link and never reaches the manager.
TEST_F(MavlinkSystem, SignedLinkAnswersOnlySignedFrames) {
  const std::string key = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
  const std::string keyFile = dir_ + "/mavlink.key";
  std::ofstream(keyFile) << key << "\n";
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  launch("{accepted_source_systems: [255, 1]}", "signing_key_file: '" + keyFile + "'");
  ASSERT_FALSE(HasFatalFailure());
  std::string peer;
  EXPECT_EQ(runPeer({"--key", key, "--link", "2"}, peer, "signed_link.js"), 0)
      << peer << launched_->output();
  EXPECT_EQ(peer.find("FAIL"), std::string::npos) << peer;
  // The peer's unsigned command comes last, once the link answered it: its refusal is logged
  // when the datagram is read.
  EXPECT_TRUE(payload_test::waitUntil([&] {
    return launched_->output().find("MAVLink frame 76 from system 255 refused: unsigned") !=
           std::string::npos;
  })) << launched_->output();
  stop();
  const std::string out = launched_->output();
  EXPECT_NE(out.find("signing on (link id 0)"), std::string::npos) << out;
  EXPECT_EQ(out.find(key.substr(0, 16)), std::string::npos) << "the key is never logged";
}

// Every status id requested for components 0, 100, 101 and 154 from node-mavlink, with no device
// reporting: the frames (dialect defaults) or UNSUPPORTED; then a dialect status started and
// stopped with MAV_CMD_SET_MESSAGE_INTERVAL.
TEST_F(MavlinkSystem, StatusMessagesOnRequest) {
  launch("{accepted_source_systems: [255]}");
  ASSERT_FALSE(HasFatalFailure());
  std::string peer;
  EXPECT_EQ(runPeer({}, peer, "e2e_status.js"), 0) << peer << launched_->output();
  EXPECT_EQ(peer.find("FAIL"), std::string::npos) << peer;
  stop();
}

// Extended parameters and the RC override as deployed: node-mavlink lists, reads and sets the
// parameters of cameras 100 and 101 while this test reports device values on "/mavlink/status";
// then RC_CHANNELS from the autopilot move the gimbal through "/mavlink/commandes" (a velocity
// array about every 50 ms, one stop after the release) and the same from a ground station
// changes nothing.
TEST_F(MavlinkSystem, ParametersAndRcOverride) {
  launch(
      "{accepted_source_systems: [255, 1], autopilot_system_id: 1, autopilot_component_id: 1, "
      "handle_rc_channels: true, RcOverrideActionsConfig: '{\"enabled\": true, \"channels\": "
      "{\"1\": {\"action\": \"pan\", \"input\": \"axis_centered\"}}}'}");
  ASSERT_FALSE(HasFatalFailure());
  ::setenv("PAYLOAD_ROS_TRANSPORT", "dds", 1);
  rclcpp::init(0, nullptr);
  std::mutex mutex;
  std::vector<std::string> received;
  {
    auto node = std::make_shared<rclcpp::Node>("device_probe");
    rclcpp::QoS qos(rclcpp::KeepLast(200));
    qos.reliable();
    auto subscription = node->create_subscription<device_linker::msg::DeviceMessageArray>(
        "/mavlink/commandes", qos,
        [&](device_linker::msg::DeviceMessageArray::ConstSharedPtr array) {
          std::lock_guard<std::mutex> lock(mutex);
          received.push_back(mavlink_manager_test::describe(*array));
        });
    auto status =
        node->create_publisher<device_linker::msg::DeviceMessageArray>("/mavlink/status", qos);
    const auto value = [](uint16_t device, uint16_t message, const char* key, int64_t v) {
      device_linker::msg::DeviceMessage m;
      m.device_id = device;
      m.message_id = message;
      m.key = key;
      m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
      m.value.integer_value = v;
      return m;
    };
    device_linker::msg::DeviceMessageArray report;
    report.messages = {value(0xA1, 0x81, "camStatus", 1),
                       value(0x90, 0x80, "generalStatus", 1 << 14),
                       value(0xA2, 0x81, "palette", 2)};
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node);
    std::atomic<bool> spinning{true};
    std::thread spinner([&] {
      auto next = std::chrono::steady_clock::now();
      while (spinning) {
        if (std::chrono::steady_clock::now() >= next) {
          status->publish(report);
          next += 100ms;
        }
        executor.spin_some(std::chrono::milliseconds(0));
        executor.spin_once(std::chrono::milliseconds(20));
      }
    });
    ASSERT_TRUE(matchedBothWays(*status, *subscription));
    std::string peer;
    const int peerStatus = runPeer({}, peer, "e2e_params_rc.js");
    std::cout << peer;
    EXPECT_EQ(peerStatus, 0) << launched_->output();

    std::vector<std::string> expected;
    std::istringstream lines(peer);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("ARRAY ", 0) == 0) {
        expected.push_back(line.substr(6));
      }
    }
    const std::string stop = "144/6 panVelocity=0 tiltVelocity=0 velocityTimeout=0.2";
    std::vector<std::string> others;
    std::vector<std::string> velocities;
    const auto sort = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      others.clear();
      velocities.clear();
      for (const std::string& array : received) {
        if (array.rfind("144/6 ", 0) == 0) {
          velocities.push_back(array);
        } else if (array.rfind("160/6 ", 0) != 0) {  // zoom velocity of the joystick's sends
          others.push_back(array);
        }
      }
      return others.size() >= expected.size() && !velocities.empty() &&
             velocities.back().rfind(stop, 0) == 0;
    };
    // The last arrays (the stop after the release) may still be on their way.
    for (int i = 0; i < 200 && !sort(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    spinning = false;
    spinner.join();
    sort();
    EXPECT_EQ(others, expected);
    // About one velocity array every 50 ms while deflected, then exactly one stop.
    ASSERT_GE(velocities.size(), 2u);
    EXPECT_GE(velocities.size(), 12u);
    EXPECT_LE(velocities.size(), 24u);
    EXPECT_NE(velocities.front().find("panVelocity=17.64706 tiltVelocity=0 velocityTimeout=0.4"),
              std::string::npos)
        << velocities.front();
    EXPECT_EQ(velocities.back().rfind(stop, 0), 0u) << velocities.back();
    for (size_t i = 0; i + 1 < velocities.size(); ++i) {
      EXPECT_NE(velocities[i].rfind(stop, 0), 0u) << "stop before the release at " << i;
    }
  }
  rclcpp::shutdown();
  stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Debian's Fast DDS trips AddressSanitizer's new/delete size check; this program joins DDS to
  // watch "/mavlink/commandes". Read at start-up, so set before the namespace re-executes the
  // program, and not handed on: the launched processes get their own options.
  if (!insidePrivateNamespace()) {
    ::setenv("ASAN_OPTIONS", "new_delete_type_mismatch=0", 0);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  enterPrivateNetworkNamespace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
