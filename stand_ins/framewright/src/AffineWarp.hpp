// Bilinear affine warp of 8-bit planes (luma, or interleaved chroma), computing the same
// numbers as cv::warpAffine with INTER_LINEAR: the inverse map in 1/1024 pixel fixed point,
// positions cut to 1/32 pixel, weights of 1/1024, rounded to nearest. Most warps a stabiliser
// asks for are a small turn and shift: a run of destination pixels then reads a run of source
// pixels from the same two rows, which is blended a vector at a time; any other pixel (borders,
// row changes inside a run) takes the per-pixel path with the same arithmetic. A turn large
// enough that most runs would change rows is left to OpenCV itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vision {
namespace detail {

struct PlaneView {
  uint8_t* data = nullptr;
  size_t step = 0;  // bytes per row
  int width = 0;    // pixels
  int height = 0;
};

// Warps `src` into `dst` (same size, memory apart) by the forward transform `m` (2x3, row
// major: a source point p lands at m·p). Every destination pixel samples the source at the
// point the inverse transform maps it to. `channels` is 1 or 2 (interleaved). Destination
// pixels whose four source neighbours are not all inside keep their value when `transparent`;
// otherwise the neighbours outside count as `border` (per channel) and pixels wholly outside
// take it.
void warpAffineBilinear(const PlaneView& src, const PlaneView& dst, int channels, const double m[6],
                        bool transparent, const uint8_t border[2]);

}  // namespace detail
}  // namespace vision
