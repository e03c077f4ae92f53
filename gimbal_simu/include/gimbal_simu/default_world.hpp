// The simulator's default world: flat farmland seen from a mast or a low drone, with a road,
// buildings, vehicles and trees that stand still. The build renders it into two equirectangular
// panoramas (day colour and infrared), which the deployed cameras show through the simulated
// line of sight. Where each landmark lies, in world angles from the viewpoint, is listed here so
// that tests and operators can point the gimbal at it.
#pragma once

#include <array>
#include <cmath>

namespace gimbal_simu {
namespace default_world {

// Height of the viewpoint above the flat ground, metres.
constexpr double kEyeHeightM = 40.0;

// The panoramas span 360 degrees of pan and 180 degrees of tilt (the renderer's equirectangular
// convention: pan 0 at the middle column, tilt 0 at the middle row).
constexpr int kDayWidth = 5120;
constexpr int kDayHeight = 2560;
constexpr int kInfraredWidth = 4096;
constexpr int kInfraredHeight = 2048;
constexpr const char* kDayFile = "default_world_day.png";
constexpr const char* kInfraredFile = "default_world_ir.png";

enum class LandmarkKind { kVehicle, kBuilding };

// A landmark on the ground: centre of its footprint (metres east and north of the viewpoint),
// heading of its long side (degrees clockwise from north), size in metres.
struct Landmark {
  const char* name;
  LandmarkKind kind;
  double east_m;
  double north_m;
  double heading_deg;
  double length_m;
  double width_m;
  double height_m;
};

// Vehicles are bright in the day camera (except the red and dark ones) and hot in the infrared
// camera (engine end hottest); the light metal barn roof is bright by day and cold in infrared.
constexpr std::array<Landmark, 10> kLandmarks{{
    {"white_truck", LandmarkKind::kVehicle, 30.0, 148.0, 90.0, 8.0, 2.5, 3.2},
    {"silver_car", LandmarkKind::kVehicle, -45.0, 152.0, 270.0, 4.6, 1.9, 1.5},
    {"red_car", LandmarkKind::kVehicle, 72.0, 90.0, 0.0, 4.4, 1.8, 1.5},
    {"dark_van", LandmarkKind::kVehicle, -95.0, 115.0, 35.0, 5.2, 2.1, 2.2},
    {"tractor", LandmarkKind::kVehicle, 55.0, 95.3, 120.0, 4.6, 2.4, 2.8},
    {"blue_car", LandmarkKind::kVehicle, 72.0, -120.0, 180.0, 4.4, 1.8, 1.5},
    {"farmhouse", LandmarkKind::kBuilding, -120.0, 205.0, 90.0, 16.0, 10.0, 9.0},
    {"barn", LandmarkKind::kBuilding, 110.0, 228.0, 90.0, 30.0, 14.0, 7.5},
    {"silo", LandmarkKind::kBuilding, 136.0, 206.0, 0.0, 5.0, 5.0, 14.0},
    {"hangar", LandmarkKind::kBuilding, -230.0, -140.0, 30.0, 24.0, 18.0, 8.0},
}};

// Pan angle (degrees, east of north) at which the viewpoint sees the landmark's centre.
inline double azimuthDeg(const Landmark& l) {
  return std::atan2(l.east_m, l.north_m) * 180.0 / M_PI;
}

// Tilt angle (degrees, negative below the horizon) of the middle of the landmark's height.
inline double elevationDeg(const Landmark& l) {
  return std::atan2(l.height_m / 2.0 - kEyeHeightM, std::hypot(l.east_m, l.north_m)) * 180.0 / M_PI;
}

}  // namespace default_world
}  // namespace gimbal_simu
