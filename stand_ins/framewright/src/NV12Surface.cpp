#include "NV12Surface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vision {

namespace {
constexpr uint64_t kPageSize = 4096;
constexpr uint32_t kPitchAlign = 64;

uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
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

std::shared_ptr<NV12Surface> NV12Surface::allocate(uint32_t width, uint32_t height,
                                                   bool prefault) {
  if (width == 0 || height == 0 || (width & 1u) || (height & 1u)) return nullptr;
  if (width > 65536 || height > 65536) return nullptr;
  auto s = std::make_shared<NV12Surface>();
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
  return s;
}

}  // namespace vision
