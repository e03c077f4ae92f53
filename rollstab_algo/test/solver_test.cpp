// The roll solver against hand-computed attitudes: which way the picture is rolled, and where the
// line of sight points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rollstab_algo/RollSolver.hpp"

namespace {

using roll_stab::CameraRollInput;
using roll_stab::CameraRollSolution;

// Axis-aligned views make the answers exact, and together they pin the sign conventions: roll is
// positive right side down, elevation positive upwards.
TEST(Solver, HandComputedImageRollAndElevation) {
  struct Case {
    const char* name;
    CameraRollInput in;  // roll, pitch, yaw, pan, tilt
    double imageRoll;
    double elevation;
  };
  // Looking backwards flips the sign because the camera's right is then the platform's left: with
  // roll 10 and pan 180 the right axis points up by 10°, giving -10. Looking right with roll 10,
  // the forward axis itself dips, so the roll shows up as elevation -10.
  const Case cases[] = {
      {"level, looking ahead", {0, 0, 0, 0, 0}, 0, 0},
      {"platform rolled right side down, looking ahead", {10, 0, 0, 0, 0}, 10, 0},
      {"platform rolled left side down", {-25, 0, 0, 0, 0}, -25, 0},
      {"nose up, looking ahead: no roll, sight raised", {0, 10, 0, 0, 0}, 0, 10},
      {"nose up, looking right: the pitch becomes roll", {0, 10, 0, 90, 0}, 10, 0},
      {"nose up, looking left", {0, 10, 0, -90, 0}, -10, 0},
      {"rolled, looking right: the roll becomes elevation", {10, 0, 0, 90, 0}, 0, -10},
      {"heading does not roll the picture", {10, 0, 137, 0, 0}, 10, 0},
      {"camera tilted up on a level platform", {0, 0, 0, 0, 20}, 0, 20},
      {"rolled and pitched: elevation is the pitch, roll stays", {15, 30, 0, 0, 0}, 15, 30},
      {"looking backwards on a rolled platform", {10, 0, 0, 180, 0}, -10, 0},
  };
  for (const Case& c : cases) {
    CameraRollSolution s;
    ASSERT_TRUE(roll_stab::computeCameraRoll(c.in, s)) << c.name;
    EXPECT_NEAR(s.imageRollDeg, c.imageRoll, 1e-9) << c.name;
    EXPECT_NEAR(s.losElevationDeg, c.elevation, 1e-9) << c.name;
  }
}

TEST(Solver, RefusesNonFiniteInputs) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (double b : bad) {
    for (int field = 0; field < 5; ++field) {
      // Rebuilt for each pass, so exactly one field is bad and a missing check on that field can't
      // be hidden by another.
      CameraRollInput in{1, 2, 3, 4, 5};
      double* fields[] = {&in.platformRollDeg, &in.platformPitchDeg, &in.platformYawDeg,
                          &in.gimbalPanDeg, &in.gimbalTiltDeg};
      *fields[field] = b;
      // The 7s are markers: a refused input must leave the caller's values as they were.
      CameraRollSolution s{7, 7};
      EXPECT_FALSE(roll_stab::computeCameraRoll(in, s)) << field;
      EXPECT_EQ(s.imageRollDeg, 7);  // untouched
    }
  }
}

// Quaternion of a Z-Y-X (yaw, pitch, roll) attitude.
void quaternionOf(double rollDeg, double pitchDeg, double yawDeg, double q[4]) {
  // Dividing by 360 rather than 180 converts to radians and halves the angle in one step. The
  // result is ordered x, y, z, w.
  const double r = rollDeg * M_PI / 360.0, p = pitchDeg * M_PI / 360.0, y = yawDeg * M_PI / 360.0;
  q[0] = std::sin(r) * std::cos(p) * std::cos(y) - std::cos(r) * std::sin(p) * std::sin(y);
  q[1] = std::cos(r) * std::sin(p) * std::cos(y) + std::sin(r) * std::cos(p) * std::sin(y);
  q[2] = std::cos(r) * std::cos(p) * std::sin(y) - std::sin(r) * std::sin(p) * std::cos(y);
  q[3] = std::cos(r) * std::cos(p) * std::cos(y) + std::sin(r) * std::sin(p) * std::sin(y);
}

TEST(Solver, QuaternionAndEulerFormsAgree) {
  // Pitch stays inside ±90° and roll and yaw inside ±180°, where the angles of an attitude are
  // unique; at ±90° pitch, roll and yaw could come back as a different pair.
  const double attitudes[][3] = {
      {10, 0, 0}, {0, 10, 0}, {-35, 20, 170}, {5, -60, -90}, {120, 15, 45}};
  for (const auto& a : attitudes) {
    double q[4];
    quaternionOf(a[0], a[1], a[2], q);
    for (double scale : {1.0, 3.5, 1e-3}) {  // the length does not matter
      double roll = 0, pitch = 0, yaw = 0;
      ASSERT_TRUE(roll_stab::quaternionToEulerDeg(q[0] * scale, q[1] * scale, q[2] * scale,
                                                  q[3] * scale, roll, pitch, yaw));
      EXPECT_NEAR(roll, a[0], 1e-9);
      EXPECT_NEAR(pitch, a[1], 1e-9);
      EXPECT_NEAR(yaw, a[2], 1e-9);
      CameraRollSolution fromEuler, fromQuaternion;
      // Pan 30 and tilt -10 put the view off the body axes, so roll and pitch both affect each
      // result.
      ASSERT_TRUE(roll_stab::computeCameraRoll({a[0], a[1], a[2], 30, -10}, fromEuler));
      ASSERT_TRUE(roll_stab::computeCameraRoll({roll, pitch, yaw, 30, -10}, fromQuaternion));
      EXPECT_NEAR(fromEuler.imageRollDeg, fromQuaternion.imageRollDeg, 1e-9);
      EXPECT_NEAR(fromEuler.losElevationDeg, fromQuaternion.losElevationDeg, 1e-9);
    }
  }
  double r = 1, p = 2, y = 3;
  EXPECT_FALSE(roll_stab::quaternionToEulerDeg(0, 0, 0, 0, r, p, y));
  EXPECT_FALSE(roll_stab::quaternionToEulerDeg(std::nan(""), 0, 0, 1, r, p, y));
  // 1e200 squared exceeds the range of a double, so the sum becomes infinite although each
  // component is finite.
  EXPECT_FALSE(roll_stab::quaternionToEulerDeg(1e200, 1e200, 0, 1, r, p, y));  // length overflows
  // Still 1 after three refusals, so the roll reference was not written.
  EXPECT_EQ(r, 1);
}

}  // namespace
