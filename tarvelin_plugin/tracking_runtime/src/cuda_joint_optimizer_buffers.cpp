// The joint optimiser's stream, cuBLAS handle and buffer groups, and the loading of its raw
// feature samples.
#include <cstdint>

#include "cuda_joint_optimizer_impl.hpp"
#include "device_buffers.hpp"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

using detail::set_cuda_error;
using joint::fail;

namespace {

bool cublas_ok(cublasStatus_t status, const char* label, std::string* error) {
  if (status == CUBLAS_STATUS_SUCCESS) return true;
  if (error != nullptr) *error = std::string(label) + ": " + detail::cublas_status_name(status);
  return false;
}

}  // namespace

bool CudaJointOptimizer::ensure_capacity(int samples, int raw_channels, int projected_channels,
                                         int height, int width, int filter_height, int filter_width,
                                         std::string* error) {
  if (!impl_ || samples < 1 || raw_channels < 1 || projected_channels < 1 || height < 1 ||
      width < 1 || filter_height < 1 || filter_width < 1)
    return fail(error, "invalid CUDA joint optimizer dimensions");
  Impl& m = *impl_;
  if (m.stream == nullptr &&
      !set_cuda_error(cudaStreamCreateWithFlags(&m.stream, cudaStreamNonBlocking),
                      "cudaStreamCreate joint optimizer", error)) {
    m.stream = nullptr;
    return false;
  }
  if (m.cublas_handle == nullptr &&
      !cublas_ok(cublasCreate(&m.cublas_handle), "cublasCreate joint optimizer", error)) {
    m.cublas_handle = nullptr;
    return false;
  }
  if (!cublas_ok(cublasSetStream(m.cublas_handle, m.stream), "cublasSetStream joint optimizer",
                 error))
    return false;

  const size_t f = sizeof(float);
  const size_t n = static_cast<size_t>(samples);
  const size_t raw = static_cast<size_t>(raw_channels);
  const size_t projected = static_cast<size_t>(projected_channels);
  const size_t map = static_cast<size_t>(height) * static_cast<size_t>(width);
  const size_t filter =
      projected * static_cast<size_t>(filter_height) * static_cast<size_t>(filter_width) * f;
  const size_t projection = projected * raw * f;
  using buffers::slot;
  const bool ok =
      buffers::ensure_group({{slot(&m.raw_features), false, "cudaMalloc raw_features"}},
                            &m.raw_features_bytes, n * raw * map * f, error) &&
      buffers::ensure_group({{slot(&m.labels), false, "cudaMalloc labels"}}, &m.labels_bytes,
                            n * map * f, error) &&
      buffers::ensure_group({{slot(&m.filter_current), false, "cudaMalloc filter_current"},
                             {slot(&m.filter_work), false, "cudaMalloc filter_work"},
                             {slot(&m.filter_delta), false, "cudaMalloc filter_delta"},
                             {slot(&m.r_filter), false, "cudaMalloc r_filter"},
                             {slot(&m.r_prev_filter), false, "cudaMalloc r_prev_filter"},
                             {slot(&m.grad_filter), false, "cudaMalloc grad_filter"}},
                            &m.filter_group_bytes, filter, error) &&
      buffers::ensure_group({{slot(&m.projection_current), false, "cudaMalloc projection_current"},
                             {slot(&m.projection_work), false, "cudaMalloc projection_work"},
                             {slot(&m.projection_delta), false, "cudaMalloc projection_delta"},
                             {slot(&m.r_projection), false, "cudaMalloc r_projection"},
                             {slot(&m.r_prev_projection), false, "cudaMalloc r_prev_projection"},
                             {slot(&m.grad_projection), false, "cudaMalloc grad_projection"}},
                            &m.projection_group_bytes, projection, error) &&
      buffers::ensure_group({{slot(&m.projected_cached), false, "cudaMalloc projected_cached"},
                             {slot(&m.projected_work), false, "cudaMalloc projected_work"}},
                            &m.projected_group_bytes, n * projected * map * f, error) &&
      buffers::ensure_group({{slot(&m.response), false, "cudaMalloc response"},
                             {slot(&m.response_aux), false, "cudaMalloc response_aux"},
                             {slot(&m.activation_grad), false, "cudaMalloc activation_grad"},
                             {slot(&m.weighted_response), false, "cudaMalloc weighted_response"}},
                            &m.response_group_bytes, n * map * f, error) &&
      buffers::ensure_group(
          {{slot(&m.projection_grad_batch), false, "cudaMalloc projection_grad_batch"}},
          &m.projection_grad_batch_bytes, n * projection, error) &&
      buffers::ensure_group({{slot(&m.channel_scales), false, "cudaMalloc channel_scales"}},
                            &m.channel_scales_bytes, n * raw * f, error) &&
      buffers::ensure_group({{slot(&m.scalar), false, "cudaMalloc scalar"}}, &m.scalar_bytes,
                            3 * sizeof(double), error);
  if (!ok) return false;
  m.samples = samples;
  m.raw_channels = raw_channels;
  m.projected_channels = projected_channels;
  m.height = height;
  m.width = width;
  m.filter_height = filter_height;
  m.filter_width = filter_width;
  return true;
}

bool CudaJointOptimizer::preload_raw_feature_spans(const std::vector<RawFeatureSpan>& spans,
                                                   std::string* error) {
  if (!impl_ || spans.empty() || impl_->raw_features == nullptr || impl_->raw_channels < 1 ||
      impl_->height < 1 || impl_->width < 1)
    return fail(error, "invalid CUDA joint optimizer raw feature preload request");
  Impl& m = *impl_;
  const size_t sample_values = static_cast<size_t>(m.raw_channels) * m.map_values(1);
  for (const RawFeatureSpan& span : spans) {
    if (span.sample_count < 1 || span.first_sample < 0 ||
        int64_t{span.first_sample} + span.sample_count > m.samples)
      return fail(error, "CUDA joint optimizer raw feature preload range is invalid");
    if ((span.host_data == nullptr) == (span.device_data == nullptr))
      return fail(error, "CUDA joint optimizer raw feature preload needs exactly one source");
    float* destination = m.raw_features + static_cast<size_t>(span.first_sample) * sample_values;
    const size_t bytes = static_cast<size_t>(span.sample_count) * sample_values * sizeof(float);
    if (span.host_data != nullptr) {
      if (!set_cuda_error(
              cudaMemcpyAsync(destination, span.host_data, bytes, cudaMemcpyHostToDevice, m.stream),
              "cudaMemcpyAsync preload_raw_features host", error))
        return false;
      continue;
    }
    cudaEvent_t ready = nullptr;
    if (span.stream != nullptr && span.stream != m.stream) {
      if (!set_cuda_error(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming),
                          "cudaEventCreateWithFlags preload_raw_features", error))
        return false;
      if (!set_cuda_error(cudaEventRecord(ready, span.stream),
                          "cudaEventRecord preload_raw_features", error) ||
          !set_cuda_error(cudaStreamWaitEvent(m.stream, ready, 0),
                          "cudaStreamWaitEvent preload_raw_features", error)) {
        cudaEventDestroy(ready);
        return false;
      }
    }
    const bool copied = set_cuda_error(
        cudaMemcpyAsync(destination, span.device_data, bytes, cudaMemcpyDeviceToDevice, m.stream),
        "cudaMemcpyAsync preload_raw_features device", error);
    if (ready != nullptr) cudaEventDestroy(ready);
    if (!copied) return false;
  }
  return true;
}

bool CudaJointOptimizer::materialize_scaled_sample_copies(int source_sample,
                                                          int first_target_sample, int copy_count,
                                                          const std::vector<float>& scales,
                                                          std::string* error) {
  if (!impl_ || impl_->raw_features == nullptr || impl_->channel_scales == nullptr ||
      source_sample < 0 || first_target_sample < 0 || copy_count < 1 ||
      source_sample >= impl_->samples ||
      int64_t{first_target_sample} + copy_count > impl_->samples ||
      // A source inside the targets would be read and written by the same launch.
      (source_sample >= first_target_sample &&
       source_sample < int64_t{first_target_sample} + copy_count) ||
      scales.size() != static_cast<size_t>(copy_count) * static_cast<size_t>(impl_->raw_channels))
    return fail(error, "invalid CUDA joint optimizer scaled sample materialization request");
  Impl& m = *impl_;
  if (!set_cuda_error(
          cudaMemcpyAsync(m.channel_scales, scales.data(), scales.size() * sizeof(float),
                          cudaMemcpyHostToDevice, m.stream),
          "cudaMemcpyAsync materialize_scaled_sample_copies scales", error))
    return false;
  const size_t sample_values = static_cast<size_t>(m.raw_channels) * m.map_values(1);
  return detail::launch_materialize_scaled_sample_copies(
      m.raw_features + static_cast<size_t>(source_sample) * sample_values, m.channel_scales,
      m.raw_features + static_cast<size_t>(first_target_sample) * sample_values, copy_count,
      m.raw_channels, m.height, m.width, m.stream, error);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
