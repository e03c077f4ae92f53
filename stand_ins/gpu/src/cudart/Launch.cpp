// The launch helpers behind gpu_layer::launch, launchSum and launchBlock.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/LayerInternal.hpp"
#include "gpu_layer/Kernel.hpp"

namespace gpu_layer {
namespace detail {

namespace {

// Runs handed to pool threads: at least this many indices, and about kTargetRun of work each
// once the body's cost is known. Work below kTargetRun in all stays on the calling thread.
constexpr int64_t kMinGrain = 32;
constexpr uint64_t kTargetRunPs = 20'000'000;  // 20 us
// Fixed runs of a reduction, so that the order of the sum never depends on the thread count.
constexpr int64_t kSumRun = 2048;

int64_t threadsOf(dim3 d) {
  return static_cast<int64_t>(d.x) * static_cast<int64_t>(d.y) * static_cast<int64_t>(d.z);
}

// The device's launch checks.
cudaError_t checkShape(dim3 grid, dim3 block, size_t sharedBytes) {
  if (grid.x < 1 || grid.y < 1 || grid.z < 1 || grid.x > 0x7fffffffu || grid.y > 65535 ||
      grid.z > 65535)
    return cudaErrorInvalidConfiguration;
  if (block.x < 1 || block.y < 1 || block.z < 1 || block.x > 1024 || block.y > 1024 ||
      block.z > 64 || threadsOf(block) > kMaxThreadsPerBlock)
    return cudaErrorInvalidConfiguration;
  if (sharedBytes > kMaxSharedBytesPerBlock) return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

int64_t grainFor(int64_t count, const KernelCost* cost) {
  const uint64_t ps =
      cost != nullptr ? cost->picosecondsPerIndex.load(std::memory_order_relaxed) : 0;
  if (ps == 0) return std::max(kMinGrain, count / (static_cast<int64_t>(poolThreads()) * 4));
  const int64_t perRun = static_cast<int64_t>(kTargetRunPs / ps);
  return std::clamp<int64_t>(perRun, kMinGrain, std::max<int64_t>(count, 1));
}

// Runs body over [0, n) in runs of `grain` and keeps the body's cost up to date.
void timedRuns(int64_t n, int64_t grain, bool pool, KernelCost* cost,
               const std::function<void(int64_t, int64_t)>& body) {
  parallelFor(n, grain, pool && grain < n, [&](int64_t b, int64_t e) {
    const auto start = std::chrono::steady_clock::now();
    body(b, e);
    if (cost != nullptr && e > b) {
      const auto ps = std::chrono::duration_cast<std::chrono::duration<uint64_t, std::pico>>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      cost->picosecondsPerIndex.store(std::max<uint64_t>(1, ps / static_cast<uint64_t>(e - b)),
                                      std::memory_order_relaxed);
    }
  });
}

cudaError_t begin(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream) {
  GPU_LAYER_ENTER("cudaLaunchKernel");
  if (gpuLayerInjected != 0) return setLastError(static_cast<cudaError_t>(gpuLayerInjected));
  if (const cudaError_t e = checkShape(grid, block, sharedBytes)) return setLastError(e);
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t submitted(cudaError_t e) {
  return e == cudaSuccess ? e : setLastError(e);
}

}  // namespace

cudaError_t launchRange(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                        int64_t count, KernelCost* cost, RangeFunction body) {
  if (const cudaError_t e = begin(grid, block, sharedBytes, stream)) return e;
  const int64_t n = std::clamp<int64_t>(count, 0, threadsOf(grid) * threadsOf(block));
  if (n == 0) return cudaSuccess;
  const bool pool = !singleThreaded(stream);
  return submitted(submit(stream, [n, pool, cost, body = std::move(body)] {
    timedRuns(n, grainFor(n, cost), pool, cost, body);
  }));
}

cudaError_t launchSum(dim3 grid, dim3 block, cudaStream_t stream, int64_t count, double* result,
                      KernelCost* cost, PartialSumFunction partial) {
  if (const cudaError_t e = begin(grid, block, 0, stream)) return e;
  if (result == nullptr) return setLastError(cudaErrorInvalidValue);
  const int64_t n = std::clamp<int64_t>(count, 0, threadsOf(grid) * threadsOf(block));
  if (n == 0) return cudaSuccess;
  const bool pool = !singleThreaded(stream);
  return submitted(submit(stream, [n, pool, result, cost, partial = std::move(partial)] {
    std::vector<double> runs(static_cast<size_t>((n + kSumRun - 1) / kSumRun), 0.0);
    // The runs are fixed; only whether they share the pool depends on the cost.
    const bool spread = pool && grainFor(n, cost) < n;
    timedRuns(n, kSumRun, spread, cost, [&](int64_t b, int64_t e) {
      runs[static_cast<size_t>(b / kSumRun)] = partial(b, e);
    });
    double total = 0.0;
    for (const double r : runs) total += r;
    *result += total;
  }));
}

cudaError_t launchBlock(dim3 block, size_t sharedBytes, cudaStream_t stream, KernelCost* cost,
                        BlockCellFunction cells, BlockFinishFunction finish) {
  if (const cudaError_t e = begin(dim3(1), block, sharedBytes, stream)) return e;
  const int64_t n = threadsOf(block);
  const bool pool = !singleThreaded(stream);
  return submitted(submit(
      stream, [n, pool, sharedBytes, cost, cells = std::move(cells), finish = std::move(finish)] {
        std::vector<unsigned char> shared(std::max<size_t>(sharedBytes, 1), 0);
        timedRuns(n, grainFor(n, cost), pool, cost,
                  [&](int64_t b, int64_t e) { cells(b, e, shared.data()); });
        finish(shared.data());
      }));
}

}  // namespace detail
}  // namespace gpu_layer
