// One Gauss-Newton step of the ATOM filter objective on the GPU:
//   loss = sum_n w_n sum_(y,x) (a(f * X_n) - label_n)^2 + lambda |f|^2,
// a(s) = s for s >= 0 and 0.05 (exp(20 s) - 1) below, linearised at the given filter f0 and
// solved by K conjugate-gradient iterations on the trainer's own stream; the host waits once,
// for the result f0 + delta.
//
// Not safe for concurrent use: the owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cuda_runtime_api.h"

namespace brisal_tracker::tracking_runtime::tracker::atom {

class CudaFilterTrainer {
 public:
  // Features already in device memory (N x C x H x W floats, sample, channel, row, column) and
  // the stream that writes them (may be null).
  struct DeviceFeatureView {
    const float* features = nullptr;
    cudaStream_t producer_stream = nullptr;
  };

  CudaFilterTrainer();
  ~CudaFilterTrainer();
  CudaFilterTrainer(const CudaFilterTrainer&) = delete;
  CudaFilterTrainer& operator=(const CudaFilterTrainer&) = delete;

  // Makes the stream (of the lowest priority when asked) and all buffers fit the request;
  // buffers only grow.
  bool ensure_capacity(int32_t samples, int32_t channels, int32_t height, int32_t width,
                       int32_t filter_height, int32_t filter_width, bool low_priority_stream,
                       std::string* error = nullptr);

  // Trains from host features on the lowest-priority stream, so that tracking work on other
  // streams goes first. Only the first `samples` weights are used. On success `output_filter`
  // holds C x fh x fw values; on failure it is left as it was. K <= 0 runs one iteration.
  bool optimize_filter(const std::vector<float>& features, const std::vector<float>& labels,
                       const std::vector<float>& sample_weights, int32_t samples, int32_t channels,
                       int32_t height, int32_t width, const std::vector<float>& initial_filter,
                       int32_t filter_height, int32_t filter_width, float regularization,
                       int32_t iterations, std::vector<float>* output_filter,
                       std::string* error = nullptr);

  // Trains from device features at normal priority, ordered after their producer stream
  // without blocking the host.
  bool optimize_filter_device_features(
      const DeviceFeatureView& view, const std::vector<float>& labels,
      const std::vector<float>& sample_weights, int32_t samples, int32_t channels, int32_t height,
      int32_t width, const std::vector<float>& initial_filter, int32_t filter_height,
      int32_t filter_width, float regularization, int32_t iterations,
      std::vector<float>* output_filter, std::string* error = nullptr);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
