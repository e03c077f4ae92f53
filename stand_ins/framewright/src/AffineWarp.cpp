#include "AffineWarp.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core/saturate.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vision {
namespace detail {

namespace {

constexpr int kMapBits = 10;  // fixed point of the inverse map
constexpr int kMapScale = 1 << kMapBits;
constexpr int kFracBits = 5;  // sample positions in 1/32 pixel
constexpr int kFrac = 1 << kFracBits;
constexpr int kRoundDelta = kMapScale / kFrac / 2;  // rounds the map to the nearest 1/32
constexpr int kWeightBits = 2 * kFracBits;          // the four weights sum to 1 << 10
constexpr int kWeightRound = 1 << (kWeightBits - 1);
// Source rows per destination column (and columns per row) above which the warp goes to OpenCV.
constexpr double kMaxRunSlope = 1.0 / 8;

inline int toShort(int v) {
  return std::clamp(v, -32768, 32767);
}

// One destination pixel of `channels` samples, at source position (X, Y) in 1/32 pixel.
inline void warpPixel(const PlaneView& src, uint8_t* d, int X, int Y, int channels,
                      bool transparent, const uint8_t* border) {
  // Whole positions are kept in 16 bits, as the map that holds them.
  const int sx = toShort(X >> kFracBits);
  const int sy = toShort(Y >> kFracBits);
  const int fx = X & (kFrac - 1);
  const int fy = Y & (kFrac - 1);
  const int w00 = (kFrac - fx) * (kFrac - fy);
  const int w01 = fx * (kFrac - fy);
  const int w10 = (kFrac - fx) * fy;
  const int w11 = fx * fy;
  const int width = src.width;
  const int height = src.height;
  if (static_cast<unsigned>(sx) < static_cast<unsigned>(std::max(width - 1, 0)) &&
      static_cast<unsigned>(sy) < static_cast<unsigned>(std::max(height - 1, 0))) {
    const uint8_t* s0 =
        src.data + static_cast<size_t>(sy) * src.step + static_cast<size_t>(sx) * channels;
    const uint8_t* s1 = s0 + src.step;
    for (int k = 0; k < channels; ++k) {
      d[k] = static_cast<uint8_t>((s0[k] * w00 + s0[k + channels] * w01 + s1[k] * w10 +
                                   s1[k + channels] * w11 + kWeightRound) >>
                                  kWeightBits);
    }
    return;
  }
  // Partly covered pixels keep their value too when the uncovered area is kept.
  if (transparent) return;
  if (sx >= width || sx + 1 < 0 || sy >= height || sy + 1 < 0) {
    for (int k = 0; k < channels; ++k) d[k] = border[k];
    return;
  }
  const bool x0 = sx >= 0 && sx < width;
  const bool x1 = sx + 1 >= 0 && sx + 1 < width;
  const bool y0 = sy >= 0 && sy < height;
  const bool y1 = sy + 1 >= 0 && sy + 1 < height;
  const auto at = [&](bool inside, int x, int y, int k) -> int {
    return inside
               ? src.data[static_cast<size_t>(y) * src.step + static_cast<size_t>(x) * channels + k]
               : border[k];
  };
  for (int k = 0; k < channels; ++k) {
    const int v = at(x0 && y0, sx, sy, k) * w00 + at(x1 && y0, sx + 1, sy, k) * w01 +
                  at(x0 && y1, sx, sy + 1, k) * w10 + at(x1 && y1, sx + 1, sy + 1, k) * w11;
    d[k] = static_cast<uint8_t>((v + kWeightRound) >> kWeightBits);
  }
}

#if defined(__SSE2__)
constexpr int kRun = 8;  // destination pixels per vector step

// The weighted sums (before rounding) of eight destination pixels whose upper source row is
// `r0` and lower `r1`, the left neighbours consecutive from there: two vectors of four pixels
// for one channel, four vectors of four samples for two. `top` and `bottom` hold each pixel's
// (left, right) weight pair of the upper and lower row, pixels 0-3 then 4-7.
inline void rowPairSums(const uint8_t* r0, const uint8_t* r1, int channels, const __m128i top[2],
                        const __m128i bottom[2], __m128i out[4]) {
  const __m128i zero = _mm_setzero_si128();
  const auto four = [](__m128i up, __m128i down, __m128i wUp, __m128i wDown) {
    return _mm_add_epi32(_mm_madd_epi16(up, wUp), _mm_madd_epi16(down, wDown));
  };
  if (channels == 1) {
    const __m128i up = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + 1)));
    const __m128i down =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1)),
                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + 1)));
    out[0] = four(_mm_unpacklo_epi8(up, zero), _mm_unpacklo_epi8(down, zero), top[0], bottom[0]);
    out[1] = four(_mm_unpackhi_epi8(up, zero), _mm_unpackhi_epi8(down, zero), top[1], bottom[1]);
    return;
  }
  // Two channels: each pixel's pair of weights serves both of its samples.
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
  const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2));
  const __m128i up0 = _mm_unpacklo_epi8(a, b);
  const __m128i up1 = _mm_unpackhi_epi8(a, b);
  const __m128i down0 = _mm_unpacklo_epi8(c, e);
  const __m128i down1 = _mm_unpackhi_epi8(c, e);
  out[0] = four(_mm_unpacklo_epi8(up0, zero), _mm_unpacklo_epi8(down0, zero),
                _mm_unpacklo_epi32(top[0], top[0]), _mm_unpacklo_epi32(bottom[0], bottom[0]));
  out[1] = four(_mm_unpackhi_epi8(up0, zero), _mm_unpackhi_epi8(down0, zero),
                _mm_unpackhi_epi32(top[0], top[0]), _mm_unpackhi_epi32(bottom[0], bottom[0]));
  out[2] = four(_mm_unpacklo_epi8(up1, zero), _mm_unpacklo_epi8(down1, zero),
                _mm_unpacklo_epi32(top[1], top[1]), _mm_unpacklo_epi32(bottom[1], bottom[1]));
  out[3] = four(_mm_unpackhi_epi8(up1, zero), _mm_unpackhi_epi8(down1, zero),
                _mm_unpackhi_epi32(top[1], top[1]), _mm_unpackhi_epi32(bottom[1], bottom[1]));
}

// Eight destination pixels whose sources are the consecutive pixels from column sx0, with
// per-pixel fractions fx, fy (16-bit lanes). Pixels whose `next` lane (32-bit, pixels 0-3 and
// 4-7) is set read rows base + 1 and base + 2, the others rows base and base + 1: a slightly
// turned picture changes source rows inside a run.
inline void blendRun(const PlaneView& src, uint8_t* d, int sx0, int base, __m128i fx, __m128i fy,
                     int channels, bool crossing, const __m128i next[2]) {
  const __m128i full = _mm_set1_epi16(kFrac);
  const __m128i ifx = _mm_sub_epi16(full, fx);
  const __m128i ify = _mm_sub_epi16(full, fy);
  const __m128i w00 = _mm_mullo_epi16(ifx, ify);
  const __m128i w01 = _mm_mullo_epi16(fx, ify);
  const __m128i w10 = _mm_mullo_epi16(ifx, fy);
  const __m128i w11 = _mm_mullo_epi16(fx, fy);
  const __m128i top[2] = {_mm_unpacklo_epi16(w00, w01), _mm_unpackhi_epi16(w00, w01)};
  const __m128i bottom[2] = {_mm_unpacklo_epi16(w10, w11), _mm_unpackhi_epi16(w10, w11)};
  const uint8_t* r0 =
      src.data + static_cast<size_t>(base) * src.step + static_cast<size_t>(sx0) * channels;
  const uint8_t* r1 = r0 + src.step;
  __m128i sum[4];
  rowPairSums(r0, r1, channels, top, bottom, sum);
  const int vectors = channels == 1 ? 2 : 4;
  if (crossing) {
    __m128i lower[4];
    rowPairSums(r1, r1 + src.step, channels, top, bottom, lower);
    for (int i = 0; i < vectors; ++i) {
      // One channel: a mask lane per pixel; two: each pixel's lane serves two samples.
      const __m128i mask = channels == 1  ? next[i]
                           : (i % 2 == 0) ? _mm_unpacklo_epi32(next[i / 2], next[i / 2])
                                          : _mm_unpackhi_epi32(next[i / 2], next[i / 2]);
      sum[i] = _mm_or_si128(_mm_and_si128(mask, lower[i]), _mm_andnot_si128(mask, sum[i]));
    }
  }
  const __m128i round = _mm_set1_epi32(kWeightRound);
  for (int i = 0; i < vectors; ++i) {
    sum[i] = _mm_srai_epi32(_mm_add_epi32(sum[i], round), kWeightBits);
  }
  if (channels == 1) {
    const __m128i packed = _mm_packs_epi32(sum[0], sum[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(packed, packed));
    return;
  }
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(d),
      _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]), _mm_packs_epi32(sum[2], sum[3])));
}
#endif

}  // namespace

void warpAffineBilinear(const PlaneView& src, const PlaneView& dst, int channels, const double m[6],
                        bool transparent, const uint8_t border[2]) {
  const int width = dst.width;
  const int height = dst.height;
  if (width < 1 || height < 1 || (channels != 1 && channels != 2)) return;
  // The inverse transform, in the order of operations OpenCV's warpAffine uses.
  double M[6] = {m[0], m[1], m[2], m[3], m[4], m[5]};
  {
    double det = M[0] * M[4] - M[1] * M[3];
    det = det != 0 ? 1. / det : 0;
    const double a11 = M[4] * det;
    const double a22 = M[0] * det;
    M[0] = a11;
    M[1] *= -det;
    M[3] *= -det;
    M[4] = a22;
    const double b1 = -M[0] * M[2] - M[1] * M[5];
    const double b2 = -M[3] * M[2] - M[4] * M[5];
    M[2] = b1;
    M[5] = b2;
  }
  // Beyond about seven degrees, runs of eight pixels would span more than two source rows:
  // OpenCV's own warp (the same numbers) is then faster than the per-pixel path.
  if (std::fabs(M[3]) > kMaxRunSlope || std::fabs(M[1]) > kMaxRunSlope) {
    const int type = channels == 1 ? CV_8UC1 : CV_8UC2;
    const cv::Mat in(src.height, src.width, type, src.data, src.step);
    cv::Mat out(height, width, type, dst.data, dst.step);
    const cv::Matx23d inverse(M[0], M[1], M[2], M[3], M[4], M[5]);
    cv::warpAffine(in, out, inverse, out.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   transparent ? cv::BORDER_TRANSPARENT : cv::BORDER_CONSTANT,
                   cv::Scalar(border[0], border[1]));
    return;
  }
  // Per-column steps of the map, reused from call to call by the calling thread.
  thread_local std::vector<int> columnX;
  thread_local std::vector<int> columnY;
  columnX.resize(static_cast<size_t>(width));
  columnY.resize(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    columnX[static_cast<size_t>(x)] = cv::saturate_cast<int>(M[0] * x * kMapScale);
    columnY[static_cast<size_t>(x)] = cv::saturate_cast<int>(M[3] * x * kMapScale);
  }
  const int* cx = columnX.data();
  const int* cy = columnY.data();
  constexpr int kShift = kMapBits - kFracBits;
  for (int y = 0; y < height; ++y) {
    const int X0 = cv::saturate_cast<int>((M[1] * y + M[2]) * kMapScale) + kRoundDelta;
    const int Y0 = cv::saturate_cast<int>((M[4] * y + M[5]) * kMapScale) + kRoundDelta;
    uint8_t* d = dst.data + static_cast<size_t>(y) * dst.step;
    int x = 0;
#if defined(__SSE2__)
    const __m128i x0v = _mm_set1_epi32(X0);
    const __m128i y0v = _mm_set1_epi32(Y0);
    const __m128i fracMask = _mm_set1_epi32(kFrac - 1);
    const __m128i iota = _mm_setr_epi32(0, 1, 2, 3);
    for (; x + kRun <= width; x += kRun) {
      const __m128i X_lo = _mm_srai_epi32(
          _mm_add_epi32(x0v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cx + x))), kShift);
      const __m128i X_hi = _mm_srai_epi32(
          _mm_add_epi32(x0v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cx + x + 4))),
          kShift);
      const __m128i Y_lo = _mm_srai_epi32(
          _mm_add_epi32(y0v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cy + x))), kShift);
      const __m128i Y_hi = _mm_srai_epi32(
          _mm_add_epi32(y0v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cy + x + 4))),
          kShift);
      const __m128i sx_lo = _mm_srai_epi32(X_lo, kFracBits);
      const __m128i sx_hi = _mm_srai_epi32(X_hi, kFracBits);
      const __m128i sy_lo = _mm_srai_epi32(Y_lo, kFracBits);
      const __m128i sy_hi = _mm_srai_epi32(Y_hi, kFracBits);
      const int sx0 = _mm_cvtsi128_si32(sx_lo);
      const int syFirst = _mm_cvtsi128_si32(sy_lo);
      const int syLast = _mm_cvtsi128_si32(_mm_shuffle_epi32(sy_hi, 3));
      const int base = std::min(syFirst, syLast);
      // A run: consecutive source columns, all four neighbours inside, and at most two pairs of
      // source rows (the source row is monotonic along a destination row).
      bool run = sx0 >= 0 && sx0 + kRun - 1 < src.width - 1 && base >= 0 &&
                 std::max(syFirst, syLast) < src.height - 1 && std::abs(syLast - syFirst) <= 1;
      __m128i next[2];
      if (run) {
        const __m128i sxv = _mm_set1_epi32(sx0);
        const __m128i baseV = _mm_set1_epi32(base);
        const __m128i columns = _mm_and_si128(
            _mm_cmpeq_epi32(sx_lo, _mm_add_epi32(sxv, iota)),
            _mm_cmpeq_epi32(sx_hi, _mm_add_epi32(sxv, _mm_add_epi32(iota, _mm_set1_epi32(4)))));
        run = _mm_movemask_epi8(columns) == 0xFFFF;
        next[0] = _mm_xor_si128(_mm_cmpeq_epi32(sy_lo, baseV), _mm_set1_epi32(-1));
        next[1] = _mm_xor_si128(_mm_cmpeq_epi32(sy_hi, baseV), _mm_set1_epi32(-1));
      }
      if (run) {
        const __m128i fx =
            _mm_packs_epi32(_mm_and_si128(X_lo, fracMask), _mm_and_si128(X_hi, fracMask));
        const __m128i fy =
            _mm_packs_epi32(_mm_and_si128(Y_lo, fracMask), _mm_and_si128(Y_hi, fracMask));
        blendRun(src, d + static_cast<size_t>(x) * channels, sx0, base, fx, fy, channels,
                 syFirst != syLast, next);
        continue;
      }
      for (int i = x; i < x + kRun; ++i) {
        warpPixel(src, d + static_cast<size_t>(i) * channels, (X0 + cx[i]) >> kShift,
                  (Y0 + cy[i]) >> kShift, channels, transparent, border);
      }
    }
#endif
    for (; x < width; ++x) {
      warpPixel(src, d + static_cast<size_t>(x) * channels, (X0 + cx[x]) >> kShift,
                (Y0 + cy[x]) >> kShift, channels, transparent, border);
    }
  }
}

}  // namespace detail
}  // namespace vision
