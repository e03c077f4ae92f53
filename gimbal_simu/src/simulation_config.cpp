/*
 * Supplies the built-in physics, zoom and focus settings for the two axes and two cameras, and
 * sorts geotracking statuses into errors and limits. The tilt axis starts as a copy of the pan
 * axis and overrides some values, so a change to the pan defaults can reach tilt as well.
 */
#include "gimbal_simu/simulation_config.hpp"

#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu {

AxisPhysicsConfig default_pan_axis_config() {
  AxisPhysicsConfig c;
  c.inertia_kg_m2 = 0.045;
  c.max_torque_nm = 18.0;
  c.motor_response_time_s = 0.004;
  c.viscous_friction_nm_per_rad_s = 0.08;
  c.coulomb_friction_nm = 0.015;
  c.min_angle_rad = -kPi;  // fixed stops, never reached: the axis is continuous
  c.max_angle_rad = kPi;
  c.continuous = true;
  c.position_kp = 42.0;
  c.velocity_kp = 2.6;
  c.max_velocity_rad_s = 5.235987755982989;
  // 524288 is 2^19, so one count is about 12 microradians.
  c.encoder_counts_per_rev = 524288;
  c.position_profile_accel_rad_s2 = 3.0;
  c.position_settle_error_rad = 0.0008726646259971648;
  c.position_settle_velocity_rad_s = 0.5235987755982988;
  c.max_normalized_effort = 1.0;
  c.tracking_position_kp = 8.0;
  c.tracking_max_correction_rad_s = 0.7853981633974483;
  return c;
}

AxisPhysicsConfig default_tilt_axis_config() {
  // Torque, velocity limit, encoder resolution, settling and tracking values stay those of the pan
  // axis.
  AxisPhysicsConfig c = default_pan_axis_config();
  c.inertia_kg_m2 = 0.032;
  c.motor_response_time_s = 0.003;
  c.viscous_friction_nm_per_rad_s = 0.07;
  c.coulomb_friction_nm = 0.012;
  // Tilt has real stops, from -90 to +45 degrees.
  c.min_angle_rad = -1.5707963267948966;
  c.max_angle_rad = 0.7853981633974483;
  c.continuous = false;
  c.position_kp = 38.0;
  c.velocity_kp = 4.5;
  return c;
}

CameraZoomConfig default_day_zoom_config() {
  // Values are matched by position, so their order matters.
  return {1.2, 0.12, 8.0, 1.6};
}
CameraZoomConfig default_ir_zoom_config() {
  return {1.8, 0.18, 4.0, 1.4};
}

CameraFocusConfig default_day_focus_config() {
  return {0.65, 5.0, 0.75, 0.06, 0.14, 0.35, 0.1, 0.08, 0.018, 7.0, 0.0015, 3.6};
}

CameraFocusConfig default_ir_focus_config() {
  return {0.55, 4.0, 0.95, 0.08, 0.16, 0.4, 0.14, 0.11, 0.024, 6.0, 0.002, 4.2};
}

bool geotracking_status_is_error(GeotrackingStatus status) {
  return status == GeotrackingStatus::no_solution || status == GeotrackingStatus::out_of_range ||
         status == GeotrackingStatus::invalid_target;
}

// Separate from the errors: a status stopped by an axis limit is not reported by
// geotracking_status_is_error.
bool geotracking_status_is_limited(GeotrackingStatus status) {
  return status == GeotrackingStatus::pan_limited || status == GeotrackingStatus::tilt_limited;
}

}  // namespace gimbal_simu
