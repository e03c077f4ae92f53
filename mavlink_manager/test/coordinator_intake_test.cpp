// Frame intake of the coordinator: who is answered, from which component, with what result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coordinator_harness.hpp"

namespace mavlink_manager_test {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct AnswerCase {
  const char* what;
  bool asInt;
  uint16_t command;
  uint8_t targetSystem;
  uint8_t targetComponent;
  std::vector<uint16_t> filtered;
  bool answered;
  uint8_t result;
  uint8_t ackComponent;
};

// Who gets an ACK and from which component: the answer matrix, with COMMAND_INT testing its
// target before its filter list like COMMAND_LONG (a command for another system is never
// answered).
TEST(CoordinatorIntake, AnswerMatrix) {
  const AnswerCase cases[] = {
      {"broadcast, handler picks no component", false, 511, 0, 0, {}, true, 2, 154},
      {"for us, component 171", false, 511, 1, 171, {}, true, 2, 171},
      {"camera component 100", false, 521, 1, 100, {}, true, 0, 100},
      {"camera component 101", true, 521, 1, 101, {}, true, 0, 101},
      {"own configured component", false, 512, 1, 154, {}, true, 3, 154},
      {"other system", false, 511, 2, 0, {}, false, 0, 0},
      {"other system as COMMAND_INT", true, 511, 2, 0, {}, false, 0, 0},
      {"component not ours", false, 511, 1, 1, {}, false, 0, 0},
      {"filtered, for us", false, 511, 1, 0, {511}, true, 3, 0},
      {"filtered COMMAND_INT, for us", true, 511, 0, 171, {511}, true, 3, 171},
      {"filtered COMMAND_INT for another system", true, 511, 2, 0, {511}, false, 0, 0},
      {"filtered COMMAND_LONG for another system", false, 511, 2, 0, {511}, false, 0, 0},
      {"76 in the filter list filters only command 76", false, 511, 1, 0, {76}, true, 2, 154},
      {"no handler", false, 4242, 0, 0, {}, true, 3, 154},
      {"no handler as COMMAND_INT", true, 4242, 1, 0, {}, true, 3, 154},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    MavlinkConfig config = Harness::defaultConfig();
    config.filteredCommands = c.filtered;
    Harness h(config);
    // SET_MESSAGE_INTERVAL for an unknown message: the handler runs and answers DENIED.
    const mavlink_message_t frame =
        c.asInt ? commandInt(c.command, c.targetSystem, c.targetComponent, 9999)
                : commandLong(c.command, c.targetSystem, c.targetComponent, 9999);
    h.coordinator->handleMavlinkMessage(frame);
    std::vector<uint8_t> from;
    const auto acks = h.acks(&from);
    if (!c.answered) {
      EXPECT_TRUE(h.frames.empty());
      continue;
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].command, c.command);
    EXPECT_EQ(acks[0].result, c.result);
    EXPECT_EQ(from[0], c.ackComponent == 0 ? 154 : c.ackComponent);
    // Addressed to the sender; progress and result_param2 always 0.
    EXPECT_EQ(acks[0].target_system, 255);
    EXPECT_EQ(acks[0].target_component, 190);
    EXPECT_EQ(acks[0].progress, 0);
    EXPECT_EQ(acks[0].result_param2, 0);
    EXPECT_EQ(h.frames[0].sysid, 1);
  }
}

TEST(CoordinatorIntake, CommandIntKeepsItsIntegerPositionInTheContext) {
  Harness h;
  auto probe = std::make_unique<ProbeHandler>(
      4000, [](const mavlink_command_long_t& cmd, CommandContext& ctx) {
        EXPECT_EQ(cmd.param5, ctx.fromCommandInt ? 473977408.0F : 0.0F);
        return CommandResult{};
      });
  ProbeHandler* p = probe.get();
  h.coordinator->commandDispatcher().registerHandler(std::move(probe));
  h.coordinator->handleMavlinkMessage(commandInt(4000, 1, 0, 0, 0, 473977418, -5));
  ASSERT_EQ(p->runs, 1);
  EXPECT_TRUE(p->lastContext.fromCommandInt);
  EXPECT_EQ(p->lastContext.x, 473977418);
  EXPECT_EQ(p->lastContext.y, -5);
  EXPECT_EQ(p->lastContext.frame, 5);
  // A later COMMAND_LONG never sees the integer position.
  h.coordinator->handleMavlinkMessage(commandLong(4000, 1, 0));
  EXPECT_FALSE(p->lastContext.fromCommandInt);
  EXPECT_EQ(p->lastContext.x, 0);
  EXPECT_EQ(h.acks().size(), 2u);
}

TEST(CoordinatorIntake, TruncatedCommandLongIsCommandZeroForEveryone) {
  Harness h;
  mavlink_message_t m = commandLong(511, 1, 154, 281, 100000);
  m.len = 20;  // the trailing fields read as zero
  h.coordinator->handleMavlinkMessage(m);
  std::vector<uint8_t> from;
  const auto acks = h.acks(&from);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].command, 0);
  EXPECT_EQ(acks[0].result, MAV_RESULT_UNSUPPORTED);
  EXPECT_EQ(from[0], 154);
}

// Commands of systems outside accepted_source_systems are answered DENIED and not run, their
// messages dropped; navigation and RC inputs come only from the configured autopilot.
TEST(CoordinatorIntake, SendersOutsideTheAcceptedSetsAreIgnored) {
  MavlinkConfig config = Harness::defaultConfig();
  config.acceptedSourceSystems = {1, 255};
  config.autopilotSystemId = 1;
  config.autopilotComponentId = 1;
  Harness h(config);
  auto heartbeat = std::make_unique<ProbeMessageHandler>(0);
  ProbeMessageHandler* hb = heartbeat.get();
  h.coordinator->messageDispatcher().registerHandler(std::move(heartbeat));
  auto probe =
      std::make_unique<ProbeHandler>(42000, [](const mavlink_command_long_t&, CommandContext&) {
        return CommandResult{MAV_RESULT_ACCEPTED, "", 0};
      });
  ProbeHandler* command = probe.get();
  h.coordinator->commandDispatcher().registerHandler(std::move(probe));

  h.coordinator->handleMavlinkMessage(commandLong(42000, 1, 0, 0, 0, 0, 7, 1));
  h.coordinator->handleMavlinkMessage(commandInt(42000, 0, 171, 0, 0, 0, 0, 7, 1));
  h.coordinator->handleMavlinkMessage(commandLong(42000, 2, 0, 0, 0, 0, 7, 1));  // not for us
  std::vector<uint8_t> from;
  auto acks = h.acks(&from);
  ASSERT_EQ(acks.size(), 2u);
  for (size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].command, 42000);
    EXPECT_EQ(acks[i].result, MAV_RESULT_DENIED);
    EXPECT_EQ(acks[i].target_system, 7);
  }
  EXPECT_EQ(from, (std::vector<uint8_t>{154, 171}));
  EXPECT_EQ(command->runs, 0) << "a refused system commands nothing";
  h.frames.clear();
  h.coordinator->handleMavlinkMessage(commandLong(42000, 1, 0, 0, 0, 0, 255, 190));
  acks = h.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
  EXPECT_EQ(command->runs, 1);

  const auto frameFrom = [](uint32_t id, uint8_t sys, uint8_t comp) {
    mavlink_message_t m{};
    m.msgid = id;
    m.sysid = sys;
    m.compid = comp;
    m.len = 1;
    return m;
  };
  h.coordinator->handleMavlinkMessage(frameFrom(30, 255, 190));  // ground station: not autopilot
  h.coordinator->handleMavlinkMessage(frameFrom(30, 1, 2));      // autopilot system, other comp
  h.coordinator->handleMavlinkMessage(frameFrom(30, 1, 1));
  h.coordinator->handleMavlinkMessage(frameFrom(0, 255, 190));  // heartbeats from anyone accepted
  h.coordinator->handleMavlinkMessage(frameFrom(0, 7, 1));      // not from a refused system
  EXPECT_EQ(h.devices.size(), 1u) << "one ATTITUDE reached the navigation unit";
  EXPECT_EQ(hb->received.size(), 1u);
}

// The dispatcher keys on the whole 24-bit id: a dialect status frame 65601 (low 16 bits 65)
// must not reach the RC_CHANNELS handler.
TEST(CoordinatorIntake, MessageIdsAbove16BitsFindNoHandlerOfTheirLowBits) {
  Harness h;
  auto rc = std::make_unique<ProbeMessageHandler>(65);
  ProbeMessageHandler* probe = rc.get();
  h.coordinator->messageDispatcher().registerHandler(std::move(rc));
  mavlink_message_t m{};
  m.sysid = 1;
  m.compid = 1;
  m.len = 1;
  m.msgid = 65601;
  h.coordinator->handleMavlinkMessage(m);
  EXPECT_TRUE(probe->received.empty());
  m.msgid = 65;
  h.coordinator->handleMavlinkMessage(m);
  EXPECT_EQ(probe->received, std::vector<uint32_t>{65});
  // Filtered message ids are dropped before any handler.
  MavlinkConfig config = Harness::defaultConfig();
  config.filteredCommands = {65};
  Harness filtered(config);
  auto rc2 = std::make_unique<ProbeMessageHandler>(65);
  ProbeMessageHandler* probe2 = rc2.get();
  filtered.coordinator->messageDispatcher().registerHandler(std::move(rc2));
  filtered.coordinator->handleMavlinkMessage(m);
  EXPECT_TRUE(probe2->received.empty());
}

// A handler that throws is answered FAILED; the error is reported (throttled) and the
// coordinator goes on serving.
TEST(CoordinatorIntake, ThrowingHandlerIsAnsweredFailed) {
  Harness h;
  h.coordinator->commandDispatcher().registerHandler(std::make_unique<ProbeHandler>(
      4001, [](const mavlink_command_long_t&, CommandContext&) -> CommandResult {
        throw std::runtime_error("device model exploded");
      }));
  h.coordinator->handleMavlinkMessage(commandLong(4001, 1, 0));
  h.coordinator->handleMavlinkMessage(commandLong(4001, 1, 0));
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, -1));
  const auto acks = h.acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].result, MAV_RESULT_FAILED);
  EXPECT_EQ(acks[1].result, MAV_RESULT_FAILED);
  EXPECT_EQ(acks[2].result, MAV_RESULT_ACCEPTED);
  ASSERT_EQ(h.errors.size(), 1u) << "the second failure falls within the 3 s gate";
  EXPECT_NE(h.errors[0].find("device model exploded"), std::string::npos);
  EXPECT_NE(h.debugLogs->drainToString().find("Probe4001:T=2;F=2;S=NaN"), std::string::npos);
}

// A command whose device array was dropped (device input disabled) is not reported done.
TEST(CoordinatorIntake, DroppedDeviceArrayIsTemporarilyRejected) {
  for (const bool output : {true, false}) {
    Harness h(Harness::defaultConfig(), output);
    h.coordinator->commandDispatcher().registerHandler(
        std::make_unique<ProbeHandler>(4002, [&h](const mavlink_command_long_t&, CommandContext&) {
          h.coordinator->gimbalDevice()->setPoseVelocity(1, 2, 0.4F, 0);
          return CommandResult{MAV_RESULT_ACCEPTED, "", 154};
        }));
    h.coordinator->handleMavlinkMessage(commandLong(4002, 1, 154));
    const auto acks = h.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].result, output ? MAV_RESULT_ACCEPTED : MAV_RESULT_TEMPORARILY_REJECTED);
    EXPECT_EQ(h.devices.size(), output ? 1u : 0u);
  }
}

// Floats from the link become integers through one saturating conversion: no value makes a
// cast undefined (the sanitizer build checks float-cast-overflow).
TEST(CoordinatorIntake, FloatParametersSaturate) {
  struct Case {
    float param1;
    float param2;
    uint8_t result511;
  };
  const Case cases[] = {
      {kNan, 0, MAV_RESULT_DENIED},   // message 0: no publisher
      {kInf, 0, MAV_RESULT_DENIED},   // message UINT32_MAX
      {-kInf, 0, MAV_RESULT_DENIED},  // message 0
      {1e30F, 0, MAV_RESULT_DENIED},
      {-1e30F, 0, MAV_RESULT_DENIED},
      {2147483648.0F, 0, MAV_RESULT_DENIED},
      {4294967296.0F, 0, MAV_RESULT_DENIED},
      {281.9F, kNan, MAV_RESULT_DENIED},  // NaN and infinite intervals are refused
      {281.9F, kInf, MAV_RESULT_DENIED},
      {281.0F, 1e30F, MAV_RESULT_ACCEPTED},   // bounded at an hour
      {281.0F, -1e30F, MAV_RESULT_ACCEPTED},  // off
      {281.0F, 4294967296.0F, MAV_RESULT_ACCEPTED},
  };
  Harness h;
  for (const Case& c : cases) {
    h.frames.clear();
    h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, c.param1, c.param2));
    h.coordinator->handleMavlinkMessage(commandLong(512, 1, 0, c.param1, c.param2, c.param2));
    const auto acks = h.acks();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].result, c.result511) << c.param1 << " " << c.param2;
    EXPECT_NE(acks[1].result, MAV_RESULT_FAILED);
  }
  EXPECT_EQ(h.coordinator->statusPublishers().periodMs(281, 171),
            StatusPublisherDispatcher::kMaxPeriodMs);
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, 2e9F));  // 2000 s
  EXPECT_EQ(h.coordinator->statusPublishers().periodMs(281, 171), 2000000u);
  h.coordinator->handleMavlinkMessage(commandLong(511, 1, 0, 281, kInf));
  EXPECT_EQ(h.coordinator->statusPublishers().periodMs(281, 171), 2000000u) << "refused";

  // The same values reach the gimbal manager's configuration (DO_GIMBAL_MANAGER_CONFIGURE).
  GimbalManager& manager = *h.coordinator->gimbalManager();
  for (float v : {kNan, kInf, -kInf, 1e30F, -1e30F, 2147483648.0F, 4294967296.0F}) {
    manager.applyConfigure(v, v, v, v, v, 1, 191);
  }
  const auto s = manager.snapshot();
  EXPECT_EQ(s.primarySystemId, 255);
  EXPECT_EQ(s.primaryComponentId, 255);
  EXPECT_EQ(s.gimbalDeviceId, 0) << "low byte of 2^32";
}

// Every frame of one component takes the next number of one counter, whatever path sent it.
TEST(CoordinatorIntake, OneSequenceCounterPerComponent) {
  Harness h;
  for (int i = 0; i < 3; ++i) {
    h.coordinator->handleMavlinkMessage(commandLong(511, 1, 171, 281, -1));
  }
  h.advance(1000ms);
  h.tick();  // GIMBAL_MANAGER_INFORMATION from 171
  std::vector<uint8_t> seqs;
  for (const auto& f : h.frames) {
    if (f.compid == 171) {
      seqs.push_back(f.seq);
    }
  }
  ASSERT_GE(seqs.size(), 4u);
  for (size_t i = 1; i < seqs.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(seqs[i - 1] + 1), seqs[i]);
  }
  // The restamped checksum is the one the parser expects.
  for (const auto& f : h.frames) {
    uint8_t wire[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(wire, &f);
    mavlink_channel_t chan{};
    mavlink_message_t out{};
    bool ok = false;
    for (uint16_t i = 0; i < n; ++i) {
      ok = mavlink_parse_char(&chan, wire[i], &out, nullptr) == MAVLINK_FRAMING_OK;
    }
    EXPECT_TRUE(ok) << "msgid " << f.msgid;
  }
}

}  // namespace
}  // namespace mavlink_manager_test
