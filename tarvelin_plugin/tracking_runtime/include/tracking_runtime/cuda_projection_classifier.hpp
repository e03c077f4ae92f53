// Projection and classification of backbone features that are already in device memory: the
// features are projected with the learned matrix, correlated with the filter, and only the
// response maps (and on request one projected sample) come back to the host.
//
// Used by one thread at a time; all GPU work goes to the stream passed in. Buffers only grow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cuda_runtime_api.h"

namespace brisal_tracker::tracking_runtime::tracker::atom {

class CudaProjectionClassifier {
 public:
  CudaProjectionClassifier();
  ~CudaProjectionClassifier();
  CudaProjectionClassifier(const CudaProjectionClassifier&) = delete;
  CudaProjectionClassifier& operator=(const CudaProjectionClassifier&) = delete;

  // Grows the buffers for `batch` samples of the given sizes and records the sizes; a buffer is
  // replaced only when a larger one is needed.
  bool ensure_capacity(int32_t batch, int32_t feature_channels, int32_t projected_channels,
                       int32_t feature_height, int32_t feature_width, int32_t filter_height,
                       int32_t filter_width, std::string* error = nullptr);

  // Copies the weights synchronously, so they are in place before any later launch. Without
  // projection the matrix is not looked at and the features must already have the projected
  // channel count.
  bool upload_weights(const std::vector<float>& projection, bool use_projection,
                      int32_t feature_channels, int32_t projected_channels,
                      const std::vector<float>& filter, int32_t filter_height, int32_t filter_width,
                      std::string* error = nullptr);

  // Projects and classifies `count` samples (sample, channel, row, column) on `stream`; nothing
  // waits for the device.
  bool project_and_classify(const float* features, int32_t count, cudaStream_t stream,
                            std::string* error = nullptr);

  // Copies `count` response maps (sample-major, each height x width) into `out` and waits for
  // the stream. The optional events enclose only the copy (the caller's stage timing).
  bool download_responses(int32_t count, std::vector<float>* out, cudaStream_t stream,
                          std::string* error = nullptr, cudaEvent_t start = nullptr,
                          cudaEvent_t stop = nullptr) const;

  // Copies projected sample `index` (output_channels x height x width) into `out`.
  bool download_projected_sample(int32_t index, std::vector<float>* out, cudaStream_t stream,
                                 std::string* error = nullptr, cudaEvent_t start = nullptr,
                                 cudaEvent_t stop = nullptr) const;

  int32_t output_channels() const;
  int32_t height() const;
  int32_t width() const;
  int32_t last_batch() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
