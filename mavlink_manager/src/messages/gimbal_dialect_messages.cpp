/*
 * Turns clock and geo-tracking messages into publications for the gimbal through the device's
 * publisher. Each apply_ decodes into a zeroed struct, refuses unusable values before anything is
 * sent, and returns whether it published. Two of the messages feed the same epochMillis field, one
 * scaled from microseconds and one passed on as an integer.
 */
#include "mavlink_manager/messages/gimbal_dialect_messages.hpp"

#include "mavlink_manager/messages/position_fields.hpp"

namespace mavlink_manager {

GimbalSystemTimeMsgHandler::GimbalSystemTimeMsgHandler(GimbalDevice* device)
    : GimbalBusMessageHandler(0, 1.0F, device, 2, "GimbalSystemTimeMsg") {}

bool GimbalSystemTimeMsgHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_system_time_t m{};
  mavlink_msg_system_time_decode(&msg, &m);
  // A zero time is treated as no time at all, so this message cannot set the gimbal's clock to
  // 1970.
  if (m.time_unix_usec == 0) {
    return false;
  }
  // 1700000000123456 microseconds become 1700000000123.456 ms; a double holds integers of this
  // size exactly before the scaling.
  device_msg::publish(
      device.publisher(), DeviceIds::GIMBAL, 4,
      {{"epochMillis", SwAny::from(static_cast<double>(m.time_unix_usec) * 0.001)}});
  return true;
}

GimbalSetEpochMillisMsgHandler::GimbalSetEpochMillisMsgHandler(GimbalDevice* device,
                                                               uint8_t ownSystemId)
    : GimbalBusMessageHandler(ComponentIds::GIMBAL_DEVICE, 0.0F, device, 64100,
                              "GimbalSetEpochMillisMsg", ownSystemId) {}

bool GimbalSetEpochMillisMsgHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_gimbal_set_epoch_millis_msg_t m{};
  mavlink_msg_gimbal_set_epoch_millis_msg_decode(&msg, &m);
  // The value goes out as int64_t, so an epoch with bit 63 set would turn negative and is refused
  // here.
  if (!addressedHere_(m.target_system, m.target_component) || (m.epoch_ms >> 63) != 0) {
    return false;
  }
  device_msg::publish(
      device.publisher(), DeviceIds::GIMBAL, 4,
      {{"epochMillis", device_msg::detail::makeIntAny(static_cast<int64_t>(m.epoch_ms))}});
  return true;
}

GimbalSetGeoTrackingPoseMsgHandler::GimbalSetGeoTrackingPoseMsgHandler(GimbalDevice* device,
                                                                       uint8_t ownSystemId)
    : GimbalBusMessageHandler(ComponentIds::GIMBAL_DEVICE, 0.0F, device, 64101,
                              "GimbalSetGeoTrackingPoseMsg", ownSystemId) {}

bool GimbalSetGeoTrackingPoseMsgHandler::apply_(const mavlink_message_t& msg,
                                                GimbalDevice& device) {
  mavlink_gimbal_set_geo_tracking_pose_msg_t m{};
  mavlink_msg_gimbal_set_geo_tracking_pose_msg_decode(&msg, &m);
  if (!addressedHere_(m.target_system, m.target_component) ||
      !detail::validLatLonE7(m.lat, m.lon)) {
    return false;
  }
  // A lat of 473977420 goes out as 47.397742 and an alt of 1500 as 1.5. The double factors keep
  // all digits of the integers.
  device_msg::publish(device.publisher(), DeviceIds::GIMBAL, 7,
                      {{"geoTrackLat", SwAny::from(m.lat * 1e-7)},
                       {"geoTrackLon", SwAny::from(m.lon * 1e-7)},
                       {"geoTrackAlt", SwAny::from(m.alt * 0.001)}});
  return true;
}

}  // namespace mavlink_manager
