/*
 * Passes payload requests for tracking, detection, stabilization, system time, network and
 * streaming on to the device. Each apply_ decodes into a zeroed struct, checks the texts or the
 * address where it has such a check, and only then makes a single call on the device or its
 * publisher. A refused message therefore changes nothing. Returning true means the request was
 * passed on; the base class still records a failure if the device dropped an array meanwhile.
 */
#include "mavlink_manager/messages/payload_messages.hpp"

namespace mavlink_manager {

// Fixes what the payload handlers share: they answer as the gimbal device component and expect no
// regular rate, since these are requests and not periodic telemetry.
PayloadMessageHandler::PayloadMessageHandler(GimbalDevice* device, uint16_t messageId,
                                             const char* name, uint8_t ownSystemId)
    : GimbalBusMessageHandler(ComponentIds::GIMBAL_DEVICE, 0.0F, device, messageId, name,
                              ownSystemId) {}

QuillomarSetTrackerTargetMsgHandler::QuillomarSetTrackerTargetMsgHandler(GimbalDevice* device)
    : PayloadMessageHandler(device, 64000, "QuillomarSetTrackerTargetMsg") {}

bool QuillomarSetTrackerTargetMsgHandler::apply_(const mavlink_message_t& msg,
                                                 GimbalDevice& device) {
  mavlink_quillomar_set_tracker_target_msg_t m{};
  mavlink_msg_quillomar_set_tracker_target_msg_decode(&msg, &m);
  std::string algorithm;
  // The name is checked before the device is called, so a control character in it cannot start a
  // tracker with a damaged name. readText_ has already issued the warning when this returns.
  if (!readText_(m.algorithmName, "algorithmName", algorithm)) {
    return false;
  }
  // Target position and region size are passed on as received, with no range check at this point.
  device.setTrackerTarget(m.targetCamMask, m.trackingPosX, m.trackingPosY, m.roiWidth, m.roiHeight,
                          algorithm);
  return true;
}

QuillomarEnableDetectionAlgoMsgHandler::QuillomarEnableDetectionAlgoMsgHandler(GimbalDevice* device)
    : PayloadMessageHandler(device, 64001, "QuillomarEnableDetectionAlgoMsg") {}

bool QuillomarEnableDetectionAlgoMsgHandler::apply_(const mavlink_message_t& msg,
                                                    GimbalDevice& device) {
  mavlink_quillomar_enable_detection_algo_msg_t m{};
  mavlink_msg_quillomar_enable_detection_algo_msg_decode(&msg, &m);
  std::string algorithm;
  // Applies to switching off as well: a request with an unreadable name is dropped whatever
  // detectionEnabled says.
  if (!readText_(m.algorithmName, "algorithmName", algorithm)) {
    return false;
  }
  device.enableDetectionAlgo(m.targetCamMask, m.detectionEnabled, algorithm);
  return true;
}

QuillomarEnableStabilizationAlgoMsgHandler::QuillomarEnableStabilizationAlgoMsgHandler(
    GimbalDevice* device)
    : PayloadMessageHandler(device, 64002, "QuillomarEnableStabilizationAlgoMsg") {}

bool QuillomarEnableStabilizationAlgoMsgHandler::apply_(const mavlink_message_t& msg,
                                                        GimbalDevice& device) {
  mavlink_quillomar_enable_stabilization_algo_msg_t m{};
  mavlink_msg_quillomar_enable_stabilization_algo_msg_decode(&msg, &m);
  std::string algorithm;
  if (!readText_(m.algorithmName, "algorithmName", algorithm)) {
    return false;
  }
  // The stabilization value is forwarded unchanged, so its meaning is left to the device.
  device.enableStabilizationAlgo(m.targetCamMask, m.stabilization, algorithm);
  return true;
}

QuillomarSetSystemTimeMsgHandler::QuillomarSetSystemTimeMsgHandler(GimbalDevice* device,
                                                                   uint8_t ownSystemId)
    : PayloadMessageHandler(device, 64008, "QuillomarSetSystemTimeMsg", ownSystemId) {}

bool QuillomarSetSystemTimeMsgHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_quillomar_set_system_time_msg_t m{};
  mavlink_msg_quillomar_set_system_time_msg_decode(&msg, &m);
  // Both tests come before publishing. An epoch with bit 63 set has no positive int64_t form and
  // would go out as a time before 1970.
  if (!addressedHere_(m.target_system, m.target_component) || (m.systemEpoch >> 63) != 0) {
    return false;
  }
  // Goes to the APPLICATION device, whereas the gimbal's own clock messages publish epochMillis to
  // GIMBAL.
  device_msg::publish(
      device.publisher(), DeviceIds::APPLICATION, 48,
      {{"systemEpoch", device_msg::detail::makeIntAny(static_cast<int64_t>(m.systemEpoch))}});
  return true;
}

QuillomarSetNetworkConfigurationMsgHandler::QuillomarSetNetworkConfigurationMsgHandler(
    GimbalDevice* device)
    : PayloadMessageHandler(device, 64003, "QuillomarSetNetworkConfigurationMsg") {}

bool QuillomarSetNetworkConfigurationMsgHandler::apply_(const mavlink_message_t& msg,
                                                        GimbalDevice& device) {
  mavlink_quillomar_set_network_configuration_msg_t m{};
  mavlink_msg_quillomar_set_network_configuration_msg_decode(&msg, &m);
  std::string ipCidr;
  std::string gateway;
  std::string dnsServers;
  // All three texts must pass before anything is published, so a new address never goes out with a
  // missing gateway or DNS entry. The chain stops at the first bad field, which means one warning
  // per message even if several are bad.
  if (!readText_(m.ipCidr, "ipCidr", ipCidr) || !readText_(m.gateway, "gateway", gateway) ||
      !readText_(m.dnsServers, "dnsServers", dnsServers)) {
    return false;
  }
  // The three values travel in one publication, which keeps them together as a single
  // configuration.
  device_msg::publish(device.publisher(), DeviceIds::APPLICATION, 0x50,
                      {{"ipCidr", device_msg::detail::makeTextAny(ipCidr)},
                       {"gateway", device_msg::detail::makeTextAny(gateway)},
                       {"dnsServers", device_msg::detail::makeTextAny(dnsServers)}});
  return true;
}

QuillomarSetStreamingParamsMsgHandler::QuillomarSetStreamingParamsMsgHandler(GimbalDevice* device)
    : PayloadMessageHandler(device, 64004, "QuillomarSetStreamingParamsMsg") {}

bool QuillomarSetStreamingParamsMsgHandler::apply_(const mavlink_message_t& msg,
                                                   GimbalDevice& device) {
  mavlink_quillomar_set_streaming_params_msg_t m{};
  mavlink_msg_quillomar_set_streaming_params_msg_decode(&msg, &m);
  GimbalDevice::StreamingParams p;
  // Fills the text members of p and fails on bad text. It runs first so that the numeric copies
  // below are made only for a message that will be used.
  if (!readStreamTexts_(m, p)) {
    return false;
  }
  p.camId = m.camId;
  p.port = m.port;
  p.bitrate = m.bitrate;
  p.presetLevel = m.presetLevel;
  p.encoderProfile = m.encoderProfile;
  p.controlRatePolicy = m.controlRatePolicy;
  p.iframeInterval = m.iframeInterval;
  p.idrInterval = m.idrInterval;
  p.tsPatInterval = m.tsPatInterval;
  p.tsPcrInterval = m.tsPcrInterval;
  p.tsPmtInterval = m.tsPmtInterval;
  p.mtu = m.mtu;
  // The device gets the whole set in one call. Fields that the sender left at zero are passed on
  // as zero and not replaced by current settings here.
  device.setStreamingParams(p);
  return true;
}

QuillomarSetStreamingEncoderMsgHandler::QuillomarSetStreamingEncoderMsgHandler(GimbalDevice* device)
    : PayloadMessageHandler(device, 64005, "QuillomarSetStreamingEncoderMsg") {}

bool QuillomarSetStreamingEncoderMsgHandler::apply_(const mavlink_message_t& msg,
                                                    GimbalDevice& device) {
  mavlink_quillomar_set_streaming_encoder_msg_t m{};
  mavlink_msg_quillomar_set_streaming_encoder_msg_decode(&msg, &m);
  // Covers the encoder part of the streaming parameters alone, so a sender can change bitrate or
  // profile without restating texts, ports or intervals. With no text to check, it has no refusal
  // of its own.
  device.setStreamingEncoder(m.camId, m.bitrate, m.presetLevel, m.encoderProfile);
  return true;
}

QuillomarSetStreamingIntervalsMsgHandler::QuillomarSetStreamingIntervalsMsgHandler(
    GimbalDevice* device)
    : PayloadMessageHandler(device, 64006, "QuillomarSetStreamingIntervalsMsg") {}

bool QuillomarSetStreamingIntervalsMsgHandler::apply_(const mavlink_message_t& msg,
                                                      GimbalDevice& device) {
  mavlink_quillomar_set_streaming_intervals_msg_t m{};
  mavlink_msg_quillomar_set_streaming_intervals_msg_decode(&msg, &m);
  // Five neighbouring numeric arguments follow the camera id, so a swapped pair could compile
  // unnoticed. Keep the order iframe, IDR, PAT, PCR, PMT in step with the setter.
  device.setStreamingIntervals(m.camId, m.iframeInterval, m.idrInterval, m.tsPatInterval,
                               m.tsPcrInterval, m.tsPmtInterval);
  return true;
}

QuillomarSetStreamingEndpointMsgHandler::QuillomarSetStreamingEndpointMsgHandler(
    GimbalDevice* device)
    : PayloadMessageHandler(device, 64007, "QuillomarSetStreamingEndpointMsg") {}

bool QuillomarSetStreamingEndpointMsgHandler::apply_(const mavlink_message_t& msg,
                                                     GimbalDevice& device) {
  mavlink_quillomar_set_streaming_endpoint_msg_t m{};
  mavlink_msg_quillomar_set_streaming_endpoint_msg_decode(&msg, &m);
  GimbalDevice::StreamingEndpoint e;
  // Uses the same helper as the full streaming parameters, here with the endpoint struct, so both
  // messages apply one set of text checks.
  if (!readStreamTexts_(m, e)) {
    return false;
  }
  e.camId = m.camId;
  e.port = m.port;
  e.mtu = m.mtu;
  // Camera, port, MTU and texts are handed over together, so the device does not see a new port
  // with an old text.
  device.setStreamingEndpoint(e);
  return true;
}

}  // namespace mavlink_manager
