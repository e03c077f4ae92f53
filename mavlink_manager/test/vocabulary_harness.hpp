// Commands and messages through the real coordinator, and a compact text of the device arrays
// they publish, so a table row states what goes in and what comes out.
#pragma once

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "coordinator_harness.hpp"
#include "device_array_text.hpp"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"

namespace mavlink_manager_test {

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

struct Ack {
  int result = -1;  // -1: no ACK
  int component = -1;
};

using Params = std::array<float, 7>;

inline mavlink_message_t commandFrame(uint16_t command, uint8_t targetComponent, const Params& p,
                                      bool asInt = false, uint8_t sourceSystem = 255,
                                      uint8_t sourceComponent = 190, uint8_t frame = 0) {
  mavlink_message_t m{};
  if (asInt) {
    mavlink_command_int_t c{};
    c.param1 = p[0];
    c.param2 = p[1];
    c.param3 = p[2];
    c.param4 = p[3];
    c.x = saturatingCast<int32_t>(p[4]);
    c.y = saturatingCast<int32_t>(p[5]);
    c.z = p[6];
    c.command = command;
    c.target_system = 1;
    c.target_component = targetComponent;
    c.frame = frame;
    mavlink_msg_command_int_encode(sourceSystem, sourceComponent, 0, &m, &c);
  } else {
    mavlink_msg_command_long_pack(sourceSystem, sourceComponent, 0, &m, 1, targetComponent, command,
                                  0, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
  }
  return m;
}

// Runs one command through the coordinator; the ACK it brought (result, sending component).
inline Ack runCommand(Harness& h, uint16_t command, uint8_t targetComponent, const Params& p,
                      bool asInt = false, uint8_t sourceSystem = 255,
                      uint8_t sourceComponent = 190) {
  h.frames.clear();
  h.coordinator->handleMavlinkMessage(
      commandFrame(command, targetComponent, p, asInt, sourceSystem, sourceComponent));
  std::vector<uint8_t> from;
  const auto acks = h.acks(&from);
  Ack a;
  if (acks.size() == 1) {
    a.result = acks[0].result;
    a.component = from[0];
  }
  return a;
}

// A message of the given id with `payload` as its (possibly shortened) payload.
template <typename Struct>
mavlink_message_t messageFrame(uint32_t msgid, const Struct& payload,
                               size_t length = sizeof(Struct), uint8_t sysid = 255,
                               uint8_t compid = 190) {
  mavlink_message_t m{};
  m.msgid = msgid;
  m.sysid = sysid;
  m.compid = compid;
  m.len = static_cast<uint8_t>(length);
  std::memcpy(m.payload64, &payload, length);
  return m;
}

// Device values the gimbal reports for its pose (device 0x90, status 135).
inline void cachePose(Harness& h, double pan, double tilt) {
  h.deviceValue(0x90, 135, "panPose", doubleValue(pan));
  h.deviceValue(0x90, 135, "tiltPose", doubleValue(tilt));
}

}  // namespace mavlink_manager_test

namespace mavlink_manager_test {

// How the last dispatched message was counted: "handled", "dropped" (counted as a failure), or
// "" when no message handler ran since the last call.
inline std::string messageOutcome(Harness& h) {
  const std::string text = h.debugLogs->drainToString();
  const auto at = text.find("messages=[");
  if (at == std::string::npos || text.compare(at, 11, "messages=[]") == 0) {
    return "";
  }
  return text.find(";S=1", at) != std::string::npos ? "handled" : "dropped";
}

// Dispatches one received message and returns the arrays it published.
inline std::vector<std::string> runMessage(Harness& h, const mavlink_message_t& msg) {
  h.devices.clear();
  h.debugLogs->drainToString();
  h.coordinator->handleMavlinkMessage(msg);
  return describeAll(h.devices);
}

// The deployed task engine rules' streams (deploy/config/task_engine_config.json).
inline SwJsonArray deployedRuleStreams() {
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  if (!source) {
    return {};
  }
  std::ifstream file(std::string(source) + "/deploy/config/task_engine_config.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  SwString error;
  const SwJsonDocument doc = SwJsonDocument::fromJson(SwString(text), &error);
  EXPECT_TRUE(doc.isObject()) << error.c_str();
  return doc.object().value("streams").toArray();
}

// "device/message" of every request the deployed task engine rules carry from the MAVLink
// manager on to a device.
inline std::set<std::string> deployedCommandRoutes() {
  std::set<std::string> routes;
  const SwJsonArray streams = deployedRuleStreams();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const SwJsonObject src = streams.at(i).toObject().value("src").toObject();
    if (src.value("input_topic").toString() == "/mavlink/commandes") {
      routes.insert(std::to_string(src.value("deviceId").toInt()) + "/" +
                    std::to_string(src.value("packetId").toInt()));
    }
  }
  return routes;
}

}  // namespace mavlink_manager_test
