// The turret's motion executive: per internal sub-step it picks what drives the axes (a flip,
// a gimbal NUC sequence or the commanded mode), applies the controller's drive command and
// publishes the reported angles and the line of sight.
#pragma once

#include "gimbal_simu/axis_physics.hpp"
#include "gimbal_simu/geotracking.hpp"
#include "gimbal_simu/gimbal_control.hpp"
#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu {

// Focal zoom ratio of a camera against its wide field of view, at least 1.
double camera_focal_zoom_ratio(const CameraStubState& camera, const CameraZoomConfig& zoom);

class GimbalMechanics {
 public:
  explicit GimbalMechanics(const SimulationConfig& config);

  void step(SimulationState& state, double dt) const;
  // True while a flip runs (the flip drives the reported angles, the axes are held).
  bool step_flip(SimulationState& state, double dt) const;
  void sync_outputs(SimulationState& state) const;
  GimbalDriveCommand velocity_command(SimulationState& state, double dt) const;
  GimbalDriveCommand tracking_position_command(SimulationState& state, double pan_target,
                                               double tilt_target, double pan_feed_forward,
                                               double tilt_feed_forward, double pan_limit,
                                               double tilt_limit) const;
  GimbalDriveCommand position_command(SimulationState& state, double pan_target, double tilt_target,
                                      double pan_limit, double tilt_limit) const {
    return tracking_position_command(state, pan_target, tilt_target, 0.0, 0.0, pan_limit,
                                     tilt_limit);
  }
  bool update_geotracking_reference(SimulationState& state) const;
  void step_geotracking(SimulationState& state, double dt) const;
  void step_gimbal_nuc(SimulationState& state, double dt) const;

 private:
  void reset_rate_control(SimulationState& state) const;

  SimulationConfig config_;
  GimbalActuators actuators_;
  AxisPositionController pan_position_;
  AxisPositionController tilt_position_;
  GyroStabilizedVelocityController velocity_;
  SceneTrackingFeedForwardModel scene_tracking_;
  GeotrackingController geotracking_;
};

// Bounds and fallbacks of the gimbal_nuc settings as the sequence uses them.
GimbalNucConfig sanitized_gimbal_nuc_config(const GimbalNucConfig& config);

// The gimbal NUC sequence: drive to the NUC position, have the infrared camera run its NUC,
// drive back (to the same world line of sight in rate mode).
class GimbalNucController {
 public:
  explicit GimbalNucController(const GimbalNucConfig& config)
      : config_(sanitized_gimbal_nuc_config(config)) {}

  void initialize(SimulationState& state);
  void step(SimulationState& state, const SimulationConfig& config, double dt);
  void process_new_command(SimulationState& state, const SimulationConfig& config);
  void start_gimbal_sequence(SimulationState& state, const SimulationConfig& config);
  static void request_image_nuc(SimulationState& state, uint8_t type);
  bool target_reached(const SimulationState& state, const SimulationConfig& config) const;
  double nuc_tilt_position(const SimulationConfig& config) const;

 private:
  GimbalNucConfig config_;
  uint32_t last_command_count_ = 0;
};

}  // namespace gimbal_simu
