#include "NV12Surface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vision {

namespace {
constexpr uint64_t kPageSize = 4096;
constexpr uint32_t kPitchAlign = 64;

uint64_t roundUp(uint64_t v, uint64_t a) {
  return (v + a - 1) / a * a;
}
}  // namespace

int createSharedMemoryFd(const char* name, uint64_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  // The size is part of what an exported handle promises; nobody may shrink it afterwards.
  (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  return fd;
}

NV12Surface::~NV12Surface() {
  if (base != nullptr) munmap(base, size);
  if (fd >= 0) close(fd);
}

namespace {

// Surfaces of released pictures wait here to be reused by the next picture of the same size.
// First touches of fresh shared memory cost far more than reusing warm pages, and producers
// that make one picture per frame (host copies, clones) would pay it on every frame.
class SurfaceRecycler {
 public:
  static SurfaceRecycler& instance() {
    static SurfaceRecycler* recycler = new SurfaceRecycler;  // outlives every picture
    return *recycler;
  }

  NV12Surface* take(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->width == width && (*it)->height == height) {
        NV12Surface* s = *it;
        free_.erase(it);
        bytes_ -= s->size;
        return s;
      }
    }
    return nullptr;
  }

  void give(NV12Surface* s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kMaxCount && bytes_ + s->size <= kMaxBytes) {
        free_.push_back(s);
        bytes_ += s->size;
        return;
      }
    }
    delete s;
  }

 private:
  static constexpr size_t kMaxCount = 24;
  static constexpr uint64_t kMaxBytes = 128ull << 20;
  std::mutex mutex_;
  std::vector<NV12Surface*> free_;
  uint64_t bytes_ = 0;
};

}  // namespace

std::shared_ptr<NV12Surface> NV12Surface::allocate(uint32_t width, uint32_t height, bool prefault) {
  if (width == 0 || height == 0 || (width & 1u) || (height & 1u)) return nullptr;
  if (width > 65536 || height > 65536) return nullptr;
  auto recycle = [](NV12Surface* s) { SurfaceRecycler::instance().give(s); };
  if (NV12Surface* reused = SurfaceRecycler::instance().take(width, height)) {
    return std::shared_ptr<NV12Surface>(reused, recycle);
  }
  std::unique_ptr<NV12Surface> s(new NV12Surface);
  s->width = width;
  s->height = height;
  s->stride = static_cast<uint32_t>(roundUp(width, kPitchAlign));
  s->uvOffset = static_cast<uint64_t>(s->stride) * height;
  s->size = roundUp(s->uvOffset + s->uvOffset / 2, kPageSize);
  s->fd = createSharedMemoryFd("vision-nv12", s->size);
  if (s->fd < 0) return nullptr;
  void* p = mmap(nullptr, s->size, PROT_READ | PROT_WRITE,
                 MAP_SHARED | (prefault ? MAP_POPULATE : 0), s->fd, 0);
  if (p == MAP_FAILED) return nullptr;
  s->base = static_cast<uint8_t*>(p);
  return std::shared_ptr<NV12Surface>(s.release(), recycle);
}

}  // namespace vision
