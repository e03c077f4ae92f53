#pragma once
// The usual capture rates, as measured from picture intervals: a measured rate near one of them
// (jitter of a few frames a second) is taken for it.

#include <cstdint>

namespace media_backend {

// 25, 30, 50 or 60 for a rate near it (23..26, 27..33, 47..53, 57..63); 0 for any other.
inline int standardFrameRate(int64_t fps) {
  if (fps >= 27 && fps <= 33) return 30;
  if (fps >= 47 && fps <= 53) return 50;
  if (fps >= 57 && fps <= 63) return 60;
  if (fps >= 23 && fps <= 26) return 25;
  return 0;
}

// The standard rate near `fps`, or `fps` itself.
inline int32_t snapFrameRate(int64_t fps) {
  const int standard = standardFrameRate(fps);
  return standard != 0 ? standard : static_cast<int32_t>(fps);
}

}  // namespace media_backend
