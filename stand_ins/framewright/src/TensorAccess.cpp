#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "ColorConvert.hpp"
#include "ColorConvertSimd.hpp"
#include "PictureAccess.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/TensorAccess.hpp"

namespace vision {

namespace cuda_access {
cv::cuda::GpuMat y(const VisionPicture& picture) {
  return cv::cuda::GpuMat(static_cast<int>(picture.height()), static_cast<int>(picture.width()),
                          CV_8UC1, const_cast<uint8_t*>(picture.lumaData()), picture.pitch());
}
cv::cuda::GpuMat uv(const VisionPicture& picture) {
  return cv::cuda::GpuMat(static_cast<int>(picture.height() / 2),
                          static_cast<int>(picture.width() / 2), CV_8UC2,
                          const_cast<uint8_t*>(picture.chromaData()), picture.pitch());
}
}  // namespace cuda_access

namespace host_access {
cv::Mat y(const VisionPicture& picture) {
  return cv::Mat(static_cast<int>(picture.height()), static_cast<int>(picture.width()), CV_8UC1,
                 const_cast<uint8_t*>(picture.lumaData()), picture.pitch());
}
cv::Mat uv(const VisionPicture& picture) {
  return cv::Mat(static_cast<int>(picture.height() / 2), static_cast<int>(picture.width() / 2),
                 CV_8UC2, const_cast<uint8_t*>(picture.chromaData()), picture.pitch());
}
}  // namespace host_access

namespace tensor_access {

namespace {

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};  // R, G, B
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
constexpr int64_t kMaxElements = int64_t{1} << 30;

void setOk(bool* ok, bool value) {
  if (ok != nullptr) *ok = value;
}

// Value of channel `rgbIndex` (0 R, 1 G, 2 B) of an 8-bit sample under a preset.
float normalise(float v, int rgbIndex, int32_t preset) {
  switch (preset) {
    case kUnit:
      return v / 255.0f;
    case kImageNet:
      return (v / 255.0f - kMean[rgbIndex]) / kStd[rgbIndex];
    default:
      return v;
  }
}

bool validOrderAndPreset(int32_t order, int32_t preset) {
  return (order == kRGB || order == kBGR) && preset >= kUnit && preset <= kImageNet;
}

// Planar float storage for n x 3 x h x w values.
TensorBatch allocate(int32_t n, int32_t h, int32_t w) {
  TensorBatch batch;
  const int64_t count = int64_t{n} * 3 * h * w;
  if (n <= 0 || h <= 0 || w <= 0 || count > kMaxElements) return batch;
  auto storage =
      std::shared_ptr<float>(new float[static_cast<size_t>(count)], std::default_delete<float[]>());
  batch.data = storage.get();
  batch.storage = storage;
  batch.bytes = static_cast<uint64_t>(count) * sizeof(float);
  batch.n = n;
  batch.c = 3;
  batch.h = h;
  batch.w = w;
  return batch;
}

// The element conversion of float tensors: the value itself.
struct AsFloat {
  float operator()(float v) const { return v; }
};

// The leading columns of one BGR row as float planes, 16 at a time with OpenCV's SIMD types:
// the same IEEE operations as normalise, so the same values as its table. Returns the number of
// columns written; the caller writes the rest.
int floatRow(const uint8_t* px, int cols, int32_t preset, float* r, float* g, float* b) {
  int x = 0;
#if CV_SIMD128
  const cv::v_float32x4 k255 = cv::v_setall_f32(255.0f);
  cv::v_float32x4 mean[3], deviation[3];
  for (int c = 0; c < 3; ++c) {
    mean[c] = cv::v_setall_f32(kMean[c]);
    deviation[c] = cv::v_setall_f32(kStd[c]);
  }
  // 16 samples of one channel (rgbIndex 0 R, 1 G, 2 B) into `out`.
  auto store = [&](const cv::v_uint8x16& v, int rgbIndex, float* out) {
    cv::v_uint16x8 h[2];
    cv::v_expand(v, h[0], h[1]);
    for (int k = 0; k < 2; ++k) {
      cv::v_uint32x4 w[2];
      cv::v_expand(h[k], w[0], w[1]);
      for (int j = 0; j < 2; ++j) {
        cv::v_float32x4 f = cv::v_cvt_f32(cv::v_reinterpret_as_s32(w[j]));
        if (preset == kUnit) {
          f = f / k255;
        } else if (preset == kImageNet) {
          f = (f / k255 - mean[rgbIndex]) / deviation[rgbIndex];
        }
        cv::v_store(out + 8 * k + 4 * j, f);
      }
    }
  };
  for (; x + 16 <= cols; x += 16) {
    cv::v_uint8x16 vb, vg, vr;
    cv::v_load_deinterleave(px + 3 * x, vb, vg, vr);
    store(vb, 2, b + x);
    store(vg, 1, g + x);
    store(vr, 0, r + x);
  }
#else
  (void)px, (void)cols, (void)preset, (void)r, (void)g, (void)b;
#endif
  return x;
}

// Writes an 8-bit BGR image of rows x cols as three planes in the requested order and preset,
// each value passed through `convert` into the element type T. `rowOf(y, scratch)` gives row y
// as packed BGR, either its own storage or written into `scratch` (3 * cols bytes). A sample
// has 256 possible values, so each plane's values are computed once into a table and the
// pixels only look them up (the same numbers, without a division and a conversion per sample).
// Large images are written by OpenCV's workers, one band of rows each.
template <typename T, typename Convert, typename RowOf>
void writePlanesFrom(int rows, int cols, RowOf rowOf, int32_t order, int32_t preset, T* out,
                     Convert convert) {
  const size_t plane = static_cast<size_t>(rows) * cols;
  T* red = out + (order == kRGB ? 0 : 2 * plane);
  T* green = out + plane;
  T* blue = out + (order == kRGB ? 2 * plane : 0);
  T redOf[256], greenOf[256], blueOf[256];
  for (int v = 0; v < 256; ++v) {
    redOf[v] = convert(normalise(static_cast<float>(v), 0, preset));
    greenOf[v] = convert(normalise(static_cast<float>(v), 1, preset));
    blueOf[v] = convert(normalise(static_cast<float>(v), 2, preset));
  }
  auto body = [&](const cv::Range& range) {
    std::vector<uint8_t> scratch;
    for (int y = range.start; y < range.end; ++y) {
      const uint8_t* px = rowOf(y, scratch);
      const size_t row = static_cast<size_t>(y) * cols;
      T* r = red + row;
      T* g = green + row;
      T* b = blue + row;
      int x = 0;
      if constexpr (std::is_same<Convert, AsFloat>::value) x = floatRow(px, cols, preset, r, g, b);
      for (; x < cols; ++x) {
        b[x] = blueOf[px[3 * x]];
        g[x] = greenOf[px[3 * x + 1]];
        r[x] = redOf[px[3 * x + 2]];
      }
    }
  };
  if (plane < (size_t{1} << 15)) {
    body(cv::Range(0, rows));
  } else {
    PictureAccess::openCvWorkersForSanitizers();
    cv::parallel_for_(cv::Range(0, rows), body, std::max(1, rows / 16));
  }
}

template <typename T, typename Convert>
void writePlanesAs(const cv::Mat& bgr, int32_t order, int32_t preset, T* out, Convert convert) {
  writePlanesFrom(
      bgr.rows, bgr.cols, [&bgr](int y, std::vector<uint8_t>&) { return bgr.ptr<uint8_t>(y); },
      order, preset, out, convert);
}

void writePlanes(const cv::Mat& bgr, int32_t order, int32_t preset, float* out) {
  writePlanesAs(bgr, order, preset, out, AsFloat());
}

// The picture region `rect` as BGR with the parts outside filled by `pad` (B, G, R), written
// into `out` (its memory is reused when it already has that size); false when the region is
// too large.
bool paddedRegion(const VisionPicture& picture, const Rect& rect, cv::Scalar pad, cv::Mat& out) {
  const int64_t w = std::max<int64_t>(rect.width, 1);
  const int64_t h = std::max<int64_t>(rect.height, 1);
  if (w > 16384 || h > 16384) return false;
  out.create(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
  const int64_t x0 = std::max<int64_t>(rect.x, 0);
  const int64_t y0 = std::max<int64_t>(rect.y, 0);
  const int64_t x1 = std::min<int64_t>(rect.x + w, picture.width());
  const int64_t y1 = std::min<int64_t>(rect.y + h, picture.height());
  const bool inside = x1 > x0 && y1 > y0;
  if (!inside || x1 - x0 != w || y1 - y0 != h) out.setTo(pad);
  if (inside) {
    PictureAccess::toBgr(picture, x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0),
                         out(cv::Rect(static_cast<int>(x0 - rect.x), static_cast<int>(y0 - rect.y),
                                      static_cast<int>(x1 - x0), static_cast<int>(y1 - y0))));
  }
  return true;
}

// The region and its scaled copy of every frame, per calling thread (the algorithm workers):
// allocated afresh they were picture-sized blocks per frame (6 MB at 1080p), which stayed
// resident in the thread's malloc arena once freed. Used only within one call.
struct RegionScratch {
  cv::Mat region;
  cv::Mat resized;
  cv::Mat luma;  // the NV12 route: luma and chroma planes at the output size
  cv::Mat chroma;
};
RegionScratch& regionScratch() {
  thread_local RegionScratch scratch;
  return scratch;
}

uint16_t toHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = x & 0x7FFFFFu;
  if (((x >> 23) & 0xFF) == 0xFF)
    return static_cast<uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0));
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    const uint32_t shift = static_cast<uint32_t>(14 - exponent);
    uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1u) ++half;  // round half up
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++half;  // round half up; a carry into the exponent is correct
  return static_cast<uint16_t>(half);
}

}  // namespace

TensorBatch getAffineBatchFloat32(const std::shared_ptr<const VisionPicture>& picture,
                                  const std::vector<AffineCrop>& crops, int32_t width,
                                  int32_t height, int32_t colourOrder, int32_t preset, bool,
                                  bool* ok) {
  setOk(ok, false);
  if (!picture || picture->width() < 2 || picture->height() < 2 || crops.empty() ||
      !validOrderAndPreset(colourOrder, preset)) {
    return TensorBatch();
  }
  for (const AffineCrop& c : crops) {
    if (!std::isfinite(c.x0) || !std::isfinite(c.y0) || !std::isfinite(c.sx) ||
        !std::isfinite(c.sy)) {
      return TensorBatch();
    }
  }
  TensorBatch batch = allocate(static_cast<int32_t>(crops.size()), height, width);
  if (batch.data == nullptr) return TensorBatch();
  // Only the part of the picture the crops sample is converted (with the neighbours bilinear
  // sampling reads); where a crop leaves the picture the part ends at the picture's edge, so
  // the replicated border is the same as the whole picture's and the samples are unchanged.
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (const AffineCrop& c : crops) {
    for (const double x : {double(c.x0), double(c.x0) + double(width - 1) * c.sx}) {
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
    }
    for (const double y : {double(c.y0), double(c.y0) + double(height - 1) * c.sy}) {
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  const double w = picture->width();
  const double h = picture->height();
  const int left = static_cast<int>(std::clamp(std::floor(minX) - 1.0, 0.0, w - 1.0));
  const int right = static_cast<int>(std::clamp(std::ceil(maxX) + 2.0, left + 1.0, w));
  const int top = static_cast<int>(std::clamp(std::floor(minY) - 1.0, 0.0, h - 1.0));
  const int bottom = static_cast<int>(std::clamp(std::ceil(maxY) + 2.0, top + 1.0, h));
  cv::Mat bgr(bottom - top, right - left, CV_8UC3);
  PictureAccess::toBgr(*picture, left, top, bgr.cols, bgr.rows, bgr);
  const size_t imageSize = static_cast<size_t>(3) * height * width;
  for (size_t k = 0; k < crops.size(); ++k) {
    const AffineCrop& c = crops[k];
    cv::Mat m =
        (cv::Mat_<double>(2, 3) << c.sx, 0.0, double(c.x0) - left, 0.0, c.sy, double(c.y0) - top);
    cv::Mat sampled;
    cv::warpAffine(bgr, sampled, m, cv::Size(width, height),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    writePlanes(sampled, colourOrder, preset, batch.data + k * imageSize);
  }
  setOk(ok, true);
  return batch;
}

TensorBatch getCropFloat32Padded(const std::shared_ptr<const VisionPicture>& picture,
                                 const Rect& rect, int32_t outWidth, int32_t outHeight, float padB,
                                 float padG, float padR, int32_t colourOrder, int32_t preset, bool,
                                 bool* ok) {
  setOk(ok, false);
  if (!picture || picture->width() == 0 || picture->height() == 0 ||
      !validOrderAndPreset(colourOrder, preset)) {
    return TensorBatch();
  }
  TensorBatch batch = allocate(1, outHeight, outWidth);
  if (batch.data == nullptr) return TensorBatch();
  auto padByte = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 255.0f) : 0.0f; };
  RegionScratch& scratch = regionScratch();
  if (!paddedRegion(*picture, rect, cv::Scalar(padByte(padB), padByte(padG), padByte(padR)),
                    scratch.region)) {
    return TensorBatch();
  }
  const cv::Mat* source = &scratch.region;
  if (scratch.region.cols != outWidth || scratch.region.rows != outHeight) {
    cv::resize(scratch.region, scratch.resized, cv::Size(outWidth, outHeight), 0, 0,
               cv::INTER_LINEAR);
    source = &scratch.resized;
  }
  writePlanes(*source, colourOrder, preset, batch.data);
  setOk(ok, true);
  return batch;
}

// One row of BGR from a luma row and a row of one chroma pair per pixel, as color::yuvToBgr
// computes each pixel, 16 pixels at a time with OpenCV's SIMD types: ((y << 16) + t) >> 16
// equals y + (t >> 16) for a chroma term t, and the saturating pack is the clamp to a byte.
void yuvRowToBgr(const uint8_t* yRow, const uint8_t* uvRow, int cols, uint8_t* bgr) {
  int c = 0;
#if CV_SIMD128
  for (; c + 16 <= cols; c += 16) {
    cv::v_uint8x16 u, v;
    cv::v_load_deinterleave(uvRow + 2 * c, u, v);
    cv::v_uint16x8 ua, ub, va, vb, ya, yb;
    cv::v_expand(u, ua, ub);
    cv::v_expand(v, va, vb);
    cv::v_expand(cv::v_load(yRow + c), ya, yb);
    const cv::v_int16x8 y0 = cv::v_reinterpret_as_s16(ya), y1 = cv::v_reinterpret_as_s16(yb);
    cv::v_int16x8 r0, g0, b0, r1, g1, b1;
    color::chromaTerms(ua, va, r0, g0, b0);
    color::chromaTerms(ub, vb, r1, g1, b1);
    cv::v_store_interleave(bgr + 3 * c, cv::v_pack_u(y0 + b0, y1 + b1),
                           cv::v_pack_u(y0 + g0, y1 + g1), cv::v_pack_u(y0 + r0, y1 + r1));
  }
#endif
  for (; c < cols; ++c) color::yuvToBgr(yRow[c], uvRow[2 * c], uvRow[2 * c + 1], bgr + 3 * c);
}

// The NV12 route of a region wholly inside the picture, on even coordinates and size: its luma
// and its chroma planes are each resized to side x side (the chroma pair of output pixel x sits
// where the whole picture's chroma samples put it: one chroma column covers two luma columns),
// and only then converted to BGR, one output row at a time. Converting the whole region first
// costs a conversion per picture pixel and a three-channel resize; this costs a conversion per
// tensor pixel and a one- and a two-channel resize. Bilinear resizing commutes with the
// conversion, which is affine, up to the byte rounding of each step and where a conversion
// clips; chroma is interpolated linearly rather than repeated per 2 x 2 block, so samples
// differ at colour edges.
bool nv12Route(const VisionPicture& picture, const Rect& rect) {
  return rect.x >= 0 && rect.y >= 0 && rect.width >= 2 && rect.height >= 2 &&
         ((rect.x | rect.y | rect.width | rect.height) & 1) == 0 &&
         int64_t{rect.x} + rect.width <= int64_t{picture.width()} &&
         int64_t{rect.y} + rect.height <= int64_t{picture.height()};
}

template <typename T, typename Convert>
void writeNv12Region(const VisionPicture& picture, const Rect& rect, int32_t side, int32_t order,
                     int32_t preset, T* out, Convert convert) {
  RegionScratch& scratch = regionScratch();
  const cv::Mat luma = host_access::y(picture)(cv::Rect(rect.x, rect.y, rect.width, rect.height));
  const cv::Mat chroma =
      host_access::uv(picture)(cv::Rect(rect.x / 2, rect.y / 2, rect.width / 2, rect.height / 2));
  cv::resize(luma, scratch.luma, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  cv::resize(chroma, scratch.chroma, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  const cv::Mat& y = scratch.luma;
  const cv::Mat& uv = scratch.chroma;
  writePlanesFrom(
      side, side,
      [&y, &uv, side](int row, std::vector<uint8_t>& bgr) {
        bgr.resize(static_cast<size_t>(3) * side);
        yuvRowToBgr(y.ptr<uint8_t>(row), uv.ptr<uint8_t>(row), side, bgr.data());
        return static_cast<const uint8_t*>(bgr.data());
      },
      order, preset, out, convert);
}

TensorBatch getBatchInto(const std::shared_ptr<const VisionPicture>& picture,
                         const std::vector<Rect>& rects, void* buffer, uint64_t byteSize,
                         int32_t elementType, int32_t side, int32_t colourOrder, int32_t preset,
                         CudaEventHandle, bool* ok) {
  setOk(ok, false);
  if (!picture || picture->width() == 0 || rects.empty() || buffer == nullptr || side <= 0 ||
      side > 8192 || elementType < kFloat32 || elementType > kInt8 ||
      !validOrderAndPreset(colourOrder, preset)) {
    return TensorBatch();
  }
  const size_t elementSize = elementType == kFloat32 ? 4 : elementType == kFloat16 ? 2 : 1;
  const size_t perImage = static_cast<size_t>(3) * side * side;
  const uint64_t needed = static_cast<uint64_t>(perImage) * rects.size() * elementSize;
  if (needed > byteSize) return TensorBatch();
  RegionScratch& scratch = regionScratch();
  const auto toInt8 = [](float v) {
    return static_cast<uint8_t>(
        static_cast<int8_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 127.0f)));
  };
  for (size_t k = 0; k < rects.size(); ++k) {
    auto* base = static_cast<uint8_t*>(buffer) + k * perImage * elementSize;
    if (nv12Route(*picture, rects[k])) {
      if (elementType == kFloat32) {
        writeNv12Region(*picture, rects[k], side, colourOrder, preset,
                        reinterpret_cast<float*>(base), AsFloat());
      } else if (elementType == kFloat16) {
        writeNv12Region(*picture, rects[k], side, colourOrder, preset,
                        reinterpret_cast<uint16_t*>(base), toHalf);
      } else {
        writeNv12Region(*picture, rects[k], side, colourOrder, kUnit, base, toInt8);
      }
      continue;
    }
    // Regions that leave the picture (padded with black) or sit on odd coordinates: the
    // region converted whole, then resized.
    if (!paddedRegion(*picture, rects[k], cv::Scalar(0, 0, 0), scratch.region)) {
      return TensorBatch();
    }
    cv::resize(scratch.region, scratch.resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    const cv::Mat& resized = scratch.resized;
    if (elementType == kFloat32) {
      writePlanes(resized, colourOrder, preset, reinterpret_cast<float*>(base));
    } else if (elementType == kFloat16) {
      writePlanesAs(resized, colourOrder, preset, reinterpret_cast<uint16_t*>(base), toHalf);
    } else {
      writePlanesAs(resized, colourOrder, kUnit, base, toInt8);
    }
  }
  TensorBatch batch;
  batch.data = static_cast<float*>(buffer);
  batch.bytes = needed;
  batch.n = static_cast<int32_t>(rects.size());
  batch.c = 3;
  batch.h = side;
  batch.w = side;
  batch.isHalf = elementType == kFloat16 ? 1 : 0;
  batch.isInt8 = elementType == kInt8 ? 1 : 0;
  setOk(ok, true);
  return batch;
}

}  // namespace tensor_access
}  // namespace vision
