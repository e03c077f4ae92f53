// The gimbal commands of the payload's dialect (60100 to 60107, component 154): stow, flip,
// payload power, camera temperature safety, clock, pose, pose velocity and geo-tracking. Only the
// pose and pose velocity travel to the gimbal (device 0x90): the deployed task engine rules carry
// no other gimbal request, so the rest are answered unsupported and send nothing.
#pragma once

#include "mavlink_manager/commands/component_command.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

using GimbalBusCommandHandler = ComponentCommandHandler<GimbalDevice>;

class GimbalSetStowHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalSetStowHandler(GimbalDevice* device);
};

class GimbalFlipHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalFlipHandler(GimbalDevice* device);
};

class GimbalPowerHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalPowerHandler(GimbalDevice* device);
};

class GimbalSafetyHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalSafetyHandler(GimbalDevice* device);
};

class GimbalEpochHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalEpochHandler(GimbalDevice* device);
};

class GimbalSetPoseHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalSetPoseHandler(GimbalDevice* device);
};

class GimbalSetPoseVelocityHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalSetPoseVelocityHandler(GimbalDevice* device);
};

class GimbalGeoTrackingHandler : public GimbalBusCommandHandler {
 public:
  explicit GimbalGeoTrackingHandler(GimbalDevice* device);
};

}  // namespace mavlink_manager
