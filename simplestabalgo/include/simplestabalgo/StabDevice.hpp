// The stabiliser's image and buffer memory. On this host port "device" memory is ordinary host
// memory, but the sizing rules are kept: an image always has exactly the size last asked for, a
// buffer only grows. Both report a failed allocation instead of throwing, so the caller can turn
// it into its own early exit; failNextAllocation lets tests reach those exits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simple_stab_internal {

// The next allocation made by ensure (of either type, in this module) fails once.
void failNextAllocation();

// An 8-bit single-channel image with rows aligned to 64 bytes; all fields zero when empty.
struct DeviceImageU8 {
  uint8_t* data = nullptr;
  size_t pitch = 0;
  int32_t width = 0;
  int32_t height = 0;

  DeviceImageU8() = default;
  DeviceImageU8(const DeviceImageU8&) = delete;
  DeviceImageU8& operator=(const DeviceImageU8&) = delete;
  DeviceImageU8(DeviceImageU8&& other) noexcept { swap(other); }
  DeviceImageU8& operator=(DeviceImageU8&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~DeviceImageU8() { release(); }

  // Exactly width x height (each at least 1): kept when it already has that size, otherwise
  // freed and allocated again (contents are not preserved). False, and empty, on failure.
  bool ensure(int width, int height);
  void release();
  bool empty() const { return data == nullptr; }
  // Exchanges the descriptors; no pixels move.
  void swap(DeviceImageU8& other) noexcept;
};

// A linear allocation of at least `bytes` bytes; both fields zero when empty.
struct DeviceBuffer {
  void* data = nullptr;
  size_t bytes = 0;

  DeviceBuffer() = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { release(); }

  // At least `bytes` (at least 1): kept when already that big (it never shrinks), otherwise freed
  // and allocated with exactly that size. False, and empty, on failure.
  bool ensure(size_t bytes);
  void release();
  bool empty() const { return data == nullptr; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

}  // namespace simple_stab_internal
