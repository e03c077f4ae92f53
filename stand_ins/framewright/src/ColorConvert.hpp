// Full-range BT.601 colour conversions and packed-format repacking used by pictures and the
// painter. Pure functions over host memory.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vision {
namespace color {

struct Yuv {
  uint8_t y, u, v;
};

inline uint8_t clampByte(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

inline Yuv rgbToYuv(uint8_t r, uint8_t g, uint8_t b) {
  // Fixed point with 16 fractional bits, rounded.
  const int y = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
  const int u = ((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128;
  const int v = ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128;
  return {clampByte(y), clampByte(u), clampByte(v)};
}

inline void yuvToBgr(int y, int u, int v, uint8_t* bgr) {
  const int d = u - 128;
  const int e = v - 128;
  const int yy = y << 16;
  bgr[2] = clampByte((yy + 91881 * e + 32768) >> 16);
  bgr[1] = clampByte((yy - 22554 * d - 46802 * e + 32768) >> 16);
  bgr[0] = clampByte((yy + 116130 * d + 32768) >> 16);
}

// Columns [x0, x0 + cols) of one NV12 row as BGR: `yRow` and `uvRow` are the starts of the luma
// row and of its chroma row. The same arithmetic as yuvToBgr, with each chroma pair's terms
// computed once for its two pixels.
inline void nv12SpanToBgr(const uint8_t* yRow, const uint8_t* uvRow, int64_t x0, int cols,
                          uint8_t* bgr) {
  int c = 0;
  if ((x0 & 1) != 0 && cols > 0) {  // an odd start shares the chroma of the column before
    const uint8_t* uv = uvRow + (x0 - 1);
    yuvToBgr(yRow[x0], uv[0], uv[1], bgr);
    c = 1;
  }
  for (; c + 1 < cols; c += 2) {
    const int64_t x = x0 + c;
    const int d = uvRow[x] - 128;
    const int e = uvRow[x + 1] - 128;
    const int r = 91881 * e + 32768;
    const int g = -22554 * d - 46802 * e + 32768;
    const int b = 116130 * d + 32768;
    const int y0 = yRow[x] << 16;
    const int y1 = yRow[x + 1] << 16;
    uint8_t* p = bgr + 3 * c;
    p[0] = clampByte((y0 + b) >> 16);
    p[1] = clampByte((y0 + g) >> 16);
    p[2] = clampByte((y0 + r) >> 16);
    p[3] = clampByte((y1 + b) >> 16);
    p[4] = clampByte((y1 + g) >> 16);
    p[5] = clampByte((y1 + r) >> 16);
  }
  if (c < cols) {
    const int64_t x = x0 + c;
    const uint8_t* uv = uvRow + (x & ~int64_t{1});
    yuvToBgr(yRow[x], uv[0], uv[1], bgr + 3 * c);
  }
}

// One output row of BGR from an NV12 luma row and its chroma row, starting at an even column.
inline void nv12RowToBgr(const uint8_t* yRow, const uint8_t* uvRow, uint32_t width,
                         uint8_t* bgrRow) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* uv = uvRow + (x & ~1u);
    yuvToBgr(yRow[x], uv[0], uv[1], bgrRow + 3 * x);
  }
}

// Packed 4:2:2 rows (two source rows) into one NV12 luma pair and one chroma row. `yOffset` and
// `uOffset`/`vOffset` give byte positions in a 4-byte macropixel (YUYV: 0, 1, 3; UYVY: 1, 0, 2).
inline void packed422PairToNv12(const uint8_t* row0, const uint8_t* row1, uint32_t width,
                                int yOffset, int uOffset, int vOffset, uint8_t* y0, uint8_t* y1,
                                uint8_t* uv) {
  for (uint32_t x = 0; x + 1 < width; x += 2) {
    const uint8_t* a = row0 + 2 * x;
    const uint8_t* b = row1 + 2 * x;
    y0[x] = a[yOffset];
    y0[x + 1] = a[yOffset + 2];
    y1[x] = b[yOffset];
    y1[x + 1] = b[yOffset + 2];
    uv[x] = static_cast<uint8_t>((a[uOffset] + b[uOffset] + 1) >> 1);
    uv[x + 1] = static_cast<uint8_t>((a[vOffset] + b[vOffset] + 1) >> 1);
  }
}

}  // namespace color
}  // namespace vision
