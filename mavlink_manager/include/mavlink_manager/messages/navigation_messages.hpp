// Navigation data as an autopilot streams it (ATTITUDE, GLOBAL_POSITION_INT,
// LOCAL_POSITION_NED, GPS_RAW_INT) and the dialect's NavigationSetRawGpsPositionMsg (64150),
// forwarded at once to the navigation unit (device 0x91).
#pragma once

#include "mavlink_manager/messages/gimbal_bus_message.hpp"

namespace mavlink_manager {

class NavigationAttitudeMsgHandler : public GimbalBusMessageHandler {
 public:
  explicit NavigationAttitudeMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class NavigationGlobalPositionIntMsgHandler : public GimbalBusMessageHandler {
 public:
  explicit NavigationGlobalPositionIntMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class NavigationLocalPositionNedMsgHandler : public GimbalBusMessageHandler {
 public:
  explicit NavigationLocalPositionNedMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class NavigationGpsRawIntMsgHandler : public GimbalBusMessageHandler {
 public:
  explicit NavigationGpsRawIntMsgHandler(GimbalDevice* device);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

class NavigationSetRawGpsPositionMsgHandler : public GimbalBusMessageHandler {
 public:
  NavigationSetRawGpsPositionMsgHandler(GimbalDevice* device, uint8_t ownSystemId);

 protected:
  bool apply_(const mavlink_message_t& msg, GimbalDevice& device) override;
};

}  // namespace mavlink_manager
