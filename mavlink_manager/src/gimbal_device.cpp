/*
 * Turns gimbal, navigation and video requests into keyed device messages, and reads the devices'
 * latest reports back from a message cache. Requests pass through one publishing wrapper that
 * counts undelivered arrays, and their bool result tells whether the array was delivered. Pose and
 * rate commands are first checked against the gimbal's limits. The motion commands also keep
 * atNeutral_ up to date, changing it only after a delivery. Reads take a maximum age and replace
 * missing values with a marker chosen for each field.
 */
#include "mavlink_manager/gimbal_device.hpp"

#include <cmath>
#include <cstdio>

#include "mavlink_manager/numeric.hpp"
#include "mavlink_manager/types.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace mavlink_manager {

namespace {
constexpr uint16_t kGimbal = DeviceIds::GIMBAL;
constexpr uint16_t kNavigation = DeviceIds::NAVIGATION;
constexpr uint16_t kApplication = DeviceIds::APPLICATION;

SwAny f(float v) {
  return SwAny::from(v);
}
SwAny text(const std::string& v) {
  return device_msg::detail::makeTextAny(v);
}

// The fallback also fixes T, so callers name the type explicitly where the literal's own type
// would differ from the field's.
template <typename T>
T valueOr(const DeviceMessageCacheView& cache, uint16_t device, uint16_t message,
          const std::string& key, std::chrono::milliseconds maxAge, T fallback) {
  return getCachedValue<T>(cache, device, message, key, maxAge).value_or(fallback);
}
}  // namespace

// An empty log function is replaced by one that does nothing, so log_ can be called without a
// test. The publishing wrapper captures this, so the object must stay at its address for as long
// as the wrapper can be called.
GimbalDevice::GimbalDevice(DevicePublisher publishDeviceMessages,
                           std::function<void(const mavlink_message_t&)> sendMavlink,
                           std::function<void(const std::string&)> log,
                           DeviceMessageCacheView& cache)
    : sendMavlink_(std::move(sendMavlink)),
      log_(log ? std::move(log) : [](const std::string&) {}),
      cache_(cache) {
  // Every request of the devices on this bus passes here, so dropped arrays are counted once
  // for all of them (message handlers have no ACK to report a drop with).
  if (publishDeviceMessages) {
    // If no publisher was passed in, publishDeviceMessages_ stays empty and nothing is ever
    // counted as dropped.
    publishDeviceMessages_ = [this, inner = std::move(publishDeviceMessages)](
                                 const device_linker::msg::DeviceMessageArray& array) {
      const bool delivered = inner(array);
      if (!delivered) {
        ++droppedArrays_;
      }
      // The result is passed on unchanged, because the request methods decide by it whether to
      // update atNeutral_.
      return delivered;
    };
  }
}

namespace {
std::string degrees(float v) {
  char text[32];
  // %g gives up to six significant digits without trailing zeros, so 12.5 prints as 12.5 and 90 as
  // 90.
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}

// Empty when v is finite and within [lo, hi], else the reason.
std::string outside(const char* what, float v, float lo, float hi, const char* unit) {
  // Both bounds are allowed values. With bounds -90 and 90, 90 passes, while 95 gives "Pitch 95
  // outside the gimbal's -90..90 deg". NaN and infinity are refused whatever the bounds.
  if (std::isfinite(v) && v >= lo && v <= hi) {
    return "";
  }
  return std::string(what) + " " + degrees(v) + " outside the gimbal's " + degrees(lo) + ".." +
         degrees(hi) + " " + unit;
}

// The reasons are all computed before the call, so their order decides only which one is reported
// when several apply.
std::string firstOf(std::initializer_list<std::string> reasons) {
  for (const std::string& r : reasons) {
    if (!r.empty()) {
      return r;
    }
  }
  return "";
}
}  // namespace

// An empty string means that the pose is accepted. Yaw is compared as given, without wrapping, so
// 190 is not treated as -170. A negative speed is refused.
std::string GimbalDevice::poseRefusal(float pan, float tilt, float velocity) const {
  const GimbalLimits& l = limits_;
  // Slew speed 0 asks for the gimbal's default speed.
  return firstOf({outside("Pitch", tilt, l.pitchMinDeg, l.pitchMaxDeg, "deg"),
                  outside("Yaw", pan, l.yawMinDeg, l.yawMaxDeg, "deg"),
                  outside("Speed", velocity, 0, l.rateMaxDegS, "deg/s")});
}

// Rates may go either way, so their range is symmetric around 0, while the time-out starts at 0.
// With a rate limit of 60, -60 is accepted and -61 is refused.
std::string GimbalDevice::velocityRefusal(float panVelocity, float tiltVelocity,
                                          float timeout) const {
  const GimbalLimits& l = limits_;
  return firstOf({outside("Pitch rate", tiltVelocity, -l.rateMaxDegS, l.rateMaxDegS, "deg/s"),
                  outside("Yaw rate", panVelocity, -l.rateMaxDegS, l.rateMaxDegS, "deg/s"),
                  outside("Rate time-out", timeout, 0, l.rateTimeoutMaxS, "s")});
}

// One axis with a fresh reading is enough. NaN counts as missing, so a device that sends only NaN
// is not taken as reporting.
bool GimbalDevice::reporting() const {
  return getCachedPan(kAliveMaxAge, true).has_value() ||
         getCachedTilt(kAliveMaxAge, true).has_value();
}

// False covers both a refused pose and an undelivered array; poseRefusal gives the reason for the
// first. Nothing is sent for a pose outside the limits.
bool GimbalDevice::setPose(float pan, float tilt, float velocity, float flags) const {
  if (!poseRefusal(pan, tilt, velocity).empty()) {
    return false;
  }
  const bool sent = device_msg::publish(publishDeviceMessages_, kGimbal, 5,
                                        {{"panPose", f(pan)},
                                         {"tiltPose", f(tilt)},
                                         {"velocity", f(velocity)},
                                         {"poseFlags", f(flags)}});
  // Changed only after delivery: a dropped command does not move the gimbal, so the neutral state
  // is still right.
  if (sent) {
    atNeutral_ = false;
  }
  return sent;
}

// Refusal and delivery are handled as in setPose. Any delivered rate command clears atNeutral_,
// even one with both rates 0.
bool GimbalDevice::setPoseVelocity(float panVelocity, float tiltVelocity, float timeout,
                                   float flags) const {
  if (!velocityRefusal(panVelocity, tiltVelocity, timeout).empty()) {
    return false;
  }
  const bool sent = device_msg::publish(publishDeviceMessages_, kGimbal, 6,
                                        {{"panVelocity", f(panVelocity)},
                                         {"tiltVelocity", f(tiltVelocity)},
                                         {"velocityTimeout", f(timeout)},
                                         {"velocityFlags", f(flags)}});
  if (sent) {
    atNeutral_ = false;
  }
  return sent;
}

// This passes the same limit check as any pose, so it fails if 0 lies outside the pan or tilt
// range or if the rate limit is below 60.
bool GimbalDevice::pointNeutral() const {
  if (!setPose(0, 0, 60, 0)) {
    return false;
  }
  // Must come after setPose, which clears the flag on each delivery.
  atNeutral_ = true;
  return true;
}

// The result tells whether the directive is one that is carried out here, not whether the command
// was delivered.
bool GimbalDevice::applyManagerDirective(GimbalManagerFlagDirective directive) const {
  switch (directive) {
    case GimbalManagerFlagDirective::Retract:
      // No stowed position: callers refuse the flag before it is stored.
      return false;
    case GimbalManagerFlagDirective::Neutral:
      pointNeutral();
      return true;
    default:
      return false;
  }
}

// Coordinates stay double. A float near 45 degrees has steps of about 0.0000038 degrees, or
// roughly 0.4 m on the ground. No range is checked here, unlike for poses and rates.
bool GimbalDevice::setGeoTracking(double latitudeDeg, double longitudeDeg, double altitudeM) const {
  const bool sent = device_msg::publish(publishDeviceMessages_, kGimbal, 7,
                                        {{"geoTrackLat", SwAny::from(latitudeDeg)},
                                         {"geoTrackLon", SwAny::from(longitudeDeg)},
                                         {"geoTrackAlt", SwAny::from(altitudeM)}});
  if (sent) {
    atNeutral_ = false;
  }
  return sent;
}

// The navigation setters send their values as given, without a range check, and leave atNeutral_
// alone, since they describe the carrier's state and do not command a pose.
bool GimbalDevice::setEulerInfo(float roll, float pitch, float yaw) const {
  return device_msg::publish(publishDeviceMessages_, kNavigation, 0,
                             {{"navRoll", f(roll)}, {"navPitch", f(pitch)}, {"navYaw", f(yaw)}});
}

// The satellite count and the flags travel as floats like the other values. A float holds whole
// numbers exactly up to 16777216, so small counts arrive unchanged.
bool GimbalDevice::setGpsInfo(float pdop, float satCount, float validFlags) const {
  return device_msg::publish(
      publishDeviceMessages_, kNavigation, 1,
      {{"pdop", f(pdop)}, {"satCount", f(satCount)}, {"validFlags", f(validFlags)}});
}

// The date and time are split into separate floats, which hold each part exactly. A single float
// with a whole timestamp in milliseconds could not.
bool GimbalDevice::setGpsTime(float year, float month, float day, float hour, float minute,
                              float second, float millisecond) const {
  return device_msg::publish(publishDeviceMessages_, kNavigation, 2,
                             {{"year", f(year)},
                              {"month", f(month)},
                              {"day", f(day)},
                              {"hour", f(hour)},
                              {"minute", f(minute)},
                              {"second", f(second)},
                              {"millisecond", f(millisecond)}});
}

// The heading is not wrapped here, so the caller decides between -90 and 270.
bool GimbalDevice::setHeading(float heading) const {
  return device_msg::publish(publishDeviceMessages_, kNavigation, 4, {{"heading", f(heading)}});
}

// Sent as doubles for the same resolution as in setGeoTracking.
bool GimbalDevice::setLlh(double latitude, double longitude, double altitude) const {
  return device_msg::publish(publishDeviceMessages_, kNavigation, 5,
                             {{"rawGpsLat", SwAny::from(latitude)},
                              {"rawGpsLon", SwAny::from(longitude)},
                              {"rawGpsAlt", SwAny::from(altitude)}});
}

// North, east, down axes: a climb has a negative down component.
bool GimbalDevice::setNedVel(float north, float east, float down) const {
  return device_msg::publish(publishDeviceMessages_, kNavigation, 6,
                             {{"velNorth", f(north)}, {"velEast", f(east)}, {"velDown", f(down)}});
}

bool GimbalDevice::setNavigationMode(float mode, float simulationFlag) const {
  return device_msg::publish(publishDeviceMessages_, kNavigation, 8,
                             {{"navMode", f(mode)}, {"navSimulationFlag", f(simulationFlag)}});
}

// Designating a target leaves atNeutral_ as it is; only enableFollowMe with a state other than 0
// clears it.
bool GimbalDevice::setTrackerTarget(float targetCamMask, float trackingPosX, float trackingPosY,
                                    float roiWidth, float roiHeight,
                                    const std::string& algorithmName) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 0,
                             {{"targetCamMask", f(targetCamMask)},
                              {"trackingPosX", f(trackingPosX)},
                              {"trackingPosY", f(trackingPosY)},
                              {"roiWidth", f(roiWidth)},
                              {"roiHeight", f(roiHeight)},
                              {"algorithmName", text(algorithmName)}});
}

// The tracker id is sent as an integer value, while camera and state are floats. Switching the
// tracking off does not restore atNeutral_: if the gimbal had left neutral, it stays marked so
// until pointNeutral succeeds.
bool GimbalDevice::enableFollowMe(float camId, float trackingState, int16_t trackerId) const {
  const bool sent = device_msg::publish(publishDeviceMessages_, kApplication, 1,
                                        {{"camId", f(camId)},
                                         {"trackingState", f(trackingState)},
                                         {"trackerId", device_msg::detail::makeIntAny(trackerId)}});
  // Following a target moves the gimbal away from neutral.
  if (sent && trackingState != 0) {
    atNeutral_ = false;
  }
  return sent;
}

// The mask is sent as a float but the switch as an integer. The other camera mask requests below
// do the same, so a receiver has to read each key by its own type.
bool GimbalDevice::enableDetectionAlgo(float targetCamMask, uint8_t detectionEnabled,
                                       const std::string& algorithmName) const {
  return device_msg::publish(
      publishDeviceMessages_, kApplication, 4,
      {{"targetCamMask", f(targetCamMask)},
       {"detectionEnabled", device_msg::detail::makeIntAny(detectionEnabled)},
       {"algorithmName", text(algorithmName)}});
}

bool GimbalDevice::enableStabilizationAlgo(float targetCamMask, uint8_t stabilization,
                                           const std::string& algorithmName) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 5,
                             {{"targetCamMask", f(targetCamMask)},
                              {"stabilization", device_msg::detail::makeIntAny(stabilization)},
                              {"algorithmName", text(algorithmName)}});
}

bool GimbalDevice::enableRollStabRender(float targetCamMask, uint8_t rollStabEnabled) const {
  return device_msg::publish(
      publishDeviceMessages_, kApplication, 6,
      {{"targetCamMask", f(targetCamMask)},
       {"rollStabEnabled", device_msg::detail::makeIntAny(rollStabEnabled)}});
}

bool GimbalDevice::enableRecording(float targetCamMask, uint8_t recording) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 32,
                             {{"targetCamMask", f(targetCamMask)},
                              {"recording", device_msg::detail::makeIntAny(recording)}});
}

// The full set of streaming values in one message. setStreamingEncoder, setStreamingIntervals and
// setStreamingEndpoint each send a part of the same keys under their own message id;
// controlRatePolicy travels only here. The key rtsp_transport is spelled with an underscore,
// unlike its neighbours.
bool GimbalDevice::setStreamingParams(const StreamingParams& p) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 0x51,
                             {{"camId", device_msg::detail::makeIntAny(p.camId)},
                              {"protocol", text(p.protocol)},
                              {"mode", text(p.mode)},
                              {"codec", text(p.codec)},
                              {"port", SwAny::from(p.port)},
                              {"videoPath", text(p.videoPath)},
                              {"address", text(p.address)},
                              {"bitrate", SwAny::from(p.bitrate)},
                              {"presetLevel", SwAny::from(p.presetLevel)},
                              {"encoderProfile", SwAny::from(p.encoderProfile)},
                              {"controlRatePolicy", SwAny::from(p.controlRatePolicy)},
                              {"iframeInterval", SwAny::from(p.iframeInterval)},
                              {"idrInterval", SwAny::from(p.idrInterval)},
                              {"tsPatInterval", SwAny::from(p.tsPatInterval)},
                              {"tsPcrInterval", SwAny::from(p.tsPcrInterval)},
                              {"tsPmtInterval", SwAny::from(p.tsPmtInterval)},
                              {"rtsp_transport", text(p.rtspTransport)},
                              {"mtu", SwAny::from(p.mtu)}});
}

// Carries only the encoder keys, so an array from here says nothing about the intervals or the
// endpoint.
bool GimbalDevice::setStreamingEncoder(uint8_t camId, int32_t bitrate, int32_t presetLevel,
                                       int32_t encoderProfile) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 0x52,
                             {{"camId", device_msg::detail::makeIntAny(camId)},
                              {"bitrate", SwAny::from(bitrate)},
                              {"presetLevel", SwAny::from(presetLevel)},
                              {"encoderProfile", SwAny::from(encoderProfile)}});
}

// The five intervals go out together, so a caller who wants to change one has to supply the other
// four as well.
bool GimbalDevice::setStreamingIntervals(uint8_t camId, int32_t iframeInterval, int32_t idrInterval,
                                         int32_t tsPatInterval, int32_t tsPcrInterval,
                                         int32_t tsPmtInterval) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 0x53,
                             {{"camId", device_msg::detail::makeIntAny(camId)},
                              {"iframeInterval", SwAny::from(iframeInterval)},
                              {"idrInterval", SwAny::from(idrInterval)},
                              {"tsPatInterval", SwAny::from(tsPatInterval)},
                              {"tsPcrInterval", SwAny::from(tsPcrInterval)},
                              {"tsPmtInterval", SwAny::from(tsPmtInterval)}});
}

// The keys are spelled as in setStreamingParams, including rtsp_transport, so a renamed key has to
// change in both places.
bool GimbalDevice::setStreamingEndpoint(const StreamingEndpoint& e) const {
  return device_msg::publish(publishDeviceMessages_, kApplication, 0x54,
                             {{"camId", device_msg::detail::makeIntAny(e.camId)},
                              {"protocol", text(e.protocol)},
                              {"mode", text(e.mode)},
                              {"codec", text(e.codec)},
                              {"port", SwAny::from(e.port)},
                              {"videoPath", text(e.videoPath)},
                              {"address", text(e.address)},
                              {"rtsp_transport", text(e.rtspTransport)},
                              {"mtu", SwAny::from(e.mtu)}});
}

// Writes into the cache instead of sending: the mode is stored as if the camera's tracking status
// message had reported it, and readers find it under that key.
void GimbalDevice::setTrackingMode(uint8_t camera, const std::string& mode) {
  // The array holds pairs of device id and message id. Camera 1 uses the second pair, at index 2,
  // and any other number the first.
  const uint16_t* source = trackingStatusSource + (camera == 1 ? 2 : 0);
  device_linker::msg::DeviceMessage m;
  m.device_id = source[0];
  m.message_id = source[1];
  m.key = "AGT_TRACK_MODE";
  // The type has to be set along with the text, since a reader that goes by the type, as readPose_
  // does, would otherwise ignore string_value.
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  m.value.string_value = mode;
  cache_.update({source[0], source[1], m.key}, m);
}

// Readings without a fresh value get the largest value of their type, such as 127 for int8_t,
// where 0 would look like a real reading. The status words fall back to 0, which means no bit set.
GimbalDevice::GimbalStatus GimbalDevice::status(Ms maxAge) const {
  GimbalStatus s;
  const auto state = getCachedValue<int8_t>(cache_, kGimbal, 128, "gimbalState", maxAge);
  // The state arrives signed. All negative values become 255, the same as a missing one; a bare
  // cast would turn -2 into 254.
  s.gimbalState = (state && *state >= 0) ? static_cast<uint8_t>(*state) : 255;
  s.gimbalMode = valueOr<uint8_t>(cache_, kGimbal, 128, "gimbalMode", maxAge, 255);
  s.innerComStatus = valueOr<uint16_t>(cache_, kGimbal, 128, "innerComStatus", maxAge, 0);
  s.deviceComStatus = valueOr<uint32_t>(cache_, kGimbal, 128, "deviceComStatus", maxAge, 0);
  s.panTemperature = valueOr<int8_t>(cache_, kGimbal, 128, "panTemperature", maxAge, 127);
  s.tiltTemperature = valueOr<int16_t>(cache_, kGimbal, 128, "tiltTemperature", maxAge, 32767);
  s.generalStatus = valueOr<uint32_t>(cache_, kGimbal, 128, "generalStatus", maxAge, 0);
  s.tempTimer = valueOr<uint16_t>(cache_, kGimbal, 128, "tempTimer", maxAge, 65535);
  return s;
}

GimbalDevice::NavStatus GimbalDevice::navStatus(Ms maxAge) const {
  NavStatus s;
  // NaN marks a missing pdop, as the float field has no spare whole number for it. The flag bytes
  // fall back to 0 and the remaining fields to 255.
  s.pdop = valueOr<float>(cache_, kNavigation, 128, "pdop", maxAge, std::nanf(""));
  s.statusFlags1 = valueOr<uint8_t>(cache_, kNavigation, 128, "statusFlags1", maxAge, 0);
  s.statusFlags2 = valueOr<uint8_t>(cache_, kNavigation, 128, "statusFlags2", maxAge, 0);
  s.modeRequested = valueOr<uint8_t>(cache_, kNavigation, 128, "modeRequested", maxAge, 255);
  s.state = valueOr<uint8_t>(cache_, kNavigation, 128, "state", maxAge, 255);
  s.satCount = valueOr<uint8_t>(cache_, kNavigation, 128, "satCount", maxAge, 255);
  return s;
}

// The mask may be cached as one number or as separate entries per camera, and the whole number
// wins if it is fresh.
uint8_t GimbalDevice::getQuillomarCameraMask(uint16_t messageId, const std::string& key,
                                             Ms maxAge) const {
  if (auto whole = getCachedValue<uint8_t>(cache_, kApplication, messageId, key, maxAge)) {
    return *whole;
  }
  uint8_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    // The entries are named key.camera0 to key.camera7. With camera0 and camera2 set, the mask
    // becomes 1 + 4 = 5. A missing entry counts as not set, so no data at all gives 0.
    const auto bit = getCachedValue<uint8_t>(cache_, kApplication, messageId,
                                             key + ".camera" + std::to_string(i), maxAge);
    if (bit && *bit != 0) {
      mask = static_cast<uint8_t>(mask | (1u << i));
    }
  }
  return mask;
}

uint8_t GimbalDevice::getQuillomarActivatedModes(uint16_t messageId, const std::string& key,
                                                 Ms maxAge) const {
  if (auto whole = getCachedValue<uint8_t>(cache_, kApplication, messageId, key, maxAge)) {
    return *whole;
  }
  // The position in this list is the bit number: follow-me is 1, stabilisation 2, detection 4 and
  // tracker 8. Follow-me with detection gives 5, and reordering the names would change the value.
  static const char* const kModes[] = {"followMeEnabled", "stabilizationEnabled",
                                       "detectionEnabled", "hasTracker"};
  uint8_t modes = 0;
  for (int i = 0; i < 4; ++i) {
    const auto bit =
        getCachedValue<uint8_t>(cache_, kApplication, messageId, key + "." + kModes[i], maxAge);
    if (bit && *bit != 0) {
      modes = static_cast<uint8_t>(modes | (1u << i));
    }
  }
  return modes;
}

// Missing readings become 0 here, so a result of zeros can mean either that nothing is active or
// that no fresh report exists.
GimbalDevice::CameraModeStatus GimbalDevice::cameraMode(Ms maxAge) const {
  CameraModeStatus s;
  s.activatedModes = getQuillomarActivatedModes(128, "activatedModes", maxAge);
  s.mainCamId = valueOr<uint8_t>(cache_, kApplication, 128, "mainCamId", maxAge, 0);
  s.detectionCamMask = getQuillomarCameraMask(128, "detectionCamMask", maxAge);
  s.stabilizationCamMask = getQuillomarCameraMask(128, "stabilizationCamMask", maxAge);
  s.numTrackers = valueOr<uint8_t>(cache_, kApplication, 128, "numTrackers", maxAge, 0);
  return s;
}

// Without nanAsMissing, no value means nothing fresh in the cache, and NaN means a report that
// could not be read as a number. With it, both cases give no value.
std::optional<float> GimbalDevice::readPose_(const char* key, Ms maxAge, bool nanAsMissing) const {
  using rcl_interfaces::msg::ParameterType;
  const auto message = cache_.getFresh({kGimbal, 135, key}, maxAge);
  if (!message) {
    return std::nullopt;
  }
  const auto& v = message->value;
  float out = 0;
  switch (v.type) {
    case ParameterType::PARAMETER_BOOL:
    case ParameterType::PARAMETER_INTEGER:
    case ParameterType::PARAMETER_DOUBLE:
      out = detail::convertParameterValue<float>(v);
      break;
    case ParameterType::PARAMETER_STRING: {
      // An angle may also arrive as text. Text that does not parse becomes NaN and is then handled
      // by the test at the end.
      const auto parsed = detail::parse_floating_param_string(v.string_value);
      out = parsed ? static_cast<float>(*parsed) : std::nanf("");
      break;
    }
    default:
      if (nanAsMissing) {
        return std::nullopt;
      }
      out = std::nanf("");
  }
  // Catches a NaN sent by the device as well as one from a failed parse. Infinity still passes,
  // which is why callers that calculate with the angle test it with isfinite.
  if (nanAsMissing && std::isnan(out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<float> GimbalDevice::getCachedPan(Ms maxAge, bool nanAsMissing) const {
  auto pan = readPose_("panPose", maxAge, nanAsMissing);
  // Pan is brought into the half-turn range, so 190 is returned as -170. NaN and infinity are
  // passed on as they are.
  if (pan && std::isfinite(*pan)) {
    *pan = static_cast<float>(wrapDegrees180(*pan));
  }
  return pan;
}

// Tilt is returned as reported, without wrapping.
std::optional<float> GimbalDevice::getCachedTilt(Ms maxAge, bool nanAsMissing) const {
  return readPose_("tiltPose", maxAge, nanAsMissing);
}

// Tells whether a target differs enough from the current pose to be sent. An unknown current pose
// counts as exceeded, so a command is not held back for lack of readings.
bool GimbalDevice::poseThresholdExceeded(float panDeg, float tiltDeg, Ms maxAge,
                                         float thresholdDeg) const {
  const auto pan = getCachedPan(maxAge, true);
  const auto tilt = getCachedTilt(maxAge, true);
  if (!pan || !tilt || !std::isfinite(*pan) || !std::isfinite(*tilt)) {
    return true;
  }
  // Pan is compared the short way round: a target of 179 with the gimbal at -179 differs by 358,
  // which wraps to 2 degrees.
  const double d = wrapDegrees180(static_cast<double>(panDeg) - *pan);
  // A target that is not a finite angle is always worth sending (the device decides).
  if (!std::isfinite(d) || std::fabs(d) > thresholdDeg) {
    return true;
  }
  // Written as a negated comparison so that a NaN tilt target gives true; a plain greater-than
  // would give false. A difference equal to the threshold does not count as exceeded.
  return !(std::fabs(static_cast<double>(tiltDeg) - *tilt) <= thresholdDeg);
}

// NaN stands for an axis without a fresh reading, and each axis is judged on its own.
GimbalDevice::PoseStatus GimbalDevice::poseStatus(Ms maxAge) const {
  const auto pan = getCachedPan(maxAge, true);
  const auto tilt = getCachedTilt(maxAge, true);
  return {pan.value_or(std::nanf("")), tilt.value_or(std::nanf(""))};
}

}  // namespace mavlink_manager
