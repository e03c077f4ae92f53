// Device values for every status message: each (device, message, key) the publishers read, with
// a value that shows in the frame.
#pragma once

#include <string>
#include <vector>

#include "coordinator_harness.hpp"

namespace mavlink_manager_test {

// One reading to be put in the cache: device, message and key say where a publisher looks it up,
// value is what it finds there. The table below fills entries by position, so the member order is
// part of its format. Swapping device and message would still compile and would file the camera,
// gimbal and laser readings under the wrong pair.
struct CacheFixture {
  // Needs more than eight bits: the tracker rows use 1000 and 1001, while device rows such as 0x80
  // would fit in a byte.
  uint16_t device;
  uint16_t message;
  // Points at a string literal, which lives as long as the program, so copying an entry copies
  // just the pointer. A key taken from a temporary std::string would dangle.
  const char* key;
  rcl_interfaces::msg::ParameterValue value;
};

// Builds the table anew on each call. Its values are tied to the golden lines of
// status_golden_test.cpp, so changing one here means changing the decoded text there. Many are
// picked to show a conversion: diskTotalBytes 2147483648, diskUsedBytes 536870912 and
// diskFreeBytes 1610612736 appear in message 261 as 2048, 512 and 1536, that is bytes divided by
// 1048576.
inline std::vector<CacheFixture> fullCache() {
  // Short names keep each row on one line. The integer maker has to carry 64 bits: epoch
  // 1700000000123 is expected back digit for digit in frame 65102.
  const auto i = intValue;
  const auto d = doubleValue;
  const auto t = textValue;
  // Some rows probe limits. The partNumber text has 40 characters and frame 65104 carries its
  // first 32. A panPose of -90 leaves as panDeg=270 in 65107 but as yaw=-90 in 265. A
  // recordingCamMask of 2 has just its second bit set, so 262 reports videoStatus=1 for component
  // 101 and 0 for component 100.
  return {
      // Payload application: modes, recording, network, roll stabilisation, disk, streaming.
      {0x80, 128, "activatedModes", i(9)},
      {0x80, 128, "mainCamId", i(1)},
      {0x80, 128, "detectionCamMask", i(2)},
      {0x80, 128, "stabilizationCamMask", i(3)},
      {0x80, 128, "numTrackers", i(4)},
      {0x80, 129, "recordingCamMask", i(2)},
      {0x80, 129, "recordTimeSec0", i(10)},
      {0x80, 129, "recordTimeSec1", i(20)},
      {0x80, 130, "networkIp", t("192.168.1.10")},
      {0x80, 130, "networkMask", t("255.255.255.0")},
      {0x80, 130, "networkGateway", t("192.168.1.1")},
      {0x80, 130, "networkDns", t("9.9.9.9")},
      {0x80, 130, "networkInfo", t("eth0 up")},
      {0x80, 131, "rollStabEnabled", i(1)},
      {0x80, 132, "diskMaxBytes", i(1073741824)},
      {0x80, 132, "diskRemainingBytes", i(536870912)},
      {0x80, 132, "diskPercentUsed", d(50.0)},
      {0x80, 132, "diskQuotaExceeded", i(0)},
      {0x80, 132, "diskTotalBytes", i(2147483648)},
      {0x80, 132, "diskFreeBytes", i(1610612736)},
      {0x80, 132, "diskUsedBytes", i(536870912)},
      {0x80, 132, "diskMinFreeBytes", i(1073741824)},
      {0x80, 132, "diskCanRecord", i(1)},
      {0x80, 144, "protocol", t("RTSP")},
      {0x80, 144, "mode", t("unicast")},
      {0x80, 144, "codec", t("HEVC")},
      {0x80, 144, "port", i(8554)},
      {0x80, 144, "videoPath", t("/cam0")},
      {0x80, 144, "address", t("10.0.0.5")},
      {0x80, 144, "bitrate", i(4000000)},
      {0x80, 144, "presetLevel", i(1)},
      {0x80, 144, "encoderProfile", i(2)},
      {0x80, 144, "controlRatePolicy", i(3)},
      {0x80, 144, "iframeInterval", i(30)},
      {0x80, 144, "idrInterval", i(60)},
      {0x80, 144, "tsPatInterval", i(100)},
      {0x80, 144, "tsPcrInterval", i(40)},
      {0x80, 144, "tsPmtInterval", i(101)},
      {0x80, 144, "rtsp_transport", t("tcp")},
      {0x80, 144, "mtu", i(1400)},
      {0x80, 145, "protocol", t("Udp")},
      {0x80, 145, "codec", t("h264")},
      {0x80, 145, "port", i(5600)},
      {0x80, 145, "bitrate", i(2000000)},
      // Gimbal.
      {0x90, 128, "deviceComStatus", i(7)},
      {0x90, 128, "generalStatus", i(0x4000)},
      {0x90, 128, "innerComStatus", i(3)},
      {0x90, 128, "tiltTemperature", i(-5)},
      {0x90, 128, "tempTimer", i(120)},
      {0x90, 128, "gimbalState", i(4)},
      {0x90, 128, "gimbalMode", i(1)},
      {0x90, 128, "panTemperature", i(35)},
      {0x90, 129, "availableModes", i(15)},
      {0x90, 129, "cam0Model", i(1)},
      {0x90, 129, "cam1Model", i(2)},
      {0x90, 129, "irLensModel", i(3)},
      {0x90, 129, "lrfModel", i(4)},
      {0x90, 129, "gimbalModel", i(5)},
      {0x90, 129, "pointerModel", i(6)},
      {0x90, 129, "designatorModel", i(7)},
      {0x90, 129, "imuPanModel", i(8)},
      {0x90, 129, "tiltGyroModel", i(9)},
      {0x90, 130, "epoch", i(1700000000123)},
      {0x90, 131, "mainSoftwareVersion", t("v2.1.0")},
      {0x90, 132, "partNumber", t("PN-0123456789-ABCDEFGHIJ-0123456789-XYZW")},
      {0x90, 133, "serialNumber", t("SN-0042")},
      {0x90, 134, "year", i(2026)},
      {0x90, 134, "month", i(12)},
      {0x90, 134, "day", i(17)},
      {0x90, 134, "hour", i(9)},
      {0x90, 134, "minute", i(30)},
      {0x90, 134, "second", i(15)},
      {0x90, 134, "millisecond", i(250)},
      {0x90, 135, "panPose", d(-90)},
      {0x90, 135, "tiltPose", d(-30)},
      {0x90, 136, "gyroPanRate", d(0.5)},
      {0x90, 136, "gyroTiltRate", d(-0.25)},
      {0x90, 136, "gyroRollRate", d(0.125)},
      {0x90, 136, "gyroPanAngle", d(10)},
      {0x90, 136, "gyroTiltAngle", d(-20)},
      {0x90, 136, "gyroRollAngle", d(1.5)},
      {0x90, 137, "geoTrackLat", d(48.8566)},
      {0x90, 137, "geoTrackLon", d(2.3522)},
      {0x90, 137, "geoTrackAlt", d(35)},
      {0x90, 138, "errors", i(0)},
      // Navigation.
      {0x91, 128, "pdop", d(1.5)},
      {0x91, 128, "statusFlags1", i(0x81)},
      {0x91, 128, "statusFlags2", i(2)},
      {0x91, 128, "modeRequested", i(3)},
      {0x91, 128, "state", i(4)},
      {0x91, 128, "satCount", i(12)},
      {0x91, 129, "gimbalLat", d(43.6)},
      {0x91, 129, "gimbalLon", d(1.44)},
      {0x91, 129, "gimbalAlt", d(150)},
      {0x91, 130, "targetLatH0", d(43.61)},
      {0x91, 130, "targetLonH0", d(1.45)},
      {0x91, 130, "targetAltH0", d(140)},
      {0x91, 131, "targetLatLrf", d(43.62)},
      {0x91, 131, "targetLonLrf", d(1.46)},
      {0x91, 131, "targetAltLrf", d(141)},
      {0x91, 131, "targetAgeLrf", d(0.5)},
      {0x91, 131, "targetStampLrf", i(7)},
      {0x91, 132, "q1", d(1)},
      {0x91, 132, "q2", d(0)},
      {0x91, 132, "q3", d(0)},
      {0x91, 132, "q4", d(0)},
      {0x91, 133, "navRoll", d(1)},
      {0x91, 133, "navPitch", d(2)},
      {0x91, 133, "navYaw", d(3)},
      {0x91, 134, "biasGyroX", d(0.01)},
      {0x91, 134, "biasGyroY", d(0.02)},
      {0x91, 134, "biasGyroZ", d(0.03)},
      {0x91, 134, "biasStatusFlags", i(5)},
      // Day and infrared cameras.
      {0xA1, 128, "fieldOfView", d(30)},
      {0xA1, 128, "digitalZoomLevel", d(150)},
      {0xA1, 128, "zoomRatio", d(4)},
      {0xA1, 128, "opticalZoomLevel", i(3)},
      {0xA1, 128, "wideFieldOfView", d(50)},
      {0xA1, 128, "teleFieldOfView", d(10)},
      {0xA1, 129, "camStatus", i(1)},
      {0xA1, 129, "focusMode", i(2)},
      {0xA1, 130, "dayMaxOpt", d(60)},
      {0xA1, 130, "dayMinOpt", d(2)},
      {0xA1, 130, "dayNumericZoom", d(1.5)},
      {0xA1, 130, "flag", i(1)},
      {0xA2, 128, "fieldOfView", d(20.5)},
      {0xA2, 128, "digitalZoomLevel", d(-5)},
      {0xA2, 128, "zoomRatio", d(2)},
      {0xA2, 128, "opticalZoomLevel", i(1)},
      {0xA2, 128, "wideFieldOfView", d(40.5)},
      {0xA2, 128, "teleFieldOfView", d(0.5)},
      {0xA2, 129, "temperature", d(36.5)},
      {0xA2, 129, "palette", i(3)},
      {0xA2, 130, "mode", i(1)},
      {0xA2, 130, "brightness", i(-20)},
      {0xA2, 130, "contrast", i(50)},
      {0xA2, 130, "enhancedContrast", i(10)},
      {0xA2, 130, "dismiss", i(0)},
      {0xA2, 130, "camId", i(1)},
      {0xA2, 131, "irMaxOpt", d(24)},
      {0xA2, 131, "irMinOpt", d(12)},
      {0xA2, 131, "irNumericZoom", d(2)},
      {0xA2, 131, "flag", i(0)},
      // Lasers: a range finder that never reported its maximum.
      {0xB0, 128, "minRange", i(50)},
      {0xB0, 129, "measuredDistance", i(1234)},
      {0xC0, 128, "pointerFlags", i(1)},
      {0xC0, 128, "mode", i(2)},
      {0xC0, 128, "power", i(80)},
      {0xC7, 128, "pulseCodeReturn", i(1111)},
      {0xC7, 129, "sn0", i(1)},
      {0xC7, 129, "sn1", i(2)},
      {0xC7, 129, "fv0", i(3)},
      {0xC7, 129, "fv1", i(4)},
      {0xC7, 129, "fv2", i(5)},
      {0xC7, 129, "fv3", i(6)},
      {0xC7, 130, "statusFlags", i(3)},
      {0xC7, 130, "innerStatus0", i(1)},
      {0xC7, 130, "innerStatus1", i(2)},
      {0xC7, 130, "errorCode", i(0)},
      {0xC7, 130, "timeout", i(10)},
      // Tracker: camera 0 tracks a point, camera 1 is idle.
      {1000, 1000, "AGT_STATE", t("TRACKING")},
      {1000, 1000, "AGT_CAMERA_ID", i(0)},
      {1000, 1000, "AGT_TRACK_MODE", t("POINT")},
      {1000, 1000, "AGT_POINT_X", d(0.5)},
      {1000, 1000, "AGT_POINT_Y", d(0.25)},
      {1000, 1000, "AGT_POINT_RADIUS", d(0.1)},
      {1001, 1001, "AGT_STATE", t("IDLE")},
      {1001, 1001, "AGT_CAMERA_ID", i(1)},
  };
}

// Adds the entries in table order and clears nothing first. The readings start to age from this
// call, so a test about stale values fills first and then moves the harness clock.
inline void fill(Harness& h, const std::vector<CacheFixture>& fixtures) {
  for (const CacheFixture& f : fixtures) {
    h.deviceValue(f.device, f.message, f.key, f.value);
  }
}

// Registries: picture sizes of both cameras, KLV telemetry of the day camera, an endpoint of the
// infrared camera.
inline void fillRegistries(Harness& h) {
  {
    // The inner block releases this mutex before the one of videoEndpoints is taken. The two are
    // never held together here, so no lock order has to be kept.
    std::lock_guard<std::mutex> lock(h.cameraStatus->mutex);
    h.cameraStatus->frameSizes[0] = {1920, 1080};
    // The width 70000 does not fit the 16-bit resolution field. The golden frames of component 101
    // expect it held at 65535; plain truncation would give 70000 - 65536 = 4464.
    h.cameraStatus->frameSizes[1] = {70000, 480};
    CameraStatusRegistry::TelemetryEntry e;
    // The two angles differ so that a swap of hfov and vfov shows in frame 271, which expects 30
    // and 17.
    e.hfovDeg = 30;
    e.vfovDeg = 17;
    // A quarter turn with no tilt or roll gives a quaternion that is easy to check: cos 45° and
    // sin 45°, so 271 expects q=[0.707107,0,0,0.707107].
    e.panDeg = 90;
    e.tiltDeg = 0;
    e.rollDeg = 0;
    // An unknown platform heading must not spread into the attitude: the expected quaternion is
    // finite and holds the pan angle alone.
    e.platformYawDeg = NAN;
    e.platformPitchDeg = 0;
    e.platformRollDeg = 0;
    // Each coordinate is judged by itself. The missing latitude goes out as 2147483647, the
    // largest int32, while the longitude 2.5 beside it still goes out as 25000000.
    e.sensorLatDeg = NAN;
    e.sensorLonDeg = 2.5;
    e.sensorAltM = 120.25;
    // Seven decimals use the full resolution of the wire format: 48.1234567 times 1e7 is
    // 481234567, so a loss of precision on the way would change the last digits.
    e.frameCenterLatDeg = 48.1234567;
    e.frameCenterLonDeg = 2.7654321;
    // Below zero, to check that the sign survives the change to millimetres: -3.5 becomes -3500.
    e.frameCenterElevM = -3.5;
    // Taken from the harness clock rather than the system clock, so the entry has age zero until a
    // test advances that clock.
    e.receivedAt = h.clock.now;
    // Keyed by component id 100, unlike frameSizes, which is indexed 0 and 1. Component 101 gets
    // no entry, and the full golden list accordingly has no 271 line for it.
    h.cameraStatus->telemetry[100] = e;
  }
  std::lock_guard<std::mutex> lock(h.videoEndpoints->mutex);
  node_utility::VideoEndpoint endpoint;
  // Index 1 is the camera that reports as component 101, and it matches the map key used below.
  // Its 269 line takes name, uri and type=3 from this endpoint; on the empty cache the same line
  // reads name="ircam" with an empty uri and type=0.
  endpoint.cameraIndex = 1;
  endpoint.name = "ir-stream";
  endpoint.protocol = "mpegts";
  endpoint.url = "udp://10.0.0.9:5600";
  // The day camera has no endpoint, so its 269 line shows the name "daycam" and an empty uri even
  // on the full cache.
  h.videoEndpoints->endpoints[1] = endpoint;
}

}  // namespace mavlink_manager_test
