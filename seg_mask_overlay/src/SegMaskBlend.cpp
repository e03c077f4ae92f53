/*
 * Tints an NV12 picture in place wherever a box-sized byte mask is non-zero. The box is first cut
 * to the picture and alpha becomes a whole weight out of 256. One pass then blends luma pixel by
 * pixel, and a second blends each interleaved U/V pair by how many of its four luma pixels are
 * masked. Both passes read the mask through the same row lookup, so they stay aligned when the box
 * is clipped.
 */
#include "SegMaskBlend.hpp"

#include <algorithm>
#include <cmath>

namespace seg_mask_cuda {

namespace {
// Adding 128 rounds to nearest: dst 100, src 115, weight 128 gives 27648 >> 8 = 108. Weights must
// stay within 0 to 256 for the result to fit a byte; 256 returns src exactly.
inline uint8_t mix(uint8_t dst, int src, int alpha256) {
  return static_cast<uint8_t>((src * alpha256 + dst * (256 - alpha256) + 128) >> 8);
}
}  // namespace

void launch_segmask_overlay_nv12(uint8_t* yPlane, int32_t yPitch, uint8_t* uvPlane, int32_t uvPitch,
                                 int32_t width, int32_t height, const uint8_t* mask,
                                 int32_t maskPitch, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                 uint8_t Y, uint8_t U, uint8_t V, float alpha, void* /*stream*/) {
  // A NaN alpha has to stop here, since clamping would pass it on to lround.
  if (yPlane == nullptr || uvPlane == nullptr || mask == nullptr || width <= 0 || height <= 0 ||
      maskPitch <= 0 || yPitch <= 0 || uvPitch <= 0 || !std::isfinite(alpha)) {
    return;
  }
  // The mask is addressed from the box as given; clamping moves only the drawn range.
  const int32_t mx0 = x0;
  const int32_t my0 = y0;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width - 1);
  y1 = std::min(y1, height - 1);
  if (x0 > x1 || y0 > y1) return;
  const int a = static_cast<int>(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 256.0f));
  if (a == 0) return;
  // Row y of the mask, indexed by x - mx0.
  auto maskRow = [&](int32_t y) { return mask + static_cast<int64_t>(y - my0) * maskPitch; };

  for (int32_t y = y0; y <= y1; ++y) {
    // With a box given from x = -5, drawing starts at x0 = 0 and mask column 5.
    const uint8_t* m = maskRow(y) + (x0 - mx0);
    uint8_t* row = yPlane + static_cast<int64_t>(y) * yPitch + x0;
    for (int32_t i = 0; i <= x1 - x0; ++i) {
      if (m[i] != 0) row[i] = mix(row[i], Y, a);
    }
  }

  const int32_t cx0 = x0 / 2;
  const int32_t cy0 = y0 / 2;
  // The ends are exclusive: x0 = 3, x1 = 4 gives chroma column 1 only.
  const int32_t cx1 = (x1 + 1) / 2;
  const int32_t cy1 = (y1 + 1) / 2;
  // Samples whose whole 2x2 block lies in the box take the four mask bytes directly; the samples
  // on the box's edges count only their pixels inside it.
  auto blendSample = [&](uint8_t* s, int covered) {
    if (covered == 0) return;
    // Two of four pixels at weight 128 give 64; four give the full luma weight.
    const int share = a * covered / 4;
    s[0] = mix(s[0], U, share);
    s[1] = mix(s[1], V, share);
  };
  auto edgeCoverage = [&](int32_t cx, int32_t cy) {
    int covered = 0;
    for (int32_t ly = 2 * cy; ly <= 2 * cy + 1; ++ly) {
      if (ly < y0 || ly > y1) continue;
      const uint8_t* m = maskRow(ly);
      for (int32_t lx = 2 * cx; lx <= 2 * cx + 1; ++lx) {
        if (lx >= x0 && lx <= x1 && m[lx - mx0] != 0) ++covered;
      }
    }
    return covered;
  };
  // Inner columns: 2 cx >= x0 and 2 cx + 1 <= x1.
  const int32_t innerCx0 = std::max(cx0, (x0 + 1) / 2);
  const int32_t innerCx1 = std::min(cx1, (x1 + 1) / 2);
  for (int32_t cy = cy0; cy < cy1; ++cy) {
    uint8_t* row = uvPlane + static_cast<int64_t>(cy) * uvPitch;
    const bool fullRows = 2 * cy >= y0 && 2 * cy + 1 <= y1;
    // An odd y0 makes the first chroma row straddle the box edge, so its pixels need the bounds
    // checks.
    if (!fullRows || innerCx0 >= innerCx1) {
      for (int32_t cx = cx0; cx < cx1; ++cx) blendSample(row + 2 * cx, edgeCoverage(cx, cy));
      continue;
    }
    for (int32_t cx = cx0; cx < innerCx0; ++cx) blendSample(row + 2 * cx, edgeCoverage(cx, cy));
    const uint8_t* m0 = maskRow(2 * cy);
    const uint8_t* m1 = maskRow(2 * cy + 1);
    for (int32_t cx = innerCx0; cx < innerCx1; ++cx) {
      const int32_t lx = 2 * cx - mx0;
      const int covered = (m0[lx] != 0) + (m0[lx + 1] != 0) + (m1[lx] != 0) + (m1[lx + 1] != 0);
      blendSample(row + 2 * cx, covered);
    }
    for (int32_t cx = innerCx1; cx < cx1; ++cx) blendSample(row + 2 * cx, edgeCoverage(cx, cy));
  }
}

}  // namespace seg_mask_cuda
