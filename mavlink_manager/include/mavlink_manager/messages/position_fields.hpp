// Positions in degrees x 10^7, as the dialect's position messages carry them.
#pragma once

#include <cstdint>

namespace mavlink_manager::detail {

inline bool validLatLonE7(int32_t lat, int32_t lon) {
  return lat >= -900000000 && lat <= 900000000 && lon >= -1800000000 && lon <= 1800000000;
}

}  // namespace mavlink_manager::detail
