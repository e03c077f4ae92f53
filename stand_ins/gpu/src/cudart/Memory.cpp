// Device and pinned memory (both host memory, 256-byte aligned and registered, so that freeing a
// pointer the layer did not hand out is an error), copies and fills.
//
// Copies take any pointers, including the imaging layer's "device" buffers. Asynchronous copies
// keep CUDA's rules for pageable host memory, which matter once work runs later (deferred mode):
// a pageable source is read when the copy is issued, and a copy into pageable memory returns only
// when it is done.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "common/LayerInternal.hpp"
#include "gpu_layer/TestModes.hpp"

namespace {

constexpr size_t kAlignment = 256;
constexpr size_t kPitchAlignment = 256;

struct Allocation {
  size_t size;
  bool pinned;
};

struct Allocations {
  std::mutex mutex;
  std::map<uintptr_t, Allocation> byStart;
  uint64_t device = 0;
  uint64_t pinned = 0;
};

Allocations& allocations() {
  static Allocations* a = new Allocations;
  return *a;
}

cudaError_t memoryFail(cudaError_t e) {
  return gpu_layer::detail::setLastError(e);
}

size_t physicalMemory() {
  static const size_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(size)
                                 : size_t{1} << 34;
  }();
  return bytes;
}

cudaError_t allocate(void** out, size_t size, bool pinned) {
  if (out == nullptr) return memoryFail(cudaErrorInvalidValue);
  if (size == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  void* p = nullptr;
  if (size > physicalMemory() || posix_memalign(&p, kAlignment, size) != 0 || p == nullptr)
    return memoryFail(cudaErrorMemoryAllocation);
  Allocations& a = allocations();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    a.byStart[reinterpret_cast<uintptr_t>(p)] = {size, pinned};
    ++(pinned ? a.pinned : a.device);
  }
  *out = p;
  return cudaSuccess;
}

cudaError_t release(void* p, bool pinned) {
  if (p == nullptr) return cudaSuccess;
  // cudaFree waits for the device; in deferred mode queued work may still use the memory.
  gpu_layer::detail::synchronizeAll();
  Allocations& a = allocations();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    const auto it = a.byStart.find(reinterpret_cast<uintptr_t>(p));
    if (it == a.byStart.end() || it->second.pinned != pinned)
      return memoryFail(cudaErrorInvalidValue);
    a.byStart.erase(it);
    --(pinned ? a.pinned : a.device);
  }
  std::free(p);
  return cudaSuccess;
}

bool validKind(cudaMemcpyKind kind) {
  return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}
bool hostSource(cudaMemcpyKind k) {
  return k == cudaMemcpyHostToDevice || k == cudaMemcpyHostToHost;
}
bool hostDestination(cudaMemcpyKind k) {
  return k == cudaMemcpyDeviceToHost || k == cudaMemcpyHostToHost;
}

// Rows of `width` bytes; pitches equal to the width make one block.
void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
              size_t height) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (dpitch == width && spitch == width) {
    std::memmove(d, s, width * height);
    return;
  }
  for (size_t r = 0; r < height; ++r) std::memmove(d + r * dpitch, s + r * spitch, width);
}

cudaError_t copy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                   size_t height, cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  if (!validKind(kind)) return memoryFail(cudaErrorInvalidMemcpyDirection);
  if (dpitch < width || spitch < width) return memoryFail(cudaErrorInvalidPitchValue);
  if (!gpu_layer::detail::validStream(stream)) return memoryFail(cudaErrorInvalidResourceHandle);
  if (width == 0 || height == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return memoryFail(cudaErrorInvalidValue);
  const bool later = async && gpu_layer::detail::runsLater(stream);
  if (later && hostSource(kind) && !gpu_layer::detail::isPinnedHost(src)) {
    auto snapshot = std::make_shared<std::vector<unsigned char>>(width * height);
    copyRows(snapshot->data(), width, src, spitch, width, height);
    return gpu_layer::detail::submit(
        stream, [=] { copyRows(dst, dpitch, snapshot->data(), width, width, height); });
  }
  if (later && hostDestination(kind) && !gpu_layer::detail::isPinnedHost(dst)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const cudaError_t e = gpu_layer::detail::submit(stream, [=] {
      copyRows(dst, dpitch, src, spitch, width, height);
      done->set_value();
    });
    if (e == cudaSuccess) finished.wait();
    return e;
  }
  return gpu_layer::detail::submit(async ? stream : nullptr,
                                   [=] { copyRows(dst, dpitch, src, spitch, width, height); });
}

cudaError_t fill(void* p, int value, size_t count, cudaStream_t stream) {
  if (!gpu_layer::detail::validStream(stream)) return memoryFail(cudaErrorInvalidResourceHandle);
  if (count == 0) return cudaSuccess;
  if (p == nullptr) return memoryFail(cudaErrorInvalidValue);
  return gpu_layer::detail::submit(
      stream, [=] { std::memset(p, static_cast<unsigned char>(value), count); });
}

cudaError_t result(cudaError_t e) {
  return e == cudaSuccess ? e : memoryFail(e);
}

}  // namespace

namespace gpu_layer {
namespace detail {

bool isPinnedHost(const void* p) {
  if (p == nullptr) return false;
  const auto key = reinterpret_cast<uintptr_t>(p);
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.byStart.upper_bound(key);
  if (it == a.byStart.begin()) return false;
  --it;
  return it->second.pinned && key < it->first + it->second.size;
}

}  // namespace detail

namespace testing {
uint64_t liveDeviceAllocations() {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.device;
}
uint64_t livePinnedAllocations() {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.pinned;
}
}  // namespace testing
}  // namespace gpu_layer

#define ENTER_OR_FAIL(name) \
  GPU_LAYER_ENTER(name);    \
  if (gpuLayerInjected != 0) return memoryFail(static_cast<cudaError_t>(gpuLayerInjected))

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  ENTER_OR_FAIL("cudaMalloc");
  return allocate(devPtr, size, false);
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  ENTER_OR_FAIL("cudaMallocPitch");
  if (devPtr == nullptr || pitch == nullptr) return memoryFail(cudaErrorInvalidValue);
  const size_t rowPitch = (width + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  if (height != 0 && rowPitch > SIZE_MAX / height) return memoryFail(cudaErrorMemoryAllocation);
  const cudaError_t e = allocate(devPtr, rowPitch * height, false);
  if (e == cudaSuccess) *pitch = rowPitch;
  return e;
}

cudaError_t cudaFree(void* devPtr) {
  ENTER_OR_FAIL("cudaFree");
  return release(devPtr, false);
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  ENTER_OR_FAIL("cudaMallocHost");
  return allocate(ptr, size, true);
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
  ENTER_OR_FAIL("cudaHostAlloc");
  constexpr unsigned kKnown =
      cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  if ((flags & ~kKnown) != 0) return memoryFail(cudaErrorInvalidValue);
  return allocate(ptr, size, true);
}

cudaError_t cudaFreeHost(void* ptr) {
  ENTER_OR_FAIL("cudaFreeHost");
  return release(ptr, true);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  ENTER_OR_FAIL("cudaMemcpy");
  return result(copy2D(dst, count, src, count, count, 1, kind, nullptr, false));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  ENTER_OR_FAIL("cudaMemcpyAsync");
  return result(copy2D(dst, count, src, count, count, 1, kind, stream, true));
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
  ENTER_OR_FAIL("cudaMemcpy2D");
  return result(copy2D(dst, dpitch, src, spitch, width, height, kind, nullptr, false));
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream) {
  ENTER_OR_FAIL("cudaMemcpy2DAsync");
  return result(copy2D(dst, dpitch, src, spitch, width, height, kind, stream, true));
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  ENTER_OR_FAIL("cudaMemset");
  return result(fill(devPtr, value, count, nullptr));
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  ENTER_OR_FAIL("cudaMemsetAsync");
  return result(fill(devPtr, value, count, stream));
}
