// The pixel functions and plane passes behind ImageSimu::fillNv12Frame, for tests.
#pragma once

#include <cstdint>

#include "gimbal_simu/image_simu_config.hpp"

namespace gimbal_simu::nv12 {

struct RgbColor {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RgbColor& o) const { return r == o.r && g == o.g && b == o.b; }
};
struct YuvColor {
  uint8_t y = 0, u = 0, v = 0;
};

// Full-range BT.601, each result truncated toward zero (a grey can come out one lower).
YuvColor rgbToYuv(RgbColor c);
RgbColor lerpRgb(RgbColor from, RgbColor to, double t);
uint8_t unitByte(double x);
// Palettes: 0 white hot (and any unknown), 1 black hot, 2 fire, 3 ironbow, 4 green.
RgbColor infraredPaletteRgb(uint8_t level, int palette);
// Palette number from the view's mode and index.
int infraredPalette(const ImageSimuViewState& view);
RgbColor applyCameraColorEffects(RgbColor c, const ImageSimuViewState& view);
void applyCameraChromaEffectsNv12(const ImageSimuViewState& view, int w, int h, uint8_t* chroma);
void applyFocusBlurNv12(const ImageSimuViewState& view, int w, int h, uint8_t* luma,
                        uint8_t* chroma);
void applyImageOverlaysNv12(const ImageSimuConfig& config, const ImageSimuViewState& view, int w,
                            int h, uint8_t* luma, uint8_t* chroma);
int pulseCodeDigit(uint32_t code, int cell);
bool sevenSegmentPixel(int digit, int u, int v, int s);

}  // namespace gimbal_simu::nv12
