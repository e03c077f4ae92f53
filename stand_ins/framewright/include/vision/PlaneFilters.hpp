// Small filters over the rows of picture planes, shared by the panorama renderer and the
// simulated cameras' synthetic frames.
#pragma once

#include <cstdint>

namespace vision {

// Sums of the five-tap cross of one row of `n` bytes holding `channels` interleaved channels:
// each byte, the bytes `step` (a radius times the channels) before and after it in the row,
// clamped to the row's first and last sample of its channel, and the bytes at the same place
// in the rows `up` and `down`. The middle of the row needs no clamping and is one plain loop.
void crossSums(const uint8_t* mid, const uint8_t* up, const uint8_t* down, int n, int step,
               int channels, int* sum);

}  // namespace vision
