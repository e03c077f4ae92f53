// Messages that set the gimbal's clock and geo-tracking point: SYSTEM_TIME (from any sender)
// and the dialect's GimbalSetEpochMillisMsg (64100) and GimbalSetGeoTrackingPoseMsg (64101).
#pragma once

#include "mavlink_manager/messages/gimbal_bus_message.hpp"

namespace mavlink_manager {

class GimbalSystemTimeMsgHandler : public GimbalBusMessageHandler {
 public:
  explicit GimbalSystemTimeMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class GimbalSetEpochMillisMsgHandler : public GimbalBusMessageHandler {
 public:
  GimbalSetEpochMillisMsgHandler(GimbalDevice* device, uint8_t ownSystemId);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class GimbalSetGeoTrackingPoseMsgHandler : public GimbalBusMessageHandler {
 public:
  GimbalSetGeoTrackingPoseMsgHandler(GimbalDevice* device, uint8_t ownSystemId);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

}  // namespace mavlink_manager
