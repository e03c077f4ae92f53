/*
 * Keeps a fixed table of device and message id pairs, each with a text on its use, and answers
 * whether a given pair is in it. deviceRouteJoined searches the same table that joinedDeviceRoutes
 * hands out, so a listing and a lookup cannot disagree.
 */
#include "mavlink_manager/device_routes.hpp"

#include <algorithm>

#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

const std::vector<DeviceRoute>& joinedDeviceRoutes() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // between calls. Concurrent first callers wait for one initialisation, as C++ requires of a
  // local static.
  static const std::vector<DeviceRoute> routes = {
      {DeviceIds::GIMBAL, 5, "turret: position command (bloc 2) in position mode"},
      {DeviceIds::GIMBAL, 6, "turret: rate command (bloc 1) in rate mode"},
      {DeviceIds::GIMBAL, 7, "turret: geotracking target (bloc 3) in geotracking mode"},
      {DeviceIds::CAMERA_CONTROLLER, 5, "turret: target field of view of the day or IR camera"},
      {DeviceIds::CAMERA_CONTROLLER, 6, "turret: zoom speed of the day or IR camera"},
      {DeviceIds::APPLICATION, 0, "ground control: tracker designation"},
      {DeviceIds::APPLICATION, 1, "ground control: follow-me"},
      {DeviceIds::APPLICATION, 2, "ground control: primary camera"},
      {DeviceIds::APPLICATION, 4, "ground control: detection"},
      {DeviceIds::APPLICATION, 5, "ground control: stabilisation"},
      {DeviceIds::APPLICATION, 6, "ground control: roll stabilisation render"},
      {DeviceIds::APPLICATION, 32, "ground control: recording"},
      {DeviceIds::APPLICATION, 33, "ground control: snapshot"},
      {DeviceIds::APPLICATION, 48, "ground control: system time"},
      {DeviceIds::APPLICATION, 0x50, "ground control: network configuration"},
      {DeviceIds::APPLICATION, 0x51, "ground control: streaming parameters"},
      {DeviceIds::APPLICATION, 0x52, "ground control: streaming encoder"},
      {DeviceIds::APPLICATION, 0x53, "ground control: streaming intervals"},
      {DeviceIds::APPLICATION, 0x54, "ground control: streaming endpoint"},
  };
  return routes;
}

bool deviceRouteJoined(uint16_t device, uint16_t message) {
  const auto& routes = joinedDeviceRoutes();
  // Both ids have to match in the same row: GIMBAL with 5 is found by the first row, while a
  // message id listed under another device does not help.
  return std::any_of(routes.begin(), routes.end(), [&](const DeviceRoute& r) {
    return r.device == device && r.message == message;
  });
}

}  // namespace mavlink_manager
