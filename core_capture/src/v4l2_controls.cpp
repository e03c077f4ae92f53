// Vendor camera controls of the capture driver (sensor mode, frame rate, FPGA input video
// format, override, test pattern) and the configuration path that drives them.
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core_capture/v4l2_capture.hpp"
#include "rclcpp/logging.hpp"

namespace core_capture {

namespace {

const std::initializer_list<const char*> kSensorModeIdNames = {"sensor_mode", "sensor_mode_id",
                                                               "Sensor Mode", "SensorMode"};
const std::initializer_list<const char*> kSensorModeSearch = {"sensor_mode", "sensor_mode_id",
                                                              "Sensor Mode"};
const std::initializer_list<const char*> kFrameRateIdNames = {"frame_rate", "Frame Rate",
                                                              "FrameRate"};
const std::initializer_list<const char*> kFrameRateSearch = {"frame_rate", "Frame Rate"};
const std::initializer_list<const char*> kFpgaNames = {"fpga_input_video_format",
                                                       "FPGA Input Video Format"};
const std::initializer_list<const char*> kTpgNames = {"tpg_set_ctrl", "tpg set ctrl", "tpg_set"};
const std::initializer_list<const char*> kOverrideNames = {"override_enable", "override enable",
                                                           "overrideenable"};

std::string ctrlName(const v4l2_query_ext_ctrl& c) {
  return std::string(c.name, strnlen(c.name, sizeof(c.name)));
}

void fromLegacy(const v4l2_queryctrl& q, v4l2_query_ext_ctrl& out) {
  out = v4l2_query_ext_ctrl{};
  out.id = q.id;
  out.type = q.type;
  std::memcpy(out.name, q.name, sizeof(q.name));
  out.name[sizeof(out.name) - 1] = '\0';
  out.minimum = q.minimum;
  out.maximum = q.maximum;
  out.step = static_cast<uint64_t>(q.step);
  out.default_value = q.default_value;
  out.flags = q.flags;
}

}  // namespace

std::string V4L2Capture::normalizeCtrlName(const char* name) {
  std::string out;
  if (!name) return out;
  for (const char* p = name; *p; ++p) {
    const char c = *p;
    if (c == ' ' || c == '-' || c == '_') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool V4L2Capture::ctrlNameMatchesAny(const v4l2_query_ext_ctrl& ctrl,
                                     std::initializer_list<const char*> names) {
  const std::string name = ctrlName(ctrl);
  if (name.empty()) return false;
  const std::string norm = normalizeCtrlName(name.c_str());
  for (const char* candidate : names) {
    if (!candidate || !*candidate) continue;
    if (norm == normalizeCtrlName(candidate)) return true;
  }
  return false;
}

bool V4L2Capture::queryExtCtrlById(uint32_t id, v4l2_query_ext_ctrl& out) {
  v4l2_query_ext_ctrl q{};
  q.id = id;
  if (xioctl(VIDIOC_QUERY_EXT_CTRL, &q) < 0) return false;
  out = q;
  return true;
}

bool V4L2Capture::queryLegacyCtrlById(uint32_t id, v4l2_query_ext_ctrl& out) {
  v4l2_queryctrl q{};
  q.id = id;
  if (xioctl(VIDIOC_QUERYCTRL, &q) < 0) return false;
  if (q.flags & V4L2_CTRL_FLAG_DISABLED) return false;
  fromLegacy(q, out);
  return true;
}

bool V4L2Capture::queryAnyCtrlById(uint32_t id, v4l2_query_ext_ctrl& out) {
  return queryExtCtrlById(id, out) || queryLegacyCtrlById(id, out);
}

bool V4L2Capture::findExtCtrlByName(std::initializer_list<const char*> names,
                                    v4l2_query_ext_ctrl& out) {
  uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL;
  for (int guard = 0; guard < 4096; ++guard) {
    v4l2_query_ext_ctrl q{};
    q.id = next;
    if (xioctl(VIDIOC_QUERY_EXT_CTRL, &q) < 0) return false;
    next = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;
    if (q.flags & V4L2_CTRL_FLAG_DISABLED) continue;
    if (ctrlNameMatchesAny(q, names)) {
      out = q;
      return true;
    }
  }
  return false;
}

bool V4L2Capture::findLegacyCtrlByName(std::initializer_list<const char*> names,
                                       v4l2_query_ext_ctrl& out) {
  uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL;
  for (int guard = 0; guard < 4096; ++guard) {
    v4l2_queryctrl q{};
    q.id = next;
    if (xioctl(VIDIOC_QUERYCTRL, &q) < 0) return false;
    next = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;
    if (q.flags & V4L2_CTRL_FLAG_DISABLED) continue;
    v4l2_query_ext_ctrl ext{};
    fromLegacy(q, ext);
    if (ctrlNameMatchesAny(ext, names)) {
      out = ext;
      return true;
    }
  }
  return false;
}

bool V4L2Capture::findAnyCtrlByName(std::initializer_list<const char*> names,
                                    v4l2_query_ext_ctrl& out) {
  return findExtCtrlByName(names, out) || findLegacyCtrlByName(names, out);
}

bool V4L2Capture::acceptCtrlById(uint32_t id, v4l2_query_ext_ctrl& out,
                                 std::initializer_list<const char*> names, const char* label) {
  v4l2_query_ext_ctrl q{};
  if (!queryAnyCtrlById(id, q)) return false;
  if (q.flags & V4L2_CTRL_FLAG_DISABLED) return false;
  out = q;
  if (debug_ && names.size() > 0 && !ctrlNameMatchesAny(q, names)) {
    RCLCPP_INFO(logger_,
                "[v4l2] ctrl %s detected by id=0x%08x but name='%s' (vendor naming) -> accepted",
                label ? label : "?", id, ctrlName(q).c_str());
  }
  return true;
}

void V4L2Capture::detectCtrls() {
  hasSensorModeCtrl_ = hasFrameRateCtrl_ = hasFpgaFormatCtrl_ = hasTpgCtrl_ = false;
  sensorModeCtrl_ = frameRateCtrl_ = fpgaFormatCtrl_ = tpgCtrl_ = v4l2_query_ext_ctrl{};
  hasSensorModeCtrl_ =
      acceptCtrlById(kCtrlSensorMode, sensorModeCtrl_, kSensorModeIdNames, "sensor_mode");
  hasFrameRateCtrl_ =
      acceptCtrlById(kCtrlFrameRate, frameRateCtrl_, kFrameRateIdNames, "frame_rate");
  hasFpgaFormatCtrl_ =
      acceptCtrlById(kCtrlFpgaInputFormat, fpgaFormatCtrl_, kFpgaNames, "fpga_input_video_format");
  if (!hasSensorModeCtrl_)
    hasSensorModeCtrl_ = findAnyCtrlByName(kSensorModeSearch, sensorModeCtrl_);
  if (!hasFrameRateCtrl_) hasFrameRateCtrl_ = findAnyCtrlByName(kFrameRateSearch, frameRateCtrl_);
  if (!hasFpgaFormatCtrl_) hasFpgaFormatCtrl_ = findAnyCtrlByName(kFpgaNames, fpgaFormatCtrl_);
  hasTpgCtrl_ = findAnyCtrlByName(kTpgNames, tpgCtrl_);
  if (!debug_) return;
  auto ranged = [this](const char* label, const v4l2_query_ext_ctrl& c) {
    RCLCPP_INFO(logger_, "[v4l2] ctrl %s id=0x%08x name='%s' type=%u min=%lld max=%lld step=%llu",
                label, c.id, ctrlName(c).c_str(), c.type, static_cast<long long>(c.minimum),
                static_cast<long long>(c.maximum), static_cast<unsigned long long>(c.step));
  };
  if (hasSensorModeCtrl_) ranged("sensor_mode", sensorModeCtrl_);
  if (hasFrameRateCtrl_) ranged("frame_rate", frameRateCtrl_);
  if (hasFpgaFormatCtrl_) {
    RCLCPP_INFO(logger_, "[v4l2] ctrl fpga_input_video_format id=0x%08x name='%s' type=%u",
                fpgaFormatCtrl_.id, ctrlName(fpgaFormatCtrl_).c_str(), fpgaFormatCtrl_.type);
  }
  if (hasTpgCtrl_) ranged("tpg_set_ctrl", tpgCtrl_);
}

bool V4L2Capture::clampToCtrlRangeI64(const v4l2_query_ext_ctrl& ctrl, int64_t& value) {
  if (value < ctrl.minimum || value > ctrl.maximum) return false;
  if (ctrl.step <= 1) return true;
  // value - minimum fits in 64 unsigned bits since both lie in [minimum, maximum].
  const uint64_t offset = static_cast<uint64_t>(value) - static_cast<uint64_t>(ctrl.minimum);
  const uint64_t lowered = offset / ctrl.step * ctrl.step;
  const uint64_t result = static_cast<uint64_t>(ctrl.minimum) + lowered;
  int64_t r = static_cast<int64_t>(result);
  if (r < ctrl.minimum) r = ctrl.minimum;
  if (r > ctrl.maximum) r = ctrl.maximum;
  value = r;
  return true;
}

bool V4L2Capture::getCtrlValueI64(const v4l2_query_ext_ctrl& ctrl, int64_t& value) {
  if (fd_ < 0) return false;
  v4l2_ext_control c{};
  c.id = ctrl.id;
  v4l2_ext_controls cs{};
  cs.which = ctrl.id & 0x0FFF0000;
  cs.count = 1;
  cs.controls = &c;
  if (xioctl(VIDIOC_G_EXT_CTRLS, &cs) == 0) {
    value = ctrl.type == V4L2_CTRL_TYPE_INTEGER64 ? c.value64 : c.value;
    return true;
  }
  int err = errno;
  if (ctrl.type != V4L2_CTRL_TYPE_INTEGER64) {
    v4l2_control legacy{};
    legacy.id = ctrl.id;
    if (xioctl(VIDIOC_G_CTRL, &legacy) == 0) {
      value = legacy.value;
      return true;
    }
    err = errno;
  }
  if (debug_) {
    RCLCPP_WARN(logger_, "[v4l2] Failed to read ctrl id=0x%08x: %s", ctrl.id, std::strerror(err));
  }
  return false;
}

bool V4L2Capture::setCtrlValueI64(const v4l2_query_ext_ctrl& ctrl, int64_t value) {
  if (fd_ < 0) return false;
  if (!clampToCtrlRangeI64(ctrl, value)) return false;
  v4l2_ext_control c{};
  c.id = ctrl.id;
  if (ctrl.type == V4L2_CTRL_TYPE_INTEGER64) {
    c.value64 = value;
  } else {
    c.value = static_cast<int32_t>(value);
  }
  v4l2_ext_controls cs{};
  cs.which = ctrl.id & 0x0FFF0000;
  cs.count = 1;
  cs.controls = &c;
  if (xioctl(VIDIOC_S_EXT_CTRLS, &cs) == 0) return true;
  int err = errno;
  if (ctrl.type != V4L2_CTRL_TYPE_INTEGER64) {
    v4l2_control legacy{};
    legacy.id = ctrl.id;
    legacy.value = static_cast<int32_t>(value);
    if (xioctl(VIDIOC_S_CTRL, &legacy) == 0) return true;
    err = errno;
  }
  if (debug_) {
    RCLCPP_WARN(logger_, "[v4l2] Failed to set ctrl id=0x%08x: %s", ctrl.id, std::strerror(err));
  }
  return false;
}

bool V4L2Capture::setDriverCameraCtrls(std::optional<int64_t> sensorMode,
                                       std::optional<int64_t> frameRate) {
  v4l2_ext_control ctrls[2]{};
  uint32_t n = 0;
  auto add = [&](const v4l2_query_ext_ctrl& meta, int64_t v) {
    ctrls[n].id = meta.id;
    if (meta.type == V4L2_CTRL_TYPE_INTEGER64) {
      ctrls[n].value64 = v;
    } else {
      ctrls[n].value = static_cast<int32_t>(v);
    }
    ++n;
  };
  if (sensorMode && hasSensorModeCtrl_) add(sensorModeCtrl_, *sensorMode);
  if (frameRate && hasFrameRateCtrl_) add(frameRateCtrl_, *frameRate);
  if (n == 0) return true;
  v4l2_ext_controls cs{};
  cs.which = V4L2_CTRL_CLASS_CAMERA;
  cs.count = n;
  cs.controls = ctrls;
  std::string suffix;
  if (sensorMode) suffix += " sensor_mode=" + std::to_string(*sensorMode);
  if (frameRate) suffix += " frame_rate=" + std::to_string(*frameRate);
  if (xioctl(VIDIOC_S_EXT_CTRLS, &cs) < 0) {
    if (debug_) {
      RCLCPP_WARN(
          logger_, "%s",
          (std::string("[v4l2] VIDIOC_S_EXT_CTRLS failed: ") + std::strerror(errno) + suffix)
              .c_str());
    }
    return false;
  }
  if (debug_) RCLCPP_INFO(logger_, "%s", ("[v4l2] set driver camera ctrls:" + suffix).c_str());
  return true;
}

bool V4L2Capture::enableOverride(bool enable) {
  if (fd_ < 0) return false;
  v4l2_query_ext_ctrl ctrl{};
  if (!findAnyCtrlByName(kOverrideNames, ctrl)) {
    if (debug_) RCLCPP_WARN(logger_, "[v4l2] override_enable ctrl not found (by name).");
    return false;
  }
  int64_t value = enable ? 1 : 0;
  if (!clampToCtrlRangeI64(ctrl, value)) {
    if (debug_) {
      RCLCPP_WARN(logger_, "[v4l2] override_enable value=%lld out of range [%lld..%lld]",
                  static_cast<long long>(value), static_cast<long long>(ctrl.minimum),
                  static_cast<long long>(ctrl.maximum));
    }
    return false;
  }
  if (!setCtrlValueI64(ctrl, value)) {
    if (debug_) {
      RCLCPP_WARN(logger_, "[v4l2] Failed to set override_enable=%lld",
                  static_cast<long long>(value));
    }
    return false;
  }
  if (debug_) {
    RCLCPP_INFO(logger_, "[v4l2] override_enable set to %lld (ctrl id=0x%08x name='%s')",
                static_cast<long long>(value), ctrl.id, ctrlName(ctrl).c_str());
  }
  return true;
}

bool V4L2Capture::setTpgPattern(int32_t value) {
  if (!hasTpgCtrl_) return true;
  int64_t v = value;
  if (!clampToCtrlRangeI64(tpgCtrl_, v)) {
    RCLCPP_WARN(logger_, "[v4l2] tpg_set_ctrl=%lld out of range [%lld..%lld]",
                static_cast<long long>(v), static_cast<long long>(tpgCtrl_.minimum),
                static_cast<long long>(tpgCtrl_.maximum));
    return false;
  }
  if (!setCtrlValueI64(tpgCtrl_, v)) {
    RCLCPP_WARN(logger_, "[v4l2] Failed to set tpg_set_ctrl=%lld", static_cast<long long>(v));
    return false;
  }
  if (debug_) RCLCPP_INFO(logger_, "[v4l2] set tpg_set_ctrl=%d", value);
  return true;
}

bool V4L2Capture::applyDriverCameraCtrlsForRequest(int32_t width, int32_t height,
                                                   uint32_t pixelFormat,
                                                   std::optional<int64_t> forcedSensorMode) {
  if (!hasSensorModeCtrl_) return true;
  auto produces = [&](int64_t mode) {
    if (!setDriverCameraCtrls(mode, std::nullopt)) return false;
    if (!setFormat(width, height, pixelFormat, false)) return false;
    return width_ == width && height_ == height && pixelFormat_ == pixelFormat;
  };
  if (forcedSensorMode) {
    int64_t mode = *forcedSensorMode;
    if (clampToCtrlRangeI64(sensorModeCtrl_, mode)) {
      if (produces(mode)) {
        if (debug_) {
          RCLCPP_INFO(logger_, "[v4l2] selected sensor_mode=%lld for %dx%d (forced)",
                      static_cast<long long>(mode), width, height);
        }
        return true;
      }
    } else {
      RCLCPP_WARN(logger_, "[v4l2] forced sensor_mode=%lld out of range [%lld..%lld] -> probing",
                  static_cast<long long>(mode), static_cast<long long>(sensorModeCtrl_.minimum),
                  static_cast<long long>(sensorModeCtrl_.maximum));
    }
  }
  std::optional<int64_t> hint;
  if (width == 1920 && height == 1080) hint = 0;
  if (width == 1280 && height == 720) hint = 1;
  if (hint) {
    int64_t mode = *hint;
    if (clampToCtrlRangeI64(sensorModeCtrl_, mode) && produces(mode)) {
      if (debug_) {
        RCLCPP_INFO(logger_, "[v4l2] selected sensor_mode=%lld for %dx%d (hint)",
                    static_cast<long long>(mode), width, height);
      }
      return true;
    }
  }
  const int64_t step = sensorModeCtrl_.step == 0 ? 1 : static_cast<int64_t>(sensorModeCtrl_.step);
  // Bounded: a driver announcing a huge range is not probed beyond 4096 modes.
  int probes = 0;
  for (int64_t mode = sensorModeCtrl_.minimum; mode <= sensorModeCtrl_.maximum && probes < 4096;
       ++probes) {
    if (produces(mode)) {
      if (debug_) {
        RCLCPP_INFO(logger_, "[v4l2] selected sensor_mode=%lld for %dx%d (probe)",
                    static_cast<long long>(mode), width, height);
      }
      return true;
    }
    if (mode > std::numeric_limits<int64_t>::max() - step) break;
    mode += step;
  }
  RCLCPP_ERROR(
      logger_, "[v4l2] No sensor_mode produced %dx%d fmt=%s. Driver stayed at %dx%d fmt=%s", width,
      height, fourccText(pixelFormat).c_str(), width_, height_, fourccText(pixelFormat_).c_str());
  RCLCPP_ERROR(logger_, "[v4l2] Hint: check fpga_input_video_format and sensor_mode mapping.");
  return false;
}

bool V4L2Capture::configureWithDriverCameraControls(int32_t& width, int32_t& height, int32_t& fps,
                                                    uint32_t pixelFormat, int32_t askedWidth,
                                                    int32_t askedHeight, int32_t askedFps) {
  detectCtrls();
  if (!hasSensorModeCtrl_ && !hasFrameRateCtrl_ && !hasFpgaFormatCtrl_ && !hasTpgCtrl_) {
    debugSummary("[v4l2] driver camera controls not found -> fallback normal path");
    return false;
  }
  enableOverride(true);
  std::optional<int64_t> forced;
  if (hasFpgaFormatCtrl_) {
    int64_t code = 0;
    if (!getCtrlValueI64(fpgaFormatCtrl_, code)) {
      fpgaFormatKnown_ = false;
      fpgaFormatBlocking_ = false;
      openBlockedByFpga_ = true;
      if (debug_)
        RCLCPP_WARN(logger_, "[v4l2] fpga_input_video_format read failed -> deferring open");
      debugSummary("[v4l2] Failed to read fpga_input_video_format -> deferring capture start");
      return false;
    }
    fpgaFormatCode_ = code;
    fpgaFormatKnown_ = true;
    const auto mode = mapFpgaInputVideoFormatToMode(code);
    if (mode && !mode->fallback) {
      fpgaFormatBlocking_ = false;
      width = mode->width;
      height = mode->height;
      fps = mode->fps;
      forced = mode->sensorMode;
      RCLCPP_INFO(logger_,
                  "[v4l2] fpga_input_video_format=%lld (%s) -> using %dx%d@%dfps sensor_mode=%lld",
                  static_cast<long long>(code), mode->name, width, height, fps,
                  static_cast<long long>(mode->sensorMode));
      debugSummary("[v4l2] fpga_input_video_format=" + std::to_string(code) + " -> " + mode->name +
                   " (" + std::to_string(width) + "x" + std::to_string(height) + " @" +
                   std::to_string(fps) + "fps, sensor_mode=" + std::to_string(mode->sensorMode) +
                   ")");
    } else {
      fpgaFormatBlocking_ = true;
      openBlockedByFpga_ = true;
      const char* name = mode ? mode->name : "unmapped";
      if (debug_) {
        RCLCPP_WARN(logger_, "[v4l2] fpga_input_video_format=%lld (%s) blocks open",
                    static_cast<long long>(code), name);
      }
      debugSummary("[v4l2] fpga_input_video_format=" + std::to_string(code) + " (" + name +
                   ") blocks open");
      return false;
    }
  }
  if (debug_) {
    RCLCPP_INFO(logger_,
                "[v4l2] open %s request: %dx%d @%dfps fmt=%s (path=driver_camera_controls)",
                devicePath_.c_str(), width, height, fps, fourccText(pixelFormat).c_str());
    if (fpgaFormatKnown_ && !fpgaFormatBlocking_ &&
        (askedWidth != width || askedHeight != height || askedFps != fps)) {
      RCLCPP_INFO(logger_,
                  "[v4l2] user request was %dx%d @%dfps (overridden by fpga_input_video_format)",
                  askedWidth, askedHeight, askedFps);
    }
  }
  if (!validateRequestAgainstEnumeration(width, height, fps, pixelFormat, hasSensorModeCtrl_)) {
    return false;
  }
  if (!applyDriverCameraCtrlsForRequest(width, height, pixelFormat, forced)) return false;
  if (!setFormat(width, height, pixelFormat, true)) return false;
  if (!supportedCapturePixelFormat(pixelFormat_)) {
    RCLCPP_ERROR(logger_, "[v4l2] negotiated pixfmt=%s not supported for capture import path",
                 fourccText(pixelFormat_).c_str());
    return false;
  }
  setFps(fps);
  if (hasTpgCtrl_ && !setTpgPattern(0)) {
    RCLCPP_ERROR(logger_,
                 "[v4l2] Failed to set tpg_set_ctrl=0 (required to match reference script)");
    return false;
  }
  if (hasSensorModeCtrl_ && (width_ != width || height_ != height)) {
    RCLCPP_WARN(logger_,
                "[v4l2] Requested %dx%d but negotiated %dx%d. Likely constrained by sensor_mode "
                "mapping or FPGA input.",
                width, height, width_, height_);
  }
  return true;
}

std::optional<FpgaInputMode> V4L2Capture::mapFpgaInputVideoFormatToMode(int64_t code) {
  switch (static_cast<int32_t>(code)) {
    case 41:
      return FpgaInputMode{1920, 1080, 30, 0, "1080P_30", false};
    case 40:
      return FpgaInputMode{1920, 1080, 25, 0, "1080P_25", false};
    case 25:
      return FpgaInputMode{1920, 1080, 30, 0, "1080P_29(~30)", false};
    case 35:
      return FpgaInputMode{1280, 720, 60, 1, "720P_60", false};
    case 19:
      return FpgaInputMode{1280, 720, 60, 1, "720P_59(~60)", false};
    case 34:
      return FpgaInputMode{1280, 720, 50, 1, "720P_50", false};
    case 0:
    case 15:
    case 16:
    case 32:
      return FpgaInputMode{1280, 720, 30, 1, "fallback_720P_30", true};
    default:
      return std::nullopt;
  }
}

bool V4L2Capture::refreshFpgaInputFormat(bool* noSignal) {
  if (fd_ < 0 || !hasFpgaFormatCtrl_) return false;
  const bool wasKnown = fpgaFormatKnown_;
  const int64_t oldCode = fpgaFormatCode_;
  const bool wasBlocking = fpgaFormatBlocking_;
  int64_t code = 0;
  if (!getCtrlValueI64(fpgaFormatCtrl_, code)) return false;
  fpgaFormatCode_ = code;
  fpgaFormatKnown_ = true;
  const auto mode = mapFpgaInputVideoFormatToMode(code);
  fpgaFormatBlocking_ = !mode || mode->fallback;
  if (noSignal) *noSignal = fpgaFormatBlocking_;
  if (!wasKnown || oldCode != code || wasBlocking != fpgaFormatBlocking_) {
    RCLCPP_INFO(logger_, "[v4l2] fpga_input_video_format changed: %lld (%s) fallback=%s",
                static_cast<long long>(code), mode ? mode->name : "unmapped",
                fpgaFormatBlocking_ ? "true" : "false");
  }
  return true;
}

std::optional<std::string> V4L2Capture::fpgaInputFormatName() const {
  if (!fpgaFormatKnown_) return std::nullopt;
  if (auto mode = mapFpgaInputVideoFormatToMode(fpgaFormatCode_)) return std::string(mode->name);
  return "unknown(" + std::to_string(fpgaFormatCode_) + ")";
}

std::optional<int64_t> V4L2Capture::fpgaInputFormatCode() const {
  if (!fpgaFormatKnown_) return std::nullopt;
  return fpgaFormatCode_;
}

FpgaProbeResult V4L2Capture::probeFpgaInput(const std::string& devicePath,
                                            const rclcpp::Logger& logger, bool debugLogging,
                                            std::shared_ptr<V4l2DeviceIo> io) {
  FpgaProbeResult result;
  V4L2Capture probe(std::move(io));
  probe.logger_ = logger;
  probe.devicePath_ = devicePath;
  probe.debug_ = debugLogging;
  const int fd = probe.io_->open(devicePath.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    result.detail = std::string("fpga input probe open failed: ") + std::strerror(errno);
    return result;
  }
  probe.fd_ = fd;
  v4l2_capability cap{};
  if (probe.xioctl(VIDIOC_QUERYCAP, &cap) < 0) {
    result.detail = std::string("fpga input probe querycap failed: ") + std::strerror(errno);
  } else {
    probe.detectCtrls();
    int64_t code = 0;
    if (!probe.hasFpgaFormatCtrl_) {
      result.detail = "fpga input format ctrl unavailable";
    } else if (!probe.getCtrlValueI64(probe.fpgaFormatCtrl_, code)) {
      result.detail = "fpga input format unreadable";
    } else {
      result.formatRead = true;
      result.code = code;
      const auto mode = mapFpgaInputVideoFormatToMode(code);
      if (!mode) {
        result.blocksOpen = true;
        result.detail = "fpga input format unknown(" + std::to_string(code) + ") blocks open";
      } else if (mode->fallback) {
        result.blocksOpen = true;
        result.detail = std::string("fpga input format ") + mode->name + " blocks open";
      } else {
        result.allowsOpen = true;
        result.detail = std::string("fpga input format ") + mode->name + " allows open";
      }
    }
  }
  probe.closeFast();
  return result;
}

}  // namespace core_capture
