// Renders the simulator's default world (default_world.hpp) into its two panoramas:
//
//   gimbal_simu_make_world OUTPUT_DIR
//
// writes OUTPUT_DIR/default_world_day.png (colour) and OUTPUT_DIR/default_world_ir.png (grey
// thermal levels, white hot). Each panorama pixel looks from the viewpoint, kEyeHeightM above a
// flat ground, in its direction (pan across the columns, tilt down the rows); rays meet the
// buildings, vehicles and trees, or the ground with its fields, roads and a pond, or the sky.
// Everything comes from integer hashes of positions, so the output is the same on every run
// and with any number of threads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gimbal_simu/default_world.hpp"
#include "gimbal_simu/numeric.hpp"

namespace {

namespace dw = gimbal_simu::default_world;

using gimbal_simu::kPi;
constexpr double kDeg = gimbal_simu::kDegToRad;

struct Vec3 {
  double x = 0, y = 0, z = 0;  // east, north, up
};
Vec3 operator+(Vec3 a, Vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(Vec3 a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
double dot(Vec3 a, Vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 mix(Vec3 a, Vec3 b, double t) {
  return a + (b - a) * t;
}
double mixd(double a, double b, double t) {
  return a + (b - a) * t;
}
double clamp01(double v) {
  return std::min(1.0, std::max(0.0, v));
}
double smooth(double e0, double e1, double x) {
  const double t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0 - 2.0 * t);
}

// The sun stands south-south-east, 40 degrees high.
const Vec3 kSun{std::sin(150 * kDeg) * std::cos(40 * kDeg),
                std::cos(150 * kDeg) * std::cos(40 * kDeg), std::sin(40 * kDeg)};

// --- Deterministic noise ----------------------------------------------------------------------

uint32_t hash2(int32_t x, int32_t y, uint32_t seed) {
  return gimbal_simu::lowbias32(static_cast<uint32_t>(x) * 0x9E3779B1u ^
                                gimbal_simu::lowbias32(static_cast<uint32_t>(y) + seed));
}
double unit(uint32_t h) {
  return h / 4294967295.0;
}

// Value noise in [0, 1] on a lattice of the given cell size (metres).
double valueNoise(double x, double y, double cell, uint32_t seed) {
  const double fx = x / cell, fy = y / cell;
  const double ix = std::floor(fx), iy = std::floor(fy);
  const double tx = fx - ix, ty = fy - iy;
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const auto xi = static_cast<int32_t>(ix), yi = static_cast<int32_t>(iy);
  const double a = unit(hash2(xi, yi, seed)), b = unit(hash2(xi + 1, yi, seed));
  const double c = unit(hash2(xi, yi + 1, seed)), d = unit(hash2(xi + 1, yi + 1, seed));
  return mixd(mixd(a, b, sx), mixd(c, d, sx), sy);
}

// Fractal noise around 0.5 whose octaves finer than the footprint (metres covered by one
// panorama pixel there) fade out, so that far terrain does not alias.
double fbm(double x, double y, double largest, int octaves, double footprint, uint32_t seed) {
  double sum = 0.5, amplitude = 0.5, cell = largest;
  for (int i = 0; i < octaves; ++i) {
    const double keep = smooth(1.0, 3.0, cell / std::max(footprint, 1e-6));
    if (keep <= 0.0) break;
    sum +=
        (valueNoise(x, y, cell, seed + 977u * static_cast<uint32_t>(i)) - 0.5) * amplitude * keep;
    amplitude *= 0.5;
    cell *= 0.5;
  }
  return sum;
}

// --- Materials --------------------------------------------------------------------------------

// Day colour as lit by the sun (RGB 0..1) and infrared level (0..1, white hot) of a surface
// facing the sky; `sun_day` and `sun_ir` scale what direct sun adds on faces turned to it.
struct Material {
  Vec3 day;
  double ir;
  double sun_ir;
};

const Material kWhitePaint{{0.93, 0.93, 0.91}, 0.68, 0.10};
const Material kSilverPaint{{0.74, 0.75, 0.77}, 0.68, 0.10};
const Material kRedPaint{{0.66, 0.10, 0.09}, 0.70, 0.10};
const Material kDarkPaint{{0.16, 0.18, 0.20}, 0.72, 0.14};
const Material kBluePaint{{0.14, 0.24, 0.55}, 0.70, 0.10};
const Material kTractorGreen{{0.20, 0.42, 0.16}, 0.70, 0.10};
const Material kGlass{{0.10, 0.13, 0.17}, 0.42, 0.02};
const Material kWall{{0.62, 0.55, 0.45}, 0.46, 0.10};
const Material kTiles{{0.52, 0.22, 0.15}, 0.56, 0.14};
const Material kMetalRoof{{0.70, 0.72, 0.73}, 0.22, 0.04};  // low emissivity: mirrors the cold sky
const Material kConcrete{{0.55, 0.55, 0.52}, 0.45, 0.08};
const Material kCrown{{0.13, 0.24, 0.09}, 0.24, 0.04};

double segmentDistance(double px, double py, double ax, double ay, double bx, double by);

// --- Objects: convex polyhedra (buildings, vehicle parts) and spheres (tree crowns) -----------

struct Plane {
  Vec3 n;    // outward unit normal
  double d;  // inside: dot(n, p) <= d
};

struct Solid {
  std::vector<Plane> planes;
  Material side;
  Material top;    // faces turned up (roofs, bonnets)
  Material front;  // faces turned along the heading (an engine), when distinct
  bool has_front = false;
  Vec3 heading;
  Vec3 centre;  // bounding sphere
  double radius = 0;
};

struct Sphere {
  Vec3 centre;
  double radius;
  Material material;
};

// A box on the ground: footprint centre, heading (degrees from north), length along the heading,
// width across it, bottom and top heights; `ridge` > top makes a gable roof along the heading.
Solid box(double east, double north, double heading_deg, double length, double width, double bottom,
          double top, double ridge = 0.0) {
  Solid s;
  const double h = heading_deg * kDeg;
  const Vec3 f{std::sin(h), std::cos(h), 0};   // along the heading
  const Vec3 r{std::cos(h), -std::sin(h), 0};  // to its right
  const Vec3 c{east, north, 0};
  s.heading = f;
  s.planes.push_back({f, dot(f, c) + length / 2});
  s.planes.push_back({f * -1.0, -dot(f, c) + length / 2});
  s.planes.push_back({r, dot(r, c) + width / 2});
  s.planes.push_back({r * -1.0, -dot(r, c) + width / 2});
  s.planes.push_back({{0, 0, -1}, -bottom});
  const double roof = std::max(top, ridge);
  if (ridge > top) {
    // Two roof planes through the eaves (top, at +-width/2) and the ridge (centre line).
    const double rise = ridge - top, half = width / 2;
    const double len = std::hypot(rise, half);
    for (double side : {1.0, -1.0}) {
      const Vec3 n = r * (side * rise / len) + Vec3{0, 0, half / len};
      const Vec3 eave = c + r * (side * half) + Vec3{0, 0, top};
      s.planes.push_back({n, dot(n, eave)});
    }
  } else {
    s.planes.push_back({{0, 0, 1}, top});
  }
  s.centre = {east, north, (bottom + roof) / 2};
  s.radius =
      std::sqrt(length * length / 4 + width * width / 4 + (roof - bottom) * (roof - bottom) / 4);
  return s;
}

// Ray against a convex solid: entry distance and the entry face's normal.
bool hitSolid(const Solid& s, Vec3 o, Vec3 v, double& t_hit, Vec3& normal) {
  double t0 = 1e-6, t1 = 1e30;
  Vec3 n0{};
  for (const Plane& p : s.planes) {
    const double num = p.d - dot(p.n, o);
    const double den = dot(p.n, v);
    if (std::fabs(den) < 1e-12) {
      if (num < 0) return false;
      continue;
    }
    const double t = num / den;
    if (den < 0) {
      if (t > t0) {
        t0 = t;
        n0 = p.n;
      }
    } else if (t < t1) {
      t1 = t;
    }
    if (t0 > t1) return false;
  }
  t_hit = t0;
  normal = n0;
  return true;
}

bool hitSphere(const Sphere& s, Vec3 o, Vec3 v, double& t_hit) {
  const Vec3 oc = o - s.centre;
  const double b = dot(oc, v);
  const double c = dot(oc, oc) - s.radius * s.radius;
  const double disc = b * b - c;
  if (disc < 0) return false;
  const double t = -b - std::sqrt(disc);
  if (t <= 1e-6) return false;
  t_hit = t;
  return true;
}

// Objects are numbered solids first, then trees. Rays only test the objects listed for their
// direction (one list per degree of pan) and shadow rays those listed for their ground cell.
struct World {
  std::vector<Solid> solids;
  std::vector<Sphere> trees;
  std::vector<std::vector<int>> by_azimuth;  // 360 lists
  std::vector<double> el_min, el_max;        // radians, seen from the eye
  std::vector<std::vector<int>> shadow_cells;
};

constexpr double kShadowCellM = 10.0;
constexpr int kShadowCells = 100;  // per side, centred on the viewpoint

void addVehicle(World& w, const dw::Landmark& l, const Material& paint, bool cab_forward) {
  // Body, then a cab (or a bonnet) at the front end, whose top and front hold the hot engine.
  const double h = l.heading_deg * kDeg;
  const Vec3 f{std::sin(h), std::cos(h), 0};
  const double front_len = cab_forward ? l.length_m * 0.28 : l.length_m * 0.3;
  const double body_len = l.length_m - front_len;
  const Vec3 body_c = Vec3{l.east_m, l.north_m, 0} + f * (-front_len / 2);
  const Vec3 front_c = Vec3{l.east_m, l.north_m, 0} + f * (body_len / 2);
  const Material engine{paint.day * 0.7, 0.96, 0.04};
  Solid body = box(body_c.x, body_c.y, l.heading_deg, body_len, l.width_m, 0.35, l.height_m);
  body.side = paint;
  body.top = paint;
  w.solids.push_back(body);
  const double front_h = cab_forward ? l.height_m * 0.85 : l.height_m * 0.62;
  Solid front =
      box(front_c.x, front_c.y, l.heading_deg, front_len, l.width_m * 0.96, 0.35, front_h);
  front.side = cab_forward ? kGlass : paint;
  front.top = cab_forward ? paint : Material{paint.day, 0.86, 0.04};
  front.front = engine;
  front.has_front = true;
  w.solids.push_back(front);
}

void indexWorld(World& w) {
  const Vec3 eye{0, 0, dw::kEyeHeightM};
  const size_t count = w.solids.size() + w.trees.size();
  w.by_azimuth.assign(360, {});
  w.el_min.assign(count, 0.0);
  w.el_max.assign(count, 0.0);
  w.shadow_cells.assign(kShadowCells * kShadowCells, {});
  const Vec3 sun_flat = Vec3{kSun.x, kSun.y, 0} * (1.0 / std::hypot(kSun.x, kSun.y));
  const double sun_run = std::hypot(kSun.x, kSun.y) / kSun.z;  // shadow length per metre of height
  for (size_t id = 0; id < count; ++id) {
    const bool solid = id < w.solids.size();
    const Vec3 c = solid ? w.solids[id].centre : w.trees[id - w.solids.size()].centre;
    const double r = (solid ? w.solids[id].radius : w.trees[id - w.solids.size()].radius) + 0.5;
    const Vec3 d = c - eye;
    const double dist = std::sqrt(dot(d, d));
    const double el = std::asin(d.z / dist), az = std::atan2(d.x, d.y);
    const double spread = std::asin(std::min(1.0, r / dist));
    w.el_min[id] = el - spread;
    w.el_max[id] = el + spread;
    const double az_spread =
        std::min(kPi, spread / std::max(std::cos(std::fabs(el) + spread), 0.05));
    const int first = static_cast<int>(std::floor((az - az_spread) / kDeg));
    const int last = static_cast<int>(std::floor((az + az_spread) / kDeg));
    for (int b = first; b <= last; ++b)
      w.by_azimuth[static_cast<size_t>(((b % 360) + 360) % 360)].push_back(static_cast<int>(id));
    // Ground cells its shadow may reach: the footprint swept away from the sun.
    const double reach = (c.z + r) * sun_run;
    for (int cy = 0; cy < kShadowCells; ++cy) {
      for (int cx = 0; cx < kShadowCells; ++cx) {
        const double x = (cx - kShadowCells / 2 + 0.5) * kShadowCellM;
        const double y = (cy - kShadowCells / 2 + 0.5) * kShadowCellM;
        const Vec3 tip = c - sun_flat * reach;
        if (segmentDistance(x, y, c.x, c.y, tip.x, tip.y) <= r + kShadowCellM) {
          w.shadow_cells[static_cast<size_t>(cy * kShadowCells + cx)].push_back(
              static_cast<int>(id));
        }
      }
    }
  }
}

World buildWorld() {
  World w;
  for (const dw::Landmark& l : dw::kLandmarks) {
    const std::string name = l.name;
    if (name == "white_truck")
      addVehicle(w, l, kWhitePaint, true);
    else if (name == "silver_car")
      addVehicle(w, l, kSilverPaint, false);
    else if (name == "red_car")
      addVehicle(w, l, kRedPaint, false);
    else if (name == "dark_van")
      addVehicle(w, l, kDarkPaint, true);
    else if (name == "tractor")
      addVehicle(w, l, kTractorGreen, true);
    else if (name == "blue_car")
      addVehicle(w, l, kBluePaint, false);
    else if (name == "farmhouse") {
      Solid s = box(l.east_m, l.north_m, l.heading_deg, l.length_m, l.width_m, 0, 5.5, l.height_m);
      s.side = kWall;
      s.top = kTiles;
      w.solids.push_back(s);
    } else if (name == "barn" || name == "hangar") {
      Solid s = box(l.east_m, l.north_m, l.heading_deg, l.length_m, l.width_m, 0, l.height_m - 1.5,
                    l.height_m);
      s.side = kConcrete;
      s.top = kMetalRoof;
      w.solids.push_back(s);
    } else if (name == "silo") {
      Solid s = box(l.east_m, l.north_m, l.heading_deg, l.length_m, l.width_m, 0, l.height_m);
      s.side = kConcrete;
      s.top = kConcrete;
      w.solids.push_back(s);
    }
  }
  // A row of trees behind the road, with gaps, and a small wood to the west.
  for (int i = -18; i <= 18; ++i) {
    const uint32_t h = hash2(i, 7, 11u);
    if (h % 5 == 0) continue;
    const double east = i * 17.0 + (unit(h) - 0.5) * 8.0;
    const double r = 3.2 + 1.6 * unit(gimbal_simu::lowbias32(h));
    w.trees.push_back(
        {{east, 164.0 + 3.0 * unit(gimbal_simu::lowbias32(h + 1)), r + 2.5}, r, kCrown});
  }
  for (int i = 0; i < 70; ++i) {
    const uint32_t h = hash2(i, 3, 23u);
    const double a = (-64.0 + 22.0 * unit(h)) * kDeg;
    const double d = 230.0 + 170.0 * unit(gimbal_simu::lowbias32(h));
    const double r = 3.5 + 2.5 * unit(gimbal_simu::lowbias32(h + 5));
    w.trees.push_back({{d * std::sin(a), d * std::cos(a), r + 3.0}, r, kCrown});
  }
  // Trees round the farmhouse.
  for (int i = 0; i < 6; ++i) {
    const uint32_t h = hash2(i, 5, 31u);
    w.trees.push_back({{-148.0 + 9.0 * i, 225.0 + 6.0 * unit(h), 7.0}, 4.5, kCrown});
  }
  for (Solid& s : w.solids) {
    if (!s.has_front) s.front = s.side;
  }
  indexWorld(w);
  return w;
}

// --- Ground -----------------------------------------------------------------------------------

struct Surface {
  Vec3 day;  // lit colour, 0..1
  double ir;
};

// Distance from point p to the segment a-b (metres).
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

Surface fieldSurface(double x, double y, double footprint) {
  // Fields: a grid turned by 12 degrees, each cell a crop of its own.
  const double a = 12 * kDeg;
  const double u = x * std::cos(a) - y * std::sin(a);
  const double v = x * std::sin(a) + y * std::cos(a);
  const double cu = std::floor(u / 95.0), cv = std::floor(v / 140.0);
  const uint32_t h = hash2(static_cast<int32_t>(cu), static_cast<int32_t>(cv), 101u);
  const int kind = static_cast<int>(h % 5);
  // Below the demo detector's brightness threshold everywhere, so that fields are never taken
  // for objects.
  static const Vec3 kDay[5] = {{0.30, 0.42, 0.17},
                               {0.22, 0.34, 0.12},
                               {0.47, 0.41, 0.21},
                               {0.40, 0.30, 0.20},
                               {0.38, 0.40, 0.22}};
  static const double kIr[5] = {0.37, 0.34, 0.43, 0.49, 0.41};
  Vec3 day = kDay[kind] * (0.9 + 0.2 * unit(gimbal_simu::lowbias32(h)));
  double ir = kIr[kind] + 0.04 * (unit(gimbal_simu::lowbias32(h + 3)) - 0.5);
  const double mottling = fbm(x, y, 24.0, 7, footprint, 7u + kind) - 0.5;
  day = day * (1.0 + 0.35 * mottling);
  ir += 0.08 * mottling;
  if (kind == 1 || kind == 2 || kind == 3) {
    // Rows or furrows along the field, which fade out where a pixel covers several.
    const double period = kind == 3 ? 1.6 : 0.9;
    const double keep = 1.0 - smooth(0.3 * period, 0.9 * period, footprint);
    const double stripe = 0.5 + 0.5 * std::sin(2 * kPi * u / period);
    day = day * (1.0 + keep * 0.12 * (stripe - 0.5));
    ir += keep * 0.03 * (stripe - 0.5);
  }
  // Field edges: a strip of rough grass.
  const double edge = std::min({std::fabs(u - cu * 95.0), std::fabs(u - (cu + 1) * 95.0),
                                std::fabs(v - cv * 140.0), std::fabs(v - (cv + 1) * 140.0)});
  const double grass = 1.0 - smooth(1.2, 1.2 + std::max(footprint, 0.3), edge);
  day = mix(day, Vec3{0.20, 0.30, 0.12}, grass * 0.8);
  ir = mixd(ir, 0.33, grass * 0.8);
  return {day, ir};
}

Surface groundSurface(double x, double y, double footprint) {
  Surface s = fieldSurface(x, y, footprint);
  const double soft = std::max(footprint, 0.15);
  // The pond.
  const double pond = std::hypot((x + 50.0) / 26.0, (y - 55.0) / 16.0);
  if (pond < 1.0 + soft / 16.0) {
    const double water = 1.0 - smooth(1.0 - soft / 16.0, 1.0 + soft / 16.0, pond);
    const double ripple = fbm(x, y, 6.0, 4, footprint, 55u) - 0.5;
    s.day = mix(s.day, Vec3{0.10, 0.17, 0.19} * (1.0 + 0.3 * ripple), water);
    s.ir = mixd(s.ir, 0.20 + 0.02 * ripple, water);
  }
  // Dirt tracks: from the farmyard to the road, and from the farmhouse.
  const double to_track = std::min(segmentDistance(x, y, -95.0, 115.0, -70.0, 146.0),
                                   segmentDistance(x, y, -120.0, 199.0, -120.0, 154.0));
  if (to_track < 1.6 + soft) {
    const double track = 1.0 - smooth(1.6, 1.6 + soft, to_track);
    const double grit = fbm(x, y, 3.0, 4, footprint, 61u) - 0.5;
    s.day = mix(s.day, Vec3{0.50, 0.42, 0.30} * (1.0 + 0.4 * grit), track);
    s.ir = mixd(s.ir, 0.47 + 0.05 * grit, track);
  }
  // The farmyard in front of the barn and the silo.
  if (std::fabs(x - 120.0) < 24.0 + soft && std::fabs(y - 205.0) < 20.0 + soft) {
    const double yard = (1.0 - smooth(24.0, 24.0 + soft, std::fabs(x - 120.0))) *
                        (1.0 - smooth(20.0, 20.0 + soft, std::fabs(y - 205.0)));
    s.day = mix(s.day, Vec3{0.46, 0.45, 0.42}, yard);
    s.ir = mixd(s.ir, 0.50, yard);
  }
  // Roads: the east-west road at 150 m north, and the road south from it at 70 m east.
  const double along_ew = 1.0 - smooth(4.0, 4.0 + soft, std::fabs(y - 150.0));
  const double along_ns = (y < 154.0) ? 1.0 - smooth(3.5, 3.5 + soft, std::fabs(x - 70.0)) : 0.0;
  const double road = std::max(along_ew, along_ns);
  if (road > 0.0) {
    const double grain = fbm(x, y, 2.0, 3, footprint, 71u) - 0.5;
    Vec3 asphalt = Vec3{0.25, 0.25, 0.26} * (1.0 + 0.25 * grain);
    double ir = 0.53 + 0.03 * grain;
    // Dashed centre line (3 m dashes, 6 m gaps) and edge lines, faded with distance.
    const double keep = 1.0 - smooth(0.15, 0.6, footprint);
    double paint = 0.0;
    if (along_ew > 0.5) {
      const bool dash = std::fmod(std::fabs(x) + 1000.0, 9.0) < 3.0;
      if (dash && std::fabs(y - 150.0) < 0.08 + footprint * 0.5) paint = 1.0;
      if (std::fabs(std::fabs(y - 150.0) - 3.6) < 0.1 + footprint * 0.5) paint = 1.0;
    } else if (along_ns > 0.5) {
      const bool dash = std::fmod(std::fabs(y) + 1000.0, 9.0) < 3.0;
      if (dash && std::fabs(x - 70.0) < 0.08 + footprint * 0.5) paint = 1.0;
    }
    asphalt = mix(asphalt, Vec3{0.80, 0.80, 0.76}, paint * keep);
    ir = mixd(ir, 0.50, paint * keep);
    s.day = mix(s.day, asphalt, road);
    s.ir = mixd(s.ir, ir, road);
  }
  return s;
}

// --- Tracing ----------------------------------------------------------------------------------

const Vec3 kHazeDay{0.44, 0.52, 0.61};
const Vec3 kZenithDay{0.22, 0.38, 0.66};
constexpr double kHazeIr = 0.32;

// Whether anything stands between a point and the sun.
bool inShadow(const World& w, Vec3 p) {
  const int cx = static_cast<int>(std::floor(p.x / kShadowCellM)) + kShadowCells / 2;
  const int cy = static_cast<int>(std::floor(p.y / kShadowCellM)) + kShadowCells / 2;
  if (cx < 0 || cy < 0 || cx >= kShadowCells || cy >= kShadowCells) return false;
  for (const int id : w.shadow_cells[static_cast<size_t>(cy * kShadowCells + cx)]) {
    double t;
    Vec3 n;
    if (static_cast<size_t>(id) < w.solids.size()) {
      if (hitSolid(w.solids[static_cast<size_t>(id)], p, kSun, t, n)) return true;
    } else if (hitSphere(w.trees[static_cast<size_t>(id) - w.solids.size()], p, kSun, t)) {
      return true;
    }
  }
  return false;
}

Surface shade(const Material& m, Vec3 n, bool lit) {
  const double sun = lit ? std::max(0.0, dot(n, kSun)) : 0.0;
  return {m.day * (0.52 + 0.62 * sun), m.ir + m.sun_ir * sun};
}

Surface sky(Vec3 v) {
  const double el = std::asin(std::clamp(v.z, -1.0, 1.0));
  const double az = std::atan2(v.x, v.y);
  // Distant hills on the horizon, hazy.
  const double hill =
      (0.35 + 1.3 * valueNoise(az * 40.0, 0.0, 1.0, 301u) * valueNoise(az * 9.0, 3.0, 1.0, 307u)) *
      kDeg;
  if (el < hill) {
    return {mix(Vec3{0.30, 0.36, 0.30}, kHazeDay, 0.7), kHazeIr + 0.05};
  }
  const double up = std::pow(clamp01(std::sin(el)), 0.45);
  Vec3 day = mix(kHazeDay, kZenithDay, up);
  // Faint high cloud.
  const double cloud = smooth(0.55, 0.8, fbm(az * 300.0, el * 300.0, 60.0, 4, 1.0, 401u));
  day = mix(day, Vec3{0.50, 0.54, 0.60}, 0.5 * cloud * up);
  const double ir = mixd(kHazeIr, 0.07, up) + 0.05 * cloud;
  return {day, ir};
}

Surface trace(const World& w, Vec3 v, double pixel_rad) {
  const Vec3 eye{0, 0, dw::kEyeHeightM};
  double best = 1e30;
  Surface hit{};
  bool found = false;
  const double el = std::asin(std::clamp(v.z, -1.0, 1.0));
  const double az = std::atan2(v.x, v.y);
  const int bin = (static_cast<int>(std::floor(az / kDeg)) % 360 + 360) % 360;
  for (const int id : w.by_azimuth[static_cast<size_t>(bin)]) {
    if (el < w.el_min[static_cast<size_t>(id)] || el > w.el_max[static_cast<size_t>(id)]) continue;
    double t;
    if (static_cast<size_t>(id) < w.solids.size()) {
      const Solid& s = w.solids[static_cast<size_t>(id)];
      Vec3 n;
      if (!hitSolid(s, eye, v, t, n) || t >= best) continue;
      best = t;
      found = true;
      const Vec3 p = eye + v * t;
      const bool lit = dot(n, kSun) > 0 && !inShadow(w, p + n * 0.01);
      const Material* m = &s.side;
      if (n.z > 0.3)
        m = &s.top;
      else if (dot(n, s.heading) > 0.9)
        m = &s.front;
      hit = shade(*m, n, lit);
    } else {
      const Sphere& s = w.trees[static_cast<size_t>(id) - w.solids.size()];
      if (!hitSphere(s, eye, v, t) || t >= best) continue;
      best = t;
      found = true;
      const Vec3 p = eye + v * t;
      const Vec3 n = (p - s.centre) * (1.0 / s.radius);
      const double leaf = 0.5 * (valueNoise(p.x + 0.6 * p.z, p.y - 0.8 * p.z, 0.7, 501u) +
                                 valueNoise(p.x - 0.9 * p.z, p.z + 0.4 * p.y, 0.5, 503u));
      Surface c = shade(s.material, n, dot(n, kSun) > 0);
      c.day = c.day * (0.75 + 0.5 * leaf);
      c.ir += 0.04 * (leaf - 0.5);
      hit = c;
    }
  }
  if (!found && v.z < -1e-6) {
    const double t = dw::kEyeHeightM / -v.z;
    const Vec3 p = eye + v * t;
    // One pixel's footprint on the ground, along its longer side.
    const double footprint = t * pixel_rad / std::max(-v.z, 0.02);
    Surface g = groundSurface(p.x, p.y, footprint);
    const bool lit = footprint > 8.0 || !inShadow(w, p);
    const double light = lit ? 1.0 : 0.58;
    g.day = g.day * light;
    g.ir = lit ? g.ir : g.ir - 0.07;
    hit = g;
    best = t;
    found = true;
  }
  if (!found) return sky(v);
  const double haze_day = 1.0 - std::exp(-best / 2600.0);
  const double haze_ir = 1.0 - std::exp(-best / 4200.0);
  return {mix(hit.day, kHazeDay, haze_day), mixd(hit.ir, kHazeIr + 0.05, haze_ir)};
}

bool mayHitObject(const World& w, double az, double el, double pixel_rad) {
  const int bin = (static_cast<int>(std::floor(az / kDeg)) % 360 + 360) % 360;
  for (const int id : w.by_azimuth[static_cast<size_t>(bin)]) {
    if (el + pixel_rad >= w.el_min[static_cast<size_t>(id)] &&
        el - pixel_rad <= w.el_max[static_cast<size_t>(id)]) {
      return true;
    }
  }
  return false;
}

// Both panoramas at the day size, in one pass: pan across the columns (0 at the middle), tilt
// down the rows (0 at the middle), the same angle per pixel both ways; 2 x 2 samples per pixel.
void renderPanoramas(const World& w, cv::Mat& day, cv::Mat& infrared) {
  const int width = dw::kDayWidth, height = dw::kDayHeight;
  day.create(height, width, CV_8UC3);
  infrared.create(height, width, CV_8UC1);
  const double pixel_rad = 2 * kPi / width;
  const auto byte = [](double x) { return static_cast<uint8_t>(std::lround(255.0 * clamp01(x))); };
  const auto rows = [&](int begin, int end) {
    for (int row = begin; row < end; ++row) {
      for (int col = 0; col < width; ++col) {
        // Textures are filtered by their footprint already: only pixels where an object may
        // stand take 2 x 2 samples, for clean outlines.
        const double az_c = ((col + 0.5) / width - 0.5) * 2 * kPi;
        const double el_c = (0.5 - (row + 0.5) / height) * kPi;
        const int samples = mayHitObject(w, az_c, el_c, pixel_rad) ? 2 : 1;
        Vec3 colour{};
        double ir = 0;
        for (int sy = 0; sy < samples; ++sy) {
          for (int sx = 0; sx < samples; ++sx) {
            const double az = ((col + (sx + 0.5) / samples) / width - 0.5) * 2 * kPi;
            const double el = (0.5 - (row + (sy + 0.5) / samples) / height) * kPi;
            const Vec3 v{std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el)};
            const Surface s = trace(w, v, pixel_rad);
            colour = colour + s.day;
            ir += s.ir;
          }
        }
        colour = colour * (1.0 / (samples * samples));
        ir /= samples * samples;
        day.at<cv::Vec3b>(row, col) = cv::Vec3b(byte(colour.z), byte(colour.y), byte(colour.x));
        infrared.at<uint8_t>(row, col) = byte(ir);
      }
    }
  };
  // Rows interleaved over the threads: the sky rows cost far less than the ground rows.
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      for (int row = static_cast<int>(i); row < height; row += static_cast<int>(threads))
        rows(row, row + 1);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  // An option is never taken for the folder to write into (it would be made).
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
               ? 0
               : 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const World world = buildWorld();
  const std::vector<int> png{cv::IMWRITE_PNG_COMPRESSION, 2};
  const auto write = [&](const char* name, const cv::Mat& image) {
    // Written beside the target and renamed, so that a simulator never reads half a file.
    const std::filesystem::path target = dir / name;
    const std::filesystem::path temporary = dir / (std::string(name) + ".tmp.png");
    if (!cv::imwrite(temporary.string(), image, png)) {
      std::fprintf(stderr, "cannot write %s\n", temporary.c_str());
      return false;
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
      std::fprintf(stderr, "cannot rename %s: %s\n", temporary.c_str(), ec.message().c_str());
      return false;
    }
    return true;
  };
  cv::Mat day, infrared, infrared_small;
  renderPanoramas(world, day, infrared);
  cv::resize(infrared, infrared_small, cv::Size(dw::kInfraredWidth, dw::kInfraredHeight), 0, 0,
             cv::INTER_AREA);
  if (!write(dw::kDayFile, day)) return 1;
  if (!write(dw::kInfraredFile, infrared_small)) return 1;
  return 0;
}
