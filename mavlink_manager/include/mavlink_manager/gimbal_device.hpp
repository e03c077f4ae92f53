// Facade of the gimbal and everything on its device bus (navigation, payload application,
// lasers): setters publish device requests, getters read the device value cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mavlink/mavlink.h"
#include "mavlink_manager/device_message_builder.hpp"
#include "mavlink_manager/device_message_cache.hpp"
#include "mavlink_manager/gimbal_manager.hpp"

namespace mavlink_manager {

// What the deployed gimbal can do: its tilt stops, its continuous pan (reported as -180..180),
// the fastest rate its rate and slew commands carry (both items end near 157 deg/s) and the
// longest rate time-out its rate command holds (655 s). The gimbal manager publishes these
// limits and refuses what lies outside them, so that no value is ever cut to fit on its way.
struct GimbalLimits {
  float pitchMinDeg = -90.0F;
  float pitchMaxDeg = 45.0F;
  float yawMinDeg = -180.0F;
  float yawMaxDeg = 180.0F;
  float rateMaxDegS = 150.0F;
  float rateTimeoutMaxS = 600.0F;
};

class GimbalDevice {
 public:
  using Ms = std::chrono::milliseconds;
  // A gimbal whose pose has not been reported for this long is taken as not answering.
  static constexpr Ms kAliveMaxAge{3000};

  struct GimbalStatus {
    uint8_t gimbalState = 255;  // 255 also for a negative reading
    uint8_t gimbalMode = 255;
    uint16_t innerComStatus = 0;
    uint32_t deviceComStatus = 0;
    int8_t panTemperature = 127;
    int16_t tiltTemperature = 32767;
    uint32_t generalStatus = 0;
    uint16_t tempTimer = 65535;
  };
  struct NavStatus {
    uint8_t modeRequested = 255;
    uint8_t state = 255;
    float pdop = 0;
    uint8_t satCount = 255;
    uint8_t statusFlags1 = 0;
    uint8_t statusFlags2 = 0;
  };
  struct CameraModeStatus {
    uint8_t activatedModes = 0;
    uint8_t mainCamId = 0;
    uint8_t detectionCamMask = 0;
    uint8_t stabilizationCamMask = 0;
    uint8_t numTrackers = 0;
  };
  struct PoseStatus {
    float panDeg;   // NaN when missing
    float tiltDeg;  // NaN when missing
  };

  // Complete stream settings of one camera (payload application item 0x51).
  struct StreamingParams {
    uint8_t camId = 0;
    std::string protocol, mode, codec;
    uint32_t port = 0;
    std::string videoPath, address;
    uint32_t bitrate = 0, presetLevel = 0, encoderProfile = 0, controlRatePolicy = 0;
    uint32_t iframeInterval = 0, idrInterval = 0;
    uint32_t tsPatInterval = 0, tsPcrInterval = 0, tsPmtInterval = 0;
    std::string rtspTransport;
    uint32_t mtu = 0;
  };
  // Where and how one camera's stream is served (payload application item 0x54).
  struct StreamingEndpoint {
    uint8_t camId = 0;
    std::string protocol, mode, codec;
    int32_t port = 0;
    std::string videoPath, address, rtspTransport;
    int32_t mtu = 0;
  };

  // Readings behind the dialect and camera status messages (all present; a missing value reads
  // as the default written beside it).
  struct RecordingStatus {
    uint8_t recordingCamMask = 0;
    uint32_t recordTimeSec[8] = {};
  };
  struct NetworkStatus {
    std::string networkIp, networkMask, networkGateway, networkDns, networkInfo;
  };
  struct DiskStatus {
    uint64_t diskMaxBytes = 0;
    uint64_t diskRemainingBytes = 0;
    float diskPercentUsed = 0;
    uint8_t diskQuotaExceeded = 0;
    // The recording volume as the recorder measured it, its free-space floor and whether the
    // recorder can record there; `volumeKnown` false when the recorder has not said.
    bool volumeKnown = false;
    uint64_t volumeTotalBytes = 0;
    uint64_t volumeFreeBytes = 0;
    uint64_t volumeUsedBytes = 0;
    uint64_t minFreeBytes = 0;
    bool canRecord = false;
  };
  struct StreamingParamsStatus {
    std::string protocol, mode, codec;
    uint32_t port = 0;
    std::string videoPath, address;
    uint32_t bitrate = 0, presetLevel = 0, encoderProfile = 0, controlRatePolicy = 0;
    uint32_t iframeInterval = 0, idrInterval = 0;
    uint32_t tsPatInterval = 0, tsPcrInterval = 0, tsPmtInterval = 0;
    std::string rtspTransport;
    uint32_t mtu = 0;
  };
  struct GimbalInfo {
    uint32_t availableModes = 0;
    uint8_t cam0Model = 255, cam1Model = 255, irLensModel = 255, lrfModel = 255;
    uint8_t gimbalModel = 255, pointerModel = 255, designatorModel = 255, imuPanModel = 255;
    uint8_t tiltGyroModel = 255;
  };
  struct GimbalTime {
    int16_t year = 32767;
    int8_t month = 127, day = 127, hour = 127, minute = 127, second = 127;
    uint16_t millisecond = 65535;
  };
  struct GyroStatus {
    float gyroPanRate, gyroTiltRate, gyroRollRate;  // NaN when missing
    float gyroPanAngle, gyroTiltAngle, gyroRollAngle;
  };
  struct PhotolanceInfo {
    uint8_t sn0 = 255, sn1 = 255, fv0 = 255, fv1 = 255, fv2 = 255, fv3 = 255;
  };
  struct TrackingImageStatus {
    uint8_t trackingStatus = 0;                      // CAMERA_TRACKING_STATUS_FLAGS
    uint8_t trackingMode = 0;                        // CAMERA_TRACKING_MODE
    float pointX, pointY, radius;                    // NaN when not used
    float recTopX, recTopY, recBottomX, recBottomY;  // NaN when not used
    uint8_t cameraId = 0;
  };

  GimbalDevice(DevicePublisher publishDeviceMessages,
               std::function<void(const mavlink_message_t&)> sendMavlink,
               std::function<void(const std::string&)> log, DeviceMessageCacheView& cache);
  GimbalDevice(const GimbalDevice&) = delete;
  GimbalDevice& operator=(const GimbalDevice&) = delete;

  // Setters return false when the request was dropped on its way to the devices.
  // Gimbal (device 0x90): pose in degrees and degrees per second.
  // A pose or rate outside the limits is not sent (false).
  bool setPose(float pan, float tilt, float velocity, float flags) const;
  bool setPoseVelocity(float panVelocity, float tiltVelocity, float timeout, float flags) const;
  const GimbalLimits& limits() const { return limits_; }
  // Why such a request cannot go to the gimbal; empty when it can.
  std::string poseRefusal(float pan, float tilt, float velocity) const;
  std::string velocityRefusal(float panVelocity, float tiltVelocity, float timeout) const;
  // The gimbal reported its pose within kAliveMaxAge: someone carries out its requests.
  bool reporting() const;
  // Neutral points ahead (true); false for None and Retract (the gimbal has no stowed position).
  bool applyManagerDirective(GimbalManagerFlagDirective directive) const;
  // Points the gimbal ahead (0, 0); false when the request was dropped.
  bool pointNeutral() const;
  // The last motion sent was the neutral one: no pose, rate, region or follow-me since.
  bool atNeutral() const { return atNeutral_; }
  // Positions in double: degrees x 10^7 from the link's integers keep their centimetres.
  bool setGeoTracking(double latitudeDeg, double longitudeDeg, double altitudeM) const;
  // Navigation unit (device 0x91).
  bool setEulerInfo(float roll, float pitch, float yaw) const;
  bool setGpsInfo(float pdop, float satCount, float validFlags) const;
  bool setGpsTime(float year, float month, float day, float hour, float minute, float second,
                  float millisecond) const;
  bool setHeading(float heading) const;
  bool setLlh(double latitude, double longitude, double altitude) const;
  bool setNedVel(float north, float east, float down) const;
  bool setNavigationMode(float mode, float simulationFlag) const;
  // Payload application (device 0x80).
  bool setTrackerTarget(float targetCamMask, float trackingPosX, float trackingPosY, float roiWidth,
                        float roiHeight, const std::string& algorithmName) const;
  bool enableFollowMe(float camId, float trackingState, int16_t trackerId) const;
  bool enableDetectionAlgo(float targetCamMask, uint8_t detectionEnabled,
                           const std::string& algorithmName) const;
  bool enableStabilizationAlgo(float targetCamMask, uint8_t stabilization,
                               const std::string& algorithmName) const;
  bool enableRollStabRender(float targetCamMask, uint8_t rollStabEnabled) const;
  bool enableRecording(float targetCamMask, uint8_t recording) const;
  bool setStreamingParams(const StreamingParams& params) const;
  bool setStreamingEncoder(uint8_t camId, int32_t bitrate, int32_t presetLevel,
                           int32_t encoderProfile) const;
  bool setStreamingIntervals(uint8_t camId, int32_t iframeInterval, int32_t idrInterval,
                             int32_t tsPatInterval, int32_t tsPcrInterval,
                             int32_t tsPmtInterval) const;
  bool setStreamingEndpoint(const StreamingEndpoint& endpoint) const;
  // Records a camera's tracking mode in the local cache (camera 1, else camera 0), so the
  // tracking status shows it before the devices report; publishes nothing.
  void setTrackingMode(uint8_t camera, const std::string& mode);

  // Arrays dropped so far on their way to the devices (publisher refused them).
  uint64_t droppedArrays() const { return droppedArrays_; }

  GimbalStatus status(Ms maxAge) const;
  NavStatus navStatus(Ms maxAge) const;
  CameraModeStatus cameraMode(Ms maxAge) const;
  uint8_t getQuillomarCameraMask(uint16_t messageId, const std::string& key, Ms maxAge) const;
  uint8_t getQuillomarActivatedModes(uint16_t messageId, const std::string& key, Ms maxAge) const;

  RecordingStatus recordingStatus(Ms maxAge) const;
  // The cameras recording, when the payload reported them within `maxAge`; nothing otherwise.
  std::optional<uint8_t> knownRecordingMask(Ms maxAge) const;
  // Ground control sends the recording values of every camera each second: older ones come from
  // a ground control that stopped, and a recording they show is not known to go on.
  static constexpr Ms kRecordingStatusMaxAge{3000};
  NetworkStatus networkStatus(Ms maxAge) const;
  DiskStatus diskStatus(Ms maxAge) const;
  // Camera 0 in message 144, camera 1 in 145; always present.
  std::optional<StreamingParamsStatus> streamingParamsImpl(uint16_t messageId, Ms maxAge) const;
  GimbalInfo info(Ms maxAge) const;
  GimbalTime time(Ms maxAge) const;
  GyroStatus gyroStatus(Ms maxAge) const;
  PhotolanceInfo photolanceInfo(Ms maxAge) const;
  // Camera 1 for cameraIndex 1, camera 0 otherwise; empty when the tracker state is incomplete.
  std::optional<TrackingImageStatus> cameraTrackingImageStatus(uint8_t cameraIndex,
                                                               Ms maxAge) const;

  // Pan in degrees wrapped into [-180, 180]; tilt as reported.
  std::optional<float> getCachedPan(Ms maxAge, bool nanAsMissing) const;
  std::optional<float> getCachedTilt(Ms maxAge, bool nanAsMissing) const;
  bool poseThresholdExceeded(float panDeg, float tiltDeg, Ms maxAge, float thresholdDeg) const;
  PoseStatus poseStatus(Ms maxAge) const;

  const DeviceMessageCacheView& cache() const { return cache_; }
  const DevicePublisher& publisher() const { return publishDeviceMessages_; }

  uint16_t trackingStatusSource[4] = {1000, 1000, 1001, 1001};
  const uint8_t componentId = 154;

 private:
  GimbalLimits limits_;
  std::optional<float> readPose_(const char* key, Ms maxAge, bool nanAsMissing) const;

  DevicePublisher publishDeviceMessages_;
  mutable uint64_t droppedArrays_ = 0;
  mutable std::atomic<bool> atNeutral_{false};
  std::function<void(const mavlink_message_t&)> sendMavlink_;
  std::function<void(const std::string&)> log_;
  DeviceMessageCacheView& cache_;
};

}  // namespace mavlink_manager
