#include "vision/PanoramaRenderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ColorConvert.hpp"
#include "vision/PlaneFilters.hpp"
#include "vision/ThermalPalette.hpp"

namespace vision {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kGridShift = 4;               // the projection is computed on a grid of
constexpr int kGridStep = 1 << kGridShift;  // 16 x 16 pixels and interpolated between
constexpr int kFractionBits = 16;           // panorama positions in 16.16 fixed point
constexpr int kWeightBits = 6;              // bilinear weights in 64ths of a sample
constexpr uint32_t kTileWidth = 8192;       // random bytes for the grain and the jitter: rows of
constexpr uint32_t kTileHeight = 64;        // the widest picture, each picture row reads one

float effectAmount(float value, float lo, float hi) {
  return std::isfinite(value) ? std::clamp(value, lo, hi) : 0.0f;
}

// One source plane: its size in samples, bytes per sample (interleaved channels) and pitch.
struct PlaneShape {
  int cols, rows, channels;
  uint32_t pitch;
};

// Off only in tests, which compare both paths.
bool vectorPathOn = true;

// Bilinear samples of one output span whose panorama positions run linearly, in 16.16 fixed
// point, from (x, y) by (dx, dy) per output sample. Columns wrap round a panorama of a whole
// turn; outside the panorama the output is black (neutral chroma).
template <int Channels>
void sampleSpan(const uint8_t* src, const PlaneShape& p, bool wraps, int64_t x, int64_t y,
                int64_t dx, int64_t dy, int count, uint8_t* out) {
  constexpr int64_t kOne = int64_t{1} << kFractionBits;
  constexpr int64_t kHalf = kOne / 2;
  constexpr int kWeightShift = kFractionBits - kWeightBits;
  constexpr int kWeightMask = (1 << kWeightBits) - 1;
  const int64_t width = static_cast<int64_t>(p.cols) << kFractionBits;
  const int64_t height = static_cast<int64_t>(p.rows) << kFractionBits;
  if (wraps) {
    // Once per span, by whole turns: the positions stay within a few turns of the image.
    while (x >= width) x -= width;
    while (x < 0) x += width;
  }
  const int64_t xEnd = x + dx * (count - 1);
  const int64_t yEnd = y + dy * (count - 1);
  if (std::min(x, xEnd) >= 0 && std::max(x, xEnd) < width - kOne && std::min(y, yEnd) >= 0 &&
      std::max(y, yEnd) < height - kOne) {
    // The whole span lies inside, away from the last column and row: no test per sample.
    for (int i = 0; i < count; ++i, x += dx, y += dy, out += Channels) {
      const int fx = static_cast<int>(x >> kWeightShift) & kWeightMask;
      const int fy = static_cast<int>(y >> kWeightShift) & kWeightMask;
      const uint8_t* s0 = src + static_cast<size_t>(y >> kFractionBits) * p.pitch +
                          static_cast<size_t>(x >> kFractionBits) * Channels;
      const uint8_t* s1 = s0 + p.pitch;
      for (int c = 0; c < Channels; ++c) {
        const int top = s0[c] * (64 - fx) + s0[c + Channels] * fx;
        const int bottom = s1[c] * (64 - fx) + s1[c + Channels] * fx;
        out[c] = static_cast<uint8_t>((top * (64 - fy) + bottom * fy + 2048) >> 12);
      }
    }
    return;
  }
  for (int i = 0; i < count; ++i, x += dx, y += dy, out += Channels) {
    if (wraps) {
      if (x >= width) x -= width;
      if (x < 0) x += width;
    }
    if ((!wraps && (x < -kHalf || x > width - kHalf)) || y < -kHalf || y > height - kHalf) {
      for (int c = 0; c < Channels; ++c) out[c] = Channels == 1 ? 0 : 128;
      continue;
    }
    const int64_t cx = std::max<int64_t>(x, 0);
    const int64_t cy = std::clamp<int64_t>(y, 0, height - kOne);
    const int x0 = std::min(static_cast<int>(cx >> kFractionBits), p.cols - 1);
    const int y0 = static_cast<int>(cy >> kFractionBits);
    const int fx = static_cast<int>(cx >> kWeightShift) & kWeightMask;
    const int fy = static_cast<int>(cy >> kWeightShift) & kWeightMask;
    const int x1 = x0 + 1 < p.cols ? x0 + 1 : (wraps ? 0 : x0);
    const int y1 = std::min(y0 + 1, p.rows - 1);
    const uint8_t* r0 = src + static_cast<size_t>(y0) * p.pitch;
    const uint8_t* r1 = src + static_cast<size_t>(y1) * p.pitch;
    const size_t a = static_cast<size_t>(x0) * Channels;
    const size_t b = static_cast<size_t>(x1) * Channels;
    for (int c = 0; c < Channels; ++c) {
      const int top = r0[a + c] * (64 - fx) + r0[b + c] * fx;
      const int bottom = r1[a + c] * (64 - fx) + r1[b + c] * fx;
      out[c] = static_cast<uint8_t>((top * (64 - fy) + bottom * fy + 2048) >> 12);
    }
  }
}

// One output span: its first sample's panorama position, the step per sample (16.16 fixed
// point), how many samples and where they go.
struct Span {
  int64_t x, y, dx, dy;
  int count;
  uint8_t* out;
};

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2") != 0;

// Per 32-bit lane: the bilinear blend of pairs (left, right) of the upper and lower rows, as
// 16-bit halves, by the weight pairs (64 - f, f) across and down; rounded, in 0..255.
__attribute__((target("avx2"))) inline __m256i blendPairs(__m256i top, __m256i bottom, __m256i wx,
                                                          __m256i wy) {
  const __m256i across0 = _mm256_madd_epi16(top, wx);
  const __m256i across1 = _mm256_madd_epi16(bottom, wx);
  const __m256i both = _mm256_or_si256(across0, _mm256_slli_epi32(across1, 16));
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(both, wy), _mm256_set1_epi32(2048)),
                           12);
}

// Sixteen bytes from `at`, in both halves.
__attribute__((target("avx2"))) inline __m256i sixteenBytes(const uint8_t* at) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// Bytes `index` of the 16 in `low` (both halves), or of the 32 in `low` then `high` when Wide;
// an index with its top bit set gives 0. `upper` has the top bit of each byte set where the
// index is 16 or more.
template <bool Wide>
__attribute__((target("avx2"))) inline __m256i pickBytes(__m256i low, __m256i high, __m256i index,
                                                         __m256i upper) {
  const __m256i a = _mm256_shuffle_epi8(low, index);
  return Wide ? _mm256_blendv_epi8(a, _mm256_shuffle_epi8(high, index), upper) : a;
}

// The inside-the-plane bilinear sampling of sampleSpan, eight samples at a time, bit for bit the
// same arithmetic: 4-byte gathers fetch each sample's left and right neighbours of the two rows,
// and two 16-bit multiply-adds blend them across, then down. Returns how many samples it wrote (a
// multiple of eight); the caller does the rest. Luma gathers read two bytes beyond the right
// neighbour: the caller keeps them inside the plane.
template <int Channels>
__attribute__((target("avx2"))) void sampleSpansAvx2(const uint8_t* src, const PlaneShape& p,
                                                     bool wraps, const Span* spans, int n) {
  const uint32_t pitch = p.pitch;
  const int rows = p.rows;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i vpitch = _mm256_set1_epi32(static_cast<int32_t>(pitch));
  const __m256i mask = _mm256_set1_epi32((1 << kWeightBits) - 1);
  const __m256i full = _mm256_set1_epi32(1 << kWeightBits);
  // Per 32-bit lane: bytes a and b as the two 16-bit halves.
  const __m256i firstPair =
      _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                       -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i evenPair =
      _mm256_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1, 0, -1, 2, -1, 4,
                       -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
  const __m256i oddPair =
      _mm256_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1, 1, -1, 3, -1, 5,
                       -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
  // The low byte (luma) or two low bytes (chroma) of each lane, packed to the front of its half.
  const __m256i lowBytes =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i lowShorts =
      _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9,
                       12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const int* base = reinterpret_cast<const int*>(src);
  const int* below = reinterpret_cast<const int*>(src + pitch);
  constexpr int64_t kOne = int64_t{1} << kFractionBits;
  const int64_t planeWidth = static_cast<int64_t>(p.cols) << kFractionBits;
  const int64_t planeHeight = static_cast<int64_t>(p.rows) << kFractionBits;
  // 16.16 positions and byte offsets fit 32-bit lanes.
  const bool lanesHold =
      p.cols < 16384 && static_cast<int64_t>(p.rows + 1) * p.pitch < (int64_t{1} << 31);
  for (int k = 0; k < n; ++k) {
    Span span = spans[k];
    if (wraps) {
      while (span.x >= planeWidth) span.x -= planeWidth;
      while (span.x < 0) span.x += planeWidth;
    }
    const int64_t xEnd = span.x + span.dx * (span.count - 1);
    const int64_t yEnd = span.y + span.dy * (span.count - 1);
    // Inside, away from the last column and row, as the plain path's no-test loop; and a luma
    // gather reads two bytes past the right neighbour: inside the plane unless that is in the
    // last row's last columns.
    const bool inside = std::min(span.x, xEnd) >= 0 && std::max(span.x, xEnd) < planeWidth - kOne &&
                        std::min(span.y, yEnd) >= 0 &&
                        std::max(span.y, yEnd) < planeHeight - kOne &&
                        (Channels == 2 || std::max(span.y, yEnd) < planeHeight - 2 * kOne ||
                         std::max(span.x, xEnd) < planeWidth - 3 * kOne);
    if (!lanesHold || !inside || span.count < 8) {
      sampleSpan<Channels>(src, p, wraps, span.x, span.y, span.dx, span.dy, span.count, span.out);
      continue;
    }
    const auto x = static_cast<int32_t>(span.x), y = static_cast<int32_t>(span.y);
    const auto dx = static_cast<int32_t>(span.dx), dy = static_cast<int32_t>(span.dy);
    uint8_t* out = span.out;
    const int count = span.count;
    __m256i vx =
        _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_mullo_epi32(lane, _mm256_set1_epi32(dx)));
    __m256i vy =
        _mm256_add_epi32(_mm256_set1_epi32(y), _mm256_mullo_epi32(lane, _mm256_set1_epi32(dy)));
    const __m256i stepX = _mm256_set1_epi32(dx * 8);
    const __m256i stepY = _mm256_set1_epi32(dy * 8);
    int done = 0;
    {
      // Usually the whole span reads a few neighbouring bytes of one pair of rows (the picture
      // magnifies the panorama, 16 samples a few panorama pixels): 16 or 32 bytes of each row are
      // loaded once for all its groups of eight.
      const int groups = count / 8 * 8;
      const int32_t last = x + (groups - 1) * dx;
      const int32_t firstRow = y >> kFractionBits;
      const int32_t lastRow = (y + (groups - 1) * dy) >> kFractionBits;
      const int32_t top = std::min(firstRow, lastRow);
      const int32_t rowSpan = std::abs(lastRow - firstRow);
      const int32_t start = std::min(x, last) >> kFractionBits;
      const int32_t width = (std::max(x, last) >> kFractionBits) - start;
      // A pair's last byte is 1 (luma) or 3 (chroma) past the last sample's first.
      const bool wide = width * Channels > 12;
      if (rowSpan <= 1 && width * Channels <= 28 &&
          (top + 2 + rowSpan < rows ||
           static_cast<int64_t>(start) * Channels + (wide ? 32 : 16) <= pitch)) {
        const uint8_t* at =
            src + static_cast<size_t>(top) * pitch + static_cast<size_t>(start) * Channels;
        const __m256i row0 = sixteenBytes(at), row1 = sixteenBytes(at + pitch);
        const __m256i row2 = rowSpan != 0 ? sixteenBytes(at + 2 * pitch) : row1;
        const __m256i zero = _mm256_setzero_si256();
        const __m256i high0 = wide ? sixteenBytes(at + 16) : zero;
        const __m256i high1 = wide ? sixteenBytes(at + pitch + 16) : zero;
        const __m256i high2 = wide && rowSpan != 0 ? sixteenBytes(at + 2 * pitch + 16) : high1;
        const __m256i startBytes = _mm256_set1_epi32(start * Channels);
        const __m256i topRow = _mm256_set1_epi32(top);
        const __m256i pairOffsets = _mm256_set1_epi32(
            Channels == 1 ? static_cast<int32_t>(0x80018000u) : static_cast<int32_t>(0x80028000u));
        // Where the span stays on one pair of rows (the commonest case) no sample reads the next.
        const auto run = [&](auto crossing, auto wideWindow) __attribute__((target("avx2"))) {
          constexpr bool kWide = decltype(wideWindow)::value;
          for (; done < groups; done += 8) {
            const __m256i fx =
                _mm256_and_si256(_mm256_srai_epi32(vx, kFractionBits - kWeightBits), mask);
            const __m256i fy =
                _mm256_and_si256(_mm256_srai_epi32(vy, kFractionBits - kWeightBits), mask);
            const __m256i wx =
                _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
            const __m256i wy =
                _mm256_or_si256(_mm256_sub_epi32(full, fy), _mm256_slli_epi32(fy, 16));
            __m256i column = _mm256_srai_epi32(vx, kFractionBits);
            if (Channels == 2) column = _mm256_slli_epi32(column, 1);
            const __m256i rel = _mm256_sub_epi32(column, startBytes);
            const __m256i pickFirst =
                _mm256_add_epi32(_mm256_add_epi32(rel, _mm256_slli_epi32(rel, 16)), pairOffsets);
            const __m256i next =
                crossing ? _mm256_cmpgt_epi32(_mm256_srai_epi32(vy, kFractionBits), topRow)
                         : _mm256_setzero_si256();
            // Bit 4 of each index byte to its top bit (16-bit shifts keep each byte's own).
            const __m256i upper = kWide ? _mm256_slli_epi16(pickFirst, 3) : zero;
            const __m256i a0 = pickBytes<kWide>(row0, high0, pickFirst, upper);
            const __m256i a1 = pickBytes<kWide>(row1, high1, pickFirst, upper);
            const __m256i upperFirst = crossing ? _mm256_blendv_epi8(a0, a1, next) : a0;
            const __m256i lowerFirst =
                crossing
                    ? _mm256_blendv_epi8(a1, pickBytes<kWide>(row2, high2, pickFirst, upper), next)
                    : a1;
            if (Channels == 1) {
              const __m256i v = blendPairs(upperFirst, lowerFirst, wx, wy);
              const __m256i packed = _mm256_permutevar8x32_epi32(
                  _mm256_shuffle_epi8(v, lowBytes), _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
              _mm_storel_epi64(reinterpret_cast<__m128i*>(out + done),
                               _mm256_castsi256_si128(packed));
            } else {
              const __m256i pickSecond = _mm256_add_epi32(pickFirst, _mm256_set1_epi32(0x00010001));
              const __m256i upper2 = kWide ? _mm256_slli_epi16(pickSecond, 3) : zero;
              const __m256i b0 = pickBytes<kWide>(row0, high0, pickSecond, upper2);
              const __m256i b1 = pickBytes<kWide>(row1, high1, pickSecond, upper2);
              const __m256i upperSecond = crossing ? _mm256_blendv_epi8(b0, b1, next) : b0;
              const __m256i lowerSecond =
                  crossing ? _mm256_blendv_epi8(
                                 b1, pickBytes<kWide>(row2, high2, pickSecond, upper2), next)
                           : b1;
              const __m256i u = blendPairs(upperFirst, lowerFirst, wx, wy);
              const __m256i v = blendPairs(upperSecond, lowerSecond, wx, wy);
              const __m256i pairs =
                  _mm256_shuffle_epi8(_mm256_or_si256(u, _mm256_slli_epi32(v, 8)), lowShorts);
              const __m256i joined = _mm256_permute4x64_epi64(pairs, 0x08);
              _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * done),
                               _mm256_castsi256_si128(joined));
            }
            vx = _mm256_add_epi32(vx, stepX);
            vy = _mm256_add_epi32(vy, stepY);
          }
        };
        if (wide) {
          if (rowSpan != 0) {
            run(std::true_type{}, std::true_type{});
          } else {
            run(std::false_type{}, std::true_type{});
          }
        } else if (rowSpan != 0) {
          run(std::true_type{}, std::false_type{});
        } else {
          run(std::false_type{}, std::false_type{});
        }
      }
    }
    for (; done + 8 <= count; done += 8) {
      const __m256i fx = _mm256_and_si256(_mm256_srai_epi32(vx, kFractionBits - kWeightBits), mask);
      const __m256i fy = _mm256_and_si256(_mm256_srai_epi32(vy, kFractionBits - kWeightBits), mask);
      const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
      const __m256i wy = _mm256_or_si256(_mm256_sub_epi32(full, fy), _mm256_slli_epi32(fy, 16));
      __m256i column = _mm256_srai_epi32(vx, kFractionBits);
      if (Channels == 2) column = _mm256_slli_epi32(column, 1);
      // Eight samples usually read a few neighbouring bytes of one pair of rows (the picture
      // magnifies the panorama): then 16 bytes of each row are loaded once and each sample's four
      // bytes picked out of them, which is much cheaper than gathering.
      const int32_t first = x + done * dx, last = first + 7 * dx;
      const int32_t firstRow = (y + done * dy) >> kFractionBits;
      const int32_t lastRow = (y + (done + 7) * dy) >> kFractionBits;
      const int32_t top = std::min(firstRow, lastRow);
      const int32_t rowSpan = std::abs(lastRow - firstRow);  // 0, or 1 where the rows are crossed
      const int32_t start = std::min(first, last) >> kFractionBits;
      const int32_t width = (std::max(first, last) >> kFractionBits) - start;
      // Per lane, the sample's (left, right) bytes of its upper row and of its lower row as the
      // two 16-bit halves; for chroma, of u (first) and of v (second).
      __m256i upperFirst, lowerFirst, upperSecond, lowerSecond;
      if (rowSpan <= 1 && width * Channels <= 12 &&
          (top + 2 + rowSpan < rows || static_cast<int64_t>(start) * Channels + 16 <= pitch)) {
        const uint8_t* at =
            src + static_cast<size_t>(top) * pitch + static_cast<size_t>(start) * Channels;
        // Byte indices (i, zero, i + step, zero) into the 16 loaded bytes: the pairs, widened.
        const __m256i rel = _mm256_sub_epi32(column, _mm256_set1_epi32(start * Channels));
        const __m256i pickFirst =
            _mm256_add_epi32(_mm256_add_epi32(rel, _mm256_slli_epi32(rel, 16)),
                             _mm256_set1_epi32(Channels == 1 ? static_cast<int32_t>(0x80018000u)
                                                             : static_cast<int32_t>(0x80028000u)));
        const __m256i row0 = sixteenBytes(at), row1 = sixteenBytes(at + pitch);
        upperFirst = _mm256_shuffle_epi8(row0, pickFirst);
        lowerFirst = _mm256_shuffle_epi8(row1, pickFirst);
        __m256i pickSecond = pickFirst;
        if (Channels == 2) {
          pickSecond = _mm256_add_epi32(pickFirst, _mm256_set1_epi32(0x00010001));
          upperSecond = _mm256_shuffle_epi8(row0, pickSecond);
          lowerSecond = _mm256_shuffle_epi8(row1, pickSecond);
        }
        if (rowSpan != 0) {
          // The samples past the row boundary read the next pair of rows.
          const __m256i row2 = sixteenBytes(at + 2 * pitch);
          const __m256i next =
              _mm256_cmpgt_epi32(_mm256_srai_epi32(vy, kFractionBits), _mm256_set1_epi32(top));
          upperFirst = _mm256_blendv_epi8(upperFirst, lowerFirst, next);
          lowerFirst = _mm256_blendv_epi8(lowerFirst, _mm256_shuffle_epi8(row2, pickFirst), next);
          if (Channels == 2) {
            upperSecond = _mm256_blendv_epi8(upperSecond, lowerSecond, next);
            lowerSecond =
                _mm256_blendv_epi8(lowerSecond, _mm256_shuffle_epi8(row2, pickSecond), next);
          }
        }
      } else {
        const __m256i offset = _mm256_add_epi32(
            _mm256_mullo_epi32(_mm256_srai_epi32(vy, kFractionBits), vpitch), column);
        const __m256i s0 = _mm256_i32gather_epi32(base, offset, 1);
        const __m256i s1 = _mm256_i32gather_epi32(below, offset, 1);
        upperFirst = _mm256_shuffle_epi8(s0, Channels == 1 ? firstPair : evenPair);
        lowerFirst = _mm256_shuffle_epi8(s1, Channels == 1 ? firstPair : evenPair);
        if (Channels == 2) {
          upperSecond = _mm256_shuffle_epi8(s0, oddPair);
          lowerSecond = _mm256_shuffle_epi8(s1, oddPair);
        }
      }
      if (Channels == 1) {
        const __m256i v = blendPairs(upperFirst, lowerFirst, wx, wy);
        // Each lane's low byte, the eight of them together in the low 64 bits.
        const __m256i packed = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(v, lowBytes), _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + done), _mm256_castsi256_si128(packed));
      } else {
        const __m256i u = blendPairs(upperFirst, lowerFirst, wx, wy);
        const __m256i v = blendPairs(upperSecond, lowerSecond, wx, wy);
        const __m256i pairs =
            _mm256_shuffle_epi8(_mm256_or_si256(u, _mm256_slli_epi32(v, 8)), lowShorts);
        const __m256i joined = _mm256_permute4x64_epi64(pairs, 0x08);  // quads 0 and 2 to the front
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * done),
                         _mm256_castsi256_si128(joined));
      }
      vx = _mm256_add_epi32(vx, stepX);
      vy = _mm256_add_epi32(vy, stepY);
    }
    if (done < count) {
      sampleSpan<Channels>(src, p, false, span.x + span.dx * done, span.y + span.dy * done, span.dx,
                           span.dy, count - done, out + done * Channels);
    }
  }
}
#endif

// The spans of one output row.
template <int Channels>
void sampleSpans(const uint8_t* src, const PlaneShape& p, bool wraps, const Span* spans, int n) {
#if defined(__x86_64__)
  if (kHasAvx2 && vectorPathOn) {
    sampleSpansAvx2<Channels>(src, p, wraps, spans, n);
    return;
  }
#endif
  for (int k = 0; k < n; ++k) {
    const Span& s = spans[k];
    sampleSpan<Channels>(src, p, wraps, s.x, s.y, s.dx, s.dy, s.count, s.out);
  }
}

// `x` moved by whole periods to the one nearest `to` (they are a few periods apart at most).
inline double nearest(double x, double to, double period) {
  const double half = period / 2;
  while (x - to > half) x -= period;
  while (to - x > half) x += period;
  return x;
}

// floor() for values well inside the 64-bit range, without a library call per cell.
inline int64_t floorToInt(double v) {
  const auto i = static_cast<int64_t>(v);
  return i - (v < static_cast<double>(i) ? 1 : 0);
}

inline uint8_t roundToByte(float v) {
  return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// The per-pixel effect loops are compiled twice, for AVX2 where the processor has it (twice
// the lanes, and the 32-bit multiplies, minima and maxima SSE2 lacks) and for the baseline. The
// same operations in the same order (no fused multiply-add): the same bytes either way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FRAMEWRIGHT_EFFECT_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define FRAMEWRIGHT_EFFECT_LOOP
#endif

// The defocus and the infrared blur: each sample moves towards the mean of itself and its four
// neighbours `radius` samples away by `amount`; `channels` interleaved channels.
FRAMEWRIGHT_EFFECT_LOOP void crossBlur(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                       uint32_t dstPitch, int width, int height, int channels,
                                       int radius, float amount, std::vector<int>& sums) {
  const int n = width * channels;
  sums.resize(static_cast<size_t>(n));
  for (int y = 0; y < height; ++y) {
    const uint8_t* mid = src + static_cast<size_t>(y) * srcPitch;
    const uint8_t* up = src + static_cast<size_t>(std::max(y - radius, 0)) * srcPitch;
    const uint8_t* down = src + static_cast<size_t>(std::min(y + radius, height - 1)) * srcPitch;
    int* sum = sums.data();  // a local pointer: the byte stores below may not alias it
    vision::crossSums(mid, up, down, n, radius * channels, channels, sum);
    uint8_t* out = dst + static_cast<size_t>(y) * dstPitch;
    for (int x = 0; x < n; ++x) {
      const float p = mid[x];
      out[x] = roundToByte(p + amount * (static_cast<float>(sum[x]) * 0.2f - p));
    }
  }
}

// out = clamp(in + raise - lower) for bytes of which one of raise and lower is 0.
void addGrain(const uint8_t* in, const uint8_t* raise, const uint8_t* lower, uint8_t* out,
              uint32_t n) {
  uint32_t i = 0;
#if defined(__x86_64__)
  for (; i + 16 <= n; i += 16) {
    const auto load = [i](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_subs_epu8(_mm_adds_epu8(load(in), load(raise)), load(lower)));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(std::clamp(in[i] + raise[i] - lower[i], 0, 255));
}

void copyPlane(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
               size_t rowBytes, int rows) {
  for (int y = 0; y < rows; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * dstPitch, src + static_cast<size_t>(y) * srcPitch,
                rowBytes);
  }
}

void fillChroma(uint8_t u, uint8_t v, uint8_t* dst, uint32_t pitch, int pairs, int rows) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * pitch;
    for (int c = 0; c < pairs; ++c) {
      row[2 * c] = u;
      row[2 * c + 1] = v;
    }
  }
}

// One row of the infrared effects but for grain alone (PanoramaRenderer::Impl::infraredEffects).
struct InfraredRow {
  const uint8_t* src;  // the whole grey view, iw x ih
  int iw, ih;
  float blur, jitter, noise, shift;
  int radiusBlur;
  float radiusJitter;
  const uint8_t* ux;  // jitter offsets across and down (tile rows)
  const uint8_t* uy;
  const uint8_t* grain;  // grain (a tile row)
  float* level;          // scratch rows of iw
  int* sum;
  int* source;
  uint8_t* jittered;
};

FRAMEWRIGHT_EFFECT_LOOP void infraredRow(const InfraredRow& r, int y, uint8_t* out) {
  const int iw = r.iw, ih = r.ih;
  const uint8_t* src = r.src;
  const uint8_t* row = src + static_cast<size_t>(y) * iw;
  float* d = r.level;
  int* sum = r.sum;
  int* source = r.source;
  uint8_t* jittered = r.jittered;
  const float blur = r.blur, jitter = r.jitter, noise = r.noise, shift = r.shift;
  if (blur > 0.001f) {
    const uint8_t* up = src + static_cast<size_t>(std::max(y - r.radiusBlur, 0)) * iw;
    const uint8_t* down = src + static_cast<size_t>(std::min(y + r.radiusBlur, ih - 1)) * iw;
    vision::crossSums(row, up, down, iw, r.radiusBlur, 1, sum);
    for (int x = 0; x < iw; ++x) {
      const float p = row[x];
      d[x] = p + blur * (static_cast<float>(sum[x]) * 0.2f - p);
    }
  } else {
    for (int x = 0; x < iw; ++x) d[x] = row[x];
  }
  if (jitter > 0.001f) {
    // A neighbour up to 10 x jitter pixels away, the offsets from two rows of the tile:
    // (2 u / 255 - 1) r rounded to the nearest through a positive value (truncation then
    // rounds down, and the loop needs no rounding function).
    const uint8_t* ux = r.ux;
    const uint8_t* uy = r.uy;
    const float scale = r.radiusJitter * (2.0f / 255.0f);
    const float bias = 64.5f - r.radiusJitter;
    for (int x = 0; x < iw; ++x) {
      const int dx = static_cast<int>(ux[x] * scale + bias) - 64;
      const int dy = static_cast<int>(uy[x] * scale + bias) - 64;
      source[x] = std::clamp(y + dy, 0, ih - 1) * iw + std::clamp(x + dx, 0, iw - 1);
    }
    for (int x = 0; x < iw; ++x) jittered[x] = src[static_cast<size_t>(source[x])];
    for (int x = 0; x < iw; ++x) d[x] += jitter * (static_cast<float>(jittered[x]) - d[x]);
  }
  // Grain of up to +-noise x 127.5 from a tile row, and the level shift weighted towards mid
  // greys by the level before the grain.
  const uint8_t* grain = r.grain;
  for (int x = 0; x < iw; ++x) {
    const float unit = d[x] * (1.0f / 255.0f);
    const float inner = 0.65f - std::fabs(unit - 0.5f);
    const float weight = (unit < 0.0f) | (unit > 1.0f) ? 0.15f : inner;
    out[x] = roundToByte(d[x] + noise * (static_cast<float>(grain[x]) - 127.5f) + shift * weight);
  }
}

// A palette's luma of every grey level, and its chroma of each 2 x 2 block's mean level.
void paletteLuma(const uint8_t* grey, const uint8_t* table, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = table[grey[i]];
}

FRAMEWRIGHT_EFFECT_LOOP void paletteChroma(const uint8_t* grey, const color::Yuv* table, int w,
                                           int h, uint8_t* chroma) {
  for (int r = 0; r < h / 2; ++r) {
    const uint8_t* top = grey + static_cast<size_t>(2 * r) * w;
    const uint8_t* bottom = top + w;
    uint8_t* out = chroma + static_cast<size_t>(r) * w;
    for (int c = 0; c < w / 2; ++c) {
      const int mean = (top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1] + 2) / 4;
      out[2 * c] = table[static_cast<size_t>(mean)].u;
      out[2 * c + 1] = table[static_cast<size_t>(mean)].v;
    }
  }
}

}  // namespace

namespace detail {
void usePanoramaVectorPath(bool on) {
  vectorPathOn = on;
}
}  // namespace detail

struct PanoramaRenderer::Impl {
  std::string path;
  std::shared_ptr<VisionPicture> panorama;  // NV12, kept as loaded

  // The view the base planes were made for.
  struct Geometry {
    bool valid = false;
    double pan = 0, tilt = 0, roll = 0, hfov = 0, sweep = 0;
    uint32_t width = 0, height = 0;
    // The infrared camera's colours come from its grey levels: it needs no chroma plane.
    bool chroma = true;
  } geometry;
  std::vector<double> gridX, gridY, gridBelow;
  // What the grid was computed for, but the pan.
  struct GridKey {
    double tilt, roll, hfov, sweep;
    uint32_t width, height;
    int cols, rows;
    bool operator==(const GridKey& o) const {
      return tilt == o.tilt && roll == o.roll && hfov == o.hfov && sweep == o.sweep &&
             width == o.width && height == o.height && cols == o.cols && rows == o.rows;
    }
  } gridKey{};
  bool gridValid = false;
  double gridPanDeg = 0;
  // Grid positions in 16.16 fixed point: one grid row and the next, and one output row.
  std::vector<int64_t> upperX, lowerX, upperY, lowerY, rowX, rowY;
  std::vector<Span> spans;  // one output row's
  // The view before any effect: tightly packed luma (w x h) and chroma (w x h / 2).
  std::vector<uint8_t> baseLuma, baseChroma;
  // Working rows and planes of the effects.
  std::vector<uint8_t> grey, scratchLuma, scratchChroma, bytes;
  std::vector<float> level;
  std::vector<int> sums, sources;
  std::vector<uint8_t> tile;  // uniform random bytes for the grain and the jitter
  // The grain of the camera at rest, per byte of the tile: what it adds (raise) and what it
  // takes (lower) at raiseScale, one of them 0, so that saturating byte arithmetic is the clamp.
  std::vector<uint8_t> raise, lower;
  int raiseScale = -1;

  bool sameGeometry(const Geometry& g) const;
  void renderBase(const Geometry& g);
  void infraredEffects(const PanoramaView& view, uint32_t w, uint32_t h);
  // A row of `width` random bytes of the tile, chosen by the frame seed, the row and the field.
  const uint8_t* tileRow(uint32_t seed, uint32_t row, uint32_t field, uint32_t width) const {
    // A multiplicative hash of the frame's seed, the row and the field picks the place.
    const uint32_t key = (seed + row * 0x85EBCA77u + field * 0xC2B2AE3Du) * 0x9E3779B1u;
    const uint32_t start = (key & 0xFFFFu) % (kTileWidth - width + 1);
    return tile.data() + static_cast<size_t>((key >> 16) % kTileHeight) * kTileWidth + start;
  }
};

PanoramaRenderer::PanoramaRenderer() : impl_(std::make_unique<Impl>()) {}
PanoramaRenderer::~PanoramaRenderer() = default;

bool PanoramaRenderer::isLoadedSource(const std::string& path) const {
  return impl_->panorama != nullptr && impl_->path == path;
}

bool PanoramaRenderer::load(const std::string& path, std::shared_ptr<VisionPicture> source,
                            std::string& error) {
  if (!source || source->width() < 2 || source->height() < 2) {
    error = "panorama picture is empty";
    return false;
  }
  // The picture itself is kept (no copy): a panorama of 5120 x 2560 is 20 MB of NV12.
  impl_->panorama = std::move(source);
  impl_->path = path;
  impl_->geometry.valid = false;
  impl_->gridValid = false;
  return true;
}

bool PanoramaRenderer::Impl::sameGeometry(const Geometry& g) const {
  if (!geometry.valid || g.width != geometry.width || g.height != geometry.height ||
      g.sweep != geometry.sweep || (g.chroma && !geometry.chroma)) {
    return false;
  }
  // A hundredth of a pixel is invisible; a gimbal holding still keeps its view.
  const double pixel = g.hfov * kPi / 180.0 / g.width;
  const double tolerance = 0.01 * pixel;
  return std::fabs(g.hfov - geometry.hfov) * kPi / 180.0 < tolerance &&
         std::fabs(std::remainder(g.pan - geometry.pan, 2 * kPi)) < tolerance &&
         std::fabs(g.tilt - geometry.tilt) < tolerance &&
         std::fabs(std::remainder(g.roll - geometry.roll, 2 * kPi)) < tolerance;
}

void PanoramaRenderer::Impl::renderBase(const Geometry& g) {
  const VisionPicture& pano = *panorama;
  const int cols = static_cast<int>(pano.width());
  const int rows = static_cast<int>(pano.height());
  const int width = static_cast<int>(g.width);
  const int height = static_cast<int>(g.height);
  const double vspan = g.sweep * rows / cols;
  const bool wraps = g.sweep >= 360.0;
  const double f = (width / 2.0) / std::tan(g.hfov * kPi / 360.0);
  const double cr = std::cos(g.roll), sr = std::sin(g.roll);
  const double ct = std::cos(g.tilt), st = std::sin(g.tilt);
  // Pan folded into one turn keeps the positions within one wrap of the image.
  const double panDeg = std::remainder(g.pan * 180.0 / kPi, 360.0);

  // Panorama positions (luma samples, 0 = the first sample's centre) on a coarse grid: grid
  // point (i, j) stands at output pixel (i x step, j x step); between grid points positions
  // are linear (round a whole turn, the short way: below).
  const int gw = width / kGridStep + 2;
  const int gh = height / kGridStep + 2;
  // A view that only pans shifts every position by the same amount: the grid of the last view
  // is moved, not computed again (the gimbal panning is the commonest move).
  const GridKey key{g.tilt, g.roll, g.hfov, g.sweep, g.width, g.height, cols, rows};
  if (gridValid && key == gridKey) {
    const double shift = (panDeg - gridPanDeg) / g.sweep * cols;
    for (double& x : gridX) x += shift;
    for (double& x : gridBelow) x += shift;
  } else {
    gridX.resize(static_cast<size_t>(gw) * gh);
    gridY.resize(gridX.size());
    for (int j = 0; j < gh; ++j) {
      for (int i = 0; i < gw; ++i) {
        const double u = i * kGridStep + 0.5 - width / 2.0;
        const double v = j * kGridStep + 0.5 - height / 2.0;
        // Camera frame: x right, y down, z forward; roll, then tilt (up positive).
        const double x1 = u * cr - v * sr;
        const double y1 = u * sr + v * cr;
        const double y2 = y1 * ct - f * st;
        const double z2 = y1 * st + f * ct;
        const double yawDeg = panDeg + std::atan2(x1, z2) * 180.0 / kPi;
        const double elevDeg = std::atan2(-y2, std::hypot(x1, z2)) * 180.0 / kPi;
        gridX[static_cast<size_t>(j) * gw + i] = cols / 2.0 + yawDeg / g.sweep * cols - 0.5;
        gridY[static_cast<size_t>(j) * gw + i] = rows / 2.0 - elevDeg / vspan * rows - 0.5;
      }
    }
    // Round a whole turn the positions of neighbouring grid points are taken the short way: the
    // yaw wraps from +180 to -180 degrees behind the camera, which a picture looking down sees
    // below its centre, and blending across that cut swept the whole panorama into one cell (a
    // streak from the centre to the bottom edge at nadir). Each grid point's lower neighbour, so
    // taken, is worked out once per view.
    gridBelow.resize(gridX.size());
    for (size_t a = 0; a + static_cast<size_t>(gw) < gridX.size(); ++a) {
      const double below = gridX[a + static_cast<size_t>(gw)];
      gridBelow[a] = wraps ? nearest(below, gridX[a], cols) : below;
    }
    gridKey = key;
    gridValid = true;
  }
  gridPanDeg = panDeg;
  const double one = static_cast<double>(int64_t{1} << kFractionBits);
  const double half = 0.5 / (1 << kWeightBits);  // rounds the weights
  // One output plane: sample (c, r) of a plane `scale` times smaller than the picture sits at
  // picture position scale (c, r) + (scale - 1) / 2, and reads the panorama plane at a position
  // `scale` times smaller (its samples' centres shifted the same way). Per output row, the grid
  // is interpolated to that row once, in 16.16 fixed point; between grid columns positions run
  // linearly.
  const auto plane = [&](const uint8_t* src, const PlaneShape& p, int scale, uint8_t* dst) {
    const int outW = width / scale, outH = height / scale;
    const int cellSamples = kGridStep / scale;
    const double perScale = 1.0 / scale;  // 1 or 1/2: exact
    // The span of a cell starts (scale - 1) / 2 / step into it, and moves 1 / cellSamples of the
    // cell per output sample (both powers of two: shifts).
    const int cellShift = scale == 1 ? kGridShift : kGridShift - 1;
    const int64_t period = static_cast<int64_t>(p.cols) << kFractionBits;
    rowX.resize(static_cast<size_t>(gw));
    rowY.resize(static_cast<size_t>(gw));
    // A grid point's position in the plane's 16.16 fixed point.
    const auto fixed = [&](double g) {
      return floorToInt(((g + 0.5) * perScale - 0.5 + half) * one);
    };
    spans.resize(static_cast<size_t>(gw));
    upperX.resize(static_cast<size_t>(gw));
    lowerX.resize(static_cast<size_t>(gw));
    upperY.resize(static_cast<size_t>(gw));
    lowerY.resize(static_cast<size_t>(gw));
    int gridRow = -1;
    for (int r = 0; r < outH; ++r) {
      // Row r sits (scale r + (scale - 1) / 2) / step grid rows down: grid row j and
      // t / (4 step) of the next.
      const int j = std::min((scale * r) / kGridStep, gh - 2);
      const int64_t t = scale == 1 ? 4 * (r - kGridStep * j) : 8 * r + 2 - 4 * kGridStep * j;
      if (j != gridRow) {
        gridRow = j;
        const size_t a = static_cast<size_t>(j) * gw;
        for (size_t i = 0; i < static_cast<size_t>(gw); ++i) {
          upperX[i] = fixed(gridX[a + i]);
          lowerX[i] = fixed(gridBelow[a + i]);
          upperY[i] = fixed(gridY[a + i]);
          lowerY[i] = fixed(gridY[a + gw + i]);
        }
      }
      for (size_t i = 0; i < static_cast<size_t>(gw); ++i) {
        rowX[i] = upperX[i] + (((lowerX[i] - upperX[i]) * t) >> (kGridShift + 2));
        rowY[i] = upperY[i] + (((lowerY[i] - upperY[i]) * t) >> (kGridShift + 2));
      }
      uint8_t* out = dst + static_cast<size_t>(r) * outW * p.channels;
      // One span a cell; two cells make one span where the positions run straight across
      // both (their middle grid point within a sixteenth of a sample's step of the line): away
      // from the poles nearly everywhere, and longer spans cost less.
      int cellsInRow = 0;
      const int cells = (outW + cellSamples - 1) / cellSamples;
      const auto unwrapped = [&](int64_t next, int64_t previous) {
        if (wraps) {
          while (next - previous > period / 2) next -= period;
          while (previous - next > period / 2) next += period;
        }
        return next;
      };
      for (int i = 0; i < cells;) {
        const int c0 = i * cellSamples;
        const int64_t ax = rowX[static_cast<size_t>(i)], ay = rowY[static_cast<size_t>(i)];
        int64_t bx = unwrapped(rowX[static_cast<size_t>(i) + 1], ax);
        int64_t by = rowY[static_cast<size_t>(i) + 1];
        int width = 1;
        if (i + 2 <= cells && c0 + 2 * cellSamples <= outW) {
          const int64_t cx = unwrapped(rowX[static_cast<size_t>(i) + 2], bx);
          const int64_t cy = rowY[static_cast<size_t>(i) + 2];
          const int64_t tolerance =
              (std::max(std::abs(bx - ax), std::abs(by - ay)) >> cellShift) / 8;
          if (std::abs(2 * bx - ax - cx) <= tolerance && std::abs(2 * by - ay - cy) <= tolerance) {
            bx = cx;
            by = cy;
            width = 2;
          }
        }
        const int shift = cellShift + (width - 1);
        const int64_t sx = ax + (scale == 1 ? 0 : (bx - ax) >> (shift + 2));
        const int64_t sy = ay + (scale == 1 ? 0 : (by - ay) >> (shift + 2));
        const int64_t dx = (bx - ax + (int64_t{1} << (shift - 1))) >> shift;
        const int64_t dy = (by - ay + (int64_t{1} << (shift - 1))) >> shift;
        const int count = std::min(width * cellSamples, outW - c0);
        spans[static_cast<size_t>(cellsInRow++)] =
            Span{sx, sy, dx, dy, count, out + static_cast<size_t>(c0) * p.channels};
        i += width;
      }
      if (p.channels == 1) {
        sampleSpans<1>(src, p, wraps, spans.data(), cellsInRow);
      } else {
        sampleSpans<2>(src, p, wraps, spans.data(), cellsInRow);
      }
    }
  };
  baseLuma.resize(static_cast<size_t>(width) * height);
  baseChroma.resize(baseLuma.size() / 2);
  plane(pano.lumaData(), PlaneShape{cols, rows, 1, pano.pitch()}, 1, baseLuma.data());
  if (g.chroma) {
    plane(pano.chromaData(), PlaneShape{cols / 2, rows / 2, 2, pano.pitch()}, 2, baseChroma.data());
  }
  geometry = g;
  geometry.valid = true;
}

// The infrared camera's image effects on the grey view (the base luma) into `grey`: blur and
// jitter read the unaltered view; then grain and the level shift, which moves mid greys most.
// Row by row (infraredRow).
void PanoramaRenderer::Impl::infraredEffects(const PanoramaView& view, uint32_t w, uint32_t h) {
  const float blur = effectAmount(view.irBlur, 0.0f, 1.0f);
  const float jitter = effectAmount(view.irJitter, 0.0f, 1.0f);
  const float noise = effectAmount(view.irNoise, 0.0f, 1.0f);
  const float shift = effectAmount(view.irLevelShift, -1.0f, 1.0f) * 255.0f;
  const size_t n = static_cast<size_t>(w) * h;
  grey.resize(n);
  if (blur <= 0.001f && jitter <= 0.001f && noise <= 0.001f && std::fabs(shift) <= 0.255f) {
    std::memcpy(grey.data(), baseLuma.data(), n);
    return;
  }
  if (tile.empty()) {
    // A fixed seed: every run shows the same grain for the same frame.
    std::mt19937 generator(0x51ED27u);
    tile.resize(static_cast<size_t>(kTileWidth) * kTileHeight);
    for (uint8_t& byte : tile) byte = static_cast<uint8_t>(generator() >> 24);
  }
  std::mt19937 frame(view.frameIndex);
  const uint32_t seed = frame();
  const int radiusBlur = std::max(1, static_cast<int>(std::lround(6.0f * blur)));
  const float radiusJitter = static_cast<float>(std::max(1L, std::lround(10.0f * jitter)));
  level.resize(w);
  sums.resize(w);
  sources.resize(w);
  bytes.resize(w);
  const bool grainOnly = blur <= 0.001f && jitter <= 0.001f && std::fabs(shift) <= 0.255f;
  const int grainScale = static_cast<int>(std::lround(noise * 256.0f));
  if (grainOnly && grainScale != raiseScale) {
    raise.resize(tile.size());
    lower.resize(tile.size());
    for (size_t i = 0; i < tile.size(); ++i) {
      const int offset = (grainScale * (2 * tile[i] - 255) + 256) >> 9;
      raise[i] = static_cast<uint8_t>(std::max(offset, 0));
      lower[i] = static_cast<uint8_t>(std::max(-offset, 0));
    }
    raiseScale = grainScale;
  }
  InfraredRow rows{
      baseLuma.data(), static_cast<int>(w), static_cast<int>(h), blur,        jitter,  noise,
      shift,           radiusBlur,          radiusJitter,        nullptr,     nullptr, nullptr,
      level.data(),    sums.data(),         sources.data(),      bytes.data()};
  for (int y = 0; y < rows.ih; ++y) {
    uint8_t* out = grey.data() + static_cast<size_t>(y) * w;
    const uint8_t* grain = tileRow(seed, static_cast<uint32_t>(y), 0, w);
    if (grainOnly) {
      // The camera at rest: only its faint grain changes from frame to frame, in integers
      // (noise x (u - 127.5) = N (2 u - 255) / 512 with N = 256 noise, rounded).
      const auto at = static_cast<size_t>(grain - tile.data());
      addGrain(rows.src + static_cast<size_t>(y) * w, raise.data() + at, lower.data() + at, out, w);
      continue;
    }
    rows.ux = tileRow(seed, static_cast<uint32_t>(y), 1, w);
    rows.uy = tileRow(seed, static_cast<uint32_t>(y), 2, w);
    rows.grain = grain;
    infraredRow(rows, y, out);
  }
}

std::shared_ptr<VisionPicture> PanoramaRenderer::render(uint32_t width, uint32_t height,
                                                        const PanoramaView& view,
                                                        std::string& error) {
  Impl& m = *impl_;
  if (!m.panorama) {
    error = "no panorama loaded";
    return nullptr;
  }
  if (width == 0 || height == 0 || (width & 1u) || (height & 1u) || width > 8192 || height > 8192) {
    error = "invalid output size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  const double hfov = view.hfovDeg;
  if (!std::isfinite(hfov) || hfov <= 0.0 || hfov >= 179.0 || !std::isfinite(view.panRad) ||
      !std::isfinite(view.tiltRad) || !std::isfinite(view.rollRad)) {
    error = "invalid view (field of view or angles)";
    return nullptr;
  }
  Impl::Geometry g;
  g.pan = view.panRad;
  g.tilt = view.tiltRad;
  g.roll = view.rollRad;
  g.hfov = hfov;
  g.sweep = std::isfinite(view.panSweepDeg) && view.panSweepDeg > 0 ? view.panSweepDeg : 360.0;
  g.width = width;
  g.height = height;
  g.chroma = view.infrared == 0;
  if (!m.sameGeometry(g)) m.renderBase(g);

  auto picture = VisionPicture::create(width, height);
  if (!picture) {
    error = "out of memory for the rendered picture";
    return nullptr;
  }
  const uint32_t pitch = picture->pitch();
  uint8_t* luma = picture->lumaData();
  uint8_t* chroma = picture->chromaData();
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const size_t lumaSize = static_cast<size_t>(w) * h;
  const size_t chromaSize = lumaSize / 2;

  // Luma and chroma before the defocus, tightly packed.
  const uint8_t* lumaPlane = m.baseLuma.data();
  const uint8_t* chromaPlane = m.baseChroma.data();
  bool neutralChroma = false;
  if (view.infrared != 0) {
    m.infraredEffects(view, width, height);
    const int palette = view.irPaletteMode == 0   ? 0
                        : view.irPaletteMode == 1 ? 1
                                                  : view.irPaletteIndex % 5;
    if (palette == 0) {
      lumaPlane = m.grey.data();
      neutralChroma = true;
    } else {
      std::array<color::Yuv, 256> table{};
      std::array<uint8_t, 256> lumaTable{};
      for (int level = 0; level < 256; ++level) {
        const PaletteRgb c = thermalPaletteRgb(static_cast<uint8_t>(level), palette);
        table[static_cast<size_t>(level)] = color::rgbToYuv(c.r, c.g, c.b);
        lumaTable[static_cast<size_t>(level)] = table[static_cast<size_t>(level)].y;
      }
      m.scratchLuma.resize(lumaSize);
      paletteLuma(m.grey.data(), lumaTable.data(), m.scratchLuma.data(), lumaSize);
      lumaPlane = m.scratchLuma.data();
      if (palette == 1) {
        neutralChroma = true;
      } else {
        m.scratchChroma.resize(chromaSize);
        paletteChroma(m.grey.data(), table.data(), w, h, m.scratchChroma.data());
        chromaPlane = m.scratchChroma.data();
      }
    }
  }
  if (view.monochrome != 0) {
    neutralChroma = true;
  } else if (!neutralChroma && (view.colourCast == 1 || view.colourCast == 2)) {
    // Warm: towards red and yellow; cool: towards blue.
    const int du = view.colourCast == 2 ? 13 : -13;
    const int dv = view.colourCast == 2 ? -12 : 12;
    m.scratchChroma.resize(chromaSize);
    size_t i = 0;
#if defined(__x86_64__)
    // Saturating byte arithmetic is the clamp: sixteen bytes (eight pairs) at a time.
    const auto pairs = [](int u, int v) {
      return _mm_set1_epi16(static_cast<int16_t>((std::max(v, 0) << 8) | std::max(u, 0)));
    };
    const __m128i up = pairs(du, dv), down = pairs(-du, -dv);
    for (; i + 16 <= chromaSize; i += 16) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chromaPlane + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m.scratchChroma.data() + i),
                       _mm_subs_epu8(_mm_adds_epu8(in, up), down));
    }
#endif
    for (; i < chromaSize; i += 2) {
      m.scratchChroma[i] = color::clampByte(chromaPlane[i] + du);
      m.scratchChroma[i + 1] = color::clampByte(chromaPlane[i + 1] + dv);
    }
    chromaPlane = m.scratchChroma.data();
  }

  const float focus = effectAmount(view.focusBlur, 0.0f, 1.0f);
  if (focus > 0.001f) {
    const int radius = std::max(1, static_cast<int>(std::lround(6.0f * focus)));
    crossBlur(lumaPlane, static_cast<uint32_t>(w), luma, pitch, w, h, 1, radius, focus, m.sums);
    if (!neutralChroma) {
      crossBlur(chromaPlane, static_cast<uint32_t>(w), chroma, pitch, w / 2, h / 2, 2, radius,
                focus, m.sums);
    }
  } else {
    copyPlane(lumaPlane, static_cast<uint32_t>(w), luma, pitch, static_cast<size_t>(w), h);
    if (!neutralChroma)
      copyPlane(chromaPlane, static_cast<uint32_t>(w), chroma, pitch, static_cast<size_t>(w),
                h / 2);
  }
  if (neutralChroma) fillChroma(128, 128, chroma, pitch, w / 2, h / 2);

  // Overlays after the blur, so that they stay sharp: a white spot while the designator fires,
  // a green cross while the pointer emits.
  const int cx = w / 2, cy = h / 2;
  const auto set = [&](int x, int y, uint8_t yv, uint8_t u, uint8_t v) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    luma[static_cast<size_t>(y) * pitch + x] = yv;
    uint8_t* pair = chroma + static_cast<size_t>(y / 2) * pitch + 2 * (x / 2);
    pair[0] = u;
    pair[1] = v;
  };
  if (view.designatorFiring != 0) {
    const int radius = std::max(3, h / 120);
    for (int y = -radius; y <= radius; ++y) {
      for (int x = -radius; x <= radius; ++x) {
        if (x * x + y * y <= radius * radius) set(cx + x, cy + y, 255, 128, 128);
      }
    }
  }
  if (view.pointerEmitting != 0) {
    const color::Yuv green = color::rgbToYuv(0, 255, 0);
    const int arm = std::max(8, h / 40) / 2;
    for (int k = -arm; k <= arm; ++k) {
      for (int t = 0; t < 2; ++t) {
        set(cx + k, cy + t - 1, green.y, green.u, green.v);
        set(cx + t - 1, cy + k, green.y, green.u, green.v);
      }
    }
  }
  return picture;
}

}  // namespace vision
