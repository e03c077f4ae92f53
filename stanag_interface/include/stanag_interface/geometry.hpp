// Frame geometry on the WGS 84 ellipsoid: where the line of sight and the picture's corners meet
// the ground, and distances between points. Heights are taken against one reference surface for
// sensor and ground alike (MSL in the packet; the geoid's offset from the ellipsoid cancels over
// the ranges a payload sees). The functions report failure instead of producing invalid numbers.
#pragma once

#include <array>

namespace stanag_interface::geometry {

struct GeoPoint {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  double alt_m = 0.0;
};

// Line of sight: azimuth clockwise from north, elevation negative below the horizon, roll about
// the line of sight (clockwise seen from behind the camera, 0 with the picture's top up).
struct Orientation {
  double azimuth_deg = 0.0;
  double elevation_deg = 0.0;
  double roll_deg = 0.0;
};

// How the camera is turned: the platform's attitude, then the gimbal on it, then the picture
// about the line of sight. Rotation order (docs/klv.md): heading about the local down axis,
// pitch about the platform's right axis, roll about its nose; then pan about the platform's down
// axis, tilt about the panned right axis, image roll about the line of sight.
struct Pointing {
  double heading_deg = 0.0;     // platform yaw, clockwise from true north
  double pitch_deg = 0.0;       // platform nose up positive
  double roll_deg = 0.0;        // platform right side down positive
  double pan_deg = 0.0;         // gimbal azimuth from the nose, clockwise seen from above
  double tilt_deg = 0.0;        // gimbal elevation from the platform's plane, up positive
  double image_roll_deg = 0.0;  // picture about the line of sight, clockwise seen from behind
};

struct FrameCornerResult {
  // Top-left, top-right, bottom-right, bottom-left of the image.
  std::array<GeoPoint, 4> corners{};
  Orientation orientation;  // the orientation actually used
};

// Where a ray met the ground.
struct GroundHit {
  GeoPoint point;              // on the ground surface (alt_m = the ground height)
  double slant_range_m = 0.0;  // from the sensor along the ray
};

// WGS 84.
inline constexpr double kWgs84SemiMajorM = 6378137.0;
inline constexpr double kWgs84Flattening = 1.0 / 298.257223563;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// An angle reduced into [0, 360); NaN and infinities give NaN.
double reduceDegrees360(double deg);

// A point usable by the functions below: finite, |lat| <= 90, |lon| <= 180.
bool isValidPoint(const GeoPoint& p);

// Straight-line distance from `from` to `to`, and its horizontal part in the local east-north
// plane at `from`. False (output untouched) when a point is invalid or the result not finite.
bool compute_slant_range_m(const GeoPoint& from, const GeoPoint& to, double& out_m);
bool compute_ground_range_m(const GeoPoint& from, const GeoPoint& to, double& out_m);

// The line of sight's direction in the world (azimuth, elevation, roll about it) for a pointing.
Orientation line_of_sight_orientation(const Pointing& pointing);

// Where the line of sight of `pointing` from `sensor` first meets the surface at `ground_alt_m`.
// False when it does not: it passes above the horizon, or the sensor is not above that surface.
bool intersect_line_of_sight(const GeoPoint& sensor, const Pointing& pointing, double ground_alt_m,
                             GroundHit& out);

// The four image corners on the surface at the centre's altitude, for a camera turned by
// `orientation`; when the centre lies at least 1 m from the sensor the line of sight is aimed at
// it instead (keeping the picture's roll). True when all four corners meet the ground; corners
// written before a failure stay in `result`.
bool estimate_frame_corners_full(const GeoPoint& sensor, const GeoPoint& center, double hfov_deg,
                                 double vfov_deg, const Orientation& orientation,
                                 FrameCornerResult& result);
// The same for a camera turned by `pointing`.
bool estimate_frame_corners_full(const GeoPoint& sensor, const GeoPoint& center, double hfov_deg,
                                 double vfov_deg, const Pointing& pointing,
                                 FrameCornerResult& result);

}  // namespace stanag_interface::geometry
