#include "mavlink_manager/commands/payload_commands.hpp"

#include "mavlink_manager/commands/camera_commands.hpp"
#include "mavlink_manager/commands/camera_dialect_commands.hpp"
#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

namespace {
constexpr uint8_t kPayloadGimbalComponent = ComponentIds::GIMBAL_DEVICE;
constexpr const char* kComponentsUnavailable = "Components unavailable";

// A camera number from a float parameter: unsigned (negative gives 0), then its low 8 bits.
uint8_t cameraNumber(float param) {
  return static_cast<uint8_t>(saturatingCast<uint32_t>(param) & 0xFFu);
}
}  // namespace

QuillomarEnableFollowMeHandler::QuillomarEnableFollowMeHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60000, "QuillomarEnableFollowMe", kComponentsUnavailable,
          [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            // Truncated to 32 bits, then its low 16 bits as the tracker id.
            const auto low16 = static_cast<uint16_t>(saturatingCast<int32_t>(cmd.param3) & 0xFFFF);
            d.enableFollowMe(cmd.param1, cmd.param2, static_cast<int16_t>(low16));
            return accepted();
          }) {}

QuillomarSetPrimaryCameraHandler::QuillomarSetPrimaryCameraHandler(GimbalDevice* device)
    : ComponentCommandHandler(kPayloadGimbalComponent, device, 60001, "QuillomarSetPrimaryCamera",
                              kComponentsUnavailable,
                              [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
                                return publishAndAccept(d.publisher(), DeviceIds::APPLICATION, 2,
                                                        {{"camId", SwAny::from(cmd.param1)}});
                              }) {}

QuillomarEnableRollStabRenderHandler::QuillomarEnableRollStabRenderHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60003, "QuillomarEnableRollStabRender",
          kComponentsUnavailable, [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            CommandResult refused;
            const auto flag = decodeBinaryFlag(cmd.param2, "rollStabEnabled", refused);
            if (!flag) {
              return refused;
            }
            d.enableRollStabRender(cmd.param1, *flag);
            return accepted();
          }) {}

QuillomarEnableRecordingHandler::QuillomarEnableRecordingHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60020, "QuillomarEnableRecording",
          kComponentsUnavailable, [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            CommandResult refused;
            const auto flag = decodeBinaryFlag(cmd.param2, "recording", refused);
            if (!flag) {
              return refused;
            }
            const CommandResult refusal = detail::recordingRefusal(
                d, static_cast<uint8_t>(saturatingCast<uint32_t>(cmd.param1) & 0xFFu), *flag != 0,
                kPayloadGimbalComponent);
            if (refusal.result != MAV_RESULT_ACCEPTED) {
              return refusal;
            }
            d.enableRecording(cmd.param1, *flag);
            return accepted();
          }) {}

QuillomarTrigSnapshotHandler::QuillomarTrigSnapshotHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60021, "QuillomarTrigSnapshot", kComponentsUnavailable,
          [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            const CommandResult refusal = detail::recordingRefusal(
                d, static_cast<uint8_t>(saturatingCast<uint32_t>(cmd.param1) & 0xFFu), true,
                kPayloadGimbalComponent);
            if (refusal.result != MAV_RESULT_ACCEPTED) {
              return refusal;
            }
            return publishAndAccept(d.publisher(), DeviceIds::APPLICATION, 33,
                                    {{"targetCamMask", SwAny::from(cmd.param1)}});
          }) {}

QuillomarSetSystemTimeHandler::QuillomarSetSystemTimeHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60030, "QuillomarSetSystemTime", kComponentsUnavailable,
          [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            return publishAndAccept(
                d.publisher(), DeviceIds::APPLICATION, 48,
                {{"systemEpoch", SwAny::from(static_cast<double>(cmd.param1))}});
          }) {}

QuillomarStreamingEncoderHandler::QuillomarStreamingEncoderHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60052, "QuillomarStreamingEncoder",
          kComponentsUnavailable, [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            d.setStreamingEncoder(cameraNumber(cmd.param1), saturatingCast<int32_t>(cmd.param2),
                                  saturatingCast<int32_t>(cmd.param3),
                                  saturatingCast<int32_t>(cmd.param4));
            return accepted();
          }) {}

QuillomarStreamingIntervalsHandler::QuillomarStreamingIntervalsHandler(GimbalDevice* device)
    : ComponentCommandHandler(
          kPayloadGimbalComponent, device, 60053, "QuillomarStreamingIntervals",
          kComponentsUnavailable, [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
            d.setStreamingIntervals(
                cameraNumber(cmd.param1), saturatingCast<int32_t>(cmd.param2),
                saturatingCast<int32_t>(cmd.param3), saturatingCast<int32_t>(cmd.param4),
                saturatingCast<int32_t>(cmd.param5), saturatingCast<int32_t>(cmd.param6));
            return accepted();
          }) {}

}  // namespace mavlink_manager
