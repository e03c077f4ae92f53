// How far a camera's picture is rolled against the local horizontal, from the platform attitude
// and the gimbal's pan and tilt. No plugin state: linked into the roll leveller and its tests.
#pragma once

namespace roll_stab {

// Degrees. Platform attitude (roll right side down positive, pitch nose up positive, yaw
// clockwise from north), gimbal pan (positive to the right) and tilt (positive upwards).
struct CameraRollInput {
  double platformRollDeg = 0.0;
  double platformPitchDeg = 0.0;
  double platformYawDeg = 0.0;
  double gimbalPanDeg = 0.0;
  double gimbalTiltDeg = 0.0;
};

// Degrees. imageRollDeg is positive when the camera's right axis points below the horizontal
// (the picture's content appears turned counter-clockwise); losElevationDeg is the line of
// sight's elevation above the horizontal.
struct CameraRollSolution {
  double imageRollDeg = 0.0;
  double losElevationDeg = 0.0;
};

// True when `out` was filled: every input finite and every intermediate value usable.
bool computeCameraRoll(const CameraRollInput& in, CameraRollSolution& out);

// Platform attitude from a quaternion (x, y, z, w; any non-zero length): roll, pitch and yaw in
// degrees; false when a component or the length is unusable or a result is not finite.
bool quaternionToEulerDeg(double x, double y, double z, double w, double& rollDeg, double& pitchDeg,
                          double& yawDeg);

}  // namespace roll_stab
