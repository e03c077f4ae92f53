// The Gauss-Newton / conjugate-gradient optimisation and the projected training features.
#include <algorithm>
#include <cmath>

#include "cuda_joint_optimizer_impl.hpp"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

using detail::set_cuda_error;
using joint::fail;
using joint::upload;

namespace {

enum Phase : size_t {
  kUpload = 0,
  kCgRho = 8,
  kCgBeta = 9,
  kCgPq = 17,
  kCgUpdate = 18,
  kApply = 19,
  kDownload = 20,
};

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// slot += a . b over both parts of a (filter, projection) vector, filter part first.
bool dot_both(CudaJointOptimizer::Impl& m, int slot, const float* a_filter, const float* b_filter,
              const float* a_projection, const float* b_projection, std::string* error) {
  return detail::launch_dot_product(a_filter, b_filter, m.filter_size(), m.scalar + slot, m.stream,
                                    error) &&
         detail::launch_dot_product(a_projection, b_projection, m.projection_size(),
                                    m.scalar + slot, m.stream, error);
}

bool clear_slot(CudaJointOptimizer::Impl& m, int slot, const char* label, std::string* error) {
  return set_cuda_error(cudaMemsetAsync(m.scalar + slot, 0, sizeof(double), m.stream), label,
                        error);
}

bool copy_device(float* dst, const float* src, int count, cudaStream_t stream, const char* label,
                 std::string* error) {
  return set_cuda_error(cudaMemcpyAsync(dst, src, static_cast<size_t>(count) * sizeof(float),
                                        cudaMemcpyDeviceToDevice, stream),
                        label, error);
}

// One conjugate-gradient iteration on x = (filter_delta, projection_delta) with residual
// r = (r_filter, r_projection), direction p = (filter_work, projection_work) and
// q = (grad_filter, grad_projection) = A p.
bool conjugate_gradient_step(CudaJointOptimizer::Impl& m, int iteration, int samples, float weight,
                             float lambda_f, float lambda_p, joint::PhaseRunner& phases) {
  std::string* error = phases.error();
  const int nf = m.filter_size();
  const int np = m.projection_size();
  const auto rho = [&] {
    return clear_slot(m, 0, "cudaMemsetAsync scalar rho optimize", error) &&
           dot_both(m, 0, m.r_filter, m.r_filter, m.r_projection, m.r_projection, error);
  };
  const auto first_direction = [&] {
    return copy_device(m.filter_work, m.r_filter, nf, m.stream, "cudaMemcpyAsync p_filter optimize",
                       error) &&
           copy_device(m.projection_work, m.r_projection, np, m.stream,
                       "cudaMemcpyAsync p_projection optimize", error);
  };
  const auto next_direction = [&] {  // Polak-Ribiere: beta = (rho - r_prev . r) / rho_prev
    return clear_slot(m, 1, "cudaMemsetAsync scalar rho2 optimize", error) &&
           dot_both(m, 1, m.r_prev_filter, m.r_filter, m.r_prev_projection, m.r_projection,
                    error) &&
           detail::launch_combine_with_beta_from_scalars(m.r_filter, m.scalar, m.filter_work, nf,
                                                         m.stream, error) &&
           detail::launch_combine_with_beta_from_scalars(m.r_projection, m.scalar,
                                                         m.projection_work, np, m.stream, error);
  };
  const auto pq = [&] {
    return clear_slot(m, 1, "cudaMemsetAsync scalar pq optimize", error) &&
           dot_both(m, 1, m.filter_work, m.grad_filter, m.projection_work, m.grad_projection,
                    error);
  };
  const auto update = [&] {
    return copy_device(m.r_prev_filter, m.r_filter, nf, m.stream,
                       "cudaMemcpyAsync r_prev_filter optimize", error) &&
           copy_device(m.r_prev_projection, m.r_projection, np, m.stream,
                       "cudaMemcpyAsync r_prev_projection optimize", error) &&
           detail::launch_update_x_r_from_scalars(m.filter_delta, m.r_filter, m.filter_work,
                                                  m.grad_filter, m.scalar, nf, m.stream, error) &&
           detail::launch_update_x_r_from_scalars(m.projection_delta, m.r_projection,
                                                  m.projection_work, m.grad_projection, m.scalar,
                                                  np, m.stream, error) &&
           detail::launch_store_scalar(m.scalar, 2, 0, m.stream, error);
  };
  if (!phases.run(kCgRho, "joint_opt cg rho", rho)) return false;
  const bool direction = iteration == 0
                             ? phases.run(kCgBeta, "joint_opt cg init_search_dir", first_direction)
                             : phases.run(kCgBeta, "joint_opt cg beta", next_direction);
  return direction && joint::normal_operator(m, samples, weight, lambda_f, lambda_p, phases) &&
         phases.run(kCgPq, "joint_opt cg pq", pq) &&
         phases.run(kCgUpdate, "joint_opt cg update", update);
}

}  // namespace

bool CudaJointOptimizer::optimize(const std::vector<float>& raw_features,
                                  const std::vector<float>& labels, int samples,
                                  const std::vector<float>& filter,
                                  const std::vector<float>& projection, float filter_regularization,
                                  float projection_regularization, float sample_weight,
                                  int gn_iterations, int cg_iterations,
                                  std::vector<float>* out_filter,
                                  std::vector<float>* out_projection, std::string* error) {
  if (!impl_ || out_filter == nullptr || out_projection == nullptr || samples < 1)
    return fail(error, "invalid CUDA joint optimizer optimize request");
  Impl& m = *impl_;
  if (!m.inputs_match(samples, &raw_features, labels, filter, projection))
    return fail(error, "CUDA joint optimizer optimize sizes do not match requested dimensions");
  if (!ensure_capacity(samples, m.raw_channels, m.projected_channels, m.height, m.width,
                       m.filter_height, m.filter_width, error))
    return false;
  RawFeatureSpan span;
  span.host_data = raw_features.data();
  span.sample_count = samples;
  if (!preload_raw_feature_spans({span}, error)) return false;
  return optimize_preloaded_raw_features(labels, samples, filter, projection, filter_regularization,
                                         projection_regularization, sample_weight, gn_iterations,
                                         cg_iterations, out_filter, out_projection, error);
}

bool CudaJointOptimizer::optimize_preloaded_raw_features(
    const std::vector<float>& labels, int samples, const std::vector<float>& filter,
    const std::vector<float>& projection, float filter_regularization,
    float projection_regularization, float sample_weight, int gn_iterations, int cg_iterations,
    std::vector<float>* out_filter, std::vector<float>* out_projection, std::string* error) {
  if (!impl_ || out_filter == nullptr || out_projection == nullptr || samples < 1)
    return fail(error, "invalid CUDA joint optimizer preloaded optimize request");
  Impl& m = *impl_;
  const int nf = m.filter_size();
  const int np = m.projection_size();
  if (!m.inputs_match(samples, nullptr, labels, filter, projection))
    return fail(error,
                "CUDA joint optimizer preloaded optimize sizes do not match requested dimensions");
  if (!ensure_capacity(samples, m.raw_channels, m.projected_channels, m.height, m.width,
                       m.filter_height, m.filter_width, error))
    return false;

  detail::JointOptTimingCollector collector;
  joint::PhaseRunner phases(m.stream, &collector, error);
  if (!phases.run(kUpload, "joint_opt upload inputs", [&] {
        return upload(m.labels, labels, m.stream, "cudaMemcpyAsync labels optimize", error) &&
               upload(m.filter_current, filter, m.stream, "cudaMemcpyAsync filter_current optimize",
                      error) &&
               upload(m.projection_current, projection, m.stream,
                      "cudaMemcpyAsync projection_current optimize", error);
      }))
    return false;

  const int gn = std::max(1, gn_iterations);
  const int cg = std::max(1, cg_iterations);
  for (int step = 0; step < gn; ++step) {
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed))
      return fail(error, "initialization cancelled");
    if (!set_cuda_error(cudaMemsetAsync(m.filter_delta, 0, nf * sizeof(float), m.stream),
                        "cudaMemsetAsync filter_delta", error) ||
        !set_cuda_error(cudaMemsetAsync(m.projection_delta, 0, np * sizeof(float), m.stream),
                        "cudaMemsetAsync projection_delta", error) ||
        !joint::gradient_terms(m, samples, sample_weight, filter_regularization,
                               projection_regularization, -1.0f, m.r_filter, m.r_projection,
                               phases))
      return false;
    for (int iteration = 0; iteration < cg; ++iteration)
      if (!conjugate_gradient_step(m, iteration, samples, sample_weight, filter_regularization,
                                   projection_regularization, phases))
        return false;
    if (!phases.run(kApply, "joint_opt gn apply", [&] {
          return detail::launch_add_in_place(m.filter_current, m.filter_delta, nf, m.stream,
                                             error) &&
                 detail::launch_add_in_place(m.projection_current, m.projection_delta, np, m.stream,
                                             error);
        }))
      return false;
  }

  out_filter->resize(static_cast<size_t>(nf));
  out_projection->resize(static_cast<size_t>(np));
  if (!phases.run(kDownload, "joint_opt download", [&] {
        return set_cuda_error(cudaMemcpyAsync(out_filter->data(), m.filter_current,
                                              nf * sizeof(float), cudaMemcpyDeviceToHost, m.stream),
                              "cudaMemcpyAsync optimized_filter", error) &&
               set_cuda_error(cudaMemcpyAsync(out_projection->data(), m.projection_current,
                                              np * sizeof(float), cudaMemcpyDeviceToHost, m.stream),
                              "cudaMemcpyAsync optimized_projection", error);
      }))
    return false;
  if (!set_cuda_error(cudaStreamSynchronize(m.stream), "cudaStreamSynchronize optimize", error))
    return false;
  // A diverged optimisation is not handed out: the caller keeps its previous weights.
  if (!all_finite(*out_filter) || !all_finite(*out_projection))
    return fail(error, "CUDA joint optimizer produced a non-finite result");
  detail::log_joint_opt_timings(collector, samples, gn, cg);
  m.projected_samples = samples;
  m.sample_weight = sample_weight;
  m.projected_ready = true;
  return true;
}

bool CudaJointOptimizer::get_projected_feature_device_view(ProjectedFeatureView* view,
                                                           std::string* error) {
  if (!impl_ || !impl_->projected_ready || view == nullptr || impl_->projected_samples < 1)
    return fail(error, "CUDA joint optimizer projected feature state is not ready");
  Impl& m = *impl_;
  if (!joint::project_current(m, m.projected_samples, error)) return false;
  view->data = m.projected_cached;
  view->samples = m.projected_samples;
  view->channels = m.projected_channels;
  view->height = m.height;
  view->width = m.width;
  view->stream = m.stream;
  return true;
}

bool CudaJointOptimizer::download_projected_features(std::vector<float>* out, std::string* error) {
  if (out == nullptr) return false;
  if (!impl_ || !impl_->projected_ready || impl_->projected_samples < 1)
    return fail(error, "CUDA joint optimizer projected feature state is not ready");
  Impl& m = *impl_;
  if (!joint::project_current(m, m.projected_samples, error)) return false;
  out->resize(static_cast<size_t>(m.projected_channels) * m.map_values(m.projected_samples));
  return set_cuda_error(
             cudaMemcpyAsync(out->data(), m.projected_cached, out->size() * sizeof(float),
                             cudaMemcpyDeviceToHost, m.stream),
             "cudaMemcpyAsync projected_features", error) &&
         set_cuda_error(cudaStreamSynchronize(m.stream), "cudaStreamSynchronize projected_features",
                        error);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
