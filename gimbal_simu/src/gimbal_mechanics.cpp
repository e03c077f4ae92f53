/*
 * Turns the simulation state into drive commands for the pan and tilt axes. Each step takes its
 * motion from one source, in the order flip, gimbal NUC, geotracking, then the mode's own rate or
 * position target, and ends by refreshing the line of sight. The mechanics' step methods are
 * const, so what evolves is kept in the SimulationState passed in. The NUC controller shares that
 * state: it decides the phase of the sequence, the mechanics computes the axis targets for the
 * phase and writes them back, and the controller tests arrival against those targets.
 */
#include "gimbal_simu/gimbal_mechanics.hpp"

#include <algorithm>
#include <cmath>

#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {

namespace {

// Ceiling for geotracking, the NUC slews and the flip sweep, and the fallback when the NUC speed
// setting is not finite.
constexpr double kMaxAxisRateRadS = 5.235987755982989;  // 300°/s
// How long the end angles are held after the sweep before the flip gives the axes back. At dt =
// 0.25 s that is two steps, counting the one that finishes the sweep.
constexpr double kFlipSettleS = 0.5;
// Focal ratio up to which operator rates pass unscaled; beyond it they shrink in inverse
// proportion to the ratio.
constexpr double kRateZoomReference = 1.3;

// Expresses one pointing direction in either convention: flipped, pan turns by half a turn and
// tilt is mirrored about 90°. Pan 10°, tilt 30° becomes pan -170°, tilt 150°. A position that is
// not finite counts as 0.
std::pair<double, double> axis_positions_in_convention(const SimulationState& state, bool flipped) {
  const double pan = finite_or(state.pan.position_rad, 0.0);
  const double tilt = finite_or(state.tilt.position_rad, 0.0);
  if (flipped) return {wrap_pi(pan - kPi), wrap_pi(kPi - tilt)};
  return {wrap_pi(pan), wrap_pi(tilt)};
}

}  // namespace

// Zoom as a ratio of focal lengths, which goes with the tangents of the half angles and not with
// the angles themselves: 60° wide and 30° now gives 0.577 / 0.268 = 2.15, not 2. A view wider than
// the wide end counts as 1.
double camera_focal_zoom_ratio(const CameraStubState& camera, const CameraZoomConfig& zoom) {
  double h = camera.hfov_rad;
  double w = zoom.wide_hfov_rad;
  // 1.0 is neutral: velocity_command then leaves the operator's rate unscaled.
  if (!std::isfinite(h) || !std::isfinite(w)) return 1.0;
  if (h < 1e-6 && w < 1e-6) return 1.0;
  // Keeps the half angle below 90°, where the tangent diverges; the lower bound of 1e-6 keeps the
  // divisor above zero.
  constexpr double kMaxFov = kPi - 1e-6;
  h = clamp_value(h, 1e-6, kMaxFov);
  w = clamp_value(w, 1e-6, kMaxFov);
  return std::max(1.0, std::tan(0.5 * w) / std::tan(0.5 * h));
}

// The rate controller and the position controllers derive their motor settings from the same axis
// settings, so both kinds of control work from the same motor figures.
GimbalMechanics::GimbalMechanics(const SimulationConfig& config)
    : config_(config),
      actuators_(config.pan, config.tilt),
      pan_position_(config.pan, motor_driver_config_from_axis(config.pan)),
      tilt_position_(config.tilt, motor_driver_config_from_axis(config.tilt)),
      velocity_(config.velocity_control, motor_driver_config_from_axis(config.pan),
                motor_driver_config_from_axis(config.tilt)),
      scene_tracking_(config.scene_tracking),
      geotracking_(config) {}

// Called on every path of step() that is not rate mode, so that a return to rate mode starts
// without stabiliser or feed-forward state left from before.
void GimbalMechanics::reset_rate_control(SimulationState& state) const {
  GyroStabilizedVelocityController::reset(state);
  SceneTrackingFeedForwardModel::reset(state);
}

// The branches are a priority order: a flip holds off the NUC motion, and both hold off the
// selected mode. Whichever branch is taken applies the actuators once, either here or in its own
// helper.
void GimbalMechanics::step(SimulationState& state, double dt) const {
  const double pan_limit = axis_velocity_limit(config_.pan);
  const double tilt_limit = axis_velocity_limit(config_.tilt);
  // While a flip runs, the axes are held where they stood when it was requested; only the flip's
  // output angles sweep. On the step that ends it, step_flip returns false and the normal mode
  // already drives.
  if (step_flip(state, dt)) {
    reset_rate_control(state);
    actuators_.apply(state,
                     position_command(state, state.flip.flip_hold_pan_rad,
                                      state.flip.flip_hold_tilt_rad, pan_limit, tilt_limit),
                     dt);
  } else if (state.gimbal_nuc.active) {
    reset_rate_control(state);
    step_gimbal_nuc(state, dt);
  } else if (state.gimbal_mode == kGimbalModeGeotracking) {
    reset_rate_control(state);
    step_geotracking(state, dt);
  } else {
    GimbalDriveCommand command;
    if (state.gimbal_mode == kGimbalModeRate) {
      command = velocity_command(state, dt);
    } else {
      reset_rate_control(state);
      if (state.gimbal_mode == kGimbalModeHome) {
        command = position_command(state, 0.0, 0.0, pan_limit, tilt_limit);
      } else if (state.gimbal_mode == kGimbalModePreset) {
        command = position_command(state, state.preset_target_pan_rad, state.preset_target_tilt_rad,
                                   pan_limit, tilt_limit);
      } else {
        // Takes any mode not matched above. The speed limit comes from the state, not from the
        // axis configuration as for home and preset.
        command =
            position_command(state, state.position_target_pan_rad, state.position_target_tilt_rad,
                             state.position_speed_rad_s, state.position_speed_rad_s);
      }
    }
    actuators_.apply(state, command, dt);
  }
  // A zero or negative dt leaves the clock alone, but the outputs below are still refreshed.
  if (dt > 0.0) state.time_s += dt;
  // Must follow the actuators, so that the line of sight belongs to the positions just reached.
  sync_outputs(state);
}

// Runs the flip in two phases, 1 for the sweep of the output angles and 2 for settling at the end.
// True means that the flip owns this step and the axes must be held.
bool GimbalMechanics::step_flip(SimulationState& state, double dt) const {
  FlipState& f = state.flip;
  // A negative or NaN dt fails the comparison and counts as no elapsed time.
  const double step = dt > 0.0 ? dt : 0.0;
  if (state.flip_requested != f.flip_state) {
    // A new request (also during a flip): sweep from what is shown now to the new convention.
    const auto start =
        f.flip_active ? std::pair<double, double>{f.flip_output_pan_rad, f.flip_output_tilt_rad}
                      : reported_gimbal_angles(state);
    f.flip_active = true;
    // Taking over the request here makes the comparison above false again, so the sweep is set up
    // once per change of request.
    f.flip_state = state.flip_requested;
    f.flip_phase = 1;
    // The raw positions are kept, without wrapping, so the hold command asks for exactly where the
    // axes stand.
    f.flip_hold_pan_rad = state.pan.position_rad;
    f.flip_hold_tilt_rad = state.tilt.position_rad;
    const auto end = axis_positions_in_convention(state, f.flip_state);
    f.flip_start_pan_rad = start.first;
    f.flip_start_tilt_rad = start.second;
    f.flip_end_pan_rad = end.first;
    f.flip_end_tilt_rad = end.second;
    f.flip_output_pan_rad = start.first;
    f.flip_output_tilt_rad = start.second;
    f.flip_sweep_elapsed_s = 0.0;
    f.flip_settle_elapsed_s = 0.0;
    // The slower axis sets the pace, and the floor of 0.05 rad/s keeps the division below finite.
    const double rate = std::max(std::min({axis_velocity_limit(config_.pan),
                                           axis_velocity_limit(config_.tilt), kMaxAxisRateRadS}),
                                 0.05);
    // The longer of the two shortest-way moves sets a common duration, so both angles arrive
    // together. From 10°/30° to -170°/150° the moves are 180° and 120°, which takes 0.6 s at
    // 300°/s.
    const double sweep = std::max(std::fabs(wrap_pi(end.first - start.first)),
                                  std::fabs(wrap_pi(end.second - start.second)));
    // The 1 ms floor avoids a zero duration when start and end coincide.
    f.flip_sweep_duration_s = std::max(sweep / rate, 0.001);
  }
  if (!f.flip_active) {
    f.flip_phase = 0;
    return false;
  }
  if (f.flip_phase == 1) {
    // Capping the time at the duration makes the fraction exactly 1 at the end, which is what lets
    // the test below leave phase 1.
    f.flip_sweep_elapsed_s = std::min(f.flip_sweep_elapsed_s + step, f.flip_sweep_duration_s);
    const double fraction =
        f.flip_sweep_duration_s > 0.0
            ? clamp_value(f.flip_sweep_elapsed_s / f.flip_sweep_duration_s, 0.0, 1.0)
            : 1.0;
    // Interpolates along the shorter arc, across ±180° if need be: from 170° to -170° the move is
    // +20°, and halfway is 180°.
    f.flip_output_pan_rad = wrap_pi(f.flip_start_pan_rad +
                                    fraction * wrap_pi(f.flip_end_pan_rad - f.flip_start_pan_rad));
    f.flip_output_tilt_rad = wrap_pi(
        f.flip_start_tilt_rad + fraction * wrap_pi(f.flip_end_tilt_rad - f.flip_start_tilt_rad));
    if (fraction < 1.0) return true;
    // Runs on into the settling code, so the step that ends the sweep also counts towards the
    // settling time.
    f.flip_phase = 2;
    f.flip_settle_elapsed_s = 0.0;
  }
  f.flip_settle_elapsed_s += step;
  f.flip_output_pan_rad = f.flip_end_pan_rad;
  f.flip_output_tilt_rad = f.flip_end_tilt_rad;
  if (f.flip_settle_elapsed_s >= kFlipSettleS) {
    f.flip_active = false;
    f.flip_phase = 0;
    // Read after flip_active is cleared, so the outputs left behind are the angles reported
    // outside a flip.
    const auto shown = reported_gimbal_angles(state);
    f.flip_output_pan_rad = shown.first;
    f.flip_output_tilt_rad = shown.second;
    return false;
  }
  return true;
}

// Works from the reported angles, not the raw axis positions, so the published line of sight
// agrees with the angles shown to the user.
void GimbalMechanics::sync_outputs(SimulationState& state) const {
  const auto [pan, tilt] = reported_gimbal_angles(state);
  const LineOfSightAngles los =
      line_of_sight_from_gimbal(line_of_sight_navigation(state), pan, tilt);
  state.navigation.los_yaw_rad = los.azimuth_rad;
  state.navigation.los_pitch_rad = los.elevation_rad;
  state.navigation.los_roll_rad = los.roll_rad;
}

// Zoom scaling touches the operator's rates only. The scene feed-forward is added afterwards at
// full size, because a rate that follows the scene must not shrink with zoom.
GimbalDriveCommand GimbalMechanics::velocity_command(SimulationState& state, double dt) const {
  double scale = 1.0;
  if (state.rate_zoom_scaling) {
    const double ratio = state.rate_zoom_use_ir
                             ? camera_focal_zoom_ratio(state.ir_camera, config_.ir_zoom)
                             : camera_focal_zoom_ratio(state.day_camera, config_.day_zoom);
    // Only ever slows down: a ratio of 2.6 gives 0.5, so 20°/s becomes 10°/s, while a ratio of 1
    // would give 1.3 and is left at 1.
    if (std::isfinite(ratio) && kRateZoomReference / ratio < 1.0)
      scale = kRateZoomReference / ratio;
  }
  double pan = scale * state.pan_rate_command_rad_s;
  double tilt = scale * state.tilt_rate_command_rad_s;
  if (state.scene_tracking_requested) {
    const SceneTrackingFeedForward feed_forward = scene_tracking_.resolve(state);
    // Published even when invalid, so the state shows the latest attempt; only a valid one moves
    // the axes.
    SceneTrackingFeedForwardModel::publish(state, feed_forward);
    if (feed_forward.valid) {
      pan += feed_forward.pan_rate_rad_s;
      tilt += feed_forward.tilt_rate_rad_s;
    }
  } else {
    SceneTrackingFeedForwardModel::reset(state);
  }
  return velocity_.step(state, config_.pan, config_.tilt, pan, tilt, dt);
}

GimbalDriveCommand GimbalMechanics::tracking_position_command(
    SimulationState& state, double pan_target, double tilt_target, double pan_feed_forward,
    double tilt_feed_forward, double pan_limit, double tilt_limit) const {
  return {pan_position_.tracking_command(state.pan, pan_target, pan_feed_forward, pan_limit),
          tilt_position_.tracking_command(state.tilt, tilt_target, tilt_feed_forward, tilt_limit)};
}

// Copies the reference to the state whether or not it is valid. Callers may use the angles only
// when this returns true.
bool GimbalMechanics::update_geotracking_reference(SimulationState& state) const {
  const GeotrackingReference reference = geotracking_.resolve(state);
  state.geotracking_status = reference.status;
  state.geotracking_pan_rad = reference.pan_rad;
  state.geotracking_tilt_rad = reference.tilt_rad;
  state.geotracking_pan_rate_rad_s = reference.pan_rate_rad_s;
  state.geotracking_tilt_rate_rad_s = reference.tilt_rate_rad_s;
  state.geotracking_range_m = reference.range_m;
  return reference.valid;
}

void GimbalMechanics::step_geotracking(SimulationState& state, double dt) const {
  GimbalDriveCommand command;
  if (update_geotracking_reference(state)) {
    // The feed-forward rates are passed along with the angles, so the axes can move with the
    // target instead of trailing it.
    command = tracking_position_command(
        state, state.geotracking_pan_rad, state.geotracking_tilt_rad,
        state.geotracking_pan_rate_rad_s, state.geotracking_tilt_rate_rad_s, kMaxAxisRateRadS,
        kMaxAxisRateRadS);
  } else {
    // No solution: hold the axes where they are.
    command = position_command(state, state.pan.position_rad, state.tilt.position_rad,
                               axis_velocity_limit(config_.pan), axis_velocity_limit(config_.tilt));
  }
  actuators_.apply(state, command, dt);
}

// Picks the axis target for the current phase: phases 1 and 2 keep the starting pan with the NUC
// tilt, phase 3 heads back to what the saved mode was doing.
void GimbalMechanics::step_gimbal_nuc(SimulationState& state, double dt) const {
  const double speed = clamp_value(
      finite_or(config_.gimbal_nuc.max_velocity_rad_s, kMaxAxisRateRadS), 0.05, kMaxAxisRateRadS);
  GimbalNucState& nuc = state.gimbal_nuc;
  // The previous target is the default, so a phase with no case below keeps it.
  double pan = nuc.target_pan_rad;
  double tilt = nuc.target_tilt_rad;
  if (nuc.phase == 1 || nuc.phase == 2) {
    pan = nuc.start_pan_rad;
    tilt = nuc.nuc_tilt_rad;
  } else if (nuc.phase == 3) {
    pan = nuc.return_pan_rad;
    tilt = nuc.return_tilt_rad;
    if (nuc.saved_mode == kGimbalModeGeotracking) {
      // The way back is solved again at each step, since the angles to a ground point change as
      // the vehicle moves.
      if (update_geotracking_reference(state)) {
        pan = state.geotracking_pan_rad;
        tilt = state.geotracking_tilt_rad;
      } else {
        // With no solution the target is the present position, so the controller sees arrival once
        // the axes have slowed down.
        pan = state.pan.position_rad;
        tilt = state.tilt.position_rad;
      }
    } else if (nuc.saved_mode == kGimbalModeRate) {
      // Back to the same line of sight in the world, whatever the vehicle did meanwhile.
      LineOfSightAngles saved;
      saved.azimuth_rad = nuc.saved_los_yaw_rad;
      saved.elevation_rad = nuc.saved_los_pitch_rad;
      GimbalAim aim;
      // If no aim is found, the axis positions saved at the start of the sequence remain the
      // target.
      if (compute_gimbal_aim_to_los(line_of_sight_navigation(state), saved, aim)) {
        pan = aim.pan_rad;
        tilt = aim.tilt_rad;
      }
    }
  }
  // GimbalNucController::target_reached compares the axes with these two fields, so they must hold
  // what was really commanded.
  nuc.target_pan_rad = pan;
  nuc.target_tilt_rad = tilt;
  actuators_.apply(state, position_command(state, pan, tilt, speed, speed), dt);
}

// --- Gimbal NUC sequence --------------------------------------------------------------------

GimbalNucConfig sanitized_gimbal_nuc_config(const GimbalNucConfig& c) {
  // Values that are not finite take defaults, for instance 0.3° and 5°/s for settling. The lower
  // bounds then keep the tolerances above zero, where arrival could hardly be met, and keep the
  // speed and time-out positive.
  GimbalNucConfig out = c;
  out.max_velocity_rad_s = std::max(finite_or(c.max_velocity_rad_s, kMaxAxisRateRadS), 0.05);
  out.settle_angle_rad = std::max(finite_or(c.settle_angle_rad, 0.005235987755982988), 0.001);
  out.settle_velocity_rad_s =
      std::max(finite_or(c.settle_velocity_rad_s, 0.08726646259971647), 0.001);
  out.image_timeout_s = std::max(finite_or(c.image_timeout_s, 3.0), 0.05);
  return out;
}

void GimbalNucController::initialize(SimulationState& state) {
  // A command counted before the start is not executed.
  last_command_count_ = state.nuc_command_count;
  state.gimbal_nuc = GimbalNucState{};
  // Idle values, the same ones that a plain camera NUC leaves; start_gimbal_sequence overwrites
  // both.
  state.gimbal_nuc.saved_mode = 1;
  state.gimbal_nuc.nuc_tilt_rad = kPi / 4.0;
}

// The count is what marks a new request, so asking twice for the same type still registers as two
// requests.
void GimbalNucController::request_image_nuc(SimulationState& state, uint8_t type) {
  state.image_nuc_request = type;
  ++state.image_nuc_request_count;
}

// Uses the configured NUC tilt, or the upper stop if none is set, and keeps it within the stops so
// that phase 1 has a target the axis can reach.
double GimbalNucController::nuc_tilt_position(const SimulationConfig& config) const {
  const AxisPhysicsConfig axis = with_finite_stops(config.tilt);
  const double tilt = finite_or(config_.tilt_position_rad, axis.max_angle_rad);
  return clamp_value(tilt, axis.min_angle_rad, axis.max_angle_rad);
}

// Needs small errors and low speeds on both axes together, so an axis swinging through its target
// does not count as arrived.
bool GimbalNucController::target_reached(const SimulationState& state,
                                         const SimulationConfig& config) const {
  const GimbalNucState& nuc = state.gimbal_nuc;
  double pan_error = nuc.target_pan_rad - state.pan.position_rad;
  // On a continuous axis 179° and -179° are 2° apart, not 358°.
  if (config.pan.continuous) pan_error = wrap_pi(pan_error);
  const double tilt_error = nuc.target_tilt_rad - state.tilt.position_rad;
  return std::fabs(pan_error) <= config_.settle_angle_rad &&
         std::fabs(tilt_error) <= config_.settle_angle_rad &&
         std::fabs(state.pan.velocity_rad_s) <= config_.settle_velocity_rad_s &&
         std::fabs(state.tilt.velocity_rad_s) <= config_.settle_velocity_rad_s;
}

// Takes a snapshot of where to return before anything moves. Called during a sequence it replaces
// it, and the snapshot is then of the axes at that moment.
void GimbalNucController::start_gimbal_sequence(SimulationState& state,
                                                const SimulationConfig& config) {
  GimbalNucState& nuc = state.gimbal_nuc;
  nuc = GimbalNucState{};
  nuc.active = true;
  nuc.phase = 1;
  nuc.command_count = state.nuc_command_count;
  nuc.command = state.nuc_command;
  // The low bit picks the image NUC type: command 2 gives type 0, command 3 gives type 1.
  nuc.image_nuc_type = state.nuc_command & 1u;
  nuc.saved_mode = state.gimbal_mode;
  nuc.start_pan_rad = state.pan.position_rad;
  nuc.nuc_tilt_rad = nuc_tilt_position(config);
  // Set here because step() may test for arrival in this same call, before the mechanics has
  // computed a target.
  nuc.target_pan_rad = nuc.start_pan_rad;
  nuc.target_tilt_rad = nuc.nuc_tilt_rad;
  // Modes with a set target return to that target even if the axes had not reached it yet. The
  // others save the present position, which the mechanics can replace in phase 3.
  switch (state.gimbal_mode) {
    case kGimbalModePosition:
    case 4:
      nuc.return_pan_rad = state.position_target_pan_rad;
      nuc.return_tilt_rad = state.position_target_tilt_rad;
      break;
    case kGimbalModePreset:
      nuc.return_pan_rad = state.preset_target_pan_rad;
      nuc.return_tilt_rad = state.preset_target_tilt_rad;
      break;
    case kGimbalModeHome:
      nuc.return_pan_rad = 0.0;
      nuc.return_tilt_rad = 0.0;
      break;
    default:
      nuc.return_pan_rad = state.pan.position_rad;
      nuc.return_tilt_rad = state.tilt.position_rad;
      break;
  }
  // Built from the raw axis angles, not the reported ones, because step_gimbal_nuc turns the
  // result back into axis targets.
  const LineOfSightAngles los = line_of_sight_from_gimbal(
      line_of_sight_navigation(state), state.pan.position_rad, state.tilt.position_rad);
  nuc.saved_los_yaw_rad = los.azimuth_rad;
  nuc.saved_los_pitch_rad = los.elevation_rad;
}

void GimbalNucController::process_new_command(SimulationState& state,
                                              const SimulationConfig& config) {
  if (state.nuc_command > 1) {
    start_gimbal_sequence(state, config);
    return;
  }
  // 0 or 1: a plain camera NUC, aborting any sequence.
  state.gimbal_nuc = GimbalNucState{};
  state.gimbal_nuc.saved_mode = 1;
  state.gimbal_nuc.nuc_tilt_rad = kPi / 4.0;
  request_image_nuc(state, state.nuc_command);
}

// Advances the sequence after taking any new command: 1 moves to the NUC tilt, 2 waits for the
// image NUC, 3 returns. Arrival in phase 1 runs straight into phase 2, so the image NUC is
// requested in the same call.
void GimbalNucController::step(SimulationState& state, const SimulationConfig& config, double dt) {
  // Any difference counts, so a counter that wraps still triggers. Several commands between two
  // steps collapse into the latest one.
  if (state.nuc_command_count != last_command_count_) {
    last_command_count_ = state.nuc_command_count;
    process_new_command(state, config);
  }
  GimbalNucState& nuc = state.gimbal_nuc;
  if (!nuc.active) return;
  nuc.phase_elapsed_s += dt > 0.0 ? dt : 0.0;
  // Clearing active is what lets the mechanics resume the selected mode on its next step.
  auto end_sequence = [&nuc] {
    nuc.active = false;
    nuc.phase = 0;
    nuc.phase_elapsed_s = 0.0;
  };
  if (nuc.phase == 1) {
    if (!target_reached(state, config)) return;
    nuc.phase = 2;
    nuc.phase_elapsed_s = 0.0;
  }
  if (nuc.phase == 2) {
    // Requested once per sequence. The wait starts here, so time spent before the request does not
    // count against the time-out.
    if (!nuc.image_nuc_requested) {
      request_image_nuc(state, nuc.image_nuc_type);
      nuc.image_nuc_requested = true;
      nuc.phase_elapsed_s = 0.0;
      return;
    }
    // The running flag is believed only once this very request is acknowledged; otherwise a NUC
    // still running from an earlier request would be taken for it.
    if (state.ir_nuc.acknowledged_count == state.image_nuc_request_count &&
        !nuc.image_nuc_seen_running) {
      nuc.image_nuc_seen_running = state.ir_nuc.running;
    }
    const bool done = nuc.image_nuc_seen_running && !state.ir_nuc.running;
    // The time-out also covers an image NUC that starts and ends between two steps, which is never
    // seen running.
    if (!done && nuc.phase_elapsed_s < config_.image_timeout_s) return;
    // The return target is set by the mechanics' next step; it is checked from then on.
    nuc.phase = 3;
    nuc.phase_elapsed_s = 0.0;
    return;
  }
  if (nuc.phase == 3) {
    if (target_reached(state, config)) end_sequence();
    return;
  }
  end_sequence();
}

}  // namespace gimbal_simu
