// What the layer's libraries (runtime, BLAS, inference, vision) share: entry-point counters and
// injected faults, stream submission and the thread pool. Exported by gpu_cudart; not a public
// interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cuda_runtime_api.h"

namespace gpu_layer {
namespace detail {

// One named entry point: its call counter and the faults armed on it.
struct EntryPoint {
  explicit EntryPoint(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<uint64_t> calls{0};
  std::atomic<int> armed{0};
  std::mutex mutex;
  struct Fault {
    uint64_t atCall;
    int error;
  };
  std::vector<Fault> faults;
};

// The entry point of that name; the reference stays valid for the whole process.
EntryPoint& entryPoint(const std::string& name);
// Counts one call; 0 or the error injected for this call.
int enter(EntryPoint& entry);

// Counts the call and answers the injected error, if any. Use once at the top of an entry point.
#define GPU_LAYER_ENTER(name)                                                                    \
  static ::gpu_layer::detail::EntryPoint& gpuLayerEntry = ::gpu_layer::detail::entryPoint(name); \
  const int gpuLayerInjected = ::gpu_layer::detail::enter(gpuLayerEntry)

// The calling thread's last CUDA error (what cudaGetLastError answers and clears).
cudaError_t setLastError(cudaError_t error);

// Streams. `validStream` is true for the default stream (null) and every live stream.
bool validStream(cudaStream_t stream);
// Runs `op` in the stream's order: at once on the calling thread (immediate mode, the default
// stream) or on the stream's worker (deferred mode). An exception thrown by `op` is a launch
// failure: returned at once in immediate mode, else by the next synchronisation of the stream.
cudaError_t submit(cudaStream_t stream, std::function<void()> op);
// True when work issued on the stream runs later, on its worker (deferred mode).
bool runsLater(cudaStream_t stream);
// Waits for the work of every stream, as CUDA's implicit synchronisation (cudaFree) does; a
// failure stays for the stream's next synchronising call.
cudaError_t synchronizeAll();
// Lowest-priority streams do their work on one thread only.
bool singleThreaded(cudaStream_t stream);

// Runs fn over [0, count) in runs of `grain` indices (the last one shorter), on the pool and the
// calling thread, or one run after the other on the calling thread. Returns when all are done.
void parallelFor(int64_t count, int64_t grain, bool usePool,
                 const std::function<void(int64_t, int64_t)>& fn);
int poolThreads();

// Pinned (page-locked) host allocation containing `p`, if any.
bool isPinnedHost(const void* p);

}  // namespace detail
}  // namespace gpu_layer
