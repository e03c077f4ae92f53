// Synthetic pictures of the simulated cameras, drawn straight into NV12: colour bars, a moving
// gradient and a thermal scene (the infrared camera's through its palettes and image effects),
// then the day camera's filters, the lens defocus and the laser overlays. Every frame depends
// only on its index and the view, so any frame can be reproduced exactly.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gimbal_simu/image_simu.hpp"
#include "gimbal_simu/image_simu_nv12.hpp"
#include "gimbal_simu/numeric.hpp"
#include "vision/PlaneFilters.hpp"
#include "vision/ThermalPalette.hpp"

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
constexpr std::array<uint8_t, 10> kSegments{0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                            0x6D, 0x7D, 0x07, 0x7F, 0x6F};
constexpr std::array<uint32_t, 7> kDivisors{1000000, 100000, 10000, 1000, 100, 10, 1};

uint8_t clampByte(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 255.0) return 255;
  return static_cast<uint8_t>(value);
}

uint8_t clampLong(long value) {
  return static_cast<uint8_t>(std::clamp<long>(value, 0, 255));
}

uint8_t truncClamp(double value) {
  return clampByte(std::trunc(value));
}

double clampUnit(double value, double lo, double hi) {
  if (!std::isfinite(value)) return 0.0;
  return std::clamp(value, lo, hi);
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The row loops below are plain loops that the compiler vectorises. On x86-64 they are also
// built for AVX2 and chosen at load time (baseline SSE2 cannot convert doubles to integers in
// vectors); floating-point contraction stays off, so every variant computes the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define GIMBAL_SIMU_ROW_LOOP __attribute__((target_clones("avx2", "default"), noinline))
#else
#define GIMBAL_SIMU_ROW_LOOP __attribute__((noinline))
#endif

// lround (halves away from zero) for values well inside the range of int, without the library
// call and without branches: the fraction x - trunc(x) of a double is exact.
inline int roundHalfAway(double x) {
  const int i = static_cast<int>(x);
  const double frac = x - static_cast<double>(i);
  return i + static_cast<int>(frac >= 0.5) - static_cast<int>(frac <= -0.5);
}

// An unsigned 32-bit value as a double, through a signed conversion (exact).
inline double unsignedToDouble(uint32_t v) {
  return static_cast<double>(static_cast<int32_t>(v ^ 0x80000000u)) + 2147483648.0;
}

// The thermal scene's ripple plus its offset of 38, per column of one row.
GIMBAL_SIMU_ROW_LOOP void rippleRow(const double* sin_x, double cos_y, int w, int* level) {
  for (int x = 0; x < w; ++x) level[x] = static_cast<int>(sin_x[x] + cos_y) + 38;
}

// Rounded means (a + b + c + d + 2) / 4 of the 2 x 2 blocks of two rows.
GIMBAL_SIMU_ROW_LOOP void blockMeans(const uint8_t* top, const uint8_t* bottom, int blocks,
                                     uint8_t* mean) {
  for (int c = 0; c < blocks; ++c) {
    mean[c] = static_cast<uint8_t>(
        (top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1] + 2) / 4);
  }
}

// out[i] = table[in[i]].
GIMBAL_SIMU_ROW_LOOP void lookUpBytes(const uint8_t* in, const uint8_t* table, size_t n,
                                      uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

GIMBAL_SIMU_ROW_LOOP void clampRow(const int* level, int w, uint8_t* out) {
  for (int x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(std::clamp(level[x], 0, 255));
}

// Per column of a row: the blob's gate ky + 2.8 ex^2 and its exponent -2.8 (ex^2 + ey^2), in the
// definition's order of operations.
GIMBAL_SIMU_ROW_LOOP void blobExponents(const double* ex, double ky, double eyy, int n,
                                        double* gate, double* exponent) {
  for (int i = 0; i < n; ++i) {
    gate[i] = ky + 2.8 * ex[i] * ex[i];
    exponent[i] = -2.8 * (ex[i] * ex[i] + eyy);
  }
}

// The blob's grey level trunc(190 e^a) as a function of the exponent a (a <= 0) only grows with
// a, so it is found by comparing a with the exponents at which it reaches 1, 2, ... 190; those
// come once per process from the same exp by bisection. Per pixel this is a short search
// instead of an exponential, with the same result.
const std::array<double, 191>& blobThresholds() {
  static const std::array<double, 191> thresholds = [] {
    std::array<double, 191> a{};
    const auto level = [](double x) { return static_cast<int>(std::trunc(190.0 * std::exp(x))); };
    a[0] = -std::numeric_limits<double>::infinity();
    for (int n = 1; n <= 190; ++n) {
      double lo = -20.0, hi = 0.0;  // level(lo) < n <= level(hi)
      for (int i = 0; i < 200; ++i) {
        const double mid = lo + (hi - lo) / 2.0;
        if (mid <= lo || mid >= hi) break;
        (level(mid) >= n ? hi : lo) = mid;
      }
      a[static_cast<size_t>(n)] = hi;  // the least double whose level is at least n
    }
    return a;
  }();
  return thresholds;
}

// Luma of a thermal scene pixel: the warm blob plus the ripple background. The ripple terms
// depend on the column or the row only and come from per-frame tables, as does the blob's
// horizontal term; the blob is worked out only where it can reach one grey level
// (190 e^-k < 1 for k > ln 190).
class ThermalScene {
 public:
  ThermalScene(int w, int h, uint64_t t) : w_(w), h_(h) {
    const double td = static_cast<double>(t);
    cx_ = w * (0.5 + 0.22 * std::sin(0.035 * td));
    cy_ = h * (0.5 + 0.18 * std::cos(0.027 * td));
    sigma_ = std::max(0.28 * std::min(w, h), 24.0);
    sin_x_.resize(static_cast<size_t>(w));
    cos_y_.resize(static_cast<size_t>(h));
    ex_.resize(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) sin_x_[x] = 24.0 * std::sin(0.025 * (x + 3.0 * td));
    for (int y = 0; y < h; ++y)
      cos_y_[y] = 18.0 * std::cos(0.031 * (static_cast<double>(y) - 2.0 * td));
    for (int x = 0; x < w; ++x) ex_[x] = (x - cx_) / sigma_;
  }

  void draw(uint8_t* out) const {
    constexpr double kBlobLimit = 5.247;  // just below ln(190) = 5.2470240...
    const std::array<double, 191>& thresholds = blobThresholds();
    std::vector<int> level(static_cast<size_t>(w_));
    std::vector<double> gate(static_cast<size_t>(w_)), exponent(static_cast<size_t>(w_));
    for (int y = 0; y < h_; ++y) {
      const double ey = (y - cy_) / sigma_;
      const double ky = 2.8 * ey * ey;
      rippleRow(sin_x_.data(), cos_y_[y], w_, level.data());
      if (ky < kBlobLimit + 1e-3) {
        // Columns where the blob may show, with a pixel to spare each side; the test inside is
        // the exact one.
        const double half = sigma_ * std::sqrt((kBlobLimit + 1e-3 - ky) / 2.8) + 2.0;
        const int first = std::max(0, static_cast<int>(std::floor(cx_ - half)));
        const int last = std::min(w_ - 1, static_cast<int>(std::ceil(cx_ + half)));
        // The exponent changes little from one pixel to the next: the level found for the
        // previous pixel is stepped up or down from there.
        const int count = last - first + 1;
        blobExponents(ex_.data() + first, ky, ey * ey, count, gate.data(), exponent.data());
        int n = 0;
        for (int i = 0; i < count; ++i) {
          if (gate[static_cast<size_t>(i)] < kBlobLimit + 1e-3) {
            const double a = exponent[static_cast<size_t>(i)];
            while (n < 190 && a >= thresholds[static_cast<size_t>(n) + 1]) ++n;
            while (n > 0 && a < thresholds[static_cast<size_t>(n)]) --n;
            level[static_cast<size_t>(first + i)] += n;
          }
        }
      }
      clampRow(level.data(), w_, out + static_cast<size_t>(y) * w_);
    }
  }

 private:
  int w_, h_;
  double cx_, cy_, sigma_;
  std::vector<double> sin_x_, cos_y_, ex_;
};

void drawBars(int w, int h, uint64_t t, uint8_t* luma, uint8_t* chroma) {
  const uint64_t d = (8 * t) % static_cast<uint64_t>(w);
  std::vector<uint8_t> bar(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) {
    const uint64_t index = (((d + static_cast<uint64_t>(x)) % static_cast<uint64_t>(w)) * 8) /
                           static_cast<uint64_t>(w);
    bar[x] = static_cast<uint8_t>(std::min<uint64_t>(index, 7));
  }
  const uint64_t flip = t / 10;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = luma + static_cast<size_t>(y) * w;
    const uint64_t base = flip + static_cast<uint64_t>(y / 32);
    for (int x = 0; x < w; ++x) {
      const uint8_t level = kBars[bar[x]].y;
      row[x] = ((base + static_cast<uint64_t>(x / 32)) & 1)
                   ? level
                   : static_cast<uint8_t>(std::max(level - 14, 0));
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

inline uint8_t clampInt(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// p + amount x (sum / 5 - p) for each byte p of a row, as a double, and rounded to a byte.
GIMBAL_SIMU_ROW_LOOP void crossBlendRow(const uint8_t* row, const int* sum, double amount, int n,
                                        double* d) {
  for (int x = 0; x < n; ++x) {
    const double p = row[x];
    d[x] = p + amount * (static_cast<double>(sum[x]) / 5.0 - p);
  }
}

GIMBAL_SIMU_ROW_LOOP void crossBlendRow(const uint8_t* row, const int* sum, double amount, int n,
                                        uint8_t* out) {
  for (int x = 0; x < n; ++x) {
    const double p = row[x];
    out[x] = clampInt(roundHalfAway(p + amount * (static_cast<double>(sum[x]) / 5.0 - p)));
  }
}

// Row buffers of the effect passes, reused by the calling thread.
struct EffectRows {
  std::vector<uint32_t> kx, hash;
  std::vector<int> sum, dx, dy, level;
  std::vector<double> d, noise;
  std::vector<uint8_t> jittered, means;
  void resize(int w) {
    const size_t n = static_cast<size_t>(w);
    kx.resize(n);
    hash.resize(n);
    sum.resize(n);
    dx.resize(n);
    dy.resize(n);
    level.resize(n);
    d.resize(n);
    jittered.resize(n);
    noise.resize(n);
  }
};

EffectRows& effectRows() {
  thread_local EffectRows rows;
  return rows;
}

constexpr double kHashInverse = 1.0 / 4294967295.0;

// The hashes of one row: hash[x] = lowbias32(kx[x] ^ key) with key = (9277 y) ^ seed.
GIMBAL_SIMU_ROW_LOOP void rowHashes(const uint32_t* kx, uint32_t key, int w, uint32_t* hash) {
  for (int x = 0; x < w; ++x) hash[x] = lowbias32(kx[x] ^ key);
}

// Jitter offsets lround((2 u - 1) r) of a row's hashes, u = hash / (2^32 - 1).
GIMBAL_SIMU_ROW_LOOP void jitterOffsets(const uint32_t* hash, double radius, int w, int* offset) {
  for (int x = 0; x < w; ++x)
    offset[x] = roundHalfAway((2.0 * (unsignedToDouble(hash[x]) * kHashInverse) - 1.0) * radius);
}

// Where each pixel of row y reads its jittered sample: (clamp(y + dy) w + clamp(x + dx)).
GIMBAL_SIMU_ROW_LOOP void jitterSources(const int* dx, const int* dy, int y, int w, int h,
                                        int* source) {
  for (int x = 0; x < w; ++x)
    source[x] = std::clamp(y + dy[x], 0, h - 1) * w + std::clamp(x + dx[x], 0, w - 1);
}

GIMBAL_SIMU_ROW_LOOP void towards(const uint8_t* target, double amount, int w, double* d) {
  for (int x = 0; x < w; ++x) d[x] = d[x] + amount * (static_cast<double>(target[x]) - d[x]);
}

// Grain g (u - 0.5) 255 of a row's hashes.
GIMBAL_SIMU_ROW_LOOP void grainRow(const uint32_t* hash, double g, int w, double* noise) {
  for (int x = 0; x < w; ++x)
    noise[x] = g * (unsignedToDouble(hash[x]) * kHashInverse - 0.5) * 255.0;
}

// The effect's last step: level + grain + the level shift, which moves mid greys most (its
// weight comes from the level before the grain).
GIMBAL_SIMU_ROW_LOOP void finishRow(const double* d, const double* noise, double level_term, int w,
                                    int* out) {
  for (int x = 0; x < w; ++x) {
    const double unit = d[x] / 255.0;
    const bool outside = (unit < 0.0) | (unit > 1.0);
    const double weight = outside ? 0.15 : 0.65 - std::fabs(unit - 0.5);
    out[x] = roundHalfAway(d[x] + noise[x] + level_term * weight);
  }
}

GIMBAL_SIMU_ROW_LOOP void finishRow(const double* d, const double* noise, int w, int* out) {
  for (int x = 0; x < w; ++x) out[x] = roundHalfAway(d[x] + noise[x]);
}

GIMBAL_SIMU_ROW_LOOP void bytesToDoubles(const uint8_t* row, int w, double* d) {
  for (int x = 0; x < w; ++x) d[x] = row[x];
}

// The infrared effects of the thermal scene, pass by pass over each row: the integer hashes,
// the blur sums and the double arithmetic each in a loop of its own, only the jittered reads one
// sample at a time. Same arithmetic as the per-pixel definition, in the same order, so the same
// levels.
void applyInfraredEffects(const ImageSimuViewState& view, int w, int h, uint64_t t,
                          std::vector<uint8_t>& scene) {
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
  const int rb = static_cast<int>(std::max(1L, std::lround(6.0 * e)));
  const double rj = static_cast<double>(std::max(1L, std::lround(10.0 * j)));
  const uint32_t s0 = static_cast<uint32_t>(t + 11) * 26699u;
  const uint32_t s1 = s0 + 320388u;
  const uint32_t s2 = s0 + 2402910u;
  const double level_term = level * 255.0;
  EffectRows& rows = effectRows();
  rows.resize(w);
  for (int x = 0; x < w; ++x) rows.kx[x] = 1973u * static_cast<uint32_t>(x);
  double* d = rows.d.data();
  double* noise = rows.noise.data();
  // A zero grain would add exactly zero: its term is then left out.
  if (g == 0.0) std::fill(noise, noise + w, 0.0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = c + static_cast<size_t>(y) * w;
    const uint32_t ky = 9277u * static_cast<uint32_t>(y);
    if (blur) {
      const uint8_t* up = c + static_cast<size_t>(std::max(y - rb, 0)) * w;
      const uint8_t* down = c + static_cast<size_t>(std::min(y + rb, h - 1)) * w;
      vision::crossSums(row, up, down, w, rb, 1, rows.sum.data());
      crossBlendRow(row, rows.sum.data(), e, w, d);
    } else {
      bytesToDoubles(row, w, d);
    }
    if (jitter) {
      rowHashes(rows.kx.data(), ky ^ s0, w, rows.hash.data());
      jitterOffsets(rows.hash.data(), rj, w, rows.dx.data());
      rowHashes(rows.kx.data(), ky ^ s1, w, rows.hash.data());
      jitterOffsets(rows.hash.data(), rj, w, rows.dy.data());
      jitterSources(rows.dx.data(), rows.dy.data(), y, w, h, rows.dx.data());
      uint8_t* jittered = rows.jittered.data();
      for (int x = 0; x < w; ++x) jittered[x] = c[static_cast<size_t>(rows.dx[x])];
      towards(jittered, j, w, d);
    }
    if (g != 0.0) {
      rowHashes(rows.kx.data(), ky ^ s2, w, rows.hash.data());
      grainRow(rows.hash.data(), g, w, noise);
    }
    if (level_term != 0.0) {
      finishRow(d, noise, level_term, w, rows.level.data());
    } else {
      finishRow(d, noise, w, rows.level.data());
    }
    clampRow(rows.level.data(), w, scene.data() + static_cast<size_t>(y) * w);
  }
}

}  // namespace

// The palettes are the imaging layer's, which the panorama renderer uses too.
RgbColor lerpRgb(RgbColor from, RgbColor to, double t) {
  const vision::PaletteRgb c = vision::paletteLerp({from.r, from.g, from.b}, {to.r, to.g, to.b}, t);
  return {c.r, c.g, c.b};
}

uint8_t unitByte(double x) {
  return vision::paletteUnitByte(x);
}

YuvColor rgbToYuv(RgbColor c) {
  const double r = c.r, g = c.g, b = c.b;
  const double y = std::fma(0.114, b, std::fma(0.299, r, 0.587 * g));
  const double u = std::fma(0.5, b, std::fma(-0.168736, r, -0.331264 * g)) + 128.0;
  const double v = std::fma(-0.081312, b, std::fma(0.5, r, -0.418688 * g)) + 128.0;
  return {truncClamp(y), truncClamp(u), truncClamp(v)};
}

RgbColor infraredPaletteRgb(uint8_t level, int palette) {
  const vision::PaletteRgb c = vision::thermalPaletteRgb(level, palette);
  return {c.r, c.g, c.b};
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

void applyFocusBlurNv12(const ImageSimuViewState& view, int w, int h, uint8_t* luma,
                        uint8_t* chroma) {
  double d = view.focus_blur;
  if (!(d > 0.001)) return;
  d = std::min(d, 1.0);
  const int r = static_cast<int>(std::max(1L, std::lround(6.0 * d)));
  EffectRows& rows = effectRows();
  rows.resize(w);
  // Each plane is read from a copy. Chroma: U and V apart, neighbours r chroma samples (2 r
  // pixels, 2 r bytes) away.
  const auto blurPlane = [&](uint8_t* plane, int rows_count, int channels) {
    std::vector<uint8_t>& copy = scratchPlane(1);
    copy.assign(plane, plane + static_cast<size_t>(w) * rows_count);
    for (int y = 0; y < rows_count; ++y) {
      const uint8_t* up = copy.data() + static_cast<size_t>(std::max(y - r, 0)) * w;
      const uint8_t* mid = copy.data() + static_cast<size_t>(y) * w;
      const uint8_t* down = copy.data() + static_cast<size_t>(std::min(y + r, rows_count - 1)) * w;
      vision::crossSums(mid, up, down, w, r * channels, channels, rows.sum.data());
      crossBlendRow(mid, rows.sum.data(), d, w, plane + static_cast<size_t>(y) * w);
    }
  };
  blurPlane(luma, h, 1);
  blurPlane(chroma, h / 2, 2);
}

int pulseCodeDigit(uint32_t code, int cell) {
  return static_cast<int>((code / kDivisors[cell]) % 10);
}

bool sevenSegmentPixel(int digit, int u, int v, int s) {
  const int height = 7 * s;
  const int m = height / 2;
  const uint8_t segments = kSegments[static_cast<size_t>(digit) % 10];
  const bool horizontal = u >= s && u < 3 * s;
  const bool lit[7] = {
      v < s && horizontal,                        // a
      u >= 3 * s && v >= s && v < m,              // b
      u >= 3 * s && v >= m && v < 6 * s,          // c
      v >= 6 * s && horizontal,                   // d
      u < s && v >= m && v < 6 * s,               // e
      u < s && v >= s && v < m,                   // f
      v >= m - s / 2 && v < m + s && horizontal,  // g
  };
  for (int i = 0; i < 7; ++i) {
    if ((segments >> i & 1) && lit[i]) return true;
  }
  return false;
}

void applyImageOverlaysNv12(const ImageSimuConfig& config, const ImageSimuViewState& view, int w,
                            int h, uint8_t* luma, uint8_t* chroma) {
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
      const bool arms =
          (adx <= s && ady >= 3 * s && ady <= a) || (ady <= s && adx >= 3 * s && adx <= a);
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

void ImageSimu::fillNv12Frame(const ImageSimuConfig& config, const ImageSimuViewState& view, int w,
                              int h, uint64_t t, std::vector<uint8_t>& buffer) {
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
    std::array<uint8_t, 256> luma_table{};
    for (int level = 0; level < 256; ++level) {
      table[level] = rgbToYuv(
          applyCameraColorEffects(infraredPaletteRgb(static_cast<uint8_t>(level), palette), view));
      luma_table[level] = table[level].y;
    }
    lookUpBytes(scene.data(), luma_table.data(), luma_size, luma);
    // A grey palette gives every level the same chroma: the plane is filled with it.
    bool uniform = true;
    for (const YuvColor& entry : table)
      uniform = uniform && entry.u == table[0].u && entry.v == table[0].v;
    if (uniform) {
      for (size_t i = 0; i + 1 < luma_size / 2; i += 2) {
        chroma[i] = table[0].u;
        chroma[i + 1] = table[0].v;
      }
    } else {
      std::vector<uint8_t>& means = effectRows().means;
      means.resize(static_cast<size_t>(w / 2));
      for (int r = 0; r < h / 2; ++r) {
        const uint8_t* top = scene.data() + static_cast<size_t>(2 * r) * w;
        blockMeans(top, top + w, w / 2, means.data());
        uint8_t* out = chroma + static_cast<size_t>(r) * w;
        for (int c = 0; c < w / 2; ++c) {
          out[2 * c] = table[means[static_cast<size_t>(c)]].u;
          out[2 * c + 1] = table[means[static_cast<size_t>(c)]].v;
        }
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
