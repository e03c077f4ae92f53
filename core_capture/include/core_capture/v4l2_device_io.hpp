#pragma once
// The one door between the capture code and a V4L2 device node: open, close, ioctl, poll, mmap
// and munmap. Production uses the system calls; tests install a scripted device, so the same
// capture and node code runs on machines whose kernel has no V4L2 at all.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace core_capture {

class V4l2DeviceIo {
 public:
  virtual ~V4l2DeviceIo();
  // Each call follows its system call's contract: -1 (MAP_FAILED for mmap) with errno set.
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeoutMs) = 0;
  virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
};

// The real system calls.
std::shared_ptr<V4l2DeviceIo> systemDeviceIo();

// What capture objects created without an explicit device access use: the system calls unless
// a process-wide replacement was installed (an empty pointer restores the system calls).
std::shared_ptr<V4l2DeviceIo> defaultDeviceIo();
void setDefaultDeviceIo(std::shared_ptr<V4l2DeviceIo> io);

}  // namespace core_capture
