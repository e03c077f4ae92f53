#include "RenderFlowTelemetry.hpp"

#include <algorithm>
#include <sstream>

#include "RenderSession.hpp"
#include "rclcpp/logging.hpp"

namespace render_node_pkg {

namespace {

double msBetween(RenderFlowTelemetry::TimePoint start, RenderFlowTelemetry::TimePoint end) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         1e6;
}

// The average, or "n/a" without samples; numbers as a default stream writes them.
void writeAverage(std::ostringstream& out, double sum, uint64_t count) {
  if (count == 0) {
    out << "n/a";
  } else {
    out << sum / static_cast<double>(count);
  }
}

// A plugin window's average, "n/a" when it was not called.
void writeWindowAverage(std::ostringstream& out, double average, uint64_t calls) {
  if (calls == 0) {
    out << "n/a";
  } else {
    out << average;
  }
}

}  // namespace

RenderFlowTelemetry::RenderFlowTelemetry(const rclcpp::Logger& logger, TimePoint createdAt)
    : logger_(logger), statsWindowStart_(createdAt) {}

uint64_t RenderFlowTelemetry::executedFrames(const std::string& pluginKey) const {
  const auto it = executedByPlugin_.find(pluginKey);
  return it == executedByPlugin_.end() ? 0 : it->second;
}

void RenderFlowTelemetry::recordPublishedFrame(const ActiveRenderFrame& session, uint64_t outputId,
                                               double publishMs, TimePoint now,
                                               const RenderQueueSnapshot& queue,
                                               std::optional<double> sourceLatencyMs, bool log) {
  const double sessionLifeMs = msBetween(session.sessionStartedAt, now);
  ++completedFrames_;
  resolveMsSum_ += session.resolveTotalMs;
  pluginMsSum_ += session.pluginCallTotalMs;
  sessionLifeMsSum_ += sessionLifeMs;
  publishMsSum_ += publishMs;
  if (sourceLatencyMs) {
    sourceLatencyMsSum_ += *sourceLatencyMs;
    ++sourceLatencyCount_;
  }
  maybeLogPublishFps_(now, queue.pipeline_depth, log);
  if (!log) return;

  const double totalMs = msBetween(session.frame.enqueued_at, now);
  const double queueWaitMs = msBetween(session.frame.enqueued_at, session.sessionStartedAt);
  const double overheadMs =
      std::max(0.0, sessionLifeMs - session.resolveTotalMs - session.preprocessTotalMs -
                        session.pluginCallTotalMs - publishMs);
  RCLCPP_INFO(
      logger_,
      "[RENDER_FLOW][FRAME] frame_id=%lu out_id=%lu total_ms=%.3f queue_wait_ms=%.3f "
      "render_process_ms=%.3f "
      "resolve_ms=%.3f preprocess_ms=%.3f plugin_ms=%.3f publish_ms=%.3f overhead_ms=%.3f "
      "plugins=%zu "
      "forced_plugins=%zu lookback_inputs=%zu pending_required=%d queued_frames=%zu active=%d "
      "pipeline_depth=%zu max_pending=%d output_detached=%d",
      static_cast<unsigned long>(session.frame.frame_id), static_cast<unsigned long>(outputId),
      totalMs, queueWaitMs, sessionLifeMs, session.resolveTotalMs, session.preprocessTotalMs,
      session.pluginCallTotalMs, publishMs, overheadMs, session.plannedPluginCount(),
      static_cast<size_t>(session.forcedPluginCount),
      static_cast<size_t>(session.lookbackInputCount), session.pendingInputNoted ? 1 : 0,
      static_cast<size_t>(queue.queued_frames), queue.active ? 1 : 0,
      static_cast<size_t>(queue.pipeline_depth), queue.max_pending,
      session.context.output.hasWritable() ? 1 : 0);
}

void RenderFlowTelemetry::maybeLogPublishFps_(TimePoint now, uint64_t pipelineDepth, bool log) {
  if (!log) return;
  ++fpsFrames_;
  if (fpsWindowStart_ == TimePoint()) {
    fpsWindowStart_ = now;
    return;
  }
  const int64_t elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - fpsWindowStart_).count();
  if (elapsedNs <= 2'999'999'999) return;
  const double windowMs = static_cast<double>(elapsedNs / 1'000'000);
  if (windowMs > 0.0) {
    RCLCPP_INFO(logger_,
                "[RenderNode] fps=%0.3f window_ms=%0.0f published_frames=%lu pipeline_depth=%zu",
                static_cast<double>(fpsFrames_) * 1000.0 / windowMs, windowMs,
                static_cast<unsigned long>(fpsFrames_), static_cast<size_t>(pipelineDepth));
  }
  fpsWindowStart_ = now;
  fpsFrames_ = 0;
}

void RenderFlowTelemetry::maybeLogPerformanceStats(
    TimePoint now, const RenderQueueSnapshot& queue,
    const std::vector<RenderExecutor::PluginMonitoringSnapshot>& plugins,
    const std::vector<ImagePreprocessExecutor::PluginMonitoringSnapshot>& preprocess, bool log) {
  if (!log) return;
  if (statsWindowStart_ == TimePoint()) {
    statsWindowStart_ = now;
    return;
  }
  const int64_t elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - statsWindowStart_).count();
  if (elapsedNs <= 2'999'999'999) return;
  if (completedFrames_ == 0 && plugins.empty() && preprocess.empty()) {
    statsWindowStart_ = now;
    return;
  }

  std::ostringstream summary;
  summary << "[RenderPerf] window_ms=" << elapsedNs / 1'000'000
          << " completed_frames=" << completedFrames_ << " resolve_avg_ms=";
  writeAverage(summary, resolveMsSum_, completedFrames_);
  summary << " plugin_call_avg_ms=";
  writeAverage(summary, pluginMsSum_, completedFrames_);
  summary << " preprocess_avg_ms=";
  writeAverage(summary, preprocessMsSum_, completedFrames_);
  summary << " publish_avg_ms=";
  writeAverage(summary, publishMsSum_, completedFrames_);
  summary << " overhead_avg_ms=";
  writeAverage(summary,
               std::max(0.0, sessionLifeMsSum_ - resolveMsSum_ - preprocessMsSum_ - pluginMsSum_ -
                                 publishMsSum_),
               completedFrames_);
  summary << " session_life_avg_ms=";
  writeAverage(summary, sessionLifeMsSum_, completedFrames_);
  summary << " source_avg_ms=";
  writeAverage(summary, sourceLatencyMsSum_, sourceLatencyCount_);
  summary << " queued_frames=" << queue.queued_frames << " active=" << (queue.active ? 1 : 0)
          << " pipeline_depth=" << queue.pipeline_depth << " max_pending=" << queue.max_pending
          << " pending_input_frame_total=" << pendingInputFrameTotal_
          << " frames_abandoned_before_render_total=" << framesAbandonedBeforeRenderTotal_;
  RCLCPP_INFO(logger_, "%s", summary.str().c_str());

  for (const RenderExecutor::PluginMonitoringSnapshot& plugin : plugins) {
    std::ostringstream line;
    line << "[RenderPerf] plugin=" << plugin.pluginKey << " avg_exec_ms=";
    writeWindowAverage(line, plugin.avgExecMs, plugin.calledFramesWindow);
    line << " active_frames_window=" << plugin.activeFramesWindow
         << " called_frames_window=" << plugin.calledFramesWindow
         << " call_pct_window=" << plugin.callPctWindow
         << " executed_frames_total=" << executedByPlugin_[plugin.pluginKey];
    RCLCPP_INFO(logger_, "%s", line.str().c_str());
  }
  for (const ImagePreprocessExecutor::PluginMonitoringSnapshot& plugin : preprocess) {
    std::ostringstream line;
    line << "[RenderPerf] preprocess_plugin=" << plugin.pluginKey << " avg_exec_ms=";
    writeWindowAverage(line, plugin.avgExecMs, plugin.calledFramesWindow);
    line << " called_frames_window=" << plugin.calledFramesWindow;
    RCLCPP_INFO(logger_, "%s", line.str().c_str());
  }

  statsWindowStart_ = now;
  completedFrames_ = 0;
  sourceLatencyCount_ = 0;
  resolveMsSum_ = preprocessMsSum_ = pluginMsSum_ = sessionLifeMsSum_ = publishMsSum_ =
      sourceLatencyMsSum_ = 0.0;
}

}  // namespace render_node_pkg
