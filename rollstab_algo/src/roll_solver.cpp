/*
 * Turns platform attitude and gimbal angles into the roll seen in the camera picture and the
 * elevation of the line of sight, and converts an attitude quaternion to the Euler angles that
 * calculation takes. The camera's forward and right axes are built in the body frame, rotated to
 * north-east-down, and the right axis is then measured against the horizon. Both functions keep no
 * state, report failure by returning false, and write their output references only after every
 * check has passed.
 */
#include "rollstab_algo/RollSolver.hpp"

#include <algorithm>
#include <cmath>

namespace roll_stab {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Body frame: x forward, y right, z down. After rotation: north, east, down.
struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};

// R = Rz(yaw) Ry(pitch) Rx(roll), angles in radians.
Vec3 rotateBodyToNed(const Vec3& v, double roll, double pitch, double yaw) {
  const double sr = std::sin(roll), cr = std::cos(roll);
  const double sp = std::sin(pitch), cp = std::cos(pitch);
  const double sy = std::sin(yaw), cy = std::cos(yaw);
  Vec3 out;
  out.x = cp * cy * v.x + (sr * sp * cy - cr * sy) * v.y + (cr * sp * cy + sr * sy) * v.z;
  out.y = cp * sy * v.x + (sr * sp * sy + cr * cy) * v.y + (cr * sp * sy - sr * cy) * v.z;
  out.z = -sp * v.x + sr * cp * v.y + cr * cp * v.z;
  return out;
}

}  // namespace

bool computeCameraRoll(const CameraRollInput& in, CameraRollSolution& out) {
  if (!std::isfinite(in.platformRollDeg) || !std::isfinite(in.platformPitchDeg) ||
      !std::isfinite(in.platformYawDeg) || !std::isfinite(in.gimbalPanDeg) ||
      !std::isfinite(in.gimbalTiltDeg)) {
    return false;
  }
  const double pan = in.gimbalPanDeg * kDegToRad;
  const double tilt = in.gimbalTiltDeg * kDegToRad;
  const Vec3 forward{std::cos(pan) * std::cos(tilt), std::sin(pan) * std::cos(tilt),
                     -std::sin(tilt)};
  // Tilt turns the camera about this axis, so it stays in the body's x-y plane and depends on pan
  // alone.
  const Vec3 right{-std::sin(pan), std::cos(pan), 0.0};
  const double roll = in.platformRollDeg * kDegToRad;
  const double pitch = in.platformPitchDeg * kDegToRad;
  const double yaw = in.platformYawDeg * kDegToRad;
  const Vec3 f = rotateBodyToNed(forward, roll, pitch, yaw);
  const Vec3 r = rotateBodyToNed(right, roll, pitch, yaw);

  const double horizontal = std::hypot(f.x, f.y);
  if (!std::isfinite(horizontal)) return false;
  const double azimuth = std::atan2(f.y, f.x);
  const double elevation = std::atan2(-f.z, horizontal);
  // The right axis against the level right direction and the camera's level up direction.
  const double level = r.y * std::cos(azimuth) - r.x * std::sin(azimuth);
  const double up = -std::sin(elevation) * std::cos(azimuth) * r.x -
                    std::sin(elevation) * std::sin(azimuth) * r.y - std::cos(elevation) * r.z;
  // Level and up span the plane square to the line of sight, so for finite input this length is 1
  // up to rounding.
  const double length = std::hypot(level, up);
  if (!std::isfinite(length) || length < 1e-6) return false;
  // With roll 10 and all else 0, r is (0, cos 10°, sin 10°), so level is cos 10°, up is -sin 10°
  // and the result is +10.
  const double imageRoll = std::atan2(-up, level) * kRadToDeg;
  const double losElevation = elevation * kRadToDeg;
  if (!std::isfinite(imageRoll) || !std::isfinite(losElevation)) return false;
  out.imageRollDeg = imageRoll;
  out.losElevationDeg = losElevation;
  return true;
}

bool quaternionToEulerDeg(double x, double y, double z, double w, double& rollDeg, double& pitchDeg,
                          double& yawDeg) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w))
    return false;
  const double n = x * x + y * y + z * z + w * w;
  if (!std::isfinite(n) || !(n > 0.0)) return false;
  const double k = 1.0 / std::sqrt(n);
  x *= k;
  y *= k;
  z *= k;
  w *= k;
  const double roll = std::atan2(2.0 * (x * w + y * z), 1.0 - 2.0 * (x * x + y * y)) * kRadToDeg;
  // Rounding can push the sine just past 1, where asin gives NaN and a valid attitude near ±90°
  // pitch would be refused.
  const double pitch = std::asin(std::clamp(2.0 * (y * w - x * z), -1.0, 1.0)) * kRadToDeg;
  const double yaw = std::atan2(2.0 * (z * w + x * y), 1.0 - 2.0 * (y * y + z * z)) * kRadToDeg;
  if (!std::isfinite(roll) || !std::isfinite(pitch) || !std::isfinite(yaw)) return false;
  rollDeg = roll;
  pitchDeg = pitch;
  yawDeg = yaw;
  return true;
}

}  // namespace roll_stab
