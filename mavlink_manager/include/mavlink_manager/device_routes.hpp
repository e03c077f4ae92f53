// The device requests this deployment carries to a device: the task engine's rules
// (deploy/config/task_engine_config.json) join each of them, on "/mavlink/commandes", to the
// turret's link or to the ground control node. Any other request would be published into a topic
// that nothing reads, so the coordinator never publishes one and its command answers UNSUPPORTED
// rather than ACCEPTED. A new request is joined by adding its rule and its row here together
// (device_routes_test holds the two against each other).
#pragma once

#include <cstdint>
#include <vector>

namespace mavlink_manager {

struct DeviceRoute {
  uint16_t device;
  uint16_t message;
  const char* carriedTo;  // where its rule takes it
};

// Every joined (device, message) pair.
const std::vector<DeviceRoute>& joinedDeviceRoutes();
bool deviceRouteJoined(uint16_t device, uint16_t message);

}  // namespace mavlink_manager
