/*
 * Converts position targets and rate commands into motor effort scaled by maximum torque.
 * AxisPositionController turns a position error into a limited speed and then into effort, or
 * snaps the axis to the target once it has settled. GyroStabilizedVelocityController::step smooths
 * the commanded rates, lets the line-of-sight hold add its correction, picks gyro, encoder or axis
 * feedback, and closes a PI loop on each axis. Its memory between steps lives in the
 * velocity_control part of the simulation state, not in the controller, so reset and
 * rebase_velocity_los_hold act on that state.
 */
#include "gimbal_simu/gimbal_control.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {

namespace {

// Pitch stops just short of vertical, where azimuth is no longer defined.
constexpr double kLosPitchLimit = 1.5706963267948966;  // π/2 − 1e-4
// Equals 0.05 degrees, and the velocity default below equals 30 degrees per second.
constexpr double kDefaultSettleErrorRad = 0.0008726646259971648;
constexpr double kDefaultSettleVelocityRadS = 0.5235987755982988;
constexpr double kMinTrackingLimit = 0.05;
// A feed-forward rate above this marks the target as moving.
constexpr double kFeedForwardEpsilon = 1e-4;
constexpr double kMaxCruiseMargin = 0.08726646259971647;  // 5°/s

// Divisor that turns torque into effort: with a 2 N·m maximum, 1 N·m becomes 0.5. The floor of
// 1e-6 prevents division by zero.
double torque_scale(double max_torque_nm) {
  return std::isfinite(max_torque_nm) ? std::max(max_torque_nm, 1e-6) : 1e-6;
}

double positive_gain(double gain) {
  return std::isfinite(gain) && gain > 0.0 ? gain : 0.0;
}

double clamp_pitch(double pitch) {
  return clamp_value(pitch, -kLosPitchLimit, kLosPitchLimit);
}

// Takes a new hold target at the current (filtered) line of sight with clean errors.
void rebase_hold(VelocityControlState& vc, double az, double el) {
  vc.los_ref = {az, el};
  vc.hold_active = true;
  vc.los_rate_initialized = true;
  vc.los_err = {};
  vc.los_err_copy = {};
  vc.los_err_rate = {};
  vc.previous_los_err = {};
  vc.los_corr_target = {};
  vc.los_corr = {};
  vc.error_rate_initialized = true;
}

}  // namespace

std::pair<double, double> reported_gimbal_angles(const SimulationState& state) {
  // While a flip is running, its own output angles stand in for the axis positions.
  if (state.flip.flip_active) {
    return {state.flip.flip_output_pan_rad, state.flip.flip_output_tilt_rad};
  }
  const double pan = finite_or(state.pan.position_rad, 0.0);
  const double tilt = finite_or(state.tilt.position_rad, 0.0);
  // After a flip the over-the-top pose is reported as the equivalent upright one, which points the
  // same way. Pan 0.5 and tilt 2.0 become about -2.64 and 1.14.
  if (state.flip.flip_state) return {wrap_pi(pan - kPi), wrap_pi(kPi - tilt)};
  return {wrap_pi(pan), wrap_pi(tilt)};
}

NavigationRuntimeState line_of_sight_navigation(const SimulationState& state) {
  NavigationRuntimeState nav = state.navigation;
  const ImuAttitudeState& imu = state.imu_attitude;
  if (!imu.valid) return nav;
  // The filtered attitude is used only while the navigation attitude still equals the raw sample
  // stored with it. If navigation has changed since, the filter output belongs to another
  // attitude.
  const double difference = std::fabs(wrap_pi(nav.roll_rad - imu.raw_attitude[0])) +
                            std::fabs(wrap_pi(nav.pitch_rad - imu.raw_attitude[1])) +
                            std::fabs(wrap_pi(nav.yaw_rad - imu.raw_attitude[2]));
  // Written as a negated comparison so that a NaN difference also falls back to plain navigation.
  if (!(difference <= 1e-9)) return nav;
  nav.roll_rad = imu.filtered_attitude[0];
  nav.pitch_rad = imu.filtered_attitude[1];
  nav.yaw_rad = imu.filtered_attitude[2];
  // IMU rates replace only rates already marked valid. Their timestamp comes along, so the age
  // check in geotracking measures the IMU sample.
  if (nav.rates_valid) {
    nav.roll_rate_rad_s = imu.rates[0];
    nav.pitch_rate_rad_s = imu.rates[1];
    nav.yaw_rate_rad_s = imu.rates[2];
    nav.rates_time_s = imu.time_s;
  }
  return nav;
}

// Drops the hold and the PI integrators but keeps the command smoothing. With the initialised
// flags cleared, the next step seeds its filters from the first measurement and takes a new hold
// target there.
void rebase_velocity_los_hold(SimulationState& state) {
  if (state.gimbal_mode != kGimbalModeRate) return;
  VelocityControlState& vc = state.velocity_control;
  vc.hold_active = false;
  vc.los_rate_initialized = false;
  vc.raw_los_initialized = false;
  vc.measurement_filter_initialized = false;
  vc.error_rate_initialized = false;
  vc.los_err = {};
  vc.los_err_copy = {};
  vc.los_err_rate = {};
  vc.los_corr_target = {};
  vc.los_corr = {};
  vc.pan_i = 0.0;
  vc.tilt_i = 0.0;
  vc.los_rebase = false;
  vc.los_manual = false;
}

// --- Positioning -------------------------------------------------------------------------

AxisPositionController::AxisPositionController(const AxisPhysicsConfig& axis,
                                               const MotorDriverConfig& driver)
    : config_(axis), model_(axis), torque_scale_(torque_scale(driver.max_torque_nm)) {
  // Dividing by the torque scale here lets velocity_command work directly in effort.
  velocity_gain_ =
      std::isfinite(axis.velocity_kp) ? std::max(axis.velocity_kp, 0.0) / torque_scale_ : 0.0;
}

MotorDriveCommand AxisPositionController::velocity_command(const AxisRuntimeState& axis,
                                                           double rate) const {
  const double limit = axis_velocity_limit(config_);
  const double v = clamp_value(finite_or(rate, 0.0), -limit, limit);
  // Friction is compensated for the wanted speed, not the measured one, so an axis at rest gets
  // its breakaway share as soon as motion is requested.
  const double feed_forward = finite_or(config_.viscous_friction_nm_per_rad_s, 0.0) * v +
                              finite_or(config_.coulomb_friction_nm, 0.0) * sign_of(v);
  const double velocity = finite_or(axis.velocity_rad_s, 0.0);
  return {true, (v - velocity) * velocity_gain_ + feed_forward / torque_scale_};
}

// Ends a move when both position and speed are inside their windows. The axis is changed only on
// success: it is placed exactly on the target and its stored efforts and torques are cleared.
bool AxisPositionController::settle(AxisRuntimeState& axis, double target) const {
  const double e = model_.position_error(target, axis.position_rad);
  const double angle_window = std::isfinite(config_.position_settle_error_rad)
                                  ? std::max(config_.position_settle_error_rad, 1e-6)
                                  : kDefaultSettleErrorRad;
  const double rate_window = std::isfinite(config_.position_settle_velocity_rad_s)
                                 ? std::max(config_.position_settle_velocity_rad_s, 1e-6)
                                 : kDefaultSettleVelocityRadS;
  // The negated comparisons make a NaN error or speed count as not settled.
  if (!(std::fabs(e) <= angle_window) || !(std::fabs(axis.velocity_rad_s) <= rate_window)) {
    return false;
  }
  model_.snap_to_position(axis, target);
  axis.command_effort = 0.0;
  axis.applied_effort = 0.0;
  axis.command_torque_nm = 0.0;
  axis.applied_torque_nm = 0.0;
  return true;
}

MotorDriveCommand AxisPositionController::tracking_command(AxisRuntimeState& axis, double target,
                                                           double feed_forward_rad_s,
                                                           double rate_limit) const {
  // A non-finite caller limit falls back to the smallest limit, not to the full axis speed.
  double limit = std::min(axis_velocity_limit(config_), finite_or(rate_limit, kMinTrackingLimit));
  // Keeps some speed available so that a zero limit cannot stall the move; the negated test also
  // catches NaN.
  if (!(limit > kMinTrackingLimit)) limit = kMinTrackingLimit;
  const double ff = clamp_value(finite_or(feed_forward_rad_s, 0.0), -limit, limit);
  const bool tracking = std::fabs(ff) > kFeedForwardEpsilon;
  // Settling is tried only for a target at rest. Snapping to a moving one would stop the drive at
  // every pass through the window.
  if (!tracking && settle(axis, target)) return {false, 0.0};

  const double e = model_.position_error(target, axis.position_rad);
  double v = 0.0;
  if (tracking) {
    const double k = std::isfinite(config_.tracking_position_kp)
                         ? std::max(config_.tracking_position_kp, 0.0)
                         : 8.0;
    double c = kPi / 4.0;
    if (std::isfinite(config_.tracking_max_correction_rad_s)) {
      c = std::max(config_.tracking_max_correction_rad_s, 0.0);
    }
    c = std::min(c, limit);
    // Only the correction is capped at c, so feed-forward still carries the target's motion. With
    // gain 8, an error of 0.2 asks for 1.6, is cut to about 0.785, and a feed-forward of 0.3 makes
    // 1.085 rad/s.
    v = clamp_value(k * e, -c, c) + ff;
  } else {
    const double accel = std::isfinite(config_.position_profile_accel_rad_s2)
                             ? std::max(config_.position_profile_accel_rad_s2, 0.1)
                             : 3.0;
    // Highest speed from which the axis can still stop within the remaining error at this
    // deceleration: 3 rad/s² and 0.06 rad give 0.6 rad/s.
    const double braking = std::sqrt(2.0 * accel * std::fabs(e));
    // Cruise stays 5 percent below the limit, but at most 5°/s below it: a limit of 1 gives 0.95,
    // a limit of 4 gives about 3.91.
    const double cruise = std::max(limit - std::min(0.05 * limit, kMaxCruiseMargin), 0.05);
    const double proportional =
        std::isfinite(config_.position_kp) ? std::fabs(config_.position_kp * e) : 0.0;
    // The smallest of the three speeds wins: cruise far from the target, then braking or the
    // proportional term as the error shrinks. A non-finite position_kp makes the proportional term
    // zero and so removes the approach speed.
    v = sign_of(e) * std::min({cruise, braking, proportional}) + ff;
  }
  return velocity_command(axis, clamp_value(v, -limit, limit));
}

// --- Rate control with line-of-sight hold --------------------------------------------------

GyroStabilizedVelocityController::GyroStabilizedVelocityController(
    const GyroVelocityControlConfig& config, const MotorDriverConfig& pan_driver,
    const MotorDriverConfig& tilt_driver)
    : config_(config) {
  const double s_pan = torque_scale(pan_driver.max_torque_nm);
  const double s_tilt = torque_scale(tilt_driver.max_torque_nm);
  // Each gain is scaled by its own motor's torque, so the PI sums are in effort units.
  pan_kp_norm_ = positive_gain(config.pan_kp_nm_per_rad_s) / s_pan;
  pan_ki_norm_ = positive_gain(config.pan_ki_nm_per_rad) / s_pan;
  tilt_kp_norm_ = positive_gain(config.tilt_kp_nm_per_rad_s) / s_tilt;
  tilt_ki_norm_ = positive_gain(config.tilt_ki_nm_per_rad) / s_tilt;
  const double limit_nm = finite_or(config.integrator_limit_nm, 0.0);
  // The integrator may hold at most the full effort: 0.5 N·m on a 2 N·m motor gives 0.25. A
  // negative setting becomes zero, which disables integral action.
  pan_integrator_limit_ = clamp_value(limit_nm / s_pan, 0.0, 1.0);
  tilt_integrator_limit_ = clamp_value(limit_nm / s_tilt, 0.0, 1.0);
}

// Clears everything, including the smoothed command that rebase_velocity_los_hold preserves.
void GyroStabilizedVelocityController::reset(SimulationState& state) {
  state.velocity_control = VelocityControlState{};
}

std::pair<double, double> GyroStabilizedVelocityController::smoothed_input_references(
    SimulationState& state, double pan, double tilt, double dt) const {
  VelocityControlState& vc = state.velocity_control;
  // The raw command is stored before filtering because los_hold_references reads it to decide
  // whether the operator is steering.
  vc.cmd_ref = {finite_or(pan, 0.0), finite_or(tilt, 0.0)};
  const double deadband = std::isfinite(config_.reference_deadband_rad_s)
                              ? std::max(config_.reference_deadband_rad_s, 0.0)
                              : 0.0;
  auto apply_deadband = [deadband](double c) {
    // The deadband is subtracted rather than just cut out, so the output has no step at its edge:
    // with 0.01, a command of 0.03 becomes 0.02.
    return std::fabs(c) <= deadband ? 0.0 : c - deadband * sign_of(c);
  };
  if (!vc.smoothing_initialized) {
    // Smoothing starts from zero, so the first command is filtered up from rest.
    vc.cmd_smooth = {};
    vc.smoothing_initialized = true;
  }
  const double alpha = low_pass_alpha(config_.reference_filter_hz, dt);
  vc.cmd_smooth.pan += alpha * (apply_deadband(vc.cmd_ref.pan) - vc.cmd_smooth.pan);
  vc.cmd_smooth.tilt += alpha * (apply_deadband(vc.cmd_ref.tilt) - vc.cmd_smooth.tilt);
  return {vc.cmd_smooth.pan, vc.cmd_smooth.tilt};
}

// Returns the commanded rates plus a correction that pulls the line of sight back to a stored
// direction. It needs smoothed_input_references to have run in the same step, and leaves its
// filters, errors and flags in velocity_control for the next one.
std::pair<double, double> GyroStabilizedVelocityController::los_hold_references(
    SimulationState& state, double a, double b, double dt) const {
  VelocityControlState& vc = state.velocity_control;
  const auto [pan, tilt] = reported_gimbal_angles(state);
  const LineOfSightAngles measured =
      line_of_sight_from_gimbal(line_of_sight_navigation(state), pan, tilt);
  double az = measured.azimuth_rad;
  double el = clamp_pitch(measured.elevation_rad);
  // Cleared on each call, so a rebase shows up as a flag for one step only.
  vc.los_rebase = false;

  auto positive_or_zero = [](double v) { return std::isfinite(v) && v > 0.0 ? v : 0.0; };
  // Zero, negative or non-finite settings disable the feature: no jump detection here, and a quiet
  // band that only an exact zero command can satisfy.
  const double jump = positive_or_zero(config_.los_hold_rebase_jump_rad);
  const double quiet_band = positive_or_zero(config_.los_hold_rebase_command_deadband_rad_s);
  // Raw and smoothed commands must both be small. After the operator lets go, the decaying tail of
  // the smoothed command still counts as slewing until it falls inside the band.
  const bool quiet = std::fabs(vc.cmd_ref.pan) <= quiet_band &&
                     std::fabs(vc.cmd_ref.tilt) <= quiet_band && std::fabs(a) <= quiet_band &&
                     std::fabs(b) <= quiet_band;

  // A sudden change without a command is taken as a new direction, not as a disturbance to be
  // fought. Raw samples are compared, since the filter would spread the jump over several steps.
  if (vc.raw_los_initialized && vc.hold_active && quiet && jump > 0.0) {
    const double moved = std::max(std::fabs(wrap_pi(az - vc.previous_los_raw.yaw)),
                                  std::fabs(el - vc.previous_los_raw.pitch));
    if (moved > jump) {
      rebase_hold(vc, az, el);
      // Both filter values are reseeded too, so the filtering and rate code below sees no movement
      // in this step.
      vc.los_filt = {az, el};
      vc.previous_los_filt = {az, el};
      vc.measurement_filter_initialized = true;
      vc.los_rebase = true;
    }
  }
  vc.raw_los_initialized = true;
  vc.previous_los_raw = {az, el};

  const double beta = low_pass_alpha(config_.los_hold_measurement_filter_hz, dt);
  if (vc.measurement_filter_initialized) {
    // The filter moves along the shorter way round: from 3.10 towards -3.10 with beta 0.25 it
    // reaches about 3.12 instead of swinging back through zero.
    vc.los_filt.yaw = wrap_pi(vc.los_filt.yaw + beta * wrap_pi(az - vc.los_filt.yaw));
    vc.los_filt.pitch = clamp_pitch(vc.los_filt.pitch + beta * (el - vc.los_filt.pitch));
  } else {
    vc.los_filt = {az, el};
    vc.measurement_filter_initialized = true;
  }
  az = vc.los_filt.yaw;
  el = vc.los_filt.pitch;

  // The first sample has no predecessor, so its rate is set to zero.
  if (vc.los_rate_initialized && dt > 0.0) {
    vc.los_rate = {wrap_pi(az - vc.previous_los_filt.yaw) / dt,
                   (el - vc.previous_los_filt.pitch) / dt};
  } else {
    vc.los_rate = {};
    vc.los_rate_initialized = true;
  }
  vc.previous_los_filt = {az, el};

  if (!quiet) {
    // The operator is slewing: the target follows the line of sight.
    if (!vc.los_manual) vc.los_rebase = true;
    rebase_hold(vc, az, el);
    vc.los_manual = true;
    // The command passes through unchanged, and the hold correction was just cleared, so nothing
    // opposes the operator.
    return {a, b};
  }
  if (vc.los_manual) {
    // On the first quiet step after slewing, the hold locks onto the direction reached by then.
    rebase_hold(vc, az, el);
    vc.los_rebase = true;
    vc.los_manual = false;
  }
  // Starts a hold when none is active and replaces a non-finite target, which would otherwise
  // spread into every error below.
  if (!vc.hold_active || !std::isfinite(vc.los_ref.yaw) || !std::isfinite(vc.los_ref.pitch)) {
    vc.hold_active = true;
    vc.los_ref = {az, el};
  }
  vc.los_lim = false;

  // Small commanded rates inside the quiet band move the held target.
  if (dt > 0.0) {
    // The same rate is also returned as part of the reference, so the correction has to remove
    // only the remaining drift.
    vc.los_ref.yaw = wrap_pi(vc.los_ref.yaw + a * dt);
    vc.los_ref.pitch = clamp_pitch(vc.los_ref.pitch + b * dt);
  }

  double kp = 6.0;
  if (std::isfinite(config_.los_hold_kp_rad_s_per_rad)) {
    kp = std::max(config_.los_hold_kp_rad_s_per_rad, 0.0);
  }
  const double damping = std::isfinite(config_.los_hold_damping)
                             ? clamp_value(config_.los_hold_damping, 0.0, 2.0)
                             : 0.22;
  // One filter smooths the differentiated error, which amplifies measurement noise; the other
  // smooths the correction itself.
  const double gamma = low_pass_alpha(finite_or(config_.los_hold_error_rate_filter_hz, 4.0), dt);
  const double kappa = low_pass_alpha(finite_or(config_.los_hold_correction_filter_hz, 10.0), dt);
  const double deadband = std::isfinite(config_.los_hold_deadband_rad)
                              ? std::max(config_.los_hold_deadband_rad, 0.0)
                              : 0.0;

  const double e_az = wrap_pi(vc.los_ref.yaw - az);
  // No wrapping is needed, because both pitches are clamped short of vertical.
  const double e_el = vc.los_ref.pitch - el;
  vc.los_err = {e_az, e_el};
  vc.los_err_copy = {e_az, e_el};
  if (vc.error_rate_initialized && dt > 0.0) {
    // The change in yaw error is wrapped as well, so crossing the seam does not create a spike in
    // the rate.
    vc.los_err_rate.yaw +=
        gamma * (wrap_pi(e_az - vc.previous_los_err.yaw) / dt - vc.los_err_rate.yaw);
    vc.los_err_rate.pitch +=
        gamma * ((e_el - vc.previous_los_err.pitch) / dt - vc.los_err_rate.pitch);
  } else {
    vc.los_err_rate = {};
    vc.error_rate_initialized = true;
  }
  vc.previous_los_err = {e_az, e_el};

  auto correction_target = [&](double e, double rate) {
    const double reduced = std::fabs(e) <= deadband ? 0.0 : e - deadband * sign_of(e);
    // Inside the deadband the damping term is dropped too, so noise around the target asks for
    // nothing. With gain 6, deadband 0.001, error 0.003 and no error rate, the result is 0.012
    // rad/s.
    return reduced != 0.0 ? kp * reduced + damping * rate : 0.0;
  };
  vc.los_corr_target = {correction_target(e_az, vc.los_err_rate.yaw),
                        correction_target(e_el, vc.los_err_rate.pitch)};
  // The applied correction follows its target through the filter, so entering the deadband fades
  // it out rather than cutting it.
  vc.los_corr.yaw += kappa * (vc.los_corr_target.yaw - vc.los_corr.yaw);
  vc.los_corr.pitch += kappa * (vc.los_corr_target.pitch - vc.los_corr.pitch);
  return {a + vc.los_corr.yaw, b + vc.los_corr.pitch};
}

// Returns a pan reference and a matching measurement for tilt angle theta and gyro rates w. Both
// must be expressed about the same axis, so whenever the measurement changes from one gyro axis to
// the payload combination, the reference scaling changes with it.
std::pair<double, double> GyroStabilizedVelocityController::pan_feedback(
    double r, double theta, const std::array<double, 3>& w) const {
  constexpr double kDefaultHorizon = 60.0 * kDegToRad;
  constexpr double kDefaultBlend = 5.0 * kDegToRad;
  const double horizon =
      std::isfinite(config_.pan_mixer_horizon_angle_rad)
          ? clamp_value(config_.pan_mixer_horizon_angle_rad, 0.0, 80.0 * kDegToRad)
          : kDefaultHorizon;
  const double width = std::isfinite(config_.pan_mixer_blend_width_rad)
                           ? clamp_value(config_.pan_mixer_blend_width_rad, 1e-6, 10.0 * kDegToRad)
                           : kDefaultBlend;
  // Folds tilt to its distance from the nearer horizon, so over-the-top poses are treated alike:
  // 120 degrees becomes 60, and -150 becomes -30. This expects theta within ±π.
  double folded = theta;
  if (theta > kHalfPi) {
    folded = kPi - theta;
  } else if (theta < -kHalfPi) {
    folded = -kPi - theta;
  }
  const double c = std::cos(theta);
  // Recovers the rotation about the pan axis from two gyro axes. A pure pan rate p appears as
  // p·cos(theta) on the first and -p·sin(theta) on the third, and this sum gives p back.
  const double payload_pan_rate = w[0] * c - w[2] * std::sin(theta);
  // The sign keeps the feedback direction right when tilt has passed vertical and the cosine is
  // negative.
  const double s = c >= 0.0 ? 1.0 : -1.0;
  // Near the horizon the pan gyro sees the pan axis; towards the zenith or nadir the payload
  // frame takes over.
  if (std::fabs(folded) < horizon) return {std::fabs(c) * r, s * w[0]};
  const double outer = horizon + width;
  // With the default 60 and 5 degrees, the payload combination is used alone between 65 and 115
  // degrees of tilt, on either side.
  if (std::fabs(theta) > outer && std::fabs(theta) < kPi - outer) return {r, payload_pan_rate};
  // Blend weight across the transition: with the defaults, 62 degrees gives 0.4. At 0 and 1 the
  // mix equals the neighbouring branches, so reference and measurement do not step at the borders.
  const double o = clamp_value((std::fabs(folded) - horizon) / width, 0.0, 1.0);
  return {(1.0 - o) * std::fabs(c) * r + o * r, (1.0 - o) * s * w[0] + o * payload_pan_rate};
}

double GyroStabilizedVelocityController::friction_feedforward_effort(const AxisPhysicsConfig& axis,
                                                                     double rate) {
  const double viscous = finite_or(axis.viscous_friction_nm_per_rad_s, 0.0);
  const double coulomb = finite_or(axis.coulomb_friction_nm, 0.0);
  // Scaled by the axis configuration's maximum torque, while the PI gains use the motor driver's.
  // The two have to agree for the terms to share one effort scale.
  return (viscous * rate + coulomb * sign_of(rate)) / torque_scale(axis.max_torque_nm);
}

// Computes one axis's effort and updates the caller's integrator in place. The sum is returned
// without a limit of its own; only the integral part is bounded.
double GyroStabilizedVelocityController::pi_effort(double reference, double measurement,
                                                   double feed_forward, double kp, double ki,
                                                   double limit, double& integrator, double dt) {
  const double e = reference - measurement;
  // Stored effort that opposes the current error is dropped at once. With 0.2 stored and an error
  // of -0.1, integration restarts from zero instead of unwinding first.
  if (integrator * e < 0.0) integrator = 0.0;
  integrator += std::max(ki, 0.0) * e * dt;
  // Anti-windup: the integrator stays within its derived limit.
  integrator = clamp_value(integrator, -limit, limit);
  return finite_or(feed_forward, 0.0) + std::max(kp, 0.0) * e + integrator;
}

GimbalDriveCommand GyroStabilizedVelocityController::step(SimulationState& state,
                                                          const AxisPhysicsConfig& pan_config,
                                                          const AxisPhysicsConfig& tilt_config,
                                                          double pan_rate_command,
                                                          double tilt_rate_command,
                                                          double dt) const {
  // A zero, negative or NaN step gives zero effort and leaves the controller state untouched.
  if (!(dt > 0.0)) return {{true, 0.0}, {true, 0.0}};
  // Capping the step keeps one long pause from causing a large jump in the integrators or the hold
  // target.
  dt = std::min(dt, 0.1);

  const GyroState& gyro = state.gyro;
  // Valid alone is not enough: feedback also needs a non-zero sequence number, and the encoder
  // likewise a non-zero sample count.
  const bool gyro_mode = gyro.valid && gyro.sequence != 0;
  std::array<double, 3> blended = gyro.corrected_rates;
  if (gyro.rates_fresh) {
    const double blend = std::isfinite(config_.gyro_raw_feedback_blend)
                             ? clamp_value(config_.gyro_raw_feedback_blend, 0.0, 1.0)
                             : 0.0;
    for (size_t i = 0; i < 3; ++i) {
      // A blend of 1 uses the corrected rates and 0 the filtered ones: at 0.25, rates of 0.4 and
      // 0.2 give 0.25. Without fresh rates the corrected values are used alone.
      blended[i] = blend * gyro.corrected_rates[i] + (1.0 - blend) * gyro.filtered_rates[i];
    }
  }
  const EncoderState& encoder = state.encoder;
  const bool encoder_mode = encoder.valid && encoder.sample_count != 0;

  // Smoothing has to come first, because the hold reads both its result and the raw command it
  // stores.
  auto [a, b] = smoothed_input_references(state, pan_rate_command, tilt_rate_command, dt);
  std::tie(a, b) = los_hold_references(state, a, b, dt);

  VelocityControlState& vc = state.velocity_control;
  double pan_ref = a;
  const double tilt_ref = b;
  double pan_meas = 0.0;
  double tilt_meas = 0.0;
  // The gyro takes priority, then the encoder, then the simulated axis speeds. Only the gyro
  // branch rewrites the pan reference, since only there does the measurement depend on tilt.
  if (gyro_mode) {
    // The mixer gets the raw axis angle, not the reported one, because it handles poses past
    // vertical itself.
    const double tilt_angle = state.tilt.position_rad;
    std::tie(pan_ref, pan_meas) = pan_feedback(a, tilt_angle, blended);
    tilt_meas = blended[1];
    // The alternate rates are stored next to the values in use and do not enter the PI loop.
    vc.pan_rate_alternate = pan_feedback(a, tilt_angle, gyro.corrected_rates).second;
    vc.tilt_rate_alternate = gyro.corrected_rates[1];
  } else if (encoder_mode) {
    pan_meas = encoder.pan_filtered_rate;
    tilt_meas = encoder.tilt_filtered_rate;
    vc.pan_rate_alternate = encoder.pan_raw_rate;
    vc.tilt_rate_alternate = encoder.tilt_raw_rate;
  } else {
    pan_meas = state.pan.velocity_rad_s;
    tilt_meas = state.tilt.velocity_rad_s;
    vc.pan_rate_alternate = pan_meas;
    vc.tilt_rate_alternate = tilt_meas;
  }
  vc.pan_ref = pan_ref;
  vc.tilt_ref = tilt_ref;
  vc.pan_meas = pan_meas;
  vc.tilt_meas = tilt_meas;
  vc.pan_err = pan_ref - pan_meas;
  vc.tilt_err = tilt_ref - tilt_meas;
  vc.encoder_pan_rate = encoder.pan_filtered_rate;
  vc.encoder_tilt_rate = encoder.tilt_filtered_rate;
  vc.gyro_feedback_active = gyro_mode;
  vc.encoder_feedback_active = encoder_mode;

  // Friction feed-forward from the true axis rates.
  const double pan_ff = friction_feedforward_effort(pan_config, state.pan.velocity_rad_s);
  const double tilt_ff = friction_feedforward_effort(tilt_config, state.tilt.velocity_rad_s);
  // The integrator is passed by reference into the shared state, which is how it carries over to
  // the next step.
  vc.pan_eff = pi_effort(vc.pan_ref, vc.pan_meas, pan_ff, pan_kp_norm_, pan_ki_norm_,
                         pan_integrator_limit_, vc.pan_i, dt);
  vc.tilt_eff = pi_effort(vc.tilt_ref, vc.tilt_meas, tilt_ff, tilt_kp_norm_, tilt_ki_norm_,
                          tilt_integrator_limit_, vc.tilt_i, dt);
  return {{true, vc.pan_eff}, {true, vc.tilt_eff}};
}

}  // namespace gimbal_simu
