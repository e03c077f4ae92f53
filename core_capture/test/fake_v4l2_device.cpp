/*
 * Simulates V4L2 capture devices in memory behind open, ioctl, poll, mmap and close, so that
 * capture code can run without a camera. A Device holds what outlives a descriptor, such as
 * format, controls and injected faults, while each successful open creates a Handle with its own
 * buffers. A buffer index travels from QBUF into the queued list, is filled inside poll when its
 * frame is due, and leaves through DQBUF; without a poll no frame appears. One mutex guards
 * devices and handles, and a condition variable wakes waiting polls when an ioctl or certain test
 * switches change the state.
 */
#include "fake_v4l2_device.hpp"

#include <map>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "core_capture/v4l2_capture.hpp"

namespace fake_v4l2 {

using Clock = std::chrono::steady_clock;

// State shared by the handles opened on one path. Handles own it through a shared_ptr, so it stays
// valid for them even if the path is registered again.
struct FakeV4l2::Device {
  std::string path;
  DeviceSpec spec;
  bool present = true;
  // A stalled device stays healthy but gives no frames, so poll runs into its timeout and does not
  // report an error.
  bool stalled = false;
  // Both counters are budgets: each affected DQBUF or poll uses up one, and at zero normal
  // behaviour returns.
  int throwDequeues = 0;
  int failPolls = 0;
  uint64_t opens = 0;
  uint64_t streamOns = 0;
  uint64_t delivered = 0;
  uint64_t generation = 0;  // bumped on removal: old descriptors are dead
  // Current format.
  uint32_t width = 640, height = 480, fourcc = V4L2_PIX_FMT_YUYV;
  uint32_t ycbcr = 0;
  // A negative value means that no mode was selected, and VIDIOC_S_FMT then starts from the size
  // the caller asked for.
  int64_t sensorMode = -1;
};

// State of one open descriptor. Its generation is copied from the device at open and must still
// match for later requests to work.
struct FakeV4l2::Handle {
  std::shared_ptr<Device> device;
  uint64_t generation = 0;
  uint32_t memory = 0;
  uint32_t bufferCount = 0;
  bool streaming = false;
  // Indexes waiting to be filled, oldest first; filled ones move to done, where DQBUF takes them.
  std::deque<uint32_t> queued;
  std::deque<uint32_t> done;
  std::map<uint32_t, Clock::time_point> takenAt;  // buffer -> when its frame was due
  std::vector<int> dmabufFds;                     // per index, the last descriptor queued
  std::vector<void*> stampMaps;                   // per index, a mapping of the queued descriptor
  std::vector<size_t> stampLengths;
  std::vector<int> mmapFds;  // driver-owned memory (MMAP)
  // Fixed by VIDIOC_REQBUFS from the format of that moment. Zero means no buffers were requested
  // yet, and mmap refuses to work.
  uint32_t bufferLength = 0;
  Clock::time_point nextFrame{};
  // Incremented before use, so the first frame carries 1. Stopping and restarting the stream does
  // not reset it.
  uint64_t sequence = 0;
};

namespace {

// NV12 has one luma byte per pixel in a row; other formats are treated as packed with two. A width
// of 640 gives 640 or 1280.
uint32_t bytesPerLine(uint32_t fourcc, uint32_t width) {
  return fourcc == V4L2_PIX_FMT_NV12 ? width : 2 * width;
}
// 640x480 takes 460800 bytes as NV12 (luma plus half as much chroma) and 614400 bytes otherwise.
uint32_t imageSize(uint32_t fourcc, uint32_t width, uint32_t height) {
  return fourcc == V4L2_PIX_FMT_NV12 ? width * height * 3 / 2 : 2 * width * height;
}

}  // namespace

FakeV4l2::FakeV4l2() = default;

// Releases the memory of handles that were left open. Descriptors exported or passed in as DMABUF
// belong to the caller and are not closed. No lock is taken, so no other call may still be
// running.
FakeV4l2::~FakeV4l2() {
  for (auto& [fd, h] : handles_) {
    for (size_t i = 0; i < h->stampMaps.size(); ++i) {
      if (h->stampMaps[i]) ::munmap(h->stampMaps[i], h->stampLengths[i]);
    }
    for (int m : h->mmapFds) ::close(m);
  }
}

// Registering a path again replaces the device for later opens, while existing handles keep the
// old one.
void FakeV4l2::addDevice(const std::string& path, DeviceSpec spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = std::make_shared<Device>();
  d->path = path;
  d->spec = std::move(spec);
  devices_[path] = d;
}

// The handles stay in the table, but poll reports POLLERR and ioctl ENODEV on them. Since the
// generation is not turned back by restoreDevice, they remain dead after a return and the client
// has to open the path again. An unknown path throws from at().
void FakeV4l2::removeDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& d = devices_.at(path);
  d->present = false;
  ++d->generation;
  cv_.notify_all();
}

void FakeV4l2::restoreDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.at(path)->present = true;
  cv_.notify_all();
}

void FakeV4l2::setStalled(const std::string& path, bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.at(path)->stalled = stalled;
  cv_.notify_all();
}

// The due time already set for the next frame stays; the new period counts from there. A rate of
// zero or less switches pacing off, and a poll gets a frame as soon as a buffer is queued.
void FakeV4l2::setFps(const std::string& path, double fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.at(path)->spec.fps = fps;
  cv_.notify_all();
}

// Changes the stored value directly, past the injected write errors. It does not touch the
// device's sensorMode, which follows control ioctls alone.
void FakeV4l2::setControlValue(const std::string& path, uint32_t id, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : devices_.at(path)->spec.controls) {
    if (c.id == id) c.value = value;
  }
}

// An unknown id also gives -1, so a control that really holds -1 looks the same.
int64_t FakeV4l2::controlValue(const std::string& path, uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : devices_.at(path)->spec.controls) {
    if (c.id == id) return c.value;
  }
  return -1;
}

void FakeV4l2::throwOnDequeue(const std::string& path, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.at(path)->throwDequeues = count;
}

void FakeV4l2::failPolls(const std::string& path, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.at(path)->failPolls = count;
}

uint64_t FakeV4l2::opens(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.at(path)->opens;
}
uint64_t FakeV4l2::streamOns(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.at(path)->streamOns;
}
// Counts frames when they are filled, including those the client does not dequeue.
uint64_t FakeV4l2::framesDelivered(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.at(path)->delivered;
}
// Counts ioctl calls, failed ones and those on unknown descriptors included. It reads the counter
// without taking the mutex.
uint64_t FakeV4l2::requests() {
  return requests_.load();
}
// Handles of a removed device count until they are closed, which lets a test detect descriptors
// left behind.
int FakeV4l2::openDescriptors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(handles_.size());
}

// An absent device gives ENOENT before the configured open error is considered, and neither case
// counts as an open. The number returned is a key into handles_, not a kernel descriptor, so it
// must be used with this class's own calls.
int FakeV4l2::open(const char* path, int /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(path);
  if (it == devices_.end() || !it->second->present) {
    errno = ENOENT;
    return -1;
  }
  if (it->second->spec.openErrno != 0) {
    errno = it->second->spec.openErrno;
    return -1;
  }
  auto h = std::make_shared<Handle>();
  h->device = it->second;
  h->generation = it->second->generation;
  ++it->second->opens;
  const int fd = nextFd_++;
  handles_[fd] = h;
  return fd;
}

// Drops the stamp mappings and the backing memory files. Mappings the client obtained through mmap
// stay valid, since a mapping keeps its memory alive after the file descriptor is closed.
int FakeV4l2::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) {
    errno = EBADF;
    return -1;
  }
  auto& h = *it->second;
  for (size_t i = 0; i < h.stampMaps.size(); ++i) {
    if (h.stampMaps[i]) ::munmap(h.stampMaps[i], h.stampLengths[i]);
  }
  for (int m : h.mmapFds) ::close(m);
  handles_.erase(it);
  return 0;
}

// Moves at most one buffer from queued to done and tells whether it did. The caller holds mutex_.
bool FakeV4l2::produceLocked_(Handle& h, Device& d) {
  if (!h.streaming || h.queued.empty() || d.stalled || !d.present) return false;
  const auto now = Clock::now();
  // A driver stamps a frame when it was taken (the frame's due time), not when it is read.
  Clock::time_point taken = now;
  if (d.spec.fps > 0) {
    if (now < h.nextFrame) return false;
    if (h.nextFrame != Clock::time_point{}) taken = h.nextFrame;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / d.spec.fps));
    // Limits the backlog after a late poll. With a 40 ms period, a frame due at 100 ms and a poll
    // at 300 ms, the next due time is max(140, 260) = 260 ms, so the reader sees frames taken at
    // 100, 260 and 300 ms, not all those missed.
    h.nextFrame = std::max(h.nextFrame + period, now - period);
  }
  const uint32_t index = h.queued.front();
  h.queued.pop_front();
  ++h.sequence;
  // Writes the frame number into the first eight bytes of the shared memory, where the client can
  // read it back. An MMAP buffer has no stamp mapping until the client maps it, and is then
  // delivered unstamped.
  if (d.spec.stampFrames && index < h.stampMaps.size() && h.stampMaps[index]) {
    std::memcpy(h.stampMaps[index], &h.sequence, sizeof h.sequence);
  }
  h.takenAt[index] = taken;
  h.done.push_back(index);
  ++d.delivered;
  return true;
}

// Accepts exactly one descriptor. A negative timeout is treated as zero and does not wait forever
// as the system call would.
int FakeV4l2::poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  if (count != 1) {
    errno = EINVAL;
    return -1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  while (true) {
    // Looked up again on each round, because the wait releases the mutex and another thread may
    // close the descriptor meanwhile.
    auto it = handles_.find(fds[0].fd);
    if (it == handles_.end()) {
      fds[0].revents = POLLNVAL;
      return 1;
    }
    Handle& h = *it->second;
    Device& d = *h.device;
    if (!d.present || h.generation != d.generation) {
      fds[0].revents = POLLERR;
      return 1;
    }
    if (d.failPolls > 0) {
      --d.failPolls;
      fds[0].revents = POLLERR;
      return 1;
    }
    // A frame not yet dequeued satisfies the poll without producing another, so done holds at most
    // one index.
    if (!h.done.empty() || produceLocked_(h, d)) {
      fds[0].revents = POLLIN;
      return 1;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      fds[0].revents = 0;
      return 0;
    }
    auto wake = deadline;
    // Sleeps until the frame is due if that comes before the deadline: with 100 ms left and a
    // frame due in 40 ms it wakes after 40. Otherwise a notification or the deadline ends the
    // wait, and the loop checks everything again.
    if (h.streaming && !h.queued.empty() && !d.stalled && d.spec.fps > 0) {
      wake = std::min(wake, h.nextFrame);
    }
    cv_.wait_until(lock, wake);
  }
}

void* FakeV4l2::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) {
    errno = EBADF;
    return MAP_FAILED;
  }
  Handle& h = *it->second;
  if (h.bufferLength == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Buffers are addressed by page-rounded offsets, and the formula must match the one in
  // VIDIOC_QUERYBUF. A length of 194400 gives a stride of 196608, so offset 393216 is index 2.
  const size_t stride = (h.bufferLength + 4095) / 4096 * 4096;
  const size_t index = static_cast<size_t>(offset) / stride;
  if (index >= h.mmapFds.size() || length > h.bufferLength) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = ::mmap(nullptr, length, prot, flags, h.mmapFds[index], 0);
  // The first mapping of an index also creates a private writable one on the same memory. Stamping
  // therefore works with a read-only client mapping and after the client has unmapped its own. If
  // this second mapping fails, the buffer just goes unstamped.
  if (p != MAP_FAILED && index < h.stampMaps.size() && !h.stampMaps[index]) {
    h.stampMaps[index] =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, h.mmapFds[index], 0);
    if (h.stampMaps[index] == MAP_FAILED) h.stampMaps[index] = nullptr;
    h.stampLengths[index] = length;
  }
  return p;
}

int FakeV4l2::munmap(void* address, size_t length) {
  return ::munmap(address, length);
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
  ++requests_;
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) {
    errno = EBADF;
    return -1;
  }
  // Holds its own reference to the handle for the duration of the request.
  auto handle = it->second;
  Device& d = *handle->device;
  if (!d.present || handle->generation != d.generation) {
    errno = ENODEV;
    return -1;
  }
  // Throws before the done list is touched, so the waiting frame is still there for the next
  // dequeue.
  if (request == VIDIOC_DQBUF && d.throwDequeues > 0) {
    --d.throwDequeues;
    throw std::runtime_error("driver fault injected by the test");
  }
  const int rc = ioctlLocked_(*handle, d, request, arg);
  // A queued buffer or a started stream can make a waiting poll ready, so waiters check again
  // after each handled request.
  cv_.notify_all();
  return rc;
}

// Carries out one request with driver conventions: 0 on success, -1 with errno on failure. The
// caller holds mutex_ and has checked that the device is present and the handle current.
int FakeV4l2::ioctlLocked_(Handle& h, Device& d, unsigned long request, void* arg) {
  DeviceSpec& s = d.spec;
  auto fail = [](int e) {
    errno = e;
    return -1;
  };
  auto findCtrl = [&](uint32_t id) -> Control* {
    for (auto& c : s.controls) {
      if (c.id == id) return &c;
    }
    return nullptr;
  };
  // Finds the smallest id above the given one, so the controls need no sorting. With ids 9, 3 and
  // 5, the successor of 3 is 5 and 9 has none, which ends the enumeration.
  auto nextCtrl = [&](uint32_t after, bool legacy) -> Control* {
    Control* best = nullptr;
    for (auto& c : s.controls) {
      if (!legacy && c.legacyOnly) continue;
      if (c.id > after && (!best || c.id < best->id)) best = &c;
    }
    return best;
  };
  // Reports the device's current format. The caller's type field selects the union member, so it
  // has to be set beforehand.
  auto fillFormat = [&](v4l2_format& f) {
    const uint32_t bpl = bytesPerLine(d.fourcc, d.width);
    const uint32_t size = imageSize(d.fourcc, d.width, d.height);
    if (f.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
      auto& p = f.fmt.pix_mp;
      p.width = d.width;
      p.height = d.height;
      p.pixelformat = d.fourcc;
      p.num_planes = 1;
      p.plane_fmt[0].bytesperline = bpl;
      p.plane_fmt[0].sizeimage = size;
      p.ycbcr_enc = d.ycbcr;
    } else {
      auto& p = f.fmt.pix;
      p.width = d.width;
      p.height = d.height;
      p.pixelformat = d.fourcc;
      p.bytesperline = bpl;
      p.sizeimage = size;
      p.ycbcr_enc = d.ycbcr;
    }
  };
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      *cap = v4l2_capability{};
      std::strncpy(reinterpret_cast<char*>(cap->driver), "fake", sizeof cap->driver - 1);
      cap->capabilities = s.capabilities;
      cap->device_caps = s.capabilities;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      // Running past the last entry with EINVAL is how V4L2 enumerations end; the other
      // enumerations here do the same.
      if (desc->index >= s.formats.size()) return fail(EINVAL);
      desc->pixelformat = s.formats[desc->index];
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* fs = static_cast<v4l2_frmsizeenum*>(arg);
      uint32_t n = 0;
      for (const auto& e : s.sizes) {
        if (e.fourcc != fs->pixel_format) continue;
        // The index counts entries of the requested pixel format alone. In a list of YUYV, NV12,
        // YUYV, index 1 for YUYV is the third entry.
        if (n++ != fs->index) continue;
        if (e.stepwise) {
          fs->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          fs->stepwise = {e.minWidth, e.maxWidth, 2, e.minHeight, e.maxHeight, 2};
        } else {
          fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          fs->discrete = {e.width, e.height};
        }
        return 0;
      }
      return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* fi = static_cast<v4l2_frmivalenum*>(arg);
      if (fi->index >= s.intervals.size()) return fail(EINVAL);
      const auto& e = s.intervals[fi->index];
      if (e.stepwise) {
        fi->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
      } else {
        fi->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        fi->discrete = {e.numerator, e.denominator};
      }
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      const bool mp = f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
      uint32_t w = mp ? f->fmt.pix_mp.width : f->fmt.pix.width;
      uint32_t hgt = mp ? f->fmt.pix_mp.height : f->fmt.pix.height;
      uint32_t fc = mp ? f->fmt.pix_mp.pixelformat : f->fmt.pix.pixelformat;
      const uint32_t enc = mp ? f->fmt.pix_mp.ycbcr_enc : f->fmt.pix.ycbcr_enc;
      // Like a driver, it substitutes a supported format and does not fail. An empty list accepts
      // any format.
      if (std::find(s.formats.begin(), s.formats.end(), fc) == s.formats.end() &&
          !s.formats.empty()) {
        fc = s.formats.front();
      }
      // A selected sensor mode overrides the requested size, and adjustFormat, running after it,
      // has the last word. The outcome is written back, so the client must read the struct to
      // learn what it got.
      if (s.sensorModeSize && d.sensorMode >= 0) {
        uint32_t mw = 0, mh = 0;
        if (s.sensorModeSize(d.sensorMode, mw, mh)) {
          w = mw;
          hgt = mh;
        }
      }
      if (s.adjustFormat) s.adjustFormat(w, hgt, fc);
      d.width = w;
      d.height = hgt;
      d.fourcc = fc;
      d.ycbcr = s.forceYcbcr ? s.forceYcbcr : enc;
      fillFormat(*f);
      return 0;
    }
    case VIDIOC_G_FMT: {
      if (s.gfmtFails) return fail(EINVAL);
      fillFormat(*static_cast<v4l2_format*>(arg));
      return 0;
    }
    case VIDIOC_S_PARM: {
      if (s.sparmErrno) return fail(s.sparmErrno);
      auto* p = static_cast<v4l2_streamparm*>(arg);
      // A zero denominator means the requested interval is accepted as it stands.
      if (s.sparmDenominator) {
        p->parm.capture.timeperframe = {s.sparmNumerator, s.sparmDenominator};
      }
      return 0;
    }
    case VIDIOC_QUERY_EXT_CTRL: {
      auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
      Control* c = nullptr;
      if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
        // The flag bits are removed to get the plain id from which to continue. Legacy-only
        // controls are hidden from this query, both in enumeration and by direct id, and appear
        // through VIDIOC_QUERYCTRL.
        c = nextCtrl(q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND), false);
      } else {
        c = findCtrl(q->id);
        if (c && c->legacyOnly) c = nullptr;
      }
      if (!c) return fail(EINVAL);
      *q = v4l2_query_ext_ctrl{};
      q->id = c->id;
      q->type = c->type;
      std::strncpy(q->name, c->name.c_str(), sizeof q->name - 1);
      q->minimum = c->minimum;
      q->maximum = c->maximum;
      q->step = c->step;
      q->flags = c->disabled ? V4L2_CTRL_FLAG_DISABLED : 0;
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      Control* c = (q->id & V4L2_CTRL_FLAG_NEXT_CTRL)
                       ? nextCtrl(q->id & ~V4L2_CTRL_FLAG_NEXT_CTRL, true)
                       : findCtrl(q->id);
      if (!c) return fail(EINVAL);
      *q = v4l2_queryctrl{};
      q->id = c->id;
      q->type = c->type;
      std::strncpy(reinterpret_cast<char*>(q->name), c->name.c_str(), sizeof q->name - 1);
      q->minimum = static_cast<int32_t>(c->minimum);
      q->maximum = static_cast<int32_t>(c->maximum);
      q->step = static_cast<int32_t>(c->step);
      q->flags = c->disabled ? V4L2_CTRL_FLAG_DISABLED : 0;
      return 0;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS: {
      auto* cs = static_cast<v4l2_ext_controls*>(arg);
      const bool set = request == VIDIOC_S_EXT_CTRLS;
      // A first pass checks all the controls and a second applies them, so a request that fails
      // changes no value.
      for (uint32_t i = 0; i < cs->count; ++i) {
        Control* c = findCtrl(cs->controls[i].id);
        if (!c) return fail(EINVAL);
        if (set && c->writeErrno) return fail(c->writeErrno);
        if (!set && c->readErrno) return fail(c->readErrno);
      }
      for (uint32_t i = 0; i < cs->count; ++i) {
        Control* c = findCtrl(cs->controls[i].id);
        const bool is64 = c->type == V4L2_CTRL_TYPE_INTEGER64;
        if (set) {
          c->value = is64 ? cs->controls[i].value64 : cs->controls[i].value;
          // Remembered for the next VIDIOC_S_FMT; the current width and height do not change yet.
          if (c->id == core_capture::kCtrlSensorMode) d.sensorMode = c->value;
        } else if (is64) {
          cs->controls[i].value64 = c->value;
        } else {
          cs->controls[i].value = static_cast<int32_t>(c->value);
        }
      }
      return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* c0 = static_cast<v4l2_control*>(arg);
      Control* c = findCtrl(c0->id);
      if (!c) return fail(EINVAL);
      if (request == VIDIOC_S_CTRL) {
        if (c->writeErrno) return fail(c->writeErrno);
        c->value = c0->value;
        if (c->id == core_capture::kCtrlSensorMode) d.sensorMode = c->value;
      } else {
        if (c->readErrno) return fail(c->readErrno);
        c0->value = static_cast<int32_t>(c->value);
      }
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* req = static_cast<v4l2_requestbuffers*>(arg);
      // Old buffers are released before the request is examined. A count of zero is thus a plain
      // release, and a refused memory type also leaves the handle without buffers.
      for (size_t i = 0; i < h.stampMaps.size(); ++i) {
        if (h.stampMaps[i]) ::munmap(h.stampMaps[i], h.stampLengths[i]);
      }
      for (int m : h.mmapFds) ::close(m);
      h.stampMaps.clear();
      h.stampLengths.clear();
      h.mmapFds.clear();
      h.dmabufFds.clear();
      h.queued.clear();
      h.done.clear();
      h.bufferCount = 0;
      if (req->count == 0) return 0;
      if (req->memory == V4L2_MEMORY_DMABUF && !s.dmabuf) return fail(EINVAL);
      if (req->memory == V4L2_MEMORY_MMAP && !s.mmap) return fail(EINVAL);
      // A configured grant wins over the requested count, in either direction; otherwise the count
      // is capped, so 40 becomes 32. The client must use the number written back.
      const uint32_t granted = s.grantBuffers ? s.grantBuffers : std::min<uint32_t>(req->count, 32);
      req->count = granted;
      h.memory = req->memory;
      h.bufferCount = granted;
      h.bufferLength = s.querybufLength ? s.querybufLength : imageSize(d.fourcc, d.width, d.height);
      h.dmabufFds.assign(granted, -1);
      h.stampMaps.assign(granted, nullptr);
      h.stampLengths.assign(granted, 0);
      if (req->memory == V4L2_MEMORY_MMAP) {
        for (uint32_t i = 0; i < granted; ++i) {
          // Each MMAP buffer is backed by an anonymous memory file, which lets mappings, stamps
          // and exported descriptors share the same bytes.
          const int m = static_cast<int>(::memfd_create("fake-v4l2", MFD_CLOEXEC));
          if (m < 0 || ::ftruncate(m, h.bufferLength) != 0) return fail(ENOMEM);
          h.mmapFds.push_back(m);
        }
      }
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= h.bufferCount) return fail(EINVAL);
      const uint32_t stride = (h.bufferLength + 4095) / 4096 * 4096;
      if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        b->m.planes[0].length = h.bufferLength;
        b->m.planes[0].m.mem_offset = b->index * stride;
      } else {
        b->length = h.bufferLength;
        b->m.offset = b->index * stride;
      }
      return 0;
    }
    case VIDIOC_EXPBUF: {
      auto* e = static_cast<v4l2_exportbuffer*>(arg);
      if (!s.expbuf || h.memory != V4L2_MEMORY_MMAP || e->index >= h.mmapFds.size()) {
        return fail(EINVAL);
      }
      // A duplicate goes to the client, which owns it and must close it. The memory outlives this
      // handle while that descriptor is open.
      e->fd = ::fcntl(h.mmapFds[e->index], F_DUPFD_CLOEXEC, 0);
      return e->fd >= 0 ? 0 : -1;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (s.qbufErrno) return fail(s.qbufErrno);
      if (b->index >= h.bufferCount || b->memory != h.memory) return fail(EINVAL);
      // A buffer already waiting to be filled cannot be queued twice.
      if (std::find(h.queued.begin(), h.queued.end(), b->index) != h.queued.end()) {
        return fail(EINVAL);
      }
      if (h.memory == V4L2_MEMORY_DMABUF) {
        const bool mp = b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        const int dfd = mp ? b->m.planes[0].m.fd : b->m.fd;
        const uint32_t len = mp ? b->m.planes[0].length : b->length;
        // The buffer must hold a whole image of the current format: for 640x480 YUYV, 614400 bytes
        // pass and 614399 are refused.
        if (dfd < 0 || len < imageSize(d.fourcc, d.width, d.height)) return fail(EINVAL);
        // The stamp mapping is renewed when another descriptor number arrives for this index. One
        // page is enough for the eight-byte frame number.
        if (s.stampFrames && h.dmabufFds[b->index] != dfd) {
          if (h.stampMaps[b->index]) ::munmap(h.stampMaps[b->index], h.stampLengths[b->index]);
          void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, dfd, 0);
          h.stampMaps[b->index] = p == MAP_FAILED ? nullptr : p;
          h.stampLengths[b->index] = 4096;
        }
        h.dmabufFds[b->index] = dfd;
      }
      h.queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // Does not wait or produce a frame, so EAGAIN comes back until a poll has filled a buffer.
      if (h.done.empty()) return fail(EAGAIN);
      const uint32_t index = h.done.front();
      h.done.pop_front();
      b->index = index;
      const uint32_t used = imageSize(d.fourcc, d.width, d.height);
      if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        b->m.planes[0].bytesused = used;
      } else {
        b->bytesused = used;
      }
      const auto at = h.takenAt.count(index) ? h.takenAt[index] : Clock::now();
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
      // A positive lead moves the stamp back: due at 5,000,000 us with a lead of 40,000 gives 4 s
      // and 960,000 us. A negative lead subtracts nothing and leaves out the monotonic flag, so
      // the stamp's clock is not declared.
      const auto taken = us - std::max<int64_t>(d.spec.exposureLeadUs, 0);
      b->timestamp.tv_sec = taken / 1000000;
      b->timestamp.tv_usec = taken % 1000000;
      b->flags &= ~V4L2_BUF_FLAG_TIMESTAMP_MASK;
      if (d.spec.exposureLeadUs >= 0) b->flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
      // The handle's latest count belongs to this frame because poll fills no second buffer while
      // one is waiting in done.
      b->sequence = static_cast<uint32_t>(h.sequence);
      return 0;
    }
    case VIDIOC_STREAMON: {
      if (s.streamonErrno) return fail(s.streamonErrno);
      h.streaming = true;
      // Makes the first frame due at once if a buffer is queued.
      h.nextFrame = Clock::now();
      ++d.streamOns;
      return 0;
    }
    case VIDIOC_STREAMOFF: {
      h.streaming = false;
      // All buffers return to the client and must be queued again before a restarted stream can
      // deliver.
      h.queued.clear();
      h.done.clear();
      return 0;
    }
    // ENOTTY is the usual answer to an ioctl that a driver does not implement.
    default:
      return fail(ENOTTY);
  }
}

Control sensorModeControl(int64_t maximum) {
  Control c;
  c.id = core_capture::kCtrlSensorMode;
  c.name = "sensor_mode";
  c.minimum = 0;
  c.maximum = maximum;
  return c;
}

Control frameRateControl(int64_t minimum, int64_t maximum) {
  Control c;
  c.id = core_capture::kCtrlFrameRate;
  c.name = "frame_rate";
  // The 64-bit type makes the extended control requests use value64 for this control and not the
  // 32-bit field.
  c.type = V4L2_CTRL_TYPE_INTEGER64;
  c.minimum = minimum;
  c.maximum = maximum;
  c.value = 30000000;
  return c;
}

Control fpgaFormatControl(int64_t code) {
  Control c;
  c.id = core_capture::kCtrlFpgaInputFormat;
  c.name = "fpga_input_video_format";
  c.minimum = 0;
  c.maximum = 255;
  // Stored as given, without a check against the range above.
  c.value = code;
  return c;
}

}  // namespace fake_v4l2
