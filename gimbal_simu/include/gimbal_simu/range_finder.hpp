// The laser equipment: range finder (Alder or Birch models) with measurements and injected
// ranges, the infrared laser pointer, and the laser designation module.
#pragma once

#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu {

bool lrf_model_present(LrfModel model);
bool lrf_model_is_alder(LrfModel model);
bool lrf_model_is_birch(LrfModel model);
double lrf_model_max_range_m(LrfModel model);
// The fitted range finder's own verdict on its last measurement: a target within its gates and
// its range (what the video's laser flag shows). False without a range finder.
bool lrf_reports_target(const SimulationState& state, LrfModel model);

// Measurement sources written to lrf_source.
enum LrfSource : uint8_t {
  kLrfSourceFixedDistance = 0,
  kLrfSourceLineOfSight = 1,
  kLrfSourceGeotracking = 2,
  kLrfSourceNone = 3,
  kLrfSourceInjected = 4,
};

inline constexpr double kLrfInjectionHoldS = 2.0;

class LrfSensor {
 public:
  explicit LrfSensor(const LrfConfig& config) : config_(config) {}

  // Expires injections and applies the configured gates to records the protocol left alone.
  void sample(SimulationState& state) const;
  void trigger_alder(SimulationState& state) const;
  void trigger_birch(SimulationState& state) const;
  // False when no range finder is fitted, or the range is not finite or beyond the model's
  // maximum range.
  bool inject_measurement(SimulationState& state, double range_m) const;
  void update_measurement(SimulationState& state, LrfRuntimeState& lrf) const;
  void update_lrf_target(SimulationState& state, const LrfRuntimeState& lrf) const;
  static void apply_configured_range_if_needed(LrfRuntimeState& lrf, const LrfConfig& config);

  const LrfConfig& config() const { return config_; }

 private:
  LrfConfig config_;
};

class PointerStub {
 public:
  explicit PointerStub(const PointerConfig& config) : config_(config) {}

  void initialize(SimulationState& state) const;
  void step(SimulationState& state, double dt) const;
  void sample(SimulationState& state) const;

 private:
  void refresh(SimulationState& state) const;

  PointerConfig config_;
};

inline constexpr uint32_t kStrikerMinCode = 900000;
inline constexpr uint32_t kStrikerMaxCode = 2250000;

class StrikerStub {
 public:
  static void step(SimulationState& state);
  static void sample(SimulationState& state) { step(state); }
};

}  // namespace gimbal_simu
