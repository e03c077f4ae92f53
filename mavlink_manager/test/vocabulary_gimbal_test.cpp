// The gimbal manager's and the gimbal's vocabulary through the coordinator: commands in, ACK
// and device arrays out; setpoint messages in, arrays and their statistics out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "mavlink_manager/commands/gimbal_manager_commands.hpp"
#include "vocabulary_harness.hpp"

namespace mavlink_manager_test {
namespace {

// NaN marks a parameter or message field as not given, which is not the same as 0: a pitch of 0 is
// a setpoint, while NaN in both angles and both rates leaves nothing to carry out.
constexpr float N = kNanF;
// The first pair names the primary controller, where -2 stands for the sender's own system and
// component; -1 in the second pair leaves the secondary controller as it is. Pitch/yaw and ROI
// commands are denied until this has been sent.
constexpr Params kTakeControl = {-2, -2, -1, -1, 0, 0, N};  // the sender as primary controller

// One command as a ground station would send it. The form matters for addressing and precision, so
// asInt selects COMMAND_INT; left at its default, the command goes out as COMMAND_LONG.
struct Step {
  uint16_t command;
  // Component id the command is addressed to: 171 for the gimbal manager, 154 for the gimbal
  // device, 0 for a broadcast.
  uint8_t target;
  Params params;
  bool asInt = false;
};

// A row of a command table: the commands that set up the state, the one under test, and what must
// come back for it as ACK and as device arrays.
struct CommandCase {
  const char* what;
  std::vector<Step> before;  // run first; their answers are not checked
  Step step;
  // MAV_RESULT as a plain number: 0 accepted, 1 temporarily rejected, 2 denied, 3 unsupported.
  int result;
  // The component that signs the ACK, which can differ from the target. Command 1000 is answered
  // by 171 even when it was broadcast or sent to 154, and the dialect's 601xx commands are
  // answered by 154 even when sent to 171.
  int ackComponent;
  // The exact texts of the arrays sent to the turret, in order. An empty list is a check too: it
  // demands that nothing was sent.
  std::vector<std::string> arrays;
};

// Runs the rows independently of each other. The harness is built anew per row, so control, flags
// and the cached pose never pass from one row to the next, and a row has to list in its before
// steps whatever state it needs.
void runTable(const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    cachePose(h, 0, 0);  // the gimbal reports: its requests are carried out
    for (const Step& s : c.before) {
      runCommand(h, s.command, s.target, s.params, s.asInt);
    }
    // Arrays caused by the preparing steps are dropped here, so that the comparison below sees
    // only what the step under test sent.
    h.devices.clear();
    const Ack ack = runCommand(h, c.step.command, c.step.target, c.step.params, c.step.asInt);
    EXPECT_EQ(ack.result, c.result);
    EXPECT_EQ(ack.component, c.ackComponent);
    EXPECT_EQ(describeAll(h.devices), c.arrays);
  }
}

// The array for pitch -20 and yaw 45 without locks or rates. Several commands must end in this
// same text, among them 1000 in both forms and 205. The velocity of 60 is what goes out when the
// command names no rate.
const char* const kPose45 =
    "144/5 panPose=45 tiltPose=-20 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0";

// Flags are traced through to the turret's bits: 24 is pitch lock 8 plus yaw lock 16 and becomes
// poseFlags=3, where bit 0 is the pan frame and the rest the tilt frame. A rate given beside an
// angle becomes the speed by its magnitude, so -150 gives velocity=150. The ROI rows expect
// 47.3977408 for 473977418 because the parameters are floats, which are 32 apart at that size and
// round it to 473977408.
TEST(GimbalManagerCommands, EdgeTable) {
  // Shared first step of the rows that need authority. Rows without it show the refusal, result 2,
  // that a sender not in control receives.
  const Step control{1001, 171, kTakeControl};
  runTable({
      {"pitch/yaw before any configure", {}, {1000, 171, {-20, 45, N, N, 0, 0, N}}, 2, 171, {}},
      {"configure takes control", {}, control, 0, 171, {}},
      {"pitch -20, yaw 45", {control}, {1000, 171, {-20, 45, N, N, 0, 0, N}}, 0, 171, {kPose45}},
      {"as COMMAND_INT, broadcast",
       {control},
       {1000, 0, {-20, 45, N, N, 0, 0, N}, true},
       0,
       171,
       {kPose45}},
      {"yaw and pitch lock (24)",
       {control},
       {1000, 171, {-20, 45, N, N, 24, 0, N}},
       0,
       171,
       {"144/5 panPose=45 tiltPose=-20 velocity=60 poseFlags=3 .panFrame=T .tiltFrame=#1"}},
      {"yaw rate -150 sets the speed",
       {control},
       {1000, 171, {N, 45, N, -150, 0, 0, N}},
       0,
       171,
       {"144/5 panPose=45 tiltPose=0 velocity=150 poseFlags=0 .panFrame=F .tiltFrame=#0"}},
      {"no setpoint", {control}, {1000, 171, {N, N, N, N, 0, 0, N}}, 3, 171, {}},
      // The turret has no stowed position: a retract, alone or with setpoints, is refused whole.
      {"no setpoint but RETRACT", {control}, {1000, 171, {N, N, N, N, 1, 0, N}}, 3, 171, {}},
      {"setpoints with RETRACT and a lock",
       {control},
       {1000, 171, {-20, 45, N, N, 9, 0, N}},
       3,
       171,
       {}},
      {"NEUTRAL",
       {control},
       {1000, 171, {N, N, N, N, 2, 0, N}},
       0,
       171,
       {"144/5 panPose=0 tiltPose=0 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"}},
      {"only a yaw rate",
       {control},
       {1000, 171, {N, N, N, 10, 0, 0, N}},
       0,
       171,
       {"144/6 panVelocity=10 tiltVelocity=0 velocityTimeout=0.6 velocityFlags=0 .propZoom=F "
        ".propZoomSource=#0"}},
      {"to the gimbal device's component",
       {control},
       {1000, 154, {-20, 45, N, N, 0, 0, N}},
       2,
       171,
       {}},
      {"configure for the device's component", {}, {1001, 154, kTakeControl}, 2, 171, {}},
      {"ROI by COMMAND_INT",
       {control},
       {195, 171, {N, 0, 0, 0, 473977418.0F, 85455939.0F, 500}, true},
       0,
       171,
       {"144/7 geoTrackLat=47.3977408 geoTrackLon=8.5455936 geoTrackAlt=500"}},
      {"ROI by COMMAND_LONG",
       {control},
       {195, 171, {N, 0, 0, 0, 473977418.0F, 85455939.0F, 500}},
       0,
       171,
       {"144/7 geoTrackLat=47.3977408 geoTrackLon=8.5455936 geoTrackAlt=500"}},
      {"ROI latitude 91 degrees",
       {control},
       {195, 171, {N, 0, 0, 0, 910000000.0F, 0, 10}},
       3,
       171,
       {}},
      {"ROI device 300", {control}, {195, 171, {300, 0, 0, 0, 0, 0, 10}}, 3, 171, {}},
      {"ROI device 154",
       {control},
       {195, 171, {154, 0, 0, 0, 0, 0, 10}},
       0,
       171,
       {"144/7 geoTrackLat=0 geoTrackLon=0 geoTrackAlt=10"}},
      {"ROI without altitude", {control}, {195, 171, {N, 0, 0, 0, 0, 0, N}}, 3, 171, {}},
      {"ROI without authority", {}, {195, 171, {N, 0, 0, 0, 0, 0, 10}}, 2, 171, {}},
      {"mount mode 7", {control}, {204, 171, {7, 0, 0, 0, 0, 0, N}}, 3, 171, {}},
      {"mount mode 3 leaves nobody in control",
       {control, {204, 171, {3, 0, 0, 0, 0, 0, N}}},
       {1000, 171, {-20, 45, N, N, N, N, N}},
       2,
       171,
       {}},
      {"mount control: pitch -20, yaw 45, MAVLink targeting",
       {control},
       {205, 0, {-20, 5, 45, 9, 9, 9, 2}},
       0,
       171,
       {kPose45}},
      {"mount control with mode 9", {control}, {205, 171, {-20, 0, 45, 0, 0, 0, 9}}, 3, 171, {}},
      {"mount quaternion (1, 0, 0, 0)",
       {control},
       {220, 171, {1, 0, 0, 0, 0, 0, 0}},
       0,
       171,
       {"144/5 panPose=0 tiltPose=0 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"}},
      {"mount quaternion (2, 0, 0, 0) is normalised",
       {control},
       {220, 171, {2, 0, 0, 0, 0, 0, 0}},
       0,
       171,
       {"144/5 panPose=0 tiltPose=0 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"}},
      {"mount quaternion (0, 0, 0, 0)", {control}, {220, 171, {0, 0, 0, 0, 0, 0, 0}}, 3, 171, {}},
  });
}

// While the RC sticks hold the gimbal a setpoint command sends nothing: the ground station is
// told to retry (TEMPORARILY_REJECTED), not that its setpoint was applied; once the handover
// time-out has passed the same command is carried out.
TEST(GimbalManagerCommands, SetpointsWhileRcHoldsTheGimbal) {
  Harness h;
  cachePose(h, 0, 0);
  runCommand(h, 1001, 171, kTakeControl);
  GimbalManager& manager = *h.coordinator->gimbalManager();
  // The first call moves an axis to 0.5 and the second reports both axes back at 0. Centred sticks
  // do not release the gimbal at once, so the steps below still meet the RC hold.
  manager.refreshRcFlags(h.coordinator->nowMs(), GimbalManager::RcEvent::Axes, 0.5F, 0);
  manager.refreshRcFlags(h.coordinator->nowMs(), GimbalManager::RcEvent::Axes, 0, 0);
  // The same kind of request by four routes: pitch/yaw as COMMAND_LONG, as a broadcast
  // COMMAND_INT, mount control and mount quaternion. They must agree, or a station could get past
  // the RC hold by choosing another command.
  const Step steps[] = {
      {1000, 171, {-20, 45, N, N, 0, 0, N}},
      {1000, 0, {-20, 45, N, N, 0, 0, N}, true},
      {205, 0, {-20, 5, 45, 9, 9, 9, 2}},
      {220, 171, {1, 0, 0, 0, 0, 0, 0}},
  };
  for (const Step& step : steps) {
    h.devices.clear();
    const Ack ack = runCommand(h, step.command, step.target, step.params, step.asInt);
    EXPECT_EQ(ack.result, MAV_RESULT_TEMPORARILY_REJECTED) << step.command;
    EXPECT_EQ(ack.component, 171);
    EXPECT_TRUE(h.devices.empty()) << step.command;
  }
  // NEUTRAL is still carried out.
  EXPECT_EQ(runCommand(h, 1000, 171, {N, N, N, N, 2, 0, N}).result, MAV_RESULT_ACCEPTED);
  // Long enough for the handover time-out to have passed since the last stick event. Control was
  // taken before the RC event and is not taken again, so the station's authority must have
  // outlived the hold.
  h.advance(701ms);
  h.tick();
  // The accepted NEUTRAL above has already sent an array; without this clear it would be counted
  // with the one expected below.
  h.devices.clear();
  EXPECT_EQ(runCommand(h, 1000, 171, {-20, 45, N, N, 0, 0, N}).result, MAV_RESULT_ACCEPTED);
  EXPECT_EQ(describeAll(h.devices), std::vector<std::string>{kPose45});
}

// The integer position of a COMMAND_INT reaches the gimbal whole: through a float, degrees
// x 10^7 near 180 degrees lose up to 1.8 m.
TEST(GimbalManagerCommands, RoiPositionKeepsItsIntegerPrecision) {
  Harness h;
  cachePose(h, 0, 0);
  runCommand(h, 1001, 171, kTakeControl);
  h.devices.clear();
  // Built directly from integers, because runCommand takes float parameters and would round them
  // before the code under test saw them: 473977418 would become 473977408, and -1799999999 would
  // become -1800000000.
  h.coordinator->handleMavlinkMessage(commandInt(195, 1, 171, N, 0, 473977418, -1799999999));
  ASSERT_EQ(h.acks().back().result, MAV_RESULT_ACCEPTED);
  // Stops the test before the indexing below if no array was sent. Latitude is the first message
  // of the array and longitude the second.
  ASSERT_EQ(h.devices.size(), 1u);
  EXPECT_DOUBLE_EQ(h.devices[0].messages[0].value.double_value, 47.3977418);
  EXPECT_DOUBLE_EQ(h.devices[0].messages[1].value.double_value, -179.9999999);
}

// The status flags say where the gimbal is: NEUTRAL while the neutral pose is the last motion
// sent, and never RETRACT (the turret has no stowed position; its mode 2 is "home").
TEST(GimbalManagerCommands, StatusFlagsFollowTheGimbalsMotion) {
  Harness h;
  // A pose away from 0/0, so that a gimbal which merely reports in is not expected to count as
  // neutral.
  cachePose(h, 10, 5);
  runCommand(h, 1001, 171, kTakeControl);
  // Reads the state as a station sees it, by requesting the manager status (281) and then the
  // device attitude status (285). The frames are cleared first, so index 0 is the answer to the
  // first request and index 1 the answer to the second.
  const auto statusFlags = [&h]() {
    h.frames.clear();
    EXPECT_TRUE(h.coordinator->requestMessage(281, 0));
    EXPECT_TRUE(h.coordinator->requestMessage(285, 0));
    mavlink_gimbal_manager_status_t m{};
    mavlink_gimbal_device_attitude_status_t d{};
    if (h.frames.size() == 2) {
      mavlink_msg_gimbal_manager_status_decode(&h.frames[0], &m);
      mavlink_msg_gimbal_device_attitude_status_decode(&h.frames[1], &d);
    }
    EXPECT_EQ(m.flags & 3u, d.flags & 3u) << "manager and device agree";
    // The mask keeps RETRACT (1) and NEUTRAL (2) and leaves out the lock and frame flags, which
    // these cases do not judge.
    return m.flags & 3u;
  };
  // The turret's own state and mode numbering are not gimbal flags.
  h.deviceValue(0x90, 128, "gimbalState", intValue(11));
  // Both values would show if they were passed on as flags: 11 has bits 1 and 2 set, and 2 is the
  // NEUTRAL bit. The expected 0 therefore proves that neither leaks into the status.
  h.deviceValue(0x90, 128, "gimbalMode", intValue(2));
  EXPECT_EQ(statusFlags(), 0u);

  // The NEUTRAL flag of a pointing command, and mount mode NEUTRAL: both point the gimbal ahead.
  const std::pair<uint16_t, Params> neutrals[] = {{1000, {N, N, N, N, 2, 0, N}},
                                                  {204, {1, 0, N, N, 0, 0, N}}};
  // A motion that must end the neutral state, with the array it has to produce.
  struct Move {
    const char* name;
    uint16_t command;
    Params params;
    const char* request;  // the motion the gimbal is sent
  };
  // The first two leave the flags parameter NaN on purpose. A command that gives no flags must not
  // inherit the NEUTRAL of the command before it, or the gimbal would be sent ahead again instead
  // of to the new setpoint.
  const Move moves[] = {
      {"pitch/yaw without flags", 1000, {-20, 45, N, N, N, 0, N}, "144/5"},
      {"pitch/yaw rates without flags", 1000, {N, N, 5, 5, N, 0, N}, "144/6"},
      {"region of interest", 195, {N, 0, 0, 0, 473977418.0F, 85455939.0F, 500}, "144/7"},
  };
  // Both ways into neutral are paired with the three ways out on one harness. Each round ends with
  // the flags at 0, so the next round has to raise NEUTRAL afresh.
  for (const auto& [command, params] : neutrals) {
    for (const Move& move : moves) {
      SCOPED_TRACE(std::to_string(command) + " then " + move.name);
      h.devices.clear();
      ASSERT_EQ(runCommand(h, command, 171, params).result, MAV_RESULT_ACCEPTED);
      const auto home = describeAll(h.devices);
      ASSERT_EQ(home.size(), 1u) << "the gimbal is sent ahead";
      // rfind with start position 0 matches only at the beginning, so this is a prefix test: pan
      // and tilt must be 0, while speed and flags are left open.
      EXPECT_EQ(home[0].rfind("144/5 panPose=0 tiltPose=0 ", 0), 0u) << home[0];
      EXPECT_EQ(statusFlags(), 2u);
      h.devices.clear();
      ASSERT_EQ(runCommand(h, move.command, 171, move.params).result, MAV_RESULT_ACCEPTED);
      const auto sent = describeAll(h.devices);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].rfind(move.request, 0), 0u) << sent[0] << ": the move, not neutral again";
      EXPECT_EQ(statusFlags(), 0u);
    }
  }
}

TEST(GimbalManagerCommands, MountConfigureFlagsAndRoiFrames) {
  Harness h;
  cachePose(h, 0, 0);
  GimbalManager& manager = *h.coordinator->gimbalManager();
  runCommand(h, 1001, 171, kTakeControl);
  // The lock and frame parameters are the same as in the accepted call further down; only the mode
  // differs. Flags still at 0 show that the mode is checked before anything else of the command is
  // applied.
  EXPECT_EQ(runCommand(h, 204, 171, {7, 0, 1, 1, 0, 0, 2}).result, 3);
  EXPECT_EQ(manager.flags(), 0u) << "a refused mode changes nothing";
  // Mode 2 (MAVLink targeting), pitch and yaw lock, yaw in the earth frame; the sender keeps
  // control.
  EXPECT_EQ(runCommand(h, 204, 171, {2, 0, 1, 1, 0, 0, 2}).result, 0);
  // 8 is the pitch lock, 16 the yaw lock and 64 the yaw in the earth frame.
  EXPECT_EQ(manager.flags(), 8u | 16u | 64u);
  EXPECT_TRUE(manager.hasAuthority(255, 190));
  // RETRACT: the turret has no stowed position; nothing is taken, the flags stay as they were.
  EXPECT_EQ(runCommand(h, 204, 171, {0, 0, 0, N, 0, 0, 1}).result, MAV_RESULT_UNSUPPORTED);
  // The refused command carried other lock and frame values than those in force, so a partly
  // applied command would show here.
  EXPECT_EQ(manager.flags(), 8u | 16u | 64u);
  EXPECT_EQ(runCommand(h, 205, 171, {-20, 0, 45, 0, 0, 0, 0}).result, MAV_RESULT_UNSUPPORTED)
      << "mount control, mode 0";
  EXPECT_EQ(manager.flags(), 8u | 16u | 64u);
  EXPECT_EQ(runCommand(h, 204, 171, {3, 0, N, N, 0, 0, N}).result, 0);
  // The mask covers the two RC flags (0x300) and RETRACT and NEUTRAL (3). Mode 3 must leave
  // exactly RC_EXCLUSIVE (0x100), which is why the sender's authority is gone in the next check.
  EXPECT_EQ(manager.flags() & 0x303u, 0x100u);
  EXPECT_FALSE(manager.hasAuthority(255, 190));

  // COMMAND_INT positions count in the global frames with altitudes above mean sea level (the
  // turret's), not in those above home or terrain (it would take them for one), nor in others;
  // INT32_MAX is "unset".
  runCommand(h, 1001, 171, kTakeControl);
  // Control was taken again just above, because mode 3 had dropped it and a denial would hide the
  // frame check. Frames 0 and 5 are global with altitude above mean sea level, 3 and 6 are
  // relative to home, 10 and 11 to terrain, and 1, 2 and 4 are not global positions.
  for (uint8_t frame : {0, 3, 5, 6, 10, 11, 1, 2, 4}) {
    h.frames.clear();
    h.coordinator->handleMavlinkMessage(
        commandFrame(195, 171, {N, 0, 0, 0, 10, 20, 5}, true, 255, 190, frame));
    const auto acks = h.acks();
    ASSERT_EQ(acks.size(), 1u);
    const bool meanSeaLevel = frame == 0 || frame == 5;
    EXPECT_EQ(acks[0].result, meanSeaLevel ? 0 : 3) << int(frame);
  }
  h.frames.clear();
  // Frame 5 and the same longitude and altitude were accepted in the loop, so the refusal can only
  // come from the unset latitude.
  h.coordinator->handleMavlinkMessage(
      commandFrame(195, 171, {N, 0, 0, 0, 2147483647.0F, 20, 5}, true, 255, 190, 5));
  EXPECT_EQ(h.acks().at(0).result, 3);
}

// A row for a setpoint message. Messages get no ACK, so the outcome counted in the statistics
// takes the place of the result code.
struct MessageCase {
  const char* what;
  mavlink_message_t msg;
  std::vector<std::string> arrays;
  // Either "handled" or "dropped". Handled does not imply that an array was sent: a roll rate
  // alone, or a setpoint consumed by RC, is handled with an empty list.
  const char* outcome;
};

// Builds the manager's attitude setpoint. The quaternion is in the order w, x, y, z and the rates
// are roll, pitch and yaw in rad/s; NaN in either leaves that part out.
mavlink_message_t managerAttitude(float w, float x, float y, float z, float rx, float ry, float rz,
                                  uint32_t flags = 0, uint8_t targetComponent = 171) {
  mavlink_gimbal_manager_set_attitude_t m{};
  m.flags = flags;
  m.q[0] = w;
  m.q[1] = x;
  m.q[2] = y;
  m.q[3] = z;
  m.angular_velocity_x = rx;
  m.angular_velocity_y = ry;
  m.angular_velocity_z = rz;
  m.target_system = 1;
  m.target_component = targetComponent;
  return messageFrame(282, m);
}

// The gimbal device's counterpart, addressed to 154 by default. The roll rate is fixed at NaN, and
// target_system stays 0 from the initialiser, so the message is a broadcast as far as the system
// is concerned.
mavlink_message_t deviceAttitude(float w, float x, float y, float z, float ry, float rz,
                                 uint16_t flags = 0, uint8_t targetComponent = 154) {
  mavlink_gimbal_device_set_attitude_t m{};
  m.q[0] = w;
  m.q[1] = x;
  m.q[2] = y;
  m.q[3] = z;
  m.angular_velocity_x = N;
  m.angular_velocity_y = ry;
  m.angular_velocity_z = rz;
  m.flags = flags;
  m.target_component = targetComponent;
  return messageFrame(284, m);
}

// Builds both pitch/yaw messages. The id decides how the numbers are read: 287 takes radians and
// rad/s, while 288 takes stick-like fractions from -1 to 1.
mavlink_message_t pitchYaw(uint32_t id, float pitch, float yaw, float pitchRate, float yawRate,
                           uint8_t targetSystem = 1, uint8_t targetComponent = 171,
                           uint32_t flags = 0) {
  mavlink_gimbal_manager_set_pitchyaw_t m{};
  m.flags = flags;
  m.pitch = pitch;
  m.yaw = yaw;
  m.pitch_rate = pitchRate;
  m.yaw_rate = yawRate;
  m.target_system = targetSystem;
  m.target_component = targetComponent;
  return messageFrame(id, m);  // 287 and 288 share the layout
}

// For 287, 0.2 rad times 57.29578 gives tiltPose=11.45916. For 288, fractions are scaled to a full
// rate of 60, so 0.5 gives 30 and 7 is first cut to 1. The two also differ at the stops: manual
// pitch 1 is held at 45 degrees, whereas a pitch of 1 rad, about 57 degrees, is dropped.
TEST(GimbalManagerMessages, EdgeTable) {
  const double kHalfTurn = 0.7071068;  // a quarter turn of yaw: (cos 45°, 0, 0, sin 45°)
  const MessageCase cases[] = {
      {"attitude: no quaternion, yaw rate 0.5 rad/s",
       managerAttitude(N, N, N, N, N, N, 0.5F),
       {"144/6 panVelocity=28.64789 tiltVelocity=0 velocityTimeout=0.6 velocityFlags=0 "
        ".propZoom=F .propZoomSource=#0"},
       "handled"},
      {"attitude: a quarter turn of yaw",
       managerAttitude(kHalfTurn, 0, 0, kHalfTurn, N, N, N),
       {"144/5 panPose=90.00001 tiltPose=0 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"},
       "handled"},
      {"attitude: only a roll rate", managerAttitude(N, N, N, N, 0.1F, N, N), {}, "handled"},
      {"attitude: nothing given", managerAttitude(N, N, N, N, N, N, N), {}, "dropped"},
      {"attitude: RETRACT", managerAttitude(1, 0, 0, 0, N, N, N, 1), {}, "dropped"},
      {"device attitude: RETRACT", deviceAttitude(1, 0, 0, 0, N, N, 1), {}, "dropped"},
      {"attitude for component 154", managerAttitude(1, 0, 0, 0, N, N, N, 0, 154), {}, "dropped"},
      {"device attitude: NEUTRAL",
       deviceAttitude(N, N, N, N, N, N, 2),
       {"144/5 panPose=0 tiltPose=0 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"},
       "handled"},
      {"device attitude: its own RC_EXCLUSIVE",
       deviceAttitude(1, 0, 0, 0, N, N, 256),
       {},
       "handled"},
      {"device attitude: yaw lock in its flags",
       deviceAttitude(1, 0, 0, 0, N, N, 16),
       {"144/5 panPose=0 tiltPose=0 velocity=60 poseFlags=1 .panFrame=T .tiltFrame=#0"},
       "handled"},
      {"device attitude for component 171",
       deviceAttitude(1, 0, 0, 0, N, N, 0, 171),
       {},
       "dropped"},
      {"pitch/yaw: pitch 0.2 rad, yaw rate 1 rad/s",
       pitchYaw(287, 0.2F, N, N, 1),
       {"144/5 panPose=0 tiltPose=11.45916 velocity=57.29578 poseFlags=0 .panFrame=F "
        ".tiltFrame=#0"},
       "handled"},
      {"pitch/yaw: rates only",
       pitchYaw(287, N, N, -0.1F, N),
       {"144/6 panVelocity=0 tiltVelocity=-5.729578 velocityTimeout=0.6 velocityFlags=0 "
        ".propZoom=F .propZoomSource=#0"},
       "handled"},
      {"pitch/yaw: nothing given", pitchYaw(287, N, N, N, N), {}, "dropped"},
      {"pitch/yaw for system 2", pitchYaw(287, 0, 0, N, N, 2), {}, "dropped"},
      {"manual: pitch 1, yaw -1 (held at the upper stop)",
       pitchYaw(288, 1, -1, N, N),
       {"144/5 panPose=-179.9999 tiltPose=45 velocity=60 poseFlags=0 .panFrame=F "
        ".tiltFrame=#0"},
       "handled"},
      {"manual: pitch -1 (the lower stop)",
       pitchYaw(288, -1, 0, N, N),
       {"144/5 panPose=0 tiltPose=-90 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"},
       "handled"},
      {"pitch/yaw: pitch 1 rad (past the upper stop) is not sent",
       pitchYaw(287, 1, 0, N, N),
       {},
       "dropped"},
      {"pitch/yaw: yaw rate 1e30 rad/s is not sent", pitchYaw(287, N, N, N, 1e30F), {}, "dropped"},
      {"manual: yaw rate 0.5",
       pitchYaw(288, N, N, N, 0.5F),
       {"144/6 panVelocity=30 tiltVelocity=0 velocityTimeout=0.4 velocityFlags=0 .propZoom=F "
        ".propZoomSource=#0"},
       "handled"},
      {"manual: yaw rate 0",
       pitchYaw(288, N, N, N, 0),
       {"144/6 panVelocity=0 tiltVelocity=0 velocityTimeout=0.2 velocityFlags=0 .propZoom=F "
        ".propZoomSource=#0"},
       "handled"},
      {"manual: yaw rate 7 clamps to full rate",
       pitchYaw(288, N, N, N, 7),
       {"144/6 panVelocity=60 tiltVelocity=0 velocityTimeout=0.4 velocityFlags=0 .propZoom=F "
        ".propZoomSource=#0"},
       "handled"},
      {"manual: nothing given", pitchYaw(288, N, N, N, N), {}, "dropped"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // No pose is cached, unlike in the command tables. Setpoint messages go out without one, and a
    // cached 0/0 would swallow the rows that point straight ahead, as they lie within a degree of
    // it.
    runCommand(h, 1001, 171, kTakeControl);
    // The message has to run before messageOutcome is asked, since that reads how the latest
    // message was counted.
    EXPECT_EQ(runMessage(h, c.msg), c.arrays);
    EXPECT_EQ(messageOutcome(h), c.outcome);
  }
}

TEST(GimbalManagerMessages, AuthorityThresholdAndRc) {
  Harness h;
  EXPECT_TRUE(runMessage(h, pitchYaw(287, 0.1F, 0.2F, N, N)).empty()) << "nobody in control";
  EXPECT_EQ(messageOutcome(h), "dropped");
  runCommand(h, 1001, 171, kTakeControl);

  // Within a degree of the fresh cached pose: not sent, but handled.
  cachePose(h, 10.0, -5.0);
  // Converts degrees to radians, so the setpoints below can be written in degrees. Against the
  // pose of pan 10 and tilt -5, both -5.5 and 10.5 are half a degree away.
  const float rad = 1 / detail::kRadToDeg;
  EXPECT_TRUE(runMessage(h, pitchYaw(287, -5.5F * rad, 10.5F * rad, N, N)).empty());
  EXPECT_EQ(messageOutcome(h), "handled");
  // Across the ±180° seam the difference is taken modulo 360.
  cachePose(h, 179.8, 0.0);
  // The plain difference between 179.8 and -179.9 is 359.7 degrees, but across the seam it is 0.3
  // and nothing is sent. The -178 that follows is 2.2 degrees away and goes out.
  EXPECT_TRUE(runMessage(h, pitchYaw(287, 0, -179.9F * rad, N, N)).empty());
  EXPECT_EQ(runMessage(h, pitchYaw(287, 0, -178.0F * rad, N, N)).size(), 1u);
  // A yaw of 1e30 rad is compared at once against the cached pose, not looped down, and is not
  // sent: no gimbal turns to it (the turret's command would have cut it to its item's end).
  const auto start = std::chrono::steady_clock::now();
  // Taking 360 from a number this large leaves it unchanged in floating point, so a reducing loop
  // would never finish. The value is still finite in degrees, unlike the 1e38 rad below, which
  // exceeds the largest float, about 3.4e38, and becomes infinite.
  EXPECT_TRUE(runMessage(h, pitchYaw(287, 0, 1e30F, N, N)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A yaw that overflows in degrees is no yaw.
  EXPECT_TRUE(runMessage(h, pitchYaw(287, N, 1e38F, N, N)).empty());

  // RC in control consumes setpoints; the message still counts as handled.
  h.coordinator->gimbalManager()->setFlags(0x100);
  // The message carries 0x100 as well, so its own flags agree with the RC control just set and
  // cannot be what ends it.
  EXPECT_TRUE(runMessage(h, pitchYaw(287, 0.1F, 0.2F, N, N, 1, 171, 0x100)).empty());
  EXPECT_EQ(messageOutcome(h), "handled");
}

// Angles and rates the gimbal cannot carry out are refused (DENIED) and nothing reaches the
// turret: the turret's command items would otherwise cut them to fit (-1e30 became -32768).
TEST(GimbalManagerCommands, SetpointsOutsideTheGimbalsLimitsAreDenied) {
  const Step control{1001, 171, kTakeControl};
  runTable({
      {"pitch -1e30", {control}, {1000, 171, {-1e30F, 0, N, N, 0, 0, N}}, 2, 171, {}},
      {"pitch -100 (stop at -90)", {control}, {1000, 171, {-100, 0, N, N, 0, 0, N}}, 2, 171, {}},
      {"pitch +60 (stop at +45)", {control}, {1000, 171, {60, 0, N, N, 0, 0, N}}, 2, 171, {}},
      {"yaw 200", {control}, {1000, 171, {0, 200, N, N, 0, 0, N}}, 2, 171, {}},
      {"yaw -1e30", {control}, {1000, 171, {0, -1e30F, N, N, 0, 0, N}}, 2, 171, {}},
      {"pitch rate 1e30", {control}, {1000, 171, {N, N, 1e30F, N, 0, 0, N}}, 2, 171, {}},
      {"yaw rate -200", {control}, {1000, 171, {N, 45, N, -200, 0, 0, N}}, 2, 171, {}},
      {"infinite yaw rate", {control}, {1000, 171, {N, N, N, INFINITY, 0, 0, N}}, 3, 171, {}},
      {"mount control pitch -100", {control}, {205, 0, {-100, 0, 0, 0, 0, 0, 2}}, 2, 171, {}},
      {"mount quaternion pitch +90",
       {control},
       {220, 171, {0.7071F, 0, 0.7071F, 0, 0, 0, 0}},
       2,
       171,
       {}},
      {"pitch -90 and yaw -180 (the stops)",
       {control},
       {1000, 171, {-90, -180, N, N, 0, 0, N}},
       0,
       171,
       {"144/5 panPose=-180 tiltPose=-90 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0"}},
      {"pitch +45, rate 150",
       {control},
       {1000, 171, {45, 0, 150, N, 0, 0, N}},
       0,
       171,
       {"144/5 panPose=0 tiltPose=45 velocity=150 poseFlags=0 .panFrame=F .tiltFrame=#0"}},
      {"dialect pose tilt -100", {}, {60105, 0, {0, -100, 30, 0}}, 2, 154, {}},
      {"dialect pose speed -5", {}, {60105, 0, {0, 0, -5, 0}}, 2, 154, {}},
      {"dialect pose velocity 1e30", {}, {60106, 0, {1e30F, 0, 0.5F, 0}}, 2, 154, {}},
      {"dialect pose velocity time-out NaN", {}, {60106, 0, {1, 0, N, 0}}, 2, 154, {}},
  });
}

// A gimbal that stopped reporting its pose has nobody carrying out its requests (the task engine
// or the turret link is down): the station is told to try again, not that the command was done.
TEST(GimbalManagerCommands, CommandsForASilentGimbalAreTemporarilyRejected) {
  Harness h;
  // Taking control does not depend on a reported pose: it is done once here, and the steps are
  // accepted later without repeating it.
  runCommand(h, 1001, 171, kTakeControl);
  const Step steps[] = {
      {1000, 171, {-20, 45, N, N, 0, 0, N}},
      {1000, 171, {N, N, N, N, 2, 0, N}},  // neutral
      {205, 0, {-20, 5, 45, 9, 9, 9, 2}},
      {195, 171, {N, 0, 0, 0, 473977418.0F, 85455939.0F, 500}},
      {60105, 0, {10, 20, 30, 1}},
      {60106, 0, {-3, 4, 0.5F, 6}},
  };
  // Runs the whole list against one expected result. Arrays must be present exactly when the
  // command was accepted, so neither a silent acceptance nor a refusal that still moves the gimbal
  // can pass.
  const auto runAll = [&](int expected) {
    for (const Step& step : steps) {
      h.devices.clear();
      EXPECT_EQ(runCommand(h, step.command, step.target, step.params).result, expected)
          << step.command;
      EXPECT_EQ(h.devices.empty(), expected != 0) << step.command;
    }
  };
  runAll(MAV_RESULT_TEMPORARILY_REJECTED);  // never reported
  cachePose(h, 0, 0);
  runAll(MAV_RESULT_ACCEPTED);
  // No new pose arrives in this time, so the one cached above is too old to count, and the steps
  // accepted a moment ago must be refused again.
  h.advance(3001ms);  // reported, then silent
  runAll(MAV_RESULT_TEMPORARILY_REJECTED);
}

// Each gimbal, navigation and laser command of the dialect either sends a request that the
// deployed task engine rules carry to the turret, or is answered unsupported and sends nothing:
// none is accepted and lost. The component checks come first, as for every command.
TEST(GimbalDialect, CommandsAgainstTheDeployedRules) {
  // The routes are texts of the same form as the start of a described array, such as 144/5, which
  // lets the sent arrays be looked up in them at the end.
  const std::set<std::string> routes = deployedCommandRoutes();
  // A set counts a key as 0 or 1, so the sum is 2 only when both motion requests are routed. The
  // accepted rows below depend on that, hence the assertion.
  ASSERT_EQ(routes.count("144/5") + routes.count("144/6"), 2u);
  // The requests the unsupported commands would need; were one routed, its command would go out.
  for (const char* request :
       {"144/0", "144/1", "144/2", "144/3", "144/4", "145/0", "145/1", "145/2", "145/3", "145/4",
        "145/5", "145/6", "145/7", "145/8", "176/0", "176/1", "192/0", "199/0", "199/1", "199/2"}) {
    EXPECT_EQ(routes.count(request), 0u) << request;
  }
  constexpr int kUnsupported = MAV_RESULT_UNSUPPORTED;
  // The table has a name because it is used twice, for the answers and for the routes. These rows
  // take no control first: the dialect's commands do not need it. Velocity flags split like pose
  // flags, with bit 0 as propZoom and the rest as its source, so 6 gives F and #3. Rows sent to a
  // wrong component expect 2 instead of 3, which shows the component is checked before support.
  const std::vector<CommandCase> cases = {
      {"pose",
       {},
       {60105, 0, {10, 20, 30, 1}},
       0,
       154,
       {"144/5 panPose=10 tiltPose=20 velocity=30 poseFlags=1 .panFrame=T .tiltFrame=#0"}},
      {"pose velocity as COMMAND_INT",
       {},
       {60106, 0, {-3, 4, 0.5F, 6}, true},
       0,
       154,
       {"144/6 panVelocity=-3 tiltVelocity=4 velocityTimeout=0.5 velocityFlags=6 .propZoom=F "
        ".propZoomSource=#3"}},
      {"stow, broadcast", {}, {60100, 0, {1, 9, 9, 9, 9, 9, 9}}, kUnsupported, 154, {}},
      {"stow as COMMAND_INT to 154", {}, {60100, 154, {1}, true}, kUnsupported, 154, {}},
      {"stow to the gimbal manager", {}, {60100, 171, {1}}, 2, 154, {}},
      {"flip", {}, {60101, 0, {1}}, kUnsupported, 154, {}},
      {"power", {}, {60102, 154, {5}}, kUnsupported, 154, {}},
      {"temperature safety", {}, {60103, 0, {2}}, kUnsupported, 154, {}},
      {"epoch", {}, {60104, 0, {1.7e12F}}, kUnsupported, 154, {}},
      {"geo-tracking", {}, {60107, 0, {47, 8, 500}}, kUnsupported, 154, {}},
      {"euler", {}, {60200, 0, {-180, 0, 180}}, kUnsupported, 154, {}},
      {"euler to the gimbal manager", {}, {60200, 171, {0, 0, 0}}, 2, 154, {}},
      {"GPS quality", {}, {60201, 154, {1.5F, 9, 1}}, kUnsupported, 154, {}},
      {"GPS time", {}, {60202, 0, {2024, 2, 29, 23, 59, 58, 999}}, kUnsupported, 154, {}},
      {"ground altitude", {}, {60203, 0, {-12.5F}}, kUnsupported, 154, {}},
      {"heading", {}, {60204, 0, {90}}, kUnsupported, 154, {}},
      {"raw GPS as COMMAND_INT",
       {},
       {60205, 0, {47.3977F, 8.5456F, 488}, true},
       kUnsupported,
       154,
       {}},
      {"NED velocity", {}, {60206, 0, {1, -2, 0.25F}}, kUnsupported, 154, {}},
      {"bias filter", {}, {60207, 0, {3}}, kUnsupported, 154, {}},
      {"navigation mode", {}, {60208, 0, {3, 1}}, kUnsupported, 154, {}},
      {"range finder mode", {}, {60600, 0, {2}}, kUnsupported, 154, {}},
      {"range limits", {}, {60601, 154, {100, 500}}, kUnsupported, 154, {}},
      {"laser pointer", {}, {60700, 0, {1, 0.5F}}, kUnsupported, 154, {}},
      {"pulse code", {}, {60800, 0, {1234}}, kUnsupported, 154, {}},
      {"fire", {}, {60801, 0, {1, 5}}, kUnsupported, 154, {}},
      {"fire to the day camera", {}, {60801, 100, {1, 5}}, 2, 154, {}},
      {"keep alive", {}, {60802, 0, {2}}, kUnsupported, 154, {}},
  };
  runTable(cases);
  for (const CommandCase& c : cases) {
    for (const std::string& sent : c.arrays) {
      // The text before the first space is the request, so "144/5 panPose=10 ..." is looked up as
      // "144/5". Rows that send nothing have nothing to look up.
      EXPECT_EQ(routes.count(sent.substr(0, sent.find(' '))), 1u) << c.what << ": " << sent;
    }
  }
}

// Control is never taken here, so these messages must work without gimbal authority. One harness
// serves the whole test, and the messages are changed one field at a time.
TEST(GimbalDialect, ClockAndGeoTrackingMessages) {
  Harness h;
  mavlink_system_time_t time{};
  // Microseconds; divided by 1000 this is 1700000000123.456 ms, and the fraction must survive.
  time.time_unix_usec = 1700000000123456ULL;
  const auto fromAutopilot = [](const mavlink_system_time_t& t) {
    return messageFrame(2, t, sizeof t, 1, 1);
  };
  EXPECT_EQ(runMessage(h, fromAutopilot(time)),
            std::vector<std::string>{"144/4 epochMillis=1700000000123.456"});
  // A Unix time of 0 means the sender does not know the time, so it must not reach the turret as a
  // clock setting.
  time.time_unix_usec = 0;
  EXPECT_TRUE(runMessage(h, fromAutopilot(time)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");

  mavlink_gimbal_set_epoch_millis_msg_t epoch{};
  epoch.epoch_ms = 1700000000123ULL;
  EXPECT_EQ(runMessage(h, messageFrame(64100, epoch)),
            std::vector<std::string>{"144/4 epochMillis=#1700000000123"});
  // The message above left both targets at 0 and was taken as a broadcast. Now it names system 1
  // and component 154 and is taken as well; the two changes that follow each make one of the
  // targets wrong.
  epoch.target_system = 1;
  epoch.target_component = 154;
  EXPECT_EQ(runMessage(h, messageFrame(64100, epoch)).size(), 1u);
  epoch.target_component = 100;
  EXPECT_TRUE(runMessage(h, messageFrame(64100, epoch)).empty());
  // The component goes back to broadcast, so that the wrong system alone is the reason for the
  // refusal.
  epoch.target_component = 0;
  epoch.target_system = 2;
  EXPECT_TRUE(runMessage(h, messageFrame(64100, epoch)).empty());
  epoch.target_system = 0;
  // One more than the largest signed 64-bit integer. The target is valid again, so the value
  // itself causes the drop.
  epoch.epoch_ms = 1ULL << 63;
  EXPECT_TRUE(runMessage(h, messageFrame(64100, epoch)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");

  mavlink_gimbal_set_geo_tracking_pose_msg_t geo{};
  // Latitude and longitude are in units of 1e-7 degrees and sit exactly on their limits, which
  // still count as valid. The altitude is in millimetres, so the smallest 32-bit value becomes
  // -2147483.648 m.
  geo.lat = 900000000;
  geo.lon = -1800000000;
  geo.alt = -2147483647 - 1;
  // Twelve bytes: both (zero) target bytes cut by MAVLink 2 truncation.
  EXPECT_EQ(
      runMessage(h, messageFrame(64101, geo, 12)),
      std::vector<std::string>{"144/7 geoTrackLat=90 geoTrackLon=-180 geoTrackAlt=-2147483.648"});
  // One unit, 1e-7 degrees, past the pole: the limit is compared exactly and the position is
  // refused, not cut back to 90.
  geo.lat = 900000001;
  EXPECT_TRUE(runMessage(h, messageFrame(64101, geo)).empty());
}

}  // namespace
}  // namespace mavlink_manager_test
