// Platform state assembly and the WGS 84 geometry: defaults, derived values, slant and
// ground range, and where the four frame corners land.
#include <gtest/gtest.h>

#include <array>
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

// WGS 84 radii of curvature at a latitude, for an independent check of where points land: the
// meridian (north-south) and the prime vertical (east-west).
constexpr double kE2 = kWgs84Flattening * (2.0 - kWgs84Flattening);
double meridianRadius(double lat_deg) {
  const double s = std::sin(lat_deg * kDegToRad);
  return kWgs84SemiMajorM * (1.0 - kE2) / std::pow(1.0 - kE2 * s * s, 1.5);
}
double primeVerticalRadius(double lat_deg) {
  const double s = std::sin(lat_deg * kDegToRad);
  return kWgs84SemiMajorM / std::sqrt(1.0 - kE2 * s * s);
}

// Offsets of a point from an origin nearby, in metres east and north.
double eastOf(const GeoPoint& p, const GeoPoint& origin) {
  return (p.lon_deg - origin.lon_deg) * kDegToRad * primeVerticalRadius(origin.lat_deg) *
         std::cos(origin.lat_deg * kDegToRad);
}
double northOf(const GeoPoint& p, const GeoPoint& origin) {
  return (p.lat_deg - origin.lat_deg) * kDegToRad * meridianRadius(origin.lat_deg);
}

// Where a ray leaving a sensor at `sensor_alt` at `depression` degrees below the horizontal
// towards `azimuth` meets the ground at `ground_alt`, on the sphere that osculates the ellipsoid in
// that direction (Euler's radius, grown by the ground's height): the distance along the ground
// and along the ray, and the point, whose offsets along the great circle (which leaves a
// parallel towards the equator) are turned into latitude and longitude with the ellipsoid's own
// radii at that height.
struct Landing {
  double ground_m;
  double slant_m;
  GeoPoint point;
};
Landing landing(double azimuth_deg, double depression_deg, double sensor_alt,
                double ground_alt = 0.0) {
  constexpr double lat = 45.0, lon = 7.0;
  const double a = azimuth_deg * kDegToRad;
  const double r = ground_alt + 1.0 / (std::cos(a) * std::cos(a) / meridianRadius(lat) +
                                       std::sin(a) * std::sin(a) / primeVerticalRadius(lat));
  const double height = sensor_alt - ground_alt;
  const double d = depression_deg * kDegToRad;
  const double slant = (r + height) * std::sin(d) -
                       std::sqrt(r * r - (r + height) * (r + height) * std::cos(d) * std::cos(d));
  const double angle = std::asin(slant * std::cos(d) / r);
  const double p1 = lat * kDegToRad;
  const double p2 =
      std::asin(std::sin(p1) * std::cos(angle) + std::cos(p1) * std::sin(angle) * std::cos(a));
  const double dl = std::atan2(std::sin(a) * std::sin(angle) * std::cos(p1),
                               std::cos(angle) - std::sin(p1) * std::sin(p2));
  const double north = (p2 - p1) * r;
  const double east = dl * r * std::cos(p1);
  const GeoPoint point{
      lat + north / (meridianRadius(lat) + ground_alt) * kRadToDeg,
      lon + east / ((primeVerticalRadius(lat) + ground_alt) * std::cos(p1)) * kRadToDeg,
      ground_alt};
  return {r * angle, slant, point};
}

PlatformInputs sensorAt100m() {
  PlatformInputs in;
  in.sensor_lat_deg = 45.0;
  in.sensor_lon_deg = 7.0;
  in.sensor_alt_m = 100.0;
  in.vis_hfov_deg = 30.0;
  return in;
}

// A sensor 1000 m above sea level at 45 N 7 E, with the platform level and the gimbal ahead.
PlatformInputs pointed(double heading, double pitch, double roll, double pan, double tilt) {
  PlatformInputs in;
  in.vis_hfov_deg = 30.0;
  in.sensor_lat_deg = 45.0;
  in.sensor_lon_deg = 7.0;
  in.sensor_alt_m = 1000.0;
  in.heading_deg = heading;
  in.pitch_deg = pitch;
  in.roll_deg = roll;
  in.pan_deg = pan;
  in.tilt_deg = tilt;
  return in;
}

}  // namespace

TEST(PlatformState, NothingButTheFrame) {
  const PlatformState s = assemblePlatformState(PlatformInputs{});
  EXPECT_EQ(s.frame.width, 1920u);
  // What the picture does not carry is absent, not a default that reads as a measurement.
  EXPECT_TRUE(std::isnan(s.sensor_hfov_deg));
  EXPECT_TRUE(std::isnan(s.sensor_vfov_deg));
  EXPECT_TRUE(std::isnan(s.sensor_rel_azimuth_deg));
  EXPECT_TRUE(std::isnan(s.sensor_rel_elevation_deg));
  EXPECT_TRUE(std::isnan(s.platform_heading_deg));
  EXPECT_TRUE(std::isnan(s.platform_pitch_deg));
  EXPECT_TRUE(std::isnan(s.platform_roll_deg));
  // No position fix: nothing stands in for the position, and nothing is derived from one.
  EXPECT_FALSE(s.sensor_lat_deg || s.sensor_lon_deg || s.sensor_alt_m);
  EXPECT_FALSE(s.frame_center_lat_deg || s.frame_center_lon_deg || s.frame_center_elev_m);
  EXPECT_EQ(s.frame_center_source, 0);
  EXPECT_FALSE(s.calculated_slant_range_m || s.ground_range_m || s.slant_range_m);
  EXPECT_EQ(s.slant_range_source, 0);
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
  square.vis_hfov_deg = 30.0;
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
  // Looking straight down from 100 m: the calculated range is the height.
  PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -90.0);
  in.sensor_alt_m = 100.0;
  for (const double measured : {0.0, -5.0}) {
    in.measured_slant_range_m = measured;
    const PlatformState s = assemblePlatformState(in);
    EXPECT_FALSE(s.measured_slant_range_m) << measured;
    EXPECT_EQ(s.slant_range_source, 1) << measured;
    EXPECT_NEAR(*s.slant_range_m, 100.0, 1e-6) << measured;
  }
  in.measured_slant_range_m = 250.0;
  in.target_lrf_lat_deg = 45.001;
  PlatformState s = assemblePlatformState(in);
  EXPECT_EQ(s.slant_range_source, 2);
  EXPECT_EQ(s.slant_range_m, 250.0);
  EXPECT_NEAR(*s.calculated_slant_range_m, 100.0, 1e-6);
  EXPECT_EQ(s.target_lat_deg, 45.001);
  EXPECT_FALSE(s.target_lon_deg);

  // A range finder measures without a position fix; only the calculated range needs one.
  in.sensor_lat_deg.reset();
  s = assemblePlatformState(in);
  EXPECT_EQ(s.slant_range_source, 2);
  EXPECT_EQ(s.slant_range_m, 250.0);
  EXPECT_FALSE(s.calculated_slant_range_m);
}

// Where the line of sight meets the ground, from a sensor 1000 m above sea level at 45 N 7 E
// (hfov 30 deg, 1920x1080). Expected directions are worked out by hand from the rotation order
// (heading, pitch, roll of the platform, then pan and tilt of the gimbal); expected landing
// points from an independent model (the osculating sphere in the line of sight's direction).
TEST(PlatformState, FrameCentreFromTheLineOfSight) {
  const double s30 = 0.5, c30 = std::sqrt(3.0) / 2.0;
  const double s10 = std::sin(10.0 * kDegToRad), c10 = std::cos(10.0 * kDegToRad);
  struct Case {
    const char* what;
    double heading, pitch, roll, pan, tilt;
    double azimuth, depression;  // the line of sight in the world
  } cases[] = {
      // Gimbal straight down: below the sensor whatever the heading.
      {"straight down", 123.0, 0.0, 0.0, 0.0, -90.0, 0.0, 90.0},
      // Tilted 30 deg down ahead, nose north: 1732 m north.
      {"-30 deg forward", 0.0, 0.0, 0.0, 0.0, -30.0, 0.0, 30.0},
      // Pan and heading add: east-pointing nose, gimbal to the right, looks south.
      {"pan 90 with heading 90", 90.0, 0.0, 0.0, 90.0, -30.0, 180.0, 30.0},
      // Right side down by 30 deg with the gimbal straight down in the platform: the line of
      // sight leans left (west) and is 60 deg below the horizon.
      {"platform roll 30", 0.0, 0.0, 30.0, 0.0, -90.0, 270.0, 60.0},
      // Nose up 10 with the gimbal to the right and 30 down: pitch turns about the right axis,
      // so the line of sight (sin10 sin30, cos30, cos10 sin30) in north, east, down.
      {"pitch 10 with pan 90", 0.0, 10.0, 0.0, 90.0, -30.0, std::atan2(c30, s10 * s30) * kRadToDeg,
       std::asin(c10 * s30) * kRadToDeg},
  };
  const GeoPoint sensor{45.0, 7.0, 1000.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlatformState s =
        assemblePlatformState(pointed(c.heading, c.pitch, c.roll, c.pan, c.tilt));
    ASSERT_EQ(s.frame_center_source, 2);
    ASSERT_TRUE(s.frame_center_lat_deg && s.frame_center_lon_deg && s.frame_center_elev_m);
    EXPECT_EQ(*s.frame_center_elev_m, 0.0);
    const GeoPoint center{*s.frame_center_lat_deg, *s.frame_center_lon_deg, 0.0};
    const Landing expected = landing(c.azimuth, c.depression, 1000.0);
    EXPECT_NEAR(northOf(center, expected.point), 0.0, 0.02);
    EXPECT_NEAR(eastOf(center, expected.point), 0.0, 0.02);
    ASSERT_TRUE(s.calculated_slant_range_m && s.ground_range_m);
    EXPECT_NEAR(*s.calculated_slant_range_m, expected.slant_m, 0.02);
    EXPECT_EQ(s.slant_range_m, s.calculated_slant_range_m);
    EXPECT_EQ(s.slant_range_source, 1);
    EXPECT_NEAR(*s.ground_range_m, expected.ground_m, 0.05);
    ASSERT_TRUE(s.corners_valid);
    EXPECT_NEAR(s.frame_corners.orientation.elevation_deg, -c.depression, 1e-6);
    if (c.depression < 90.0) {
      EXPECT_NEAR(s.frame_corners.orientation.azimuth_deg, c.azimuth, 1e-6);
    }
    // Seen from the sensor, every corner lies half the picture's diagonal off the centre.
    const double tx = std::tan(15.0 * kDegToRad);
    const double ty = std::tan(s.sensor_vfov_deg / 2.0 * kDegToRad);
    const double halfDiagonal = std::atan(std::hypot(tx, ty)) * kRadToDeg;
    const double r = std::sqrt(meridianRadius(45.0) * primeVerticalRadius(45.0));
    auto seen = [&](const GeoPoint& p) {  // east, north, up from the sensor
      const double e = eastOf(p, sensor), n = northOf(p, sensor);
      return std::array<double, 3>{e, n, p.alt_m - 1000.0 - (e * e + n * n) / (2.0 * r)};
    };
    const auto toCenter = seen(center);
    for (const GeoPoint& corner : s.frame_corners.corners) {
      EXPECT_EQ(corner.alt_m, 0.0);
      const auto v = seen(corner);
      const double cosine =
          (v[0] * toCenter[0] + v[1] * toCenter[1] + v[2] * toCenter[2]) /
          (std::hypot(v[0], v[1], v[2]) * std::hypot(toCenter[0], toCenter[1], toCenter[2]));
      EXPECT_NEAR(std::acos(cosine) * kRadToDeg, halfDiagonal, 0.01);
    }
  }
}

TEST(PlatformState, NoFrameCentreWhereTheLineOfSightMissesTheGround) {
  struct Case {
    const char* what;
    PlatformInputs in;
  } cases[] = {
      {"above the horizontal", pointed(0.0, 0.0, 0.0, 0.0, 10.0)},
      // From 1000 m the horizon lies 1.01 deg below the horizontal: a flat ground would be met
      // 115 km away, the Earth is not.
      {"below the horizontal, above the horizon", pointed(0.0, 0.0, 0.0, 0.0, -0.5)},
      {"nose up past the gimbal's tilt", pointed(0.0, 20.0, 0.0, 0.0, -10.0)},
      {"no position fix",
       [] {
         PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -90.0);
         in.sensor_lat_deg.reset();
         in.sensor_lon_deg.reset();
         return in;
       }()},
      {"a latitude out of range",
       [] {
         PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -90.0);
         in.sensor_lat_deg = 95.0;
         return in;
       }()},
      {"no altitude",
       [] {
         PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -90.0);
         in.sensor_alt_m.reset();
         return in;
       }()},
      {"no heading",
       [] {
         PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -45.0);
         in.heading_deg.reset();
         return in;
       }()},
      {"no tilt",
       [] {
         PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -45.0);
         in.tilt_deg.reset();
         return in;
       }()},
      {"below the ground",
       [] {
         PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -90.0);
         in.frame_center_elev_m = 1500.0;
         return in;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlatformState s = assemblePlatformState(c.in);
    EXPECT_EQ(s.frame_center_source, 0);
    EXPECT_FALSE(s.frame_center_lat_deg || s.frame_center_lon_deg || s.frame_center_elev_m);
    EXPECT_FALSE(s.calculated_slant_range_m || s.slant_range_m || s.ground_range_m);
    EXPECT_FALSE(s.corners_valid);
  }
  // With a position fix the sensor stays known; without one it is absent too.
  EXPECT_EQ(assemblePlatformState(cases[0].in).sensor_lat_deg, 45.0);
  EXPECT_EQ(assemblePlatformState(cases[5].in).sensor_lat_deg, 45.0);
  EXPECT_FALSE(assemblePlatformState(cases[5].in).sensor_alt_m);
  EXPECT_FALSE(assemblePlatformState(cases[3].in).sensor_lat_deg);
  EXPECT_FALSE(assemblePlatformState(cases[4].in).sensor_lat_deg);
}

TEST(PlatformState, GroundAtTheFrameCentreElevationThePictureCarries) {
  PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -30.0);
  in.frame_center_elev_m = 200.0;
  const PlatformState s = assemblePlatformState(in);
  ASSERT_EQ(s.frame_center_source, 2);
  EXPECT_EQ(s.frame_center_elev_m, 200.0);
  const Landing expected = landing(0.0, 30.0, 1000.0, 200.0);
  const GeoPoint center{*s.frame_center_lat_deg, *s.frame_center_lon_deg, 0.0};
  EXPECT_NEAR(northOf(center, expected.point), 0.0, 0.02);
  EXPECT_NEAR(eastOf(center, expected.point), 0.0, 0.02);
  EXPECT_NEAR(*s.calculated_slant_range_m, expected.slant_m, 0.05);
}

TEST(PlatformState, StraightDownFootprintAndRoll) {
  PlatformInputs in = sensorAt100m();
  in.heading_deg = 0.0;
  in.pitch_deg = 0.0;
  in.roll_deg = 0.0;
  in.pan_deg = 0.0;
  in.tilt_deg = -90.0;
  PlatformState s = assemblePlatformState(in);
  ASSERT_TRUE(s.corners_valid);
  EXPECT_NEAR(s.frame_corners.orientation.elevation_deg, -90.0, 1e-9);
  EXPECT_NEAR(*s.calculated_slant_range_m, 100.0, 1e-6);
  EXPECT_NEAR(*s.ground_range_m, 0.0, 1e-6);

  // A footprint of 100 tan(15 deg) by 100 tan(vfov/2) around the point below, the picture's top
  // towards the nose (north).
  const GeoPoint below{45.0, 7.0, 0.0};
  const double halfWidth = 100.0 * std::tan(15.0 * kDegToRad);
  const double halfHeight = 100.0 * std::tan(s.sensor_vfov_deg / 2.0 * kDegToRad);
  const double signs[4][2] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};  // TL, TR, BR, BL
  for (int i = 0; i < 4; ++i) {
    const GeoPoint& c = s.frame_corners.corners[static_cast<std::size_t>(i)];
    EXPECT_NEAR(eastOf(c, below), signs[i][0] * halfWidth, 0.01) << "corner " << i;
    EXPECT_NEAR(northOf(c, below), signs[i][1] * halfHeight, 0.01) << "corner " << i;
    EXPECT_EQ(c.alt_m, 0.0);
  }

  // Rolled 90 deg about the line of sight (quaternion): the picture's width lies north-south.
  in.quat_x = std::sin(45.0 * kDegToRad);
  in.quat_y = 0.0;
  in.quat_z = 0.0;
  in.quat_w = std::cos(45.0 * kDegToRad);
  s = assemblePlatformState(in);
  ASSERT_TRUE(s.corners_valid);
  const GeoPoint& topLeft = s.frame_corners.corners[0];
  EXPECT_NEAR(std::fabs(northOf(topLeft, below)), halfWidth, 0.01);
  EXPECT_NEAR(std::fabs(eastOf(topLeft, below)), halfHeight, 0.01);
}

TEST(PlatformState, ObliqueFootprintIsATrapezoidAndCornersAboveTheHorizonGiveNone) {
  PlatformState s = assemblePlatformState(pointed(0.0, 0.0, 0.0, 0.0, -30.0));
  ASSERT_TRUE(s.corners_valid);
  const auto& c = s.frame_corners.corners;
  const GeoPoint sensor{45.0, 7.0, 1000.0};
  EXPECT_NEAR(eastOf(c[0], sensor), -eastOf(c[1], sensor), 0.01);  // symmetric about north
  EXPECT_GT(northOf(c[0], sensor), northOf(c[3], sensor));         // far edge on top
  EXPECT_GT(eastOf(c[1], sensor), eastOf(c[2], sensor));           // and wider
  // The top edge of a picture whose centre is 5 deg below the horizontal looks past the horizon:
  // the centre is found, the footprint is not.
  s = assemblePlatformState(pointed(0.0, 0.0, 0.0, 0.0, -5.0));
  EXPECT_EQ(s.frame_center_source, 2);
  EXPECT_FALSE(s.corners_valid);
}

TEST(PlatformState, FrameCentreFromThePictureSetsTheLineOfSight) {
  PlatformInputs in = pointed(270.0, 0.0, 0.0, 0.0, 0.0);  // the centre gives the direction
  const double north = 1000.0;
  in.frame_center_lat_deg = 45.0 + north / meridianRadius(45.0) * kRadToDeg;
  in.frame_center_lon_deg = 7.0;
  in.frame_center_elev_m = 0.0;
  const PlatformState s = assemblePlatformState(in);
  EXPECT_EQ(s.frame_center_source, 1);
  EXPECT_EQ(s.frame_center_lat_deg, in.frame_center_lat_deg);
  ASSERT_TRUE(s.corners_valid);
  EXPECT_NEAR(s.frame_corners.orientation.azimuth_deg, 0.0, 1e-6);
  EXPECT_NEAR(s.frame_corners.orientation.elevation_deg, -45.0, 0.01);
  EXPECT_NEAR(*s.ground_range_m, north, 0.01);
  const double drop = north * north / (2.0 * meridianRadius(45.0));  // the Earth's curve
  EXPECT_NEAR(*s.calculated_slant_range_m, std::hypot(north, 1000.0 + drop), 0.01);

  // Without a position fix the picture's frame centre is not written either.
  in.sensor_lon_deg.reset();
  EXPECT_FALSE(assemblePlatformState(in).frame_center_lat_deg);
}

TEST(PlatformState, WideFieldOfViewIsClampedForTheCornersOnly) {
  PlatformInputs in = pointed(0.0, 0.0, 0.0, 0.0, -90.0);
  in.sensor_alt_m = 100.0;
  in.vis_hfov_deg = 200.0;
  in.vis_vfov_deg = 10.0;
  const PlatformState s = assemblePlatformState(in);
  EXPECT_EQ(s.sensor_hfov_deg, 200.0);
  ASSERT_TRUE(s.corners_valid);
  // The top-right ray: 89.5 deg to the right (east) and 5 deg up (north) from straight down.
  const double tx = std::tan(89.5 * kDegToRad), ty = std::tan(5.0 * kDegToRad);
  const double azimuth = std::atan2(tx, ty) * kRadToDeg;
  const Landing expected = landing(azimuth, std::atan2(1.0, std::hypot(tx, ty)) * kRadToDeg, 100.0);
  const GeoPoint& topRight = s.frame_corners.corners[1];
  EXPECT_NEAR(eastOf(topRight, expected.point), 0.0, 0.5);
  EXPECT_NEAR(northOf(topRight, expected.point), 0.0, 0.5);
  EXPECT_GT(expected.ground_m, 100.0 * tx + 50.0) << "the Earth's curve takes it further";
}

// A frame centre off the Earth is none: not handed on (a decoder would show an error code where
// there is no ground point), nor any range or footprint from it. The turret marks a line of
// sight that meets no ground with -214.7483648 degrees (the most negative count of its bloc).
TEST(PlatformState, CentreOffTheEarthIsNone) {
  PlatformInputs in = sensorAt100m();
  in.frame_center_lat_deg = 95.0;
  in.frame_center_lon_deg = 7.0;
  PlatformState s = assemblePlatformState(in);
  EXPECT_FALSE(s.frame_center_lat_deg || s.frame_center_lon_deg || s.frame_center_elev_m);
  EXPECT_EQ(s.frame_center_source, 0);
  EXPECT_FALSE(s.calculated_slant_range_m);
  EXPECT_FALSE(s.ground_range_m);
  EXPECT_FALSE(s.corners_valid);
  EXPECT_FALSE(s.slant_range_m);
  EXPECT_EQ(s.slant_range_source, 0);
  in.measured_slant_range_m = 80.0;
  s = assemblePlatformState(in);
  EXPECT_EQ(s.slant_range_m, 80.0);
  EXPECT_EQ(s.slant_range_source, 2);

  // The turret's mark with the line of sight level: no ground point at all. Looking down, the
  // centre is where the line of sight meets the ground, as without a centre from the picture.
  constexpr double kNoGroundPoint = -214.7483648;
  PlatformInputs level = pointed(0.0, 0.0, 0.0, 0.0, 0.0);
  level.frame_center_lat_deg = kNoGroundPoint;
  level.frame_center_lon_deg = kNoGroundPoint;
  level.frame_center_elev_m = 0.0;
  s = assemblePlatformState(level);
  EXPECT_EQ(s.frame_center_source, 0);
  EXPECT_FALSE(s.frame_center_lat_deg || s.slant_range_m || s.ground_range_m || s.corners_valid);
  PlatformInputs down = level;
  down.tilt_deg = -45.0;
  s = assemblePlatformState(down);
  EXPECT_EQ(s.frame_center_source, 2);
  ASSERT_TRUE(s.frame_center_lat_deg && s.ground_range_m);
  EXPECT_GT(*s.frame_center_lat_deg, 45.0);
  EXPECT_NEAR(*s.ground_range_m, 1000.0, 2.0);
}

TEST(Geometry, RangesRefuseInvalidPointsAndLeaveTheOutput) {
  const GeoPoint ok{45.0, 7.0, 100.0};
  const GeoPoint bad[] = {{95.0, 7.0, 0.0},
                          {45.0, 181.0, 0.0},
                          {kStateNaN, 7.0, 0.0},
                          {45.0, 7.0, std::numeric_limits<double>::infinity()}};
  for (const GeoPoint& p : bad) {
    double out = -1.0;
    EXPECT_FALSE(compute_slant_range_m(ok, p, out));
    EXPECT_FALSE(compute_ground_range_m(p, ok, out));
    EXPECT_EQ(out, -1.0);
    FrameCornerResult corners;
    EXPECT_FALSE(estimate_frame_corners_full(ok, p, 30.0, 20.0, Orientation{}, corners));
  }
  double out = 0.0;
  // Across the pole, and one degree along the equator (a chord of the ellipsoid).
  EXPECT_TRUE(compute_ground_range_m(GeoPoint{90.0, 0.0, 0.0}, GeoPoint{90.0, 180.0, 0.0}, out));
  EXPECT_NEAR(out, 0.0, 1e-6);
  EXPECT_TRUE(compute_slant_range_m(GeoPoint{0.0, 0.0, 0.0}, GeoPoint{0.0, 1.0, 0.0}, out));
  EXPECT_NEAR(out, 2.0 * kWgs84SemiMajorM * std::sin(0.5 * kDegToRad), 1e-6);
  FrameCornerResult corners;
  EXPECT_FALSE(estimate_frame_corners_full(ok, ok, kStateNaN, 20.0, Orientation{}, corners));
  // Centre too close to give a direction, and the orientation looks up: no ray meets the
  // ground.
  Orientation up;
  up.elevation_deg = 30.0;
  EXPECT_FALSE(estimate_frame_corners_full(GeoPoint{45.0, 7.0, 100.0}, GeoPoint{45.0, 7.0, 99.5},
                                           30.0, 20.0, up, corners));
  // A centre above the sensor lies on a surface the sensor is below: no footprint.
  EXPECT_FALSE(estimate_frame_corners_full(GeoPoint{45.0, 7.0, 0.0}, GeoPoint{45.0, 7.0, 100.0},
                                           30.0, 20.0, Orientation{}, corners));
  EXPECT_EQ(reduceDegrees360(-0.0), 0.0);
  EXPECT_TRUE(std::isnan(reduceDegrees360(kStateNaN)));
}

// The line of sight's world direction and roll for a pointing, against hand-worked cases.
TEST(Geometry, LineOfSightOrientation) {
  struct Case {
    Pointing pointing;
    double azimuth, elevation, roll;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0}, 0.0, 0.0, 0.0},
      {{350, 0, 0, 20, -10, 0}, 10.0, -10.0, 0.0},
      {{0, 0, 0, 0, 0, 25}, 0.0, 0.0, 25.0},   // image roll alone
      {{0, 0, 40, 0, 0, 0}, 0.0, 0.0, 40.0},   // platform roll, looking ahead
      {{0, 15, 0, 0, -5, 0}, 0.0, 10.0, 0.0},  // pitch and tilt add, looking ahead
      // Straight down in a platform rolled 30 deg right side down: the line of sight leans west,
      // and the picture's top still points to the nose (north), to the right of a westward look.
      {{0, 0, 30, 0, -90, 0}, 270.0, -60.0, 90.0},
  };
  for (const Case& c : cases) {
    const Orientation o = line_of_sight_orientation(c.pointing);
    SCOPED_TRACE(testing::Message() << "heading " << c.pointing.heading_deg << ", pitch "
                                    << c.pointing.pitch_deg << ", roll " << c.pointing.roll_deg);
    EXPECT_NEAR(o.azimuth_deg, c.azimuth, 1e-9);
    EXPECT_NEAR(o.elevation_deg, c.elevation, 1e-9);
    EXPECT_NEAR(o.roll_deg, c.roll, 1e-6);
  }
}
