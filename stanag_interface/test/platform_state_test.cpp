// Platform state assembly and the spherical-earth geometry: defaults, derived values, slant and
// ground range, and where the four frame corners land.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stanag_interface/geometry.hpp"
#include "stanag_interface/state.hpp"

using stanag_interface::domain::PlatformInputs;
using stanag_interface::domain::PlatformState;
using stanag_interface::state::assemblePlatformState;
using namespace stanag_interface::geometry;

namespace {

constexpr double kStateNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMetresPerDegree = kEarthRadiusM * kDegToRad;

// Corner offsets from a point, in metres east and north.
double eastOf(const GeoPoint& p, const GeoPoint& origin) {
  return (p.lon_deg - origin.lon_deg) * kMetresPerDegree * std::cos(origin.lat_deg * kDegToRad);
}
double northOf(const GeoPoint& p, const GeoPoint& origin) {
  return (p.lat_deg - origin.lat_deg) * kMetresPerDegree;
}

PlatformInputs sensorAt100m() {
  PlatformInputs in;
  in.sensor_lat_deg = 45.0;
  in.sensor_lon_deg = 7.0;
  in.sensor_alt_m = 100.0;
  return in;
}

}  // namespace

TEST(PlatformState, NothingButTheFrame) {
  const PlatformState s = assemblePlatformState(PlatformInputs{});
  EXPECT_EQ(s.frame.width, 1920u);
  EXPECT_DOUBLE_EQ(s.sensor_hfov_deg, 30.0);
  EXPECT_NEAR(s.sensor_vfov_deg, 17.14, 0.005);
  EXPECT_EQ(s.platform_heading_deg, 0.0);
  EXPECT_EQ(s.sensor_lat_deg, 0.0);
  EXPECT_EQ(s.frame_center_lat_deg, 0.0);
  EXPECT_EQ(s.calculated_slant_range_m, 0.0);
  EXPECT_EQ(s.ground_range_m, 0.0);
  EXPECT_EQ(s.slant_range_source, 1);
  EXPECT_EQ(s.slant_range_m, 0.0);
  // Sensor and centre coincide: the line of sight stays level and never meets the ground.
  EXPECT_FALSE(s.corners_valid);
  EXPECT_FALSE(s.sensor_rel_roll_deg);
  EXPECT_FALSE(s.sensor_control_mode);
  EXPECT_FALSE(s.vertical_speed_mps || s.ground_speed_mps || s.measured_slant_range_m);
  EXPECT_EQ(s.image_source_sensor, "VIS");
  EXPECT_EQ(s.platform_designation, "Quillomar");
  EXPECT_EQ(s.vmti_system_name, "Quillomar VMTI");
  EXPECT_EQ(s.sensor_fov_name, 2);
}

TEST(PlatformState, DefaultConstructedState) {
  const PlatformState s;
  EXPECT_EQ(s.frame.height, 1080u);
  EXPECT_EQ(s.sensor_vfov_deg, 16.875);
  EXPECT_EQ(s.image_source_sensor, "Quillomar");
  EXPECT_EQ(s.vmti_source_sensor, "Quillomar");
  EXPECT_EQ(s.sensor_fov_name, 2);
}

TEST(PlatformState, FieldOfViewPairAndVerticalFallbacks) {
  PlatformInputs ir;
  ir.camera_type = 1;
  ir.frame.width = 640;
  ir.frame.height = 480;
  ir.ir_hfov_deg = 40.0;
  ir.vis_hfov_deg = 5.0;
  ir.vis_vfov_deg = 3.0;
  PlatformState s = assemblePlatformState(ir);
  EXPECT_EQ(s.sensor_hfov_deg, 40.0);
  EXPECT_NEAR(s.sensor_vfov_deg, 2.0 * std::atan(0.75 * std::tan(20.0 * kDegToRad)) * kRadToDeg,
              1e-12);
  EXPECT_EQ(s.camera_type, 1);
  EXPECT_EQ(s.image_source_sensor, "IR");

  ir.ir_vfov_deg = 33.0;
  EXPECT_EQ(assemblePlatformState(ir).sensor_vfov_deg, 33.0);

  PlatformInputs negative;
  negative.vis_hfov_deg = -4.0;  // kept as given; no vertical angle follows from it
  s = assemblePlatformState(negative);
  EXPECT_EQ(s.sensor_hfov_deg, -4.0);
  EXPECT_EQ(s.sensor_vfov_deg, 0.0);

  PlatformInputs square;
  square.frame.width = 0;  // a zero size counts as a square picture
  EXPECT_NEAR(assemblePlatformState(square).sensor_vfov_deg, 30.0, 1e-9);
}

TEST(PlatformState, AnglesSpeedsAndRoll) {
  const struct {
    double heading;
    double expected;
  } headings[] = {{-90, 270}, {725, 5}, {360, 0}, {0, 0}, {359.5, 359.5}};
  for (const auto& h : headings) {
    PlatformInputs in;
    in.heading_deg = h.heading;
    EXPECT_DOUBLE_EQ(assemblePlatformState(in).platform_heading_deg, h.expected) << h.heading;
  }

  PlatformInputs in;
  in.velocity_down_mps = 2.5;
  in.velocity_north_mps = 3.0;
  EXPECT_EQ(assemblePlatformState(in).vertical_speed_mps, -2.5);
  EXPECT_FALSE(assemblePlatformState(in).ground_speed_mps);  // east velocity missing
  in.velocity_east_mps = -4.0;
  EXPECT_EQ(assemblePlatformState(in).ground_speed_mps, 5.0);

  // Roll about the line of sight from the attitude quaternion (normalised first).
  in.quat_x = 2.0 * std::sin(15.0 * kDegToRad);
  in.quat_y = 0.0;
  in.quat_z = 0.0;
  in.quat_w = 2.0 * std::cos(15.0 * kDegToRad);
  ASSERT_TRUE(assemblePlatformState(in).sensor_rel_roll_deg);
  EXPECT_NEAR(*assemblePlatformState(in).sensor_rel_roll_deg, 30.0, 1e-9);
  in.quat_w.reset();
  EXPECT_FALSE(assemblePlatformState(in).sensor_rel_roll_deg);
  in.quat_x = in.quat_w = 0.0;
  EXPECT_FALSE(assemblePlatformState(in).sensor_rel_roll_deg);
}

TEST(PlatformState, SlantRangeSourceAndTargetCopies) {
  PlatformInputs in = sensorAt100m();
  for (const double measured : {0.0, -5.0}) {
    in.measured_slant_range_m = measured;
    const PlatformState s = assemblePlatformState(in);
    EXPECT_FALSE(s.measured_slant_range_m) << measured;
    EXPECT_EQ(s.slant_range_source, 1) << measured;
    EXPECT_NEAR(*s.slant_range_m, 100.0, 1e-9) << measured;
  }
  in.measured_slant_range_m = 250.0;
  in.target_lrf_lat_deg = 45.001;
  const PlatformState s = assemblePlatformState(in);
  EXPECT_EQ(s.slant_range_source, 2);
  EXPECT_EQ(s.slant_range_m, 250.0);
  EXPECT_NEAR(*s.calculated_slant_range_m, 100.0, 1e-9);
  EXPECT_EQ(s.target_lat_deg, 45.001);
  EXPECT_FALSE(s.target_lon_deg);
}

TEST(PlatformState, SensorAt100mLooksStraightDownWhateverTheAngles) {
  PlatformInputs in = sensorAt100m();
  in.heading_deg = 123.0;
  in.pan_deg = 40.0;
  in.pitch_deg = 10.0;
  in.tilt_deg = 20.0;
  const PlatformState s = assemblePlatformState(in);
  EXPECT_EQ(s.frame_center_lat_deg, 45.0);
  EXPECT_EQ(s.frame_center_lon_deg, 7.0);
  EXPECT_EQ(s.frame_center_elev_m, 0.0);
  EXPECT_NEAR(*s.calculated_slant_range_m, 100.0, 1e-9);
  EXPECT_NEAR(*s.ground_range_m, 0.0, 1e-9);
  ASSERT_TRUE(s.corners_valid);
  EXPECT_NEAR(s.frame_corners.orientation.azimuth_deg, 0.0, 1e-9);
  EXPECT_NEAR(s.frame_corners.orientation.elevation_deg, -90.0, 1e-9);

  // A footprint of 100 tan(15 deg) by 100 tan(vfov/2) around the point below, north up.
  const GeoPoint below{45.0, 7.0, 0.0};
  const double halfWidth = 100.0 * std::tan(15.0 * kDegToRad);
  const double halfHeight = 100.0 * std::tan(s.sensor_vfov_deg / 2.0 * kDegToRad);
  const double signs[4][2] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};  // TL, TR, BR, BL
  for (int i = 0; i < 4; ++i) {
    const GeoPoint& c = s.frame_corners.corners[static_cast<std::size_t>(i)];
    EXPECT_NEAR(eastOf(c, below), signs[i][0] * halfWidth, 0.05) << "corner " << i;
    EXPECT_NEAR(northOf(c, below), signs[i][1] * halfHeight, 0.05) << "corner " << i;
    EXPECT_EQ(c.alt_m, 0.0);
  }
}

TEST(PlatformState, RollTurnsTheFootprint) {
  PlatformInputs in = sensorAt100m();
  in.quat_x = std::sin(45.0 * kDegToRad);  // roll 90 deg
  in.quat_y = 0.0;
  in.quat_z = 0.0;
  in.quat_w = std::cos(45.0 * kDegToRad);
  const PlatformState s = assemblePlatformState(in);
  ASSERT_TRUE(s.corners_valid);
  EXPECT_NEAR(s.frame_corners.orientation.roll_deg, 90.0, 1e-9);
  const GeoPoint below{45.0, 7.0, 0.0};
  const GeoPoint& topLeft = s.frame_corners.corners[0];
  // The image's width now lies north-south.
  EXPECT_NEAR(std::fabs(northOf(topLeft, below)), 100.0 * std::tan(15.0 * kDegToRad), 0.05);
  EXPECT_NEAR(std::fabs(eastOf(topLeft, below)),
              100.0 * std::tan(s.sensor_vfov_deg / 2.0 * kDegToRad), 0.05);
}

TEST(PlatformState, OffsetCentreSetsTheLineOfSight) {
  PlatformInputs in;
  in.sensor_lat_deg = 45.0;
  in.sensor_lon_deg = 7.0;
  in.sensor_alt_m = 1000.0;
  in.frame_center_lat_deg = 45.0 + 1000.0 / kMetresPerDegree;  // 1 km north
  in.frame_center_lon_deg = 7.0;
  in.frame_center_elev_m = 0.0;
  in.heading_deg = 270.0;  // ignored: the centre gives the direction
  const PlatformState s = assemblePlatformState(in);
  ASSERT_TRUE(s.corners_valid);
  EXPECT_NEAR(s.frame_corners.orientation.azimuth_deg, 0.0, 1e-6);
  EXPECT_NEAR(s.frame_corners.orientation.elevation_deg, -45.0, 1e-6);
  EXPECT_NEAR(*s.ground_range_m, 1000.0, 1e-6);
  EXPECT_NEAR(*s.calculated_slant_range_m, std::sqrt(2.0) * 1000.0, 1e-6);
  const auto& c = s.frame_corners.corners;
  const GeoPoint sensor{45.0, 7.0, 1000.0};
  // A trapezoid symmetric about the north line: far edge on top and wider than the near edge.
  EXPECT_NEAR(eastOf(c[0], sensor), -eastOf(c[1], sensor), 1e-6);
  EXPECT_GT(northOf(c[0], sensor), 1000.0);
  EXPECT_LT(northOf(c[3], sensor), 1000.0);
  EXPECT_GT(eastOf(c[1], sensor), eastOf(c[2], sensor));
}

TEST(PlatformState, WideFieldOfViewIsClampedForTheCornersOnly) {
  PlatformInputs in = sensorAt100m();
  in.vis_hfov_deg = 200.0;
  in.vis_vfov_deg = 10.0;
  const PlatformState s = assemblePlatformState(in);
  EXPECT_EQ(s.sensor_hfov_deg, 200.0);
  ASSERT_TRUE(s.corners_valid);
  EXPECT_NEAR(eastOf(s.frame_corners.corners[1], GeoPoint{45.0, 7.0, 0.0}),
              100.0 * std::tan(89.5 * kDegToRad), 0.5);
}

TEST(PlatformState, InvalidCentreLeavesRangesAndCornersOut) {
  PlatformInputs in = sensorAt100m();
  in.frame_center_lat_deg = 95.0;
  PlatformState s = assemblePlatformState(in);
  EXPECT_FALSE(s.calculated_slant_range_m);
  EXPECT_FALSE(s.ground_range_m);
  EXPECT_FALSE(s.corners_valid);
  EXPECT_FALSE(s.slant_range_m);
  EXPECT_EQ(s.slant_range_source, 0);
  in.measured_slant_range_m = 80.0;
  s = assemblePlatformState(in);
  EXPECT_EQ(s.slant_range_m, 80.0);
  EXPECT_EQ(s.slant_range_source, 2);
}

TEST(Geometry, RangesRefuseInvalidPointsAndLeaveTheOutput) {
  const GeoPoint ok{45.0, 7.0, 100.0};
  const GeoPoint bad[] = {{95.0, 7.0, 0.0}, {45.0, 181.0, 0.0}, {kStateNaN, 7.0, 0.0},
                          {45.0, 7.0, std::numeric_limits<double>::infinity()}};
  for (const GeoPoint& p : bad) {
    double out = -1.0;
    EXPECT_FALSE(compute_slant_range_m(ok, p, out));
    EXPECT_FALSE(compute_ground_range_m(p, ok, out));
    EXPECT_EQ(out, -1.0);
    FrameCornerResult corners;
    EXPECT_FALSE(estimate_frame_corners_full(ok, p, 30.0, 20.0, {}, corners));
  }
  double out = 0.0;
  // Near the pole the east offset uses a clamped cosine and stays finite.
  EXPECT_TRUE(compute_ground_range_m(GeoPoint{90.0, 0.0, 0.0}, GeoPoint{90.0, 180.0, 0.0}, out));
  EXPECT_TRUE(std::isfinite(out));
  EXPECT_TRUE(compute_slant_range_m(GeoPoint{0.0, 0.0, 0.0}, GeoPoint{0.0, 1.0, 0.0}, out));
  EXPECT_NEAR(out, kMetresPerDegree, 1e-6);
  FrameCornerResult corners;
  EXPECT_FALSE(estimate_frame_corners_full(ok, ok, kStateNaN, 20.0, {}, corners));
  // Centre too close to give a direction, and the orientation looks up: the plane of the
  // centre lies behind every ray.
  Orientation up;
  up.elevation_deg = 30.0;
  EXPECT_FALSE(estimate_frame_corners_full(GeoPoint{45.0, 7.0, 100.0}, GeoPoint{45.0, 7.0, 99.5},
                                           30.0, 20.0, up, corners));
  // A centre above the sensor is looked up at, and the corners lie on its plane.
  ASSERT_TRUE(estimate_frame_corners_full(GeoPoint{45.0, 7.0, 0.0}, GeoPoint{45.0, 7.0, 100.0},
                                          30.0, 20.0, {}, corners));
  EXPECT_EQ(corners.corners[2].alt_m, 100.0);
  EXPECT_NEAR(corners.orientation.elevation_deg, 90.0, 1e-9);
  EXPECT_EQ(reduceDegrees360(-0.0), 0.0);
  EXPECT_TRUE(std::isnan(reduceDegrees360(kStateNaN)));
}
