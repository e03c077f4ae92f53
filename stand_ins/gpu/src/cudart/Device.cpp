// Device 0 is the host CPU: compute capability 0.0, its memory and its worker threads.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "common/LayerInternal.hpp"
#include "gpu_layer/Kernel.hpp"

namespace {

cudaError_t deviceFail(cudaError_t e) {
  return gpu_layer::detail::setLastError(e);
}

std::string cpuModelName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(colon + 1);
        name.erase(0, name.find_first_not_of(" \t"));
        if (!name.empty()) return name;
      }
    }
  }
  return "Host CPU";
}

// A /proc/meminfo field in bytes (0 when absent).
size_t meminfoBytes(const char* field) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  size_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == field) return kib * 1024;
  }
  return 0;
}

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
  GPU_LAYER_ENTER("cudaGetDeviceCount");
  if (gpuLayerInjected != 0) return deviceFail(static_cast<cudaError_t>(gpuLayerInjected));
  if (count == nullptr) return deviceFail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  GPU_LAYER_ENTER("cudaSetDevice");
  if (gpuLayerInjected != 0) return deviceFail(static_cast<cudaError_t>(gpuLayerInjected));
  return device == 0 ? cudaSuccess : deviceFail(cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int* device) {
  GPU_LAYER_ENTER("cudaGetDevice");
  if (gpuLayerInjected != 0) return deviceFail(static_cast<cudaError_t>(gpuLayerInjected));
  if (device == nullptr) return deviceFail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  GPU_LAYER_ENTER("cudaGetDeviceProperties");
  if (gpuLayerInjected != 0) return deviceFail(static_cast<cudaError_t>(gpuLayerInjected));
  if (prop == nullptr) return deviceFail(cudaErrorInvalidValue);
  if (device != 0) return deviceFail(cudaErrorInvalidDevice);
  std::memset(prop, 0, sizeof *prop);
  const std::string name = cpuModelName();
  std::strncpy(prop->name, name.c_str(), sizeof prop->name - 1);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  prop->totalGlobalMem = pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * pageSize : 0;
  prop->sharedMemPerBlock = gpu_layer::kMaxSharedBytesPerBlock;
  prop->warpSize = 32;
  prop->maxThreadsPerBlock = static_cast<int>(gpu_layer::kMaxThreadsPerBlock);
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = INT_MAX;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->major = 0;
  prop->minor = 0;
  prop->multiProcessorCount = gpu_layer::detail::poolThreads();
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  GPU_LAYER_ENTER("cudaDeviceGetStreamPriorityRange");
  if (gpuLayerInjected != 0) return deviceFail(static_cast<cudaError_t>(gpuLayerInjected));
  if (leastPriority != nullptr) *leastPriority = 1;
  if (greatestPriority != nullptr) *greatestPriority = -1;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  GPU_LAYER_ENTER("cudaMemGetInfo");
  if (gpuLayerInjected != 0) return deviceFail(static_cast<cudaError_t>(gpuLayerInjected));
  if (freeBytes == nullptr || totalBytes == nullptr) return deviceFail(cudaErrorInvalidValue);
  const size_t total = meminfoBytes("MemTotal:");
  *totalBytes = total;
  *freeBytes = std::min(meminfoBytes("MemAvailable:"), total);
  return cudaSuccess;
}
