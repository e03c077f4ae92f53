// Correlation kernels of the joint optimiser: the correlation, its filter and feature adjoints,
// the residual and normal-operator weightings, and vector scaling. Each kernel is the body of
// one device thread; its launcher runs it through the GPU layer.
#include <cstdint>

#include "kernel_math.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {
namespace detail {

using kernels::launch_checked;
using kernels::PixelIndex;

// Input adjoint of the 4 x 4 correlation, thread i = (s, c, y, x); `index` walks the
// samples x channels planes.
template <int FH, int FW>
void backprop_to_projected_feature_fixed_filter_kernel(int64_t i, const PixelIndex& index,
                                                       const kernels::Divider& per_channel,
                                                       const float* grad_response,
                                                       const float* filter, float* grad_features,
                                                       int channels, int height, int width) {
  static_assert(FH == 4 && FW == 4, "only the 4 x 4 filter has a fixed form");
  kernels::backprop_thread_4x4(i, index, per_channel, grad_response, filter, grad_features,
                               channels, height, width);
}

namespace {

size_t filter_bytes(int channels, int filter_height, int filter_width) {
  return static_cast<size_t>(channels) * filter_height * filter_width * sizeof(float);
}

void classify_samples_kernel(int64_t i, const PixelIndex& index, const float* features,
                             const float* filter, float* response, int channels, int height,
                             int width, int filter_height, int filter_width) {
  const PixelIndex::Pixel p = index(i);
  response[i] =
      kernels::correlate_at(features + p.sample * channels * height * width, filter, channels,
                            height, width, filter_height, filter_width, p.y, p.x);
}

template <int FH, int FW>
void classify_samples_fixed_filter_kernel(int64_t i, const PixelIndex& index, const float* features,
                                          const float* filter, float* response, int channels,
                                          int height, int width) {
  static_assert(FH == 4 && FW == 4, "only the 4 x 4 filter has a fixed form");
  kernels::correlate_thread_4x4(i, index, features, filter, response, channels, height, width);
}

void classify_sample_pair_kernel(int64_t i, const PixelIndex& index, const float* features_a,
                                 const float* filter_a, float* response_a, const float* features_b,
                                 const float* filter_b, float* response_b, int channels, int height,
                                 int width, int filter_height, int filter_width) {
  const PixelIndex::Pixel p = index(i);
  const int64_t offset = p.sample * channels * height * width;
  response_a[i] = kernels::correlate_at(features_a + offset, filter_a, channels, height, width,
                                        filter_height, filter_width, p.y, p.x);
  response_b[i] = kernels::correlate_at(features_b + offset, filter_b, channels, height, width,
                                        filter_height, filter_width, p.y, p.x);
}

template <int FH, int FW>
void classify_sample_pair_fixed_filter_kernel(int64_t i, const PixelIndex& index,
                                              const float* features_a, const float* filter_a,
                                              float* response_a, const float* features_b,
                                              const float* filter_b, float* response_b,
                                              int channels, int height, int width) {
  static_assert(FH == 4 && FW == 4, "only the 4 x 4 filter has a fixed form");
  const int64_t sample_values = int64_t{channels} * height * width;
  kernels::dispatch_run(
      i, index, 2, width - 2,
      [&](const PixelIndex::Pixel& p) {
        const int64_t offset = p.sample * sample_values;
        kernels::correlate_run_4x4(features_a + offset, filter_a, channels, height, width, p.y, p.x,
                                   response_a + i);
        kernels::correlate_run_4x4(features_b + offset, filter_b, channels, height, width, p.y, p.x,
                                   response_b + i);
      },
      [&](const PixelIndex::Pixel& p) {
        const int64_t offset = p.sample * sample_values;
        response_a[i] = kernels::correlate_at_4x4(features_a + offset, filter_a, channels, height,
                                                  width, p.y, p.x);
        response_b[i] = kernels::correlate_at_4x4(features_b + offset, filter_b, channels, height,
                                                  width, p.y, p.x);
      });
}

void backprop_to_projected_feature_kernel(int64_t i, const PixelIndex& index,
                                          const kernels::Divider& per_channel,
                                          const float* grad_response, const float* filter,
                                          float* grad_features, int channels, int height, int width,
                                          int filter_height, int filter_width) {
  const PixelIndex::Pixel p = index(i);
  const int64_t s = per_channel.divide(p.sample);
  const int64_t c = p.sample - s * channels;
  grad_features[i] = kernels::backprop_at(grad_response + s * height * width,
                                          filter + c * filter_height * filter_width, height, width,
                                          filter_height, filter_width, p.y, p.x);
}

void compute_weighted_residual_grad_kernel(int64_t i, const float* response, const float* labels,
                                           float weight, float* activation_grad,
                                           float* weighted_grad) {
  const float v = response[i];
  const float d = kernels::activation_derivative(v);
  activation_grad[i] = d;
  weighted_grad[i] = weight * d * (kernels::activation(v) - labels[i]);
}

void compute_weighted_jtj_response_kernel(int64_t i, const float* response,
                                          const float* response_aux, const float* activation_grad,
                                          float weight, float* out) {
  const float d = activation_grad[i];
  out[i] = (weight * d * d) * (response[i] + response_aux[i]);
}

}  // namespace

bool launch_classify_samples(const float* features, const float* filter, float* response,
                             int samples, int channels, int height, int width, int filter_height,
                             int filter_width, cudaStream_t stream, std::string* error) {
  const size_t shared = filter_bytes(channels, filter_height, filter_width);
  return kernels::launch_correlation(
      {"classify_samples_kernel", shared, "classify_samples_fixed_filter_kernel<4,4>", shared},
      features, filter, response, samples, channels, height, width, filter_height, filter_width,
      stream, error);
}

bool launch_classify_sample_pair(const float* features_a, const float* filter_a, float* response_a,
                                 const float* features_b, const float* filter_b, float* response_b,
                                 int samples, int channels, int height, int width,
                                 int filter_height, int filter_width, cudaStream_t stream,
                                 std::string* error) {
  const int64_t count = int64_t{samples} * height * width;
  const size_t shared = 2 * filter_bytes(channels, filter_height, filter_width);
  const PixelIndex index(height, width);
  if (filter_height == 4 && filter_width == 4)
    return launch_checked("classify_sample_pair_fixed_filter_kernel<4,4>", count, shared, stream,
                          error, [=](int64_t i) {
                            classify_sample_pair_fixed_filter_kernel<4, 4>(
                                i, index, features_a, filter_a, response_a, features_b, filter_b,
                                response_b, channels, height, width);
                          });
  return launch_checked("classify_sample_pair_kernel", count, shared, stream, error,
                        [=](int64_t i) {
                          classify_sample_pair_kernel(i, index, features_a, filter_a, response_a,
                                                      features_b, filter_b, response_b, channels,
                                                      height, width, filter_height, filter_width);
                        });
}

bool launch_accumulate_filter_gradient(const float* features, const float* grad_response,
                                       float alpha, float* filter_grad, int samples, int channels,
                                       int height, int width, int filter_height, int filter_width,
                                       cudaStream_t stream, std::string* error) {
  return kernels::launch_filter_gradient("accumulate_filter_gradient_kernel", features,
                                         grad_response, alpha, filter_grad, samples, channels,
                                         height, width, filter_height, filter_width, stream, error);
}

bool launch_backprop_to_projected_feature(const float* grad_response, const float* filter,
                                          float* grad_features, int samples, int channels,
                                          int height, int width, int filter_height,
                                          int filter_width, cudaStream_t stream,
                                          std::string* error) {
  const int64_t count = int64_t{samples} * channels * height * width;
  const size_t shared = filter_bytes(channels, filter_height, filter_width);
  const PixelIndex index(height, width);
  const kernels::Divider per_channel(channels);
  if (filter_height == 4 && filter_width == 4)
    return launch_checked("backprop_to_projected_feature_fixed_filter_kernel<4,4>", count, shared,
                          stream, error, [=](int64_t i) {
                            backprop_to_projected_feature_fixed_filter_kernel<4, 4>(
                                i, index, per_channel, grad_response, filter, grad_features,
                                channels, height, width);
                          });
  return launch_checked(
      "backprop_to_projected_feature_kernel", count, shared, stream, error, [=](int64_t i) {
        backprop_to_projected_feature_kernel(i, index, per_channel, grad_response, filter,
                                             grad_features, channels, height, width, filter_height,
                                             filter_width);
      });
}

bool launch_compute_weighted_residual_grad(const float* response, const float* labels, float weight,
                                           float* activation_grad, float* weighted_grad,
                                           int samples, int height, int width, cudaStream_t stream,
                                           std::string* error) {
  return launch_checked("compute_weighted_residual_grad_kernel", int64_t{samples} * height * width,
                        0, stream, error, [=](int64_t i) {
                          compute_weighted_residual_grad_kernel(i, response, labels, weight,
                                                                activation_grad, weighted_grad);
                        });
}

bool launch_compute_weighted_jtj_response(const float* response, const float* response_aux,
                                          const float* activation_grad, float weight, float* out,
                                          int samples, int height, int width, cudaStream_t stream,
                                          std::string* error) {
  return launch_checked("compute_weighted_jtj_response_kernel", int64_t{samples} * height * width,
                        0, stream, error, [=](int64_t i) {
                          compute_weighted_jtj_response_kernel(i, response, response_aux,
                                                               activation_grad, weight, out);
                        });
}

bool launch_set_scaled_vector(const float* src, float scale, float* dst, int count,
                              cudaStream_t stream, std::string* error) {
  return kernels::launch_scaled_vector("set_scaled_vector_kernel", src, scale, dst, count, stream,
                                       error);
}

}  // namespace detail

namespace kernels {

bool launch_correlation(const CorrelationLaunch& kind, const float* features, const float* filter,
                        float* response, int samples, int channels, int height, int width,
                        int filter_height, int filter_width, cudaStream_t stream,
                        std::string* error) {
  const int64_t count = int64_t{samples} * height * width;
  const PixelIndex index(height, width);
  if (filter_height == 4 && filter_width == 4)
    return launch_checked(kind.fixed_label, count, kind.fixed_shared_bytes, stream, error,
                          [=](int64_t i) {
                            detail::classify_samples_fixed_filter_kernel<4, 4>(
                                i, index, features, filter, response, channels, height, width);
                          });
  return launch_checked(
      kind.general_label, count, kind.general_shared_bytes, stream, error, [=](int64_t i) {
        detail::classify_samples_kernel(i, index, features, filter, response, channels, height,
                                        width, filter_height, filter_width);
      });
}

bool launch_filter_gradient(const char* label, const float* features, const float* grad_response,
                            float alpha, float* filter_grad, int samples, int channels, int height,
                            int width, int filter_height, int filter_width, cudaStream_t stream,
                            std::string* error) {
  const int64_t count = int64_t{channels} * filter_height * filter_width;
  return launch_checked(label, count, 0, stream, error, [=](int64_t i) {
    accumulate_filter_gradient_thread(i, features, grad_response, alpha, filter_grad, samples,
                                      channels, height, width, filter_height, filter_width);
  });
}

bool launch_scaled_vector(const char* label, const float* src, float scale, float* dst, int count,
                          cudaStream_t stream, std::string* error) {
  return launch_checked(label, count, 0, stream, error,
                        [=](int64_t i) { dst[i] = scale * src[i]; });
}

}  // namespace kernels

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
