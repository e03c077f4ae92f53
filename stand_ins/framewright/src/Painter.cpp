/*
 * Draws boxes, lines, crosshairs, corner marks and text into a mapped NV12 picture, in the pen
 * colour converted to YUV. Shapes come down to two primitives: fillBox for upright rectangles, and
 * blendMask for coverage masks built here for curves, slanted lines and glyphs. Text is first laid
 * out into a single mask, which can then be drawn many times without touching the font again.
 * Glyphs come from one process-wide cache behind a lock. No pixel is written unless
 * view.drawable() holds.
 */
#include "vision/Painter.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "NV12Raster.hpp"

using vision::color::rgbToYuv;
using vision::raster::Box;

namespace {

constexpr int32_t kMaxTextSize = 512;
constexpr size_t kMaxTextBytes = 64 * 1024;

int alphaOf(float opacity) {
  if (!std::isfinite(opacity)) return 0;
  return static_cast<int>(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 256.0f));
}

// Decodes UTF-8; malformed bytes become U+FFFD so that bad input is visible, not dropped.
std::vector<char32_t> decodeUtf8(const std::string& s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
    // stray continuation byte matches no case and gets 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Checked before the loop, so a sequence cut off by the end of the string is not read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Skipping a single byte lets decoding resume at the next valid lead byte. A lone E2 82 at the
    // end therefore yields two replacement characters.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// One rendered character as 8-bit coverage, rows packed without padding. `left` runs from the pen
// to the bitmap's left edge, `top` from the baseline up to its first row. A space has no bitmap
// but still has an advance.
struct Glyph {
  std::vector<uint8_t> bitmap;
  int32_t width = 0, rows = 0, left = 0, top = 0, advance = 0;
};

// Process-wide FreeType faces with a glyph cache per (face, pixel size). FreeType faces are not
// thread-safe, so every use holds the cache's lock.
class FontCache {
 public:
  static FontCache& instance() {
    static FontCache* cache = new FontCache;  // outlives every painter
    return *cache;
  }

  struct Metrics {
    int32_t ascender = 0;
    int32_t lineHeight = 0;
  };

  // Lays out `text`; false when no font could be loaded.
  template <typename Fn>
  bool withSize(bool bold, int32_t size, Fn&& fn) {
    // Held while `fn` runs, because glyphOf may load into the shared face. `fn` must not call
    // withSize again: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    FT_Face face = face_(bold);
    if (face == nullptr) return false;
    // Set on every call, since the face is shared and the previous caller may have left it at
    // another size.
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) return false;
    Metrics m;
    // FreeType metrics count 1/64 pixel; adding 63 rounds up, so 929 (about 14.5 pixels) becomes
    // 15.
    m.ascender = static_cast<int32_t>((face->size->metrics.ascender + 63) >> 6);
    m.lineHeight = static_cast<int32_t>((face->size->metrics.height + 63) >> 6);
    auto& glyphs = cache_[{bold, size}];
    auto glyphOf = [&](char32_t cp) -> const Glyph& {
      auto it = glyphs.find(cp);
      if (it != glyphs.end()) return it->second;
      Glyph g;
      // A character that fails to load is cached as an empty glyph with no advance, so it is not
      // tried again at this size.
      if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        g.width = static_cast<int32_t>(bm.width);
        g.rows = static_cast<int32_t>(bm.rows);
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        // Rounded to the nearest pixel, unlike the metrics above: 600/64 is 9.4 and becomes 9.
        g.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
        g.bitmap.resize(static_cast<size_t>(g.width) * g.rows);
        for (int32_t r = 0; r < g.rows; ++r) {
          // Copied row by row because FreeType's pitch can differ from the width.
          const uint8_t* src = bm.buffer + static_cast<int64_t>(r) * bm.pitch;
          std::copy(src, src + g.width, g.bitmap.data() + static_cast<size_t>(r) * g.width);
        }
      }
      // An unordered_map keeps its elements in place when it grows, so this reference survives
      // later insertions. prepareTextLayout depends on that when it collects glyph pointers.
      return glyphs.emplace(cp, std::move(g)).first->second;
    };
    fn(m, glyphOf);
    return true;
  }

 private:
  FontCache() { FT_Init_FreeType(&library_); }

  // A non-empty environment variable wins over the default directory. It is read only when a face
  // is first loaded, so later changes have no effect.
  static std::string fontPath(bool bold) {
    const char* env = std::getenv(bold ? "FRAMEWRIGHT_FONT_BOLD" : "FRAMEWRIGHT_FONT");
    if (env != nullptr && *env != '\0') return env;
    return std::string(FRAMEWRIGHT_DEFAULT_FONT_DIR) +
           (bold ? "/DejaVuSans-Bold.ttf" : "/DejaVuSans.ttf");
  }

  // Loading is attempted once per weight; the `tried` flags keep a missing font from costing a
  // file lookup at every text call. The references let one body serve both weights. Null for bold
  // means that the regular face is unavailable too.
  FT_Face face_(bool bold) {
    FT_Face& face = bold ? bold_ : regular_;
    bool& tried = bold ? triedBold_ : triedRegular_;
    if (face == nullptr && !tried && library_ != nullptr) {
      tried = true;
      if (FT_New_Face(library_, fontPath(bold).c_str(), 0, &face) != 0) face = nullptr;
    }
    if (face == nullptr && bold) return face_(false);  // a missing bold face falls back
    return face;
  }

  std::mutex mutex_;
  FT_Library library_ = nullptr;
  FT_Face regular_ = nullptr;
  FT_Face bold_ = nullptr;
  bool triedRegular_ = false;
  bool triedBold_ = false;
  // Nothing is ever removed from here, so pointers to glyphs remain good after the lock is
  // released.
  std::map<std::pair<bool, int32_t>, std::unordered_map<char32_t, Glyph>> cache_;
};

// Anti-aliased coverage of a thick segment over its bounding box.
void drawSegment(MappedNV12& v, float ax, float ay, float bx, float by, float thickness,
                 vision::color::Yuv c, int alpha) {
  // Thickness is at least one pixel. The bounding box below gets a further pixel on each side to
  // hold the soft edge, which reaches half a pixel beyond `half`.
  const float half = std::max(thickness, 1.0f) / 2.0f;
  const int32_t x0 = static_cast<int32_t>(std::floor(std::min(ax, bx) - half - 1));
  const int32_t y0 = static_cast<int32_t>(std::floor(std::min(ay, by) - half - 1));
  const int32_t x1 = static_cast<int32_t>(std::ceil(std::max(ax, bx) + half + 1));
  const int32_t y1 = static_cast<int32_t>(std::ceil(std::max(ay, by) + half + 1));
  // Clipped before the mask is allocated, so a long line mostly outside the picture costs only its
  // visible box.
  const Box clipped = vision::raster::clip(Box{x0, y0, x1, y1}, v);
  if (clipped.empty()) return;
  const int32_t mw = clipped.x1 - clipped.x0;
  const int32_t mh = clipped.y1 - clipped.y0;
  std::vector<uint8_t> mask(static_cast<size_t>(mw) * mh, 0);
  const float dx = bx - ax;
  const float dy = by - ay;
  const float len2 = dx * dx + dy * dy;
  for (int32_t y = 0; y < mh; ++y) {
    for (int32_t x = 0; x < mw; ++x) {
      const float px = static_cast<float>(clipped.x0 + x) + 0.5f;
      const float py = static_cast<float>(clipped.y0 + y) + 0.5f;
      // `t` is the position along the segment closest to the pixel centre. Clamping it to the two
      // ends gives round caps, and a segment of zero length becomes a dot.
      float t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0f;
      t = std::clamp(t, 0.0f, 1.0f);
      const float ex = px - (ax + t * dx);
      const float ey = py - (ay + t * dy);
      const float d = std::sqrt(ex * ex + ey * ey);
      // Coverage falls from 1 to 0 over one pixel around the edge. With thickness 3, `half` is
      // 1.5: full up to distance 1, one half at 1.5, nothing from 2.
      const float cov = std::clamp(half + 0.5f - d, 0.0f, 1.0f);
      mask[static_cast<size_t>(y) * mw + x] = static_cast<uint8_t>(std::lround(cov * 255.0f));
    }
  }
  vision::raster::blendMask(v, clipped.x0, clipped.y0, mask.data(), mw, mh, c, alpha);
}

// Quarter ring (outer radius r, width t) whose circle centre is (cx, cy); quadrant signs sx, sy
// select which corner it draws.
void drawQuarterRing(MappedNV12& v, int32_t cx, int32_t cy, int32_t r, int32_t t, int sx, int sy,
                     vision::color::Yuv c, int alpha) {
  if (r <= 0) return;
  const float outer = static_cast<float>(r);
  // A ring at least as wide as its radius has no hole and becomes a solid quarter disc.
  const float inner = std::max(0.0f, outer - static_cast<float>(t));
  std::vector<uint8_t> mask(static_cast<size_t>(r) * r, 0);
  for (int32_t j = 0; j < r; ++j) {
    for (int32_t i = 0; i < r; ++i) {
      const float d = std::hypot(static_cast<float>(i) + 0.5f, static_cast<float>(j) + 0.5f);
      // The product of an outer and an inner ramp. For r = 10 and t = 2, coverage is 1 at distance
      // 9 and one half at both 8 and 10.
      const float cov =
          std::clamp(outer - d + 0.5f, 0.0f, 1.0f) * std::clamp(d - inner + 0.5f, 0.0f, 1.0f);
      // (i, j) count outwards from the circle centre; flip them for the left and upper quadrants.
      const int32_t mx = sx > 0 ? i : r - 1 - i;
      const int32_t my = sy > 0 ? j : r - 1 - j;
      mask[static_cast<size_t>(my) * r + mx] = static_cast<uint8_t>(std::lround(cov * 255.0f));
    }
  }
  // The mask ends at the centre for left and upper quadrants and starts there for the others, so
  // the four quadrants never overlap.
  vision::raster::blendMask(v, sx > 0 ? cx : cx - r, sy > 0 ? cy : cy - r, mask.data(), r, r, c,
                            alpha);
}

// Rows [y0, y1) of the rounded box (left, top)-(right, bottom) with corner radius r, as one
// coverage mask.
void fillRoundedBand(MappedNV12& view, int32_t left, int32_t y0, int32_t right, int32_t y1,
                     int32_t top, int32_t bottom, int32_t r, vision::color::Yuv c, int alpha) {
  const Box vis = vision::raster::clip(Box{left, y0, right, y1}, view);
  if (vis.empty()) return;
  const int32_t mw = vis.x1 - vis.x0;
  const int32_t mh = vis.y1 - vis.y0;
  // Starts fully covered; only pixels less than r from both a horizontal and a vertical side are
  // recomputed.
  std::vector<uint8_t> mask(static_cast<size_t>(mw) * mh, 255);
  const float rf = static_cast<float>(r);
  for (int32_t y = vis.y0; y < vis.y1; ++y) {
    // Measured from the whole box, not from the band, so the curve is the same however the box is
    // split or clipped.
    const int32_t fromEdge = std::min(y - top, bottom - 1 - y);
    if (fromEdge >= r) continue;
    const float dy = rf - static_cast<float>(fromEdge) - 0.5f;
    uint8_t* row = mask.data() + static_cast<size_t>(y - vis.y0) * mw;
    for (int32_t x = vis.x0; x < vis.x1; ++x) {
      const int32_t fromSide = std::min(x - left, right - 1 - x);
      if (fromSide >= r) continue;
      const float dx = rf - static_cast<float>(fromSide) - 0.5f;
      // With r = 8, the outermost corner pixel lies 10.6 from the arc's centre and gets 0, while
      // the one two in and two down lies 7.8 away and gets about 0.72.
      const float cov = std::clamp(rf + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
      row[x - vis.x0] = static_cast<uint8_t>(std::lround(cov * 255.0f));
    }
  }
  vision::raster::blendMask(view, vis.x0, vis.y0, mask.data(), mw, mh, c, alpha);
}

void normalise(int32_t& a, int32_t& b) {
  if (a > b) std::swap(a, b);
}

}  // namespace

Painter::Painter(IRenderBackend& backend) : backend_(backend) {}
Painter::~Painter() = default;

void Painter::setPenRGB(uint8_t r, uint8_t g, uint8_t b) {
  pen_.r = r;
  pen_.g = g;
  pen_.b = b;
}

void Painter::setPenThickness(uint8_t thickness) {
  pen_.thickness = std::max<uint8_t>(thickness, 1);
}

// Corners may come in either order; right and bottom are exclusive. True means that the request
// was valid, even if the box lies outside the picture or the opacity is 0.
bool Painter::drawBackgroundMapped(MappedNV12& view, int32_t left, int32_t top, int32_t right,
                                   int32_t bottom, float opacity, float radius, float padding) {
  if (!view.drawable()) return false;
  normalise(left, right);
  normalise(top, bottom);
  // Padding is added before the emptiness test, so a zero-width span at 10 with padding 4 becomes
  // 6..14 and is drawn.
  if (std::isfinite(padding) && padding > 0) {
    const auto p = static_cast<int32_t>(std::lround(std::min(padding, 4096.0f)));
    left -= p;
    top -= p;
    right += p;
    bottom += p;
  }
  if (right <= left || bottom <= top) return false;
  const auto c = rgbToYuv(pen_.r, pen_.g, pen_.b);
  const int alpha = alphaOf(opacity);
  int32_t r = 0;
  if (std::isfinite(radius) && radius > 0) {
    r = static_cast<int32_t>(std::lround(std::min(radius, 4096.0f)));
    // Limited to half the shorter side so that opposite corners cannot overlap: a 100x20 box asked
    // for radius 50 gets 10.
    r = std::min({r, (right - left) / 2, (bottom - top) / 2});
  }
  if (r == 0) {
    vision::raster::fillBox(view, Box{left, top, right, bottom}, c, alpha);
    return true;
  }
  // Rounded: the middle rows are a plain fill; the corner bands (widened to even rows so that
  // no chroma sample is blended twice) are coverage masks.
  const auto evenUp = [](int32_t v) { return v + (v & 1); };
  const auto evenDown = [](int32_t v) { return v - (v & 1); };
  // For top 3, bottom 54 and r 8, the bands are 3..12 and 46..54, with a plain fill of 12..46
  // between them.
  int32_t bandTop = evenUp(top + r);
  int32_t bandBottom = evenDown(bottom - r);
  // A box of height 10 with r = 5 gives 6 and 4, leaving no middle. The first band then covers the
  // whole box, and the two calls after it receive empty boxes and draw nothing.
  if (bandTop >= bandBottom) bandTop = bandBottom = bottom;  // all mask
  fillRoundedBand(view, left, top, right, bandTop, top, bottom, r, c, alpha);
  vision::raster::fillBox(view, Box{left, bandTop, right, bandBottom}, c, alpha);
  fillRoundedBand(view, left, bandBottom, right, bottom, top, bottom, r, c, alpha);
  return true;
}

bool Painter::drawRectangleMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                  int32_t thickness) {
  if (!view.drawable()) return false;
  normalise(x1, x2);
  normalise(y1, y2);
  const int32_t t = std::max(thickness, 1);
  if (x2 <= x1 || y2 <= y1) return false;
  const auto c = rgbToYuv(pen_.r, pen_.g, pen_.b);
  using vision::raster::fillBox;
  // The frame grows inwards, each stroke limited to half the box rounded up. With height 5 and
  // thickness 10, both strokes get 3 rows and share the middle one, which an opaque fill does not
  // show.
  const int32_t tb = std::min(t, (y2 - y1 + 1) / 2);
  const int32_t tl = std::min(t, (x2 - x1 + 1) / 2);
  fillBox(view, Box{x1, y1, x2, y1 + tb}, c, 256);
  fillBox(view, Box{x1, y2 - tb, x2, y2}, c, 256);
  // The sides run only between the top and bottom strokes; where those meet, the box is empty and
  // fillBox skips it.
  fillBox(view, Box{x1, y1 + tb, x1 + tl, y2 - tb}, c, 256);
  fillBox(view, Box{x2 - tl, y1 + tb, x2, y2 - tb}, c, 256);
  return true;
}

bool Painter::drawLineMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                             int32_t thickness, float opacity) {
  if (!view.drawable()) return false;
  // Adding 0.5 puts the ends on pixel centres, so a horizontal line of thickness 1 at y = 10
  // covers row 10 alone at full strength. Both end pixels are included, unlike the exclusive right
  // and bottom of the box methods.
  drawSegment(view, static_cast<float>(x1) + 0.5f, static_cast<float>(y1) + 0.5f,
              static_cast<float>(x2) + 0.5f, static_cast<float>(y2) + 0.5f,
              static_cast<float>(std::max(thickness, 1)), rgbToYuv(pen_.r, pen_.g, pen_.b),
              alphaOf(opacity));
  return true;
}

bool Painter::drawCrosshairMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                  int32_t thickness, float armFraction, float opacity) {
  if (!view.drawable()) return false;
  normalise(x1, x2);
  normalise(y1, y2);
  if (!std::isfinite(armFraction) || armFraction <= 0) return false;
  const float f = std::min(armFraction, 1.0f);
  const float cx = (static_cast<float>(x1) + static_cast<float>(x2)) / 2.0f;
  const float cy = (static_cast<float>(y1) + static_cast<float>(y2)) / 2.0f;
  // Arm lengths count from the centre: a box of 0..100 with a fraction of 0.5 gives arms of 25,
  // from 25 to 75. A fraction above 1 counts as 1, so the arms stay within the box.
  const float hx = (static_cast<float>(x2) - static_cast<float>(x1)) / 2.0f * f;
  const float hy = (static_cast<float>(y2) - static_cast<float>(y1)) / 2.0f * f;
  const int32_t t = std::max(thickness, 1);
  const auto c = rgbToYuv(pen_.r, pen_.g, pen_.b);
  const int alpha = alphaOf(opacity);
  // Axis-aligned arms as boxes, so the two strokes do not double-blend at the centre.
  const auto half = static_cast<float>(t) / 2.0f;
  auto box = [](float a, float b, float c2, float d) {
    return Box{static_cast<int32_t>(std::lround(a)), static_cast<int32_t>(std::lround(b)),
               static_cast<int32_t>(std::lround(c2)), static_cast<int32_t>(std::lround(d))};
  };
  // This stroke owns the centre and the vertical arms stop at its edges. With the centre at 50 and
  // t = 4 it takes rows 48..52, the arms 25..48 and 52..75 for hy = 25. Shared edges are rounded
  // from the same expression, so no gap opens.
  vision::raster::fillBox(view, box(cx - hx, cy - half, cx + hx, cy + half), c, alpha);
  vision::raster::fillBox(view, box(cx - half, cy - hy, cx + half, cy - half), c, alpha);
  vision::raster::fillBox(view, box(cx - half, cy + half, cx + half, cy + hy), c, alpha);
  return true;
}

bool Painter::drawCornerBoxMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                  int32_t thickness, float vfill, float hfill, int32_t radiusPx) {
  if (!view.drawable()) return false;
  normalise(x1, x2);
  normalise(y1, y2);
  if (x2 <= x1 || y2 <= y1) return false;
  const int32_t w = x2 - x1;
  const int32_t h = y2 - y1;
  const int32_t t = std::min({std::max(thickness, 1), (w + 1) / 2, (h + 1) / 2});
  auto frac = [](float f) { return std::isfinite(f) ? std::clamp(f, 0.0f, 0.5f) : 0.0f; };
  // Arms take a fraction of the side, at most half so that opposite arms meet at the middle, and
  // at least the stroke thickness. A width of 200 with hfill 0.25 gives 50; a fraction that is not
  // finite counts as 0.
  const int32_t armH = std::max(t, static_cast<int32_t>(std::lround(frac(hfill) * w)));
  const int32_t armV = std::max(t, static_cast<int32_t>(std::lround(frac(vfill) * h)));
  // A radius beyond the shorter arm would start that arm after its own end, so it stops there.
  const int32_t r = std::clamp(radiusPx, 0, std::min(armH, armV));
  const auto c = rgbToYuv(pen_.r, pen_.g, pen_.b);
  using vision::raster::fillBox;
  // Each corner: a horizontal arm, a vertical arm and, with a radius, a quarter ring joining them.
  fillBox(view, Box{x1 + r, y1, x1 + armH, y1 + t}, c, 256);
  // Without a radius the two arms overlap in the corner square, which is invisible because they
  // are opaque.
  fillBox(view, Box{x1, y1 + r, x1 + t, y1 + armV}, c, 256);
  fillBox(view, Box{x2 - armH, y1, x2 - r, y1 + t}, c, 256);
  fillBox(view, Box{x2 - t, y1 + r, x2, y1 + armV}, c, 256);
  fillBox(view, Box{x1 + r, y2 - t, x1 + armH, y2}, c, 256);
  fillBox(view, Box{x1, y2 - armV, x1 + t, y2 - r}, c, 256);
  fillBox(view, Box{x2 - armH, y2 - t, x2 - r, y2}, c, 256);
  fillBox(view, Box{x2 - t, y2 - armV, x2, y2 - r}, c, 256);
  if (r > 0) {
    // Each ring is centred r inside its corner on both axes, and its width t matches the arms, so
    // the stroke continues round the bend.
    drawQuarterRing(view, x1 + r, y1 + r, r, t, -1, -1, c, 256);
    drawQuarterRing(view, x2 - r, y1 + r, r, t, 1, -1, c, 256);
    drawQuarterRing(view, x1 + r, y2 - r, r, t, -1, 1, c, 256);
    drawQuarterRing(view, x2 - r, y2 - r, r, t, 1, 1, c, 256);
  }
  return true;
}

bool Painter::prepareTextLayout(const std::string& text, const TextStyle& style,
                                PreparedTextLayout* layout) {
  // The layout is reset before the text is checked, so a rejected text leaves it empty instead of
  // holding the previous result.
  if (layout == nullptr) return false;
  *layout = PreparedTextLayout{};
  // The text limit counts UTF-8 bytes, not characters.
  if (text.empty() || text.size() > kMaxTextBytes || style.size < 1 || style.size > kMaxTextSize) {
    return false;
  }
  const std::vector<char32_t> codepoints = decodeUtf8(text);
  struct Placed {
    // Points into the font cache; no copy of the bitmap is made until the mask is composed.
    const Glyph* glyph;
    int32_t x, y;  // top-left of the bitmap relative to the origin
  };
  std::vector<Placed> placed;
  const bool bold = (style.flags & 1) != 0;
  const bool ok =
      FontCache::instance().withSize(bold, style.size, [&](const auto& m, auto& glyphOf) {
        int32_t penX = 0;
        // The baseline starts one ascender below the origin, so the y passed when drawing marks
        // the top of the first line, not its baseline.
        int32_t baseline = m.ascender;
        const int32_t lineStep = m.lineHeight + std::max(style.lineSpacing, 0);
        for (char32_t cp : codepoints) {
          if (cp == U'\n') {
            penX = 0;
            baseline += lineStep;
            continue;
          }
          // Skipped so that CR LF counts as one line break.
          if (cp == U'\r') continue;
          const Glyph& g = glyphOf(cp);
          // `top` counts upwards while rows count downwards, hence the subtraction: baseline 15
          // and top 12 put the bitmap at row 3. Blank glyphs only move the pen.
          if (g.width > 0 && g.rows > 0) placed.push_back({&g, penX + g.left, baseline - g.top});
          penX += g.advance;
        }
        // Text made only of blanks still succeeds, with an empty mask and zero bounds.
        if (placed.empty()) return;
        int32_t l = placed[0].x, t = placed[0].y, r = l, b = t;
        for (const Placed& p : placed) {
          l = std::min(l, p.x);
          t = std::min(t, p.y);
          r = std::max(r, p.x + p.glyph->width);
          b = std::max(b, p.y + p.glyph->rows);
        }
        // The bounds enclose the visible pixels, not the advances, so `left` can be negative for a
        // glyph that reaches back past the pen.
        layout->left = l;
        layout->top = t;
        layout->right = r;
        layout->bottom = b;
        layout->maskWidth = r - l;
        layout->maskHeight = b - t;
        layout->mask.assign(static_cast<size_t>(layout->maskWidth) * layout->maskHeight, 0);
        for (const Placed& p : placed) {
          for (int32_t row = 0; row < p.glyph->rows; ++row) {
            uint8_t* dst = layout->mask.data() +
                           static_cast<size_t>(p.y - t + row) * layout->maskWidth + (p.x - l);
            const uint8_t* src = p.glyph->bitmap.data() + static_cast<size_t>(row) * p.glyph->width;
            for (int32_t col = 0; col < p.glyph->width; ++col) {
              // Taking the maximum where neighbouring glyphs overlap keeps the value within a byte
              // and leaves no uncovered gap where one bitmap's blank margin crosses another glyph.
              dst[col] = std::max(dst[col], src[col]);
            }
          }
        }
      });
  return ok;
}

bool Painter::drawPreparedTextMapped(MappedNV12& view, int32_t x, int32_t y,
                                     const PreparedTextLayout& layout) {
  if (!view.drawable()) return false;
  // blendMask indexes the mask by these dimensions, so a layout whose sizes disagree is refused.
  if (layout.mask.size() != static_cast<size_t>(layout.maskWidth) * layout.maskHeight) {
    return false;
  }
  if (layout.mask.empty()) return true;  // whitespace only
  // The colour is the pen's at this moment, so one layout can be drawn in several colours. Text is
  // blended at full alpha, with only the glyph coverage softening it.
  vision::raster::blendMask(view, x + layout.left, y + layout.top, layout.mask.data(),
                            layout.maskWidth, layout.maskHeight, rgbToYuv(pen_.r, pen_.g, pen_.b),
                            256);
  return true;
}

bool Painter::drawPreparedTextBatchMapped(MappedNV12& view,
                                          const std::vector<PreparedTextDraw>& items) {
  if (!view.drawable()) return false;
  bool all = true;
  // The draw call stands before `&& all`, so one failed item does not stop those after it.
  for (const auto& item : items)
    all = drawPreparedTextMapped(view, item.x, item.y, item.layout) && all;
  return all;
}

bool Painter::measureTextBBox(const std::string& text, int32_t x, int32_t y, int32_t textSize,
                              int32_t flags, int32_t lineSpacing, int32_t& left, int32_t& top,
                              int32_t& right, int32_t& bottom) {
  // Measuring runs the full layout, mask included. The four outputs are written only on success;
  // blank text gives an empty box at (x, y).
  PreparedTextLayout layout;
  if (!prepareTextLayout(text, TextStyle{textSize, flags, lineSpacing}, &layout)) return false;
  left = x + layout.left;
  top = y + layout.top;
  right = x + layout.right;
  bottom = y + layout.bottom;
  return true;
}

bool Painter::drawTextMapped(MappedNV12& view, int32_t x, int32_t y, const std::string& text,
                             const TextStyle& style) {
  // The mask is rebuilt on each call, though glyphs come from the cache; for text that repeats, a
  // kept layout saves that work.
  PreparedTextLayout layout;
  if (!prepareTextLayout(text, style, &layout)) return false;
  return drawPreparedTextMapped(view, x, y, layout);
}
