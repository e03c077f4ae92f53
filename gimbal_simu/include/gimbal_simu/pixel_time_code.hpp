// A time written into a picture's pixels, to be read back after the picture was encoded, sent
// and decoded: the latency of the pixels themselves, whatever the streams' time stamps say.
// 32 bits (a UTC time in microseconds, modulo 2^32: 71 minutes) as a row of square blocks along
// the top of the luma plane, mid-grey for a one, black for a zero, the lowest bit at the left.
// A one stays below the brightness the demo detector takes for an object (0.55 of full scale):
// the code must not become the payload's work, nor carry its boxes and labels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace gimbal_simu {

constexpr int kTimeCodeBits = 32;
constexpr uint8_t kTimeCodeOne = 120;
constexpr uint8_t kTimeCodeZero = 16;

// The blocks' side: 32 pixels on a picture 1024 pixels wide or wider, smaller on a narrower one
// (even, at least 8); 0 when the picture is too small to carry a code.
inline int timeCodeBlock(int width, int height) {
  const int side = std::min(32, (width / kTimeCodeBits) & ~1);
  return side >= 8 && height >= side ? side : 0;
}

// False when the picture is too small for the code.
inline bool writeTimeCode(uint8_t* luma, int stride, int width, int height, uint32_t value) {
  const int side = timeCodeBlock(width, height);
  if (side == 0 || luma == nullptr) return false;
  for (int bit = 0; bit < kTimeCodeBits; ++bit) {
    const uint8_t level = (value >> bit) & 1u ? kTimeCodeOne : kTimeCodeZero;
    for (int y = 0; y < side; ++y) {
      std::memset(luma + static_cast<size_t>(y) * stride + static_cast<size_t>(bit) * side, level,
                  side);
    }
  }
  return true;
}

// The code read from each block's middle half, clear of the encoder's smearing at its edges;
// nothing when a block is near neither level (no code, or a damaged one).
inline std::optional<uint32_t> readTimeCode(const uint8_t* luma, int stride, int width,
                                            int height) {
  const int side = timeCodeBlock(width, height);
  if (side == 0 || luma == nullptr) return std::nullopt;
  uint32_t value = 0;
  for (int bit = 0; bit < kTimeCodeBits; ++bit) {
    int sum = 0;
    for (int y = side / 4; y < side * 3 / 4; ++y) {
      const uint8_t* row = luma + static_cast<size_t>(y) * stride + static_cast<size_t>(bit) * side;
      for (int x = side / 4; x < side * 3 / 4; ++x) sum += row[x];
    }
    const int mean = sum / ((side / 2) * (side / 2));
    if (mean > 88 && mean < 152) {
      value |= 1u << bit;
    } else if (mean >= 48) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace gimbal_simu
