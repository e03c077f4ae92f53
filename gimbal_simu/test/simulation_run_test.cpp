// A few simulated seconds of every model together, stepped as the runtime steps them: a
// position command, then rate mode with line-of-sight hold, then geotracking, from a vehicle
// that flies east and yaws back and forth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/simulation_models.hpp"
#include "state_reals.hpp"

namespace gimbal_simu {
namespace {

constexpr double kPhysicsStepS = 0.001;
constexpr int kSensorEveryMs = 10;

class SimulationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    models.initialize(state);
    models.sample_sensors(state);
  }

  // The vehicle: 15 m/s east, yaw swinging ±0.1 rad at 0.2 Hz, rates valid.
  void move_vehicle() {
    NavigationRuntimeState& nav = state.navigation;
    const double t = state.time_s;
    const double w = kTwoPi * 0.2;
    nav.yaw_rad = 0.1 * std::sin(w * t);
    nav.yaw_rate_rad_s = 0.1 * w * std::cos(w * t);
    nav.rates_valid = true;
    nav.rates_time_s = t;
    nav.velocity_east_m_s = 15.0;
    const LlhPosition p = offset_llh(nav_position(nav), {0.0, 15.0 * kPhysicsStepS, 0.0});
    nav.latitude_rad = p.latitude_rad;
    nav.longitude_rad = p.longitude_rad;
    nav.altitude_m = p.altitude_m;
  }

  void run_ms(int milliseconds) {
    const int n = internal_substeps(config, kPhysicsStepS);
    for (int ms = 0; ms < milliseconds; ++ms) {
      move_vehicle();
      for (int i = 0; i < n; ++i) models.step_internal(state, kPhysicsStepS / n, false);
      if (++tick % kSensorEveryMs == 0) models.sample_sensors(state);
      if (tick % 100 == 0) expect_all_finite();
    }
  }

  void expect_all_finite() {
    test::for_each_real(state, [this](const std::string& name, double value) {
      if (!std::isfinite(value))
        ADD_FAILURE() << name << " = " << value << " at t = " << state.time_s;
    });
  }

  LineOfSightAngles world_line_of_sight() const {
    return line_of_sight_from_gimbal(state.navigation, state.pan.position_rad,
                                     state.tilt.position_rad);
  }

  SimulationConfig config;
  SimulationModels models{config};
  SimulationState state;
  long tick = 0;
};

TEST_F(SimulationRun, PositionThenRateHoldThenGeotrackingSettleAndStayFinite) {
  EXPECT_EQ(internal_substeps(config, kPhysicsStepS), 4);
  const double settle = config.pan.position_settle_error_rad;

  // Position command.
  state.gimbal_mode = 1;
  state.position_target_pan_rad = 1.0;
  state.position_target_tilt_rad = -0.5;
  state.position_speed_rad_s = 0.6;
  run_ms(3000);
  EXPECT_LE(std::fabs(wrap_pi(state.pan.position_rad - 1.0)), settle);
  EXPECT_LE(std::fabs(state.tilt.position_rad + 0.5), settle);
  EXPECT_EQ(state.pan.velocity_rad_s, 0.0);

  // Rate mode: a 1 s slew at 0.2 rad/s, then the line of sight is held in the world.
  state.gimbal_mode = 0;
  state.pan_rate_command_rad_s = 0.2;
  state.rate_command_remaining_ms = 1000;
  state.rate_command_deadline_s = state.time_s + 1.0;
  const double slew_start = world_line_of_sight().azimuth_rad;
  run_ms(1002);
  EXPECT_EQ(state.pan_rate_command_rad_s, 0.0);  // timed out
  EXPECT_EQ(state.rate_command_remaining_ms, 0u);
  EXPECT_NEAR(wrap_pi(world_line_of_sight().azimuth_rad - slew_start), 0.2, 0.03);
  run_ms(500);
  const LineOfSightAngles held = world_line_of_sight();
  EXPECT_TRUE(state.velocity_control.hold_active);
  EXPECT_TRUE(state.velocity_control.gyro_feedback_active);
  run_ms(1500);  // the vehicle keeps swinging its nose
  EXPECT_NEAR(wrap_pi(world_line_of_sight().azimuth_rad - held.azimuth_rad), 0.0, 0.005);
  EXPECT_NEAR(world_line_of_sight().elevation_rad, held.elevation_rad, 0.005);

  // Geotracking a ground target 2 km away.
  const LlhPosition target = offset_llh(nav_position(state.navigation), {1500.0, 1300.0, 290.0});
  state.geotracking_target_latitude_rad = target.latitude_rad;
  state.geotracking_target_longitude_rad = target.longitude_rad;
  state.geotracking_target_altitude_m = target.altitude_m;
  state.geotracking_target_valid = true;
  state.gimbal_mode = 3;
  run_ms(4000);
  EXPECT_EQ(state.geotracking_status, GeotrackingStatus::tracking);
  EXPECT_NEAR(wrap_pi(state.pan.position_rad - state.geotracking_pan_rad), 0.0, 0.005);
  EXPECT_NEAR(state.tilt.position_rad - state.geotracking_tilt_rad, 0.0, 0.005);
  EXPECT_NE(state.geotracking_pan_rate_rad_s, 0.0);
  GimbalAim aim;
  ASSERT_TRUE(compute_gimbal_aim_to_target(state.navigation, target, aim));
  EXPECT_NEAR(wrap_pi(state.pan.position_rad - aim.pan_rad), 0.0, 0.01);
  // The line of sight meets the ground at the target's altitude near the target.
  EXPECT_EQ(state.navigation.los_altitude_m, target.altitude_m);
  const NedVector miss = target_delta_ned(
      target,
      {state.navigation.los_latitude_rad, state.navigation.los_longitude_rad, target.altitude_m});
  EXPECT_LT(ned_norm_m(miss), 30.0);
  expect_all_finite();
}

// The line-of-sight hold with the pan stage turned: the vehicle pitches or rolls ±3° at 0.5 Hz
// while the gimbal, in rate mode with no command, holds its world line of sight. The gyro on the
// payload must see the vehicle's rates turned into the pan stage's frame, or at pan 90° a roll
// reads as a pitch and the hold drifts by degrees.
TEST(StabilisedHold, KeepsTheWorldLineOfSightUnderPitchAndRollAtEveryPan) {
  constexpr double kAmplitudeRad = 3.0 * kDegToRad;
  constexpr double kOmega = kTwoPi * 0.5;
  constexpr double kAllowedDriftDeg = 0.3;  // the drift was 3° at pan 90° with unturned rates
  struct Case {
    double pan_deg;
    bool roll;
  };
  for (const Case c : {Case{0.0, false}, Case{0.0, true}, Case{90.0, false}, Case{90.0, true},
                       Case{180.0, false}, Case{180.0, true}}) {
    SCOPED_TRACE(testing::Message() << "pan " << c.pan_deg << (c.roll ? " roll" : " pitch"));
    SimulationConfig config;
    SimulationModels models(config);
    SimulationState s;
    models.initialize(s);
    models.sample_sensors(s);
    long tick = 0;
    double disturbance_start_s = 0.0;
    const auto run_ms = [&](int milliseconds, bool disturb) {
      for (int ms = 0; ms < milliseconds; ++ms) {
        NavigationRuntimeState& nav = s.navigation;
        const double t = s.time_s - disturbance_start_s;
        const double angle = disturb ? kAmplitudeRad * std::sin(kOmega * t) : 0.0;
        const double rate = disturb ? kAmplitudeRad * kOmega * std::cos(kOmega * t) : 0.0;
        (c.roll ? nav.roll_rad : nav.pitch_rad) = angle;
        (c.roll ? nav.roll_rate_rad_s : nav.pitch_rate_rad_s) = rate;
        nav.rates_valid = true;
        nav.rates_time_s = s.time_s;
        for (int i = 0; i < 4; ++i) models.step_internal(s, kPhysicsStepS / 4, false);
        if (++tick % kSensorEveryMs == 0) models.sample_sensors(s);
      }
    };
    s.gimbal_mode = 1;
    s.position_target_pan_rad = wrap_pi(c.pan_deg * kDegToRad);
    s.position_target_tilt_rad = -0.2;
    run_ms(7000, false);
    ASSERT_NEAR(wrap_pi(s.pan.position_rad - s.position_target_pan_rad), 0.0, 0.01);
    s.gimbal_mode = 0;  // rate mode, no rate: the line of sight is held
    run_ms(500, false);
    disturbance_start_s = s.time_s;  // the swing starts level
    const auto world = [&s] {
      return line_of_sight_from_gimbal(s.navigation, s.pan.position_rad, s.tilt.position_rad);
    };
    const LineOfSightAngles held = world();
    double drift_deg = 0.0;
    for (int period = 0; period < 8; ++period) {  // 4 s, sampled every 50 ms
      for (int k = 0; k < 10; ++k) {
        run_ms(50, true);
        const LineOfSightAngles now = world();
        drift_deg =
            std::max({drift_deg, std::fabs(wrap_pi(now.azimuth_rad - held.azimuth_rad)) / kDegToRad,
                      std::fabs(now.elevation_rad - held.elevation_rad) / kDegToRad});
      }
    }
    EXPECT_LT(drift_deg, kAllowedDriftDeg);
  }
}

// Every double of a record made only of doubles becomes value.
template <typename Record>
void fill_doubles(Record& record, double value) {
  static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) % sizeof(double) == 0);
  for (size_t offset = 0; offset < sizeof(Record); offset += sizeof(double)) {
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &value, sizeof(double));
  }
}

void fill_axis(AxisPhysicsConfig& a, double v) {
  for (double* field : {&a.inertia_kg_m2, &a.max_torque_nm, &a.motor_response_time_s,
                        &a.viscous_friction_nm_per_rad_s, &a.coulomb_friction_nm, &a.min_angle_rad,
                        &a.max_angle_rad, &a.position_kp, &a.velocity_kp, &a.max_velocity_rad_s,
                        &a.position_profile_accel_rad_s2, &a.position_settle_error_rad,
                        &a.position_settle_velocity_rad_s, &a.max_normalized_effort,
                        &a.tracking_position_kp, &a.tracking_max_correction_rad_s}) {
    *field = v;
  }
}

// Every configured double set to value (the pan stops stay fixed: they are not settings).
SimulationConfig config_filled_with(double value) {
  SimulationConfig c;
  fill_axis(c.pan, value);
  c.pan.min_angle_rad = -kPi;
  c.pan.max_angle_rad = kPi;
  fill_axis(c.tilt, value);
  fill_doubles(c.environment, value);
  fill_doubles(c.status4, value);
  fill_doubles(c.thermal, value);
  fill_doubles(c.noise, value);
  fill_doubles(c.encoder, value);
  for (double* f : {&c.gyro.rate_lsb_rad_s,
                    &c.gyro.temperature_lsb_c,
                    &c.gyro.filter_cutoff_hz,
                    &c.gyro.max_filter_dt_s,
                    &c.gyro.bias_reference_temperature_c,
                    &c.gyro.base_bias_pan_rad_s,
                    &c.gyro.base_bias_tilt_rad_s,
                    &c.gyro.base_bias_roll_rad_s,
                    &c.gyro.temperature_bias_coeff_pan_rad_s_c,
                    &c.gyro.temperature_bias_coeff_tilt_rad_s_c,
                    &c.gyro.temperature_bias_coeff_roll_rad_s_c,
                    &c.gyro.bias_drift_pan_rad_s2,
                    &c.gyro.bias_drift_tilt_rad_s2,
                    &c.gyro.bias_drift_roll_rad_s2,
                    &c.imu.attitude_filter_cutoff_hz,
                    &c.imu.max_filter_dt_s,
                    &c.scene_tracking.lookahead_s,
                    &c.scene_tracking.min_range_m,
                    &c.scene_tracking.max_range_m,
                    &c.scene_tracking.max_rate_rad_s,
                    &c.lrf.target_distance_m,
                    &c.lrf.min_range_m,
                    &c.lrf.max_range_m}) {
    *f = value;
  }
  fill_doubles(c.velocity_control, value);
  fill_doubles(c.navigation, value);
  fill_doubles(c.day_zoom, value);
  fill_doubles(c.ir_zoom, value);
  fill_doubles(c.day_focus, value);
  fill_doubles(c.ir_focus, value);
  fill_doubles(c.gimbal_nuc, value);
  fill_doubles(c.ir_camera, value);
  fill_doubles(c.geotracking, value);
  return c;
}

// A turret configured with nothing but NaN or infinities still runs every mode and keeps its
// state finite: each value falls back where it is used.
class NonFiniteConfiguration : public ::testing::TestWithParam<double> {};

TEST_P(NonFiniteConfiguration, EveryModeKeepsTheStateFinite) {
  const SimulationConfig config = config_filled_with(GetParam());
  SimulationModels models(config);
  SimulationState s;
  models.initialize(s);
  models.sample_sensors(s);
  auto run = [&](int milliseconds) {
    for (int ms = 0; ms < milliseconds; ++ms) {
      s.navigation.velocity_east_m_s = 10.0;
      s.navigation.yaw_rad = wrap_pi(s.navigation.yaw_rad + 0.0002);
      for (int i = 0; i < 4; ++i) models.step_internal(s, 0.00025, ms % 500 == 0);
      if (ms % 10 == 0) models.sample_sensors(s);
    }
  };
  s.position_target_pan_rad = 0.5;
  s.position_target_tilt_rad = -0.4;
  run(500);
  s.gimbal_mode = 0;
  s.scene_tracking_requested = s.rate_zoom_scaling = true;
  s.pan_rate_command_rad_s = 0.3;
  s.rate_command_remaining_ms = 300;
  s.rate_command_deadline_s = s.time_s + 0.3;
  s.day_camera.zoom_speed = 100.0;
  s.day_camera.zoom_command_remaining_ms = 300;
  s.day_camera.zoom_command_deadline_s = s.time_s + 0.3;
  s.day_camera.autofocus_request_count = 1;
  s.flip_requested = true;
  run(1500);
  s.nuc_command = 3;
  ++s.nuc_command_count;
  run(1000);
  const LlhPosition target = offset_llh(nav_position(s.navigation), {800.0, 300.0, 290.0});
  s.geotracking_target_latitude_rad = target.latitude_rad;
  s.geotracking_target_longitude_rad = target.longitude_rad;
  s.geotracking_target_valid = true;
  s.gimbal_mode = 3;
  run(1000);
  models.lrf().trigger_alder(s);
  models.lrf().inject_measurement(s, 500.0);
  s.pointer.enabled = 1;
  s.pointer.power_percent = 50;
  s.pointer.command_remaining_ms = 8000;
  s.pointer.command_deadline_s = s.time_s + 8.0;
  s.zoom_sync_enabled = true;
  run(200);

  test::for_each_real(s, [&](const std::string& name, double value) {
    EXPECT_TRUE(std::isfinite(value)) << name << " = " << value;
  });
}

INSTANTIATE_TEST_SUITE_P(NanAndInfinities, NonFiniteConfiguration,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

}  // namespace
}  // namespace gimbal_simu
