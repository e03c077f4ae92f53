// What one frame is rendered with (the immutable plan), the render session of the frame on the
// worker, and the small text helpers of the session's log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ImagePreprocessExecutor.hpp"
#include "RenderContractService.hpp"
#include "RenderSchedulerQueue.hpp"
#include "render/IRenderPlugin.hpp"

namespace render_node_pkg {

// Made once, then read-only; shared by the node and the frames queued with it. `plugins` runs
// beside `orderedPlugins`: entry i is the instance planned under key i, both taken from one
// snapshot of the running plugins, so a step always calls its own plugin.
struct RenderFramePlan {
  uint64_t policyVersion = 0;
  uint64_t contractPlanVersion = 0;
  std::vector<ActiveConsumerDescriptor> activeConsumers;
  vision::RegistryContractConsumer::ResolvePlan resolvePlan;
  std::vector<std::string> orderedPlugins;
  std::vector<std::shared_ptr<IRenderPlugin>> plugins;
  bool requiresSlavePicture = false;
};

// The session of the one frame the worker renders.
struct ActiveRenderFrame {
  static constexpr uint64_t kNoIndex = ~uint64_t{0};

  QueuedRenderFrame frame;
  RenderContext context;
  RenderPayloadSource mainPayloads;
  RenderPayloadSource slavePayloads;
  RenderFrameResolve resolve;
  uint64_t nextPluginIndex = 0;
  bool pendingInputNoted = false;
  std::chrono::steady_clock::time_point sessionStartedAt;
  double resolveTotalMs = 0.0;
  double preprocessTotalMs = 0.0;
  double pluginCallTotalMs = 0.0;
  std::string abandonReason;
  bool terminal = false;
  bool dropped = false;
  uint64_t lastWaitLoggedIndex = kNoIndex;
  uint64_t forcedPluginCount = 0;
  uint64_t lookbackInputCount = 0;

  size_t plannedPluginCount() const { return frame.plan ? frame.plan->orderedPlugins.size() : 0; }
};

// Whole milliseconds from `start` to `end`, truncated towards zero.
int64_t elapsedMs(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end);
inline const char* boolString(bool value) {
  return value ? "true" : "false";
}
std::string joinStrings(const std::vector<std::string>& items, const char* separator);
// "<plugin key>:<gate name>" then ",<reason>" when there is a reason.
std::string contractSummary(const RenderFrameResolve& resolve);
// Capture time in steady-clock ns from a "frame_ingest.v1" payload; 0 when unknown.
uint64_t readSourceTimestampNs(const SwAny& payload);
// "A=1.500ms B=0.250ms[warp=0.200ms]", "none" for no timing.
std::string formatPreprocessTimings(
    const std::vector<ImagePreprocessExecutor::PluginTiming>& timings);
// Milliseconds with six decimals, for trace fields.
std::string sixDecimals(double value);

}  // namespace render_node_pkg
