// Colours of infrared levels: the palettes an infrared camera offers its operator.
#pragma once

#include <cstdint>

namespace vision {

struct PaletteRgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const PaletteRgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// 0 (and any other number) white hot, 1 black hot, 2 fire, 3 ironbow, 4 green.
PaletteRgb thermalPaletteRgb(uint8_t level, int palette);

// The helpers the palettes are made of: 0 below 0, 255 above 1, else the nearest of 255 x;
// and each channel of from + t (to - from), t limited to 0..1 (a t that is not a number is 0).
uint8_t paletteUnitByte(double x);
PaletteRgb paletteLerp(PaletteRgb from, PaletteRgb to, double t);

}  // namespace vision
