// V4L2 device handling: open and format negotiation, the standard frame-rate path and closing.
// Vendor controls live in v4l2_controls.cpp, buffers and frame exchange in v4l2_buffers.cpp.
#include "core_capture/v4l2_capture.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "rclcpp/logging.hpp"
#include "vision/CaptureFramePool.hpp"

namespace core_capture {

// Opens a V4L2 capture device, settles format and frame rate with the driver, starts streaming and
// shuts it down again. open() works in a fixed order: open the node, check its capabilities,
// negotiate the format, bring up the buffers, start the stream. Each step uses members set by the
// one before, and a failure ends in close(). The vendor control path is tried first, then
// configureNormal() strictly and then leniently. The last failure is kept in lastError_ and
// lastErrorDetail_, while a process-wide record keyed by device path keeps repeated open failures
// from filling the log.
const char* openErrorKindName(int32_t kind) {
  switch (kind) {
    case 0:
      return "None";
    case 1:
      return "OpenFailed";
    case 2:
      return "QueryCapFailed";
    case 3:
      return "NotCaptureDevice";
    case 4:
      return "NoStreaming";
    case 5:
      return "ConfigureFailed";
    case 6:
      return "RequestBuffersFailed";
    case 7:
      return "AllocBuffersFailed";
    case 8:
      return "QueueBuffersFailed";
    case 9:
      return "StreamOnFailed";
    default:
      return "Unknown";
  }
}

// The lowest byte is the first character: 0x3231564E gives 4E 56 31 32, "NV12". A zero byte ends
// the text early, so a code of 0 gives an empty string.
std::string fourccText(uint32_t fourcc) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    if (c == 0) break;
    out += c;
  }
  return out;
}

namespace v4l2_colorimetry {

// One dimension is enough: 1280x480 counts as HD, 960x540 does not.
bool isHdVideoMode(uint32_t width, uint32_t height) {
  return width >= 1280 || height >= 720;
}

// One body serves both format structs, which share these field names but no common type. The
// values are only a request; setFormat() reads back what the driver chose.
template <typename Fmt>
static void applyTo(Fmt& fmt, uint32_t width, uint32_t height) {
  const bool hd = isHdVideoMode(width, height);
  fmt.colorspace = hd ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_SMPTE170M;
  fmt.ycbcr_enc = hd ? V4L2_YCBCR_ENC_709 : V4L2_YCBCR_ENC_601;
  fmt.quantization = V4L2_QUANTIZATION_LIM_RANGE;
  fmt.xfer_func = V4L2_XFER_FUNC_709;
}

void applyPreferred(v4l2_pix_format& fmt, uint32_t width, uint32_t height) {
  applyTo(fmt, width, height);
}
void applyPreferred(v4l2_pix_format_mplane& fmt, uint32_t width, uint32_t height) {
  applyTo(fmt, width, height);
}

// This and the three functions below name the driver's codes for log lines only. A code without a
// case, such as 0 for the V4L2 default, prints as UNKNOWN.
const char* colorspaceName(uint32_t code) {
  switch (code) {
    case 1:
      return "SMPTE170M";
    case 3:
      return "REC709";
    case 8:
      return "SRGB";
    case 10:
      return "BT2020";
    default:
      return "UNKNOWN";
  }
}
const char* ycbcrName(uint32_t code) {
  switch (code) {
    case 1:
      return "601";
    case 2:
      return "709";
    case 6:
      return "BT2020";
    default:
      return "UNKNOWN";
  }
}
const char* quantizationName(uint32_t code) {
  switch (code) {
    case 1:
      return "FULL";
    case 2:
      return "LIMITED";
    default:
      return "UNKNOWN";
  }
}
const char* xferName(uint32_t code) {
  switch (code) {
    case 1:
      return "709";
    case 2:
      return "SRGB";
    case 5:
      return "NONE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace v4l2_colorimetry

// A null io selects the default device access, so io_ can be used from here on without a check,
// provided defaultDeviceIo() supplies one.
V4L2Capture::V4L2Capture(std::shared_ptr<V4l2DeviceIo> io)
    : io_(io ? std::move(io) : defaultDeviceIo()),
      logger_(rclcpp::get_logger("V4L2Capture")),
      framePool_(std::make_unique<vision::CaptureFramePool>()) {}

V4L2Capture::~V4L2Capture() {
  close();
}

// io_ is copied rather than moved, so the source keeps its device access; the assignment carries
// over the rest.
V4L2Capture::V4L2Capture(V4L2Capture&& other) noexcept : io_(other.io_), logger_(other.logger_) {
  *this = std::move(other);
}

// The target's own device is closed first, while io_ and fd_ still belong together. Members are
// listed by hand, so a new field that describes the open device has to be added here as well.
V4L2Capture& V4L2Capture::operator=(V4L2Capture&& other) noexcept {
  if (this == &other) return *this;
  close();
  io_ = other.io_;
  logger_ = other.logger_;
  devicePath_ = std::move(other.devicePath_);
  // The source is left with -1, which makes close() in its destructor return at once instead of
  // shutting the device that has just been taken over.
  fd_ = std::exchange(other.fd_, -1);
  streaming_ = std::exchange(other.streaming_, false);
  debug_ = other.debug_;
  multiplanar_ = other.multiplanar_;
  bufType_ = other.bufType_;
  width_ = other.width_;
  height_ = other.height_;
  pixelFormat_ = other.pixelFormat_;
  requestedWidth_ = other.requestedWidth_;
  requestedHeight_ = other.requestedHeight_;
  requestedFps_ = other.requestedFps_;
  requestedPixelFormat_ = other.requestedPixelFormat_;
  negotiatedFps_ = other.negotiatedFps_;
  bufferCount_ = std::exchange(other.bufferCount_, 0);
  bytesPerLine_ = other.bytesPerLine_;
  sizeImage_ = other.sizeImage_;
  qbufLength_ = other.qbufLength_;
  ycbcrEnc_ = other.ycbcrEnc_;
  colorspace_ = other.colorspace_;
  quantization_ = other.quantization_;
  xfer_ = other.xfer_;
  frameSpec_ = other.frameSpec_;
  // The pool moves together with the descriptor, because the buffers queued in the driver may be
  // its memory.
  framePool_ = std::move(other.framePool_);
  hasSensorModeCtrl_ = other.hasSensorModeCtrl_;
  sensorModeCtrl_ = other.sensorModeCtrl_;
  hasFrameRateCtrl_ = other.hasFrameRateCtrl_;
  frameRateCtrl_ = other.frameRateCtrl_;
  hasFpgaFormatCtrl_ = other.hasFpgaFormatCtrl_;
  fpgaFormatCtrl_ = other.fpgaFormatCtrl_;
  fpgaFormatCode_ = other.fpgaFormatCode_;
  fpgaFormatKnown_ = other.fpgaFormatKnown_;
  fpgaFormatBlocking_ = other.fpgaFormatBlocking_;
  openBlockedByFpga_ = other.openBlockedByFpga_;
  lastError_ = other.lastError_;
  lastErrorDetail_ = std::move(other.lastErrorDetail_);
  hasTpgCtrl_ = other.hasTpgCtrl_;
  tpgCtrl_ = other.tpgCtrl_;
  memory_ = other.memory_;
  mapped_ = std::move(other.mapped_);
  // Emptied explicitly so that the source cannot unmap or close buffers that now belong to this
  // object.
  other.mapped_.clear();
  return *this;
}

// Repeats a call that a signal interrupted. Other failures return with errno as the driver call
// left it, so callers can read it directly.
int V4L2Capture::ioctl_nointr(V4l2DeviceIo& io, int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = io.ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int V4L2Capture::xioctl(unsigned long request, void* arg) {
  return ioctl_nointr(*io_, fd_, request, arg);
}

// Only records the failure; logging and closing are left to the caller. A later call overwrites an
// earlier one.
void V4L2Capture::fail(OpenErrorKind kind, int sysErrno, std::string detail) {
  lastError_ = OpenError{static_cast<int32_t>(kind), sysErrno};
  lastErrorDetail_ = std::move(detail);
}

namespace {

// The node retries a failed open every 200 ms, for as long as a camera stays absent. Each
// device's failure is logged when it first happens and again only when it changes; an open that
// gets past those steps ends it (with one line when the device was failing before). The record
// outlives the capture objects, which the node makes anew for every attempt, and is never
// destroyed, so a capture thread still running at exit finds it.
struct OpenFailureRecord {
  // Guards both maps, since capture objects on different threads share the one record.
  std::mutex mutex;
  std::map<std::string, std::string> lastByDevice;
  // When each device was first found absent in its current run of failures.
  std::map<std::string, std::chrono::steady_clock::time_point> absentSince;
};

// How long a camera may stay absent, retried, before that is an error: the simulator stops the
// capture when it stands in for the cameras (no more attempts), so a device still absent and still
// asked for past this is a camera missing on the payload.
constexpr std::chrono::seconds kAbsentBound{30};

OpenFailureRecord& openFailures() {
  // Initialisation of a local static runs once even when two threads get here together.
  static auto* record = new OpenFailureRecord;
  return *record;
}

// Compares the whole text, so a different errno for the same device counts as news. Absent, then
// busy, then absent again gives three log lines; absent three times gives one.
bool openFailureIsNew(const std::string& path, const std::string& text) {
  OpenFailureRecord& record = openFailures();
  std::lock_guard<std::mutex> lock(record.mutex);
  std::string& last = record.lastByDevice[path];
  if (last == text) return false;
  last = text;
  return true;
}

// True once `path` has been absent, attempt after attempt, for kAbsentBound.
bool absentPastBound(const std::string& path) {
  OpenFailureRecord& record = openFailures();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(record.mutex);
  // try_emplace leaves an existing entry alone, so the time runs from the first absence and not
  // from the latest attempt. A device first missed at 0 s is within the bound at 29.8 s and past
  // it at 30 s.
  const auto since = record.absentSince.try_emplace(path, now).first->second;
  return now - since >= kAbsentBound;
}

// True when a failure of `path` had been logged.
bool endOpenFailure(const std::string& path) {
  OpenFailureRecord& record = openFailures();
  std::lock_guard<std::mutex> lock(record.mutex);
  // Both entries go, so the next absence gets a full waiting period and its first failure is
  // logged again.
  record.absentSince.erase(path);
  return record.lastByDevice.erase(path) != 0;
}

}  // namespace

// The flag is set even when the line itself is held back as a repeat; without it endOpenAttempt_()
// would drop the record and each retry would log again.
void V4L2Capture::logOpenError_(const std::string& text) {
  openErrorLogged_ = true;
  if (openFailureIsNew(devicePath_, text)) RCLCPP_ERROR(logger_, "%s", text.c_str());
}

// Gives one warning when the device is first missed and one error after the bound. The two texts
// differ, so the second passes the repeat check.
void V4L2Capture::logDeviceAbsent_() {
  openErrorLogged_ = true;
  // An absent node is what a payload without that camera, or one whose cameras the simulator
  // stands in for, shows at start: the node retries, so it is a warning until the bound.
  if (!absentPastBound(devicePath_)) {
    const std::string text =
        "V4L2 device " + devicePath_ + " not present: waiting for it (or for the simulator)";
    if (openFailureIsNew(devicePath_, text)) RCLCPP_WARN(logger_, "%s", text.c_str());
    return;
  }
  // The text names the fixed bound, not the time that has passed; a running number would make
  // every retry look like a new failure.
  const std::string text = "V4L2 device " + devicePath_ + " still not present after " +
                           std::to_string(kAbsentBound.count()) +
                           " s and no simulator stands in for it";
  if (openFailureIsNew(devicePath_, text)) RCLCPP_ERROR(logger_, "%s", text.c_str());
}

// Runs at the end of every open(). An attempt that logged through the two functions above leaves
// the record in place. Otherwise the record is cleared first, whatever the outcome, and the
// success line follows only if the device is now streaming.
void V4L2Capture::endOpenAttempt_() {
  if (openErrorLogged_) return;
  // Any other outcome ends the logged failure: an open that streams, or a failure at a later
  // step that logs its own lines (the next failure of the earlier kind is news again).
  if (endOpenFailure(devicePath_) && streaming_) {
    RCLCPP_INFO(logger_, "V4L2 open(%s) succeeded after earlier failures", devicePath_.c_str());
  }
}

void V4L2Capture::debugSummary(const std::string& text) const {
  if (!debug_) return;
  RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
}

// Returns true only once the device is streaming. An earlier capture on this object is closed
// first. After false the object is closed again, and lastError_ and lastErrorDetail_ tell which
// step failed.
bool V4L2Capture::open(const std::string& devicePath, int32_t width, int32_t height, int32_t fps,
                       uint32_t pixelFormat, int32_t bufferCount, const rclcpp::Logger& logger,
                       bool debugLogging) {
  close();
  logger_ = logger;
  devicePath_ = devicePath;
  debug_ = debugLogging;
  requestedPixelFormat_ = pixelFormat;
  openBlockedByFpga_ = false;
  lastError_ = OpenError{};
  lastErrorDetail_.clear();
  openErrorLogged_ = false;
  // The destructor runs on each return below, after streaming_ has been set or the device closed,
  // so no exit path has to call endOpenAttempt_() itself. openErrorLogged_ must be reset before
  // this point.
  struct AttemptEnd {
    V4L2Capture* capture;
    ~AttemptEnd() { capture->endOpenAttempt_(); }
  } attemptEnd{this};

  const int fd = io_->open(devicePath.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    // errno is copied at once, because building the strings and logging may change it.
    const int err = errno;
    fail(OpenErrorKind::OpenFailed, err, std::string("open failed: ") + std::strerror(err));
    if (err == ENOENT) {
      logDeviceAbsent_();
    } else {
      // A node that exists but does not open (busy, no permission, gone wrong) is a fault.
      logOpenError_("V4L2 open(" + devicePath + ") failed: " + std::strerror(err));
    }
    // fd_ is still -1 here, so this call does nothing.
    close();
    return false;
  }
  fd_ = fd;

  v4l2_capability cap{};
  if (xioctl(VIDIOC_QUERYCAP, &cap) < 0) {
    const int err = errno;
    fail(OpenErrorKind::QueryCapFailed, err,
         std::string("VIDIOC_QUERYCAP failed: ") + std::strerror(err));
    logOpenError_(std::string("VIDIOC_QUERYCAP failed: ") + std::strerror(err));
    close();
    return false;
  }
  // A device that offers both APIs is used single-planar. bufType_ goes into the format, buffer
  // and stream requests that follow, so it must be settled before any of them.
  if (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) {
    multiplanar_ = false;
    bufType_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  } else if (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE_MPLANE) {
    multiplanar_ = true;
    bufType_ = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  } else {
    fail(OpenErrorKind::NotCaptureDevice, 0, "device is not a capture device");
    char text[512];
    std::snprintf(text, sizeof text, "Device %s is not a capture device (caps=0x%x)",
                  devicePath.c_str(), cap.capabilities);
    logOpenError_(text);
    close();
    return false;
  }
  if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
    fail(OpenErrorKind::NoStreaming, 0, "device does not support streaming");
    logOpenError_("Device " + devicePath + " does not support V4L2 streaming");
    close();
    return false;
  }
  if (debug_) {
    const char* type = bufType_ == V4L2_BUF_TYPE_VIDEO_CAPTURE          ? "VIDEO_CAPTURE"
                       : bufType_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? "VIDEO_CAPTURE_MPLANE"
                                                                        : "UNKNOWN";
    RCLCPP_INFO(logger_, "[v4l2] capture type=%s mplane=%s", type, multiplanar_ ? "true" : "false");
  }

  int32_t w = width;
  int32_t h = height;
  int32_t f = fps;
  if (!configureWithDriverCameraControls(w, h, f, pixelFormat, width, height, fps)) {
    // A blocking FPGA input format ends the attempt, with no fallback to the normal path. The
    // detail tells apart a format that could not be read, one with a known mode and a code without
    // one.
    if (openBlockedByFpga_) {
      std::string detail;
      if (!fpgaFormatKnown_) {
        detail = "fpga input format unreadable";
      } else if (auto mode = mapFpgaInputVideoFormatToMode(fpgaFormatCode_)) {
        detail = std::string("fpga input format ") + mode->name + " blocks open";
      } else {
        detail = "fpga input format unknown(" + std::to_string(fpgaFormatCode_) + ") blocks open";
      }
      fail(OpenErrorKind::ConfigureFailed, 0, detail);
      close();
      return false;
    }
    // The normal path starts again from the caller's request, not from what the control path may
    // have left in these variables.
    w = width;
    h = height;
    f = fps;
    // The first pass accepts only the exact size and format. The second runs the same steps but
    // takes what the driver adjusted them to, as long as the format can be imported.
    if (!configureNormal(w, h, f, pixelFormat, true) &&
        !configureNormal(w, h, f, pixelFormat, false)) {
      fail(OpenErrorKind::ConfigureFailed, 0, "format/fps configuration failed");
      close();
      return false;
    }
  }
  requestedWidth_ = w;
  requestedHeight_ = h;
  requestedFps_ = f;

  const OpenError dmabufError{};
  if (!bringUpDmabuf(bufferCount)) {
    // Saved because this is the failure to report if the fallback does not work either.
    const OpenError dmaErr = lastError_;
    const std::string dmaDetail = lastErrorDetail_;
    // Only a refusal of the DMABUF memory type itself is worth the memory-mapped attempt; a
    // frame layout or pool failure would fail the same way there.
    const bool memoryRefused =
        dmaErr.kind == static_cast<int32_t>(OpenErrorKind::RequestBuffersFailed) ||
        dmaErr.kind == static_cast<int32_t>(OpenErrorKind::QueueBuffersFailed);
    releaseBuffers();
    if (!memoryRefused || !bringUpMmap(bufferCount)) {
      releaseBuffers();
      lastError_ = dmaErr;
      lastErrorDetail_ = dmaDetail;
      close();
      return false;
    }
    // With the mapped buffers in place the attempt counts as a success, so the DMABUF error is
    // taken back.
    lastError_ = dmabufError;
    lastErrorDetail_.clear();
    RCLCPP_WARN(logger_,
                "[v4l2] %s cannot import DMABUF buffers; capturing into driver memory-mapped "
                "buffers (one import copy per frame)",
                devicePath.c_str());
  }

  // Streaming starts only now, when all buffers are queued and the driver has somewhere to write
  // its first frames.
  int type = static_cast<int>(bufType_);
  if (xioctl(VIDIOC_STREAMON, &type) < 0) {
    const int err = errno;
    fail(OpenErrorKind::StreamOnFailed, err,
         std::string("VIDIOC_STREAMON failed: ") + std::strerror(err));
    logOpenError_(std::string("VIDIOC_STREAMON failed: ") + std::strerror(err));
    close();
    return false;
  }
  streaming_ = true;
  debugSummary("V4L2 DMA streaming ON (" + devicePath + ") fmt=" + fourccText(pixelFormat_) + " " +
               std::to_string(width_) + "x" + std::to_string(height_) + " buffers=" +
               std::to_string(bufferCount_) + " qbuf_len=" + std::to_string(qbufLength_));
  return true;
}

// Checks the request against the driver's lists, sets the format, judges the result and sets the
// rate last, since the intervals a driver offers depend on format and size. With strict set, any
// adjustment by the driver is a failure.
bool V4L2Capture::configureNormal(int32_t width, int32_t height, int32_t fps, uint32_t pixelFormat,
                                  bool strict) {
  if (debug_) {
    RCLCPP_INFO(logger_, "[v4l2] open %s request: %dx%d @%dfps fmt=%s (path=normal)",
                devicePath_.c_str(), width, height, fps, fourccText(pixelFormat).c_str());
  }
  if (!validateRequestAgainstEnumeration(width, height, fps, pixelFormat, false)) return false;
  if (!setFormat(width, height, pixelFormat, true)) return false;
  if (!supportedCapturePixelFormat(pixelFormat_)) {
    RCLCPP_ERROR(logger_, "[v4l2] negotiated pixfmt=%s not supported for capture import path",
                 fourccText(pixelFormat_).c_str());
    return false;
  }
  if (strict && (width_ != width || height_ != height || pixelFormat_ != pixelFormat)) {
    if (debug_) {
      RCLCPP_WARN(logger_,
                  "[v4l2] normal path negotiated %dx%d fmt=%s != requested %dx%d fmt=%s -> try "
                  "driver camera controls",
                  width_, height_, fourccText(pixelFormat_).c_str(), width, height,
                  fourccText(pixelFormat).c_str());
    }
    return false;
  }
  // A rate that cannot be set does not fail the open; negotiatedFps_ then stays at 0.
  setFpsStandard(fps);
  return true;
}

// Refuses a request only when the driver lists what it supports and the request is not in the
// list. A driver that enumerates nothing passes, and setFormat() gets the real answer.
bool V4L2Capture::validateRequestAgainstEnumeration(int32_t width, int32_t height, int32_t fps,
                                                    uint32_t pixelFormat, bool skipSizeFps) {
  auto collect = [this](uint32_t type) {
    std::set<uint32_t> formats;
    // A driver ends its list with an error; the limit ends the loop for one that never does.
    for (uint32_t i = 0; i < 1024; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = type;
      if (xioctl(VIDIOC_ENUM_FMT, &desc) < 0) break;
      formats.insert(desc.pixelformat);
    }
    return formats;
  };
  std::set<uint32_t> formats = collect(bufType_);
  // A multi-planar node may list its formats under the single-planar type only, so that list is
  // tried before treating the driver as having none.
  if (formats.empty() && bufType_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
    formats = collect(V4L2_BUF_TYPE_VIDEO_CAPTURE);
  }
  if (!formats.empty()) {
    std::string list;
    for (uint32_t f : formats) list += " " + fourccText(f);
    if (formats.count(pixelFormat)) {
      if (debug_) RCLCPP_INFO(logger_, "%s", ("[v4l2] supported pixfmts:" + list).c_str());
    } else {
      RCLCPP_ERROR(
          logger_, "[v4l2] %s",
          ("Requested pixfmt " + fourccText(pixelFormat) + " not supported; available:" + list)
              .c_str());
      return false;
    }
  }
  if (skipSizeFps) {
    if (debug_) RCLCPP_INFO(logger_, "[v4l2] skip size/fps enumeration validation");
    return true;
  }

  bool anySize = false;
  bool sizeMatch = false;
  std::set<std::pair<uint32_t, uint32_t>> discrete;
  for (uint32_t i = 0; i < 4096; ++i) {
    v4l2_frmsizeenum fs{};
    fs.index = i;
    fs.pixel_format = pixelFormat;
    if (xioctl(VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
    anySize = true;
    if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      discrete.insert({fs.discrete.width, fs.discrete.height});
      // Compared as 64-bit signed values: a width of -1 converted to unsigned would become
      // 4294967295 and could fall inside a range.
      if (static_cast<int64_t>(fs.discrete.width) == width &&
          static_cast<int64_t>(fs.discrete.height) == height) {
        sizeMatch = true;
      }
    } else {
      // For a range only the limits are checked, not the step. A size between two steps passes
      // here, and the driver may adjust it in setFormat().
      const auto& s = fs.stepwise;
      if (static_cast<int64_t>(s.min_width) <= width &&
          width <= static_cast<int64_t>(s.max_width) &&
          static_cast<int64_t>(s.min_height) <= height &&
          height <= static_cast<int64_t>(s.max_height)) {
        sizeMatch = true;
      }
    }
  }
  if (anySize && !sizeMatch) {
    std::string text = "Requested size " + std::to_string(width) + "x" + std::to_string(height) +
                       " not supported for " + fourccText(pixelFormat) + "; available:";
    for (const auto& s : discrete) {
      text += " " + std::to_string(s.first) + "x" + std::to_string(s.second);
    }
    RCLCPP_ERROR(logger_, "[v4l2] %s", text.c_str());
    return false;
  }
  // A rate below 1 means that none was asked for.
  if (fps < 1) return true;

  bool anyInterval = false;
  bool intervalMatch = false;
  for (uint32_t i = 0; i < 4096; ++i) {
    v4l2_frmivalenum fi{};
    fi.index = i;
    fi.pixel_format = pixelFormat;
    fi.width = static_cast<uint32_t>(width);
    fi.height = static_cast<uint32_t>(height);
    if (xioctl(VIDIOC_ENUM_FRAMEINTERVALS, &fi) < 0) break;
    anyInterval = true;
    if (fi.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const uint32_t n = fi.discrete.numerator;
      const uint32_t d = fi.discrete.denominator;
      // Intervals are seconds per frame, so 1/30 matches a request for 30. 1001/30000 does not: it
      // differs by about 0.000033, well above the tolerance of 0.000001.
      if (n != 0 && d != 0 &&
          std::fabs(static_cast<double>(n) / d - 1.0 / static_cast<double>(fps)) < 1e-6) {
        intervalMatch = true;
      }
    } else {
      // A range of intervals is accepted without comparing the rate with its limits.
      intervalMatch = true;
    }
  }
  if (anyInterval && !intervalMatch) {
    RCLCPP_ERROR(logger_, "[v4l2] Requested fps %d not supported for %s %dx%d", fps,
                 fourccText(pixelFormat).c_str(), width, height);
    return false;
  }
  return true;
}

// Sets the format and then stores what the driver really uses, which may differ from the request
// without an error. The return value says only that the resulting layout is usable; the caller has
// to compare size and format itself.
bool V4L2Capture::setFormat(int32_t width, int32_t height, uint32_t pixelFormat,
                            bool reportAdjustments) {
  requestedPixelFormat_ = pixelFormat;
  // Old layout values are cleared first, so a failed call cannot leave the previous format's spec
  // for the buffer code.
  bytesPerLine_ = 0;
  sizeImage_ = 0;
  frameSpec_ = vision::CaptureFrameSpec{};

  v4l2_format fmt{};
  fmt.type = bufType_;
  // Negative sizes become 0 instead of wrapping to huge unsigned values.
  const uint32_t w = static_cast<uint32_t>(std::max(width, 0));
  const uint32_t h = static_cast<uint32_t>(std::max(height, 0));
  if (multiplanar_) {
    fmt.fmt.pix_mp.width = w;
    fmt.fmt.pix_mp.height = h;
    fmt.fmt.pix_mp.pixelformat = pixelFormat;
    fmt.fmt.pix_mp.field = V4L2_FIELD_NONE;
    // One memory plane is requested, in line with bufferRecord_(), which uses a single plane
    // entry. An NV12 frame thus has luma and chroma in one buffer.
    fmt.fmt.pix_mp.num_planes = 1;
    v4l2_colorimetry::applyPreferred(fmt.fmt.pix_mp, w, h);
  } else {
    fmt.fmt.pix.width = w;
    fmt.fmt.pix.height = h;
    fmt.fmt.pix.pixelformat = pixelFormat;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_colorimetry::applyPreferred(fmt.fmt.pix, w, h);
  }
  if (xioctl(VIDIOC_S_FMT, &fmt) < 0) {
    RCLCPP_ERROR(logger_,
                 multiplanar_ ? "VIDIOC_S_FMT (MPLANE) failed: %s" : "VIDIOC_S_FMT failed: %s",
                 std::strerror(errno));
    return false;
  }
  const v4l2_format returned = fmt;
  v4l2_format got{};
  got.type = bufType_;
  // What the driver reports as its current format is preferred; the values written back by the set
  // call serve when it cannot be read.
  const v4l2_format& use = xioctl(VIDIOC_G_FMT, &got) == 0 ? got : returned;

  // These keep the answer to the set call for the debug line only; the members hold the format in
  // use.
  uint32_t retW, retH, retFmt;
  if (multiplanar_) {
    const auto& p = use.fmt.pix_mp;
    width_ = static_cast<int32_t>(p.width);
    height_ = static_cast<int32_t>(p.height);
    pixelFormat_ = p.pixelformat;
    bytesPerLine_ = p.plane_fmt[0].bytesperline;
    sizeImage_ = p.plane_fmt[0].sizeimage;
    colorspace_ = p.colorspace;
    ycbcrEnc_ = p.ycbcr_enc;
    quantization_ = p.quantization;
    xfer_ = p.xfer_func;
    retW = returned.fmt.pix_mp.width;
    retH = returned.fmt.pix_mp.height;
    retFmt = returned.fmt.pix_mp.pixelformat;
  } else {
    const auto& p = use.fmt.pix;
    width_ = static_cast<int32_t>(p.width);
    height_ = static_cast<int32_t>(p.height);
    pixelFormat_ = p.pixelformat;
    bytesPerLine_ = p.bytesperline;
    sizeImage_ = p.sizeimage;
    colorspace_ = p.colorspace;
    ycbcrEnc_ = p.ycbcr_enc;
    quantization_ = p.quantization;
    xfer_ = p.xfer_func;
    retW = returned.fmt.pix.width;
    retH = returned.fmt.pix.height;
    retFmt = returned.fmt.pix.pixelformat;
  }

  if (reportAdjustments && (pixelFormat_ != pixelFormat || width_ != width || height_ != height)) {
    if (debug_) {
      RCLCPP_INFO(logger_,
                  multiplanar_
                      ? "[v4l2] S_FMT(mplane) req=%dx%d fmt=%s -> ret=%dx%d fmt=%s ; negotiated "
                        "%dx%d fmt=%s"
                      : "[v4l2] S_FMT req=%dx%d fmt=%s -> ret=%dx%d fmt=%s ; negotiated %dx%d "
                        "fmt=%s",
                  width, height, fourccText(pixelFormat).c_str(), static_cast<int>(retW),
                  static_cast<int>(retH), fourccText(retFmt).c_str(), width_, height_,
                  fourccText(pixelFormat_).c_str());
    } else {
      RCLCPP_WARN(logger_, "[v4l2] Format adjusted by driver: req=%dx%d fmt=%s -> got=%dx%d fmt=%s",
                  width, height, fourccText(pixelFormat).c_str(), width_, height_,
                  fourccText(pixelFormat_).c_str());
    }
  }
  if (debug_) {
    RCLCPP_INFO(logger_, "[v4l2] negotiated bytesperline=%u sizeimage=%u", bytesPerLine_,
                sizeImage_);
    RCLCPP_INFO(
        logger_, "[v4l2] negotiated colorimetry colorspace=%s ycbcr=%s quantization=%s xfer=%s",
        v4l2_colorimetry::colorspaceName(colorspace_), v4l2_colorimetry::ycbcrName(ycbcrEnc_),
        v4l2_colorimetry::quantizationName(quantization_), v4l2_colorimetry::xferName(xfer_));
  }
  // Unexpected colorimetry only gives a warning, because the frames can still be captured.
  if (reportAdjustments &&
      v4l2_colorimetry::isHdVideoMode(static_cast<uint32_t>(std::max(width_, 0)),
                                      static_cast<uint32_t>(std::max(height_, 0))) &&
      ycbcrEnc_ != V4L2_YCBCR_ENC_709) {
    RCLCPP_WARN(logger_,
                "[v4l2] HD mode negotiated ycbcr=%s/colorspace=%s; expected REC709/709 limited. "
                "Colors can look BT.601-shifted if the driver ignores the requested colorimetry.",
                v4l2_colorimetry::ycbcrName(ycbcrEnc_),
                v4l2_colorimetry::colorspaceName(colorspace_));
  }
  // Built from the negotiated values, not the requested ones. This is the spec that sizes the
  // buffers and later describes each frame to the import.
  if (!buildCaptureFrameSpecFromV4L2(static_cast<uint32_t>(std::max(width_, 0)),
                                     static_cast<uint32_t>(std::max(height_, 0)), pixelFormat_,
                                     bytesPerLine_, sizeImage_, frameSpec_)) {
    RCLCPP_ERROR(logger_,
                 "[v4l2] invalid negotiated frame layout: %dx%d fmt=%s bytesperline=%u "
                 "sizeimage=%u",
                 width_, height_, fourccText(pixelFormat_).c_str(), bytesPerLine_, sizeImage_);
    return false;
  }
  return true;
}

// Tries the driver's frame rate control first and falls back to the standard call when the control
// is missing, refuses the value or cannot be set.
void V4L2Capture::setFps(int32_t fps) {
  negotiatedFps_ = 0.0;
  if (fps <= 0) return;
  if (hasFrameRateCtrl_) {
    // The control counts in millionths of a frame per second, so 30 becomes 30000000; the 64-bit
    // type leaves room for every possible fps.
    int64_t value = static_cast<int64_t>(fps) * 1000000;
    if (clampToCtrlRangeI64(frameRateCtrl_, value)) {
      if (setDriverCameraCtrls(std::nullopt, value)) {
        negotiatedFps_ = fps;
        if (debug_) {
          RCLCPP_INFO(logger_, "[v4l2] applied ctrl frame_rate=%lld (uFPS) for req_fps=%d",
                      static_cast<long long>(value), fps);
        }
        return;
      }
    } else if (debug_) {
      RCLCPP_WARN(logger_, "[v4l2] req_fps=%d out of range for frame_rate ctrl [%lld..%lld]", fps,
                  static_cast<long long>(frameRateCtrl_.minimum),
                  static_cast<long long>(frameRateCtrl_.maximum));
    }
  }
  setFpsStandard(fps);
}

// Asks for an interval of 1/fps seconds. Nothing is returned: negotiatedFps_ is 0 when no rate was
// asked for, the call failed or the driver gave no usable interval.
void V4L2Capture::setFpsStandard(int32_t fps) {
  negotiatedFps_ = 0.0;
  if (fps < 1) return;
  v4l2_streamparm parm{};
  parm.type = bufType_;
  parm.parm.capture.timeperframe.numerator = 1;
  parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(fps);
  if (xioctl(VIDIOC_S_PARM, &parm) < 0) {
    const int err = errno;
    // These codes mean that the node has no settable interval, which is common enough to mention
    // only in debug mode.
    if (err == ENOTTY || err == EINVAL) {
      if (debug_) {
        RCLCPP_INFO(logger_, "[v4l2] VIDIOC_S_PARM not supported on this node (%s)",
                    std::strerror(err));
      }
    } else {
      RCLCPP_WARN(logger_, "VIDIOC_S_PARM failed: %s", std::strerror(err));
    }
    return;
  }
  const uint32_t n = parm.parm.capture.timeperframe.numerator;
  const uint32_t d = parm.parm.capture.timeperframe.denominator;
  // The driver writes the interval it chose back into the same record, so the rate is its inverse:
  // 1001/30000 gives about 29.97.
  negotiatedFps_ = (n == 0 || d == 0) ? 0.0 : static_cast<double>(d) / static_cast<double>(n);
  if (debug_) {
    RCLCPP_INFO(logger_, "[v4l2] S_PARM req_fps=%d -> timeperframe=%u/%u (%.2f fps)", fps, n, d,
                negotiatedFps_);
  }
}

// With bufferCount_ at 0, qbuf() and writeFrameToPicture() refuse every index. The negotiated
// width, height and pixel format stay as they were.
void V4L2Capture::resetCounters() {
  bufferCount_ = 0;
  bytesPerLine_ = 0;
  sizeImage_ = 0;
  qbufLength_ = 0;
  frameSpec_ = vision::CaptureFrameSpec{};
}

// Goes backwards through the bring-up: stop the stream, drop the mappings, return the driver's
// buffers, clear the pool, close the node. The results of the ioctls are ignored so that each
// later step still runs. On a closed object it does nothing.
void V4L2Capture::close() {
  if (fd_ < 0) return;
  if (streaming_) {
    int type = static_cast<int>(bufType_);
    xioctl(VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  // Comes before the request for zero buffers, because a driver may refuse to free buffers that
  // are still mapped.
  releaseBuffers();
  v4l2_requestbuffers req{};
  req.count = 0;
  req.type = bufType_;
  req.memory = memory_;
  xioctl(VIDIOC_REQBUFS, &req);
  // Reset only after the request above has used it; the next open() starts with DMABUF again.
  memory_ = V4L2_MEMORY_DMABUF;
  // The pool's memory is given up after the driver has been told to stop and to let go of its
  // buffers.
  if (framePool_) framePool_->clear();
  resetCounters();
  io_->close(fd_);
  fd_ = -1;
}

// Shuts down without any ioctl on the device: closing the node takes the place of stopping the
// stream and returning the buffers. The pool is abandoned here, not cleared as in close().
void V4L2Capture::closeFast() {
  if (fd_ < 0) return;
  const int old = fd_;
  // Marked closed before the work starts, so a later close() or the destructor finds nothing left
  // to do.
  fd_ = -1;
  streaming_ = false;
  io_->close(old);
  // Mappings and exported descriptors outlive the closed node, so they still have to be released
  // one by one.
  releaseBuffers();
  if (framePool_) framePool_->abandon();
  resetCounters();
  memory_ = V4L2_MEMORY_DMABUF;
}

}  // namespace core_capture
