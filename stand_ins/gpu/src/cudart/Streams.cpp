// Streams, events and the order of stream work.
//
// Immediate mode: an operation issued on a stream runs at once on the calling thread, so stream
// order is issue order and an event completes when it is recorded. Deferred mode: each stream
// created in that mode owns a FIFO worker thread; events complete when the worker reaches their
// record, cudaStreamWaitEvent queues a wait for the record issued before it, and synchronising
// calls wait for the workers. The default (null) stream keeps CUDA's legacy meaning: its work
// waits for every blocking stream and runs on the calling thread.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_set>

#include "ThreadPool.hpp"
#include "common/LayerInternal.hpp"
#include "gpu_layer/TestModes.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Priorities: lower numbers are more urgent; 0 is the default. Streams at the least priority
// (background work) run their kernels on one thread only.
constexpr int kLeastPriority = 1;
constexpr int kGreatestPriority = -1;

class StreamWorker {
 public:
  StreamWorker()
      : thread_([this] {
          pthread_setname_np(pthread_self(), "gpu-stream");
          loop();
        }) {}
  ~StreamWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> op) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(op));
    }
    changed_.notify_all();
  }

  // Waits until every operation posted so far has run. A synchronising call answers (and
  // clears) a failure of one; an implicit wait (default-stream work, frees) leaves it for it.
  cudaError_t drain(bool takeFailure = true) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    const cudaError_t e = failure_;
    if (takeFailure) failure_ = cudaSuccess;
    return e;
  }

  bool pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() || busy_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      std::function<void()> op = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      bool failed = false;
      try {
        op();
      } catch (...) {
        failed = true;
      }
      op = nullptr;  // release captures outside the lock
      lock.lock();
      if (failed && failure_ == cudaSuccess) failure_ = cudaErrorLaunchFailure;
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  cudaError_t failure_ = cudaSuccess;
  std::thread thread_;
};

std::atomic<int> defaultMode{-1};  // -1: not read from the environment yet

gpu_layer::testing::ExecutionMode currentMode() {
  int m = defaultMode.load();
  if (m < 0) {
    const char* env = std::getenv("GPU_LAYER_MODE");
    const int fromEnv = (env != nullptr && std::strcmp(env, "deferred") == 0) ? 1 : 0;
    defaultMode.compare_exchange_strong(m, fromEnv);
    m = defaultMode.load();
  }
  return m == 1 ? gpu_layer::testing::ExecutionMode::kDeferred
                : gpu_layer::testing::ExecutionMode::kImmediate;
}

// Event state outlives its handle while a queued record or wait still refers to it.
struct EventState {
  unsigned flags = 0;
  std::mutex mutex;
  std::condition_variable completedChanged;
  uint64_t issued = 0;     // records issued
  uint64_t completed = 0;  // records the stream has reached
  Clock::time_point time;

  void complete(uint64_t generation) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (generation > completed) {
        completed = generation;
        time = Clock::now();
      }
    }
    completedChanged.notify_all();
  }
  void waitFor(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex);
    completedChanged.wait(lock, [&] { return completed >= generation; });
  }
};

}  // namespace

struct CUstream_st {
  unsigned flags = 0;
  int priority = 0;
  std::unique_ptr<StreamWorker> worker;  // deferred mode only
};

struct CUevent_st {
  std::shared_ptr<EventState> state = std::make_shared<EventState>();
};

namespace {

struct Handles {
  std::mutex mutex;
  std::unordered_set<CUstream_st*> streams;
  std::unordered_set<CUevent_st*> events;
};

Handles& handles() {
  static Handles* h = new Handles;  // used by static destructors of plugin objects at exit
  return *h;
}

bool validEvent(cudaEvent_t e) {
  if (e == nullptr) return false;
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.events.count(e) != 0;
}

// Deferred streams that must be drained before legacy default-stream work (or all of them).
std::vector<CUstream_st*> deferredStreams(bool blockingOnly) {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  std::vector<CUstream_st*> out;
  for (CUstream_st* s : h.streams) {
    if (s->worker && (!blockingOnly || (s->flags & cudaStreamNonBlocking) == 0)) out.push_back(s);
  }
  return out;
}

cudaError_t drainAll(bool blockingOnly, bool takeFailures) {
  cudaError_t first = cudaSuccess;
  for (CUstream_st* s : deferredStreams(blockingOnly)) {
    const cudaError_t e = s->worker->drain(takeFailures);
    if (first == cudaSuccess) first = e;
  }
  return first;
}

cudaError_t fail(cudaError_t e) {
  return gpu_layer::detail::setLastError(e);
}

}  // namespace

namespace gpu_layer {
namespace detail {

bool validStream(cudaStream_t stream) {
  if (stream == nullptr) return true;
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.streams.count(stream) != 0;
}

cudaError_t submit(cudaStream_t stream, std::function<void()> op) {
  if (stream != nullptr && stream->worker) {
    stream->worker->post(std::move(op));
    return cudaSuccess;
  }
  if (stream == nullptr) drainAll(true, false);
  try {
    op();
  } catch (...) {
    return cudaErrorLaunchFailure;
  }
  return cudaSuccess;
}

bool runsLater(cudaStream_t stream) {
  return stream != nullptr && stream->worker != nullptr;
}

cudaError_t synchronizeAll() {
  return drainAll(false, false);
}

bool singleThreaded(cudaStream_t stream) {
  return stream != nullptr && stream->priority >= kLeastPriority;
}

void parallelFor(int64_t count, int64_t grain, bool usePool,
                 const std::function<void(int64_t, int64_t)>& fn) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  if (!usePool || count <= grain) {
    // Same runs as on the pool: callers may rely on the run boundaries (ordered sums).
    for (int64_t begin = 0; begin < count; begin += grain)
      fn(begin, std::min(begin + grain, count));
    return;
  }
  ThreadPool::instance().run(count, grain, fn);
}

int poolThreads() {
  return ThreadPool::instance().threads();
}

}  // namespace detail

namespace testing {

void setExecutionMode(ExecutionMode mode) {
  defaultMode.store(mode == ExecutionMode::kDeferred ? 1 : 0);
}

ExecutionMode executionMode() {
  return currentMode();
}

}  // namespace testing
}  // namespace gpu_layer

// Streams

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
  GPU_LAYER_ENTER("cudaStreamCreate");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (stream == nullptr || (flags & ~unsigned{cudaStreamNonBlocking}) != 0)
    return fail(cudaErrorInvalidValue);
  auto s = std::make_unique<CUstream_st>();
  s->flags = flags;
  s->priority = std::clamp(priority, kGreatestPriority, kLeastPriority);
  if (currentMode() == gpu_layer::testing::ExecutionMode::kDeferred)
    s->worker = std::make_unique<StreamWorker>();
  Handles& h = handles();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.streams.insert(s.get());
  }
  *stream = s.release();
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  return cudaStreamCreateWithPriority(stream, flags, 0);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithPriority(stream, cudaStreamDefault, 0);
}

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  GPU_LAYER_ENTER("cudaStreamGetPriority");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (priority == nullptr) return fail(cudaErrorInvalidValue);
  if (!gpu_layer::detail::validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
  *priority = stream != nullptr ? stream->priority : 0;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  GPU_LAYER_ENTER("cudaStreamDestroy");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (stream == nullptr) return fail(cudaErrorInvalidResourceHandle);
  Handles& h = handles();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.streams.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  // Work already issued still runs, as on the device; the worker finishes it before it stops.
  if (stream->worker) stream->worker->drain();
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  GPU_LAYER_ENTER("cudaStreamSynchronize");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (!gpu_layer::detail::validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
  cudaError_t e = cudaSuccess;
  if (stream == nullptr) {
    e = drainAll(true, true);
  } else if (stream->worker) {
    e = stream->worker->drain();
  }
  return e == cudaSuccess ? e : fail(e);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  GPU_LAYER_ENTER("cudaStreamQuery");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (!gpu_layer::detail::validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
  if (stream != nullptr && stream->worker && stream->worker->pending()) return cudaErrorNotReady;
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  GPU_LAYER_ENTER("cudaStreamWaitEvent");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (!gpu_layer::detail::validStream(stream) || !validEvent(event))
    return fail(cudaErrorInvalidResourceHandle);
  if (flags != 0) return fail(cudaErrorInvalidValue);
  std::shared_ptr<EventState> state = event->state;
  uint64_t target;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    target = state->issued;  // the record issued before this call
  }
  if (target == 0) return cudaSuccess;  // never recorded: nothing to wait for
  return gpu_layer::detail::submit(stream, [state, target] { state->waitFor(target); });
}

cudaError_t cudaDeviceSynchronize(void) {
  GPU_LAYER_ENTER("cudaDeviceSynchronize");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  const cudaError_t e = drainAll(false, true);
  return e == cudaSuccess ? e : fail(e);
}

// Events

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  GPU_LAYER_ENTER("cudaEventCreate");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  constexpr unsigned kKnown =
      cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~kKnown) != 0) return fail(cudaErrorInvalidValue);
  // CUDA refuses interprocess events that keep timing.
  if ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0)
    return fail(cudaErrorInvalidValue);
  auto e = std::make_unique<CUevent_st>();
  e->state->flags = flags;
  Handles& h = handles();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.events.insert(e.get());
  }
  *event = e.release();
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  GPU_LAYER_ENTER("cudaEventDestroy");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (event == nullptr) return fail(cudaErrorInvalidResourceHandle);
  Handles& h = handles();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  delete event;  // a queued record or wait keeps the state alive
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  GPU_LAYER_ENTER("cudaEventRecord");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (!validEvent(event) || !gpu_layer::detail::validStream(stream))
    return fail(cudaErrorInvalidResourceHandle);
  std::shared_ptr<EventState> state = event->state;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    generation = ++state->issued;
  }
  return gpu_layer::detail::submit(stream, [state, generation] { state->complete(generation); });
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  GPU_LAYER_ENTER("cudaEventQuery");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (!validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
  EventState& s = *event->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.completed >= s.issued ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  GPU_LAYER_ENTER("cudaEventSynchronize");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (!validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
  std::shared_ptr<EventState> state = event->state;
  uint64_t target;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    target = state->issued;
  }
  state->waitFor(target);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  GPU_LAYER_ENTER("cudaEventElapsedTime");
  if (gpuLayerInjected != 0) return fail(static_cast<cudaError_t>(gpuLayerInjected));
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  if (!validEvent(start) || !validEvent(end)) return fail(cudaErrorInvalidResourceHandle);
  EventState& a = *start->state;
  EventState& b = *end->state;
  // CUDA's rules: timing disabled or never recorded is an invalid handle; a record the stream
  // has not reached yet is "not ready".
  Clock::time_point ta, tb;
  bool recorded = true, done = true;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if ((a.flags & cudaEventDisableTiming) != 0) return fail(cudaErrorInvalidResourceHandle);
    recorded = recorded && a.issued > 0;
    done = done && a.completed >= a.issued;
    ta = a.time;
  }
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    if ((b.flags & cudaEventDisableTiming) != 0) return fail(cudaErrorInvalidResourceHandle);
    recorded = recorded && b.issued > 0;
    done = done && b.completed >= b.issued;
    tb = b.time;
  }
  if (!recorded) return fail(cudaErrorInvalidResourceHandle);
  if (!done) return cudaErrorNotReady;  // a state, not an error: the last error is kept
  *ms = std::chrono::duration<float, std::milli>(tb - ta).count();
  return cudaSuccess;
}
