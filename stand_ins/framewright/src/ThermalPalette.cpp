/*
 * Maps an 8-bit level to an RGB colour in a palette chosen by number. The level is scaled to 0..1,
 * shaped per channel by smooth ramps or by blending fixed stops, and rounded back to bytes;
 * nothing is kept between calls.
 */
#include "vision/ThermalPalette.hpp"

#include <algorithm>
#include <cmath>

namespace vision {

namespace {

double paletteSmoothstep(double x) {
  // The negated comparison also catches NaN, which would fail a plain x <= 0.0 test and reach the
  // polynomial.
  if (!(x > 0.0)) return 0.0;
  if (x >= 1.0) return 1.0;
  return x * x * (3.0 - 2.0 * x);
}

}  // namespace

uint8_t paletteUnitByte(double x) {
  if (!(x >= 0.0)) return 0;
  if (x > 1.0) return 255;
  return static_cast<uint8_t>(std::lround(255.0 * x));
}

PaletteRgb paletteLerp(PaletteRgb from, PaletteRgb to, double t) {
  t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
  const auto mix = [t](uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(std::clamp<long>(std::lround(a + t * (b - a)), 0, 255));
  };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b)};
}

PaletteRgb thermalPaletteRgb(uint8_t level, int palette) {
  const double v = level / 255.0;
  switch (palette) {
    case 1: {
      const uint8_t grey = paletteUnitByte(1.0 - v);
      return {grey, grey, grey};
    }
    // The three ramps start one after another: level 128 gives v of about 0.502, so red is already
    // 255 while green and blue are still 0.
    case 2:  // fire: red, then yellow, then white
      return {paletteUnitByte(paletteSmoothstep((v - 0.02) / 0.46)),
              paletteUnitByte(paletteSmoothstep((v - 0.52) / 0.36)),
              paletteUnitByte(paletteSmoothstep((v - 0.86) / 0.14))};
    case 3:  // ironbow: black, purple, orange, pale yellow
      // Neighbouring segments share their end colour, so the palette has no jump at 0.35 or 0.72.
      if (v < 0.35) return paletteLerp({0, 0, 0}, {122, 0, 77}, v / 0.35);
      if (v < 0.72) return paletteLerp({122, 0, 77}, {255, 92, 0}, (v - 0.35) / 0.37);
      return paletteLerp({255, 92, 0}, {255, 255, 214}, (v - 0.72) / 0.28);
    case 4:  // green, as night-vision tubes show
      return {paletteUnitByte(paletteSmoothstep((v - 0.72) / 0.28)),
              paletteUnitByte(paletteSmoothstep((v - 0.05) / 0.77)),
              paletteUnitByte(0.18 * (1.0 - v))};
    default: {
      const uint8_t grey = paletteUnitByte(v);
      return {grey, grey, grey};
    }
  }
}

}  // namespace vision
