/*
 * Answers the gimbal commands 60100 to 60107, all addressed to the gimbal device. Each handler
 * gives its base the number, a name, the text for a missing device and a lambda with the actual
 * answer. Pose and pose velocity go through gimbalRequest, which lets a request reach the device
 * only after its limits and the device's reporting have been checked. The other six are answered
 * unsupported without touching the device.
 */
#include "mavlink_manager/commands/gimbal_dialect_commands.hpp"

namespace mavlink_manager {

namespace {
constexpr uint8_t kDialectGimbalComponent = ComponentIds::GIMBAL_DEVICE;
constexpr const char* kUnavailable = "Components unavailable";

// A pose or rate for the gimbal: refused outside its limits, put off while nobody carries it out.
template <typename Send>
CommandResult gimbalRequest(const GimbalDevice& d, const std::string& refusal, Send&& send) {
  // An empty refusal means the request is within limits. It is tested ahead of reporting, so that
  // an impossible request is denied for good and not put off, which would invite the sender to
  // repeat it.
  if (!refusal.empty()) {
    return {MAV_RESULT_DENIED, refusal, 0};
  }
  // A temporary rejection: the same request can succeed once the gimbal reports again.
  if (!d.reporting()) {
    return {MAV_RESULT_TEMPORARILY_REJECTED, "Gimbal not reporting", 0};
  }
  // Nothing has been sent before this point, so both early returns leave the gimbal as it was.
  send();
  return accepted();
}
}  // namespace

// The lambda names neither argument: whatever the parameters hold, the answer is the same.
GimbalSetStowHandler::GimbalSetStowHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(kDialectGimbalComponent, device, 60100, "GimbalTrigStow",
                              kUnavailable, [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Stow not supported");
                              }) {}

GimbalFlipHandler::GimbalFlipHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(kDialectGimbalComponent, device, 60101, "GimbalFlip", kUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Flip not supported");
                              }) {}

GimbalPowerHandler::GimbalPowerHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(kDialectGimbalComponent, device, 60102, "GimbalSetPayloadPower",
                              kUnavailable, [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Payload power not supported");
                              }) {}

GimbalSafetyHandler::GimbalSafetyHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(kDialectGimbalComponent, device, 60103, "GimbalTempSafety",
                              kUnavailable, [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Temperature safety not supported");
                              }) {}

GimbalEpochHandler::GimbalEpochHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(kDialectGimbalComponent, device, 60104, "GimbalSetEpochMillis",
                              kUnavailable, [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Clock setting not supported");
                              }) {}

GimbalSetPoseHandler::GimbalSetPoseHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(
          kDialectGimbalComponent, device, 60105, "GimbalSetPose", kUnavailable,
          [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            // The refusal is worked out as an argument, before gimbalRequest starts, while setPose
            // waits inside the lambda until both checks have passed. The lambda borrows cmd and d,
            // which holds because it is called before gimbalRequest returns. param4 goes to the
            // device but takes no part in the refusal.
            return gimbalRequest(d, d.poseRefusal(cmd.param1, cmd.param2, cmd.param3), [&] {
              return d.setPose(cmd.param1, cmd.param2, cmd.param3, cmd.param4);
            });
          }) {}

GimbalSetPoseVelocityHandler::GimbalSetPoseVelocityHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(
          kDialectGimbalComponent, device, 60106, "GimbalSetPoseVelocity", kUnavailable,
          [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            // Same path as the pose, but judged by the velocity limits; keep the check and the
            // call paired when changing either.
            return gimbalRequest(d, d.velocityRefusal(cmd.param1, cmd.param2, cmd.param3), [&] {
              return d.setPoseVelocity(cmd.param1, cmd.param2, cmd.param3, cmd.param4);
            });
          }) {}

// Refused only in this form: SetRoiLocationHandler does pass a geographic target to the same kind
// of device.
GimbalGeoTrackingHandler::GimbalGeoTrackingHandler(GimbalDevice* device)
    : GimbalBusCommandHandler(kDialectGimbalComponent, device, 60107, "GimbalSetGeoTrackingPose",
                              kUnavailable, [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Geo-tracking not supported");
                              }) {}

}  // namespace mavlink_manager
