// One Gauss-Newton step of the filter objective, solved by conjugate gradient on the trainer's
// stream with every recurrence scalar in device memory.
#include "tracking_runtime/cuda_filter_trainer.hpp"

#include <algorithm>
#include <cmath>

#include "cuda_filter_trainer_impl.hpp"
#include "kernel_math.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

using detail::set_cuda_error;

namespace {

bool trainerFail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// Per-pixel weighting with one weight per sample: activation_grad = a'(s),
// weighted_response = w_n a'(s) (a(s) - label).
bool compute_weighted_residual_grad_kernel(const float* response, const float* labels,
                                           const float* sample_weights, float* activation_grad,
                                           float* weighted_response, int samples, int height,
                                           int width, cudaStream_t stream, std::string* error) {
  const kernels::Divider per_sample(int64_t{height} * width);
  return kernels::launch_checked("compute_weighted_residual_grad_kernel",
                                 int64_t{samples} * height * width, 0, stream, error,
                                 [=](int64_t i) {
                                   const float s = response[i];
                                   const float d = kernels::activation_derivative(s);
                                   activation_grad[i] = d;
                                   weighted_response[i] = sample_weights[per_sample.divide(i)] * d *
                                                          (kernels::activation(s) - labels[i]);
                                 });
}

// weighted_response = w_n a'(s0)^2 response, the weighting of J^T W J.
bool compute_weighted_jtj_response_kernel(const float* response, const float* activation_grad,
                                          const float* sample_weights, float* weighted_response,
                                          int samples, int height, int width, cudaStream_t stream,
                                          std::string* error) {
  const kernels::Divider per_sample(int64_t{height} * width);
  return kernels::launch_checked(
      "compute_weighted_jtj_response_kernel", int64_t{samples} * height * width, 0, stream, error,
      [=](int64_t i) {
        const float d = activation_grad[i];
        weighted_response[i] = sample_weights[per_sample.divide(i)] * d * d * response[i];
      });
}

bool wait_for_ready_stream(CudaFilterTrainer::Impl& m, cudaStream_t producer_stream,
                           std::string* error) {
  if (m.stream == nullptr || producer_stream == nullptr || producer_stream == m.stream) return true;
  cudaEvent_t ready = nullptr;
  if (!set_cuda_error(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming),
                      "cudaEventCreateWithFlags filter trainer ready", error))
    return false;
  const bool ok = set_cuda_error(cudaEventRecord(ready, producer_stream),
                                 "cudaEventRecord filter trainer ready", error) &&
                  set_cuda_error(cudaStreamWaitEvent(m.stream, ready, 0),
                                 "cudaStreamWaitEvent filter trainer ready", error);
  cudaEventDestroy(ready);
  return ok;
}

bool optimize_filter_on_device_features(CudaFilterTrainer::Impl& m, const float* features,
                                        const std::vector<float>& labels,
                                        const std::vector<float>& sample_weights, int32_t n,
                                        int32_t c, int32_t h, int32_t w,
                                        const std::vector<float>& initial_filter, int32_t fh,
                                        int32_t fw, float lambda, int32_t iterations,
                                        std::vector<float>* output_filter, std::string* error) {
  if (features == nullptr || output_filter == nullptr || n <= 0 || c <= 0 || h <= 0 || w < 1 ||
      fh < 1 || fw < 1)
    return trainerFail(error, "invalid CUDA filter trainer device optimize request");
  const int m_count = c * fh * fw;
  const size_t map_values =
      static_cast<size_t>(n) * static_cast<size_t>(h) * static_cast<size_t>(w);
  if (labels.size() != map_values || sample_weights.size() < static_cast<size_t>(n) ||
      initial_filter.size() != static_cast<size_t>(m_count))
    return trainerFail(error, "CUDA filter trainer input sizes do not match requested dimensions");

  const cudaStream_t stream = m.stream;
  const size_t vector_bytes = static_cast<size_t>(m_count) * sizeof(float);
  if (!set_cuda_error(cudaMemcpyAsync(m.labels, labels.data(), map_values * sizeof(float),
                                      cudaMemcpyHostToDevice, stream),
                      "cudaMemcpyAsync labels", error) ||
      !set_cuda_error(
          cudaMemcpyAsync(m.sample_weights, sample_weights.data(),
                          static_cast<size_t>(n) * sizeof(float), cudaMemcpyHostToDevice, stream),
          "cudaMemcpyAsync sample_weights", error) ||
      !set_cuda_error(cudaMemcpyAsync(m.filter, initial_filter.data(), vector_bytes,
                                      cudaMemcpyHostToDevice, stream),
                      "cudaMemcpyAsync filter", error) ||
      !set_cuda_error(cudaMemsetAsync(m.x, 0, vector_bytes, stream), "cudaMemsetAsync x", error))
    return false;

  // The 4 x 4 form keeps the whole filter in shared memory on the device.
  const size_t fixed_shared = vector_bytes;
  const kernels::CorrelationLaunch rhs_correlation{"classify_samples_kernel rhs", 0,
                                                   "classify_samples_fixed_filter_kernel<4,4> rhs",
                                                   fixed_shared};
  const kernels::CorrelationLaunch q_correlation{
      "classify_samples_kernel q", 0, "classify_samples_fixed_filter_kernel<4,4> q", fixed_shared};

  // r = -(J^T W (a(s0) - label) + lambda f0), the residual of the system for delta = 0.
  if (!kernels::launch_correlation(rhs_correlation, features, m.filter, m.response, n, c, h, w, fh,
                                   fw, stream, error) ||
      !compute_weighted_residual_grad_kernel(m.response, m.labels, m.sample_weights,
                                             m.activation_grad, m.weighted_response, n, h, w,
                                             stream, error) ||
      !kernels::launch_scaled_vector("set_scaled_vector_kernel rhs", m.filter, -lambda, m.r,
                                     m_count, stream, error) ||
      !kernels::launch_filter_gradient("accumulate_filter_gradient_kernel rhs", features,
                                       m.weighted_response, -1.0f, m.r, n, c, h, w, fh, fw, stream,
                                       error))
    return false;

  const auto rho = [&] {
    return set_cuda_error(cudaMemsetAsync(m.scalar, 0, sizeof(double), stream),
                          "cudaMemsetAsync scalar rho", error) &&
           kernels::launch_dot("dot_product_kernel rho", m.r, m.r, m_count, m.scalar, stream,
                               error);
  };
  const auto first_direction = [&] {
    return set_cuda_error(cudaMemcpyAsync(m.p, m.r, vector_bytes, cudaMemcpyDeviceToDevice, stream),
                          "cudaMemcpyAsync p", error);
  };
  const auto next_direction = [&] {  // Polak-Ribiere: beta = (rho - r_prev . r) / rho_prev
    return set_cuda_error(cudaMemsetAsync(m.scalar + 1, 0, sizeof(double), stream),
                          "cudaMemsetAsync scalar rho2", error) &&
           kernels::launch_dot("dot_product_kernel rho2", m.r_prev, m.r, m_count, m.scalar + 1,
                               stream, error) &&
           detail::launch_combine_with_beta_from_scalars(m.r, m.scalar, m.p, m_count, stream,
                                                         error);
  };
  const auto normal_operator = [&] {  // q = (J^T W J + lambda I) p
    return kernels::launch_scaled_vector("set_scaled_vector_kernel q", m.p, lambda, m.q, m_count,
                                         stream, error) &&
           kernels::launch_correlation(q_correlation, features, m.p, m.response, n, c, h, w, fh, fw,
                                       stream, error) &&
           compute_weighted_jtj_response_kernel(m.response, m.activation_grad, m.sample_weights,
                                                m.weighted_response, n, h, w, stream, error) &&
           kernels::launch_filter_gradient("accumulate_filter_gradient_kernel q", features,
                                           m.weighted_response, 1.0f, m.q, n, c, h, w, fh, fw,
                                           stream, error);
  };
  const auto update = [&] {  // alpha = rho / p.q; x += alpha p; r -= alpha q; rho_prev = rho
    return set_cuda_error(cudaMemsetAsync(m.scalar + 1, 0, sizeof(double), stream),
                          "cudaMemsetAsync scalar pq", error) &&
           kernels::launch_dot("dot_product_kernel pq", m.p, m.q, m_count, m.scalar + 1, stream,
                               error) &&
           set_cuda_error(
               cudaMemcpyAsync(m.r_prev, m.r, vector_bytes, cudaMemcpyDeviceToDevice, stream),
               "cudaMemcpyAsync r_prev", error) &&
           detail::launch_update_x_r_from_scalars(m.x, m.r, m.p, m.q, m.scalar, m_count, stream,
                                                  error) &&
           detail::launch_store_scalar(m.scalar, 2, 0, stream, error);
  };
  // Exactly max(1, K) iterations; the host reads no scalar on the way.
  const int rounds = std::max(1, iterations);
  for (int k = 0; k < rounds; ++k)
    if (!rho() || !(k == 0 ? first_direction() : next_direction()) || !normal_operator() ||
        !update())
      return false;

  if (!detail::launch_add_in_place(m.filter, m.x, m_count, stream, error) ||
      !set_cuda_error(
          cudaMemcpyAsync(m.filter_host, m.filter, vector_bytes, cudaMemcpyDeviceToHost, stream),
          "cudaMemcpyAsync optimized filter", error) ||
      !set_cuda_error(cudaStreamSynchronize(stream), "cudaStreamSynchronize optimized filter",
                      error))
    return false;
  // A diverged step is not handed out: the caller keeps its previous filter.
  if (!std::all_of(m.filter_host, m.filter_host + m_count,
                   [](float v) { return std::isfinite(v); }))
    return trainerFail(error, "CUDA filter trainer produced a non-finite filter");
  output_filter->assign(m.filter_host, m.filter_host + m_count);
  return true;
}

}  // namespace

bool CudaFilterTrainer::optimize_filter(const std::vector<float>& features,
                                        const std::vector<float>& labels,
                                        const std::vector<float>& sample_weights, int32_t samples,
                                        int32_t channels, int32_t height, int32_t width,
                                        const std::vector<float>& initial_filter,
                                        int32_t filter_height, int32_t filter_width,
                                        float regularization, int32_t iterations,
                                        std::vector<float>* output_filter, std::string* error) {
  if (!impl_ || output_filter == nullptr || samples <= 0 || channels <= 0 || height <= 0 ||
      width <= 0 || filter_height < 1 || filter_width < 1)
    return trainerFail(error, "invalid CUDA filter trainer request");
  const size_t values = static_cast<size_t>(samples) * static_cast<size_t>(channels) *
                        static_cast<size_t>(height) * static_cast<size_t>(width);
  if (features.size() != values)
    return trainerFail(error,
                       "CUDA filter trainer feature size does not match requested dimensions");
  Impl& m = *impl_;
  if (!ensure_capacity(samples, channels, height, width, filter_height, filter_width, true,
                       error) ||
      !set_cuda_error(cudaMemcpyAsync(m.features, features.data(), values * sizeof(float),
                                      cudaMemcpyHostToDevice, m.stream),
                      "cudaMemcpyAsync features", error))
    return false;
  return optimize_filter_on_device_features(
      m, m.features, labels, sample_weights, samples, channels, height, width, initial_filter,
      filter_height, filter_width, regularization, iterations, output_filter, error);
}

bool CudaFilterTrainer::optimize_filter_device_features(
    const DeviceFeatureView& view, const std::vector<float>& labels,
    const std::vector<float>& sample_weights, int32_t samples, int32_t channels, int32_t height,
    int32_t width, const std::vector<float>& initial_filter, int32_t filter_height,
    int32_t filter_width, float regularization, int32_t iterations,
    std::vector<float>* output_filter, std::string* error) {
  if (!impl_ || view.features == nullptr || output_filter == nullptr || samples <= 0 ||
      channels <= 0 || height <= 0 || width <= 0 || filter_height <= 0 || filter_width <= 0)
    return trainerFail(error, "invalid CUDA filter trainer device feature request");
  Impl& m = *impl_;
  if (!ensure_capacity(samples, channels, height, width, filter_height, filter_width, false,
                       error) ||
      !wait_for_ready_stream(m, view.producer_stream, error))
    return false;
  return optimize_filter_on_device_features(
      m, view.features, labels, sample_weights, samples, channels, height, width, initial_filter,
      filter_height, filter_width, regularization, iterations, output_filter, error);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
