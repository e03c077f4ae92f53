/*
 * Backs the image and buffer types with aligned host memory that std::free can return. The image
 * keeps its block only for the same size, the buffer for any size up to what it holds; otherwise
 * the old block is freed before the new request, so a failed ensure leaves the object empty.
 */
#include "simplestabalgo/StabDevice.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace simple_stab_internal {

namespace {

constexpr size_t kRowAlignment = 64;

// One-shot: the exchange in allocate reads and clears it in one step, so a single request gets
// null.
std::atomic<bool> failNext{false};

void* allocate(size_t bytes, size_t alignment) {
  if (failNext.exchange(false)) return nullptr;
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

}  // namespace

void failNextAllocation() {
  failNext.store(true);
}

bool DeviceImageU8::ensure(int w, int h) {
  w = w < 1 ? 1 : w;
  h = h < 1 ? 1 : h;
  if (data != nullptr && width == w && height == h) return true;
  release();
  // Rows are padded to whole 64-byte steps: a width of 100 gives a pitch of 128.
  const size_t rowPitch =
      (static_cast<size_t>(w) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  void* p = allocate(rowPitch * static_cast<size_t>(h), kRowAlignment);
  if (p == nullptr) return false;
  data = static_cast<uint8_t*>(p);
  pitch = rowPitch;
  width = w;
  height = h;
  return true;
}

void DeviceImageU8::release() {
  std::free(data);
  data = nullptr;
  pitch = 0;
  width = 0;
  height = 0;
}

void DeviceImageU8::swap(DeviceImageU8& other) noexcept {
  std::swap(data, other.data);
  std::swap(pitch, other.pitch);
  std::swap(width, other.width);
  std::swap(height, other.height);
}

bool DeviceBuffer::ensure(size_t n) {
  n = n == 0 ? 1 : n;
  if (data != nullptr && bytes >= n) return true;
  release();
  void* p = allocate(n, alignof(std::max_align_t));
  if (p == nullptr) return false;
  data = p;
  bytes = n;
  return true;
}

void DeviceBuffer::release() {
  std::free(data);
  data = nullptr;
  bytes = 0;
}

}  // namespace simple_stab_internal
