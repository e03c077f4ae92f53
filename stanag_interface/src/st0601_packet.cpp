#include "stanag_interface/st0601_packet.hpp"

#include <cmath>
#include <optional>

#include "tagweave/CompositeBuilder.hpp"
#include "tagweave/misb_st0601.hpp"

namespace stanag_interface::packet {

namespace {

namespace st0601 = misb::st0601;

constexpr std::uint8_t kFlagLaserOn = 0x01;
constexpr std::uint8_t kFlagMeasuredRange = 0x10;

bool finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

void addIfFinite(stanag::CompositeBuilder& b, const KlvKey& key, const std::optional<double>& v) {
  if (finite(v)) b.add_numeric(key, *v);
}

void addIfFinite(stanag::CompositeBuilder& b, const KlvKey& key, double v) {
  if (std::isfinite(v)) b.add_numeric(key, v);
}

template <typename T>
void addIfPresent(stanag::CompositeBuilder& b, const KlvKey& key, const std::optional<T>& v) {
  if (v) b.add_numeric(key, static_cast<double>(*v));
}

void addTime(stanag::CompositeBuilder& b, const domain::PlatformState& s) {
  // Without a UTC time the KLV layer stamps the system time: a time of 0 would read as 1970.
  if (s.frame.utc_timestamp_us != 0) {
    b.add_numeric(st0601::UNIX_TIMESTAMP, static_cast<double>(s.frame.utc_timestamp_us));
  }
}

void addDesignations(stanag::CompositeBuilder& b, const domain::PlatformState& s) {
  if (!s.platform_designation.empty()) {
    b.add_string(st0601::PLATFORM_DESIGNATION, s.platform_designation);
  }
  if (!s.image_source_sensor.empty()) {
    b.add_string(st0601::IMAGE_SOURCE_SENSOR, s.image_source_sensor);
  }
}

}  // namespace

std::vector<std::uint8_t> buildTestCardPacket(const domain::PlatformState& s) {
  stanag::CompositeBuilder b;
  addTime(b, s);
  addDesignations(b, s);
  return b.as_packet(true);
}

std::vector<std::uint8_t> buildSt0601Packet(const domain::PlatformState& s, const KLVSet& vmti) {
  stanag::CompositeBuilder b;
  addTime(b, s);
  // A value the picture does not carry is absent (NaN): left out, not sent as a default.
  addIfFinite(b, st0601::SENSOR_HORIZONTAL_FOV, s.sensor_hfov_deg);
  addIfFinite(b, st0601::SENSOR_VERTICAL_FOV, s.sensor_vfov_deg);
  addIfFinite(b, st0601::SENSOR_RELATIVE_AZIMUTH_ANGLE, s.sensor_rel_azimuth_deg);
  addIfFinite(b, st0601::SENSOR_RELATIVE_ELEVATION_ANGLE, s.sensor_rel_elevation_deg);
  // The gimbal has no roll axis: the picture's roll is 0 unless its attitude says otherwise, as
  // long as the gimbal's pointing is known at all.
  if (std::isfinite(s.sensor_rel_azimuth_deg) || std::isfinite(s.sensor_rel_elevation_deg)) {
    b.add_numeric(st0601::SENSOR_RELATIVE_ROLL_ANGLE, s.sensor_rel_roll_deg.value_or(0.0));
  }
  addIfFinite(b, st0601::PLATFORM_HEADING_ANGLE, s.platform_heading_deg);
  addIfFinite(b, st0601::PLATFORM_PITCH_ANGLE, s.platform_pitch_deg);
  addIfFinite(b, st0601::PLATFORM_ROLL_ANGLE, s.platform_roll_deg);
  addIfFinite(b, st0601::PLATFORM_PITCH_ANGLE_FULL, s.platform_pitch_deg);
  addIfFinite(b, st0601::PLATFORM_ROLL_ANGLE_FULL, s.platform_roll_deg);
  // Without a position fix these are absent rather than 0, 0 (a real place).
  addIfPresent(b, st0601::SENSOR_LATITUDE, s.sensor_lat_deg);
  addIfPresent(b, st0601::SENSOR_LONGITUDE, s.sensor_lon_deg);
  addIfPresent(b, st0601::SENSOR_TRUE_ALTITUDE, s.sensor_alt_m);
  addIfPresent(b, st0601::FRAME_CENTER_LATITUDE, s.frame_center_lat_deg);
  addIfPresent(b, st0601::FRAME_CENTER_LONGITUDE, s.frame_center_lon_deg);
  addIfPresent(b, st0601::FRAME_CENTER_ELEVATION, s.frame_center_elev_m);

  const bool measured = s.slant_range_source == 2;
  std::uint8_t flags = 0;
  if (s.laser_range_enabled) flags |= kFlagLaserOn;
  if (measured) flags |= kFlagMeasuredRange;
  b.add_numeric(st0601::GENERIC_FLAG_DATA01, flags);
  // Named after the field of view: none without one.
  if (std::isfinite(s.sensor_hfov_deg)) b.add_numeric(st0601::SENSOR_FOV_NAME, s.sensor_fov_name);

  addIfFinite(b, st0601::SLANT_RANGE, s.slant_range_m);
  // The target location is the point the range finder measured: only with a measured range.
  if (measured && finite(s.target_lat_deg) && finite(s.target_lon_deg) && finite(s.target_elev_m)) {
    b.add_numeric(st0601::TARGET_LATITUDE, *s.target_lat_deg);
    b.add_numeric(st0601::TARGET_LONGITUDE, *s.target_lon_deg);
    b.add_numeric(st0601::TARGET_LOCATION_ELEVATION, *s.target_elev_m);
  }
  addIfFinite(b, st0601::GROUND_RANGE, s.ground_range_m);
  addIfFinite(b, st0601::SENSOR_NORTH_VELOCITY, s.north_velocity_mps);
  addIfFinite(b, st0601::SENSOR_EAST_VELOCITY, s.east_velocity_mps);
  addIfFinite(b, st0601::PLATFORM_VERTICAL_SPEED, s.vertical_speed_mps);
  addIfFinite(b, st0601::PLATFORM_GROUND_SPEED, s.ground_speed_mps);
  addIfFinite(b, st0601::SENSOR_AZIMUTH_RATE, s.azimuth_rate_dps);
  addIfFinite(b, st0601::SENSOR_ELEVATION_RATE, s.elevation_rate_dps);
  addIfFinite(b, st0601::SENSOR_ROLL_RATE, s.roll_rate_dps);
  addIfPresent(b, st0601::NUMBER_OF_NAVSATS_IN_VIEW, s.nav_sat_count);
  // 0 sets no positioning method: not a valid value of the item.
  if (s.positioning_method_source && *s.positioning_method_source != 0) {
    b.add_numeric(st0601::POSITIONING_METHOD_SOURCE, *s.positioning_method_source);
  }
  addIfPresent(b, st0601::PLATFORM_STATUS, s.platform_status);
  addIfPresent(b, st0601::SENSOR_CONTROL_MODE, s.sensor_control_mode);
  addIfPresent(b, st0601::LASER_PRF_CODE, s.laser_prf_code);

  if (s.corners_valid) {
    const KlvKey keys[4][2] = {{st0601::CORNER_LAT_PT1_FULL, st0601::CORNER_LON_PT1_FULL},
                               {st0601::CORNER_LAT_PT2_FULL, st0601::CORNER_LON_PT2_FULL},
                               {st0601::CORNER_LAT_PT3_FULL, st0601::CORNER_LON_PT3_FULL},
                               {st0601::CORNER_LAT_PT4_FULL, st0601::CORNER_LON_PT4_FULL}};
    for (std::size_t i = 0; i < 4; ++i) {
      b.add_numeric(keys[i][0], s.frame_corners.corners[i].lat_deg);
      b.add_numeric(keys[i][1], s.frame_corners.corners[i].lon_deg);
    }
  }
  addDesignations(b, s);
  b.add_dataset(st0601::VMTI_LOCAL_SET, vmti);
  return b.as_packet(true);
}

}  // namespace stanag_interface::packet
