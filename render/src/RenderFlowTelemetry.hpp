// Timing and counting figures of the render worker: a line per published frame, a frame-rate
// line and a performance summary at most every 3 s, all only while the debug switch is on. The
// caller passes every time point, so the figures follow whatever clock it reads. Worker thread
// only: no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ImagePreprocessExecutor.hpp"
#include "RenderExecutor.hpp"
#include "RenderSchedulerQueue.hpp"
#include "rclcpp/logger.hpp"

namespace render_node_pkg {

struct ActiveRenderFrame;

class RenderFlowTelemetry {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RenderFlowTelemetry(const rclcpp::Logger& logger,
                               TimePoint createdAt = std::chrono::steady_clock::now());

  void notePreprocess(double ms) { preprocessMsSum_ += ms; }
  void notePendingInputFrame() { ++pendingInputFrameTotal_; }
  void noteFrameAbandonedBeforeRender() { ++framesAbandonedBeforeRenderTotal_; }
  void notePluginExecuted(const std::string& pluginKey) { ++executedByPlugin_[pluginKey]; }

  void recordPublishedFrame(const ActiveRenderFrame& session, uint64_t outputId, double publishMs,
                            TimePoint now, const RenderQueueSnapshot& queue,
                            std::optional<double> sourceLatencyMs, bool log);
  void maybeLogPerformanceStats(
      TimePoint now, const RenderQueueSnapshot& queue,
      const std::vector<RenderExecutor::PluginMonitoringSnapshot>& plugins,
      const std::vector<ImagePreprocessExecutor::PluginMonitoringSnapshot>& preprocess, bool log);

  uint64_t completedFrames() const { return completedFrames_; }
  uint64_t pendingInputFrameTotal() const { return pendingInputFrameTotal_; }
  uint64_t framesAbandonedBeforeRenderTotal() const { return framesAbandonedBeforeRenderTotal_; }
  uint64_t executedFrames(const std::string& pluginKey) const;

 private:
  void maybeLogPublishFps_(TimePoint now, uint64_t pipelineDepth, bool log);

  rclcpp::Logger logger_;
  TimePoint statsWindowStart_;
  uint64_t completedFrames_ = 0;
  double resolveMsSum_ = 0.0;
  double preprocessMsSum_ = 0.0;
  double pluginMsSum_ = 0.0;
  double sessionLifeMsSum_ = 0.0;
  double publishMsSum_ = 0.0;
  double sourceLatencyMsSum_ = 0.0;
  uint64_t sourceLatencyCount_ = 0;
  TimePoint fpsWindowStart_{};
  uint64_t fpsFrames_ = 0;
  uint64_t pendingInputFrameTotal_ = 0;
  uint64_t framesAbandonedBeforeRenderTotal_ = 0;
  std::unordered_map<std::string, uint64_t> executedByPlugin_;
};

}  // namespace render_node_pkg
