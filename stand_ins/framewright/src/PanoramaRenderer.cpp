#include "vision/PanoramaRenderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ColorConvert.hpp"
#include "vision/PlaneFilters.hpp"
#include "vision/ThermalPalette.hpp"

namespace vision {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kGridStep = 8;           // the projection is computed on a grid and interpolated
constexpr int kFractionBits = 16;      // panorama positions in 16.16 fixed point
constexpr int kWeightBits = 6;         // bilinear weights in 64ths of a sample
constexpr uint32_t kTileWidth = 8192;  // random bytes for the grain and the jitter: rows of
constexpr uint32_t kTileHeight = 64;   // the widest picture, each picture row reads one

float effectAmount(float value, float lo, float hi) {
  return std::isfinite(value) ? std::clamp(value, lo, hi) : 0.0f;
}

// One source plane: its size in samples, bytes per sample (interleaved channels) and pitch.
struct PlaneShape {
  int cols, rows, channels;
  uint32_t pitch;
};

// Bilinear samples of one output span whose panorama positions run linearly, in 16.16 fixed
// point, from (x, y) by (dx, dy) per output sample. Columns wrap round a panorama of a whole
// turn; outside the panorama the output is black (neutral chroma).
template <int Channels>
void sampleSpan(const uint8_t* src, const PlaneShape& p, bool wraps, int64_t x, int64_t y,
                int64_t dx, int64_t dy, int count, uint8_t* out) {
  constexpr int64_t kOne = int64_t{1} << kFractionBits;
  constexpr int64_t kHalf = kOne / 2;
  constexpr int kWeightShift = kFractionBits - kWeightBits;
  constexpr int kWeightMask = (1 << kWeightBits) - 1;
  const int64_t width = static_cast<int64_t>(p.cols) << kFractionBits;
  const int64_t height = static_cast<int64_t>(p.rows) << kFractionBits;
  if (wraps) {
    x %= width;  // once per span; a span moves by much less than a turn
    if (x < 0) x += width;
  }
  const int64_t xEnd = x + dx * (count - 1);
  const int64_t yEnd = y + dy * (count - 1);
  if (std::min(x, xEnd) >= 0 && std::max(x, xEnd) < width - kOne && std::min(y, yEnd) >= 0 &&
      std::max(y, yEnd) < height - kOne) {
    // The whole span lies inside, away from the last column and row: no test per sample.
    for (int i = 0; i < count; ++i, x += dx, y += dy, out += Channels) {
      const int fx = static_cast<int>(x >> kWeightShift) & kWeightMask;
      const int fy = static_cast<int>(y >> kWeightShift) & kWeightMask;
      const uint8_t* s0 = src + static_cast<size_t>(y >> kFractionBits) * p.pitch +
                          static_cast<size_t>(x >> kFractionBits) * Channels;
      const uint8_t* s1 = s0 + p.pitch;
      for (int c = 0; c < Channels; ++c) {
        const int top = s0[c] * (64 - fx) + s0[c + Channels] * fx;
        const int bottom = s1[c] * (64 - fx) + s1[c + Channels] * fx;
        out[c] = static_cast<uint8_t>((top * (64 - fy) + bottom * fy + 2048) >> 12);
      }
    }
    return;
  }
  for (int i = 0; i < count; ++i, x += dx, y += dy, out += Channels) {
    if (wraps) {
      if (x >= width) x -= width;
      if (x < 0) x += width;
    }
    if ((!wraps && (x < -kHalf || x > width - kHalf)) || y < -kHalf || y > height - kHalf) {
      for (int c = 0; c < Channels; ++c) out[c] = Channels == 1 ? 0 : 128;
      continue;
    }
    const int64_t cx = std::max<int64_t>(x, 0);
    const int64_t cy = std::clamp<int64_t>(y, 0, height - kOne);
    const int x0 = std::min(static_cast<int>(cx >> kFractionBits), p.cols - 1);
    const int y0 = static_cast<int>(cy >> kFractionBits);
    const int fx = static_cast<int>(cx >> kWeightShift) & kWeightMask;
    const int fy = static_cast<int>(cy >> kWeightShift) & kWeightMask;
    const int x1 = x0 + 1 < p.cols ? x0 + 1 : (wraps ? 0 : x0);
    const int y1 = std::min(y0 + 1, p.rows - 1);
    const uint8_t* r0 = src + static_cast<size_t>(y0) * p.pitch;
    const uint8_t* r1 = src + static_cast<size_t>(y1) * p.pitch;
    const size_t a = static_cast<size_t>(x0) * Channels;
    const size_t b = static_cast<size_t>(x1) * Channels;
    for (int c = 0; c < Channels; ++c) {
      const int top = r0[a + c] * (64 - fx) + r0[b + c] * fx;
      const int bottom = r1[a + c] * (64 - fx) + r1[b + c] * fx;
      out[c] = static_cast<uint8_t>((top * (64 - fy) + bottom * fy + 2048) >> 12);
    }
  }
}

// `x` moved by whole periods to the one nearest `to`.
inline double nearest(double x, double to, double period) {
  return x + period * std::round((to - x) / period);
}

inline uint8_t roundToByte(float v) {
  return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// The defocus and the infrared blur: each sample moves towards the mean of itself and its four
// neighbours `radius` samples away by `amount`; `channels` interleaved channels.
void crossBlur(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch, int width,
               int height, int channels, int radius, float amount, std::vector<int>& sums) {
  const int n = width * channels;
  sums.resize(static_cast<size_t>(n));
  for (int y = 0; y < height; ++y) {
    const uint8_t* mid = src + static_cast<size_t>(y) * srcPitch;
    const uint8_t* up = src + static_cast<size_t>(std::max(y - radius, 0)) * srcPitch;
    const uint8_t* down = src + static_cast<size_t>(std::min(y + radius, height - 1)) * srcPitch;
    int* sum = sums.data();  // a local pointer: the byte stores below may not alias it
    vision::crossSums(mid, up, down, n, radius * channels, channels, sum);
    uint8_t* out = dst + static_cast<size_t>(y) * dstPitch;
    for (int x = 0; x < n; ++x) {
      const float p = mid[x];
      out[x] = roundToByte(p + amount * (static_cast<float>(sum[x]) * 0.2f - p));
    }
  }
}

void copyPlane(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
               size_t rowBytes, int rows) {
  for (int y = 0; y < rows; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * dstPitch, src + static_cast<size_t>(y) * srcPitch,
                rowBytes);
  }
}

void fillChroma(uint8_t u, uint8_t v, uint8_t* dst, uint32_t pitch, int pairs, int rows) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * pitch;
    for (int c = 0; c < pairs; ++c) {
      row[2 * c] = u;
      row[2 * c + 1] = v;
    }
  }
}

}  // namespace

struct PanoramaRenderer::Impl {
  std::string path;
  std::shared_ptr<VisionPicture> panorama;  // NV12, kept as loaded

  // The view the base planes were made for.
  struct Geometry {
    bool valid = false;
    double pan = 0, tilt = 0, roll = 0, hfov = 0, sweep = 0;
    uint32_t width = 0, height = 0;
  } geometry;
  std::vector<double> gridX, gridY, rowX, rowY;
  // The view before any effect: tightly packed luma (w x h) and chroma (w x h / 2).
  std::vector<uint8_t> baseLuma, baseChroma;
  // Working rows and planes of the effects.
  std::vector<uint8_t> grey, scratchLuma, scratchChroma, bytes;
  std::vector<float> level;
  std::vector<int> sums, sources;
  std::vector<uint8_t> tile;  // uniform random bytes for the grain and the jitter

  bool sameGeometry(const Geometry& g) const;
  void renderBase(const Geometry& g);
  void infraredEffects(const PanoramaView& view, uint32_t w, uint32_t h);
  // A row of `width` random bytes of the tile, chosen by the frame seed, the row and the field.
  const uint8_t* tileRow(uint32_t seed, uint32_t row, uint32_t field, uint32_t width) const {
    // A multiplicative hash of the frame's seed, the row and the field picks the place.
    const uint32_t key = (seed + row * 0x85EBCA77u + field * 0xC2B2AE3Du) * 0x9E3779B1u;
    const uint32_t start = (key & 0xFFFFu) % (kTileWidth - width + 1);
    return tile.data() + static_cast<size_t>((key >> 16) % kTileHeight) * kTileWidth + start;
  }
};

PanoramaRenderer::PanoramaRenderer() : impl_(std::make_unique<Impl>()) {}
PanoramaRenderer::~PanoramaRenderer() = default;

bool PanoramaRenderer::isLoadedSource(const std::string& path) const {
  return impl_->panorama != nullptr && impl_->path == path;
}

bool PanoramaRenderer::load(const std::string& path, std::shared_ptr<VisionPicture> source,
                            std::string& error) {
  if (!source || source->width() < 2 || source->height() < 2) {
    error = "panorama picture is empty";
    return false;
  }
  // The picture itself is kept (no copy): a panorama of 5120 x 2560 is 20 MB of NV12.
  impl_->panorama = std::move(source);
  impl_->path = path;
  impl_->geometry.valid = false;
  return true;
}

bool PanoramaRenderer::Impl::sameGeometry(const Geometry& g) const {
  if (!geometry.valid || g.width != geometry.width || g.height != geometry.height ||
      g.sweep != geometry.sweep) {
    return false;
  }
  // A hundredth of a pixel is invisible; a gimbal holding still keeps its view.
  const double pixel = g.hfov * kPi / 180.0 / g.width;
  const double tolerance = 0.01 * pixel;
  return std::fabs(g.hfov - geometry.hfov) * kPi / 180.0 < tolerance &&
         std::fabs(std::remainder(g.pan - geometry.pan, 2 * kPi)) < tolerance &&
         std::fabs(g.tilt - geometry.tilt) < tolerance &&
         std::fabs(std::remainder(g.roll - geometry.roll, 2 * kPi)) < tolerance;
}

void PanoramaRenderer::Impl::renderBase(const Geometry& g) {
  const VisionPicture& pano = *panorama;
  const int cols = static_cast<int>(pano.width());
  const int rows = static_cast<int>(pano.height());
  const int width = static_cast<int>(g.width);
  const int height = static_cast<int>(g.height);
  const double vspan = g.sweep * rows / cols;
  const bool wraps = g.sweep >= 360.0;
  const double f = (width / 2.0) / std::tan(g.hfov * kPi / 360.0);
  const double cr = std::cos(g.roll), sr = std::sin(g.roll);
  const double ct = std::cos(g.tilt), st = std::sin(g.tilt);
  // Pan folded into one turn keeps the positions within one wrap of the image.
  const double panDeg = std::remainder(g.pan * 180.0 / kPi, 360.0);

  // Panorama positions (luma samples, 0 = the first sample's centre) on a coarse grid: grid
  // point (i, j) stands at output pixel (i x step, j x step); between grid points positions
  // are linear (round a whole turn, the short way: below).
  const int gw = width / kGridStep + 2;
  const int gh = height / kGridStep + 2;
  gridX.resize(static_cast<size_t>(gw) * gh);
  gridY.resize(gridX.size());
  for (int j = 0; j < gh; ++j) {
    for (int i = 0; i < gw; ++i) {
      const double u = i * kGridStep + 0.5 - width / 2.0;
      const double v = j * kGridStep + 0.5 - height / 2.0;
      // Camera frame: x right, y down, z forward; roll, then tilt (up positive).
      const double x1 = u * cr - v * sr;
      const double y1 = u * sr + v * cr;
      const double y2 = y1 * ct - f * st;
      const double z2 = y1 * st + f * ct;
      const double yawDeg = panDeg + std::atan2(x1, z2) * 180.0 / kPi;
      const double elevDeg = std::atan2(-y2, std::hypot(x1, z2)) * 180.0 / kPi;
      gridX[static_cast<size_t>(j) * gw + i] = cols / 2.0 + yawDeg / g.sweep * cols - 0.5;
      gridY[static_cast<size_t>(j) * gw + i] = rows / 2.0 - elevDeg / vspan * rows - 0.5;
    }
  }
  const double one = static_cast<double>(int64_t{1} << kFractionBits);
  const double half = 0.5 / (1 << kWeightBits);  // rounds the weights
  // One output plane: sample (c, r) of a plane `scale` times smaller than the picture sits at
  // picture position scale (c, r) + (scale - 1) / 2, and reads the panorama plane at a position
  // `scale` times smaller (its samples' centres shifted the same way). Per output row, the grid
  // is interpolated to that row once; between grid columns positions run linearly.
  const auto plane = [&](const uint8_t* src, const PlaneShape& p, int scale, uint8_t* dst) {
    const int outW = width / scale, outH = height / scale;
    const int cellSamples = kGridStep / scale;
    const double shift = (scale - 1) / 2.0;
    rowX.resize(static_cast<size_t>(gw));
    rowY.resize(static_cast<size_t>(gw));
    for (int r = 0; r < outH; ++r) {
      const double py = (scale * r + shift) / kGridStep;
      const int j = std::min(static_cast<int>(py), gh - 2);
      const double ty = py - j;
      for (int i = 0; i < gw; ++i) {
        const size_t a = static_cast<size_t>(j) * gw + i;
        const size_t b = a + static_cast<size_t>(gw);
        // Round a whole turn the positions of neighbouring grid points are taken the short way:
        // the yaw wraps from +180 to -180 degrees behind the camera, which a picture looking
        // down sees below its centre, and blending across that cut swept the whole panorama
        // into one cell (a streak from the centre to the bottom edge at nadir).
        const double below = wraps ? nearest(gridX[b], gridX[a], cols) : gridX[b];
        rowX[static_cast<size_t>(i)] =
            ((gridX[a] + (below - gridX[a]) * ty + 0.5) / scale - 0.5 + half) * one;
        rowY[static_cast<size_t>(i)] =
            ((gridY[a] + (gridY[b] - gridY[a]) * ty + 0.5) / scale - 0.5 + half) * one;
      }
      uint8_t* out = dst + static_cast<size_t>(r) * outW * p.channels;
      for (int c0 = 0, i = 0; c0 < outW; c0 += cellSamples, ++i) {
        // Span start at grid fraction shift / step of cell i; one output sample is scale / step.
        const double t0 = shift / kGridStep;
        const double ax = rowX[static_cast<size_t>(i)];
        const double bx = wraps ? nearest(rowX[static_cast<size_t>(i) + 1], ax, p.cols * one)
                                : rowX[static_cast<size_t>(i) + 1];
        const double ay = rowY[static_cast<size_t>(i)], by = rowY[static_cast<size_t>(i) + 1];
        const double perSample = static_cast<double>(scale) / kGridStep;
        const int64_t sx = static_cast<int64_t>(std::floor(ax + (bx - ax) * t0));
        const int64_t sy = static_cast<int64_t>(std::floor(ay + (by - ay) * t0));
        const int64_t dx = static_cast<int64_t>(std::floor((bx - ax) * perSample + 0.5));
        const int64_t dy = static_cast<int64_t>(std::floor((by - ay) * perSample + 0.5));
        const int count = std::min(cellSamples, outW - c0);
        if (p.channels == 1) {
          sampleSpan<1>(src, p, wraps, sx, sy, dx, dy, count, out + static_cast<size_t>(c0));
        } else {
          sampleSpan<2>(src, p, wraps, sx, sy, dx, dy, count, out + static_cast<size_t>(c0) * 2);
        }
      }
    }
  };
  baseLuma.resize(static_cast<size_t>(width) * height);
  baseChroma.resize(baseLuma.size() / 2);
  plane(pano.lumaData(), PlaneShape{cols, rows, 1, pano.pitch()}, 1, baseLuma.data());
  plane(pano.chromaData(), PlaneShape{cols / 2, rows / 2, 2, pano.pitch()}, 2, baseChroma.data());
  geometry = g;
  geometry.valid = true;
}

// The infrared camera's image effects on the grey view (the base luma) into `grey`: blur and
// jitter read the unaltered view; then grain and the level shift, which moves mid greys most.
// Row by row, in plain loops over floats.
void PanoramaRenderer::Impl::infraredEffects(const PanoramaView& view, uint32_t w, uint32_t h) {
  const float blur = effectAmount(view.irBlur, 0.0f, 1.0f);
  const float jitter = effectAmount(view.irJitter, 0.0f, 1.0f);
  const float noise = effectAmount(view.irNoise, 0.0f, 1.0f);
  const float shift = effectAmount(view.irLevelShift, -1.0f, 1.0f) * 255.0f;
  const size_t n = static_cast<size_t>(w) * h;
  grey.resize(n);
  if (blur <= 0.001f && jitter <= 0.001f && noise <= 0.001f && std::fabs(shift) <= 0.255f) {
    std::memcpy(grey.data(), baseLuma.data(), n);
    return;
  }
  if (tile.empty()) {
    // A fixed seed: every run shows the same grain for the same frame.
    std::mt19937 generator(0x51ED27u);
    tile.resize(static_cast<size_t>(kTileWidth) * kTileHeight);
    for (uint8_t& byte : tile) byte = static_cast<uint8_t>(generator() >> 24);
  }
  std::mt19937 frame(view.frameIndex);
  const uint32_t seed = frame();
  const int radiusBlur = std::max(1, static_cast<int>(std::lround(6.0f * blur)));
  const float radiusJitter = static_cast<float>(std::max(1L, std::lround(10.0f * jitter)));
  level.resize(w);
  sums.resize(w);
  sources.resize(w);
  bytes.resize(w);
  const bool grainOnly = blur <= 0.001f && jitter <= 0.001f && std::fabs(shift) <= 0.255f;
  const int grainScale = static_cast<int>(std::lround(noise * 256.0f));
  // Local pointers: the byte stores below may not alias them.
  float* d = level.data();
  int* sum = sums.data();
  int* source = sources.data();
  uint8_t* jittered = bytes.data();
  const uint8_t* src = baseLuma.data();
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  for (int y = 0; y < ih; ++y) {
    const uint8_t* row = src + static_cast<size_t>(y) * w;
    if (grainOnly) {
      // The camera at rest: only its faint grain changes from frame to frame, in integers
      // (noise x (u - 127.5) = N (2 u - 255) / 512 with N = 256 noise, rounded).
      const uint8_t* grain = tileRow(seed, static_cast<uint32_t>(y), 0, w);
      uint8_t* out = grey.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < iw; ++x) {
        const int v = row[x] + ((grainScale * (2 * grain[x] - 255) + 256) >> 9);
        out[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
      continue;
    }
    if (blur > 0.001f) {
      const uint8_t* up = src + static_cast<size_t>(std::max(y - radiusBlur, 0)) * w;
      const uint8_t* down = src + static_cast<size_t>(std::min(y + radiusBlur, ih - 1)) * w;
      vision::crossSums(row, up, down, iw, radiusBlur, 1, sum);
      for (int x = 0; x < iw; ++x) {
        const float p = row[x];
        d[x] = p + blur * (static_cast<float>(sum[x]) * 0.2f - p);
      }
    } else {
      for (int x = 0; x < iw; ++x) d[x] = row[x];
    }
    if (jitter > 0.001f) {
      // A neighbour up to 10 x jitter pixels away, the offsets from two rows of the tile:
      // (2 u / 255 - 1) r rounded to the nearest through a positive value (truncation then
      // rounds down, and the loop needs no rounding function).
      const uint8_t* ux = tileRow(seed, static_cast<uint32_t>(y), 1, w);
      const uint8_t* uy = tileRow(seed, static_cast<uint32_t>(y), 2, w);
      const float scale = radiusJitter * (2.0f / 255.0f);
      const float bias = 64.5f - radiusJitter;
      for (int x = 0; x < iw; ++x) {
        const int dx = static_cast<int>(ux[x] * scale + bias) - 64;
        const int dy = static_cast<int>(uy[x] * scale + bias) - 64;
        source[x] = std::clamp(y + dy, 0, ih - 1) * iw + std::clamp(x + dx, 0, iw - 1);
      }
      for (int x = 0; x < iw; ++x) jittered[x] = src[static_cast<size_t>(source[x])];
      for (int x = 0; x < iw; ++x) d[x] += jitter * (static_cast<float>(jittered[x]) - d[x]);
    }
    // Grain of up to +-noise x 127.5 from a tile row, and the level shift weighted towards mid
    // greys by the level before the grain.
    const uint8_t* grain = tileRow(seed, static_cast<uint32_t>(y), 0, w);
    uint8_t* out = grey.data() + static_cast<size_t>(y) * w;

    for (int x = 0; x < iw; ++x) {
      const float unit = d[x] * (1.0f / 255.0f);
      const float inner = 0.65f - std::fabs(unit - 0.5f);
      const float weight = (unit < 0.0f) | (unit > 1.0f) ? 0.15f : inner;
      out[x] = roundToByte(d[x] + noise * (static_cast<float>(grain[x]) - 127.5f) + shift * weight);
    }
  }
}

std::shared_ptr<VisionPicture> PanoramaRenderer::render(uint32_t width, uint32_t height,
                                                        const PanoramaView& view,
                                                        std::string& error) {
  Impl& m = *impl_;
  if (!m.panorama) {
    error = "no panorama loaded";
    return nullptr;
  }
  if (width == 0 || height == 0 || (width & 1u) || (height & 1u) || width > 8192 || height > 8192) {
    error = "invalid output size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  const double hfov = view.hfovDeg;
  if (!std::isfinite(hfov) || hfov <= 0.0 || hfov >= 179.0 || !std::isfinite(view.panRad) ||
      !std::isfinite(view.tiltRad) || !std::isfinite(view.rollRad)) {
    error = "invalid view (field of view or angles)";
    return nullptr;
  }
  Impl::Geometry g;
  g.pan = view.panRad;
  g.tilt = view.tiltRad;
  g.roll = view.rollRad;
  g.hfov = hfov;
  g.sweep = std::isfinite(view.panSweepDeg) && view.panSweepDeg > 0 ? view.panSweepDeg : 360.0;
  g.width = width;
  g.height = height;
  if (!m.sameGeometry(g)) m.renderBase(g);

  auto picture = VisionPicture::create(width, height);
  if (!picture) {
    error = "out of memory for the rendered picture";
    return nullptr;
  }
  const uint32_t pitch = picture->pitch();
  uint8_t* luma = picture->lumaData();
  uint8_t* chroma = picture->chromaData();
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const size_t lumaSize = static_cast<size_t>(w) * h;
  const size_t chromaSize = lumaSize / 2;

  // Luma and chroma before the defocus, tightly packed.
  const uint8_t* lumaPlane = m.baseLuma.data();
  const uint8_t* chromaPlane = m.baseChroma.data();
  bool neutralChroma = false;
  if (view.infrared != 0) {
    m.infraredEffects(view, width, height);
    const int palette = view.irPaletteMode == 0   ? 0
                        : view.irPaletteMode == 1 ? 1
                                                  : view.irPaletteIndex % 5;
    if (palette == 0) {
      lumaPlane = m.grey.data();
      neutralChroma = true;
    } else {
      std::array<color::Yuv, 256> table{};
      for (int level = 0; level < 256; ++level) {
        const PaletteRgb c = thermalPaletteRgb(static_cast<uint8_t>(level), palette);
        table[static_cast<size_t>(level)] = color::rgbToYuv(c.r, c.g, c.b);
      }
      m.scratchLuma.resize(lumaSize);
      for (size_t i = 0; i < lumaSize; ++i) m.scratchLuma[i] = table[m.grey[i]].y;
      lumaPlane = m.scratchLuma.data();
      if (palette == 1) {
        neutralChroma = true;
      } else {
        m.scratchChroma.resize(chromaSize);
        for (int r = 0; r < h / 2; ++r) {
          const uint8_t* top = m.grey.data() + static_cast<size_t>(2 * r) * w;
          const uint8_t* bottom = top + w;
          uint8_t* out = m.scratchChroma.data() + static_cast<size_t>(r) * w;
          for (int c = 0; c < w / 2; ++c) {
            const int mean =
                (top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1] + 2) / 4;
            out[2 * c] = table[static_cast<size_t>(mean)].u;
            out[2 * c + 1] = table[static_cast<size_t>(mean)].v;
          }
        }
        chromaPlane = m.scratchChroma.data();
      }
    }
  }
  if (view.monochrome != 0) {
    neutralChroma = true;
  } else if (!neutralChroma && (view.colourCast == 1 || view.colourCast == 2)) {
    // Warm: towards red and yellow; cool: towards blue.
    const int du = view.colourCast == 2 ? 13 : -13;
    const int dv = view.colourCast == 2 ? -12 : 12;
    m.scratchChroma.resize(chromaSize);
    for (size_t i = 0; i < chromaSize; i += 2) {
      m.scratchChroma[i] = color::clampByte(chromaPlane[i] + du);
      m.scratchChroma[i + 1] = color::clampByte(chromaPlane[i + 1] + dv);
    }
    chromaPlane = m.scratchChroma.data();
  }

  const float focus = effectAmount(view.focusBlur, 0.0f, 1.0f);
  if (focus > 0.001f) {
    const int radius = std::max(1, static_cast<int>(std::lround(6.0f * focus)));
    crossBlur(lumaPlane, static_cast<uint32_t>(w), luma, pitch, w, h, 1, radius, focus, m.sums);
    if (!neutralChroma) {
      crossBlur(chromaPlane, static_cast<uint32_t>(w), chroma, pitch, w / 2, h / 2, 2, radius,
                focus, m.sums);
    }
  } else {
    copyPlane(lumaPlane, static_cast<uint32_t>(w), luma, pitch, static_cast<size_t>(w), h);
    if (!neutralChroma)
      copyPlane(chromaPlane, static_cast<uint32_t>(w), chroma, pitch, static_cast<size_t>(w),
                h / 2);
  }
  if (neutralChroma) fillChroma(128, 128, chroma, pitch, w / 2, h / 2);

  // Overlays after the blur, so that they stay sharp: a white spot while the designator fires,
  // a green cross while the pointer emits.
  const int cx = w / 2, cy = h / 2;
  const auto set = [&](int x, int y, uint8_t yv, uint8_t u, uint8_t v) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    luma[static_cast<size_t>(y) * pitch + x] = yv;
    uint8_t* pair = chroma + static_cast<size_t>(y / 2) * pitch + 2 * (x / 2);
    pair[0] = u;
    pair[1] = v;
  };
  if (view.designatorFiring != 0) {
    const int radius = std::max(3, h / 120);
    for (int y = -radius; y <= radius; ++y) {
      for (int x = -radius; x <= radius; ++x) {
        if (x * x + y * y <= radius * radius) set(cx + x, cy + y, 255, 128, 128);
      }
    }
  }
  if (view.pointerEmitting != 0) {
    const color::Yuv green = color::rgbToYuv(0, 255, 0);
    const int arm = std::max(8, h / 40) / 2;
    for (int k = -arm; k <= arm; ++k) {
      for (int t = 0; t < 2; ++t) {
        set(cx + k, cy + t - 1, green.y, green.u, green.v);
        set(cx + t - 1, cy + k, green.y, green.u, green.v);
      }
    }
  }
  return picture;
}

}  // namespace vision
