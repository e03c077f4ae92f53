#include "mavlink_manager/commands/navigation_commands.hpp"

namespace mavlink_manager {

namespace {
constexpr uint8_t kNavigationGimbalComponent = ComponentIds::GIMBAL_DEVICE;
constexpr const char* kNavigationUnavailable = "Navigation unavailable";
}  // namespace

NavigationEulerHandler::NavigationEulerHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60200, "NavigationSetEuler",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Euler angles not supported");
                              }) {}

NavigationGpsQualityHandler::NavigationGpsQualityHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60201, "NavigationSetGpsQuality",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("GPS quality not supported");
                              }) {}

NavigationGpsTimeHandler::NavigationGpsTimeHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60202, "NavigationSetGpsTime",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("GPS time not supported");
                              }) {}

NavigationGroundAltHandler::NavigationGroundAltHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60203, "NavigationSetGroundAlt",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Ground altitude not supported");
                              }) {}

NavigationHeadingHandler::NavigationHeadingHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60204, "NavigationSetHeading",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Heading not supported");
                              }) {}

NavigationRawGpsHandler::NavigationRawGpsHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60205, "NavigationSetRawGps",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Raw GPS not supported");
                              }) {}

NavigationNedVelocityHandler::NavigationNedVelocityHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60206, "NavigationSetNedVelocity",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("NED velocity not supported");
                              }) {}

NavigationBiasFilterHandler::NavigationBiasFilterHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60207, "NavigationSetBiasFilter",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Bias filter not supported");
                              }) {}

NavigationModeHandler::NavigationModeHandler(GimbalDevice* device)
    : ComponentCommandHandler(kNavigationGimbalComponent, device, 60208, "NavigationSetMode",
                              kNavigationUnavailable,
                              [](const mavlink_command_long_t&, GimbalDevice&) {
                                return unsupported("Navigation mode not supported");
                              }) {}

}  // namespace mavlink_manager
