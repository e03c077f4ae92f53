// Reading platform values from picture metadata: which key goes where, and how each value kind
// is typed, rounded or refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "stanag_interface/state.hpp"

using stanag_interface::domain::FrameContext;
using stanag_interface::domain::PlatformInputs;
using stanag_interface::state::readPlatformInputs;
using Metadata = vision::VisionPicture::BaseMetadata;
using Value = vision::VisionPicture::MetadataValue;

namespace {

// NaN never compares equal, not even to itself, so the cases that store it expect an absent value
// or a fallback, not NaN back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The sizes are deliberately not the 1920 wide frame of a default PlatformInputs, so a reader that
// dropped its frame argument would show up.
FrameContext frame() {
  FrameContext f;
  f.frame_id = 77;
  f.width = 640;
  f.height = 480;
  // This time survives whenever the metadata holds no usable one; the time checks at the end of
  // the file look for 1234 for that reason.
  f.utc_timestamp_us = 1234;
  return f;
}

// The C++ type of each literal decides which kind is stored, which is why callers spell out
// int32_t, uint64_t or std::string. An int32_t 7 and a uint64_t 7 are different inputs to the
// reader.
PlatformInputs read(std::initializer_list<std::pair<const std::string, Value>> entries) {
  Metadata m;
  for (const auto& e : entries) m.emplace(e.first, e.second);
  return readPlatformInputs(m, frame());
}

}  // namespace

// Fixes the baseline: with no keys the frame passes through and the optional fields checked here
// stay empty.
TEST(PlatformInputs, EmptyMetadataCopiesOnlyTheFrame) {
  const PlatformInputs in = read({});
  EXPECT_EQ(in.frame.frame_id, 77u);
  EXPECT_EQ(in.frame.width, 640u);
  EXPECT_EQ(in.frame.utc_timestamp_us, 1234u);
  // Type 0 is also what an unknown camera type falls back to, and its field of view goes to the
  // vis_ pair.
  EXPECT_EQ(in.camera_type, 0);
  // A missing key reads as off.
  EXPECT_FALSE(in.laser_range_enabled);
  // Each optional converts to true when it holds something, even a zero, so one field filled by
  // mistake fails the check. The failure does not say which field it was.
  EXPECT_FALSE(in.source_ns || in.camera_index || in.vis_hfov_deg || in.ir_hfov_deg ||
               in.heading_deg || in.sensor_lat_deg || in.nav_sat_count || in.laser_prf_code ||
               in.quat_w || in.gimbal_model_code || in.software_version);
  // A reader never fills the operator side.
  EXPECT_FALSE(in.gimbal_state || in.tracking_active || in.follow_me_enabled);
}

// Stores a different number under each numeric key of the table below, so two keys swapped in the
// reader cannot cancel out.
TEST(PlatformInputs, EveryKeyReachesItsField) {
  Metadata m;
  using K = Metadata::Keys;
  m.setString(K::kSourceNs, "/camera0");
  m.setInt32(K::kCameraIndex, 2);
  m.setString(K::kCameraName, "Nose");
  m.setString(K::kCameraModelName, "Z30");
  // No camera type is stored, so this pair has to land in vis_hfov_deg and vis_vfov_deg, with the
  // infrared side left empty.
  m.setDouble(K::kHfovDeg, 20.5);
  m.setDouble(K::kVfovDeg, 11.5);
  // Too large for 32 bits, so a time narrowed on the way would not match. It must also replace the
  // 1234 given by frame().
  m.setUInt64(K::kUtcTimestampUs, 1700000000123456ULL);
  // Keys are held by pointer, which avoids copying the strings. Each value is the row's position
  // counted from one, and the row order must match the fields array further down, since the two
  // are compared by index.
  const std::pair<const std::string*, double> doubles[] = {{&K::kPanDeg, 1},
                                                           {&K::kTiltDeg, 2},
                                                           {&K::kRollDeg, 3},
                                                           {&K::kPitchDeg, 4},
                                                           {&K::kHeadingDeg, 5},
                                                           {&K::kSensorLatDeg, 6},
                                                           {&K::kSensorLonDeg, 7},
                                                           {&K::kSensorAltM, 8},
                                                           {&K::kFrameCenterLatDeg, 9},
                                                           {&K::kFrameCenterLonDeg, 10},
                                                           {&K::kFrameCenterElevM, 11},
                                                           {&K::kTargetLrfLatDeg, 12},
                                                           {&K::kTargetLrfLonDeg, 13},
                                                           {&K::kTargetLrfElevM, 14},
                                                           {&K::kMeasuredSlantRangeM, 15},
                                                           {&K::kVelocityNorthMps, 16},
                                                           {&K::kVelocityEastMps, 17},
                                                           {&K::kVelocityDownMps, 18},
                                                           {&K::kAzimuthRateDps, 19},
                                                           {&K::kElevationRateDps, 20},
                                                           {&K::kRollRateDps, 21},
                                                           {&K::kQuatX, 22},
                                                           {&K::kQuatY, 23},
                                                           {&K::kQuatZ, 24},
                                                           {&K::kQuatW, 25}};
  for (const auto& d : doubles) m.setDouble(*d.first, d.second);
  m.setInt32(K::kLaserRangeEnabled, 1);
  m.setInt32(K::kNavSatCount, 12);
  m.setInt32(K::kPositioningMethodSource, 3);
  m.setInt32(K::kPlatformStatus, 6);
  m.setInt32(K::kGimbalModeRaw, 4);
  m.setInt32(K::kLaserPrfCode, 1511);
  m.setInt32(K::kGimbalModelCode, 1);
  m.setString(K::kPartNumber, "P7");
  m.setString(K::kSerialNumber, "1234");
  m.setString(K::kSoftwareVersion, "2.1.0");

  // Calls the reader directly because the metadata was filled through the typed setters, not
  // through read().
  const PlatformInputs in = readPlatformInputs(m, frame());
  EXPECT_EQ(in.source_ns, "/camera0");
  EXPECT_EQ(in.camera_index, 2);
  EXPECT_EQ(in.camera_name, "Nose");
  EXPECT_EQ(in.camera_model_name, "Z30");
  EXPECT_EQ(in.vis_hfov_deg, 20.5);
  EXPECT_EQ(in.vis_vfov_deg, 11.5);
  EXPECT_FALSE(in.ir_hfov_deg);
  EXPECT_EQ(in.frame.utc_timestamp_us, 1700000000123456ULL);
  // Same 25 entries in the same order as the doubles table. A new key needs a row at the same
  // index in both: an extra row only here would make the loop read past the end of doubles, and an
  // extra row only there would go unchecked.
  const std::optional<double> fields[] = {in.pan_deg,
                                          in.tilt_deg,
                                          in.roll_deg,
                                          in.pitch_deg,
                                          in.heading_deg,
                                          in.sensor_lat_deg,
                                          in.sensor_lon_deg,
                                          in.sensor_alt_m,
                                          in.frame_center_lat_deg,
                                          in.frame_center_lon_deg,
                                          in.frame_center_elev_m,
                                          in.target_lrf_lat_deg,
                                          in.target_lrf_lon_deg,
                                          in.target_lrf_elev_m,
                                          in.measured_slant_range_m,
                                          in.velocity_north_mps,
                                          in.velocity_east_mps,
                                          in.velocity_down_mps,
                                          in.azimuth_rate_dps,
                                          in.elevation_rate_dps,
                                          in.roll_rate_dps,
                                          in.quat_x,
                                          in.quat_y,
                                          in.quat_z,
                                          in.quat_w};
  // An empty optional is unequal to any number, so a field that was never filled fails here
  // without a separate presence check. The message prints the key of the failing row.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(fields[i], doubles[i].second) << *doubles[i].first;
  }
  EXPECT_TRUE(in.laser_range_enabled);
  EXPECT_EQ(in.nav_sat_count, 12);
  EXPECT_EQ(in.positioning_method_source, 3);
  EXPECT_EQ(in.platform_status, 6);
  EXPECT_EQ(in.gimbal_mode_raw, 4);
  EXPECT_EQ(in.laser_prf_code, 1511u);
  EXPECT_EQ(in.gimbal_model_code, 1);
  EXPECT_EQ(in.part_number, "P7");
  EXPECT_EQ(in.serial_number, "1234");
  EXPECT_EQ(in.software_version, "2.1.0");
}

// One key, one stored value, what the field reads back (nullopt: absent).
TEST(PlatformInputs, ValuesAreTypedByTheirKind) {
  using K = Metadata::Keys;
  // These adapters bring fields of different types to one optional<double>, so a single table can
  // hold them all. A double represents every 32-bit integer exactly, and an absent field stays
  // distinct from a zero.
  const auto navSats = [](const PlatformInputs& in) -> std::optional<double> {
    if (!in.nav_sat_count) return std::nullopt;
    return *in.nav_sat_count;
  };
  const auto mode = [](const PlatformInputs& in) -> std::optional<double> {
    if (!in.gimbal_mode_raw) return std::nullopt;
    return *in.gimbal_mode_raw;
  };
  // The largest accepted code, 4294967295, survives the conversion to double unchanged.
  const auto prf = [](const PlatformInputs& in) -> std::optional<double> {
    if (!in.laser_prf_code) return std::nullopt;
    return *in.laser_prf_code;
  };
  const auto index = [](const PlatformInputs& in) -> std::optional<double> {
    if (!in.camera_index) return std::nullopt;
    return *in.camera_index;
  };
  const auto model = [](const PlatformInputs& in) -> std::optional<double> {
    if (!in.gimbal_model_code) return std::nullopt;
    return *in.gimbal_model_code;
  };
  const auto lat = [](const PlatformInputs& in) { return in.sensor_lat_deg; };
  // Yields 1 or 0 and never nullopt, so a refused value shows up in the table as 0.
  const auto laser = [](const PlatformInputs& in) -> std::optional<double> {
    return in.laser_range_enabled ? 1.0 : 0.0;
  };
  // Whole-number fields round, then refuse what does not fit, without wrapping. 2.5 gives 3 and
  // -2.5 gives -3, where rounding to even would give 2 and -2. Cut down to the field's width, a
  // count of 300 would turn into 44 and a code of 5000000000 into 705032704; both must come back
  // absent. Latitude 95 passes because the reader checks only that the number is finite;
  // assemblePlatformState drops the position later.
  const struct {
    const char* what;
    // A reference to the static key string, so no row copies its key.
    const std::string& key;
    Value value;
    std::function<std::optional<double>(const PlatformInputs&)> field;
    std::optional<double> expected;
  } cases[] = {
      {"count 255", K::kNavSatCount, int32_t{255}, navSats, 255},
      {"count 300", K::kNavSatCount, int32_t{300}, navSats, std::nullopt},
      {"count -1", K::kNavSatCount, int32_t{-1}, navSats, std::nullopt},
      {"mode 2.5 rounds half away", K::kGimbalModeRaw, 2.5, mode, 3},
      {"mode as text", K::kGimbalModeRaw, std::string("2"), mode, std::nullopt},
      {"mode NaN", K::kGimbalModeRaw, kNaN, mode, std::nullopt},
      {"prf 64-bit 5000000000", K::kLaserPrfCode, uint64_t{5000000000ULL}, prf, std::nullopt},
      {"prf 64-bit 4294967295", K::kLaserPrfCode, uint64_t{4294967295ULL}, prf, 4294967295.0},
      {"prf -5", K::kLaserPrfCode, int32_t{-5}, prf, std::nullopt},
      {"prf 1511", K::kLaserPrfCode, int32_t{1511}, prf, 1511},
      {"index 64-bit 3000000000", K::kCameraIndex, uint64_t{3000000000ULL}, index, std::nullopt},
      {"index 64-bit 7", K::kCameraIndex, uint64_t{7}, index, 7},
      {"index double beyond 32 bits", K::kCameraIndex, 1e12, index, std::nullopt},
      {"index -2.5", K::kCameraIndex, -2.5, index, -3},
      {"model infinite", K::kGimbalModelCode, kInf, model, std::nullopt},
      {"latitude list", K::kSensorLatDeg, std::vector<float>{1.0F}, lat, std::nullopt},
      {"latitude text", K::kSensorLatDeg, std::string("45"), lat, std::nullopt},
      {"latitude integer", K::kSensorLatDeg, int32_t{-45}, lat, -45},
      {"latitude 64-bit", K::kSensorLatDeg, uint64_t{45}, lat, 45},
      {"latitude 95 passes", K::kSensorLatDeg, 95.0, lat, 95},
      {"latitude -inf", K::kSensorLatDeg, -kInf, lat, std::nullopt},
      {"laser 0.4", K::kLaserRangeEnabled, 0.4, laser, 0},
      {"laser 1", K::kLaserRangeEnabled, int32_t{1}, laser, 1},
      {"laser text", K::kLaserRangeEnabled, std::string("1"), laser, 0},
  };
  for (const auto& c : cases) {
    // Two empty optionals compare equal, which is how refused values match nullopt. A NaN that
    // slipped through would fail, as it equals nothing. Each row gets fresh metadata with just its
    // own key.
    EXPECT_EQ(c.field(read({{c.key, c.value}})), c.expected) << c.what;
  }
}

// One pair of keys carries the field of view for either camera, and the camera type alone decides
// which fields receive it.
TEST(PlatformInputs, CameraTypeRoutesTheFieldOfView) {
  using K = Metadata::Keys;
  const PlatformInputs ir = read({{K::kCameraType, int32_t{1}}, {K::kHfovDeg, 12.5}});
  EXPECT_EQ(ir.camera_type, 1);
  EXPECT_EQ(ir.ir_hfov_deg, 12.5);
  // The other side has to stay empty, or the angle would appear to belong to both cameras.
  EXPECT_FALSE(ir.vis_hfov_deg);

  // Type 2 is not kept: it reads as 0, and the angle follows that value to the visible side, so
  // type and field of view stay consistent.
  const PlatformInputs other = read({{K::kCameraType, int32_t{2}}, {K::kHfovDeg, 12.5}});
  EXPECT_EQ(other.camera_type, 0);
  EXPECT_EQ(other.vis_hfov_deg, 12.5);
  EXPECT_FALSE(other.ir_hfov_deg);
}

TEST(PlatformInputs, TextsTimeAndHeadingFallBack) {
  using K = Metadata::Keys;
  // An empty text counts as absent, so users of the field need not test for both.
  EXPECT_FALSE(read({{K::kCameraName, std::string()}}).camera_name);
  // A usable heading wins; a NaN one falls back to the yaw.
  EXPECT_EQ(read({{K::kHeadingDeg, 10.0}, {K::kYawDeg, 90.0}}).heading_deg, 10.0);
  // NaN is treated like a missing heading; otherwise it would hide a good yaw.
  EXPECT_EQ(read({{K::kHeadingDeg, kNaN}, {K::kYawDeg, 90.0}}).heading_deg, 90.0);
  // The integer is widened and keeps its sign. Bringing headings into 0 to 360 is left to
  // assemblePlatformState, which would turn this -45 into 315.
  EXPECT_EQ(read({{K::kYawDeg, int32_t{-45}}}).heading_deg, -45.0);

  // A negative time is refused; converted to unsigned it would become an enormous one.
  EXPECT_EQ(read({{K::kUtcTimestampUs, int32_t{-1}}}).frame.utc_timestamp_us, 1234u);
  EXPECT_EQ(read({{K::kUtcTimestampUs, int32_t{5000}}}).frame.utc_timestamp_us, 5000u);
  // A stored zero is a value and not a missing time, so it replaces the frame's 1234.
  EXPECT_EQ(read({{K::kUtcTimestampUs, uint64_t{0}}}).frame.utc_timestamp_us, 0u);
  // A microsecond time as a double does not fit 32 bits: the frame keeps its time.
  EXPECT_EQ(read({{K::kUtcTimestampUs, 1.7e15}}).frame.utc_timestamp_us, 1234u);
}
