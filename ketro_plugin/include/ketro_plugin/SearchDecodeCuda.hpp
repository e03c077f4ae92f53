// The GPU decode of one search inference: the cls and reg maps of the engine, still on the
// device, become one answer (move, new size, score and diagnostics) in one kernel launch of a
// single block and one small read-back. docs/siamese.md gives the decode's meaning.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "cuda_runtime_api.h"

namespace ketro_plugin {
namespace detail {

// One decoded step, in frame pixels of the tracking coordinates.
struct DecodeKernelResult {
  int32_t valid = 0;  // non-zero when a cell was chosen
  float dx = 0.0f;    // move of the target centre
  float dy = 0.0f;
  float width = 0.0f;  // new target size
  float height = 0.0f;
  float score = 0.0f;  // sigmoid of the chosen cell's cls value
  float peak = 0.0f;   // chosen score / mean score of all cells
  float shift = 0.0f;  // chosen cell's move relative to the target size
  float scale = 0.0f;  // chosen cell's size relative to the target size
};

// At most one thread per cell in one block.
constexpr int kMaxDecodeCells = 1024;

class SearchDecodeCuda {
 public:
  SearchDecodeCuda() = default;
  ~SearchDecodeCuda();
  SearchDecodeCuda(const SearchDecodeCuda&) = delete;
  SearchDecodeCuda& operator=(const SearchDecodeCuda&) = delete;

  // Cell coordinates (search-input pixels) and window weights, one per cell in row order.
  void configure(const std::vector<float>& gridX, const std::vector<float>& gridY,
                 const cv::Mat& window);
  // Decodes the maps of the inference enqueued on `stream` and waits for it.
  DecodeKernelResult decode(const float* cls, const float* reg, int32_t scoreSize,
                            int32_t instanceSize, float targetW, float targetH, float scaleZ,
                            float penaltyK, float windowInfluence, float lr, cudaStream_t stream);

  int32_t cells = 0;
  float* grid_x = nullptr;
  float* grid_y = nullptr;
  float* window = nullptr;
  DecodeKernelResult* result_device = nullptr;
  DecodeKernelResult* result_host = nullptr;
  double kernel_gpu_ms = 0.0;
  double copy_gpu_ms = 0.0;
  double copy_enqueue_ms = 0.0;
  double sync_wait_ms = 0.0;
  double total_ms = 0.0;
  cudaEvent_t kernel_start_event = nullptr;
  cudaEvent_t kernel_stop_event = nullptr;
  cudaEvent_t copy_start_event = nullptr;
  cudaEvent_t copy_stop_event = nullptr;
};

}  // namespace detail
}  // namespace ketro_plugin
