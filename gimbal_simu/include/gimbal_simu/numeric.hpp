// Small numeric guards shared by the models: every configured value is tested for finiteness
// where it is used, so a bad setting never turns into a NaN in the state.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace gimbal_simu {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kHalfPi = 0.5 * kPi;
inline constexpr double kDegToRad = kPi / 180.0;

inline double finite_or(double value, double fallback) {
  return std::isfinite(value) ? value : fallback;
}

// Clamp that never asserts: lo must not exceed hi, a NaN value passes through unchanged.
inline double clamp_value(double value, double lo, double hi) {
  return value < lo ? lo : (value > hi ? hi : value);
}

inline double sign_of(double value) {
  return value > 0.0 ? 1.0 : (value < 0.0 ? -1.0 : 0.0);
}

// 1 − exp(−2π·f·dt) clamped to [0, 1]; 1 (no smoothing) for a cut-off that is not a finite
// positive number or a step that is not positive.
inline double low_pass_alpha(double cutoff_hz, double dt) {
  if (!std::isfinite(cutoff_hz) || cutoff_hz <= 0.0 || !(dt > 0.0)) return 1.0;
  return clamp_value(1.0 - std::exp(-kTwoPi * cutoff_hz * dt), 0.0, 1.0);
}

// Whole milliseconds left until a deadline, rounded up; 0 when it has passed.
inline uint32_t milliseconds_left(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms > 0.0)) return 0;
  return ms >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(ms);
}

// The published lowbias32 integer hash: the simulator's deterministic draws (synthetic frames,
// the default world) come from it.
inline constexpr uint32_t lowbias32(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return v;
}

// Rounded to nearest (halves away from zero) and saturated to the integer type; NaN gives 0.
template <typename Int>
Int round_saturate(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min()))
    return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max()))
    return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

}  // namespace gimbal_simu
