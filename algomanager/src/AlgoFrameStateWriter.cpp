#include "AlgoFrameStateWriter.hpp"

#include <algorithm>

#include "vision/FrameOutputState.hpp"
#include "vision/RegistryContracts.hpp"

namespace algo_executor {

std::string sanitizePathToken(std::string text) {
  if (text.empty()) return "unknown";
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '_' || u == '-' || u == '.';
    if (!keep) c = '_';
  }
  return text;
}

std::string makeFrameOutputKey(const std::string& prefix, const std::string& producer,
                               const std::string& payloadKind) {
  if (prefix.empty() || producer.empty() || payloadKind.empty()) return std::string();
  std::string kindPath = payloadKind;
  std::replace(kindPath.begin(), kindPath.end(), '.', '/');
  return prefix + "/frame/" + producer + "/" + kindPath;
}

double elapsedMs(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1e6;
}

void AlgoFrameStateWriter::collect(const std::string& registryNamespace,
                                   const std::string& registryProvider, const PluginState& state,
                                   uint64_t frameId, FrameStateWriteKind kind,
                                   const std::string& reason,
                                   std::vector<FrameStateWrite>& records) {
  if (frameId == 0 || state.outputTypes.empty() || registryNamespace.empty() ||
      registryProvider.empty()) {
    return;
  }
  FrameStateWrite record;
  record.kind = kind;
  record.registryNamespace = registryNamespace;
  record.registryProvider = registryProvider;
  record.producerId = state.producerId;
  record.uuid = state.uuid;
  record.name = state.name;
  record.frameId = frameId;
  record.outputTypes = state.outputTypes;
  record.reason = reason;
  records.push_back(std::move(record));
}

void AlgoFrameStateWriter::collectSkipped(const std::string& registryNamespace,
                                          const std::string& registryProvider,
                                          const PluginState& state, uint64_t frameId,
                                          const std::string& reason,
                                          std::vector<FrameStateWrite>& records) {
  collect(registryNamespace, registryProvider, state, frameId, FrameStateWriteKind::Skipped, reason,
          records);
}

void AlgoFrameStateWriter::collectFailed(const std::string& registryNamespace,
                                         const std::string& registryProvider,
                                         const PluginState& state, uint64_t frameId,
                                         const std::string& reason,
                                         std::vector<FrameStateWrite>& records) {
  collect(registryNamespace, registryProvider, state, frameId, FrameStateWriteKind::Failed, reason,
          records);
}

void AlgoFrameStateWriter::write(const std::vector<FrameStateWrite>& records) {
  for (const FrameStateWrite& record : records) {
    if (record.frameId == 0 || record.registryNamespace.empty() ||
        record.registryProvider.empty() || record.producerId.empty() ||
        record.outputTypes.empty()) {
      continue;
    }
    vision::RegistryContractProvider provider(record.registryNamespace, record.registryProvider);
    for (const std::string& kind : record.outputTypes) {
      if (kind.empty()) continue;
      const std::string key = makeFrameOutputKey(record.registryProvider, record.producerId, kind);
      if (key.empty()) continue;
      if (record.kind == FrameStateWriteKind::Failed) {
        vision::writeFailedFrameOutputState(provider, record.frameId, key, record.uuid, record.name,
                                            kind, record.reason);
      } else {
        vision::writeSkippedFrameOutputState(provider, record.frameId, key, record.uuid,
                                             record.name, kind, record.reason);
      }
    }
  }
}

}  // namespace algo_executor
