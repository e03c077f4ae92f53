// Fixed-capacity pools of pictures of one size. Every acquire hands out a new picture object over
// a pooled surface; when its last holder lets go the surface goes back to the pool (or is freed
// when the pool was abandoned or destroyed), from whatever thread that happens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vision/VisionPicture.hpp"

namespace vision {

struct VisionPicturePoolConfig {
  uint32_t capacity = 0;       // surfaces allocated by configure
  uint32_t maximum = 0;        // accepted; the pool never grows past `capacity`
  uint32_t step = 0;           // accepted; see `maximum`
  uint32_t idleTrimMs = 0;     // accepted, unused: surfaces are never trimmed
  uint32_t holdWarningMs = 0;  // accepted, unused: `stats` reports the oldest hold instead
  std::string name;
};

struct VisionPicturePoolStats {
  uint32_t capacity = 0;
  uint32_t free = 0;
  uint32_t inUse = 0;
  uint64_t oldestHoldMs = 0;  // age of the longest-held picture, 0 when none is held
};

class VisionPicturePool {
 public:
  VisionPicturePool();
  ~VisionPicturePool();
  VisionPicturePool(const VisionPicturePool&) = delete;
  VisionPicturePool& operator=(const VisionPicturePool&) = delete;

  // Allocates `config.capacity` surfaces of width x height (even, non-zero). Reconfiguring
  // abandons the previous surfaces. False leaves the pool empty.
  bool configure(uint32_t width, uint32_t height, const VisionPicturePoolConfig& config);

  // A writable picture, or empty when every surface is held (or the pool is not configured).
  std::shared_ptr<VisionPicture> acquireWritable();
  // A writable copy of `source` (same size as the pool), empty on failure.
  std::shared_ptr<VisionPicture> clone(const VisionPicture& source);

  uint32_t width() const;
  uint32_t height() const;
  uint32_t capacity() const;
  std::string name() const;
  VisionPicturePoolStats stats() const;

  // Detaches every surface and returns at once, even while pictures are held: those are freed
  // when released instead of coming back.
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vision
