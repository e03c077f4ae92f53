// The backend layer between the ATOM facade and the GPU runtime. Its configuration record is
// copied by value down every layer of the runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisal_tracker::tracking_runtime::tracker::atom {

class NativeCppBackend {
 public:
  // Runtime configuration. The member initialisers are the defaults that
  // parameter::atom::parameters() hands out, so a default-constructed record is a usable one.
  struct Config {
    std::string trt_engine_path = "models/IA_engine/tracker/resnet18_288.engine";
    std::string runtime_backend = "cuda";
    std::string reference_trace_path;
    int32_t template_size = 112;
    int32_t search_size = 288;
    float search_area_factor = 5.0f;
    std::vector<float> search_scales{0.9039f, 1.0f, 1.1f};
    float target_not_found_score_threshold = 0.55f;
    int32_t sample_memory_size = 250;
    int32_t frames_between_learning = 20;
    int32_t max_sample_history = 96;
    int32_t max_hard_negative_history = 128;
    int32_t update_iterations = 5;
    int32_t hard_negative_update_iterations = 10;
    float learning_rate = 0.01f;
    float hard_negative_learning_rate = 0.02f;
    float filter_regularization = 0.02f;
    float min_filter_regularization = 0.001f;
    bool use_projection_matrix = true;
    bool update_projection_matrix = true;
    int32_t compressed_dim = 32;
    int32_t filter_size = 4;
    float projection_regularization = 0.0001f;
    int32_t init_cg_iterations = 20;
    int32_t init_gn_iterations = 15;
    std::string projection_init_method = "randn";
    std::string filter_init_method = "randn";
    bool advanced_localization = true;
    float distractor_threshold = 0.8f;
    float hard_negative_threshold = 0.5f;
    float target_neighborhood_scale = 2.2f;
    float displacement_scale = 0.8f;
    bool update_scale_when_uncertain = true;
    bool update_state_from_classifier = true;
    float min_ratio_from_initial_size = 0.4f;
    float max_ratio_from_initial_size = 2.5f;
    bool soft_argmax_refinement = true;
    int32_t soft_argmax_radius = 2;
    float soft_argmax_sharpness = 10.0f;
    float position_smoothing = 1.0f;
    float micro_motion_deadband_px = 0.75f;
    float micro_motion_deadband_ratio = 0.005f;
    float scale_smoothing = 0.6f;
    float scale_change_deadband = 0.01f;
    float roi_scale_deadband_px = 1.5f;
    float roi_scale_deadband_ratio = 0.015f;
    bool enable_scale_predictor = false;
    float scale_predictor_process_noise_scale = 0.0005f;
    float scale_predictor_process_noise_velocity = 0.0001f;
    float scale_predictor_measurement_noise_scale = 0.01f;
    bool prefer_stable_reacquisition = true;
    int32_t reacquisition_confirm_frames = 3;
    float reacquisition_min_score = 0.8f;
    float reacquisition_max_motion_factor = 4.0f;
    int32_t reacquisition_max_frames = 90;
    bool use_log_scale_peak_refinement = true;
    float min_update_confidence = 0.45f;
    float min_update_scale_margin = 0.03f;
    bool jump_filter_enabled = true;
    float jump_filter_min_score = 0.45f;
    float jump_filter_max_motion_factor = 0.35f;
    float jump_filter_max_scale_change = 0.08f;
  };
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom

namespace brisal_tracker::tracking_runtime::parameter::atom {

// A fresh record with the runtime defaults; every runtime configuration starts from it.
tracker::atom::NativeCppBackend::Config parameters();

}  // namespace brisal_tracker::tracking_runtime::parameter::atom
