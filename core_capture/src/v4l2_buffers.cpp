// Capture buffers and frame exchange: the frame spec of the negotiated format, DMABUF buffers
// from the imaging library's capture frame pool (or driver memory-mapped buffers where the
// driver cannot import DMABUF), queueing, dequeueing and the hand-over to a picture.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core_capture/v4l2_capture.hpp"
#include "rclcpp/logging.hpp"
#include "vision/CaptureFramePool.hpp"
#include "vision/VisionPicture.hpp"

namespace core_capture {

// Works out how the negotiated format is laid out in memory, puts buffers of that layout into the
// driver's queue and turns a dequeued buffer into a picture. Bring-up first offers pool memory to
// the driver as DMABUF descriptors; the fallback maps the driver's own buffers and exports each
// one as a descriptor where the driver can. In both modes a buffer is known by its index, and
// memory_, bufferCount_, qbufLength_ and frameSpec_ have to agree with each other. An index
// returned by dequeue() belongs to the program until qbuf() gives it back, so the picture has to
// be written in between.
uint8_t framePixelFormatFromV4L2(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      return vision::kFrameFormatNV12;
    case V4L2_PIX_FMT_YUYV:
      return vision::kFrameFormatYUYV;
    case V4L2_PIX_FMT_UYVY:
      return vision::kFrameFormatUYVY;
    default:
      return vision::kFrameFormatNone;
  }
}

// Accepting a new format takes more than a case in the mapping above: the spec builder and
// writeHostFrame() treat whatever is not NV12 as packed 4:2:2.
bool supportedCapturePixelFormat(uint32_t fourcc) {
  return framePixelFormatFromV4L2(fourcc) != vision::kFrameFormatNone;
}

// Turns the driver's numbers into plane offsets, strides and sizes. Fields are filled before the
// last checks, so a spec left behind by a false return must not be used. NV12 at 1920x1080 with a
// stride of 2048 puts the chroma plane at 1080 * 2048 = 2211840 and gives it 540 rows.
bool buildCaptureFrameSpecFromV4L2(uint32_t width, uint32_t height, uint32_t fourcc,
                                   uint32_t bytesPerLine, uint32_t sizeImage,
                                   vision::CaptureFrameSpec& spec) {
  spec = vision::CaptureFrameSpec{};
  const uint8_t format = framePixelFormatFromV4L2(fourcc);
  if (width == 0 || height == 0 || bytesPerLine == 0 || sizeImage == 0 ||
      format == vision::kFrameFormatNone) {
    return false;
  }
  spec.totalSize = sizeImage;
  spec.width = width;
  spec.height = height;
  spec.format = format;
  if (format == vision::kFrameFormatNV12) {
    // Chroma is halved in both directions, so an odd width or height would leave a column or row
    // without its chroma sample.
    if (bytesPerLine < width || (width & 1u) || (height & 1u)) return false;
    spec.planeCount = 2;
    spec.planes[0] = {0, bytesPerLine, width, height};
    // Height is widened first so that the product cannot wrap in 32 bits.
    spec.planes[1] = {static_cast<uint64_t>(height) * bytesPerLine, bytesPerLine, width,
                      height / 2};
    return spec.nv12LayoutValid();
  }
  // A packed pixel takes two bytes. The width bound keeps 2 * width, computed in 32 bits for the
  // plane below, from wrapping.
  if (width >= (1u << 31) || 2ull * width > bytesPerLine) return false;
  spec.planeCount = 1;
  spec.planes[0] = {0, bytesPerLine, 2 * width, height};
  // The last row needs no stride padding: 1920x1080 with a stride of 4096 needs 4096 * 1079 + 3840
  // = 4423424 bytes.
  const uint64_t need = static_cast<uint64_t>(bytesPerLine) * (height - 1) + 2ull * width;
  return sizeImage >= need;
}

// The record only points at the caller's plane array, so that array must be zeroed and must
// outlive the ioctl. In the multi-planar API length counts plane entries and the byte length sits
// in planes[0]; in the single-planar API length is the byte length itself.
v4l2_buffer V4L2Capture::bufferRecord_(uint32_t index, uint32_t memory, v4l2_plane* planes) const {
  v4l2_buffer buf{};
  buf.index = index;
  buf.type = bufType_;
  buf.memory = memory;
  if (multiplanar_) {
    buf.m.planes = planes;  // eight zeroed entries, one in use
    buf.length = 1;
  }
  return buf;
}

// Asks the driver how many bytes it expects per buffer. A closed device, a failed query and a
// reported length of zero all return false, and the caller then keeps sizeimage.
bool V4L2Capture::queryDriverQbufLength(uint32_t index, uint32_t& length) {
  length = 0;
  if (fd_ < 0) return false;
  v4l2_plane planes[8]{};
  v4l2_buffer buf = bufferRecord_(index, V4L2_MEMORY_DMABUF, planes);
  if (xioctl(VIDIOC_QUERYBUF, &buf) < 0) {
    if (debug_) RCLCPP_WARN(logger_, "[v4l2] VIDIOC_QUERYBUF failed: %s", std::strerror(errno));
    return false;
  }
  length = multiplanar_ ? planes[0].length : buf.length;
  return length != 0;
}

// Reserves buffer slots for imported memory and settles the length each buffer must have. It has
// to run after setFormat(), whose sizeImage_ and frameSpec_ it uses, and before the pool is
// configured.
bool V4L2Capture::reqBuffersDmabuf(int count) {
  v4l2_requestbuffers req{};
  // With a single buffer the driver would have nothing to fill while the program holds it. The
  // driver may change the count, so the value it writes back is the one kept.
  req.count = static_cast<uint32_t>(std::max(count, 2));
  req.type = bufType_;
  req.memory = V4L2_MEMORY_DMABUF;
  if (xioctl(VIDIOC_REQBUFS, &req) < 0) {
    RCLCPP_ERROR(logger_,
                 "VIDIOC_REQBUFS(memory=DMABUF) failed: %s (driver DMABUF import support required)",
                 std::strerror(errno));
    return false;
  }
  if (req.count < 2) {
    RCLCPP_ERROR(logger_, "VIDIOC_REQBUFS returned too few buffers (%u)", req.count);
    return false;
  }
  bufferCount_ = req.count;
  // The image size is the starting value and a length reported by the driver replaces it, whether
  // larger or smaller; a smaller one is caught by the frame size check below.
  qbufLength_ = sizeImage_;
  uint32_t len = 0;
  if (queryDriverQbufLength(0, len)) qbufLength_ = len;
  if (qbufLength_ == 0) {
    RCLCPP_ERROR(logger_, "[v4l2] Cannot determine qbuf_len (QUERYBUF failed and sizeimage=0)");
    return false;
  }
  if (!vision::CaptureFramePool::specValid(frameSpec_)) {
    RCLCPP_ERROR(logger_, "[v4l2] Cannot request buffers without a valid negotiated frame spec");
    return false;
  }
  if (qbufLength_ < frameSpec_.totalSize) {
    RCLCPP_ERROR(logger_,
                 "[v4l2] qbuf_len=%u < negotiated frame bytes=%zu (bytesperline=%u sizeimage=%u)",
                 qbufLength_, static_cast<size_t>(frameSpec_.totalSize), bytesPerLine_, sizeImage_);
    return false;
  }
  // The pool is configured from this spec, so the total is raised to the driver's length to get
  // buffers that are large enough for qbuf().
  frameSpec_.totalSize = qbufLength_;
  if (debug_) {
    RCLCPP_INFO(logger_, "[v4l2] buffer sizing: bytesperline=%u sizeimage=%u qbuf_len=%u planes=%u",
                bytesPerLine_, sizeImage_, qbufLength_,
                static_cast<unsigned>(frameSpec_.planeCount));
  }
  return true;
}

bool V4L2Capture::allocCaptureBuffers(uint32_t count) {
  if (!vision::CaptureFramePool::specValid(frameSpec_)) {
    RCLCPP_ERROR(logger_, "[v4l2] negotiated pixfmt=%s has no valid CaptureFrameSpec",
                 fourccText(pixelFormat_).c_str());
    return false;
  }
  if (!framePool_ || !framePool_->configure(frameSpec_, count)) {
    RCLCPP_ERROR(logger_, "Framewright CaptureFramePool configure failed");
    return false;
  }
  // Each buffer is exported once here so that a failing export or a short allocation stops
  // bring-up instead of showing at the first qbuf().
  for (uint32_t i = 0; i < framePool_->count(); ++i) {
    vision::FrameExportHandle handle;
    if (!framePool_->exportFrameAt(i, handle)) {
      RCLCPP_ERROR(logger_, "CaptureFramePool[%u] exportFrameAt failed", i);
      return false;
    }
    if (handle.size < qbufLength_) {
      RCLCPP_ERROR(
          logger_,
          "CaptureFramePool[%u] bytes=%zu < required qbuf_len=%u (bytesperline=%u sizeimage=%u)", i,
          static_cast<size_t>(handle.size), qbufLength_, bytesPerLine_, sizeImage_);
      return false;
    }
  }
  return true;
}

// Gives buffer `index` to the driver, which may write to it until dequeue() returns it. A DMABUF
// record has to carry the descriptor and length every time; for a mapped buffer the index is
// enough.
bool V4L2Capture::qbuf(uint32_t index) {
  if (index >= bufferCount_ || qbufLength_ == 0) return false;
  v4l2_plane planes[8]{};
  v4l2_buffer buf = bufferRecord_(index, memory_, planes);
  if (memory_ == V4L2_MEMORY_DMABUF) {
    if (!framePool_) return false;
    vision::FrameExportHandle handle;
    if (!framePool_->exportFrameAt(index, handle)) return false;
    if (multiplanar_) {
      planes[0].m.fd = handle.fd;
      planes[0].length = qbufLength_;
    } else {
      buf.m.fd = handle.fd;
      buf.length = qbufLength_;
    }
  } else if (index >= mapped_.size()) {
    return false;
  }
  if (xioctl(VIDIOC_QBUF, &buf) < 0) {
    RCLCPP_ERROR(logger_, "VIDIOC_QBUF(%u) failed: %s", index, std::strerror(errno));
    return false;
  }
  return true;
}

// Waits up to timeoutMs for one filled buffer. False with fatal unset means no frame this time
// (timeout, signal, nothing ready) and the call can be repeated; false with fatal set means the
// device or its queue has failed. After true, the buffer stays out of the driver's queue until
// qbuf(frame.index).
bool V4L2Capture::dequeue(Frame& frame, int timeoutMs, bool& fatal) {
  fatal = false;
  if (fd_ < 0) return false;
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN | POLLPRI;
  const int rc = io_->poll(&p, 1, timeoutMs);
  if (rc == 0) return false;
  if (rc < 0) {
    if (errno == EINTR) return false;
    RCLCPP_ERROR(logger_, "poll() failed: %s", std::strerror(errno));
    fatal = true;
    return false;
  }
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    RCLCPP_ERROR(logger_, "poll revents=0x%x (ERR/HUP/NVAL)", static_cast<unsigned>(p.revents));
    fatal = true;
    return false;
  }
  v4l2_plane planes[8]{};
  v4l2_buffer buf = bufferRecord_(0, memory_, planes);
  if (xioctl(VIDIOC_DQBUF, &buf) < 0) {
    // The node is opened with O_NONBLOCK, so a wake-up without a ready buffer ends here instead of
    // blocking past the timeout.
    if (errno == EAGAIN) return false;
    RCLCPP_ERROR(logger_, "VIDIOC_DQBUF failed: %s", std::strerror(errno));
    fatal = true;
    return false;
  }
  // The index selects a pool or mapped buffer later, so one outside the range is refused before it
  // reaches the frame.
  if (buf.index >= bufferCount_) {
    RCLCPP_ERROR(logger_, "DQBUF invalid index=%u (nbufs=%u)", buf.index, bufferCount_);
    fatal = true;
    return false;
  }
  frame.index = buf.index;
  frame.bytesUsed = multiplanar_ ? planes[0].bytesused : buf.bytesused;
  // Seconds and microseconds become one count: 12 s and 345678 us give 12345678.
  frame.timestampUs = static_cast<int64_t>(buf.timestamp.tv_sec) * 1000000 +
                      static_cast<int64_t>(buf.timestamp.tv_usec);
  // Only a stamp flagged this way can be compared with the monotonic clock; the caller has to look
  // at this before working out a frame's age.
  frame.monotonicTimestamp =
      (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  return true;
}

// Returns -1 when there is no descriptor: an index out of range, a mapped buffer that was not
// exported, or a failed pool export. A mapped buffer's descriptor is still owned here and is
// closed by releaseBuffers(), so the caller must not close it.
int32_t V4L2Capture::dmabufFd(uint32_t index) const {
  if (memory_ == V4L2_MEMORY_MMAP) {
    return index < mapped_.size() ? mapped_[index].exportFd : -1;
  }
  if (!framePool_) return -1;
  vision::FrameExportHandle handle;
  if (!framePool_->exportFrameAt(index, handle)) return -1;
  return handle.fd;
}

namespace {

// Host copy of a driver buffer that could not be exported as a descriptor.
bool writeHostFrame(const vision::CaptureFrameSpec& spec, const uint8_t* base,
                    vision::VisionPicture& picture) {
  // The copy goes pixel for pixel and does not scale, so both sizes must be equal.
  if (spec.width != picture.width() || spec.height != picture.height()) return false;
  if (spec.format == vision::kFrameFormatNV12) {
    return picture.writeNv12(base + spec.planes[0].offset, spec.planes[0].stride,
                             base + spec.planes[1].offset, spec.planes[1].stride);
  }
  if ((spec.width & 1u) || (spec.height & 1u)) return false;
  const bool yuyv = spec.format == vision::kFrameFormatYUYV;
  // Byte places within a two-pixel group: YUYV is Y0 U Y1 V and UYVY is U Y0 V Y1, so the second
  // luma byte is always two after the first.
  const int yOff = yuyv ? 0 : 1;
  const int uOff = yuyv ? 1 : 0;
  const int vOff = yuyv ? 3 : 2;
  uint8_t* luma = picture.lumaData();
  uint8_t* chroma = picture.chromaData();
  const uint64_t pitch = picture.pitch();
  const uint64_t stride = spec.planes[0].stride;
  const uint8_t* src = base + spec.planes[0].offset;
  // Two source rows give two luma rows and one shared chroma row, which is why odd sizes were
  // refused above.
  for (uint32_t row = 0; row < spec.height; row += 2) {
    const uint8_t* a = src + row * stride;
    const uint8_t* b = a + stride;
    uint8_t* ya = luma + row * pitch;
    uint8_t* yb = ya + pitch;
    uint8_t* c = chroma + (row / 2) * pitch;
    for (uint32_t x = 0; x < spec.width; x += 2) {
      // x counts pixels, which are one byte each in the luma output but two in the source: x = 2
      // reads from byte 4.
      const uint8_t* pa = a + 2 * x;
      const uint8_t* pb = b + 2 * x;
      ya[x] = pa[yOff];
      ya[x + 1] = pa[yOff + 2];
      yb[x] = pb[yOff];
      yb[x + 1] = pb[yOff + 2];
      // Chroma of the upper and lower row is averaged and rounded up at a half: 100 and 103 give
      // (203 + 1) / 2 = 102.
      c[x] = static_cast<uint8_t>((pa[uOff] + pb[uOff] + 1) / 2);
      c[x + 1] = static_cast<uint8_t>((pa[vOff] + pb[vOff] + 1) / 2);
    }
  }
  return true;
}

}  // namespace

// Must run while the program still holds the buffer, that is before its qbuf(). Pool buffers and
// exported mappings go through the same import; a mapping without a descriptor is copied by the
// CPU.
bool V4L2Capture::writeFrameToPicture(const Frame& frame, vision::VisionPicture& picture) {
  if (frame.index >= bufferCount_) return false;
  if (memory_ == V4L2_MEMORY_MMAP) {
    if (frame.index >= mapped_.size()) return false;
    const MappedBuffer& mb = mapped_[frame.index];
    if (mb.exportFd >= 0) {
      vision::CapturedFrameImport import;
      import.filled = true;
      import.fd = mb.exportFd;
      import.size = mb.length;
      import.width = frameSpec_.width;
      import.height = frameSpec_.height;
      import.format = frameSpec_.format;
      import.planeCount = frameSpec_.planeCount;
      for (int i = 0; i < 4; ++i) import.planes[i] = frameSpec_.planes[i];
      return vision::writeCapturedFrameToPicture(import, picture);
    }
    return writeHostFrame(frameSpec_, static_cast<const uint8_t*>(mb.address), picture);
  }
  if (!framePool_) return false;
  vision::FrameExportHandle handle;
  if (!framePool_->exportFrameAt(frame.index, handle)) return false;
  return vision::writeCapturedFrameToPicture(vision::CapturedFrameImport(handle), picture);
}

// The order is fixed: the request yields the buffer count and length, the pool is sized from them,
// and only then can buffers be queued. The error kind recorded here decides whether open() tries
// bringUpMmap().
bool V4L2Capture::bringUpDmabuf(int32_t requested) {
  memory_ = V4L2_MEMORY_DMABUF;
  if (!reqBuffersDmabuf(requested)) {
    fail(OpenErrorKind::RequestBuffersFailed, 0, "failed to request V4L2 DMA buffers");
    return false;
  }
  if (!allocCaptureBuffers(bufferCount_)) {
    fail(OpenErrorKind::AllocBuffersFailed, 0, "failed to allocate V4L2 DMA buffers");
    return false;
  }
  for (uint32_t i = 0; i < bufferCount_; ++i) {
    if (!qbuf(i)) {
      fail(OpenErrorKind::QueueBuffersFailed, 0, "failed to queue V4L2 DMA buffers");
      return false;
    }
  }
  return true;
}

// On failure some buffers may already be mapped and listed in mapped_; the caller has to run
// releaseBuffers().
bool V4L2Capture::bringUpMmap(int32_t requested) {
  // Give the refused DMABUF buffers back before asking for another memory type.
  v4l2_requestbuffers release{};
  release.type = bufType_;
  release.memory = V4L2_MEMORY_DMABUF;
  // The result is not checked, because nothing is held when the DMABUF request itself was the step
  // that failed.
  xioctl(VIDIOC_REQBUFS, &release);
  if (framePool_) framePool_->clear();
  bufferCount_ = 0;
  if (!vision::CaptureFramePool::specValid(frameSpec_)) return false;

  v4l2_requestbuffers req{};
  req.count = static_cast<uint32_t>(std::max(requested, 2));
  req.type = bufType_;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(VIDIOC_REQBUFS, &req) < 0) {
    RCLCPP_ERROR(logger_, "VIDIOC_REQBUFS(memory=MMAP) failed: %s", std::strerror(errno));
    return false;
  }
  // Set as soon as the driver has granted the buffers, since close() names this type when it gives
  // them back.
  memory_ = V4L2_MEMORY_MMAP;
  if (req.count < 2) {
    RCLCPP_ERROR(logger_, "VIDIOC_REQBUFS returned too few buffers (%u)", req.count);
    return false;
  }
  bufferCount_ = req.count;
  for (uint32_t i = 0; i < bufferCount_; ++i) {
    v4l2_plane planes[8]{};
    v4l2_buffer buf = bufferRecord_(i, V4L2_MEMORY_MMAP, planes);
    if (xioctl(VIDIOC_QUERYBUF, &buf) < 0) {
      RCLCPP_ERROR(logger_, "[v4l2] VIDIOC_QUERYBUF(MMAP %u) failed: %s", i, std::strerror(errno));
      return false;
    }
    const uint32_t length = multiplanar_ ? planes[0].length : buf.length;
    const off_t offset = multiplanar_ ? planes[0].m.mem_offset : buf.m.offset;
    if (length < frameSpec_.totalSize) {
      RCLCPP_ERROR(logger_, "[v4l2] mmap buffer %u bytes=%u < negotiated frame bytes=%zu", i,
                   length, static_cast<size_t>(frameSpec_.totalSize));
      return false;
    }
    void* address = io_->mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
    if (address == MAP_FAILED) {
      RCLCPP_ERROR(logger_, "[v4l2] mmap of buffer %u failed: %s", i, std::strerror(errno));
      return false;
    }
    MappedBuffer mb;
    mb.address = address;
    mb.length = length;
    v4l2_exportbuffer exp{};
    exp.type = bufType_;
    exp.index = i;
    exp.plane = 0;
    exp.flags = O_RDONLY | O_CLOEXEC;
    // Export is optional. Without it frames are still captured, and writeFrameToPicture() copies
    // them from the mapping.
    if (xioctl(VIDIOC_EXPBUF, &exp) == 0) mb.exportFd = exp.fd;
    // Added only after mmap succeeded, so releaseBuffers() never gets MAP_FAILED to unmap.
    mapped_.push_back(mb);
    if (i == 0) qbufLength_ = length;
  }
  // Queueing waits until all buffers are mapped, as qbuf() checks the index against mapped_.
  for (uint32_t i = 0; i < bufferCount_; ++i) {
    if (!qbuf(i)) return false;
  }
  return true;
}

// Undoes the mappings and exported descriptors only; the driver's buffer slots and the pool are
// released by the callers. The list is emptied, so a second call does nothing.
void V4L2Capture::releaseBuffers() {
  for (MappedBuffer& mb : mapped_) {
    if (mb.address) io_->munmap(mb.address, mb.length);
    // Exported buffers are dma-buf descriptors of our own, not the device node.
    if (mb.exportFd >= 0) ::close(mb.exportFd);
  }
  mapped_.clear();
}

}  // namespace core_capture
