#include "mavlink_manager/commands/navigation_commands.hpp"

#include <cmath>

namespace mavlink_manager
{

namespace
{
constexpr uint8_t kNavigationGimbalComponent = ComponentIds::GIMBAL_DEVICE;
constexpr const char* kNavigationUnavailable = "Navigation unavailable";

bool within(float value, float lo, float hi)
{
  return std::isfinite(value) && value >= lo && value <= hi;
}
}  // namespace

NavigationEulerHandler::NavigationEulerHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60200, "NavigationSetEuler", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      if (!within(cmd.param1, -180, 180) || !within(cmd.param2, -180, 180) ||
      !within(cmd.param3, -180, 180))
      {
        return CommandResult{MAV_RESULT_DENIED, "Euler angles out of range", 0};
      }
      d.setEulerInfo(cmd.param1, cmd.param2, cmd.param3);
      return accepted();
    })
{
}

NavigationGpsQualityHandler::NavigationGpsQualityHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60201, "NavigationSetGpsQuality", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      d.setGpsInfo(cmd.param1, cmd.param2, cmd.param3);
      return accepted();
    })
{
}

NavigationGpsTimeHandler::NavigationGpsTimeHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60202, "NavigationSetGpsTime", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      d.setGpsTime(cmd.param1, cmd.param2, cmd.param3, cmd.param4, cmd.param5, cmd.param6,
      cmd.param7);
      return accepted();
    })
{
}

NavigationGroundAltHandler::NavigationGroundAltHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60203, "NavigationSetGroundAlt", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::NAVIGATION, 3,
      {{"groundAltitude", SwAny::from(cmd.param1)}});
    })
{
}

NavigationHeadingHandler::NavigationHeadingHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60204, "NavigationSetHeading", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      if (!within(cmd.param1, 0, 360)) {
        return CommandResult{MAV_RESULT_DENIED, "Heading angle out of range", 0};
      }
      d.setHeading(cmd.param1);
      return accepted();
    })
{
}

NavigationRawGpsHandler::NavigationRawGpsHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60205, "NavigationSetRawGps", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      d.setLlh(cmd.param1, cmd.param2, cmd.param3);
      return accepted();
    })
{
}

NavigationNedVelocityHandler::NavigationNedVelocityHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60206, "NavigationSetNedVelocity", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      d.setNedVel(cmd.param1, cmd.param2, cmd.param3);
      return accepted();
    })
{
}

NavigationBiasFilterHandler::NavigationBiasFilterHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60207, "NavigationSetBiasFilter", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      return publishAndAccept(d.publisher(), DeviceIds::NAVIGATION, 7,
      {{"biasFilterControl", SwAny::from(cmd.param1)}});
    })
{
}

NavigationModeHandler::NavigationModeHandler(GimbalDevice* device)
: ComponentCommandHandler(kNavigationGimbalComponent, device, 60208, "NavigationSetMode", kNavigationUnavailable,
    [](const mavlink_command_long_t& cmd, GimbalDevice& d) {
      d.setNavigationMode(cmd.param1, cmd.param2);
      return accepted();
    })
{
}

}  // namespace mavlink_manager
