// Zoom and focus of the day and infrared cameras: field of view under speed or target
// commands (optionally one camera slaved to the other), the zoom figures the turret reports,
// focus with autofocus latency, hunting and occasional failure, and the resulting blur.
#pragma once

#include <cstdint>

#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu {

// Deterministic 32-bit integer hash mapped to [0, 1]; the autofocus draws use it.
double focus_hash_uniform(uint32_t x);

class ZoomLensModel {
 public:
  // Zoom records that are not finite take the camera's defaults.
  explicit ZoomLensModel(const SimulationConfig& config);

  void initialize(SimulationState& state) const;
  void initialize_camera(CameraStubState& camera, const CameraZoomConfig& zoom) const;
  // Takes new zoom records and brings both cameras into their new ranges.
  void configure(const SimulationConfig& config, SimulationState& state);
  void step(SimulationState& state, double dt) const;
  void step_camera(CameraStubState& camera, const CameraZoomConfig& zoom, double now,
                   double dt) const;
  bool is_zoom_moving(const CameraStubState& camera, const CameraZoomConfig& zoom) const;
  static void hold_zoom(CameraStubState& camera, double now);
  static void follow_fov(CameraStubState& camera, double hfov_rad, double now);
  // Camera index 1 is the infrared camera, any other the day camera.
  void force_hfov(SimulationState& state, int camera_index, double hfov_rad) const;
  static void sync_outputs(CameraStubState& camera, const CameraZoomConfig& zoom);

 private:
  SimulationConfig config_;
};

class CameraFocusModel {
 public:
  explicit CameraFocusModel(const SimulationConfig& config);

  void initialize(SimulationState& state);
  void initialize_camera(CameraStubState& camera, const CameraZoomConfig& zoom, uint8_t mode) const;
  void step(SimulationState& state, double dt);
  // The day camera is autofocus capable, the infrared camera is not.
  void step_camera(CameraStubState& camera, const CameraZoomConfig& zoom,
                   const CameraFocusConfig& focus, double now, double dt, bool autofocus_capable,
                   uint32_t& last_request_count) const;
  static void request_autofocus(CameraStubState& camera, const CameraFocusConfig& focus,
                                double hfov_rate, bool forced);

 private:
  SimulationConfig config_;
  uint32_t last_day_request_count_ = 0;
  uint32_t last_ir_request_count_ = 0;
};

class DayCameraStub {
 public:
  static void sample(SimulationState& state) {
    state.day_camera.powered = state.day_camera_powered;
  }
};

// HFOV range [narrowest, widest] of a zoom lens with its digital zoom state.
struct HfovRange {
  double min_rad = 0.0;
  double max_rad = 0.0;
};
HfovRange zoom_hfov_range(const CameraZoomConfig& zoom, bool digital_zoom_enabled);

// Focus position that is sharp at a field of view.
double ideal_focus_position(const CameraZoomConfig& zoom, double hfov_rad);

}  // namespace gimbal_simu
