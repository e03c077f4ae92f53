#include "AlgoPluginCycleRunner.hpp"

#include <chrono>

#include "AlgoExecutorStats.hpp"
#include "AlgoValueSwAny.hpp"
#include "rclcpp/logging.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"

namespace algo_executor {

namespace {

using Clock = std::chrono::steady_clock;

unsigned long long steadyNs(Clock::time_point t) {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

AlgoPictureList makePictureList(const AlgoFrameContext& context) {
  AlgoPictureList pictures;
  pictures.reserve(2);
  if (context.picture) pictures.push_back(context.picture);
  if (context.hasSlave && context.slavePicture) pictures.push_back(context.slavePicture);
  return pictures;
}

ExecutionResult AlgoPluginCycleRunner::execute(PluginState& state, const QueuedFrame& frame,
                                               const ExecutionSettingsSnapshot& settings) const {
  ExecutionResult result;
  auto fail = [&result](const char* reason) {
    result.alive = false;
    result.succeeded = false;
    result.failureReason = reason;
    return result;
  };
  if (!state.plugin) return fail("algo_plugin_missing");

  const auto t0 = Clock::now();
  const bool debugApplied = applyDebugSetting_(state, settings.debugEnabled);
  result.timing.applyDebugMs = elapsedMs(t0, Clock::now());
  if (!debugApplied) return fail("algo_apply_debug_failed");

  if (state.needsInit) {
    result.timing.initPath = true;
    if (!initializePlugin_(state, frame.context, settings, result.timing))
      return fail("algo_init_failed");
    state.needsInit = false;
  } else {
    result.timing.initPath = false;
    if (!updatePlugin_(state, frame.context, settings, result.timing))
      return fail("algo_update_failed");
  }

  const auto ta = Clock::now();
  const bool alive = queryPluginAlive_(state);
  result.timing.aliveMs = elapsedMs(ta, Clock::now());
  result.alive = alive;
  result.succeeded = alive;
  if (!alive) result.failureReason = "algo_unavailable_after_execution";
  return result;
}

bool AlgoPluginCycleRunner::applyDebugSetting_(PluginState& state, bool enabled) const {
  try {
    std::lock_guard<std::mutex> lock(*state.pluginMutex);
    state.plugin->enableDebug(enabled);
    return true;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(algoExecutorLogger(), "Exception in %s::enableDebug(): %s", state.name.c_str(),
                 e.what());
  } catch (...) {
    RCLCPP_ERROR(algoExecutorLogger(), "Unknown exception in %s::enableDebug()",
                 state.name.c_str());
  }
  return false;
}

bool AlgoPluginCycleRunner::initializePlugin_(PluginState& state, const AlgoFrameContext& context,
                                              const ExecutionSettingsSnapshot& settings,
                                              PluginTimingBreakdown& timing) const {
  return runCall_(state, context, settings, timing, true);
}

bool AlgoPluginCycleRunner::updatePlugin_(PluginState& state, const AlgoFrameContext& context,
                                          const ExecutionSettingsSnapshot& settings,
                                          PluginTimingBreakdown& timing) const {
  if (!state.plugin) return false;
  return runCall_(state, context, settings, timing, false);
}

bool AlgoPluginCycleRunner::runCall_(PluginState& state, const AlgoFrameContext& context,
                                     const ExecutionSettingsSnapshot& settings,
                                     PluginTimingBreakdown& timing, bool initPath) const {
  const char* op = initPath ? "init" : "update";
  const bool traced = state.name == "TarvelinAlgo" || state.name == "CSRTTrackingAlgo";
  const auto t0 = Clock::now();
  if (traced && settings.debugEnabled) {
    const auto* pic = context.picture.get();
    RCLCPP_INFO(
        algoExecutorLogger(),
        "[TRACK_FLOW][EXEC] %s_enter plugin=%s frame_id=%llu steady_ns=%llu pic_ptr=%p pic_ts=%llu",
        op, state.name.c_str(), static_cast<unsigned long long>(context.frameId), steadyNs(t0),
        static_cast<const void*>(pic),
        static_cast<unsigned long long>(pic ? pic->getTimestamp() : 0));
  }
  try {
    bool ok = true;
    std::vector<AlgoOutput> outputs;
    {
      std::unique_lock<std::mutex> lock(*state.pluginMutex, std::defer_lock);
      const auto tl = Clock::now();
      lock.lock();
      const auto tp = Clock::now();
      timing.lockWaitMs = elapsedMs(tl, tp);
      const AlgoPictureList pictures = makePictureList(context);
      const auto tc = Clock::now();
      timing.makePicturesMs = elapsedMs(tp, tc);
      outputs = initPath ? state.plugin->init(pictures, state.roi, &ok)
                         : state.plugin->update(pictures, &ok);
      timing.pluginCallMs = elapsedMs(tc, Clock::now());
    }
    timing.outputs = outputs.size();
    if (traced && settings.debugEnabled) {
      const auto now = Clock::now();
      RCLCPP_INFO(algoExecutorLogger(),
                  "[TRACK_FLOW][EXEC] %s_exit plugin=%s frame_id=%llu steady_ns=%llu "
                  "elapsed_ms=%.3f ok=%d outputs=%zu",
                  op, state.name.c_str(), static_cast<unsigned long long>(context.frameId),
                  steadyNs(now), elapsedMs(t0, now), ok ? 1 : 0, outputs.size());
    }
    if (ok) {
      const auto tpub = Clock::now();
      publishPluginOutputs_(state, outputs, context.frameId, settings);
      timing.publishMs = elapsedMs(tpub, Clock::now());
    }
    return ok;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(algoExecutorLogger(), "Exception in %s::%s(): %s", state.name.c_str(), op,
                 e.what());
  } catch (...) {
    RCLCPP_ERROR(algoExecutorLogger(), "Unknown exception in %s::%s()", state.name.c_str(), op);
  }
  return false;
}

bool AlgoPluginCycleRunner::queryPluginAlive_(PluginState& state) const {
  try {
    std::lock_guard<std::mutex> lock(*state.pluginMutex);
    return state.plugin->isAlive();
  } catch (const std::exception& e) {
    RCLCPP_ERROR(algoExecutorLogger(), "Exception in %s::isAlive(): %s", state.name.c_str(),
                 e.what());
  } catch (...) {
    RCLCPP_ERROR(algoExecutorLogger(), "Unknown exception in %s::isAlive()", state.name.c_str());
  }
  return false;
}

void AlgoPluginCycleRunner::publishPluginOutputs_(const PluginState& state,
                                                  const std::vector<AlgoOutput>& outputs,
                                                  uint64_t frameId,
                                                  const ExecutionSettingsSnapshot& settings) const {
  if (outputs.empty() || settings.registryNamespace.empty() || settings.registryProvider.empty())
    return;
  vision::RegistryContractProvider provider(settings.registryNamespace, settings.registryProvider);
  for (const AlgoOutput& output : outputs) {
    if (output.type.empty()) continue;
    SwAny payload = algoValueToSwAny(output.value);
    if (settings.debugEnabled && output.type == "gimbal_preposition.v1") {
      RCLCPP_INFO(
          algoExecutorLogger(),
          "[TRACK_FLOW][EXEC] publish_output plugin=%s frame_id=%llu steady_ns=%llu type=%s",
          state.name.c_str(), static_cast<unsigned long long>(frameId), steadyNs(Clock::now()),
          output.type.c_str());
    }
    if (frameId == 0) continue;
    const std::string key =
        makeFrameOutputKey(settings.registryProvider, state.producerId, output.type);
    if (!key.empty()) provider.writeFramePayload(frameId, key, std::move(payload));
  }
}

}  // namespace algo_executor
