/*
 * Simulates the surroundings, the motor temperatures and the thermal behaviour of the infrared
 * camera, with SimulationState as the one place they exchange data. The environment update writes
 * ambient temperature and airflow, which the other two models read, so it has to run before them
 * if they are to see current values. Motor and camera temperatures approach a target
 * exponentially, while the camera model also runs NUC requests and derives its noise level from
 * the result. The sanitizing functions replace non-finite settings and enforce the orderings and
 * positive divisors that the step functions depend on.
 */
#include "gimbal_simu/thermal_models.hpp"

#include <algorithm>
#include <cmath>

namespace gimbal_simu {

namespace {

constexpr double kMotorMinC = -55.0;
constexpr double kMotorMaxC = 125.0;
constexpr double kCameraMinC = -60.0;
constexpr double kCameraMaxC = 125.0;
// Stands in wherever a temperature in the state is not finite.
constexpr double kFallbackTemperatureC = 25.0;

// Share of the remaining distance covered in dt: about 0.632 when dt equals tau, and 0 for a zero
// or negative dt. It does not exceed 1, so a long step cannot overshoot its target. Tau must be
// positive.
double decay_factor(double dt, double tau) {
  return 1.0 - std::exp(-std::max(dt, 0.0) / tau);
}

}  // namespace

EnvironmentModel::EnvironmentModel(const EnvironmentConfig& config) : config_(config) {
  // A default-constructed configuration supplies the replacement values; wind and minimum airflow
  // fall back to 0 instead.
  const EnvironmentConfig defaults;
  config_.ambient_temperature_c =
      finite_or(config.ambient_temperature_c, defaults.ambient_temperature_c);
  config_.wind_north_m_s = finite_or(config.wind_north_m_s, 0.0);
  config_.wind_east_m_s = finite_or(config.wind_east_m_s, 0.0);
  config_.wind_down_m_s = finite_or(config.wind_down_m_s, 0.0);
  config_.vehicle_velocity_airflow_gain =
      finite_or(config.vehicle_velocity_airflow_gain, defaults.vehicle_velocity_airflow_gain);
  config_.minimum_airflow_m_s = finite_or(config.minimum_airflow_m_s, 0.0);
}

void EnvironmentModel::update(SimulationState& state) const {
  state.ambient_temperature_c = config_.ambient_temperature_c;
  state.wind_ned_m_s = {config_.wind_north_m_s, config_.wind_east_m_s, config_.wind_down_m_s};
  const NavigationRuntimeState& nav = state.navigation;
  // Airflow follows the speed relative to the moving air. Flying north at 10 m/s with wind_north
  // at -5 gives 15 m/s, while a wind_north of 10 gives 0 and leaves the configured minimum.
  const double dn = nav.velocity_north_m_s - config_.wind_north_m_s;
  const double de = nav.velocity_east_m_s - config_.wind_east_m_s;
  const double dd = nav.velocity_down_m_s - config_.wind_down_m_s;
  const double relative = finite_or(std::sqrt(dn * dn + de * de + dd * dd), 0.0);
  // A negative gain counts as 0, so the airflow does not drop below the minimum.
  state.airflow_m_s = std::max(std::max(config_.vehicle_velocity_airflow_gain, 0.0) * relative,
                               config_.minimum_airflow_m_s);
}

// Returns a copy in which the equilibria satisfy none <= one <= both, with the windy value between
// none and both. The order of the statements matters, since each bound uses one already corrected:
// with none at 40 and one at 30, one becomes 40, and both is then raised to at least 40.
ThermalConfig sanitized_thermal_config(const ThermalConfig& c) {
  const ThermalConfig d;
  ThermalConfig out = c;
  // The time constants divide the step in decay_factor, so they are kept above zero.
  out.time_constant_s = std::max(finite_or(c.time_constant_s, d.time_constant_s), 0.001);
  out.initial_warmup_tau_s =
      std::max(finite_or(c.initial_warmup_tau_s, d.initial_warmup_tau_s), 0.001);
  out.cooldown_tau_s = std::max(finite_or(c.cooldown_tau_s, d.cooldown_tau_s), 0.001);
  out.no_camera_equilibrium_c = finite_or(c.no_camera_equilibrium_c, d.no_camera_equilibrium_c);
  out.one_camera_equilibrium_c =
      std::max(finite_or(c.one_camera_equilibrium_c, d.one_camera_equilibrium_c),
               out.no_camera_equilibrium_c);
  out.both_cameras_equilibrium_c =
      std::max(finite_or(c.both_cameras_equilibrium_c, d.both_cameras_equilibrium_c),
               out.one_camera_equilibrium_c);
  out.both_cameras_windy_equilibrium_c =
      clamp_value(finite_or(c.both_cameras_windy_equilibrium_c, d.both_cameras_windy_equilibrium_c),
                  out.no_camera_equilibrium_c, out.both_cameras_equilibrium_c);
  // Used as a divisor in equilibrium_c, hence the floor.
  out.windy_airflow_m_s = std::max(finite_or(c.windy_airflow_m_s, d.windy_airflow_m_s), 0.1);
  out.motor_heating_c_per_s_at_full_torque = std::max(
      finite_or(c.motor_heating_c_per_s_at_full_torque, d.motor_heating_c_per_s_at_full_torque),
      0.0);
  return out;
}

// Both motors start at ambient, so the state must already hold the ambient temperature.
void ThermalSensor::initialize(SimulationState& state) const {
  state.pan.temperature_c = state.ambient_temperature_c;
  state.tilt.temperature_c = state.ambient_temperature_c;
}

// Picks the temperature the motors drift towards from the number of powered cameras. Wind counts
// only when both are on.
double ThermalSensor::equilibrium_c(const SimulationState& state) const {
  const int powered = (state.day_camera_powered ? 1 : 0) + (state.ir_camera_powered ? 1 : 0);
  double e = config_.no_camera_equilibrium_c;
  if (powered == 1) {
    e = config_.one_camera_equilibrium_c;
  } else if (powered == 2) {
    // Airflow cools the busy turret towards the windy equilibrium.
    const double wind = clamp_value(
        std::max(finite_or(state.airflow_m_s, 0.0), 0.0) / config_.windy_airflow_m_s, 0.0, 1.0);
    // Linear blend: at half the windy airflow, 60 °C calm and 50 °C windy give 55 °C.
    e = config_.both_cameras_equilibrium_c +
        (config_.both_cameras_windy_equilibrium_c - config_.both_cameras_equilibrium_c) * wind;
  }
  // On a hot day the ambient temperature wins, as the motors cannot settle below their
  // surroundings.
  return std::max(e, finite_or(state.ambient_temperature_c, kFallbackTemperatureC));
}

void ThermalSensor::step(SimulationState& state, const SimulationConfig& config, double dt) const {
  const double ambient = finite_or(state.ambient_temperature_c, kFallbackTemperatureC);
  const double e = equilibrium_c(state);
  auto advance = [&](AxisRuntimeState& axis, const AxisPhysicsConfig& axis_config) {
    // The floor avoids a division by zero for an axis configured without torque.
    const double full_torque =
        std::isfinite(axis_config.max_torque_nm) ? std::max(axis_config.max_torque_nm, 1e-6) : 1e-6;
    // Only the size of the torque heats the motor, not its direction, and load stays within 0 to
    // 1.
    const double load =
        clamp_value(std::fabs(finite_or(axis.applied_torque_nm, 0.0)) / full_torque, 0.0, 1.0);
    const double heating = config_.motor_heating_c_per_s_at_full_torque * load;
    const double t = finite_or(axis.temperature_c, ambient);
    // At or above the equilibrium the motor cools with a constant of its own.
    double tau = config_.cooldown_tau_s;
    if (t < e) {
      // Far from its equilibrium a motor warms with the fast constant, the last 30 % slowly.
      const double p = (e - t) / std::max(e - ambient, 1.0);
      // The blend is 1 at the ambient temperature and 0 from p = 0.3 down. With 100 s for warm-up
      // and 500 s otherwise, p = 0.65 is halfway and gives 300 s. The divisor of p is at least 1
      // °C, so an equilibrium equal to ambient causes no division by zero.
      tau = config_.time_constant_s + (config_.initial_warmup_tau_s - config_.time_constant_s) *
                                          clamp_value((p - 0.3) / 0.7, 0.0, 1.0);
    }
    // Heating comes on top of the drift, so a motor under steady load settles above the
    // equilibrium, by roughly heating times tau: 0.01 °C/s with 600 s gives about 6 °C.
    const double next = t + std::max(dt, 0.0) * heating + (e - t) * decay_factor(dt, tau);
    axis.temperature_c =
        clamp_value(finite_or(next, kFallbackTemperatureC), kMotorMinC, kMotorMaxC);
  };
  advance(state.pan, config.pan);
  advance(state.tilt, config.tilt);
}

InfraredCameraConfig sanitized_infrared_camera_config(const InfraredCameraConfig& c) {
  const InfraredCameraConfig d;
  InfraredCameraConfig out = c;
  out.detector_operating_c = finite_or(c.detector_operating_c, d.detector_operating_c);
  out.internal_operating_c = finite_or(c.internal_operating_c, d.internal_operating_c);
  out.optics_operating_c = finite_or(c.optics_operating_c, d.optics_operating_c);
  // A non-finite exchange rate means no exchange. With dt capped at 0.1 s in step(), the limit of
  // 5 per second moves at most half the difference per step, so the exchange does not overshoot.
  out.internal_to_optics_exchange_per_s =
      clamp_value(finite_or(c.internal_to_optics_exchange_per_s, 0.0), 0.0, 5.0);
  out.optics_to_internal_exchange_per_s =
      clamp_value(finite_or(c.optics_to_internal_exchange_per_s, 0.0), 0.0, 5.0);
  out.warmup_tau_s = std::max(finite_or(c.warmup_tau_s, d.warmup_tau_s), 0.001);
  out.cooldown_tau_s = std::max(finite_or(c.cooldown_tau_s, d.cooldown_tau_s), 0.001);
  out.min_noise_level = clamp_value(finite_or(c.min_noise_level, d.min_noise_level), 0.0, 1.0);
  // Raised to the minimum if needed, so the clamp in update_noise has ordered bounds.
  out.max_noise_level = std::max(
      clamp_value(finite_or(c.max_noise_level, d.max_noise_level), 0.0, 1.0), out.min_noise_level);
  out.sensor_nuc_duration_s =
      std::max(finite_or(c.sensor_nuc_duration_s, d.sensor_nuc_duration_s), 0.05);
  // A lens NUC lasts at least as long as a sensor NUC.
  out.lens_nuc_duration_s =
      std::max(finite_or(c.lens_nuc_duration_s, d.lens_nuc_duration_s), out.sensor_nuc_duration_s);
  return out;
}

void InfraredCameraSimulationModel::initialize(SimulationState& state) {
  const double a = finite_or(state.ambient_temperature_c, kFallbackTemperatureC);
  IrThermalState& t = state.ir_thermal;
  t = IrThermalState{};
  t.ambient_c = a;
  t.detector_c = a + 2.0;
  t.internal_c = a + 1.0;
  t.optics_c = a;
  t.noise_level = config_.min_noise_level;
  state.ir_nuc = IrNucState{};
  // Requests counted before initialisation are taken as seen, so they do not trigger a NUC on the
  // first step.
  last_request_count_ = state.image_nuc_request_count;
}

// A step beyond 0.1 s is cut, not caught up. Temperatures and the NUC go before the noise, which
// uses the new rates and the running flag.
void InfraredCameraSimulationModel::step(SimulationState& state, double dt) {
  dt = clamp_value(finite_or(dt, 0.0), 0.0, 0.1);
  // Any change counts, so a counter that wraps still works. Several requests between two steps
  // give one NUC, and a request during a running NUC restarts it.
  if (state.image_nuc_request_count != last_request_count_) {
    last_request_count_ = state.image_nuc_request_count;
    start_nuc(state);
  }
  step_temperature(state, dt);
  step_nuc(state, dt);
  update_noise(state);
}

void InfraredCameraSimulationModel::start_nuc(SimulationState& state) {
  IrNucState& nuc = state.ir_nuc;
  nuc = IrNucState{};
  // Only the lowest bit selects the type: 0 and 2 mean sensor, 1 and 3 mean lens.
  nuc.type = state.image_nuc_request & 1u;
  // Relies on step() having updated last_request_count_ before this call.
  nuc.acknowledged_count = last_request_count_;
  // An unpowered camera acknowledges the request without running a NUC.
  if (!state.ir_camera_powered) return;
  nuc.running = true;
  if (nuc.type == 0) {
    nuc.duration_s = config_.sensor_nuc_duration_s;
  } else {
    nuc.lens = true;
    nuc.duration_s = config_.lens_nuc_duration_s;
  }
}

void InfraredCameraSimulationModel::step_temperature(SimulationState& state, double dt) const {
  IrThermalState& t = state.ir_thermal;
  // A non-finite ambient value keeps the last good one.
  if (std::isfinite(state.ambient_temperature_c)) t.ambient_c = state.ambient_temperature_c;
  const double a = t.ambient_c;
  const bool powered = state.ir_camera_powered;
  // Without power, detector and internals drift to just above ambient and the optics to ambient
  // itself.
  const double target_d = powered ? config_.detector_operating_c : a + 0.5;
  const double target_i = powered ? config_.internal_operating_c : a + 0.3;
  const double target_o = powered ? config_.optics_operating_c : a;
  const double k = decay_factor(dt, powered ? config_.warmup_tau_s : config_.cooldown_tau_s);
  // The old values are taken together, so no part sees another's new temperature within the same
  // step.
  const double d = t.detector_c, i = t.internal_c, o = t.optics_c;
  auto settle = [](double v) {
    return clamp_value(finite_or(v, kFallbackTemperatureC), kCameraMinC, kCameraMaxC);
  };
  const double nd = settle(d + (target_d - d) * k);
  // With internals at 30, optics at 20, an exchange rate of 0.5 and dt = 0.1, the exchange takes
  // off 0.5 °C before the drift to the target is added.
  const double ni =
      settle(i + (o - i) * config_.optics_to_internal_exchange_per_s * dt + (target_i - i) * k);
  const double no =
      settle(o + (i - o) * config_.internal_to_optics_exchange_per_s * dt + (target_o - o) * k);
  // Rates come from the clamped values, so a temperature held at its limit shows no drift. A zero
  // step reports 0 instead of dividing by it.
  t.detector_rate_c_s = dt > 0.0 ? (nd - d) / dt : 0.0;
  t.internal_rate_c_s = dt > 0.0 ? (ni - i) / dt : 0.0;
  t.optics_rate_c_s = dt > 0.0 ? (no - o) / dt : 0.0;
  t.detector_c = nd;
  t.internal_c = ni;
  t.optics_c = no;
}

void InfraredCameraSimulationModel::step_nuc(SimulationState& state, double dt) const {
  IrNucState& nuc = state.ir_nuc;
  // The negated comparison also catches a NaN duration. Progress returns to 0 here, so the 1.0 set
  // at the end of a NUC lasts until the next step.
  if (!nuc.running || !(nuc.duration_s > 0.0)) {
    nuc.effect_1 = nuc.effect_2 = nuc.effect_3 = 0.0;
    nuc.progress = 0.0;
    return;
  }
  nuc.elapsed_s += dt;
  nuc.progress = clamp_value(nuc.elapsed_s / nuc.duration_s, 0.0, 1.0);
  // A half sine starts and ends at 0 and peaks midway, so the effects fade in and out without a
  // jump. A quarter through a lens NUC it is about 0.707, which makes effect_1 about 0.58.
  const double s = std::sin(nuc.progress * kPi);
  if (nuc.lens) {
    nuc.effect_1 = 0.82 * s;
    nuc.effect_2 = 0.62 * s;
    nuc.effect_3 = -0.12 * s;
  } else {
    nuc.effect_1 = 0.18 * s;
    nuc.effect_2 = 0.34 * s;
    nuc.effect_3 = -0.06 * s;
  }
  if (nuc.elapsed_s >= nuc.duration_s) {
    nuc.running = false;
    nuc.effect_1 = nuc.effect_2 = nuc.effect_3 = 0.0;
    nuc.progress = 1.0;
  }
}

void InfraredCameraSimulationModel::update_noise(SimulationState& state) const {
  IrThermalState& t = state.ir_thermal;
  // Only heat above 35 °C adds noise: 45 °C adds 0.035.
  const double hot_detector = std::max(t.detector_c - 35.0, 0.0) * 0.0035;
  const double gradient = std::fabs(t.internal_c - t.optics_c);
  const double drift =
      std::max({0.9 * std::fabs(t.optics_rate_c_s), 0.75 * std::fabs(t.internal_rate_c_s),
                std::fabs(t.detector_rate_c_s)});
  // Uneven or changing temperatures raise the noise by up to 0.08. A gradient of 10 °C with a
  // drift of 0.1 °C/s gives c = 0.45 and a transient of 0.036.
  const double c = 0.025 * gradient + 2.0 * drift;
  const double transient = c < 1.0 ? 0.08 * c : 0.08;
  const double noise = config_.min_noise_level + hot_detector + 0.002 * gradient + transient +
                       (state.ir_nuc.running ? 0.025 : 0.0);
  // A non-finite result is reported as the worst allowed noise.
  t.noise_level = clamp_value(finite_or(noise, config_.max_noise_level), config_.min_noise_level,
                              config_.max_noise_level);
}

}  // namespace gimbal_simu
