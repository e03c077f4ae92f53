#pragma once
// A scripted V4L2 driver behind the capture's device access interface: formats, frame sizes and
// intervals, vendor controls, DMABUF and memory-mapped buffer queues, frame production at a rate,
// stalls, hard errors and a device node that disappears and comes back.

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core_capture/v4l2_device_io.hpp"

namespace fake_v4l2 {

struct FrameSize {
  uint32_t fourcc = V4L2_PIX_FMT_YUYV;
  bool stepwise = false;
  uint32_t width = 0, height = 0;                                     // discrete
  uint32_t minWidth = 0, maxWidth = 0, minHeight = 0, maxHeight = 0;  // stepwise
};

struct Interval {
  uint32_t numerator = 1, denominator = 30;
  bool stepwise = false;
};

struct Control {
  uint32_t id = 0;
  std::string name;
  uint32_t type = V4L2_CTRL_TYPE_INTEGER;
  int64_t minimum = 0, maximum = 100;
  uint64_t step = 1;
  int64_t value = 0;
  bool disabled = false;
  bool legacyOnly = false;  // answers VIDIOC_QUERYCTRL only
  int readErrno = 0;
  int writeErrno = 0;
};

struct DeviceSpec {
  uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<uint32_t> formats = {V4L2_PIX_FMT_YUYV};
  std::vector<FrameSize> sizes;
  std::vector<Interval> intervals;
  // The driver's answer to S_FMT: adjust the requested values (default: accept them).
  std::function<void(uint32_t& width, uint32_t& height, uint32_t& fourcc)> adjustFormat;
  // Size produced by a sensor mode (sensor-mode control written before S_FMT).
  std::function<bool(int64_t mode, uint32_t& width, uint32_t& height)> sensorModeSize;
  uint32_t forceYcbcr = 0;  // 0: the requested encoding is kept
  int openErrno = 0;        // a node that exists but refuses to open (EBUSY, EACCES)
  bool gfmtFails = false;
  int sparmErrno = 0;
  uint32_t sparmNumerator = 0, sparmDenominator = 0;  // 0: the request is echoed
  std::vector<Control> controls;
  bool dmabuf = true;
  bool mmap = true;
  bool expbuf = true;
  uint32_t grantBuffers = 0;    // 0: what was asked for
  uint32_t querybufLength = 0;  // 0: the image size
  int qbufErrno = 0;
  int streamonErrno = 0;
  double fps = 30.0;        // frame production rate; 0 = a frame whenever a buffer is queued
  bool stampFrames = true;  // write the frame sequence number into each buffer
  // How long before its dequeue a frame's time stamp (monotonic clock) says it was taken; -1:
  // the driver stamps no monotonic time.
  int64_t exposureLeadUs = 0;
};

class FakeV4l2 : public core_capture::V4l2DeviceIo {
 public:
  FakeV4l2();
  ~FakeV4l2() override;

  void addDevice(const std::string& path, DeviceSpec spec);
  // The node disappears: open fails with ENOENT, open descriptors report POLLERR and ENODEV.
  void removeDevice(const std::string& path);
  // Same path, same spec again (after removeDevice).
  void restoreDevice(const std::string& path);
  void setStalled(const std::string& path, bool stalled);
  void setFps(const std::string& path, double fps);
  void setControlValue(const std::string& path, uint32_t id, int64_t value);
  int64_t controlValue(const std::string& path, uint32_t id);
  // The next `count` dequeues throw (a driver layer bug seen by the capture thread).
  void throwOnDequeue(const std::string& path, int count);
  // The next `count` polls report POLLERR.
  void failPolls(const std::string& path, int count);

  uint64_t opens(const std::string& path);
  uint64_t streamOns(const std::string& path);
  uint64_t framesDelivered(const std::string& path);
  uint64_t requests();  // ioctl calls on any device
  int openDescriptors();

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override;
  void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* address, size_t length) override;

 private:
  struct Device;
  struct Handle;
  int ioctlLocked_(Handle& h, Device& d, unsigned long request, void* arg);
  bool produceLocked_(Handle& h, Device& d);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::map<int, std::shared_ptr<Handle>> handles_;
  int nextFd_ = 5000;
  std::atomic<uint64_t> requests_{0};
};

// Installs a fake as the process-wide device access for the lifetime of the guard.
class ScopedFakeIo {
 public:
  explicit ScopedFakeIo(std::shared_ptr<FakeV4l2> fake) { core_capture::setDefaultDeviceIo(fake); }
  ~ScopedFakeIo() { core_capture::setDefaultDeviceIo(nullptr); }
};

// Controls of the vendor capture driver with their usual ids and names.
Control sensorModeControl(int64_t maximum = 1);
Control frameRateControl(int64_t minimum = 1000000, int64_t maximum = 120000000);
Control fpgaFormatControl(int64_t code);

}  // namespace fake_v4l2
