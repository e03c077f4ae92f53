/*
 * Builds the dialect MAVLink messages that report gimbal, navigation, camera and laser state, with
 * one publisher per message id. Each createMessage body checks its source object, gathers values
 * from typed getters or straight from the message cache, fills a zero-initialised payload and
 * hands it to encode(). A missing source object yields nullopt and therefore no message. A missing
 * or old value in a direct cache read still yields a message, with NaN, the type's maximum, zero
 * or empty text in its place. Macros generate the constructors and signatures, so the braces after
 * each macro call hold only the body of createMessage.
 */
#include "mavlink_manager/status/dialect_status_publishers.hpp"

#include <cmath>

#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

namespace {
using Ms = std::chrono::milliseconds;
// Zero as a maximum age means no age check, not data zero milliseconds old. It is passed for
// values whose last report is worth publishing however long ago it came.
constexpr Ms kNoLimit{0};
// Age limit in milliseconds for values that must be current: a reading cached 2 s ago is used, one
// cached 4 s ago gives way to its fallback.
constexpr Ms kFresh{3000};
// Message numbers are scoped by device, so the device id and the number must be changed together.
// For example, 130 holds the epoch on the gimbal, the H0 target on the navigation device and the
// field of view on the day camera.
constexpr uint16_t kDialectGimbalDevice = DeviceIds::GIMBAL;
constexpr uint16_t kNavigation = DeviceIds::NAVIGATION;

// Matches the shape of the generated mavlink_msg_..._encode functions. Because the payload type T
// appears in the signature, passing an encoder lets the templates below deduce which struct to
// fill, and pairing an encoder with another message's payload does not compile.
template <typename T>
using Encoder = uint16_t (*)(uint8_t, uint8_t, uint8_t, mavlink_message_t*, const T*);

// Last step of the publishers here. The result always holds a message: the encoder's uint16_t
// return value is dropped, so a decision not to publish has to be made before this call.
template <typename T>
std::optional<mavlink_message_t> encode(Encoder<T> encoder, uint8_t systemId, uint8_t componentId,
                                        const T& payload) {
  // Zeroed first so that bytes the encoder does not write are not left indeterminate in the
  // returned copy.
  mavlink_message_t msg{};
  encoder(systemId, componentId, 0, &msg, &payload);
  return msg;
}

// Reads one cached value, or the fallback when the lookup gives nothing. Callers name T
// explicitly, which both selects the type looked up in the cache and converts the fallback
// literal: read<uint8_t>(..., 255) returns a uint8_t of 255. Choose a fallback that fits T, as an
// oversized one would be narrowed.
template <typename T>
T read(const DeviceMessageCacheView& cache, uint16_t device, uint16_t message, const char* key,
       Ms maxAge, T fallback) {
  return getCachedValue<T>(cache, device, message, key, maxAge).value_or(fallback);
}

float readFloat(const DeviceMessageCacheView& cache, uint16_t device, uint16_t message,
                const char* key, Ms maxAge = kFresh) {
  // NaN marks "no fresh value", which keeps it apart from a genuine 0.0. Since NaN compares
  // unequal even to itself, later checks must use std::isnan or std::isfinite.
  return read<float>(cache, device, message, key, maxAge, std::nanf(""));
}

// Latitudes and longitudes are kept in double precision and only narrowed for the wire.
float readDegrees(const DeviceMessageCacheView& cache, uint16_t device, uint16_t message,
                  const char* key) {
  // A NaN fallback survives the cast, so missing coordinates stay recognisable. The cast does cost
  // resolution: between 64 and 128 degrees neighbouring floats are about 0.0000076 degrees apart,
  // a little under a metre along the equator. Do any coordinate arithmetic before this point.
  return static_cast<float>(read<double>(cache, device, message, key, kFresh, std::nan("")));
}

// Taking the field as an array reference lets N come from its declaration, so the limit follows
// the message definition if a field is resized. A plain char pointer does not match, which rules
// out passing the size of a pointer by mistake.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  mavlink_copy_text(field, text.c_str(), N);
}

// One gimbal text (65103 to 65105): a char[32] field at offset 0.
template <typename T>
std::optional<mavlink_message_t> gimbalText(const GimbalDevice& device, Encoder<T> encoder,
                                            uint16_t message, const char* key, uint8_t systemId,
                                            uint8_t componentId) {
  // The three text messages name their single field differently, so the template reaches it
  // through the start of the struct instead of by name. That works only while the text is the
  // whole payload; the assertion stops the build if a message gains a field or changes size.
  T p{};
  static_assert(sizeof(T) == 32, "one char[32] field");
  char* field = reinterpret_cast<char*>(&p);
  // No fresh text gives an empty string, and the message is still sent with an empty field.
  const std::string text =
      read<std::string>(device.cache(), kDialectGimbalDevice, message, key, kFresh, "");
  mavlink_copy_text(field, text.c_str(), sizeof p);
  return encode(encoder, systemId, componentId, p);
}

// Shared by the two camera streams, whose payload structs have the same field names but are
// distinct types. The message number selects the stream's cached parameters, and T follows from
// the encoder. A new parameter has to exist in both payload types or one instantiation fails to
// compile.
template <typename T>
std::optional<mavlink_message_t> streamingParams(const GimbalDevice& device, Encoder<T> encoder,
                                                 uint16_t message, uint8_t systemId,
                                                 uint8_t componentId) {
  const auto s = device.streamingParamsImpl(message, kNoLimit);
  T p{};
  // Without parameters the payload keeps its zeros and empty texts and is published all the same,
  // so a port of 0 with an empty protocol is what an unreported stream looks like.
  if (s) {
    p.port = s->port;
    p.bitrate = s->bitrate;
    p.presetLevel = s->presetLevel;
    p.encoderProfile = s->encoderProfile;
    p.controlRatePolicy = s->controlRatePolicy;
    p.iframeInterval = s->iframeInterval;
    p.idrInterval = s->idrInterval;
    p.tsPatInterval = s->tsPatInterval;
    p.tsPcrInterval = s->tsPcrInterval;
    p.tsPmtInterval = s->tsPmtInterval;
    p.mtu = s->mtu;
    // Texts go through copyText because each destination is a fixed-size array, which cannot be
    // assigned from a std::string and must not be written past its end.
    copyText(p.protocol, s->protocol);
    copyText(p.mode, s->mode);
    copyText(p.codec, s->codec);
    copyText(p.videoPath, s->videoPath);
    copyText(p.address, s->address);
    copyText(p.rtspTransport, s->rtspTransport);
  }
  return encode(encoder, systemId, componentId, p);
}

// Serves the day and the night camera; only the encoder, and with it the payload type, differs.
template <typename T>
std::optional<mavlink_message_t> zoomInfo(const CameraComponent& camera, Encoder<T> encoder,
                                          uint8_t systemId, uint8_t componentId) {
  // The turret reports its lens only when it changes: a still lens keeps its last values,
  // whatever their age (as CAMERA_SETTINGS reads them).
  const auto z = camera.zoomStatus(Ms(0));
  T p{};
  // With no zoom status at all, the three floats become NaN and the integer level, which has no
  // NaN, becomes 255. Any reported status fills all four fields together.
  p.fieldOfView = z ? z->fieldOfView : std::nanf("");
  p.digitalZoomLevel = z ? z->digitalZoomLevel : std::nanf("");
  p.zoomRatio = z ? z->zoomRatio : std::nanf("");
  p.opticalZoomLevel = z ? z->opticalZoomLevel : 255;
  return encode(encoder, systemId, componentId, p);
}

// Serves both cameras, whose field-of-view values sit under different message numbers and keys.
// Apart from the turret's range, everything is read from the cache, so a camera without one
// publishes nothing.
template <typename T>
std::optional<mavlink_message_t> fovInfo(const CameraComponent& camera, Encoder<T> encoder,
                                         uint16_t message, const char* maxKey, const char* minKey,
                                         const char* zoomKey, uint8_t systemId,
                                         uint8_t componentId) {
  if (!camera.cache) {
    return std::nullopt;
  }
  const DeviceMessageCacheView& cache = *camera.cache;
  // The device id comes from the camera object, so the same code reads whichever device supplies
  // that camera's telemetry.
  const uint16_t device = camera.telemetryDeviceId();
  T p{};
  p.maxOpt = readFloat(cache, device, message, maxKey);
  p.minOpt = readFloat(cache, device, message, minKey);
  // A camera that reports no limits of its own: the optical range the turret reports, the one
  // the zoom commands use.
  const auto range = camera.fovRange();
  // The substitution happens only when both limits are missing, so the published pair never mixes
  // two sources. With a reported maximum of 60 and no minimum, the result stays 60 and NaN. It
  // must follow both reads above, because it tests their results.
  if (range && std::isnan(p.maxOpt) && std::isnan(p.minOpt)) {
    // The wide end is the largest angle and the tele end the smallest, hence wide goes to the
    // maximum. A range of 60 wide and 2 tele gives maxOpt 60 and minOpt 2.
    p.maxOpt = range->wideDeg;
    p.minOpt = range->teleDeg;
  }
  p.numericZoom = readFloat(cache, device, message, zoomKey);
  // A missing flag is sent as 0, the same as a reported 0.
  p.flag = read<uint8_t>(cache, device, message, "flag", kFresh, 0);
  return encode(encoder, systemId, componentId, p);
}
}  // namespace

// Common base of the publishers fed by the gimbal device. The pointer may be null, in which case
// createMessage returns nullopt; otherwise the device must stay alive for as long as messages can
// be requested, since it is dereferenced on those calls.
GimbalDeviceStatusPublisher::GimbalDeviceStatusPublisher(uint32_t id, std::string publisherName,
                                                         const GimbalDevice* device)
    : StatusPublisher(id, std::move(publisherName),
                      publicationsFor({ComponentIds::GIMBAL_DEVICE}, 0)),
      gimbalDevice(device) {}

// Camera counterpart of the base above, with the component passed in because day and night cameras
// publish under different ones. The camera is held as the general CameraComponent, which matters
// to the one publisher that needs the night-specific type back.
CameraDialectStatusPublisher::CameraDialectStatusPublisher(uint32_t id, std::string publisherName,
                                                           uint8_t component,
                                                           const CameraComponent* cameraComponent)
    : StatusPublisher(id, std::move(publisherName), publicationsFor({component}, 0)),
      camera(cameraComponent) {}

// Expands to the constructor and then to the head of createMessage, left open so that the block
// after the macro call becomes its body. Only systemId and componentId are named; the cache
// parameter is unnamed, so bodies take their data from gimbalDevice. The signature has to match
// the class declarations exactly.
#define DEVICE_PUBLISHER(Class, id, publisherName)                                                 \
  Class::Class(const GimbalDevice* device)                                                         \
      : GimbalDeviceStatusPublisher(id, publisherName, device) {}                                  \
  std::optional<mavlink_message_t> Class::createMessage(DeviceMessageCacheView&, uint8_t systemId, \
                                                        uint32_t, const std::string&, uint16_t,    \
                                                        uint8_t componentId)
// Source is the pointer type the constructor accepts. Naming a derived camera type there restricts
// what can be passed in, although the base class stores it as a CameraComponent pointer.
#define CAMERA_PUBLISHER(Class, id, publisherName, component, Source)                              \
  Class::Class(Source source)                                                                      \
      : CameraDialectStatusPublisher(id, publisherName, component, source) {}                      \
  std::optional<mavlink_message_t> Class::createMessage(DeviceMessageCacheView&, uint8_t systemId, \
                                                        uint32_t, const std::string&, uint16_t,    \
                                                        uint8_t componentId)
// Returns from the enclosing function, so it belongs at the top of a body, before the object is
// first dereferenced. The argument is parenthesised so that compound conditions such as camera &&
// camera->cache are negated as a whole.
#define NEEDS(object)    \
  if (!(object)) {       \
    return std::nullopt; \
  }

// ---------------------------------------------------------------------------------------------
// Payload application

DEVICE_PUBLISHER(QuillomarCameraModePublisher, 65000, "mav_kalvo_quillomar_camera_mode") {
  NEEDS(gimbalDevice);
  // The last reported camera mode is used at any age. The result is a plain struct, not an
  // optional, so a message goes out whenever the device exists.
  const auto s = gimbalDevice->cameraMode(kNoLimit);
  mavlink_kalvo_quillomar_camera_mode_t p{};
  p.activatedModes = s.activatedModes;
  p.mainCamId = s.mainCamId;
  p.detectionCamMask = s.detectionCamMask;
  p.stabilizationCamMask = s.stabilizationCamMask;
  p.numTrackers = s.numTrackers;
  return encode(mavlink_msg_kalvo_quillomar_camera_mode_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(QuillomarRecordingModePublisher, 65001, "mav_kalvo_quillomar_recording_mode") {
  NEEDS(gimbalDevice);
  // Uses the device class's own age limit for recording status rather than the 3 s or unlimited
  // ones defined here, so a change to that constant also changes this message.
  const auto s = gimbalDevice->recordingStatus(GimbalDevice::kRecordingStatusMaxAge);
  mavlink_kalvo_quillomar_recording_mode_t p{};
  // Arrays cannot be assigned, hence the element-wise copy. The bound of 8 must not exceed the
  // length of either array.
  for (int i = 0; i < 8; ++i) {
    p.recordTimeSec[i] = s.recordTimeSec[i];
  }
  p.recordingCamMask = s.recordingCamMask;
  return encode(mavlink_msg_kalvo_quillomar_recording_mode_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(QuillomarNetworkStatusPublisher, 65002, "mav_kalvo_quillomar_network_status") {
  NEEDS(gimbalDevice);
  const auto s = gimbalDevice->networkStatus(kNoLimit);
  mavlink_kalvo_quillomar_network_status_t p{};
  copyText(p.networkIp, s.networkIp);
  copyText(p.networkMask, s.networkMask);
  copyText(p.networkGateway, s.networkGateway);
  copyText(p.networkDns, s.networkDns);
  copyText(p.networkInfo, s.networkInfo);
  return encode(mavlink_msg_kalvo_quillomar_network_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(QuillomarRollStabPublisher, 65003, "mav_kalvo_quillomar_roll_stab") {
  NEEDS(gimbalDevice);
  mavlink_kalvo_quillomar_roll_stab_t p{};
  // Roll stabilisation has no struct getter; it is looked up by message number and key through the
  // mask getter, again without an age limit. The key must match the cached name letter for letter,
  // as the compiler cannot check it.
  p.rollStabEnabled = gimbalDevice->getQuillomarCameraMask(131, "rollStabEnabled", kNoLimit);
  return encode(mavlink_msg_kalvo_quillomar_roll_stab_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(QuillomarDiskPublisher, 65004, "mav_kalvo_quillomar_disk") {
  NEEDS(gimbalDevice);
  // Disk figures come from one call, so size, remaining space and percentage are taken from the
  // same returned struct, at any age.
  const auto s = gimbalDevice->diskStatus(kNoLimit);
  mavlink_kalvo_quillomar_disk_t p{};
  p.diskMaxBytes = s.diskMaxBytes;
  p.diskRemainingBytes = s.diskRemainingBytes;
  p.diskPercentUsed = s.diskPercentUsed;
  p.diskQuotaExceeded = s.diskQuotaExceeded;
  return encode(mavlink_msg_kalvo_quillomar_disk_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(QuillomarStreamingParamsCam0Publisher, 65020,
                 "mav_kalvo_quillomar_streaming_params_cam0") {
  NEEDS(gimbalDevice);
  // 144 selects the cam0 parameters and 145, in the next publisher, those of cam1. Encoder and
  // number have to be changed as a pair: the compiler would accept cam0's encoder with cam1's
  // number.
  return streamingParams(*gimbalDevice, mavlink_msg_kalvo_quillomar_streaming_params_cam0_encode,
                         144, systemId, componentId);
}

DEVICE_PUBLISHER(QuillomarStreamingParamsCam1Publisher, 65021,
                 "mav_kalvo_quillomar_streaming_params_cam1") {
  NEEDS(gimbalDevice);
  return streamingParams(*gimbalDevice, mavlink_msg_kalvo_quillomar_streaming_params_cam1_encode,
                         145, systemId, componentId);
}

// ---------------------------------------------------------------------------------------------
// Gimbal

DEVICE_PUBLISHER(GimbalStatusPublisher, 65100, "mav_kalvo_gimbal_status") {
  NEEDS(gimbalDevice);
  // This status is accepted for up to 10 s, longer than the 3 s used for most live values here, so
  // it can outlast a pose that has already turned into NaN.
  const auto s = gimbalDevice->status(Ms(10000));
  mavlink_kalvo_gimbal_status_t p{};
  p.deviceComStatus = s.deviceComStatus;
  p.generalStatus = s.generalStatus;
  p.innerComStatus = s.innerComStatus;
  p.tiltTemperature = s.tiltTemperature;
  p.tempTimer = s.tempTimer;
  p.gimbalState = s.gimbalState;
  p.gimbalMode = s.gimbalMode;
  p.panTemperature = s.panTemperature;
  return encode(mavlink_msg_kalvo_gimbal_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(GimbalInfoPublisher, 65101, "mav_kalvo_gimbal_info") {
  NEEDS(gimbalDevice);
  const auto s = gimbalDevice->info(kFresh);
  mavlink_kalvo_gimbal_info_t p{};
  p.availableModes = s.availableModes;
  p.cam0Model = s.cam0Model;
  p.cam1Model = s.cam1Model;
  p.irLensModel = s.irLensModel;
  p.lrfModel = s.lrfModel;
  p.gimbalModel = s.gimbalModel;
  p.pointerModel = s.pointerModel;
  p.designatorModel = s.designatorModel;
  p.imuPanModel = s.imuPanModel;
  p.tiltGyroModel = s.tiltGyroModel;
  return encode(mavlink_msg_kalvo_gimbal_info_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(GimbalEpochPublisher, 65102, "mav_kalvo_gimbal_epoch") {
  NEEDS(gimbalDevice);
  mavlink_kalvo_gimbal_epoch_t p{};
  // The largest 64-bit value stands for "no fresh epoch", which leaves 0 available as a reported
  // value.
  p.epoch =
      read<uint64_t>(gimbalDevice->cache(), kDialectGimbalDevice, 130, "epoch", kFresh, UINT64_MAX);
  return encode(mavlink_msg_kalvo_gimbal_epoch_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(GimbalMainSoftwarePublisher, 65103, "mav_kalvo_gimbal_main_software") {
  NEEDS(gimbalDevice);
  // The template argument is deduced from the encoder, so number and key are the only parts that
  // can be mismatched. The same holds for the part number and serial number below.
  return gimbalText(*gimbalDevice, mavlink_msg_kalvo_gimbal_main_software_encode, 131,
                    "mainSoftwareVersion", systemId, componentId);
}

DEVICE_PUBLISHER(GimbalPartNumberPublisher, 65104, "mav_kalvo_gimbal_part_number") {
  NEEDS(gimbalDevice);
  return gimbalText(*gimbalDevice, mavlink_msg_kalvo_gimbal_part_number_encode, 132, "partNumber",
                    systemId, componentId);
}

DEVICE_PUBLISHER(GimbalSerialNumberPublisher, 65105, "mav_kalvo_gimbal_serial_number") {
  NEEDS(gimbalDevice);
  return gimbalText(*gimbalDevice, mavlink_msg_kalvo_gimbal_serial_number_encode, 133,
                    "serialNumber", systemId, componentId);
}

DEVICE_PUBLISHER(GimbalTimePublisher, 65106, "mav_kalvo_gimbal_time") {
  NEEDS(gimbalDevice);
  const auto s = gimbalDevice->time(kFresh);
  mavlink_kalvo_gimbal_time_t p{};
  p.year = s.year;
  p.millisecond = s.millisecond;
  p.month = s.month;
  p.day = s.day;
  p.hour = s.hour;
  p.minute = s.minute;
  p.second = s.second;
  return encode(mavlink_msg_kalvo_gimbal_time_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(PoseStatusPublisher, 65107, "mav_kalvo_pose_status") {
  NEEDS(gimbalDevice);
  mavlink_kalvo_pose_status_t p{};
  // Pan and tilt are fetched separately and may be missing independently; the message is sent even
  // if both are NaN.
  const auto pan = gimbalDevice->getCachedPan(kFresh, true);
  const auto tilt = gimbalDevice->getCachedTilt(kFresh, true);
  float panDeg = pan.value_or(std::nanf(""));
  // Brings pan into the range from 0 up to but not including 360. A NaN or infinite pan skips the
  // block and is published unchanged, since fmod of an infinity would turn it into NaN.
  if (std::isfinite(panDeg)) {
    // fmod keeps the sign of its first argument, so negative angles need the extra turn below: 725
    // becomes 5 directly, while -390 becomes -30 and then 330.
    panDeg = std::fmod(panDeg, 360.0F);
    if (panDeg < 0) {
      panDeg += 360.0F;
    }
    // -1e-6 + 360 rounds to 360 in single precision; keep the range half-open.
    if (panDeg >= 360.0F) {
      panDeg = 0.0F;
    }
  }
  p.panDeg = panDeg;
  // Tilt is passed on as cached, without wrapping, so negative angles stay negative.
  p.tiltDeg = tilt.value_or(std::nanf(""));
  return encode(mavlink_msg_kalvo_pose_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(GyroStatusPublisher, 65108, "mav_kalvo_gyro_status") {
  NEEDS(gimbalDevice);
  const auto s = gimbalDevice->gyroStatus(kFresh);
  mavlink_kalvo_gyro_status_t p{};
  p.gyroPanRate = s.gyroPanRate;
  p.gyroTiltRate = s.gyroTiltRate;
  p.gyroRollRate = s.gyroRollRate;
  p.gyroPanAngle = s.gyroPanAngle;
  p.gyroTiltAngle = s.gyroTiltAngle;
  p.gyroRollAngle = s.gyroRollAngle;
  return encode(mavlink_msg_kalvo_gyro_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(GeoPoseStatusPublisher, 65109, "mav_kalvo_geo_pose_status") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_geo_pose_status_t p{};
  // Each coordinate is its own cache lookup with its own age check, so one of the three can be NaN
  // while the others hold values. Consumers have to test them individually.
  p.geoTrackLat = readDegrees(cache, kDialectGimbalDevice, 137, "geoTrackLat");
  p.geoTrackLon = readDegrees(cache, kDialectGimbalDevice, 137, "geoTrackLon");
  p.geoTrackAlt = readFloat(cache, kDialectGimbalDevice, 137, "geoTrackAlt");
  return encode(mavlink_msg_kalvo_geo_pose_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(GimbalErrorsStatusPublisher, 65110, "mav_kalvo_gimbal_errors_status") {
  NEEDS(gimbalDevice);
  mavlink_kalvo_gimbal_errors_status_t p{};
  // UINT32_MAX marks a missing or stale error word. A fallback of 0 would be indistinguishable
  // from a gimbal that reported 0.
  p.errors = read<uint32_t>(gimbalDevice->cache(), kDialectGimbalDevice, 138, "errors", kFresh,
                            UINT32_MAX);
  return encode(mavlink_msg_kalvo_gimbal_errors_status_encode, systemId, componentId, p);
}

// ---------------------------------------------------------------------------------------------
// Navigation

DEVICE_PUBLISHER(NavStatusPublisher, 65200, "mav_kalvo_nav_status") {
  NEEDS(gimbalDevice);
  const auto s = gimbalDevice->navStatus(kFresh);
  mavlink_kalvo_nav_status_t p{};
  p.pdop = s.pdop;
  p.statusFlags1 = s.statusFlags1;
  p.statusFlags2 = s.statusFlags2;
  p.modeRequested = s.modeRequested;
  p.state = s.state;
  p.satCount = s.satCount;
  return encode(mavlink_msg_kalvo_nav_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(LlhGimbalPublisher, 65201, "mav_kalvo_llh_gimbal") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_llh_gimbal_t p{};
  // From here on, the navigation messages are read under the navigation device id, although the
  // cache is still reached through the gimbal device.
  p.gimbalLat = readDegrees(cache, kNavigation, 129, "gimbalLat");
  p.gimbalLon = readDegrees(cache, kNavigation, 129, "gimbalLon");
  p.gimbalAlt = readFloat(cache, kNavigation, 129, "gimbalAlt");
  return encode(mavlink_msg_kalvo_llh_gimbal_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(LlhTargetH0Publisher, 65202, "mav_kalvo_llh_target_h0") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_llh_target_h0_t p{};
  p.targetLatH0 = readDegrees(cache, kNavigation, 130, "targetLatH0");
  p.targetLonH0 = readDegrees(cache, kNavigation, 130, "targetLonH0");
  p.targetAltH0 = readFloat(cache, kNavigation, 130, "targetAltH0");
  return encode(mavlink_msg_kalvo_llh_target_h0_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(LlhTargetLrfPublisher, 65203, "mav_kalvo_llh_target_lrf") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_llh_target_lrf_t p{};
  p.targetLatLrf = readDegrees(cache, kNavigation, 131, "targetLatLrf");
  p.targetLonLrf = readDegrees(cache, kNavigation, 131, "targetLonLrf");
  p.targetAltLrf = readFloat(cache, kNavigation, 131, "targetAltLrf");
  p.targetAgeLrf = readFloat(cache, kNavigation, 131, "targetAgeLrf");
  // The stamp is an integer without a NaN, so 255 takes that role; the target's age, a float,
  // becomes NaN instead.
  p.targetStampLrf = read<uint8_t>(cache, kNavigation, 131, "targetStampLrf", kFresh, 255);
  return encode(mavlink_msg_kalvo_llh_target_lrf_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(NavQuaternionPublisher, 65204, "mav_kalvo_nav_quaternion") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_nav_quaternion_t p{};
  // The four components are read one by one and copied without normalising. If the cached message
  // goes stale, they fall back to NaN, not to an identity rotation.
  p.q1 = readFloat(cache, kNavigation, 132, "q1");
  p.q2 = readFloat(cache, kNavigation, 132, "q2");
  p.q3 = readFloat(cache, kNavigation, 132, "q3");
  p.q4 = readFloat(cache, kNavigation, 132, "q4");
  return encode(mavlink_msg_kalvo_nav_quaternion_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(NavRpyPublisher, 65205, "mav_kalvo_nav_rpy") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_nav_rpy_t p{};
  p.navRoll = readFloat(cache, kNavigation, 133, "navRoll");
  p.navPitch = readFloat(cache, kNavigation, 133, "navPitch");
  p.navYaw = readFloat(cache, kNavigation, 133, "navYaw");
  return encode(mavlink_msg_kalvo_nav_rpy_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(BiasStatusPublisher, 65206, "mav_kalvo_bias_status") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_bias_status_t p{};
  p.biasGyroX = readFloat(cache, kNavigation, 134, "biasGyroX");
  p.biasGyroY = readFloat(cache, kNavigation, 134, "biasGyroY");
  p.biasGyroZ = readFloat(cache, kNavigation, 134, "biasGyroZ");
  // Missing flags are sent as 0, the same as reported zero flags. The NaN biases beside them are
  // what show that no fresh data arrived.
  p.biasStatusFlags = read<uint8_t>(cache, kNavigation, 134, "biasStatusFlags", kFresh, 0);
  return encode(mavlink_msg_kalvo_bias_status_encode, systemId, componentId, p);
}

// ---------------------------------------------------------------------------------------------
// Cameras

CAMERA_PUBLISHER(DayCameraZoomInfoPublisher, 65400, "mav_kalvo_day_zoom_info", ComponentIds::DAYCAM,
                 const CameraComponent*) {
  NEEDS(camera);
  return zoomInfo(*camera, mavlink_msg_kalvo_day_zoom_info_encode, systemId, componentId);
}

CAMERA_PUBLISHER(DayCameraStatusPublisher, 65401, "mav_kalvo_day_status", ComponentIds::DAYCAM,
                 const CameraComponent*) {
  // The order matters: && stops at a null camera before its cache member is touched. The cache has
  // to be checked here because it is dereferenced directly below.
  NEEDS(camera && camera->cache);
  const uint16_t device = camera->telemetryDeviceId();
  mavlink_kalvo_day_status_t p{};
  // The status word falls back to 0 and the focus mode to 255, so of the two only the focus mode
  // shows that the data is missing.
  p.camStatus = read<uint32_t>(*camera->cache, device, 129, "camStatus", kFresh, 0);
  p.focusMode = read<uint8_t>(*camera->cache, device, 129, "focusMode", kFresh, 255);
  return encode(mavlink_msg_kalvo_day_status_encode, systemId, componentId, p);
}

CAMERA_PUBLISHER(DayCameraFovInfoPublisher, 65402, "mav_kalvo_day_fov_info", ComponentIds::DAYCAM,
                 const CameraComponent*) {
  NEEDS(camera);
  // Limits and zoom are looked up under message 130 for this camera and 131 for the night camera,
  // each with its own key names.
  return fovInfo(*camera, mavlink_msg_kalvo_day_fov_info_encode, 130, "dayMaxOpt", "dayMinOpt",
                 "dayNumericZoom", systemId, componentId);
}

CAMERA_PUBLISHER(NightCameraZoomInfoPublisher, 65500, "mav_kalvo_night_zoom_info",
                 ComponentIds::IRCAM, const CameraComponent*) {
  NEEDS(camera);
  return zoomInfo(*camera, mavlink_msg_kalvo_night_zoom_info_encode, systemId, componentId);
}

CAMERA_PUBLISHER(NightCameraStatusPublisher, 65501, "mav_kalvo_night_status", ComponentIds::IRCAM,
                 const CameraComponent*) {
  NEEDS(camera && camera->cache);
  const uint16_t device = camera->telemetryDeviceId();
  mavlink_kalvo_night_status_t p{};
  // A missing temperature is NaN and a missing palette 255, so neither can pass for a real 0.
  p.temperature = readFloat(*camera->cache, device, 129, "temperature");
  p.palette = read<uint8_t>(*camera->cache, device, 129, "palette", kFresh, 255);
  return encode(mavlink_msg_kalvo_night_status_encode, systemId, componentId, p);
}

CAMERA_PUBLISHER(NightCameraImageConfigPublisher, 65502, "mav_kalvo_night_image_config",
                 ComponentIds::IRCAM, const NightCameraComponent*) {
  NEEDS(camera);
  // The downcast is valid only because this class's constructor accepts nothing but a
  // NightCameraComponent pointer. Loosening that parameter to CameraComponent would still compile
  // and make the cast undefined behaviour for a day camera.
  const auto c = static_cast<const NightCameraComponent*>(camera)->nightImageConfig(kFresh);
  mavlink_kalvo_night_image_config_t p{};
  // Without a fresh configuration each field takes its own marker: 65535 for the first two, 127
  // for brightness and 255 for the rest. Brightness is the exception to remember when testing for
  // "not reported".
  p.enhancedContrast = c ? c->enhancedContrast : 65535;
  p.dismiss = c ? c->dismiss : 65535;
  p.mode = c ? c->mode : 255;
  p.brightness = c ? c->brightness : 127;
  p.contrast = c ? c->contrast : 255;
  p.camId = c ? c->camId : 255;
  return encode(mavlink_msg_kalvo_night_image_config_encode, systemId, componentId, p);
}

CAMERA_PUBLISHER(NightCameraFovInfoPublisher, 65503, "mav_kalvo_night_fov_info",
                 ComponentIds::IRCAM, const CameraComponent*) {
  NEEDS(camera);
  return fovInfo(*camera, mavlink_msg_kalvo_night_fov_info_encode, 131, "irMaxOpt", "irMinOpt",
                 "irNumericZoom", systemId, componentId);
}

// ---------------------------------------------------------------------------------------------
// Lasers

DEVICE_PUBLISHER(LrfRangesPublisher, 65600, "mav_kalvo_lrf_ranges") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  mavlink_kalvo_lrf_ranges_t p{};
  // 32767 is the largest int16_t and marks an unknown range, because an integer field cannot carry
  // NaN.
  p.minRange = read<int16_t>(cache, DeviceIds::RANGE_FINDER, 128, "minRange", kFresh, 32767);
  p.maxRange = read<int16_t>(cache, DeviceIds::RANGE_FINDER, 128, "maxRange", kFresh, 32767);
  return encode(mavlink_msg_kalvo_lrf_ranges_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(LrfMeasuredDistancePublisher, 65601, "mav_kalvo_lrf_measured_distance") {
  NEEDS(gimbalDevice);
  mavlink_kalvo_lrf_measured_distance_t p{};
  // The largest uint32_t stands for "no fresh measurement", so an old distance is not repeated as
  // if just measured, and 0 is not sent in its place.
  p.measuredDistance = read<uint32_t>(gimbalDevice->cache(), DeviceIds::RANGE_FINDER, 129,
                                      "measuredDistance", kFresh, UINT32_MAX);
  return encode(mavlink_msg_kalvo_lrf_measured_distance_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(LaserPointerStatusPublisher, 65700, "mav_kalvo_laser_pointer_status") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  constexpr uint16_t device = DeviceIds::LASER_POINTER;
  mavlink_kalvo_laser_pointer_status_t p{};
  // Flags fall back to 0, while mode and power fall back to 255. After 3 s without a report the
  // message therefore reads 0, 255, 255, and the 255s tell it apart from a pointer that reported
  // zero flags.
  p.pointerFlags = read<uint32_t>(cache, device, 128, "pointerFlags", kFresh, 0);
  p.mode = read<uint8_t>(cache, device, 128, "mode", kFresh, 255);
  p.power = read<uint8_t>(cache, device, 128, "power", kFresh, 255);
  return encode(mavlink_msg_kalvo_laser_pointer_status_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(PhotolancePulseCodeReturnPublisher, 65800,
                 "mav_kalvo_photolance_pulse_code_return") {
  NEEDS(gimbalDevice);
  mavlink_kalvo_photolance_pulse_code_return_t p{};
  // Same convention as the measured distance: the type's maximum replaces a value older than 3 s.
  p.pulseCodeReturn = read<uint32_t>(gimbalDevice->cache(), DeviceIds::PHOTOLANCE, 128,
                                     "pulseCodeReturn", kFresh, UINT32_MAX);
  return encode(mavlink_msg_kalvo_photolance_pulse_code_return_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(PhotolanceInfoPublisher, 65801, "mav_kalvo_photolance_info") {
  NEEDS(gimbalDevice);
  // The identity stays valid however old it is.
  const auto s = gimbalDevice->photolanceInfo(kNoLimit);
  mavlink_kalvo_photolance_info_t p{};
  p.sn0 = s.sn0;
  p.sn1 = s.sn1;
  p.fv0 = s.fv0;
  p.fv1 = s.fv1;
  p.fv2 = s.fv2;
  p.fv3 = s.fv3;
  return encode(mavlink_msg_kalvo_photolance_info_encode, systemId, componentId, p);
}

DEVICE_PUBLISHER(PhotolanceStatusPublisher, 65802, "mav_kalvo_photolance_status") {
  NEEDS(gimbalDevice);
  const auto& cache = gimbalDevice->cache();
  constexpr uint16_t device = DeviceIds::PHOTOLANCE;
  mavlink_kalvo_photolance_status_t p{};
  // Unlike the identity message above, this one is held to the 3 s limit. Once it is stale the
  // flags become 0 and the four byte fields 255, so an errorCode of 255 can simply mean that
  // nothing fresh was received.
  p.statusFlags = read<uint32_t>(cache, device, 130, "statusFlags", kFresh, 0);
  p.innerStatus0 = read<uint8_t>(cache, device, 130, "innerStatus0", kFresh, 255);
  p.innerStatus1 = read<uint8_t>(cache, device, 130, "innerStatus1", kFresh, 255);
  p.errorCode = read<uint8_t>(cache, device, 130, "errorCode", kFresh, 255);
  p.timeout = read<uint8_t>(cache, device, 130, "timeout", kFresh, 255);
  return encode(mavlink_msg_kalvo_photolance_status_encode, systemId, componentId, p);
}

#undef NEEDS
#undef CAMERA_PUBLISHER
#undef DEVICE_PUBLISHER

}  // namespace mavlink_manager
