/*
 * Raises the rates to at least 1 Hz and keeps the internal rate no lower than the physics rate:
 * 200 and 100 become 200 and 200.
 */
#include "gimbal_simu/simulation_parameters.hpp"

#include <algorithm>

namespace gimbal_simu {

void clamp_simulation_rates(SimulationConfig& config) {
  config.physics_rate_hz = std::max(config.physics_rate_hz, 1);
  config.internal_rate_hz = std::max(config.internal_rate_hz, config.physics_rate_hz);
  if (config.sensor_rate_hz <= 0) config.sensor_rate_hz = 1;
}

}  // namespace gimbal_simu
