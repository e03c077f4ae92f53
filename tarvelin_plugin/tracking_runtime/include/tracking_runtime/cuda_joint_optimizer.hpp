// First-frame optimisation of the ATOM classifier on the GPU: filter f and projection P are
// improved together by Gauss-Newton steps, each solved by conjugate gradient, for the objective
//   E(f, P) = sum over samples and pixels of w (act(conv(P X_s, f)) - y_s)^2
//             + lambda_f |f|^2 + lambda_P |P|^2,
// with act(v) = v for v >= 0 and 0.05 (exp(20 v) - 1) below. All GPU work runs in order on the
// optimiser's own stream; the scalars of the recursion stay on the device, so one optimisation
// waits for the device once, for the result.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cuda_runtime_api.h"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace detail {

struct CudaEventRange {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
};

// Event pairs of every timed phase of one optimisation; destroys them with itself.
struct JointOptTimingCollector {
  static constexpr size_t kPhaseCount = 21;
  JointOptTimingCollector() = default;
  ~JointOptTimingCollector();
  JointOptTimingCollector(const JointOptTimingCollector&) = delete;
  JointOptTimingCollector& operator=(const JointOptTimingCollector&) = delete;

  std::array<std::vector<CudaEventRange>, kPhaseCount> phases;
};

// Creates both events of `range` and records its start; a null range times nothing.
bool begin_timed_range(cudaStream_t stream, CudaEventRange* range, const char* label,
                       std::string* error);
// Records the stop and hands the pair to the collector, which then owns it; a null collector or
// range does nothing.
bool end_timed_range(JointOptTimingCollector* collector, size_t phase, cudaStream_t stream,
                     CudaEventRange* range, const char* label, std::string* error);
void destroy_event_range(CudaEventRange* range);
double sum_event_ranges_ms(const std::vector<CudaEventRange>& ranges);
// The summary and phase lines on standard output.
void log_joint_opt_timings(const JointOptTimingCollector& collector, int samples, int gn, int cg);

}  // namespace detail

class CudaJointOptimizer {
 public:
  // One run of consecutive samples to copy into the raw feature buffer; exactly one source set.
  struct RawFeatureSpan {
    const float* host_data = nullptr;
    const float* device_data = nullptr;
    int32_t first_sample = 0;
    int32_t sample_count = 0;
    // Stream that produces a device source; null or the optimiser's stream needs no ordering.
    cudaStream_t stream = nullptr;
  };

  // The projected training features on the device, valid in `stream`'s order until the next
  // call that writes them, a reallocation of the projected buffers or the destruction.
  struct ProjectedFeatureView {
    float* data = nullptr;
    int32_t samples = 0;
    int32_t channels = 0;
    int32_t height = 0;
    int32_t width = 0;
    cudaStream_t stream = nullptr;
  };

  CudaJointOptimizer();
  ~CudaJointOptimizer();
  CudaJointOptimizer(const CudaJointOptimizer&) = delete;
  CudaJointOptimizer& operator=(const CudaJointOptimizer&) = delete;

  // Creates the stream and the cuBLAS handle on first use, grows the buffers and stores the
  // dimensions that the later calls check their vectors against.
  bool ensure_capacity(int samples, int raw_channels, int projected_channels, int height, int width,
                       int filter_height, int filter_width, std::string* error = nullptr);

  // Copies the spans into the raw feature buffer on the optimiser's stream; a device source
  // produced on another stream is waited for through an event. Host sources must stay valid
  // until the stream has passed the copy (the next optimisation waits for it).
  bool preload_raw_feature_spans(const std::vector<RawFeatureSpan>& spans,
                                 std::string* error = nullptr);

  // Writes copy_count copies of sample source_sample from first_target_sample on, raw channel c
  // of copy k scaled by scales[k x raw_channels + c].
  bool materialize_scaled_sample_copies(int source_sample, int first_target_sample, int copy_count,
                                        const std::vector<float>& scales,
                                        std::string* error = nullptr);

  // Loads the host features, then optimize_preloaded_raw_features.
  bool optimize(const std::vector<float>& raw_features, const std::vector<float>& labels,
                int samples, const std::vector<float>& filter, const std::vector<float>& projection,
                float filter_regularization, float projection_regularization, float sample_weight,
                int gn_iterations, int cg_iterations, std::vector<float>* out_filter,
                std::vector<float>* out_projection, std::string* error = nullptr);

  // max(1, gn_iterations) Gauss-Newton steps of max(1, cg_iterations) conjugate-gradient
  // iterations on the samples already in the raw feature buffer. A result with a non-finite
  // value fails the call.
  bool optimize_preloaded_raw_features(const std::vector<float>& labels, int samples,
                                       const std::vector<float>& filter,
                                       const std::vector<float>& projection,
                                       float filter_regularization, float projection_regularization,
                                       float sample_weight, int gn_iterations, int cg_iterations,
                                       std::vector<float>* out_filter,
                                       std::vector<float>* out_projection,
                                       std::string* error = nullptr);

  // P X of the stored samples with the current projection, left on the device.
  bool get_projected_feature_device_view(ProjectedFeatureView* view, std::string* error = nullptr);
  // The same, copied to the host (samples x projected x height x width values).
  bool download_projected_features(std::vector<float>* out, std::string* error = nullptr);

  // b = -(J^T W r + Lambda x) at the given point, filter part first: half the negative gradient
  // of E. Sets the linearisation point of apply_normal_operator.
  bool compute_rhs(const std::vector<float>& raw_features, const std::vector<float>& labels,
                   int samples, const std::vector<float>& filter,
                   const std::vector<float>& projection, float filter_regularization,
                   float projection_regularization, float sample_weight, std::vector<float>* rhs,
                   std::string* error = nullptr);

  // (J^T W J + Lambda) d at the last linearisation point, filter part first.
  bool apply_normal_operator(const std::vector<float>& direction_filter,
                             const std::vector<float>& direction_projection,
                             float filter_regularization, float projection_regularization,
                             std::vector<float>* out, std::string* error = nullptr);

  // The optimiser's own stream (null before ensure_capacity made it): a producer that reuses a
  // buffer the optimiser copies from orders itself after this stream.
  cudaStream_t stream() const;

  // A flag read between Gauss-Newton steps: once set, an optimisation stops and fails with
  // "initialization cancelled" (null: never). The flag must outlive the optimiser's use of it.
  void set_cancel_flag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
