// The services the simulation switches: providers of a simulation mode (the turret link) and
// the real captures that must stop while the simulated cameras run.
#pragma once

#include <string>
#include <vector>

namespace gimbal_simu {

struct SimulationProviderInfo {
  std::vector<std::string> simulation_services;
  std::vector<std::string> capture_services;
};

}  // namespace gimbal_simu
