// Blending primitives on a mapped NV12 picture. Luma is blended per pixel; each chroma sample
// is blended with the mean coverage of the 2x2 luma block it belongs to, so that edges stay
// clean in colour.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ColorConvert.hpp"
#include "vision/Painter.hpp"

namespace vision {
namespace raster {

struct Box {
  int32_t x0, y0, x1, y1;  // half-open
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

inline Box clip(Box b, const MappedNV12& v) {
  b.x0 = std::max(b.x0, 0);
  b.y0 = std::max(b.y0, 0);
  b.x1 = std::min<int32_t>(b.x1, static_cast<int32_t>(v.width));
  b.y1 = std::min<int32_t>(b.y1, static_cast<int32_t>(v.height));
  return b;
}

inline uint8_t mix(uint8_t dst, uint8_t src, int alpha256) {
  return static_cast<uint8_t>((src * alpha256 + dst * (256 - alpha256) + 128) >> 8);
}

// Fills a rectangle with a colour at alpha (0..256).
inline void fillBox(MappedNV12& v, Box b, color::Yuv c, int alpha) {
  b = clip(b, v);
  if (b.empty() || alpha <= 0) return;
  alpha = std::min(alpha, 256);
  const int keep = 256 - alpha;
  const int lumaTerm = c.y * alpha + 128;
  for (int32_t y = b.y0; y < b.y1; ++y) {
    uint8_t* row = v.y + static_cast<int64_t>(y) * v.yPitch;
    if (alpha == 256) {
      std::fill(row + b.x0, row + b.x1, c.y);
    } else {
      for (int32_t x = b.x0; x < b.x1; ++x) {
        row[x] = static_cast<uint8_t>((row[x] * keep + lumaTerm) >> 8);
      }
    }
  }
  for (int32_t cy = b.y0 / 2; cy <= (b.y1 - 1) / 2; ++cy) {
    const int rows = std::min(2 * cy + 2, b.y1) - std::max(2 * cy, b.y0);
    uint8_t* row = v.uv + static_cast<int64_t>(cy) * v.uvPitch;
    const int32_t first = b.x0 / 2;
    const int32_t last = (b.x1 - 1) / 2;
    auto blendAt = [&](int32_t cx) {
      const int cols = std::min(2 * cx + 2, b.x1) - std::max(2 * cx, b.x0);
      const int a = alpha * rows * cols / 4;
      row[2 * cx] = mix(row[2 * cx], c.u, a);
      row[2 * cx + 1] = mix(row[2 * cx + 1], c.v, a);
    };
    blendAt(first);
    if (last > first) blendAt(last);
    // Inner samples are fully covered horizontally.
    const int a = alpha * rows * 2 / 4;
    const int k = 256 - a;
    const int uTerm = c.u * a + 128;
    const int vTerm = c.v * a + 128;
    for (int32_t cx = first + 1; cx < last; ++cx) {
      row[2 * cx] = static_cast<uint8_t>((row[2 * cx] * k + uTerm) >> 8);
      row[2 * cx + 1] = static_cast<uint8_t>((row[2 * cx + 1] * k + vTerm) >> 8);
    }
  }
}

// Blends a coverage mask (0..255) placed with its top-left corner at (ox, oy).
inline void blendMask(MappedNV12& v, int32_t ox, int32_t oy, const uint8_t* mask, int32_t mw,
                      int32_t mh, color::Yuv c, int alpha) {
  const Box b = clip(Box{ox, oy, ox + mw, oy + mh}, v);
  if (b.empty() || alpha <= 0) return;
  alpha = std::min(alpha, 256);
  for (int32_t y = b.y0; y < b.y1; ++y) {
    uint8_t* row = v.y + static_cast<int64_t>(y) * v.yPitch;
    const uint8_t* m = mask + static_cast<int64_t>(y - oy) * mw - ox;
    for (int32_t x = b.x0; x < b.x1; ++x) {
      if (m[x] == 0) continue;
      row[x] = mix(row[x], c.y, alpha * (m[x] + (m[x] >> 7)) >> 8);
    }
  }
  // Chroma: mean coverage of the block's luma pixels; pixels outside the clip count as 0.
  for (int32_t cy = b.y0 / 2; cy <= (b.y1 - 1) / 2; ++cy) {
    const int32_t ya = 2 * cy;
    const uint8_t* ma = ya >= b.y0 ? mask + static_cast<int64_t>(ya - oy) * mw - ox : nullptr;
    const uint8_t* mb =
        ya + 1 < b.y1 ? mask + static_cast<int64_t>(ya + 1 - oy) * mw - ox : nullptr;
    uint8_t* row = v.uv + static_cast<int64_t>(cy) * v.uvPitch;
    for (int32_t cx = b.x0 / 2; cx <= (b.x1 - 1) / 2; ++cx) {
      const int32_t xa = 2 * cx;
      const bool inA = xa >= b.x0;
      const bool inB = xa + 1 < b.x1;
      int sum = 0;
      if (ma != nullptr) sum += (inA ? ma[xa] : 0) + (inB ? ma[xa + 1] : 0);
      if (mb != nullptr) sum += (inA ? mb[xa] : 0) + (inB ? mb[xa + 1] : 0);
      if (sum == 0) continue;
      const int a = alpha * sum / 1020;
      row[2 * cx] = mix(row[2 * cx], c.u, a);
      row[2 * cx + 1] = mix(row[2 * cx + 1], c.v, a);
    }
  }
}

}  // namespace raster
}  // namespace vision
