// FusionAlgo: fuses the slave camera's picture into the main camera's picture. Every frame it
// plans the inset from the two fields of view and the calibration table, keeps colour-key rules
// for the slave picture's background up to date, and returns one "picture_in_picture.v1" payload
// for the picture-in-picture render plugin.
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "fusion_algo/AutoPixelKillDetector.hpp"
#include "fusion_algo/FusionOverlayPlanner.hpp"
#include "vision/VisionPicture.hpp"

namespace {

constexpr char kTag[] = "FusionAlgo";
constexpr size_t kMaxPayloadRules = 8;

// A number as the configuration reads it: integers and floating values as such, a boolean as 1
// or 0, anything else 0.
double numberOf(const SwJsonValue& v) {
  if (v.isInteger()) return static_cast<double>(v.intValue());
  if (v.isDouble()) return v.doubleValue();
  if (v.isBool()) return v.boolValue() ? 1.0 : 0.0;
  return 0.0;
}

const SwJsonObject* objectMember(const SwJsonObject& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->second.isObject() || !it->second.objectPtr()) return nullptr;
  return it->second.objectPtr().get();
}

}  // namespace

class FusionAlgo : public IAlgoPlugin {
 public:
  using Planner = fusion_algo::FusionOverlayPlanner;
  using Detector = fusion_algo::AutoPixelKillDetector;

  ~FusionAlgo() override = default;

  std::vector<AlgoOutput> init(const AlgoPictureList&, const BBox&, bool* ok) override {
    if (ok != nullptr) *ok = true;
    return {};
  }

  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    // The flag asks the manager for the slave picture as element 1.
    return {AlgoOutputDeclaration{"picture_in_picture.v1", 0, 0, true}};
  }

  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override {
    if (ok != nullptr) *ok = true;
    refreshAutoPixelKill_(pictures);
    const Planner::Plan plan = planner.plan(pictures, options);
    const Planner::Hint& h = plan.hint;
    if (debug) {
      const size_t rules = autoPixelKillEnabled ? pixelKillRules.size() : 0;
      algoPluginDebugLog(
          kTag,
          "mode=%s reason=%s scale=%.3f hfov=%.3f offset=(%.3f,%.3f) pos=(%.3f,%.3f) "
          "size=(%.3f,%.3f) crop={enabled=%d x=%.3f y=%.3f w=%.3f h=%.3f} "
          "pixel_kill={auto=%zu final=%d}",
          h.mode.c_str(), h.reason.c_str(), h.linearFovScale, h.hfovDeg, h.offsetX, h.offsetY, h.x,
          h.y, h.w, h.h, h.crop.enabled ? 1 : 0, h.crop.x, h.crop.y, h.crop.w, h.crop.h, rules,
          rules > 0 ? 1 : 0);
    }
    return {AlgoOutput{"picture_in_picture.v1", buildPayload_(h)}};
  }

  bool isAlive() override { return true; }
  std::string getName() const override { return "FusionAlgo"; }
  std::string getUuid() override {
    if (uuid.empty()) {
      uuid =
          "fusion-algo-" + std::to_string(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    }
    return uuid;
  }
  bool isDynamic() const override { return false; }
  void changePerformance(int) override {}
  void enableDebug(bool enabled) override { debug = enabled; }

  std::string getConfigList() override {
    return R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "FusionAlgo configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "opacity": {"type": "number", "default": 0.92, "minimum": 0.0, "maximum": 1.0},
    "offset": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "x": {"type": "number", "default": 0.0, "minimum": -0.3, "maximum": 0.3},
        "y": {"type": "number", "default": 0.0, "minimum": -0.3, "maximum": 0.3}
      }
    },
    "hfov_calibration": {
      "type": "array",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["hfov_deg", "offset"],
        "properties": {
          "hfov_deg": {"type": "number", "exclusiveMinimum": 0.0},
          "offset": {
            "type": "object",
            "additionalProperties": false,
            "required": ["x", "y"],
            "properties": {
              "x": {"type": "number", "default": 0.0, "minimum": -0.3, "maximum": 0.3},
              "y": {"type": "number", "default": 0.0, "minimum": -0.3, "maximum": 0.3}
            }
          }
        }
      }
    },
    "auto_pixel_kill": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "enabled": {"type": "boolean", "default": true},
        "analysis_period_frames": {"type": "integer", "default": 10, "minimum": 1, "maximum": 120},
        "background_border_ratio": {"type": "number", "default": 0.10, "minimum": 0.02, "maximum": 0.25}
      }
    }
  }
})";
  }

  void setConfig(std::string json) override {
    SwJsonDocument document;
    SwString error;
    if (!document.loadFromJson(SwString(json), error) || !document.root().isObject()) return;
    const SwJsonObject& root = document.root().toObject();
    const auto opacity = root.find("opacity");
    if (opacity != root.end()) options.opacity = numberOf(opacity->second);
    if (const SwJsonObject* offset = objectMember(root, "offset")) {
      const auto x = offset->find("x");
      if (x != offset->end()) options.offsetX = numberOf(x->second);
      const auto y = offset->find("y");
      if (y != offset->end()) options.offsetY = numberOf(y->second);
    }
    // The table is replaced as a whole: a text without it empties it.
    options.calibration.clear();
    const auto table = root.find("hfov_calibration");
    if (table != root.end() && table->second.isArray() && table->second.arrayPtr()) {
      for (const SwJsonValue& element : *table->second.arrayPtr()) {
        if (!element.isObject() || !element.objectPtr()) continue;
        const SwJsonObject& item = *element.objectPtr();
        const auto hfov = item.find("hfov_deg");
        const SwJsonObject* offset = objectMember(item, "offset");
        if (hfov == item.end() || offset == nullptr) continue;
        Planner::CalibrationPoint point;
        point.hfovDeg = numberOf(hfov->second);
        const auto x = offset->find("x");
        const auto y = offset->find("y");
        point.offsetX = x != offset->end() ? numberOf(x->second) : 0.0;
        point.offsetY = y != offset->end() ? numberOf(y->second) : 0.0;
        options.calibration.push_back(point);
      }
    }
    if (const SwJsonObject* apk = objectMember(root, "auto_pixel_kill")) {
      const auto enabled = apk->find("enabled");
      if (enabled != apk->end()) {
        const SwJsonValue& v = enabled->second;
        autoPixelKillEnabled = v.isBool()      ? v.boolValue()
                               : v.isInteger() ? v.intValue() != 0
                               : v.isDouble()  ? v.doubleValue() != 0.0
                                               : false;
      }
      const auto period = apk->find("analysis_period_frames");
      if (period != apk->end()) analysisPeriodFrames = periodOf(period->second);
      const auto border = apk->find("background_border_ratio");
      if (border != apk->end()) backgroundBorderRatio = numberOf(border->second);
    }
    sanitizeConfig_();
  }

  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return std::string(); }

  // Test seams.
  void failNextDetections(int count) { failingDetections_ = std::max(count, 0); }
  std::string describeState() const {
    std::string text;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "opacity=%g offset=(%g,%g) cal=[", options.opacity,
                  options.offsetX, options.offsetY);
    text += buffer;
    for (size_t i = 0; i < options.calibration.size(); ++i) {
      const Planner::CalibrationPoint& p = options.calibration[i];
      std::snprintf(buffer, sizeof buffer, "%s%.9g:(%g,%g)", i ? " " : "", p.hfovDeg, p.offsetX,
                    p.offsetY);
      text += buffer;
    }
    std::snprintf(buffer, sizeof buffer,
                  "] auto=%d period=%d border=%g frame=%llu last=%llu rules=%zu",
                  autoPixelKillEnabled ? 1 : 0, analysisPeriodFrames, backgroundBorderRatio,
                  static_cast<unsigned long long>(frameCounter),
                  static_cast<unsigned long long>(lastRecomputeFrame), pixelKillRules.size());
    return text + buffer;
  }

 private:
  // An integer's low 32 bits, a floating value truncated toward zero (saturated to the 32-bit
  // range first: the conversion of a larger value is undefined), a boolean as 1 or 0, else 0.
  static int32_t periodOf(const SwJsonValue& v) {
    if (v.isInteger()) return static_cast<int32_t>(static_cast<uint32_t>(v.intValue()));
    if (v.isDouble()) {
      const double d = v.doubleValue();
      if (std::isnan(d)) return 0;
      return static_cast<int32_t>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
    }
    if (v.isBool()) return v.boolValue() ? 1 : 0;
    return 0;
  }

  void sanitizeConfig_() {
    options.opacity = std::clamp(options.opacity, 0.0, 1.0);
    options.offsetX = std::clamp(options.offsetX, -0.3, 0.3);
    options.offsetY = std::clamp(options.offsetY, -0.3, 0.3);
    // Unusable points go first, so the sort compares finite values only; a stable sort lets the
    // later of two points at the same field of view win.
    std::vector<Planner::CalibrationPoint> points;
    for (const Planner::CalibrationPoint& p : options.calibration) {
      if (std::isfinite(p.hfovDeg) && p.hfovDeg > 0.0) points.push_back(p);
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const Planner::CalibrationPoint& a, const Planner::CalibrationPoint& b) {
                       return a.hfovDeg < b.hfovDeg;
                     });
    std::vector<Planner::CalibrationPoint> kept;
    for (Planner::CalibrationPoint p : points) {
      p.offsetX = std::clamp(p.offsetX, -0.3, 0.3);
      p.offsetY = std::clamp(p.offsetY, -0.3, 0.3);
      if (!kept.empty() && std::fabs(p.hfovDeg - kept.back().hfovDeg) < 1e-6) {
        kept.back() = p;
      } else {
        kept.push_back(p);
      }
    }
    options.calibration = std::move(kept);
    if (analysisPeriodFrames <= 0) analysisPeriodFrames = 1;
    if (analysisPeriodFrames > 120) analysisPeriodFrames = 120;
    backgroundBorderRatio = std::clamp(backgroundBorderRatio, 0.02, 0.25);
  }

  void refreshAutoPixelKill_(const AlgoPictureList& pictures) {
    ++frameCounter;
    if (pictures.size() < 2) {
      pixelKillRules.clear();
      return;
    }
    const std::shared_ptr<vision::VisionPicture>& slave = pictures[1];
    if (!autoPixelKillEnabled || !slave) {
      pixelKillRules.clear();
      return;
    }
    const uint64_t cadence = static_cast<uint64_t>(std::max(analysisPeriodFrames, 1));
    if (!pixelKillRules.empty() && frameCounter - lastRecomputeFrame < cadence) return;
    Detector::Result result;
    // A failing detection must not end the instance (the inset would be gone until someone
    // starts it again): the previous rules stay until the next due detection.
    try {
      if (failingDetections_ > 0) {
        --failingDetections_;
        CV_Error(cv::Error::StsError, "detection failure injected by a test");
      }
      result = detector.detect(slave, Detector::Options{true, backgroundBorderRatio});
    } catch (const std::exception& e) {
      detectionFailed_(e.what());
      return;
    } catch (...) {
      detectionFailed_("unknown exception");
      return;
    }
    pixelKillRules = std::move(result.rules);
    lastRecomputeFrame = frameCounter;
    if (debug) {
      std::string rules;
      char entry[96];
      for (size_t i = 0; i < pixelKillRules.size(); ++i) {
        const Detector::Rule& r = pixelKillRules[i];
        std::snprintf(entry, sizeof entry, "%s#%zu=(%d,%d,%d) cov=%f", i ? " " : "", i, r.r, r.g,
                      r.b, r.coverage);
        rules += entry;
      }
      algoPluginDebugLog(kTag,
                         "auto_pixel_kill recompute enabled=%d rules=%zu border=%.3f cadence=%d %s",
                         pixelKillRules.empty() ? 0 : 1, pixelKillRules.size(),
                         backgroundBorderRatio, analysisPeriodFrames, rules.c_str());
    }
  }

  void detectionFailed_(const char* what) {
    lastRecomputeFrame = frameCounter;
    if (debug) {
      algoPluginDebugLog(kTag, "auto_pixel_kill detection failed: %s; keeping %zu rules", what,
                         pixelKillRules.size());
    }
  }

  AlgoValue buildPayload_(const Planner::Hint& hint) const {
    AlgoArray items;
    if (autoPixelKillEnabled) {
      for (const Detector::Rule& r : pixelKillRules) {
        if (items.size() >= kMaxPayloadRules) break;
        items.push_back(AlgoValue::object(
            {{"color",
              AlgoValue::object({{"r", int64_t{r.r}}, {"g", int64_t{r.g}}, {"b", int64_t{r.b}}})},
             {"tolerance",
              AlgoValue::object(
                  {{"y", int64_t{r.tolY}}, {"u", int64_t{r.tolU}}, {"v", int64_t{r.tolV}}})}}));
      }
    }
    return AlgoValue::object({
        {"position", AlgoValue::object({{"x", hint.x}, {"y", hint.y}})},
        {"size", AlgoValue::object({{"w", hint.w}, {"h", hint.h}})},
        {"opacity", hint.opacity},
        {"fusion_mode", hint.mode},
        {"reason", hint.reason},
        {"linear_fov_scale", hint.linearFovScale},
        {"source_crop",
         AlgoValue::object(
             {{"x", hint.crop.x}, {"y", hint.crop.y}, {"w", hint.crop.w}, {"h", hint.crop.h}})},
        {"pixel_kill", AlgoValue::object({{"items", AlgoValue::array(std::move(items))}})},
    });
  }

  std::string uuid;
  bool debug = false;
  Planner planner;
  Detector detector;
  Planner::Options options;  // opacity 0.92, no offset, no calibration
  bool autoPixelKillEnabled = true;
  int32_t analysisPeriodFrames = 10;
  double backgroundBorderRatio = 0.1;
  uint64_t frameCounter = 0;
  uint64_t lastRecomputeFrame = 0;
  std::vector<Detector::Rule> pixelKillRules;
  int failingDetections_ = 0;
};

PLUGINLIB_EXPORT_CLASS(FusionAlgo, IAlgoPlugin)

extern "C" {

// The configuration and refresh state as text, copied into `out` (at most `size` bytes with the
// terminator); false for another class.
__attribute__((visibility("default"))) bool fusion_algo_test_state(IAlgoPlugin* plugin, char* out,
                                                                   size_t size) {
  auto* algo = dynamic_cast<FusionAlgo*>(plugin);
  if (algo == nullptr || out == nullptr || size == 0) return false;
  const std::string state = algo->describeState();
  std::strncpy(out, state.c_str(), size - 1);
  out[size - 1] = '\0';
  return true;
}

// The next `count` detections throw as a failing OpenCV call would.
__attribute__((visibility("default"))) bool fusion_algo_test_fail_detections(IAlgoPlugin* plugin,
                                                                             int count) {
  auto* algo = dynamic_cast<FusionAlgo*>(plugin);
  if (algo == nullptr) return false;
  algo->failNextDetections(count);
  return true;
}
}
