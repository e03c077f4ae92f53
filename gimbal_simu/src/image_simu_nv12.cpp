// Synthetic pictures of the simulated cameras, drawn straight into NV12: colour bars, a moving
// gradient and a thermal scene (the infrared camera's through its palettes and image effects),
// then the day camera's filters, the lens defocus and the laser overlays. Every frame depends
// only on its index and the view, so any frame can be reproduced exactly.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gimbal_simu/image_simu.hpp"
#include "gimbal_simu/image_simu_nv12.hpp"

namespace gimbal_simu {
namespace nv12 {

namespace {

// Picture-sized scratch planes, reused from frame to frame by the calling thread (each camera
// draws on a frame thread of its own). A fresh megabyte-sized block per frame came from the
// allocator's per-thread arenas, which keep such blocks resident once freed: the container's
// resident memory climbed for minutes. Slot 0 holds the infrared scene, slot 1 the copies the
// blur passes read from.
std::vector<uint8_t>& scratchPlane(size_t slot) {
  thread_local std::array<std::vector<uint8_t>, 2> planes;
  return planes[slot];
}

struct BarColor {
  uint8_t y, u, v;
};
// 100 % bars of BT.601 studio range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<BarColor, 8> kBars{{{235, 128, 128},
                                         {210, 16, 146},
                                         {170, 166, 16},
                                         {145, 54, 34},
                                         {106, 202, 222},
                                         {81, 90, 240},
                                         {41, 240, 110},
                                         {16, 128, 128}}};
constexpr std::array<uint8_t, 10> kSegments{0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
constexpr std::array<uint32_t, 7> kDivisors{1000000, 100000, 10000, 1000, 100, 10, 1};

uint8_t clampByte(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 255.0) return 255;
  return static_cast<uint8_t>(value);
}

uint8_t clampLong(long value) { return static_cast<uint8_t>(std::clamp<long>(value, 0, 255)); }

uint8_t truncClamp(double value) { return clampByte(std::trunc(value)); }

double clampUnit(double value, double lo, double hi) {
  if (!std::isfinite(value)) return 0.0;
  return std::clamp(value, lo, hi);
}

double smoothstep(double x) {
  if (!(x > 0.0)) return 0.0;
  if (x >= 1.0) return 1.0;
  return x * x * (3.0 - 2.0 * x);
}

uint32_t lowbias32(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return v;
}

// hash / (2^32 - 1), as a product with the reciprocal (three draws per pixel). The two differ by at most one unit in the last place: the jitter offsets cannot
// change (a quotient of the hash is never that close to a rounding tie), a grey level only when
// its value lies within that unit of a tie.
double unitHash(uint32_t v) {
  constexpr double kInverse = 1.0 / 4294967295.0;
  return static_cast<double>(lowbias32(v)) * kInverse;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Luma of a thermal scene pixel: the warm blob plus the ripple background. The ripple terms
// depend on the column or the row only and come from per-frame tables; the blob's exponential is
// worked out only where it can reach one grey level (190 e^-k < 1 for k > ln 190).
class ThermalScene {
 public:
  ThermalScene(int w, int h, uint64_t t) : w_(w), h_(h) {
    const double td = static_cast<double>(t);
    cx_ = w * (0.5 + 0.22 * std::sin(0.035 * td));
    cy_ = h * (0.5 + 0.18 * std::cos(0.027 * td));
    sigma_ = std::max(0.28 * std::min(w, h), 24.0);
    sin_x_.resize(static_cast<size_t>(w));
    cos_y_.resize(static_cast<size_t>(h));
    for (int x = 0; x < w; ++x) sin_x_[x] = 24.0 * std::sin(0.025 * (x + 3.0 * td));
    for (int y = 0; y < h; ++y) cos_y_[y] = 18.0 * std::cos(0.031 * (static_cast<double>(y) - 2.0 * td));
  }

  void draw(uint8_t* out) const {
    constexpr double kBlobLimit = 5.247;  // just below ln(190) = 5.2470240...
    for (int y = 0; y < h_; ++y) {
      const double ey = (y - cy_) / sigma_;
      const double ky = 2.8 * ey * ey;
      uint8_t* row = out + static_cast<size_t>(y) * w_;
      for (int x = 0; x < w_; ++x) {
        const double ex = (x - cx_) / sigma_;
        double blob = 0.0;
        if (ky + 2.8 * ex * ex < kBlobLimit + 1e-3) {
          blob = std::trunc(190.0 * std::exp(-2.8 * (ex * ex + ey * ey)));
        }
        row[x] = clampByte(blob + std::trunc(sin_x_[x] + cos_y_[y]) + 38.0);
      }
    }
  }

 private:
  int w_, h_;
  double cx_, cy_, sigma_;
  std::vector<double> sin_x_, cos_y_;
};

void drawBars(int w, int h, uint64_t t, uint8_t* luma, uint8_t* chroma) {
  const uint64_t d = (8 * t) % static_cast<uint64_t>(w);
  std::vector<uint8_t> bar(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) {
    const uint64_t index = (((d + static_cast<uint64_t>(x)) % static_cast<uint64_t>(w)) * 8) / static_cast<uint64_t>(w);
    bar[x] = static_cast<uint8_t>(std::min<uint64_t>(index, 7));
  }
  const uint64_t flip = t / 10;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = luma + static_cast<size_t>(y) * w;
    const uint64_t base = flip + static_cast<uint64_t>(y / 32);
    for (int x = 0; x < w; ++x) {
      const uint8_t level = kBars[bar[x]].y;
      row[x] = ((base + static_cast<uint64_t>(x / 32)) & 1) ? level : static_cast<uint8_t>(std::max(level - 14, 0));
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    uint8_t* row = chroma + static_cast<size_t>(r) * w;
    for (int c = 0; c < w / 2; ++c) {
      row[2 * c] = kBars[bar[2 * c]].u;
      row[2 * c + 1] = kBars[bar[2 * c]].v;
    }
  }
}

void drawGradient(int w, int h, uint64_t t, uint8_t* luma, uint8_t* chroma) {
  const int offset = static_cast<int>((3 * t) % 48) + 32;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = luma + static_cast<size_t>(y) * w;
    const int row_term = (40 * y) / h + offset;
    for (int x = 0; x < w; ++x) {
      row[x] = static_cast<uint8_t>(std::min((160 * x) / w + row_term, 255));
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    uint8_t* row = chroma + static_cast<size_t>(r) * w;
    const auto v = static_cast<uint8_t>(std::max(180 - (72 * r) / h, 0));
    for (int c = 0; c < w / 2; ++c) {
      row[2 * c] = static_cast<uint8_t>(std::min((176 * c) / w + 84, 255));
      row[2 * c + 1] = v;
    }
  }
}

// lround (halves away from zero) for values well inside the range of long, without the library
// call: the fraction x - trunc(x) of a double is exact.
inline long roundHalfAway(double x) {
  long i = static_cast<long>(x);
  const double frac = x - static_cast<double>(i);
  if (frac >= 0.5) {
    ++i;
  } else if (frac <= -0.5) {
    --i;
  }
  return i;
}

void applyInfraredEffects(const ImageSimuViewState& view, int w, int h, uint64_t t, std::vector<uint8_t>& scene) {
  const double e = clampUnit(view.ir_blur, 0.0, 1.0);
  const double j = clampUnit(view.ir_jitter, 0.0, 1.0);
  const double g = clampUnit(view.ir_noise, 0.0, 1.0);
  const double level = clampUnit(view.ir_level_shift, -1.0, 1.0);
  if (e <= 0.001 && j <= 0.001 && g <= 0.001 && std::fabs(level) <= 0.001) return;
  const uint8_t* c = scene.data();
  if (e > 0.001 || j > 0.001) {
    std::vector<uint8_t>& copy = scratchPlane(1);
    copy.assign(scene.begin(), scene.end());
    c = copy.data();
  }
  const bool blur = e > 0.001;
  const bool jitter = j > 0.001;
  const long rb = std::max(1L, std::lround(6.0 * e));
  const double rj = static_cast<double>(std::max(1L, std::lround(10.0 * j)));
  const uint32_t s0 = static_cast<uint32_t>(t + 11) * 26699u;
  const uint32_t s1 = s0 + 320388u;
  const uint32_t s2 = s0 + 2402910u;
  // Neighbour columns of the blur, clamped to the frame.
  std::vector<int> left(static_cast<size_t>(w)), right(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) {
    left[x] = static_cast<int>(std::max<long>(x - rb, 0));
    right[x] = static_cast<int>(std::min<long>(x + rb, w - 1));
  }
  const double level_term = level * 255.0;
  // The five-tap sums are whole numbers up to 5 x 255: their fifths come from a table (the same
  // quotients, without a division per pixel).
  std::array<double, 5 * 255 + 1> fifth{};
  for (size_t i = 0; i < fifth.size(); ++i) fifth[i] = static_cast<double>(i) / 5.0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = c + static_cast<size_t>(y) * w;
    const uint8_t* up = c + static_cast<size_t>(std::max<long>(y - rb, 0)) * w;
    const uint8_t* down = c + static_cast<size_t>(std::min<long>(y + rb, h - 1)) * w;
    uint8_t* out = scene.data() + static_cast<size_t>(y) * w;
    const uint32_t ky = 9277u * static_cast<uint32_t>(y);
    for (int x = 0; x < w; ++x) {
      const uint32_t k = (1973u * static_cast<uint32_t>(x)) ^ ky;
      double d = row[x];
      if (blur) {
        const int sum = row[left[x]] + row[x] + row[right[x]] + up[x] + down[x];
        d = d + e * (fifth[static_cast<size_t>(sum)] - d);
      }
      if (jitter) {
        const long dx = roundHalfAway((2.0 * unitHash(k ^ s0) - 1.0) * rj);
        const long dy = roundHalfAway((2.0 * unitHash(k ^ s1) - 1.0) * rj);
        const long sx = std::clamp<long>(x + dx, 0, w - 1);
        const long sy = std::clamp<long>(y + dy, 0, h - 1);
        d = d + j * (static_cast<double>(c[static_cast<size_t>(sy) * w + static_cast<size_t>(sx)]) - d);
      }
      const double unit = d / 255.0;
      const double weight = (unit < 0.0 || unit > 1.0) ? 0.15 : 0.65 - std::fabs(unit - 0.5);
      out[x] = clampLong(roundHalfAway(d + g * (unitHash(k ^ s2) - 0.5) * 255.0 + level_term * weight));
    }
  }
}

}  // namespace

RgbColor lerpRgb(RgbColor from, RgbColor to, double t) {
  t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
  const auto mix = [t](uint8_t a, uint8_t b) { return clampLong(std::lround(a + t * (b - a))); };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b)};
}

uint8_t unitByte(double x) {
  if (!(x >= 0.0)) return 0;
  if (x > 1.0) return 255;
  return static_cast<uint8_t>(std::lround(255.0 * x));
}

YuvColor rgbToYuv(RgbColor c) {
  const double r = c.r, g = c.g, b = c.b;
  const double y = std::fma(0.114, b, std::fma(0.299, r, 0.587 * g));
  const double u = std::fma(0.5, b, std::fma(-0.168736, r, -0.331264 * g)) + 128.0;
  const double v = std::fma(-0.081312, b, std::fma(0.5, r, -0.418688 * g)) + 128.0;
  return {truncClamp(y), truncClamp(u), truncClamp(v)};
}

RgbColor infraredPaletteRgb(uint8_t level, int palette) {
  const double v = level / 255.0;
  switch (palette) {
    case 1: {
      const uint8_t grey = unitByte(1.0 - v);
      return {grey, grey, grey};
    }
    case 2:
      return {unitByte(smoothstep((v - 0.02) / 0.46)), unitByte(smoothstep((v - 0.52) / 0.36)),
              unitByte(smoothstep((v - 0.86) / 0.14))};
    case 3:
      if (v < 0.35) return lerpRgb({0, 0, 0}, {122, 0, 77}, v / 0.35);
      if (v < 0.72) return lerpRgb({122, 0, 77}, {255, 92, 0}, (v - 0.35) / 0.37);
      return lerpRgb({255, 92, 0}, {255, 255, 214}, (v - 0.72) / 0.28);
    case 4:
      return {unitByte(smoothstep((v - 0.72) / 0.28)), unitByte(smoothstep((v - 0.05) / 0.77)),
              unitByte(0.18 * (1.0 - v))};
    default: {
      const uint8_t grey = unitByte(v);
      return {grey, grey, grey};
    }
  }
}

RgbColor applyCameraColorEffects(RgbColor c, const ImageSimuViewState& view) {
  if (view.monochrome) {
    const double r = c.r, g = c.g, b = c.b;
    const uint8_t grey = truncClamp(std::fma(0.114, b, std::fma(0.299, r, 0.587 * g)));
    return {grey, grey, grey};
  }
  if (view.colour_cast) {
    return {clampLong(std::lround(0.78 * c.r + 6.0)), clampLong(std::lround(0.94 * c.g + 12.0)),
            clampLong(std::lround(1.14 * c.b + 22.0))};
  }
  return c;
}

int infraredPalette(const ImageSimuViewState& view) {
  if (view.ir_palette_mode == 0) return 0;
  if (view.ir_palette_mode == 1) return 1;
  return view.ir_palette_index % 5;
}

void applyCameraChromaEffectsNv12(const ImageSimuViewState& view, int w, int h, uint8_t* chroma) {
  const size_t size = static_cast<size_t>(w) * (h / 2);
  if (view.monochrome) {
    std::fill(chroma, chroma + size, uint8_t{128});
  } else if (view.colour_cast) {
    for (size_t i = 0; i + 1 < size; i += 2) {
      chroma[i] = clampLong(std::lround(0.45 * chroma[i] + 94.6));
      chroma[i + 1] = clampLong(std::lround(0.55 * chroma[i + 1] + 47.7));
    }
  }
}

void applyFocusBlurNv12(const ImageSimuViewState& view, int w, int h, uint8_t* luma, uint8_t* chroma) {
  double d = view.focus_blur;
  if (!(d > 0.001)) return;
  d = std::min(d, 1.0);
  const int r = static_cast<int>(std::max(1L, std::lround(6.0 * d)));
  // The five-tap sums are whole numbers up to 5 x 255: their fifths come from a table.
  std::array<double, 5 * 255 + 1> fifth{};
  for (size_t i = 0; i < fifth.size(); ++i) fifth[i] = static_cast<double>(i) / 5.0;
  const auto blend = [d, &fifth](int p, int sum) {
    return clampLong(roundHalfAway(p + d * (fifth[static_cast<size_t>(sum)] - p)));
  };
  {
    std::vector<uint8_t>& copy = scratchPlane(1);
    copy.assign(luma, luma + static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* up = copy.data() + static_cast<size_t>(std::max(y - r, 0)) * w;
      const uint8_t* mid = copy.data() + static_cast<size_t>(y) * w;
      const uint8_t* down = copy.data() + static_cast<size_t>(std::min(y + r, h - 1)) * w;
      uint8_t* out = luma + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const int p = mid[x];
        out[x] = blend(p, mid[std::max(x - r, 0)] + p + mid[std::min(x + r, w - 1)] + up[x] + down[x]);
      }
    }
  }
  const int cw = w / 2;
  const int ch = h / 2;
  std::vector<uint8_t>& copy = scratchPlane(1);
  copy.assign(chroma, chroma + static_cast<size_t>(w) * ch);
  for (int y = 0; y < ch; ++y) {
    const uint8_t* up = copy.data() + static_cast<size_t>(std::max(y - r, 0)) * w;
    const uint8_t* mid = copy.data() + static_cast<size_t>(y) * w;
    const uint8_t* down = copy.data() + static_cast<size_t>(std::min(y + r, ch - 1)) * w;
    uint8_t* out = chroma + static_cast<size_t>(y) * w;
    for (int c = 0; c < cw; ++c) {
      const int left = std::max(c - r, 0);
      const int right = std::min(c + r, cw - 1);
      for (int k = 0; k < 2; ++k) {
        const int p = mid[2 * c + k];
        out[2 * c + k] = blend(p, mid[2 * left + k] + p + mid[2 * right + k] + up[2 * c + k] + down[2 * c + k]);
      }
    }
  }
}

int pulseCodeDigit(uint32_t code, int cell) { return static_cast<int>((code / kDivisors[cell]) % 10); }

bool sevenSegmentPixel(int digit, int u, int v, int s) {
  const int height = 7 * s;
  const int m = height / 2;
  const uint8_t segments = kSegments[static_cast<size_t>(digit) % 10];
  const bool horizontal = u >= s && u < 3 * s;
  const bool lit[7] = {
      v < s && horizontal,                               // a
      u >= 3 * s && v >= s && v < m,                     // b
      u >= 3 * s && v >= m && v < 6 * s,                 // c
      v >= 6 * s && horizontal,                          // d
      u < s && v >= m && v < 6 * s,                      // e
      u < s && v >= s && v < m,                          // f
      v >= m - s / 2 && v < m + s && horizontal,         // g
  };
  for (int i = 0; i < 7; ++i) {
    if ((segments >> i & 1) && lit[i]) return true;
  }
  return false;
}

void applyImageOverlaysNv12(const ImageSimuConfig& config, const ImageSimuViewState& view, int w, int h,
                            uint8_t* luma, uint8_t* chroma) {
  const int m = std::min(w, h);
  const int cx = w / 2;
  const int cy = h / 2;
  const auto set = [&](int x, int y, uint8_t level) {
    luma[static_cast<size_t>(y) * w + x] = level;
    uint8_t* pair = chroma + static_cast<size_t>(y / 2) * w + 2 * (x / 2);
    pair[0] = 128;
    pair[1] = 128;
  };
  if (!config.infrared && view.monochrome && view.pointer_emitting) {
    const int radius = m >= 540 ? (m / 4) / 45 : 2;
    for (int y = std::max(cy - radius, 0); y <= std::min(cy + radius, h - 1); ++y) {
      for (int x = std::max(cx - radius, 0); x <= std::min(cx + radius, w - 1); ++x) {
        const int dx = x - cx;
        const int dy = y - cy;
        if (dx * dx + dy * dy <= radius * radius) set(x, y, 210);
      }
    }
  }
  if (!view.designator_firing || view.designator_code == 0) return;
  int s = 2, q = 4, a = 20;
  if (m >= 960) {
    s = m / 320;
    q = 2 * s;
    a = 10 * s;
  }
  // Cross: the centre square and four arms with a gap around it.
  for (int y = std::max(cy - a, 0); y <= std::min(cy + a, h - 1); ++y) {
    for (int x = std::max(cx - a, 0); x <= std::min(cx + a, w - 1); ++x) {
      const int adx = std::abs(x - cx);
      const int ady = std::abs(y - cy);
      const bool square = std::max(adx, ady) <= q;
      const bool arms = (adx <= s && ady >= 3 * s && ady <= a) || (ady <= s && adx >= 3 * s && adx <= a);
      if (square || arms) set(x, y, 235);
    }
  }
  // Seven digit cells below the cross.
  const int pitch = 4 * s + q;
  const int x0 = cx - 20 * s;
  const int y0 = cy + 14 * s;
  for (int y = std::max(y0, 0); y < std::min(y0 + 7 * s, h); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x0 + 40 * s, w); ++x) {
      const int k = (x - x0) / pitch;
      const int u = (x - x0) % pitch;
      if (k > 6 || u >= 4 * s) continue;
      if (sevenSegmentPixel(pulseCodeDigit(view.designator_code, k), u, y - y0, s)) set(x, y, 235);
    }
  }
}

}  // namespace nv12

void ImageSimu::fillNv12Frame(const ImageSimuConfig& config, const ImageSimuViewState& view, int w, int h,
                              uint64_t t, std::vector<uint8_t>& buffer) {
  using namespace nv12;
  const size_t luma_size = static_cast<size_t>(w) * h;
  buffer.resize(luma_size * 3 / 2);
  uint8_t* luma = buffer.data();
  uint8_t* chroma = luma + luma_size;
  const std::string pattern = lowerCase(config.pattern);

  if (pattern == "thermal" && config.infrared) {
    std::vector<uint8_t>& scene = scratchPlane(0);
    scene.assign(luma_size, 0);
    ThermalScene(w, h, t).draw(scene.data());
    applyInfraredEffects(view, w, h, t, scene);
    // The palette and the colour effects depend only on the level: one table per frame.
    const int palette = infraredPalette(view);
    std::array<YuvColor, 256> table{};
    for (int level = 0; level < 256; ++level) {
      table[level] = rgbToYuv(applyCameraColorEffects(infraredPaletteRgb(static_cast<uint8_t>(level), palette), view));
    }
    for (size_t i = 0; i < luma_size; ++i) luma[i] = table[scene[i]].y;
    for (int r = 0; r < h / 2; ++r) {
      const uint8_t* top = scene.data() + static_cast<size_t>(2 * r) * w;
      const uint8_t* bottom = top + w;
      uint8_t* out = chroma + static_cast<size_t>(r) * w;
      for (int c = 0; c < w / 2; ++c) {
        const int mean = (top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1] + 2) / 4;
        out[2 * c] = table[mean].u;
        out[2 * c + 1] = table[mean].v;
      }
    }
    applyFocusBlurNv12(view, w, h, luma, chroma);
    applyImageOverlaysNv12(config, view, w, h, luma, chroma);
    return;
  }

  if (pattern == "thermal") {
    ThermalScene(w, h, t).draw(luma);
    for (size_t i = 0; i + 1 < luma_size / 2; i += 2) {
      chroma[i] = 118;
      chroma[i + 1] = 148;
    }
  } else if (pattern == "gradient") {
    drawGradient(w, h, t, luma, chroma);
  } else {
    drawBars(w, h, t, luma, chroma);
  }
  applyCameraChromaEffectsNv12(view, w, h, chroma);
  applyFocusBlurNv12(view, w, h, luma, chroma);
  applyImageOverlaysNv12(config, view, w, h, luma, chroma);
}

}  // namespace gimbal_simu
