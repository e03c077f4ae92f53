// Sensor identity texts, the field-of-view name, the control-mode rules and the ground-control
// observer with its manual-velocity hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "rcl_interfaces/msg/parameter_type.hpp"
#include "stanag_interface/state.hpp"

using stanag_interface::domain::PlatformInputs;
using namespace stanag_interface::state;
using std::chrono::nanoseconds;

namespace {

using Type = rcl_interfaces::msg::ParameterType;

// The value is left default-constructed, so commands built with this helper alone, such as 144/6,
// have to be recognised by device and message id without looking at any value.
device_linker::msg::DeviceMessage message(std::uint32_t device, std::uint32_t id,
                                          const std::string& key) {
  device_linker::msg::DeviceMessage m;
  m.device_id = device;
  m.message_id = id;
  m.key = key;
  return m;
}

// The type tag and the matching field are set together. The value message has a separate field for
// each type, so a reader must look at the tag to know which one counts.
device_linker::msg::DeviceMessage integer(std::uint32_t device, std::uint32_t id,
                                          const std::string& key, std::int64_t v) {
  auto m = message(device, id, key);
  m.value.type = Type::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}

// Lets a test hand a fraction or NaN to a setting that is kept as a whole number.
device_linker::msg::DeviceMessage real(std::uint32_t device, std::uint32_t id,
                                       const std::string& key, double v) {
  auto m = message(device, id, key);
  m.value.type = Type::PARAMETER_DOUBLE;
  m.value.double_value = v;
  return m;
}

// Carries digits as text, such as "2", to show that a string is not parsed into a number.
device_linker::msg::DeviceMessage text(std::uint32_t device, std::uint32_t id,
                                       const std::string& key, const std::string& v) {
  auto m = message(device, id, key);
  m.value.type = Type::PARAMETER_STRING;
  m.value.string_value = v;
  return m;
}

// Keeps the order of the list, so a test decides which message the observer sees first.
device_linker::msg::DeviceMessageArray array(
    std::initializer_list<device_linker::msg::DeviceMessage> messages) {
  device_linker::msg::DeviceMessageArray a;
  a.messages.assign(messages.begin(), messages.end());
  return a;
}

// A fixed instant passed as `now`, so the hold tests can step by single nanoseconds without
// depending on the real clock.
const SteadyTime kT0{std::chrono::seconds(1000)};

}  // namespace

// Each band includes its lower limit and excludes its upper one: 2.99 gives 7 while 3 gives 6. NaN
// and infinity get the same code as the band from 25 to 45, and a negative angle falls into the
// lowest band instead of being rejected.
TEST(SensorIdentity, FieldOfViewNameByHorizontalFieldOfView) {
  const struct {
    double hfov;
    int code;
  } cases[] = {{std::numeric_limits<double>::quiet_NaN(), 2},
               {std::numeric_limits<double>::infinity(), 2},
               {-1, 7},
               {2.99, 7},
               {3, 6},
               {5.99, 6},
               {6, 0},
               {11.99, 0},
               {12, 1},
               {24.99, 1},
               {25, 2},
               {30, 2},
               {44.99, 2},
               {45, 3},
               {69.99, 3},
               {70, 4},
               {200, 4}};
  for (const auto& c : cases) {
    // The angle is an argument of its own, so empty inputs are enough here; it is streamed to
    // identify the failing row.
    EXPECT_EQ(resolveSensorIdentity(PlatformInputs{}, c.hfov).sensor_fov_name, c.code) << c.hfov;
  }
}

// The source text is an optional label and " / ", then VIS or IR, then the camera model after a
// space. The designation joins product, part number and "SN:" serial with " / ". A missing part
// takes its separator with it, so no text starts or ends with a slash.
TEST(SensorIdentity, TextsFromCameraAndProduct) {
  const struct {
    const char* what;
    PlatformInputs in;
    const char* source;
    const char* system;
    const char* designation;
  } cases[] = {
      {"nothing known", {}, "VIS", "Quillomar VMTI", "Quillomar"},
      {"namespace label",
       [] {
         PlatformInputs i;
         i.source_ns = "/camera0";
         return i;
       }(),
       "camera0 / VIS", "Quillomar VMTI", "Quillomar"},
      {"slashes trimmed, infrared",
       [] {
         PlatformInputs i;
         // Repeated slashes go at both ends, and camera type 1 turns VIS into IR.
         i.source_ns = "//camera1//";
         i.camera_type = 1;
         return i;
       }(),
       "camera1 / IR", "Quillomar VMTI", "Quillomar"},
      {"lone slash gives no label, model text kept",
       [] {
         PlatformInputs i;
         // Trimming leaves nothing, so the label and its separator both disappear.
         i.source_ns = "/";
         i.camera_model_name = "Z30";
         return i;
       }(),
       "VIS Z30", "Quillomar VMTI", "Quillomar"},
      {"camera name wins over namespace",
       [] {
         PlatformInputs i;
         i.source_ns = "/camera0";
         // The camera name replaces the namespace label; the two are not joined.
         i.camera_name = "Nose";
         return i;
       }(),
       "Nose / VIS", "Quillomar VMTI", "Quillomar"},
      {"model, part and serial",
       [] {
         PlatformInputs i;
         i.gimbal_model_code = 1;
         i.part_number = "P7";
         i.serial_number = "1234";
         return i;
       }(),
       "VIS", "Sorvel 14 VMTI", "Sorvel 14 / P7 / SN:1234"},
      {"serial without part",
       [] {
         PlatformInputs i;
         // Code 0 is a model of its own and must stay distinct from an unset code, which gives the
         // plain product name in the first row.
         i.gimbal_model_code = 0;
         i.serial_number = "42";
         return i;
       }(),
       "VIS", "Sorvel 10 VMTI", "Sorvel 10 / SN:42"},
      {"unknown model",
       [] {
         PlatformInputs i;
         // A code without a known model falls back to the product name, but the part number is
         // still appended.
         i.gimbal_model_code = 7;
         i.part_number = "P9";
         return i;
       }(),
       "VIS", "Quillomar VMTI", "Quillomar / P9"},
  };
  for (const auto& c : cases) {
    const SensorIdentity id = resolveSensorIdentity(c.in, 30.0);
    EXPECT_EQ(id.image_source_sensor, c.source) << c.what;
    // Packet and VMTI set must name the same source, so both are checked against one expected
    // text.
    EXPECT_EQ(id.vmti_source_sensor, c.source) << c.what;
    EXPECT_EQ(id.vmti_system_name, c.system) << c.what;
    EXPECT_EQ(id.platform_designation, c.designation) << c.what;
    EXPECT_EQ(id.camera_type, c.in.camera_type) << c.what;
  }
}

// Gimbal state -1 or 14 gives 0 even while tracking. Active tracking gives 6, as does follow-me
// with a tracker, which in turn beats manual velocity with its 3. The raw mode decides last: 0 and
// 1 give 5, 2 gives 1, 3 and 4 give 6, and other modes give no code.
TEST(SensorControlMode, FirstMatchingRuleWins) {
  const auto with = [](auto&& set) {
    PlatformInputs i;
    set(i);
    return i;
  };
  const struct {
    const char* what;
    PlatformInputs in;
    std::optional<int> code;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"state -1 beats tracking", with([](PlatformInputs& i) {
         // Tracking alone would give 6, so the expected 0 proves the order of the two rules.
         i.gimbal_state = -1;
         i.tracking_active = true;
       }),
       0},
      {"state 14 is off", with([](PlatformInputs& i) { i.gimbal_state = 14; }), 0},
      {"state 5 says nothing", with([](PlatformInputs& i) {
         // A state without a rule does not end the search; raw mode 2 then supplies the 1.
         i.gimbal_state = 5;
         i.gimbal_mode_raw = 2;
       }),
       1},
      {"tracking active", with([](PlatformInputs& i) { i.tracking_active = true; }), 6},
      {"tracking inactive falls through", with([](PlatformInputs& i) {
         i.tracking_active = false;
         i.gimbal_mode_raw = 0;
       }),
       5},
      {"follow-me with tracker", with([](PlatformInputs& i) {
         i.follow_me_enabled = true;
         i.has_tracker = true;
         // Manual velocity alone would give 3, so the 6 shows that follow-me with a tracker is
         // looked at earlier.
         i.manual_velocity_override = true;
       }),
       6},
      {"follow-me alone", with([](PlatformInputs& i) { i.follow_me_enabled = true; }),
       std::nullopt},
      {"manual velocity beats mode", with([](PlatformInputs& i) {
         i.manual_velocity_override = true;
         i.gimbal_mode_raw = 2;
       }),
       3},
      {"mode 1", with([](PlatformInputs& i) { i.gimbal_mode_raw = 1; }), 5},
      {"mode 3", with([](PlatformInputs& i) { i.gimbal_mode_raw = 3; }), 6},
      {"mode 4", with([](PlatformInputs& i) { i.gimbal_mode_raw = 4; }), 6},
      {"mode 5", with([](PlatformInputs& i) { i.gimbal_mode_raw = 5; }), std::nullopt},
      {"mode 9", with([](PlatformInputs& i) { i.gimbal_mode_raw = 9; }), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto code = deriveSensorControlMode(c.in);
    // Stops the test before an empty optional could be dereferenced below.
    ASSERT_EQ(code.has_value(), c.code.has_value()) << c.what;
    if (code) {
      EXPECT_EQ(*code, *c.code) << c.what;
    }
  }
}

// One state runs through all the mode rows, so their order matters: an ignored message shows as
// the previous row's mode, as when 300 leaves the 4 in place. "MODE 4 again" moves the mode away
// from 0 so that the 0/1 command has something to change.
TEST(GroundControlObserver, MessagesSetModeStateAndFlags) {
  GroundControlSensorControlState s;
  const struct {
    const char* what;
    device_linker::msg::DeviceMessage m;
    std::optional<int> mode;
  } modes[] = {
      {"MODE 4", integer(0, 0, "MODE", 4), 4},
      {"MODE 300 ignored", integer(0, 0, "MODE", 300), 4},
      {"MODE -1 ignored", integer(0, 0, "MODE", -1), 4},
      {"MODE as text ignored", text(0, 0, "MODE", "2"), 4},
      {"MODE 2.9 truncates", real(0, 0, "MODE", 2.9), 2},
      {"MODE NaN ignored", real(0, 0, "MODE", std::nan("")), 2},
      {"other key of 0/0 ignored", integer(0, 0, "SPEED", 5), 2},
      {"144/5 home", message(144, 5, "x"), 1},
      {"144/7", message(144, 7, ""), 3},
      {"144/0", message(144, 0, ""), 2},
      {"144/6 velocity", message(144, 6, ""), 0},
      {"MODE 4 again", integer(0, 0, "MODE", 4), 4},
      {"0/1 velocity", message(0, 1, "any"), 0},
      {"unknown device", message(12, 0, "MODE"), 0},
  };
  for (const auto& c : modes) {
    // With the last argument false, a velocity command still changes the mode but is not recorded
    // as manual control.
    observeGroundControlSensorControlMessages(array({c.m}), kT0, s, false);
    ASSERT_TRUE(s.gimbal_mode) << c.what;
    EXPECT_EQ(*s.gimbal_mode, *c.mode) << c.what;
  }
  // Not counting velocity commands: no command time even though the mode went to 0.
  EXPECT_FALSE(s.last_manual_velocity_command);

  observeGroundControlSensorControlMessages(
      array({integer(144, 128, "gimbalState", -1),
             integer(128, 128, "activatedModes.hasTracker", 1),
             real(128, 128, "activatedModes.followMeEnabled", 0.5)}),
      kT0, s, true);
  EXPECT_EQ(s.gimbal_state, -1);
  EXPECT_TRUE(s.has_tracker);
  EXPECT_FALSE(s.follow_me_enabled);  // 0.5 truncates to 0

  // The integer field stays 0 while the tag says bool and the bool field is true, so a true result
  // proves that the tag selects the field.
  auto flag = integer(128, 128, "activatedModes.followMeEnabled", 0);
  flag.value.type = Type::PARAMETER_BOOL;
  flag.value.bool_value = true;
  // Rejected messages share the array with a valid one: each is skipped on its own, and the value
  // observed earlier survives.
  observeGroundControlSensorControlMessages(
      array({flag, integer(144, 128, "gimbalState", 200),
             text(128, 128, "activatedModes.hasTracker", "0")}),
      kT0, s, true);
  EXPECT_TRUE(s.follow_me_enabled);
  EXPECT_EQ(s.gimbal_state, -1);    // 200 does not fit
  EXPECT_TRUE(s.has_tracker);       // text ignored
  EXPECT_FALSE(s.tracking_active);  // never the observer's
}

// The window includes its end. A command at 1000 s with a 5 s hold is active at exactly 1005 s and
// over one nanosecond later.
TEST(GroundControlObserver, ManualVelocityHoldsForExactlyTheHoldTime) {
  GroundControlSensorControlState s;
  const nanoseconds hold = manualControlHold(5.0);
  ASSERT_EQ(hold, std::chrono::seconds(5));

  // Two commands in one array stamp the time once, with `now`.
  observeGroundControlSensorControlMessages(array({message(144, 6, ""), message(144, 6, "")}), kT0,
                                            s, true);
  ASSERT_EQ(s.last_manual_velocity_command, kT0);
  EXPECT_TRUE(isManualVelocityOverrideActive(s, kT0 + hold, hold));
  EXPECT_FALSE(isManualVelocityOverrideActive(s, kT0 + hold + nanoseconds(1), hold));
  // Zero elapsed time would fit into a zero hold, so a hold of zero needs its own rule to switch
  // the override off.
  EXPECT_FALSE(isManualVelocityOverrideActive(s, kT0, nanoseconds(0)));
  EXPECT_FALSE(isManualVelocityOverrideActive(GroundControlSensorControlState{}, kT0, hold));

  // The control mode follows through the apply step.
  PlatformInputs in;
  in.gimbal_mode_raw = 3;  // from metadata
  applyGroundControlSensorControlState(s, kT0 + hold, hold, in);
  EXPECT_TRUE(in.manual_velocity_override);
  EXPECT_EQ(in.gimbal_mode_raw, 0);  // the observed mode overrides the metadata
  EXPECT_EQ(deriveSensorControlMode(in), 3);
  // The same inputs are used again, so the apply step has to clear the flag as well as set it.
  // With the override gone, the observed raw mode 0 gives 5.
  applyGroundControlSensorControlState(s, kT0 + hold + nanoseconds(1), hold, in);
  EXPECT_FALSE(in.manual_velocity_override);
  EXPECT_EQ(deriveSensorControlMode(in), 5);
}

// The fields are treated differently. An unobserved raw mode leaves the input alone, whereas
// gimbal state and tracking are overwritten even when that erases a value.
TEST(GroundControlObserver, ApplyCopiesTheStateIncludingAbsentValues) {
  PlatformInputs in;
  in.gimbal_mode_raw = 3;
  in.gimbal_state = 2;
  in.tracking_active = true;
  GroundControlSensorControlState s;  // nothing observed
  s.follow_me_enabled = true;
  applyGroundControlSensorControlState(s, kT0, manualControlHold(5.0), in);
  EXPECT_EQ(in.gimbal_mode_raw, 3);  // no observed mode: the metadata value stays
  EXPECT_FALSE(in.gimbal_state);
  EXPECT_FALSE(in.tracking_active);
  EXPECT_TRUE(in.follow_me_enabled);
  EXPECT_FALSE(in.has_tracker);
}

TEST(GroundControlObserver, HoldFromSeconds) {
  EXPECT_EQ(manualControlHold(0.0), nanoseconds(0));
  EXPECT_EQ(manualControlHold(-1.0), nanoseconds(0));
  EXPECT_EQ(manualControlHold(std::nan("")), nanoseconds(0));
  EXPECT_EQ(manualControlHold(1.5e-9), nanoseconds(1));
  EXPECT_EQ(manualControlHold(2.5), nanoseconds(2500000000));
  // Nanoseconds in 64 bits reach about 9.2e9 seconds. Converting a larger double to an integer is
  // undefined in C++, so the result has to be limited before the cast.
  EXPECT_EQ(manualControlHold(1e300), nanoseconds::max());
  EXPECT_EQ(manualControlHold(std::numeric_limits<double>::infinity()), nanoseconds::max());
}
