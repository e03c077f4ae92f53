// Geodesy and line-of-sight geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

NavigationRuntimeState level_vehicle_at(double altitude_m) {
  // Sets position only: attitude, line of sight and velocity keep their defaults, and the tests
  // that need them set them on the returned copy.
  NavigationRuntimeState nav;
  nav.latitude_rad = 44.349 * kDegToRad;
  nav.longitude_rad = 4.769 * kDegToRad;
  nav.altitude_m = altitude_m;
  return nav;
}

TEST(WrapPi, KeepsTheEndsAndBringsEverythingElseIntoRange) {
  struct Case {
    double in;
    double out;
  };
  // Both ends of the range are kept as they are, so π and -π stay distinct results for one
  // direction. 7.0 loses one turn and gives about 0.717; non-finite input gives 0 rather than
  // spreading NaN. The comparison is exact, not within a tolerance.
  const Case cases[] = {
      {kPi, kPi}, {-kPi, -kPi}, {3.0 * kPi, kPi}, {7.0, 7.0 - kTwoPi}, {-7.0, kTwoPi - 7.0},
      {0.5, 0.5}, {kNaN, 0.0},  {kInf, 0.0},      {-kInf, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_pi(c.in), c.out) << c.in;

  // Many turns away: reduced first, in range and on the same direction.
  for (double a : {4.0 * kPi + 0.25, -1e6, 12345.678}) {
    const double w = wrap_pi(a);
    EXPECT_GE(w, -kPi);
    EXPECT_LE(w, kPi);
    // Sine and cosine are checked together because sine alone would also accept π - a.
    EXPECT_NEAR(std::sin(w), std::sin(a), 1e-9) << a;
    EXPECT_NEAR(std::cos(w), std::cos(a), 1e-9) << a;
  }
}

TEST(Geodesy, EcefRoundTripWithinMicroradianAndMillimetre) {
  // Latitude stops at 89° because the poles, where longitude has no meaning, have their own test.
  for (double lat_deg = -89.0; lat_deg <= 89.0; lat_deg += 8.9) {
    for (double lon_deg : {-179.5, -45.0, 0.0, 4.769, 120.0, 180.0}) {
      for (double alt : {-100.0, 0.0, 290.0, 10000.0}) {
        const LlhPosition p{lat_deg * kDegToRad, lon_deg * kDegToRad, alt};
        const LlhPosition q = ecef_to_llh(llh_to_ecef(p));
        EXPECT_NEAR(q.latitude_rad, p.latitude_rad, 1e-9)
            << lat_deg << " " << lon_deg << " " << alt;
        // Longitude 180° may come back as -180°. The raw difference would then be a full turn,
        // which wrap_pi reduces to 0.
        EXPECT_NEAR(std::fabs(wrap_pi(q.longitude_rad - p.longitude_rad)), 0.0, 1e-9);
        EXPECT_NEAR(q.altitude_m, p.altitude_m, 1e-3);
      }
    }
  }
}

TEST(Geodesy, PolarAxisGivesPoleAndDistanceFromTheSemiMinorAxis) {
  // On the axis the distance to the surface runs along z alone: 6356852 m less the semi-minor axis
  // of about 6356752.3 m leaves some 99.7 m.
  const LlhPosition north = ecef_to_llh({0.0, 0.0, 6356852.0});
  EXPECT_EQ(north.latitude_rad, kHalfPi);
  EXPECT_NEAR(north.altitude_m, 6356852.0 - wgs84::kSemiMinorM, 1e-9);
  // A tenth of a nanometre off the axis must still give exactly the pole. The altitude is negative
  // here, about -752 m, as the point is inside the ellipsoid.
  const LlhPosition south = ecef_to_llh({1e-10, 0.0, -6356000.0});
  EXPECT_EQ(south.latitude_rad, -kHalfPi);
  EXPECT_NEAR(south.altitude_m, 6356000.0 - wgs84::kSemiMinorM, 1e-9);
}

TEST(Geodesy, NedOffsetsAreInverseOfTargetDeltas) {
  const LlhPosition origin{44.349 * kDegToRad, 4.769 * kDegToRad, 290.0};
  const NedVector d{1234.5, -678.9, 45.0};
  // The round trip shows that the two functions undo each other; which way east and down point is
  // pinned by AimAtTargetNeedsSomeDistance.
  const NedVector back = target_delta_ned(origin, offset_llh(origin, d));
  EXPECT_NEAR(back.north, d.north, 1e-6);
  EXPECT_NEAR(back.east, d.east, 1e-6);
  EXPECT_NEAR(back.down, d.down, 1e-6);
  EXPECT_NEAR(ned_norm_m(d), std::sqrt(1234.5 * 1234.5 + 678.9 * 678.9 + 45.0 * 45.0), 1e-9);
}

TEST(LineOfSight, LevelVehicleSeesPanAsAzimuthAndTiltAsElevation) {
  const NavigationRuntimeState nav = level_vehicle_at(290.0);
  for (double pan : {0.0, 1.0, -2.5, 3.5}) {
    for (double tilt : {0.3, -0.3, 0.0, -1.2}) {
      const LineOfSightAngles los = line_of_sight_from_gimbal(nav, pan, tilt);
      // Pan 3.5 lies beyond π, so its azimuth is expected as 3.5 - 2π, about -2.78.
      EXPECT_NEAR(los.azimuth_rad, wrap_pi(pan), 1e-12);
      EXPECT_NEAR(los.elevation_rad, tilt, 1e-12);
      EXPECT_NEAR(los.roll_rad, 0.0, 1e-12);
    }
  }
}

TEST(LineOfSight, AimAtLineOfSightInvertsTheGimbalGeometryUnderAnyAttitude) {
  NavigationRuntimeState nav = level_vehicle_at(500.0);
  nav.roll_rad = 0.2;
  nav.pitch_rad = -0.15;
  nav.yaw_rad = 2.8;
  for (double pan : {-3.0, -0.4, 0.0, 1.3}) {
    for (double tilt : {-1.2, -0.3, 0.2, 0.7}) {
      const LineOfSightAngles los = line_of_sight_from_gimbal(nav, pan, tilt);
      GimbalAim aim;
      ASSERT_TRUE(compute_gimbal_aim_to_los(nav, los, aim));
      // Pan is compared modulo a turn, since the same direction may come back 2π away. The tilts
      // stay short of ±π/2, where pan would no longer be determined.
      EXPECT_NEAR(wrap_pi(aim.pan_rad - pan), 0.0, 1e-9) << pan << " " << tilt;
      EXPECT_NEAR(aim.tilt_rad, tilt, 1e-9);
    }
  }
}

TEST(LineOfSight, ProjectionDownToTheGroundAndItsFailures) {
  NavigationRuntimeState nav = level_vehicle_at(290.0);
  nav.los_pitch_rad = -kPi / 4.0;
  nav.los_yaw_rad = 0.7;
  LlhPosition ground;
  ASSERT_TRUE(project_los_to_altitude(nav, 0.0, ground));
  EXPECT_EQ(ground.altitude_m, 0.0);
  const NedVector d = target_delta_ned(nav_position(nav), ground);
  // At 45° down, the horizontal distance equals the 290 m of height, apart from the small effect
  // of the Earth's curvature.
  EXPECT_NEAR(std::hypot(d.north, d.east), 290.0, 0.5);
  EXPECT_NEAR(std::atan2(d.east, d.north), 0.7, 1e-3);
  // The crossing lies on the line of sight: the same point at that range is at altitude 0.
  EXPECT_NEAR(project_los_to_range(nav, ned_norm_m(d)).altitude_m, 0.0, 1e-3);

  // Recognisable values show that a refused projection leaves the output as it was.
  LlhPosition untouched{1.0, 2.0, 3.0};
  nav.los_pitch_rad = 0.1;  // looking up from above the target altitude: no crossing
  EXPECT_FALSE(project_los_to_altitude(nav, 0.0, untouched));
  EXPECT_EQ(untouched.latitude_rad, 1.0);
  nav.los_pitch_rad = -0.5;
  EXPECT_FALSE(project_los_to_altitude(nav, 290.0, untouched));  // already at that altitude
  EXPECT_FALSE(project_los_to_altitude(nav, kNaN, untouched));
  nav.los_pitch_rad = kNaN;
  EXPECT_FALSE(project_los_to_altitude(nav, 0.0, untouched));

  // Looking up to a higher altitude works as well.
  nav.los_pitch_rad = 0.3;
  ASSERT_TRUE(project_los_to_altitude(nav, 1290.0, ground));
  const NedVector up = target_delta_ned(nav_position(nav), ground);
  // Down is positive, so a climb is negative. The crossing is about 1000 / tan(0.3) = 3230 m away,
  // where the Earth's surface has dropped some 0.8 m below the local horizontal plane; the 1 m
  // tolerance covers that.
  EXPECT_NEAR(-up.down, 1000.0, 1.0);
}

TEST(LineOfSight, AimAtTargetNeedsSomeDistance) {
  const NavigationRuntimeState nav = level_vehicle_at(290.0);
  GimbalAim aim{9.0, 9.0, 9.0};
  const LlhPosition near = offset_llh(nav_position(nav), {0.0003, 0.0004, 0.0});  // 0.5 mm
  EXPECT_FALSE(compute_gimbal_aim_to_target(nav, near, aim));
  EXPECT_EQ(aim.pan_rad, 9.0);

  const LlhPosition target = offset_llh(nav_position(nav), {0.0, 1000.0, 1000.0});  // east, below
  ASSERT_TRUE(compute_gimbal_aim_to_target(nav, target, aim));
  // East is a quarter turn clockwise from north, and 1000 m down over 1000 m across is 45° below
  // the horizon.
  EXPECT_NEAR(aim.pan_rad, kHalfPi, 1e-9);
  EXPECT_NEAR(aim.tilt_rad, -kPi / 4.0, 1e-9);
  EXPECT_NEAR(aim.range_m, std::sqrt(2.0) * 1000.0, 1e-6);
}

TEST(NavigationFilter, ZeroCutoffsPassTheTargetAndAnglesBlendTheShortWay) {
  NavigationRuntimeState previous = level_vehicle_at(100.0);
  previous.yaw_rad = 3.1;
  previous.longitude_rad = kPi - 1e-6;  // just west of the antimeridian
  NavigationRuntimeState target = level_vehicle_at(200.0);
  target.yaw_rad = -3.1;
  target.longitude_rad = -kPi + 1e-6;  // just east of it
  target.velocity_north_m_s = 4.0;
  target.satellite_count = 7;

  const NavigationRuntimeState same =
      filter_navigation_motion(previous, target, 0.0, 0.0, 0.0, 0.01);
  EXPECT_EQ(same.altitude_m, 200.0);
  EXPECT_EQ(same.yaw_rad, -3.1);
  EXPECT_EQ(same.velocity_north_m_s, 4.0);

  // A 10 Hz cutoff over a 10 ms step gives alpha = 1 - exp(-0.628), about 0.467, so altitude goes
  // from 100 to about 146.7 m.
  const double alpha = 1.0 - std::exp(-kTwoPi * 10.0 * 0.01);
  const NavigationRuntimeState half =
      filter_navigation_motion(previous, target, 10.0, 10.0, 10.0, 0.01);
  EXPECT_NEAR(half.altitude_m, 100.0 + 100.0 * alpha, 1e-9);
  // From 3.1 to -3.1 the short way is 2π - 6.2, about 0.083 rad, giving about 3.139. A plain blend
  // of the longitudes below would land near 0.21 rad, far from the antimeridian.
  EXPECT_NEAR(half.yaw_rad, wrap_pi(3.1 + (2.0 * kPi - 6.2) * alpha), 1e-12);  // through ±π
  // Longitude too: across 180° by 2e-6 rad, not back round the globe.
  EXPECT_NEAR(std::fabs(half.longitude_rad), kPi, 2e-6);
  EXPECT_EQ(half.satellite_count, 7);  // metadata is the target's
}

TEST(Quaternion, FollowsRollPitchYaw) {
  NavigationRuntimeState nav;
  nav.yaw_rad = kHalfPi;
  update_quaternion_from_rpy(nav);
  // The quaternion holds half angles: a yaw of 90° gives w = cos 45° and z = sin 45°, both √0.5.
  EXPECT_NEAR(nav.quat_w, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(nav.quat_z, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(nav.quat_x, 0.0, 1e-12);
  nav.roll_rad = 0.3;
  nav.pitch_rad = -0.2;
  update_quaternion_from_rpy(nav);
  // With all three angles set, the check is that the result is still a unit quaternion, which a
  // rotation requires.
  EXPECT_NEAR(nav.quat_w * nav.quat_w + nav.quat_x * nav.quat_x + nav.quat_y * nav.quat_y +
                  nav.quat_z * nav.quat_z,
              1.0, 1e-12);
}

}  // namespace
}  // namespace gimbal_simu
