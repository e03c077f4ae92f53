#include "gimbal_simu/inertial_sensors.hpp"

#include <algorithm>
#include <cmath>

#include "gimbal_simu/axis_physics.hpp"
#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {

namespace {

constexpr uint32_t kEncoderWordFlags = 0x0C000000u;
constexpr uint32_t kEncoderCountMask = 0x7FFFFu;
constexpr double kMaxRateAgeS = 0.25;
constexpr double kPollEpsilonS = 1e-12;

void put_i16(GyroSpiFrame& frame, size_t offset, int16_t value) {
  const auto u = static_cast<uint16_t>(value);
  frame.bytes[offset] = static_cast<uint8_t>(u & 0xFF);
  frame.bytes[offset + 1] = static_cast<uint8_t>(u >> 8);
}

int16_t get_i16(const GyroSpiFrame& frame, size_t offset) {
  return static_cast<int16_t>(
      static_cast<uint16_t>(frame.bytes[offset] | (frame.bytes[offset + 1] << 8)));
}

bool rates_are_fresh(const NavigationRuntimeState& nav, double now) {
  return nav.rates_valid && now - nav.rates_time_s <= kMaxRateAgeS;
}

std::array<double, 3> navigation_rates(const NavigationRuntimeState& nav) {
  return {nav.roll_rate_rad_s, nav.pitch_rate_rad_s, nav.yaw_rate_rad_s};
}

std::array<double, 3> navigation_attitude(const NavigationRuntimeState& nav) {
  return {nav.roll_rad, nav.pitch_rad, nav.yaw_rad};
}

}  // namespace

// --- Encoders -------------------------------------------------------------------------------

EncoderSensor::EncoderSensor(const EncoderConfig& config)
    : config_(config),
      pan_filter_(config.velocity_filter_cutoff_hz),
      tilt_filter_(config.velocity_filter_cutoff_hz) {}

std::pair<uint32_t, double> EncoderSensor::encode_axis(double angle,
                                                       const AxisPhysicsConfig& config) {
  const AxisPhysicsConfig axis = with_finite_stops(config);
  angle = finite_or(angle, 0.0);
  const uint32_t n = axis.encoder_counts_per_rev;
  if (n <= 1) {
    const double quantized = axis.continuous ? 0.0
                                             : clamp_value(std::round(angle / kTwoPi) * kTwoPi,
                                                           axis.min_angle_rad, axis.max_angle_rad);
    return {kEncoderWordFlags, quantized};
  }
  const double counts = static_cast<double>(n);
  double count = std::fmod(std::round(counts * angle / kTwoPi), counts);
  if (count < 0.0) count += counts;
  const auto whole = static_cast<uint64_t>(count);
  // Counts above 19 bits lose their high bits in the word, not in the angle.
  const uint32_t word = (static_cast<uint32_t>(whole) & kEncoderCountMask) | kEncoderWordFlags;
  double quantized = count / counts * kTwoPi;
  if (axis.continuous) {
    quantized = wrap_pi(quantized);
  } else {
    quantized += std::round((angle - quantized) / kTwoPi) * kTwoPi;
    quantized = clamp_value(quantized, axis.min_angle_rad, axis.max_angle_rad);
  }
  return {word, quantized};
}

double EncoderSensor::position_delta(double a, double b, const AxisPhysicsConfig& axis) {
  return axis.continuous ? wrap_pi(a - b) : a - b;
}

void EncoderSensor::sample(SimulationState& state, const SimulationConfig& config) {
  const auto [pan_word, pan_angle] = encode_axis(state.pan.position_rad, config.pan);
  const auto [tilt_word, tilt_angle] = encode_axis(state.tilt.position_rad, config.tilt);
  state.pan.encoder_word = pan_word;
  state.tilt.encoder_word = tilt_word;
  state.encoder_report_words = {pan_word, tilt_word, pan_word, tilt_word};

  double dt = state.time_s - last_time_s_;
  const double max_dt =
      std::isfinite(config_.max_sample_dt_s) ? std::max(config_.max_sample_dt_s, 1e-6) : 0.05;
  double pan_rate = 0.0;
  double tilt_rate = 0.0;
  if (has_previous_ && dt > 1e-9 && dt <= max_dt) {
    pan_rate = position_delta(pan_angle, last_pan_, config.pan) / dt;
    tilt_rate = position_delta(tilt_angle, last_tilt_, config.tilt) / dt;
  } else {
    // Too far apart (or the first sample): rates restart from rest.
    dt = 0.0;
    pan_filter_.reset(0.0);
    tilt_filter_.reset(0.0);
  }
  EncoderState& e = state.encoder;
  e.pan_position_rad = pan_angle;
  e.tilt_position_rad = tilt_angle;
  e.pan_raw_rate = pan_rate;
  e.tilt_raw_rate = tilt_rate;
  e.pan_filtered_rate = filtered_velocity(pan_filter_, pan_rate, dt);
  e.tilt_filtered_rate = filtered_velocity(tilt_filter_, tilt_rate, dt);
  e.sample_time_s = state.time_s;
  e.valid = true;
  ++e.sample_count;
  last_pan_ = pan_angle;
  last_tilt_ = tilt_angle;
  last_time_s_ = state.time_s;
  has_previous_ = true;
}

// --- Gyro -----------------------------------------------------------------------------------

SimulatedGyroSpiBus::SimulatedGyroSpiBus() {
  latest_.bytes[GyroSpiFrame::kSensorOkOffset] = 1;
}

GyroDriverSample GyroSpiDriver::read_sample() {
  const GyroSpiFrame frame = bus_.transfer_latest();
  GyroDriverSample sample;
  sample.temperatures = {25.0, 25.0, 25.0};
  const auto& b = frame.bytes;
  const size_t s = GyroSpiFrame::kSequenceOffset;
  sample.sequence = static_cast<uint32_t>(b[s]) | (static_cast<uint32_t>(b[s + 1]) << 8) |
                    (static_cast<uint32_t>(b[s + 2]) << 16) |
                    (static_cast<uint32_t>(b[s + 3]) << 24);
  if (b[GyroSpiFrame::kDataValidOffset] == 0 || b[GyroSpiFrame::kSensorOkOffset] == 0)
    return sample;
  sample.valid = true;
  const double rate_lsb = std::max(config_.rate_lsb_rad_s, 1e-9);
  const double temperature_lsb = std::max(config_.temperature_lsb_c, 1e-9);
  for (size_t i = 0; i < 3; ++i) {
    sample.rates[i] = get_i16(frame, 2 * i) * rate_lsb;
    sample.temperatures[i] = get_i16(frame, 6 + 2 * i) * temperature_lsb;
  }
  return sample;
}

GyroConfig sanitized_gyro_config(const GyroConfig& c) {
  const GyroConfig defaults;
  GyroConfig out = c;
  out.poll_rate_hz = std::max(c.poll_rate_hz, 1);
  out.rate_lsb_rad_s = std::max(finite_or(c.rate_lsb_rad_s, defaults.rate_lsb_rad_s), 1e-9);
  out.temperature_lsb_c =
      std::max(finite_or(c.temperature_lsb_c, defaults.temperature_lsb_c), 1e-9);
  out.filter_cutoff_hz = std::max(finite_or(c.filter_cutoff_hz, 0.0), 0.0);
  out.max_filter_dt_s = std::max(finite_or(c.max_filter_dt_s, defaults.max_filter_dt_s), 1e-6);
  out.bias_reference_temperature_c =
      finite_or(c.bias_reference_temperature_c, defaults.bias_reference_temperature_c);
  for (double* v :
       {&out.base_bias_pan_rad_s, &out.base_bias_tilt_rad_s, &out.base_bias_roll_rad_s,
        &out.temperature_bias_coeff_pan_rad_s_c, &out.temperature_bias_coeff_tilt_rad_s_c,
        &out.temperature_bias_coeff_roll_rad_s_c, &out.bias_drift_pan_rad_s2,
        &out.bias_drift_tilt_rad_s2, &out.bias_drift_roll_rad_s2}) {
    *v = finite_or(*v, 0.0);
  }
  return out;
}

GyroSensor::GyroSensor(const GyroConfig& config)
    : config_(sanitized_gyro_config(config)), driver_(bus_, config_) {
  for (auto& f : filters_) f.configure(config_.filter_cutoff_hz);
}

void GyroSensor::initialize(SimulationState& state) {
  previous_attitude_ = navigation_attitude(state.navigation);
  has_previous_attitude_ = true;
  drift_ = {};
  poll_accumulator_s_ = 0.0;
  since_true_rates_s_ = 0.0;
  for (auto& f : filters_) f.reset();
  state.gyro = GyroState{};
  state.gyro.temperatures = gyro_temperatures(state);
  state.gyro.valid = config_.enabled;
}

std::array<double, 3> GyroSensor::gyro_temperatures(const SimulationState& state) {
  const double pan = state.pan.temperature_c;
  const double tilt = state.tilt.temperature_c;
  return {pan, tilt, 0.5 * (pan + tilt)};
}

std::array<double, 3> GyroSensor::compute_true_rates(const SimulationState& state, double elapsed) {
  const NavigationRuntimeState& nav = state.navigation;
  const std::array<double, 3> attitude = navigation_attitude(nav);
  std::array<double, 3> body{};  // p, q, r
  if (rates_are_fresh(nav, state.time_s)) {
    body = navigation_rates(nav);
  } else if (has_previous_attitude_ && elapsed > 0.0) {
    for (size_t i = 0; i < 3; ++i) body[i] = wrap_pi(attitude[i] - previous_attitude_[i]) / elapsed;
  }
  previous_attitude_ = attitude;
  has_previous_attitude_ = true;
  // The vehicle's roll and pitch rates seen from the pan stage, which is turned by the pan angle
  // about the vehicle's vertical: at pan 90° the vehicle's roll is the stage's pitch.
  const double pan = state.pan.position_rad;
  const double cp = std::cos(pan), sp = std::sin(pan);
  const double p = body[0] * cp + body[1] * sp;
  const double q = body[1] * cp - body[0] * sp;
  const double theta = state.tilt.position_rad;
  const double ct = std::cos(theta), st = std::sin(theta);
  const double yaw_total = body[2] + state.pan.velocity_rad_s;
  return {yaw_total * ct + p * st, q + state.tilt.velocity_rad_s, p * ct - yaw_total * st};
}

std::array<double, 3> GyroSensor::compute_bias(const std::array<double, 3>& temperatures,
                                               double dt) {
  const std::array<double, 3> drift_rate{config_.bias_drift_pan_rad_s2,
                                         config_.bias_drift_tilt_rad_s2,
                                         config_.bias_drift_roll_rad_s2};
  const std::array<double, 3> base{config_.base_bias_pan_rad_s, config_.base_bias_tilt_rad_s,
                                   config_.base_bias_roll_rad_s};
  const std::array<double, 3> coeff{config_.temperature_bias_coeff_pan_rad_s_c,
                                    config_.temperature_bias_coeff_tilt_rad_s_c,
                                    config_.temperature_bias_coeff_roll_rad_s_c};
  std::array<double, 3> bias{};
  for (size_t i = 0; i < 3; ++i) {
    drift_[i] += drift_rate[i] * dt;
    bias[i] =
        drift_[i] + base[i] + (temperatures[i] - config_.bias_reference_temperature_c) * coeff[i];
  }
  return bias;
}

GyroSpiFrame GyroSensor::make_frame(const std::array<double, 3>& rates,
                                    const std::array<double, 3>& temperatures) {
  GyroSpiFrame frame;
  for (size_t i = 0; i < 3; ++i) {
    put_i16(frame, 2 * i, round_saturate<int16_t>(rates[i] / config_.rate_lsb_rad_s));
    put_i16(frame, 6 + 2 * i, round_saturate<int16_t>(temperatures[i] / config_.temperature_lsb_c));
  }
  const uint32_t sequence = ++sequence_;
  for (size_t i = 0; i < 4; ++i) {
    frame.bytes[GyroSpiFrame::kSequenceOffset + i] = static_cast<uint8_t>(sequence >> (8 * i));
  }
  frame.bytes[GyroSpiFrame::kDataValidOffset] = 1;
  frame.bytes[GyroSpiFrame::kSensorOkOffset] = 1;
  return frame;
}

void GyroSensor::publish_sample(SimulationState& state, const GyroDriverSample& sample,
                                const std::array<double, 3>& true_rates,
                                const std::array<double, 3>& bias, double dt) {
  GyroState& g = state.gyro;
  g.valid = sample.valid;
  g.transfer_count = bus_.transfer_count();
  if (!sample.valid) {
    g.rates_fresh = false;
    state.navigation.status_flags &= static_cast<uint8_t>(~0x01u);
    return;
  }
  g.true_rates = true_rates;
  g.measured_rates = sample.rates;
  g.bias = bias;
  g.temperatures = sample.temperatures;
  g.sequence = sample.sequence;
  g.sample_time_s = state.time_s;
  g.filter_dt_s = clamp_value(dt, 0.0, config_.max_filter_dt_s);
  for (size_t i = 0; i < 3; ++i) {
    // The sensor knows its own bias model.
    g.corrected_rates[i] = sample.rates[i] - bias[i];
    g.filtered_rates[i] = filters_[i].step(g.corrected_rates[i], g.filter_dt_s);
    state.gyro_integrated_angles[i] += dt * sample.rates[i];
  }
  state.gyro_report_rates = sample.rates;
  g.rates_fresh = true;
  NavigationRuntimeState& nav = state.navigation;
  for (size_t i = 0; i < 3; ++i) nav.gyro_bias_report[i] = round_saturate<int16_t>(bias[i] / 1e-4);
  nav.status_flags |= 0x01u;
  nav.gyro_report_flags = static_cast<uint8_t>((nav.gyro_report_flags & 0x03u) |
                                               ((nav.gyro_report_flags & 0x01u) << 2));
}

void GyroSensor::step(SimulationState& state, double dt) {
  if (!config_.enabled || !(dt > 0.0)) {
    state.gyro.valid = false;
    state.navigation.status_flags &= static_cast<uint8_t>(~0x01u);
    return;
  }
  dt = std::min(dt, 0.1);
  const double period = 1.0 / config_.poll_rate_hz;
  poll_accumulator_s_ += dt;
  since_true_rates_s_ += dt;
  if (poll_accumulator_s_ + kPollEpsilonS < period) return;
  const std::array<double, 3> true_rates = compute_true_rates(state, since_true_rates_s_);
  since_true_rates_s_ = 0.0;
  while (poll_accumulator_s_ + kPollEpsilonS >= period) {
    const std::array<double, 3> temperatures = gyro_temperatures(state);
    const std::array<double, 3> bias = compute_bias(temperatures, period);
    std::array<double, 3> measured{};
    for (size_t i = 0; i < 3; ++i) measured[i] = true_rates[i] + bias[i];
    bus_.publish_frame(make_frame(measured, temperatures));
    publish_sample(state, driver_.read_sample(), true_rates, bias, period);
    poll_accumulator_s_ -= period;
  }
}

// --- IMU ------------------------------------------------------------------------------------

ImuSensor::ImuSensor(const ImuConfig& config) : config_(config) {
  const ImuConfig defaults;
  config_.attitude_filter_cutoff_hz =
      std::max(finite_or(config.attitude_filter_cutoff_hz, 0.0), 0.0);
  config_.max_filter_dt_s =
      std::max(finite_or(config.max_filter_dt_s, defaults.max_filter_dt_s), 1e-6);
  configure_filters();
}

void ImuSensor::configure_filters() {
  const double cutoff = config_.filter_enabled ? config_.attitude_filter_cutoff_hz : 0.0;
  for (auto& f : filters_) f.configure(cutoff);
}

void ImuSensor::write_record(SimulationState& state, const std::array<double, 3>& raw,
                             const std::array<double, 3>& filtered,
                             const std::array<double, 3>& rates) {
  ImuAttitudeState& r = state.imu_attitude;
  r.raw_attitude = raw;
  r.filtered_attitude = filtered;
  r.rates = rates;
  r.cutoff_hz = config_.filter_enabled ? config_.attitude_filter_cutoff_hz : 0.0;
  r.time_s = state.time_s;
  r.valid = true;
  sample(state);
}

void ImuSensor::initialize(SimulationState& state) {
  configure_filters();
  const std::array<double, 3> raw = navigation_attitude(state.navigation);
  for (size_t i = 0; i < 3; ++i) filters_[i].reset(raw[i]);
  previous_filtered_ = raw;
  has_previous_ = true;
  write_record(state, raw, raw, navigation_rates(state.navigation));
}

void ImuSensor::step(SimulationState& state, double dt) {
  const NavigationRuntimeState& nav = state.navigation;
  const std::array<double, 3> raw = navigation_attitude(nav);
  std::array<double, 3> filtered = raw;
  std::array<double, 3> rates = navigation_rates(nav);
  if (!(dt >= 0.0)) {
    for (size_t i = 0; i < 3; ++i) filters_[i].reset(raw[i]);
  } else {
    const double step = std::min(dt, config_.max_filter_dt_s);
    if (config_.filter_enabled && step > 0.0) {
      const bool predict = rates_are_fresh(nav, state.time_s);
      for (size_t i = 0; i < 3; ++i) {
        // Filter in a frame re-centred on the prediction, so the wrap at ±π never jumps.
        double t = filters_[i].initialized() ? filters_[i].value() : raw[i];
        if (predict) t += step * rates[i];
        const double u = wrap_pi(t);
        filters_[i].reset(u);
        filtered[i] = wrap_pi(filters_[i].step(u + wrap_pi(raw[i] - u), step));
      }
    } else {
      for (size_t i = 0; i < 3; ++i) filters_[i].reset(raw[i]);
    }
    if (has_previous_ && step > 0.0) {
      for (size_t i = 0; i < 3; ++i) rates[i] = wrap_pi(filtered[i] - previous_filtered_[i]) / step;
    }
  }
  previous_filtered_ = filtered;
  has_previous_ = true;
  write_record(state, raw, filtered, rates);
}

void ImuSensor::sample(SimulationState& state) const {
  update_quaternion_from_rpy(state.navigation);
}

}  // namespace gimbal_simu
