// The chroma half of color::yuvToBgr with OpenCV's SIMD types, shared by the row converters.
#pragma once

#include <opencv2/core/hal/intrin.hpp>

namespace vision {
namespace color {

#if CV_SIMD128
// The red, green and blue chroma terms of 8 (u, v) pairs widened to 16 bits, each rounded and
// shifted as yuvToBgr does: ((y << 16) + t) >> 16 equals y + (t >> 16) for a term t, so a pixel
// is then one saturated 16-bit addition per channel.
inline void chromaTerms(const cv::v_uint16x8& u16, const cv::v_uint16x8& v16, cv::v_int16x8& dr,
                        cv::v_int16x8& dg, cv::v_int16x8& db) {
  const cv::v_int32x4 kR = cv::v_setall_s32(91881), kGu = cv::v_setall_s32(-22554),
                      kGv = cv::v_setall_s32(-46802), kB = cv::v_setall_s32(116130),
                      kHalf = cv::v_setall_s32(32768), k128 = cv::v_setall_s32(128);
  cv::v_uint32x4 ua, ub, va, vb;
  cv::v_expand(u16, ua, ub);
  cv::v_expand(v16, va, vb);
  const cv::v_int32x4 d0 = cv::v_reinterpret_as_s32(ua) - k128;
  const cv::v_int32x4 d1 = cv::v_reinterpret_as_s32(ub) - k128;
  const cv::v_int32x4 e0 = cv::v_reinterpret_as_s32(va) - k128;
  const cv::v_int32x4 e1 = cv::v_reinterpret_as_s32(vb) - k128;
  dr = cv::v_pack((kR * e0 + kHalf) >> 16, (kR * e1 + kHalf) >> 16);
  dg = cv::v_pack((kGu * d0 + kGv * e0 + kHalf) >> 16, (kGu * d1 + kGv * e1 + kHalf) >> 16);
  db = cv::v_pack((kB * d0 + kHalf) >> 16, (kB * d1 + kHalf) >> 16);
}
#endif

}  // namespace color
}  // namespace vision
