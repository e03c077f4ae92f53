// A fresh context per test, so tests never share shutdown state.
#ifndef RCLCPP_TEST__FIXTURE_HPP_
#define RCLCPP_TEST__FIXTURE_HPP_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "payload_test/wait.hpp"
#include "rclcpp/rclcpp.hpp"

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { init({}); }
  void TearDown() override {
    if (context->is_valid()) {
      context->shutdown("test done");
    }
  }

  void init(const std::vector<std::string>& args) {
    if (context && context->is_valid()) {
      context->shutdown("re-init");
    }
    context = std::make_shared<rclcpp::Context>();
    std::vector<const char*> argv{"test"};
    for (const auto& a : args) {
      argv.push_back(a.c_str());
    }
    context->init(static_cast<int>(argv.size()), argv.data());
  }

  rclcpp::NodeOptions options() const {
    rclcpp::NodeOptions o;
    o.context(context);
    return o;
  }

  std::shared_ptr<rclcpp::Node> make_node(const std::string& name, const std::string& ns = "",
                                          rclcpp::NodeOptions o = rclcpp::NodeOptions()) {
    o.context(context);
    return std::make_shared<rclcpp::Node>(name, ns, o);
  }

  rclcpp::ExecutorOptions exec_options() const {
    rclcpp::ExecutorOptions e;
    e.context = context;
    return e;
  }

  /// Spins `exec` until `done` holds or the time limit passes. The limit only matters on a
  /// loaded machine: the wait ends as soon as `done` holds.
  template <typename ExecT>
  bool spin_until(ExecT& exec, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      exec.spin_once(std::chrono::milliseconds(10));
    }
    return true;
  }

  /// Waits until `done` holds (checked every millisecond), at most `limit`.
  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::waitUntil(done, limit, std::chrono::milliseconds(1));
  }

  /// Waits until another thread's spin() of `exec` has begun: a cancel() before then is lost
  /// (spin() starts by marking the executor spinning), and spin_some() would not be refused.
  template <typename ExecT>
  static bool wait_until_spinning(ExecT& exec) {
    return wait_for([&] { return exec.is_spinning(); });
  }

  rclcpp::Context::SharedPtr context;
};

#endif  // RCLCPP_TEST__FIXTURE_HPP_
