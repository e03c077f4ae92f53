// Entry-point counters, injected faults, the per-thread last error and CUDA's error texts.
#include <algorithm>
#include <map>
#include <memory>

#include "common/LayerInternal.hpp"
#include "gpu_layer/TestModes.hpp"

namespace gpu_layer {
namespace detail {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<EntryPoint>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // entry points live for the whole process
  return *r;
}

thread_local cudaError_t lastError = cudaSuccess;

}  // namespace

EntryPoint& entryPoint(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& slot = r.entries[name];
  if (!slot) slot = std::make_unique<EntryPoint>(name);
  return *slot;
}

int enter(EntryPoint& entry) {
  const uint64_t call = entry.calls.fetch_add(1) + 1;
  if (entry.armed.load() == 0) return 0;
  std::lock_guard<std::mutex> lock(entry.mutex);
  for (auto it = entry.faults.begin(); it != entry.faults.end(); ++it) {
    if (it->atCall == call) {
      const int error = it->error;
      entry.faults.erase(it);
      entry.armed.store(static_cast<int>(entry.faults.size()));
      return error;
    }
  }
  return 0;
}

cudaError_t setLastError(cudaError_t error) {
  if (error != cudaSuccess) lastError = error;
  return error;
}

}  // namespace detail

namespace testing {

void failCall(const std::string& entryPoint, int nth, int error) {
  if (nth < 1 || error == 0) return;
  detail::EntryPoint& e = detail::entryPoint(entryPoint);
  std::lock_guard<std::mutex> lock(e.mutex);
  e.faults.push_back({e.calls.load() + static_cast<uint64_t>(nth), error});
  e.armed.store(static_cast<int>(e.faults.size()));
}

void clearFaults() {
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [name, e] : r.entries) {
    std::lock_guard<std::mutex> entryLock(e->mutex);
    e->faults.clear();
    e->armed.store(0);
  }
}

uint64_t callCount(const std::string& entryPoint) {
  return detail::entryPoint(entryPoint).calls.load();
}

}  // namespace testing
}  // namespace gpu_layer

using gpu_layer::detail::lastError;

cudaError_t cudaGetLastError(void) {
  const cudaError_t e = lastError;
  lastError = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) {
  return lastError;
}

namespace {

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// CUDA's own names and wording.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* findError(cudaError_t error) {
  for (const auto& e : kErrorTexts)
    if (e.code == error) return &e;
  return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* e = findError(error);
  return e != nullptr ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* e = findError(error);
  return e != nullptr ? e->name : "unrecognized error code";
}
