/*
 * Runs the device models over one shared SimulationState: step_internal moves them forward by one
 * substep, and sample_sensors takes the sensor readings separately. The models pass data to each
 * other through that state, so the call order decides which values are fresh. Callers split a time
 * step with internal_substeps first.
 */
#include "gimbal_simu/simulation_models.hpp"

#include <algorithm>
#include <cmath>

namespace gimbal_simu {

void update_command_timeouts(SimulationState& state) {
  // Both conditions must hold for a command to live on. Otherwise the rates go to zero and the
  // deadline is pulled to the present, so a dead command stays dead.
  if (state.rate_command_remaining_ms != 0 && state.time_s < state.rate_command_deadline_s) {
    state.rate_command_remaining_ms =
        milliseconds_left(state.rate_command_deadline_s - state.time_s);
    return;
  }
  state.pan_rate_command_rad_s = 0.0;
  state.tilt_rate_command_rad_s = 0.0;
  state.rate_command_remaining_ms = 0;
  state.rate_command_deadline_s = state.time_s;
}

int internal_substeps(const SimulationConfig& config, double dt) {
  // Written as a negation so that NaN also gives one substep.
  if (!(dt > 0.0)) return 1;
  const double rate = std::max({config.physics_rate_hz, config.internal_rate_hz, 1});
  const double n = std::ceil(rate * dt);
  // At 1000 Hz a dt of 0.0105 s gives 11 substeps. Above 256 the count is cut, and each substep
  // gets longer instead.
  return static_cast<int>(clamp_value(n, 1.0, 256.0));
}

SimulationModels::SimulationModels(const SimulationConfig& config)
    : config_(config),
      environment_(config.environment),
      nuc_(config.gimbal_nuc),
      mechanics_(config),
      thermal_(config.thermal),
      encoder_(config.encoder),
      gyro_(config.gyro),
      imu_(config.imu),
      lrf_(config.lrf),
      navigation_(config.navigation),
      zoom_(config),
      focus_(config),
      infrared_(config.ir_camera),
      pointer_(config.pointer) {}

void SimulationModels::initialize(SimulationState& state) {
  environment_.initialize(state);
  nuc_.initialize(state);
  thermal_.initialize(state);
  navigation_.initialize(state);
  imu_.initialize(state);
  gyro_.initialize(state);
  zoom_.initialize(state);
  focus_.initialize(state);
  infrared_.initialize(state);
  pointer_.initialize(state);
}

void SimulationModels::synchronize_derived_outputs(SimulationState& state) const {
  mechanics_.sync_outputs(state);
  navigation_.sync_line_of_sight_projection(state);
}

void SimulationModels::step_internal(SimulationState& state, double dt, bool rebase_los_hold) {
  update_command_timeouts(state);
  // The gyro and IMU step before the mechanics, so they work on the motion left by the previous
  // substep.
  gyro_.step(state, dt);
  imu_.step(state, dt);
  if (rebase_los_hold) rebase_velocity_los_hold(state);
  nuc_.step(state, config_, dt);
  mechanics_.step(state, dt);
  synchronize_derived_outputs(state);
  zoom_.step(state, dt);
  focus_.step(state, dt);
  environment_.update(state);
  // Checked again so that a command expired by now is zeroed before the models below run.
  update_command_timeouts(state);
  thermal_.step(state, config_, dt);
  infrared_.step(state, dt);
  pointer_.step(state, dt);
  striker_.step(state);
}

void SimulationModels::sample_sensors(SimulationState& state) {
  encoder_.sample(state, config_);
  imu_.sample(state);
  lrf_.sample(state);
  navigation_.sample(state);
  day_camera_.sample(state);
  infrared_.sample(state);
  pointer_.sample(state);
  striker_.sample(state);
}

void SimulationModels::update_camera_zoom_config(SimulationState& state,
                                                 const CameraZoomConfig& day,
                                                 const CameraZoomConfig& infrared) {
  config_.day_zoom = day;
  config_.ir_zoom = infrared;
  // The zoom model was built with the earlier settings and has to be told of the new ones.
  zoom_.configure(config_, state);
}

}  // namespace gimbal_simu
