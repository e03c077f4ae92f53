// Frame output state payloads: written by a producer that skipped or failed a frame, so that a
// consumer waiting for that frame's output learns that none will come and why.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "SwAny.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "vision/RegistryContracts.hpp"

namespace vision {

// The "frame_output_state.v1" object for `kind`; empty for FrameOutputState::None.
inline SwAny makeFrameOutputStatePayload(FrameOutputState::Kind kind, uint64_t frameId,
                                         std::string producerUuid, std::string producerName,
                                         std::string payloadKind, std::string reason) {
  if (kind == FrameOutputState::None) return SwAny();
  SwJsonObject object;
  object["schema"] = SwJsonValue(FrameOutputState::kSchema);
  object["state"] = SwJsonValue(kind == FrameOutputState::Failed ? "failed" : "skipped");
  object["reason"] = SwJsonValue(std::move(reason));
  object["frame_id"] = SwJsonValue(static_cast<double>(frameId));
  object["producer_uuid"] = SwJsonValue(std::move(producerUuid));
  object["producer_name"] = SwJsonValue(std::move(producerName));
  object["type"] = SwJsonValue(std::move(payloadKind));
  return SwAny(object);
}

namespace detail {
inline void writeFrameOutputState(RegistryContractProvider& provider, FrameOutputState::Kind kind,
                                  uint64_t frameId, const std::string& key,
                                  const std::string& producerUuid, const std::string& producerName,
                                  const std::string& payloadKind, const std::string& reason) {
  if (frameId == 0 || key.empty()) return;
  provider.writeFramePayload(
      frameId, key + FrameOutputState::kKeySuffix,
      makeFrameOutputStatePayload(kind, frameId, producerUuid, producerName, payloadKind, reason));
}
}  // namespace detail

inline void writeFailedFrameOutputState(RegistryContractProvider& provider, uint64_t frameId,
                                        const std::string& key, const std::string& producerUuid,
                                        const std::string& producerName,
                                        const std::string& payloadKind, const std::string& reason) {
  detail::writeFrameOutputState(provider, FrameOutputState::Failed, frameId, key, producerUuid,
                                producerName, payloadKind, reason);
}

inline void writeSkippedFrameOutputState(RegistryContractProvider& provider, uint64_t frameId,
                                         const std::string& key, const std::string& producerUuid,
                                         const std::string& producerName,
                                         const std::string& payloadKind,
                                         const std::string& reason) {
  detail::writeFrameOutputState(provider, FrameOutputState::Skipped, frameId, key, producerUuid,
                                producerName, payloadKind, reason);
}

}  // namespace vision
