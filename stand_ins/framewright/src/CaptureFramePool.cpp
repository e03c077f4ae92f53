/*
 * Allocates descriptor-backed buffers for frame capture and, in the other direction, brings
 * captured frames into pictures. configure() builds a complete set of buffers before storing any,
 * and exportFrameAt() hands one out with the layout of the stored spec. Pool and exported handles
 * share ownership, so a buffer outlives clear() while a handle still refers to it.
 * writeCapturedFrameToPicture() checks an imported frame, maps it through a process-wide cache and
 * writes it as NV12.
 */
#include "vision/CaptureFramePool.hpp"

#include <fcntl.h>
#include <linux/dma-heap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "ColorConvert.hpp"
#include "NV12Surface.hpp"
#include "vision/VisionPicture.hpp"

namespace vision {

// Owns one descriptor, closed when the last shared_ptr goes, whether the pool or an exported
// handle holds it.
struct CaptureFramePool::Buffer {
  int fd = -1;
  uint64_t size = 0;
  ~Buffer() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// Closing the heap device leaves the new buffer alone, as that has a descriptor of its own.
// Returns -1 when the heap cannot be opened or refuses the size.
int allocateFromDmaHeap(uint64_t size) {
  int heap = open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
  if (heap < 0) return -1;
  dma_heap_allocation_data data{};
  data.len = size;
  data.fd_flags = O_RDWR | O_CLOEXEC;
  const int rc = ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &data);
  close(heap);
  return rc == 0 ? static_cast<int>(data.fd) : -1;
}

// Rounds up to whole 4096-byte pages: 4096 stays 4096, 4097 becomes 8192.
uint64_t pageRound(uint64_t v) {
  return (v + 4095) / 4096 * 4096;
}

// Read-only mappings of imported frame buffers, kept across frames: a capture driver cycles
// through the same few buffers, and mapping one afresh costs milliseconds of page faults per
// 1080p frame. An entry is identified by the file behind the descriptor (device, inode), not by
// the descriptor number, which the owner may close and the process reuse for another file.
class ImportMappingCache {
 public:
  // The size belongs to the key because a mapping covers just the bytes first asked for. The lock
  // is held across mmap, so two threads cannot both map the same new buffer.
  std::shared_ptr<const uint8_t> map(int fd, uint64_t size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->dev == st.st_dev && it->ino == st.st_ino && it->size == size) {
        // Copied before erase(), which shifts the later entries down over the hit.
        Entry hit = *it;
        entries_.erase(it);
        entries_.push_back(hit);  // most recently used last
        return hit.data;
      }
    }
    // MAP_SHARED lets a cached mapping show what the driver writes into the buffer later; a
    // private one gives no such promise.
    void* raw = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (raw == MAP_FAILED) return nullptr;
    // A mapping leaves the cache on eviction but stays until its last user lets go of it.
    std::shared_ptr<const uint8_t> data(static_cast<const uint8_t*>(raw), [size](const uint8_t* p) {
      munmap(const_cast<uint8_t*>(p), size);
    });
    // Hits move to the back, so the front entry is the least recently used.
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{st.st_dev, st.st_ino, size, data});
    return data;
  }

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    uint64_t size;
    std::shared_ptr<const uint8_t> data;
  };
  // Enough for two cameras' capture queues; the oldest mapping goes first.
  static constexpr size_t kMaxEntries = 16;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

ImportMappingCache& importMappings() {
  static ImportMappingCache* cache = new ImportMappingCache;  // outlives static teardown
  return *cache;
}

}  // namespace

CaptureFramePool::CaptureFramePool() = default;
CaptureFramePool::~CaptureFramePool() {
  clear();
}

bool CaptureFramePool::specValid(const CaptureFrameSpec& spec) {
  if (spec.totalSize == 0 || spec.width == 0 || spec.height == 0 || spec.format == 0) {
    return false;
  }
  if (spec.format == kFrameFormatNV12) return spec.nv12LayoutValid();
  return detail::planesInside(spec.totalSize, spec.planeCount, spec.planes);
}

// Clearing first means a failed call leaves the pool empty, not with its former buffers. An early
// return also closes the descriptors gathered so far, through the local vector.
bool CaptureFramePool::configure(const CaptureFrameSpec& spec, uint32_t count) {
  clear();
  if (count == 0 || !specValid(spec)) return false;
  const uint64_t size = pageRound(spec.totalSize);
  std::vector<std::shared_ptr<Buffer>> buffers;
  bool dma = true;
  for (uint32_t i = 0; i < count; ++i) {
    auto buffer = std::make_shared<Buffer>();
    buffer->size = size;
    // The first buffer decides the memory kind for all: a heap failure at i = 0 moves the whole
    // set to shared memory, one at i = 2 fails the call.
    buffer->fd = dma ? allocateFromDmaHeap(size) : -1;
    if (buffer->fd < 0) {
      if (dma && i > 0) return false;  // the heap ran dry half-way: do not mix memory kinds
      dma = false;
      buffer->fd = createSharedMemoryFd("vision-capture", size);
    }
    if (buffer->fd < 0) return false;
    buffers.push_back(std::move(buffer));
  }
  spec_ = spec;
  dmaHeap_ = dma;
  buffers_ = std::move(buffers);
  return true;
}

uint32_t CaptureFramePool::count() const {
  return static_cast<uint32_t>(buffers_.size());
}

// `handle` is assigned only once the result passes valid(), so the caller's object is unchanged on
// false.
bool CaptureFramePool::exportFrameAt(uint32_t index, FrameExportHandle& handle) const {
  if (index >= buffers_.size()) return false;
  const auto& buffer = buffers_[index];
  FrameExportHandle out;
  out.filled = true;
  out.fd = buffer->fd;
  out.size = buffer->size;
  out.width = spec_.width;
  out.height = spec_.height;
  out.format = spec_.format;
  out.planeCount = spec_.planeCount;
  for (int i = 0; i < 4; ++i) out.planes[i] = spec_.planes[i];
  out.keepAlive = buffer;
  if (!out.valid()) return false;
  handle = std::move(out);
  return true;
}

void CaptureFramePool::clear() {
  buffers_.clear();
  spec_ = CaptureFrameSpec{};
  dmaHeap_ = false;
}

void CaptureFramePool::abandon() {
  clear();
}

bool writeCapturedFrameToPicture(const CapturedFrameImport& frame, VisionPicture& picture) {
  FrameExportHandle h;
  h.filled = frame.filled;
  h.fd = frame.fd;
  h.size = frame.size;
  h.width = frame.width;
  h.height = frame.height;
  h.format = frame.format;
  h.planeCount = frame.planeCount;
  for (int i = 0; i < 4; ++i) h.planes[i] = frame.planes[i];
  if (!h.valid()) return false;
  if (h.width != picture.width() || h.height != picture.height()) return false;
  const bool packed = h.format == kFrameFormatYUYV || h.format == kFrameFormatUYVY;
  if (!packed && h.format != kFrameFormatNV12) return false;
  // Packed 4:2:2 takes two bytes per pixel, so a width of 1920 needs rows of 3840 bytes. Width and
  // height must be even because the loop below consumes pixels and rows in pairs.
  if (packed && (h.planes[0].rowBytes < 2ull * h.width || h.planes[0].rows < h.height ||
                 (h.width & 1u) || (h.height & 1u))) {
    return false;
  }
  // Held until the copy ends, so an eviction by another thread cannot unmap the frame midway.
  const std::shared_ptr<const uint8_t> mapping = importMappings().map(h.fd, h.size);
  if (!mapping) return false;
  const uint8_t* base = mapping.get();
  bool ok = true;
  if (h.format == kFrameFormatNV12) {
    ok = picture.writeNv12(base + h.planes[0].offset, h.planes[0].stride, base + h.planes[1].offset,
                           h.planes[1].stride);
  } else {
    const bool yuyv = h.format == kFrameFormatYUYV;
    const uint8_t* src = base + h.planes[0].offset;
    const uint64_t srcStride = h.planes[0].stride;
    uint8_t* luma = picture.lumaData();
    uint8_t* chroma = picture.chromaData();
    const uint64_t pitch = picture.pitch();
    // Two source rows share one chroma row: rows 6 and 7 fill luma rows 6 and 7 and chroma row 3.
    for (uint32_t row = 0; row < h.height; row += 2) {
      color::packed422PairToNv12(src + row * srcStride, src + (row + 1) * srcStride, h.width,
                                 yuyv ? 0 : 1, yuyv ? 1 : 0, yuyv ? 3 : 2, luma + row * pitch,
                                 luma + (row + 1) * pitch, chroma + (row / 2) * pitch);
    }
  }
  return ok;
}

}  // namespace vision
