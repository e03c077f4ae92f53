// Plain records shared by the imaging library and its callers: plane layouts, the exported-frame
// handle, the capture buffer description and rectangles. The validity rules here are compiled
// into every caller, so they must stay exactly as they are.
#pragma once

#include <cstdint>
#include <memory>

namespace vision {

// One plane of a frame inside a buffer.
struct FramePlaneLayout {
  uint64_t offset = 0;    // byte offset of the first row
  uint32_t stride = 0;    // bytes from one row start to the next
  uint32_t rowBytes = 0;  // bytes of pixel data per row
  uint32_t rows = 0;

  // True when the plane lies completely inside a buffer of bufferSize bytes; then `end` receives
  // the first offset after the last row. The tests are ordered so that nothing can overflow, and
  // `end` is left alone on false.
  bool endOffset(uint64_t bufferSize, uint64_t& end) const noexcept {
    if (stride == 0 || rowBytes == 0 || rows == 0 || stride < rowBytes) return false;
    if (offset > bufferSize) return false;
    const uint64_t span = static_cast<uint64_t>(stride) * static_cast<uint64_t>(rows - 1u);
    if (span > bufferSize - offset) return false;
    if (static_cast<uint64_t>(rowBytes) > bufferSize - offset - span) return false;
    end = offset + span + rowBytes;
    return true;
  }
};

enum FramePixelFormat : uint8_t {
  kFrameFormatNone = 0,
  kFrameFormatNV12 = 1,
  kFrameFormatYUYV = 2,
  kFrameFormatUYVY = 3,
};

namespace detail {
// NV12 rule shared by the export handle and the capture spec: two planes, even size, luma of
// `height` rows and chroma of `height / 2` rows, both inside the buffer, chroma after luma.
inline bool nv12PlanesValid(uint64_t bufferSize, uint32_t width, uint32_t height,
                            uint8_t planeCount, const FramePlaneLayout* planes) noexcept {
  if (planeCount != 2) return false;
  if ((width & 1u) != 0 || (height & 1u) != 0) return false;
  const FramePlaneLayout& luma = planes[0];
  const FramePlaneLayout& chroma = planes[1];
  if (luma.rowBytes < width || luma.rows != height) return false;
  if (chroma.rowBytes < width || chroma.rows != height / 2u) return false;
  uint64_t lumaEnd = 0;
  uint64_t chromaEnd = 0;
  if (!luma.endOffset(bufferSize, lumaEnd)) return false;
  if (!chroma.endOffset(bufferSize, chromaEnd)) return false;
  return chroma.offset >= lumaEnd;
}

inline bool planesInside(uint64_t bufferSize, uint8_t planeCount,
                         const FramePlaneLayout* planes) noexcept {
  if (planeCount < 1 || planeCount > 4) return false;
  for (uint8_t i = 0; i < planeCount; ++i) {
    uint64_t end = 0;
    if (!planes[i].endOffset(bufferSize, end)) return false;
  }
  return true;
}
}  // namespace detail

// Description of a picture's memory exported as a file descriptor for zero-copy use. The
// descriptor belongs to the picture; `keepAlive` holds the exporter's memory while the handle (or
// a buffer made from it) lives.
struct FrameExportHandle {
  bool filled = false;
  int32_t fd = -1;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t format = kFrameFormatNone;
  uint8_t planeCount = 0;
  FramePlaneLayout planes[4] = {};
  std::shared_ptr<const void> keepAlive;

  bool valid() const noexcept {
    if (!filled || fd < 0) return false;
    if (size == 0 || width == 0 || height == 0 || format == kFrameFormatNone) return false;
    if (format == kFrameFormatNV12) {
      return detail::nv12PlanesValid(size, width, height, planeCount, planes);
    }
    return detail::planesInside(size, planeCount, planes);
  }
};

// Layout of one capture buffer, built from the negotiated V4L2 format.
struct CaptureFrameSpec {
  uint64_t totalSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t format = kFrameFormatNone;  // 0 none, 1 NV12, 2 YUYV, 3 UYVY
  uint8_t planeCount = 0;
  FramePlaneLayout planes[4] = {};

  bool nv12LayoutValid() const noexcept {
    if (totalSize == 0 || width == 0 || height == 0) return false;
    if (format != kFrameFormatNV12) return false;
    return detail::nv12PlanesValid(totalSize, width, height, planeCount, planes);
  }
};

// A captured buffer handed to the library for copying into a picture: the same description as
// the exported handle, field for field.
struct CapturedFrameImport {
  bool filled = false;
  int32_t fd = -1;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t format = kFrameFormatNone;
  uint8_t planeCount = 0;
  FramePlaneLayout planes[4] = {};
  std::shared_ptr<const void> keepAlive;

  CapturedFrameImport() = default;
  explicit CapturedFrameImport(const FrameExportHandle& h)
      : filled(h.filled),
        fd(h.fd),
        size(h.size),
        width(h.width),
        height(h.height),
        format(h.format),
        planeCount(h.planeCount),
        keepAlive(h.keepAlive) {
    for (int i = 0; i < 4; ++i) planes[i] = h.planes[i];
  }
};

// Host mapping of an exported frame: data pointer and size, then the mapping's owner (the memory
// stays mapped while any copy of this record lives).
struct StreamingFrameMemory {
  void* data = nullptr;
  uint64_t size = 0;
  std::shared_ptr<void> mapping;
};

// Rectangle in pixels; may extend past the picture.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Maps a file descriptor exported by the library (or any mappable descriptor) for host access.
bool prepareStreamingFrameMemory(const FrameExportHandle& handle, StreamingFrameMemory& out);

}  // namespace vision
