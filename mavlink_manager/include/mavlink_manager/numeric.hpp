// The one way a number from the link becomes an integer or a wrapped angle. Every float that a
// peer controls goes through these: a plain cast of NaN, an infinity or an out-of-range value is
// undefined behaviour, and a subtract-360 loop never ends for 1e30.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace mavlink_manager {

// Truncates toward zero; values beyond the type saturate, NaN gives `nanValue`.
template <typename Int>
Int saturatingCast(double value, Int nanValue = 0) {
  static_assert(std::is_integral_v<Int>, "integer target");
  if (std::isnan(value)) {
    return nanValue;
  }
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  // Both bounds are powers of two (or zero) once rounded to double, so the comparisons are exact.
  if (value <= static_cast<double>(lo)) {
    return lo;
  }
  if (value >= static_cast<double>(hi)) {
    return hi;
  }
  return static_cast<Int>(value);
}

// Rounds to the nearest integer, halves away from zero, then saturates like saturatingCast.
template <typename Int>
Int saturatingRound(double value, Int nanValue = 0) {
  return saturatingCast<Int>(std::round(value), nanValue);
}

// Rounds half away from zero; empty when the value is not finite or the result lies outside
// [lo, hi] (callers substitute their own "unknown" value).
template <typename Int>
bool roundedInRange(double value, Int& out) {
  if (!std::isfinite(value)) {
    return false;
  }
  const double r = std::round(value);
  if (r < static_cast<double>(std::numeric_limits<Int>::min()) ||
      r > static_cast<double>(std::numeric_limits<Int>::max())) {
    return false;
  }
  // The upper bound of 64-bit types rounds up to 2^63 / 2^64 as a double: refuse it exactly.
  if (r >= std::ldexp(1.0, std::numeric_limits<Int>::digits)) {
    return false;
  }
  out = static_cast<Int>(r);
  return true;
}

// Wraps degrees into [-180, 180] as repeated +-360 steps would, without looping: values already
// inside stay, values above 180 land in (-180, 180], values below -180 in [-180, 180).
// Non-finite values come back unchanged.
inline double wrapDegrees180(double deg) {
  if (!std::isfinite(deg) || (deg >= -180.0 && deg <= 180.0)) {
    return deg;
  }
  double r = std::remainder(deg, 360.0);
  if (deg > 0 && r == -180.0) {
    r = 180.0;
  } else if (deg < 0 && r == 180.0) {
    r = -180.0;
  }
  return r;
}

}  // namespace mavlink_manager
