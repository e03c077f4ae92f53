// The laser commands of the payload's dialect (component 154): range finder (device 0xB0),
// laser pointer (0xC0) and Photolance laser (0xC7). No deployed task engine rule carries their
// requests to the turret: each is checked for its component, then answered unsupported, sending
// nothing.
#pragma once

#include "mavlink_manager/commands/component_command.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

class LrfSetModeHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit LrfSetModeHandler(GimbalDevice* device);
};

class LrfSetRangesHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit LrfSetRangesHandler(GimbalDevice* device);
};

class LaserPointerControlHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit LaserPointerControlHandler(GimbalDevice* device);
};

class PhotolanceSetPulseCodeHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit PhotolanceSetPulseCodeHandler(GimbalDevice* device);
};

class PhotolanceTrigFireHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit PhotolanceTrigFireHandler(GimbalDevice* device);
};

class PhotolanceSetKeepAliveHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit PhotolanceSetKeepAliveHandler(GimbalDevice* device);
};

}  // namespace mavlink_manager
