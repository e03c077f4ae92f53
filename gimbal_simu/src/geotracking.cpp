/*
 * Turns a geographic target into pan and tilt references, and the ground point the camera already
 * looks at into the axis rates that keep it in view. Both paths estimate rates the same way: solve
 * the aim now, solve it again for a state predicted a short lookahead later, and divide the
 * difference by that time. GeotrackingController answers a failed check with a reference that
 * holds the present axis positions, and applies the axis stops last. SceneTrackingFeedForwardModel
 * reports its failures through a status, and its result reaches the shared simulation state only
 * through publish.
 */
#include "gimbal_simu/geotracking.hpp"

#include <algorithm>
#include <cmath>

#include "gimbal_simu/axis_physics.hpp"
#include "gimbal_simu/gimbal_control.hpp"

namespace gimbal_simu {

namespace {

// Attitude rates older than this are left out of the lookahead prediction.
constexpr double kGeoMaxRateAgeS = 0.25;
// Equals 300 degrees per second; used where the configured rate limit is not finite.
constexpr double kDefaultMaxRateRadS = 5.235987755982989;

// Clamps an angle to an axis's stops (or wraps it on a continuous axis); true when it moved.
bool limit_to_axis(const AxisPhysicsConfig& axis, double& angle) {
  // A continuous axis has no stops, so wrapping is not reported as a limit even when it changes
  // the number.
  if (axis.continuous) {
    angle = wrap_pi(angle);
    return false;
  }
  const double clamped = clamp_value(angle, axis.min_angle_rad, axis.max_angle_rad);
  // The tolerance keeps rounding noise from being reported as a limit. With a stop at 1.0, an
  // angle of 1.2 becomes 1.0 and returns true.
  const bool limited = std::fabs(clamped - angle) > 1e-9;
  angle = clamped;
  return limited;
}

}  // namespace

GeotrackingController::GeotrackingController(const SimulationConfig& config) : config_(config) {
  // The stops are adjusted in the controller's own copy, so apply_axis_limits works from these
  // values and not from the caller's configuration.
  config_.pan = with_finite_stops(config.pan);
  config_.tilt = with_finite_stops(config.tilt);
}

GeotrackingInput GeotrackingController::input_from_state(const SimulationState& state) const {
  GeotrackingInput input;
  // The attitude comes through line_of_sight_navigation, so the aim uses the filtered IMU attitude
  // whenever that still belongs to the current navigation state.
  input.navigation = line_of_sight_navigation(state);
  input.pan = state.pan;
  input.tilt = state.tilt;
  input.target_valid = state.geotracking_target_valid;
  input.target = {state.geotracking_target_latitude_rad, state.geotracking_target_longitude_rad,
                  state.geotracking_target_altitude_m};
  input.target_velocity_ned_m_s = state.geotracking_target_velocity_ned_m_s;
  input.target_velocity_valid = state.geotracking_target_velocity_valid;
  input.time_s = state.time_s;
  return input;
}

GeotrackingReference GeotrackingController::resolve(const SimulationState& state) const {
  return resolve(input_from_state(state));
}

// Builds the answer for every rejected target. The measured axis positions are echoed back, so a
// caller that follows the angles without checking valid is asked to stay where it is.
GeotrackingReference GeotrackingController::hold(GeotrackingStatus status,
                                                 const GeotrackingInput& input) const {
  GeotrackingReference reference;
  reference.status = status;
  reference.valid = false;
  reference.pan_rad = input.pan.position_rad;
  reference.tilt_rad = input.tilt.position_rad;
  return reference;
}

LlhPosition GeotrackingController::predict_target(const GeotrackingInput& input, double dt) const {
  // Without a valid velocity the target is treated as stationary.
  if (!input.target_velocity_valid) return input.target;
  const auto& v = input.target_velocity_ned_m_s;
  // Displacement is velocity times time along north, east and down: 20 m/s north over 0.05 s moves
  // the target 1 m north.
  return offset_llh(input.target, {v[0] * dt, v[1] * dt, v[2] * dt});
}

GeotrackingStatus GeotrackingController::apply_axis_limits(GeotrackingReference& reference) const {
  // Pan is limited before the tilt test can return, so both angles are always brought within
  // range. When both hit a stop, the status names tilt.
  const bool pan_limited = limit_to_axis(config_.pan, reference.pan_rad);
  if (limit_to_axis(config_.tilt, reference.tilt_rad)) return GeotrackingStatus::tilt_limited;
  return pan_limited ? GeotrackingStatus::pan_limited : GeotrackingStatus::tracking;
}

double GeotrackingController::clamp_feedforward_rate(double rate) const {
  const double m = finite_or(config_.geotracking.max_feedforward_rate_rad_s, kDefaultMaxRateRadS);
  // A zero or negative limit switches feed-forward off, and also keeps the clamp below from
  // getting reversed bounds.
  if (!(m > 0.0)) return 0.0;
  return clamp_value(finite_or(rate, 0.0), -m, m);
}

GeotrackingReference GeotrackingController::resolve(const GeotrackingInput& input) const {
  if (!input.target_valid) return hold(GeotrackingStatus::idle, input);
  const LlhPosition& target = input.target;
  // Non-finite coordinates are caught before the geometry runs, which gives them a status of their
  // own instead of no_solution.
  if (!std::isfinite(target.latitude_rad) || !std::isfinite(target.longitude_rad) ||
      !std::isfinite(target.altitude_m)) {
    return hold(GeotrackingStatus::invalid_target, input);
  }
  const GeotrackingConfig& geo = config_.geotracking;
  GimbalAim aim;
  // The range is read only after the solver succeeds, so the order of these two conditions
  // matters. A range exactly at the minimum or maximum is accepted.
  if (!compute_gimbal_aim_to_target(input.navigation, target, aim) ||
      aim.range_m < finite_or(geo.min_range_m, 1.0)) {
    return hold(GeotrackingStatus::no_solution, input);
  }
  if (aim.range_m > finite_or(geo.max_range_m, 200000.0)) {
    return hold(GeotrackingStatus::out_of_range, input);
  }
  GeotrackingReference reference;
  reference.status = GeotrackingStatus::tracking;
  reference.valid = true;
  reference.pan_rad = aim.pan_rad;
  reference.tilt_rad = aim.tilt_rad;
  reference.range_m = aim.range_m;

  // Feed-forward: where the target will be seen after the lookahead, vehicle and target moved.
  const double lookahead = finite_or(geo.feedforward_lookahead_s, 0.05);
  // A tiny or negative lookahead skips the prediction, since it is the divisor below.
  if (lookahead > 1e-6) {
    NavigationRuntimeState ahead = predict_navigation(input.navigation, lookahead);
    const NavigationRuntimeState& nav = input.navigation;
    // Fresh rates replace the predicted attitude. The sum starts from nav and not from ahead, so
    // attitude motion already added by predict_navigation is not counted twice.
    if (nav.rates_valid && input.time_s - nav.rates_time_s <= kGeoMaxRateAgeS) {
      ahead.roll_rad = wrap_pi(nav.roll_rad + nav.roll_rate_rad_s * lookahead);
      ahead.pitch_rad = wrap_pi(nav.pitch_rad + nav.pitch_rate_rad_s * lookahead);
      ahead.yaw_rad = wrap_pi(nav.yaw_rad + nav.yaw_rate_rad_s * lookahead);
    }
    GimbalAim next;
    // If the predicted aim has no solution, the rates keep their initial values and the position
    // reference stays valid.
    if (compute_gimbal_aim_to_target(ahead, predict_target(input, lookahead), next)) {
      // The difference is wrapped so that crossing the ±π seam stays a small move: from 3.13 to
      // -3.13 over 0.05 s gives about 0.46 rad/s, not -125.
      reference.pan_rate_rad_s =
          clamp_feedforward_rate(wrap_pi(next.pan_rad - aim.pan_rad) / lookahead);
      reference.tilt_rate_rad_s =
          clamp_feedforward_rate((next.tilt_rad - aim.tilt_rad) / lookahead);
    }
  }
  // Limiting comes after the rates, which are therefore derived from the unclamped aim. A limited
  // reference stays valid and only its status changes.
  const GeotrackingStatus limited = apply_axis_limits(reference);
  if (limited != GeotrackingStatus::tracking) reference.status = limited;
  return reference;
}

// Finds the rates that hold the currently viewed ground point while the vehicle moves. Early
// returns keep what was computed so far, so a too-far result still carries its ground point and
// range; valid is set only at the end.
SceneTrackingFeedForward SceneTrackingFeedForwardModel::resolve(
    const SimulationState& state) const {
  SceneTrackingFeedForward out;
  if (!config_.enabled) return out;
  NavigationRuntimeState nav = line_of_sight_navigation(state);
  const LineOfSightAngles los =
      line_of_sight_from_gimbal(nav, state.pan.position_rad, state.tilt.position_rad);
  // The measured line of sight is written into the local navigation copy so that the projection
  // below follows the real camera direction.
  nav.los_yaw_rad = los.azimuth_rad;
  nav.los_pitch_rad = los.elevation_rad;
  nav.los_roll_rad = los.roll_rad;

  LlhPosition ground;
  if (!project_los_to_altitude(nav, state.navigation.los_altitude_m, ground)) {
    out.status = kSceneTrackingNoGround;
    return out;
  }
  out.ground_latitude_rad = ground.latitude_rad;
  out.ground_longitude_rad = ground.longitude_rad;
  out.ground_altitude_m = ground.altitude_m;
  GimbalAim aim;
  // The present aim is solved from the ground point rather than taken from the axis positions, so
  // both ends of the rate difference come from the same solver.
  if (!compute_gimbal_aim_to_target(nav, ground, aim)) {
    out.status = kSceneTrackingNoAim;
    return out;
  }
  out.range_m = aim.range_m;

  double min_range = 50.0;
  if (std::isfinite(config_.min_range_m)) min_range = std::max(config_.min_range_m, 0.0);
  // The maximum is never below the minimum: settings of 500 and 300 give 500 for both.
  const double max_range = std::max(min_range, finite_or(config_.max_range_m, 20000.0));
  if (aim.range_m < min_range) {
    out.status = kSceneTrackingTooClose;
    return out;
  }
  if (aim.range_m > max_range) {
    out.status = kSceneTrackingTooFar;
    return out;
  }
  // The lower bound of 1e-4 s keeps the divisions below well defined.
  const double lookahead =
      std::isfinite(config_.lookahead_s) ? clamp_value(config_.lookahead_s, 1e-4, 1.0) : 0.01;
  GimbalAim next;
  // Only the vehicle is moved forward; the ground point stays fixed.
  if (!compute_gimbal_aim_to_target(predict_navigation(nav, lookahead), ground, next)) {
    out.status = kSceneTrackingNoAim;
    return out;
  }
  double max_rate = kDefaultMaxRateRadS;
  // A configured limit of zero or less forces both rates to zero, yet the result is still marked
  // valid.
  if (std::isfinite(config_.max_rate_rad_s)) max_rate = std::max(config_.max_rate_rad_s, 0.0);
  out.pan_rate_rad_s =
      clamp_value(wrap_pi(next.pan_rad - aim.pan_rad) / lookahead, -max_rate, max_rate);
  out.tilt_rate_rad_s =
      clamp_value(wrap_pi(next.tilt_rad - aim.tilt_rad) / lookahead, -max_rate, max_rate);
  out.status = kSceneTrackingValid;
  out.valid = true;
  return out;
}

void SceneTrackingFeedForwardModel::publish(SimulationState& state,
                                            const SceneTrackingFeedForward& f) {
  SceneTrackingState& s = state.scene_tracking;
  s.status = f.status;
  // Set for rejected results too, so readers must check valid before using the rates.
  s.published = true;
  s.valid = f.valid;
  s.ground_latitude_rad = f.ground_latitude_rad;
  s.ground_longitude_rad = f.ground_longitude_rad;
  s.ground_altitude_m = f.ground_altitude_m;
  s.range_m = f.range_m;
  s.pan_rate_rad_s = f.pan_rate_rad_s;
  s.tilt_rate_rad_s = f.tilt_rate_rad_s;
}

void SceneTrackingFeedForwardModel::reset(SimulationState& state) {
  state.scene_tracking = SceneTrackingState{};
}

}  // namespace gimbal_simu
