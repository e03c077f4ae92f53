#pragma once
// The diagnostic test card: what it shows (issue, render spec, thermal severity) and how one
// card picture is drawn (MireBuilder, with its cached base pattern, static layer and text).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vision/Painter.hpp"

namespace vision {
class VisionPicture;
}

namespace core_capture {
namespace mire_debug {

struct MireIssue {
  std::string title;
  std::string analysis;
  std::string action;
  std::string detail;
  bool fresh = true;
  bool force = false;
};

enum class ThermalSeverity : uint8_t { None = 0, Normal = 1, Warning = 2, Critical = 3 };

struct MireRenderSpec {
  std::string title;
  std::string body;
  std::string banner;
  ThermalSeverity severity = ThermalSeverity::Normal;
};

class MireBuilder {
 public:
  struct PreparedTextCache {
    std::string text;
    TextStyle style{};
    Painter::PreparedTextLayout layout;
    bool valid = false;
  };

  // A fresh NV12 picture of (width, height) rounded down to even holding the card; empty on
  // failure. `now` drives the drifting text box.
  std::shared_ptr<vision::VisionPicture> make(
      uint32_t width, uint32_t height, const MireRenderSpec& spec,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Layout values for a card whose smaller side is m.
  static int textSizeFor(int m);
  static int styleThirdFor(int m);
  static int marginFor(int m);
  static int gridSpacingFor(int m);

  // Test access to the cached state.
  const std::vector<uint8_t>& baseBytes() const { return baseBytes_; }
  uint32_t baseWidth() const { return baseWidth_; }
  uint32_t baseHeight() const { return baseHeight_; }
  float textPosX() const { return textPosX_; }
  float textPosY() const { return textPosY_; }

  void ensureBase(uint32_t w, uint32_t h);
  void buildBasePattern(uint32_t w, uint32_t h);
  bool ensureStaticLayer(uint32_t w, uint32_t h, const MireRenderSpec& spec);
  void drawThermalContour(Painter& painter, MappedNV12& view, ThermalSeverity severity, uint32_t w,
                          uint32_t h);
  void drawThermalBanner(Painter& painter, MappedNV12& view, const std::string& text,
                         ThermalSeverity severity, uint32_t w, uint32_t h, int margin,
                         const TextStyle& style);
  bool ensurePreparedText(Painter& painter, PreparedTextCache& cache, const std::string& text,
                          const TextStyle& style);
  void updateTextMotion(uint32_t w, uint32_t h, int tw, int th, int margin, float scale,
                        std::chrono::steady_clock::time_point now);

 private:
  bool createBasePicture_();
  float uniform_();

  std::vector<uint8_t> baseBytes_;
  uint32_t baseWidth_ = 0;
  uint32_t baseHeight_ = 0;
  std::shared_ptr<vision::VisionPicture> basePicture_;
  std::shared_ptr<vision::VisionPicture> staticLayer_;
  struct StaticKey {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t severity = 0;
    std::optional<std::string> banner;
  } staticKey_;
  PreparedTextCache textCache_;
  PreparedTextCache bannerCache_;
  float textPosX_ = 0, textPosY_ = 0;
  float textVelX_ = 0, textVelY_ = 0;
  uint32_t motionWidth_ = 0, motionHeight_ = 0;
  int32_t motionTextWidth_ = 0, motionTextHeight_ = 0;
  bool motionValid_ = false;
  bool rngSeeded_ = false;
  std::chrono::steady_clock::time_point motionTime_{};
  std::mt19937 rng_;
};

}  // namespace mire_debug
}  // namespace core_capture
