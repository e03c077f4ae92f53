#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "vision/PanoramaRenderer.hpp"
#include "vision/ThermalPalette.hpp"

using vision::PanoramaRenderer;
using vision::PanoramaView;
using vision::VisionPicture;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A panorama whose luma is a function of the column, plain grey in chroma.
template <typename F>
std::shared_ptr<VisionPicture> panorama(uint32_t w, uint32_t h, F luma) {
  auto pic = VisionPicture::create(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pic->lumaData()[y * pic->pitch() + x] = luma(x, y);
  for (uint32_t y = 0; y < h / 2; ++y) std::fill_n(pic->chromaData() + y * pic->pitch(), w, 128);
  return pic;
}

// A 360-degree panorama of 256 columns whose luma is the column.
std::shared_ptr<VisionPicture> columnPanorama(uint32_t w, uint32_t h) {
  return panorama(w, h, [](uint32_t x, uint32_t) { return uint8_t(x); });
}

// A 1024 x 512 panorama of uniform random bytes in both planes, the same for the same seed.
std::shared_ptr<VisionPicture> randomPanorama(uint64_t seed) {
  auto pic = VisionPicture::create(1024, 512);
  cv::Mat luma(512, 1024, CV_8UC1, pic->lumaData(), pic->pitch());
  cv::Mat chroma(256, 1024, CV_8UC1, pic->chromaData(), pic->pitch());
  cv::theRNG().state = seed;
  cv::randu(luma, 0, 256);
  cv::randu(chroma, 0, 256);
  return pic;
}

uint8_t lumaAt(const VisionPicture& p, uint32_t x, uint32_t y) {
  return p.lumaData()[y * p.pitch() + x];
}
uint8_t centreLuma(const VisionPicture& p) {
  return lumaAt(p, p.width() / 2, p.height() / 2);
}

// Mean and largest deviation of the luma from `level` over the picture.
struct Spread {
  double mean = 0;
  int largest = 0;
};
Spread spread(const VisionPicture& p, int level) {
  Spread s;
  for (uint32_t y = 0; y < p.height(); ++y) {
    for (uint32_t x = 0; x < p.width(); ++x) {
      const int v = lumaAt(p, x, y);
      s.mean += v;
      s.largest = std::max(s.largest, std::abs(v - level));
    }
  }
  s.mean /= p.width() * p.height();
  return s;
}

TEST(PanoramaRenderer, LooksWherePanPointsAndKeepsTheRequestedSize) {
  PanoramaRenderer renderer;
  std::string error;
  PanoramaView view;
  view.hfovDeg = 30.0;
  EXPECT_FALSE(renderer.render(64, 48, view, error)) << "nothing loaded";
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(renderer.load("/x.png", nullptr, error));
  ASSERT_TRUE(renderer.load("/pano.png", columnPanorama(256, 64), error));
  EXPECT_TRUE(renderer.isLoadedSource("/pano.png"));
  EXPECT_FALSE(renderer.isLoadedSource("/other.png"));

  auto ahead = renderer.render(64, 48, view, error);
  ASSERT_TRUE(ahead) << error;
  EXPECT_EQ(ahead->width(), 64u);
  EXPECT_EQ(ahead->height(), 48u);
  EXPECT_NEAR(centreLuma(*ahead), 128, 2) << "pan 0 looks at the panorama's middle";

  view.panRad = kPi / 2;  // a quarter turn right
  auto right = renderer.render(64, 48, view, error);
  ASSERT_TRUE(right);
  EXPECT_NEAR(centreLuma(*right), 192, 2);
  view.panRad = -kPi * 120 / 128;  // beyond the left edge: wraps round
  auto wrapped = renderer.render(64, 48, view, error);
  ASSERT_TRUE(wrapped);
  EXPECT_NEAR(centreLuma(*wrapped), 8, 2);

  view.hfovDeg = 0.0;
  EXPECT_FALSE(renderer.render(64, 48, view, error));
  view.hfovDeg = 30.0;
  EXPECT_FALSE(renderer.render(63, 48, view, error)) << "odd size";

  view.infrared = 1;
  view.irPaletteMode = 1;
  view.irNoise = 0.02f;
  view.frameIndex = 7;
  view.panRad = 0;
  auto ir = renderer.render(64, 48, view, error);
  ASSERT_TRUE(ir);
  EXPECT_NEAR(centreLuma(*ir), 255 - 128, 5) << "black-hot inverts";
  auto again = renderer.render(64, 48, view, error);
  EXPECT_EQ(std::memcmp(again->lumaData(), ir->lumaData(), ir->pitch() * 48), 0)
      << "the grain is seeded by the frame index";
  view.frameIndex = 8;
  auto next = renderer.render(64, 48, view, error);
  EXPECT_NE(std::memcmp(next->lumaData(), ir->lumaData(), ir->pitch() * 48), 0)
      << "and changes with it";
}

TEST(PanoramaRenderer, AHeldViewStaysAndTheSmallestMoveShows) {
  // 4096 columns over a turn, luma = column / 16: one output pixel of a 64-pixel view of 6.4
  // degrees is 1.14 panorama columns.
  PanoramaRenderer renderer;
  std::string error;
  ASSERT_TRUE(renderer.load(
      "/ramp", panorama(4096, 64, [](uint32_t x, uint32_t) { return uint8_t(x / 16); }), error));
  PanoramaView view;
  view.hfovDeg = 6.4;
  view.panRad = 0.3;
  auto first = renderer.render(64, 48, view, error);
  ASSERT_TRUE(first);
  view.panRad += 1e-9;  // far below a pixel: the same picture
  auto held = renderer.render(64, 48, view, error);
  EXPECT_EQ(std::memcmp(held->lumaData(), first->lumaData(), first->pitch() * 48), 0);
  // Eight pixels to the right: the picture moves by eight columns.
  view.panRad += 8 * (6.4 * kPi / 180) / 64;
  auto moved = renderer.render(64, 48, view, error);
  for (uint32_t x = 10; x < 50; x += 7)
    EXPECT_NEAR(lumaAt(*moved, x, 24), lumaAt(*first, x + 8, 24), 1) << x;
}

TEST(PanoramaRenderer, EdgesWrapAroundATurnAndAreBlackOtherwise) {
  PanoramaRenderer renderer;
  std::string error;
  // Columns 0..127 at 200 and 128..255 at 40: looking at the seam (pan 180 degrees) blends the
  // last column into the first, both of them bright.
  ASSERT_TRUE(renderer.load(
      "/seam", panorama(256, 128, [](uint32_t x, uint32_t) { return uint8_t(x < 128 ? 40 : 200); }),
      error));
  PanoramaView view;
  view.hfovDeg = 10.0;
  view.panRad = kPi;
  auto seam = renderer.render(64, 48, view, error);
  ASSERT_TRUE(seam);
  EXPECT_NEAR(lumaAt(*seam, 4, 24), 200, 1);
  EXPECT_NEAR(lumaAt(*seam, 60, 24), 40, 1);
  // A panorama of 90 degrees does not wrap: beyond its sides and above and below it is black.
  view.panSweepDeg = 90.0;
  view.panRad = 80 * kPi / 180;
  auto side = renderer.render(64, 48, view, error);
  ASSERT_TRUE(side);
  EXPECT_EQ(lumaAt(*side, 60, 24), 0);
  EXPECT_EQ(side->chromaData()[12 * side->pitch() + 60], 128);
  view.panRad = 0;
  view.tiltRad = 60 * kPi / 180;  // the panorama spans +-22.5 degrees of tilt
  auto above = renderer.render(64, 48, view, error);
  ASSERT_TRUE(above);
  EXPECT_EQ(lumaAt(*above, 32, 24), 0);
  // The smallest panorama renders without reading past its planes.
  ASSERT_TRUE(renderer.load("/tiny", panorama(2, 2, [](uint32_t, uint32_t) { return uint8_t(90); }),
                            error));
  view = PanoramaView{};
  view.hfovDeg = 120.0;
  view.tiltRad = 0.2;
  auto tiny = renderer.render(32, 16, view, error);
  ASSERT_TRUE(tiny) << error;
  EXPECT_EQ(centreLuma(*tiny), 90);
}

TEST(PanoramaRenderer, LookingStraightDownShowsNoStreakWhereTheYawWraps) {
  PanoramaRenderer renderer;
  std::string error;
  // Luma 128 + 100 cos(yaw): continuous round the turn, 28 behind pan 0.
  ASSERT_TRUE(renderer.load("/cosine",
                            panorama(512, 256,
                                     [](uint32_t x, uint32_t) {
                                       const double yaw = (x + 0.5) / 512.0 * 2 * kPi - kPi;
                                       return uint8_t(std::lround(128 + 100 * std::cos(yaw)));
                                     }),
                            error));
  PanoramaView view;
  view.hfovDeg = 60.0;
  view.tiltRad = -kPi / 2;
  auto down = renderer.render(64, 48, view, error);
  ASSERT_TRUE(down) << error;
  // Below the centre the rays lean back past the nadir, towards yaw 180: dark, every column.
  for (uint32_t y = 32; y < 48; ++y) {
    for (uint32_t x = 28; x <= 36; ++x) {
      EXPECT_LE(lumaAt(*down, x, y), 40) << x << ", " << y;
    }
  }
}

TEST(PanoramaRenderer, InfraredEffectAmountsAreFractionsOfTheRange) {
  // A flat grey scene at 128 with a bright half: each effect at a typical amount is plainly
  // visible (they were read as pixel values before, which left noise and the NUC invisible).
  PanoramaRenderer renderer;
  std::string error;
  ASSERT_TRUE(renderer.load(
      "/grey",
      panorama(1024, 512, [](uint32_t x, uint32_t) { return uint8_t(x < 512 ? 128 : 250); }),
      error));
  PanoramaView view;
  view.hfovDeg = 20.0;
  view.infrared = 1;
  view.panRad = -20 * kPi / 180;  // grey only
  auto clean = renderer.render(160, 120, view, error);
  ASSERT_TRUE(clean);
  EXPECT_EQ(spread(*clean, 128).largest, 0);

  view.irNoise = 0.3f;  // grain of up to +-0.3 x 127.5 levels
  auto noisy = renderer.render(160, 120, view, error);
  const Spread grain = spread(*noisy, 128);
  EXPECT_GE(grain.largest, 30);
  EXPECT_LE(grain.largest, 39);
  EXPECT_NEAR(grain.mean, 128, 1.5);

  view.irNoise = 0.0f;
  view.irLevelShift = 0.2f;  // mid greys move by 0.2 x 255 x 0.65
  auto shifted = renderer.render(160, 120, view, error);
  EXPECT_NEAR(spread(*shifted, 128).mean, 128 + 0.2 * 255 * 0.65, 1.0);
  view.irLevelShift = -5.0f;  // beyond the range: as -1
  auto beyond = renderer.render(160, 120, view, error);
  view.irLevelShift = -1.0f;
  auto limit = renderer.render(160, 120, view, error);
  EXPECT_EQ(std::memcmp(beyond->lumaData(), limit->lumaData(), limit->pitch() * 120), 0);
  EXPECT_EQ(spread(*limit, 128).mean, 0.0) << "128 - 0.65 x 255 is below black";

  // Blur and jitter reach across the bright edge at the middle of the view (pan 0), up to 6 and
  // 10 pixels away; without them the edge is sharp (a pixel or two of interpolation).
  view.irLevelShift = 0.0f;
  view.panRad = 0.0;
  const auto mixed = [](const VisionPicture& p) {  // grey and bright blended
    int n = 0;
    for (uint32_t x = 60; x < 100; ++x) n += lumaAt(p, x, 60) > 140 && lumaAt(p, x, 60) < 240;
    return n;
  };
  const auto crossed = [](const VisionPicture& p) {  // bright pixels on the grey side
    int n = 0;
    for (uint32_t y = 40; y < 80; ++y)
      for (uint32_t x = 66; x < 76; ++x) n += lumaAt(p, x, y) > 200;
    return n;
  };
  auto edge = renderer.render(160, 120, view, error);
  EXPECT_LE(mixed(*edge), 2);
  EXPECT_EQ(crossed(*edge), 0);
  view.irBlur = 1.0f;
  EXPECT_GE(mixed(*renderer.render(160, 120, view, error)), 8);
  view.irBlur = 0.0f;
  view.irJitter = 1.0f;
  EXPECT_GE(crossed(*renderer.render(160, 120, view, error)), 20);
  view.irJitter = 0.0f;
  view.focusBlur = 1.0f;
  EXPECT_GE(mixed(*renderer.render(160, 120, view, error)), 8);
}

TEST(PanoramaRenderer, InfraredPalettesColourTheLevels) {
  PanoramaRenderer renderer;
  std::string error;
  ASSERT_TRUE(renderer.load(
      "/flat", panorama(512, 256, [](uint32_t, uint32_t) { return uint8_t(180); }), error));
  PanoramaView view;
  view.hfovDeg = 20.0;
  view.infrared = 1;
  view.irPaletteMode = 7;  // the index decides: 13 mod 5 = 3, ironbow
  view.irPaletteIndex = 13;
  auto iron = renderer.render(64, 48, view, error);
  ASSERT_TRUE(iron);
  const vision::PaletteRgb c = vision::thermalPaletteRgb(180, 3);
  const int y = (19595 * c.r + 38470 * c.g + 7471 * c.b + 32768) >> 16;
  EXPECT_NEAR(centreLuma(*iron), y, 1);
  const uint8_t* uv = iron->chromaData() + 12 * iron->pitch() + 32;
  EXPECT_GT(uv[1], 150) << "ironbow at 180 is orange: red chroma";
  view.irPaletteMode = 0;
  auto white = renderer.render(64, 48, view, error);
  EXPECT_EQ(centreLuma(*white), 180);
  EXPECT_EQ(white->chromaData()[12 * white->pitch() + 32], 128);
}

}  // namespace

// The eight-at-a-time sampling is the plain sampling's arithmetic: every byte of both planes is
// the same, for views inside the panorama, across its wrap, looking down, and past its edges.
TEST(PanoramaRenderer, SamplingEightAtATimeGivesThePlainPathsPictureBitForBit) {
  auto source = randomPanorama(11);
  struct Case {
    double panDeg, tiltDeg, rollDeg, hfovDeg, sweepDeg;
  };
  const Case cases[] = {{10, -5, 0, 40, 360},   {179, 0, 0, 30, 360},  {-170, -90, 0, 60, 360},
                        {33, 20, 7, 8, 360},    {60, -10, 0, 90, 180}, {0, 80, 0, 20, 360},
                        {250, -45, -12, 2, 360}};
  for (const Case& c : cases) {
    PanoramaView view;
    view.panRad = c.panDeg * kPi / 180;
    view.tiltRad = c.tiltDeg * kPi / 180;
    view.rollRad = c.rollDeg * kPi / 180;
    view.hfovDeg = c.hfovDeg;
    view.panSweepDeg = c.sweepDeg;
    std::shared_ptr<VisionPicture> pictures[2];
    for (int path = 0; path < 2; ++path) {
      vision::detail::usePanoramaVectorPath(path == 0);
      PanoramaRenderer renderer;
      std::string error;
      ASSERT_TRUE(renderer.load("/random", source, error)) << error;
      pictures[path] = renderer.render(640, 360, view, error);
      ASSERT_TRUE(pictures[path]) << error;
    }
    vision::detail::usePanoramaVectorPath(true);
    int differing = 0;
    for (uint32_t y = 0; y < 360; ++y) {
      const uint8_t* a = pictures[0]->lumaData() + y * pictures[0]->pitch();
      const uint8_t* b = pictures[1]->lumaData() + y * pictures[1]->pitch();
      differing += static_cast<int>(std::mismatch(a, a + 640, b).first != a + 640);
    }
    for (uint32_t y = 0; y < 180; ++y) {
      const uint8_t* a = pictures[0]->chromaData() + y * pictures[0]->pitch();
      const uint8_t* b = pictures[1]->chromaData() + y * pictures[1]->pitch();
      differing += static_cast<int>(std::mismatch(a, a + 640, b).first != a + 640);
    }
    EXPECT_EQ(differing, 0) << "rows differ at pan " << c.panDeg << ", tilt " << c.tiltDeg;
  }
}

// The grid's linear steps stay close to the exact projection: every pixel of views at the
// horizon, tilted, rolled, zoomed in and out, against the panorama sampled at that pixel's own
// ray (the panorama's texture is smooth at the scale of a pixel, so a position error shows as a
// level error). Only looking straight down, where the panorama's bottom row is one point, is
// the pole's neighbourhood left out.
TEST(PanoramaRenderer, EveryPixelShowsThePanoramaWhereItsOwnRayPoints) {
  constexpr uint32_t kCols = 2048, kRows = 1024;
  const auto level = [](double x, double y) {
    // 42 periods round the turn: no seam where the columns wrap.
    return 128 + 60 * std::sin(x * 2 * kPi * 42 / kCols) + 50 * std::cos(y * 2 * kPi / 40);
  };
  auto source = panorama(kCols, kRows,
                         [&](uint32_t x, uint32_t y) { return uint8_t(std::lround(level(x, y))); });
  PanoramaRenderer renderer;
  std::string error;
  ASSERT_TRUE(renderer.load("/smooth", source, error)) << error;
  struct Case {
    double panDeg, tiltDeg, rollDeg, hfovDeg;
  };
  const Case cases[] = {{0, 0, 0, 40},    {37, -30, 0, 60}, {-120, 45, 10, 20},
                        {170, -75, 0, 8}, {90, -5, -20, 2}, {10, -90, 0, 60}};
  constexpr int kW = 640, kH = 360;
  for (const Case& c : cases) {
    PanoramaView view;
    view.panRad = c.panDeg * kPi / 180;
    view.tiltRad = c.tiltDeg * kPi / 180;
    view.rollRad = c.rollDeg * kPi / 180;
    view.hfovDeg = c.hfovDeg;
    auto picture = renderer.render(kW, kH, view, error);
    ASSERT_TRUE(picture) << error;
    const double f = (kW / 2.0) / std::tan(c.hfovDeg * kPi / 360);
    const double cr = std::cos(view.rollRad), sr = std::sin(view.rollRad);
    const double ct = std::cos(view.tiltRad), st = std::sin(view.tiltRad);
    double sum = 0;
    int counted = 0, far = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const double u = x + 0.5 - kW / 2.0, v = y + 0.5 - kH / 2.0;
        const double x1 = u * cr - v * sr, y1 = u * sr + v * cr;
        const double y2 = y1 * ct - f * st, z2 = y1 * st + f * ct;
        const double yaw = c.panDeg + std::atan2(x1, z2) * 180 / kPi;
        const double elev = std::atan2(-y2, std::hypot(x1, z2)) * 180 / kPi;
        if (elev < -85) continue;  // the pole
        double px = kCols / 2.0 + yaw / 360 * kCols - 0.5;
        px -= kCols * std::floor(px / kCols);
        const double py = kRows / 2.0 - elev / 180 * kRows - 0.5;
        if (py < 1 || py > kRows - 2) continue;
        const double expected = level(px, py);
        const int got = lumaAt(*picture, x, y);
        const double off = std::fabs(got - expected);
        sum += off;
        far += off > 12 ? 1 : 0;
        ++counted;
      }
    }
    ASSERT_GT(counted, kW * kH / 4) << "pan " << c.panDeg << " tilt " << c.tiltDeg;
    // Near the pole the panorama's columns crowd together and a straight step between grid
    // points strays most: a few pixels there.
    EXPECT_LT(sum / counted, 1.0) << "pan " << c.panDeg << " tilt " << c.tiltDeg;
    EXPECT_LE(far, counted / 200) << "pan " << c.panDeg << " tilt " << c.tiltDeg;
  }
}

// A view that only pans reuses the last view's projection, moved: the picture is the one a
// fresh renderer draws for that view (to the rounding of a sample, at the odd pixel).
TEST(PanoramaRenderer, APannedViewIsTheViewDrawnAfresh) {
  auto source = randomPanorama(5);
  std::string error;
  PanoramaRenderer moving;
  ASSERT_TRUE(moving.load("/random", source, error)) << error;
  PanoramaView view;
  view.tiltRad = -0.3;
  view.hfovDeg = 30;
  for (double panDeg : {0.0, 7.3, 179.9, -170.0, 95.25}) {
    view.panRad = panDeg * kPi / 180;
    auto a = moving.render(320, 180, view, error);
    PanoramaRenderer once;
    ASSERT_TRUE(once.load("/random", source, error)) << error;
    auto b = once.render(320, 180, view, error);
    ASSERT_TRUE(a && b) << error;
    int off = 0;
    for (uint32_t y = 0; y < 180; ++y) {
      for (uint32_t x = 0; x < 320; ++x) off += std::abs(lumaAt(*a, x, y) - lumaAt(*b, x, y)) > 1;
    }
    EXPECT_LE(off, 3) << "pan " << panDeg;
  }
}

// The infrared camera's views sample no chroma; the same view asked of the day camera next must
// not take the grey view's missing colours for its own.
TEST(PanoramaRenderer, ADayViewAfterAnInfraredOneHasItsColours) {
  auto source = randomPanorama(9);
  std::string error;
  PanoramaRenderer both, day;
  ASSERT_TRUE(both.load("/random", source, error) && day.load("/random", source, error)) << error;
  PanoramaView view;
  view.tiltRad = -0.2;
  view.hfovDeg = 30;
  view.infrared = 1;
  ASSERT_TRUE(both.render(320, 180, view, error)) << error;
  view.infrared = 0;
  auto after = both.render(320, 180, view, error);
  auto fresh = day.render(320, 180, view, error);
  ASSERT_TRUE(after && fresh) << error;
  for (uint32_t y = 0; y < 90; ++y) {
    const uint8_t* a = after->chromaData() + y * after->pitch();
    const uint8_t* b = fresh->chromaData() + y * fresh->pitch();
    ASSERT_TRUE(std::equal(a, a + 320, b)) << "chroma row " << y;
  }
}
