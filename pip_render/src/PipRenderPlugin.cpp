// PipRenderPlugin: insets the frame's slave picture (the second camera) into the output picture
// where the first usable "picture_in_picture.v1" hint of the frame asks, cropped and colour-keyed
// as it says.
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "render/RenderBase.hpp"

namespace {
// Clamps into [lo, hi]; not-a-number gives `nanValue`.
double clampValue(double v, double lo, double hi, double nanValue) {
  // std::min and std::max would hand not-a-number straight through, since every comparison with it
  // is false, so it has to be caught before the clamp.
  if (std::isnan(v)) return nanValue;
  return std::min(std::max(v, lo), hi);
}
}  // namespace

// Keeps nothing from one frame to the next except the debug switch and the cached identifier;
// every render() call reads its hint afresh from the context.
class PipRenderPlugin : public RenderBase {
 public:
  // Position and size are fractions of the output picture, the crop is in fractions of the slave
  // picture, and the key rules are in 0..255. The defaults stand for whatever a hint leaves out:
  // on a 640 x 360 output they give a 160 x 90 inset at (480, 270).
  struct FusionHint {
    double posX = 0.75;
    double posY = 0.75;
    double sizeW = 0.25;
    double sizeH = 0.25;
    double opacity = 1.0;
    struct Crop {
      bool enabled = false;
      double x = 0.0, y = 0.0, w = 1.0, h = 1.0;
    } crop;
    struct PixelKill {
      struct Rule {
        int32_t r = 0, g = 255, b = 0;
        int32_t y = 24, u = 24, v = 24;
      };
      bool enabled = false;
      std::vector<Rule> rules;
    } pixelKill;
  };

  ~PipRenderPlugin() override = default;

  const char* getName() const override { return "PipRenderPlugin"; }
  std::string getUuid() const override {
    // Built from the object's address on first use and then cached, which is why uuid_ is mutable.
    // Two plugin instances alive at once in a process therefore differ.
    if (uuid_.empty()) uuid_ = "pip-render-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    return uuid_;
  }
  std::vector<std::string> input_types() const override { return {"picture_in_picture.v1"}; }
  std::vector<RenderInputRequirement> input_requirements() const override {
    return {RenderInputRequirement{"picture_in_picture.v1", true}};
  }
  void enableDebug(bool enabled) override { debug_ = enabled; }
  bool init(const RenderInit&) override { return true; }
  std::string getConfigList() override { return "{}"; }
  void setConfig(std::string) override {}

  void render(RenderContext& ctx) override {
    bool haveOutput;
    {
      // The mutex is held only to look at the pointer and is released before the slave's mutex is
      // taken, so the two locks are never nested here.
      std::lock_guard<std::mutex> lock(ctx.output.mutex);
      haveOutput = ctx.output.source != nullptr;
    }
    bool haveSlave = false;
    if (haveOutput && ctx.hasSlavePicture) {
      std::lock_guard<std::mutex> lock(ctx.slave.mutex);
      haveSlave = ctx.slave.source != nullptr;
    }
    if (!haveSlave) {
      if (debug_)
        std::cerr << "[PipRenderPlugin] Missing master or slave picture in context." << std::endl;
      return;
    }
    const std::optional<FusionHint> hint = parseFusionHint_(ctx);
    // Opacity is already within 0..1, with not-a-number turned into 0, so a fully transparent hint
    // ends the frame here. The search does not go on to a later hint, because this one was usable.
    if (!hint || !(hint->opacity > 0.0)) return;

    const std::shared_ptr<const vision::VisionPicture> output = ctx.output.readablePicture();
    const double W = std::max<uint32_t>(output->width(), 1);
    const double H = std::max<uint32_t>(output->height(), 1);
    // Rounded to the nearest pixel, so a small fraction can give 0: 0.01 of a 40 pixel wide output
    // is 0.4. The insert call below raises that to 1.
    const long w = std::lround(W * hint->sizeW);
    const long h = std::lround(H * hint->sizeH);
    std::shared_ptr<const vision::VisionPicture> slave;
    {
      std::lock_guard<std::mutex> lock(ctx.slave.mutex);
      // The slave's writable picture is preferred when there is one, otherwise its source is
      // taken. The shared pointer copied under the lock keeps the picture alive after the lock is
      // gone.
      slave = ctx.slave.writable ? ctx.slave.writable : ctx.slave.source;
    }
    if (!slave) return;
    // Not clamped: the inset may lie partly or wholly outside the picture.
    const long x = std::lround(W * hint->posX);
    const long y = std::lround(H * hint->posY);

    vision::VisionPicture::InsertPictureOptions options;
    options.opacity = static_cast<float>(hint->opacity);
    if (hint->crop.enabled) {
      const long SW = std::max<uint32_t>(slave->width(), 1);
      const long SH = std::max<uint32_t>(slave->height(), 1);
      long cx = std::lround(SW * hint->crop.x);
      long cy = std::lround(SH * hint->crop.y);
      long cw = std::lround(SW * hint->crop.w);
      long ch = std::lround(SH * hint->crop.h);
      // The size is settled before the origin, because the origin's upper limit is the slave's
      // size minus the crop's. With a slave 320 wide, x 0.5 and w 0.5 give cw 160 and cx 160,
      // exactly the right half.
      cw = std::max(std::min(cw, SW), 1L);
      ch = std::max(std::min(ch, SH), 1L);
      cx = std::min(std::max(cx, 0L), std::max(SW - cw, 0L));
      cy = std::min(std::max(cy, 0L), std::max(SH - ch, 0L));
      // A crop that covers the whole slave leaves the options at their defaults, as if no crop had
      // been asked for.
      if (!(cx == 0 && cy == 0 && cw == SW && ch == SH)) {
        options.cropX = static_cast<int32_t>(cx);
        options.cropY = static_cast<int32_t>(cy);
        options.cropW = static_cast<int32_t>(cw);
        options.cropH = static_cast<int32_t>(ch);
      }
    }
    // An empty rule list means no keying, so the enabled flag is not consulted. The narrowing
    // casts lose nothing because the parser has limited every component to 0..255.
    for (const FusionHint::PixelKill::Rule& r : hint->pixelKill.rules) {
      vision::VisionPicture::PixelKillOptions::Rule rule;
      rule.r = static_cast<uint8_t>(r.r);
      rule.g = static_cast<uint8_t>(r.g);
      rule.b = static_cast<uint8_t>(r.b);
      rule.y = static_cast<uint8_t>(r.y);
      rule.u = static_cast<uint8_t>(r.u);
      rule.v = static_cast<uint8_t>(r.v);
      options.pixelKillRules.push_back(rule);
    }

    // Drops the drawing target that an earlier plugin may have left mapped before the output is
    // written to; the next drawing plugin maps it again. Both this and the request for a writable
    // picture come after all the early returns, so a frame with nothing to inset leaves the output
    // untouched.
    releaseMappedTarget(ctx);
    const std::shared_ptr<vision::VisionPicture> writable = ctx.output.ensureWritablePicShared();
    if (!writable)
      throw std::runtime_error("LazyDetachedPicture failed to create writable picture");
    writable->insertPicture(slave, static_cast<int32_t>(x), static_cast<int32_t>(y),
                            static_cast<int32_t>(std::max(w, 1L)),
                            static_cast<int32_t>(std::max(h, 1L)), options, nullptr);
  }

 private:
  // A payload that yields nullopt is passed over and the next one is tried, so the order of the
  // payloads in the context decides which usable hint wins.
  std::optional<FusionHint> parseFusionHint_(const RenderContext& ctx) const {
    return firstPayloadOf(ctx, "picture_in_picture.v1",
                          [this](const SwJsonObject& payload) -> std::optional<FusionHint> {
                            FusionHint hint;
                            if (parseFusionHintObject_(payload, hint)) return hint;
                            return std::nullopt;
                          });
  }

  // Works on a local hint and assigns `out` only on success, so a rejected payload leaves the
  // caller's value as it was.
  bool parseFusionHintObject_(const SwJsonObject& object, FusionHint& out) const {
    if (object.empty()) return false;
    FusionHint hint;
    bool found = false;
    // Returns whether the key is present, whatever its value, and marks the payload as usable. An
    // absent key leaves the default in place.
    auto number = [&found](const SwJsonObject& o, const char* key, double& into) {
      const auto it = o.find(key);
      if (it == o.end()) return false;
      found = true;
      into = jsonNumber(it->second);
      return true;
    };
    auto integer = [&found](const SwJsonObject& o, const char* key, int32_t& into) {
      const auto it = o.find(key);
      if (it == o.end()) return;
      found = true;
      into = jsonInt32(it->second);
    };
    // Gives a borrowed pointer into the payload, valid only while the payload is alive, or null
    // when the key is absent or is not an object. Callers then skip the whole group.
    auto object_ = [](const SwJsonObject& o, const char* key) -> const SwJsonObject* {
      const auto it = o.find(key);
      if (it == o.end() || !it->second.isObject() || !it->second.objectPtr()) return nullptr;
      return it->second.objectPtr().get();
    };

    number(object, "opacity", hint.opacity);
    if (const SwJsonObject* p = object_(object, "position")) {
      number(*p, "x", hint.posX);
      number(*p, "y", hint.posY);
    }
    if (const SwJsonObject* s = object_(object, "size")) {
      number(*s, "w", hint.sizeW);
      number(*s, "h", hint.sizeH);
    }
    if (const SwJsonObject* c = object_(object, "source_crop")) {
      const auto enabled = c->find("enabled");
      if (enabled != c->end()) {
        found = true;
        hint.crop.enabled = jsonTruth(enabled->second);
      }
      bool coordinate = false;
      coordinate |= number(*c, "x", hint.crop.x);
      coordinate |= number(*c, "y", hint.crop.y);
      coordinate |= number(*c, "w", hint.crop.w);
      coordinate |= number(*c, "h", hint.crop.h);
      // Giving any coordinate switches the crop on, but an explicit "enabled" has the last word:
      // {"enabled": false, "x": 0.5} stays uncropped.
      if (enabled == c->end() && coordinate) hint.crop.enabled = true;
    }
    if (const SwJsonObject* k = object_(object, "pixel_kill")) {
      const auto enabled = k->find("enabled");
      if (enabled != k->end()) {
        found = true;
        hint.pixelKill.enabled = jsonTruth(enabled->second);
      }
      const auto items = k->find("items");
      if (items != k->end() && items->second.isArray()) {
        for (const SwJsonValue& item : items->second.toArray()) {
          if (!item.isObject()) continue;
          const SwJsonObject& o = item.toObject();
          // An empty item is still a rule: it keeps the defaults, pure green (0, 255, 0) with a
          // tolerance of 24 on y, u and v. It does not make the payload usable by itself, as only
          // keys that were read set `found`.
          FusionHint::PixelKill::Rule rule;
          if (const SwJsonObject* color = object_(o, "color")) {
            integer(*color, "r", rule.r);
            integer(*color, "g", rule.g);
            integer(*color, "b", rule.b);
          }
          if (const SwJsonObject* tolerance = object_(o, "tolerance")) {
            integer(*tolerance, "y", rule.y);
            integer(*tolerance, "u", rule.u);
            integer(*tolerance, "v", rule.v);
          }
          hint.pixelKill.rules.push_back(rule);
        }
      }
    }
    // Rejects payloads in which no known key was seen, such as {"position": {}}, so that they do
    // not draw an inset made of defaults and hide a later hint.
    if (!found) return false;

    hint.sizeW = clampValue(hint.sizeW, 0.01, 8.0, 0.01);
    hint.sizeH = clampValue(hint.sizeH, 0.01, 8.0, 0.01);
    hint.opacity = clampValue(hint.opacity, 0.0, 1.0, 0.0);
    hint.posX = clampValue(hint.posX, -8.0, 8.0, 0.75);
    hint.posY = clampValue(hint.posY, -8.0, 8.0, 0.75);
    hint.crop.x = clampValue(hint.crop.x, 0.0, 1.0, 0.0);
    hint.crop.y = clampValue(hint.crop.y, 0.0, 1.0, 0.0);
    hint.crop.w = clampValue(hint.crop.w, 0.01, 1.0, 1.0);
    hint.crop.h = clampValue(hint.crop.h, 0.01, 1.0, 1.0);
    // Needs the clamped width and height from the lines above. It pulls the origin back so that
    // the crop ends inside the slave: x 0.8 with w 0.5 becomes x 0.5.
    hint.crop.x = std::min(hint.crop.x, std::max(1.0 - hint.crop.w, 0.0));
    hint.crop.y = std::min(hint.crop.y, std::max(1.0 - hint.crop.h, 0.0));
    // Only the first eight rules count, in the order of the items.
    if (hint.pixelKill.rules.size() > 8) hint.pixelKill.rules.resize(8);
    for (FusionHint::PixelKill::Rule& r : hint.pixelKill.rules) {
      for (int32_t* v : {&r.r, &r.g, &r.b, &r.y, &r.u, &r.v}) *v = std::min(std::max(*v, 0), 255);
    }
    // Follows the rule list alone and replaces the value read from the payload, so items given
    // with "enabled": false still key.
    hint.pixelKill.enabled = !hint.pixelKill.rules.empty();
    out = hint;
    return true;
  }

  mutable std::string uuid_;
  bool debug_ = false;
};

PLUGINLIB_EXPORT_CLASS(PipRenderPlugin, IRenderPlugin)
