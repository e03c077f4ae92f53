// The tracker plugin's configuration record, its JSON Schema text, the reader that applies a
// document on top of the current values, and the mapping onto the tracking runtime's record.
#pragma once

#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "tracking_runtime/native_cpp_backend.hpp"

struct TarvelinConfig {
  std::string tracker_engine_path = "models/IA_engine/tracker/resnet18_192_opt5.engine";
  std::string reference_trace_path;
  float frame_scale = 1.0f;
  float search_area_factor = 7.0f;
  std::vector<float> search_scales{0.950392f, 1.0f, 1.05f};
  int update_iterations = 45;
  float learning_rate = 0.04f;
  float filter_regularization = 3.0f;
  int feature_projection_dim = 256;
  int frames_between_learning = 4;
  int max_sample_history = 10;
  int max_hard_negative_history = 128;
  int startup_filter_iterations = 60;
  int startup_box_refinement_iterations = 20;
  float target_not_found_score_threshold = 0.1f;
  float position_smoothing = 0.88f;
  float micro_motion_deadband_px = 0.75f;
  float micro_motion_deadband_ratio = 0.004f;
  float min_update_confidence = 0.75f;
  float min_update_scale_margin = 0.02f;
  float motion_prior_sigma = 0.0f;  // off by default; the deployed managers set it
  float scale_smoothing = 1.0f;
  float scale_change_deadband = 0.01f;
  float roi_scale_deadband_px = 1.5f;
  float roi_scale_deadband_ratio = 0.015f;
  bool enable_scale_predictor = true;
  float scale_predictor_process_noise_scale = 0.0002f;
  float scale_predictor_process_noise_velocity = 0.00005f;
  float scale_predictor_measurement_noise_scale = 0.03f;
  bool size_from_designated_look = true;
  float size_look_min_correlation = 0.5f;
  bool use_log_scale_peak_refinement = true;
  float min_ratio_from_initial_size = 0.4f;
  float max_ratio_from_initial_size = 2.5f;
  bool prefer_stable_reacquisition = true;
  int reacquisition_confirm_frames = 1;
  float reacquisition_min_score = 0.80f;
  float reacquisition_max_motion_factor = 4.0f;
  int reacquisition_max_frames = 200;
  bool jump_filter_enabled = true;
  float jump_filter_min_score = 0.7f;
  float jump_filter_max_motion_factor = 0.25f;
  float jump_filter_max_scale_change = 0.06f;
  bool preposition_enabled = false;
  int class_id = -1;
  int tracker_id = 0;
  std::string class_name = "BrisalTracking";
  int lost_after_low_score_frames = 10;
  float lost_score_threshold = 0.7f;
  int publish_after_confirm_frames = 5;
  int dead_status_confirm_frames = 5;
  float dead_timeout_s = 10.0f;
  bool debug_enabled = false;
  int log_every_n_frames = 5;
};

namespace tarvelin_cfg {

// The configuration's JSON Schema (draft-07) text.
const char* schema();
// Search scales accepted in "processing/search_scales": 1 to kMaxSearchScales finite factors in
// [kMinSearchScale, kMaxSearchScale]; another list leaves the current one.
constexpr int kMaxSearchScales = 7;
constexpr float kMinSearchScale = 0.5f;
constexpr float kMaxSearchScale = 2.0f;

// Reads every known path of `doc` into `config` (missing or unusable values leave their field,
// numbers are clamped); true when at least one field changed. A search-scale list that is refused
// for its length or values is described in `refused` (when given).
bool apply(const SwJsonDocument& doc, TarvelinConfig& config, std::string* refused = nullptr);

}  // namespace tarvelin_cfg

namespace tarvelin_algo_internal {

using RuntimeConfig = brisal_tracker::tracking_runtime::tracker::atom::NativeCppBackend::Config;

// The runtime defaults with the plugin's runtime fields laid over them.
RuntimeConfig buildTrackerRuntimeConfig(const TarvelinConfig& config);

// An operator may only point the tracker at an engine below the working directory's models/:
// a relative path without "..", resolving (links followed) to an existing file inside it. The
// empty path (runtime default) is accepted.
bool engineOperatorPathAllowed(const std::string& path);

}  // namespace tarvelin_algo_internal
