// One deserialised TensorRT engine of the Siamese tracker network (inputs "template" and
// "search", outputs "cls" and "reg", all 32-bit float, batch 1, square inputs) with its device
// buffers, stream and timing events. Exported by libketro_plugin: the tracker runtime drives it
// from device memory, the engine soak tool from host vectors.
//
// Every TensorRT and CUDA action of every wrapper in the process runs under one process-wide
// lock (taken after the wrapper's own mutex), so wrappers on several threads serialise their
// GPU calls; inferences already enqueued still run on each wrapper's own stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NvInferRuntime.h"
#include "cuda_runtime_api.h"

namespace ketro_plugin {

// Geometry and decode parameters of the tracker.
struct RuntimeConfig {
  int32_t total_stride = 16;
  float penalty_k = 0.007f;
  float window_influence = 0.225f;
  float lr = 0.616f;
  float context_amount = 0.5f;
  int32_t exemplar_size = 127;
  int32_t instance_size = 288;
  int32_t stride = 16;
  int32_t score_size = 18;

  // score_size = round(instance_size / stride), halves away from zero.
  void renew();
};

// TensorRT's messages of severity warning and worse on standard error, and as trace lines.
class TrtLogger : public nvinfer1::ILogger {
 public:
  void log(Severity severity, const char* message) noexcept override;
};

struct TrtEngineInfo {
  std::string engine_path;
  std::string precision_hint = "unknown";
  std::string profiling_verbosity = "unknown";
  std::string io_summary;
  int32_t layers = 0;
  int32_t io_tensors = 0;
  int32_t profiles = 0;
  int64_t device_mem = 0;
  uint64_t engine_file_bytes = 0;
  uint64_t template_bytes = 0;
  uint64_t search_bytes = 0;
  uint64_t cls_bytes = 0;
  uint64_t reg_bytes = 0;
};

// Milliseconds: host times from the steady clock, GPU times from event pairs.
struct EngineTimings {
  double template_copy_cpu_ms = 0.0;
  double template_copy_gpu_ms = 0.0;
  double template_sync_ms = 0.0;
  double template_total_ms = 0.0;
  double search_copy_cpu_ms = 0.0;
  double search_copy_gpu_ms = 0.0;
  double enqueue_cpu_ms = 0.0;
  double infer_gpu_ms = 0.0;
  double copy_out_cpu_ms = 0.0;
  double sync_ms = 0.0;
  double total_ms = 0.0;
  bool search_from_device = false;
};

// Throws std::runtime_error "CUDA error while <what>: <CUDA text>" unless status is success.
void checkCuda(cudaError_t status, const std::string& what);
// Device 0 (checked with `what`), then the once-per-process device trace.
void selectCudaDeviceZero(const std::string& what);
// name{mode=.. dtype=.. loc=.. dims=[..] bytes=.. format=..}
std::string tensorSummary(const nvinfer1::ICudaEngine& engine, const char* name,
                          const nvinfer1::Dims& dims, uint64_t bytes);

class EngineWrapper {
 public:
  // Loads and binds the engine file; throws std::runtime_error on any failure, leaving nothing
  // behind.
  explicit EngineWrapper(const std::string& enginePath);
  ~EngineWrapper();
  EngineWrapper(const EngineWrapper&) = delete;
  EngineWrapper& operator=(const EngineWrapper&) = delete;

  // Host template of template_bytes; waits for the copy.
  void set_template(const std::vector<float>& templateChw);
  // Device template of template_bytes, after `ready` (may be null) on the wrapper's stream;
  // waits for the copy.
  void set_template_device(const void* data, uint64_t bytes, cudaEvent_t ready = nullptr);
  // Copies the search input and enqueues one inference; returns without waiting.
  void infer_search_host(const std::vector<float>& searchChw);
  void infer_search_device(const void* data, uint64_t bytes, cudaEvent_t ready = nullptr);
  // cls and reg into the host vectors; waits; reads the pending GPU times.
  void download_outputs_to_host();
  void infer(const std::vector<float>& templateChw, const std::vector<float>& searchChw);
  // The GPU times of the last search round, once the stream has passed it.
  void finalize_pending_timings();
  void finalize_pending_timings_locked_();

  static std::vector<char> read_file(const std::string& path);
  static int64_t volume(const nvinfer1::Dims& dims);

  // Engine files above this size are refused before they are read.
  static constexpr uint64_t kMaxEngineFileBytes = uint64_t{1} << 30;

  TrtLogger logger;
  std::unique_ptr<nvinfer1::IRuntime> runtime;
  std::unique_ptr<nvinfer1::ICudaEngine> engine;
  std::unique_ptr<nvinfer1::IExecutionContext> context;
  cudaStream_t stream = nullptr;
  void* d_template = nullptr;
  void* d_search = nullptr;
  void* d_cls = nullptr;
  void* d_reg = nullptr;
  uint64_t template_bytes = 0;
  uint64_t search_bytes = 0;
  uint64_t cls_bytes = 0;
  uint64_t reg_bytes = 0;
  int32_t template_size = 127;
  int32_t search_size = 288;
  int32_t score_size = 18;
  bool template_uploaded = false;
  std::vector<float> cls;
  std::vector<float> reg;
  TrtEngineInfo info;
  EngineTimings timings;
  std::mutex mutex;
  cudaEvent_t template_copy_start = nullptr;
  cudaEvent_t template_copy_stop = nullptr;
  cudaEvent_t search_copy_start = nullptr;
  cudaEvent_t search_copy_stop = nullptr;
  cudaEvent_t infer_start = nullptr;
  cudaEvent_t infer_stop = nullptr;
  bool timings_pending = false;

 private:
  void releaseDeviceObjects_();
  void uploadTemplateLocked_(const void* source, cudaMemcpyKind kind, const char* copyText,
                             cudaEvent_t ready);
  void enqueueSearchLocked_(const void* source, cudaMemcpyKind kind, const char* copyText,
                            cudaEvent_t ready);
};

}  // namespace ketro_plugin
