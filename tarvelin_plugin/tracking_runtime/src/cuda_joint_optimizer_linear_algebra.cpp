// Vector kernels of the joint optimiser (inner products, conjugate-gradient updates from device
// scalars, scalar copy, addition, scaled sample copies, batched-gradient reduction) and the two
// strided-batched cuBLAS products.
#include <cstdint>

#include "kernel_math.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {
namespace detail {

using kernels::launch_checked;

namespace {

void combine_with_beta_from_scalars_kernel(int64_t i, const float* z, const double* scalars,
                                           float* p) {
  const float beta = kernels::beta_from_scalars(scalars);
  p[i] = z[i] + beta * p[i];
}

void update_x_r_from_scalars_kernel(int64_t i, float* x, float* r, const float* p, const float* q,
                                    const double* scalars) {
  const float alpha = kernels::alpha_from_scalars(scalars);
  x[i] += alpha * p[i];
  r[i] -= alpha * q[i];
}

void materialize_scaled_sample_copies_kernel(int64_t i, const float* src, const float* scales,
                                             float* dst, int channels, int64_t plane) {
  const int64_t per_copy = channels * plane;
  const int64_t k = i / per_copy;
  const int64_t within = i - k * per_copy;
  const int64_t c = within / plane;
  dst[i] = src[within] * scales[k * channels + c];
}

void reduce_batched_projection_gradient_kernel(int64_t i, const float* batch, float* accum,
                                               int batch_count, int count) {
  float sum = 0.0f;
  for (int s = 0; s < batch_count; ++s) sum += batch[int64_t{s} * count + i];
  accum[i] += sum;
}

}  // namespace

bool launch_dot_product(const float* a, const float* b, int count, double* result,
                        cudaStream_t stream, std::string* error) {
  return kernels::launch_dot("dot_product_kernel", a, b, count, result, stream, error);
}

bool launch_combine_with_beta_from_scalars(const float* z, const double* scalars, float* p,
                                           int count, cudaStream_t stream, std::string* error) {
  return launch_checked(
      "combine_with_beta_from_scalars_kernel", count, 0, stream, error,
      [=](int64_t i) { combine_with_beta_from_scalars_kernel(i, z, scalars, p); });
}

bool launch_update_x_r_from_scalars(float* x, float* r, const float* p, const float* q,
                                    const double* scalars, int count, cudaStream_t stream,
                                    std::string* error) {
  return launch_checked("update_x_r_from_scalars_kernel", count, 0, stream, error,
                        [=](int64_t i) { update_x_r_from_scalars_kernel(i, x, r, p, q, scalars); });
}

bool launch_store_scalar(double* scalars, int dst_slot, int src_slot, cudaStream_t stream,
                         std::string* error) {
  gpu_layer::launch(dim3(1), dim3(1), 0, stream, 1,
                    [=](int64_t) { scalars[dst_slot] = scalars[src_slot]; });
  return set_cuda_error(cudaGetLastError(), "store_scalar_kernel", error);
}

bool launch_add_in_place(float* x, const float* delta, int count, cudaStream_t stream,
                         std::string* error) {
  return launch_checked("add_in_place_kernel", count, 0, stream, error,
                        [=](int64_t i) { x[i] += delta[i]; });
}

bool launch_materialize_scaled_sample_copies(const float* src, const float* scales, float* dst,
                                             int copies, int channels, int height, int width,
                                             cudaStream_t stream, std::string* error) {
  const int64_t plane = int64_t{height} * width;
  return launch_checked("materialize_scaled_sample_copies_kernel",
                        int64_t{copies} * channels * plane, 0, stream, error, [=](int64_t i) {
                          materialize_scaled_sample_copies_kernel(i, src, scales, dst, channels,
                                                                  plane);
                        });
}

bool gemm_project_features(cublasHandle_t handle, const float* raw, const float* projection,
                           float* out, int samples, int raw_channels, int projected_channels,
                           int height, int width, std::string* error) {
  if (handle == nullptr || raw == nullptr || projection == nullptr || out == nullptr ||
      samples < 1 || raw_channels < 1 || projected_channels < 1 || height < 1 || width < 1) {
    if (error != nullptr) *error = "invalid cuBLAS projection request";
    return false;
  }
  // Column-major: out_s (pixels x projected) = raw_s (pixels x raw) x projection^T, the
  // row-major projected x raw matrix read as its column-major transpose and shared by all s.
  const int pixels = height * width;
  const float one = 1.0f;
  const float zero = 0.0f;
  const cublasStatus_t status = cublasSgemmStridedBatched(
      handle, CUBLAS_OP_N, CUBLAS_OP_N, pixels, projected_channels, raw_channels, &one, raw, pixels,
      static_cast<long long>(raw_channels) * pixels, projection, raw_channels, 0, &zero, out,
      pixels, static_cast<long long>(projected_channels) * pixels, samples);
  if (status != CUBLAS_STATUS_SUCCESS) {
    if (error != nullptr)
      *error =
          std::string("cublasSgemmStridedBatched project_features: ") + cublas_status_name(status);
    return false;
  }
  return true;
}

bool gemm_accumulate_projection_gradient(cublasHandle_t handle, cudaStream_t stream,
                                         const float* raw, const float* grad_projected, float alpha,
                                         float* batch, float* accum, int samples, int raw_channels,
                                         int projected_channels, int height, int width,
                                         std::string* error) {
  if (handle == nullptr || stream == nullptr || raw == nullptr || grad_projected == nullptr ||
      batch == nullptr || accum == nullptr || samples < 1 || raw_channels < 1 ||
      projected_channels < 1 || height < 1 || width < 1) {
    if (error != nullptr) *error = "invalid cuBLAS projection gradient request";
    return false;
  }
  // batch_s (raw x projected, column-major = row-major projected x raw) =
  // alpha raw_s^T grad_s, both pixel-major column blocks.
  const int pixels = height * width;
  const float zero = 0.0f;
  const cublasStatus_t status = cublasSgemmStridedBatched(
      handle, CUBLAS_OP_T, CUBLAS_OP_N, raw_channels, projected_channels, pixels, &alpha, raw,
      pixels, static_cast<long long>(raw_channels) * pixels, grad_projected, pixels,
      static_cast<long long>(projected_channels) * pixels, &zero, batch, raw_channels,
      static_cast<long long>(raw_channels) * projected_channels, samples);
  if (status != CUBLAS_STATUS_SUCCESS) {
    if (error != nullptr)
      *error = std::string("cublasSgemmStridedBatched projection_gradient: ") +
               cublas_status_name(status);
    return false;
  }
  const int count = raw_channels * projected_channels;
  return launch_checked(
      "reduce_batched_projection_gradient_kernel", count, 0, stream, error, [=](int64_t i) {
        reduce_batched_projection_gradient_kernel(i, batch, accum, samples, count);
      });
}

}  // namespace detail

namespace kernels {

bool launch_dot(const char* label, const float* a, const float* b, int count, double* result,
                cudaStream_t stream, std::string* error) {
  gpu_layer::launchSum(grid_for(count), dim3(kBlockThreads), stream, count, result,
                       [=](int64_t i) { return static_cast<double>(a[i]) * b[i]; });
  return detail::set_cuda_error(cudaGetLastError(), label, error);
}

}  // namespace kernels

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
