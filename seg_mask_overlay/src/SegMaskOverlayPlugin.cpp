// SegMaskOverlayPlugin: blends the segmentation masks that detections carry in their class_info
// ("SEG1|<width>|<height>|<base64 bits>") into the NV12 output picture, in the colour of their
// class.
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "SegMaskBlend.hpp"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "algomanager/AlgoPluginSupport.hpp"
#include "render/RenderBase.hpp"

namespace seg_mask_cfg {
const char kSchema[] = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "SegMaskOverlayPlugin configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "alpha": {"type": "number", "default": 0.45, "minimum": 0.0, "maximum": 1.0},
    "min_score": {"type": "number", "default": 0.0, "minimum": 0.0, "maximum": 1.0},
    "max_overlay_dets": {"type": "integer", "default": 256, "minimum": 1, "maximum": 4096}
  }
})";
}  // namespace seg_mask_cfg

namespace {

struct Rgb {
  uint8_t r, g, b;
};
const Rgb kPalette[20] = {{255, 56, 56},  {255, 157, 151}, {255, 112, 31},  {255, 178, 29},
                          {207, 210, 49}, {72, 249, 10},   {146, 204, 23},  {61, 219, 134},
                          {26, 147, 52},  {0, 212, 187},   {44, 153, 168},  {0, 194, 255},
                          {52, 69, 147},  {100, 115, 255}, {0, 24, 236},    {132, 56, 255},
                          {82, 0, 133},   {203, 56, 255},  {255, 149, 200}, {255, 55, 199}};

// Largest mask side accepted from a payload, and the largest mask in cells relative to the
// picture: a detector's mask is never finer than a few times the picture.
constexpr int64_t kMaxMaskSide = 8192;
constexpr int64_t kMaxMaskCellsPerPixel = 4;

uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint8_t clampByte(float v) {
  const float t = std::trunc(v);
  if (!(t > 0.0f)) return 0;
  if (t >= 255.0f) return 255;
  return static_cast<uint8_t>(t);
}

// A decimal integer as the standard conversion reads it (leading white space, a sign, digits,
// trailing text ignored), without exceptions: false when there is no digit or the value leaves
// the 32-bit range.
bool parseMaskSide(const std::string& text, int64_t& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = v;
  return true;
}

// Standard base64; decoding stops at the first '=' and skips characters outside the alphabet.
std::vector<uint8_t> decodeBase64(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

class SegMaskOverlayPlugin : public RenderBase {
 public:
  using DetView = PixelDetection;

  ~SegMaskOverlayPlugin() override = default;

  const char* getName() const override { return "SegMaskOverlayPlugin"; }
  std::string getUuid() const override {
    if (uuid_.empty()) uuid_ = "segmask-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    return uuid_;
  }
  std::vector<std::string> input_types() const override { return {"detection.v1"}; }
  void enableDebug(bool enabled) override { debug_ = enabled; }
  bool init(const RenderInit& init) override {
    backend_ = init.backend;
    return true;
  }
  std::string getConfigList() override { return seg_mask_cfg::kSchema; }

  void setConfig(std::string json) override {
    SwJsonObject root;
    if (!loadConfigObject(json, root)) return;
    readFraction(root, "alpha", alpha_);
    readFraction(root, "min_score", minScore_);
    const auto limit = root.find("max_overlay_dets");
    if (limit != root.end()) {
      const SwJsonValue& v = limit->second;
      int64_t n = 1;
      if (v.isInteger()) {
        n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.intValue())));
      } else if (v.isDouble()) {
        n = jsonInt32(v);
      }
      maxOverlayDets_ = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n, 1), 4096));
    }
  }

  void render(RenderContext& ctx) override {
    if (backend_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(ctx.output.mutex);
      if (!ctx.output.source) return;
    }
    const uint64_t now = steadyNowNs();
    const RenderProducerTypeView& view = producerTypeView(ctx, "detection.v1");
    const size_t limit = static_cast<size_t>(std::max(1, maxOverlayDets_));
    std::vector<DetView> dets;
    uint64_t missing = 0;
    uint64_t usingLookback = 0;
    for (const std::string& key : view.producers) {
      if (dets.size() >= limit) break;
      if (key.empty()) continue;
      const auto entry = view.inputsByProducer.find(key);
      if (entry == view.inputsByProducer.end() || entry->second.empty()) {
        ++missing;
        continue;
      }
      const std::vector<const RenderInput*>& inputs = entry->second;
      if (std::any_of(inputs.begin(), inputs.end(),
                      [](const RenderInput* in) { return in != nullptr && in->fromLookback; })) {
        ++usingLookback;
      }
      std::vector<DetView> producerList;
      for (const RenderInput* input : inputs) {
        if (producerList.size() >= limit) break;
        if (input == nullptr) continue;
        readDetections(payloadObject(ctx, *input), limit, producerList);
      }
      if (producerList.empty()) {
        ++missing;
        continue;
      }
      for (DetView& d : producerList) {
        if (dets.size() >= limit) break;
        dets.push_back(std::move(d));
      }
    }

    if (dets.empty()) {
      ++skipStreak_;
      if (debug_ && (skipStreak_ == 1 || (skipLogEvery_ != 0 && skipStreak_ % skipLogEvery_ == 0) ||
                     now >= skipLogNextNs_)) {
        skipLogNextNs_ = now + logIntervalMs_ * 1000000ULL;
        std::cerr << "[SegMask][Fallback] frame=" << ctx.frameId << " decision=skip"
                  << " providers_missing=" << missing
                  << " providers_using_lookback=" << usingLookback << std::endl;
      }
      return;
    }
    skipStreak_ = 0;
    const std::shared_ptr<const vision::VisionPicture> picture = ctx.output.readablePicture();
    const int64_t W = picture->width();
    const int64_t H = picture->height();
    if (W < 1 || H < 1) return;

    // Each mask is mapped over its clipped box only and drawn at once: a picture-sized mask per
    // detection would hold gigabytes for a crowded frame.
    MappedNV12* mapped = nullptr;
    bool mappingTried = false;
    std::vector<uint8_t> boxMask;
    std::vector<int64_t> columnCell;
    std::vector<uint8_t> sourceRow;
    for (const DetView& d : dets) {
      if (d.score < minScore_) continue;
      int64_t mw = 0;
      int64_t mh = 0;
      std::vector<uint8_t> bits;
      if (!decodeMask(d.class_info, W, H, mw, mh, bits)) continue;
      // The box clipped to the picture, inclusive, in 64 bits (payload values are any 32-bit
      // numbers).
      const int64_t x0 = std::max<int64_t>(d.x, 0);
      const int64_t y0 = std::max<int64_t>(d.y, 0);
      const int64_t x1 = std::min<int64_t>(int64_t{d.x} + d.w - 1, W - 1);
      const int64_t y1 = std::min<int64_t>(int64_t{d.y} + d.h - 1, H - 1);
      if (x0 > x1 || y0 > y1) continue;
      if (!mappingTried) {
        mappingTried = true;
        mapped = acquireMappedTarget(ctx, backend_);
      }
      if (mapped == nullptr) return;
      const int64_t bw = x1 - x0 + 1;
      const int64_t bh = y1 - y0 + 1;
      boxMask.resize(static_cast<size_t>(bw * bh));
      // Nearest neighbour as cv::resize maps it: source cell = floor(x * mw / W).
      columnCell.resize(static_cast<size_t>(bw));
      for (int64_t i = 0; i < bw; ++i) columnCell[static_cast<size_t>(i)] = (x0 + i) * mw / W;
      // Each mask row is unpacked once into bytes and gathered into the first box row it covers;
      // the box rows below it that map to the same mask row are copies.
      sourceRow.resize(static_cast<size_t>(mw));
      int64_t unpackedRow = -1;
      for (int64_t j = 0; j < bh; ++j) {
        const int64_t rowCell = (y0 + j) * mh / H;
        uint8_t* out = boxMask.data() + j * bw;
        if (rowCell == unpackedRow) {  // same mask row as the box row above: copy it
          std::copy_n(out - bw, bw, out);
          continue;
        }
        {
          const int64_t rowStart = rowCell * mw;
          for (int64_t c = 0; c < mw; ++c) {
            const int64_t cell = rowStart + c;
            sourceRow[static_cast<size_t>(c)] =
                (bits[static_cast<size_t>(cell >> 3)] >> (cell & 7)) & 1 ? 255 : 0;
          }
          unpackedRow = rowCell;
        }
        for (int64_t i = 0; i < bw; ++i)
          out[i] = sourceRow[static_cast<size_t>(columnCell[static_cast<size_t>(i)])];
      }
      const Rgb& c = kPalette[std::abs(static_cast<int64_t>(d.class_id)) % 20];
      const uint8_t Y = clampByte(0.299f * c.r + 0.587f * c.g + 0.114f * c.b);
      const uint8_t U = clampByte(-0.169f * c.r - 0.331f * c.g + 0.5f * c.b + 128.0f);
      const uint8_t V = clampByte(0.5f * c.r - 0.419f * c.g - 0.081f * c.b + 128.0f);
      seg_mask_cuda::launch_segmask_overlay_nv12(
          mapped->y, mapped->yPitch, mapped->uv, mapped->uvPitch, static_cast<int32_t>(W),
          static_cast<int32_t>(H), boxMask.data(), static_cast<int32_t>(bw),
          static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
          static_cast<int32_t>(y1), Y, U, V, alpha_, mapped->stream);
    }
  }

 private:
  // "alpha" and "min_score": numbers and booleans, or a text's leading number; clamped to
  // [0, 1], with not-a-number giving 1.
  static void readFraction(const SwJsonObject& root, const char* key, float& into) {
    SwJsonValue value;
    if (!swcfg::getValue(root, key, value)) return;
    double v = 0.0;
    switch (value.type()) {
      case SwJsonValue::Integer:
        v = static_cast<double>(value.intValue());
        break;
      case SwJsonValue::Double:
        v = value.doubleValue();
        break;
      case SwJsonValue::Bool:
        v = value.boolValue() ? 1.0 : 0.0;
        break;
      case SwJsonValue::String: {
        const char* begin = value.stringValue().c_str();
        char* end = nullptr;
        v = std::strtod(begin, &end);
        if (end == begin) return;
        break;
      }
      default:
        return;
    }
    into = static_cast<float>(v < 1.0 ? std::max(v, 0.0) : 1.0);
  }

  // Appends the detections of one payload while the list holds fewer than `limit`.
  static void readDetections(const SwJsonObject& payload, size_t limit, std::vector<DetView>& out) {
    algo_out::forEachDetection(payload, [&](const SwJsonObject& o) {
      if (out.size() >= limit) return false;
      out.push_back(pixelDetection(o));
      return true;
    });
  }

  // The mask of a class_info text: its size and its bit bytes (row by row, least significant bit
  // first). False, so that only this detection is skipped, for anything malformed: no "SEG1|"
  // prefix, fewer than four parts, an unreadable size, a side below 1 or above 8192, more cells
  // than four times the picture, or too few bytes.
  static bool decodeMask(const std::string& info, int64_t W, int64_t H, int64_t& mw, int64_t& mh,
                         std::vector<uint8_t>& bits) {
    if (info.empty() || info.compare(0, 5, "SEG1|") != 0) return false;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t bar = info.find('|', start);
      parts.push_back(
          info.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (parts.size() < 4) return false;
    if (!parseMaskSide(parts[1], mw) || !parseMaskSide(parts[2], mh)) return false;
    if (mw < 1 || mh < 1 || mw > kMaxMaskSide || mh > kMaxMaskSide) return false;
    const int64_t cells = mw * mh;
    if (cells > kMaxMaskCellsPerPixel * W * H) return false;
    bits = decodeBase64(parts[3]);
    return static_cast<int64_t>(bits.size()) >= (cells + 7) / 8;
  }

  IRenderBackend* backend_ = nullptr;
  mutable std::string uuid_;
  bool debug_ = false;
  float alpha_ = 0.45f;
  float minScore_ = 0.0f;
  uint64_t skipStreak_ = 0;
  uint64_t skipLogNextNs_ = 0;
  const uint64_t logIntervalMs_ = 2000;
  const uint64_t skipLogEvery_ = 60;
  int32_t maxOverlayDets_ = 256;
};

PLUGINLIB_EXPORT_CLASS(SegMaskOverlayPlugin, IRenderPlugin)
