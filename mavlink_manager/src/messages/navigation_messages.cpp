/*
 * Feeds the vehicle's attitude, position, velocity and GPS quality to the gimbal device. Each
 * apply_ decodes one MAVLink message, converts its integers or radians to the units of the
 * device's setters and calls them directly. Position and velocity each have two sources here that
 * write through the same setter, so the message handled last supplies the value.
 */
#include "mavlink_manager/messages/navigation_messages.hpp"

#include <cmath>

#include "mavlink_manager/commands/gimbal_manager_commands.hpp"
#include "mavlink_manager/messages/position_fields.hpp"

namespace mavlink_manager {

namespace {
using detail::kRadToDeg;
}  // namespace

NavigationAttitudeMsgHandler::NavigationAttitudeMsgHandler(GimbalDevice* device)
    : GimbalBusMessageHandler(0, 5.0F, device, 30, "NavigationAttitudeMsg") {}

bool NavigationAttitudeMsgHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_attitude_t m{};
  mavlink_msg_attitude_decode(&msg, &m);
  // All three angles are set in one call, so one bad angle drops the whole attitude instead of
  // mixing old and new values.
  if (!std::isfinite(m.roll) || !std::isfinite(m.pitch) || !std::isfinite(m.yaw)) {
    return false;
  }
  device.setEulerInfo(m.roll * kRadToDeg, m.pitch * kRadToDeg, m.yaw * kRadToDeg);
  return true;
}

NavigationGlobalPositionIntMsgHandler::NavigationGlobalPositionIntMsgHandler(GimbalDevice* device)
    : GimbalBusMessageHandler(0, 5.0F, device, 33, "NavigationGlobalPositionIntMsg") {}

bool NavigationGlobalPositionIntMsgHandler::apply_(const mavlink_message_t& msg,
                                                   GimbalDevice& device) {
  mavlink_global_position_int_t m{};
  mavlink_msg_global_position_int_decode(&msg, &m);
  // Double from the integers: a float holds degrees x 10^7 only to about 1.8 m.
  device.setLlh(m.lat * 1e-7, m.lon * 1e-7, m.alt * 0.001);
  // Velocities arrive in cm/s: a vx of 250 becomes 2.5 m/s.
  device.setNedVel(m.vx * 0.01F, m.vy * 0.01F, m.vz * 0.01F);
  // The heading comes in hundredths of a degree, so 9000 is 90 degrees. The value 65535 would read
  // as 655.35; skipping the call leaves the earlier heading alone.
  if (m.hdg != 65535) {  // no heading
    device.setHeading(m.hdg * 0.01F);
  }
  return true;
}

NavigationLocalPositionNedMsgHandler::NavigationLocalPositionNedMsgHandler(GimbalDevice* device)
    : GimbalBusMessageHandler(0, 0.0F, device, 32, "NavigationLocalPositionNedMsg") {}

bool NavigationLocalPositionNedMsgHandler::apply_(const mavlink_message_t& msg,
                                                  GimbalDevice& device) {
  mavlink_local_position_ned_t m{};
  mavlink_msg_local_position_ned_decode(&msg, &m);
  // These velocities are floats already in m/s and need no scaling, but unlike the integer fields
  // of the global position they can be NaN.
  if (!std::isfinite(m.vx) || !std::isfinite(m.vy) || !std::isfinite(m.vz)) {
    return false;
  }
  device.setNedVel(m.vx, m.vy, m.vz);
  return true;
}

NavigationGpsRawIntMsgHandler::NavigationGpsRawIntMsgHandler(GimbalDevice* device)
    : GimbalBusMessageHandler(0, 2.0F, device, 24, "NavigationGpsRawIntMsg") {}

bool NavigationGpsRawIntMsgHandler::apply_(const mavlink_message_t& msg, GimbalDevice& device) {
  mavlink_gps_raw_int_t m{};
  mavlink_msg_gps_raw_int_decode(&msg, &m);
  constexpr uint16_t kUnknown = 65535;
  float pdop = 0;
  // Combines horizontal and vertical dilution, both sent times 100: eph 120 and epv 160 give the
  // root of 1.44 + 2.56, which is 2.0. If either is unknown the result stays 0, because one part
  // alone would look better than it is.
  if (m.eph != kUnknown && m.epv != kUnknown) {
    const float h = m.eph * 0.01F;
    const float v = m.epv * 0.01F;
    pdop = std::sqrt(h * h + v * v);
  }
  // 255 stands for an unknown count and is passed on as 0 satellites.
  const float satellites = m.satellites_visible == 255 ? 0.0F : m.satellites_visible;
  device.setGpsInfo(pdop, satellites, m.fix_type > 2 ? 1.0F : 0.0F);  // 3-D fix or better
  return true;
}

NavigationSetRawGpsPositionMsgHandler::NavigationSetRawGpsPositionMsgHandler(GimbalDevice* device,
                                                                             uint8_t ownSystemId)
    : GimbalBusMessageHandler(ComponentIds::GIMBAL_DEVICE, 0.0F, device, 64150,
                              "NavigationSetRawGpsPositionMsg", ownSystemId) {}

bool NavigationSetRawGpsPositionMsgHandler::apply_(const mavlink_message_t& msg,
                                                   GimbalDevice& device) {
  mavlink_navigation_set_raw_gps_position_msg_t m{};
  mavlink_msg_navigation_set_raw_gps_position_msg_decode(&msg, &m);
  // Unlike the broadcast position above, this one is a request to a given target, so both its
  // address and its coordinate range are checked before it replaces the position.
  if (!addressedHere_(m.target_system, m.target_component) ||
      !detail::validLatLonE7(m.lat, m.lon)) {
    return false;
  }
  device.setLlh(m.lat * 1e-7, m.lon * 1e-7, m.alt * 0.001);
  return true;
}

}  // namespace mavlink_manager
