#include "tracking_runtime/cuda_projection_classifier.hpp"

#include <cstring>

#include "device_buffers.hpp"
#include "kernel_math.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

using detail::set_cuda_error;

struct CudaProjectionClassifier::Impl {
  float* projection = nullptr;
  float* filter = nullptr;
  float* projected = nullptr;
  float* response = nullptr;
  float* response_host = nullptr;
  size_t projection_bytes = 0;
  size_t filter_bytes = 0;
  size_t projected_bytes = 0;
  size_t response_bytes = 0;
  int32_t max_batch = 0;
  int32_t input_channels = 0;
  int32_t output_channels = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t filter_height = 0;
  int32_t filter_width = 0;
  int32_t last_batch = 0;
  bool use_projection = false;
};

namespace {

// Thread i = (n, o, pixel) of the projected features. Each thread of a pixel that starts a run
// of four computes the four neighbouring outputs of its row at once, so that feature rows are
// read as vectors; the three threads after it return.
void project_features_kernel(int64_t i, const float* features, const float* projection,
                             float* projected, int input_channels, int output_channels,
                             int64_t plane) {
  const int64_t row = i / plane;  // n x output_channels + o
  const int64_t pixel = i - row * plane;
  if (pixel % 4 != 0) return;
  const int64_t n = row / output_channels;
  const int64_t o = row - n * output_channels;
  const float* p = projection + o * input_channels;
  const float* x = features + n * input_channels * plane + pixel;
  float* out = projected + i;
  if (pixel + 4 <= plane) {
    kernels::float4v acc{};
    for (int c = 0; c < input_channels; ++c) acc += p[c] * kernels::load4(x + c * plane);
    kernels::store4(out, acc);
    return;
  }
  for (int64_t k = 0; k < plane - pixel; ++k) {
    float sum = 0.0f;
    for (int c = 0; c < input_channels; ++c) sum += p[c] * x[c * plane + k];
    out[k] = sum;
  }
}

bool record_event(cudaEvent_t event, cudaStream_t stream, const char* label, std::string* error) {
  return event == nullptr || set_cuda_error(cudaEventRecord(event, stream), label, error);
}

}  // namespace

CudaProjectionClassifier::CudaProjectionClassifier() : impl_(std::make_unique<Impl>()) {}

CudaProjectionClassifier::~CudaProjectionClassifier() {
  if (!impl_) return;
  if (impl_->projection != nullptr) cudaFree(impl_->projection);
  if (impl_->filter != nullptr) cudaFree(impl_->filter);
  if (impl_->projected != nullptr) cudaFree(impl_->projected);
  if (impl_->response != nullptr) cudaFree(impl_->response);
  if (impl_->response_host != nullptr) cudaFreeHost(impl_->response_host);
}

bool CudaProjectionClassifier::ensure_capacity(int32_t batch, int32_t feature_channels,
                                               int32_t projected_channels, int32_t feature_height,
                                               int32_t feature_width, int32_t filter_height,
                                               int32_t filter_width, std::string* error) {
  if (!impl_ || batch <= 0 || feature_channels <= 0 || projected_channels <= 0 ||
      feature_height <= 0 || feature_width <= 0 || filter_height <= 0 || filter_width <= 0) {
    if (error != nullptr) *error = "invalid CUDA projection/classifier dimensions";
    return false;
  }
  Impl& m = *impl_;
  const size_t f = sizeof(float);
  const size_t map = static_cast<size_t>(feature_height) * static_cast<size_t>(feature_width);
  const size_t projection_bytes =
      static_cast<size_t>(projected_channels) * static_cast<size_t>(feature_channels) * f;
  const size_t filter_bytes = static_cast<size_t>(projected_channels) *
                              static_cast<size_t>(filter_height) *
                              static_cast<size_t>(filter_width) * f;
  const size_t projected_bytes =
      static_cast<size_t>(projected_channels) * map * static_cast<size_t>(batch) * f;
  const size_t response_bytes = map * static_cast<size_t>(batch) * f;
  using buffers::slot;
  if (!buffers::ensure_group({{slot(&m.projection), false, "cudaMalloc projection"}},
                             &m.projection_bytes, projection_bytes, error) ||
      !buffers::ensure_group({{slot(&m.filter), false, "cudaMalloc filter"}}, &m.filter_bytes,
                             filter_bytes, error) ||
      !buffers::ensure_group({{slot(&m.projected), false, "cudaMalloc projected"}},
                             &m.projected_bytes, projected_bytes, error) ||
      !buffers::ensure_group({{slot(&m.response), false, "cudaMalloc response"},
                              {slot(&m.response_host), true, "cudaMallocHost response"}},
                             &m.response_bytes, response_bytes, error))
    return false;
  m.max_batch = batch;
  m.input_channels = feature_channels;
  m.output_channels = projected_channels;
  m.height = feature_height;
  m.width = feature_width;
  m.filter_height = filter_height;
  m.filter_width = filter_width;
  return true;
}

bool CudaProjectionClassifier::upload_weights(const std::vector<float>& projection,
                                              bool use_projection, int32_t feature_channels,
                                              int32_t projected_channels,
                                              const std::vector<float>& filter,
                                              int32_t filter_height, int32_t filter_width,
                                              std::string* error) {
  if (!impl_) {
    if (error != nullptr) *error = "CUDA projection/classifier is not initialized";
    return false;
  }
  Impl& m = *impl_;
  if (feature_channels != m.input_channels || projected_channels != m.output_channels ||
      filter_height != m.filter_height || filter_width != m.filter_width) {
    if (error != nullptr)
      *error = "CUDA projection/classifier dimensions do not match uploaded weights";
    return false;
  }
  const size_t filter_count = static_cast<size_t>(m.filter_height) *
                              static_cast<size_t>(m.filter_width) *
                              static_cast<size_t>(m.output_channels);
  if (filter.size() != filter_count) {
    if (error != nullptr) *error = "invalid filter size for CUDA projection/classifier";
    return false;
  }
  if (use_projection) {
    const size_t projection_count =
        static_cast<size_t>(m.output_channels) * static_cast<size_t>(m.input_channels);
    if (projection.size() != projection_count) {
      if (error != nullptr) *error = "invalid projection size for CUDA projection/classifier";
      return false;
    }
    if (!set_cuda_error(cudaMemcpy(m.projection, projection.data(),
                                   projection_count * sizeof(float), cudaMemcpyHostToDevice),
                        "cudaMemcpy projection", error))
      return false;
  }
  if (!set_cuda_error(
          cudaMemcpy(m.filter, filter.data(), filter_count * sizeof(float), cudaMemcpyHostToDevice),
          "cudaMemcpy filter", error))
    return false;
  m.use_projection = use_projection;
  return true;
}

bool CudaProjectionClassifier::project_and_classify(const float* features, int32_t count,
                                                    cudaStream_t stream, std::string* error) {
  if (!impl_ || features == nullptr || count < 1 || count > impl_->max_batch) {
    if (error != nullptr) *error = "invalid CUDA projection/classifier launch arguments";
    return false;
  }
  const Impl& m = *impl_;
  const int channels = m.output_channels;
  const int height = m.height;
  const int width = m.width;
  const int64_t plane = int64_t{height} * width;
  const int64_t elements = int64_t{channels} * plane * count;
  if (m.use_projection) {
    const float* projection = m.projection;
    float* projected = m.projected;
    const int input_channels = m.input_channels;
    if (!kernels::launch_checked("project_features_kernel", elements, 0, stream, error,
                                 [=](int64_t i) {
                                   project_features_kernel(i, features, projection, projected,
                                                           input_channels, channels, plane);
                                 }))
      return false;
  } else if (!set_cuda_error(cudaMemcpyAsync(m.projected, features,
                                             static_cast<size_t>(elements) * sizeof(float),
                                             cudaMemcpyDeviceToDevice, stream),
                             "cudaMemcpyAsync projected", error)) {
    return false;
  }
  // classify_kernel: one thread per response pixel; the 4 x 4 filter takes the unrolled body.
  if (!kernels::launch_correlation({"classify_kernel", 0, "classify_kernel", 0}, m.projected,
                                   m.filter, m.response, count, channels, height, width,
                                   m.filter_height, m.filter_width, stream, error))
    return false;
  impl_->last_batch = count;
  return true;
}

bool CudaProjectionClassifier::download_responses(int32_t count, std::vector<float>* out,
                                                  cudaStream_t stream, std::string* error,
                                                  cudaEvent_t start, cudaEvent_t stop) const {
  if (!impl_ || out == nullptr || count <= 0 || count > impl_->last_batch) {
    if (error != nullptr) *error = "invalid CUDA response download request";
    return false;
  }
  const Impl& m = *impl_;
  const size_t values =
      static_cast<size_t>(count) * static_cast<size_t>(m.height) * static_cast<size_t>(m.width);
  if (!record_event(start, stream, "cudaEventRecord response start", error) ||
      !set_cuda_error(cudaMemcpyAsync(m.response_host, m.response, values * sizeof(float),
                                      cudaMemcpyDeviceToHost, stream),
                      "cudaMemcpyAsync response", error) ||
      !record_event(stop, stream, "cudaEventRecord response stop", error) ||
      !set_cuda_error(cudaStreamSynchronize(stream), "cudaStreamSynchronize response", error))
    return false;
  out->assign(m.response_host, m.response_host + values);
  return true;
}

bool CudaProjectionClassifier::download_projected_sample(int32_t index, std::vector<float>* out,
                                                         cudaStream_t stream, std::string* error,
                                                         cudaEvent_t start,
                                                         cudaEvent_t stop) const {
  if (!impl_ || index < 0 || out == nullptr || index >= impl_->last_batch) {
    if (error != nullptr) *error = "invalid CUDA projected sample download request";
    return false;
  }
  const Impl& m = *impl_;
  const size_t values = static_cast<size_t>(m.output_channels) * static_cast<size_t>(m.height) *
                        static_cast<size_t>(m.width);
  out->resize(values);
  return record_event(start, stream, "cudaEventRecord projected start", error) &&
         set_cuda_error(cudaMemcpyAsync(out->data(), m.projected + values * index,
                                        values * sizeof(float), cudaMemcpyDeviceToHost, stream),
                        "cudaMemcpyAsync projected sample", error) &&
         record_event(stop, stream, "cudaEventRecord projected stop", error) &&
         set_cuda_error(cudaStreamSynchronize(stream), "cudaStreamSynchronize projected sample",
                        error);
}

int32_t CudaProjectionClassifier::output_channels() const {
  return impl_ ? impl_->output_channels : 0;
}
int32_t CudaProjectionClassifier::height() const {
  return impl_ ? impl_->height : 0;
}
int32_t CudaProjectionClassifier::width() const {
  return impl_ ? impl_->width : 0;
}
int32_t CudaProjectionClassifier::last_batch() const {
  return impl_ ? impl_->last_batch : 0;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
