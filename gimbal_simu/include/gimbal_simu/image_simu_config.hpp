// What a simulated camera is told: its settings (one record per camera, copied by value) and the
// view of the simulated gimbal and cameras that the node hands it for every frame.
#pragma once

#include <cstdint>
#include <string>

namespace gimbal_simu {

struct ImageSimuConfig {
  std::string name;              // setting prefix, also the log label
  std::string source_namespace;  // picture registry the ids are registered in
  std::string topic;             // picture ids; blank switches publication off
  std::string pattern;           // source selector
  int32_t width = 1280;
  int32_t height = 720;
  double fps = 30.0;
  bool enabled = true;
  int32_t camera_index = 0;
  std::string camera_name;
  std::string panorama_path;
  std::string v4l_device_path;
  std::string media_path;
  bool media_loop = true;
  double fallback_hfov_deg = 60.0;
  double panorama_pan_sweep_deg = 360.0;
  double pan_offset_deg = 0.0;
  double tilt_offset_deg = 0.0;
  bool infrared = false;
  // Each picture's UTC time written into its pixels (pixel_time_code.hpp): for latency benches.
  bool time_code = false;
};

// Angles in radians unless the name says degrees.
struct ImageSimuViewState {
  double los_pan_rad = 0.0;
  double los_tilt_rad = 0.0;
  double los_roll_rad = 0.0;
  double pan_rad = 0.0;
  double tilt_rad = 0.0;
  double hfov_deg = 60.0;
  // When the state held (steady clock, nanoseconds): the time of the physics step it is of.
  // 0: unknown.
  int64_t state_steady_ns = 0;
  int64_t utc_timestamp_us = 0;
  bool utc_valid = false;
  double platform_roll_rad = 0.0;
  double platform_pitch_rad = 0.0;
  double platform_yaw_rad = 0.0;
  double sensor_lat_rad = 0.0;
  double sensor_lon_rad = 0.0;
  double sensor_alt_m = 0.0;
  double frame_center_lat_rad = 0.0;  // NaN with the longitude: the line of sight meets no ground
  double frame_center_lon_rad = 0.0;
  double frame_center_elev_m = 0.0;
  double target_lrf_lat_rad = 0.0;
  double target_lrf_lon_rad = 0.0;
  double target_lrf_elev_m = 0.0;
  double velocity_north_mps = 0.0;
  double velocity_east_mps = 0.0;
  double velocity_down_mps = 0.0;
  double roll_rate_rad_s = 0.0;
  double elevation_rate_rad_s = 0.0;
  double azimuth_rate_rad_s = 0.0;
  bool laser_range_enabled = false;
  double measured_slant_range_m = 0.0;
  uint8_t nav_sat_count = 0;
  bool camera_powered = true;  // no frame at all while false
  uint8_t ir_palette_mode = 0;
  uint8_t ir_palette_index = 0;
  double ir_noise = 0.0;
  double ir_blur = 0.0;
  double ir_jitter = 0.0;
  double ir_level_shift = 0.0;
  double focus_blur = 0.0;
  bool designator_firing = false;
  uint32_t designator_code = 0;
  bool pointer_emitting = false;  // day camera only
  bool monochrome = false;        // day camera only
  bool colour_cast = false;       // day camera only
};

}  // namespace gimbal_simu
