// State of the joint optimiser shared by its source units, and the two halves of one
// Gauss-Newton system that the optimisation, compute_rhs and apply_normal_operator all run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cublas_v2.h"
#include "cuda_runtime_api.h"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

struct CudaJointOptimizer::Impl {
  float* raw_features = nullptr;
  float* labels = nullptr;
  float* filter_current = nullptr;
  float* filter_work = nullptr;
  float* filter_delta = nullptr;
  float* r_filter = nullptr;
  float* r_prev_filter = nullptr;
  float* projection_current = nullptr;
  float* projection_work = nullptr;
  float* projection_delta = nullptr;
  float* r_projection = nullptr;
  float* r_prev_projection = nullptr;
  float* projected_cached = nullptr;
  float* projected_work = nullptr;
  float* response = nullptr;
  float* response_aux = nullptr;
  float* activation_grad = nullptr;
  float* weighted_response = nullptr;
  float* grad_filter = nullptr;
  float* grad_projection = nullptr;
  float* projection_grad_batch = nullptr;
  float* channel_scales = nullptr;
  double* scalar = nullptr;  // rho, rho2 then pq, rho_prev
  cudaStream_t stream = nullptr;
  cublasHandle_t cublas_handle = nullptr;

  size_t raw_features_bytes = 0;
  size_t labels_bytes = 0;
  size_t filter_group_bytes = 0;
  size_t projection_group_bytes = 0;
  size_t projected_group_bytes = 0;
  size_t response_group_bytes = 0;
  size_t projection_grad_batch_bytes = 0;
  size_t channel_scales_bytes = 0;
  size_t scalar_bytes = 0;

  int32_t samples = 0;
  int32_t raw_channels = 0;
  int32_t projected_channels = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t filter_height = 0;
  int32_t filter_width = 0;

  int32_t projected_samples = 0;
  float sample_weight = 0.0f;
  bool projected_ready = false;

  int filter_size() const { return projected_channels * filter_height * filter_width; }
  // Whether labels, filter and projection (and the raw features, when given) hold exactly what
  // `n` samples of the stored dimensions need.
  bool inputs_match(int n, const std::vector<float>* raw, const std::vector<float>& labels,
                    const std::vector<float>& filter, const std::vector<float>& projection) const {
    return (raw == nullptr || raw->size() == static_cast<size_t>(raw_channels) * map_values(n)) &&
           labels.size() == map_values(n) && filter.size() == static_cast<size_t>(filter_size()) &&
           projection.size() == static_cast<size_t>(projection_size());
  }
  int projection_size() const { return projected_channels * raw_channels; }
  size_t map_values(int n) const {
    return static_cast<size_t>(n) * static_cast<size_t>(height) * static_cast<size_t>(width);
  }
};

namespace joint {

inline bool fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// Asynchronous host-to-device copy of a whole vector on `stream`.
inline bool upload(float* dst, const std::vector<float>& src, cudaStream_t stream,
                   const char* label, std::string* error) {
  return detail::set_cuda_error(
      cudaMemcpyAsync(dst, src.data(), src.size() * sizeof(float), cudaMemcpyHostToDevice, stream),
      label, error);
}

// Runs the steps of one phase between the phase's timing events, or untimed when there is no
// collector. A failing step destroys the open range; the message is the step's own.
class PhaseRunner {
 public:
  PhaseRunner(cudaStream_t stream, detail::JointOptTimingCollector* collector, std::string* error)
      : stream_(stream), collector_(collector), error_(error) {}

  template <typename Work>
  bool run(size_t phase, const char* label, Work&& work) {
    detail::CudaEventRange range;
    detail::CudaEventRange* timed = collector_ != nullptr ? &range : nullptr;
    if (!detail::begin_timed_range(stream_, timed, label, error_)) return false;
    if (!work()) {
      detail::destroy_event_range(timed);
      return false;
    }
    return detail::end_timed_range(collector_, phase, stream_, timed, label, error_);
  }

  std::string* error() const { return error_; }

 private:
  cudaStream_t stream_;
  detail::JointOptTimingCollector* collector_;
  std::string* error_;
};

// Phases 1 to 7 at the point (filter_current, projection_current) for `samples` samples:
// out_filter = sign lambda_f f + sign corr(P X, w act' (act - y)), out_projection likewise for
// P. sign -1 gives the right-hand side b, +1 the gradient half. Leaves projected_cached = P X
// and activation_grad as the linearisation point of the normal operator.
bool gradient_terms(CudaJointOptimizer::Impl& m, int samples, float weight, float lambda_f,
                    float lambda_p, float sign, float* out_filter, float* out_projection,
                    PhaseRunner& phases);

// Phases 10 to 16: (grad_filter, grad_projection) = (J^T W J + Lambda) (filter_work,
// projection_work) at the current linearisation point.
bool normal_operator(CudaJointOptimizer::Impl& m, int samples, float weight, float lambda_f,
                     float lambda_p, PhaseRunner& phases);

// Projects the first `samples` stored samples with projection_current into projected_cached.
bool project_current(CudaJointOptimizer::Impl& m, int samples, std::string* error);

}  // namespace joint
}  // namespace brisal_tracker::tracking_runtime::tracker::atom
