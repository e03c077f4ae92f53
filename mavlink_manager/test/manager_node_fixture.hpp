// The manager node in process, in a temporary working directory, with a probe node on its four
// topics: frames it sends on "/mavlink/tx", frames to it on "/mavlink/rx", device arrays it
// sends on "/mavlink/commandes" and status to it on "/mavlink/status".
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mavlink_manager/mavlink_manager_node.hpp"
#include "mavlink_transport/frame_conversion.hpp"
#include "node_test_support.hpp"
#include "payload_test/wait.hpp"

namespace mavlink_manager_test {

// Runs the node under test and a probe node on one single-threaded executor, so a test plays the
// ground side and the device side at once. openProbe comes first, since it creates the executor
// that makeNode adds the node to. Callbacks run only while the test spins, on the test's own
// thread, so frames_ and devices_ need no lock. Both grow until the test clears them.
class ManagerNodeFixture : public ::testing::Test {
 protected:
  using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;
  using DeviceMessageArray = device_linker::msg::DeviceMessageArray;

  static void SetUpTestSuite() {
    // rclcpp::init throws on an already initialised context, and several suites in one process may
    // share this fixture.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }

  // `dirTemplate` is a mkdtemp template; the folder becomes the working directory until TearDown.
  void openProbe(const std::string& dirTemplate, const std::string& probeName) {
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> tmpl(dirTemplate.begin(), dirTemplate.end());
    tmpl.push_back('\0');
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl.data();
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ::mkdir("systemConfig", 0755);
    peer_ = std::make_shared<rclcpp::Node>(probeName);
    // A best-effort publisher does not match a reliable subscription, so the node must read
    // "/mavlink/rx" best effort too. Frames may be dropped on this link.
    rclcpp::QoS link(rclcpp::KeepLast(100));
    link.best_effort();
    rclcpp::QoS device(rclcpp::KeepLast(200));
    device.reliable();
    tx_ = peer_->create_subscription<MavlinkMessage>(
        "/mavlink/tx", link, [this](MavlinkMessage::ConstSharedPtr m) {
          frames_.push_back(mavlink_transport::messageToFrame(*m));
        });
    rx_ = peer_->create_publisher<MavlinkMessage>("/mavlink/rx", link);
    commandes_ = peer_->create_subscription<DeviceMessageArray>(
        "/mavlink/commandes", device,
        [this](DeviceMessageArray::ConstSharedPtr a) { devices_.push_back(*a); });
    status_ = peer_->create_publisher<DeviceMessageArray>("/mavlink/status", device);
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(peer_);
  }

  void TearDown() override {
    // The node is destroyed while its working directory still exists; the directory is left and
    // removed only afterwards.
    executor_.reset();
    node_.reset();
    // An empty dir_ means mkdtemp failed, and old_cwd_ was then never filled.
    if (!dir_.empty()) {
      ASSERT_EQ(::chdir(old_cwd_), 0);
      std::filesystem::remove_all(dir_);
    }
  }

  void makeNode(std::vector<rclcpp::Parameter> overrides) {
    mavlink_manager::MavlinkManagerNodeEnvironment env;
    // Only the host lookup is replaced, so a test can change the address through host_ while the
    // node runs.
    env.hostInfo = host_.environment().hostInfo;
    node_ = std::make_shared<mavlink_manager::MavlinkManagerNode>(
        rclcpp::NodeOptions().parameter_overrides(overrides), std::move(env));
    executor_->add_node(node_->get_node_base_interface());
  }

  bool spinUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(*executor_, condition, limit);
  }
  void spinFor(std::chrono::milliseconds d) {
    // The condition never holds, so the wait ends only at its limit.
    spinUntil([] { return false; }, d);
  }

  // Only publishes: the node handles the frame during a later spin.
  void send(const mavlink_message_t& frame) {
    MavlinkMessage m;
    mavlink_transport::frameToMessage(frame, m);
    rx_->publish(m);
  }

  // Declared ahead of node_, and so destroyed after it.
  mavlink_transport_test::ScriptedHost host_{"127.0.0.1"};
  payload_test::LogRecorder logs_;
  std::string dir_;
  char old_cwd_[4096];
  std::shared_ptr<rclcpp::Node> peer_;
  rclcpp::Subscription<MavlinkMessage>::SharedPtr tx_;
  rclcpp::Publisher<MavlinkMessage>::SharedPtr rx_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr commandes_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr status_;
  std::vector<mavlink_message_t> frames_;
  std::vector<DeviceMessageArray> devices_;
  std::shared_ptr<mavlink_manager::MavlinkManagerNode> node_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
};

}  // namespace mavlink_manager_test
