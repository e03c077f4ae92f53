// Getters of the gimbal device facade behind the dialect and camera status messages: every one
// reads the device value cache and puts the message's default in place of a missing value.
#include <cmath>

#include "mavlink_manager/gimbal_device.hpp"
#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

namespace {
// Device ids passed as the second half of every cache lookup below. The same message number occurs
// under several devices (129 is read from all three), so the device id is what keeps their values
// apart.
constexpr uint16_t kStatusGimbalDevice = DeviceIds::GIMBAL;
constexpr uint16_t kStatusApplicationDevice = DeviceIds::APPLICATION;
constexpr uint16_t kPhotolance = DeviceIds::PHOTOLANCE;

// An empty optional from the cache turns into the fallback, while a cached value is returned as it
// is, even when it equals the fallback. A caller that must tell the two apart has to call
// getCachedValue itself, as knownRecordingMask does.
template <typename T>
T read(const DeviceMessageCacheView& cache, uint16_t device, uint16_t message, const char* key,
       std::chrono::milliseconds maxAge, T fallback) {
  return getCachedValue<T>(cache, device, message, key, maxAge).value_or(fallback);
}

// Uses NaN as the fallback because zero is a legitimate rate or angle and would pass for a
// measurement.
float readFloat(const DeviceMessageCacheView& cache, uint16_t device, uint16_t message,
                const char* key, std::chrono::milliseconds maxAge) {
  return read<float>(cache, device, message, key, maxAge, std::nanf(""));
}
}  // namespace

// Combines the camera mask with eight separately cached times. A missing time reads 0, the same as
// a recording that has just begun, so the time alone does not show whether a camera records.
GimbalDevice::RecordingStatus GimbalDevice::recordingStatus(Ms maxAge) const {
  RecordingStatus s;
  s.recordingCamMask = getQuillomarCameraMask(129, "recordingCamMask", maxAge);
  for (int i = 0; i < 8; ++i) {
    // The string has to be a named local, since read takes a plain character pointer that must
    // stay valid during the lookup.
    const std::string key = "recordTimeSec" + std::to_string(i);
    s.recordTimeSec[i] =
        read<uint32_t>(cache_, kStatusApplicationDevice, 129, key.c_str(), maxAge, 0);
  }
  return s;
}

// Tells "nothing is recording" from "nothing is known", which the plain mask of recordingStatus
// cannot. It probes the whole mask first, then the keys for camera0 to camera7, and stops at the
// first hit. With only camera3 cached, the probes for 0 to 2 fail, 3 sets known, and the mask is
// then computed.
std::optional<uint8_t> GimbalDevice::knownRecordingMask(Ms maxAge) const {
  bool known =
      getCachedValue<uint8_t>(cache_, kStatusApplicationDevice, 129, "recordingCamMask", maxAge)
          .has_value();
  for (int i = 0; i < 8 && !known; ++i) {
    known = getCachedValue<uint8_t>(cache_, kStatusApplicationDevice, 129,
                                    "recordingCamMask.camera" + std::to_string(i), maxAge)
                .has_value();
  }
  if (!known) return std::nullopt;
  return getQuillomarCameraMask(129, "recordingCamMask", maxAge);
}

// A missing field becomes an empty string separately from the others, so a partly filled cache
// gives a partly filled status.
GimbalDevice::NetworkStatus GimbalDevice::networkStatus(Ms maxAge) const {
  const auto text = [&](const char* key) {
    return read<std::string>(cache_, kStatusApplicationDevice, 130, key, maxAge, std::string());
  };
  NetworkStatus s;
  s.networkIp = text("networkIp");
  s.networkMask = text("networkMask");
  s.networkGateway = text("networkGateway");
  s.networkDns = text("networkDns");
  s.networkInfo = text("networkInfo");
  return s;
}

// Fills two groups: the first four fields fall back to zero, while the volume fields depend on one
// key that shows whether they were reported at all.
GimbalDevice::DiskStatus GimbalDevice::diskStatus(Ms maxAge) const {
  DiskStatus s;
  s.diskMaxBytes = read<uint64_t>(cache_, kStatusApplicationDevice, 132, "diskMaxBytes", maxAge, 0);
  s.diskRemainingBytes =
      read<uint64_t>(cache_, kStatusApplicationDevice, 132, "diskRemainingBytes", maxAge, 0);
  s.diskPercentUsed =
      read<float>(cache_, kStatusApplicationDevice, 132, "diskPercentUsed", maxAge, 0.0F);
  s.diskQuotaExceeded =
      read<uint8_t>(cache_, kStatusApplicationDevice, 132, "diskQuotaExceeded", maxAge, 0);
  // diskCanRecord is the gate for the volume group. Without it, volumeKnown and the byte counts
  // keep the defaults of DiskStatus; with it, a byte count that is missing on its own still reads
  // 0.
  if (const auto can =
          getCachedValue<uint8_t>(cache_, kStatusApplicationDevice, 132, "diskCanRecord", maxAge)) {
    s.volumeKnown = true;
    s.canRecord = *can != 0;
    const auto bytes = [&](const char* key) {
      return read<uint64_t>(cache_, kStatusApplicationDevice, 132, key, maxAge, 0);
    };
    s.volumeTotalBytes = bytes("diskTotalBytes");
    s.volumeFreeBytes = bytes("diskFreeBytes");
    s.volumeUsedBytes = bytes("diskUsedBytes");
    s.minFreeBytes = bytes("diskMinFreeBytes");
  }
  return s;
}

// The message id selects which stream's parameters are read; the keys are the same for each. A
// message absent from the cache still yields a status, with empty strings and zeros, not an empty
// optional.
std::optional<GimbalDevice::StreamingParamsStatus> GimbalDevice::streamingParamsImpl(
    uint16_t messageId, Ms maxAge) const {
  const auto text = [&](const char* key) {
    return read<std::string>(cache_, kStatusApplicationDevice, messageId, key, maxAge,
                             std::string());
  };
  const auto number = [&](const char* key) {
    return read<uint32_t>(cache_, kStatusApplicationDevice, messageId, key, maxAge, 0);
  };
  StreamingParamsStatus s;
  s.protocol = text("protocol");
  s.mode = text("mode");
  s.codec = text("codec");
  s.port = number("port");
  s.videoPath = text("videoPath");
  s.address = text("address");
  s.bitrate = number("bitrate");
  s.presetLevel = number("presetLevel");
  s.encoderProfile = number("encoderProfile");
  s.controlRatePolicy = number("controlRatePolicy");
  s.iframeInterval = number("iframeInterval");
  s.idrInterval = number("idrInterval");
  s.tsPatInterval = number("tsPatInterval");
  s.tsPcrInterval = number("tsPcrInterval");
  s.tsPmtInterval = number("tsPmtInterval");
  // This key is written with an underscore, unlike its neighbours, and has to match the cached key
  // exactly.
  s.rtspTransport = text("rtsp_transport");
  s.mtu = number("mtu");
  return s;
}

// An unknown model reads 255, because 0 may be a real model number, whereas unknown modes read 0,
// an empty bit set.
GimbalDevice::GimbalInfo GimbalDevice::info(Ms maxAge) const {
  const auto model = [&](const char* key) {
    return read<uint8_t>(cache_, kStatusGimbalDevice, 129, key, maxAge, 255);
  };
  GimbalInfo s;
  s.availableModes = read<uint32_t>(cache_, kStatusGimbalDevice, 129, "availableModes", maxAge, 0);
  s.cam0Model = model("cam0Model");
  s.cam1Model = model("cam1Model");
  s.irLensModel = model("irLensModel");
  s.lrfModel = model("lrfModel");
  s.gimbalModel = model("gimbalModel");
  s.pointerModel = model("pointerModel");
  s.designatorModel = model("designatorModel");
  s.imuPanModel = model("imuPanModel");
  s.tiltGyroModel = model("tiltGyroModel");
  return s;
}

// The fallbacks are the largest values of the field types: 127, 32767 and 65535. None of them can
// be a real month, hour or millisecond, so a receiver can recognise each missing field by itself.
GimbalDevice::GimbalTime GimbalDevice::time(Ms maxAge) const {
  const auto small = [&](const char* key) {
    return read<int8_t>(cache_, kStatusGimbalDevice, 134, key, maxAge, 127);
  };
  GimbalTime s;
  s.year = read<int16_t>(cache_, kStatusGimbalDevice, 134, "year", maxAge, 32767);
  s.month = small("month");
  s.day = small("day");
  s.hour = small("hour");
  s.minute = small("minute");
  s.second = small("second");
  s.millisecond = read<uint16_t>(cache_, kStatusGimbalDevice, 134, "millisecond", maxAge, 65535);
  return s;
}

// Each axis falls back to NaN separately, so one missing rate does not spoil the other values.
GimbalDevice::GyroStatus GimbalDevice::gyroStatus(Ms maxAge) const {
  GyroStatus s;
  s.gyroPanRate = readFloat(cache_, kStatusGimbalDevice, 136, "gyroPanRate", maxAge);
  s.gyroTiltRate = readFloat(cache_, kStatusGimbalDevice, 136, "gyroTiltRate", maxAge);
  s.gyroRollRate = readFloat(cache_, kStatusGimbalDevice, 136, "gyroRollRate", maxAge);
  s.gyroPanAngle = readFloat(cache_, kStatusGimbalDevice, 136, "gyroPanAngle", maxAge);
  s.gyroTiltAngle = readFloat(cache_, kStatusGimbalDevice, 136, "gyroTiltAngle", maxAge);
  s.gyroRollAngle = readFloat(cache_, kStatusGimbalDevice, 136, "gyroRollAngle", maxAge);
  return s;
}

// All six bytes use 255 for a missing value, so a cached 255 looks the same as an absent one.
GimbalDevice::PhotolanceInfo GimbalDevice::photolanceInfo(Ms maxAge) const {
  const auto byte = [&](const char* key) {
    return read<uint8_t>(cache_, kPhotolance, 129, key, maxAge, 255);
  };
  PhotolanceInfo s;
  s.sn0 = byte("sn0");
  s.sn1 = byte("sn1");
  s.fv0 = byte("fv0");
  s.fv1 = byte("fv1");
  s.fv2 = byte("fv2");
  s.fv3 = byte("fv3");
  return s;
}

// Has three outcomes: an idle or error report without coordinates, a full point or box report, and
// an empty optional when tracking is on but a coordinate is missing.
std::optional<GimbalDevice::TrackingImageStatus> GimbalDevice::cameraTrackingImageStatus(
    uint8_t cameraIndex, Ms maxAge) const {
  // The table is flat, two entries per source: device, then message. Camera index 1 reads entries
  // 2 and 3, any other index reads 0 and 1. MavlinkCoordinator::handleDetection picks its pair in
  // the same way, so both must change together.
  const uint16_t* source = trackingStatusSource + (cameraIndex == 1 ? 2 : 0);
  const uint16_t device = source[0];
  const uint16_t message = source[1];
  const float nan = std::nanf("");
  const auto state = getCachedValue<std::string>(cache_, device, message, "AGT_STATE", maxAge);
  const auto cameraId = getCachedValue<uint8_t>(cache_, device, message, "AGT_CAMERA_ID", maxAge);
  // No tracker has reported lately: the camera is not tracking, which is news too (an interval
  // asked before a tracker starts is kept with idle reports, never with silence).
  if (!state || !cameraId) {
    // The members are set by position: status, mode, seven coordinates, camera id. Reordering the
    // struct would silently shift the values.
    return TrackingImageStatus{0, 0, nan, nan, nan, nan, nan, nan, nan, 0};
  }
  TrackingImageStatus s{0, 0, nan, nan, nan, nan, nan, nan, nan, *cameraId};
  // Any state other than the two named ones, such as "IDLE", counts as 0.
  s.trackingStatus = *state == "TRACKING" ? 1 : (*state == "ERROR" ? 2 : 0);
  if (s.trackingStatus != 1) {
    return s;
  }
  // A tracker started elsewhere (ground control, the web console), or after a MAVLink stop
  // ("NONE"), has no MAVLink tracking mode: its output is a box.
  const std::string mode =
      getCachedValue<std::string>(cache_, device, message, "AGT_TRACK_MODE", Ms(0))
          .value_or("RECTANGLE");
  // Keeps the optional instead of a fallback, so that the checks below can notice a missing
  // coordinate.
  const auto value = [&](const char* key) {
    return getCachedValue<float>(cache_, device, message, key, maxAge);
  };
  if (mode == "POINT") {
    const auto x = value("AGT_POINT_X");
    const auto y = value("AGT_POINT_Y");
    const auto radius = value("AGT_POINT_RADIUS");
    // A point without its radius is useless to the receiver, so nothing is reported instead of a
    // mix of real and unknown numbers.
    if (!x || !y || !radius) {
      return std::nullopt;
    }
    s.trackingMode = 1;
    s.pointX = *x;
    s.pointY = *y;
    s.radius = *radius;
    return s;
  }
  // Reached for every mode text other than "POINT", not just for "RECTANGLE".
  const auto topX = value("AGT_REC_TOP_X");
  const auto topY = value("AGT_REC_TOP_Y");
  const auto bottomX = value("AGT_REC_BOTTOM_X");
  const auto bottomY = value("AGT_REC_BOTTOM_Y");
  if (!topX || !topY || !bottomX || !bottomY) {
    return std::nullopt;
  }
  s.trackingMode = 2;
  s.recTopX = *topX;
  s.recTopY = *topY;
  s.recBottomX = *bottomX;
  s.recBottomY = *bottomY;
  return s;
}

}  // namespace mavlink_manager
