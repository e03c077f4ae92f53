// The navigation commands of the payload's dialect (60200 to 60208, component 154): the
// carrier's attitude, GPS quality and time, ground altitude, heading, position, velocity, bias
// filter and navigation mode for the navigation unit (device 0x91). No deployed task engine rule
// carries a navigation request to the turret: each is checked for its component, then answered
// unsupported, sending nothing.
#pragma once

#include "mavlink_manager/commands/component_command.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

class NavigationEulerHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationEulerHandler(GimbalDevice* device);
};

class NavigationGpsQualityHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationGpsQualityHandler(GimbalDevice* device);
};

class NavigationGpsTimeHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationGpsTimeHandler(GimbalDevice* device);
};

class NavigationGroundAltHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationGroundAltHandler(GimbalDevice* device);
};

class NavigationHeadingHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationHeadingHandler(GimbalDevice* device);
};

class NavigationRawGpsHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationRawGpsHandler(GimbalDevice* device);
};

class NavigationNedVelocityHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationNedVelocityHandler(GimbalDevice* device);
};

class NavigationBiasFilterHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationBiasFilterHandler(GimbalDevice* device);
};

class NavigationModeHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit NavigationModeHandler(GimbalDevice* device);
};

}  // namespace mavlink_manager
