/*
 * Declares one output in the registry under `ns` and writes one JSON payload per frame to it. The
 * declaration and the writes use the same producer name and registry key. In between, the decoded
 * object gains the slant ranges the platform state holds.
 */
#include "stanag_interface/stanag_payload.hpp"

#include <utility>

#include "SwAny.h"
#include "vision/RegistryContracts.hpp"

namespace stanag_interface::payload {

void declareStanagOutput(const std::string& ns) {
  vision::RegistryContractProvider provider(ns, kProducerName);
  provider.beginRefresh();
  provider.upsertFrameOutput(kProducerName, "", kPayloadType, kRegistryKey, 3, kRegistryKey, 30);
  provider.commit(true);  // a contract file that cannot be written changes nothing here
}

SwJsonObject buildStanagPayload(SwJsonObject decoded, const domain::PlatformState& state) {
  SwJsonObject payload(std::move(decoded));
  // A range the state does not hold adds no member, rather than a zero.
  if (state.measured_slant_range_m) {
    payload.insert("SLANT_RANGE_LRF", SwJsonValue(*state.measured_slant_range_m));
  }
  if (state.calculated_slant_range_m) {
    payload.insert("SLANT_RANGE_CALCULATED", SwJsonValue(*state.calculated_slant_range_m));
  }
  return payload;
}

void writeStanagPayload(const std::string& ns, std::uint64_t frameId, SwJsonObject payload) {
  vision::RegistryContractProvider provider(ns, kProducerName);
  // Starts with an empty object so that the swap below has one to trade with.
  SwAny value{SwJsonObject()};
  value.get<SwJsonObject>().swap(payload);  // handed over without copying every member
  provider.writeFramePayload(frameId, kRegistryKey, std::move(value));
}

}  // namespace stanag_interface::payload
