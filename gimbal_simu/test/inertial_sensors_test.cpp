// Low-pass filter, encoders, gyro through its SPI frame, IMU.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/inertial_sensors.hpp"

namespace gimbal_simu {
namespace {

// Each test puts hand-picked truth into a SimulationState, steps one sensor model and compares
// what the model wrote back with numbers worked out by hand. The encoder, gyro and IMU take axis
// angles, temperatures and navigation data from that state and publish into other fields of it, so
// a result has to be read before the next step replaces it. Simulated time moves when a test moves
// time_s, which lets a test create a gap or stale data by a plain assignment. The gyro and IMU
// need initialize before their first step.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LowPassFilter, StepsTowardsItsInput) {
  FirstOrderLowPassFilter f(45.0);
  EXPECT_EQ(f.step(2.0, 0.02), 2.0);  // the first input initialises
  const double out = f.step(3.0, 0.02);
  // 2π·45·0.02 is 5.655 and e^−5.655 about 0.0035, so the output is near 2.9965; the tolerance
  // just covers it.
  EXPECT_NEAR(out - 2.0, 0.996, 0.0005);  // 1 − e^(−2π·45·0.02)
  EXPECT_EQ(f.step(kNaN, 0.02), out);     // a non-finite input holds
  f.configure(-3.0);
  EXPECT_EQ(f.cutoff_hz(), 0.0);
  EXPECT_EQ(f.step(7.0, 0.02), 7.0);  // no cut-off: follows at once
  // The non-finite reset leaves the filter initialised at 0, so the 5.0 below proves the dt 0 jump
  // and not the first-input rule.
  f.reset(kNaN);
  EXPECT_TRUE(f.initialized());
  EXPECT_EQ(f.value(), 0.0);
  f.configure(45.0);
  EXPECT_EQ(f.step(5.0, 0.0), 5.0);  // dt 0 jumps as well
}

TEST(Encoder, WordsAndQuantizedAngles) {
  AxisPhysicsConfig pan = default_pan_axis_config();
  AxisPhysicsConfig tilt = default_tilt_axis_config();
  // One count of a 19-bit turn, about 1.2e-5 rad.
  const double step = kTwoPi / 524288.0;
  struct Case {
    const char* name;
    double angle;
    const AxisPhysicsConfig* axis;
    uint32_t counts;
    uint32_t word;
    double quantized;
  };
  // Edited copies keep pan and tilt at their defaults for the other rows.
  AxisPhysicsConfig fine = pan;
  fine.encoder_counts_per_rev = 1u << 21;
  AxisPhysicsConfig coarse = tilt;
  coarse.encoder_counts_per_rev = 1;
  // The low 19 bits carry the rounded count modulo one turn: 100.4 counts give 100, −25 gives
  // 524263, and −0.3 rad is −25032.9 counts, which rounds to −25033. In the 2^21 row 700000 leaves
  // 175712 in the word.
  const Case cases[] = {
      {"zero", 0.0, &pan, 524288, 0x0C000000u, 0.0},
      {"positive", 100.4 * step, &pan, 524288, 0x0C000000u | 100u, 100.0 * step},
      {"negative pan", -25.0 * step, &pan, 524288, 0x0C000000u | (524288u - 25u), -25.0 * step},
      {"negative tilt", -0.3, &tilt, 524288, 0x0C000000u | (524288u - 25033u), -25033.0 * step},
      // 2^21 counts: 700000 does not fit 19 bits in the word but stays in the angle.
      {"above 19 bits", 700000.0 * kTwoPi / (1u << 21), &fine, 1u << 21,
       0x0C000000u | (700000u & 0x7FFFFu), 700000.0 * kTwoPi / (1u << 21)},
      {"one count per turn", 0.3, &coarse, 1, 0x0C000000u, 0.0},
  };
  for (const Case& c : cases) {
    const auto [word, quantized] = EncoderSensor::encode_axis(c.angle, *c.axis);
    EXPECT_EQ(word, c.word) << c.name;
    EXPECT_NEAR(quantized, c.quantized, 1e-12) << c.name;
  }
  // A NaN angle is encoded like angle zero.
  EXPECT_EQ(EncoderSensor::encode_axis(kNaN, pan).first, 0x0C000000u);
}

TEST(Encoder, RatesFromSuccessiveSamplesAndRestartAfterAGap) {
  const SimulationConfig config;
  EncoderSensor encoder(config.encoder);
  SimulationState s;
  encoder.sample(s, config);
  EXPECT_TRUE(s.encoder.valid);
  EXPECT_EQ(s.encoder.sample_count, 1u);
  // No earlier sample exists, so there is no difference to take a rate from.
  EXPECT_EQ(s.encoder.pan_raw_rate, 0.0);

  s.time_s = 0.01;
  s.pan.position_rad = 0.01;
  encoder.sample(s, config);
  // Both samples are rounded to whole counts, so their difference can be off by one count: 1.2e-5
  // rad over 0.01 s is 1.2e-3 rad/s.
  EXPECT_NEAR(s.encoder.pan_raw_rate, 1.0, 1.3e-3);  // one count in 10 ms
  EXPECT_GT(s.encoder.pan_filtered_rate, 0.0);
  EXPECT_LT(s.encoder.pan_filtered_rate, s.encoder.pan_raw_rate);
  EXPECT_EQ(s.encoder_report_words[0], s.pan.encoder_word);
  EXPECT_EQ(s.encoder_report_words[3], s.tilt.encoder_word);

  s.time_s = 0.07;  // 0.06 s later, beyond the 0.05 s limit
  s.pan.position_rad = 0.05;
  encoder.sample(s, config);
  // 0.04 rad over 0.06 s would read 0.67 rad/s; the sample is treated as a first one instead.
  EXPECT_EQ(s.encoder.pan_raw_rate, 0.0);
  EXPECT_EQ(s.encoder.pan_filtered_rate, 0.0);

  s.time_s = 0.08;  // continuous pan through ±π: the short way round
  s.pan.position_rad = -kPi + 0.005;
  encoder.sample(s, config);
  s.time_s = 0.09;
  // From −π + 0.005 to π − 0.005 is −0.01 rad through the wrap, hence −1 rad/s. A plain
  // subtraction would give about +627.
  s.pan.position_rad = kPi - 0.005;
  encoder.sample(s, config);
  EXPECT_NEAR(s.encoder.pan_raw_rate, -1.0, 1e-3);
}

class Gyro : public ::testing::Test {
 protected:
  SimulationState state;
  // Steps first and advances time afterwards, so the gyro sees the time at the start of each
  // sub-step and its first step runs at time 0.
  void run(GyroSensor& gyro, int sub_steps, double dt = 0.00025) {
    for (int i = 0; i < sub_steps; ++i) {
      gyro.step(state, dt);
      state.time_s += dt;
    }
  }
};

TEST_F(Gyro, FirstFrameHasSequenceOneAndADisabledGyroNone) {
  GyroSensor gyro{GyroConfig{}};
  gyro.initialize(state);
  EXPECT_TRUE(state.gyro.valid);
  // initialize marks the gyro valid without making a frame; the count starts with the first step.
  EXPECT_EQ(state.gyro.sequence, 0u);
  run(gyro, 1);
  EXPECT_EQ(state.gyro.sequence, 1u);
  EXPECT_EQ(state.gyro.transfer_count, 1u);
  EXPECT_TRUE(state.gyro.rates_fresh);
  EXPECT_EQ(state.navigation.status_flags & 0x01, 0x01);
  run(gyro, 3);
  EXPECT_EQ(state.gyro.sequence, 4u);  // one frame per sub-step at 4 kHz

  GyroConfig off;
  off.enabled = false;
  GyroSensor disabled(off);
  // A fresh state is needed, because the enabled gyro has already set the status bit in the
  // fixture's one.
  SimulationState s;
  disabled.initialize(s);
  EXPECT_FALSE(s.gyro.valid);
  disabled.step(s, 0.001);
  EXPECT_EQ(s.gyro.sequence, 0u);
  EXPECT_EQ(s.navigation.status_flags & 0x01, 0);
}

TEST_F(Gyro, RatesGoThroughTheSpiFrameAndSaturate) {
  GyroSensor gyro{GyroConfig{}};
  gyro.initialize(state);
  state.navigation.rates_valid = true;
  state.navigation.yaw_rate_rad_s = 40.0;
  run(gyro, 1);
  EXPECT_DOUBLE_EQ(state.gyro.true_rates[0], 40.0);
  // At 1e-4 rad/s per LSB, 40 rad/s would need 400000 counts; the i16 stops at 32767. The measured
  // rate is decoded from the frame and so shows the limit, while true_rates keeps 40.
  EXPECT_NEAR(state.gyro.measured_rates[0], 3.2767, 1e-12);
  EXPECT_NEAR(state.gyro_report_rates[0], 3.2767, 1e-12);

  // The frame layout: rates then temperatures as little-endian i16, then the sequence.
  const GyroSpiFrame frame = gyro.make_frame({-0.0002, 0.0, 0.0}, {25.0, -0.1, 0.0});
  // −2 as an i16 is 0xFFFE, low byte first.
  EXPECT_EQ(frame.bytes[0], 0xFE);  // −2 LSB
  EXPECT_EQ(frame.bytes[1], 0xFF);
  // Temperatures use 0.1 °C per LSB, so 25.0 becomes 250.
  EXPECT_EQ(frame.bytes[6], 250);
  EXPECT_EQ(frame.bytes[8], 0xFF);  // −1 LSB
  // The step in run made frame 1; calling make_frame directly advances the same sequence.
  EXPECT_EQ(frame.bytes[12], 2);    // second frame made
  EXPECT_EQ(frame.bytes[16], 1);
  EXPECT_EQ(frame.bytes[17], 1);
  EXPECT_EQ(frame.bytes[18], 0);
}

TEST_F(Gyro, VehicleYawAtTiltNinetyShowsOnTheRollChannel) {
  GyroSensor gyro{GyroConfig{}};
  gyro.initialize(state);
  state.tilt.position_rad = kHalfPi;
  state.navigation.rates_valid = true;
  state.navigation.yaw_rate_rad_s = 0.1;
  run(gyro, 1);
  // With the sensor tilted by 90° the vehicle's vertical axis has no component left on channel 0
  // and lies fully, with reversed sign, on channel 2.
  EXPECT_NEAR(state.gyro.true_rates[0], 0.0, 1e-12);
  EXPECT_NEAR(state.gyro.true_rates[2], -0.1, 1e-12);

  // Stale navigation rates: the attitude change since the previous frame is used instead.
  state.tilt.position_rad = 0.0;
  // The time jumps while the stamp of the navigation rates stays behind, which makes them stale.
  state.time_s = 10.0;
  state.navigation.yaw_rad += 0.001;
  run(gyro, 1);
  // The yaw change is divided by the 0.00025 s step, not by the 10 s jump: 4 rad/s.
  EXPECT_NEAR(state.gyro.true_rates[0], 0.001 / 0.00025, 1e-9);
  // The attitude has not moved since the last frame, so the derived rate falls back to zero.
  run(gyro, 1);
  EXPECT_NEAR(state.gyro.true_rates[0], 0.0, 1e-12);
}

TEST_F(Gyro, TemperatureBiasIsCorrectedAndReported) {
  GyroConfig config;
  config.base_bias_pan_rad_s = 0.001;
  config.temperature_bias_coeff_pan_rad_s_c = 0.0002;
  config.bias_drift_tilt_rad_s2 = 0.01;
  GyroSensor gyro(config);
  state.pan.temperature_c = 35.0;
  state.tilt.temperature_c = 25.0;
  gyro.initialize(state);
  // The third temperature is the mean of the two axes, (35 + 25) / 2.
  EXPECT_EQ(state.gyro.temperatures[2], 30.0);
  run(gyro, 4000);  // 1 s
  // The temperature term counts from 25 °C: 10 degrees at 0.0002 add 0.002 to the base bias. The
  // tilt axis sits at 25 °C and so shows its drift alone.
  EXPECT_NEAR(state.gyro.bias[0], 0.001 + 10.0 * 0.0002, 1e-12);
  EXPECT_NEAR(state.gyro.bias[1], 0.01, 1e-9);
  EXPECT_NEAR(state.gyro.measured_rates[0], 0.003, 1e-4);  // within one LSB
  EXPECT_NEAR(state.gyro.corrected_rates[0], 0.0, 1e-4);
  // The report counts in 1e-4 rad/s: 0.003 gives 30 and 0.01 gives 100.
  EXPECT_EQ(state.navigation.gyro_bias_report[0], 30);
  EXPECT_EQ(state.navigation.gyro_bias_report[1], 100);
  // The angle integrates the measured rate with its bias, 0.003 rad/s for 1 s; the corrected rate
  // would leave it near zero.
  EXPECT_NEAR(state.gyro_integrated_angles[0], 0.003, 1e-4);

  state.navigation.gyro_report_flags = 0xF1;
  // 0xF1 loses its upper four bits, keeps bit 0 and gains bit 2.
  run(gyro, 1);
  EXPECT_EQ(state.navigation.gyro_report_flags, 0x05);  // bit 0 mirrored into bit 2
}

TEST(Imu, FilteredYawStaysContinuousAcrossTheWrap) {
  SimulationState s;
  ImuSensor imu{ImuConfig{}};
  s.navigation.yaw_rad = 3.1;
  s.navigation.rates_valid = true;
  s.navigation.yaw_rate_rad_s = 0.5;
  imu.initialize(s);
  double previous = s.imu_attitude.filtered_attitude[2];
  double max_jump = 0.0;
  for (int i = 0; i < 1000; ++i) {  // 0.25 s at 0.5 rad/s, across +π
    const double dt = 0.00025;
    s.navigation.yaw_rad = wrap_pi(s.navigation.yaw_rad + 0.5 * dt);
    // Stamping the rates at each step keeps them from going stale.
    s.navigation.rates_time_s = s.time_s;
    imu.step(s, dt);
    s.time_s += dt;
    // The reported yaw itself drops by 2π at the wrap, so the change is wrapped before it is
    // judged. A filter that averaged 3.14 with −3.14 would pass through zero and show up here as
    // large jumps.
    max_jump =
        std::max(max_jump, std::fabs(wrap_pi(s.imu_attitude.filtered_attitude[2] - previous)));
    previous = s.imu_attitude.filtered_attitude[2];
  }
  EXPECT_LT(max_jump, 0.01);
  // Yaw travels 0.125 rad from 3.1 to 3.225, which wraps to about −3.058.
  EXPECT_LT(s.imu_attitude.filtered_attitude[2], 0.0);  // wrapped to the negative side
  EXPECT_NEAR(wrap_pi(s.imu_attitude.filtered_attitude[2] - s.navigation.yaw_rad), 0.0, 0.01);
  EXPECT_NEAR(s.imu_attitude.rates[2], 0.5, 0.05);
  EXPECT_TRUE(s.imu_attitude.valid);
}

TEST(Imu, DisabledFilterFollowsTheRawAttitudeAndUpdatesTheQuaternion) {
  SimulationState s;
  ImuConfig config;
  config.filter_enabled = false;
  ImuSensor imu(config);
  imu.initialize(s);
  s.navigation.roll_rad = 0.4;
  imu.step(s, 0.001);
  EXPECT_EQ(s.imu_attitude.filtered_attitude[0], 0.4);
  EXPECT_EQ(s.imu_attitude.cutoff_hz, 0.0);
  // A pure roll of 0.4 rad has the half angle 0.2 in its quaternion.
  EXPECT_NEAR(s.navigation.quat_x, std::sin(0.2), 1e-12);
  EXPECT_NEAR(s.navigation.quat_w, std::cos(0.2), 1e-12);
}

}  // namespace
}  // namespace gimbal_simu
