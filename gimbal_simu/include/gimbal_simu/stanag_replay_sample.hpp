// Platform and sensor values decoded from one recorded MISB ST 0601 KLV unit, in the standard's
// engineering units (degrees, metres, metres per second, the timestamp in microseconds). A value
// the unit does not carry, or that is not finite, is absent.
#pragma once

#include <cstdint>
#include <optional>

namespace gimbal_simu {

struct StanagReplaySample {
  int32_t camera_index = 0;
  std::optional<double> unix_timestamp;
  std::optional<double> sensor_horizontal_fov;
  std::optional<double> sensor_vertical_fov;
  std::optional<double> sensor_relative_azimuth_angle;
  std::optional<double> sensor_relative_elevation_angle;
  std::optional<double> sensor_relative_roll_angle;
  std::optional<double> platform_heading_angle;
  std::optional<double> platform_pitch_angle;
  std::optional<double> platform_roll_angle;
  std::optional<double> sensor_latitude;
  std::optional<double> sensor_longitude;
  std::optional<double> sensor_true_altitude;
  std::optional<double> frame_center_latitude;
  std::optional<double> frame_center_longitude;
  std::optional<double> frame_center_elevation;
  std::optional<double> target_latitude;
  std::optional<double> target_longitude;
  std::optional<double> target_location_elevation;
  std::optional<double> sensor_north_velocity;
  std::optional<double> sensor_east_velocity;
  std::optional<double> platform_vertical_speed;
  // A consumer ignores a sample that is not valid.
  bool valid = false;
};

}  // namespace gimbal_simu
