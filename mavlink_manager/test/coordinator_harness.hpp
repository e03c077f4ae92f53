// A coordinator with recording callbacks and a manual clock, and builders of the frames a
// ground station sends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mavlink_manager/mavlink_coordinator.hpp"
#include "mavlink_manager/numeric.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace mavlink_manager_test {

using namespace mavlink_manager;
using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;

// Time moves only through advance(), so throttles and periods depend on the test and not on the
// machine's speed. It starts an hour after the epoch, which leaves room to subtract shorter
// intervals without going below zero.
struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
  void advance(std::chrono::milliseconds d) { now += d; }
};

// Runs a real coordinator and records what it emits in plain vectors that tests read and clear.
// The callbacks and the clock capture `this`, so a Harness has to stay where it was constructed;
// moving it would leave them pointing at the old object.
struct Harness {
  explicit Harness(MavlinkConfig config = defaultConfig(), bool deviceOutput = true)
      : deviceOutputEnabled(deviceOutput) {
    MavlinkCoordinator::Callbacks callbacks;
    callbacks.publishDevice = [this](const DeviceMessageArray& a) {
      // Returning false tells the coordinator that the array was dropped, and nothing is recorded.
      // The flag is read at each call, so a test may change it midway.
      if (!deviceOutputEnabled) {
        return false;
      }
      devices.push_back(a);
      return true;
    };
    callbacks.log = [this](const std::string& line) { logs.push_back(line); };
    callbacks.publishMavlink = [this](const mavlink_message_t& m) { frames.push_back(m); };
    callbacks.error = [this](const std::string& line) { errors.push_back(line); };
    MavlinkCoordinator::Environment env;
    env.clock = [this]() { return clock.now; };
    coordinator = std::make_unique<MavlinkCoordinator>(config, callbacks, videoEndpoints,
                                                       cameraStatus, debugLogs, env);
    // start() comes before the clearing, so frames and log lines it emits do not enter a test's
    // counts. devices and errors are not cleared, so anything start() put there stays visible.
    coordinator->start();
    frames.clear();
    logs.clear();
  }

  // The coordinator and the autopilot share system 1 and differ only by component, 154 against 1.
  // Fields not set here keep the defaults of MavlinkConfig.
  static MavlinkConfig defaultConfig() {
    MavlinkConfig c;
    c.systemId = 1;
    c.componentId = 154;
    c.autopilotSystemId = 1;
    c.autopilotComponentId = 1;
    c.handleRcChannels = false;
    return c;
  }

  void advance(std::chrono::milliseconds d) { clock.advance(d); }
  // Advancing the clock runs nothing by itself; periodic output needs a tick afterwards, as in
  // advance(1000ms) then tick().
  void tick() { coordinator->publishPeriodic(coordinator->nowMs()); }

  // Decodes the COMMAND_ACK frames (id 77) recorded since frames was last cleared, in sending
  // order. The sending component is in the frame header, not the payload, so it goes to
  // fromComponents, where entry i belongs to ack i. That vector is appended to, so pass an empty
  // one.
  std::vector<mavlink_command_ack_t> acks(std::vector<uint8_t>* fromComponents = nullptr) const {
    std::vector<mavlink_command_ack_t> out;
    for (const auto& f : frames) {
      if (f.msgid == 77) {
        mavlink_command_ack_t a{};
        mavlink_msg_command_ack_decode(&f, &a);
        out.push_back(a);
        if (fromComponents) {
          fromComponents->push_back(f.compid);
        }
      }
    }
    return out;
  }
  size_t count(uint32_t msgid) const {
    size_t n = 0;
    for (const auto& f : frames) {
      n += f.msgid == msgid ? 1 : 0;
    }
    return n;
  }

  // Feeds one value as a single-message array straight into the coordinator, within the call and
  // without a ROS topic.
  void deviceValue(uint16_t device, uint16_t message, const std::string& key,
                   rcl_interfaces::msg::ParameterValue value) {
    DeviceMessageArray array;
    DeviceMessage m;
    m.device_id = device;
    m.message_id = message;
    m.key = key;
    m.value = std::move(value);
    array.messages.push_back(m);
    coordinator->handleDeviceMessages(array);
  }

  ManualClock clock;
  bool deviceOutputEnabled;
  // These three are shared with the coordinator, so a test can read or fill the same objects it
  // uses.
  std::shared_ptr<VideoEndpointRegistry> videoEndpoints = std::make_shared<VideoEndpointRegistry>();
  std::shared_ptr<CameraStatusRegistry> cameraStatus = std::make_shared<CameraStatusRegistry>();
  std::shared_ptr<DebugLogs> debugLogs = std::make_shared<DebugLogs>();
  std::unique_ptr<MavlinkCoordinator> coordinator;
  std::vector<mavlink_message_t> frames;
  std::vector<DeviceMessageArray> devices;
  std::vector<std::string> logs;
  std::vector<std::string> errors;
};

// ParameterValue has a field for every type and `type` says which one counts, so this builder and
// the next three set the tag and its matching field together.
inline rcl_interfaces::msg::ParameterValue doubleValue(double v) {
  rcl_interfaces::msg::ParameterValue p;
  p.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
  p.double_value = v;
  return p;
}
inline rcl_interfaces::msg::ParameterValue intValue(int64_t v) {
  rcl_interfaces::msg::ParameterValue p;
  p.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  p.integer_value = v;
  return p;
}
inline rcl_interfaces::msg::ParameterValue textValue(const std::string& v) {
  rcl_interfaces::msg::ParameterValue p;
  p.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  p.string_value = v;
  return p;
}
inline rcl_interfaces::msg::ParameterValue boolValue(bool v) {
  rcl_interfaces::msg::ParameterValue p;
  p.type = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL;
  p.bool_value = v;
  return p;
}

// Parameters 4 to 7 and the confirmation are 0. The source defaults, 255 and 190, go in the header
// and are where an ack is addressed; the targets are payload fields.
inline mavlink_message_t commandLong(uint16_t command, uint8_t targetSystem,
                                     uint8_t targetComponent, float p1 = 0, float p2 = 0,
                                     float p3 = 0, uint8_t sourceSystem = 255,
                                     uint8_t sourceComponent = 190) {
  mavlink_message_t m{};
  mavlink_msg_command_long_pack(sourceSystem, sourceComponent, 0, &m, targetSystem, targetComponent,
                                command, 0, p1, p2, p3, 0, 0, 0, 0);
  return m;
}

// x and y stay 32-bit integers, which a float cannot hold exactly at this size: 473977418 would
// become 473977408, as floats there are 32 apart. Fields not assigned are 0.
inline mavlink_message_t commandInt(uint16_t command, uint8_t targetSystem, uint8_t targetComponent,
                                    float p1 = 0, float p2 = 0, int32_t x = 0, int32_t y = 0,
                                    uint8_t sourceSystem = 255, uint8_t sourceComponent = 190) {
  mavlink_command_int_t c{};
  c.param1 = p1;
  c.param2 = p2;
  c.x = x;
  c.y = y;
  c.command = command;
  c.target_system = targetSystem;
  c.target_component = targetComponent;
  c.frame = 5;  // MAV_FRAME_GLOBAL_INT: altitudes above mean sea level
  mavlink_message_t m{};
  mavlink_msg_command_int_encode(sourceSystem, sourceComponent, 0, &m, &c);
  return m;
}

// A command handler for tests: counts its runs and runs `body`.
class ProbeHandler : public CommandHandler {
 public:
  // Tests keep a raw pointer before moving the handler into the dispatcher, to read its counters;
  // it is valid only as long as the dispatcher holds the handler.
  ProbeHandler(uint16_t id,
               std::function<CommandResult(const mavlink_command_long_t&, CommandContext&)> body)
      : CommandHandler(0), id_(id), body_(std::move(body)) {}
  uint16_t commandId() const override { return id_; }
  CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) override {
    // Counted before the body runs, so a body that throws still counts as a run.
    ++runs;
    // A copy taken before the body, so changes the body makes to ctx do not show in it.
    lastContext = ctx;
    return body_(cmd, ctx);
  }
  std::string name() const override { return "Probe" + std::to_string(id_); }

  int runs = 0;
  CommandContext lastContext;

 private:
  uint16_t id_;
  std::function<CommandResult(const mavlink_command_long_t&, CommandContext&)> body_;
};

class ProbeMessageHandler : public MessageHandler {
 public:
  explicit ProbeMessageHandler(uint16_t id, float rate = 0) : MessageHandler(0, rate), id_(id) {}
  uint16_t messageId() const override { return id_; }
  // Stores the frame's full id, not id_. If frame 65601 were wrongly routed to handler 65 (65601 -
  // 65536 = 65), the list would show 65601.
  void handle(const mavlink_message_t& msg) override { received.push_back(msg.msgid); }
  std::string name() const override { return "ProbeMsg" + std::to_string(id_); }
  std::vector<uint32_t> received;

 private:
  uint16_t id_;
};

}  // namespace mavlink_manager_test
