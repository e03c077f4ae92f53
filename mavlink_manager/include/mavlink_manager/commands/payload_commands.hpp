// The payload application's commands of the dialect (component 154, device 0x80): follow-me,
// primary camera, roll-stabilised rendering, recording, snapshot and system time (60000 to
// 60030), and the streaming encoder and interval settings (60052, 60053).
#pragma once

#include "mavlink_manager/commands/component_command.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

// Declares just a constructor because the base's execute() does the work: a command aimed at
// component 0 or at the handler's own component goes on to the action, while another target, say
// 100 against 154, is DENIED before the device pointer is looked at.
class QuillomarEnableFollowMeHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  // A null device is tolerated: the base then answers FAILED with its unavailable text. The
  // pointer is kept without ownership, so the device must outlive the handler.
  explicit QuillomarEnableFollowMeHandler(GimbalDevice* device);
};

class QuillomarSetPrimaryCameraHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit QuillomarSetPrimaryCameraHandler(GimbalDevice* device);
};

class QuillomarEnableRollStabRenderHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit QuillomarEnableRollStabRenderHandler(GimbalDevice* device);
};

class QuillomarEnableRecordingHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit QuillomarEnableRecordingHandler(GimbalDevice* device);
};

class QuillomarTrigSnapshotHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit QuillomarTrigSnapshotHandler(GimbalDevice* device);
};

class QuillomarSetSystemTimeHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit QuillomarSetSystemTimeHandler(GimbalDevice* device);
};

class QuillomarStreamingEncoderHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  // The action given to the base is a plain function pointer that cannot capture state, so its
  // inputs are the command and the device.
  explicit QuillomarStreamingEncoderHandler(GimbalDevice* device);
};

class QuillomarStreamingIntervalsHandler : public ComponentCommandHandler<GimbalDevice> {
 public:
  explicit QuillomarStreamingIntervalsHandler(GimbalDevice* device);
};

}  // namespace mavlink_manager
