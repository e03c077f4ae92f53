// Skipped and failed frame states: "frame_output_state.v1" payloads written under each output
// key of an instance, so that a consumer waiting for that frame learns that nothing will come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AlgoExecutorTypes.hpp"

namespace algo_executor {

enum class FrameStateWriteKind : int32_t { Skipped = 0, Failed = 1 };

struct FrameStateWrite {
  FrameStateWriteKind kind = FrameStateWriteKind::Skipped;
  std::string registryNamespace;
  std::string registryProvider;
  std::string producerId;
  std::string uuid;
  std::string name;
  uint64_t frameId = 0;
  std::vector<std::string> outputTypes;
  std::string reason;
};

class AlgoFrameStateWriter {
 public:
  // Appends at most one record (nothing for frame 0, no output types or empty names).
  static void collect(const std::string& registryNamespace, const std::string& registryProvider,
                      const PluginState& state, uint64_t frameId, FrameStateWriteKind kind,
                      const std::string& reason, std::vector<FrameStateWrite>& records);
  static void collectSkipped(const std::string& registryNamespace,
                             const std::string& registryProvider, const PluginState& state,
                             uint64_t frameId, const std::string& reason,
                             std::vector<FrameStateWrite>& records);
  static void collectFailed(const std::string& registryNamespace,
                            const std::string& registryProvider, const PluginState& state,
                            uint64_t frameId, const std::string& reason,
                            std::vector<FrameStateWrite>& records);
  // Writes every record; records that cannot be written are passed over.
  static void write(const std::vector<FrameStateWrite>& records);
};

}  // namespace algo_executor
