// The simulation parameters: every field of SimulationConfig that is a ROS parameter, with its
// key, in declaration order. The node declares them through this table; the tests read it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gimbal_simu/simulation_config.hpp"

namespace gimbal_simu {

// An equipment model selector: declared as an int, stored clamped to 0..max.
struct SelectorParameter {
  uint8_t& value;
  int max;
};

// An encoder count: declared as an int, stored unsigned (a negative count as 0).
struct CountParameter {
  uint32_t& value;
};

// One field behind two keys: the primary key is declared with the field's default, the second
// with the value the primary key took, and the field keeps the second's value.
struct AliasParameter {
  double& value;
  bool primary;
};

inline constexpr size_t kSimulationParameterCount = 186;

// Calls visit(key, field) for each parameter in declaration order; field is a double&, an
// int32_t&, a bool&, or one of the three records above.
template <typename Visit>
void for_each_simulation_parameter(SimulationConfig& c, Visit&& visit) {
  visit("physics_rate_hz", c.physics_rate_hz);
  visit("internal_rate_hz", c.internal_rate_hz);
  visit("sensor_rate_hz", c.sensor_rate_hz);
  visit("pan.inertia_kg_m2", c.pan.inertia_kg_m2);
  visit("pan.max_torque_nm", c.pan.max_torque_nm);
  visit("pan.motor_response_time_s", c.pan.motor_response_time_s);
  visit("pan.viscous_friction_nm_per_rad_s", c.pan.viscous_friction_nm_per_rad_s);
  visit("pan.coulomb_friction_nm", c.pan.coulomb_friction_nm);
  visit("pan.position_kp", c.pan.position_kp);
  visit("pan.velocity_kp", c.pan.velocity_kp);
  visit("pan.max_velocity_rad_s", c.pan.max_velocity_rad_s);
  visit("pan.encoder_counts_per_rev", CountParameter{c.pan.encoder_counts_per_rev});
  visit("pan.position_profile_accel_rad_s2", c.pan.position_profile_accel_rad_s2);
  visit("pan.position_settle_error_rad", c.pan.position_settle_error_rad);
  visit("pan.position_settle_velocity_rad_s", c.pan.position_settle_velocity_rad_s);
  visit("pan.max_normalized_effort", c.pan.max_normalized_effort);
  visit("pan.tracking_position_kp", c.pan.tracking_position_kp);
  visit("pan.tracking_max_correction_rad_s", c.pan.tracking_max_correction_rad_s);
  visit("tilt.inertia_kg_m2", c.tilt.inertia_kg_m2);
  visit("tilt.max_torque_nm", c.tilt.max_torque_nm);
  visit("tilt.motor_response_time_s", c.tilt.motor_response_time_s);
  visit("tilt.viscous_friction_nm_per_rad_s", c.tilt.viscous_friction_nm_per_rad_s);
  visit("tilt.coulomb_friction_nm", c.tilt.coulomb_friction_nm);
  visit("tilt.min_angle_rad", c.tilt.min_angle_rad);
  visit("tilt.max_angle_rad", c.tilt.max_angle_rad);
  visit("tilt.position_kp", c.tilt.position_kp);
  visit("tilt.velocity_kp", c.tilt.velocity_kp);
  visit("tilt.max_velocity_rad_s", c.tilt.max_velocity_rad_s);
  visit("tilt.encoder_counts_per_rev", CountParameter{c.tilt.encoder_counts_per_rev});
  visit("tilt.position_profile_accel_rad_s2", c.tilt.position_profile_accel_rad_s2);
  visit("tilt.position_settle_error_rad", c.tilt.position_settle_error_rad);
  visit("tilt.position_settle_velocity_rad_s", c.tilt.position_settle_velocity_rad_s);
  visit("tilt.max_normalized_effort", c.tilt.max_normalized_effort);
  visit("tilt.tracking_position_kp", c.tilt.tracking_position_kp);
  visit("tilt.tracking_max_correction_rad_s", c.tilt.tracking_max_correction_rad_s);
  visit("environment.ambient_temperature_c", c.environment.ambient_temperature_c);
  visit("environment.wind_north_m_s", c.environment.wind_north_m_s);
  visit("environment.wind_east_m_s", c.environment.wind_east_m_s);
  visit("environment.wind_down_m_s", c.environment.wind_down_m_s);
  visit("environment.vehicle_velocity_airflow_gain", c.environment.vehicle_velocity_airflow_gain);
  visit("environment.minimum_airflow_m_s", c.environment.minimum_airflow_m_s);
  visit("status4.motor_fault_acceleration_threshold_rad_s2",
        c.status4.motor_fault_acceleration_threshold_rad_s2);
  visit("status4.motor_fault_relative_wind_threshold_m_s",
        c.status4.motor_fault_relative_wind_threshold_m_s);
  visit("status4.motor_fault_trigger_load", c.status4.motor_fault_trigger_load);
  visit("thermal.time_constant_s", c.thermal.time_constant_s);
  visit("thermal.initial_warmup_tau_s", c.thermal.initial_warmup_tau_s);
  visit("thermal.cooldown_tau_s", c.thermal.cooldown_tau_s);
  visit("thermal.no_camera_equilibrium_c", c.thermal.no_camera_equilibrium_c);
  visit("thermal.one_camera_equilibrium_c", c.thermal.one_camera_equilibrium_c);
  visit("thermal.both_cameras_equilibrium_c", c.thermal.both_cameras_equilibrium_c);
  visit("thermal.both_cameras_windy_equilibrium_c", c.thermal.both_cameras_windy_equilibrium_c);
  visit("thermal.windy_airflow_m_s", c.thermal.windy_airflow_m_s);
  visit("thermal.motor_heating_c_per_s_at_full_torque",
        c.thermal.motor_heating_c_per_s_at_full_torque);
  visit("thermal.warning_temperature_c", c.thermal.warning_temperature_c);
  visit("thermal.fault_temperature_c", c.thermal.fault_temperature_c);
  visit("thermal.critical_temperature_c", c.thermal.critical_temperature_c);
  visit("noise.encoder_std_rad", c.noise.encoder_std_rad);
  visit("noise.gyro_std_rad_s", c.noise.gyro_std_rad_s);
  visit("noise.lrf_std_m", c.noise.lrf_std_m);
  visit("encoder.velocity_filter_cutoff_hz", c.encoder.velocity_filter_cutoff_hz);
  visit("encoder.max_sample_dt_s", c.encoder.max_sample_dt_s);
  visit("gyro.enabled", c.gyro.enabled);
  visit("gyro.poll_rate_hz", c.gyro.poll_rate_hz);
  visit("gyro.rate_lsb_rad_s", c.gyro.rate_lsb_rad_s);
  visit("gyro.temperature_lsb_c", c.gyro.temperature_lsb_c);
  visit("gyro.filter_cutoff_hz", c.gyro.filter_cutoff_hz);
  visit("gyro.max_filter_dt_s", c.gyro.max_filter_dt_s);
  visit("gyro.bias_reference_temperature_c", c.gyro.bias_reference_temperature_c);
  visit("gyro.base_bias_pan_rad_s", c.gyro.base_bias_pan_rad_s);
  visit("gyro.base_bias_tilt_rad_s", c.gyro.base_bias_tilt_rad_s);
  visit("gyro.base_bias_roll_rad_s", c.gyro.base_bias_roll_rad_s);
  visit("gyro.temperature_bias_coeff_pan_rad_s_c", c.gyro.temperature_bias_coeff_pan_rad_s_c);
  visit("gyro.temperature_bias_coeff_tilt_rad_s_c", c.gyro.temperature_bias_coeff_tilt_rad_s_c);
  visit("gyro.temperature_bias_coeff_roll_rad_s_c", c.gyro.temperature_bias_coeff_roll_rad_s_c);
  visit("gyro.bias_drift_pan_rad_s2", c.gyro.bias_drift_pan_rad_s2);
  visit("gyro.bias_drift_tilt_rad_s2", c.gyro.bias_drift_tilt_rad_s2);
  visit("gyro.bias_drift_roll_rad_s2", c.gyro.bias_drift_roll_rad_s2);
  visit("imu.filter_enabled", c.imu.filter_enabled);
  visit("imu.attitude_filter_cutoff_hz", c.imu.attitude_filter_cutoff_hz);
  visit("imu.max_filter_dt_s", c.imu.max_filter_dt_s);
  visit("velocity_control.pan_kp_nm_per_rad_s", c.velocity_control.pan_kp_nm_per_rad_s);
  visit("velocity_control.pan_ki_nm_per_rad", c.velocity_control.pan_ki_nm_per_rad);
  visit("velocity_control.tilt_kp_nm_per_rad_s", c.velocity_control.tilt_kp_nm_per_rad_s);
  visit("velocity_control.tilt_ki_nm_per_rad", c.velocity_control.tilt_ki_nm_per_rad);
  visit("velocity_control.integrator_limit_nm", c.velocity_control.integrator_limit_nm);
  visit("velocity_control.reference_filter_hz", c.velocity_control.reference_filter_hz);
  visit("velocity_control.reference_deadband_rad_s", c.velocity_control.reference_deadband_rad_s);
  visit("velocity_control.gyro_raw_feedback_blend", c.velocity_control.gyro_raw_feedback_blend);
  visit("velocity_control.los_hold_kp_rad_s_per_rad", c.velocity_control.los_hold_kp_rad_s_per_rad);
  visit("velocity_control.los_hold_damping", c.velocity_control.los_hold_damping);
  visit("velocity_control.los_hold_error_rate_filter_hz",
        c.velocity_control.los_hold_error_rate_filter_hz);
  visit("velocity_control.los_hold_deadband_rad", c.velocity_control.los_hold_deadband_rad);
  visit("velocity_control.los_hold_correction_filter_hz",
        c.velocity_control.los_hold_correction_filter_hz);
  visit("velocity_control.los_hold_measurement_filter_hz",
        c.velocity_control.los_hold_measurement_filter_hz);
  visit("velocity_control.los_hold_rebase_jump_rad", c.velocity_control.los_hold_rebase_jump_rad);
  visit("velocity_control.los_hold_rebase_command_deadband_rad_s",
        c.velocity_control.los_hold_rebase_command_deadband_rad_s);
  visit("velocity_control.pan_mixer_horizon_angle_rad",
        c.velocity_control.pan_mixer_horizon_angle_rad);
  visit("velocity_control.pan_mixer_blend_width_rad", c.velocity_control.pan_mixer_blend_width_rad);
  visit("scene_tracking.enabled", c.scene_tracking.enabled);
  visit("scene_tracking.lookahead_s", c.scene_tracking.lookahead_s);
  visit("scene_tracking.min_range_m", c.scene_tracking.min_range_m);
  visit("scene_tracking.max_range_m", c.scene_tracking.max_range_m);
  visit("scene_tracking.max_rate_rad_s", c.scene_tracking.max_rate_rad_s);
  visit("sensors.gimbal_model", SelectorParameter{c.sensors.gimbal_model, 8});
  visit("sensors.day_camera_model", SelectorParameter{c.sensors.day_camera_model, 3});
  visit("sensors.ir_camera_model", SelectorParameter{c.sensors.ir_camera_model, 7});
  visit("sensors.ir_lens_model", SelectorParameter{c.sensors.ir_lens_model, 3});
  visit("sensors.designator_model", SelectorParameter{c.sensors.designator_model, 1});
  visit("sensors.pan_imu_model", SelectorParameter{c.sensors.pan_imu_model, 2});
  visit("sensors.tilt_gyro_model", SelectorParameter{c.sensors.tilt_gyro_model, 2});
  visit("sensors.icr_available", c.sensors.icr_available);
  visit("sensors.flip_available", c.sensors.flip_available);
  visit("sensors.icr_colored", c.sensors.icr_colored);
  visit("sensors.fan_pan", c.sensors.fan_pan);
  visit("sensors.fan_tilt", c.sensors.fan_tilt);
  visit("lrf.model", SelectorParameter{c.lrf.model, 8});
  visit("lrf.range_mode", SelectorParameter{c.lrf.range_mode, 3});
  visit("lrf.target_distance_m", c.lrf.target_distance_m);
  visit("lrf.min_range_m", c.lrf.min_range_m);
  visit("lrf.max_range_m", c.lrf.max_range_m);
  visit("pointer.model", SelectorParameter{c.pointer.model, 3});
  visit("pointer.allowed", c.pointer.allowed);
  visit("navigation.latitude_deg", c.navigation.latitude_deg);
  visit("navigation.longitude_deg", c.navigation.longitude_deg);
  visit("navigation.altitude_m", c.navigation.altitude_m);
  visit("navigation.target_latitude_deg", c.navigation.target_latitude_deg);
  visit("navigation.target_longitude_deg", c.navigation.target_longitude_deg);
  visit("navigation.target_altitude_m", c.navigation.target_altitude_m);
  visit("navigation.received_position_filter_hz", c.navigation.received_position_filter_hz);
  visit("navigation.received_attitude_filter_hz", c.navigation.received_attitude_filter_hz);
  visit("navigation.received_velocity_filter_hz", c.navigation.received_velocity_filter_hz);
  visit("navigation.processed_position_filter_hz", c.navigation.processed_position_filter_hz);
  visit("navigation.processed_attitude_filter_hz", c.navigation.processed_attitude_filter_hz);
  visit("navigation.processed_velocity_filter_hz", c.navigation.processed_velocity_filter_hz);
  visit("navigation.external_attitude_min_dt_s", c.navigation.external_attitude_min_dt_s);
  visit("navigation.external_attitude_rate_filter_hz",
        c.navigation.external_attitude_rate_filter_hz);
  visit("navigation.external_attitude_filter_nyquist_fraction",
        c.navigation.external_attitude_filter_nyquist_fraction);
  visit("navigation.external_attitude_reacquire_gap_s",
        c.navigation.external_attitude_reacquire_gap_s);
  visit("navigation.external_attitude_reacquire_hold_s",
        c.navigation.external_attitude_reacquire_hold_s);
  visit("navigation.external_attitude_jump_reacquire_rad",
        c.navigation.external_attitude_jump_reacquire_rad);
  visit("navigation.external_attitude_jump_reacquire_hold_s",
        c.navigation.external_attitude_jump_reacquire_hold_s);
  visit("day_focus.manual_speed_per_s", c.day_focus.manual_speed_per_s);
  visit("day_focus.autofocus_response_hz", c.day_focus.autofocus_response_hz);
  visit("day_focus.autofocus_duration_s", c.day_focus.autofocus_duration_s);
  visit("day_focus.autofocus_latency_s", c.day_focus.autofocus_latency_s);
  visit("day_focus.zoom_latency_per_rad_s", c.day_focus.zoom_latency_per_rad_s);
  visit("day_focus.max_autofocus_latency_s", c.day_focus.max_autofocus_latency_s);
  visit("day_focus.autofocus_failure_probability", c.day_focus.autofocus_failure_probability);
  visit("day_focus.autofocus_failure_offset", c.day_focus.autofocus_failure_offset);
  visit("day_focus.autofocus_hunt_amplitude", c.day_focus.autofocus_hunt_amplitude);
  visit("day_focus.autofocus_hunt_hz", c.day_focus.autofocus_hunt_hz);
  visit("day_focus.zoom_trigger_delta_rad", c.day_focus.zoom_trigger_delta_rad);
  visit("day_focus.blur_error_gain", c.day_focus.blur_error_gain);
  visit("ir_focus.manual_speed_per_s", c.ir_focus.manual_speed_per_s);
  visit("ir_focus.autofocus_response_hz", c.ir_focus.autofocus_response_hz);
  visit("ir_focus.autofocus_duration_s", c.ir_focus.autofocus_duration_s);
  visit("ir_focus.autofocus_latency_s", c.ir_focus.autofocus_latency_s);
  visit("ir_focus.zoom_latency_per_rad_s", c.ir_focus.zoom_latency_per_rad_s);
  visit("ir_focus.max_autofocus_latency_s", c.ir_focus.max_autofocus_latency_s);
  visit("ir_focus.autofocus_failure_probability", c.ir_focus.autofocus_failure_probability);
  visit("ir_focus.autofocus_failure_offset", c.ir_focus.autofocus_failure_offset);
  visit("ir_focus.autofocus_hunt_amplitude", c.ir_focus.autofocus_hunt_amplitude);
  visit("ir_focus.autofocus_hunt_hz", c.ir_focus.autofocus_hunt_hz);
  visit("ir_focus.zoom_trigger_delta_rad", c.ir_focus.zoom_trigger_delta_rad);
  visit("ir_focus.blur_error_gain", c.ir_focus.blur_error_gain);
  visit("gimbal_nuc.tilt_position_rad", c.gimbal_nuc.tilt_position_rad);
  visit("gimbal_nuc.max_velocity_rad_s", c.gimbal_nuc.max_velocity_rad_s);
  visit("gimbal_nuc.settle_angle_rad", c.gimbal_nuc.settle_angle_rad);
  visit("gimbal_nuc.settle_velocity_rad_s", c.gimbal_nuc.settle_velocity_rad_s);
  visit("gimbal_nuc.image_timeout_s", c.gimbal_nuc.image_timeout_s);
  visit("ir_camera.detector_operating_c", c.ir_camera.detector_operating_c);
  visit("ir_camera.housing_operating_c", AliasParameter{c.ir_camera.internal_operating_c, true});
  visit("ir_camera.internal_operating_c", AliasParameter{c.ir_camera.internal_operating_c, false});
  visit("ir_camera.optics_operating_c", c.ir_camera.optics_operating_c);
  visit("ir_camera.internal_to_optics_exchange_per_s",
        c.ir_camera.internal_to_optics_exchange_per_s);
  visit("ir_camera.optics_to_internal_exchange_per_s",
        c.ir_camera.optics_to_internal_exchange_per_s);
  visit("ir_camera.warmup_tau_s", c.ir_camera.warmup_tau_s);
  visit("ir_camera.cooldown_tau_s", c.ir_camera.cooldown_tau_s);
  visit("ir_camera.min_noise_level", c.ir_camera.min_noise_level);
  visit("ir_camera.max_noise_level", c.ir_camera.max_noise_level);
  visit("ir_camera.sensor_nuc_duration_s", c.ir_camera.sensor_nuc_duration_s);
  visit("ir_camera.lens_nuc_duration_s", c.ir_camera.lens_nuc_duration_s);
  visit("geotracking.min_range_m", c.geotracking.min_range_m);
  visit("geotracking.max_range_m", c.geotracking.max_range_m);
  visit("geotracking.feedforward_lookahead_s", c.geotracking.feedforward_lookahead_s);
  visit("geotracking.max_feedforward_rate_rad_s", c.geotracking.max_feedforward_rate_rad_s);
}

// Rates as the node uses them: physics at least 1 Hz, the internal rate at least the physics
// rate, a sensor rate that is not positive becomes 1 Hz.
void clamp_simulation_rates(SimulationConfig& config);

}  // namespace gimbal_simu
