// The GPU runtime of the ATOM tracker: target state with a log-scale Kalman filter, TensorRT
// backbones, projection and correlation filter, weighted sample memory with one background
// training job, and per-frame localisation. The only implementation of AtomRuntimeBackend.
//
// One thread at a time runs the public operations; the background training job trains on a copy
// taken when it was requested and touches only trained_filter_ (under state_mutex_) and its own
// atomics. The tracking thread takes the trained filter in at the start of a frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cuda_runtime_api.h"
#include "tracking_runtime/bbox.hpp"
#include "tracking_runtime/cuda_filter_trainer.hpp"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_projection_classifier.hpp"
#include "tracking_runtime/native_cpp_backend.hpp"

namespace nvinfer1 {
class IExecutionContext;
}
namespace vision {
struct TensorBatch;
}

namespace brisal_tracker::tracking_runtime::tracker::atom {

// Tab-separated trace records. The configured value is a bare file name (letters, digits, '.',
// '_', '-', not starting with '.'); the file is created in the trace folder
// ($XDG_RUNTIME_DIR/tarvelin-trace, else /tmp/tarvelin-trace-<uid>, mode 0700) without following
// links. Anything else is refused with one line on standard error and no file. The file is
// opened (truncated) on the first record; a failed open is never retried.
class ReferenceTraceWriter {
 public:
  explicit ReferenceTraceWriter(std::string path);
  ~ReferenceTraceWriter();
  ReferenceTraceWriter(const ReferenceTraceWriter&) = delete;
  ReferenceTraceWriter& operator=(const ReferenceTraceWriter&) = delete;

  void log(const std::string& event, int32_t frame, const std::string& backend,
           const std::string& status, const cv::Rect_<int>& box, float score, float raw_score,
           float max2_score, float rel_scale, float target_scale);
  const std::string& path() const { return path_; }
  // The folder trace files go to.
  static std::string trace_directory();

 private:
  bool open_();
  std::string path_;
  bool opened_ = false;
  std::FILE* out_ = nullptr;
};

struct TrtEngineCacheEntry;

struct CudaEventPair {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
};
bool create_cuda_event_pair(CudaEventPair* pair, const std::string& name, std::string* error);
bool record_cuda_event(cudaEvent_t event, cudaStream_t stream, const std::string& label,
                       std::string* error);
// 0 when an event is missing or not yet complete; never waits.
float elapsed_cuda_event_pair_ms(const CudaEventPair& pair);

// Packed 8-bit BGR images into planar float R, G, B (0..255) on `stream`.
bool launch_bgr8_to_rgb_planar_float(const uint8_t* src, uint64_t src_image_stride,
                                     uint64_t src_row_pitch, float* dst, int32_t batch,
                                     int32_t width, int32_t height, cudaStream_t stream,
                                     std::string* error);

struct GpuTrackTimings {
  float upload_u8 = 0.0f;
  float preprocess_cuda = 0.0f;
  float upload_weights_gpu = 0.0f;
  float trt_wait = 0.0f;
  float d2h_response = 0.0f;
  float d2h_projected = 0.0f;
};

cv::Rect_<int> clamp_rect(const cv::Rect_<int>& rect, const cv::Size_<int>& image_size);
// The side x side square at (left, top) of `image` extended by replicating its border pixels,
// wherever the square lies (also wholly outside the image); empty for an empty image or side < 1.
cv::Mat replicated_square(const cv::Mat& image, int left, int top, int side);
// Circular shift: element (i, j) moves to ((i + dy) mod rows, (j + dx) mod cols).
cv::Mat roll_mat(const cv::Mat& m, int dy, int dx);
cv::Point_<float> soft_argmax_2d(const cv::Mat& map, cv::Point peak, int radius, float sharpness);
std::optional<float> quadratic_peak_log_scale(float x0, float y0, float x1, float y1, float x2,
                                              float y2);
float apply_soft_deadband(float value, float deadband);

class CudaRuntimeBackend final : public AtomRuntimeBackend {
 public:
  struct FeatureMap {
    int32_t num = 0;
    int32_t channels = 0;
    int32_t height = 0;
    int32_t width = 0;
    std::vector<float> data;
    bool defined() const {
      return num > 0 && channels > 0 && height > 0 && width > 0 &&
             static_cast<size_t>(num) * channels * height * width == data.size();
    }
    size_t sample_stride() const { return static_cast<size_t>(channels) * height * width; }
  };

  struct LabelMap {
    int32_t channels = 0;
    int32_t height = 0;
    int32_t width = 0;
    std::vector<float> data;
    bool defined() const {
      return channels > 0 && height > 0 && width > 0 &&
             static_cast<size_t>(channels) * height * width == data.size();
    }
    size_t stride() const { return static_cast<size_t>(channels) * height * width; }
  };

  struct InitTimings {
    double total = 0, wait_prev_train = 0, runtime = 0, template_patch = 0, template_host = 0,
           template_device = 0, projection_init = 0, filter_init = 0, shift = 0, flip = 0, blur = 0,
           rotate = 0, dropout_prep = 0, direct_labels = 0, direct_trt = 0, direct_preload = 0,
           direct_dropout = 0, joint_opt = 0, direct_filter_train = 0, projected_download = 0,
           host_aug_feat = 0, host_dropout = 0, host_labels = 0, host_project = 0, memory_init = 0,
           memory_train = 0, template_only = 0;
    std::string path = "unresolved";
  };

  // One execution context with its own stream and buffers.
  struct TrtBackbone {
    TrtBackbone() = default;
    ~TrtBackbone();
    TrtBackbone(const TrtBackbone&) = delete;
    TrtBackbone& operator=(const TrtBackbone&) = delete;

    std::shared_ptr<TrtEngineCacheEntry> engine_entry;
    nvinfer1::IExecutionContext* context = nullptr;
    std::unique_ptr<CudaProjectionClassifier> classifier;
    cudaStream_t stream = nullptr;
    float* input_device = nullptr;
    uint8_t* input_u8_device = nullptr;
    float* out0_device = nullptr;
    float* out1_device = nullptr;
    float* out0_host = nullptr;
    float* out1_host = nullptr;
    // Device buffers bound to the engine's further outputs, which nobody reads: an engine runs
    // only with every output bound.
    std::vector<float*> extra_outputs;
    size_t input_bytes = 0, input_u8_bytes = 0, out0_bytes = 0, out1_bytes = 0;
    std::string input_name, out0_name, out1_name;
    int32_t input_height = 0, input_width = 0;
    int32_t batch = 1;
    bool dynamic_batch = false;
    int32_t out0_channels = 0, out0_height = 0, out0_width = 0;
    int32_t out1_channels = 0, out1_height = 0, out1_width = 0;
    bool ready = false;
    CudaEventPair upload_u8_events, preprocess_cuda_events, trt_wait_events, d2h_response_events,
        d2h_projected_events;
    int64_t uploaded_projection_version = -1;
    int64_t uploaded_filter_version = -1;
    bool uploaded_use_projection = false;
    int32_t uploaded_feature_channels = 0, uploaded_projected_channels = 0,
            uploaded_filter_height = 0, uploaded_filter_width = 0;
    // Weight uploads into `classifier` (the upload cache's effect, for tests).
    int64_t weight_uploads = 0;

    bool second_output_preferred() const { return !out1_name.empty() && out1_device; }
  };

  struct AugPatch {
    cv::Mat patch;
    cv::Point_<float> center;
  };

  explicit CudaRuntimeBackend(NativeCppBackend::Config config);
  ~CudaRuntimeBackend() override;
  CudaRuntimeBackend(const CudaRuntimeBackend&) = delete;
  CudaRuntimeBackend& operator=(const CudaRuntimeBackend&) = delete;

  bool initialize(const cv::Mat& image, const cv::Rect& bbox, std::string* error) override;
  bool track(const cv::Mat& image, base::BBox* box, float* score, std::string* status) override;
  bool track(const std::shared_ptr<vision::VisionPicture>& picture, float view_scale_x,
             float view_scale_y, int view_width, int view_height, base::BBox* box, float* score,
             std::string* status) override;
  bool teleport(const base::BBox& expected, base::BBox* box, std::string* status) override;
  bool zoomChanged(float factor, base::BBox* box, std::string* status) override;
  bool updateConfig(NativeCppBackend::Config* config, std::string* status) override;
  void setCancelFlag(CancelFlag cancel) override { cancel_ = std::move(cancel); }
  void holdLearning(bool held) override { learning_held_ = held; }
  const char* name() const override { return "cuda"; }

  const NativeCppBackend::Config& config() const { return config_; }

 private:
  friend struct CudaRuntimeBackendTestPeer;

  struct Candidate;

  std::string not_implemented_error_(const char* stage) const;

  // Target state (cuda_runtime_backend.cpp).
  float clamp_target_scale_physical_(float s) const;
  float clamp_target_scale_(float s) const;
  void reset_scale_kalman_();
  void seed_scale_kalman_(float scale);
  float filter_target_scale_(float scale);
  void update_state_(cv::Point_<float> center, std::optional<float> scale, cv::Size_<int> size);
  void apply_external_state_(cv::Point_<float> center, std::optional<float> scale,
                             cv::Size_<int> size, bool reset_initial);
  void enter_recovery_mode_();
  cv::Rect_<int> bbox_from_state_(cv::Size_<int> size) const;
  cv::Rect_<float> bboxf_from_state_(cv::Size_<int> size) const;
  void trace_(const std::string& event, const std::string& status, const cv::Rect_<int>& box,
              float score, float raw, float max2, float rel_scale, float target_scale);

  // Backbones (cuda_runtime_backend_trt.cpp).
  bool initialize_runtime_(std::string* error);
  bool init_trt_backbone_(const std::string& engine_path, std::string* error);
  std::unique_ptr<TrtBackbone> build_backbone_(const std::shared_ptr<TrtEngineCacheEntry>& entry,
                                               int32_t height, int32_t width, bool dynamic_batch,
                                               int32_t batch, std::string* error);
  bool upload_trt_input_patches_(TrtBackbone* backbone, const std::vector<cv::Mat>& patches,
                                 std::string* error);
  FeatureMap run_trt_forward_batched_(const std::vector<cv::Mat>& patches, std::string* error);
  FeatureMap run_trt_forward_(const cv::Mat& patch, std::string* error);

  // Features, labels, classifier start-up (cuda_runtime_backend_features.cpp).
  bool extract_feature_map_(const cv::Mat& patch, FeatureMap* map, std::string* error);
  std::vector<FeatureMap> extract_feature_maps_batched_(const std::vector<cv::Mat>& patches);
  LabelMap build_label_for_sample_(int32_t rows, int32_t cols, cv::Point_<float> center,
                                   float scale) const;
  LabelMap build_label_for_sample_(const FeatureMap& map, cv::Point_<float> center,
                                   float scale) const;
  FeatureMap project_feature_(const FeatureMap& map) const;
  bool init_projection_matrix_(int32_t channels, int32_t height, int32_t width,
                               const FeatureMap* map);
  bool init_projection_matrix_(const FeatureMap& map);
  bool init_filter_weights_(int32_t channels, int32_t height, int32_t width,
                            const cv::Rect_<float>& box);
  cv::Mat classify_feature_(const FeatureMap& map) const;
  cv::Mat upsample_response_fft_(const cv::Mat& response) const;
  bool optimize_joint_init_(const std::vector<const FeatureMap*>& raw,
                            const std::vector<LabelMap>& labels, std::vector<FeatureMap>* projected,
                            std::string* error);
  bool finalize_init_training_(const std::vector<FeatureMap>& samples,
                               const std::vector<LabelMap>& labels, int32_t iterations,
                               bool already_trained, InitTimings* timings, std::string* error);
  void log_init_ready_(const cv::Rect_<int>& box, cv::Size_<int> image_size,
                       const InitTimings& timings);

  // First-frame samples (cuda_runtime_backend_init.cpp).
  struct InitRun;
  cv::Mat sample_init_patch_(const cv::Mat& image, cv::Point_<float> center, float area,
                             float factor) const;
  bool run_init_device_batch_(const std::vector<cv::Mat>& patches, const float** data,
                              int32_t* count, int32_t* channels, int32_t* height, int32_t* width,
                              cudaStream_t* stream, std::string* error);
  bool extract_template_feature_(InitRun& run, std::string* error);
  // 1 done, 0 fall back to the host path, -1 failed.
  int build_init_samples_direct_gpu_(InitRun& run, std::string* error);
  bool build_init_samples_host_(InitRun& run, std::string* error);
  bool init_template_only_(InitRun& run, std::string* error);
  void trace_init_fail_(const std::string* error, const char* fixed, const cv::Rect_<int>& box);

  // Sample memory and training (cuda_runtime_backend_training.cpp).
  int32_t memory_capacity_() const;
  bool batch_init_memory_(const std::vector<FeatureMap>& samples,
                          const std::vector<LabelMap>& labels);
  int32_t update_sample_weights_(float lr);
  bool store_training_sample_(const FeatureMap& sample, const LabelMap& label, float lr);
  bool train_filter_from_memory_(int32_t iterations, int32_t cap, int32_t* selected,
                                 int32_t* available);
  bool train_filter_from_device_batch_(const float* features, cudaStream_t stream,
                                       const std::vector<LabelMap>& labels, int32_t n,
                                       int32_t channels, int32_t height, int32_t width,
                                       int32_t iterations, std::string* error);
  void train_filter_async_(int32_t iterations, int32_t cap, const char* reason, int32_t frame);
  // Waits for a job left in training_job_ and returns its exception text (empty when none);
  // with `install`, the filter it trained replaces the current one.
  std::string collect_training_job_(bool install);
  // Start of a tracked frame: the filter a job trained is taken in here and only here, and the
  // frame after its request waits up to `training_result_wait_ms` for it, so that the filter
  // every frame sees depends on the frames, not on how busy the machine is. A request that
  // arrived while the job ran is started here.
  void settle_training_(int32_t frame);

  // Samples, labels, weights and starting filter of one training, copied under state_mutex_.
  struct TrainingSet {
    std::vector<float> features, labels, weights, start;
    int32_t channels = 0, height = 0, width = 0, filter_height = 0, filter_width = 0;
    int32_t selected = 0, available = 0;
  };
  bool gather_training_set_(int32_t cap, TrainingSet* set);
  bool optimise_training_set_(const TrainingSet& set, int32_t iterations,
                              std::vector<float>* filter);
  void install_filter_(std::vector<float> filter);

  // GPU classification (cuda_runtime_backend_trt_classify.cpp).
  // A consistent copy of the projection and the filter, taken under state_mutex_.
  void copy_classifier_state_(std::vector<float>* projection, int32_t* projection_input,
                              int32_t* projection_output, uint64_t* projection_version,
                              std::vector<float>* filter, int32_t* filter_channels,
                              int32_t* filter_height, int32_t* filter_width,
                              uint64_t* filter_version) const;
  bool has_filter_() const;
  bool classify_patches_on_gpu_(const std::vector<cv::Mat>& patches,
                                std::vector<cv::Mat>* responses,
                                std::vector<FeatureMap>* projected_features,
                                GpuTrackTimings* timings, std::string* error);
  bool classify_tensor_batch_on_gpu_(const vision::TensorBatch& batch,
                                     std::vector<cv::Mat>* responses,
                                     std::vector<FeatureMap>* projected_features,
                                     GpuTrackTimings* timings, std::string* error);

  // Localisation (cuda_runtime_backend_track*.cpp).
  struct FrameClocks;
  // The search factors of a frame: the configured list (or {1}), sorted, without duplicates.
  std::vector<float> frame_scales_() const;
  // Side and top-left corner of the square searched at factor f around the target; false when
  // no square can be cut.
  bool search_square_(float f, int* side, int* left, int* top) const;
  // The last position moved on by the smoothed velocity, at most the jump filter's motion
  // limit of one frame.
  cv::Point_<float> predicted_pos_() const;
  bool track_view_(const std::shared_ptr<vision::VisionPicture>& picture, float view_scale_x,
                   float view_scale_y, int view_width, int view_height, base::BBox* box,
                   float* score, std::string* status);
  // `plane` is the frame (grey or BGR) the size is checked on, (plane_sx, plane_sy) its pixels
  // per processing pixel.
  bool localize_(std::vector<cv::Mat>& maps, std::vector<FeatureMap>& features,
                 const std::vector<float>& factors, cv::Point_<float> sample_pos, float t,
                 bool picture_form, const cv::Mat& plane, float plane_sx, float plane_sy,
                 FrameClocks& clocks, base::BBox* box, float* score, std::string* status);

  // Size check against the designated look (cuda_runtime_backend_size.cpp).
  struct SizeMeasure {
    bool valid = false;
    float factor = 1.0f;      // best size over the current one
    float peak = 0.0f;        // its normalised correlation with the designated look
    float at_current = 0.0f;  // the correlation at the current size
  };
  void keep_size_template_(const cv::Mat& image, cv::Point2f centre, cv::Size2f size);
  SizeMeasure measure_size_(const cv::Mat& plane, cv::Point2f centre, cv::Size2f size) const;
  // The target's scale from its look with the box at `centre` (processing pixels), or none when
  // that is off or the look correlates too little.
  std::optional<float> size_from_look_(const cv::Mat& plane, float plane_sx, float plane_sy,
                                       cv::Point_<float> centre) const;

  NativeCppBackend::Config config_;
  std::unique_ptr<ReferenceTraceWriter> trace_writer_;
  bool initialized_ = false;
  bool runtime_ready_ = false;
  int32_t frame_index_ = 0;
  cv::Size_<int> image_size_{0, 0};
  cv::Point_<float> target_pos_{0.0f, 0.0f};
  cv::Size_<float> target_sz_{0.0f, 0.0f};
  cv::Size_<float> base_target_sz_{0.0f, 0.0f};
  float target_scale_ = 1.0f;
  float initial_target_scale_ = 1.0f;
  cv::Mat size_template_;  // the designated box's luma at the size check's resolution
  float min_scale_factor_ = 0.1f;
  float max_scale_factor_ = 10.0f;
  bool scale_kalman_seeded_ = false;
  float scale_kalman_log_scale_ = 0.0f;
  float scale_kalman_velocity_ = 0.0f;
  float scale_kalman_cov_[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  bool reacquisition_active_ = false;
  int32_t reacquire_confirm_frames_ = 0;
  int32_t reacquire_elapsed_frames_ = 0;
  CancelFlag cancel_;
  bool learning_held_ = false;
  bool cancelled_() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
  int32_t jump_hold_frames_ = 0;  // consecutive low-confidence frames since the last confident one
  float accepted_raw_ = 0.0f;     // running peak level of the frames whose position was taken
  cv::Point_<float> motion_velocity_{0.0f, 0.0f};  // smoothed move per frame (processing px)
  int32_t motion_gap_frames_ = 0;  // frames since the last one localised on its own confidence
  std::vector<float> memory_features_, memory_labels_, sample_weights_;
  int32_t memory_channels_ = 0, memory_height_ = 0, memory_width_ = 0, label_height_ = 0,
          label_width_ = 0;
  int32_t num_stored_samples_ = 0;
  int32_t num_init_samples_ = 0;
  int32_t previous_replace_index_ = -1;
  std::vector<float> projection_matrix_;
  int32_t projection_input_dim_ = 0, projection_output_dim_ = 0;
  uint64_t projection_version_ = 0;
  std::vector<float> filter_weights_;
  int32_t filter_channels_ = 0, filter_height_ = 0, filter_width_ = 0;
  uint64_t filter_version_ = 0;
  mutable std::mutex state_mutex_;
  std::future<void> training_job_;
  // What the job trained, taken in by the tracking thread (under state_mutex_).
  std::vector<float> trained_filter_;
  bool training_job_waited_ = false;
  // The request that found a job running: the newest one, keeping the heavier of their
  // iteration counts and caps (a hard negative is not turned into a periodic update).
  struct PendingTraining {
    int32_t iterations = 0, cap = 0, frame = 0;
    std::string reason;
  };
  std::optional<PendingTraining> pending_training_;
  std::atomic<bool> training_busy_{false};
  std::atomic<int32_t> training_job_counter_{0};
  std::atomic<int32_t> active_training_job_{0};
  std::unique_ptr<TrtBackbone> backbone_;
  std::vector<std::unique_ptr<TrtBackbone>> worker_backbones_;
  std::unique_ptr<CudaFilterTrainer> filter_trainer_;
  std::unique_ptr<CudaJointOptimizer> joint_optimizer_;
  std::mutex filter_trainer_mutex_;
  std::mutex joint_optimizer_mutex_;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
