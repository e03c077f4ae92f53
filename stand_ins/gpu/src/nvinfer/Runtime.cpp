// TensorRT's runtime, engine and execution context over ONNX models run by OpenCV's dnn module.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "ElementTypes.hpp"
#include "NvInferPlugin.h"
#include "NvInferRuntime.h"
#include "OnnxModel.hpp"
#include "common/LayerInternal.hpp"
#include "common/OpenCvThreads.hpp"

namespace gpu_layer {
namespace nvinfer {

namespace {

using nvinfer1::DataType;
using nvinfer1::Dims64;
using nvinfer1::ILogger;
using nvinfer1::TensorIOMode;
using Severity = ILogger::Severity;

// A null logger is allowed and drops the message, so callers need no check of their own.
void say(ILogger* logger, Severity severity, const std::string& message) {
  if (logger != nullptr) logger->log(severity, message.c_str());
}

// Rank -1 is the answer for an unknown tensor name; rank 0 could not serve, since it is a valid
// scalar.
Dims64 noDims() {
  Dims64 d{};
  d.nbDims = -1;
  return d;
}

// Meant for resolved shapes: [2,3,4] gives 24, a scalar gives 1 because the loop does not run, and
// a zero dimension gives 0.
int64_t volume(const Dims64& d) {
  int64_t v = 1;
  for (int i = 0; i < d.nbDims; ++i) v *= d.d[i];
  return v;
}

// True for rank 0; false for the rank -1 of noDims and for a shape with a dimension still at -1.
bool resolved(const Dims64& d) {
  if (d.nbDims < 0) return false;
  for (int i = 0; i < d.nbDims; ++i)
    if (d.d[i] < 0) return false;
  return true;
}

std::string dimsText(const Dims64& d) {
  std::string s = "[";
  for (int i = 0; i < d.nbDims; ++i) s += (i ? "," : "") + std::to_string(d.d[i]);
  return s + "]";
}

// Throws when OpenCV cannot import the model, so the callers run it inside a try block. The
// network is pinned to the CPU because execute hands it tensor addresses wrapped directly in
// cv::Mat.
cv::dnn::Net loadNet(const std::shared_ptr<const std::vector<char>>& bytes) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes->data(), bytes->size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

class Engine;

// Collects shapes and addresses for the next enqueue, both indexed like the engine's tensor list.
// These have no lock, so calls on one context must not overlap; netMutex_ covers just net_, which
// stream work uses at a later time. The engine is held by reference and must outlive the context.
class Context final : public nvinfer1::IExecutionContext {
 public:
  Context(const Engine& engine, cv::dnn::Net net);
  bool setInputShape(char const* tensorName, Dims64 const& dims) noexcept override;
  Dims64 getTensorShape(char const* tensorName) const noexcept override;
  bool setTensorAddress(char const* tensorName, void* data) noexcept override;
  void const* getTensorAddress(char const* tensorName) const noexcept override;
  bool enqueueV3(cudaStream_t stream) noexcept override;
  nvinfer1::ICudaEngine const& getEngine() const noexcept override;

 private:
  // What one enqueue needs, copied at the call: the context may be changed for the next one
  // while the stream has not reached this one yet.
  struct Run {
    // Pointers into the engine's tensor list, which does not change after construction.
    std::vector<const TensorInfo*> tensors;
    std::vector<Dims64> shapes;
    std::vector<void*> addresses;
  };
  Dims64 resolve(size_t index) const;
  Dims64 inferWithNetwork(size_t index) const;
  void execute(const Run& run);

  const Engine& engine_;
  ILogger* logger_;
  mutable std::mutex netMutex_;  // the network: one enqueue or shape inference at a time
  // Mutable because the const shape getters may have to ask the network for a shape.
  mutable cv::dnn::Net net_;
  std::vector<Dims64> shapes_;  // per tensor; inputs as set, outputs unused
  // Null until setTensorAddress has been called for that index.
  std::vector<void*> addresses_;
};

// Describes one loaded model and makes contexts for it. Apart from spare_ nothing changes after
// construction, so the getters need no lock, and the strings they return stay valid as long as the
// engine lives.
class Engine final : public nvinfer1::ICudaEngine {
 public:
  Engine(ModelInfo info, std::shared_ptr<const std::vector<char>> bytes, cv::dnn::Net first,
         ILogger* logger)
      : info_(std::move(info)),
        bytes_(std::move(bytes)),
        spare_(std::move(first)),
        logger_(logger) {}

  int32_t getNbIOTensors() const noexcept override {
    return static_cast<int32_t>(info_.tensors.size());
  }
  char const* getIOTensorName(int32_t index) const noexcept override {
    if (index < 0 || index >= getNbIOTensors()) return nullptr;
    return info_.tensors[static_cast<size_t>(index)].name.c_str();
  }
  TensorIOMode getTensorIOMode(char const* name) const noexcept override {
    const TensorInfo* t = find(name);
    return t != nullptr ? t->mode : TensorIOMode::kNONE;
  }
  Dims64 getTensorShape(char const* name) const noexcept override {
    const TensorInfo* t = find(name);
    return t != nullptr ? t->dims : noDims();
  }
  // An unknown name also yields kFLOAT, so the logged error is the only sign of a wrong name.
  DataType getTensorDataType(char const* name) const noexcept override {
    const TensorInfo* t = find(name);
    return t != nullptr ? t->type : DataType::kFLOAT;
  }
  nvinfer1::TensorLocation getTensorLocation(char const* name) const noexcept override {
    // Called for the error it logs on an unknown name; the answer is the same either way.
    find(name);
    return nvinfer1::TensorLocation::kDEVICE;
  }
  char const* getTensorFormatDesc(char const* name) const noexcept override {
    const TensorInfo* t = find(name);
    return t != nullptr ? t->formatDesc.c_str() : "";
  }
  int32_t getNbLayers() const noexcept override { return info_.nodes; }
  int32_t getNbOptimizationProfiles() const noexcept override { return 1; }
  // The weight bytes counted from the initializers, not a measured allocation.
  size_t getDeviceMemorySize() const noexcept override {
    return static_cast<size_t>(info_.weightBytes);
  }
  int64_t getDeviceMemorySizeV2() const noexcept override { return info_.weightBytes; }
  nvinfer1::ProfilingVerbosity getProfilingVerbosity() const noexcept override {
    return nvinfer1::ProfilingVerbosity::kLAYER_NAMES_ONLY;
  }
  char const* getName() const noexcept override { return info_.name.c_str(); }

  nvinfer1::IExecutionContext* createExecutionContext(
      nvinfer1::ExecutionContextAllocationStrategy strategy) noexcept override {
    GPU_LAYER_ENTER("ICudaEngine::createExecutionContext");
    if (gpuLayerInjected != 0) {
      say(logger_, Severity::kERROR, "createExecutionContext: injected failure");
      return nullptr;
    }
    // The strategy is only checked: the three accepted values lead to the same kind of context.
    if (strategy != nvinfer1::ExecutionContextAllocationStrategy::kSTATIC &&
        strategy != nvinfer1::ExecutionContextAllocationStrategy::kON_PROFILE_CHANGE &&
        strategy != nvinfer1::ExecutionContextAllocationStrategy::kUSER_MANAGED) {
      say(logger_, Severity::kERROR, "createExecutionContext: unknown allocation strategy");
      return nullptr;
    }
    try {
      cv::dnn::Net net;
      {
        // Whichever call comes first takes the spare and leaves an empty network behind. The lock
        // covers only this swap, so a slow load below does not hold up other callers.
        std::lock_guard<std::mutex> lock(spareMutex_);
        if (!spare_.empty()) std::swap(net, spare_);
      }
      // Copies of a cv::dnn::Net share their state, so a further context needs a freshly loaded
      // one; otherwise inputs set by one context would show up in another.
      if (net.empty()) net = loadNet(bytes_);  // one network per context
      return new Context(*this, std::move(net));
    } catch (const std::exception& e) {
      say(logger_, Severity::kERROR, std::string("createExecutionContext: ") + e.what());
      return nullptr;
    }
  }

  const ModelInfo& info() const { return info_; }
  ILogger* logger() const { return logger_; }
  // Linear search in which the first match wins, so an input is preferred over an output of the
  // same name. A null or unknown name logs an error and gives null.
  const TensorInfo* find(char const* name) const {
    if (name != nullptr) {
      for (const auto& t : info_.tensors)
        if (t.name == name) return &t;
    }
    say(logger_, Severity::kERROR,
        std::string("no I/O tensor named \"") + (name != nullptr ? name : "(null)") + "\"");
    return nullptr;
  }
  // The pointer must come from find on this engine: the index is its distance from the start of
  // the list, and Context uses it for shapes_ and addresses_.
  size_t indexOf(const TensorInfo* t) const {
    return static_cast<size_t>(t - info_.tensors.data());
  }

 private:
  ModelInfo info_;
  // Kept for the engine's whole life, because contexts after the first load their network from it.
  std::shared_ptr<const std::vector<char>> bytes_;
  std::mutex spareMutex_;
  cv::dnn::Net spare_;  // the network loaded to check the model, handed to the first context
  ILogger* logger_;
};

Context::Context(const Engine& engine, cv::dnn::Net net)
    : engine_(engine), logger_(engine.logger()), net_(std::move(net)) {
  const auto& tensors = engine.info().tensors;
  shapes_.reserve(tensors.size());
  // Dynamic dimensions start at -1, so such an input must go through setInputShape before an
  // enqueue, while fully static inputs are ready at once.
  for (const auto& t : tensors) shapes_.push_back(t.dims);
  addresses_.assign(tensors.size(), nullptr);
}

nvinfer1::ICudaEngine const& Context::getEngine() const noexcept {
  return engine_;
}

// Accepts a shape only if it agrees with the engine: for a declared [-1,3,640,640], [4,3,640,640]
// is stored and [4,1,640,640] is refused at dimension 1. A refused call keeps the former shape.
bool Context::setInputShape(char const* tensorName, Dims64 const& dims) noexcept {
  GPU_LAYER_ENTER("IExecutionContext::setInputShape");
  if (gpuLayerInjected != 0) return false;
  const TensorInfo* t = engine_.find(tensorName);
  if (t == nullptr) return false;
  const std::string prefix = "setInputShape(\"" + t->name + "\", " + dimsText(dims) + "): ";
  if (t->mode != TensorIOMode::kINPUT) {
    say(logger_, Severity::kERROR, prefix + "not an input tensor");
    return false;
  }
  if (dims.nbDims != t->dims.nbDims) {
    say(logger_, Severity::kERROR,
        prefix + "the engine's input has " + std::to_string(t->dims.nbDims) + " dimensions");
    return false;
  }
  for (int i = 0; i < dims.nbDims; ++i) {
    if (dims.d[i] < 0) {
      say(logger_, Severity::kERROR, prefix + "negative dimension");
      return false;
    }
    if (t->dims.d[i] >= 0 && t->dims.d[i] != dims.d[i]) {
      say(logger_, Severity::kERROR,
          prefix + "dimension " + std::to_string(i) + " is static in the engine " +
              dimsText(t->dims));
      return false;
    }
  }
  shapes_[engine_.indexOf(t)] = dims;
  return true;
}

// Dynamic output dimensions take the value the input dimension of the same symbol was given.
Dims64 Context::resolve(size_t index) const {
  const auto& tensors = engine_.info().tensors;
  const TensorInfo& t = tensors[index];
  // An input reports its shape as set, which may still hold -1.
  if (t.mode == TensorIOMode::kINPUT) return shapes_[index];
  Dims64 d = t.dims;
  for (int i = 0; i < d.nbDims; ++i) {
    const std::string& symbol = t.symbols[static_cast<size_t>(i)];
    if (d.d[i] >= 0 || symbol.empty()) continue;
    // The first input dimension with this symbol and a known size wins: with input
    // [batch,3,640,640] set to [4,3,640,640], output [batch,100,6] becomes [4,100,6]. The inner
    // break leaves only the loop over j, so the test on d.d[i] is what ends this one.
    for (size_t k = 0; k < tensors.size() && d.d[i] < 0; ++k) {
      if (tensors[k].mode != TensorIOMode::kINPUT) continue;
      for (int j = 0; j < tensors[k].dims.nbDims; ++j) {
        if (tensors[k].symbols[static_cast<size_t>(j)] == symbol && shapes_[k].d[j] >= 0) {
          d.d[i] = shapes_[k].d[j];
          break;
        }
      }
    }
  }
  // What symbols cannot settle, such as a size computed inside the graph, is left to the network.
  return resolved(d) ? d : inferWithNetwork(index);
}

// Shape inference of the network itself, once every input shape is known.
Dims64 Context::inferWithNetwork(size_t index) const {
  const auto& tensors = engine_.info().tensors;
  Dims64 d = tensors[index].dims;
  std::vector<cv::dnn::MatShape> inputShapes;
  for (size_t k = 0; k < tensors.size(); ++k) {
    if (tensors[k].mode != TensorIOMode::kINPUT) continue;
    // The declared dims, -1 included, tell the caller that the shape is still open.
    if (!resolved(shapes_[k])) return d;
    cv::dnn::MatShape s;
    for (int j = 0; j < shapes_[k].nbDims; ++j) s.push_back(static_cast<int>(shapes_[k].d[j]));
    inputShapes.push_back(s);
  }
  try {
    // execute holds the same mutex during a run, so a shape query may wait for a whole forward
    // pass.
    std::lock_guard<std::mutex> lock(netMutex_);
    std::vector<cv::dnn::MatShape> in, out;
    // Lookup by tensor name works because deserializeCudaEngine has checked that the output names
    // are also layer names.
    net_.getLayerShapes(inputShapes, net_.getLayerId(tensors[index].name), in, out);
    // A result of another rank is ignored; a matching one replaces all dimensions, the static ones
    // too.
    if (!out.empty() && static_cast<int>(out[0].size()) == d.nbDims) {
      for (int i = 0; i < d.nbDims; ++i) d.d[i] = out[0][static_cast<size_t>(i)];
    }
  } catch (const std::exception&) {
    // unresolvable: stays dynamic
  }
  return d;
}

Dims64 Context::getTensorShape(char const* tensorName) const noexcept {
  const TensorInfo* t = engine_.find(tensorName);
  if (t == nullptr) return noDims();
  return resolve(engine_.indexOf(t));
}

bool Context::setTensorAddress(char const* tensorName, void* data) noexcept {
  GPU_LAYER_ENTER("IExecutionContext::setTensorAddress");
  if (gpuLayerInjected != 0) return false;
  const TensorInfo* t = engine_.find(tensorName);
  if (t == nullptr) return false;
  if (data == nullptr) {
    say(logger_, Severity::kERROR, "setTensorAddress(\"" + t->name + "\"): null address");
    return false;
  }
  // Only the pointer is kept: the buffer must hold the whole resolved shape and stay alive until
  // the enqueued run has finished.
  addresses_[engine_.indexOf(t)] = data;
  return true;
}

void const* Context::getTensorAddress(char const* tensorName) const noexcept {
  const TensorInfo* t = engine_.find(tensorName);
  return t != nullptr ? addresses_[engine_.indexOf(t)] : nullptr;
}

// Checks and snapshots everything first and submits last, so a refused call leaves no work on the
// stream. True means that the work was accepted, not that it has succeeded.
bool Context::enqueueV3(cudaStream_t stream) noexcept {
  GPU_LAYER_ENTER("IExecutionContext::enqueueV3");
  if (gpuLayerInjected != 0) return false;
  if (!gpu_layer::detail::validStream(stream)) {
    say(logger_, Severity::kERROR, "enqueueV3: invalid stream");
    return false;
  }
  // Shared, so the snapshot lives as long as a copy of the lambda does.
  auto run = std::make_shared<Run>();
  const auto& tensors = engine_.info().tensors;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const Dims64 d = resolve(i);
    if (!resolved(d)) {
      say(logger_, Severity::kERROR,
          "enqueueV3: the shape of \"" + tensors[i].name + "\" is not resolved " + dimsText(d));
      return false;
    }
    if (addresses_[i] == nullptr) {
      say(logger_, Severity::kERROR, "enqueueV3: no address for \"" + tensors[i].name + "\"");
      return false;
    }
    run->tensors.push_back(&tensors[i]);
    run->shapes.push_back(d);
    run->addresses.push_back(addresses_[i]);
  }
  // The lambda holds this as a plain pointer, so the context must live until the stream has run
  // it.
  const cudaError_t e = gpu_layer::detail::submit(stream, [this, run] {
    try {
      execute(*run);
    } catch (const std::exception& ex) {
      say(logger_, Severity::kERROR, std::string("enqueueV3: ") + ex.what());
      // Thrown on after logging, so that a failed run does not end like a successful one.
      throw;
    }
  });
  return e == cudaSuccess;
}

// Feeds the inputs, runs the network once for all outputs and writes them to the caller's
// addresses. The lock spans all of it, since setInput and forward act on network state that a run
// on another stream would overwrite.
void Context::execute(const Run& run) {
  std::lock_guard<std::mutex> lock(netMutex_);
  std::vector<cv::String> outputNames;
  std::vector<size_t> outputIndex;
  for (size_t i = 0; i < run.tensors.size(); ++i) {
    const TensorInfo& t = *run.tensors[i];
    if (t.mode != TensorIOMode::kINPUT) {
      outputNames.push_back(t.name);
      outputIndex.push_back(i);
      continue;
    }
    std::vector<int> sizes;
    for (int j = 0; j < run.shapes[i].nbDims; ++j)
      sizes.push_back(static_cast<int>(run.shapes[i].d[j]));
    // Ranks below two are padded with leading ones: [5] becomes 1x5 and a scalar 1x1.
    if (sizes.size() < 2) sizes.insert(sizes.begin(), 2 - sizes.size(), 1);
    const size_t n = static_cast<size_t>(volume(run.shapes[i]));
    if (t.type == DataType::kFLOAT) {
      // The network copies its inputs: wrap the device memory without a copy of our own.
      net_.setInput(cv::Mat(sizes, CV_32F, run.addresses[i]), t.name);
    } else {
      // Other element types are converted first, as the network is given float blobs.
      cv::Mat blob(sizes, CV_32F);
      toFloat(t.type, run.addresses[i], blob.ptr<float>(), n);
      net_.setInput(blob, t.name);
    }
  }
  std::vector<cv::Mat> outputs;
  // The results come back in the order of outputNames, and outputIndex[k] leads from there to the
  // tensor.
  net_.forward(outputs, outputNames);
  for (size_t k = 0; k < outputIndex.size(); ++k) {
    const size_t i = outputIndex[k];
    const TensorInfo& t = *run.tensors[i];
    cv::Mat out = outputs[k];
    const size_t n = static_cast<size_t>(volume(run.shapes[i]));
    // fromFloat writes n elements to the caller's buffer, so a count that differs from the
    // resolved shape has to stop here. Outputs earlier in the list have been written by then.
    if (out.total() != n || out.depth() != CV_32F) {
      throw std::runtime_error("output \"" + t.name + "\" has " + std::to_string(out.total()) +
                               " elements, the resolved shape " + dimsText(run.shapes[i]) +
                               " holds " + std::to_string(n));
    }
    // fromFloat reads one flat run of floats, which a matrix with gaps between its rows cannot
    // offer.
    if (!out.isContinuous()) out = out.clone();
    fromFloat(t.type, out.ptr<float>(), run.addresses[i], n);
  }
}

class Runtime final : public nvinfer1::IRuntime {
 public:
  explicit Runtime(ILogger* logger) : logger_(logger) {
    gpu_layer::detail::openCvThreadsForSanitizers();
  }

  // Reads the declared I/O with readModelInfo, then lets OpenCV import the same bytes to prove
  // that the model can run. The network from that import goes to the engine as its spare. Failures
  // are logged and give null.
  nvinfer1::ICudaEngine* deserializeCudaEngine(void const* blob,
                                               std::size_t size) noexcept override {
    GPU_LAYER_ENTER("IRuntime::deserializeCudaEngine");
    if (gpuLayerInjected != 0) {
      say(logger_, Severity::kERROR, "deserializeCudaEngine: injected failure");
      return nullptr;
    }
    ModelInfo info;
    std::string error;
    if (!readModelInfo(blob, size, info, error)) {
      say(logger_, Severity::kERROR, "deserializeCudaEngine: " + error);
      return nullptr;
    }
    try {
      // A private copy, so the caller may free blob after this call.
      auto bytes = std::make_shared<const std::vector<char>>(static_cast<const char*>(blob),
                                                             static_cast<const char*>(blob) + size);
      cv::dnn::Net net = loadNet(bytes);
      const std::vector<cv::String> layers = net.getLayerNames();
      // forward and getLayerId find an output by layer name, and an imported layer is named after
      // its node's first output. Another result of the node would not be found, so it is refused
      // at load time.
      for (const auto& t : info.tensors) {
        if (t.mode == TensorIOMode::kOUTPUT &&
            std::find(layers.begin(), layers.end(), t.name) == layers.end()) {
          say(logger_, Severity::kERROR,
              "deserializeCudaEngine: output \"" + t.name + "\" is not the first output of a node");
          return nullptr;
        }
      }
      // Has to come before the moves below, which empty info.
      say(logger_, Severity::kINFO,
          "Loaded engine \"" + info.name + "\": " + std::to_string(info.tensors.size()) +
              " I/O tensors, " + std::to_string(info.nodes) + " layers");
      return new Engine(std::move(info), std::move(bytes), std::move(net), logger_);
    } catch (const std::exception& e) {
      say(logger_, Severity::kERROR, std::string("deserializeCudaEngine: ") + e.what());
      return nullptr;
    }
  }
  // The value is only kept for getDLACore; the number of cores reported is zero.
  void setDLACore(int32_t dlaCore) noexcept override { dlaCore_ = dlaCore; }
  int32_t getDLACore() const noexcept override { return dlaCore_; }
  int32_t getNbDLACores() const noexcept override { return 0; }

 private:
  ILogger* logger_;
  int32_t dlaCore_ = -1;
};

}  // namespace
}  // namespace nvinfer
}  // namespace gpu_layer

extern "C" void* createInferRuntime_INTERNAL(void* logger, int32_t version) noexcept {
  GPU_LAYER_ENTER("createInferRuntime_INTERNAL");
  auto* log = static_cast<nvinfer1::ILogger*>(logger);
  if (gpuLayerInjected != 0) return nullptr;
  // Only the major number counts: 100300 / 10000 is 10, so minor and patch differences pass.
  if (version / 10000 != NV_TENSORRT_MAJOR) {
    gpu_layer::nvinfer::say(log, nvinfer1::ILogger::Severity::kERROR,
                            "createInferRuntime: interface version " + std::to_string(version) +
                                " is not TensorRT " + std::to_string(NV_TENSORRT_MAJOR));
    return nullptr;
  }
  try {
    // Cast to the interface before it becomes a void pointer, because the receiver can only turn
    // it back into the type it was stored as.
    return static_cast<nvinfer1::IRuntime*>(new gpu_layer::nvinfer::Runtime(log));
  } catch (...) {
    // No exception may cross this C interface, so a failed construction becomes null.
    return nullptr;
  }
}

// Nothing is registered here; the result is true unless a failure is injected.
extern "C" bool initLibNvInferPlugins(void* logger, char const* libNamespace) {
  GPU_LAYER_ENTER("initLibNvInferPlugins");
  (void)logger;
  (void)libNamespace;
  return gpuLayerInjected == 0;
}
