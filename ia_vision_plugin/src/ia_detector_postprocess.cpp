// Output tensors to boxes and masks: element conversions, layout recognition, the decodes,
// suppression, and the segmentation masks with their "SEG1|" texts.
#include "ia_vision_plugin/IaDetectorPostprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "IaDetectorCore.hpp"
#include "SwCrypto.h"
#include "algomanager/AlgoPluginSupport.hpp"

namespace ia_vision {

MaskU8::MaskU8(int32_t rows, int32_t cols, uint8_t fill)
    : width(std::max(cols, 0)),
      height(std::max(rows, 0)),
      data(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(cols, 0)), fill) {}

int32_t typeBits(nvinfer1::DataType type) {
  using nvinfer1::DataType;
  switch (type) {
    case DataType::kFLOAT:
      return 32;
    case DataType::kHALF:
      return 16;
    case DataType::kINT8:
      return 8;
    case DataType::kINT32:
      return 32;
    case DataType::kBOOL:
      return 8;
    case DataType::kUINT8:
      return 8;
    case DataType::kFP8:
      return 8;
    case DataType::kBF16:
      return 16;
    case DataType::kINT64:
      return 64;
    case DataType::kINT4:
      return 4;
  }
  return 0;
}

size_t typeSize(nvinfer1::DataType type) {
  return static_cast<size_t>((typeBits(type) + 7) / 8);
}

size_t tensorBytes(nvinfer1::DataType type, int64_t count) {
  if (count <= 0) return 0;
  return (static_cast<size_t>(count) * static_cast<size_t>(typeBits(type)) + 7) / 8;
}

float halfToFloat(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1Fu;
  uint32_t mantissa = bits & 0x3FFu;
  uint32_t out;
  if (exponent == 0) {
    if (mantissa == 0) {
      out = sign;
    } else {
      // Subnormal half: normalise into the single-precision exponent range.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3FFu;
      out = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 31) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else {
    out = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &out, sizeof value);
  return value;
}

float bf16ToFloat(uint16_t bits) {
  const uint32_t out = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &out, sizeof value);
  return value;
}

float fp8e4m3ToFloat(uint8_t bits) {
  const float sign = (bits & 0x80u) != 0 ? -1.0f : 1.0f;
  const int exponent = (bits >> 3) & 0x0F;
  const int mantissa = bits & 0x07;
  // E4M3 has no infinity; only S.1111.111 is NaN.
  if (exponent == 0x0F && mantissa == 0x07) return std::numeric_limits<float>::quiet_NaN();
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
  return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
}

bool convertToFloat(nvinfer1::DataType type, const void* src, int64_t count, float* dst) {
  using nvinfer1::DataType;
  if (count <= 0) return typeBits(type) != 0;
  const size_t n = static_cast<size_t>(count);
  switch (type) {
    case DataType::kFLOAT:
      std::memcpy(dst, src, n * sizeof(float));
      return true;
    case DataType::kHALF: {
      const auto* p = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = halfToFloat(p[i]);
      return true;
    }
    case DataType::kBF16: {
      const auto* p = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = bf16ToFloat(p[i]);
      return true;
    }
    case DataType::kFP8: {
      const auto* p = static_cast<const uint8_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = fp8e4m3ToFloat(p[i]);
      return true;
    }
    case DataType::kINT8: {
      const auto* p = static_cast<const int8_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(p[i]);
      return true;
    }
    case DataType::kINT32: {
      const auto* p = static_cast<const int32_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(p[i]);
      return true;
    }
    case DataType::kINT64: {
      const auto* p = static_cast<const int64_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(p[i]);
      return true;
    }
    case DataType::kBOOL:
    case DataType::kUINT8: {
      const auto* p = static_cast<const uint8_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(p[i]);
      return true;
    }
    case DataType::kINT4: {
      const auto* p = static_cast<const uint8_t*>(src);
      for (size_t i = 0; i < n; ++i) {
        const int nibble = (i % 2 == 0) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
        dst[i] = static_cast<float>(nibble >= 8 ? nibble - 16 : nibble);
      }
      return true;
    }
  }
  return false;
}

int64_t vol(const nvinfer1::Dims64& dims) {
  if (dims.nbDims < 1) return 1;
  int64_t v = 1;
  for (int i = 0; i < dims.nbDims; ++i) v *= dims.d[i];
  return v;
}

bool hasDynamic(const nvinfer1::Dims64& dims) {
  for (int i = 0; i < dims.nbDims; ++i) {
    if (dims.d[i] < 0) return true;
  }
  return false;
}

namespace {

// Candidate i, value c of a [C, N] (channel-major) or [N, C] (candidate-major) block.
struct CandidateView {
  const float* data;
  int64_t channels;
  int64_t count;
  bool channelMajor;
  float at(int64_t i, int64_t c) const {
    return channelMajor ? data[c * count + i] : data[i * channels + c];
  }
};

float logistic(float s) {
  return 1.0f / (1.0f + std::exp(-s));
}

bool inRange(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

// Scale of the box values: normalised, network-input pixels or region pixels already.
void coordinateScale(const CandidateView& v, uint32_t rw, uint32_t rh, int32_t side, float& sx,
                     float& sy) {
  const int64_t n = std::min<int64_t>(v.count, 64);
  float r = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    for (int c = 0; c < 4; ++c) r = std::max(r, std::fabs(v.at(i, c)));
  }
  if (r <= 1.5f) {
    sx = static_cast<float>(rw);
    sy = static_cast<float>(rh);
  } else if (r <= 1.5f * static_cast<float>(side) && side > 0) {
    sx = static_cast<float>(rw) / static_cast<float>(side);
    sy = static_cast<float>(rh) / static_cast<float>(side);
  } else {
    sx = 1.0f;
    sy = 1.0f;
  }
}

bool scoresNeedSquashing(const CandidateView& v, int64_t firstChannel, int64_t lastChannel) {
  const int64_t n = std::min<int64_t>(v.count, 64);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = firstChannel; c < lastChannel; ++c) {
      const float s = v.at(i, c);
      if (s < 0.0f || s > 1.0f) return true;
    }
  }
  return false;
}

void decodeGeneral(const CandidateView& v, uint32_t rw, uint32_t rh, int32_t side, float threshold,
                   std::vector<RawDet>& out) {
  float sx = 1.0f, sy = 1.0f;
  coordinateScale(v, rw, rh, side, sx, sy);
  const bool squash = scoresNeedSquashing(v, 4, v.channels);
  // Best class of every candidate; a channel-major tensor is walked a class row at a time, so
  // the reads stay contiguous. Strictly larger wins: the first of equal scores keeps the class.
  const auto n = static_cast<size_t>(v.count);
  std::vector<float> best(n, -1e9f);
  std::vector<int32_t> cls(n, -1);
  if (v.channelMajor) {
    for (int64_t c = 4; c < v.channels; ++c) {
      const float* row = v.data + c * v.count;
      const auto id = static_cast<int32_t>(c - 4);
      for (size_t i = 0; i < n; ++i) {
        if (row[i] > best[i]) {
          best[i] = row[i];
          cls[i] = id;
        }
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const float* values = v.data + static_cast<int64_t>(i) * v.channels;
      for (int64_t c = 4; c < v.channels; ++c) {
        if (values[c] > best[i]) {
          best[i] = values[c];
          cls[i] = static_cast<int32_t>(c - 4);
        }
      }
    }
  }
  for (int64_t i = 0; i < v.count; ++i) {
    const float cx = v.at(i, 0), cy = v.at(i, 1), w = v.at(i, 2), h = v.at(i, 3);
    if (!(w > 0.0f && h > 0.0f)) continue;
    const auto k = static_cast<size_t>(i);
    const float score = squash ? logistic(best[k]) : best[k];
    if (score < threshold) continue;
    out.push_back({(cx - w / 2) * sx, (cy - h / 2) * sy, (cx + w / 2) * sx, (cy + h / 2) * sy,
                   score, cls[k]});
  }
}

void decodeEndToEnd(const CandidateView& v, uint32_t rw, uint32_t rh, int32_t side, float threshold,
                    std::vector<RawDet>& out) {
  float sx = 1.0f, sy = 1.0f;
  coordinateScale(v, rw, rh, side, sx, sy);
  const bool squash = scoresNeedSquashing(v, 4, 5);
  for (int64_t i = 0; i < v.count; ++i) {
    float x1 = v.at(i, 0), y1 = v.at(i, 1), x2 = v.at(i, 2), y2 = v.at(i, 3);
    if (!(x2 > x1 && y2 > y1)) {
      if (!(x2 > 0.0f && y2 > 0.0f)) continue;
      const float cx = x1, cy = y1, w = x2, h = y2;
      x1 = cx - w / 2;
      y1 = cy - h / 2;
      x2 = cx + w / 2;
      y2 = cy + h / 2;
    }
    const float raw = v.at(i, 4);
    const float score = squash ? logistic(raw) : raw;
    if (score < threshold) continue;
    const auto cls = static_cast<int32_t>(std::round(v.at(i, 5)));
    out.push_back({x1 * sx, y1 * sy, x2 * sx, y2 * sy, score, cls});
  }
}

float cornerIou(const RawDet& a, const RawDet& b) {
  const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float inter = iw * ih;
  const float areaA = std::max(0.0f, a.x2 - a.x1) * std::max(0.0f, a.y2 - a.y1);
  const float areaB = std::max(0.0f, b.x2 - b.x1) * std::max(0.0f, b.y2 - b.y1);
  const float uni = areaA + areaB - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

float centreIou(const SegDet& a, const SegDet& b) {
  const float ox =
      std::min(a.cx + a.w / 2, b.cx + b.w / 2) - std::max(a.cx - a.w / 2, b.cx - b.w / 2);
  const float oy =
      std::min(a.cy + a.h / 2, b.cy + b.h / 2) - std::max(a.cy - a.h / 2, b.cy - b.h / 2);
  if (ox <= 0.0f || oy <= 0.0f) return 0.0f;
  const float inter = ox * oy;
  return inter / (a.w * a.h + b.w * b.h - inter + 1e-7f);
}

// Greedy class-wise suppression over indices sorted by score.
template <typename Item, typename Score, typename Class, typename Overlap>
std::vector<int32_t> suppress(const std::vector<Item>& items, float threshold, Score score,
                              Class cls, Overlap overlap) {
  std::vector<int32_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return score(items[a]) > score(items[b]); });
  std::vector<char> removed(items.size(), 0);
  std::vector<int32_t> kept;
  for (size_t i = 0; i < order.size(); ++i) {
    const int32_t k = order[i];
    if (removed[k]) continue;
    kept.push_back(k);
    for (size_t j = i + 1; j < order.size(); ++j) {
      const int32_t o = order[j];
      if (removed[o] || cls(items[o]) != cls(items[k])) continue;
      if (overlap(items[k], items[o]) > threshold) removed[o] = 1;
    }
  }
  return kept;
}

}  // namespace

bool decodeRawTensor_(const float* data, size_t count, const nvinfer1::Dims64& shape,
                      uint32_t regionWidth, uint32_t regionHeight, int32_t side,
                      float scoreThreshold, std::vector<RawDet>& out) {
  if (data == nullptr || shape.nbDims != 3 || shape.d[0] != 1) return false;
  const int64_t a = shape.d[1];
  const int64_t b = shape.d[2];
  if (a <= 0 || b <= 0 || static_cast<uint64_t>(a) * static_cast<uint64_t>(b) > count) {
    return false;
  }
  int64_t channels = 0;
  int64_t candidates = 0;
  bool channelMajor = true;
  bool six = false;
  if (a == 6) {
    channels = 6, candidates = b, channelMajor = true, six = true;
  } else if (b == 6) {
    channels = 6, candidates = a, channelMajor = false, six = true;
  } else if (a == 84 || a == 85) {
    channels = a, candidates = b, channelMajor = true;
  } else if (b == 84 || b == 85) {
    channels = b, candidates = a, channelMajor = false;
  } else if (!inRange(a, 5, 512)) {
    if (inRange(b, 5, 512)) {
      channels = b, candidates = a, channelMajor = false;
    } else {
      channels = std::min(a, b), candidates = std::max(a, b), channelMajor = b >= a;
    }
  } else if (b < a && inRange(b, 5, 512)) {
    channels = b, candidates = a, channelMajor = false;
  } else {
    channels = a, candidates = b, channelMajor = true;
  }
  const CandidateView view{data, channels, candidates, channelMajor};
  if (six) {
    const int64_t n = std::min<int64_t>(candidates, 64);
    int64_t integral = 0;
    for (int64_t i = 0; i < n; ++i) {
      const float v = view.at(i, 5);
      if (std::fabs(v - std::round(v)) <= 0.001f) ++integral;
    }
    out.clear();
    out.reserve(static_cast<size_t>(candidates));
    if (integral >= static_cast<int64_t>(0.8 * static_cast<double>(n))) {
      decodeEndToEnd(view, regionWidth, regionHeight, side, scoreThreshold, out);
    } else {
      decodeGeneral(view, regionWidth, regionHeight, side, scoreThreshold, out);
    }
    return true;
  }
  if (channels < 5 || candidates < 1) return false;
  out.clear();
  out.reserve(static_cast<size_t>(candidates));
  decodeGeneral(view, regionWidth, regionHeight, side, scoreThreshold, out);
  return true;
}

std::vector<int32_t> nms_indices(const std::vector<RawDet>& boxes, float iouThreshold) {
  return suppress(
      boxes, iouThreshold, [](const RawDet& d) { return d.score; },
      [](const RawDet& d) { return d.class_id; }, cornerIou);
}

std::vector<int32_t> seg_nms_indices(const std::vector<SegDet>& candidates, float iouThreshold) {
  if (candidates.size() == 1) return {0};
  return suppress(
      candidates, iouThreshold, [](const SegDet& d) { return d.score; },
      [](const SegDet& d) { return d.class_id; }, centreIou);
}

MaskU8 resizeNearestU8(const MaskU8& source, int32_t width, int32_t height) {
  if (source.empty() || width < 1 || height < 1) return MaskU8();
  if (width == source.width && height == source.height) return source;
  MaskU8 out(height, width, 0);
  std::vector<int32_t> columns(static_cast<size_t>(width));
  for (int32_t x = 0; x < width; ++x) {
    columns[static_cast<size_t>(x)] =
        static_cast<int32_t>(static_cast<int64_t>(x) * source.width / width);
  }
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in =
        source.ptr(static_cast<int32_t>(static_cast<int64_t>(y) * source.height / height));
    uint8_t* row = out.ptr(y);
    for (int32_t x = 0; x < width; ++x) row[x] = in[columns[static_cast<size_t>(x)]];
  }
  return out;
}

std::string maskText(const MaskU8& frameMask, int32_t downscale) {
  MaskU8 reduced;
  const MaskU8* mask = &frameMask;
  if (downscale >= 2) {
    const int32_t w = std::max(1, (frameMask.width + downscale - 1) / downscale);
    const int32_t h = std::max(1, (frameMask.height + downscale - 1) / downscale);
    reduced = resizeNearestU8(frameMask, w, h);
    mask = &reduced;
  }
  const size_t pixels = static_cast<size_t>(std::max(mask->width, 0)) *
                        static_cast<size_t>(std::max(mask->height, 0));
  std::string packed((pixels + 7) / 8, '\0');
  for (size_t k = 0; k < pixels && k < mask->data.size(); ++k) {
    if (mask->data[k] != 0) packed[k / 8] = static_cast<char>(packed[k / 8] | (1u << (k % 8)));
  }
  return "SEG1|" + std::to_string(mask->width) + "|" + std::to_string(mask->height) + "|" +
         SwCrypto::base64Encode(packed.data(), packed.size());
}

}  // namespace ia_vision

using ia_vision::MaskU8;
using ia_vision::SegDet;

void IAVisionDetectorCore::computeTileMasks_(const float* pred, int32_t channels, int32_t count,
                                             bool channelMajor, const float* proto, int32_t nm,
                                             int32_t mh, int32_t mw, int32_t outWidth,
                                             int32_t outHeight,
                                             const IAVisionDetector::ClassFilterFn& classFilter,
                                             std::map<int32_t, MaskU8>& masks,
                                             std::map<int32_t, float>& scores) {
  if (config == nullptr || count <= 0 || nm + 4 >= channels) return;
  const int32_t classes = channels - nm - 4;
  auto at = [&](int32_t i, int32_t c) {
    return channelMajor ? pred[static_cast<int64_t>(c) * count + i]
                        : pred[static_cast<int64_t>(i) * channels + c];
  };
  std::vector<SegDet> kept;
  for (int32_t i = 0; i < count; ++i) {
    float best = -1e9f;
    int32_t cls = -1;
    for (int32_t c = 0; c < classes; ++c) {
      const float s = at(i, 4 + c);
      if (s > best) {
        best = s;
        cls = c;
      }
    }
    if (best < config->conf_thresh) continue;
    if (classFilter && !classFilter(cls)) continue;
    SegDet det{at(i, 0), at(i, 1), at(i, 2), at(i, 3), cls, best, {}};
    det.coeffs.resize(static_cast<size_t>(nm));
    for (int32_t m = 0; m < nm; ++m) det.coeffs[static_cast<size_t>(m)] = at(i, 4 + classes + m);
    kept.push_back(std::move(det));
  }
  if (kept.empty()) return;
  const float side = static_cast<float>(config->side);
  const size_t plane = static_cast<size_t>(mh) * static_cast<size_t>(mw);
  std::map<int32_t, std::vector<float>> logits;
  for (const int32_t index : ia_vision::seg_nms_indices(kept, config->iou_thresh)) {
    const SegDet& d = kept[static_cast<size_t>(index)];
    const int32_t left =
        std::clamp(static_cast<int32_t>(std::floor((d.cx - d.w / 2) * mw / side)), 0, mw - 1);
    const int32_t top =
        std::clamp(static_cast<int32_t>(std::floor((d.cy - d.h / 2) * mh / side)), 0, mh - 1);
    const int32_t right =
        std::clamp(static_cast<int32_t>(std::ceil((d.cx + d.w / 2) * mw / side)), 0, mw);
    const int32_t bottom =
        std::clamp(static_cast<int32_t>(std::ceil((d.cy + d.h / 2) * mh / side)), 0, mh);
    if (left >= right || top >= bottom) continue;
    auto& planeLogits = logits[d.class_id];
    if (planeLogits.empty()) planeLogits.assign(plane, -1e9f);
    for (int32_t y = top; y < bottom; ++y) {
      for (int32_t x = left; x < right; ++x) {
        const size_t cell =
            static_cast<size_t>(y) * static_cast<size_t>(mw) + static_cast<size_t>(x);
        float logit = 0.0f;
        for (int32_t m = 0; m < nm; ++m)
          logit += d.coeffs[static_cast<size_t>(m)] * proto[m * plane + cell];
        planeLogits[cell] = std::max(planeLogits[cell], logit);
      }
    }
    const auto found = scores.find(d.class_id);
    if (found == scores.end()) {
      scores[d.class_id] = d.score;
    } else {
      found->second = std::max(found->second, d.score);
    }
  }
  for (const auto& [cls, planeLogits] : logits) {
    MaskU8 mask(mh, mw, 0);
    for (size_t k = 0; k < plane; ++k) mask.data[k] = planeLogits[k] > 0.0f ? 255 : 0;
    if (outWidth != mw || outHeight != mh)
      mask = ia_vision::resizeNearestU8(mask, outWidth, outHeight);
    masks[cls] = std::move(mask);
  }
}

bool IAVisionDetectorCore::buildSegResult_(const std::vector<vision::Rect>& regions,
                                           const std::vector<uint8_t>& active, uint32_t frameWidth,
                                           uint32_t frameHeight,
                                           const IAVisionDetector::ClassNameFn& classNameFn,
                                           const IAVisionDetector::ClassFilterFn& classFilter,
                                           DetectionResult& result) {
  if (config == nullptr || pred_output < 0 || proto_output < 0) return false;
  const nvinfer1::Dims64& pd = output_dims[static_cast<size_t>(pred_output)];
  const nvinfer1::Dims64& md = output_dims[static_cast<size_t>(proto_output)];
  if (pd.d[0] != config->batch) {
    if (shouldLogDebug_(kSegmentation)) {
      IA_DETECTOR_LOG("detect(): segment batch mismatch (engine=%d expected=%d)",
                      static_cast<int>(pd.d[0]), config->batch);
    }
    return false;
  }
  const auto nm = static_cast<int32_t>(md.d[1]);
  const auto mh = static_cast<int32_t>(md.d[2]);
  const auto mw = static_cast<int32_t>(md.d[3]);
  if (nm <= 0 || mh <= 0 || mw <= 0) {
    if (shouldLogDebug_(kSegmentation)) {
      IA_DETECTOR_LOG("detect(): invalid segment proto dims nm=%d mh=%d mw=%d", nm, mh, mw);
    }
    return false;
  }
  const auto p = static_cast<int32_t>(pd.d[1]);
  const auto q = static_cast<int32_t>(pd.d[2]);
  const bool channelMajor = p <= 512 && p < q;
  const int32_t channels = channelMajor ? p : q;
  const int32_t count = channelMajor ? q : p;
  const std::vector<float>& pred = output_host[static_cast<size_t>(pred_output)];
  const std::vector<float>& proto = output_host[static_cast<size_t>(proto_output)];
  const size_t predBlock = static_cast<size_t>(p) * static_cast<size_t>(q);
  const size_t protoBlock =
      static_cast<size_t>(nm) * static_cast<size_t>(mh) * static_cast<size_t>(mw);
  const auto fw = static_cast<int32_t>(frameWidth);
  const auto fh = static_cast<int32_t>(frameHeight);

  std::map<int32_t, MaskU8> frameMasks;
  std::map<int32_t, float> frameScores;
  for (int64_t b = 0; b < pd.d[0]; ++b) {
    const auto bi = static_cast<size_t>(b);
    if (bi >= regions.size() || bi >= active.size() || active[bi] == 0) continue;
    const vision::Rect& r = regions[bi];
    if (r.width <= 0 || r.height <= 0) continue;
    if ((bi + 1) * predBlock > pred.size() || (bi + 1) * protoBlock > proto.size()) continue;
    std::map<int32_t, MaskU8> masks;
    std::map<int32_t, float> scores;
    computeTileMasks_(pred.data() + bi * predBlock, channels, count, channelMajor,
                      proto.data() + bi * protoBlock, nm, mh, mw, r.width, r.height, classFilter,
                      masks, scores);
    for (const auto& [cls, mask] : masks) {
      if (mask.empty()) continue;
      auto it = frameMasks.find(cls);
      if (it == frameMasks.end()) it = frameMasks.emplace(cls, MaskU8(fh, fw, 0)).first;
      const int32_t x0 = std::max(r.x, 0), x1 = std::min(fw, r.x + r.width);
      const int32_t y0 = std::max(r.y, 0), y1 = std::min(fh, r.y + r.height);
      if (x0 < x1 && y0 < y1) {
        for (int32_t k = 0; k < y1 - y0 && k < mask.height; ++k) {
          const uint8_t* in = mask.ptr(k);
          uint8_t* out = it->second.ptr(y0 + k);
          for (int32_t j = 0; j < x1 - x0 && j < mask.width; ++j) out[x0 + j] |= in[j];
        }
      }
      const float s = scores.count(cls) != 0 ? scores[cls] : 0.0f;
      const auto found = frameScores.find(cls);
      if (found == frameScores.end()) {
        frameScores[cls] = s;
      } else {
        found->second = std::max(found->second, s);
      }
    }
  }
  for (const auto& [cls, mask] : frameMasks) {
    if (mask.empty()) continue;
    int32_t minX = mask.width, minY = mask.height, maxX = -1, maxY = -1;
    for (int32_t y = 0; y < mask.height; ++y) {
      const uint8_t* row = mask.ptr(y);
      for (int32_t x = 0; x < mask.width; ++x) {
        if (row[x] == 0) continue;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    }
    if (maxX < 0) continue;
    DetectionResult::Det det;
    det.x = minX;
    det.y = minY;
    det.w = maxX - minX + 1;
    det.h = maxY - minY + 1;
    det.class_id = cls;
    det.class_name = classNameFn ? classNameFn(cls) : iaFallbackClassName(cls);
    det.class_info = ia_vision::maskText(mask, config->mask_payload_downscale);
    det.tracker_id = -1;
    const auto found = frameScores.find(cls);
    det.score = found != frameScores.end() ? found->second : 1.0f;
    result.detections.push_back(std::move(det));
  }
  return true;
}
