// Range finder, laser pointer and laser designation module.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/range_finder.hpp"

namespace gimbal_simu {
namespace {

// Triggers the range finder, pointer and laser module on a bare SimulationState and checks the
// fields they report. LrfSensor keeps its measurements, counters and injected range in that state,
// so sensors with different settings can take turns on one state and continue each other's counts.
// Sampling sets up the gates and ends an expired injection, while a trigger or an injection
// produces a measurement in the report of the model's family. The pointer and the module work from
// absolute deadlines compared with time_s, which the tests set directly.
TEST(LrfModels, FamiliesAndMaximumRanges) {
  struct Case {
    LrfModel model;
    bool alder;
    bool birch;
    double max_range;
  };
  // The rows sit on the edges of the families: 1, 2 and 5 for Alder, 6 and 8 for Birch. Model 9
  // counts as present but belongs to neither family and has no range.
  const Case cases[] = {{0, false, false, 0.0},    {1, true, false, 12000.0},
                        {2, true, false, 7000.0},  {5, true, false, 7000.0},
                        {6, false, true, 15000.0}, {8, false, true, 15000.0},
                        {9, false, false, 0.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(lrf_model_present(c.model), c.model != 0);
    EXPECT_EQ(lrf_model_is_alder(c.model), c.alder) << int(c.model);
    EXPECT_EQ(lrf_model_is_birch(c.model), c.birch) << int(c.model);
    EXPECT_EQ(lrf_model_max_range_m(c.model), c.max_range) << int(c.model);
  }
}

TEST(RangeFinder, ConfiguredWindowLimitsWhatIsReported) {
  LrfConfig config;
  config.model = 2;  // Alder, 7000 m
  // Mode 0 measures the configured distance, with no geometry involved.
  config.range_mode = 0;
  config.target_distance_m = 8000.0;
  const LrfSensor lrf(config);
  SimulationState s;
  lrf.sample(s);
  // sample fills the window from the model's limits, and the trigger below is judged against it.
  EXPECT_EQ(s.alder_lrf.min_gate_m, 0);
  EXPECT_EQ(s.alder_lrf.max_gate_m, 7000);
  lrf.trigger_alder(s);
  // 8000 m lies beyond the 7000 m gate, so the report carries range 0 and the no-target flag.
  EXPECT_EQ(s.alder_lrf.range_cm[0], 0);
  EXPECT_EQ(s.alder_lrf.no_target, 1);
  EXPECT_TRUE(s.lrf_valid);                          // measured, only outside the window
  EXPECT_EQ(s.navigation.target_latitude_rad, 0.0);  // nothing ranged: laser target cleared

  config.target_distance_m = 850.0;
  // The window left in the state by the first sensor still applies, and 850 m fits it.
  LrfSensor near(config);
  near.trigger_alder(s);
  // Ranges are in centimetres and a single distance fills the three slots.
  EXPECT_EQ(s.alder_lrf.range_cm, (std::array<int32_t, 3>{85000, 85000, 85000}));
  EXPECT_EQ(s.alder_lrf.no_target, 0);
  // The measurement outside the window was counted too, and clearing the laser target counted as
  // an update of it.
  EXPECT_EQ(s.alder_lrf.measurement_count, 2);
  EXPECT_EQ(s.navigation.target_update_count, 2);
  // Works back from the published latitude, longitude and altitude to a distance, so a point
  // placed at the wrong range would fail.
  const NedVector d =
      target_delta_ned(nav_position(s.navigation),
                       {s.navigation.target_latitude_rad, s.navigation.target_longitude_rad,
                        s.navigation.target_altitude_m});
  EXPECT_NEAR(ned_norm_m(d), 850.0, 1e-3);

  // Gates the protocol set are kept.
  s.birch_lrf.gate_set = 1;
  s.birch_lrf.min_gate_m = 100;
  // Without gate_set, sampling could put the default window back over the 100 m.
  lrf.sample(s);
  EXPECT_EQ(s.birch_lrf.min_gate_m, 100);
}

TEST(RangeFinder, InjectedRangeHoldsForTwoSeconds) {
  LrfConfig config;
  config.model = 7;  // Birch
  config.range_mode = 0;
  const LrfSensor lrf(config);
  SimulationState s;
  lrf.sample(s);
  ASSERT_TRUE(lrf.inject_measurement(s, 1234.5));
  // 1234.5 m is 123450 cm. The count rises in the Birch report and stays 0 in the Alder one, since
  // the configured model picks the family.
  EXPECT_EQ(s.birch_lrf.range_cm[0], 123450);
  EXPECT_EQ(s.birch_lrf.measurement_count, 1);
  EXPECT_EQ(s.alder_lrf.measurement_count, 0);
  EXPECT_EQ(s.lrf_source, kLrfSourceInjected);
  EXPECT_EQ(s.lrf_injection_count, 1u);

  s.time_s = 1.9;
  // At 1.9 s the injected distance still replaces the configured one, even for a normal trigger.
  lrf.trigger_birch(s);
  EXPECT_EQ(s.birch_lrf.range_cm[0], 123450);
  s.time_s = 2.5;
  // Sampling after the 2 s hold drops the injection, and the next trigger falls back to the
  // configured 850 m.
  lrf.sample(s);
  EXPECT_FALSE(s.lrf_injection_active);
  lrf.trigger_birch(s);
  EXPECT_EQ(s.birch_lrf.range_cm[0], 85000);
  EXPECT_EQ(s.lrf_source, kLrfSourceFixedDistance);

  // A negative distance is accepted and means a measurement without a target. NaN is refused with
  // false.
  ASSERT_TRUE(lrf.inject_measurement(s, -5.0));
  EXPECT_FALSE(s.lrf_valid);
  EXPECT_EQ(s.birch_lrf.range_cm[0], 0);
  EXPECT_EQ(s.birch_lrf.no_target, 1);
  EXPECT_FALSE(lrf.inject_measurement(s, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(lrf_reports_target(s, config.model));

  // Beyond the model's 15 km: refused, the previous measurement stands. Within it, the range
  // finder's own verdict is the laser flag.
  const uint32_t injections = s.lrf_injection_count;
  EXPECT_FALSE(lrf.inject_measurement(s, 15000.5));
  EXPECT_FALSE(lrf.inject_measurement(s, 1e300));
  EXPECT_EQ(s.lrf_injection_count, injections);
  // The limit is inclusive: exactly 15000 m passes, while 15000.5 was refused without raising the
  // injection count.
  ASSERT_TRUE(lrf.inject_measurement(s, 15000.0));
  EXPECT_EQ(s.birch_lrf.range_cm[0], 1500000);
  EXPECT_TRUE(lrf_reports_target(s, config.model));
  s.birch_lrf.max_gate_m = 10000;  // valid measurement, but outside the gate: no target
  lrf.trigger_birch(s);
  EXPECT_TRUE(s.lrf_valid);
  EXPECT_FALSE(lrf_reports_target(s, config.model));
  // Model 0 has no report to take a verdict from.
  EXPECT_FALSE(lrf_reports_target(s, 0));
  LrfConfig none = config;
  none.model = 0;
  EXPECT_FALSE(LrfSensor(none).inject_measurement(s, 100.0));
}

TEST(RangeFinder, LineOfSightAndGeotrackingSources) {
  LrfConfig config;  // Alder 12 km, mode 3
  const LrfSensor lrf(config);
  SimulationState s;
  lrf.sample(s);
  s.navigation.los_pitch_rad = -kPi / 4.0;  // 290 m up: about 410 m to the ground
  lrf.trigger_alder(s);
  EXPECT_EQ(s.lrf_source, kLrfSourceLineOfSight);
  // 290·√2 is 410.1 m, or 41012 cm; the 100 cm margin leaves room for the shape of the earth.
  EXPECT_NEAR(s.alder_lrf.range_cm[0], 29000.0 * std::sqrt(2.0), 100.0);

  // Mode 3 now prefers the geotracking target, although the line of sight still meets the ground
  // at about 410 m.
  s.gimbal_mode = 3;
  s.geotracking_target_valid = true;
  // 3000 m north, 4000 m east and 290 m down make a slant range of about 5008.4 m.
  const LlhPosition target = offset_llh(nav_position(s.navigation), {3000.0, 4000.0, 290.0});
  s.geotracking_target_latitude_rad = target.latitude_rad;
  s.geotracking_target_longitude_rad = target.longitude_rad;
  s.geotracking_target_altitude_m = target.altitude_m;
  lrf.trigger_alder(s);
  EXPECT_EQ(s.lrf_source, kLrfSourceGeotracking);
  EXPECT_NEAR(s.lrf_range_m, std::sqrt(3000.0 * 3000.0 + 4000.0 * 4000.0 + 290.0 * 290.0), 1e-3);

  s.navigation.los_pitch_rad = 0.2;  // mode 1 looking up: no measurement
  // lrf was built from the earlier settings, so mode 1 needs a new sensor. It follows the line of
  // sight alone: the valid geotracking target still in the state does not rescue the measurement.
  config.range_mode = 1;
  LrfSensor(config).trigger_alder(s);
  EXPECT_FALSE(s.lrf_valid);
  // The failed measurement also clears the ground point left by the previous one.
  EXPECT_EQ(s.lrf_point_latitude_rad, 0.0);
  EXPECT_EQ(s.alder_lrf.no_target, 1);
}

TEST(Pointer, StateFollowsCommandsPowerAndModel) {
  struct Case {
    const char* name;
    uint8_t model;
    bool allowed;
    uint8_t power;
    double age_s;  // time since the command
    uint8_t state;
    uint8_t level;
    bool emitting;
  };
  // State 4 goes with emission, 2 with a pointer that is present but silent, 1 with no pointer.
  // Model 2 ignores the requested 30 percent and emits at 95 like the full-power row.
  const Case cases[] = {
      {"adjustable, full power", 1, true, 100, 0.0, 4, 95, true},
      {"adjustable, zero power", 1, true, 0, 0.0, 2, 0, false},
      {"fixed power", 2, true, 30, 1.0, 4, 95, true},
      {"expired after 8 s", 1, true, 100, 8.0, 2, 0, false},
      {"not allowed", 1, false, 100, 0.0, 2, 0, false},
      {"no pointer", 0, true, 100, 0.0, 1, 0, false},
  };
  for (const Case& c : cases) {
    const PointerStub pointer({c.model, c.allowed});
    SimulationState s;
    pointer.initialize(s);
    s.pointer.enabled = 1;
    s.pointer.power_percent = c.power;
    s.pointer.command_count = 3;
    s.pointer.command_remaining_ms = 8000;
    // The row aged 8.0 s meets the deadline exactly, and equality already counts as expired.
    s.pointer.command_deadline_s = 8.0;
    s.time_s = c.age_s;
    pointer.step(s, 0.001);
    EXPECT_EQ(s.pointer.pointer_state, c.state) << c.name;
    EXPECT_EQ(s.pointer.pointer_level, c.level) << c.name;
    EXPECT_EQ(s.pointer.emitting, c.emitting) << c.name;
    EXPECT_EQ(s.pointer.primary_model, c.model == 1) << c.name;
    if (c.model != 0) {
      // The command is acknowledged even when it causes no emission, as in the zero-power, expired
      // and not-allowed rows.
      EXPECT_EQ(s.pointer.pointer_acknowledged_count, 3u) << c.name;
      EXPECT_EQ(s.pointer.pointer_mode, c.level != 0 ? 2 : 1) << c.name;
    }
  }
}

TEST(LaserModule, CodeRangeArmingAndFiring) {
  SimulationState s;
  StrikerRuntimeState& m = s.striker;
  m.code = kStrikerMinCode - 1;
  // step is static, so the module's whole memory is s.striker, which m refers to.
  StrikerStub::step(s);
  EXPECT_EQ(m.state_summary, 1);
  EXPECT_EQ(m.state, 4);
  EXPECT_TRUE(m.flag_code_invalid);
  EXPECT_TRUE(m.stub_active);

  // The highest code itself is accepted; one below the lowest was rejected above.
  m.code = kStrikerMaxCode;
  StrikerStub::step(s);
  EXPECT_EQ(m.state_summary, 2);
  EXPECT_EQ(m.state, 7);
  EXPECT_EQ(m.state_copy, 3);
  EXPECT_EQ(m.state_code, 3);
  EXPECT_EQ(m.code_copy, kStrikerMaxCode);
  EXPECT_TRUE(m.flag_ready);
  EXPECT_TRUE(m.flag_fire_enabled);

  // Armed for 5 s, firing for 2 s.
  m.arm_remaining_ms = 5000;
  m.arm_deadline_s = 5.0;
  m.firing = 1;
  m.fire_deadline_s = 2.0;
  // At 1 s both deadlines lie ahead, so the module is armed and firing.
  s.time_s = 1.0;
  StrikerStub::step(s);
  EXPECT_TRUE(m.armed);
  EXPECT_EQ(m.state_summary, 3);
  EXPECT_EQ(m.state, 8);
  EXPECT_TRUE(m.locked);
  EXPECT_EQ(m.lock_copy, 1);
  // Reaching the fire deadline exactly ends the firing. Arming runs until 5 s, yet the summary
  // returns to 2 and the lock is released.
  s.time_s = 2.0;
  StrikerStub::step(s);
  EXPECT_EQ(m.firing, 0);
  EXPECT_FALSE(m.locked);
  EXPECT_EQ(m.state_summary, 2);
  // The expired deadline is left in place; firing is what gets cleared.
  EXPECT_EQ(m.fire_deadline_s, 2.0);

  // An absent module overrides everything else: the code is still valid, but it is no longer
  // reported as loaded.
  m.present = 0;
  StrikerStub::step(s);
  EXPECT_EQ(m.state, 1);
  EXPECT_EQ(m.status_byte, 1);
  EXPECT_EQ(m.state_summary, 0);
  EXPECT_FALSE(m.stub_active);
  EXPECT_FALSE(m.flag_code_loaded);
}

}  // namespace
}  // namespace gimbal_simu
