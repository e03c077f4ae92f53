// One cycle of one plugin instance on one frame: debug flag, init or update, publication of the
// outputs into the frame registry, liveness, with every step timed and every exception contained.
#pragma once

#include <string>
#include <vector>

#include "AlgoExecutorTypes.hpp"

namespace algo_executor {

struct ExecutionResult {
  bool alive = true;
  bool succeeded = true;
  std::string failureReason;
  PluginTimingBreakdown timing;
};

// The main picture when present, then the slave picture when the frame carries one.
AlgoPictureList makePictureList(const AlgoFrameContext& context);

class AlgoPluginCycleRunner {
 public:
  ExecutionResult execute(PluginState& state, const QueuedFrame& frame,
                          const ExecutionSettingsSnapshot& settings) const;

 private:
  bool applyDebugSetting_(PluginState& state, bool enabled) const;
  bool initializePlugin_(PluginState& state, const AlgoFrameContext& context,
                         const ExecutionSettingsSnapshot& settings,
                         PluginTimingBreakdown& timing) const;
  bool updatePlugin_(PluginState& state, const AlgoFrameContext& context,
                     const ExecutionSettingsSnapshot& settings,
                     PluginTimingBreakdown& timing) const;
  bool runCall_(PluginState& state, const AlgoFrameContext& context,
                const ExecutionSettingsSnapshot& settings, PluginTimingBreakdown& timing,
                bool initPath) const;
  bool queryPluginAlive_(PluginState& state) const;
  void publishPluginOutputs_(const PluginState& state, const std::vector<AlgoOutput>& outputs,
                             uint64_t frameId, const ExecutionSettingsSnapshot& settings) const;
};

}  // namespace algo_executor
