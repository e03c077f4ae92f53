// The joint optimiser's life cycle and the timing of its phases.
#include "tracking_runtime/cuda_joint_optimizer.hpp"

#include <cstdio>

#include "cuda_joint_optimizer_impl.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

CudaJointOptimizer::CudaJointOptimizer() : impl_(std::make_unique<Impl>()) {}

CudaJointOptimizer::~CudaJointOptimizer() {
  if (!impl_) return;
  Impl& m = *impl_;
  for (void* p : {static_cast<void*>(m.raw_features),
                  static_cast<void*>(m.labels),
                  static_cast<void*>(m.filter_current),
                  static_cast<void*>(m.filter_work),
                  static_cast<void*>(m.filter_delta),
                  static_cast<void*>(m.r_filter),
                  static_cast<void*>(m.r_prev_filter),
                  static_cast<void*>(m.projection_current),
                  static_cast<void*>(m.projection_work),
                  static_cast<void*>(m.projection_delta),
                  static_cast<void*>(m.r_projection),
                  static_cast<void*>(m.r_prev_projection),
                  static_cast<void*>(m.projected_cached),
                  static_cast<void*>(m.projected_work),
                  static_cast<void*>(m.response),
                  static_cast<void*>(m.response_aux),
                  static_cast<void*>(m.activation_grad),
                  static_cast<void*>(m.weighted_response),
                  static_cast<void*>(m.grad_filter),
                  static_cast<void*>(m.grad_projection),
                  static_cast<void*>(m.projection_grad_batch),
                  static_cast<void*>(m.channel_scales),
                  static_cast<void*>(m.scalar)})
    if (p != nullptr) cudaFree(p);
  if (m.cublas_handle != nullptr) cublasDestroy(m.cublas_handle);
  if (m.stream != nullptr) cudaStreamDestroy(m.stream);
}

namespace detail {

JointOptTimingCollector::~JointOptTimingCollector() {
  for (auto& list : phases)
    for (CudaEventRange& range : list) destroy_event_range(&range);
}

void destroy_event_range(CudaEventRange* range) {
  if (range == nullptr) return;
  if (range->start != nullptr) cudaEventDestroy(range->start);
  if (range->stop != nullptr) cudaEventDestroy(range->stop);
  range->start = nullptr;
  range->stop = nullptr;
}

bool begin_timed_range(cudaStream_t stream, CudaEventRange* range, const char* label,
                       std::string* error) {
  if (range == nullptr) return true;
  if (!set_cuda_error(cudaEventCreate(&range->start), label, error) ||
      !set_cuda_error(cudaEventCreate(&range->stop), label, error) ||
      !set_cuda_error(cudaEventRecord(range->start, stream), label, error)) {
    destroy_event_range(range);
    return false;
  }
  return true;
}

bool end_timed_range(JointOptTimingCollector* collector, size_t phase, cudaStream_t stream,
                     CudaEventRange* range, const char* label, std::string* error) {
  if (collector == nullptr || range == nullptr) return true;
  if (phase >= JointOptTimingCollector::kPhaseCount) {
    destroy_event_range(range);
    return set_cuda_error(cudaErrorInvalidValue, label, error);
  }
  if (!set_cuda_error(cudaEventRecord(range->stop, stream), label, error)) {
    destroy_event_range(range);
    return false;
  }
  collector->phases[phase].push_back(*range);
  *range = CudaEventRange{};
  return true;
}

double sum_event_ranges_ms(const std::vector<CudaEventRange>& ranges) {
  double total = 0.0;
  for (const CudaEventRange& range : ranges) {
    if (range.start == nullptr || range.stop == nullptr) continue;
    float ms = 0.0f;
    if (cudaEventElapsedTime(&ms, range.start, range.stop) == cudaSuccess) total += ms;
  }
  return total;
}

void log_joint_opt_timings(const JointOptTimingCollector& collector, int samples, int gn, int cg) {
  double phase_ms[JointOptTimingCollector::kPhaseCount];
  for (size_t i = 0; i < JointOptTimingCollector::kPhaseCount; ++i)
    phase_ms[i] = sum_event_ranges_ms(collector.phases[i]);
  double rhs = 0.0;
  for (size_t i = 1; i <= 7; ++i) rhs += phase_ms[i];
  double cg_ms = 0.0;
  for (size_t i = 8; i <= 18; ++i) cg_ms += phase_ms[i];
  const double total = phase_ms[0] + rhs + cg_ms + phase_ms[19] + phase_ms[20];
  std::printf(
      "[CudaJointOptimizer] timing summary: samples=%d gn=%d cg=%d total=%.1fms upload=%.1f "
      "rhs=%.1f cg=%.1f apply=%.1f download=%.1f\n",
      samples, gn, cg, total, phase_ms[0], rhs, cg_ms, phase_ms[19], phase_ms[20]);
  std::printf(
      "[CudaJointOptimizer] timing phases: rhs_project=%.1f rhs_classify=%.1f rhs_residual=%.1f "
      "rhs_reg=%.1f rhs_filter_grad=%.1f rhs_backprop=%.1f rhs_proj_grad=%.1f cg_rho=%.1f "
      "cg_beta=%.1f cg_reg=%.1f cg_project=%.1f cg_classify=%.1f cg_jtj=%.1f "
      "cg_filter_grad=%.1f cg_backprop=%.1f cg_proj_grad=%.1f cg_pq=%.1f cg_update=%.1f\n",
      phase_ms[1], phase_ms[2], phase_ms[3], phase_ms[4], phase_ms[5], phase_ms[6], phase_ms[7],
      phase_ms[8], phase_ms[9], phase_ms[10], phase_ms[11], phase_ms[12], phase_ms[13],
      phase_ms[14], phase_ms[15], phase_ms[16], phase_ms[17], phase_ms[18]);
  std::fflush(stdout);
}

}  // namespace detail
cudaStream_t CudaJointOptimizer::stream() const {
  return impl_ ? impl_->stream : nullptr;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
