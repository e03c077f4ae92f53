#include "mavlink_manager/commands/laser_commands.hpp"

namespace mavlink_manager {

namespace {
constexpr uint8_t kLaserGimbalComponent = ComponentIds::GIMBAL_DEVICE;
}  // namespace

LrfSetModeHandler::LrfSetModeHandler(GimbalDevice* device)
    : ComponentCommandHandler(kLaserGimbalComponent, device, 60600, "LrfSetMeasurementMode",
                              "LRF unavailable", [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Range finder mode not supported");
                              }) {}

LrfSetRangesHandler::LrfSetRangesHandler(GimbalDevice* device)
    : ComponentCommandHandler(kLaserGimbalComponent, device, 60601, "LrfSetRangeLimits",
                              "LRF unavailable", [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Range limits not supported");
                              }) {}

LaserPointerControlHandler::LaserPointerControlHandler(GimbalDevice* device)
    : ComponentCommandHandler(kLaserGimbalComponent, device, 60700, "LaserPointerSetControl",
                              "Pointer unavailable",
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Laser pointer not supported");
                              }) {}

PhotolanceSetPulseCodeHandler::PhotolanceSetPulseCodeHandler(GimbalDevice* device)
    : ComponentCommandHandler(kLaserGimbalComponent, device, 60800, "PhotolanceSetPulseCode",
                              "Photolance unavailable",
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Pulse code not supported");
                              }) {}

PhotolanceTrigFireHandler::PhotolanceTrigFireHandler(GimbalDevice* device)
    : ComponentCommandHandler(kLaserGimbalComponent, device, 60801, "PhotolanceTrigFire",
                              "Photolance unavailable",
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Photolance fire not supported");
                              }) {}

PhotolanceSetKeepAliveHandler::PhotolanceSetKeepAliveHandler(GimbalDevice* device)
    : ComponentCommandHandler(kLaserGimbalComponent, device, 60802, "PhotolanceSetKeepAlive",
                              "Photolance unavailable",
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Photolance keep-alive not supported");
                              }) {}

}  // namespace mavlink_manager
