/*
 * Forwards device calls to the operating system through an interface whose implementation can be
 * swapped at run time. defaultDeviceIo returns the object last given to setDefaultDeviceIo, or the
 * shared system one when none is installed. One mutex guards the installed pointer.
 */
#include "core_capture/v4l2_device_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace core_capture {

V4l2DeviceIo::~V4l2DeviceIo() = default;

namespace {

class SystemDeviceIo final : public V4l2DeviceIo {
 public:
  // O_CLOEXEC is added to the caller's flags, so the descriptor does not leak into a program
  // started by exec.
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override {
    return ::poll(fds, count, timeoutMs);
  }
  void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
  }
  int munmap(void* address, size_t length) override { return ::munmap(address, length); }
};

std::mutex& ioMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<V4l2DeviceIo>& installedIo() {
  static std::shared_ptr<V4l2DeviceIo> io;
  return io;
}

}  // namespace

std::shared_ptr<V4l2DeviceIo> systemDeviceIo() {
  static const std::shared_ptr<V4l2DeviceIo> io = std::make_shared<SystemDeviceIo>();
  return io;
}

std::shared_ptr<V4l2DeviceIo> defaultDeviceIo() {
  std::lock_guard<std::mutex> lock(ioMutex());
  // The returned shared_ptr is a copy, so a later install does not destroy an object still in use.
  return installedIo() ? installedIo() : systemDeviceIo();
}

void setDefaultDeviceIo(std::shared_ptr<V4l2DeviceIo> io) {
  std::lock_guard<std::mutex> lock(ioMutex());
  // Installing null brings systemDeviceIo back.
  installedIo() = std::move(io);
}

}  // namespace core_capture
