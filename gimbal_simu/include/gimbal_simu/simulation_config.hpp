// Configuration of the simulated turret: one record per parameter group, gathered into
// SimulationConfig. Field names are the parameter names after their group prefix; every
// default is the parameter's default. The runtime receives the record by copy.
#pragma once

#include <cstdint>

#include "gimbal_simu/numeric.hpp"

namespace gimbal_simu {

// One rotary axis. Pan is continuous with fixed stops at ±π; tilt has configured stops.
struct AxisPhysicsConfig {
  double inertia_kg_m2 = 0.0;
  double max_torque_nm = 0.0;
  double motor_response_time_s = 0.0;
  double viscous_friction_nm_per_rad_s = 0.0;
  double coulomb_friction_nm = 0.0;
  double min_angle_rad = -kPi;
  double max_angle_rad = kPi;
  bool continuous = false;
  double position_kp = 0.0;
  double velocity_kp = 0.0;
  double max_velocity_rad_s = 0.0;
  uint32_t encoder_counts_per_rev = 0;
  double position_profile_accel_rad_s2 = 0.0;
  double position_settle_error_rad = 0.0;
  double position_settle_velocity_rad_s = 0.0;
  double max_normalized_effort = 0.0;
  double tracking_position_kp = 0.0;
  double tracking_max_correction_rad_s = 0.0;
};

AxisPhysicsConfig default_pan_axis_config();
AxisPhysicsConfig default_tilt_axis_config();

struct EnvironmentConfig {
  double ambient_temperature_c = 25.0;
  double wind_north_m_s = 0.0;
  double wind_east_m_s = 0.0;
  double wind_down_m_s = 0.0;
  double vehicle_velocity_airflow_gain = 1.0;
  double minimum_airflow_m_s = 0.0;
};

// Thresholds of the motor fault bits of the gimbal status report.
struct MotorFaultConfig {
  double motor_fault_acceleration_threshold_rad_s2 = 0.0;
  double motor_fault_relative_wind_threshold_m_s = 75.0;
  double motor_fault_trigger_load = 1.0;
};

struct ThermalConfig {
  double time_constant_s = 160.0;
  double initial_warmup_tau_s = 35.0;
  double cooldown_tau_s = 120.0;
  double no_camera_equilibrium_c = 47.0;
  double one_camera_equilibrium_c = 53.0;
  double both_cameras_equilibrium_c = 75.0;
  double both_cameras_windy_equilibrium_c = 58.0;
  double windy_airflow_m_s = 8.0;
  double motor_heating_c_per_s_at_full_torque = 0.2;
  double warning_temperature_c = 70.0;
  double fault_temperature_c = 85.0;
  double critical_temperature_c = 95.0;
};

// Declared and stored for the parameter surface; the models add no random noise.
struct NoiseConfig {
  double encoder_std_rad = 0.0;
  double gyro_std_rad_s = 0.0;
  double lrf_std_m = 0.0;
};

struct EncoderConfig {
  double velocity_filter_cutoff_hz = 35.0;
  double max_sample_dt_s = 0.05;
};

struct GyroConfig {
  bool enabled = true;
  int32_t poll_rate_hz = 4000;
  double rate_lsb_rad_s = 0.0001;
  double temperature_lsb_c = 0.1;
  double filter_cutoff_hz = 45.0;
  double max_filter_dt_s = 0.02;
  double bias_reference_temperature_c = 25.0;
  double base_bias_pan_rad_s = 0.0;
  double base_bias_tilt_rad_s = 0.0;
  double base_bias_roll_rad_s = 0.0;
  double temperature_bias_coeff_pan_rad_s_c = 0.0;
  double temperature_bias_coeff_tilt_rad_s_c = 0.0;
  double temperature_bias_coeff_roll_rad_s_c = 0.0;
  double bias_drift_pan_rad_s2 = 0.0;
  double bias_drift_tilt_rad_s2 = 0.0;
  double bias_drift_roll_rad_s2 = 0.0;
};

struct ImuConfig {
  bool filter_enabled = true;
  double attitude_filter_cutoff_hz = 45.0;
  double max_filter_dt_s = 0.02;
};

struct GyroVelocityControlConfig {
  double pan_kp_nm_per_rad_s = 7.5;
  double pan_ki_nm_per_rad = 2.2;
  double tilt_kp_nm_per_rad_s = 12.0;
  double tilt_ki_nm_per_rad = 2.2;
  double integrator_limit_nm = 1.0;
  double reference_filter_hz = 8.0;
  double reference_deadband_rad_s = 0.0;
  double gyro_raw_feedback_blend = 0.2;
  double los_hold_kp_rad_s_per_rad = 4.0;
  double los_hold_damping = 0.0;
  double los_hold_error_rate_filter_hz = 2.0;
  double los_hold_deadband_rad = 0.0013962634015954637;  // 0.08°
  double los_hold_correction_filter_hz = 3.0;
  double los_hold_measurement_filter_hz = 4.0;
  double los_hold_rebase_jump_rad = 0.0;
  double los_hold_rebase_command_deadband_rad_s = 0.03;
  double pan_mixer_horizon_angle_rad = 1.0471975511965976;  // 60°
  double pan_mixer_blend_width_rad = 0.08726646259971647;   // 5°
};

struct SceneTrackingConfig {
  bool enabled = true;
  double lookahead_s = 0.01;
  double min_range_m = 50.0;
  double max_range_m = 20000.0;
  double max_rate_rad_s = 5.235987755982989;  // 300°/s
};

// Fitted equipment. Each selector is stored clamped into its parameter's range.
struct SensorsConfig {
  uint8_t gimbal_model = 1;      // 0..8
  uint8_t day_camera_model = 1;  // 0..3
  uint8_t ir_camera_model = 1;   // 0..7
  uint8_t ir_lens_model = 0;     // 0..3
  uint8_t designator_model = 1;  // 0..1
  uint8_t pan_imu_model = 1;     // 0..2
  uint8_t tilt_gyro_model = 1;   // 0..2
  bool icr_available = true;
  bool flip_available = true;
  bool icr_colored = false;
  bool fan_pan = true;
  bool fan_tilt = true;
};

// Range-finder model: 0 none, 1..5 Alder, 6..8 Birch.
using LrfModel = uint8_t;

struct LrfConfig {
  LrfModel model = 1;      // 0..8
  uint8_t range_mode = 3;  // 0..3
  double target_distance_m = 850.0;
  double min_range_m = 0.0;
  double max_range_m = 15000.0;
};

struct PointerConfig {
  uint8_t model = 1;  // 0 none, 1 adjustable power, others fixed power
  bool allowed = true;
};

struct NavigationConfig {
  double latitude_deg = 44.349;
  double longitude_deg = 4.769;
  double altitude_m = 290.0;
  double target_latitude_deg = 44.35;
  double target_longitude_deg = 4.77;
  double target_altitude_m = 0.0;
  double received_position_filter_hz = 5.0;
  double received_attitude_filter_hz = 10.0;
  double received_velocity_filter_hz = 6.0;
  double processed_position_filter_hz = 12.0;
  double processed_attitude_filter_hz = 18.0;
  double processed_velocity_filter_hz = 14.0;
  double external_attitude_min_dt_s = 0.005;
  double external_attitude_rate_filter_hz = 4.0;
  double external_attitude_filter_nyquist_fraction = 0.45;
  double external_attitude_reacquire_gap_s = 0.75;
  double external_attitude_reacquire_hold_s = 2.0;
  double external_attitude_jump_reacquire_rad = 0.06981317007977318;  // 4°
  double external_attitude_jump_reacquire_hold_s = 0.75;
};

struct CameraZoomConfig {
  double wide_hfov_rad = 0.0;
  double tele_hfov_rad = 0.0;
  double max_digital_zoom = 0.0;
  double max_hfov_rate_rad_s = 0.0;
};

CameraZoomConfig default_day_zoom_config();
CameraZoomConfig default_ir_zoom_config();

struct CameraFocusConfig {
  double manual_speed_per_s = 0.0;
  double autofocus_response_hz = 0.0;
  double autofocus_duration_s = 0.0;
  double autofocus_latency_s = 0.0;
  double zoom_latency_per_rad_s = 0.0;
  double max_autofocus_latency_s = 0.0;
  double autofocus_failure_probability = 0.0;
  double autofocus_failure_offset = 0.0;
  double autofocus_hunt_amplitude = 0.0;
  double autofocus_hunt_hz = 0.0;
  double zoom_trigger_delta_rad = 0.0;
  double blur_error_gain = 0.0;
};

CameraFocusConfig default_day_focus_config();
CameraFocusConfig default_ir_focus_config();

// Motion of the gimbal around an infrared camera NUC.
struct GimbalNucConfig {
  double tilt_position_rad = 0.7853981633974483;       // 45°
  double max_velocity_rad_s = 5.235987755982989;       // 300°/s
  double settle_angle_rad = 0.005235987755982988;      // 0.3°
  double settle_velocity_rad_s = 0.08726646259971647;  // 5°/s
  double image_timeout_s = 3.0;
};

struct InfraredCameraConfig {
  double detector_operating_c = 42.0;
  // Set point of the camera housing; its parameter defaults to ir_camera.housing_operating_c.
  double internal_operating_c = 38.0;
  double optics_operating_c = 34.0;
  double internal_to_optics_exchange_per_s = 0.024;
  double optics_to_internal_exchange_per_s = 0.016;
  double warmup_tau_s = 55.0;
  double cooldown_tau_s = 90.0;
  double min_noise_level = 0.01;
  double max_noise_level = 0.15;
  double sensor_nuc_duration_s = 0.35;
  double lens_nuc_duration_s = 1.15;
};

struct GeotrackingConfig {
  double min_range_m = 1.0;
  double max_range_m = 200000.0;
  double feedforward_lookahead_s = 0.05;
  double max_feedforward_rate_rad_s = 5.235987755982989;  // 300°/s
};

struct SimulationConfig {
  AxisPhysicsConfig pan = default_pan_axis_config();
  AxisPhysicsConfig tilt = default_tilt_axis_config();
  EnvironmentConfig environment;
  MotorFaultConfig status4;
  ThermalConfig thermal;
  NoiseConfig noise;
  EncoderConfig encoder;
  GyroConfig gyro;
  ImuConfig imu;
  GyroVelocityControlConfig velocity_control;
  SceneTrackingConfig scene_tracking;
  SensorsConfig sensors;
  LrfConfig lrf;
  PointerConfig pointer;
  NavigationConfig navigation;
  CameraZoomConfig day_zoom = default_day_zoom_config();
  CameraZoomConfig ir_zoom = default_ir_zoom_config();
  CameraFocusConfig day_focus = default_day_focus_config();
  CameraFocusConfig ir_focus = default_ir_focus_config();
  GimbalNucConfig gimbal_nuc;
  InfraredCameraConfig ir_camera;
  GeotrackingConfig geotracking;
  int32_t physics_rate_hz = 1000;
  int32_t internal_rate_hz = 4000;
  int32_t sensor_rate_hz = 100;
};

}  // namespace gimbal_simu
