// What the host tests share: a clock they move by hand, counting the test plugins' events, and a
// fixture with the test prefix's catalog.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "PluginHostSupport.hpp"
#include "RenderTestProbe.hpp"
#include "rclcpp/logging.hpp"

namespace render_test {

// Time that moves only when told, plus `step` per reading (so that a call's start and end, two
// readings, lie `step` apart).
class ManualClock {
 public:
  render_node_pkg::SteadyClockSource source() {
    return [this] {
      const int64_t now = ns_.fetch_add(step_.load());
      return render_node_pkg::SteadyClock::time_point(std::chrono::nanoseconds(now));
    };
  }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  void setStep(std::chrono::nanoseconds step) { step_ = step.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000'000};
  std::atomic<int64_t> step_{0};
};

inline size_t countEvents(const std::string& event) {
  const auto all = events();
  return static_cast<size_t>(std::count(all.begin(), all.end(), event));
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets up rclcpp logging now, so that a later first log line does not replace a capture.
    logger_.set_level(rclcpp::Logger::Level::Info);
    clearEvents();
    clearOptions();
    resetWatchedCalls();
  }
  void TearDown() override { clearOptions(); }

  rclcpp::Logger logger_ = rclcpp::get_logger("render_host_test");
};

}  // namespace render_test
