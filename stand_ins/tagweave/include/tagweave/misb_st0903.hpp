// MISB ST 0903 VMTI: item keys, table registration and the series encoders.
#pragma once

#include <cstdint>
#include <vector>

#include "tagweave/KLVNode.hpp"
#include "tagweave/KLVRegistry.hpp"
#include "tagweave/misb_keys.hpp"

namespace misb::st0903 {

// Adds the VMTI local set (group 0x03), VTarget pack (0x13) and algorithm set (0x14) items.
void register_st0903(KLVRegistry& registry);

// One VTarget pack: the target id (BER-OID, no tag) followed by the pack's items.
struct VTargetPack {
  std::uint64_t target_id = 0;
  KLVSet set{false, tagweave::kGroupVTarget};
};

// Series value: each element is its BER length followed by its bytes. An empty list gives no
// bytes. Throws std::invalid_argument for a set of the wrong group.
std::vector<std::uint8_t> encode_vtarget_series(const std::vector<VTargetPack>& packs);
std::vector<std::uint8_t> encode_algorithm_series(const std::vector<KLVSet>& sets);

}  // namespace misb::st0903
