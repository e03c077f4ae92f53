// The detector's engine load, inference pass and result cache.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "IaDetectorCore.hpp"
#include "algomanager/AlgoPluginSupport.hpp"

using ia_vision::dimsToString_;
using ia_vision::hasDynamic;
using ia_vision::vol;

std::string iaFallbackClassName(int32_t classId) {
  return "cls_" + std::to_string(classId);
}

void IAVisionDetectorCore::TrtLogger::log(Severity severity, const char* message) noexcept {
  const int level = static_cast<int>(severity);
  if (level > threshold) return;
  static const char* const kLabels[] = {"INTERNAL", "ERROR", "WARN", "INFO"};
  const char* label = level >= 0 && level <= 3 ? kLabels[level] : "VERBOSE";
  std::fprintf(stderr, "[TRT][%s] %s\n", label, message != nullptr ? message : "");
}

IAVisionDetectorCore::~IAVisionDetectorCore() {
  releaseResources();
}

bool IAVisionDetectorCore::shouldLogDebug_(Limiter limiter) {
  if (!debug()) return false;
  return limiters[limiter].shouldLog(2000, 1);
}

void IAVisionDetectorCore::fail_(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(error_mutex);
    last_error = text;
  }
  if (debug()) IA_DETECTOR_LOG("%s", text.c_str());
}

void IAVisionDetectorCore::releaseResources() {
  for (void*& buffer : output_device) {
    if (buffer != nullptr) cudaFree(buffer);
    buffer = nullptr;
  }
  output_device.clear();
  output_host.clear();
  for (PinnedHostBuffer& pinned : output_pinned) {
    if (pinned.host_ptr != nullptr) cudaFreeHost(pinned.host_ptr);
  }
  output_pinned.clear();
  if (input_device != nullptr) cudaFree(input_device);
  input_device = nullptr;
  input_bytes = 0;
  if (input_ready_event != nullptr) cudaEventDestroy(input_ready_event);
  input_ready_event = nullptr;
  if (stream != nullptr) cudaStreamDestroy(stream);
  stream = nullptr;
  context.reset();
  engine.reset();
  runtime.reset();
  initialized = false;
  pred_output = -1;
  proto_output = -1;
}

bool IAVisionDetectorCore::rebuildEngine_(const char* reason) {
  if (config == nullptr) return false;
  std::unique_lock<std::shared_mutex> lock(engine_lock);
  const IAVisionConfig& cfg = *config;
  std::string foundSize;
  const std::string path = ia_vision::resolveModelPath_(
      cfg.model_template, cfg.batch, "auto", cfg.name, cfg.size, cfg.precision, &foundSize);
  if (debug()) {
    IA_DETECTOR_LOG(
        "rebuildEngine(%s): task=%s model_tpl='%s' name=%s size=%s prec=%s model='%s' batch=%d "
        "dlaCore='%d' side=%d",
        reason != nullptr ? reason : "", "auto", cfg.model_template.c_str(), cfg.name.c_str(),
        cfg.size.c_str(), cfg.precision.c_str(), path.c_str(), cfg.batch, cfg.dla_core, cfg.side);
    if (!foundSize.empty() && foundSize != swcfg::toLower(cfg.size)) {
      IA_DETECTOR_LOG("rebuildEngine(): requested size '%s' not found, using size '%s'",
                      cfg.size.c_str(), foundSize.c_str());
    }
  }
  {
    std::lock_guard<std::mutex> cacheLock(cache_mutex);
    cached_detections.clear();
    cached_detections.shrink_to_fit();
    cache_valid = false;
  }
  const int32_t previousMode = task_mode;
  releaseResources();

  std::vector<char> blob;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
      fail_("rebuildEngine(): cannot open engine: " + path);
      return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 1) {
      fail_("rebuildEngine(): empty engine file");
      return false;
    }
    if (debug())
      IA_DETECTOR_LOG("rebuildEngine(): engine file size=%ld bytes", static_cast<long>(size));
    blob.assign(static_cast<size_t>(size), 0);
    file.seekg(0, std::ios::beg);
    if (!file.read(blob.data(), size)) {
      fail_("rebuildEngine(): failed to read engine");
      return false;
    }
  }

  runtime.reset(static_cast<nvinfer1::IRuntime*>(createInferRuntime_INTERNAL(&logger, 100300)));
  if (!runtime) {
    fail_("rebuildEngine(): createInferRuntime failed");
    return false;
  }
  runtime->setDLACore(cfg.dla_core);
  engine.reset(runtime->deserializeCudaEngine(blob.data(), blob.size()));
  if (!engine) {
    fail_("rebuildEngine(): deserializeCudaEngine failed");
    return false;
  }
  context.reset(
      engine->createExecutionContext(nvinfer1::ExecutionContextAllocationStrategy::kSTATIC));
  if (!context) {
    fail_("rebuildEngine(): createExecutionContext failed");
    return false;
  }

  input_name.clear();
  output_names.clear();
  output_types.clear();
  output_dims.clear();
  for (int32_t i = 0; i < engine->getNbIOTensors(); ++i) {
    const char* name = engine->getIOTensorName(i);
    if (name == nullptr) continue;
    if (engine->getTensorIOMode(name) == nvinfer1::TensorIOMode::kINPUT) {
      if (input_name.empty()) input_name = name;
    } else {
      output_names.emplace_back(name);
    }
  }
  if (input_name.empty() || output_names.empty()) {
    fail_("rebuildEngine(): missing input/output tensors");
    return false;
  }

  input_type = engine->getTensorDataType(input_name.c_str());
  input_dims = engine->getTensorShape(input_name.c_str());
  // The imaging layer writes float32, float16 or int8 input tensors only.
  const int inputCode = static_cast<int>(input_type);
  if (inputCode < 0 || inputCode > 2) {
    fail_("rebuildEngine(): unsupported input dtype=" + std::to_string(inputCode));
    return false;
  }
  if (hasDynamic(input_dims)) {
    nvinfer1::Dims64 wanted{};
    wanted.nbDims = 4;
    wanted.d[0] = cfg.batch;
    wanted.d[1] = 3;
    wanted.d[2] = cfg.side;
    wanted.d[3] = cfg.side;
    if (!context->setInputShape(input_name.c_str(), wanted)) {
      fail_("rebuildEngine(): setInputShape failed");
      return false;
    }
  }
  const nvinfer1::Dims64 resolved = context->getTensorShape(input_name.c_str());
  if (hasDynamic(resolved)) {
    fail_("rebuildEngine(): input shape still dynamic");
    return false;
  }
  if (resolved.nbDims != 4 || resolved.d[0] != cfg.batch || resolved.d[1] != 3 ||
      resolved.d[2] != cfg.side || resolved.d[3] != cfg.side) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "rebuildEngine(): input shape mismatch [%d,%d,%d,%d] expected [%d,3,%d,%d]",
                  static_cast<int>(resolved.nbDims > 0 ? resolved.d[0] : 0),
                  static_cast<int>(resolved.nbDims > 1 ? resolved.d[1] : 0),
                  static_cast<int>(resolved.nbDims > 2 ? resolved.d[2] : 0),
                  static_cast<int>(resolved.nbDims > 3 ? resolved.d[3] : 0), cfg.batch, cfg.side,
                  cfg.side);
    fail_(text);
    return false;
  }
  if (debug()) {
    IA_DETECTOR_LOG("rebuildEngine(): input '%s' shape=%s dtype=%d", input_name.c_str(),
                    dimsToString_(resolved).c_str(), inputCode);
  }
  for (size_t i = 0; i < output_names.size(); ++i) {
    const nvinfer1::Dims64 shape = context->getTensorShape(output_names[i].c_str());
    if (hasDynamic(shape) || shape.nbDims < 0) {
      fail_("rebuildEngine(): output shape still dynamic for " + output_names[i]);
      return false;
    }
    const nvinfer1::DataType type = engine->getTensorDataType(output_names[i].c_str());
    if (ia_vision::typeBits(type) == 0) {
      fail_("rebuildEngine(): unsupported output dtype=" + std::to_string(static_cast<int>(type)) +
            " for " + output_names[i]);
      return false;
    }
    output_dims.push_back(shape);
    output_types.push_back(type);
    if (debug()) {
      IA_DETECTOR_LOG("rebuildEngine(): output[%zu] '%s' shape=%s dtype=%d", i,
                      output_names[i].c_str(), dimsToString_(shape).c_str(),
                      static_cast<int>(type));
    }
  }

  const size_t inputBytes = ia_vision::tensorBytes(input_type, vol(resolved));
  if (cudaMalloc(&input_device, inputBytes) != cudaSuccess || input_device == nullptr) {
    input_device = nullptr;
    fail_("rebuildEngine(): cudaMalloc input failed");
    return false;
  }
  input_bytes = inputBytes;
  if (cudaEventCreateWithFlags(&input_ready_event, cudaEventDisableTiming) != cudaSuccess) {
    input_ready_event = nullptr;
    fail_("rebuildEngine(): cudaEventCreate input failed");
    return false;
  }
  output_device.assign(output_names.size(), nullptr);
  for (size_t i = 0; i < output_names.size(); ++i) {
    const size_t bytes = ia_vision::tensorBytes(output_types[i], vol(output_dims[i]));
    if (cudaMalloc(&output_device[i], bytes) != cudaSuccess || output_device[i] == nullptr) {
      output_device[i] = nullptr;
      fail_("rebuildEngine(): cudaMalloc output failed");
      return false;
    }
  }
  if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
    stream = nullptr;
    fail_("rebuildEngine(): cudaStreamCreate failed");
    return false;
  }

  int32_t lastThree = -1;
  int32_t lastFour = -1;
  for (size_t i = 0; i < output_dims.size(); ++i) {
    if (output_dims[i].nbDims == 3) lastThree = static_cast<int32_t>(i);
    if (output_dims[i].nbDims == 4) lastFour = static_cast<int32_t>(i);
  }
  if (lastThree >= 0 && lastFour >= 0) {
    task_mode = 1;
    pred_output = lastThree;
    proto_output = lastFour;
  } else {
    task_mode = 0;
    pred_output = -1;
    proto_output = -1;
  }
  if (task_mode != previousMode && debug()) {
    IA_DETECTOR_LOG("resolveTaskMode(%s): task=%s -> %s", "rebuildEngine", "auto",
                    task_mode == 1 ? "segment" : "detect");
  }
  initialized = true;
  {
    std::lock_guard<std::mutex> errorLock(error_mutex);
    last_error.clear();
  }
  if (debug()) IA_DETECTOR_LOG("rebuildEngine(): READY");
  return true;
}

bool IAVisionDetectorCore::infer_(const vision::TensorBatch& batch) {
  if (batch.data == nullptr || batch.bytes != input_bytes) {
    if (shouldLogDebug_(kInputMismatch)) {
      IA_DETECTOR_LOG("infer(): input tensor mismatch (device=%p bytes=%zu expected=%zu)",
                      static_cast<void*>(batch.data), static_cast<size_t>(batch.bytes),
                      input_bytes);
    }
    return false;
  }
  if (!context->setTensorAddress(input_name.c_str(), batch.data)) {
    if (shouldLogDebug_(kSetTensorAddress))
      IA_DETECTOR_LOG("infer(): setTensorAddress(input) failed");
    return false;
  }
  for (size_t i = 0; i < output_names.size(); ++i) {
    if (!context->setTensorAddress(output_names[i].c_str(), output_device[i])) {
      if (shouldLogDebug_(kSetTensorAddress)) {
        IA_DETECTOR_LOG("infer(): setTensorAddress(output) failed");
      }
      return false;
    }
  }
  if (!context->enqueueV3(stream)) {
    if (shouldLogDebug_(kEnqueue)) IA_DETECTOR_LOG("infer(): enqueueV3 failed");
    return false;
  }
  const size_t outputs = output_names.size();
  output_host.resize(outputs);
  for (size_t i = outputs; i < output_pinned.size(); ++i) {
    if (output_pinned[i].host_ptr != nullptr) cudaFreeHost(output_pinned[i].host_ptr);
  }
  output_pinned.resize(outputs);
  for (size_t i = 0; i < outputs; ++i) {
    const int64_t count = vol(output_dims[i]);
    output_host[i].resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
    const size_t bytes = ia_vision::tensorBytes(output_types[i], count);
    PinnedHostBuffer& pinned = output_pinned[i];
    bool ok = bytes > 0;
    if (ok && (pinned.host_ptr == nullptr || pinned.bytes < bytes)) {
      void* fresh = nullptr;
      ok = cudaHostAlloc(&fresh, bytes, cudaHostAllocPortable) == cudaSuccess && fresh != nullptr;
      if (ok) {
        if (pinned.host_ptr != nullptr) cudaFreeHost(pinned.host_ptr);
        pinned.host_ptr = fresh;
        pinned.bytes = bytes;
      }
    }
    ok = ok && cudaMemcpyAsync(pinned.host_ptr, output_device[i], bytes, cudaMemcpyDeviceToHost,
                               stream) == cudaSuccess;
    if (!ok) {
      if (shouldLogDebug_(kOutputCopy)) IA_DETECTOR_LOG("infer(): output copy enqueue failed");
      return false;
    }
  }
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    if (shouldLogDebug_(kSynchronize)) IA_DETECTOR_LOG("infer(): cudaStreamSynchronize failed");
    return false;
  }
  for (size_t i = 0; i < outputs; ++i) {
    ia_vision::convertToFloat(output_types[i], output_pinned[i].host_ptr,
                              static_cast<int64_t>(output_host[i].size()), output_host[i].data());
  }
  return true;
}

bool IAVisionDetectorCore::detect(const std::shared_ptr<vision::VisionPicture>& picture,
                                  const IAVisionDetector::ClassNameFn& classNameFn,
                                  const IAVisionDetector::ClassFilterFn& classFilter,
                                  DetectionResult& result, bool* written) {
  if (written != nullptr) *written = false;
  if (config == nullptr) return false;
  if (!picture) {
    if (shouldLogDebug_(kNullPicture)) IA_DETECTOR_LOG("detect(): null VisionPicture");
    return false;
  }
  const uint32_t width = picture->width();
  const uint32_t height = picture->height();
  if (width == 0 || height == 0) {
    if (shouldLogDebug_(kEmptyFrame))
      IA_DETECTOR_LOG("detect(): empty frame (%u x %u)", width, height);
    return false;
  }
  std::unique_lock<std::shared_mutex> lock(engine_lock);
  if (!initialized) {
    if (shouldLogDebug_(kNotInitialized)) IA_DETECTOR_LOG("detect(): engine not initialized");
    return false;
  }
  const IAVisionConfig& cfg = *config;
  const size_t batch = static_cast<size_t>(std::max(cfg.batch, 1));
  const std::vector<vision::Rect> regions(
      batch, vision::Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
  std::vector<uint8_t> active(batch, 0);
  active[0] = 1;

  bool filled = false;
  const vision::TensorBatch tensor = vision::tensor_access::getBatchInto(
      picture, regions, input_device, input_bytes, static_cast<int32_t>(input_type), cfg.side,
      cfg.color_bgr ? 1 : 0, 0, input_ready_event, &filled);
  if (!filled || tensor.data == nullptr || tensor.n != cfg.batch || tensor.c != 3 ||
      tensor.h != cfg.side || tensor.w != tensor.h) {
    if (shouldLogDebug_(kGetBatch)) {
      IA_DETECTOR_LOG(
          "detect(): getBatch failed or unexpected shape (ok=%d n=%d c=%d h=%d w=%d "
          "expected=[%d,3,%d,%d])",
          filled ? 1 : 0, tensor.n, tensor.c, tensor.h, tensor.w, cfg.batch, cfg.side, cfg.side);
    }
    return false;
  }
  if (tensor.readyEvent != nullptr) cudaStreamWaitEvent(stream, tensor.readyEvent, 0);
  if (!infer_(tensor)) {
    if (shouldLogDebug_(kInference)) IA_DETECTOR_LOG("detect(): inference failed");
    return false;
  }

  auto storeResult = [&] {
    std::lock_guard<std::mutex> cacheLock(cache_mutex);
    cached_detections = result.detections;
    cache_valid = true;
    if (written != nullptr) *written = true;
  };

  if (task_mode == 1) {
    if (!buildSegResult_(regions, active, width, height, classNameFn, classFilter, result)) {
      if (shouldLogDebug_(kSegmentationBuild))
        IA_DETECTOR_LOG("detect(): segmentation build failed");
      return false;
    }
    storeResult();
    return true;
  }

  const nvinfer1::Dims64& shape = output_dims[0];
  if (shape.nbDims < 1 || shape.d[0] != cfg.batch) {
    if (shouldLogDebug_(kOutputBatch)) {
      IA_DETECTOR_LOG("detect(): output batch mismatch (engine=%d expected=%d)",
                      static_cast<int>(shape.nbDims >= 1 ? shape.d[0] : 0), cfg.batch);
    }
    return false;
  }
  const std::vector<float>& output = output_host[0];
  const size_t block = output.size() / static_cast<size_t>(shape.d[0]);
  nvinfer1::Dims64 slice = shape;
  slice.d[0] = 1;

  const float frameArea = static_cast<float>(width) * static_cast<float>(height);
  const float areaLimit =
      cfg.max_box_area <= 1.0f ? cfg.max_box_area * frameArea : cfg.max_box_area;
  const float maxX = static_cast<float>(width - 1);
  const float maxY = static_cast<float>(height - 1);
  std::vector<ia_vision::RawDet> kept;
  std::vector<ia_vision::RawDet> decoded;
  for (size_t b = 0; b < batch; ++b) {
    const vision::Rect& r = regions[b];
    if (active[b] == 0 || r.width <= 0 || r.height <= 0) continue;
    decoded.clear();
    if (!ia_vision::decodeRawTensor_(
            output.data() + b * block, block, slice, static_cast<uint32_t>(r.width),
            static_cast<uint32_t>(r.height), cfg.side, cfg.conf_thresh, decoded)) {
      if (shouldLogDebug_(kDecode))
        IA_DETECTOR_LOG("detect(): decode failed for b=%d", static_cast<int>(b));
      continue;
    }
    for (ia_vision::RawDet d : decoded) {
      d.x1 = std::clamp(d.x1 + static_cast<float>(r.x), 0.0f, maxX);
      d.x2 = std::clamp(d.x2 + static_cast<float>(r.x), 0.0f, maxX);
      d.y1 = std::clamp(d.y1 + static_cast<float>(r.y), 0.0f, maxY);
      d.y2 = std::clamp(d.y2 + static_cast<float>(r.y), 0.0f, maxY);
      if (!(d.x1 < d.x2) || !(d.y1 < d.y2)) continue;
      const float bw = d.x2 - d.x1;
      const float bh = d.y2 - d.y1;
      if (cfg.max_box_area > 0.0f && bw * bh > areaLimit) continue;
      if (cfg.max_aspect > 1.0f && std::max(bw / bh, bh / bw) > cfg.max_aspect) continue;
      if (classFilter && !classFilter(d.class_id)) continue;
      kept.push_back(d);
    }
  }
  if (!kept.empty()) {
    std::vector<DetectionResult::Det> dets;
    for (const int32_t index : ia_vision::nms_indices(kept, cfg.iou_thresh)) {
      const ia_vision::RawDet& k = kept[static_cast<size_t>(index)];
      DetectionResult::Det det;
      det.x = static_cast<int32_t>(k.x1);
      det.y = static_cast<int32_t>(k.y1);
      det.w = static_cast<int32_t>(k.x2 - k.x1);
      det.h = static_cast<int32_t>(k.y2 - k.y1);
      det.class_id = k.class_id;
      det.class_name = classNameFn ? classNameFn(k.class_id) : iaFallbackClassName(k.class_id);
      det.tracker_id = -1;
      det.score = k.score;
      dets.push_back(std::move(det));
    }
    result.detections = std::move(dets);
  }
  storeResult();
  return true;
}

// --- IAVisionDetector: the facade ---------------------------------------------------------

IAVisionDetector::IAVisionDetector() : core_(std::make_unique<IAVisionDetectorCore>()) {}
IAVisionDetector::~IAVisionDetector() = default;

void IAVisionDetector::setConfigRef(const IAVisionConfig* config) {
  core_->config = config;
}
int IAVisionDetector::mode() const {
  return core_->task_mode == 1 ? 1 : 0;
}
bool IAVisionDetector::isInitialized() const {
  return core_->initialized;
}
void IAVisionDetector::releaseResources() {
  core_->releaseResources();
}

void IAVisionDetector::resetCache() {
  std::lock_guard<std::mutex> lock(core_->cache_mutex);
  core_->cached_detections.clear();
  core_->cached_detections.shrink_to_fit();
  core_->cache_valid = false;
}

bool IAVisionDetector::getCachedResult(DetectionResult& result) {
  std::lock_guard<std::mutex> lock(core_->cache_mutex);
  if (core_->cache_valid) result.detections = core_->cached_detections;
  return core_->cache_valid;
}

bool IAVisionDetector::rebuildEngine(const char* reason) {
  return core_->rebuildEngine_(reason);
}

std::string IAVisionDetector::lastError() const {
  std::lock_guard<std::mutex> lock(core_->error_mutex);
  return core_->last_error;
}

bool IAVisionDetector::detect(const std::shared_ptr<vision::VisionPicture>& picture,
                              const ClassNameFn& classNameFn, const ClassFilterFn& classFilter,
                              DetectionResult& result, bool* written) {
  return core_->detect(picture, classNameFn, classFilter, result, written);
}
