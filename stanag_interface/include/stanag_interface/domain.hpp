// Per-picture values of the KLV packet: what is read from a picture's metadata, the platform
// state the packet is written from, and the moving-target content of one frame. Plain value
// types; fields carry their unit as a suffix, and a value that may be missing is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stanag_interface/geometry.hpp"

namespace stanag_interface::domain {

struct FrameContext {
  std::uint64_t frame_id = 0;
  std::uint32_t width = 1920;  // pixels; 1920 x 1080 when the picture is unknown
  std::uint32_t height = 1080;
  std::uint64_t utc_timestamp_us = 0;  // 0: no UTC time known
};

struct PlatformInputs {
  FrameContext frame;
  std::uint8_t camera_type = 0;  // 0 visible, 1 infrared
  std::optional<std::int32_t> camera_index;
  std::optional<std::string> camera_name;
  std::optional<std::string> camera_model_name;
  std::optional<std::string> source_ns;
  std::optional<double> vis_hfov_deg;
  std::optional<double> vis_vfov_deg;
  std::optional<double> ir_hfov_deg;
  std::optional<double> ir_vfov_deg;
  std::optional<double> pan_deg;
  std::optional<double> tilt_deg;
  std::optional<double> heading_deg;
  std::optional<double> pitch_deg;
  std::optional<double> roll_deg;
  std::optional<double> sensor_lat_deg;
  std::optional<double> sensor_lon_deg;
  std::optional<double> sensor_alt_m;
  std::optional<double> frame_center_lat_deg;
  std::optional<double> frame_center_lon_deg;
  std::optional<double> frame_center_elev_m;
  std::optional<double> target_lrf_lat_deg;
  std::optional<double> target_lrf_lon_deg;
  std::optional<double> target_lrf_elev_m;
  bool laser_range_enabled = false;
  std::optional<double> measured_slant_range_m;
  std::optional<double> velocity_north_mps;
  std::optional<double> velocity_east_mps;
  std::optional<double> velocity_down_mps;  // down positive
  std::optional<double> azimuth_rate_dps;
  std::optional<double> elevation_rate_dps;
  std::optional<double> roll_rate_dps;
  std::optional<std::uint8_t> nav_sat_count;
  std::optional<std::uint8_t> positioning_method_source;
  std::optional<std::uint8_t> platform_status;
  std::optional<std::uint8_t> gimbal_mode_raw;
  // Operator side, filled from the observed ground-control state.
  std::optional<std::int8_t> gimbal_state;
  std::optional<bool> tracking_active;
  bool follow_me_enabled = false;
  bool has_tracker = false;
  bool manual_velocity_override = false;
  std::optional<std::uint32_t> laser_prf_code;
  std::optional<double> quat_x;
  std::optional<double> quat_y;
  std::optional<double> quat_z;
  std::optional<double> quat_w;
  std::optional<std::int32_t> gimbal_model_code;
  std::optional<std::string> part_number;
  std::optional<std::string> serial_number;
  std::optional<std::string> software_version;
};

inline constexpr const char* kDefaultSystemName = "Quillomar";

struct PlatformState {
  FrameContext frame;
  std::uint8_t camera_type = 0;
  std::string image_source_sensor = kDefaultSystemName;
  std::string vmti_source_sensor = kDefaultSystemName;
  std::string vmti_system_name = kDefaultSystemName;
  std::string platform_designation = kDefaultSystemName;
  std::uint8_t sensor_fov_name = 2;  // Medium
  // NaN when the picture carries no such value (none reported, or too old for its capture
  // time): the packet then leaves the item out.
  double sensor_hfov_deg = 30.0;
  double sensor_vfov_deg = 16.875;
  double sensor_rel_azimuth_deg = 0.0;
  double sensor_rel_elevation_deg = 0.0;
  std::optional<double> sensor_rel_roll_deg;
  double platform_heading_deg = 0.0;  // [0, 360)
  double platform_pitch_deg = 0.0;
  double platform_roll_deg = 0.0;
  // With a position fix only (a usable latitude and longitude; the altitude when known): 0, 0 is
  // a real place, so nothing stands in for a missing position.
  std::optional<double> sensor_lat_deg;
  std::optional<double> sensor_lon_deg;
  std::optional<double> sensor_alt_m;
  // Where the line of sight meets the ground: from the picture, or computed from the pointing.
  std::optional<double> frame_center_lat_deg;
  std::optional<double> frame_center_lon_deg;
  std::optional<double> frame_center_elev_m;
  std::uint8_t frame_center_source = 0;  // 0 none, 1 from the picture, 2 computed
  std::optional<double> target_lat_deg;
  std::optional<double> target_lon_deg;
  std::optional<double> target_elev_m;
  bool laser_range_enabled = false;
  std::uint8_t slant_range_source = 0;  // 0 none, 1 calculated, 2 measured by the range finder
  std::optional<double> measured_slant_range_m;
  std::optional<double> calculated_slant_range_m;
  std::optional<double> slant_range_m;
  std::optional<double> ground_range_m;
  std::optional<double> north_velocity_mps;
  std::optional<double> east_velocity_mps;
  std::optional<double> vertical_speed_mps;  // up positive
  std::optional<double> ground_speed_mps;
  std::optional<double> azimuth_rate_dps;
  std::optional<double> elevation_rate_dps;
  std::optional<double> roll_rate_dps;
  std::optional<std::uint8_t> nav_sat_count;
  std::optional<std::uint8_t> positioning_method_source;
  std::optional<std::uint8_t> platform_status;
  std::optional<std::uint8_t> sensor_control_mode;
  std::optional<std::uint32_t> laser_prf_code;
  bool corners_valid = false;
  geometry::FrameCornerResult frame_corners;
};

struct VmtiAlgorithm {
  std::uint16_t id = 0;  // never 0 in a frame
  std::string name;
  std::string version;      // the producer's instance uuid; may be empty
  double confidence = 0.0;  // mean over this algorithm's targets in the frame, 0..1
};

struct VmtiTarget {
  std::uint64_t target_id = 0;  // unique within the frame, never 0
  std::uint16_t algorithm_id = 0;
  // Pixel numbers: (row - 1) * frame width + column, rows and columns from 1 at the top-left.
  std::uint64_t centroid_pixel = 0;
  std::uint64_t bbox_top_left_pixel = 0;
  std::uint64_t bbox_bottom_right_pixel = 0;
  std::uint32_t centroid_row = 0;
  std::uint32_t centroid_column = 0;
  double confidence = 0.0;             // 0..1
  double percent_target_pixels = 0.0;  // share of the frame covered by the box, 0..1
  std::string feature_text;
  std::string object_text;
  std::optional<std::string> tracker_text;  // tracked targets only
  // The picture whose detections reported it (an earlier one when read by look-back); not
  // encoded.
  std::uint64_t source_frame_id = 0;
};

struct VmtiFrame {
  std::uint64_t frame_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t total_targets_detected = 0;
  std::uint32_t num_targets_reported = 0;  // 0: an empty frame
  std::vector<VmtiAlgorithm> algorithms;   // in order of first appearance
  std::vector<VmtiTarget> targets;         // in detection order
};

// One detection with its box as fractions of the frame width and height.
struct FrameSummaryDetection {
  float x = 0.0F;
  float y = 0.0F;
  float w = 0.0F;
  float h = 0.0F;
  std::int32_t class_id = 0;
  std::int32_t tracker_id = -1;  // negative: not tracked
  float score = 0.0F;
  std::string class_name;
  std::string class_info;
  std::string producer_uuid;
  std::string producer;
  std::string provider;
};

struct FrameSummary {
  std::uint64_t frame_id = 0;
  std::vector<FrameSummaryDetection> detections;
};

}  // namespace stanag_interface::domain
