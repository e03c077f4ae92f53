// The coordinator's registration tables: which command, message and status id is served by
// which object, in the order of the tables they come from.
#include "mavlink_manager/commands/camera_commands.hpp"
#include "mavlink_manager/commands/camera_dialect_commands.hpp"
#include "mavlink_manager/commands/camera_tracking_commands.hpp"
#include "mavlink_manager/commands/gimbal_dialect_commands.hpp"
#include "mavlink_manager/commands/gimbal_manager_commands.hpp"
#include "mavlink_manager/commands/laser_commands.hpp"
#include "mavlink_manager/commands/navigation_commands.hpp"
#include "mavlink_manager/commands/payload_commands.hpp"
#include "mavlink_manager/commands/request_commands.hpp"
#include "mavlink_manager/mavlink_coordinator.hpp"
#include "mavlink_manager/messages/gimbal_dialect_messages.hpp"
#include "mavlink_manager/messages/gimbal_manager_messages.hpp"
#include "mavlink_manager/messages/navigation_messages.hpp"
#include "mavlink_manager/messages/payload_messages.hpp"
#include "mavlink_manager/status/camera_status_publishers.hpp"
#include "mavlink_manager/status/dialect_status_publishers.hpp"
#include "mavlink_manager/status/status_publishers.hpp"

namespace mavlink_manager {

void MavlinkCoordinator::registerStatusPublishers_() {
  const GimbalManager* manager = gimbalManager_.get();
  const GimbalDevice* device = gimbalDevice_.get();
  const CameraComponent* day = dayCamera_.get();
  const CameraComponent* night = nightCamera_.get();
  const NightCameraComponent* nightDevice = nightCamera_.get();
  const auto status = [this](std::unique_ptr<StatusPublisher> publisher) {
    statusPublishers_.registerPublisher(std::move(publisher));
  };
  const LogSink fovLog = [this](const std::string& text) {
    if (callbacks_.log) {
      callbacks_.log("CameraFovStatusPublisher: " + text);
    }
  };

  // Payload application (dialect).
  status(std::make_unique<QuillomarCameraModePublisher>(device));
  status(std::make_unique<QuillomarRecordingModePublisher>(device));
  status(std::make_unique<QuillomarNetworkStatusPublisher>(device));
  status(std::make_unique<QuillomarRollStabPublisher>(device));
  status(std::make_unique<QuillomarDiskPublisher>(device));
  status(std::make_unique<QuillomarStreamingParamsCam0Publisher>(device));
  status(std::make_unique<QuillomarStreamingParamsCam1Publisher>(device));
  // Gimbal protocol v2 and mount.
  status(std::make_unique<GimbalManagerStatusPublisher>(manager, device));
  const GimbalLimits limits = device ? device->limits() : GimbalLimits{};
  status(std::make_unique<GimbalManagerInformationPublisher>(manager, limits));
  status(std::make_unique<GimbalDeviceInformationPublisher>(limits));
  status(std::make_unique<GimbalDeviceAttitudeStatusPublisher>(device, manager));
  status(std::make_unique<MountOrientationPublisher>(device, manager));
  // Camera protocol.
  status(std::make_unique<CameraTrackingImageStatusPublisher>(device));
  status(std::make_unique<CameraFovStatusPublisher>(cameraStatus_, fovLog));
  status(std::make_unique<CameraInformationPublisher>(cameraStatus_));
  status(std::make_unique<StorageInformationPublisher>(device));
  status(std::make_unique<CameraCaptureStatusPublisher>(day, night, device));
  status(std::make_unique<VideoStreamInformationPublisher>(day, night, device, videoEndpoints_,
                                                           cameraStatus_));
  status(std::make_unique<VideoStreamStatusPublisher>(day, night, device, videoEndpoints_,
                                                      cameraStatus_));
  status(std::make_unique<CameraThermalRangePublisher>());
  status(std::make_unique<CameraSettingsPublisher>(day, night));
  // Gimbal, range finder and navigation (dialect).
  status(std::make_unique<GimbalStatusPublisher>(device));
  status(std::make_unique<GimbalInfoPublisher>(device));
  status(std::make_unique<GimbalEpochPublisher>(device));
  status(std::make_unique<GimbalMainSoftwarePublisher>(device));
  status(std::make_unique<GimbalPartNumberPublisher>(device));
  status(std::make_unique<GimbalSerialNumberPublisher>(device));
  status(std::make_unique<GimbalTimePublisher>(device));
  status(std::make_unique<LrfRangesPublisher>(device));
  status(std::make_unique<LrfMeasuredDistancePublisher>(device));
  status(std::make_unique<PoseStatusPublisher>(device));
  status(std::make_unique<GyroStatusPublisher>(device));
  status(std::make_unique<GeoPoseStatusPublisher>(device));
  status(std::make_unique<GimbalErrorsStatusPublisher>(device));
  status(std::make_unique<NavStatusPublisher>(device));
  status(std::make_unique<LlhGimbalPublisher>(device));
  status(std::make_unique<LlhTargetH0Publisher>(device));
  status(std::make_unique<LlhTargetLrfPublisher>(device));
  status(std::make_unique<NavQuaternionPublisher>(device));
  status(std::make_unique<NavRpyPublisher>(device));
  status(std::make_unique<BiasStatusPublisher>(device));
  // Cameras (dialect).
  status(std::make_unique<DayCameraZoomInfoPublisher>(day));
  status(std::make_unique<NightCameraZoomInfoPublisher>(night));
  status(std::make_unique<DayCameraStatusPublisher>(day));
  status(std::make_unique<NightCameraStatusPublisher>(night));
  status(std::make_unique<NightCameraImageConfigPublisher>(nightDevice));
  status(std::make_unique<DayCameraFovInfoPublisher>(day));
  status(std::make_unique<NightCameraFovInfoPublisher>(night));
  // Lasers (dialect).
  status(std::make_unique<LaserPointerStatusPublisher>(device));
  status(std::make_unique<PhotolancePulseCodeReturnPublisher>(device));
  status(std::make_unique<PhotolanceInfoPublisher>(device));
  status(std::make_unique<PhotolanceStatusPublisher>(device));
  if (callbacks_.log) {
    callbacks_.log("Registered " + std::to_string(statusPublishers_.size()) + " status publishers");
  }
}

void MavlinkCoordinator::registerHandlers_() {
  GimbalManager* manager = gimbalManager_.get();
  GimbalDevice* device = gimbalDevice_.get();
  CameraComponent* day = dayCamera_.get();
  CameraComponent* night = nightCamera_.get();
  const uint8_t own = config_.systemId;
  const auto interval = [this](uint32_t id, float us, uint8_t component) {
    return setMessageInterval(id, us, component);
  };
  const auto request = [this](uint32_t id, uint8_t component, float p1, float p2) {
    return requestMessage(id, component, p1, p2);
  };
  const auto shortRequest = [this](uint32_t id, uint8_t component) {
    return requestMessage(id, component);
  };
  const auto command = [this](auto handler) {
    commandDispatcher_.registerHandler(std::move(handler));
  };

  // Payload application (dialect).
  command(std::make_unique<QuillomarEnableFollowMeHandler>(device));
  command(std::make_unique<QuillomarSetPrimaryCameraHandler>(device));
  command(std::make_unique<QuillomarEnableRollStabRenderHandler>(device));
  command(std::make_unique<QuillomarEnableRecordingHandler>(device));
  command(std::make_unique<QuillomarTrigSnapshotHandler>(device));
  command(std::make_unique<QuillomarSetSystemTimeHandler>(device));
  command(std::make_unique<QuillomarStreamingEncoderHandler>(device));
  command(std::make_unique<QuillomarStreamingIntervalsHandler>(device));
  // Gimbal manager and legacy mount.
  command(std::make_unique<GimbalManagerConfigureHandler>(manager));
  command(std::make_unique<GimbalManagerPitchYawHandler>(manager, device));
  command(std::make_unique<SetRoiLocationHandler>(manager, device));
  command(std::make_unique<LegacyMountConfigureHandler>(manager, device));
  command(std::make_unique<LegacyMountControlHandler>(manager, device));
  command(std::make_unique<LegacyMountControlQuatHandler>(manager, device));
  // Message intervals and requests.
  command(std::make_unique<SetMessageIntervalHandler>(interval));
  command(std::make_unique<RequestMessageHandler>(
      request, day, night,
      [this](uint8_t component, int32_t first, int32_t last, uint32_t t) {
        return queueCameraImagesCaptured(component, first, last, t);
      },
      [this]() { return timeBootMs(); }));
  const struct {
    uint16_t command;
    uint32_t message;
    const char* name;
  } legacy[] = {
      {521, 259, "RequestCameraInformation"},       {522, 260, "RequestCameraSettings"},
      {525, 261, "RequestStorageInformation"},      {527, 262, "RequestCameraCaptureStatus"},
      {2504, 269, "RequestVideoStreamInformation"}, {2505, 270, "RequestVideoStreamStatus"},
  };
  for (const auto& row : legacy) {
    command(
        std::make_unique<LegacyCameraRequestHandler>(row.command, row.message, row.name, request));
  }
  // Camera protocol.
  command(std::make_unique<SetCameraModeHandler>(day, night, request));
  command(std::make_unique<SetCameraZoomHandler>(day, night, shortRequest));
  command(std::make_unique<ImageStartCaptureHandler>(day, night, request, device));
  command(std::make_unique<ImageStopCaptureHandler>(day, night, request));
  command(std::make_unique<VideoStartCaptureHandler>(device, request, interval));
  command(std::make_unique<VideoStopCaptureHandler>(device, request));
  command(std::make_unique<CameraTrackPointHandler>(device, cameraStatus_.get(), interval));
  command(std::make_unique<CameraTrackRectangleHandler>(device, interval));
  command(std::make_unique<CameraStopTrackingHandler>(device));
  // Gimbal (dialect).
  command(std::make_unique<GimbalSetStowHandler>(device));
  command(std::make_unique<GimbalFlipHandler>(device));
  command(std::make_unique<GimbalPowerHandler>(device));
  command(std::make_unique<GimbalSafetyHandler>(device));
  command(std::make_unique<GimbalEpochHandler>(device));
  command(std::make_unique<GimbalSetPoseHandler>(device));
  command(std::make_unique<GimbalSetPoseVelocityHandler>(device));
  command(std::make_unique<GimbalGeoTrackingHandler>(device));
  // Navigation (dialect).
  command(std::make_unique<NavigationEulerHandler>(device));
  command(std::make_unique<NavigationGpsQualityHandler>(device));
  command(std::make_unique<NavigationGpsTimeHandler>(device));
  command(std::make_unique<NavigationGroundAltHandler>(device));
  command(std::make_unique<NavigationHeadingHandler>(device));
  command(std::make_unique<NavigationRawGpsHandler>(device));
  command(std::make_unique<NavigationNedVelocityHandler>(device));
  command(std::make_unique<NavigationBiasFilterHandler>(device));
  command(std::make_unique<NavigationModeHandler>(device));
  // Cameras (dialect).
  command(std::make_unique<GenericCameraFocusVelocityHandler>(day, night));
  command(std::make_unique<GenericCameraFocusNearHandler>(day, night));
  command(std::make_unique<GenericCameraFocusFarHandler>(day, night));
  command(std::make_unique<GenericCameraAutoFocusHandler>(day, night));
  command(std::make_unique<GenericCameraLinkedZoomHandler>(day, night));
  command(std::make_unique<GenericCameraSetZoomPositionHandler>(day, night));
  command(std::make_unique<GenericCameraSetZoomVelocityHandler>(day, night));
  command(std::make_unique<GenericCameraEnableNumericZoomHandler>(day, night));
  command(std::make_unique<DayCameraFocusModeHandler>(day));
  command(std::make_unique<DayCameraIcrHandler>(day));
  command(std::make_unique<DayCameraWdrHandler>(day));
  command(std::make_unique<NightCameraPerformNucHandler>(night));
  command(std::make_unique<NightCameraPolarityHandler>(night));
  command(std::make_unique<NightCameraImageConfigHandler>(nightCamera_.get()));
  // Lasers (dialect).
  command(std::make_unique<LrfSetModeHandler>(device));
  command(std::make_unique<LrfSetRangesHandler>(device));
  command(std::make_unique<LaserPointerControlHandler>(device));
  command(std::make_unique<PhotolanceSetPulseCodeHandler>(device));
  command(std::make_unique<PhotolanceTrigFireHandler>(device));
  command(std::make_unique<PhotolanceSetKeepAliveHandler>(device));

  const LogSink warning = [this](const std::string& text) { reportWarning_(text); };
  const auto message = [this, &warning](auto handler) {
    handler->warning = warning;
    messageDispatcher_.registerHandler(std::move(handler));
  };
  message(std::make_unique<GimbalManagerSetPitchYawHandler>(manager, device, own));
  message(std::make_unique<GimbalManagerSetManualControlHandler>(manager, device, own));
  message(std::make_unique<GimbalManagerSetAttitudeHandler>(manager, device));
  message(std::make_unique<GimbalDeviceSetAttitudeHandler>(manager, device));
  message(std::make_unique<GimbalSystemTimeMsgHandler>(device));
  message(std::make_unique<NavigationAttitudeMsgHandler>(device));
  message(std::make_unique<NavigationGlobalPositionIntMsgHandler>(device));
  message(std::make_unique<NavigationLocalPositionNedMsgHandler>(device));
  message(std::make_unique<NavigationGpsRawIntMsgHandler>(device));
  message(std::make_unique<QuillomarSetSystemTimeMsgHandler>(device, own));
  message(std::make_unique<GimbalSetEpochMillisMsgHandler>(device, own));
  message(std::make_unique<NavigationSetRawGpsPositionMsgHandler>(device, own));
  message(std::make_unique<GimbalSetGeoTrackingPoseMsgHandler>(device, own));
  message(std::make_unique<QuillomarSetTrackerTargetMsgHandler>(device));
  message(std::make_unique<QuillomarEnableDetectionAlgoMsgHandler>(device));
  message(std::make_unique<QuillomarEnableStabilizationAlgoMsgHandler>(device));
  message(std::make_unique<QuillomarSetNetworkConfigurationMsgHandler>(device));
  message(std::make_unique<QuillomarSetStreamingParamsMsgHandler>(device));
  message(std::make_unique<QuillomarSetStreamingEncoderMsgHandler>(device));
  message(std::make_unique<QuillomarSetStreamingIntervalsMsgHandler>(device));
  message(std::make_unique<QuillomarSetStreamingEndpointMsgHandler>(device));
  registerRcAndParameterHandlers_();

  if (callbacks_.log) {
    callbacks_.log("Registered " + std::to_string(commandDispatcher_.size()) + " command handlers");
    callbacks_.log("Registered " + std::to_string(messageDispatcher_.size()) + " message handlers");
  }
}

}  // namespace mavlink_manager
