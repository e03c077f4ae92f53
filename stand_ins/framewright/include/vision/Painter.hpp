// Drawing on NV12 pictures: render targets, the render backend that maps them, and the Painter
// (boxes, lines, translucent areas, text). Colours are given in RGB and converted to full-range
// BT.601 YUV.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vision/VisionPicture.hpp"

// Host view of a mapped NV12 picture: luma rows and interleaved chroma rows with their pitches.
struct MappedNV12 {
  uint8_t* y = nullptr;
  uint8_t* uv = nullptr;
  int32_t yPitch = 0;
  int32_t uvPitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  void* stream = nullptr;  // GPU stream of the mapping; always null on the CPU backend

  bool drawable() const {
    return y != nullptr && uv != nullptr && yPitch > 0 && uvPitch > 0 && width > 0 && height > 0;
  }
};

// Text style: size is the pixel height of a line; flags bit 0 selects the bold face;
// lineSpacing adds pixels between the lines of a multi-line text.
struct TextStyle {
  int32_t size = 16;
  int32_t flags = 0;
  int32_t lineSpacing = 0;
};

namespace vision {

// A picture prepared for drawing. Deleted through its virtual destructor.
class RenderTarget {
 public:
  explicit RenderTarget(std::shared_ptr<VisionPicture> picture) : picture_(std::move(picture)) {}
  virtual ~RenderTarget();
  const std::shared_ptr<VisionPicture>& picture() const { return picture_; }

 private:
  std::shared_ptr<VisionPicture> picture_;
};

}  // namespace vision

class IRenderBackend {
 public:
  // Holds one mapping of a render target; destroying (or resetting) it releases the mapping.
  class Guard {
   public:
    Guard() = default;
    Guard(MappedNV12 view, std::function<void()> release)
        : mapped(view), release_(std::move(release)) {}
    Guard(Guard&& other) noexcept { *this = std::move(other); }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }

    void reset();
    bool valid() const { return mapped.drawable(); }
    MappedNV12& view() { return mapped; }

    MappedNV12 mapped;

   private:
    std::function<void()> release_;
  };

  virtual ~IRenderBackend();
  // Maps a render target for drawing; an invalid guard when it cannot be mapped.
  virtual Guard map(vision::RenderTarget& target) = 0;
  virtual const char* name() const = 0;
  // Releases a mapping made by this backend.
  void unmap(Guard& guard) { guard.reset(); }
};

namespace vision {
// The CPU backend. Never empty here; callers still handle an empty result.
std::unique_ptr<IRenderBackend> createDefaultRenderBackend();
}  // namespace vision

class Painter {
 public:
  struct Pen {
    uint8_t r = 255;
    uint8_t g = 255;
    uint8_t b = 255;
    uint8_t thickness = 1;
  };

  // A laid-out text: a coverage mask placed relative to the drawing origin (the top-left of the
  // first line), ending with the bounding box of the inked pixels relative to that origin.
  struct PreparedTextLayout {
    std::vector<uint8_t> mask;  // maskWidth x maskHeight coverage, 0..255
    int32_t maskWidth = 0;
    int32_t maskHeight = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
  };

  struct PreparedTextDraw {
    int32_t x = 0;
    int32_t y = 0;
    PreparedTextLayout layout;
  };

  explicit Painter(IRenderBackend& backend);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  void setPenRGB(uint8_t r, uint8_t g, uint8_t b);
  void setPenThickness(uint8_t thickness);
  Pen getPen() const { return pen_; }
  void setPen(const Pen& pen) { pen_ = pen; }

  // Fills (left, top)-(right, bottom) (exclusive) with the pen colour at `opacity` (0..1), with
  // corners rounded by `radius` pixels and the box grown by `padding` pixels on every side
  // (values of 0 or less: none).
  bool drawBackgroundMapped(MappedNV12& view, int32_t left, int32_t top, int32_t right,
                            int32_t bottom, float opacity, float radius, float padding);
  // Outline of the box with the given line thickness, opaque, in the pen colour.
  bool drawRectangleMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           int32_t thickness);
  // A cross in the box: arms reach `armFraction` of the half-size from the centre, drawn at
  // `opacity`.
  bool drawCrosshairMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           int32_t thickness, float armFraction, float opacity);
  bool drawLineMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                      int32_t thickness, float opacity = 1.0f);
  // Corner brackets: vertical arms of vfill x height, horizontal arms of hfill x width (fractions,
  // clamped to 0..0.5), corners rounded by radiusPx.
  bool drawCornerBoxMapped(MappedNV12& view, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           int32_t thickness, float vfill, float hfill, int32_t radiusPx);

  // Text may hold '\n'. False for an empty text, a size below 1 or when no font is available.
  bool prepareTextLayout(const std::string& text, const TextStyle& style,
                         PreparedTextLayout* layout);
  bool drawPreparedTextMapped(MappedNV12& view, int32_t x, int32_t y,
                              const PreparedTextLayout& layout);
  bool drawPreparedTextBatchMapped(MappedNV12& view, const std::vector<PreparedTextDraw>& items);
  // Bounding box of the text drawn at (x, y), measured as prepareTextLayout does.
  bool measureTextBBox(const std::string& text, int32_t x, int32_t y, int32_t textSize,
                       int32_t flags, int32_t lineSpacing, int32_t& left, int32_t& top,
                       int32_t& right, int32_t& bottom);
  bool drawTextMapped(MappedNV12& view, int32_t x, int32_t y, const std::string& text,
                      const TextStyle& style);

  IRenderBackend& backend() { return backend_; }

 private:
  IRenderBackend& backend_;
  Pen pen_;
};
