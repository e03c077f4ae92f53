// Drawing of the test card: grid base pattern, static layer (thermal contour, banner,
// crosshair) and the drifting text box.
#include "core_capture/mire_debug.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/VisionPicture.hpp"

namespace core_capture {
namespace mire_debug {

namespace {

struct PenColour {
  uint8_t r, g, b;
};

PenColour severityColour(ThermalSeverity s) {
  switch (s) {
    case ThermalSeverity::Critical:
      return {255, 72, 48};
    case ThermalSeverity::Warning:
      return {255, 170, 32};
    default:
      return {56, 196, 96};
  }
}

// Maps a picture for drawing; the guard unmaps when it goes.
struct Mapping {
  std::unique_ptr<vision::RenderTarget> target;
  std::unique_ptr<IRenderBackend> backend;
  IRenderBackend::Guard guard;
  bool ok = false;

  explicit Mapping(const std::shared_ptr<vision::VisionPicture>& picture) {
    target = picture->makeRenderTarget();
    backend = vision::createDefaultRenderBackend();
    if (!target || !backend) return;
    guard = backend->map(*target);
    ok = guard.mapped.y && guard.mapped.uv && guard.mapped.width > 0 && guard.mapped.height > 0;
  }
};

}  // namespace

int MireBuilder::textSizeFor(int m) {
  return m < 520 ? 12 : m / 40;
}
int MireBuilder::styleThirdFor(int m) {
  return m < 520 ? 3 : (m / 40) / 4;
}
int MireBuilder::marginFor(int m) {
  return m <= 509 ? 16 : m / 30;
}
int MireBuilder::gridSpacingFor(int m) {
  return m < 288 ? 24 : std::min(m / 12, 96);
}

void MireBuilder::buildBasePattern(uint32_t w, uint32_t h) {
  baseBytes_.assign(static_cast<size_t>(w) * h * 2, 0);
  const size_t rowBytes = static_cast<size_t>(w) * 2;
  for (size_t i = 0; i + 3 < baseBytes_.size(); i += 4) {
    baseBytes_[i] = 32;
    baseBytes_[i + 1] = 128;
    baseBytes_[i + 2] = 32;
    baseBytes_[i + 3] = 128;
  }
  const int m = static_cast<int>(std::min(w, h));
  const uint32_t s = static_cast<uint32_t>(gridSpacingFor(m));
  auto luma = [&](uint32_t x, uint32_t y) -> uint8_t& { return baseBytes_[y * rowBytes + 2 * x]; };
  for (uint32_t y = 0; y < h; y += s) {
    const uint8_t v = y == h / 2 ? 200 : 64;
    for (uint32_t x = 0; x < w; ++x) luma(x, y) = v;
  }
  for (uint32_t x = 0; x < w; x += s) {
    const uint8_t v = x == w / 2 ? 200 : 64;
    for (uint32_t y = 0; y < h; ++y) luma(x, y) = v;
  }
  for (uint32_t x = 0; x < w; ++x) {
    luma(x, 0) = 120;
    luma(x, h - 1) = 120;
  }
  for (uint32_t y = 0; y < h; ++y) {
    luma(0, y) = 120;
    luma(w - 1, y) = 120;
  }
}

void MireBuilder::ensureBase(uint32_t w, uint32_t h) {
  if (w < 2 || h < 2) {
    baseBytes_.clear();
    basePicture_.reset();
    staticLayer_.reset();
    staticKey_.banner.reset();
    baseWidth_ = baseHeight_ = 0;
    return;
  }
  w &= ~1u;
  h &= ~1u;
  if (w != baseWidth_ || h != baseHeight_ || baseBytes_.empty()) {
    baseWidth_ = w;
    baseHeight_ = h;
    basePicture_.reset();
    staticLayer_.reset();
    staticKey_.banner.reset();
    buildBasePattern(w, h);
  }
}

bool MireBuilder::createBasePicture_() {
  basePicture_ = vision::VisionPicture::fromYuvHost(baseBytes_.data(), baseWidth_, baseHeight_,
                                                    2ull * baseWidth_);
  return basePicture_ != nullptr;
}

bool MireBuilder::ensureStaticLayer(uint32_t w, uint32_t h, const MireRenderSpec& spec) {
  if (!basePicture_) return false;
  if (staticLayer_ && staticKey_.width == w && staticKey_.height == h &&
      staticKey_.severity == static_cast<uint8_t>(spec.severity) && staticKey_.banner &&
      *staticKey_.banner == spec.banner) {
    return true;
  }
  auto clone = basePicture_->cloneExportable();
  if (!clone) {
    if (!createBasePicture_()) return false;
    clone = basePicture_->cloneExportable();
    if (!clone) return false;
  }
  Mapping map(clone);
  if (!map.ok) return false;
  Painter painter(*map.backend);
  MappedNV12& view = map.guard.mapped;
  const int m = static_cast<int>(std::min(w, h));
  const int margin = marginFor(m);
  const TextStyle style{textSizeFor(m), 0, styleThirdFor(m)};
  if (spec.severity != ThermalSeverity::None) {
    drawThermalContour(painter, view, spec.severity, w, h);
    drawThermalBanner(painter, view, spec.banner, spec.severity, w, h, margin, style);
  }
  painter.setPenRGB(255, 200, 0);
  const int t = m > 203 ? m / 12 : 16;
  const int cx = static_cast<int>(w / 2);
  const int cy = static_cast<int>(h / 2);
  painter.drawCrosshairMapped(view, cx - t, cy - t, cx + t, cy + t, 2, 0.6f, 0.6f);
  map.guard.reset();
  staticLayer_ = clone;
  staticKey_ = StaticKey{w, h, static_cast<uint8_t>(spec.severity), spec.banner};
  return true;
}

void MireBuilder::drawThermalContour(Painter& painter, MappedNV12& view, ThermalSeverity severity,
                                     uint32_t w, uint32_t h) {
  if (severity == ThermalSeverity::None || w == 0 || h == 0) return;
  const PenColour c = severityColour(severity);
  const double start = severity == ThermalSeverity::Critical  ? 0.56
                       : severity == ThermalSeverity::Warning ? 0.42
                                                              : 0.30;
  const int m = static_cast<int>(std::min(w, h));
  int band = 16;
  int step = 8;
  if (m > 475) {
    band = m / 28;
    step = m > 503 ? m / 56 : 8;
  }
  painter.setPenRGB(c.r, c.g, c.b);
  const int W = static_cast<int>(w);
  const int H = static_cast<int>(h);
  int o = 0;
  int r = W;
  for (int i = 0; i < 6; ++i) {
    const int t = std::max(band - 2 * i, 4);
    const float a = static_cast<float>(std::max(start - 0.07 * i, 0.1));
    if (2 * (o + t) >= W || 2 * (o + t) >= H) break;
    const int b = H - o;
    const float tf = static_cast<float>(t);
    painter.drawBackgroundMapped(view, o, o, r, o + t, a, tf, 0);
    painter.drawBackgroundMapped(view, o, b - t, r, b, a, tf, 0);
    painter.drawBackgroundMapped(view, o, o + t, o + t, b - t, a, tf, 0);
    painter.drawBackgroundMapped(view, r - t, o + t, r, b - t, a, tf, 0);
    o += step;
    r -= step;
  }
  painter.setPenThickness(4);
  painter.drawRectangleMapped(view, 2, 2, W - 2, H - 2, 4);
}

void MireBuilder::drawThermalBanner(Painter& painter, MappedNV12& view, const std::string& text,
                                    ThermalSeverity severity, uint32_t w, uint32_t h, int margin,
                                    const TextStyle& style) {
  if (text.empty() || severity == ThermalSeverity::None || w == 0 || h == 0) return;
  const int m = static_cast<int>(std::min(w, h));
  const int size = std::max(style.size, m / 28);
  const TextStyle bannerStyle{size, 0, size > 11 ? size / 4 : 2};
  if (!ensurePreparedText(painter, bannerCache_, text, bannerStyle)) return;
  if (margin >= static_cast<int>(h) - margin) return;
  const PenColour c = severityColour(severity);
  painter.setPenRGB(c.r, c.g, c.b);
  const auto& L = bannerCache_.layout;
  const int p = size > 26 ? size / 3 : 8;
  const int tw = std::max(L.right - L.left, 0);
  const int x = std::max((static_cast<int>(w) - tw) / 2, margin);
  const int y = margin;
  painter.drawBackgroundMapped(view, x + L.left - p, y + L.top - p, x + L.right + p,
                               y + L.bottom + p, 0.35f, 10, 0);
  painter.setPenRGB(255, 255, 255);
  painter.drawPreparedTextMapped(view, x, y, L);
}

bool MireBuilder::ensurePreparedText(Painter& painter, PreparedTextCache& cache,
                                     const std::string& text, const TextStyle& style) {
  if (text.empty()) {
    cache = PreparedTextCache{};
    return false;
  }
  if (cache.valid && cache.text == text && cache.style.size == style.size &&
      cache.style.flags == style.flags && cache.style.lineSpacing == style.lineSpacing) {
    return true;
  }
  cache = PreparedTextCache{};
  cache.text = text;
  cache.style = style;
  cache.valid = painter.prepareTextLayout(text, style, &cache.layout);
  return cache.valid;
}

float MireBuilder::uniform_() {
  float u = static_cast<float>(static_cast<double>(rng_()) * (1.0 / 4294967296.0));
  if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
  return u;
}

void MireBuilder::updateTextMotion(uint32_t w, uint32_t h, int tw, int th, int margin, float scale,
                                   std::chrono::steady_clock::time_point now) {
  if (w == 0 || h == 0) {
    motionValid_ = false;
    return;
  }
  if (!rngSeeded_) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    rng_.seed(static_cast<uint32_t>(static_cast<uint64_t>(ns) & 0xFFFFFFFFu));
    rngSeeded_ = true;
  }
  const float lo = static_cast<float>(margin);
  const float hiX = static_cast<float>(std::max(static_cast<int>(w) - margin - tw, 0));
  const float hiY = static_cast<float>(std::max(static_cast<int>(h) - margin - th, 0));
  const bool fits = !(lo >= hiX || lo >= hiY);
  if (!motionValid_ || w != motionWidth_ || h != motionHeight_ || !fits) {
    motionWidth_ = w;
    motionHeight_ = h;
    motionTextWidth_ = tw;
    motionTextHeight_ = th;
    if (!fits) {
      textPosX_ = textPosY_ = lo;
      textVelX_ = textVelY_ = 0;
      (void)uniform_();
    } else {
      textPosX_ = lo + (hiX - lo) * uniform_();
      textPosY_ = lo + (hiY - lo) * uniform_();
      float v = 0.15f * scale;
      float j;
      if (v > 80) {
        j = 0.35f * v;
      } else {
        v = 80;
        j = 28;
      }
      const float speed = v + j * (2 * uniform_() - 1);
      const float angle = 2 * static_cast<float>(M_PI) * uniform_();
      textVelX_ = speed * std::cos(angle);
      textVelY_ = speed * std::sin(angle);
    }
    motionValid_ = true;
    motionTime_ = now;
    return;
  }
  const float dt = std::chrono::duration<float>(now - motionTime_).count();
  if (tw != motionTextWidth_ || th != motionTextHeight_) {
    motionTextWidth_ = tw;
    motionTextHeight_ = th;
    if (dt <= 0) {
      textPosX_ = std::clamp(textPosX_, lo, hiX);
      textPosY_ = std::clamp(textPosY_, lo, hiY);
      return;
    }
  }
  if (dt <= 0) return;
  textPosX_ += textVelX_ * dt;
  textPosY_ += textVelY_ * dt;
  motionTime_ = now;
  bool bounced = false;
  if (textPosX_ < lo) {
    textPosX_ = lo;
    textVelX_ = std::fabs(textVelX_);
    bounced = true;
  } else if (textPosX_ > hiX) {
    textPosX_ = hiX;
    textVelX_ = -std::fabs(textVelX_);
    bounced = true;
  }
  if (textPosY_ < lo) {
    textPosY_ = lo;
    textVelY_ = std::fabs(textVelY_);
    bounced = true;
  } else if (textPosY_ > hiY) {
    textPosY_ = hiY;
    textVelY_ = -std::fabs(textVelY_);
    bounced = true;
  }
  if (!bounced) return;
  const float j = std::max(0.04f * scale, 12.0f);
  textVelX_ += j * (2 * uniform_() - 1);
  textVelY_ += j * (2 * uniform_() - 1);
  const float speed = std::hypot(textVelX_, textVelY_);
  if (speed > 0.001f) {
    const float slow = std::max(0.08f * scale, 50.0f);
    const float fast = std::max(0.35f * scale, 200.0f);
    float target = speed;
    if (speed < slow)
      target = slow;
    else if (speed > fast)
      target = fast;
    textVelX_ *= target / speed;
    textVelY_ *= target / speed;
  }
}

std::shared_ptr<vision::VisionPicture> MireBuilder::make(
    uint32_t width, uint32_t height, const MireRenderSpec& spec,
    std::chrono::steady_clock::time_point now) {
  ensureBase(width, height);
  if (baseWidth_ == 0 || baseHeight_ == 0) return nullptr;
  if (!basePicture_ && !createBasePicture_()) return nullptr;
  if (!ensureStaticLayer(baseWidth_, baseHeight_, spec)) return nullptr;
  auto card = staticLayer_->cloneExportable();
  if (!card) {
    staticLayer_.reset();
    staticKey_.banner.reset();
    if (!ensureStaticLayer(baseWidth_, baseHeight_, spec)) return nullptr;
    card = staticLayer_->cloneExportable();
    if (!card) return nullptr;
  }
  Mapping map(card);
  if (!map.ok) return card;
  Painter painter(*map.backend);
  MappedNV12& view = map.guard.mapped;
  std::string text = spec.title.empty() ? std::string("Video input issue") : spec.title;
  if (!spec.body.empty()) text += "\n" + spec.body;
  const int m = static_cast<int>(std::min(baseWidth_, baseHeight_));
  const int size = textSizeFor(m);
  const TextStyle style{size, 0, styleThirdFor(m)};
  const int margin = marginFor(m);
  if (!ensurePreparedText(painter, textCache_, text, style)) return card;
  const auto& L = textCache_.layout;
  updateTextMotion(baseWidth_, baseHeight_, std::max(L.right - L.left, 0),
                   std::max(L.bottom - L.top, 0), margin, static_cast<float>(m), now);
  const int X = static_cast<int>(std::lround(textPosX_));
  const int Y = static_cast<int>(std::lround(textPosY_));
  painter.setPenRGB(0, 0, 0);
  const int p = size > 27 ? size / 4 : 6;
  painter.drawBackgroundMapped(view, X + L.left - p, Y + L.top - p, X + L.right + p,
                               Y + L.bottom + p, 0.6f, 6, 0);
  painter.setPenRGB(255, 255, 255);
  painter.drawPreparedTextMapped(view, X, Y, L);
  return card;
}

}  // namespace mire_debug
}  // namespace core_capture
