// Shared-memory NV12 surface: one memfd holding the luma plane then the interleaved chroma
// plane, both with the same 64-byte aligned pitch.
#pragma once

#include <cstdint>
#include <memory>

namespace vision {

struct NV12Surface {
  int fd = -1;
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint64_t uvOffset = 0;

  NV12Surface() = default;
  NV12Surface(const NV12Surface&) = delete;
  NV12Surface& operator=(const NV12Surface&) = delete;
  ~NV12Surface();

  uint8_t* luma() const { return base; }
  uint8_t* chroma() const { return base + uvOffset; }

  // Empty when the size is zero or odd, or the memory cannot be had. `prefault` touches every
  // page now so that the first frame written into it does not pay for page faults.
  static std::shared_ptr<NV12Surface> allocate(uint32_t width, uint32_t height, bool prefault);
};

// Anonymous shared memory of `size` bytes as a descriptor (close-on-exec); -1 on failure.
int createSharedMemoryFd(const char* name, uint64_t size);

}  // namespace vision
