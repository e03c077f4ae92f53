// The backend layer between the ATOM facade and the GPU runtime: the configuration record (copied
// by value down every layer of the runtime), the runtime interface and the object that picks and
// owns the runtime by its configured name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracking_runtime/bbox.hpp"

namespace vision {
class VisionPicture;
}

namespace brisal_tracker::tracking_runtime::tracker::atom {

class AtomRuntimeBackend;

// Set by the owner of a start-up that is no longer wanted: the initialisation stops at its next
// check and fails with "initialization cancelled".
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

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
    // The size taken from the designated target's look (its luma correlated at sizes around the
    // box's) where it correlates at least `size_look_min_correlation`, moving `size_look_gain` of
    // the way (in log size) each frame; elsewhere the classifier's best scale.
    bool size_from_designated_look = false;
    float size_look_min_correlation = 0.5f;
    float size_look_gain = 0.5f;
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
    // Consecutive frames the jump filter may hold; the next low-confidence frames follow the
    // best peak (without learning) until a confident frame, so a box left behind by the target
    // is corrected instead of being held for ever.
    int32_t jump_filter_max_hold_frames = 3;
    // Motion prior. The velocity is smoothed over the frames localised on their own confidence
    // (`motion_velocity_smoothing`: the share of the newest move) and decays by
    // `motion_velocity_decay` on every other frame. On the frame after a localised one the map
    // the second peak is taken from (the doubt in the confidence) is weighted by a Gaussian of
    // `motion_prior_sigma` target sides (0 = off) around the last position moved on by that
    // velocity (at most the jump filter's motion limit of one frame); the position is still the
    // map's maximum.
    float motion_prior_sigma = 0.0f;
    float motion_velocity_smoothing = 0.5f;
    float motion_velocity_decay = 0.5f;
    // How long the frame after a training request waits for the trained filter. Within it the
    // filter sequence is the same whatever the machine's load; past it the frame goes on with
    // the previous filter and takes the new one at a later frame.
    float training_result_wait_ms = 50.0f;
  };

  explicit NativeCppBackend(Config config);
  ~NativeCppBackend();
  NativeCppBackend(const NativeCppBackend&) = delete;
  NativeCppBackend& operator=(const NativeCppBackend&) = delete;

  bool initialize(const cv::Mat& image, const cv::Rect& box, std::string* status);
  bool track(const cv::Mat& image, base::BBox* box, float* score, std::string* status);
  bool track(const std::shared_ptr<vision::VisionPicture>& picture, float view_scale_x,
             float view_scale_y, int view_width, int view_height, base::BBox* box, float* score,
             std::string* status);
  bool teleport(const base::BBox& box, base::BBox* newBox, std::string* status);
  bool zoomChanged(float scaleFactor, base::BBox* newBox, std::string* status);
  // The backend name decides here; every other field is the runtime's to take or refuse.
  bool updateConfig(Config config, std::string* status);
  // The flag the runtime's initialisation checks (kept across a change of runtime).
  void setCancelFlag(CancelFlag cancel);
  // While held, tracked frames store no training sample and start no training.
  void holdLearning(bool held);
  const Config& config() const { return config_; }
  const std::string& backendName() const { return backendName_; }
  bool hasBackend() const { return backend_ != nullptr; }

 private:
  Config config_;
  std::string backendName_;
  std::unique_ptr<AtomRuntimeBackend> backend_;
  CancelFlag cancel_;
};

// Interface of a tracking runtime; CudaRuntimeBackend is the one implementation. Status pointers
// may be null.
class AtomRuntimeBackend {
 public:
  virtual ~AtomRuntimeBackend() = default;
  virtual bool initialize(const cv::Mat& image, const cv::Rect& box, std::string* status) = 0;
  virtual bool track(const cv::Mat& image, base::BBox* box, float* score, std::string* status) = 0;
  virtual bool track(const std::shared_ptr<vision::VisionPicture>& picture, float view_scale_x,
                     float view_scale_y, int view_width, int view_height, base::BBox* box,
                     float* score, std::string* status) = 0;
  virtual bool teleport(const base::BBox& box, base::BBox* newBox, std::string* status) = 0;
  virtual bool zoomChanged(float scaleFactor, base::BBox* newBox, std::string* status) = 0;
  virtual bool updateConfig(NativeCppBackend::Config* config, std::string* status) = 0;
  virtual void setCancelFlag(CancelFlag) {}
  // While held, tracked frames store no training sample and start no training.
  virtual void holdLearning(bool) {}
  virtual const char* name() const = 0;
};

// Lower case (C locale), every white-space character removed.
std::string normalize_backend_name(const std::string& name);
// A CudaRuntimeBackend for the names it answers to (empty, "cuda", "non_torch", "nontorch",
// "cuda_non_torch", "cudanontorch" after normalisation), null otherwise.
std::unique_ptr<AtomRuntimeBackend> create_runtime_backend(NativeCppBackend::Config config);

}  // namespace brisal_tracker::tracking_runtime::tracker::atom

namespace brisal_tracker::tracking_runtime::parameter::atom {

// A fresh record with the runtime defaults; every runtime configuration starts from it.
tracker::atom::NativeCppBackend::Config parameters();

}  // namespace brisal_tracker::tracking_runtime::parameter::atom
