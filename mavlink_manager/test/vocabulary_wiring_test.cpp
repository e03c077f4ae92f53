// How the vocabulary is wired: the registration tables, every handler without the object it
// drives, every float from the link through every command, and dropped device arrays.
#include <gtest/gtest.h>

#include <limits>

#include "mavlink_manager/commands/camera_commands.hpp"
#include "mavlink_manager/commands/camera_dialect_commands.hpp"
#include "mavlink_manager/commands/camera_tracking_commands.hpp"
#include "mavlink_manager/commands/gimbal_dialect_commands.hpp"
#include "mavlink_manager/commands/gimbal_manager_commands.hpp"
#include "mavlink_manager/commands/laser_commands.hpp"
#include "mavlink_manager/commands/navigation_commands.hpp"
#include "mavlink_manager/commands/payload_commands.hpp"
#include "vocabulary_harness.hpp"

namespace mavlink_manager_test::vocabulary_wiring {
namespace {

constexpr float N = kNanF;

struct Row {
  uint32_t id;
  const char* name;
  uint8_t component;
};

// The command table in registration order.
const Row kCommands[] = {
    {60000, "QuillomarEnableFollowMe", 154},
    {60001, "QuillomarSetPrimaryCamera", 154},
    {60003, "QuillomarEnableRollStabRender", 154},
    {60020, "QuillomarEnableRecording", 154},
    {60021, "QuillomarTrigSnapshot", 154},
    {60030, "QuillomarSetSystemTime", 154},
    {60052, "QuillomarStreamingEncoder", 154},
    {60053, "QuillomarStreamingIntervals", 154},
    {1001, "GimbalManagerConfigure", 171},
    {1000, "GimbalManagerPitchYaw", 171},
    {195, "SetRoiLocation", 171},
    {204, "LegacyMountConfigure", 171},
    {205, "LegacyMountControl", 171},
    {220, "LegacyMountControlQuat", 171},
    {511, "SetMessageInterval", 0},
    {512, "RequestMessage", 0},
    {521, "RequestCameraInformation", 0},
    {522, "RequestCameraSettings", 0},
    {525, "RequestStorageInformation", 0},
    {527, "RequestCameraCaptureStatus", 0},
    {2504, "RequestVideoStreamInformation", 0},
    {2505, "RequestVideoStreamStatus", 0},
    {530, "SetCameraMode", 0},
    {531, "SetCameraZoom", 0},
    {2000, "ImageStartCapture", 0},
    {2001, "ImageStopCapture", 0},
    {2500, "VideoStartCapture", 0},
    {2501, "VideoStopCapture", 0},
    {2004, "CameraTrackPoint", 0},
    {2005, "CameraTrackRectangle", 0},
    {2010, "CameraStopTracking", 0},
    {60100, "GimbalTrigStow", 154},
    {60101, "GimbalFlip", 154},
    {60102, "GimbalSetPayloadPower", 154},
    {60103, "GimbalTempSafety", 154},
    {60104, "GimbalSetEpochMillis", 154},
    {60105, "GimbalSetPose", 154},
    {60106, "GimbalSetPoseVelocity", 154},
    {60107, "GimbalSetGeoTrackingPose", 154},
    {60200, "NavigationSetEuler", 154},
    {60201, "NavigationSetGpsQuality", 154},
    {60202, "NavigationSetGpsTime", 154},
    {60203, "NavigationSetGroundAlt", 154},
    {60204, "NavigationSetHeading", 154},
    {60205, "NavigationSetRawGps", 154},
    {60206, "NavigationSetNedVelocity", 154},
    {60207, "NavigationSetBiasFilter", 154},
    {60208, "NavigationSetMode", 154},
    {60300, "GenericCameraSetFocusVelocity", 0},
    {60301, "GenericCameraTrigFocusNear", 0},
    {60302, "GenericCameraTrigFocusFar", 0},
    {60303, "GenericCameraTrigAutoFocus", 0},
    {60304, "GenericCameraEnableLinkedZoom", 0},
    {60305, "GenericCameraSetZoomPosition", 0},
    {60306, "GenericCameraSetZoomVelocity", 0},
    {60307, "GenericCameraEnableNumericZoom", 0},
    {60400, "DayCameraSetFocusMode", 100},
    {60401, "DayCameraEnableIcr", 100},
    {60402, "DayCameraEnableWdr", 100},
    {60500, "NightCameraPerformNuc", 101},
    {60501, "NightCameraSetPolarity", 101},
    {60502, "NightCameraSetImageConfig", 101},
    {60600, "LrfSetMeasurementMode", 154},
    {60601, "LrfSetRangeLimits", 154},
    {60700, "LaserPointerSetControl", 154},
    {60800, "PhotolanceSetPulseCode", 154},
    {60801, "PhotolanceTrigFire", 154},
    {60802, "PhotolanceSetKeepAlive", 154},
};

struct MessageRow {
  uint32_t id;
  const char* name;
  uint8_t component;
  float rateHz;
};

const MessageRow kMessages[] = {
    {287, "GimbalManagerSetPitchYaw", 171, 0},
    {288, "GimbalManagerSetManualControl", 171, 0},
    {282, "GimbalManagerSetAttitude", 171, 0},
    {284, "GimbalDeviceSetAttitude", 154, 0},
    {2, "GimbalSystemTimeMsg", 0, 1},
    {30, "NavigationAttitudeMsg", 0, 5},
    {33, "NavigationGlobalPositionIntMsg", 0, 5},
    {32, "NavigationLocalPositionNedMsg", 0, 0},
    {24, "NavigationGpsRawIntMsg", 0, 2},
    {64008, "QuillomarSetSystemTimeMsg", 154, 0},
    {64100, "GimbalSetEpochMillisMsg", 154, 0},
    {64150, "NavigationSetRawGpsPositionMsg", 154, 0},
    {64101, "GimbalSetGeoTrackingPoseMsg", 154, 0},
    {64000, "QuillomarSetTrackerTargetMsg", 154, 0},
    {64001, "QuillomarEnableDetectionAlgoMsg", 154, 0},
    {64002, "QuillomarEnableStabilizationAlgoMsg", 154, 0},
    {64003, "QuillomarSetNetworkConfigurationMsg", 154, 0},
    {64004, "QuillomarSetStreamingParamsMsg", 154, 0},
    {64005, "QuillomarSetStreamingEncoderMsg", 154, 0},
    {64006, "QuillomarSetStreamingIntervalsMsg", 154, 0},
    {64007, "QuillomarSetStreamingEndpointMsg", 154, 0},
};

TEST(VocabularyWiring, RegistrationTables) {
  Harness h(Harness::defaultConfig());
  MavlinkCoordinator& c = *h.coordinator;
  EXPECT_EQ(c.commandDispatcher().size(), 68u);
  for (const Row& row : kCommands) {
    SCOPED_TRACE(row.id);
    const CommandHandler* handler = c.commandDispatcher().find(static_cast<uint16_t>(row.id));
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->name(), row.name);
    EXPECT_EQ(handler->componentId, row.component);
  }
  EXPECT_EQ(c.messageDispatcher().size(), 24u);
  for (const MessageRow& row : kMessages) {
    SCOPED_TRACE(row.id);
    const MessageHandler* handler = c.messageDispatcher().find(row.id);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->name(), row.name);
    EXPECT_EQ(handler->componentId, row.component);
    EXPECT_EQ(handler->expectedRateHz, row.rateHz);
  }
  // The closing lines of a fresh coordinator's registration.
  std::vector<std::string> logs;
  MavlinkCoordinator::Callbacks callbacks;
  callbacks.log = [&logs](const std::string& line) { logs.push_back(line); };
  MavlinkCoordinator fresh(Harness::defaultConfig(), callbacks,
                           std::make_shared<VideoEndpointRegistry>(),
                           std::make_shared<CameraStatusRegistry>(), std::make_shared<DebugLogs>());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Registered 68 command handlers"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Registered 24 message handlers"), logs.end());
  // Ids the dialect leaves free are unsupported.
  EXPECT_EQ(runCommand(h, 60002, 0, {}).result, MAV_RESULT_UNSUPPORTED);
  EXPECT_EQ(runCommand(h, 60022, 0, {}).result, MAV_RESULT_UNSUPPORTED);
}

// Every handler without the object it drives refuses with its own text and component.
TEST(VocabularyWiring, MissingObjects) {
  struct Case {
    std::unique_ptr<CommandHandler> handler;
    uint8_t target;
    int result;
    const char* text;
    uint8_t ackComponent;
  };
  std::vector<Case> cases;
  const auto add = [&cases](CommandHandler* h, uint8_t t, int r, const char* text, uint8_t ack) {
    cases.push_back({std::unique_ptr<CommandHandler>(h), t, r, text, ack});
  };
  const char* const components = "Components unavailable";
  add(new GimbalSetStowHandler(nullptr), 0, 4, components, 154);
  add(new GimbalGeoTrackingHandler(nullptr), 154, 4, components, 154);
  add(new NavigationEulerHandler(nullptr), 0, 4, "Navigation unavailable", 154);
  add(new NavigationHeadingHandler(nullptr), 0, 4, "Navigation unavailable", 154);
  add(new NavigationModeHandler(nullptr), 0, 4, "Navigation unavailable", 154);
  add(new LrfSetModeHandler(nullptr), 0, 4, "LRF unavailable", 154);
  add(new LrfSetRangesHandler(nullptr), 0, 4, "LRF unavailable", 154);
  add(new LaserPointerControlHandler(nullptr), 0, 4, "Pointer unavailable", 154);
  add(new PhotolanceSetPulseCodeHandler(nullptr), 0, 4, "Photolance unavailable", 154);
  add(new PhotolanceTrigFireHandler(nullptr), 0, 4, "Photolance unavailable", 154);
  add(new PhotolanceSetKeepAliveHandler(nullptr), 0, 4, "Photolance unavailable", 154);
  add(new QuillomarEnableRecordingHandler(nullptr), 0, 4, components, 154);
  add(new QuillomarStreamingEncoderHandler(nullptr), 0, 4, components, 154);
  add(new DayCameraIcrHandler(nullptr), 0, 4, "Camera manager unavailable", 100);
  add(new NightCameraImageConfigHandler(nullptr), 101, 4, "Camera manager unavailable", 101);
  add(new GimbalManagerPitchYawHandler(nullptr, nullptr), 0, 3, "Gimbal manager unavailable", 171);
  add(new GimbalManagerConfigureHandler(nullptr), 171, 3, "Gimbal manager unavailable", 171);
  add(new LegacyMountControlHandler(nullptr, nullptr), 0, 3, "Gimbal manager unavailable", 171);
  add(new CameraTrackRectangleHandler(nullptr, {}), 100, 4, "Gimbal device unavailable", 100);
  add(new CameraStopTrackingHandler(nullptr), 101, 4, "Gimbal device unavailable", 101);
  add(new VideoStartCaptureHandler(nullptr, {}, {}), 0, 4, components, 0);
  add(new ImageStartCaptureHandler(nullptr, nullptr, {}), 100, 4,
      "Image capture backend unavailable", 100);
  add(new SetCameraZoomHandler(nullptr, nullptr, {}), 101, 4, "Camera manager unavailable", 101);
  add(new GenericCameraFocusFarHandler(nullptr, nullptr), 154, 4, "Selected camera unavailable",
      154);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler->name());
    mavlink_command_long_t cmd{};
    cmd.command = c.handler->commandId();
    cmd.target_component = c.target;
    // Out of range where a range is checked (the missing object comes first); a camera, zoom
    // type or CAMID that resolves elsewhere.
    const uint16_t id = c.handler->commandId();
    cmd.param1 = (id == 531 || id == 60302) ? 1 : id == 2000 ? 0 : 500;
    cmd.param3 = 1;
    CommandContext ctx;
    const CommandResult r = c.handler->execute(cmd, ctx);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.ackComponentId, c.ackComponent);
  }
}

// The floats a peer may send through every registered command, in every parameter: the
// sanitizer build (float-cast-overflow) turns any unchecked conversion into a failure.
TEST(VocabularyWiring, EveryFloatThroughEveryCommand) {
  const float values[] = {N, kInfF, -kInfF, 1e30F, -1e30F, 2147483648.0F, 4294967296.0F, 5e9F};
  Harness h;
  h.deviceValue(161, 128, "fieldOfView", doubleValue(30));
  h.deviceValue(162, 128, "fieldOfView", doubleValue(30));
  cachePose(h, 10, 10);
  testing::internal::CaptureStdout();  // the configure command announces itself each time
  size_t answered = 0;
  size_t sent = 0;
  for (const Row& row : kCommands) {
    for (uint8_t target : {0, 100, 154, 171}) {
      for (size_t slot = 0; slot < 7; ++slot) {
        for (float v : values) {
          runCommand(h, 1001, 171, {-2, -2, -1, -1, 0, 0, N});
          Params p = {1, 1, 1, 1, 1, 1, 1};
          p[slot] = v;
          for (bool asInt : {false, true}) {  // as COMMAND_INT, slots 5 and 6 saturate into x, y
            ++sent;
            const Ack ack = runCommand(h, static_cast<uint16_t>(row.id), target, p, asInt);
            answered += (ack.result >= 0 && ack.result <= 5) ? 1 : 0;
          }
          h.devices.clear();
        }
      }
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(answered, sent);
  EXPECT_TRUE(h.errors.empty()) << h.errors.front();

  // Setpoint and navigation messages carry floats too.
  const auto fill = [](auto& payload, float v) {
    float* f = reinterpret_cast<float*>(&payload);
    for (size_t i = 0; i < sizeof(payload) / sizeof(float); ++i) {
      f[i] = v;
    }
  };
  for (float v : values) {
    for (uint32_t id : {282u, 284u, 287u, 288u}) {
      mavlink_gimbal_manager_set_attitude_t m{};  // the largest of the four layouts
      fill(m, v);
      mavlink_message_t frame = messageFrame(id, m);
      frame.len = static_cast<uint8_t>(mavlink_get_msg_entry(id)->max_msg_len);
      h.coordinator->handleMavlinkMessage(frame);
    }
    mavlink_attitude_t att{};
    fill(att, v);
    h.coordinator->handleMavlinkMessage(messageFrame(30, att, sizeof att, 1, 1));
    mavlink_local_position_ned_t ned{};
    fill(ned, v);
    h.coordinator->handleMavlinkMessage(messageFrame(32, ned, sizeof ned, 1, 1));
  }
  EXPECT_TRUE(h.errors.empty());
}

// A request dropped on its way to the devices is not answered ACCEPTED, and a message whose
// request was dropped counts as a failure.
TEST(VocabularyWiring, DroppedArrays) {
  Harness h(Harness::defaultConfig(), false);
  const std::pair<uint16_t, Params> commands[] = {
      {60020, {1, 1}},
      {60052, {0, 1, 2, 3}},
      {60305, {1, 30}},
      {2500, {0, 0, 0}},
      {2005, {0.1F, 0.1F, 0.2F, 0.2F}},
  };
  for (const auto& [command, params] : commands) {
    SCOPED_TRACE(command);
    const uint8_t target = command == 2005 ? 100 : command == 60305 ? 154 : 0;
    EXPECT_EQ(runCommand(h, command, target, params).result, MAV_RESULT_TEMPORARILY_REJECTED);
  }
  mavlink_quillomar_set_streaming_encoder_msg_t encoder{};
  runMessage(h, messageFrame(64005, encoder));
  EXPECT_EQ(messageOutcome(h), "dropped");
  mavlink_attitude_t att{};
  runMessage(h, messageFrame(30, att, sizeof att, 1, 1));
  EXPECT_EQ(messageOutcome(h), "dropped");
}

}  // namespace
}  // namespace mavlink_manager_test::vocabulary_wiring