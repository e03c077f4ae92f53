// Golden pixels of the simulated cameras' synthetic frames: bars, gradient, the thermal scene
// through the infrared palettes and effects, the day camera's filters, the defocus blur and the
// laser overlays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gimbal_simu/image_simu.hpp"
#include "gimbal_simu/image_simu_nv12.hpp"

namespace gimbal_simu {
namespace {

using nv12::RgbColor;

struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> bytes;
  uint8_t y(int x, int yy) const { return bytes[static_cast<size_t>(yy) * w + x]; }
  uint8_t u(int x, int yy) const {
    return bytes[static_cast<size_t>(w) * h + (yy / 2) * w + 2 * (x / 2)];
  }
  uint8_t v(int x, int yy) const {
    return bytes[static_cast<size_t>(w) * h + (yy / 2) * w + 2 * (x / 2) + 1];
  }
};

Frame draw(const std::string& pattern, bool infrared, const ImageSimuViewState& view, int w, int h,
           uint64_t t) {
  ImageSimuConfig config;
  config.pattern = pattern;
  config.infrared = infrared;
  Frame frame{w, h, {}};
  ImageSimu::fillNv12Frame(config, view, w, h, t, frame.bytes);
  EXPECT_EQ(frame.bytes.size(), static_cast<size_t>(w) * h * 3 / 2);
  return frame;
}

// The thermal scene written straight from its definition.
uint8_t sceneLevel(int w, int h, uint64_t t, int x, int y) {
  const double td = static_cast<double>(t);
  const double cx = w * (0.5 + 0.22 * std::sin(0.035 * td));
  const double cy = h * (0.5 + 0.18 * std::cos(0.027 * td));
  const double sigma = std::max(0.28 * std::min(w, h), 24.0);
  const double ex = (x - cx) / sigma, ey = (y - cy) / sigma;
  const double value = std::trunc(190.0 * std::exp(-2.8 * (ex * ex + ey * ey))) +
                       std::trunc(24.0 * std::sin(0.025 * (x + 3.0 * td)) +
                                  18.0 * std::cos(0.031 * (y - 2.0 * td))) +
                       38.0;
  return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

uint32_t lowbias32(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return v;
}

// The infrared effects written straight from their definition, on the thermal scene.
std::vector<uint8_t> referenceEffects(int w, int h, uint64_t t, double e, double j, double g,
                                      double level) {
  std::vector<uint8_t> c(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) c[static_cast<size_t>(y) * w + x] = sceneLevel(w, h, t, x, y);
  std::vector<uint8_t> s = c;
  const long rb = std::max(1L, std::lround(6 * e));
  const long rj = std::max(1L, std::lround(10 * j));
  const uint32_t s0 = static_cast<uint32_t>(t + 11) * 26699u, s1 = s0 + 320388u, s2 = s0 + 2402910u;
  const auto u = [](uint32_t v) { return lowbias32(v) / 4294967295.0; };
  const auto at = [&](long x, long y) {
    return static_cast<double>(
        c[std::clamp<long>(y, 0, h - 1) * w + std::clamp<long>(x, 0, w - 1)]);
  };
  for (long y = 0; y < h; ++y) {
    for (long x = 0; x < w; ++x) {
      const uint32_t k = (1973u * static_cast<uint32_t>(x)) ^ (9277u * static_cast<uint32_t>(y));
      double d = at(x, y);
      d = d + e * ((at(x - rb, y) + d + at(x + rb, y) + at(x, y - rb) + at(x, y + rb)) / 5 - d);
      const long dx = std::lround((2 * u(k ^ s0) - 1) * rj),
                 dy = std::lround((2 * u(k ^ s1) - 1) * rj);
      d = d + j * (at(x + dx, y + dy) - d);
      const double v = d / 255;
      const double weight = (v < 0 || v > 1) ? 0.15 : 0.65 - std::fabs(v - 0.5);
      s[y * w + x] = static_cast<uint8_t>(std::clamp<long>(
          std::lround(d + g * (u(k ^ s2) - 0.5) * 255 + level * 255 * weight), 0, 255));
    }
  }
  return s;
}

TEST(ImageNv12, InfraredEffectsFollowTheirDefinition) {
  // Frames wide and narrow: the row passes treat the ends of a row apart, and in the 8 x 6 frame
  // the blur reaches past both ends at once.
  struct Case {
    double e, j, g, level;
    int w, h;
  };
  for (const Case c : {Case{0.5, 0.4, 0.3, -0.2, 96, 64}, Case{1.0, 1.0, 1.0, 1.0, 96, 64},
                       Case{0.01, 0.0, 0.0, 0.6, 96, 64}, Case{0.0, 0.3, 0.0, 0.0, 96, 64},
                       Case{0.0, 0.0, 0.01, 0.0, 96, 64}, Case{1.0, 0.7, 0.2, 0.3, 8, 6},
                       Case{0.3, 0.2, 0.1, -0.4, 640, 36}}) {
    ImageSimuViewState view;
    view.ir_blur = c.e;
    view.ir_jitter = c.j;
    view.ir_noise = c.g;
    view.ir_level_shift = c.level;
    const Frame f = draw("thermal", true, view, c.w, c.h, 21);
    const std::vector<uint8_t> s = referenceEffects(c.w, c.h, 21, c.e, c.j, c.g, c.level);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const uint8_t level = s[static_cast<size_t>(y) * c.w + x];
        ASSERT_EQ(f.y(x, y), nv12::rgbToYuv({level, level, level}).y)
            << x << "," << y << " blur " << c.e << " " << c.w << "x" << c.h;
      }
    }
  }
}

TEST(ImageNv12, ThermalSceneAtFullSizeFollowsItsDefinition) {
  // The blob's levels come from thresholds of its exponent rather than an exponential per pixel:
  // every pixel of 1280 x 720 frames, the blob at several places, against the definition.
  const ImageSimuViewState view;
  for (const uint64_t t : {0ull, 45ull, 1234ull}) {
    const Frame f = draw("thermal", false, view, 1280, 720, t);
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x)
        ASSERT_EQ(f.y(x, y), sceneLevel(1280, 720, t, x, y)) << x << "," << y << " t=" << t;
    }
  }
}

TEST(ImageNv12, BarsCellsScrollAndFlip) {
  const ImageSimuViewState view;
  const Frame f0 = draw("bars", false, view, 640, 480, 0);
  // 80 pixels wide, the bars are back in place after 10 frames (80 pixels of scroll) and only
  // the checkerboard has flipped.
  const Frame narrow0 = draw("bars", false, view, 80, 64, 0);
  const Frame narrow10 = draw("bars", false, view, 80, 64, 10);
  for (int y = 0; y < 480; y += 16) {
    const bool even = (y / 32) % 2 == 0;
    EXPECT_EQ(f0.y(0, y), even ? 221 : 235) << y;
    if (y < 64) {
      EXPECT_EQ(narrow0.y(0, y), even ? 221 : 235) << y;
      EXPECT_EQ(narrow10.y(0, y), even ? 235 : 221) << y;
    }
    // The black bar (x >= 560): 16 in the odd cells, 2 in the even ones.
    const bool odd_cell = (560 / 32 + y / 32) % 2 == 1;
    EXPECT_EQ(f0.y(560, y), odd_cell ? 16 : 2) << y;
  }
  EXPECT_EQ(f0.u(0, 0), 128);
  EXPECT_EQ(f0.u(80, 0), 16);  // yellow
  EXPECT_EQ(f0.v(80, 0), 146);
  // 8 pixels a frame to the left: column 0 of frame 10 shows column 80 of frame 0 (yellow).
  const Frame f1 = draw("bars", false, view, 640, 480, 1);
  EXPECT_EQ(f1.u(72, 0), 16);
  EXPECT_EQ(f1.u(70, 0), 128);
}

TEST(ImageNv12, GradientAndDayThermal) {
  const ImageSimuViewState view;
  const Frame g = draw("gradient", false, view, 640, 480, 16);
  EXPECT_EQ(g.y(0, 0), 32);
  EXPECT_EQ(g.y(639, 479), std::min(159 + 39 + 32, 255));
  EXPECT_EQ(g.u(0, 0), 84);
  EXPECT_EQ(g.v(0, 0), 180);
  EXPECT_EQ(g.u(638, 478), (176 * 319) / 640 + 84);
  EXPECT_EQ(g.v(638, 478), 180 - (72 * 239) / 480);
  const Frame g17 = draw("gradient", false, view, 640, 480, 17);
  EXPECT_EQ(g17.y(0, 0), 35);

  const Frame day = draw("thermal", false, view, 96, 64, 5);
  for (int y = 0; y < 64; y += 7) {
    for (int x = 0; x < 96; x += 5) {
      ASSERT_EQ(day.y(x, y), sceneLevel(96, 64, 5, x, y)) << x << "," << y;
      ASSERT_EQ(day.u(x, y), 118);
      ASSERT_EQ(day.v(x, y), 148);
    }
  }
}

TEST(ImageNv12, InfraredSceneAndPalettes) {
  ImageSimuViewState view;  // effects off, palette mode 0: white hot
  for (const uint64_t t : {0ull, 37ull, 500ull}) {
    const Frame ir = draw("thermal", true, view, 160, 120, t);
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        const uint8_t s = sceneLevel(160, 120, t, x, y);
        const uint8_t luma = ir.y(x, y);
        ASSERT_TRUE(luma == s || luma + 1 == s) << x << "," << y << " t=" << t;
        ASSERT_EQ(luma, nv12::rgbToYuv({s, s, s}).y);
        ASSERT_EQ(ir.u(x, y), 128);
        ASSERT_EQ(ir.v(x, y), 128);
      }
    }
  }
  EXPECT_EQ(nv12::rgbToYuv({128, 128, 128}).y, 127);
  EXPECT_EQ(nv12::rgbToYuv({255, 255, 255}).y, 255);
  EXPECT_EQ(nv12::rgbToYuv({200, 200, 200}).y, 200);

  struct Case {
    uint8_t mode, index;
    int palette;
  };
  for (const Case c :
       {Case{0, 3, 0}, Case{1, 3, 1}, Case{7, 13, 3}, Case{2, 7, 2}, Case{9, 4, 4}}) {
    view.ir_palette_mode = c.mode;
    view.ir_palette_index = c.index;
    EXPECT_EQ(nv12::infraredPalette(view), c.palette) << int(c.mode) << "/" << int(c.index);
  }
  // Mode 7, index 13: ironbow, luma and block chroma from the palette colour.
  view.ir_palette_mode = 7;
  view.ir_palette_index = 13;
  const Frame iron = draw("thermal", true, view, 64, 48, 3);
  for (int y = 0; y < 48; y += 2) {
    for (int x = 0; x < 64; x += 2) {
      const uint8_t s = sceneLevel(64, 48, 3, x, y);
      ASSERT_EQ(iron.y(x, y), nv12::rgbToYuv(nv12::infraredPaletteRgb(s, 3)).y);
      const int mean = (s + sceneLevel(64, 48, 3, x + 1, y) + sceneLevel(64, 48, 3, x, y + 1) +
                        sceneLevel(64, 48, 3, x + 1, y + 1) + 2) /
                       4;
      const auto yuv = nv12::rgbToYuv(nv12::infraredPaletteRgb(static_cast<uint8_t>(mean), 3));
      ASSERT_EQ(iron.u(x, y), yuv.u);
      ASSERT_EQ(iron.v(x, y), yuv.v);
    }
  }
  EXPECT_EQ(nv12::infraredPaletteRgb(0, 3), (RgbColor{0, 0, 0}));
  EXPECT_EQ(nv12::infraredPaletteRgb(255, 3), (RgbColor{255, 255, 214}));
  EXPECT_EQ(nv12::infraredPaletteRgb(255, 1), (RgbColor{0, 0, 0}));
  EXPECT_EQ(nv12::infraredPaletteRgb(0, 4).b, 46);  // 0.18 x 255

  // Every effect on: deterministic for a frame index, and different from the clean scene.
  view = ImageSimuViewState{};
  view.ir_noise = 0.3;
  view.ir_blur = 0.5;
  view.ir_jitter = 0.4;
  view.ir_level_shift = -0.2;
  const Frame a = draw("thermal", true, view, 96, 64, 9);
  const Frame b = draw("thermal", true, view, 96, 64, 9);
  const Frame clean = draw("thermal", true, ImageSimuViewState{}, 96, 64, 9);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_NE(a.bytes, clean.bytes);
  // Values beyond their ranges act as the limits.
  ImageSimuViewState beyond = view;
  beyond.ir_noise = 7.0;
  beyond.ir_blur = 3.0;
  beyond.ir_jitter = 2.0;
  beyond.ir_level_shift = -5.0;
  ImageSimuViewState limits = view;
  limits.ir_noise = 1.0;
  limits.ir_blur = 1.0;
  limits.ir_jitter = 1.0;
  limits.ir_level_shift = -1.0;
  EXPECT_EQ(draw("thermal", true, beyond, 96, 64, 9).bytes,
            draw("thermal", true, limits, 96, 64, 9).bytes);
}

TEST(ImageNv12, DayFiltersAndFocusBlur) {
  ImageSimuViewState view;
  const Frame plain = draw("bars", false, view, 320, 240, 4);
  view.monochrome = true;
  const Frame mono = draw("bars", false, view, 320, 240, 4);
  view.monochrome = false;
  view.colour_cast = true;
  const Frame cast = draw("bars", false, view, 320, 240, 4);
  for (int x = 0; x < 320; x += 9) {
    EXPECT_EQ(mono.y(x, 10), plain.y(x, 10));
    EXPECT_EQ(mono.u(x, 10), 128);
    EXPECT_EQ(mono.v(x, 10), 128);
    EXPECT_EQ(cast.y(x, 10), plain.y(x, 10));
    EXPECT_EQ(cast.u(x, 10), static_cast<uint8_t>(std::lround(0.45 * plain.u(x, 10) + 94.6)));
    EXPECT_EQ(cast.v(x, 10), static_cast<uint8_t>(std::lround(0.55 * plain.v(x, 10) + 47.7)));
  }

  view = ImageSimuViewState{};
  view.focus_blur = 0.0005;
  EXPECT_EQ(draw("gradient", false, view, 320, 240, 4).bytes,
            draw("gradient", false, ImageSimuViewState{}, 320, 240, 4).bytes);
  view.focus_blur = 1.0;
  const Frame one = draw("bars", false, view, 320, 240, 4);
  view.focus_blur = 2.0;
  const Frame two = draw("bars", false, view, 320, 240, 4);
  EXPECT_EQ(one.bytes, two.bytes);
  EXPECT_NE(one.bytes, plain.bytes);
  // Radius 6 at full blur: a pixel becomes the mean of itself and its neighbours 6 away.
  const int x = 100, y = 100;
  const int sum =
      plain.y(x - 6, y) + plain.y(x, y) + plain.y(x + 6, y) + plain.y(x, y - 6) + plain.y(x, y + 6);
  EXPECT_EQ(one.y(x, y), static_cast<uint8_t>(std::lround(sum / 5.0)));
}

TEST(ImageNv12, DesignatorCrossAndDigits) {
  ImageSimuViewState view;
  view.designator_firing = true;
  view.designator_code = 1688000;
  const Frame base = draw("gradient", false, ImageSimuViewState{}, 1920, 1080, 16);
  const Frame f = draw("gradient", false, view, 1920, 1080, 16);
  const int s = 3, cx = 960, cy = 540;
  EXPECT_EQ(f.y(cx, cy), 235);  // centre square
  EXPECT_EQ(f.y(cx + 2 * s, cy + 2 * s), 235);
  EXPECT_EQ(f.y(cx + 2 * s + 1, cy), base.y(cx + 2 * s + 1, cy));  // gap around the square
  EXPECT_EQ(f.y(cx + 10 * s, cy), 235);                            // arm end
  EXPECT_EQ(f.y(cx + 10 * s + 1, cy), base.y(cx + 10 * s + 1, cy));
  EXPECT_EQ(f.u(cx, cy), 128);
  // The code band: 120 pixels wide, 21 high, 42 pixels below the centre.
  const int x0 = cx - 60, y0 = cy + 42;
  int lit = 0;
  for (int y = y0 - 2; y < y0 + 23; ++y) {
    for (int x = x0 - 2; x < x0 + 122; ++x) {
      const bool inside = x >= x0 && x < x0 + 120 && y >= y0 && y < y0 + 21;
      if (!inside) {
        ASSERT_EQ(f.y(x, y), base.y(x, y)) << x << "," << y;
      } else if (f.y(x, y) == 235 && base.y(x, y) != 235) {
        ++lit;
      }
    }
  }
  EXPECT_GT(lit, 0);
  // Cell k starts at x0 + 18k (pitch 4s + 2s); segments at u, v within the 12 x 21 cell.
  const auto on = [&](int cell, int u, int v) { return f.y(x0 + 18 * cell + u, y0 + v) == 235; };
  const int mid_v = 10;  // M = 21 / 2; segment g spans 9..12
  // '1': right side only.
  EXPECT_TRUE(on(0, 10, 5));
  EXPECT_FALSE(on(0, 1, 5));
  EXPECT_FALSE(on(0, 5, 0));
  // '6': no upper right, a lower right and a middle bar.
  EXPECT_FALSE(on(1, 10, 5));
  EXPECT_TRUE(on(1, 10, 15));
  EXPECT_TRUE(on(1, 5, mid_v));
  // '8' twice, then '0' three times (no middle bar).
  for (int cell : {2, 3}) EXPECT_TRUE(on(cell, 5, mid_v)) << cell;
  for (int cell : {4, 5, 6}) {
    EXPECT_FALSE(on(cell, 5, mid_v)) << cell;
    EXPECT_TRUE(on(cell, 5, 0)) << cell;
    EXPECT_TRUE(on(cell, 5, 20)) << cell;
  }
  EXPECT_FALSE(on(0, 13, 5));  // gap between cells

  view.designator_code = 0;
  EXPECT_EQ(draw("gradient", false, view, 1920, 1080, 16).bytes, base.bytes);
}

TEST(ImageNv12, PointerSpotOnlyOnMonochromeDayCamera) {
  ImageSimuViewState view;
  view.pointer_emitting = true;
  view.monochrome = true;
  const Frame day = draw("gradient", false, view, 1280, 720, 0);
  // m = 720: radius (720 / 4) / 45 = 4.
  EXPECT_EQ(day.y(640, 360), 210);
  EXPECT_EQ(day.y(644, 360), 210);
  EXPECT_NE(day.y(645, 360), 210);
  ImageSimuViewState plain_mono = view;
  plain_mono.pointer_emitting = false;
  EXPECT_EQ(day.y(645, 360), draw("gradient", false, plain_mono, 1280, 720, 0).y(645, 360));

  const Frame ir = draw("thermal", true, view, 1280, 720, 0);
  view.pointer_emitting = false;
  EXPECT_EQ(ir.bytes, draw("thermal", true, view, 1280, 720, 0).bytes);

  ImageSimuViewState colour;
  colour.pointer_emitting = true;
  EXPECT_EQ(draw("gradient", false, colour, 1280, 720, 0).bytes,
            draw("gradient", false, ImageSimuViewState{}, 1280, 720, 0).bytes);
  // Small frames: radius 2.
  ImageSimuViewState small = ImageSimuViewState{};
  small.pointer_emitting = true;
  small.monochrome = true;
  const Frame s = draw("bars", false, small, 64, 48, 0);
  EXPECT_EQ(s.y(34, 24), 210);
  EXPECT_NE(s.y(35, 24), 210);
}

}  // namespace
}  // namespace gimbal_simu
