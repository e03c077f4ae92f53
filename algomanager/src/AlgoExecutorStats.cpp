#include "AlgoExecutorStats.hpp"

#include <numeric>
#include <sstream>

#include "rclcpp/logging.hpp"

namespace algo_executor {

rclcpp::Logger algoExecutorLogger() {
  static const rclcpp::Logger logger = rclcpp::get_logger("AlgoExecutor");
  return logger;
}

void AlgoExecutorStats::setWindowSize(RuntimeStatsWindow& window, size_t size) {
  window.windowSize = size == 0 ? 1 : size;
  while (window.executionMs.size() > window.windowSize) window.executionMs.pop_front();
  while (window.frameDecisions.size() > window.windowSize) window.frameDecisions.pop_front();
}

void AlgoExecutorStats::observeExecution(RuntimeStatsWindow& window, double ms) {
  window.executionMs.push_back(ms);
  if (window.executionMs.size() > window.windowSize) window.executionMs.pop_front();
}

void AlgoExecutorStats::observeFrameDecision(RuntimeStatsWindow& window, bool executed) {
  window.frameDecisions.push_back(executed);
  if (window.frameDecisions.size() > window.windowSize) window.frameDecisions.pop_front();
}

double AlgoExecutorStats::averageExecutionMs(const RuntimeStatsWindow& window) {
  if (window.executionMs.empty()) return 0.0;
  return std::accumulate(window.executionMs.begin(), window.executionMs.end(), 0.0) /
         static_cast<double>(window.executionMs.size());
}

size_t AlgoExecutorStats::skippedFramesInWindow(const RuntimeStatsWindow& window) {
  size_t skipped = 0;
  for (bool executed : window.frameDecisions) {
    if (!executed) ++skipped;
  }
  return skipped;
}

double AlgoExecutorStats::skipRatePercent(const RuntimeStatsWindow& window) {
  if (window.frameDecisions.empty()) return 0.0;
  return static_cast<double>(skippedFramesInWindow(window)) * 100.0 /
         static_cast<double>(window.frameDecisions.size());
}

void AlgoExecutorStats::applyPerfControl(PluginState& state, double lastMs, double maxMs,
                                         int delta) {
  if (!state.plugin) return;
  const double avg = averageExecutionMs(state.stats);
  int step = 0;
  const char* sign = nullptr;
  if (lastMs > maxMs && avg > maxMs) {
    step = -delta;
    sign = "-";
  } else if (lastMs < 0.7 * maxMs && avg < 0.7 * maxMs) {
    step = delta;
    sign = "+";
  } else {
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(*state.pluginMutex);
    state.plugin->changePerformance(step);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(algoExecutorLogger(), "Exception in %s::changePerformance(%s): %s",
                 state.name.c_str(), sign, e.what());
  } catch (...) {
    RCLCPP_ERROR(algoExecutorLogger(), "Unknown exception in %s::changePerformance(%s)",
                 state.name.c_str(), sign);
  }
}

std::string AlgoExecutorStats::formatPerfLine(const std::string& executorName,
                                              const PluginState& state) {
  const size_t windowFrames = state.stats.frameDecisions.size();
  const size_t skipped = skippedFramesInWindow(state.stats);
  std::ostringstream line;
  line << "[AlgoPerf] executor=" << executorName << " plugin=" << state.name
       << " last_exec_ms=" << state.lastExecutionMs
       << " avg_exec_ms=" << averageExecutionMs(state.stats)
       << " exec_samples=" << state.stats.executionMs.size() << " window_frames=" << windowFrames
       << " executed_frames_window=" << (windowFrames > skipped ? windowFrames - skipped : 0)
       << " skipped_frames_window=" << skipped << " skip_pct=";
  if (windowFrames == 0) {
    line << "n/a";
  } else {
    line << skipRatePercent(state.stats);
  }
  line << " running=" << (state.busy ? 1 : 0);
  return line.str();
}

void AlgoExecutorStats::emitPerfLogsIfDue(bool enabled, const std::string& executorName,
                                          const std::vector<std::shared_ptr<PluginState>>& states,
                                          std::chrono::steady_clock::time_point& lastPerfLog) {
  if (!enabled) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPerfLog <= std::chrono::nanoseconds(2999999999LL)) return;
  lastPerfLog = now;
  for (const auto& state : states) {
    if (!state || state->removed) continue;
    const std::string line = formatPerfLine(executorName, *state);
    RCLCPP_INFO(algoExecutorLogger(), "%s", line.c_str());
    const PluginTimingBreakdown& t = state->lastTiming;
    RCLCPP_INFO(algoExecutorLogger(),
                "[AlgoPerfDetail] executor=%s plugin=%s frame_id=%llu total_ms=%.3f "
                "apply_debug_ms=%.3f lock_wait_ms=%.3f make_pictures_ms=%.3f plugin_call_ms=%.3f "
                "publish_ms=%.3f alive_ms=%.3f unaccounted_ms=%.3f outputs=%zu path=%s",
                executorName.c_str(), state->name.c_str(),
                static_cast<unsigned long long>(t.frameId), t.totalMs, t.applyDebugMs, t.lockWaitMs,
                t.makePicturesMs, t.pluginCallMs, t.publishMs, t.aliveMs, t.unaccountedMs,
                t.outputs, t.initPath ? "init" : "update");
  }
}

}  // namespace algo_executor
