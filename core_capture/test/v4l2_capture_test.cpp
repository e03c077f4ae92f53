// The V4L2 device object on the scripted driver: open failures and their records, format and
// frame-rate negotiation, vendor controls and the FPGA input gate, capture buffers (DMABUF and
// the memory-mapped fallback) and frame exchange.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core_capture/v4l2_capture.hpp"
#include "fake_v4l2_device.hpp"
#include "test_support.hpp"
#include "vision/VisionPicture.hpp"

using core_capture::V4L2Capture;
using fake_v4l2::DeviceSpec;
using fake_v4l2::FakeV4l2;

namespace {

// Tests script a driver through a DeviceSpec, register it under this path, open a capture on it
// and then check both sides: what the capture reports, and what the driver saw in control values,
// request counts and open descriptors. Table tests put a new driver in fake_ for each row, so
// control values and descriptor counts from one row cannot leak into the next.
constexpr char kPath[] = "/dev/fake_cam";
constexpr uint32_t kYUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kNV12 = V4L2_PIX_FMT_NV12;

class V4l2CaptureTest : public ::testing::Test {
 protected:
  // Registers the spec under kPath before opening, since the open looks the device up there. The
  // capture is returned even when the open failed, so callers can read its error record; success
  // is reported only through ok, which may be null when the result does not matter.
  std::unique_ptr<V4L2Capture> openWith(DeviceSpec spec, int w, int h, int fps,
                                        uint32_t fourcc = kYUYV, int buffers = 4,
                                        bool* ok = nullptr) {
    fake_->addDevice(kPath, std::move(spec));
    auto cap = std::make_unique<V4L2Capture>(fake_);
    const bool opened = cap->open(kPath, w, h, fps, fourcc, buffers, logger_, true);
    if (ok) *ok = opened;
    return cap;
  }
  // GoogleTest builds a new fixture for each test, so every test starts with a driver that has no
  // devices.
  std::shared_ptr<FakeV4l2> fake_ = std::make_shared<FakeV4l2>();
  rclcpp::Logger logger_ = rclcpp::get_logger("v4l2_test");
};

TEST_F(V4l2CaptureTest, OpenFailuresGiveTheirKindErrnoAndDetail) {
  // Nothing was registered at this path, so the open itself fails. The expected detail is built
  // with strerror rather than a fixed text, because its wording depends on the platform.
  V4L2Capture missing(fake_);
  EXPECT_FALSE(missing.open("/dev/nothing", 640, 480, 30, kYUYV, 4, logger_, false));
  EXPECT_EQ(missing.lastError().kind, 1);
  EXPECT_EQ(missing.lastError().sysErrno, ENOENT);
  EXPECT_EQ(missing.lastErrorDetail(), std::string("open failed: ") + std::strerror(ENOENT));
  EXPECT_FALSE(missing.isOpen());

  // Each row lacks one of the two abilities the open demands: the first device can stream but only
  // outputs, the second captures but cannot stream. The kind number tells the two refusals apart.
  struct Case {
    uint32_t caps;
    int kind;
    const char* detail;
  } cases[] = {
      {V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, 3, "device is not a capture device"},
      {V4L2_CAP_VIDEO_CAPTURE, 4, "device does not support streaming"},
  };
  for (const auto& c : cases) {
    DeviceSpec spec;
    spec.capabilities = c.caps;
    // Starts at the opposite of the expected result, so the check below also proves that the
    // open's result was stored.
    bool ok = true;
    auto cap = openWith(spec, 640, 480, 30, kYUYV, 4, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(cap->lastError().kind, c.kind);
    EXPECT_EQ(cap->lastErrorDetail(), c.detail);
    EXPECT_FALSE(cap->isOpen());
    // The capabilities can only be queried on an opened device, so a refusal must close the
    // descriptor again. The capture object is still alive here, which means the failed open did it
    // and not the destructor.
    EXPECT_EQ(fake_->openDescriptors(), 0);
  }
}

// The node retries an absent camera every 200 ms: its absence is told once, as a warning (the
// simulator may stand in for it), then only when the device's state changes (it opens, or it is
// gone again however soon).
TEST_F(V4l2CaptureTest, AbsentDeviceIsWarnedOnceUntilItsStateChanges) {
  capture_test::LogRecorder log;
  // The memory of an earlier warning outlives the capture objects, so this test uses a path that
  // no other test in this file opens.
  const std::string path = "/dev/fake_cam_absent";
  const std::string missing =
      "V4L2 device " + path + " not present: waiting for it (or for the simulator)";
  const std::string back = "V4L2 open(" + path + ") succeeded after earlier failures";
  fake_->addDevice(path, DeviceSpec{});
  // Each attempt makes a temporary capture that is destroyed when the call returns, as in a retry
  // that starts afresh. A flag kept as a plain member of the object could therefore not limit the
  // warning to one.
  const auto attempt = [&] {
    return V4L2Capture(fake_).open(path, 640, 480, 30, kYUYV, 4, logger_, false);
  };

  fake_->removeDevice(path);
  // Five failures must leave one warning and no error naming the path.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt());
  EXPECT_EQ(log.countAt(RCUTILS_LOG_SEVERITY_WARN, "", missing), 1u);
  EXPECT_EQ(log.countAtLeast(RCUTILS_LOG_SEVERITY_ERROR, path), 0u);
  fake_->restoreDevice(path);
  EXPECT_TRUE(attempt());
  // A second open in a row is no change of state, so the recovery message still counts one.
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count(back), 1u);
  fake_->removeDevice(path);
  // One failure after the recovery is enough to warn again, which makes two warnings in the whole
  // test.
  EXPECT_FALSE(attempt());
  EXPECT_EQ(log.count(missing), 2u);
}

// A camera that is there but will not open is a fault on the payload, whatever stands in for it.
TEST_F(V4l2CaptureTest, PresentDeviceThatFailsToOpenIsAnError) {
  capture_test::LogRecorder log;
  DeviceSpec spec;
  // The device is registered, so the path exists and the open fails for another reason than
  // absence. That difference decides between an error and the warning of the test above.
  spec.openErrno = EBUSY;
  bool ok = true;
  openWith(spec, 640, 480, 30, kYUYV, 4, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.countAt(RCUTILS_LOG_SEVERITY_ERROR, "",
                        std::string("V4L2 open(") + kPath + ") failed: " + std::strerror(EBUSY)),
            1u);
}

// A driver may announce both the single-planar and the multiplanar capture API, and every later
// buffer call must use the type chosen at open. Single-planar wins when both are there;
// multiplanar is used when it is the only one.
TEST_F(V4l2CaptureTest, DeviceOfferingBothApisIsDrivenSinglePlanar) {
  DeviceSpec spec;
  spec.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
  bool ok = false;
  auto cap = openWith(spec, 640, 480, 30, kYUYV, 4, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cap->bufType(), static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
  EXPECT_FALSE(cap->multiplanar());

  DeviceSpec mplane;
  mplane.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
  // A second driver lets the multiplanar device use the same path while the first capture is still
  // open on its own.
  auto fake2 = std::make_shared<FakeV4l2>();
  fake2->addDevice(kPath, mplane);
  V4L2Capture mp(fake2);
  ASSERT_TRUE(mp.open(kPath, 640, 480, 30, kYUYV, 4, logger_, false));
  EXPECT_TRUE(mp.multiplanar());
  EXPECT_EQ(mp.bufType(), static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
}

// Every row asks for 1920x1080 and varies what the driver enumerates. An empty list means the
// driver said nothing and does not restrict the request, as the last row shows with all three
// lists empty. An interval is seconds per frame: 1001/30000 is about 29.97 fps and is refused for
// 30, while 1/30 matches exactly. The expected log lines list the alternatives in sorted order,
// not in the order the driver gave them.
TEST_F(V4l2CaptureTest, NegotiationAgainstEnumerations) {
  capture_test::LogRecorder log;
  struct Case {
    const char* name;
    std::vector<uint32_t> formats;
    std::vector<fake_v4l2::FrameSize> sizes;
    std::vector<fake_v4l2::Interval> intervals;
    uint32_t fourcc;
    int fps;
    bool opens;
    const char* logLine;
  } cases[] = {
      {"unsupported pixel format",
       {kYUYV, kNV12},
       {},
       {},
       V4L2_PIX_FMT_MJPEG,
       30,
       false,
       "[v4l2] Requested pixfmt MJPG not supported; available: NV12 YUYV"},
      {"size outside the discrete list",
       {kYUYV},
       {{kYUYV, false, 1280, 720}, {kYUYV, false, 640, 360}},
       {},
       kYUYV,
       30,
       false,
       "Requested size 1920x1080 not supported for YUYV; available: 640x360 1280x720"},
      {"size inside a stepwise range",
       {kYUYV},
       {{kYUYV, true, 0, 0, 320, 4096, 240, 2160}},
       {},
       kYUYV,
       30,
       true,
       nullptr},
      {"NTSC interval does not match 30 fps",
       {kYUYV},
       {},
       {{1001, 30000}},
       kYUYV,
       30,
       false,
       "[v4l2] Requested fps 30 not supported for YUYV 1920x1080"},
      {"exact interval", {kYUYV}, {}, {{1, 25}, {1, 30}}, kYUYV, 30, true, nullptr},
      {"continuous intervals", {kYUYV}, {}, {{0, 0, true}}, kYUYV, 30, true, nullptr},
      {"nothing enumerated", {}, {}, {}, kYUYV, 30, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeV4l2>();
    DeviceSpec spec;
    spec.formats = c.formats;
    spec.sizes = c.sizes;
    spec.intervals = c.intervals;
    bool ok = false;
    auto cap = openWith(spec, 1920, 1080, c.fps, c.fourcc, 4, &ok);
    EXPECT_EQ(ok, c.opens);
    // Pixel format, size and frame rate refusals share one kind and detail; only the log line
    // tells which of them it was.
    if (!c.opens) {
      EXPECT_EQ(cap->lastError().kind, 5);
      EXPECT_EQ(cap->lastErrorDetail(), "format/fps configuration failed");
    }
    if (c.logLine) {
      EXPECT_TRUE(log.has(c.logLine)) << c.logLine;
    }
  }
}

// With no sizes enumerated there is nothing to refuse the request against, so the size the driver
// answers with is accepted. The capture then keeps both sizes: width and height are the negotiated
// ones, which buffers must follow, and the requested ones stay as asked.
TEST_F(V4l2CaptureTest, LenientPathAcceptsDriverAdjustedSize) {
  capture_test::LogRecorder log;
  DeviceSpec spec;
  spec.adjustFormat = [](uint32_t& w, uint32_t& h, uint32_t&) {
    w = 1280;
    h = 720;
  };
  // BT.601 encoding at an HD size is reported in the log but does not fail the open.
  spec.forceYcbcr = V4L2_YCBCR_ENC_601;
  bool ok = false;
  auto cap = openWith(spec, 1920, 1080, 30, kYUYV, 4, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cap->width(), 1280);
  EXPECT_EQ(cap->height(), 720);
  EXPECT_EQ(cap->requestedWidth(), 1920);
  EXPECT_EQ(cap->requestedHeight(), 1080);
  EXPECT_TRUE(log.has("[v4l2] normal path negotiated 1280x720 fmt=YUYV != requested 1920x1080"));
  EXPECT_TRUE(log.has("[v4l2] HD mode negotiated ycbcr=601/colorspace="));
}

// The frame rate control counts in millionths of a frame per second, so 30 fps is 30000000. A
// maximum of 120000000 admits it; 25000000 does not, and the rate then comes from the S_PARM
// answer, where 1001/30000 seconds per frame gives 29.97 fps. When S_PARM fails with ENOTTY and
// there is no control, the open still succeeds and the rate is 0, meaning unknown.
TEST_F(V4l2CaptureTest, FrameRateFromControlOrStreamParameters) {
  struct Case {
    const char* name;
    bool control;
    int64_t ctrlMax;
    int sparmErrno;
    uint32_t num, den;
    double expected;
  } cases[] = {
      {"control accepts the rate", true, 120000000, 0, 0, 0, 30.0},
      {"control range excludes it: S_PARM answer", true, 25000000, 0, 1001, 30000, 30000.0 / 1001},
      {"no S_PARM on the node", false, 0, ENOTTY, 0, 0, 0.0},
      {"S_PARM echo", false, 0, 0, 1, 30, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeV4l2>();
    DeviceSpec spec;
    spec.sparmErrno = c.sparmErrno;
    spec.sparmNumerator = c.num;
    spec.sparmDenominator = c.den;
    if (c.control) {
      spec.controls = {fake_v4l2::frameRateControl(1000000, c.ctrlMax)};
    }
    // Rows without an answer of their own get 1/30, or a zero denominator where S_PARM fails, so
    // that no usable rate is left behind the error.
    if (!c.num) {
      spec.sparmNumerator = 1;
      spec.sparmDenominator = c.sparmErrno ? 0 : 30;
    }
    bool ok = false;
    auto cap = openWith(spec, 640, 480, 30, kYUYV, 4, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NEAR(cap->negotiatedFps(), c.expected, 1e-9);
    // In the first row S_PARM would also answer 30 fps, so the rate alone does not show which way
    // was taken. The value written to the control does.
    if (c.control && c.ctrlMax >= 30000000) {
      EXPECT_EQ(fake_->controlValue(kPath, core_capture::kCtrlFrameRate), 30000000);
    }
  }
}

// The request is 1280x720 at 60 fps in every row. Code 41 stands for 1080P_30 and replaces it:
// size, rate, sensor mode and frame rate control must all follow the input instead. The fallback
// codes and the unknown code 7 block the open, and the detail names the format found.
TEST_F(V4l2CaptureTest, FpgaInputFormatOverridesTheRequestOrBlocksTheOpen) {
  struct Case {
    int64_t code;
    bool opens;
    const char* detail;
  } cases[] = {
      {41, true, ""},
      {0, false, "fpga input format fallback_720P_30 blocks open"},
      {15, false, "fpga input format fallback_720P_30 blocks open"},
      {16, false, "fpga input format fallback_720P_30 blocks open"},
      {32, false, "fpga input format fallback_720P_30 blocks open"},
      {7, false, "fpga input format unknown(7) blocks open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake_ = std::make_shared<FakeV4l2>();
    DeviceSpec spec;
    spec.controls = {fake_v4l2::sensorModeControl(1), fake_v4l2::frameRateControl(),
                     fake_v4l2::fpgaFormatControl(c.code)};
    // Only mode 0 gives 1920x1080, so the open can reach the input's size only by switching the
    // sensor mode.
    spec.sensorModeSize = [](int64_t mode, uint32_t& w, uint32_t& h) {
      w = mode == 0 ? 1920 : 1280;
      h = mode == 0 ? 1080 : 720;
      return true;
    };
    bool ok = false;
    auto cap = openWith(spec, 1280, 720, 60, kYUYV, 4, &ok);
    EXPECT_EQ(ok, c.opens);
    if (c.opens) {
      EXPECT_EQ(cap->width(), 1920);
      EXPECT_EQ(cap->requestedWidth(), 1920);
      EXPECT_EQ(cap->requestedFps(), 30);
      EXPECT_EQ(fake_->controlValue(kPath, core_capture::kCtrlSensorMode), 0);
      EXPECT_EQ(fake_->controlValue(kPath, core_capture::kCtrlFrameRate), 30000000);
      EXPECT_EQ(cap->fpgaInputFormatName().value_or(""), "1080P_30");
    } else {
      EXPECT_EQ(cap->lastError().kind, 5);
      EXPECT_EQ(cap->lastErrorDetail(), c.detail);
    }
  }

  fake_ = std::make_shared<FakeV4l2>();
  DeviceSpec unreadable;
  auto fpga = fake_v4l2::fpgaFormatControl(41);
  // The control exists but reading its value fails. This blocks the open too, because an
  // unreadable input format cannot be taken as a usable one.
  fpga.readErrno = EIO;
  unreadable.controls = {fpga};
  bool ok = true;
  auto cap = openWith(unreadable, 1280, 720, 30, kYUYV, 4, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(cap->lastErrorDetail(), "fpga input format unreadable");

  // The probe answers the same question from a path alone, without a capture object, and gives the
  // same detail as the failed open.
  const auto probe = V4L2Capture::probeFpgaInput(kPath, logger_, false, fake_);
  EXPECT_FALSE(probe.formatRead);
  EXPECT_EQ(probe.detail, "fpga input format unreadable");
  // This device has no such control at all, which the probe reports differently from a control
  // that cannot be read.
  fake_->addDevice("/dev/ok", DeviceSpec{});
  DeviceSpec good;
  good.controls = {fake_v4l2::fpgaFormatControl(35)};
  fake_->addDevice("/dev/good", good);
  const auto allowed = V4L2Capture::probeFpgaInput("/dev/good", logger_, false, fake_);
  EXPECT_TRUE(allowed.allowsOpen);
  EXPECT_EQ(allowed.code, 35);
  EXPECT_EQ(allowed.detail, "fpga input format 720P_60 allows open");
  EXPECT_EQ(V4L2Capture::probeFpgaInput("/dev/ok", logger_, false, fake_).detail,
            "fpga input format ctrl unavailable");
  EXPECT_EQ(fake_->openDescriptors(), 0);  // the probes release their descriptors
}

TEST_F(V4l2CaptureTest, ControlsFoundByIdOrNameAndRangeChecked) {
  capture_test::LogRecorder log;
  DeviceSpec spec;
  // Both controls keep their usual ids but carry other names. "Sensor Mode" normalises to the same
  // text as sensor_mode, so nothing is logged; "Vendor FPS" does not match, so the control is
  // still used by its id and the mismatch is logged.
  auto sensor = fake_v4l2::sensorModeControl(1);
  sensor.name = "Sensor Mode";
  auto rate = fake_v4l2::frameRateControl();
  rate.name = "Vendor FPS";
  fake_v4l2::Control tpg;
  tpg.id = 0x009A2100;
  tpg.name = "TPG Set Ctrl";
  tpg.legacyOnly = true;
  // A value other than zero, so that the zero found after the open proves a write.
  tpg.value = 3;
  spec.controls = {sensor, rate, tpg};
  bool ok = false;
  auto cap = openWith(spec, 1280, 720, 30, kYUYV, 4, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(cap->hasSensorModeCtrl());
  EXPECT_TRUE(cap->hasFrameRateCtrl());
  EXPECT_TRUE(cap->hasTpgCtrl());
  EXPECT_EQ(fake_->controlValue(kPath, 0x009A2100), 0);  // test pattern switched off
  EXPECT_EQ(fake_->controlValue(kPath, core_capture::kCtrlSensorMode), 1);  // hint for 720p
  EXPECT_FALSE(log.has("ctrl sensor_mode detected by id"));
  EXPECT_TRUE(log.has("ctrl frame_rate detected by id=0x009a200b but name='Vendor FPS'"));

  v4l2_query_ext_ctrl range{};
  range.minimum = 0;
  range.maximum = 100;
  range.step = 3;
  // Values inside the range are rounded down to a step counted from the minimum: 10 becomes 0 + 3
  // x 3 = 9, and 99 already lies on a step. Values outside are refused and left as they were, not
  // pulled to the nearest limit.
  struct Clamp {
    int64_t in;
    bool ok;
    int64_t out;
  } clamps[] = {{10, true, 9}, {101, false, 101}, {99, true, 99}, {-1, false, -1}, {0, true, 0}};
  for (const auto& c : clamps) {
    // The function changes its argument in place, so it works on a copy and the table value stays
    // available for the failure message.
    int64_t v = c.in;
    EXPECT_EQ(V4L2Capture::clampToCtrlRangeI64(range, v), c.ok) << c.in;
    EXPECT_EQ(v, c.out) << c.in;
  }
  EXPECT_EQ(V4L2Capture::normalizeCtrlName("Sensor Mode"),
            V4L2Capture::normalizeCtrlName("sensor_mode"));
  // Names must match as a whole after normalising; a longer name that merely begins the same is
  // another control.
  EXPECT_NE(V4L2Capture::normalizeCtrlName("sensor_mode_id"),
            V4L2Capture::normalizeCtrlName("SensorMode"));
}

// A failed search through the sensor modes does not end the open. Every mode gives 1280x720, so
// none reaches 1600x900; the search logs where the driver stayed, and the standard path then
// accepts the driver's size.
TEST_F(V4l2CaptureTest, SensorModeProbeFailsWhenNoModeGivesTheSize) {
  capture_test::LogRecorder log;
  DeviceSpec spec;
  auto sensor = fake_v4l2::sensorModeControl(3);
  spec.controls = {sensor};
  spec.sensorModeSize = [](int64_t, uint32_t& w, uint32_t& h) {
    w = 1280;
    h = 720;
    return true;
  };
  spec.adjustFormat = [](uint32_t& w, uint32_t& h, uint32_t&) {
    if (w == 1600) {  // the standard path cannot do it either
      w = 1280;
      h = 720;
    }
  };
  bool ok = true;
  auto cap = openWith(spec, 1600, 900, 30, kYUYV, 4, &ok);
  EXPECT_TRUE(log.has(
      "[v4l2] No sensor_mode produced 1600x900 fmt=YUYV. Driver stayed at 1280x720 fmt=YUYV"));
  EXPECT_TRUE(log.has("[v4l2] Hint: check fpga_input_video_format and sensor_mode mapping."));
  // The standard path then opens at what the driver gives.
  EXPECT_TRUE(ok);
  EXPECT_EQ(cap->width(), 1280);
}

// The stride must cover a row and the buffer must hold all planes. NV12 at 1920x1080 needs 1920 x
// 1080 x 3/2 = 3110400 bytes; a stride of 2048 would need 3317760 and fails with the same size,
// and 1900 is shorter than a row. Width 1921 fails for being odd, since its size is ample. The
// packed formats need 1280 x 2 x 720 = 1843200 bytes, and one byte less is refused.
TEST_F(V4l2CaptureTest, FrameSpecFromNegotiatedFormat) {
  struct Case {
    uint32_t w, h, fourcc, bpl, size;
    bool valid;
  } cases[] = {
      {1920, 1080, kNV12, 1920, 3110400, true},
      {1920, 1080, kNV12, 2048, 3110400, false},
      {1921, 1080, kNV12, 1922, 3200000, false},
      {1920, 1080, kNV12, 1900, 3110400, false},
      {1280, 720, kYUYV, 2560, 1843200, true},
      {1280, 720, kYUYV, 2560, 1843199, false},
      {1280, 720, V4L2_PIX_FMT_UYVY, 2560, 1843200, true},
      {1280, 720, V4L2_PIX_FMT_MJPEG, 2560, 1843200, false},
  };
  for (const auto& c : cases) {
    vision::CaptureFrameSpec spec;
    EXPECT_EQ(core_capture::buildCaptureFrameSpecFromV4L2(c.w, c.h, c.fourcc, c.bpl, c.size, spec),
              c.valid)
        << c.w << "x" << c.h << " bpl " << c.bpl << " size " << c.size;
  }
  vision::CaptureFrameSpec nv12;
  ASSERT_TRUE(core_capture::buildCaptureFrameSpecFromV4L2(1920, 1080, kNV12, 1920, 3110400, nv12));
  // The chroma plane begins right after the luma, at 1920 x 1080 = 2073600, and has half as many
  // rows.
  EXPECT_EQ(nv12.planes[1].offset, 2073600u);
  EXPECT_EQ(nv12.planes[1].rows, 540u);
  vision::CaptureFrameSpec mjpg;
  // The refusal is already checked above; here it matters that the spec stays empty, so a caller
  // cannot mistake it for a usable layout.
  core_capture::buildCaptureFrameSpecFromV4L2(640, 480, V4L2_PIX_FMT_MJPEG, 1280, 614400, mjpg);
  EXPECT_EQ(mjpg.totalSize, 0u);
  EXPECT_EQ(mjpg.format, 0);
}

// At least two buffers are needed: a request for one is raised to two, and a driver that grants
// only one fails the open. A zero in the grant or length column leaves the driver's normal
// behaviour. The frame size is 640 x 480 x 2 = 614400 bytes unless the driver reports longer
// buffers, as with 700000.
TEST_F(V4l2CaptureTest, BufferRequestsAndSizing) {
  struct Case {
    const char* name;
    int asked;
    uint32_t grant;
    uint32_t querybuf;
    bool opens;
    uint32_t buffers;
  } cases[] = {
      {"one asked, two requested", 1, 0, 0, true, 2},
      {"driver grants one", 4, 1, 0, false, 0},
      {"larger driver length raises the frame size", 4, 0, 700000, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeV4l2>();
    DeviceSpec spec;
    spec.grantBuffers = c.grant;
    spec.querybufLength = c.querybuf;
    // Without memory mapping there is no second way to get buffers, so the rows test the DMABUF
    // request alone.
    spec.mmap = false;
    bool ok = false;
    auto cap = openWith(spec, 640, 480, 30, kYUYV, c.asked, &ok);
    EXPECT_EQ(ok, c.opens);
    if (!c.opens) {
      EXPECT_EQ(cap->lastError().kind, 6);
      EXPECT_EQ(cap->lastErrorDetail(), "failed to request V4L2 DMA buffers");
      // A failed open has no buffers or frame layout to check.
      continue;
    }
    EXPECT_EQ(cap->bufferCount(), c.buffers);
    EXPECT_EQ(cap->frameSpec().totalSize, c.querybuf ? c.querybuf : 614400u);
    EXPECT_EQ(cap->memoryType(), static_cast<uint32_t>(V4L2_MEMORY_DMABUF));
  }
}

// The three rows take away one ability after another: first DMABUF import, then the export of the
// driver's own buffers, which leaves copying from the mapping. The caller's sequence of dequeue,
// write and enqueue is the same for all three.
TEST_F(V4l2CaptureTest, FramesReachPicturesThroughDmabufOrMemoryMappedBuffers) {
  struct Case {
    const char* name;
    bool dmabuf;
    bool expbuf;
    uint32_t memory;
  } cases[] = {
      {"DMABUF import", true, true, V4L2_MEMORY_DMABUF},
      {"driver buffers exported as dma-buf", false, true, V4L2_MEMORY_MMAP},
      {"driver buffers copied from the mapping", false, false, V4L2_MEMORY_MMAP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeV4l2>();
    DeviceSpec spec;
    spec.dmabuf = c.dmabuf;
    spec.expbuf = c.expbuf;
    spec.fps = 0;  // a frame as soon as a buffer is queued
    bool ok = false;
    auto cap = openWith(spec, 640, 480, 30, kYUYV, 4, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cap->memoryType(), c.memory);
    auto picture = vision::VisionPicture::create(640, 480);
    // Six frames are more than the four buffers, so the last ones arrive only if buffers are
    // really handed back and used again.
    for (uint64_t expected = 1; expected <= 6; ++expected) {
      V4L2Capture::Frame frame;
      bool fatal = true;
      ASSERT_TRUE(cap->dequeue(frame, 100, fatal));
      EXPECT_FALSE(fatal);
      EXPECT_LT(frame.index, cap->bufferCount());
      EXPECT_EQ(frame.bytesUsed, 614400u);
      EXPECT_GT(frame.timestampUs, 0);
      ASSERT_TRUE(cap->writeFrameToPicture(frame, *picture));
      // The driver stamped the frame number into the first bytes: byte 0 is the first luma.
      EXPECT_EQ(picture->lumaData()[0], static_cast<uint8_t>(expected));
      // The buffer goes back only after its contents have reached the picture; once queued, the
      // driver may overwrite it.
      ASSERT_TRUE(cap->enqueue(frame.index));
    }
    // Closed by hand because the object lives to the end of the loop body, and the descriptors are
    // counted before that.
    cap->close();
    EXPECT_EQ(fake_->openDescriptors(), 0);
  }
}

TEST_F(V4l2CaptureTest, DequeueOutcomes) {
  DeviceSpec spec;
  spec.fps = 30;
  bool ok = false;
  auto cap = openWith(spec, 640, 480, 30, kYUYV, 4, &ok);
  ASSERT_TRUE(ok);
  // A stalled device stays open but delivers nothing, so the wait runs out. The flag starts as
  // true, which means the timeout must actively clear it.
  fake_->setStalled(kPath, true);
  V4L2Capture::Frame frame;
  bool fatal = true;
  EXPECT_FALSE(cap->dequeue(frame, 0, fatal));
  EXPECT_FALSE(fatal);  // a timeout is not an error
  // A failing poll returns false just like a timeout; only the flag tells the caller that waiting
  // longer will not help.
  fake_->failPolls(kPath, 1);
  EXPECT_FALSE(cap->dequeue(frame, 0, fatal));
  EXPECT_TRUE(fatal);
  fake_->removeDevice(kPath);
  EXPECT_FALSE(cap->dequeue(frame, 10, fatal));
  EXPECT_TRUE(fatal);
}

TEST_F(V4l2CaptureTest, FastCloseIssuesNoRequest) {
  bool ok = false;
  auto cap = openWith(DeviceSpec{}, 640, 480, 30, kYUYV, 4, &ok);
  ASSERT_TRUE(ok);
  // Taken after the open, which issues requests of its own.
  const uint64_t before = fake_->requests();
  cap->closeFast();
  // A normal close after the fast one must find nothing left to do, so the request count still may
  // not move. The descriptor is released all the same, since closing it is not counted as a
  // request.
  cap->close();
  EXPECT_EQ(fake_->requests(), before);
  EXPECT_FALSE(cap->isOpen());
  EXPECT_EQ(fake_->openDescriptors(), 0);
}

}  // namespace
