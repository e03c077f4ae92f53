// MISB ST 0601 UAS Datalink Local Set: item keys and table registration.
#pragma once

#include <cstdint>

#include "tagweave/KLVRegistry.hpp"
#include "tagweave/misb_keys.hpp"

namespace misb::st0601 {

// UAS Datalink LS version the packet builder writes in item 65.
constexpr std::uint8_t kVersion = 17;

// Adds the ST 0601 items (group 0x01) to the registry. Safe to call more than once.
void register_st0601(KLVRegistry& registry);

}  // namespace misb::st0601
