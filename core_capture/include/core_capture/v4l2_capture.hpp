/*
 * Declares the path of a frame from device node to picture. `open()` settles a format and brings
 * up the buffers, `dequeue()` hands out a `Frame` that names one driver buffer by index,
 * `writeFrameToPicture()` moves its content into a picture, and `enqueue()` gives the index back
 * to the driver. The object holds the descriptor, the buffers and the negotiated format together,
 * and keeps the requested values beside the granted ones. A failed step is described by
 * `lastError()` and `lastErrorDetail()` instead of an exception.
 */
#pragma once
// One V4L2 video capture device: open with format negotiation (vendor camera controls first,
// then the standard path), DMABUF capture buffers from the imaging library's capture frame pool
// (driver-allocated memory-mapped buffers where the driver cannot import DMABUF), dequeue and
// enqueue, and the hand-over of a captured buffer to a picture. Never throws for expected
// conditions; every request goes through the device access object and is repeated on EINTR.

#include <linux/videodev2.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_capture/v4l2_device_io.hpp"
#include "rclcpp/logger.hpp"
#include "vision/FrameRecords.hpp"

namespace vision {
class CaptureFramePool;
class VisionPicture;
}  // namespace vision

namespace core_capture {

// The values are fixed because `OpenError` carries them as a plain integer. They follow the usual
// bring-up order of a V4L2 stream: open, capability query, format, buffer request, allocation,
// queueing, stream on.
enum class OpenErrorKind : int32_t {
  None = 0,
  OpenFailed = 1,
  QueryCapFailed = 2,
  NotCaptureDevice = 3,
  NoStreaming = 4,
  ConfigureFailed = 5,
  RequestBuffersFailed = 6,
  AllocBuffersFailed = 7,
  QueueBuffersFailed = 8,
  StreamOnFailed = 9,
};

// A default object means no error, since kind 0 is `OpenErrorKind::None`.
struct OpenError {
  int32_t kind = 0;      // OpenErrorKind
  int32_t sysErrno = 0;  // errno of the failing system call, 0 when the step has none
};

const char* openErrorKindName(int32_t kind);

// `name` is a bare pointer that the struct does not own, so it has to point at text that outlives
// it, such as a string literal.
struct FpgaInputMode {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int64_t sensorMode = 0;
  const char* name = "";
  bool fallback = false;
};

// Allowing and blocking are two separate flags, so a default result takes neither side: nothing
// was read, and `code` stays at -1.
struct FpgaProbeResult {
  bool formatRead = false;
  bool allowsOpen = false;
  bool blocksOpen = false;
  int64_t code = -1;
  std::string detail;
};

// Vendor control ids (camera control class).
constexpr uint32_t kCtrlSensorMode = 0x009A2008;
constexpr uint32_t kCtrlFrameRate = 0x009A200B;
constexpr uint32_t kCtrlFpgaInputFormat = 0x009A2010;

uint8_t framePixelFormatFromV4L2(uint32_t fourcc);
bool supportedCapturePixelFormat(uint32_t fourcc);
// `bytesPerLine` is the driver's stride and can exceed the visible row. A 1920 pixel row of packed
// 16-bit 4:2:2 needs 3840 bytes, and a driver may report more for alignment, so the stride must
// not be computed from the width.
bool buildCaptureFrameSpecFromV4L2(uint32_t width, uint32_t height, uint32_t fourcc,
                                   uint32_t bytesPerLine, uint32_t sizeImage,
                                   vision::CaptureFrameSpec& spec);
// The four bytes of a fourcc, lowest first, cut at the first zero byte.
std::string fourccText(uint32_t fourcc);

namespace v4l2_colorimetry {
bool isHdVideoMode(uint32_t width, uint32_t height);
// Two overloads are needed because V4L2 describes single-planar and multi-planar formats with
// different structs, each with its own colour fields.
void applyPreferred(v4l2_pix_format& fmt, uint32_t width, uint32_t height);
void applyPreferred(v4l2_pix_format_mplane& fmt, uint32_t width, uint32_t height);
const char* colorspaceName(uint32_t code);
const char* xferName(uint32_t code);
const char* ycbcrName(uint32_t code);
const char* quantizationName(uint32_t code);
}  // namespace v4l2_colorimetry

class V4L2Capture {
 public:
  // Holds no pixels: `index` names a driver buffer, whose content is stable only until that index
  // is queued again.
  struct Frame {
    uint32_t index = 0;
    uint64_t bytesUsed = 0;
    int64_t timestampUs = 0;
    // The driver stamped the frame on the monotonic clock (the steady clock's): its capture
    // time, not the time it was dequeued.
    bool monotonicTimestamp = false;
  };

  // `io` empty: the process-wide device access (defaultDeviceIo()).
  explicit V4L2Capture(std::shared_ptr<V4l2DeviceIo> io = nullptr);
  // Has to be defined where `CaptureFramePool` is a complete type, because `framePool_` is a
  // `unique_ptr` to a class that is only forward declared here. The same holds for the move
  // operations.
  ~V4L2Capture();
  V4L2Capture(V4L2Capture&& other) noexcept;
  V4L2Capture& operator=(V4L2Capture&& other) noexcept;
  // A copy would hold the same descriptor and mappings as its source, and both objects would
  // release them.
  V4L2Capture(const V4L2Capture&) = delete;
  V4L2Capture& operator=(const V4L2Capture&) = delete;

  bool open(const std::string& devicePath, int32_t width, int32_t height, int32_t fps,
            uint32_t pixelFormat, int32_t bufferCount, const rclcpp::Logger& logger,
            bool debugLogging);
  void close();
  void closeFast();

  // Looks at the descriptor alone; whether the stream runs is kept separately in `streaming_`.
  bool isOpen() const { return fd_ >= 0; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint32_t pixfmt() const { return pixelFormat_; }
  uint32_t bufferCount() const { return bufferCount_; }
  // The request is kept apart from the result because `VIDIOC_S_FMT` may adjust size or pixel
  // format and still succeed. Compare these with `width()`, `height()` and `pixfmt()` to see what
  // the driver changed.
  int32_t requestedWidth() const { return requestedWidth_; }
  int32_t requestedHeight() const { return requestedHeight_; }
  int32_t requestedFps() const { return requestedFps_; }
  uint32_t requestedPixfmt() const { return requestedPixelFormat_; }
  // A fraction, because V4L2 expresses the rate as a time per frame: 1001/30000 s is about 29.97
  // fps.
  double negotiatedFps() const { return negotiatedFps_; }
  bool multiplanar() const { return multiplanar_; }
  uint32_t bufType() const { return bufType_; }
  uint32_t qbufLength() const { return qbufLength_; }
  const vision::CaptureFrameSpec& frameSpec() const { return frameSpec_; }
  // V4L2_MEMORY_DMABUF, or V4L2_MEMORY_MMAP when the driver could not import DMABUF.
  uint32_t memoryType() const { return memory_; }
  const OpenError& lastError() const { return lastError_; }
  const std::string& lastErrorDetail() const { return lastErrorDetail_; }

  bool configureNormal(int32_t width, int32_t height, int32_t fps, uint32_t pixelFormat,
                       bool strict);
  bool validateRequestAgainstEnumeration(int32_t width, int32_t height, int32_t fps,
                                         uint32_t pixelFormat, bool skipSizeFps);
  bool setFormat(int32_t width, int32_t height, uint32_t pixelFormat, bool reportAdjustments);
  void setFps(int32_t fps);
  void setFpsStandard(int32_t fps);

  // Static, with access object and descriptor passed in, so it can also serve a descriptor that no
  // capture object owns.
  static int ioctl_nointr(V4l2DeviceIo& io, int fd, unsigned long request, void* arg);

  // Vendor controls and the FPGA input format.
  void detectCtrls();
  static std::string normalizeCtrlName(const char* name);
  static bool ctrlNameMatchesAny(const v4l2_query_ext_ctrl& ctrl,
                                 std::initializer_list<const char*> names);
  // The extended and the legacy query both fill the extended record, so callers handle one type
  // whichever interface the driver offers.
  bool queryExtCtrlById(uint32_t id, v4l2_query_ext_ctrl& out);
  bool queryLegacyCtrlById(uint32_t id, v4l2_query_ext_ctrl& out);
  bool queryAnyCtrlById(uint32_t id, v4l2_query_ext_ctrl& out);
  bool findExtCtrlByName(std::initializer_list<const char*> names, v4l2_query_ext_ctrl& out);
  bool findLegacyCtrlByName(std::initializer_list<const char*> names, v4l2_query_ext_ctrl& out);
  bool findAnyCtrlByName(std::initializer_list<const char*> names, v4l2_query_ext_ctrl& out);
  bool acceptCtrlById(uint32_t id, v4l2_query_ext_ctrl& out,
                      std::initializer_list<const char*> names, const char* label);
  // Changes the caller's value in place. The range comes from the control record, so the record
  // must stem from a successful query.
  static bool clampToCtrlRangeI64(const v4l2_query_ext_ctrl& ctrl, int64_t& value);
  bool getCtrlValueI64(const v4l2_query_ext_ctrl& ctrl, int64_t& value);
  bool setCtrlValueI64(const v4l2_query_ext_ctrl& ctrl, int64_t value);
  // An empty optional means the value was not supplied, which is different from supplying 0.
  bool setDriverCameraCtrls(std::optional<int64_t> sensorMode, std::optional<int64_t> frameRate);
  bool enableOverride(bool enable);
  bool setTpgPattern(int32_t value);
  bool applyDriverCameraCtrlsForRequest(int32_t width, int32_t height, uint32_t pixelFormat,
                                        std::optional<int64_t> forcedSensorMode);
  // Size and rate are passed by reference and may come back changed, while the `asked` values keep
  // the caller's original request.
  bool configureWithDriverCameraControls(int32_t& width, int32_t& height, int32_t& fps,
                                         uint32_t pixelFormat, int32_t askedWidth,
                                         int32_t askedHeight, int32_t askedFps);
  static std::optional<FpgaInputMode> mapFpgaInputVideoFormatToMode(int64_t code);
  bool refreshFpgaInputFormat(bool* noSignal);
  std::optional<std::string> fpgaInputFormatName() const;
  std::optional<int64_t> fpgaInputFormatCode() const;
  // Static and addressed by path, so an input can be probed without a capture object.
  static FpgaProbeResult probeFpgaInput(const std::string& devicePath, const rclcpp::Logger& logger,
                                        bool debugLogging,
                                        std::shared_ptr<V4l2DeviceIo> io = nullptr);

  bool hasSensorModeCtrl() const { return hasSensorModeCtrl_; }
  bool hasFrameRateCtrl() const { return hasFrameRateCtrl_; }
  bool hasFpgaFormatCtrl() const { return hasFpgaFormatCtrl_; }
  bool hasTpgCtrl() const { return hasTpgCtrl_; }
  // Check `hasSensorModeCtrl()` first: until a control is found this is a zero-filled record, not
  // a usable range. The frame rate record follows the same rule.
  const v4l2_query_ext_ctrl& sensorModeCtrl() const { return sensorModeCtrl_; }
  const v4l2_query_ext_ctrl& frameRateCtrl() const { return frameRateCtrl_; }

  // Buffers and frame exchange.
  bool reqBuffersDmabuf(int count);
  bool queryDriverQbufLength(uint32_t index, uint32_t& length);
  bool allocCaptureBuffers(uint32_t count);
  bool qbuf(uint32_t index);
  bool enqueue(uint32_t index) { return qbuf(index); }
  // Read `fatal` as well as the return value; it is a separate output next to the frame.
  bool dequeue(Frame& frame, int timeoutMs, bool& fatal);
  int32_t dmabufFd(uint32_t index) const;
  bool writeFrameToPicture(const Frame& frame, vision::VisionPicture& picture);

 private:
  // Address and length stay together because `munmap` needs both. An exported descriptor holds its
  // own reference to the buffer, so it must be closed in addition to the unmapping.
  struct MappedBuffer {
    void* address = nullptr;
    size_t length = 0;
    int exportFd = -1;  // VIDIOC_EXPBUF descriptor, -1 when the driver cannot export
  };

  int xioctl(unsigned long request, void* arg);
  void fail(OpenErrorKind kind, int sysErrno, std::string detail);
  bool bringUpDmabuf(int32_t requested);
  bool bringUpMmap(int32_t requested);
  void releaseBuffers();
  // `v4l2_buffer` stores just a pointer to the planes, so the caller's array must live until the
  // ioctl has returned.
  v4l2_buffer bufferRecord_(uint32_t index, uint32_t memory, v4l2_plane* planes) const;
  void resetCounters();
  void debugSummary(const std::string& text) const;
  void logOpenError_(const std::string& text);
  void logDeviceAbsent_();  // the device node does not exist (yet)
  void endOpenAttempt_();

  // Declared first and therefore destroyed last, after the frame pool and the mapping records.
  std::shared_ptr<V4l2DeviceIo> io_;
  rclcpp::Logger logger_;
  std::string devicePath_;
  int32_t fd_ = -1;
  bool streaming_ = false;
  bool debug_ = false;
  bool openErrorLogged_ = false;  // this open attempt failed with a line of logOpenError_
  bool multiplanar_ = false;
  // Must agree with `multiplanar_`: the format, buffer and stream requests all name this type, and
  // the driver rejects one that does not fit the queue.
  uint32_t bufType_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t pixelFormat_ = 0;
  int32_t requestedWidth_ = 0;
  int32_t requestedHeight_ = 0;
  int32_t requestedFps_ = 0;
  uint32_t requestedPixelFormat_ = 0;
  double negotiatedFps_ = 0.0;
  // The granted count, which can differ from the requested one because `VIDIOC_REQBUFS` may change
  // it. Valid indices run from 0 to this value minus 1.
  uint32_t bufferCount_ = 0;
  uint32_t bytesPerLine_ = 0;
  uint32_t sizeImage_ = 0;
  uint32_t qbufLength_ = 0;
  uint32_t ycbcrEnc_ = 0;
  uint32_t colorspace_ = 0;
  uint32_t quantization_ = 0;
  uint32_t xfer_ = 0;
  vision::CaptureFrameSpec frameSpec_{};
  std::unique_ptr<vision::CaptureFramePool> framePool_;
  bool hasSensorModeCtrl_ = false;
  v4l2_query_ext_ctrl sensorModeCtrl_{};
  bool hasFrameRateCtrl_ = false;
  v4l2_query_ext_ctrl frameRateCtrl_{};
  bool hasFpgaFormatCtrl_ = false;
  v4l2_query_ext_ctrl fpgaFormatCtrl_{};
  int64_t fpgaFormatCode_ = -1;
  bool fpgaFormatKnown_ = false;
  bool fpgaFormatBlocking_ = false;
  bool openBlockedByFpga_ = false;
  OpenError lastError_{};
  std::string lastErrorDetail_;
  bool hasTpgCtrl_ = false;
  v4l2_query_ext_ctrl tpgCtrl_{};
  // Requesting, queueing and dequeueing must name the same memory type, so a fallback to mapped
  // buffers has to change this before buffers are requested again.
  uint32_t memory_ = V4L2_MEMORY_DMABUF;
  std::vector<MappedBuffer> mapped_;
};

}  // namespace core_capture
