// CornerBoxOverlayPlugin: draws the frame's "detection.v1" detections as corner-bracket boxes with
// optional three-line labels, in three styles (plain detection, tracking result, tracked
// detection). Labels are placed where they overlap no other label and not the picture-in-picture
// inset that a later plugin draws over the picture.
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "algomanager/AlgoPluginOutputs.hpp"
#include "render/RenderBase.hpp"

namespace {

uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Rounds up to an even number.
int64_t evenUp(int64_t v) {
  return (v + 1) & ~int64_t{1};
}

// A pixel rectangle, right and bottom excluded.
struct Rect {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

int32_t clampTo32(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(std::min(std::max(v, lo), hi));
}

const char kSchema[] = R"(
{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "CornerBoxOverlayPlugin configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "overlayDetection": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "color": {"type": "string", "default": "#0000FF", "pattern": "^#([0-9A-Fa-f]{6})$"},
        "thickness": {"type": "integer", "default": 1, "minimum": 1, "maximum": 16},
        "vfill": {"type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0},
        "hfill": {"type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0},
        "radius_px": {"type": "number", "default": 10.0, "minimum": 0.0, "maximum": 20.0}
      }
    },
    "overlayTracking": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "color": {"type": "string", "default": "#00FF00", "pattern": "^#([0-9A-Fa-f]{6})$"},
        "thickness": {"type": "integer", "default": 1, "minimum": 1, "maximum": 16},
        "vfill": {"type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0},
        "hfill": {"type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0},
        "radius_px": {"type": "number", "default": 10.0, "minimum": 0.0, "maximum": 20.0}
      }
    },
    "overlayTrackedDetection": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "color": {"type": "string", "default": "#FFAA00", "pattern": "^#([0-9A-Fa-f]{6})$"},
        "thickness": {"type": "integer", "default": 1, "minimum": 1, "maximum": 16},
        "vfill": {"type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0},
        "hfill": {"type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0},
        "radius_px": {"type": "number", "default": 10.0, "minimum": 0.0, "maximum": 20.0}
      }
    },
    "label": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "display": {"type": "boolean", "default": true}
      }
    },
    "max_overlay_dets": {"type": "integer", "default": 256, "minimum": 1, "maximum": 4096}
  }
}
)";

}  // namespace

class CornerBoxOverlayPlugin : public RenderBase {
 public:
  struct BoxStyle {
    uint8_t r = 0, g = 0, b = 255;
    int32_t thickness = 1;
    float vfill = 0.5f;
    float hfill = 0.5f;
    float radius_px = 10.0f;
  };

  using DetView = PixelDetection;

  struct ParseStats {
    uint64_t parsed_payloads = 0;
    uint64_t lookback_payloads = 0;
    uint64_t parsed_det_json = 0;
  };

  CornerBoxOverlayPlugin() {
    trackedDetectionStyle_.r = 255;
    trackedDetectionStyle_.g = 170;
    trackedDetectionStyle_.b = 0;
  }
  ~CornerBoxOverlayPlugin() override = default;

  const char* getName() const override { return "CornerBoxOverlayPlugin"; }
  std::string getUuid() const override {
    if (uuid_.empty()) {
      uuid_ = "cornerbox-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    }
    return uuid_;
  }
  // The inset's hint tells where the picture-in-picture will cover the picture.
  std::vector<std::string> input_types() const override {
    return {"detection.v1", "picture_in_picture.v1"};
  }
  void enableDebug(bool enabled) override { debug_ = enabled; }
  bool init(const RenderInit& init) override {
    backend_ = init.backend;
    painter_ = init.painter;
    return true;
  }
  std::string getConfigList() override { return kSchema; }

  void setConfig(std::string json) override {
    SwJsonObject root;
    if (!loadConfigObject(json, root)) return;
    applyStyle(root, "overlayDetection", detectionStyle_);
    applyStyle(root, "overlayTracking", trackingStyle_);
    applyStyle(root, "overlayTrackedDetection", trackedDetectionStyle_);
    const auto label = root.find("label");
    if (label != root.end() && label->second.isObject()) {
      const SwJsonObject& labelObject = label->second.toObject();
      const auto display = labelObject.find("display");
      if (display != labelObject.end()) labelDisplay_ = jsonTruth(display->second);
    }
    const auto limit = root.find("max_overlay_dets");
    if (limit != root.end()) maxOverlayDets_ = clampTo32(jsonInt32(limit->second), 1, 4096);
    std::cout << "[CornerBox][Config] max_overlay_dets=" << maxOverlayDets_
              << " frame_sync_mode=render_best_effort_policy" << std::endl;
  }

  void render(RenderContext& ctx) override {
    if (painter_ == nullptr || backend_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(ctx.output.mutex);
      if (!ctx.output.source) return;
    }
    const uint64_t now = steadyNowNs();
    const int32_t limit = std::max(1, maxOverlayDets_);
    const RenderProducerTypeView& view = producerTypeView(ctx, "detection.v1");
    std::vector<DetView> dets;
    dets.reserve(static_cast<size_t>(limit));
    ParseStats stats;
    uint64_t currentPayloads = 0;
    uint64_t missingCurrent = 0;
    uint64_t usingLookback = 0;
    for (const std::string& key : view.producers) {
      if (dets.size() >= static_cast<size_t>(limit)) break;
      if (key.empty()) continue;
      const auto entry = view.inputsByProducer.find(key);
      if (entry == view.inputsByProducer.end() || entry->second.empty()) {
        ++missingCurrent;
        continue;
      }
      const std::vector<const RenderInput*>& inputs = entry->second;
      if (std::any_of(inputs.begin(), inputs.end(),
                      [](const RenderInput* in) { return in != nullptr && in->fromLookback; })) {
        ++usingLookback;
      }
      currentPayloads += inputs.size();
      std::vector<DetView> found =
          parseDetectionsForProducer_(ctx, inputs, &stats, maxOverlayDets_);
      if (found.empty()) {
        ++missingCurrent;
        continue;
      }
      for (DetView& d : found) {
        if (dets.size() >= static_cast<size_t>(limit)) break;
        dets.push_back(std::move(d));
      }
    }

    if (dets.empty()) {
      ++skipStreak_;
      if (debug_ &&
          (skipStreak_ == 1 || skipStreak_ % skipLogEvery_ == 0 || now >= skipLogNextNs_)) {
        skipLogNextNs_ = now + logIntervalMs_ * 1000000ULL;
        std::cerr << "[FRAME_SYNC][CORNER_RENDER] decision=skip_no_current_payload render_frame_id="
                  << ctx.frameId << " current_payloads=" << currentPayloads
                  << " lookback_payloads=" << stats.lookback_payloads
                  << " providers_missing_current=" << missingCurrent
                  << " providers_using_lookback=" << usingLookback
                  << " pending_required_inputs=" << (ctx.hasPendingRequiredInputs ? 1 : 0)
                  << " deadline_forced=" << (ctx.deadlineForced ? 1 : 0) << std::endl;
      }
      return;
    }
    skipStreak_ = 0;
    const std::shared_ptr<const vision::VisionPicture> picture = ctx.output.readablePicture();
    const int64_t W = picture->width();
    const int64_t H = picture->height();

    if (debug_ && now >= drawLogNextNs_) {
      drawLogNextNs_ = now + 2000ULL * 1000000ULL;
      std::cerr << "[FRAME_SYNC][CORNER_RENDER] decision="
                << (usingLookback > 0 ? "draw_best_effort_payload" : "draw_current_payload")
                << " render_frame_id=" << ctx.frameId << " source_picture_id=" << ctx.frameId
                << " detections=" << dets.size() << " current_payloads=" << currentPayloads
                << " lookback_payloads=" << stats.lookback_payloads
                << " parsed_payloads=" << stats.parsed_payloads
                << " parsed_det_json=" << stats.parsed_det_json
                << " providers_using_lookback=" << usingLookback
                << " deadline_forced=" << (ctx.deadlineForced ? 1 : 0)
                << " output_detached_before=" << (ctx.output.hasWritable() ? 1 : 0) << std::endl;
    }

    MappedNV12* mapped = acquireMappedTarget(ctx, backend_);
    if (mapped == nullptr) return;

    const Painter::Pen keptPen = painter_->getPen();
    TextStyle style;
    style.size = 16;
    style.flags = 0;
    style.lineSpacing = 0;
    std::vector<Painter::PreparedTextDraw> labels;
    std::vector<Rect> taken;  // labels placed so far, and the inset
    if (labelDisplay_) {
      const uint32_t scaled = static_cast<uint32_t>(H) * 16u;
      style.size = static_cast<int32_t>(static_cast<float>(scaled) / 1080.0f);
      labels.reserve(dets.size());
      if (const std::optional<Rect> inset = insetOf_(ctx, W, H)) taken.push_back(*inset);
    }
    for (const DetView& d : dets) {
      BoxStyle s;
      if (d.class_id == -1) {
        s = trackingStyle_;
        const bool good = trackingScoreGood(d.score);
        s.r = good ? 32 : 255;
        s.g = good ? 255 : 32;
        s.b = 32;
      } else if (d.tracker_id <= 0) {
        s = detectionStyle_;
      } else {
        s = trackedDetectionStyle_;
      }
      const int32_t thickness = std::max(s.thickness, 1);
      painter_->setPenThickness(static_cast<uint8_t>(std::min(thickness, 255)));
      painter_->setPenRGB(s.r, s.g, s.b);
      // Payload coordinates are any 32-bit values: the box is computed in 64 bits and clamped to
      // the picture, so that no sum wraps and the painter never walks a far-away box.
      const int64_t x1 = d.x;
      const int64_t y1 = d.y;
      const int64_t x2 = x1 + std::llabs(static_cast<long long>(d.w));
      const int64_t y2 = y1 + std::llabs(static_cast<long long>(d.h));
      const int32_t cx1 = clampTo32(x1, 0, W);
      const int32_t cy1 = clampTo32(y1, 0, H);
      const int32_t cx2 = clampTo32(x2, 0, W);
      const int32_t cy2 = clampTo32(y2, 0, H);
      if (cx2 > cx1 && cy2 > cy1) {
        painter_->drawCornerBoxMapped(*mapped, cx1, cy1, cx2, cy2, thickness, s.vfill, s.hfill,
                                      static_cast<int32_t>(std::lround(s.radius_px)));
      }
      if (labelDisplay_ && d.class_id >= 0) prepareLabel_(*mapped, d, style, W, H, labels, taken);
    }
    if (!labels.empty()) {
      painter_->setPenRGB(255, 255, 255);
      painter_->drawPreparedTextBatchMapped(*mapped, labels);
    }
    painter_->setPen(keptPen);
  }

  std::vector<DetView> parseDetectionsForProducer_(const RenderContext& ctx,
                                                   const std::vector<const RenderInput*>& inputs,
                                                   ParseStats* stats, int32_t limit) const {
    std::vector<DetView> result;
    if (inputs.empty()) return result;
    const size_t L = static_cast<size_t>(std::max(1, limit));
    result.reserve(L);
    for (const RenderInput* input : inputs) {
      if (input == nullptr) continue;
      const SwJsonObject payload = payloadObject(ctx, *input);
      if (!algo_out::hasDetectionList(payload)) continue;
      if (stats != nullptr) {
        ++stats->parsed_payloads;
        if (input->fromLookback) ++stats->lookback_payloads;
      }
      const SwJsonArray* detections = algo_out::detectionList(payload);
      if (detections == nullptr || detections->empty()) continue;
      if (stats != nullptr) stats->parsed_det_json += detections->size();
      for (DetView& d : parseDetectionsFromPayload_(payload, limit)) {
        result.push_back(std::move(d));
        if (result.size() >= L) return result;
      }
    }
    return result;
  }

  std::vector<DetView> parseDetectionsFromPayload_(const SwJsonObject& payload,
                                                   int32_t limit) const {
    std::vector<DetView> result;
    const size_t L = static_cast<size_t>(std::max(1, limit));
    algo_out::forEachDetection(payload, [&](const SwJsonObject& o) {
      if (result.size() >= L) return false;
      result.push_back(pixelDetection(o));
      return true;
    });
    return result;
  }

 private:
  // A tracking result is green when its score (a fraction, or a percentage above 1) reaches
  // 0.55; non-finite, negative and weak scores are red.
  static bool trackingScoreGood(float score) {
    if (!std::isfinite(score)) return false;
    if (score > 1.0f) score *= 0.01f;
    if (score < 0.0f) return false;
    if (score > 1.0f) return true;
    return score >= 0.55f;
  }

  static void parseColor(const std::string& text, uint8_t& r, uint8_t& g, uint8_t& b) {
    if (text.size() != 7 || text[0] != '#') return;
    uint32_t value = 0;
    std::istringstream in(text.substr(1));
    in >> std::hex >> value;
    if (in.fail()) value = 0;
    r = static_cast<uint8_t>((value >> 16) & 0xFF);
    g = static_cast<uint8_t>((value >> 8) & 0xFF);
    b = static_cast<uint8_t>(value & 0xFF);
  }

  static void applyStyle(const SwJsonObject& root, const char* key, BoxStyle& style) {
    const auto it = root.find(key);
    if (it == root.end() || !it->second.isObject()) return;
    const SwJsonObject& o = it->second.toObject();
    const auto color = o.find("color");
    if (color != o.end() && color->second.isString() && !color->second.stringValue().empty()) {
      parseColor(color->second.stringValue(), style.r, style.g, style.b);
    }
    const auto thickness = o.find("thickness");
    if (thickness != o.end()) style.thickness = clampTo32(jsonInt32(thickness->second), 1, 16);
    auto number = [&o](const char* name, float& into, double lo, double hi) {
      const auto v = o.find(name);
      if (v == o.end()) return;
      double d = jsonNumber(v->second);
      if (std::isnan(d)) d = lo;
      into = static_cast<float>(std::min(std::max(d, lo), hi));
    };
    number("vfill", style.vfill, 0.0, 1.0);
    number("hfill", style.hfill, 0.0, 1.0);
    number("radius_px", style.radius_px, 0.0, 20.0);
  }

  // Where the frame's picture-in-picture hint puts the inset, in pixels; none when no hint
  // shows one.
  std::optional<Rect> insetOf_(const RenderContext& ctx, int64_t W, int64_t H) const {
    const auto number = [](const SwJsonObject& o, const char* name, double fallback) {
      const auto it = o.find(name);
      if (it == o.end()) return fallback;
      const double v = jsonNumber(it->second);
      return std::isfinite(v) ? v : fallback;
    };
    return firstPayloadOf(
        ctx, "picture_in_picture.v1", [&](const SwJsonObject& hint) -> std::optional<Rect> {
          const auto object = [&hint](const char* name) -> const SwJsonObject* {
            const auto it = hint.find(name);
            if (it == hint.end() || !it->second.isObject() || !it->second.objectPtr())
              return nullptr;
            return it->second.objectPtr().get();
          };
          const SwJsonObject* position = object("position");
          const SwJsonObject* size = object("size");
          if (position == nullptr || size == nullptr || !(number(hint, "opacity", 1.0) > 0.0)) {
            return std::nullopt;
          }
          const double x = number(*position, "x", 0) * static_cast<double>(W);
          const double y = number(*position, "y", 0) * static_cast<double>(H);
          const double w = number(*size, "w", 0) * static_cast<double>(W);
          const double h = number(*size, "h", 0) * static_cast<double>(H);
          if (!(w > 0) || !(h > 0)) return std::nullopt;
          const auto px = [](double v, int64_t hi) {
            return static_cast<int64_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(hi)));
          };
          return Rect{px(x, W), px(y, H), px(std::ceil(x + w), W), px(std::ceil(y + h), H)};
        });
  }

  // Lays out the three-line label of one detection beside its box and draws its backing: right
  // of the box (left of it when it would pass 90 % of the width), else left, below or above it,
  // else further down or up beside it; the first place inside the picture that overlaps nothing
  // in `taken` (the labels placed before and the inset), which then holds it too. A label with
  // no free place is left out rather than drawn over another or under the inset.
  void prepareLabel_(MappedNV12& mapped, const DetView& d, const TextStyle& style, int64_t W,
                     int64_t H, std::vector<Painter::PreparedTextDraw>& labels,
                     std::vector<Rect>& taken) {
    char score[64];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(d.score));
    const std::string text =
        "id: " + std::to_string(d.tracker_id) + "\nclass: " + d.class_name + "\nscore: " + score;
    Painter::PreparedTextLayout layout;
    if (!painter_->prepareTextLayout(text, style, &layout)) return;
    const int64_t left = evenUp(layout.left);
    const int64_t top = evenUp(layout.top);
    const int64_t right = evenUp(layout.right);
    const int64_t bottom = evenUp(layout.bottom);
    const int64_t tw = right - left;
    const int64_t th = bottom - top;
    if (tw <= 0 || th <= 0 || tw > W || th > H) return;
    const double Wd = static_cast<double>(W);
    const double gap = Wd * 5.0 / 1920.0;
    const int64_t pad = std::llround(Wd / 1920.0);
    const double boxRight = static_cast<double>(int64_t{d.x} + d.w);
    const double boxBottom = static_cast<double>(int64_t{d.y} + d.h);
    const auto at = [&](double xd, double yd) {
      int64_t lx = std::max<int64_t>(static_cast<int64_t>(std::trunc(xd)), 0);
      int64_t ly = std::max<int64_t>(static_cast<int64_t>(std::trunc(yd)), 0);
      if (lx + tw > W) lx = std::max<int64_t>(W - tw, 0);
      if (ly + th > H) ly = std::max<int64_t>(H - th, 0);
      return std::pair<int64_t, int64_t>{evenUp(lx), evenUp(ly)};
    };
    const double rightOf = boxRight + gap;
    const double leftOf = static_cast<double>(d.x) - static_cast<double>(tw) - gap;
    const bool flip = rightOf + static_cast<double>(tw) > Wd - Wd * 0.1;
    const double beside = flip ? leftOf : rightOf;
    const double other = flip ? rightOf : leftOf;
    std::vector<std::pair<int64_t, int64_t>> places = {
        at(beside, d.y), at(other, d.y), at(d.x, boxBottom + gap),
        at(d.x, static_cast<double>(d.y) - static_cast<double>(th) - gap)};
    // Then beside the box, a label height at a time down the picture and up it.
    for (int64_t step = 1; step * th <= H; ++step) {
      places.push_back(at(beside, static_cast<double>(d.y + step * th)));
      places.push_back(at(beside, static_cast<double>(d.y - step * th)));
    }
    const auto rectAt = [&](const std::pair<int64_t, int64_t>& p) {
      return Rect{p.first - pad, p.second - pad, p.first + tw + pad, p.second + th + pad};
    };
    const auto free = [&](const Rect& r) {
      return std::none_of(taken.begin(), taken.end(), [&](const Rect& t) { return t.overlaps(r); });
    };
    const auto chosen =
        std::find_if(places.begin(), places.end(),
                     [&](const std::pair<int64_t, int64_t>& p) { return free(rectAt(p)); });
    if (chosen == places.end()) return;
    const int64_t lx = chosen->first;
    const int64_t ly = chosen->second;
    taken.push_back(rectAt(*chosen));
    painter_->setPenRGB(0, 0, 0);
    painter_->drawBackgroundMapped(
        mapped, clampTo32(evenUp(lx - pad), 0, W), clampTo32(evenUp(ly - pad), 0, H),
        clampTo32(evenUp(lx + tw + pad), 0, W), clampTo32(evenUp(ly + th + pad), 0, H), 0.3f, 4.0f,
        static_cast<float>(Wd / 1920.0));
    Painter::PreparedTextDraw entry;
    entry.x = clampTo32(lx, 0, W);
    entry.y = clampTo32(ly, 0, H);
    entry.layout = std::move(layout);
    labels.push_back(std::move(entry));
  }

  BoxStyle detectionStyle_;
  BoxStyle trackingStyle_;
  BoxStyle trackedDetectionStyle_;
  bool labelDisplay_ = true;
  Painter* painter_ = nullptr;
  IRenderBackend* backend_ = nullptr;
  mutable std::string uuid_;
  bool debug_ = false;
  uint64_t skipLogNextNs_ = 0;
  const uint64_t logIntervalMs_ = 2000;
  const uint64_t skipLogEvery_ = 60;
  uint64_t skipStreak_ = 0;
  uint64_t drawLogNextNs_ = 0;
  int32_t maxOverlayDets_ = 256;
};

PLUGINLIB_EXPORT_CLASS(CornerBoxOverlayPlugin, IRenderPlugin)
