// The single mutable state of the simulated turret. Plain records with their start values;
// the runtime owns one SimulationState and every model and the protocol work on it by
// reference, so a snapshot or a reset is a plain copy.
#pragma once

#include <array>
#include <cstdint>

#include "gimbal_simu/numeric.hpp"

namespace gimbal_simu {

// Values of gimbal_mode; any value not listed (1, 4, …) is position mode.
enum GimbalMode : uint8_t {
  kGimbalModeRate = 0,  // rate commands with line-of-sight hold
  kGimbalModePosition = 1,
  kGimbalModeHome = 2,
  kGimbalModeGeotracking = 3,
  kGimbalModePreset = 5,
};

// One rotary axis as the physics integrate it.
struct AxisRuntimeState {
  double position_rad = 0.0;
  double velocity_rad_s = 0.0;
  double command_effort = 0.0;
  double applied_effort = 0.0;
  double command_torque_nm = 0.0;
  double applied_torque_nm = 0.0;
  double acceleration_rad_s2 = 0.0;
  double temperature_c = 25.0;
  uint32_t encoder_word = 0;
  bool drive_enabled = true;
};

enum class GeotrackingStatus : uint8_t {
  idle = 0,            // no valid target
  tracking = 1,        // solution within the axis limits
  no_solution = 2,     // no aim solution, or the target is closer than the minimum range
  out_of_range = 3,    // farther than the maximum range
  pan_limited = 4,     // pan clamped to its stops
  tilt_limited = 5,    // tilt clamped to its stops
  invalid_target = 6,  // target coordinates not finite
};

bool geotracking_status_is_error(GeotrackingStatus status);
bool geotracking_status_is_limited(GeotrackingStatus status);

// Zoom, focus and display state of one camera.
struct CameraStubState {
  uint16_t zoom_percent = 0;
  uint16_t digital_zoom_x100 = 100;
  float zoom_ratio = 1.0f;
  uint16_t hfov_1e4_rad = 0;
  uint8_t focus_mode = 0;  // 0 manual, 1 tracking autofocus, 2 zoom-triggered autofocus
  int16_t manual_focus_speed = 0;
  uint32_t focus_command_remaining_ms = 0;
  double focus_command_deadline_s = 0.0;
  uint32_t autofocus_request_count = 0;
  double autofocus_time_remaining_s = 0.0;
  double autofocus_latency_remaining_s = 0.0;
  double autofocus_error_offset = 0.0;
  uint32_t autofocus_count = 0;
  bool autofocus_active = false;
  bool autofocus_failed = false;
  double focus_position = 0.0;
  double ideal_focus_position = 0.0;
  double autofocus_reference_hfov_rad = 0.0;
  double previous_hfov_rad = 0.0;
  double hfov_rate_rad_s = 0.0;
  double sharpness = 1.0;
  double blur = 0.0;
  bool powered = true;
  uint8_t palette_mode = 0;   // infrared camera only
  uint8_t palette_index = 0;  // infrared camera only
  double hfov_rad = 0.0;
  double target_hfov_rad = 0.0;
  double zoom_speed = 0.0;  // −100 … 100, positive narrows the field of view
  uint32_t zoom_command_remaining_ms = 0;
  double zoom_command_deadline_s = 0.0;
  bool zoom_target_mode = false;
  bool digital_zoom_enabled = false;
  bool monochrome = false;     // day camera only
  bool filter_option = false;  // day camera only
  bool colour_cast = false;    // day camera only
};

struct IrThermalState {
  double ambient_c = 25.0;
  double detector_c = 25.0;
  double internal_c = 25.0;
  double optics_c = 25.0;
  double detector_rate_c_s = 0.0;
  double internal_rate_c_s = 0.0;
  double optics_rate_c_s = 0.0;
  double noise_level = 0.0;
};

// Non-uniformity correction of the infrared camera and its visible effects.
struct IrNucState {
  uint8_t type = 0;  // 0 sensor NUC, 1 lens NUC
  uint32_t acknowledged_count = 0;
  bool running = false;
  bool lens = false;
  double elapsed_s = 0.0;
  double duration_s = 0.0;
  double progress = 0.0;
  double effect_1 = 0.0;
  double effect_2 = 0.0;
  double effect_3 = 0.0;
};

struct FlipState {
  bool flip_active = false;
  bool flip_state = false;  // the flipped convention is current
  uint8_t flip_phase = 0;   // 0 idle, 1 sweep, 2 settle
  double flip_hold_pan_rad = 0.0;
  double flip_hold_tilt_rad = 0.0;
  double flip_start_pan_rad = 0.0;
  double flip_start_tilt_rad = 0.0;
  double flip_end_pan_rad = 0.0;
  double flip_end_tilt_rad = 0.0;
  double flip_output_pan_rad = 0.0;
  double flip_output_tilt_rad = 0.0;
  double flip_sweep_elapsed_s = 0.0;
  double flip_sweep_duration_s = 0.0;
  double flip_settle_elapsed_s = 0.0;
};

struct GimbalNucState {
  bool active = false;
  uint8_t phase = 0;  // 1 go to NUC position, 2 image NUC, 3 return
  uint32_t command_count = 0;
  uint8_t command = 0;
  uint8_t image_nuc_type = 0;
  bool image_nuc_requested = false;
  bool image_nuc_seen_running = false;
  double phase_elapsed_s = 0.0;
  uint8_t saved_mode = 1;
  double return_pan_rad = 0.0;
  double return_tilt_rad = 0.0;
  double saved_los_yaw_rad = 0.0;
  double saved_los_pitch_rad = 0.0;
  double start_pan_rad = 0.0;
  double nuc_tilt_rad = kPi / 4.0;
  double target_pan_rad = 0.0;
  double target_tilt_rad = 0.0;
};

struct EncoderState {
  double pan_position_rad = 0.0;  // quantized
  double tilt_position_rad = 0.0;
  double pan_raw_rate = 0.0;
  double tilt_raw_rate = 0.0;
  double pan_filtered_rate = 0.0;
  double tilt_filtered_rate = 0.0;
  double sample_time_s = 0.0;
  uint64_t sample_count = 0;
  bool valid = false;
};

// Channels in the order pan axis, tilt axis, payload roll axis.
struct GyroState {
  std::array<double, 3> true_rates{};
  std::array<double, 3> measured_rates{};
  std::array<double, 3> corrected_rates{};
  std::array<double, 3> filtered_rates{};
  std::array<double, 3> bias{};
  std::array<double, 3> temperatures{};
  uint64_t sequence = 0;
  uint64_t transfer_count = 0;
  double sample_time_s = 0.0;
  double filter_dt_s = 0.0;
  bool valid = false;
  bool rates_fresh = false;
};

// Roll, pitch, yaw.
struct ImuAttitudeState {
  std::array<double, 3> raw_attitude{};
  std::array<double, 3> filtered_attitude{};
  std::array<double, 3> rates{};
  double cutoff_hz = 0.0;
  double time_s = 0.0;
  bool valid = false;
};

struct AxisPair {
  double pan = 0.0;
  double tilt = 0.0;
};

// A world line of sight: azimuth (yaw) and elevation (pitch).
struct LosPair {
  double yaw = 0.0;
  double pitch = 0.0;
};

// Working record of the gyro-stabilised rate controller; zeroed whenever another mode drives
// the axes.
struct VelocityControlState {
  AxisPair cmd_ref;
  AxisPair cmd_smooth;
  double pan_ref = 0.0;
  double tilt_ref = 0.0;
  double pan_meas = 0.0;
  double tilt_meas = 0.0;
  double pan_err = 0.0;
  double tilt_err = 0.0;
  double pan_rate_alternate = 0.0;
  double tilt_rate_alternate = 0.0;
  double encoder_pan_rate = 0.0;
  double encoder_tilt_rate = 0.0;
  LosPair los_ref;
  LosPair los_err;
  LosPair los_err_copy;
  LosPair los_rate;
  LosPair los_filt;
  LosPair previous_los_filt;
  LosPair previous_los_raw;
  LosPair los_err_rate;
  LosPair previous_los_err;
  LosPair los_corr_target;
  LosPair los_corr;
  double pan_i = 0.0;
  double tilt_i = 0.0;
  double pan_eff = 0.0;
  double tilt_eff = 0.0;
  bool gyro_feedback_active = false;
  bool encoder_feedback_active = false;
  bool smoothing_initialized = false;
  bool hold_active = false;
  bool los_rate_initialized = false;
  bool raw_los_initialized = false;
  bool measurement_filter_initialized = false;
  bool error_rate_initialized = false;
  bool los_lim = false;
  bool los_rebase = false;
  bool los_manual = false;
};

// Last published scene-tracking feed-forward.
struct SceneTrackingState {
  uint8_t status = 0;
  bool published = false;
  bool valid = false;
  double ground_latitude_rad = 0.0;
  double ground_longitude_rad = 0.0;
  double ground_altitude_m = 0.0;
  double range_m = 0.0;
  double pan_rate_rad_s = 0.0;
  double tilt_rate_rad_s = 0.0;
};

// One range finder (Alder or Birch) as commanded and measured.
struct LrfRuntimeState {
  uint8_t mode = 0;  // 0 single measurement, 1..4 continuous rate index, 0xFF stopped
  uint8_t report_enabled = 0;
  uint8_t target_select = 0;  // 0..7
  int16_t min_gate_m = 0;
  int16_t max_gate_m = 15000;
  uint8_t gate_set = 0;
  uint8_t auxiliary_flag = 0;
  uint8_t measurement_pending = 0;
  uint8_t no_target = 0;
  uint8_t measurement_count = 0;
  double measurement_time_s = 0.0;
  std::array<int32_t, 3> range_cm{{85000, 85000, 85000}};
};

// Laser pointer: command fields first, then what the pointer model reports.
struct PointerState {
  uint8_t enabled = 0;
  uint8_t power_percent = 0;
  uint32_t command_count = 0;
  uint32_t command_remaining_ms = 0;
  double command_deadline_s = 0.0;
  bool emitting = false;
  bool primary_model = false;
  uint8_t pointer_state = 0;  // 1 off, 2 on at zero power, 4 emitting
  double pointer_state_time_s = 0.0;
  uint32_t pointer_acknowledged_count = 0;
  uint8_t pointer_level = 0;
  bool pointer_allowed = false;
  bool pointer_active = false;
  double pointer_active_time_s = 0.0;
  bool pointer_flag = false;
  double pointer_flag_time_s = 0.0;
  std::array<uint8_t, 2> pointer_level_pair{};
  bool pointer_present_flag = false;
  bool pointer_present = false;
  uint8_t pointer_mode = 0;  // 2 emitting, 1 idle
  uint8_t pointer_level_copy = 0;
  double pointer_level_value = 0.0;
};

// Laser designation module ("druvel"): command fields, status flags, then the model's fields.
struct StrikerRuntimeState {
  uint32_t code = 0;
  uint32_t code_command_count = 0;
  uint8_t firing = 0;
  uint32_t fire_command_count = 0;
  uint32_t fire_remaining_ms = 0;
  double fire_deadline_s = 0.0;
  uint32_t arm_remaining_ms = 0;
  double arm_deadline_s = 0.0;
  bool armed = false;
  bool flag_code_invalid = false;
  bool flag_ready = false;
  bool flag_code_loaded = false;
  bool flag_fire_enabled = false;
  bool locked = false;
  bool flag_aux = false;
  uint8_t state_code = 0;
  uint8_t state_code_high = 0;
  std::array<uint8_t, 6> identity{{'D', 'R', 1, 0, 0, 0}};
  uint8_t status_byte = 0;
  uint8_t state = 0;
  // The model mirrors `present` into three fields; the first is read by the fault word.
  bool stub_active = false;
  bool present_copy_2 = false;
  bool present_copy_3 = false;
  uint8_t present = 1;  // presence mode of the designator
  uint8_t state_summary = 1;
  uint32_t code_copy = 0;
  uint8_t lock_copy = 0;
  uint16_t state_copy = 0;
};

// Vehicle navigation as the turret knows it. Angles in radians, positions on WGS-84.
struct NavigationRuntimeState {
  double latitude_rad = 44.349 * kDegToRad;
  double longitude_rad = 4.769 * kDegToRad;
  double altitude_m = 290.0;
  // Where the line of sight meets the ground, valid only while it does: above the horizon there
  // is no such point, and the last one met is not where the camera looks.
  double los_latitude_rad = 44.35 * kDegToRad;
  double los_longitude_rad = 4.77 * kDegToRad;
  double los_altitude_m = 0.0;  // also the altitude the line of sight is projected to
  bool los_ground_valid = false;
  double target_latitude_rad = 44.35 * kDegToRad;
  double target_longitude_rad = 4.77 * kDegToRad;
  double target_altitude_m = 0.0;
  double roll_rad = 0.0;
  double pitch_rad = 0.0;
  double yaw_rad = 0.0;
  double roll_rate_rad_s = 0.0;
  double pitch_rate_rad_s = 0.0;
  double yaw_rate_rad_s = 0.0;
  double rates_time_s = 0.0;
  bool rates_valid = false;
  double los_roll_rad = 0.0;
  double los_pitch_rad = 0.0;
  double los_yaw_rad = 0.0;
  double quat_w = 1.0;
  double quat_x = 0.0;
  double quat_y = 0.0;
  double quat_z = 0.0;
  double velocity_north_m_s = 0.0;
  double velocity_east_m_s = 0.0;
  double velocity_down_m_s = 0.0;
  uint64_t utc_time_ms = 0;
  uint64_t utc_base_ms = 0;
  double utc_base_time_s = 0.0;
  bool utc_base_valid = false;
  uint8_t nav_mode = 0;
  uint8_t fix_type = 1;
  uint16_t nav_status_word = 100;
  uint8_t satellite_count = 12;
  // Bits 0 and 1 from the sensor models, 0x04 attitude received, 0x08 position received,
  // 0x10 velocity received, 0x20 attitude valid, 0x40 position valid.
  uint8_t status_flags = 0x03;
  uint8_t aux_flags = 0;
  std::array<int16_t, 3> gyro_bias_report{};  // units of 1e-4 rad/s
  uint8_t gyro_report_flags = 0;
  uint8_t target_update_count = 0;
  double target_time_s = 0.0;
};

struct SimulationState {
  AxisRuntimeState pan;
  AxisRuntimeState tilt;

  // Commands written by the turret protocol.
  uint8_t gimbal_mode = kGimbalModePosition;  // GimbalMode
  double pan_rate_command_rad_s = 0.0;
  double tilt_rate_command_rad_s = 0.0;
  bool rate_zoom_scaling = false;
  bool rate_zoom_use_ir = false;
  bool scene_tracking_requested = false;
  uint32_t rate_command_remaining_ms = 0;
  double rate_command_deadline_s = 0.0;
  double position_target_pan_rad = 0.0;
  double position_target_tilt_rad = 0.0;
  double position_speed_rad_s = 0.6;
  double preset_target_pan_rad = 0.0;
  double preset_target_tilt_rad = 0.0;
  uint16_t preset_duration_ms = 0;
  double geotracking_target_latitude_rad = 0.0;
  double geotracking_target_longitude_rad = 0.0;
  double geotracking_target_altitude_m = 0.0;
  bool geotracking_target_valid = false;
  std::array<double, 3> geotracking_target_velocity_ned_m_s{};
  bool geotracking_target_velocity_valid = false;

  // Last resolved geotracking reference.
  GeotrackingStatus geotracking_status = GeotrackingStatus::idle;
  double geotracking_pan_rad = 0.0;
  double geotracking_tilt_rad = 0.0;
  double geotracking_pan_rate_rad_s = 0.0;
  double geotracking_tilt_rate_rad_s = 0.0;
  double geotracking_range_m = 0.0;

  bool day_camera_powered = true;
  bool ir_camera_powered = true;
  bool flip_requested = false;
  bool zoom_sync_enabled = false;
  bool zoom_sync_ir_master = false;
  bool zoom_sync_follow_command = false;
  bool auxiliary_switch_1 = false;
  bool auxiliary_switch_2 = false;
  uint8_t nuc_command = 0;
  uint32_t nuc_command_count = 0;
  uint8_t image_nuc_request = 0;
  uint32_t image_nuc_request_count = 0;

  CameraStubState day_camera;
  CameraStubState ir_camera;

  IrThermalState ir_thermal;
  IrNucState ir_nuc;

  FlipState flip;
  GimbalNucState gimbal_nuc;

  EncoderState encoder;
  GyroState gyro;
  ImuAttitudeState imu_attitude;
  VelocityControlState velocity_control;
  SceneTrackingState scene_tracking;

  // Range-finder measurement (source: 0 fixed distance, 1 line of sight to the ground
  // altitude, 2 geotracking target, 3 none, 4 injected) and the injected range.
  uint8_t lrf_source = 0;
  bool lrf_valid = false;
  double lrf_point_latitude_rad = 0.0;
  double lrf_point_longitude_rad = 0.0;
  double lrf_point_altitude_m = 0.0;
  double lrf_range_m = 0.0;
  bool lrf_injection_active = false;
  double lrf_injected_range_m = 0.0;
  double lrf_injection_expiry_s = 0.0;
  double lrf_injection_time_s = 0.0;
  uint32_t lrf_injection_count = 0;
  LrfRuntimeState alder_lrf;
  LrfRuntimeState birch_lrf;

  PointerState pointer;
  StrikerRuntimeState striker;

  double ambient_temperature_c = 25.0;
  std::array<double, 3> wind_ned_m_s{};
  double airflow_m_s = 0.0;

  NavigationRuntimeState navigation;

  std::array<uint32_t, 4> encoder_report_words{};  // pan, tilt, pan, tilt
  std::array<double, 3> gyro_report_rates{};
  std::array<double, 3> gyro_integrated_angles{};

  double time_s = 0.0;  // simulation clock, advanced only by the mechanics
  uint64_t auto_output_ticks = 0;
};

}  // namespace gimbal_simu
