// Item tables generated from the MISB CSV tables at build time (gen_tables.py).
#pragma once

#include <cstddef>

#include "tagweave/klv_types.hpp"

namespace tagweave::tables {

extern const KlvItemSpec kSt0601Items[];
extern const std::size_t kSt0601ItemCount;
extern const KlvItemSpec kSt0903Items[];
extern const std::size_t kSt0903ItemCount;

}  // namespace tagweave::tables
