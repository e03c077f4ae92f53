// PipHintAlgo: asks for a fixed picture-in-picture inset on every frame, a "picture_in_picture.v1"
// payload built from its configuration (position, size, opacity, optional crop of the slave
// picture); the pictures themselves are not looked at.
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"

class PipHintAlgo : public IAlgoPlugin {
 public:
  ~PipHintAlgo() override = default;

  std::vector<AlgoOutput> init(const AlgoPictureList&, const BBox&, bool* ok) override {
    if (ok != nullptr) *ok = true;
    sanitizeConfig_();
    return {};
  }

  // Look-back depth 1: the hint is the same on every frame, so the render node may use the
  // previous frame's when it resolves a frame before this one's payload is written.
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    return {AlgoOutputDeclaration{"picture_in_picture.v1", 1, 0, false}};
  }

  std::vector<AlgoOutput> update(const AlgoPictureList&, bool* ok) override {
    if (ok != nullptr) *ok = true;
    return {AlgoOutput{"picture_in_picture.v1", buildPayload_()}};
  }

  bool isAlive() override { return true; }
  std::string getName() const override { return "PipHintAlgo"; }
  std::string getUuid() override {
    if (uuid.empty()) uuid = "pip-hint-algo-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    return uuid;
  }
  bool isDynamic() const override { return false; }
  void changePerformance(int) override {}
  void enableDebug(bool enabled) override { debug = enabled; }

  std::string getConfigList() override {
    return R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "PipHintAlgo configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "position": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "x": {"type": "number", "default": 0.75, "minimum": -8.0, "maximum": 8.0},
        "y": {"type": "number", "default": 0.75, "minimum": -8.0, "maximum": 8.0}
      }
    },
    "size": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "w": {"type": "number", "default": 0.25, "exclusiveMinimum": 0.0, "maximum": 8.0},
        "h": {"type": "number", "default": 0.25, "exclusiveMinimum": 0.0, "maximum": 8.0}
      }
    },
    "opacity": {"type": "number", "default": 0.92, "minimum": 0.0, "maximum": 1.0},
    "source_crop": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "enabled": {"type": "boolean", "default": false},
        "x": {"type": "number", "default": 0.0, "minimum": 0.0, "maximum": 1.0},
        "y": {"type": "number", "default": 0.0, "minimum": 0.0, "maximum": 1.0},
        "w": {"type": "number", "default": 1.0, "exclusiveMinimum": 0.0, "maximum": 1.0},
        "h": {"type": "number", "default": 1.0, "exclusiveMinimum": 0.0, "maximum": 1.0}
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
    // Numbers only: a member of another type leaves the setting as it is.
    auto number = [](const SwJsonObject& o, const char* key, double& into) {
      const auto it = o.find(key);
      if (it == o.end()) return false;
      if (it->second.isInteger()) {
        into = static_cast<double>(it->second.intValue());
      } else if (it->second.isDouble()) {
        into = it->second.doubleValue();
      } else {
        return false;
      }
      return true;
    };
    auto member = [](const SwJsonObject& o, const char* key) -> const SwJsonObject* {
      const auto it = o.find(key);
      if (it == o.end() || !it->second.isObject() || !it->second.objectPtr()) return nullptr;
      return it->second.objectPtr().get();
    };
    if (const SwJsonObject* p = member(root, "position")) {
      number(*p, "x", posX);
      number(*p, "y", posY);
    }
    if (const SwJsonObject* s = member(root, "size")) {
      number(*s, "w", sizeW);
      number(*s, "h", sizeH);
    }
    number(root, "opacity", opacity);
    if (const SwJsonObject* c = member(root, "source_crop")) {
      const auto enabled = c->find("enabled");
      if (enabled != c->end()) {
        const SwJsonValue& v = enabled->second;
        crop.enabled = v.isBool()      ? v.boolValue()
                       : v.isInteger() ? v.intValue() != 0
                       : v.isDouble()  ? v.doubleValue() != 0.0
                                       : false;
      }
      bool read = false;
      read |= number(*c, "x", crop.x);
      read |= number(*c, "y", crop.y);
      read |= number(*c, "w", crop.w);
      read |= number(*c, "h", crop.h);
      if (enabled == c->end() && read) crop.enabled = true;
    }
    sanitizeConfig_();
  }

  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return std::string(); }

 private:
  static double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

  void sanitizeConfig_() {
    posX = std::clamp(finiteOr(posX, 0.75), -8.0, 8.0);
    posY = std::clamp(finiteOr(posY, 0.75), -8.0, 8.0);
    sizeW = std::clamp(finiteOr(sizeW, 0.25), 0.01, 8.0);
    sizeH = std::clamp(finiteOr(sizeH, 0.25), 0.01, 8.0);
    opacity = std::clamp(finiteOr(opacity, 0.92), 0.0, 1.0);
    crop.x = std::min(std::max(finiteOr(crop.x, 0.0), 0.0), 1.0);
    crop.y = std::min(std::max(finiteOr(crop.y, 0.0), 0.0), 1.0);
    crop.w = std::clamp(finiteOr(crop.w, 1.0), 0.01, 1.0);
    crop.h = std::clamp(finiteOr(crop.h, 1.0), 0.01, 1.0);
    crop.x = std::min(crop.x, std::max(0.0, 1.0 - crop.w));
    crop.y = std::min(crop.y, std::max(0.0, 1.0 - crop.h));
  }

  AlgoValue buildPayload_() const {
    return AlgoValue::object({
        {"position", AlgoValue::object({{"x", posX}, {"y", posY}})},
        {"size", AlgoValue::object({{"w", sizeW}, {"h", sizeH}})},
        {"opacity", opacity},
        {"source_crop", AlgoValue::object({{"enabled", crop.enabled},
                                           {"x", crop.x},
                                           {"y", crop.y},
                                           {"w", crop.w},
                                           {"h", crop.h}})},
    });
  }

  std::string uuid;
  bool debug = false;
  double posX = 0.75;
  double posY = 0.75;
  double sizeW = 0.25;
  double sizeH = 0.25;
  double opacity = 0.92;
  struct Crop {
    bool enabled = false;
    double x = 0.0, y = 0.0, w = 1.0, h = 1.0;
  } crop;
};

PLUGINLIB_EXPORT_CLASS(PipHintAlgo, IAlgoPlugin)
