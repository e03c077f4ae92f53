#include "stanag_interface/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace stanag_interface::geometry {

namespace {

constexpr double kE2 = kWgs84Flattening * (2.0 - kWgs84Flattening);  // first eccentricity squared
constexpr double kSemiMinorM = kWgs84SemiMajorM * (1.0 - kWgs84Flattening);

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

Vec3 operator+(const Vec3& a, const Vec3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(const Vec3& a, const Vec3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(const Vec3& a, double k) {
  return {a.x * k, a.y * k, a.z * k};
}
double dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
bool finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool normalize(Vec3& v) {
  const double length = std::sqrt(dot(v, v));
  if (!std::isfinite(length) || length < 1e-12) return false;
  v = v * (1.0 / length);
  return true;
}

// 3x3 rotation, row major.
struct Mat3 {
  double m[3][3];
  Vec3 operator*(const Vec3& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  Mat3 operator*(const Mat3& o) const {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        r.m[i][j] = m[i][0] * o.m[0][j] + m[i][1] * o.m[1][j] + m[i][2] * o.m[2][j];
      }
    }
    return r;
  }
};

// Right-handed rotations of a north-east-down style frame (x forward, y right, z down):
// about z turns x toward y (clockwise seen from above), about y turns x up, about x turns y down.
Mat3 aboutZ(double deg) {
  const double c = std::cos(deg * kDegToRad), s = std::sin(deg * kDegToRad);
  return Mat3{{{c, -s, 0.0}, {s, c, 0.0}, {0.0, 0.0, 1.0}}};
}
Mat3 aboutY(double deg) {
  const double c = std::cos(deg * kDegToRad), s = std::sin(deg * kDegToRad);
  return Mat3{{{c, 0.0, s}, {0.0, 1.0, 0.0}, {-s, 0.0, c}}};
}
Mat3 aboutX(double deg) {
  const double c = std::cos(deg * kDegToRad), s = std::sin(deg * kDegToRad);
  return Mat3{{{1.0, 0.0, 0.0}, {0.0, c, -s}, {0.0, s, c}}};
}

// A north-east-down vector as east-north-up.
Vec3 nedToEnu(const Vec3& v) {
  return {v.y, v.x, -v.z};
}

// The camera's axes in the local east-north-up frame of the sensor: where it looks, the
// picture's right and the picture's top.
struct CameraAxes {
  Vec3 forward;
  Vec3 right;
  Vec3 up;
};

CameraAxes axesOf(const Pointing& p) {
  const Mat3 r = aboutZ(p.heading_deg) * aboutY(p.pitch_deg) * aboutX(p.roll_deg) *
                 aboutZ(p.pan_deg) * aboutY(p.tilt_deg) * aboutX(p.image_roll_deg);
  CameraAxes a;
  a.forward = nedToEnu({r.m[0][0], r.m[1][0], r.m[2][0]});
  a.right = nedToEnu({r.m[0][1], r.m[1][1], r.m[2][1]});
  a.up = nedToEnu({-r.m[0][2], -r.m[1][2], -r.m[2][2]});
  return a;
}

// Axes for a line of sight given as azimuth and elevation with a roll about it: the picture's
// right is horizontal at roll 0. Straight up or down has no horizontal direction, so the vector
// is kept just off the vertical.
bool axesOf(double azimuth_deg, double elevation_deg, double roll_deg, CameraAxes& out) {
  const double az = azimuth_deg * kDegToRad;
  const double el = std::clamp(elevation_deg, -89.999, 89.999) * kDegToRad;
  Vec3 forward{std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el)};
  if (!normalize(forward)) return false;
  Vec3 right{forward.y, -forward.x, 0.0};  // forward x up
  if (!normalize(right)) return false;
  Vec3 up = cross(right, forward);
  if (!normalize(up)) return false;
  if (std::isfinite(roll_deg) && std::fabs(roll_deg) > 1e-6) {
    const double s = std::sin(roll_deg * kDegToRad);
    const double k = std::cos(roll_deg * kDegToRad);
    Vec3 rolledRight = right * k - up * s;
    Vec3 rolledUp = right * s + up * k;
    if (!normalize(rolledRight) || !normalize(rolledUp)) return false;
    right = rolledRight;
    up = rolledUp;
  }
  out = CameraAxes{forward, right, up};
  return true;
}

// Local east, north and up unit vectors at a geodetic position, in Earth-centred coordinates.
struct LocalFrame {
  Vec3 east;
  Vec3 north;
  Vec3 up;
  Vec3 toEcef(const Vec3& enu) const { return east * enu.x + north * enu.y + up * enu.z; }
  Vec3 toEnu(const Vec3& ecef) const { return {dot(ecef, east), dot(ecef, north), dot(ecef, up)}; }
};

LocalFrame localFrame(double lat_deg, double lon_deg) {
  const double sl = std::sin(lat_deg * kDegToRad), cl = std::cos(lat_deg * kDegToRad);
  const double so = std::sin(lon_deg * kDegToRad), co = std::cos(lon_deg * kDegToRad);
  return LocalFrame{{-so, co, 0.0}, {-sl * co, -sl * so, cl}, {cl * co, cl * so, sl}};
}

Vec3 toEcef(const GeoPoint& p) {
  const double sl = std::sin(p.lat_deg * kDegToRad), cl = std::cos(p.lat_deg * kDegToRad);
  const double n = kWgs84SemiMajorM / std::sqrt(1.0 - kE2 * sl * sl);
  return {(n + p.alt_m) * cl * std::cos(p.lon_deg * kDegToRad),
          (n + p.alt_m) * cl * std::sin(p.lon_deg * kDegToRad), (n * (1.0 - kE2) + p.alt_m) * sl};
}

// Geodetic position of an Earth-centred point, in closed form (Heikkinen); exact to well under a
// millimetre outside the Earth's core.
GeoPoint toGeodetic(const Vec3& v) {
  constexpr double a = kWgs84SemiMajorM;
  constexpr double b = kSemiMinorM;
  constexpr double ep2 = (a * a - b * b) / (b * b);
  const double p = std::hypot(v.x, v.y);
  const double f = 54.0 * b * b * v.z * v.z;
  const double g = p * p + (1.0 - kE2) * v.z * v.z - kE2 * (a * a - b * b);
  const double c = kE2 * kE2 * f * p * p / (g * g * g);
  const double s = std::cbrt(1.0 + c + std::sqrt(c * c + 2.0 * c));
  const double k = s + 1.0 + 1.0 / s;
  const double pp = f / (3.0 * k * k * g * g);
  const double q = std::sqrt(1.0 + 2.0 * kE2 * kE2 * pp);
  const double r0 = -(pp * kE2 * p) / (1.0 + q) +
                    std::sqrt(0.5 * a * a * (1.0 + 1.0 / q) -
                              pp * (1.0 - kE2) * v.z * v.z / (q * (1.0 + q)) - 0.5 * pp * p * p);
  const double du = p - kE2 * r0;
  const double u = std::hypot(du, v.z);
  const double w = std::sqrt(du * du + (1.0 - kE2) * v.z * v.z);
  const double z0 = b * b * v.z / (a * w);
  GeoPoint out;
  out.alt_m = u * (1.0 - b * b / (a * w));
  out.lat_deg = std::atan2(v.z + ep2 * z0, p) * kRadToDeg;
  out.lon_deg = std::atan2(v.y, v.x) * kRadToDeg;
  return out;
}

// First point where the ray from `origin` along the unit vector `dir` (both Earth-centred) meets
// the surface `height_m` above the ellipsoid. The surface is taken as the ellipsoid grown by the
// height (exact at height 0); a Newton step along the ray then moves the point onto the height
// itself, applied to the latitude and longitude to first order (the step is at most metres, the
// neglected terms micrometres), so that one geodetic conversion serves.
bool hitSurface(const Vec3& origin, const Vec3& dir, double height_m, GroundHit& out) {
  const double a = kWgs84SemiMajorM + height_m;
  const double b = kSemiMinorM + height_m;
  if (!(a > 0.0) || !(b > 0.0)) return false;
  const double ia2 = 1.0 / (a * a), ib2 = 1.0 / (b * b);
  const double qa = (dir.x * dir.x + dir.y * dir.y) * ia2 + dir.z * dir.z * ib2;
  const double qb = (origin.x * dir.x + origin.y * dir.y) * ia2 + origin.z * dir.z * ib2;
  const double qc =
      (origin.x * origin.x + origin.y * origin.y) * ia2 + origin.z * origin.z * ib2 - 1.0;
  if (!(qc > 0.0)) return false;  // the sensor is not above the surface
  const double disc = qb * qb - qa * qc;
  if (!(disc >= 0.0) || !(qa > 0.0)) return false;  // passes above the horizon
  double t = (-qb - std::sqrt(disc)) / qa;
  if (!std::isfinite(t) || t <= 0.0) return false;  // the surface lies behind
  const Vec3 p = origin + dir * t;
  GeoPoint hit = toGeodetic(p);
  const double error = hit.alt_m - height_m;
  if (std::fabs(error) > 1e-6) {
    // Up, east and north there, from the surface's normal (no angle needed).
    Vec3 up{p.x * ia2, p.y * ia2, p.z * ib2};
    const double horizontal = std::hypot(p.x, p.y);
    const double climb = normalize(up) ? dot(dir, up) : 0.0;
    if (std::fabs(climb) > 1e-6 && horizontal > 1e-3) {
      const double step = -error / climb;
      if (std::isfinite(step) && t + step > 0.0) {
        t += step;
        const Vec3 east{-p.y / horizontal, p.x / horizontal, 0.0};
        const Vec3 north = cross(up, east);
        const double sinLat = up.z;
        const double cosLat = std::hypot(up.x, up.y);
        const double w = 1.0 - kE2 * sinLat * sinLat;
        const double n = kWgs84SemiMajorM / std::sqrt(w);
        const double m = n * (1.0 - kE2) / w;
        const Vec3 moved = dir * step;
        hit.lat_deg += dot(moved, north) / (m + height_m) * kRadToDeg;
        if (cosLat > 1e-9) hit.lon_deg += dot(moved, east) / ((n + height_m) * cosLat) * kRadToDeg;
        if (hit.lon_deg > 180.0) hit.lon_deg -= 360.0;
        if (hit.lon_deg < -180.0) hit.lon_deg += 360.0;
      }
    }
  }
  hit.alt_m = height_m;
  if (!isValidPoint(hit)) return false;
  out.point = hit;
  out.slant_range_m = t;
  return true;
}

// Azimuth, elevation and roll of camera axes, as `axesOf(az, el, roll)` would rebuild them.
Orientation orientationOf(const CameraAxes& a) {
  Orientation o;
  const Vec3& f = a.forward;
  const double horizontal = std::hypot(f.x, f.y);
  o.elevation_deg = std::atan2(f.z, horizontal) * kRadToDeg;
  if (horizontal > 1e-6) {
    o.azimuth_deg = reduceDegrees360(std::atan2(f.x, f.y) * kRadToDeg);
  } else {
    // Straight down the picture's top gives the direction; straight up its bottom does.
    const Vec3 top = f.z < 0.0 ? a.up : a.up * -1.0;
    o.azimuth_deg = reduceDegrees360(std::atan2(top.x, top.y) * kRadToDeg);
  }
  CameraAxes reference;
  if (axesOf(o.azimuth_deg, o.elevation_deg, 0.0, reference)) {
    o.roll_deg = std::atan2(-dot(a.right, reference.up), dot(a.right, reference.right)) * kRadToDeg;
  }
  return o;
}

// Turns the axes by the smallest rotation that brings `forward` onto the unit vector `target`.
void turnOnto(CameraAxes& axes, const Vec3& target) {
  Vec3 axis = cross(axes.forward, target);
  const double s = std::sqrt(dot(axis, axis));
  const double c = dot(axes.forward, target);
  if (s < 1e-12) {
    if (c > 0.0) return;
    axis = axes.up;  // looking the opposite way: half a turn about the picture's vertical
  } else {
    axis = axis * (1.0 / s);
  }
  const double sine = s < 1e-12 ? 0.0 : s;
  const double cosine = s < 1e-12 ? -1.0 : c;
  auto turn = [&](const Vec3& v) {
    return v * cosine + cross(axis, v) * sine + axis * (dot(axis, v) * (1.0 - cosine));
  };
  axes.forward = target;
  axes.right = turn(axes.right);
  axes.up = turn(axes.up);
}

}  // namespace

double reduceDegrees360(double deg) {
  double r = std::fmod(deg, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}

bool isValidPoint(const GeoPoint& p) {
  return std::isfinite(p.lat_deg) && std::isfinite(p.lon_deg) && std::isfinite(p.alt_m) &&
         std::fabs(p.lat_deg) <= 90.0 && std::fabs(p.lon_deg) <= 180.0;
}

bool compute_slant_range_m(const GeoPoint& from, const GeoPoint& to, double& out_m) {
  if (!isValidPoint(from) || !isValidPoint(to)) return false;
  const Vec3 d = toEcef(to) - toEcef(from);
  const double range = std::sqrt(dot(d, d));
  if (!std::isfinite(range)) return false;
  out_m = range;
  return true;
}

bool compute_ground_range_m(const GeoPoint& from, const GeoPoint& to, double& out_m) {
  if (!isValidPoint(from) || !isValidPoint(to)) return false;
  const Vec3 d = localFrame(from.lat_deg, from.lon_deg).toEnu(toEcef(to) - toEcef(from));
  const double range = std::hypot(d.x, d.y);
  if (!std::isfinite(range)) return false;
  out_m = range;
  return true;
}

Orientation line_of_sight_orientation(const Pointing& pointing) {
  return orientationOf(axesOf(pointing));
}

bool intersect_line_of_sight(const GeoPoint& sensor, const Pointing& pointing, double ground_alt_m,
                             GroundHit& out) {
  if (!isValidPoint(sensor) || !std::isfinite(ground_alt_m)) return false;
  Vec3 forward = axesOf(pointing).forward;
  if (!finite(forward) || !normalize(forward)) return false;
  const Vec3 dir = localFrame(sensor.lat_deg, sensor.lon_deg).toEcef(forward);
  return hitSurface(toEcef(sensor), dir, ground_alt_m, out);
}

namespace {

// The corners for a camera turned to `axes` in the local frame of the sensor, aimed at the
// centre when it gives a direction, on the surface at the centre's altitude.
bool cornersFrom(const GeoPoint& sensor, const GeoPoint& center, double hfov_deg, double vfov_deg,
                 CameraAxes axes, FrameCornerResult& result) {
  hfov_deg = std::clamp(hfov_deg, 0.01, 179.0);
  vfov_deg = std::clamp(vfov_deg, 0.01, 179.0);
  // Look at the frame centre when it is far enough from the sensor to give a direction. The
  // camera is turned the shortest way onto it, so the picture keeps its roll even where an
  // azimuth means little (looking nearly straight down).
  const LocalFrame frame = localFrame(sensor.lat_deg, sensor.lon_deg);
  const Vec3 origin = toEcef(sensor);
  Vec3 toCenter = frame.toEnu(toEcef(center) - origin);
  if (std::sqrt(dot(toCenter, toCenter)) >= 1.0 && normalize(toCenter)) turnOnto(axes, toCenter);

  const double tx = std::tan(hfov_deg * 0.5 * kDegToRad);
  const double ty = std::tan(vfov_deg * 0.5 * kDegToRad);
  if (!std::isfinite(tx) || !std::isfinite(ty) || tx <= 0.0 || ty <= 0.0) return false;
  const double signs[4][2] = {{-1.0, 1.0}, {1.0, 1.0}, {1.0, -1.0}, {-1.0, -1.0}};
  for (int i = 0; i < 4; ++i) {
    Vec3 ray = axes.forward + axes.right * (signs[i][0] * tx) + axes.up * (signs[i][1] * ty);
    if (!normalize(ray)) return false;
    GroundHit hit;
    if (!hitSurface(origin, frame.toEcef(ray), center.alt_m, hit)) return false;
    result.corners[static_cast<std::size_t>(i)] = hit.point;
  }
  result.orientation = orientationOf(axes);
  return true;
}

bool usable(const GeoPoint& sensor, const GeoPoint& center, double hfov_deg, double vfov_deg) {
  return isValidPoint(sensor) && isValidPoint(center) && std::isfinite(hfov_deg) &&
         std::isfinite(vfov_deg);
}

}  // namespace

bool estimate_frame_corners_full(const GeoPoint& sensor, const GeoPoint& center, double hfov_deg,
                                 double vfov_deg, const Orientation& orientation,
                                 FrameCornerResult& result) {
  if (!usable(sensor, center, hfov_deg, vfov_deg)) return false;
  double azimuth = orientation.azimuth_deg;
  if (std::isfinite(azimuth)) azimuth = reduceDegrees360(azimuth);
  CameraAxes axes;
  if (!std::isfinite(azimuth) || !std::isfinite(orientation.elevation_deg) ||
      !axesOf(azimuth, orientation.elevation_deg, orientation.roll_deg, axes)) {
    return false;
  }
  return cornersFrom(sensor, center, hfov_deg, vfov_deg, axes, result);
}

bool estimate_frame_corners_full(const GeoPoint& sensor, const GeoPoint& center, double hfov_deg,
                                 double vfov_deg, const Pointing& pointing,
                                 FrameCornerResult& result) {
  if (!usable(sensor, center, hfov_deg, vfov_deg)) return false;
  const CameraAxes axes = axesOf(pointing);
  if (!finite(axes.forward) || !finite(axes.right) || !finite(axes.up)) return false;
  return cornersFrom(sensor, center, hfov_deg, vfov_deg, axes, result);
}

}  // namespace stanag_interface::geometry
