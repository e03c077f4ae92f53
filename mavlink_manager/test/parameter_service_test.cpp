// The extended-parameter service through the real coordinator: PARAM_EXT frames in, with a
// manual clock, and every frame and device array out recorded in one ordered list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coordinator_harness.hpp"
#include "device_array_text.hpp"
#include "mavlink_manager/parameter_codec.hpp"

namespace {

using namespace mavlink_manager_test;
using mavlink_manager::cam::PARAM_EXT_UINT16;
using mavlink_manager::cam::PARAM_EXT_UINT8;
using mavlink_manager::cam::ParamExtUnion;

constexpr uint8_t kGcsSystem = 255;
constexpr uint8_t kGcsComponent = 190;

// The coordinator with one ordered record of what it sends: "VALUE <comp> <id>=<value>
// <index>/<count>", "ACK <comp> <id> type=<t> result=<r>" and "DEV <array>".
struct ParamHarness {
  // The callbacks capture this, so a harness must stay at the address where it was built. With
  // deviceOutput false, publishDevice reports failure and records nothing, which plays a device
  // side that takes no requests.
  explicit ParamHarness(bool deviceOutput = true) : deviceOutputEnabled(deviceOutput) {
    MavlinkCoordinator::Callbacks callbacks;
    callbacks.publishDevice = [this](const DeviceMessageArray& a) {
      if (!deviceOutputEnabled) {
        return false;
      }
      events.push_back("DEV " + describe(a));
      return true;
    };
    callbacks.log = [this](const std::string& line) { logs.push_back(line); };
    callbacks.publishMavlink = [this](const mavlink_message_t& m) { record(m); };
    MavlinkCoordinator::Environment env;
    // The clock is read at the moment of use, so clock.advance moves the coordinator's time
    // without waiting.
    env.clock = [this]() { return clock.now; };
    coordinator = std::make_unique<MavlinkCoordinator>(
        Harness::defaultConfig(), callbacks, std::make_shared<VideoEndpointRegistry>(),
        std::make_shared<CameraStatusRegistry>(), std::make_shared<DebugLogs>(), env);
    coordinator->start();
    // What start() sends or logs is dropped, so a test begins with empty lists.
    clear();
  }

  void record(const mavlink_message_t& m) {
    // frames keeps the message whatever its type, while events gets a line just for
    // PARAM_EXT_VALUE and PARAM_EXT_ACK.
    frames.push_back(m);
    if (m.msgid == MAVLINK_MSG_ID_PARAM_EXT_VALUE) {
      mavlink_param_ext_value_t v{};
      mavlink_msg_param_ext_value_decode(&m, &v);
      const std::string value =
          ParamExtUnion::fromBuffer(v.param_type, v.param_value, sizeof v.param_value).toString();
      // param_id has no terminator when the id fills its 16 characters; strnlen keeps the copy
      // inside the field.
      events.push_back("VALUE " + std::to_string(m.compid) + " " +
                       std::string(v.param_id, strnlen(v.param_id, 16)) + "=" + value + " " +
                       std::to_string(v.param_index) + "/" + std::to_string(v.param_count));
    } else if (m.msgid == MAVLINK_MSG_ID_PARAM_EXT_ACK) {
      mavlink_param_ext_ack_t a{};
      mavlink_msg_param_ext_ack_decode(&m, &a);
      events.push_back("ACK " + std::to_string(m.compid) + " " +
                       std::string(a.param_id, strnlen(a.param_id, 16)) + " type=" +
                       std::to_string(a.param_type) + " result=" + std::to_string(a.param_result));
    }
  }

  // Cached values, queued requests and the clock carry on. A test can thus set up a state, clear
  // the records and look at later output alone.
  void clear() {
    events.clear();
    frames.clear();
    logs.clear();
  }

  // Target component 0 reaches both cameras, 100 and 101. Replies are recorded before
  // handleMavlinkMessage returns, so callers check events straight after.
  void requestList(uint8_t targetComponent, uint8_t targetSystem = 1) {
    mavlink_message_t m{};
    mavlink_msg_param_ext_request_list_pack(kGcsSystem, kGcsComponent, 0, &m, targetSystem,
                                            targetComponent);
    coordinator->handleMavlinkMessage(m);
  }

  // Name and index are alternatives: the tests pass a name with index -1, or an empty name with
  // the index to look up.
  void requestRead(uint8_t targetComponent, const char* id, int16_t index,
                   uint8_t targetSystem = 1) {
    mavlink_message_t m{};
    mavlink_msg_param_ext_request_read_pack(kGcsSystem, kGcsComponent, 0, &m, targetSystem,
                                            targetComponent, id, index);
    coordinator->handleMavlinkMessage(m);
  }

  void set(uint8_t targetComponent, const char* id, uint8_t type, const std::string& value,
           uint8_t targetSystem = 1) {
    mavlink_param_ext_set_t s{};
    s.target_system = targetSystem;
    s.target_component = targetComponent;
    std::memcpy(s.param_id, id, std::min(std::strlen(id), sizeof s.param_id));
    // The value travels as bytes of the given type, which need not be the parameter's own; the
    // "wrong type" row of the set table relies on that.
    const auto encoded = ParamExtUnion::fromString(type, value);
    if (encoded) {
      std::memcpy(s.param_value, encoded->bytes.data(), sizeof s.param_value);
    } else {  // a raw byte for values the type cannot hold (7 is fine, this is for the table)
      // This branch needs text that begins with a number, because std::stoi throws otherwise.
      s.param_value[0] = static_cast<char>(std::stoi(value));
    }
    s.param_type = type;
    mavlink_message_t m{};
    mavlink_msg_param_ext_set_encode(kGcsSystem, kGcsComponent, 0, &m, &s);
    coordinator->handleMavlinkMessage(m);
  }

  // One call stands for one report from a device. Besides updating values, a report lets the
  // service purge expired requests, so a test also sends a key that changes no parameter.
  void device(uint16_t deviceId, uint16_t messageId, const std::string& key,
              rcl_interfaces::msg::ParameterValue value) {
    DeviceMessageArray array;
    DeviceMessage m;
    m.device_id = deviceId;
    m.message_id = messageId;
    m.key = key;
    m.value = std::move(value);
    array.messages.push_back(m);
    coordinator->handleDeviceMessages(array);
  }

  // Whole lines are compared, not parts: "unknown param " with nothing after the blank is counted
  // apart from lines that name an id.
  size_t countLogs(const std::string& line) const {
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), line));
  }

  ManualClock clock;
  bool deviceOutputEnabled;
  std::unique_ptr<MavlinkCoordinator> coordinator;
  std::vector<std::string> events;
  std::vector<mavlink_message_t> frames;
  std::vector<std::string> logs;
};

using Events = std::vector<std::string>;

TEST(ParameterService, ListQueueReleaseAndExpiry) {
  ParamHarness h;
  // Both cameras have seven parameters. Nine of the fourteen have a value to send; icr_toggle,
  // wdn_toggle and power_switch of 100 and ir_polarity and power_switch of 101 wait for a device
  // report, but keep their places in the index.
  h.requestList(0);
  EXPECT_EQ(h.events, (Events{"VALUE 100 follow_me=0 3/7", "VALUE 100 detect_ai=0 4/7",
                              "VALUE 100 stab_toggle=0 5/7", "VALUE 100 roll_stab=0 6/7",
                              "VALUE 101 ir_nuc_mode=0 1/7", "VALUE 101 follow_me=0 3/7",
                              "VALUE 101 detect_ai=0 4/7", "VALUE 101 stab_toggle=0 5/7",
                              "VALUE 101 roll_stab=0 6/7"}));
  EXPECT_EQ(h.countLogs("Param icr_toggle not ready, queued request"), 1u);
  // One sequence counter per component, shared with the coordinator's other frames.
  for (size_t i = 1; i < 4; ++i) {
    // The sum is cut to eight bits like the header field, so 255 is followed by 0. The loop stops
    // at four frames because the first four values come from component 100 and share its counter.
    EXPECT_EQ(static_cast<uint8_t>(h.frames[i].seq), static_cast<uint8_t>(h.frames[i - 1].seq + 1));
  }

  // A second list and a read by index within 2 s queue nothing more.
  h.clock.advance(500ms);
  h.requestList(100);
  // Index 0 of component 100 is icr_toggle, so it has now been asked for three times and still
  // holds one queue entry.
  h.requestRead(100, "", 0);
  ParameterManager& pm = *h.coordinator->parameterManager();
  EXPECT_EQ(pm.pendingCount(*pm.findParam(100, "icr_toggle")), 1u);
  EXPECT_EQ(pm.pendingCount(*pm.findParam(101, "power_switch")), 1u);

  // "camStatus" releases the two day camera switches with their queued index and count.
  h.clock.advance(500ms);
  h.clear();
  // Bit 0 of the status is icr_toggle and bit 1 is wdn_toggle, so 3 turns both to 1.
  h.device(0xA1, 0x81, "camStatus", intValue(3));
  EXPECT_EQ(h.events, (Events{"VALUE 100 icr_toggle=1 0/7", "VALUE 100 wdn_toggle=1 1/7"}));
  EXPECT_EQ(h.countLogs("onDeviceMessages: dispatching pending request for icr_toggle = 1"), 1u);

  // The others expire at the first purge 2 s or more after their request, unanswered.
  h.clock.advance(999ms);
  h.clear();
  h.device(0x90, 0x80, "gimbalState", intValue(0));
  EXPECT_EQ(h.countLogs("Expiring pending PARAM_EXT request for power_switch"), 0u);
  h.clock.advance(1ms);
  h.device(0x90, 0x80, "gimbalState", intValue(0));
  EXPECT_EQ(h.countLogs("Expiring pending PARAM_EXT request for power_switch"), 2u);
  EXPECT_EQ(h.countLogs("Expiring pending PARAM_EXT request for ir_polarity"), 1u);
  EXPECT_TRUE(h.events.empty());
  // Bit 14 is the power of the day camera and bit 15 that of the infrared one, so 1 << 14 gives 1
  // and 0. The 0 is sent too, because going from no value to 0 counts as a change.
  h.device(0x90, 0x80, "generalStatus", intValue(1 << 14));
  // The status then changes both switches nobody waits for any more: pushed unasked.
  EXPECT_EQ(h.events, (Events{"VALUE 100 power_switch=1 2/7", "VALUE 101 power_switch=0 2/7"}));
  h.clear();
  h.device(0x90, 0x80, "generalStatus", intValue(1 << 14));
  EXPECT_TRUE(h.events.empty()) << "the same value again sends nothing";
  // A value given as text converts like any other.
  h.device(0xA1, 0x81, "camStatus", textValue("0x1"));
  EXPECT_EQ(h.events, (Events{"VALUE 100 wdn_toggle=0 1/7"}));
}

TEST(ParameterService, ReadsAndAddressing) {
  ParamHarness h;
  // 3 << 14 sets bits 14 and 15, so both power switches have a value and the read by name below
  // need not wait.
  h.device(0x90, 0x80, "generalStatus", intValue(3 << 14));
  h.clear();
  h.requestRead(0, "power_switch", -1);
  EXPECT_EQ(h.events, (Events{"VALUE 100 power_switch=1 2/7", "VALUE 101 power_switch=1 2/7"}));
  h.clear();
  // Index 1 is a different parameter on the two cameras: wdn_toggle on 100, which has no value yet
  // and is queued, and ir_nuc_mode on 101, which answers at once.
  h.requestRead(0, "", 1);
  EXPECT_EQ(h.events, (Events{"VALUE 101 ir_nuc_mode=0 1/7"}));
  EXPECT_EQ(h.countLogs("Param wdn_toggle not ready, queued request"), 1u);
  h.clear();
  // Five requests that must stay unanswered: index 7 is one past the last, ir_polarity belongs to
  // 101, component 9 has no parameters, and the last two address system 9.
  h.requestRead(101, "", 7);
  h.requestRead(100, "ir_polarity", -1);
  h.requestRead(9, "follow_me", -1);
  h.requestRead(0, "follow_me", -1, 9);
  h.requestList(0, 9);
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.countLogs("handleRequestRead: unknown param "), 1u);
  EXPECT_EQ(h.countLogs("handleRequestRead: unknown param ir_polarity"), 1u);
  EXPECT_EQ(h.countLogs("handleRequestRead: unknown param follow_me"), 1u);
  EXPECT_EQ(h.countLogs("handleRequestRead: invalid target system 9"), 1u);

  // An id longer than 15 characters travels as its first 15.
  ParameterManager& pm = *h.coordinator->parameterManager();
  ParameterDescriptor extra;
  extra.name = "a_parameter_name_too_long";
  extra.componentId = 154;
  extra.paramType = PARAM_EXT_UINT8;
  pm.registerParameter(extra);
  // The registry is rebuilt after registering and before the list, so that the list sees the new
  // parameter. It is the sole one of component 154, hence index 0 of 1.
  pm.rebuildScopedRegistry();
  h.requestList(154);
  EXPECT_EQ(h.events, (Events{"VALUE 154 a_parameter_nam=0 0/1"}));
}

// An accepted set publishes the device array first and the acknowledgement second, and expected
// checks that order. Result 0 means accepted, 1 an unsupported value and 2 a failure, as in
// MAVLink's PARAM_ACK. The camera mask is 1 shifted by the camera id: 1 for the day camera, 2 for
// the infrared one.
TEST(ParameterService, SetTable) {
  const struct {
    const char* what;
    uint8_t component;
    const char* id;
    uint8_t type;
    const char* value;
    uint32_t generalStatus;  // cached before the set; 0: none
    // An empty list means no acknowledgement either: a set to component 0 is not spread to both
    // cameras as a list or a read is.
    Events expected;
  } rows[] = {
      {"follow_me of the infrared camera",
       101,
       "follow_me",
       PARAM_EXT_UINT8,
       "1",
       0,
       {"DEV 128/1 camId=1 trackingState=1 trackerId=#-1", "ACK 101 follow_me type=1 result=0"}},
      {"detection off on the day camera",
       100,
       "detect_ai",
       PARAM_EXT_UINT8,
       "0",
       0,
       {"DEV 128/4 targetCamMask=1 .camera0=T .camera1=F .camera2=F .camera3=F .camera4=F "
        ".camera5=F .camera6=F .camera7=F detectionEnabled=#0 algorithmName='RAZorureDaro'",
        "ACK 100 detect_ai type=1 result=0"}},
      {"detection on the infrared camera",
       101,
       "detect_ai",
       PARAM_EXT_UINT8,
       "1",
       0,
       {"DEV 128/4 targetCamMask=2 .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F "
        ".camera5=F .camera6=F .camera7=F detectionEnabled=#1 algorithmName='RAZorureDaro'",
        "ACK 101 detect_ai type=1 result=0"}},
      // No deployed rule carries a camera setting or the payload power to the turret: these sets
      // are refused and send nothing, whatever the value.
      {"ICR", 100, "icr_toggle", PARAM_EXT_UINT8, "1", 0, {"ACK 100 icr_toggle type=1 result=2"}},
      {"WDR", 100, "wdn_toggle", PARAM_EXT_UINT8, "0", 0, {"ACK 100 wdn_toggle type=1 result=2"}},
      {"day power with a status",
       100,
       "power_switch",
       PARAM_EXT_UINT8,
       "1",
       1u << 15,
       {"ACK 100 power_switch type=1 result=2"}},
      {"infrared power",
       101,
       "power_switch",
       PARAM_EXT_UINT8,
       "0",
       0,
       {"ACK 101 power_switch type=1 result=2"}},
      {"polarity",
       101,
       "ir_polarity",
       PARAM_EXT_UINT8,
       "7",
       0,
       {"ACK 101 ir_polarity type=1 result=2"}},
      {"NUC mode",
       101,
       "ir_nuc_mode",
       PARAM_EXT_UINT8,
       "1",
       0,
       {"ACK 101 ir_nuc_mode type=1 result=2"}},
      {"wrong type",
       100,
       "icr_toggle",
       PARAM_EXT_UINT16,
       "1",
       0,
       {"ACK 100 icr_toggle type=3 result=2"}},
      {"a switch is 0 or 1",
       100,
       "detect_ai",
       PARAM_EXT_UINT8,
       "7",
       0,
       {"ACK 100 detect_ai type=1 result=1"}},
      {"component 0 finds nothing", 0, "icr_toggle", PARAM_EXT_UINT8, "1", 0, {}},
      {"another system", 100, "icr_toggle", PARAM_EXT_UINT8, "1", 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new harness per row keeps the cached values of one row out of the next.
    ParamHarness h;
    if (row.generalStatus != 0) {
      h.device(0x90, 0x80, "generalStatus", intValue(row.generalStatus));
    }
    // The status itself pushes power_switch values, so the records are cleared between it and the
    // set.
    h.clear();
    // The row's label selects target system 2, so renaming "another system" would turn that row
    // into an ordinary set.
    h.set(row.component, row.id, row.type, row.value,
          std::string(row.what) == "another system" ? 2 : 1);
    EXPECT_EQ(h.events, row.expected);
  }
}

TEST(ParameterService, SetThenDeviceReports) {
  ParamHarness h;
  ParameterManager& pm = *h.coordinator->parameterManager();
  // A refused set leaves the reported value alone; the same report again sends nothing, another
  // value does.
  h.device(0xA1, 0x81, "camStatus", intValue(1));
  h.set(100, "icr_toggle", PARAM_EXT_UINT8, "0");
  EXPECT_EQ(pm.states()[*pm.findParam(100, "icr_toggle")].currentValue, "1");
  h.device(0xA2, 0x81, "palette", intValue(2));
  h.set(101, "ir_polarity", PARAM_EXT_UINT8, "1");
  EXPECT_EQ(pm.states()[*pm.findParam(101, "ir_polarity")].currentValue, "2");
  h.clear();
  h.device(0xA2, 0x81, "palette", intValue(2));
  EXPECT_TRUE(h.events.empty());
  // The cache holds 2, so the text report changes nothing and the one event comes from the double.
  h.device(0xA2, 0x81, "palette", textValue("2.7"));
  h.device(0xA2, 0x81, "palette", doubleValue(2.7));
  EXPECT_EQ(h.events, (Events{"VALUE 101 ir_polarity=3 0/7"}))
      << "text 2.7 reads 2, double 2.7 reads 3";
  // The nuc mode follows whatever the camera reports.
  h.clear();
  h.device(0xA2, 0, "nucMode", doubleValue(2));
  EXPECT_EQ(h.events, (Events{"VALUE 101 ir_nuc_mode=2 1/7"}));
  // A per-camera mask value refreshes only its own camera.
  h.clear();
  h.device(0x80, 0x80, "detectionCamMask.camera1", intValue(1));
  EXPECT_EQ(h.events, (Events{"VALUE 101 detect_ai=1 4/7"}));
}

// One gimbal follows one camera: each camera's follow_me reads the application's state for that
// camera, not a shared switch.
TEST(ParameterService, FollowMeReadsBackOnTheCameraItFollows) {
  ParamHarness h;
  h.set(100, "follow_me", PARAM_EXT_UINT8, "1");
  // A camera's follow_me is 1 when the mode is enabled and followMeCamId is its own id, 0 for
  // component 100 and 1 for 101. Both reports are therefore needed before the read.
  h.device(0x80, 0x80, "followMeCamId", intValue(0));
  h.device(0x80, 0x80, "activatedModes.followMeEnabled", boolValue(true));
  h.clear();
  h.requestRead(0, "follow_me", -1);
  EXPECT_EQ(h.events, (Events{"VALUE 100 follow_me=1 3/7", "VALUE 101 follow_me=0 3/7"}));
  // Switched over to the infrared camera: both change.
  h.clear();
  h.device(0x80, 0x80, "followMeCamId", intValue(1));
  EXPECT_EQ(h.events, (Events{"VALUE 100 follow_me=0 3/7", "VALUE 101 follow_me=1 3/7"}));
  h.clear();
  // Component 100 already reads 0, so switching the mode off changes 101 alone.
  h.device(0x80, 0x80, "activatedModes.followMeEnabled", boolValue(false));
  EXPECT_EQ(h.events, (Events{"VALUE 101 follow_me=0 3/7"}));
}

TEST(ParameterService, DroppedDeviceRequestIsNotAccepted) {
  // The set table accepts the same detect_ai request on 101 with result 0; here publishDevice
  // returns false and the result becomes 2.
  ParamHarness h(false);
  ParameterManager& pm = *h.coordinator->parameterManager();
  const std::string before = pm.states()[*pm.findParam(101, "detect_ai")].currentValue;
  h.set(101, "detect_ai", PARAM_EXT_UINT8, "1");
  h.set(100, "follow_me", PARAM_EXT_UINT8, "1");
  EXPECT_EQ(h.events,
            (Events{"ACK 101 detect_ai type=1 result=2", "ACK 100 follow_me type=1 result=2"}));
  // A failed publish leaves the cached value alone, so a later read does not claim that detection
  // is on.
  EXPECT_EQ(pm.states()[*pm.findParam(101, "detect_ai")].currentValue, before);
}

}  // namespace
