#pragma once
// Shared fixture for tests that follow other nodes: a temporary working directory for the
// follower's configuration files and one executor spinning every node of the test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "rclcpp/executors.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"
#include "payload_test/wait.hpp"

namespace node_base_test {

class FollowFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/node_base_followXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
  }
  void TearDown() override {
    executor_.reset();
    ASSERT_EQ(::chdir(oldCwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A plain node in `ns` that the executor serves.
  std::shared_ptr<rclcpp::Node> peer(const std::string& name, const std::string& ns = "/") {
    auto node = std::make_shared<rclcpp::Node>(name, ns);
    executor_->add_node(node);
    return node;
  }
  void drop(std::shared_ptr<rclcpp::Node>& node) {
    executor_->remove_node(node);
    node.reset();
  }

  // Spins until `done` holds or `timeout` passes; returns `done()`.
  bool spinUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = payload_test::kDefaultWait) {
    return payload_test::spinUntil(*executor_, done, timeout);
  }
  void spinFor(std::chrono::milliseconds duration) {
    spinUntil([] { return false; }, duration);
  }

  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::string dir_;
  char oldCwd_[4096];
};

}  // namespace node_base_test
