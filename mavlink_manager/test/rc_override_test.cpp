// The RC override: the configuration text and its schema, and RC_CHANNELS messages through the
// joystick handler with recording outputs, as tables of (configuration, raw value sequence) to
// the commands and messages emitted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "mavlink_manager/messages/rc_handler.hpp"
#include "mavlink_manager/rc_override_actions_config.hpp"

namespace {

using namespace mavlink_manager;
using Action = RcOverrideActionsConfig::Action;
using Input = RcOverrideActionsConfig::Input;

// A call begins with a fresh configuration, so keys left out show their defaults. The data is
// returned by value because config ends with the function.
RcOverrideActionsConfig::Data parse(const std::string& json) {
  RcOverrideActionsConfig config;
  config.setConfig(json);
  return config.data();
}

TEST(RcOverrideConfig, SetConfigEdges) {
  // Texts that are not one JSON object leave a configured state unchanged.
  for (const char* bad : {"", "[]", "{\"enabled\": true} x", "nope", "{\"enabled\": true"}) {
    SCOPED_TRACE(bad);
    RcOverrideActionsConfig config;
    config.setConfig(R"({"enabled": true, "channels": {"4": {"action": "stow"}}})");
    config.setConfig(bad);
    EXPECT_TRUE(config.data().enabled);
    EXPECT_EQ(config.data().channels.size(), 1u);
  }
  // The number 1 and the text "true" both count as true, while the text "yes" reads as false.
  EXPECT_TRUE(parse(R"({"enabled": 1})").enabled);
  EXPECT_FALSE(parse(R"({"enabled": "yes"})").enabled);
  EXPECT_TRUE(parse(R"({"enabled": "true"})").enabled);

  // Numbers out of range move to the nearest limit: scale 5000 to 1000, deadzone -1 to 0, expo 2
  // to 1. A scale that is no number becomes 1, and a zoom_velocity that is no object does not
  // spoil the other axes.
  const auto axes = parse(R"({"pan": {"scale": 5000, "deadzone": -1, "expo": 2},
    "tilt": {"scale": "x", "invert": 1}, "zoom_velocity": 3})");
  EXPECT_EQ(axes.pan.scale, 1000.0);
  EXPECT_EQ(axes.pan.deadzone, 0.0);
  EXPECT_EQ(axes.pan.expo, 1.0);
  EXPECT_EQ(axes.tilt.scale, 1.0);
  EXPECT_TRUE(axes.tilt.invert);
  EXPECT_FALSE(parse("{}").tilt.invert) << "the schema's default is not the parser's";

  // Three channels survive. " 5x" is read as 5; 19, 0, -2 and 99999999999 lie outside 1 to 18, and
  // the value of "7" is not an object.
  const auto keys = parse(R"({"channels": {"3": {"action": "stow"}, "03": {"action": "home"},
    " 5x": {"action": "nuc"}, "19": {}, "0": {}, "-2": {}, "99999999999": {"action": "icr"},
    "7": 4, "8": {"action": "zoom", "input": "trigger"}}})");
  ASSERT_EQ(keys.channels.size(), 3u);
  // Of two keys for one channel the first one handled wins, so "3" does not replace the entry made
  // by "03".
  EXPECT_EQ(keys.channels.at(3).action, Action::Home) << "\"03\" sorts before \"3\"";
  EXPECT_EQ(keys.channels.at(5).action, Action::Nuc);
  // An unknown action name becomes None, but the channel is kept with its input.
  EXPECT_EQ(keys.channels.at(8).action, Action::None);
  EXPECT_EQ(keys.channels.at(8).input, Input::Trigger);
  EXPECT_TRUE(parse(R"({"channels": {"19": {}, "0": {}}})").channels.empty());
  RcOverrideActionsConfig kept;
  kept.setConfig(R"({"channels": {"2": {"action": "pan"}}})");
  // A channels value that is not an object leaves the earlier map in place.
  kept.setConfig(R"({"channels": 5})");
  EXPECT_EQ(kept.data().channels.size(), 1u);

  const struct {
    const char* channel;
    // The three calibration points stand or fall together: with one missing, or with min equal to
    // mid, they become 0. Values are rounded and limited to 800 to 2200, so 700 becomes 800, 2500
    // becomes 2200 and 1499.6 becomes 1500.
    int32_t min, mid, max;
    // The defaults are -2, 6 and 1. The polarity bounds are put in order: polarity_min 10 alone
    // meets the default maximum 6, and the pair comes out as 6 and 10.
    double polarityMin, polarityMax, stow;
  } channels[] = {
      {R"({"min_us": 1000, "mid_us": 1500})", 0, 0, 0, -2, 6, 1},
      {R"({"min_us": 700, "mid_us": 1500, "max_us": 2500})", 800, 1500, 2200, -2, 6, 1},
      {R"({"min_us": 1000.4, "mid_us": 1499.6, "max_us": "2000"})", 1000, 1500, 2000, -2, 6, 1},
      {R"({"min_us": 1500, "mid_us": 1500, "max_us": 2000})", 0, 0, 0, -2, 6, 1},
      {R"({"polarity_min": 300, "polarity_max": -5, "stow_value": "a"})", 0, 0, 0, -2, 255, 1},
      {R"({"polarity_min": 10, "stow_value": 2.5})", 0, 0, 0, 6, 10, 2.5},
  };
  for (const auto& row : channels) {
    SCOPED_TRACE(row.channel);
    const auto data = parse(std::string(R"({"channels": {"1": )") + row.channel + "}}");
    const auto& c = data.channels.at(1);
    EXPECT_EQ(c.minUs, row.min);
    EXPECT_EQ(c.midUs, row.mid);
    EXPECT_EQ(c.maxUs, row.max);
    EXPECT_EQ(c.polarityMin, row.polarityMin);
    EXPECT_EQ(c.polarityMax, row.polarityMax);
    EXPECT_EQ(c.stowValue, row.stow);
  }
}

TEST(RcOverrideConfig, SchemaDescribesTheText) {
  const std::string schema = RcOverrideActionsConfig().getConfigList();
  ASSERT_FALSE(schema.empty());
  EXPECT_EQ(schema.front(), '\n');
  SwJsonDocument doc;
  SwString error;
  // The remaining checks read from doc, so a schema that does not parse ends the test here with
  // the parser's message.
  ASSERT_TRUE(doc.loadFromJson(SwString(schema), error)) << error;
  const SwJsonObject root = doc.object();
  EXPECT_EQ(root["$schema"].stringValue(), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(root["title"].stringValue(), "RcOverrideActions configuration");
  EXPECT_FALSE(root["additionalProperties"].toBool(true));
  const SwJsonObject& props = root["properties"].toObject();
  for (const char* key : {"enabled", "pan", "tilt", "zoom_velocity", "channels"}) {
    EXPECT_TRUE(props.contains(key)) << key;
  }
  EXPECT_TRUE(
      props["tilt"].toObject()["properties"].toObject()["invert"].toObject()["default"].toBool(
          false));
  const SwJsonObject& channels = props["channels"].toObject();
  EXPECT_EQ(channels["description"].stringValue(),
            "Map channel number (\"1\"..\"18\") to an action config.");
  // The pattern matches 1 to 18 without leading zeros or blanks, so it is narrower than the
  // parser, which also takes "03" and " 5x".
  const SwJsonObject& channel =
      channels["patternProperties"].toObject()["^(?:[1-9]|1[0-8])$"].toObject();
  const SwJsonObject& members = channel["properties"].toObject();
  for (const char* key : {"enabled", "action", "input", "invert", "scale", "min_us", "mid_us",
                          "max_us", "stow_value", "polarity_min", "polarity_max"}) {
    EXPECT_TRUE(members.contains(key)) << key;
  }
  EXPECT_EQ(members["action"].toObject()["enum"].toArray().size(), 22u);
  EXPECT_EQ(members["input"].toObject()["enum"].toArray().size(), 6u);
  EXPECT_EQ(members["max_us"].toObject()["maximum"].toInteger(), 2200);
  EXPECT_EQ(members["polarity_max"].toObject()["default"].toDouble(), 6.0);
  // The actions are numbered 0 to 21, matching the 22 names counted above. An added action needs a
  // larger bound here and a larger count there.
  for (int i = 0; i <= 21; ++i) {
    const auto action = static_cast<Action>(i);
    EXPECT_EQ(RcOverrideActionsConfig::actionFromName(RcOverrideActionsConfig::actionName(action)),
              action);
  }
}

// ---------------------------------------------------------------------------------------------
// The handler

struct RcRig {
  // controllerOutputs() runs before out is constructed, since members are built in the order of
  // declaration. Its lambda merely keeps this, so the controller must not emit while it is being
  // built.
  explicit RcRig(const std::string& json, uint8_t activeCamera = 0)
      : controller(Controller::Config{}, controllerOutputs()) {
    RcOverrideActionsConfig config;
    config.setConfig(json);
    RcChannelsJoystickHandler::Outputs outputs;
    // Captured by value, so the active camera is fixed for the life of the rig.
    outputs.activeCameraId = [activeCamera]() { return activeCamera; };
    // Four parameters are printed, which covers what the tested actions set. %g drops trailing
    // zeros, so they read as 0.45 or 60.
    outputs.executeCommand = [this](const mavlink_command_long_t& c, uint8_t sys, uint8_t comp) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "CMD %u->%u p=%g,%g,%g,%g from %u:%u", c.command,
                    c.target_component, c.param1, c.param2, c.param3, c.param4, sys, comp);
      out.push_back(buf);
    };
    // The payload is decoded as the detection message whatever the msgid, so the text after the
    // ids makes sense for that message alone.
    outputs.dispatchMessage = [this](const mavlink_message_t& m) {
      mavlink_quillomar_enable_detection_algo_msg_t d{};
      mavlink_msg_quillomar_enable_detection_algo_msg_decode(&m, &d);
      out.push_back("MSG " + std::to_string(m.msgid) + " from " + std::to_string(m.compid) +
                    " mask=" + std::to_string(d.targetCamMask) +
                    " on=" + std::to_string(d.detectionEnabled) + " " +
                    std::string(d.algorithmName, strnlen(d.algorithmName, 32)));
    };
    // The handler takes its time from now, so the timestamps given to send() decide the pacing and
    // nothing waits.
    handler = std::make_unique<RcChannelsJoystickHandler>(
        controller, 1, [this]() { return now; }, config.data(), outputs);
    handler->debugLogs = logs;
  }

  // Velocities go into the same list as commands and messages, so the order between them can be
  // checked too.
  Controller::Outputs controllerOutputs() {
    Controller::Outputs o;
    o.sendVelocity = [this](float pan, float tilt, float timeout, float) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "VEL %.2f %.2f %.1f", pan, tilt, timeout);
      out.push_back(buf);
    };
    return o;
  }

  // One RC_CHANNELS from the autopilot (1:1) with `chancount` and channels 1.. from `raw`.
  void send(uint32_t atMs, uint8_t chancount, const std::vector<uint16_t>& raw) {
    now = atMs;
    mavlink_rc_channels_t rc{};
    // chancount is independent of the number of values, so a test can put a value on a channel
    // that the message does not count.
    rc.chancount = chancount;
    // Nine slots are listed, so raw may hold at most nine values. Channels not given stay 0.
    uint16_t* slots[] = {&rc.chan1_raw, &rc.chan2_raw, &rc.chan3_raw, &rc.chan4_raw, &rc.chan5_raw,
                         &rc.chan6_raw, &rc.chan7_raw, &rc.chan8_raw, &rc.chan9_raw};
    size_t i = 0;
    for (uint16_t v : raw) {
      *slots[i++] = v;
    }
    mavlink_message_t m{};
    mavlink_msg_rc_channels_encode(1, 1, 0, &m, &rc);
    handler->handle(m);
  }

  std::shared_ptr<DebugLogs> logs = std::make_shared<DebugLogs>();
  Controller controller;
  std::unique_ptr<RcChannelsJoystickHandler> handler;
  std::vector<std::string> out;
  uint32_t now = 0;
};

struct Step {
  uint32_t atMs;
  uint8_t chancount;
  // A vector, not an initializer_list: a table row outlives the list's backing array.
  std::vector<uint16_t> raw;
};

using Out = std::vector<std::string>;

// A switch acts when its position changes, not while it is held. In the first row 1900 fires at
// once, its repeat at 20 ms does not, 1000 releases the switch and 1600 fires again.
TEST(RcChannelsHandler, ActionTable) {
  // Two braces stay open here; a row closes them after its own channel object.
  const std::string on = R"({"enabled": true, "channels": {"1": )";
  // A trigger alternates for track centre and detection: the first press starts, the second stops.
  // Zoom position maps 1000 to 2000 onto 0 to 100, so 1500 gives 50. The 1600 at 100 ms comes too
  // soon and goes out at 120 ms, while 1601 at 240 ms is too small a change to send.
  const struct {
    const char* what;
    std::string json;
    // Camera 0 is component 100 and camera 1 is component 101. Zoom and focus commands follow it,
    // while nuc and polarity go to 101 even with camera 0 active.
    uint8_t activeCamera;
    // Without calibration 1600 already counts as high. With mid_us at 1200, 1150 is low and 1250
    // high, so the nuc row fires once, at 10 ms.
    std::vector<Step> steps;
    Out expected;
  } rows[] = {
      {"stow switch already high",
       on + R"({"action": "stow", "input": "switch2", "stow_value": 2}}})",
       0,
       {{10, 1, {1900}}, {20, 1, {1900}}, {30, 1, {1000}}, {40, 1, {1600}}},
       {"CMD 60100->154 p=2,0,0,0 from 1:1", "CMD 60100->154 p=2,0,0,0 from 1:1"}},
      {"stow beyond chancount",
       R"({"enabled": true, "channels": {"9": {"action": "stow",
      "input": "switch2"}}})",
       0,
       {{10, 8, {0, 0, 0, 0, 0, 0, 0, 0, 1900}}},
       {}},
      {"65535 is no value, 1 is",
       on + R"({"action": "home", "input": "trigger"}}})",
       0,
       {{10, 1, {65535}}, {20, 1, {1}}, {30, 1, {2000}}},
       {"CMD 60105->154 p=0,0,60,0 from 1:1"}},
      {"icr on a three-position switch",
       on + R"({"action": "icr", "input": "switch3"}}})",
       0,
       {{10, 1, {2000}}, {20, 1, {1500}}, {30, 1, {1000}}, {40, 1, {1100}}},
       {"CMD 60401->100 p=1,0,0,0 from 1:1", "CMD 60401->100 p=0,0,0,0 from 1:1"}},
      {"track centre on a trigger",
       on + R"({"action": "track_center", "input": "trigger"}}})",
       0,
       {{10, 1, {2000}}, {20, 1, {1000}}, {30, 1, {2000}}},
       {"CMD 2005->100 p=0.45,0.45,0.55,0.55 from 1:1", "CMD 2005->100 p=0,0,0,0 from 1:1"}},
      {"zoom position paced",
       on + R"({"action": "zoom_position", "input": "axis_unipolar"}}})",
       1,
       {{0, 1, {1500}}, {100, 1, {1600}}, {120, 1, {1600}}, {240, 1, {1601}}, {360, 1, {1700}}},
       {"CMD 531->101 p=2,50,0,0 from 1:1", "CMD 531->101 p=2,60,0,0 from 1:1",
        "CMD 531->101 p=2,70,0,0 from 1:1"}},
      {"polarity between its bounds",
       on + R"({"action": "polarity", "input": "axis_unipolar",
      "polarity_min": 0, "polarity_max": 10}}})",
       0,
       {{0, 1, {2000}}, {200, 1, {1000}}},
       {"CMD 60501->101 p=10,0,0,0 from 1:1", "CMD 60501->101 p=0,0,0,0 from 1:1"}},
      {"zoom steps on the active camera",
       on + R"({"action": "zoom_step", "input": "switch3"}}})",
       1,
       {{0, 1, {2000}}, {10, 1, {1500}}, {20, 1, {1000}}, {30, 1, {1000}}},
       {"CMD 531->101 p=0,1,0,0 from 1:1", "CMD 531->101 p=0,-1,0,0 from 1:1"}},
      {"focus on each edge",
       on + R"({"action": "focus_far", "input": "switch2"}}})",
       1,
       {{0, 1, {2000}}, {10, 1, {1000}}, {20, 1, {2000}}},
       {"CMD 60302->101 p=1,0,0,0 from 1:1", "CMD 60302->101 p=1,0,0,0 from 1:1"}},
      {"follow me on a switch",
       on + R"({"action": "follow_me", "input": "switch2"}}})",
       1,
       {{0, 1, {2000}}, {10, 1, {2000}}, {20, 1, {1000}}},
       {"CMD 60000->154 p=1,1,-1,0 from 1:1", "CMD 60000->154 p=1,0,-1,0 from 1:1"}},
      {"roll stabilisation mask",
       on + R"({"action": "roll_stab", "input": "trigger"}}})",
       1,
       {{0, 1, {2000}}},
       {"CMD 60003->154 p=2,1,0,0 from 1:1"}},
      {"detection as a dialect message",
       on + R"({"action": "detection", "input": "trigger"}}})",
       0,
       {{0, 1, {2000}}, {10, 1, {1000}}, {20, 1, {2000}}},
       {"MSG 64001 from 154 mask=1 on=1 YoloDetectionAlgo",
        "MSG 64001 from 154 mask=1 on=0 YoloDetectionAlgo"}},
      {"nuc with a calibration",
       on + R"({"action": "nuc", "input": "switch2", "min_us": 1000,
      "mid_us": 1200, "max_us": 2000}}})",
       0,
       {{0, 1, {1150}}, {10, 1, {1250}}},
       {"CMD 60500->101 p=1,0,0,0 from 1:1"}},
      {"an input the action does not take",
       on + R"({"action": "stow", "input": "switch3"}}})",
       0,
       {{0, 1, {2000}}},
       {}},
      {"override disabled",
       R"({"enabled": false, "channels": {"1": {"action": "stow",
      "input": "switch2"}}})",
       0,
       {{0, 1, {2000}}},
       {}},
      {"channel disabled",
       on + R"({"action": "stow", "input": "switch2", "enabled": false}}})",
       0,
       {{0, 1, {2000}}},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The handler remembers switch positions and send times between messages, so a row needs a rig
    // of its own.
    RcRig rig(row.json, row.activeCamera);
    for (const Step& s : row.steps) {
      rig.send(s.atMs, s.chancount, s.raw);
    }
    // The whole list is compared, so an extra or repeated command fails just as a missing one
    // does.
    EXPECT_EQ(rig.out, row.expected);
  }
}

TEST(RcChannelsHandler, ReadingsShapingAndStatistics) {
  RcChannelsJoystickHandler::ChannelContext ctx;
  ctx.minUs = 1000;
  ctx.midUs = 1400;
  ctx.maxUs = 2000;
  ctx.pwmUs = 1000;
  // Both sides are divided by the longer half of the range, here 2000 - 1400 = 600, so 1000 reads
  // (1000 - 1400) / 600 = -0.667. The shorter side therefore does not reach -1.
  EXPECT_NEAR(RcChannelsJoystickHandler::centredReading(ctx), -0.667F, 1e-3);
  ctx.pwmUs = 2000;
  EXPECT_FLOAT_EQ(RcChannelsJoystickHandler::centredReading(ctx), 1.0F);
  // A pulse beyond the calibrated maximum is limited to 1, not extrapolated to 1600 / 600.
  ctx.pwmUs = 3000;
  EXPECT_FLOAT_EQ(RcChannelsJoystickHandler::centredReading(ctx), 1.0F);

  RcRig rig(R"({"enabled": true})");
  RcOverrideActionsConfig::Channel channel;
  RcOverrideActionsConfig::AxisSettings axis;
  axis.deadzone = 0.1;
  axis.expo = 0.5;
  // The deadzone is cut out and the rest stretched: (0.55 - 0.1) / 0.9 = 0.5. Expo 0.5 then mixes
  // half linear with half cubic: 0.5 * 0.5 + 0.5 * 0.125 = 0.3125.
  EXPECT_NEAR(rig.handler->applyAxisSettings(0.55F, channel, axis), 0.3125F, 1e-6);
  EXPECT_EQ(rig.handler->applyAxisSettings(-0.09F, channel, axis), 0.0F);
  channel.invert = true;
  channel.scale = 4;
  // Inverting and scaling give 0.5 * -1 * 4 = -2, which is limited to -1.
  EXPECT_EQ(rig.handler->applyAxisSettings(0.5F, channel, {}), -1.0F);

  // A message counts as handled only when a channel did something with a value.
  RcRig stats(R"({"enabled": true, "channels": {"9": {"action": "stow", "input": "switch2"}}})");
  // Channel 9 is high in both messages, but the first counts just eight channels. It neither fires
  // nor uses up the change to high, so the second message still sends the command.
  stats.send(0, 8, {1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 2000});
  stats.send(10, 9, {1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 2000});
  const std::string text = stats.logs->drainToString();
  EXPECT_NE(text.find("RcChannelsJoystick"), std::string::npos) << text;
  EXPECT_EQ(stats.out, (Out{"CMD 60100->154 p=1,0,0,0 from 1:1"}));
}

TEST(RcChannelsHandler, SticksDriveTheController) {
  RcRig rig(R"({"enabled": true, "channels": {"1": {"action": "pan", "input": "axis_centered"},
    "2": {"action": "tilt", "input": "axis_centered", "invert": true}}})");
  // Full deflection ends the start-up hold at once; the first rate is smoothed.
  rig.send(1000, 2, {2000, 1000});
  rig.controller.tick(1000);
  rig.send(1050, 2, {2000, 1000});
  rig.controller.tick(1050);
  rig.send(1100, 2, {1500, 1500});
  rig.controller.tick(1100);
  // This tick has no new message before it; the sticks have been centred since 1100 ms.
  rig.controller.tick(1150);
  // Four ticks give three commands. ASSERT stops the test on another count, before out[0] and
  // out[2] are read.
  ASSERT_EQ(rig.out.size(), 3u);
  EXPECT_EQ(rig.out[0], "VEL 17.65 17.65 0.4");
  // Centred sticks end in an explicit zero rate, with a shorter timeout than the moving command:
  // 0.2 against 0.4.
  EXPECT_EQ(rig.out[2], "VEL 0.00 0.00 0.2");
}

}  // namespace
