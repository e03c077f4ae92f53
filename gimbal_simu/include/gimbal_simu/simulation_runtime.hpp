// The simulated turret as one object: the state, every model, the frame codec and the protocol
// engine, and the pipeline that turns irregular external navigation into smooth motion. The node
// drives it from its physics timer, its sensor timer and its receive topic; it has no lock of its
// own, the caller serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gimbal_simu/kalvo_frame_codec.hpp"
#include "gimbal_simu/kalvo_protocol.hpp"
#include "gimbal_simu/navigation_models.hpp"
#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_models.hpp"
#include "gimbal_simu/simulation_state.hpp"
#include "gimbal_simu/stanag_replay_sample.hpp"

namespace gimbal_simu {

using Frames = std::vector<std::vector<uint8_t>>;

class SimulationRuntime {
 public:
  explicit SimulationRuntime(const SimulationConfig& config);
  SimulationRuntime(const SimulationRuntime&) = delete;
  SimulationRuntime& operator=(const SimulationRuntime&) = delete;

  // Bytes from the turret link, in any split; returns the reply frames.
  Frames receive_bytes(const uint8_t* data, size_t size);
  Frames receive_bytes(const std::vector<uint8_t>& bytes) {
    return receive_bytes(bytes.data(), bytes.size());
  }
  void step_physics(double dt);
  // Steps the physics through `seconds` of elapsed wall time in steps of at most 0.1 s, so the
  // simulated clock keeps up when timer ticks come late. At most 1 s is made up at once: a longer
  // stall is skipped, not replayed. Returns the simulated time added.
  double advance_physics(double seconds);
  static constexpr double kMaxCatchUpS = 1.0;
  void sample_sensors();
  Frames poll_auto_output();
  // One frame per payload, in order; payloads that cannot be framed are left out.
  static Frames encode_payloads(const std::vector<std::vector<uint8_t>>& payloads);

  void apply_stanag_replay_sample(const StanagReplaySample& sample);
  // False when the range finder refuses the range (none fitted, not finite).
  bool inject_lrf_measurement(double range_m);
  void update_camera_zoom_config(const CameraZoomConfig& day, const CameraZoomConfig& infrared);
  void synchronize_derived_outputs();
  bool external_navigation_reacquiring() const { return state_.time_s < reacquire_until_s_; }

  int internal_substeps(double dt) const { return gimbal_simu::internal_substeps(config_, dt); }

  const SimulationState& state() const { return state_; }
  const SimulationConfig& config() const { return config_; }
  const kalvo::KalvoFrameCodec& codec() const { return codec_; }
  const kalvo::KalvoProtocol& protocol() const { return protocol_; }
  const ResamplerStatistics& resampler_statistics() const { return resampler_.statistics(); }
  bool external_navigation_active() const { return external_navigation_active_; }
  const std::array<double, 3>& held_processed_rates() const { return held_processed_rates_; }

 private:
  void release_pending_external_navigation_sample();
  void handle_protocol_navigation_update(const NavigationRuntimeState& sample);
  void apply_external_navigation_metadata(const NavigationRuntimeState& navigation);
  void advance_external_navigation_filters(double dt);
  void publish_processed_navigation_rate(const NavigationRuntimeState& previous,
                                         NavigationRuntimeState& current, double dt);
  void mark_external_navigation_motion_received();
  void mark_external_navigation_jump_if_needed(const NavigationRuntimeState& previous,
                                               const NavigationRuntimeState& current);
  void suppress_reacquired_external_navigation_rate();
  void apply_interpolated_navigation(const NavigationRuntimeState& target,
                                     const std::array<double, 3>& rates, bool rates_valid,
                                     double fraction);
  // Cut-off limited to a fraction of the navigation reception rate, so the filters never try to
  // follow detail the sampling cannot carry.
  double nyquist_limited(double cutoff_hz, double received_hz) const;

  SimulationConfig config_;
  SimulationState state_;
  SimulationModels models_;
  kalvo::KalvoFrameCodec codec_;
  kalvo::KalvoProtocol protocol_;
  ExternalNavigationResampler resampler_;
  NavigationRuntimeState interpolation_base_;
  NavigationRuntimeState received_navigation_;
  NavigationRuntimeState filtered_navigation_;
  NavigationRuntimeState processed_navigation_;
  std::array<double, 3> held_processed_rates_{};
  bool external_navigation_active_ = false;
  bool processed_rates_initialized_ = false;
  double last_motion_time_s_ = 0.0;
  double reacquire_until_s_ = 0.0;
  bool motion_received_ = false;
};

// The fields the external navigation pipeline filters and interpolates ("motion"): position,
// attitude, rates with their time and validity, velocity.
void copy_navigation_motion(NavigationRuntimeState& to, const NavigationRuntimeState& from);

}  // namespace gimbal_simu
