// Seeds of the runtime's random draws (random projection and filter starts, channel dropout).
// By default each seed is one value of std::random_device("default"); a test fixes it so that a
// run is repeatable.
#pragma once

#include <cstdint>
#include <optional>

namespace brisal_tracker::tracking_runtime::tracker::atom {

uint32_t next_random_seed();
// Every later seed is `seed` (process-wide) until called with nullopt.
void set_fixed_random_seed(std::optional<uint32_t> seed);

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
