// WGS-84 conversions, the vehicle body frame and the camera's line of sight. Angles are
// radians; the vehicle attitude and position come from a NavigationRuntimeState.
#pragma once

#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu {

struct LlhPosition {
  double latitude_rad = 0.0;
  double longitude_rad = 0.0;
  double altitude_m = 0.0;  // above the ellipsoid
};

struct EcefVector {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct NedVector {
  double north = 0.0;
  double east = 0.0;
  double down = 0.0;
};

// Vehicle body axes: x forward, y right, z down.
struct BodyVector {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct LineOfSightAngles {
  double azimuth_rad = 0.0;    // world yaw, wrapped to [−π, π]
  double elevation_rad = 0.0;  // positive above the horizon
  double roll_rad = 0.0;
};

struct GimbalAim {
  double pan_rad = 0.0;
  double tilt_rad = 0.0;
  double range_m = 0.0;
};

namespace wgs84 {
inline constexpr double kSemiMajorM = 6378137.0;
inline constexpr double kSemiMinorM = 6356752.314245179;
inline constexpr double kE2 = 0.0066943799901413165;
inline constexpr double kOneMinusE2 = 0.9933056200098587;
inline constexpr double kBowringEp2B = 42841.31151331357;  // e'²·b
inline constexpr double kBowringE2A = 42697.67270717997;   // e²·a
}  // namespace wgs84

// Into [−π, π]: π and −π are kept. A non-finite angle gives 0; an angle beyond ±4π is first
// reduced with fmod so that the whole-turn loop stays short.
double wrap_pi(double angle);

double ned_norm_m(const NedVector& v);
EcefVector llh_to_ecef(const LlhPosition& p);
LlhPosition ecef_to_llh(const EcefVector& e);
NedVector ecef_delta_to_ned(const LlhPosition& origin, const EcefVector& delta);
EcefVector ned_to_ecef_delta(const LlhPosition& origin, const NedVector& d);
NedVector target_delta_ned(const LlhPosition& from, const LlhPosition& to);
LlhPosition offset_llh(const LlhPosition& origin, const NedVector& d);

LlhPosition nav_position(const NavigationRuntimeState& nav);
NavigationRuntimeState predict_navigation(const NavigationRuntimeState& nav, double dt);

// The line of sight is the record's los_pitch_rad / los_yaw_rad.
LlhPosition project_los_to_range(const NavigationRuntimeState& nav, double range_m);
// False (out untouched) when there is no crossing within 1e7 m or a value is not finite.
bool project_los_to_altitude(const NavigationRuntimeState& nav, double altitude_m,
                             LlhPosition& out);

LineOfSightAngles line_of_sight_from_gimbal(const NavigationRuntimeState& nav, double pan_rad,
                                            double tilt_rad);
bool compute_gimbal_aim_to_los(const NavigationRuntimeState& nav, const LineOfSightAngles& los,
                               GimbalAim& aim);
bool compute_gimbal_aim_to_target(const NavigationRuntimeState& nav, const LlhPosition& target,
                                  GimbalAim& aim);

// Quaternion (w, x, y, z) of a roll, pitch, yaw attitude, written into the record.
void update_quaternion_from_rpy(NavigationRuntimeState& nav);

// Used by the geometry and the runtime's navigation filters only.
NedVector body_to_ned(const NavigationRuntimeState& nav, const BodyVector& body);
BodyVector ned_to_body(const NavigationRuntimeState& nav, const NedVector& ned);
NavigationRuntimeState filter_navigation_motion(const NavigationRuntimeState& previous,
                                                const NavigationRuntimeState& target,
                                                double position_cutoff_hz,
                                                double attitude_cutoff_hz,
                                                double velocity_cutoff_hz, double dt);

}  // namespace gimbal_simu
