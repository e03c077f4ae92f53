// The state behind IAVisionDetector, shared by the engine and inference unit and the
// segmentation unit.
#pragma once

#include <cuda_runtime_api.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "NvInferRuntime.h"
#include "ia_vision_plugin/IAVisionDetector.hpp"
#include "ia_vision_plugin/IaDetectorPostprocess.hpp"
#include "ia_vision_plugin/IaModelUtils.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/TensorAccess.hpp"

class IAVisionDetectorCore {
 public:
  // Rate limiters, one per group of per-frame diagnostic lines.
  enum Limiter {
    kNullPicture,
    kEmptyFrame,
    kNotInitialized,
    kGetBatch,
    kInference,
    kOutputBatch,
    kSegmentationBuild,
    kDecode,
    kInputMismatch,
    kSetTensorAddress,
    kEnqueue,
    kOutputCopy,
    kSynchronize,
    kSegmentation,
    kLimiterCount
  };

  class TrtLogger : public nvinfer1::ILogger {
   public:
    void log(Severity severity, const char* message) noexcept override;
    int32_t threshold = 2;
  };

  struct PinnedHostBuffer {
    void* host_ptr = nullptr;
    size_t bytes = 0;
  };

  struct TrtDeleter {
    template <typename T>
    void operator()(T* object) const {
      delete object;
    }
  };

  ~IAVisionDetectorCore();

  bool rebuildEngine_(const char* reason);
  bool detect(const std::shared_ptr<vision::VisionPicture>& picture,
              const IAVisionDetector::ClassNameFn& classNameFn,
              const IAVisionDetector::ClassFilterFn& classFilter, DetectionResult& result,
              bool* written);
  bool infer_(const vision::TensorBatch& batch);
  void computeTileMasks_(const float* pred, int32_t channels, int32_t count, bool channelMajor,
                         const float* proto, int32_t nm, int32_t mh, int32_t mw, int32_t outWidth,
                         int32_t outHeight, const IAVisionDetector::ClassFilterFn& classFilter,
                         std::map<int32_t, ia_vision::MaskU8>& masks,
                         std::map<int32_t, float>& scores);
  bool buildSegResult_(const std::vector<vision::Rect>& regions, const std::vector<uint8_t>& active,
                       uint32_t frameWidth, uint32_t frameHeight,
                       const IAVisionDetector::ClassNameFn& classNameFn,
                       const IAVisionDetector::ClassFilterFn& classFilter, DetectionResult& result);
  bool shouldLogDebug_(Limiter limiter);
  void releaseResources();
  bool debug() const { return config != nullptr && config->debug.load(std::memory_order_relaxed); }
  void fail_(const std::string& text);

  const IAVisionConfig* config = nullptr;
  ia_vision::IADebugLimiter limiters[kLimiterCount];
  TrtLogger logger;
  // Read without the engine lock by mode() and isInitialized().
  std::atomic<bool> initialized{false};
  std::unique_ptr<nvinfer1::IRuntime, TrtDeleter> runtime;
  std::unique_ptr<nvinfer1::ICudaEngine, TrtDeleter> engine;
  std::unique_ptr<nvinfer1::IExecutionContext, TrtDeleter> context;
  cudaStream_t stream = nullptr;
  std::string input_name;
  nvinfer1::DataType input_type = nvinfer1::DataType::kFLOAT;
  nvinfer1::Dims64 input_dims{};
  std::vector<std::string> output_names;
  std::vector<nvinfer1::DataType> output_types;
  std::vector<nvinfer1::Dims64> output_dims;
  std::atomic<int32_t> task_mode{0};
  int32_t pred_output = -1;
  int32_t proto_output = -1;
  void* input_device = nullptr;
  size_t input_bytes = 0;
  cudaEvent_t input_ready_event = nullptr;
  std::vector<void*> output_device;
  std::vector<std::vector<float>> output_host;
  std::vector<PinnedHostBuffer> output_pinned;
  std::shared_mutex engine_lock;
  std::mutex cache_mutex;
  std::vector<DetectionResult::Det> cached_detections;
  bool cache_valid = false;
  mutable std::mutex error_mutex;
  std::string last_error;
};

// The class name a detection carries without a name function: "cls_" and the id.
std::string iaFallbackClassName(int32_t classId);

#define IA_DETECTOR_LOG(...) algoPluginDebugLog("RAZorureDaro", __VA_ARGS__)
