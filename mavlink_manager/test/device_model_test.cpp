// The device model: cache conversions, the request builder, device value intake, the gimbal
// manager, the camera components, the joystick controller and the small helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "coordinator_harness.hpp"
#include "mavlink_manager/device_message_builder.hpp"
#include "mavlink_manager/numeric.hpp"
#include "node_utility/ParameterValueSwAny.hpp"

namespace mavlink_manager_test::device_model {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numeric, ConversionsSaturate) {
  struct Case {
    double in;
    uint32_t u32;
    int32_t i32;
    uint8_t u8;
  };
  const Case cases[] = {
      {kNan, 0, 0, 0},
      {kInf, 4294967295u, 2147483647, 255},
      {-kInf, 0, -2147483647 - 1, 0},
      {1e30, 4294967295u, 2147483647, 255},
      {-1e30, 0, -2147483647 - 1, 0},
      {2147483648.0, 2147483648u, 2147483647, 255},
      {4294967296.0, 4294967295u, 2147483647, 255},
      {263.7, 263, 263, 255},
      {-5.0, 0, -5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturatingCast<uint32_t>(c.in), c.u32) << c.in;
    EXPECT_EQ(saturatingCast<int32_t>(c.in), c.i32) << c.in;
    EXPECT_EQ(saturatingCast<uint8_t>(c.in), c.u8) << c.in;
  }
}

TEST(Numeric, RoundingTakesHalvesAwayFromZero) {
  EXPECT_EQ(saturatingRound<int32_t>(2.5), 3);
  EXPECT_EQ(saturatingRound<int32_t>(-2.5), -3);
}

TEST(Numeric, AnglesWrapIntoPlusMinus180) {
  const std::pair<double, double> wraps[] = {{190, -170}, {-190, 170},  {540, 180}, {-180, -180},
                                             {180, 180},  {-540, -180}, {720, 0}};
  for (const auto& [in, out] : wraps) {
    EXPECT_DOUBLE_EQ(wrapDegrees180(in), out) << in;
  }
  // Huge angles wrap at once (a subtract-360 loop would never end).
  EXPECT_LE(std::fabs(wrapDegrees180(1e30)), 180.0);
  EXPECT_TRUE(std::isnan(wrapDegrees180(kNan)));
}

TEST(DeviceCache, ConversionTable) {
  using rcl_interfaces::msg::ParameterValue;
  const auto u8 = [](const ParameterValue& v) { return detail::convertParameterValue<uint8_t>(v); };
  EXPECT_EQ(u8(intValue(300)), 44);
  EXPECT_EQ(detail::convertParameterValue<uint16_t>(intValue(-1)), 65535);
  EXPECT_EQ(detail::convertParameterValue<int16_t>(intValue(70000)), 4464);
  const std::pair<double, uint8_t> doubles[] = {{2.5, 3},  {-0.4, 0}, {255.4, 255}, {255.6, 0},
                                                {kNan, 0}, {kInf, 0}, {1e30, 0}};
  for (const auto& [in, out] : doubles) {
    EXPECT_EQ(u8(doubleValue(in)), out) << in;
  }
  EXPECT_EQ(detail::convertParameterValue<uint32_t>(doubleValue(4294967295.6)), 0u);
  EXPECT_EQ(detail::convertParameterValue<uint64_t>(doubleValue(1e300)), 0u);
  const std::pair<const char*, uint8_t> texts[] = {{" 0x1F ", 31}, {"017", 15}, {"2.9", 2},
                                                   {"255.4", 255}, {"256", 0},  {"-3", 0},
                                                   {"abc", 0},     {"", 0},     {"1e400", 0}};
  for (const auto& [in, out] : texts) {
    EXPECT_EQ(u8(textValue(in)), out) << in;
  }
  EXPECT_EQ(detail::convertParameterValue<int8_t>(textValue("-3")), -3);
  EXPECT_FLOAT_EQ(detail::convertParameterValue<float>(textValue("12.5abc")), 12.5F);
  EXPECT_TRUE(std::isnan(detail::convertParameterValue<double>(textValue("abc"))));
  EXPECT_EQ(detail::convertParameterValue<std::string>(boolValue(true)), "true");
  EXPECT_EQ(detail::convertParameterValue<std::string>(doubleValue(1.5)), "1.500000");
  EXPECT_EQ(detail::convertParameterValue<std::string>(intValue(-7)), "-7");
  EXPECT_EQ(detail::convertParameterValue<std::string>(ParameterValue()), "");
}

// A cache whose clock the test moves, with the keys it refused.
class DeviceCacheBound : public ::testing::Test {
 protected:
  DeviceCacheBound() {
    gimbalState.device_id = 144;
    gimbalState.message_id = 128;
    gimbalState.key = "gimbalState";
    gimbalState.value = intValue(5);
  }
  ManualClock clock;
  std::vector<std::string> refused;
  DeviceMessageCacheView cache{[this]() { return clock.now; },
                               [this](const std::string& s) { refused.push_back(s); }};
  DeviceMessage gimbalState;
};

// A value is fresh up to its maximum age; an age of zero takes it whatever its age.
TEST_F(DeviceCacheBound, AValueIsFreshUpToItsMaximumAge) {
  ASSERT_TRUE(cache.update({144, 128, "gimbalState"}, gimbalState));
  clock.advance(2999ms);
  EXPECT_TRUE(getCachedValue<uint8_t>(cache, 144, 128, "gimbalState", 3000ms).has_value());
  clock.advance(2ms);
  EXPECT_FALSE(getCachedValue<uint8_t>(cache, 144, 128, "gimbalState", 3000ms).has_value());
  EXPECT_TRUE(getCachedValue<uint8_t>(cache, 144, 128, "gimbalState", 0ms).has_value());
}

// Device, message and key (with its case) name a value.
TEST_F(DeviceCacheBound, AnotherDeviceOrKeySpellingFindsNothing) {
  ASSERT_TRUE(cache.update({144, 128, "gimbalState"}, gimbalState));
  EXPECT_FALSE(getCachedValue<uint8_t>(cache, 145, 128, "gimbalState", 0ms).has_value());
  EXPECT_FALSE(getCachedValue<uint8_t>(cache, 144, 128, "GimbalState", 0ms).has_value());
}

// A peer inventing keys cannot grow the cache without end.
TEST_F(DeviceCacheBound, NewKeysBeyondTheBoundAreRefusedAndKnownOnesStillUpdate) {
  ASSERT_TRUE(cache.update({144, 128, "gimbalState"}, gimbalState));
  for (size_t i = 1; i < DeviceMessageCacheView::kMaxKeys; ++i) {
    ASSERT_TRUE(cache.update({1, 1, std::to_string(i)}, gimbalState));
  }
  EXPECT_FALSE(cache.update({1, 1, "one too many"}, gimbalState));
  EXPECT_TRUE(cache.update({144, 128, "gimbalState"}, gimbalState)) << "known keys still update";
  EXPECT_EQ(cache.size(), DeviceMessageCacheView::kMaxKeys);
  EXPECT_EQ(refused.size(), 1u);
}

TEST(DeviceBuilder, BitMasks) {
  node_utility::registerParameterValueSwAny();
  struct Case {
    uint16_t device;
    uint16_t message;
    const char* key;
    SwAny value;
    std::vector<std::pair<std::string, int64_t>> derived;
  };
  const Case cases[] = {
      {144,
       2,
       "powerMask",
       SwAny::from(5.0F),
       {{"powerMask.dayCam", 1}, {"powerMask.nightCam", 0}}},
      {144,
       5,
       "poseFlags",
       SwAny::from(6.0F),
       {{"poseFlags.panFrame", 0}, {"poseFlags.tiltFrame", 3}}},
      {128,
       33,
       "targetCamMask",
       SwAny::from(2.5F),
       {{"targetCamMask.camera0", 1},
        {"targetCamMask.camera1", 1},
        {"targetCamMask.camera2", 0},
        {"targetCamMask.camera3", 0},
        {"targetCamMask.camera4", 0},
        {"targetCamMask.camera5", 0},
        {"targetCamMask.camera6", 0},
        {"targetCamMask.camera7", 0}}},
      {145,
       8,
       "navSimulationFlag",
       SwAny::from(static_cast<float>(kNan)),
       {{"navSimulationFlag.simulation", 0}}},
      {145,
       7,
       "biasFilterControl",
       SwAny::from(-3.0F),
       {{"biasFilterControl.enable", 0}, {"biasFilterControl.force", 0}}},
      {144, 3, "powerMask", SwAny::from(5.0F), {}},
  };
  for (const Case& c : cases) {
    std::vector<DeviceMessageArray> out;
    ASSERT_TRUE(device_msg::publish(
        [&out](const DeviceMessageArray& a) {
          out.push_back(a);
          return true;
        },
        c.device, c.message, {{c.key, c.value}}));
    ASSERT_EQ(out.size(), 1u);
    const auto& msgs = out[0].messages;
    ASSERT_EQ(msgs.size(), 1 + c.derived.size()) << c.key;
    EXPECT_EQ(msgs[0].key, c.key);
    EXPECT_EQ(msgs[0].value.type, rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE);
    for (size_t i = 0; i < c.derived.size(); ++i) {
      EXPECT_EQ(msgs[i + 1].key, c.derived[i].first);
      EXPECT_EQ(msgs[i + 1].value.integer_value, c.derived[i].second) << msgs[i + 1].key;
    }
  }
  const DeviceMessage m = device_msg::make(1, 2, "k", device_msg::detail::makeIntAny(-12));
  EXPECT_EQ(m.value.integer_value, -12);
  EXPECT_EQ(m.value.double_value, -12.0);
  EXPECT_EQ(m.value.string_value, "-12");
  EXPECT_FALSE(device_msg::publish({}, 1, 2, {{"k", SwAny::from(1.0F)}}));
}

TEST(DeviceIntake, GeneralStatusWords) {
  struct Case {
    rcl_interfaces::msg::ParameterValue value;
    uint32_t word;
  };
  const Case cases[] = {
      {textValue("0x8001"), 0x8001}, {textValue("-1"), 0}, {doubleValue(70000.4), 70000 & 0xFFFF},
      {intValue(0x1FFFF), 0xFFFF},   {boolValue(true), 1}, {doubleValue(kNan), 0},
  };
  const char* names[16] = {"panMotorIssue",
                           "tiltMotorIssue",
                           "linkDegraded",
                           "linkOk",
                           "indexPan",
                           "indexTilt",
                           "flipActive",
                           "enslavedZoom",
                           "enslavedZoomMaster",
                           "tempWarning",
                           "tempFault",
                           "safetyDayActivated",
                           "safetyNightActivated",
                           "tempCritical",
                           "dayCamPowered",
                           "nightCamPowered"};
  for (const Case& c : cases) {
    Harness h;
    h.deviceValue(144, 128, "generalStatus", c.value);
    for (int bit = 0; bit < 16; ++bit) {
      const auto v = getCachedValue<uint8_t>(h.coordinator->cache(), 144, 128,
                                             std::string("generalStatus.") + names[bit], 0ms);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, (c.word >> bit) & 1u) << names[bit];
    }
  }
}

TEST(DeviceIntake, DetectionsBecomeTrackingValues) {
  Harness h;
  h.coordinator->handleDetection(1, "CSRTTrackingAlgo", 0.9, 0.2, 0.3, 0.1);
  const auto read = [&h](uint16_t dev, const char* key) {
    return getCachedValue<double>(h.coordinator->cache(), dev, dev, key, 0ms).value_or(-1);
  };
  EXPECT_EQ(getCachedValue<std::string>(h.coordinator->cache(), 1001, 1001, "AGT_STATE", 0ms),
            "TRACKING");
  EXPECT_DOUBLE_EQ(read(1001, "AGT_REC_TOP_X"), 0.9);
  EXPECT_DOUBLE_EQ(read(1001, "AGT_REC_BOTTOM_X"), 1.0);
  EXPECT_DOUBLE_EQ(read(1001, "AGT_POINT_X"), 0.95);
  EXPECT_DOUBLE_EQ(read(1001, "AGT_POINT_RADIUS"), 0.15);
  h.coordinator->handleDetection(0, "x", 0.1, 0.1, 0, 0.5);
  EXPECT_EQ(getCachedValue<std::string>(h.coordinator->cache(), 1000, 1000, "AGT_STATE", 0ms),
            "IDLE");
  EXPECT_TRUE(std::isnan(read(1000, "AGT_REC_TOP_X")));
  EXPECT_DOUBLE_EQ(read(1000, "AGT_CAMERA_ID"), 0);
  EXPECT_TRUE(h.devices.empty()) << "tracking values stay inside the manager";
}

TEST(GimbalDeviceGetters, PoseThresholdWithHugeTargets) {
  Harness h;
  GimbalDevice& d = *h.coordinator->gimbalDevice();
  EXPECT_TRUE(d.poseThresholdExceeded(10, 0, 1000ms, 1.0F)) << "no pose cached";
  h.deviceValue(144, 135, "panPose", doubleValue(9.5));
  h.deviceValue(144, 135, "tiltPose", doubleValue(0.2));
  EXPECT_FALSE(d.poseThresholdExceeded(10, 0, 1000ms, 1.0F));
  EXPECT_TRUE(d.poseThresholdExceeded(1e30F, 0, 1000ms, 1.0F));  // returns at once
  h.deviceValue(144, 135, "panPose", doubleValue(-179.5));
  EXPECT_FALSE(d.poseThresholdExceeded(179.8F, 0.2F, 1000ms, 1.0F));
  h.deviceValue(144, 135, "panPose", doubleValue(190));
  EXPECT_FLOAT_EQ(*d.getCachedPan(0ms, true), -170);
}

// The values of a configure command's system and component fields besides an id.
constexpr float kUnchanged = -1;    // leave that controller as it is
constexpr float kSender = -2;       // the sender takes that control
constexpr float kRelease = -3;      // the sender gives that control back
constexpr float kSameDevice = NAN;  // the gimbal device field: keep the device

// The ground station in these cases.
constexpr uint8_t kStationSystem = 1;
constexpr uint8_t kStationComponent = 191;

// The station takes both controls (primary and secondary).
void takeBothControls(GimbalManager& m) {
  m.applyConfigure(kSender, kSender, kSender, kSender, kSameDevice, kStationSystem,
                   kStationComponent);
}

TEST(GimbalManagerRules, ConfigureGivesTheSenderTheControlItAsksFor) {
  GimbalManager m({}, {}, {});
  EXPECT_FALSE(m.hasAuthority(kStationSystem, kStationComponent));
  takeBothControls(m);
  EXPECT_TRUE(m.hasAuthority(kStationSystem, kStationComponent));
  EXPECT_EQ(m.snapshot().secondarySystemId, kStationSystem);
}

// Only the pair in control releases it: another system, or another station of the same
// system, changes nothing and is told so.
TEST(GimbalManagerRules, OnlyThePairInControlReleasesIt) {
  GimbalManager m({}, {}, {});
  takeBothControls(m);
  for (const auto& [system, component] : {std::pair<uint8_t, uint8_t>{2, 5}, {1, 190}, {2, 191}}) {
    EXPECT_FALSE(m.applyConfigure(kRelease, kRelease, kUnchanged, kUnchanged, kSameDevice, system,
                                  component))
        << int(system) << ":" << int(component);
    const auto s = m.snapshot();
    EXPECT_EQ(s.primarySystemId, kStationSystem);
    EXPECT_EQ(s.primaryComponentId, kStationComponent);
  }
  EXPECT_TRUE(m.applyConfigure(kRelease, kRelease, kUnchanged, kUnchanged, kSameDevice,
                               kStationSystem, kStationComponent));
  EXPECT_EQ(m.snapshot().primarySystemId, 0);
}

// The secondary controller releasing everywhere releases what it holds.
TEST(GimbalManagerRules, ReleasingEverywhereReleasesOnlyWhatTheSenderHolds) {
  GimbalManager m({}, {}, {});
  takeBothControls(m);
  m.applyConfigure(kSender, kSender, kUnchanged, kUnchanged, kSameDevice, 3, 7);
  EXPECT_TRUE(m.applyConfigure(kRelease, kRelease, kRelease, kRelease, kSameDevice, kStationSystem,
                               kStationComponent));
  const auto s = m.snapshot();
  EXPECT_EQ(s.primarySystemId, 3) << "the primary of another station stays";
  EXPECT_EQ(s.secondarySystemId, 0);
}

// Plain ids: a zero component empties the pair, an id above 255 saturates and a negative value
// other than the three above leaves the field as it is.
TEST(GimbalManagerRules, ConfigureWithIdsEmptiesAPairWithAZeroComponentAndSaturates) {
  GimbalManager m({}, {}, {});
  m.applyConfigure(kSender, kSender, kUnchanged, kUnchanged, kSameDevice, 3, 7);
  m.applyConfigure(kUnchanged, kUnchanged, kSender, kSender, kSameDevice, kStationSystem,
                   kStationComponent);
  m.applyConfigure(5, 0, 300, -7, kSameDevice, kStationSystem, kStationComponent);
  const auto s = m.snapshot();
  EXPECT_EQ(s.primarySystemId, 0) << "a zero component empties the pair";
  EXPECT_EQ(s.secondarySystemId, 255);
}

// An angle moves to a pose: the axis not given keeps its cached angle, at the default speed.
TEST(GimbalManagerRules, AnAngleSetpointPlansAPoseAtTheDefaultSpeed) {
  GimbalManager m({}, {}, {});
  GimbalManager::PitchYawSetpoint sp;
  sp.hasYaw = true;
  sp.yawDeg = 30;
  const auto plan = m.planPitchYawMotion(sp, {false, 0, true, -10}, 0.6F);
  EXPECT_EQ(plan.kind, MotionKind::Pose);
  EXPECT_FLOAT_EQ(plan.tiltDeg, -10);
  EXPECT_FLOAT_EQ(plan.speedDegS, 60);
}

TEST(GimbalManagerRules, AnAngleWithARateMovesAtThatRateCappedAtTheTurretsMost) {
  GimbalManager m({}, {}, {});
  GimbalManager::PitchYawSetpoint sp;
  sp.hasYaw = true;
  sp.yawDeg = 30;
  sp.hasYawRate = true;
  sp.yawRateDegS = -200;
  EXPECT_FLOAT_EQ(m.planPitchYawMotion(sp, {}, 0.6F).speedDegS, 157);
}

TEST(GimbalManagerRules, ARateAlonePlansAVelocityWithTheTimeOut) {
  GimbalManager m({}, {}, {});
  GimbalManager::PitchYawSetpoint rate;
  rate.hasPitchRate = true;
  rate.pitchRateDegS = -5;
  const auto plan = m.planPitchYawMotion(rate, {}, 0.6F);
  EXPECT_EQ(plan.kind, MotionKind::Velocity);
  EXPECT_FLOAT_EQ(plan.tiltRateDegS, -5);
  EXPECT_FLOAT_EQ(plan.timeoutS, 0.6F);
}

TEST(GimbalManagerRules, AUnitValueMapsOntoTheRangeAndNanOntoItsMiddle) {
  EXPECT_NEAR(GimbalManager::unitToRangeRad(0.5F, -1.5708F, 1.5708F), 0.7854F, 1e-4);
  EXPECT_FLOAT_EQ(GimbalManager::unitToRangeRad(NAN, -1, 3), 1.0F);
}

constexpr uint32_t kRcHandoverMs = 700;

// RC input holds exclusive control for the handover time after the stick last moved.
TEST(GimbalManagerRules, RcInputHoldsExclusiveControlForTheHandoverTime) {
  GimbalManager m({}, {}, {});
  m.setRcHandoverTimeoutMs(kRcHandoverMs);
  m.refreshRcFlags(10000, GimbalManager::RcEvent::Axes, 0.5F, 0);
  m.refreshRcFlags(10050, GimbalManager::RcEvent::Axes, 0, 0);
  EXPECT_EQ(m.snapshot().rcFlags, GimbalManager::kRcExclusive);
  m.refreshRcFlags(10000 + kRcHandoverMs);
  EXPECT_EQ(m.snapshot().rcFlags, GimbalManager::kRcExclusive);
  m.refreshRcFlags(10000 + kRcHandoverMs + 1);
  EXPECT_EQ(m.snapshot().rcFlags, 0u);
}

// A velocity output is sent while moving and once more to stop.
TEST(GimbalManagerRules, RcVelocityIsSentWhileMovingAndOnceMoreToStop) {
  GimbalManager m({}, {}, {});
  m.setRcHandoverTimeoutMs(kRcHandoverMs);
  EXPECT_TRUE(m.refreshRcFlags(11000, GimbalManager::RcEvent::Velocity, 3, 0));
  EXPECT_TRUE(m.refreshRcFlags(11050, GimbalManager::RcEvent::Velocity, 0, 0));
  EXPECT_FALSE(m.refreshRcFlags(11100, GimbalManager::RcEvent::Velocity, 0, 0));
}

TEST(GimbalManagerRules, RcInputInMixedModeTakesNoExclusiveControl) {
  GimbalManager m({}, {}, {});
  m.setRcHandoverTimeoutMs(kRcHandoverMs);
  m.setFlags(GimbalManager::kRcMixed);
  m.refreshRcFlags(12000, GimbalManager::RcEvent::Axes, 1, 0);
  EXPECT_EQ(m.snapshot().rcFlags, 0u);
}

// The camera components with a cache of lens values and a record of what they send.
class CameraZoom : public ::testing::Test {
 protected:
  // A lens value as the turret reports it (whatever its age: sent only when it changes).
  void lens(uint16_t device, const char* key, double value) {
    DeviceMessage m;
    m.device_id = device;
    m.message_id = 128;
    m.key = key;
    m.value = doubleValue(value);
    cache.update({device, 128, key}, m);
  }
  void dayRange() {
    lens(161, "wideFieldOfView", 68.75);
    lens(161, "teleFieldOfView", 6.875);
  }
  // The infrared lens half-way through its range.
  void nightLensHalfWay() {
    lens(162, "fieldOfView", 56.705);
    lens(162, "wideFieldOfView", 103.1);
    lens(162, "teleFieldOfView", 10.31);
  }

  std::vector<DeviceMessageArray> sent;
  const DevicePublisher publish = [this](const DeviceMessageArray& a) {
    sent.push_back(a);
    return true;
  };
  DeviceMessageCacheView cache;
};

TEST_F(CameraZoom, DayPositionWaitsForTheLensRange) {
  DayCameraComponent day(publish, &cache);
  EXPECT_FALSE(day.setZoomPosition(50, true)) << "no range reported yet";
  EXPECT_TRUE(std::isnan(day.zoomLevelPercent()));
}

// A percentage maps onto the reported range; one outside 0-100 is refused; a field of view
// (not a percentage) is sent as it is.
TEST_F(CameraZoom, DayPositionMapsAPercentageOntoTheRange) {
  DayCameraComponent day(publish, &cache);
  dayRange();
  const struct {
    float value;
    bool percent;
    bool sent;
    float fov;
  } positions[] = {{50, true, true, 37.8125F}, {0, true, true, 68.75F}, {100, true, true, 6.875F},
                   {150, true, false, 0},      {-1, true, false, 0},    {NAN, true, false, 0},
                   {30, false, true, 30}};
  for (const auto& p : positions) {
    SCOPED_TRACE(p.value);
    sent.clear();
    EXPECT_EQ(day.setZoomPosition(p.value, p.percent), p.sent);
    ASSERT_EQ(sent.size(), p.sent ? 1u : 0u);
    if (p.sent) {
      EXPECT_EQ(sent[0].messages[0].key, "camId");
      EXPECT_NEAR(sent[0].messages[1].value.double_value, p.fov, 1e-4);
    }
  }
}

TEST_F(CameraZoom, ARangeTheLensCannotHaveIsNone) {
  DayCameraComponent day(publish, &cache);
  dayRange();
  lens(161, "teleFieldOfView", 68.75);
  EXPECT_FALSE(day.fovRange());
}

TEST_F(CameraZoom, NightStepWaitsForTheFieldOfViewAndTheRange) {
  NightCameraComponent night(publish, &cache);
  EXPECT_FALSE(night.setZoomStep(true)) << "no field of view cached";
  EXPECT_TRUE(sent.empty());
  lens(162, "fieldOfView", 56.705);
  EXPECT_FALSE(night.setZoomStep(true)) << "no range cached";
}

// A step moves a tenth of the range from the present level, in or out.
TEST_F(CameraZoom, NightStepMovesATenthOfTheRange) {
  NightCameraComponent night(publish, &cache);
  nightLensHalfWay();
  EXPECT_NEAR(night.zoomLevelPercent(), 50.0, 1e-3);
  EXPECT_TRUE(night.setZoomStep(true));
  EXPECT_NEAR(sent.back().messages[1].value.double_value, 103.1 - 0.6 * 92.79, 1e-2);
  EXPECT_TRUE(night.setZoomStep(false));
  EXPECT_NEAR(sent.back().messages[1].value.double_value, 103.1 - 0.4 * 92.79, 1e-2);
}

TEST_F(CameraZoom, AFieldOfViewBeyondTheNarrowEndReadsAsTheEnd) {
  NightCameraComponent night(publish, &cache);
  nightLensHalfWay();
  lens(162, "fieldOfView", 9.0);
  EXPECT_FLOAT_EQ(night.zoomLevelPercent(), 100.0F);
}

TEST_F(CameraZoom, AZoomVelocityIsClampedToFullSpeed) {
  NightCameraComponent night(publish, &cache);
  night.setZoomVelocity(250, 0.4F);
  EXPECT_DOUBLE_EQ(sent[0].messages[1].value.double_value, 100);
}

// Only the image settings given (finite) are sent; the others read as unknown.
TEST_F(CameraZoom, NightImageConfigSendsOnlyTheGivenSettings) {
  NightCameraComponent night(publish, &cache);
  night.setImageConfig(NAN, 10, NAN, NAN, NAN);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].messages.size(), 1u);
  EXPECT_EQ(sent[0].messages[0].key, "brightness");
  EXPECT_EQ(night.nightImageConfig(0ms)->enhancedContrast, 65535);
}

TEST(CameraComponents, CaptureSeries) {
  DeviceMessageCacheView cache;
  DayCameraComponent day({}, &cache);
  int pictures = 0;
  EXPECT_FALSE(day.startImageCapture(1, 1, 0)) << "no trigger";
  day.captureTrigger = [&pictures]() { ++pictures; };
  const auto t0 = std::chrono::steady_clock::time_point(10h);
  ASSERT_TRUE(day.startImageCapture(2.0F, 3, 0, t0));
  EXPECT_EQ(pictures, 1);
  for (auto t : {t0 + 1s, t0 + 2s, t0 + 3s, t0 + 4s, t0 + 6s}) {
    day.serviceImageCapture(t);
  }
  EXPECT_EQ(pictures, 3);
  EXPECT_FALSE(day.captureActive);
  EXPECT_TRUE(day.startImageCapture(0, 1, 7, t0));
  EXPECT_TRUE(day.startImageCapture(0, 1, 7, t0));
  EXPECT_EQ(pictures, 4);
  EXPECT_FALSE(day.startImageCapture(0, 2, 0, t0));
  EXPECT_FALSE(day.startImageCapture(-1, 1, 0, t0));
  EXPECT_FALSE(day.startImageCapture(NAN, 1, 0, t0));
  // A huge interval saturates instead of overflowing the time computation.
  EXPECT_TRUE(day.startImageCapture(1e30F, 0, 0, t0));
  day.stopImageCapture();
}

TEST(CameraComponents, PictureCount) {
  char tmpl[] = "/tmp/mavlink_count_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char* name : {"snap_1.jpg", "snap_2.JPG", "snap_3.tiff", "snap_4.txt", "other.png"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  std::filesystem::create_directory(dir + "/snap_dir.jpg");
  EXPECT_EQ(CameraComponent::countCapturedImagesForBasePath(dir + "/snap_"), 3);
  EXPECT_EQ(CameraComponent::countCapturedImagesForBasePath(dir + "/"), 4);
  EXPECT_EQ(CameraComponent::countCapturedImagesForBasePath(dir + "/missing/snap_"), 0);
  std::filesystem::remove_all(dir);
}

// The controller with a record of the velocities it sends (pan, tilt, time-out).
class Joystick : public ::testing::Test {
 protected:
  Joystick() {
    out.sendVelocity = [this](float p, float t, float timeout, float) {
      velocities.push_back({p, t, timeout});
    };
  }
  // Full pan on two ticks 50 ms apart, from 1000 ms on.
  void fullPan(Controller& c) {
    c.onAxes({1.0F, 0, 0}, 1000);
    c.tick(1000);
    c.onAxes({1.0F, 0, 0}, 1050);
    c.tick(1050);
  }
  // The stick centred on two ticks after fullPan.
  void release(Controller& c) {
    c.onAxes({0, 0, 0}, 1100);
    c.tick(1100);
    c.onAxes({0, 0, 0}, 1150);
    c.tick(1150);
  }

  std::vector<std::array<float, 3>> velocities;
  Controller::Outputs out;
};

// Resting at 0.05 from the first input: the hold keeps it quiet, then 0.05 is the centre.
TEST_F(Joystick, AnOffsetRestingFromTheStartBecomesTheCentre) {
  Controller c({}, out);
  for (uint32_t t = 1; t <= 2000; t += 50) {
    c.onAxes({0.05F, 0, 0}, t);
    c.tick(t);
  }
  EXPECT_TRUE(velocities.empty());
  EXPECT_FLOAT_EQ(c.panTrim().offset, 0.05F);
}

// Full deflection starts at a part of full speed (60 deg/s over 170 ms of smoothing) and rises.
TEST_F(Joystick, FullDeflectionIsSmoothedUpToSpeed) {
  Controller c({}, out);
  c.onAxes({1.0F, 0, 0}, 1000);
  c.tick(1000);
  ASSERT_EQ(velocities.size(), 1u);
  EXPECT_NEAR(velocities[0][0], 60.0F * 50 / 170, 1e-3);
  c.onAxes({1.0F, 0, 0}, 1050);
  c.tick(1050);
  EXPECT_GT(velocities[1][0], velocities[0][0]);
}

TEST_F(Joystick, AReleasedStickSendsOneStop) {
  Controller c({}, out);
  fullPan(c);
  c.onAxes({0, 0, 0}, 1100);
  c.tick(1100);
  ASSERT_EQ(velocities.size(), 3u);
  EXPECT_EQ(velocities[2], (std::array<float, 3>{0, 0, 0.2F}));
  c.onAxes({0, 0, 0}, 1150);
  c.tick(1150);
  EXPECT_EQ(velocities.size(), 3u) << "one stop after the release";
}

// Input lost for more than 500 ms: one more stop, then nothing.
TEST_F(Joystick, LostInputSendsOneMoreStopThenNothing) {
  Controller c({}, out);
  fullPan(c);
  release(c);
  ASSERT_EQ(velocities.size(), 3u);
  c.tick(1700);
  c.tick(1800);
  EXPECT_EQ(velocities.size(), 4u);
}

TEST(JoystickController, ANanAxisReadsAsCentred) {
  EXPECT_EQ(Controller::clampUnit(NAN), 0);
}

// A trim is learnt only near the centre and forgotten with the input: a stick held deflected
// at start-up or through an RC dropout must not become the centre, which would turn the gimbal
// at a constant rate once the stick is released.
TEST(JoystickController, TrimNearTheCentreOnlyAndForgottenWithTheInput) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, float>> pan;  // (time, pan) inputs, 20 ms apart up to the next
  };
  const Case cases[] = {
      {"held at 0.3 through start-up, then released", {{0, 0.3F}, {2000, 0}, {4000, 0}}},
      {"held at full through an RC dropout, then released",
       {{0, 1.0F}, {1000, NAN}, {1800, 1.0F}, {3000, 0}, {5000, 0}}},
      {"trimmed at 0.05, then an RC dropout, then centred",
       {{0, 0.05F}, {1500, NAN}, {2300, 0}, {4500, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<uint32_t, float>> pans;  // (time, pan rate) sent
    Controller::Outputs out;
    uint32_t clock = 0;
    out.sendVelocity = [&](float p, float, float, float) { pans.emplace_back(clock, p); };
    Controller controller({}, out);
    for (size_t i = 0; i + 1 < c.pan.size(); ++i) {
      for (clock = c.pan[i].first; clock < c.pan[i + 1].first; clock += 20) {
        if (!std::isnan(c.pan[i].second)) {  // NaN here: no RC frames
          controller.onAxes({c.pan[i].second, 0, 0}, clock);
        }
        controller.tick(clock);
      }
    }
    // The stick rests centred over the last stretch: after at most one stop, nothing moves.
    const uint32_t centred = c.pan[c.pan.size() - 2].first;
    size_t late = 0;
    for (const auto& [t, p] : pans) {
      if (t >= centred + 100) {
        ++late;
        EXPECT_EQ(p, 0.0F) << "at " << t;
      }
    }
    EXPECT_LE(late, 1u);
    EXPECT_EQ(controller.panTrim().offset, 0.0F);
  }
}

// The controller's clock is the coordinator's 32-bit millisecond count, which wraps after
// 49.7 days: the input time-out and the pace still hold across the wrap.
TEST(JoystickController, TimesAcrossTheClockWrap) {
  std::vector<float> pans;
  Controller::Outputs out;
  out.sendVelocity = [&](float p, float, float, float) { pans.push_back(p); };
  Controller c({}, out);
  uint32_t t = 0xFFFFFFFFu - 1200;
  for (int i = 0; i < 50; ++i, t += 20) {  // 1 s of full pan, the last input 220 ms before the wrap
    c.onAxes({1.0F, 0, 0}, t);
    c.tick(t);
  }
  const size_t moving = pans.size();
  EXPECT_GE(moving, 15u);
  EXPECT_LE(moving, 21u) << "paced at 50 ms";
  for (int i = 0; i < 100; ++i, t += 20) {  // 2 s without input, its time-out after the wrap
    c.tick(t);
  }
  // The last rate for the 500 ms of the time-out, then one stop, then nothing.
  ASSERT_GT(pans.size(), moving);
  EXPECT_LE(pans.size(), moving + 11);
  EXPECT_EQ(pans.back(), 0.0F);
  EXPECT_EQ(std::count(pans.begin(), pans.end(), 0.0F), 1);
  EXPECT_FALSE(c.hasRecentInput(t));
  // 2^32 ms after the last input the clock reads close to it again: nothing revives.
  const size_t stopped = pans.size();
  for (uint32_t at = 0xFFFFFFFFu - 220; at != 0xFFFFFFFFu - 220 + 400; at += 20) {
    c.tick(at);
  }
  EXPECT_EQ(pans.size(), stopped);
  EXPECT_FALSE(c.wantsTicks());
}

TEST(GimbalManagerRules, RcHandoverForgottenAcrossTheClockWrap) {
  GimbalManager m({}, {}, {});
  m.setRcHandoverTimeoutMs(kRcHandoverMs);
  m.refreshRcFlags(1000, GimbalManager::RcEvent::Axes, 0.5F, 0);
  m.refreshRcFlags(1050, GimbalManager::RcEvent::Axes, 0, 0);
  m.refreshRcFlags(2000);
  EXPECT_EQ(m.snapshot().rcFlags, 0u);
  // 2^32 ms later the difference to the last input reads small again.
  m.refreshRcFlags(1100);
  EXPECT_EQ(m.snapshot().rcFlags, 0u);
}

TEST(DebugStatistics, DrainFormat) {
  DebugLogs logs;
  EXPECT_EQ(logs.drainToString(), "");
  for (int i = 0; i < 3; ++i) {
    logs.hitCommand("GimbalSetPose");
  }
  logs.commandSuccess("GimbalSetPose");
  logs.commandSuccess("GimbalSetPose");
  logs.commandFail("GimbalSetPose");
  logs.hitCommand("GimbalFlip");
  logs.hitCommand("GimbalFlip");
  logs.hitCommand("Another");
  logs.hitCommand("Another");
  logs.hitCommand("");
  for (int i = 0; i < 10; ++i) {
    logs.hitMessage("NavigationAttitudeMsg");
    logs.messageSuccess("NavigationAttitudeMsg");
  }
  EXPECT_EQ(logs.drainToString(),
            "[DebugLogs] commands=[GimbalSetPose:T=3;F=1;S=2, Another:T=2;F=NaN;S=NaN, "
            "GimbalFlip:T=2;F=NaN;S=NaN] messages=[NavigationAttitudeMsg:T=10;F=NaN;S=10]");
  logs.commandSuccess("Late");
  EXPECT_EQ(logs.drainToString(), "[DebugLogs] commands=[Late:T=1;F=NaN;S=1] messages=[]");
}

}  // namespace
}  // namespace mavlink_manager_test::device_model