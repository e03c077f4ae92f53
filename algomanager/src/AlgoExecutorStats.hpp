// Sliding windows of cycle times and frame decisions per instance, performance control through
// IAlgoPlugin::changePerformance, and the periodic performance log lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AlgoExecutorTypes.hpp"
#include "rclcpp/logger.hpp"

namespace algo_executor {

// The process-wide logger "AlgoExecutor" of the executors, their statistics and cycle runner.
rclcpp::Logger algoExecutorLogger();

class AlgoExecutorStats {
 public:
  static void setWindowSize(RuntimeStatsWindow& window, size_t size);
  static void observeExecution(RuntimeStatsWindow& window, double ms);
  static void observeFrameDecision(RuntimeStatsWindow& window, bool executed);
  static double averageExecutionMs(const RuntimeStatsWindow& window);
  static size_t skippedFramesInWindow(const RuntimeStatsWindow& window);
  static double skipRatePercent(const RuntimeStatsWindow& window);
  // Caller holds the executor mutex; the plugin call takes the instance's plugin mutex.
  static void applyPerfControl(PluginState& state, double lastMs, double maxMs, int delta);
  static void emitPerfLogsIfDue(bool enabled, const std::string& executorName,
                                const std::vector<std::shared_ptr<PluginState>>& states,
                                std::chrono::steady_clock::time_point& lastPerfLog);
  // The "[AlgoPerf] ..." line of one instance.
  static std::string formatPerfLine(const std::string& executorName, const PluginState& state);
};

}  // namespace algo_executor
