// The filter trainer's stream and buffer groups.
#include "cuda_filter_trainer_impl.hpp"
#include "device_buffers.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

using detail::set_cuda_error;

namespace {

// A non-blocking stream, of the device's least priority when asked and available.
cudaError_t create_stream(cudaStream_t* stream, bool low_priority) {
  int least = 0;
  int greatest = 0;
  if (low_priority && cudaDeviceGetStreamPriorityRange(&least, &greatest) == cudaSuccess)
    return cudaStreamCreateWithPriority(stream, cudaStreamNonBlocking, least);
  return cudaStreamCreateWithFlags(stream, cudaStreamNonBlocking);
}

}  // namespace

CudaFilterTrainer::CudaFilterTrainer() : impl_(std::make_unique<Impl>()) {}

CudaFilterTrainer::~CudaFilterTrainer() {
  if (!impl_) return;
  Impl& m = *impl_;
  using buffers::slot;
  for (const buffers::Member& member : {buffers::Member{slot(&m.features), false, ""},
                                        {slot(&m.labels), false, ""},
                                        {slot(&m.sample_weights), false, ""},
                                        {slot(&m.filter), false, ""},
                                        {slot(&m.response), false, ""},
                                        {slot(&m.activation_grad), false, ""},
                                        {slot(&m.weighted_response), false, ""},
                                        {slot(&m.x), false, ""},
                                        {slot(&m.r), false, ""},
                                        {slot(&m.r_prev), false, ""},
                                        {slot(&m.p), false, ""},
                                        {slot(&m.q), false, ""},
                                        {slot(&m.scalar), false, ""},
                                        {slot(&m.filter_host), true, ""},
                                        {slot(&m.scalar_host), true, ""}})
    buffers::release(member);
  if (m.stream != nullptr) cudaStreamDestroy(m.stream);
}

bool CudaFilterTrainer::ensure_capacity(int32_t samples, int32_t channels, int32_t height,
                                        int32_t width, int32_t filter_height, int32_t filter_width,
                                        bool low_priority_stream, std::string* error) {
  if (!impl_ || samples <= 0 || channels <= 0 || height <= 0 || width <= 0 || filter_height < 1 ||
      filter_width < 1) {
    if (error != nullptr) *error = "invalid CUDA filter trainer dimensions";
    return false;
  }
  Impl& m = *impl_;
  if (m.stream == nullptr || m.low_priority_stream != low_priority_stream) {
    if (m.stream != nullptr) {
      const cudaError_t destroyed = cudaStreamDestroy(m.stream);
      m.stream = nullptr;
      if (!set_cuda_error(destroyed, "cudaStreamDestroy filter trainer", error)) return false;
    }
    if (!set_cuda_error(create_stream(&m.stream, low_priority_stream),
                        "cudaStreamCreate filter trainer", error)) {
      m.stream = nullptr;
      return false;
    }
    m.low_priority_stream = low_priority_stream;
  }

  const size_t f = sizeof(float);
  const size_t n = static_cast<size_t>(samples);
  const size_t map = n * static_cast<size_t>(height) * static_cast<size_t>(width) * f;
  const size_t vector = static_cast<size_t>(channels) * static_cast<size_t>(filter_height) *
                        static_cast<size_t>(filter_width) * f;
  using buffers::slot;
  return buffers::ensure_group({{slot(&m.features), false, "cudaMalloc features"}},
                               &m.features_bytes, map * static_cast<size_t>(channels), error) &&
         buffers::ensure_group({{slot(&m.labels), false, "cudaMalloc labels"}}, &m.labels_bytes,
                               map, error) &&
         buffers::ensure_group({{slot(&m.sample_weights), false, "cudaMalloc sample_weights"}},
                               &m.sample_weights_bytes, n * f, error) &&
         buffers::ensure_group({{slot(&m.filter), false, "cudaMalloc filter"},
                                {slot(&m.filter_host), true, "cudaMallocHost filter"}},
                               &m.filter_bytes, vector, error) &&
         buffers::ensure_group(
             {{slot(&m.response), false, "cudaMalloc response"},
              {slot(&m.activation_grad), false, "cudaMalloc activation_grad"},
              {slot(&m.weighted_response), false, "cudaMalloc weighted_response"}},
             &m.map_bytes, map, error) &&
         buffers::ensure_group({{slot(&m.x), false, "cudaMalloc x"},
                                {slot(&m.r), false, "cudaMalloc r"},
                                {slot(&m.r_prev), false, "cudaMalloc r_prev"},
                                {slot(&m.p), false, "cudaMalloc p"},
                                {slot(&m.q), false, "cudaMalloc q"}},
                               &m.vector_bytes, vector, error) &&
         buffers::ensure_group({{slot(&m.scalar), false, "cudaMalloc scalar"},
                                {slot(&m.scalar_host), true, "cudaMallocHost scalar"}},
                               &m.scalar_bytes, 3 * sizeof(double), error);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
