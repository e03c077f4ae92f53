// Device operations of the joint optimiser: the correlation, its two adjoints, the residual and
// normal-operator weightings, the conjugate-gradient vector steps driven by device scalars, and
// the two strided-batched products. Every launcher issues its kernel on `stream` (one
// dimension, 256-thread blocks), reads the last CUDA error and reports it as
// "<kernel name>: <CUDA error text>". Launchers do not check their arguments: a launch of zero
// elements fails with CUDA's configuration error.
//
// Correlation convention (shared with the tracking-time classifier): with pad_y = fh / 2 and
// pad_x = fw / 2, response[s][y][x] = sum over c, ky, kx of
// filter[c][ky][kx] x features[s][c][y + ky - pad_y][x + kx - pad_x], zero outside the map.
// Feature samples are (sample, channel, row, column); maps (sample, row, column); filters
// (channel, row, column); projections (projected channel, raw channel). Scalar blocks are three
// doubles: rho, rho2 or pq, rho_prev.
#pragma once

#include <string>

#include "cublas_v2.h"
#include "cuda_runtime_api.h"

namespace brisal_tracker::tracking_runtime::tracker::atom::detail {

// True for success; otherwise writes "<label>: <CUDA error text>" when `error` is set.
bool set_cuda_error(cudaError_t code, const char* label, std::string* error);

// "CUBLAS_STATUS_..." name of a status; "CUBLAS_STATUS_UNKNOWN" for codes without one.
const char* cublas_status_name(cublasStatus_t status);

// response = correlation of features with filter (overwrites).
bool launch_classify_samples(const float* features, const float* filter, float* response,
                             int samples, int channels, int height, int width, int filter_height,
                             int filter_width, cudaStream_t stream, std::string* error);

// Two independent correlations of one shape in one launch.
bool launch_classify_sample_pair(const float* features_a, const float* filter_a, float* response_a,
                                 const float* features_b, const float* filter_b, float* response_b,
                                 int samples, int channels, int height, int width,
                                 int filter_height, int filter_width, cudaStream_t stream,
                                 std::string* error);

// filter_grad += alpha x (adjoint of the correlation with respect to the filter), summed over
// the samples.
bool launch_accumulate_filter_gradient(const float* features, const float* grad_response,
                                       float alpha, float* filter_grad, int samples, int channels,
                                       int height, int width, int filter_height, int filter_width,
                                       cudaStream_t stream, std::string* error);

// grad_features = adjoint of the correlation with respect to the features (overwrites).
bool launch_backprop_to_projected_feature(const float* grad_response, const float* filter,
                                          float* grad_features, int samples, int channels,
                                          int height, int width, int filter_height,
                                          int filter_width, cudaStream_t stream,
                                          std::string* error);

// activation_grad = act'(v); weighted_grad = weight act'(v) (act(v) - label), with
// act(v) = v for v >= 0 and 0.05 (exp(20 v) - 1) below.
bool launch_compute_weighted_residual_grad(const float* response, const float* labels, float weight,
                                           float* activation_grad, float* weighted_grad,
                                           int samples, int height, int width, cudaStream_t stream,
                                           std::string* error);

// out = weight act'^2 (response + response_aux).
bool launch_compute_weighted_jtj_response(const float* response, const float* response_aux,
                                          const float* activation_grad, float weight, float* out,
                                          int samples, int height, int width, cudaStream_t stream,
                                          std::string* error);

bool launch_set_scaled_vector(const float* src, float scale, float* dst, int count,
                              cudaStream_t stream, std::string* error);

// *result += a . b in double precision (never cleared here).
bool launch_dot_product(const float* a, const float* b, int count, double* result,
                        cudaStream_t stream, std::string* error);

// p = z + beta p, beta = max(0, (rho - rho2) / max(rho_prev, 1e-12)) formed on the device.
bool launch_combine_with_beta_from_scalars(const float* z, const double* scalars, float* p,
                                           int count, cudaStream_t stream, std::string* error);

// x += alpha p, r -= alpha q, alpha = rho / pq formed on the device, 0 when |pq| < 1e-12.
bool launch_update_x_r_from_scalars(float* x, float* r, const float* p, const float* q,
                                    const double* scalars, int count, cudaStream_t stream,
                                    std::string* error);

bool launch_store_scalar(double* scalars, int dst_slot, int src_slot, cudaStream_t stream,
                         std::string* error);

bool launch_add_in_place(float* x, const float* delta, int count, cudaStream_t stream,
                         std::string* error);

// dst sample k = src sample with channel c scaled by scales[k x channels + c].
bool launch_materialize_scaled_sample_copies(const float* src, const float* scales, float* dst,
                                             int copies, int channels, int height, int width,
                                             cudaStream_t stream, std::string* error);

// out[s][p][pixel] = sum over c of raw[s][c][pixel] x projection[p][c], on the handle's stream.
bool gemm_project_features(cublasHandle_t handle, const float* raw, const float* projection,
                           float* out, int samples, int raw_channels, int projected_channels,
                           int height, int width, std::string* error);

// batch[s][p][c] = alpha x sum over pixels of raw[s][c][pixel] x grad_projected[s][p][pixel],
// then accum += the sum over s of batch[s]. `stream` must be the handle's stream, so that the
// reduction follows the product; `batch` holds samples x raw x projected floats.
bool gemm_accumulate_projection_gradient(cublasHandle_t handle, cudaStream_t stream,
                                         const float* raw, const float* grad_projected, float alpha,
                                         float* batch, float* accum, int samples, int raw_channels,
                                         int projected_channels, int height, int width,
                                         std::string* error);

}  // namespace brisal_tracker::tracking_runtime::tracker::atom::detail
