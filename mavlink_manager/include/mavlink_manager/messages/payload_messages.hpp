// The payload application's messages of the dialect (component 154, device 0x80): tracker
// target, detection and stabilisation algorithms, system time (64000 to 64002, 64008), network
// configuration and stream settings (64003 to 64007).
#pragma once

#include "mavlink_manager/messages/gimbal_bus_message.hpp"

namespace mavlink_manager {

// The dialect messages without addressing fields, taken from any sender.
class PayloadMessageHandler : public GimbalBusMessageHandler {
 protected:
  PayloadMessageHandler(GimbalDevice* device, uint16_t messageId, const char* name,
                        uint8_t ownSystemId = 0);

  // The six texts that say where and how a stream is served (stream settings and endpoint
  // messages share them).
  template <typename Message, typename Settings>
  bool readStreamTexts_(const Message& m, Settings& out) const {
    return readText_(m.protocol, "protocol", out.protocol) && readText_(m.mode, "mode", out.mode) &&
           readText_(m.codec, "codec", out.codec) &&
           readText_(m.videoPath, "videoPath", out.videoPath) &&
           readText_(m.address, "address", out.address) &&
           readText_(m.rtsp_transport, "rtsp_transport", out.rtspTransport);
  }
};

class QuillomarSetTrackerTargetMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarSetTrackerTargetMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarEnableDetectionAlgoMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarEnableDetectionAlgoMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarEnableStabilizationAlgoMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarEnableStabilizationAlgoMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarSetSystemTimeMsgHandler : public PayloadMessageHandler {
 public:
  QuillomarSetSystemTimeMsgHandler(GimbalDevice* device, uint8_t ownSystemId);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarSetNetworkConfigurationMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarSetNetworkConfigurationMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarSetStreamingParamsMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarSetStreamingParamsMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarSetStreamingEncoderMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarSetStreamingEncoderMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarSetStreamingIntervalsMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarSetStreamingIntervalsMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class QuillomarSetStreamingEndpointMsgHandler : public PayloadMessageHandler {
 public:
  explicit QuillomarSetStreamingEndpointMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

}  // namespace mavlink_manager
