// The "stanag.v1" payload: the decoded form of the packet just published for a picture, with the
// platform state's slant ranges, written into the imaging layer's registry for the other nodes of
// the namespace (KLV text overlay, recorder snapshots, MAVLink manager through the bridge).
#pragma once

#include <cstdint>
#include <string>

#include "SwJsonObject.h"
#include "stanag_interface/domain.hpp"

namespace stanag_interface::payload {

inline constexpr const char* kProducerName = "StanagInterface";
inline constexpr const char* kPayloadType = "stanag.v1";
inline constexpr const char* kRegistryKey = "Stanag";

// Declares the node's one output in the contracts of `ns`.
void declareStanagOutput(const std::string& ns);

// The decoded items, then "SLANT_RANGE_LRF" and "SLANT_RANGE_CALCULATED" (metres) when the
// state holds them; they replace decoded items of the same name.
SwJsonObject buildStanagPayload(SwJsonObject decoded, const domain::PlatformState& state);

// Stores `payload` for picture `frameId` under "Stanag" in `ns`.
void writeStanagPayload(const std::string& ns, std::uint64_t frameId, SwJsonObject payload);

}  // namespace stanag_interface::payload
