// The luma's reduction to the processing size on exact ratios (stab_area_reduction.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace simple_stab_cuda {

// Area reduction when both axes shrink by an exact ratio of p source pixels to q destination
// pixels with p odd and at most 7 and q at least 2 (40, 60 and 80 % of 1280 x 720 and
// 1920 x 1080); the result is that of cv::resize with INTER_AREA, pixel for pixel. False, and
// nothing written, for any other size pair.
bool reduce_area_exact(const uint8_t* src, size_t srcPitch, int srcWidth, int srcHeight,
                       uint8_t* dst, size_t dstPitch, int dstWidth, int dstHeight);

}  // namespace simple_stab_cuda
