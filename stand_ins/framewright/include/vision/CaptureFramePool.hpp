// Capture buffers for V4L2 DMABUF import: a fixed set of buffers laid out as the negotiated
// format says, each exportable as a descriptor (always the same buffer for one index).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/FrameRecords.hpp"

namespace vision {

class VisionPicture;

class CaptureFramePool {
 public:
  CaptureFramePool();
  ~CaptureFramePool();
  CaptureFramePool(const CaptureFramePool&) = delete;
  CaptureFramePool& operator=(const CaptureFramePool&) = delete;

  // Allocates `count` buffers of spec.totalSize bytes. Buffers come from the system DMA heap
  // when it can be opened, else from shared memory. False (pool empty) for an invalid spec or a
  // count of 0.
  bool configure(const CaptureFrameSpec& spec, uint32_t count);
  uint32_t count() const;
  const CaptureFrameSpec& spec() const { return spec_; }
  // True when the buffers are genuine DMA-heap buffers that a V4L2 driver can import.
  bool usesDmaHeap() const { return dmaHeap_; }

  bool exportFrameAt(uint32_t index, FrameExportHandle& handle) const;

  // Releases the buffers. Buffers still referenced by an exported handle's keep-alive stay
  // valid until that keep-alive is released.
  void clear();
  // The same, for the fast shutdown path.
  void abandon();

  // Frame spec validity: NV12 by its layout rule, other formats by the plane-end rule.
  static bool specValid(const CaptureFrameSpec& spec);

 private:
  struct Buffer;
  CaptureFrameSpec spec_;
  bool dmaHeap_ = false;
  std::vector<std::shared_ptr<Buffer>> buffers_;
};

// Copies a captured buffer into `picture` (same width and height), converting YUYV and UYVY to
// NV12. False for an unusable description, a size mismatch or a mapping failure.
bool writeCapturedFrameToPicture(const CapturedFrameImport& frame, VisionPicture& picture);

}  // namespace vision
