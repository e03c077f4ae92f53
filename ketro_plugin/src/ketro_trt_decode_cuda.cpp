// The one-block GPU decode of a search inference (decode_search_kernel) and its host side.
// On this machine the kernel runs through the GPU layer's launchBlock: each thread's per-cell
// work is `cell`, the block-wide choice that thread 0 makes after the barrier is `finish`, and
// the block's shared arrays are the launch's shared memory.
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "cuda_runtime.h"
#include "ketro_plugin/EngineWrapper.hpp"
#include "ketro_plugin/SearchDecodeCuda.hpp"
#include "ketro_trt_internal.hpp"

namespace ketro_plugin {
namespace detail {

namespace {

using internal::Clock;
using internal::msBetween;

// Device functions of the kernel.
inline float sigmoid_device(float x) {
  // Stays finite at the extremes: for x = -100 the exponential overflows to infinity and the
  // result is 0. A NaN input stays NaN and is caught in decodeCell.
  return 1.0f / (1.0f + std::exp(-x));
}
inline float change_device(float r) {
  // Folds a ratio so that growing and shrinking count alike: 2 and 0.5 both give 2, and no change
  // gives 1, the minimum.
  return std::fmax(r, 1.0f / r);
}
inline float sz_device(float w, float h) {
  // Side of a square with the area of the padded box. For 60 x 20 the pad is 40, giving sqrt(100 *
  // 60), about 77.5.
  const float pad = (w + h) * 0.5f;
  return std::sqrt((w + pad) * (h + pad));
}

// Per-cell values kept in the block's shared arrays.
struct SharedCells {
  float* pscore;   // penalised, window-blended score; -inf for a cell without a usable box
  float* score;    // sigmoid of cls
  float* penalty;  // scale and ratio penalty
};
// Room for three float arrays at full capacity, whatever the actual score size.
constexpr size_t kSharedBytes = static_cast<size_t>(kMaxDecodeCells) * 3 * sizeof(float);

SharedCells sharedCells(unsigned char* shared) {
  float* base = reinterpret_cast<float*>(shared);
  // The arrays start at fixed offsets of kMaxDecodeCells, not of the current cell count, so
  // decodeCell and decodeFinish find them without knowing the score size.
  return {base, base + kMaxDecodeCells, base + 2 * kMaxDecodeCells};
}

// Plain pointers and numbers, copied into the launch. It owns nothing: the buffers behind the
// pointers must stay valid until the stream has finished the kernel.
struct KernelArgs {
  const float* cls;
  const float* reg;
  const float* grid_x;
  const float* grid_y;
  const float* window;
  // Cells along one side; the grid has score_size * score_size of them.
  int32_t score_size;
  int32_t instance_size;
  float target_w;
  float target_h;
  float scale_z;
  float penalty_k;
  float window_influence;
  float lr;
  DecodeKernelResult* result;
};

// The chosen cell's box in search-input pixels: reg holds left, top, right, bottom distances
// from the cell's point.
struct CellBox {
  float cx, cy, w, h;
};
inline CellBox cellBox(const KernelArgs& a, int64_t i) {
  // The four distances lie in separate planes of n floats. For score_size 16, n is 256, and cell 5
  // reads indices 5, 261, 517 and 773.
  const int64_t n = static_cast<int64_t>(a.score_size) * a.score_size;
  const float l = a.reg[i];
  const float t = a.reg[n + i];
  const float r = a.reg[2 * n + i];
  const float b = a.reg[3 * n + i];
  // Unequal distances move the centre off the grid point: left 10 and right 30 give a width of 40
  // and a centre 10 pixels to the right.
  return {a.grid_x[i] + (r - l) * 0.5f, a.grid_y[i] + (b - t) * 0.5f, l + r, t + b};
}

// What one thread of decode_search_kernel does for its cell.
inline void decodeCell(const KernelArgs& a, int64_t i, unsigned char* shared) {
  const SharedCells s = sharedCells(shared);
  const float score = sigmoid_device(a.cls[i]);
  const CellBox box = cellBox(a, i);
  const float targetW = a.target_w * a.scale_z;  // current size in search-input pixels
  const float targetH = a.target_h * a.scale_z;
  float penalty = 0.0f;
  // Start values that a rejected cell keeps; minus infinity is the mark decodeFinish skips.
  float pscore = -std::numeric_limits<float>::infinity();
  // NaN fails these tests too. Requiring positive sides also keeps the aspect ratio below from
  // dividing by zero.
  if (std::isfinite(box.cx) && std::isfinite(box.cy) && box.w > 0.0f && box.h > 0.0f &&
      std::isfinite(box.w) && std::isfinite(box.h) && std::isfinite(score)) {
    const float sc = change_device(sz_device(box.w, box.h) / sz_device(targetW, targetH));
    const float rc = change_device((targetW / targetH) / (box.w / box.h));
    // No change in size or shape gives exp(0) = 1. With rc 1.2, sc 1.1 and penalty_k 0.1 the
    // exponent is -0.032 and the penalty about 0.969.
    penalty = std::exp(-(rc * sc - 1.0f) * a.penalty_k);
    // Weighted mix of the penalised score and the window. Penalty 0.9, score 0.8, window 0.5 and
    // influence 0.4 give 0.72 * 0.6 + 0.5 * 0.4 = 0.632.
    const float blended =
        penalty * score * (1.0f - a.window_influence) + a.window[i] * a.window_influence;
    // A NaN must not get through: if it became the first best cell in decodeFinish, no later
    // comparison with it would be true and it would stay the winner.
    if (std::isfinite(blended)) pscore = blended;
  }
  s.pscore[i] = pscore;
  // The raw score is stored for rejected cells as well, because decodeFinish averages over the
  // whole grid.
  s.score[i] = score;
  s.penalty[i] = penalty;
}

// Thread 0 after the barrier: the best cell, the size update and the diagnostics.
inline void decodeFinish(const KernelArgs& a, unsigned char* shared) {
  const SharedCells s = sharedCells(shared);
  const int64_t n = static_cast<int64_t>(a.score_size) * a.score_size;
  DecodeKernelResult out;
  // Stays -1 when no cell has a usable box; the result is then written without any of the fields
  // below being set.
  int64_t best = -1;
  double scoreSum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isfinite(s.score[i])) scoreSum += s.score[i];
    // The strict comparison lets the lowest index win a tie.
    if (s.pscore[i] != -std::numeric_limits<float>::infinity() &&
        (best < 0 || s.pscore[i] > s.pscore[best])) {
      best = i;
    }
  }
  if (best >= 0) {
    const CellBox box = cellBox(a, best);
    // Divides by all n cells, so a non-finite score counts as zero in the mean.
    const float meanScore = static_cast<float>(scoreSum / static_cast<double>(n));
    // A confident cell close to the old size moves the size more. Penalty 0.9, score 0.8 and lr
    // 0.5 give a rate of 0.36.
    const float rate = s.penalty[best] * s.score[best] * a.lr;
    const float cellW = box.w / a.scale_z;  // frame pixels
    const float cellH = box.h / a.scale_z;
    // Offset from the centre of the search input, in frame pixels. With instance_size 256, cx 150
    // and scale_z 2 it is (150 - 128) / 2 = 11.
    out.dx = (box.cx - a.instance_size * 0.5f) / a.scale_z;
    out.dy = (box.cy - a.instance_size * 0.5f) / a.scale_z;
    // Interpolates from the old size to the cell's size: 100 and 120 at a rate of 0.36 give 64 +
    // 43.2 = 107.2.
    out.width = a.target_w * (1.0f - rate) + cellW * rate;
    out.height = a.target_h * (1.0f - rate) + cellH * rate;
    out.score = s.score[best];
    // How far the chosen cell stands above the average: 0.9 over a mean of 0.05 gives 18. A mean
    // of zero falls back to 1.
    out.peak = meanScore > 0.0f ? s.score[best] / meanScore : 1.0f;
    // The floor keeps the side at 1e-6 or more, so a target without area does not cause a division
    // by zero in shift and scale.
    const float targetSide = std::sqrt(std::fmax(a.target_w * a.target_h, 1e-12f));
    // Movement in units of the target's side: dx 3 and dy 4 on a 10 x 10 target give 0.5.
    out.shift = std::hypot(out.dx, out.dy) / targetSide;
    out.scale = std::sqrt(std::fmax(cellW * cellH, 0.0f)) / targetSide;
    // The score needs no test here, since a cell with a non-finite score cannot have been chosen.
    const bool finite = std::isfinite(out.dx) && std::isfinite(out.dy) &&
                        std::isfinite(out.width) && std::isfinite(out.height) &&
                        std::isfinite(out.peak) && std::isfinite(out.shift) &&
                        std::isfinite(out.scale);
    out.valid = finite ? 1 : 0;
  }
  *a.result = out;
}

cudaError_t decode_search_kernel(const KernelArgs& args, cudaStream_t stream) {
  // One thread per cell. The count fits the shared arrays because configure caps the grid at
  // kMaxDecodeCells and decode refuses a score size beyond the configured cells.
  const unsigned threads = static_cast<unsigned>(args.score_size * args.score_size);
  return gpu_layer::launchBlock(
      dim3(threads), kSharedBytes, stream,
      [args](int64_t i, unsigned char* shared) { decodeCell(args, i, shared); },
      [args](unsigned char* shared) { decodeFinish(args, shared); });
}

}  // namespace

// Return codes are ignored because a destructor must not throw. Events are tested for null;
// cudaFree and cudaFreeHost accept null, so a partly configured object can be destroyed as well.
SearchDecodeCuda::~SearchDecodeCuda() {
  for (cudaEvent_t event :
       {kernel_start_event, kernel_stop_event, copy_start_event, copy_stop_event}) {
    if (event != nullptr) cudaEventDestroy(event);
  }
  cudaFree(grid_x);
  cudaFree(grid_y);
  cudaFree(window);
  cudaFree(result_device);
  cudaFreeHost(result_host);
}

// Checks all input before touching a buffer, so a call rejected for its arguments leaves the
// earlier configuration as it was. Must succeed before decode, which relies on the grids, the
// result buffers and the events made here.
void SearchDecodeCuda::configure(const std::vector<float>& gridX, const std::vector<float>& gridY,
                                 const cv::Mat& windowIn) {
  if (gridX.size() != gridY.size()) throw std::runtime_error("Grid sizes mismatch for CUDA decode");
  if (gridX.empty()) throw std::runtime_error("Empty grid for CUDA decode");
  if (gridX.size() > static_cast<size_t>(kMaxDecodeCells)) {
    throw std::runtime_error("Score grid too large for CUDA decode");
  }
  // A window cut out of a larger matrix has gaps between its rows; the clone packs them so that
  // one flat copy can upload it.
  const cv::Mat windowData = windowIn.isContinuous() ? windowIn : windowIn.clone();
  if (windowData.empty()) throw std::runtime_error("Empty window for CUDA decode");
  if (windowData.total() != gridX.size()) {
    throw std::runtime_error("Window size mismatch for CUDA decode");
  }
  // The values are uploaded as raw floats: another element type would be read past its end.
  if (windowData.type() != CV_32FC1) {
    throw std::runtime_error("Window type mismatch for CUDA decode");
  }
  const int32_t count = static_cast<int32_t>(gridX.size());
  const size_t bytes = gridX.size() * sizeof(float);
  // The buffers are kept while the cell count is unchanged; the values are uploaded again in
  // either case.
  if (cells != count) {
    if (grid_x != nullptr) checkCuda(cudaFree(grid_x), "freeing previous decode grid_x buffer");
    // Cleared right after the free, so that an error in a later step does not leave the destructor
    // a pointer to free a second time.
    grid_x = nullptr;
    if (grid_y != nullptr) checkCuda(cudaFree(grid_y), "freeing previous decode grid_y buffer");
    grid_y = nullptr;
    if (window != nullptr) checkCuda(cudaFree(window), "freeing previous decode window buffer");
    window = nullptr;
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&grid_x), bytes),
              "allocating decode grid_x buffer");
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&grid_y), bytes),
              "allocating decode grid_y buffer");
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&window), bytes),
              "allocating decode window buffer");
    cells = count;
  }
  // The result buffers and the events do not depend on the grid size, so they are created once and
  // reused.
  if (result_device == nullptr) {
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&result_device), sizeof(DecodeKernelResult)),
              "allocating decode result buffer");
  }
  if (result_host == nullptr) {
    // Pinned memory lets the asynchronous copy in decode write straight into it.
    checkCuda(cudaMallocHost(reinterpret_cast<void**>(&result_host), sizeof(DecodeKernelResult)),
              "allocating pinned decode result buffer");
  }
  if (kernel_start_event == nullptr) {
    checkCuda(cudaEventCreate(&kernel_start_event), "creating decode kernel start event");
  }
  if (kernel_stop_event == nullptr) {
    checkCuda(cudaEventCreate(&kernel_stop_event), "creating decode kernel stop event");
  }
  if (copy_start_event == nullptr) {
    checkCuda(cudaEventCreate(&copy_start_event), "creating decode copy start event");
  }
  if (copy_stop_event == nullptr) {
    checkCuda(cudaEventCreate(&copy_stop_event), "creating decode copy stop event");
  }
  checkCuda(cudaMemcpy(grid_x, gridX.data(), bytes, cudaMemcpyHostToDevice),
            "uploading decode grid_x");
  checkCuda(cudaMemcpy(grid_y, gridY.data(), bytes, cudaMemcpyHostToDevice),
            "uploading decode grid_y");
  checkCuda(cudaMemcpy(window, windowData.ptr<float>(), bytes, cudaMemcpyHostToDevice),
            "uploading decode window");
}

// Runs the kernel on the caller's stream, copies the result to the host and waits for it. cls and
// reg are device pointers that must stay valid until the call returns. Work queued earlier on the
// same stream, such as the inference that fills them, completes first.
DecodeKernelResult SearchDecodeCuda::decode(const float* cls, const float* reg, int32_t scoreSize,
                                            int32_t instanceSize, float targetW, float targetH,
                                            float scaleZ, float penaltyK, float windowInfluence,
                                            float lr, cudaStream_t stream) {
  if (scoreSize < 1) throw std::runtime_error("Invalid score size for CUDA decode");
  if (static_cast<int64_t>(cells) < static_cast<int64_t>(scoreSize) * scoreSize) {
    throw std::runtime_error("CUDA decode buffers not configured for current score size");
  }
  if (cls == nullptr || reg == nullptr || stream == nullptr || result_device == nullptr ||
      result_host == nullptr) {
    throw std::runtime_error("Invalid CUDA decode state");
  }
  // Cleared first, so that a call that throws does not leave the timings of the previous one.
  kernel_gpu_ms = copy_gpu_ms = copy_enqueue_ms = sync_wait_ms = total_ms = 0.0;
  const Clock::time_point start = Clock::now();
  checkCuda(cudaEventRecord(kernel_start_event, stream), "recording decode kernel start event");
  const KernelArgs args{cls,          reg,          grid_x,  grid_y, window,   scoreSize,
                        instanceSize, targetW,      targetH, scaleZ, penaltyK, windowInfluence,
                        lr,           result_device};
  checkCuda(decode_search_kernel(args, stream), "launching decode_search_kernel");
  checkCuda(cudaEventRecord(kernel_stop_event, stream), "recording decode kernel stop event");
  const Clock::time_point afterKernel = Clock::now();
  checkCuda(cudaEventRecord(copy_start_event, stream), "recording decode copy start event");
  checkCuda(cudaMemcpyAsync(result_host, result_device, sizeof(DecodeKernelResult),
                            cudaMemcpyDeviceToHost, stream),
            "copying decoded result D2H");
  checkCuda(cudaEventRecord(copy_stop_event, stream), "recording decode copy stop event");
  const Clock::time_point afterCopy = Clock::now();
  // result_host holds this call's result only from here on. The elapsed-time queries below also
  // need their events to have completed.
  checkCuda(cudaStreamSynchronize(stream), "synchronizing decode result stream");
  const Clock::time_point end = Clock::now();
  float kernelMs = 0.0f;
  float copyMs = 0.0f;
  checkCuda(cudaEventElapsedTime(&kernelMs, kernel_start_event, kernel_stop_event),
            "measuring decode kernel GPU time");
  checkCuda(cudaEventElapsedTime(&copyMs, copy_start_event, copy_stop_event),
            "measuring decode output copy GPU time");
  kernel_gpu_ms = kernelMs;
  copy_gpu_ms = copyMs;
  copy_enqueue_ms = msBetween(afterKernel, afterCopy);
  sync_wait_ms = msBetween(afterCopy, end);
  total_ms = msBetween(start, end);
  // Returns a copy, because the next decode overwrites the pinned buffer.
  return *result_host;
}

}  // namespace detail
}  // namespace ketro_plugin
