// Readers of the picture metadata values the plugins act on (gimbal angles, fields of view,
// operator switches). Header-only, part of algomanager::plugin_support; needs the imaging layer.
//
// Metadata comes from other nodes and is read defensively: a value of another kind than the
// reader expects, or a non-finite number, counts as missing, never as zero.
#pragma once

#include <cmath>
#include <string>
#include <variant>

#include "vision/VisionPicture.hpp"

namespace algo_meta {

using Metadata = vision::VisionPicture::BaseMetadata;

// A double stored under `key` that is finite.
inline bool readFiniteDouble(const Metadata& meta, const std::string& key, double& out) {
  const auto it = meta.find(key);
  if (it == meta.end()) return false;
  const double* v = std::get_if<double>(&it->second);
  if (v == nullptr || !std::isfinite(*v)) return false;
  out = *v;
  return true;
}

// An on/off switch: a 32-bit or 64-bit integer or a finite double, on when non-zero.
inline bool readFlag(const Metadata& meta, const std::string& key, bool& out) {
  const auto it = meta.find(key);
  if (it == meta.end()) return false;
  if (const int32_t* i = std::get_if<int32_t>(&it->second)) {
    out = *i != 0;
    return true;
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&it->second)) {
    out = *u != 0;
    return true;
  }
  const double* d = std::get_if<double>(&it->second);
  if (d == nullptr || !std::isfinite(*d)) return false;
  out = *d != 0.0;
  return true;
}

// Into [-180, 180); a non-finite angle is returned unchanged.
inline double normalizeAngle180(double deg) {
  if (!std::isfinite(deg)) return deg;
  double r = std::fmod(deg + 180.0, 360.0);
  if (r < 0.0) r += 360.0;
  return r - 180.0;
}

struct ViewGeometry {
  double panDeg = 0.0;  // normalised into [-180, 180)
  double tiltDeg = 0.0;
  double hfovDeg = 0.0;  // full horizontal field of view of the picture
  double vfovDeg = 0.0;
};

// Pan, tilt and both fields of view, all finite doubles, both fields of view above 1e-6.
// Nothing is written unless all four are usable.
inline bool readViewGeometry(const Metadata& meta, ViewGeometry& out) {
  using Keys = Metadata::Keys;
  ViewGeometry g;
  if (!readFiniteDouble(meta, Keys::kPanDeg, g.panDeg) ||
      !readFiniteDouble(meta, Keys::kTiltDeg, g.tiltDeg) ||
      !readFiniteDouble(meta, Keys::kHfovDeg, g.hfovDeg) ||
      !readFiniteDouble(meta, Keys::kVfovDeg, g.vfovDeg)) {
    return false;
  }
  g.panDeg = normalizeAngle180(g.panDeg);
  if (!(g.hfovDeg > 1e-6) || !(g.vfovDeg > 1e-6)) return false;
  out = g;
  return true;
}

}  // namespace algo_meta
