#include "mavlink_manager/commands/laser_commands.hpp"

namespace mavlink_manager
{

namespace
{
constexpr uint8_t kLaserGimbalComponent = ComponentIds::GIMBAL_DEVICE;
}  // namespace

LrfSetModeHandler::LrfSetModeHandler(GimbalDevice* device)
: ComponentCommandHandler(kLaserGimbalComponent, device, 60600, "LrfSetMeasurementMode", "LRF unavailable",
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::RANGE_FINDER, 0,
      {{"measurementMode", SwAny::from(cmd.param1)}});
    })
{
}

LrfSetRangesHandler::LrfSetRangesHandler(GimbalDevice* device)
: ComponentCommandHandler(kLaserGimbalComponent, device, 60601, "LrfSetRangeLimits", "LRF unavailable",
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::RANGE_FINDER, 1,
      {{"minRange", SwAny::from(cmd.param1)}, {"maxRange", SwAny::from(cmd.param2)}});
    })
{
}

LaserPointerControlHandler::LaserPointerControlHandler(GimbalDevice* device)
: ComponentCommandHandler(kLaserGimbalComponent, device, 60700, "LaserPointerSetControl",
    "Pointer unavailable", [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::LASER_POINTER, 0,
      {{"mode", SwAny::from(cmd.param1)}, {"power", SwAny::from(cmd.param2)}});
    })
{
}

PhotolanceSetPulseCodeHandler::PhotolanceSetPulseCodeHandler(GimbalDevice* device)
: ComponentCommandHandler(kLaserGimbalComponent, device, 60800, "PhotolanceSetPulseCode",
    "Photolance unavailable", [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::PHOTOLANCE, 0, {{"pulseCode", SwAny::from(cmd.param1)}});
    })
{
}

PhotolanceTrigFireHandler::PhotolanceTrigFireHandler(GimbalDevice* device)
: ComponentCommandHandler(kLaserGimbalComponent, device, 60801, "PhotolanceTrigFire", "Photolance unavailable",
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::PHOTOLANCE, 1,
      {{"fire", SwAny::from(cmd.param1)}, {"timeoutSec", SwAny::from(cmd.param2)}});
    })
{
}

PhotolanceSetKeepAliveHandler::PhotolanceSetKeepAliveHandler(GimbalDevice* device)
: ComponentCommandHandler(kLaserGimbalComponent, device, 60802, "PhotolanceSetKeepAlive",
    "Photolance unavailable", [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::PHOTOLANCE, 2, {{"timeout", SwAny::from(cmd.param1)}});
    })
{
}

}  // namespace mavlink_manager
