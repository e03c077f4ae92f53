// Configuration of the Siamese tracker plugin: the fields, their defaults and clamps, the reader
// of a configuration document and the JSON Schema text the host serves.
#pragma once

#include <cstdint>
#include <string>

class SwJsonDocument;

// Written only by its constructor and by ketro_cfg::apply.
struct KetroConfig {
  std::string engine_dir = "models/IA_engine/tracker/ketro_search288_fp16";
  float context_amount = 0.5f;
  float resize_scale = 1.0f;
  float min_scale_ratio_from_init = 1.0f;
  float max_scale_ratio_from_init = 2.5f;
  bool preposition_enabled = false;
  float direct_init_center_tol_norm = 0.10f;
  float alignment_tol_norm = 0.001f;
  int32_t alignment_hold_frames = 1;
  float match_min_score = 0.15f;  // stored, read by nothing
  int32_t target_class_id = -1;
  int32_t target_tracker_id = 0;
  std::string target_class_name = "KetRo";
  int32_t score_timeout_frames = 5;
  float score_timeout_threshold = 0.75f;
  int32_t score_rearm_frames = 10;
  bool hold_last_bbox_on_low_score = false;
  float lock_confidence_threshold = 0.82f;
  int32_t lock_confidence_frames = 8;
  float lost_confidence_threshold = 0.55f;
  int32_t lost_confidence_frames = 5;
  float reacquire_confidence_threshold = 0.85f;
  int32_t reacquire_confidence_frames = 2;
  float locked_jump_ratio = 0.08f;
  float searching_jump_ratio = 0.20f;
  float reacquire_jump_ratio = 6.0f;
  int32_t occlusion_timeout_ms = 5000;
  bool debug = false;
  int32_t debug_log_period = 10;
  bool trace_enabled = false;
};

namespace ketro_cfg {

// Reads every known key (missing or unconvertible keys leave their field alone, numbers are
// clamped); true when a field changed. "overlays/..." keys are read after their "quality/..."
// twins and win.
bool apply(const SwJsonDocument& doc, KetroConfig& cfg);

// The configuration's JSON Schema text (draft-07), served unchanged by getConfigList.
extern const std::string kSchema;
// The schema of the live-property report, served by getPropertyList.
extern const std::string kPropertySchema;

}  // namespace ketro_cfg
