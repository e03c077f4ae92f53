// The two halves of the Gauss-Newton system (right-hand side and normal operator), shared by
// the optimisation and by compute_rhs / apply_normal_operator, which expose them on host values.
#include "cuda_joint_optimizer_impl.hpp"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

using detail::set_cuda_error;
using joint::fail;
using joint::upload;

namespace joint {

bool project_current(CudaJointOptimizer::Impl& m, int samples, std::string* error) {
  return detail::gemm_project_features(m.cublas_handle, m.raw_features, m.projection_current,
                                       m.projected_cached, samples, m.raw_channels,
                                       m.projected_channels, m.height, m.width, error);
}

bool gradient_terms(CudaJointOptimizer::Impl& m, int samples, float weight, float lambda_f,
                    float lambda_p, float sign, float* out_filter, float* out_projection,
                    PhaseRunner& phases) {
  std::string* error = phases.error();
  const int p = m.projected_channels;
  return phases.run(1, "joint_opt rhs project", [&] {
    return project_current(m, samples, error);
  }) && phases.run(2, "joint_opt rhs classify", [&] {
    return detail::launch_classify_samples(m.projected_cached, m.filter_current, m.response,
                                           samples, p, m.height, m.width, m.filter_height,
                                           m.filter_width, m.stream, error);
  }) && phases.run(3, "joint_opt rhs residual", [&] {
    return detail::launch_compute_weighted_residual_grad(
        m.response, m.labels, weight, m.activation_grad, m.weighted_response, samples, m.height,
        m.width, m.stream, error);
  }) && phases.run(4, "joint_opt rhs regularize", [&] {
    return detail::launch_set_scaled_vector(m.filter_current, sign * lambda_f, out_filter,
                                            m.filter_size(), m.stream, error) &&
           detail::launch_set_scaled_vector(m.projection_current, sign * lambda_p, out_projection,
                                            m.projection_size(), m.stream, error);
  }) && phases.run(5, "joint_opt rhs filter_grad", [&] {
    return detail::launch_accumulate_filter_gradient(
        m.projected_cached, m.weighted_response, sign, out_filter, samples, p, m.height, m.width,
        m.filter_height, m.filter_width, m.stream, error);
  }) && phases.run(6, "joint_opt rhs backprop", [&] {
    return detail::launch_backprop_to_projected_feature(
        m.weighted_response, m.filter_current, m.projected_work, samples, p, m.height, m.width,
        m.filter_height, m.filter_width, m.stream, error);
  }) && phases.run(7, "joint_opt rhs proj_grad", [&] {
    return detail::gemm_accumulate_projection_gradient(
        m.cublas_handle, m.stream, m.raw_features, m.projected_work, sign, m.projection_grad_batch,
        out_projection, samples, m.raw_channels, p, m.height, m.width, error);
  });
}

bool normal_operator(CudaJointOptimizer::Impl& m, int samples, float weight, float lambda_f,
                     float lambda_p, PhaseRunner& phases) {
  std::string* error = phases.error();
  const int p = m.projected_channels;
  return phases.run(10, "joint_opt cg regularize", [&] {
    return detail::launch_set_scaled_vector(m.filter_work, lambda_f, m.grad_filter, m.filter_size(),
                                            m.stream, error) &&
           detail::launch_set_scaled_vector(m.projection_work, lambda_p, m.grad_projection,
                                            m.projection_size(), m.stream, error);
  }) && phases.run(11, "joint_opt cg project", [&] {
    return detail::gemm_project_features(m.cublas_handle, m.raw_features, m.projection_work,
                                         m.projected_work, samples, m.raw_channels, p, m.height,
                                         m.width, error);
  }) && phases.run(12, "joint_opt cg classify", [&] {
    return detail::launch_classify_sample_pair(m.projected_cached, m.filter_work, m.response,
                                               m.projected_work, m.filter_current, m.response_aux,
                                               samples, p, m.height, m.width, m.filter_height,
                                               m.filter_width, m.stream, error);
  }) && phases.run(13, "joint_opt cg jtj", [&] {
    return detail::launch_compute_weighted_jtj_response(
        m.response, m.response_aux, m.activation_grad, weight, m.weighted_response, samples,
        m.height, m.width, m.stream, error);
  }) && phases.run(14, "joint_opt cg filter_grad", [&] {
    return detail::launch_accumulate_filter_gradient(
        m.projected_cached, m.weighted_response, 1.0f, m.grad_filter, samples, p, m.height, m.width,
        m.filter_height, m.filter_width, m.stream, error);
  }) && phases.run(15, "joint_opt cg backprop", [&] {
    return detail::launch_backprop_to_projected_feature(
        m.weighted_response, m.filter_current, m.projected_work, samples, p, m.height, m.width,
        m.filter_height, m.filter_width, m.stream, error);
  }) && phases.run(16, "joint_opt cg proj_grad", [&] {
    return detail::gemm_accumulate_projection_gradient(
        m.cublas_handle, m.stream, m.raw_features, m.projected_work, 1.0f, m.projection_grad_batch,
        m.grad_projection, samples, m.raw_channels, p, m.height, m.width, error);
  });
}

}  // namespace joint

namespace {

bool download(std::vector<float>* dst, const float* src, int count, const char* label,
              std::string* error) {
  dst->resize(static_cast<size_t>(count));
  return set_cuda_error(
      cudaMemcpy(dst->data(), src, dst->size() * sizeof(float), cudaMemcpyDeviceToHost), label,
      error);
}

}  // namespace

bool CudaJointOptimizer::compute_rhs(const std::vector<float>& raw_features,
                                     const std::vector<float>& labels, int samples,
                                     const std::vector<float>& filter,
                                     const std::vector<float>& projection,
                                     float filter_regularization, float projection_regularization,
                                     float sample_weight, std::vector<float>* rhs,
                                     std::string* error) {
  if (!impl_ || rhs == nullptr || samples < 1)
    return fail(error, "invalid CUDA joint optimizer rhs request");
  Impl& m = *impl_;
  if (!m.inputs_match(samples, &raw_features, labels, filter, projection))
    return fail(error, "CUDA joint optimizer rhs sizes do not match requested dimensions");
  if (!ensure_capacity(samples, m.raw_channels, m.projected_channels, m.height, m.width,
                       m.filter_height, m.filter_width, error))
    return false;
  if (!upload(m.raw_features, raw_features, m.stream, "cudaMemcpyAsync raw_features", error) ||
      !upload(m.labels, labels, m.stream, "cudaMemcpyAsync labels", error) ||
      !upload(m.filter_current, filter, m.stream, "cudaMemcpyAsync filter_current", error) ||
      !upload(m.projection_current, projection, m.stream, "cudaMemcpyAsync projection_current",
              error))
    return false;
  joint::PhaseRunner untimed(m.stream, nullptr, error);
  if (!joint::gradient_terms(m, samples, sample_weight, filter_regularization,
                             projection_regularization, 1.0f, m.grad_filter, m.grad_projection,
                             untimed) ||
      !set_cuda_error(cudaStreamSynchronize(m.stream), "cudaStreamSynchronize rhs", error))
    return false;
  std::vector<float> grad_filter;
  std::vector<float> grad_projection;
  if (!download(&grad_filter, m.grad_filter, m.filter_size(), "cudaMemcpy grad_filter", error) ||
      !download(&grad_projection, m.grad_projection, m.projection_size(),
                "cudaMemcpy grad_projection", error))
    return false;
  rhs->clear();
  rhs->reserve(grad_filter.size() + grad_projection.size());
  for (const float g : grad_filter) rhs->push_back(-g);
  for (const float g : grad_projection) rhs->push_back(-g);
  m.projected_samples = samples;
  m.sample_weight = sample_weight;
  m.projected_ready = true;
  return true;
}

bool CudaJointOptimizer::apply_normal_operator(const std::vector<float>& direction_filter,
                                               const std::vector<float>& direction_projection,
                                               float filter_regularization,
                                               float projection_regularization,
                                               std::vector<float>* out, std::string* error) {
  if (!impl_ || !impl_->projected_ready || out == nullptr)
    return fail(error, "CUDA joint optimizer state is not ready");
  Impl& m = *impl_;
  if (direction_filter.size() != static_cast<size_t>(m.filter_size()) ||
      direction_projection.size() != static_cast<size_t>(m.projection_size()))
    return fail(error, "CUDA joint optimizer direction sizes do not match current dimensions");
  if (!upload(m.filter_work, direction_filter, m.stream, "cudaMemcpyAsync direction_filter",
              error) ||
      !upload(m.projection_work, direction_projection, m.stream,
              "cudaMemcpyAsync direction_projection", error))
    return false;
  joint::PhaseRunner untimed(m.stream, nullptr, error);
  if (!joint::normal_operator(m, m.projected_samples, m.sample_weight, filter_regularization,
                              projection_regularization, untimed) ||
      !set_cuda_error(cudaStreamSynchronize(m.stream), "cudaStreamSynchronize apply", error))
    return false;
  std::vector<float> out_filter;
  std::vector<float> out_projection;
  if (!download(&out_filter, m.grad_filter, m.filter_size(), "cudaMemcpy out_filter", error) ||
      !download(&out_projection, m.grad_projection, m.projection_size(),
                "cudaMemcpy out_projection", error))
    return false;
  out->assign(out_filter.begin(), out_filter.end());
  out->insert(out->end(), out_projection.begin(), out_projection.end());
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
