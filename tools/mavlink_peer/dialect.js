'use strict';
// The payload's own MAVLink dialect as node-mavlink classes: the 12 messages the payload receives
// (64000 to 64150) and the 38 status messages it sends (65000 to 65802). Ids, payload lengths and
// CRC extras are the dialect catalogue's; fields are listed in wire order (little-endian, packed,
// no extension fields), each "type name". A char[N] field need not be zero-terminated.
const { MavLinkData, MavLinkPacketField } = require('node-mavlink');

// [id, name, CRC extra, payload length, fields]
const TABLE = [
  [64000, 'QUILLOMAR_SET_TRACKER_TARGET_MSG', 75, 49, `
    float trackingPosX, float trackingPosY, float roiWidth, float roiHeight,
    uint8_t targetCamMask, char[32] algorithmName`],
  [64001, 'QUILLOMAR_ENABLE_DETECTION_ALGO_MSG', 19, 34, `
    uint8_t targetCamMask, uint8_t detectionEnabled, char[32] algorithmName`],
  [64002, 'QUILLOMAR_ENABLE_STABILIZATION_ALGO_MSG', 33, 34, `
    uint8_t targetCamMask, uint8_t stabilization, char[32] algorithmName`],
  [64003, 'QUILLOMAR_SET_NETWORK_CONFIGURATION_MSG', 63, 128, `
    char[32] ipCidr, char[32] gateway, char[64] dnsServers`],
  [64004, 'QUILLOMAR_SET_STREAMING_PARAMS_MSG', 100, 237, `
    uint32_t port, uint32_t bitrate, uint32_t presetLevel, uint32_t encoderProfile,
    uint32_t controlRatePolicy, uint32_t iframeInterval, uint32_t idrInterval,
    uint32_t tsPatInterval, uint32_t tsPcrInterval, uint32_t tsPmtInterval, uint32_t mtu,
    uint8_t camId, char[16] protocol, char[16] mode, char[16] codec, char[64] videoPath,
    char[64] address, char[16] rtsp_transport`],
  [64005, 'QUILLOMAR_SET_STREAMING_ENCODER_MSG', 188, 13, `
    int32_t bitrate, int32_t presetLevel, int32_t encoderProfile, uint8_t camId`],
  [64006, 'QUILLOMAR_SET_STREAMING_INTERVALS_MSG', 122, 21, `
    int32_t iframeInterval, int32_t idrInterval, int32_t tsPatInterval, int32_t tsPcrInterval,
    int32_t tsPmtInterval, uint8_t camId`],
  [64007, 'QUILLOMAR_SET_STREAMING_ENDPOINT_MSG', 10, 201, `
    int32_t port, int32_t mtu, uint8_t camId, char[16] protocol, char[16] mode, char[16] codec,
    char[64] videoPath, char[64] address, char[16] rtsp_transport`],
  [64008, 'QUILLOMAR_SET_SYSTEM_TIME_MSG', 227, 10, `
    uint64_t systemEpoch, uint8_t target_system, uint8_t target_component`],
  [64100, 'GIMBAL_SET_EPOCH_MILLIS_MSG', 164, 10, `
    uint64_t epoch_ms, uint8_t target_system, uint8_t target_component`],
  [64101, 'GIMBAL_SET_GEO_TRACKING_POSE_MSG', 196, 14, `
    int32_t lat, int32_t lon, int32_t alt, uint8_t target_system, uint8_t target_component`],
  [64150, 'NAVIGATION_SET_RAW_GPS_POSITION_MSG', 181, 14, `
    int32_t lat, int32_t lon, int32_t alt, uint8_t target_system, uint8_t target_component`],
  [65000, 'KALVO_QUILLOMAR_CAMERA_MODE', 231, 5, `
    uint8_t activatedModes, uint8_t mainCamId, uint8_t detectionCamMask,
    uint8_t stabilizationCamMask, uint8_t numTrackers`],
  [65001, 'KALVO_QUILLOMAR_RECORDING_MODE', 181, 33, `
    uint32_t[8] recordTimeSec, uint8_t recordingCamMask`],
  [65002, 'KALVO_QUILLOMAR_NETWORK_STATUS', 175, 224, `
    char[32] networkIp, char[32] networkMask, char[32] networkGateway, char[32] networkDns,
    char[96] networkInfo`],
  [65003, 'KALVO_QUILLOMAR_ROLL_STAB', 230, 1, `uint8_t rollStabEnabled`],
  [65004, 'KALVO_QUILLOMAR_DISK', 120, 21, `
    uint64_t diskMaxBytes, uint64_t diskRemainingBytes, float diskPercentUsed,
    uint8_t diskQuotaExceeded`],
  [65020, 'KALVO_QUILLOMAR_STREAMING_PARAMS_CAM0', 7, 236, `
    uint32_t port, uint32_t bitrate, uint32_t presetLevel, uint32_t encoderProfile,
    uint32_t controlRatePolicy, uint32_t iframeInterval, uint32_t idrInterval,
    uint32_t tsPatInterval, uint32_t tsPcrInterval, uint32_t tsPmtInterval, uint32_t mtu,
    char[16] protocol, char[16] mode, char[16] codec, char[64] videoPath, char[64] address,
    char[16] rtspTransport`],
  [65021, 'KALVO_QUILLOMAR_STREAMING_PARAMS_CAM1', 43, 236, `
    uint32_t port, uint32_t bitrate, uint32_t presetLevel, uint32_t encoderProfile,
    uint32_t controlRatePolicy, uint32_t iframeInterval, uint32_t idrInterval,
    uint32_t tsPatInterval, uint32_t tsPcrInterval, uint32_t tsPmtInterval, uint32_t mtu,
    char[16] protocol, char[16] mode, char[16] codec, char[64] videoPath, char[64] address,
    char[16] rtspTransport`],
  [65100, 'KALVO_GIMBAL_STATUS', 134, 17, `
    uint32_t deviceComStatus, uint32_t generalStatus, uint16_t innerComStatus,
    int16_t tiltTemperature, uint16_t tempTimer, uint8_t gimbalState, uint8_t gimbalMode,
    int8_t panTemperature`],
  [65101, 'KALVO_GIMBAL_INFO', 202, 13, `
    uint32_t availableModes, uint8_t cam0Model, uint8_t cam1Model, uint8_t irLensModel,
    uint8_t lrfModel, uint8_t gimbalModel, uint8_t pointerModel, uint8_t designatorModel,
    uint8_t imuPanModel, uint8_t tiltGyroModel`],
  [65102, 'KALVO_GIMBAL_EPOCH', 147, 8, `uint64_t epoch`],
  [65103, 'KALVO_GIMBAL_MAIN_SOFTWARE', 141, 32, `char[32] mainSoftwareVersion`],
  [65104, 'KALVO_GIMBAL_PART_NUMBER', 5, 32, `char[32] partNumber`],
  [65105, 'KALVO_GIMBAL_SERIAL_NUMBER', 39, 32, `char[32] serialNumber`],
  [65106, 'KALVO_GIMBAL_TIME', 139, 9, `
    int16_t year, uint16_t millisecond, int8_t month, int8_t day, int8_t hour, int8_t minute,
    int8_t second`],
  [65107, 'KALVO_POSE_STATUS', 88, 8, `float panDeg, float tiltDeg`],
  [65108, 'KALVO_GYRO_STATUS', 53, 24, `
    float gyroPanRate, float gyroTiltRate, float gyroRollRate, float gyroPanAngle,
    float gyroTiltAngle, float gyroRollAngle`],
  [65109, 'KALVO_GEO_POSE_STATUS', 31, 12, `
    float geoTrackLat, float geoTrackLon, float geoTrackAlt`],
  [65110, 'KALVO_GIMBAL_ERRORS_STATUS', 92, 4, `uint32_t errors`],
  [65200, 'KALVO_NAV_STATUS', 121, 15, `
    float pdop, uint32_t statusFlags1, uint32_t statusFlags2, uint8_t modeRequested,
    uint8_t state, uint8_t satCount`],
  [65201, 'KALVO_LLH_GIMBAL', 30, 12, `float gimbalLat, float gimbalLon, float gimbalAlt`],
  [65202, 'KALVO_LLH_TARGET_H0', 152, 12, `
    float targetLatH0, float targetLonH0, float targetAltH0`],
  [65203, 'KALVO_LLH_TARGET_LRF', 60, 17, `
    float targetLatLrf, float targetLonLrf, float targetAltLrf, float targetAgeLrf,
    uint8_t targetStampLrf`],
  [65204, 'KALVO_NAV_QUATERNION', 154, 16, `float q1, float q2, float q3, float q4`],
  [65205, 'KALVO_NAV_RPY', 110, 12, `float navRoll, float navPitch, float navYaw`],
  [65206, 'KALVO_BIAS_STATUS', 91, 16, `
    float biasGyroX, float biasGyroY, float biasGyroZ, uint32_t biasStatusFlags`],
  [65400, 'KALVO_DAY_ZOOM_INFO', 67, 13, `
    float fieldOfView, float digitalZoomLevel, float zoomRatio, uint8_t opticalZoomLevel`],
  [65401, 'KALVO_DAY_STATUS', 95, 5, `uint32_t camStatus, uint8_t focusMode`],
  [65402, 'KALVO_DAY_FOV_INFO', 44, 13, `
    float maxOpt, float minOpt, float numericZoom, uint8_t flag`],
  [65500, 'KALVO_NIGHT_ZOOM_INFO', 35, 13, `
    float fieldOfView, float digitalZoomLevel, float zoomRatio, uint8_t opticalZoomLevel`],
  [65501, 'KALVO_NIGHT_STATUS', 195, 5, `float temperature, uint8_t palette`],
  [65502, 'KALVO_NIGHT_IMAGE_CONFIG', 9, 8, `
    uint16_t enhancedContrast, uint16_t dismiss, uint8_t mode, int8_t brightness,
    uint8_t contrast, uint8_t camId`],
  [65503, 'KALVO_NIGHT_FOV_INFO', 8, 13, `
    float maxOpt, float minOpt, float numericZoom, uint8_t flag`],
  [65600, 'KALVO_LRF_RANGES', 154, 4, `int16_t minRange, int16_t maxRange`],
  [65601, 'KALVO_LRF_MEASURED_DISTANCE', 134, 4, `uint32_t measuredDistance`],
  [65700, 'KALVO_LASER_POINTER_STATUS', 233, 6, `
    uint32_t pointerFlags, uint8_t mode, uint8_t power`],
  [65800, 'KALVO_PHOTOLANCE_PULSE_CODE_RETURN', 198, 4, `uint32_t pulseCodeReturn`],
  [65801, 'KALVO_PHOTOLANCE_INFO', 191, 6, `
    uint8_t sn0, uint8_t sn1, uint8_t fv0, uint8_t fv1, uint8_t fv2, uint8_t fv3`],
  [65802, 'KALVO_PHOTOLANCE_STATUS', 9, 8, `
    uint32_t statusFlags, uint8_t innerStatus0, uint8_t innerStatus1, uint8_t errorCode,
    uint8_t timeout`],
];

const SIZES = {
  char: 1, int8_t: 1, uint8_t: 1, int16_t: 2, uint16_t: 2, int32_t: 4, uint32_t: 4, float: 4,
  int64_t: 8, uint64_t: 8, double: 8,
};

// Field names as node-mavlink spells them (target_system: targetSystem); class names from the
// message names (QUILLOMAR_SET_TRACKER_TARGET_MSG: QuillomarSetTrackerTargetMsg).
const camel = (name) => name.replace(/_([a-zA-Z0-9])/g, (m, c) => c.toUpperCase());
const className = (name) => camel(name.toLowerCase()).replace(/^./, (c) => c.toUpperCase());

function defineMessage([id, name, crcExtra, length, fieldText]) {
  const fields = [];
  let offset = 0;
  for (const declaration of fieldText.split(',')) {
    const [, base, count, source] = declaration.trim().match(/^(\w+)(?:\[(\d+)\])?\s+(\w+)$/);
    const size = SIZES[base];
    const n = count ? Number(count) : 0;
    fields.push(new MavLinkPacketField(source, camel(source), offset, false, size,
      n ? `${base}[]` : base, '', n));
    offset += size * (n || 1);
  }
  if (offset !== length) throw new Error(`${name}: fields fill ${offset} bytes, not ${length}`);
  const clazz = class extends MavLinkData {
    constructor() {
      super();
      for (const f of fields) {
        if (f.type === 'char[]') this[f.name] = '';
        else if (f.length) this[f.name] = new Array(f.length).fill(0);
        else this[f.name] = f.type.endsWith('64_t') ? 0n : 0;
      }
    }
  };
  Object.defineProperty(clazz, 'name', { value: className(name) });
  Object.assign(clazz, { MSG_ID: id, MSG_NAME: name, PAYLOAD_LENGTH: length,
    MAGIC_NUMBER: crcExtra, FIELDS: fields });
  return clazz;
}

const CLASSES = TABLE.map(defineMessage);
const REGISTRY = Object.fromEntries(CLASSES.map((c) => [c.MSG_ID, c]));
const MAGIC_NUMBERS = Object.fromEntries(CLASSES.map((c) => [c.MSG_ID, c.MAGIC_NUMBER]));

module.exports = { REGISTRY, MAGIC_NUMBERS, ...Object.fromEntries(CLASSES.map((c) => [c.name, c])) };
