// Access to the runtime backend's inner state and steps for tests.
#pragma once

#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

// Wraps a backend by reference and opens its inner state and single steps to tests, so a test can
// set up a state, run one step and read back what changed. The state accessors return references
// or pointers into the backend itself, so a write through them takes effect there at once, with no
// check or lock. The step methods forward their arguments to the backend's own methods and keep
// nothing here. The exception with work of its own is the one that builds the joint optimiser in
// advance. The wrapped backend must outlive this object.
struct CudaRuntimeBackendTestPeer {
  using B = CudaRuntimeBackend;
  B& b;
  explicit CudaRuntimeBackendTestPeer(B& backend) : b(backend) {}

  // State.
  float& target_scale() { return b.target_scale_; }
  float& initial_target_scale() { return b.initial_target_scale_; }
  float& min_scale() { return b.min_scale_factor_; }
  float& max_scale() { return b.max_scale_factor_; }
  cv::Point_<float>& target_pos() { return b.target_pos_; }
  cv::Size_<float>& target_sz() { return b.target_sz_; }
  cv::Size_<float>& base_target_sz() { return b.base_target_sz_; }
  cv::Size_<int>& image_size() { return b.image_size_; }
  bool& kalman_seeded() { return b.scale_kalman_seeded_; }
  float& kalman_log_scale() { return b.scale_kalman_log_scale_; }
  // A bare pointer carries no length, so the caller must stay within the backend's covariance
  // storage.
  float* kalman_cov() { return b.scale_kalman_cov_; }
  bool& initialized() { return b.initialized_; }
  bool& runtime_ready() { return b.runtime_ready_; }
  int32_t& frame_index() { return b.frame_index_; }
  bool& reacquisition_active() { return b.reacquisition_active_; }
  std::vector<float>& sample_weights() { return b.sample_weights_; }
  int32_t& num_stored() { return b.num_stored_samples_; }
  int32_t& num_init() { return b.num_init_samples_; }
  std::vector<float>& filter() { return b.filter_weights_; }
  std::vector<float>& projection() { return b.projection_matrix_; }
  uint64_t& filter_version() { return b.filter_version_; }
  // Borrowed pointer: the backend keeps ownership, and it is null while no backbone is held. Fetch
  // it again after anything that may replace the backbone.
  B::TrtBackbone* backbone() { return b.backbone_.get(); }
  // The owning vector itself, so removing or moving out an element takes that worker away from the
  // backend.
  std::vector<std::unique_ptr<B::TrtBackbone>>& workers() { return b.worker_backbones_; }
  // The backend's own future, not a copy: calling get() here consumes it and leaves it invalid,
  // while wait() leaves it usable.
  std::future<void>& training_job() { return b.training_job_; }
  std::atomic<bool>& training_busy() { return b.training_busy_; }
  std::mutex& filter_trainer_mutex() { return b.filter_trainer_mutex_; }
  // The joint optimiser made ahead of initialisation, so a test can hold its stream.
  // Its buffers are made at the given sizes, so that no reallocation (which waits for every
  // stream) happens later.
  cudaStream_t make_joint_optimizer(int samples, int raw, int projected, int side, int filter) {
    // Replaces any optimiser already held, so a stream returned by an earlier call must not be
    // used after this.
    b.joint_optimizer_ = std::make_unique<CudaJointOptimizer>();
    // Maps and filters are square here: side 18 and filter 4 reserve 18 x 18 and 4 x 4.
    b.joint_optimizer_->ensure_capacity(samples, raw, projected, side, side, filter, filter,
                                        nullptr);
    // The stream belongs to the optimiser now held by the backend; the caller may queue work on it
    // but must not destroy it.
    return b.joint_optimizer_->stream();
  }
  // A reference to the owning pointer, so a test can install a writer or reset it.
  std::unique_ptr<ReferenceTraceWriter>& trace_writer() { return b.trace_writer_; }
  void trace(const std::string& event, const std::string& status) {
    // Box and numbers are fixed, so a test varies the two texts alone.
    b.trace_(event, status, {1, 2, 3, 4}, 0.5f, 0.25f, 0.0f, 1.0f, 1.5f);
  }

  // Steps.
  float clamp_scale(float s) { return b.clamp_target_scale_(s); }
  float filter_scale(float s) { return b.filter_target_scale_(s); }
  void seed_kalman(float s) { b.seed_scale_kalman_(s); }
  void update_state(cv::Point_<float> c, std::optional<float> s, cv::Size_<int> size) {
    b.update_state_(c, s, size);
  }
  // Whole pixels only; a shift of a fraction of a pixel has to be read from the float form below.
  cv::Rect_<int> bbox(cv::Size_<int> size) { return b.bbox_from_state_(size); }
  cv::Rect_<float> bboxf(cv::Size_<int> size) { return b.bboxf_from_state_(size); }
  bool init_runtime(std::string* e) { return b.initialize_runtime_(e); }
  B::FeatureMap forward(const cv::Mat& p, std::string* e) { return b.run_trt_forward_(p, e); }
  B::FeatureMap forward_batched(const std::vector<cv::Mat>& p, std::string* e) {
    return b.run_trt_forward_batched_(p, e);
  }
  std::vector<B::FeatureMap> extract_batched(const std::vector<cv::Mat>& p) {
    return b.extract_feature_maps_batched_(p);
  }
  B::FeatureMap project(const B::FeatureMap& m) { return b.project_feature_(m); }
  cv::Mat classify(const B::FeatureMap& m) { return b.classify_feature_(m); }
  cv::Mat upsample(const cv::Mat& r) { return b.upsample_response_fft_(r); }
  B::LabelMap label(int rows, int cols, cv::Point_<float> c, float s) {
    return b.build_label_for_sample_(rows, cols, c, s);
  }
  bool classify_patches(const std::vector<cv::Mat>& p, std::vector<cv::Mat>* r,
                        std::vector<B::FeatureMap>* f, GpuTrackTimings* t, std::string* e) {
    return b.classify_patches_on_gpu_(p, r, f, t, e);
  }
  bool batch_init_memory(const std::vector<B::FeatureMap>& s, const std::vector<B::LabelMap>& l) {
    return b.batch_init_memory_(s, l);
  }
  bool store(const B::FeatureMap& s, const B::LabelMap& l, float lr) {
    return b.store_training_sample_(s, l, lr);
  }
  // The last argument is always an empty initialiser, so a test cannot choose it through this
  // call.
  bool init_filter(int c, int h, int w) { return b.init_filter_weights_(c, h, w, {}); }
  void settle_training(int frame) { b.settle_training_(frame); }
  // The pointer is handed on without copying the text, so a string literal is the simplest reason
  // to pass.
  void train_async(int it, int cap, const char* reason, int frame) {
    b.train_filter_async_(it, cap, reason, frame);
  }
  bool train_from_memory(int it, int cap, int32_t* sel, int32_t* avail) {
    return b.train_filter_from_memory_(it, cap, sel, avail);
  }
  void keep_size_template(const cv::Mat& img, cv::Point2f c, cv::Size2f s) {
    b.keep_size_template_(img, c, s);
  }
  B::SizeMeasure measure_size(const cv::Mat& plane, cv::Point2f c, cv::Size2f s) {
    return b.measure_size_(plane, c, s);
  }
  cv::Mat sample_patch(const cv::Mat& img, cv::Point_<float> c, float area, float f) {
    return b.sample_init_patch_(img, c, area, f);
  }
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
