#include "gimbal_simu/geodesy.hpp"

#include <algorithm>
#include <cmath>

namespace gimbal_simu {

namespace {

constexpr double kAltitudeSearchLimitM = 1e7;
constexpr int kBisectionSteps = 80;

// Attitude rotation body → NED, aerospace Z-Y-X (yaw, then pitch, then roll).
struct Rotation {
  double m[3][3];
};

Rotation attitude_rotation(const NavigationRuntimeState& nav) {
  const double sf = std::sin(nav.roll_rad), cf = std::cos(nav.roll_rad);
  const double st = std::sin(nav.pitch_rad), ct = std::cos(nav.pitch_rad);
  const double sp = std::sin(nav.yaw_rad), cp = std::cos(nav.yaw_rad);
  Rotation r{};
  r.m[0][0] = ct * cp;
  r.m[0][1] = sf * st * cp - cf * sp;
  r.m[0][2] = cf * st * cp + sf * sp;
  r.m[1][0] = ct * sp;
  r.m[1][1] = sf * st * sp + cf * cp;
  r.m[1][2] = cf * st * sp - sf * cp;
  r.m[2][0] = -st;
  r.m[2][1] = sf * ct;
  r.m[2][2] = cf * ct;
  return r;
}

// Altitude of an ECEF point by the same Bowring step as ecef_to_llh, written without
// trigonometric calls: the altitude projection evaluates it about a hundred times per call.
double ecef_altitude(const EcefVector& e) {
  const double p = std::sqrt(e.x * e.x + e.y * e.y);
  if (p < 1e-9) return std::fabs(e.z) - wgs84::kSemiMinorM;
  const double za = e.z * wgs84::kSemiMajorM;
  const double pb = p * wgs84::kSemiMinorM;
  const double inv_r = 1.0 / std::sqrt(za * za + pb * pb);
  const double s = za * inv_r;  // sin θ
  const double c = pb * inv_r;  // cos θ (> 0)
  const double y = e.z + wgs84::kBowringEp2B * s * s * s;
  const double x = p - wgs84::kBowringE2A * c * c * c;
  if (!(x > 0.0)) return ecef_to_llh(e).altitude_m;
  const double q2 = x * x + y * y;
  const double q = std::sqrt(q2);
  // p / cos φ − N with cos φ = x / q and sin² φ = y² / q².
  return p * q / x - wgs84::kSemiMajorM * q / std::sqrt(q2 - wgs84::kE2 * y * y);
}

NedVector los_direction(const NavigationRuntimeState& nav) {
  const double el = nav.los_pitch_rad;
  const double az = nav.los_yaw_rad;
  return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), -std::sin(el)};
}

}  // namespace

double wrap_pi(double angle) {
  if (!std::isfinite(angle)) return 0.0;
  if (std::fabs(angle) > 4.0 * kPi) angle = std::fmod(angle, kTwoPi);
  while (angle > kPi) angle -= kTwoPi;
  while (angle < -kPi) angle += kTwoPi;
  return angle;
}

double ned_norm_m(const NedVector& v) {
  return std::sqrt(v.north * v.north + v.east * v.east + v.down * v.down);
}

EcefVector llh_to_ecef(const LlhPosition& p) {
  const double sl = std::sin(p.latitude_rad), cl = std::cos(p.latitude_rad);
  const double n = wgs84::kSemiMajorM / std::sqrt(1.0 - wgs84::kE2 * sl * sl);
  return {(n + p.altitude_m) * cl * std::cos(p.longitude_rad),
          (n + p.altitude_m) * cl * std::sin(p.longitude_rad),
          (n * wgs84::kOneMinusE2 + p.altitude_m) * sl};
}

LlhPosition ecef_to_llh(const EcefVector& e) {
  LlhPosition out;
  const double p = std::hypot(e.x, e.y);
  out.longitude_rad = wrap_pi(std::atan2(e.y, e.x));
  if (p < 1e-9) {
    out.latitude_rad = e.z >= 0.0 ? kHalfPi : -kHalfPi;
    out.altitude_m = std::fabs(e.z) - wgs84::kSemiMinorM;
    return out;
  }
  const double theta = std::atan2(e.z * wgs84::kSemiMajorM, p * wgs84::kSemiMinorM);
  const double st = std::sin(theta), ct = std::cos(theta);
  const double phi =
      std::atan2(e.z + wgs84::kBowringEp2B * st * st * st, p - wgs84::kBowringE2A * ct * ct * ct);
  const double sphi = std::sin(phi);
  const double n = wgs84::kSemiMajorM / std::sqrt(1.0 - wgs84::kE2 * sphi * sphi);
  out.latitude_rad = phi;
  out.altitude_m = p / std::cos(phi) - n;
  return out;
}

NedVector ecef_delta_to_ned(const LlhPosition& origin, const EcefVector& d) {
  const double sl = std::sin(origin.latitude_rad), cl = std::cos(origin.latitude_rad);
  const double so = std::sin(origin.longitude_rad), co = std::cos(origin.longitude_rad);
  return {-sl * co * d.x - sl * so * d.y + cl * d.z, -so * d.x + co * d.y,
          -cl * co * d.x - cl * so * d.y - sl * d.z};
}

EcefVector ned_to_ecef_delta(const LlhPosition& origin, const NedVector& d) {
  const double sl = std::sin(origin.latitude_rad), cl = std::cos(origin.latitude_rad);
  const double so = std::sin(origin.longitude_rad), co = std::cos(origin.longitude_rad);
  return {-sl * co * d.north - so * d.east - cl * co * d.down,
          -sl * so * d.north + co * d.east - cl * so * d.down, cl * d.north - sl * d.down};
}

NedVector target_delta_ned(const LlhPosition& from, const LlhPosition& to) {
  const EcefVector a = llh_to_ecef(from);
  const EcefVector b = llh_to_ecef(to);
  return ecef_delta_to_ned(from, {b.x - a.x, b.y - a.y, b.z - a.z});
}

LlhPosition offset_llh(const LlhPosition& origin, const NedVector& d) {
  const EcefVector o = llh_to_ecef(origin);
  const EcefVector delta = ned_to_ecef_delta(origin, d);
  return ecef_to_llh({o.x + delta.x, o.y + delta.y, o.z + delta.z});
}

NedVector body_to_ned(const NavigationRuntimeState& nav, const BodyVector& v) {
  const Rotation r = attitude_rotation(nav);
  return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z,
          r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
          r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}

BodyVector ned_to_body(const NavigationRuntimeState& nav, const NedVector& v) {
  const Rotation r = attitude_rotation(nav);
  return {r.m[0][0] * v.north + r.m[1][0] * v.east + r.m[2][0] * v.down,
          r.m[0][1] * v.north + r.m[1][1] * v.east + r.m[2][1] * v.down,
          r.m[0][2] * v.north + r.m[1][2] * v.east + r.m[2][2] * v.down};
}

LlhPosition nav_position(const NavigationRuntimeState& nav) {
  return {nav.latitude_rad, nav.longitude_rad, nav.altitude_m};
}

NavigationRuntimeState predict_navigation(const NavigationRuntimeState& nav, double dt) {
  NavigationRuntimeState out = nav;
  const double t = std::max(dt, 0.0);
  const LlhPosition moved = offset_llh(
      nav_position(nav),
      {nav.velocity_north_m_s * t, nav.velocity_east_m_s * t, nav.velocity_down_m_s * t});
  out.latitude_rad = moved.latitude_rad;
  out.longitude_rad = moved.longitude_rad;
  out.altitude_m = moved.altitude_m;
  return out;
}

LlhPosition project_los_to_range(const NavigationRuntimeState& nav, double range_m) {
  const double r = std::max(range_m, 0.0);
  const LlhPosition origin = nav_position(nav);
  const EcefVector p = llh_to_ecef(origin);
  const EcefVector d = ned_to_ecef_delta(origin, los_direction(nav));
  return ecef_to_llh({p.x + r * d.x, p.y + r * d.y, p.z + r * d.z});
}

bool project_los_to_altitude(const NavigationRuntimeState& nav, double altitude_m,
                             LlhPosition& out) {
  const LlhPosition origin = nav_position(nav);
  double s0 = origin.altitude_m - altitude_m;
  if (!std::isfinite(s0) || std::fabs(s0) < 1e-6) return false;
  const EcefVector p = llh_to_ecef(origin);
  const EcefVector d = ned_to_ecef_delta(origin, los_direction(nav));
  auto point = [&](double r) { return EcefVector{p.x + r * d.x, p.y + r * d.y, p.z + r * d.z}; };

  double r = 1000.0;
  const double sin_el = std::sin(nav.los_pitch_rad);
  if (std::fabs(sin_el) > 1e-9) {
    const double r0 = (altitude_m - origin.altitude_m) / sin_el;
    if (std::isfinite(r0) && r0 > 0.0) r = std::max(1.2 * r0, 1.0);
  }
  for (;;) {
    const double alt = ecef_altitude(point(r));
    if (!std::isfinite(alt)) return false;
    const double e = alt - altitude_m;
    const bool same_side = s0 > 0.0 ? e > 0.0 : e < 0.0;
    if (!same_side) break;
    if (r >= kAltitudeSearchLimitM) return false;
    r *= 2.0;
  }
  double lo = 0.0;
  double hi = r;
  for (int i = 0; i < kBisectionSteps; ++i) {
    const double m = 0.5 * (lo + hi);
    const double e = ecef_altitude(point(m)) - altitude_m;
    if (!std::isfinite(e)) return false;
    if (s0 * e <= 0.0) {
      hi = m;
    } else {
      lo = m;
      s0 = e;
    }
  }
  const LlhPosition hit = ecef_to_llh(point(hi));
  out.latitude_rad = hit.latitude_rad;
  out.longitude_rad = hit.longitude_rad;
  out.altitude_m = altitude_m;
  return true;
}

LineOfSightAngles line_of_sight_from_gimbal(const NavigationRuntimeState& nav, double pan_rad,
                                            double tilt_rad) {
  const double cp = std::cos(pan_rad), sp = std::sin(pan_rad);
  const double ct = std::cos(tilt_rad), st = std::sin(tilt_rad);
  const NedVector v = body_to_ned(nav, {ct * cp, ct * sp, -st});
  const NedVector w = body_to_ned(nav, {-sp, cp, 0.0});
  LineOfSightAngles los;
  los.azimuth_rad = wrap_pi(std::atan2(v.east, v.north));
  los.elevation_rad = std::atan2(-v.down, std::hypot(v.north, v.east));
  const double ca = std::cos(los.azimuth_rad), sa = std::sin(los.azimuth_rad);
  const double ce = std::cos(los.elevation_rad), se = std::sin(los.elevation_rad);
  los.roll_rad = wrap_pi(
      std::atan2(ce * w.down + se * (ca * w.north + sa * w.east), -sa * w.north + ca * w.east));
  return los;
}

bool compute_gimbal_aim_to_los(const NavigationRuntimeState& nav, const LineOfSightAngles& los,
                               GimbalAim& aim) {
  const double ca = std::cos(los.azimuth_rad), sa = std::sin(los.azimuth_rad);
  const double ce = std::cos(los.elevation_rad), se = std::sin(los.elevation_rad);
  const BodyVector b = ned_to_body(nav, {ca * ce, sa * ce, -se});
  const double horizontal = std::hypot(b.x, b.y);
  if (!std::isfinite(horizontal)) return false;
  const double pan = wrap_pi(std::atan2(b.y, b.x));
  const double tilt = std::atan2(-b.z, horizontal);
  if (!std::isfinite(pan) || !std::isfinite(tilt)) return false;
  aim.pan_rad = pan;
  aim.tilt_rad = tilt;
  aim.range_m = 1.0;
  return true;
}

bool compute_gimbal_aim_to_target(const NavigationRuntimeState& nav, const LlhPosition& target,
                                  GimbalAim& aim) {
  const NedVector d = target_delta_ned(nav_position(nav), target);
  const double r = ned_norm_m(d);
  if (!(r >= 0.001)) return false;
  const BodyVector b = ned_to_body(nav, {d.north / r, d.east / r, d.down / r});
  const double pan = std::atan2(b.y, b.x);
  const double tilt = std::atan2(-b.z, std::hypot(b.x, b.y));
  // A non-finite attitude is no solution either.
  if (!std::isfinite(pan) || !std::isfinite(tilt) || !std::isfinite(r)) return false;
  aim.pan_rad = wrap_pi(pan);
  aim.tilt_rad = tilt;
  aim.range_m = r;
  return true;
}

void update_quaternion_from_rpy(NavigationRuntimeState& nav) {
  const double cr = std::cos(0.5 * nav.roll_rad), sr = std::sin(0.5 * nav.roll_rad);
  const double cp = std::cos(0.5 * nav.pitch_rad), sp = std::sin(0.5 * nav.pitch_rad);
  const double cy = std::cos(0.5 * nav.yaw_rad), sy = std::sin(0.5 * nav.yaw_rad);
  nav.quat_w = cy * cr * cp + sy * sr * sp;
  nav.quat_x = cy * sr * cp - sy * cr * sp;
  nav.quat_y = cy * cr * sp + sy * sr * cp;
  nav.quat_z = sy * cr * cp - cy * sr * sp;
}

NavigationRuntimeState filter_navigation_motion(const NavigationRuntimeState& previous,
                                                const NavigationRuntimeState& target,
                                                double position_cutoff_hz,
                                                double attitude_cutoff_hz,
                                                double velocity_cutoff_hz, double dt) {
  NavigationRuntimeState out = target;
  const double ap = low_pass_alpha(position_cutoff_hz, dt);
  const double aa = low_pass_alpha(attitude_cutoff_hz, dt);
  const double av = low_pass_alpha(velocity_cutoff_hz, dt);
  auto blend = [](double from, double to, double a) { return from + (to - from) * a; };
  auto blend_angle = [](double from, double to, double a) {
    return wrap_pi(from + wrap_pi(to - from) * a);
  };
  out.latitude_rad = blend(previous.latitude_rad, target.latitude_rad, ap);
  // Longitude is an angle: across the antimeridian the short way, never back round the globe.
  out.longitude_rad = blend_angle(previous.longitude_rad, target.longitude_rad, ap);
  out.altitude_m = blend(previous.altitude_m, target.altitude_m, ap);
  out.roll_rad = blend_angle(previous.roll_rad, target.roll_rad, aa);
  out.pitch_rad = blend_angle(previous.pitch_rad, target.pitch_rad, aa);
  out.yaw_rad = blend_angle(previous.yaw_rad, target.yaw_rad, aa);
  out.velocity_north_m_s = blend(previous.velocity_north_m_s, target.velocity_north_m_s, av);
  out.velocity_east_m_s = blend(previous.velocity_east_m_s, target.velocity_east_m_s, av);
  out.velocity_down_m_s = blend(previous.velocity_down_m_s, target.velocity_down_m_s, av);
  return out;
}

}  // namespace gimbal_simu
