/*
 * Turns the loosely typed key/value metadata of a picture into the typed fields of
 * domain::PlatformInputs. Small readers look up a key, go by the type the value actually holds,
 * and give an empty optional when it is missing, of an unsuitable type or out of range, so one bad
 * entry never fails the whole read. The readers share no state, but order counts in a few places:
 * the camera type decides where the field of view goes, and yaw is tried only after heading.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "stanag_interface/state.hpp"

namespace stanag_interface::state {

namespace {

using Metadata = vision::VisionPicture::BaseMetadata;
using Keys = Metadata::Keys;

// Alternatives of the metadata value, in the order the imaging library defines them.
constexpr std::size_t kString = 0;
constexpr std::size_t kInt32 = 1;
constexpr std::size_t kUInt64 = 2;
constexpr std::size_t kDouble = 3;

// The result points into the map itself, so it holds only while the metadata is alive and that
// entry stays in place.
const vision::VisionPicture::MetadataValue* find(const Metadata& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

std::optional<double> readDouble(const Metadata& metadata, const std::string& key) {
  const auto* value = find(metadata, key);
  if (value == nullptr) return std::nullopt;
  // std::get throws when asked for an alternative the variant does not hold, so each case fetches
  // only the one its index names.
  switch (value->index()) {
    case kDouble: {
      const double d = std::get<kDouble>(*value);
      // With NaN and infinity dropped here, a filled result is always finite and a fallback such
      // as heading to yaw also covers a NaN.
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case kInt32:
      return static_cast<double>(std::get<kInt32>(*value));
    case kUInt64:
      return static_cast<double>(std::get<kUInt64>(*value));
    default:
      return std::nullopt;  // text is never parsed
  }
}

std::optional<std::int32_t> readInt(const Metadata& metadata, const std::string& key) {
  const auto* value = find(metadata, key);
  if (value == nullptr) return std::nullopt;
  switch (value->index()) {
    case kInt32:
      return std::get<kInt32>(*value);
    case kUInt64: {
      const std::uint64_t u = std::get<kUInt64>(*value);
      // Compared as unsigned 64-bit before narrowing: 2147483648 is absent instead of turning
      // negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(u);
    }
    case kDouble: {
      // Halves away from zero; a value that does not fit 32 bits is absent, as for uint64.
      const double r = std::round(std::get<kDouble>(*value));
      // The test follows the rounding, so 2147483647.4 still fits while 2147483647.5 becomes
      // 2147483648 and is dropped. Casting a double outside the range would be undefined
      // behaviour.
      if (!std::isfinite(r) || r < std::numeric_limits<std::int32_t>::min() ||
          r > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(r);
    }
    default:
      return std::nullopt;
  }
}

// Doubles arrive already rounded by readInt: 255.4 gives 255, while 255.5 becomes 256 and is
// absent.
std::optional<std::uint8_t> readByte(const Metadata& metadata, const std::string& key) {
  const auto v = readInt(metadata, key);
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::string> readString(const Metadata& metadata, const std::string& key) {
  const auto* value = find(metadata, key);
  if (value == nullptr || value->index() != kString) return std::nullopt;
  const std::string& text = std::get<kString>(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// A uint64 is read directly because readInt stops at 2147483647; a code of 3000000000 held as
// uint64 is kept. Other types take the readInt path and its lower limit.
std::optional<std::uint32_t> readPrfCode(const Metadata& metadata) {
  const auto* value = find(metadata, Keys::kLaserPrfCode);
  if (value != nullptr && value->index() == kUInt64) {
    const std::uint64_t u = std::get<kUInt64>(*value);
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const auto v = readInt(metadata, Keys::kLaserPrfCode);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

domain::PlatformInputs readPlatformInputs(const Metadata& metadata,
                                          const domain::FrameContext& frame) {
  domain::PlatformInputs in;
  in.frame = frame;

  in.source_ns = readString(metadata, Keys::kSourceNs);
  in.camera_index = readInt(metadata, Keys::kCameraIndex);
  in.camera_name = readString(metadata, Keys::kCameraName);
  in.camera_model_name = readString(metadata, Keys::kCameraModelName);
  const auto cameraType = readInt(metadata, Keys::kCameraType);
  if (cameraType && (*cameraType == 0 || *cameraType == 1)) {
    in.camera_type = static_cast<std::uint8_t>(*cameraType);
  }
  // An empty camera type compares unequal to 1, so an unknown camera fills the visible pair.
  // assemblePlatformState picks its pair by the same test, and the two must stay in step.
  const bool infrared = in.camera_type == 1;
  (infrared ? in.ir_hfov_deg : in.vis_hfov_deg) = readDouble(metadata, Keys::kHfovDeg);
  (infrared ? in.ir_vfov_deg : in.vis_vfov_deg) = readDouble(metadata, Keys::kVfovDeg);

  // Microseconds pass the 32-bit limit after about 36 minutes, so a uint64 is taken whole. When no
  // usable time is found, the one copied in with the frame stays.
  const auto* time = find(metadata, Keys::kUtcTimestampUs);
  if (time != nullptr && time->index() == kUInt64) {
    in.frame.utc_timestamp_us = std::get<kUInt64>(*time);
  } else if (const auto t = readInt(metadata, Keys::kUtcTimestampUs); t && *t >= 0) {
    in.frame.utc_timestamp_us = static_cast<std::uint64_t>(*t);
  }

  in.pan_deg = readDouble(metadata, Keys::kPanDeg);
  in.tilt_deg = readDouble(metadata, Keys::kTiltDeg);
  in.roll_deg = readDouble(metadata, Keys::kRollDeg);
  in.pitch_deg = readDouble(metadata, Keys::kPitchDeg);
  in.heading_deg = readDouble(metadata, Keys::kHeadingDeg);
  if (!in.heading_deg) in.heading_deg = readDouble(metadata, Keys::kYawDeg);
  // Only finiteness is checked here; placeSensorAndFrame later tests the ranges of the sensor and
  // frame centre positions.
  in.sensor_lat_deg = readDouble(metadata, Keys::kSensorLatDeg);
  in.sensor_lon_deg = readDouble(metadata, Keys::kSensorLonDeg);
  in.sensor_alt_m = readDouble(metadata, Keys::kSensorAltM);
  in.frame_center_lat_deg = readDouble(metadata, Keys::kFrameCenterLatDeg);
  in.frame_center_lon_deg = readDouble(metadata, Keys::kFrameCenterLonDeg);
  in.frame_center_elev_m = readDouble(metadata, Keys::kFrameCenterElevM);
  in.target_lrf_lat_deg = readDouble(metadata, Keys::kTargetLrfLatDeg);
  in.target_lrf_lon_deg = readDouble(metadata, Keys::kTargetLrfLonDeg);
  in.target_lrf_elev_m = readDouble(metadata, Keys::kTargetLrfElevM);
  const auto laser = readInt(metadata, Keys::kLaserRangeEnabled);
  // A missing or unreadable flag counts as off.
  in.laser_range_enabled = laser && *laser != 0;
  in.measured_slant_range_m = readDouble(metadata, Keys::kMeasuredSlantRangeM);
  in.velocity_north_mps = readDouble(metadata, Keys::kVelocityNorthMps);
  in.velocity_east_mps = readDouble(metadata, Keys::kVelocityEastMps);
  // Still positive downwards; assemblePlatformState flips the sign, so 2 becomes a vertical speed
  // of -2.
  in.velocity_down_mps = readDouble(metadata, Keys::kVelocityDownMps);
  in.azimuth_rate_dps = readDouble(metadata, Keys::kAzimuthRateDps);
  in.elevation_rate_dps = readDouble(metadata, Keys::kElevationRateDps);
  in.roll_rate_dps = readDouble(metadata, Keys::kRollRateDps);
  in.nav_sat_count = readByte(metadata, Keys::kNavSatCount);
  in.positioning_method_source = readByte(metadata, Keys::kPositioningMethodSource);
  in.platform_status = readByte(metadata, Keys::kPlatformStatus);
  in.gimbal_mode_raw = readByte(metadata, Keys::kGimbalModeRaw);
  in.laser_prf_code = readPrfCode(metadata);
  // Stored unnormalised: quaternionRoll needs all four parts and divides by their norm itself.
  in.quat_x = readDouble(metadata, Keys::kQuatX);
  in.quat_y = readDouble(metadata, Keys::kQuatY);
  in.quat_z = readDouble(metadata, Keys::kQuatZ);
  in.quat_w = readDouble(metadata, Keys::kQuatW);
  in.gimbal_model_code = readInt(metadata, Keys::kGimbalModelCode);
  in.part_number = readString(metadata, Keys::kPartNumber);
  in.serial_number = readString(metadata, Keys::kSerialNumber);
  in.software_version = readString(metadata, Keys::kSoftwareVersion);
  return in;
}

}  // namespace stanag_interface::state
