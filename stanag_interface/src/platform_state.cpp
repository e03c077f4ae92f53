#include <cmath>
#include <limits>

#include "stanag_interface/geometry.hpp"
#include "stanag_interface/state.hpp"

namespace stanag_interface::state {

namespace {

using geometry::kDegToRad;
using geometry::kRadToDeg;
using geometry::reduceDegrees360;

// Roll about the line of sight from the attitude quaternion, when all four parts are known and
// their norm is usable.
std::optional<double> quaternionRoll(const domain::PlatformInputs& in) {
  if (!in.quat_x || !in.quat_y || !in.quat_z || !in.quat_w) return std::nullopt;
  double x = *in.quat_x, y = *in.quat_y, z = *in.quat_z, w = *in.quat_w;
  const double n2 = x * x + y * y + z * z + w * w;
  if (!(n2 > 0.0) || !std::isfinite(n2)) return std::nullopt;
  const double n = std::sqrt(n2);
  x /= n;
  y /= n;
  z /= n;
  w /= n;
  const double roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)) * kRadToDeg;
  if (!std::isfinite(roll)) return std::nullopt;
  return roll;
}

bool known(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

// Sensor position, frame centre, calculated ranges and frame corners. Nothing here rests on a
// position the platform did not report: without a fix there is no sensor position, no frame
// centre, no calculated range and no footprint. A frame centre the picture carries is taken as
// it is; otherwise it is where the line of sight meets the ground, which needs the sensor's
// altitude and the full pointing (platform heading, pitch and roll, gimbal pan and tilt). The
// ground is at the picture's frame centre elevation when it carries one, else at sea level.
void placeSensorAndFrame(const domain::PlatformInputs& in, domain::PlatformState& s) {
  if (!known(in.sensor_lat_deg) || !known(in.sensor_lon_deg) ||
      !geometry::isValidPoint({*in.sensor_lat_deg, *in.sensor_lon_deg, 0.0})) {
    return;
  }
  s.sensor_lat_deg = in.sensor_lat_deg;
  s.sensor_lon_deg = in.sensor_lon_deg;
  if (known(in.sensor_alt_m)) s.sensor_alt_m = in.sensor_alt_m;
  const double ground = known(in.frame_center_elev_m) ? *in.frame_center_elev_m : 0.0;

  geometry::Pointing pointing;
  pointing.heading_deg = in.heading_deg.value_or(0.0);
  pointing.pitch_deg = in.pitch_deg.value_or(0.0);
  pointing.roll_deg = in.roll_deg.value_or(0.0);
  pointing.pan_deg = in.pan_deg.value_or(0.0);
  pointing.tilt_deg = in.tilt_deg.value_or(0.0);
  pointing.image_roll_deg = s.sensor_rel_roll_deg.value_or(0.0);
  // A frame centre off the Earth (the turret's no-ground-point mark, -214.7 degrees) is none.
  if (in.frame_center_lat_deg && in.frame_center_lon_deg &&
      geometry::isValidPoint({*in.frame_center_lat_deg, *in.frame_center_lon_deg, ground})) {
    s.frame_center_lat_deg = in.frame_center_lat_deg;
    s.frame_center_lon_deg = in.frame_center_lon_deg;
    s.frame_center_elev_m = ground;
    s.frame_center_source = 1;
  } else if (s.sensor_alt_m && known(in.heading_deg) && known(in.pitch_deg) && known(in.roll_deg) &&
             known(in.pan_deg) && known(in.tilt_deg)) {
    geometry::GroundHit hit;
    if (geometry::intersect_line_of_sight({*s.sensor_lat_deg, *s.sensor_lon_deg, *s.sensor_alt_m},
                                          pointing, ground, hit)) {
      s.frame_center_lat_deg = hit.point.lat_deg;
      s.frame_center_lon_deg = hit.point.lon_deg;
      s.frame_center_elev_m = hit.point.alt_m;
      s.frame_center_source = 2;
      s.calculated_slant_range_m = hit.slant_range_m;
    }
  }
  if (!s.sensor_alt_m || s.frame_center_source == 0) return;

  const geometry::GeoPoint sensor{*s.sensor_lat_deg, *s.sensor_lon_deg, *s.sensor_alt_m};
  const geometry::GeoPoint center{*s.frame_center_lat_deg, *s.frame_center_lon_deg,
                                  *s.frame_center_elev_m};
  double range = 0.0;
  if (!s.calculated_slant_range_m && geometry::compute_slant_range_m(sensor, center, range)) {
    s.calculated_slant_range_m = range;
  }
  if (geometry::compute_ground_range_m(sensor, center, range)) s.ground_range_m = range;
  s.corners_valid = geometry::estimate_frame_corners_full(
      sensor, center, s.sensor_hfov_deg, s.sensor_vfov_deg, pointing, s.frame_corners);
}

}  // namespace

domain::PlatformState assemblePlatformState(const domain::PlatformInputs& in) {
  domain::PlatformState s;
  s.frame = in.frame;

  const bool infrared = in.camera_type == 1;
  const std::optional<double>& hfov = infrared ? in.ir_hfov_deg : in.vis_hfov_deg;
  const std::optional<double>& vfov = infrared ? in.ir_vfov_deg : in.vis_vfov_deg;
  // A value the picture does not carry (none reported, or too old for its capture time) is
  // left out of the packet (NaN here), never given a default that reads as a measurement.
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  s.sensor_hfov_deg = hfov.value_or(kAbsent);
  if (vfov) {
    s.sensor_vfov_deg = *vfov;
  } else if (!hfov) {
    s.sensor_vfov_deg = kAbsent;
  } else {
    const double aspect =
        (in.frame.width == 0 || in.frame.height == 0)
            ? 1.0
            : static_cast<double>(in.frame.height) / static_cast<double>(in.frame.width);
    if (std::isfinite(*hfov) && *hfov > 0.0) {
      s.sensor_vfov_deg = 2.0 * std::atan(aspect * std::tan(*hfov * 0.5 * kDegToRad)) * kRadToDeg;
    } else {
      s.sensor_vfov_deg = 0.0;
    }
  }

  s.sensor_rel_azimuth_deg = in.pan_deg.value_or(kAbsent);
  s.sensor_rel_elevation_deg = in.tilt_deg.value_or(kAbsent);
  s.sensor_rel_roll_deg = quaternionRoll(in);
  s.platform_heading_deg = in.heading_deg ? reduceDegrees360(*in.heading_deg) : kAbsent;
  s.platform_pitch_deg = in.pitch_deg.value_or(kAbsent);
  s.platform_roll_deg = in.roll_deg.value_or(kAbsent);

  placeSensorAndFrame(in, s);

  s.target_lat_deg = in.target_lrf_lat_deg;
  s.target_lon_deg = in.target_lrf_lon_deg;
  s.target_elev_m = in.target_lrf_elev_m;
  s.laser_range_enabled = in.laser_range_enabled;
  s.north_velocity_mps = in.velocity_north_mps;
  s.east_velocity_mps = in.velocity_east_mps;
  s.azimuth_rate_dps = in.azimuth_rate_dps;
  s.elevation_rate_dps = in.elevation_rate_dps;
  s.roll_rate_dps = in.roll_rate_dps;
  s.nav_sat_count = in.nav_sat_count;
  s.positioning_method_source = in.positioning_method_source;
  s.platform_status = in.platform_status;
  s.laser_prf_code = in.laser_prf_code;
  if (in.velocity_down_mps) s.vertical_speed_mps = -*in.velocity_down_mps;
  if (in.velocity_north_mps && in.velocity_east_mps) {
    s.ground_speed_mps = std::hypot(*in.velocity_north_mps, *in.velocity_east_mps);
  }

  s.sensor_control_mode = deriveSensorControlMode(in);
  if (in.measured_slant_range_m && *in.measured_slant_range_m > 0.0) {
    s.measured_slant_range_m = in.measured_slant_range_m;
  }

  if (s.measured_slant_range_m) {
    s.slant_range_m = s.measured_slant_range_m;
    s.slant_range_source = 2;
  } else if (s.calculated_slant_range_m && *s.calculated_slant_range_m >= 0.0) {
    s.slant_range_m = s.calculated_slant_range_m;
    s.slant_range_source = 1;
  }

  const SensorIdentity id = resolveSensorIdentity(in, s.sensor_hfov_deg);
  s.camera_type = id.camera_type;
  s.image_source_sensor = id.image_source_sensor;
  s.vmti_source_sensor = id.vmti_source_sensor;
  s.vmti_system_name = id.vmti_system_name;
  s.platform_designation = id.platform_designation;
  s.sensor_fov_name = id.sensor_fov_name;
  return s;
}

}  // namespace stanag_interface::state
