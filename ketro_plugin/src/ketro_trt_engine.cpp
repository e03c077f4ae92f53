// EngineWrapper: loading, binding and running one Siamese tracker engine.
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "NvInferPlugin.h"
#include "ketro_plugin/EngineFiles.hpp"
#include "ketro_plugin/EngineWrapper.hpp"
#include "ketro_plugin/Trace.hpp"

namespace ketro_plugin {

namespace {

using Clock = std::chrono::steady_clock;

double engineMsBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) /
         1e6;
}

// Serialises every TensorRT and CUDA action of every wrapper in the process.
std::mutex& trtRuntimeMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// The plugin library is initialised once per process with a logger that outlives every engine.
bool pluginsInitialised() {
  // The static runs the lambda once, even with several threads arriving together, and keeps its
  // answer: after a failure the constructor throws for each later engine too.
  static const bool ok = [] {
    static TrtLogger* const processLogger = new TrtLogger;
    return initLibNvInferPlugins(processLogger, "");
  }();
  return ok;
}

std::once_flag& deviceTraceOnce() {
  static std::once_flag* flag = new std::once_flag;
  return *flag;
}

void traceDeviceOnce() {
  std::call_once(deviceTraceOnce(), [] {
    // The single run is used up even if tracing is off at that moment, so switching it on later
    // does not produce the device line.
    if (!trace::enabled()) return;
    int device = -1;
    cudaDeviceProp props{};
    cudaError_t status = cudaGetDevice(&device);
    if (status == cudaSuccess) status = cudaGetDeviceProperties(&props, device);
    if (status != cudaSuccess) {
      trace::line("trt.cuda", "device_query_failed", cudaGetErrorString(status));
      return;
    }
    std::ostringstream detail;
    detail << "device=" << device << " name=" << props.name << " capability=" << props.major << "."
           << props.minor << " total_global_mem=" << props.totalGlobalMem;
    trace::line("trt.cuda", "device_selected", detail.str());
  });
}

const char* modeName(nvinfer1::TensorIOMode mode) {
  switch (mode) {
    case nvinfer1::TensorIOMode::kINPUT:
      return "input";
    case nvinfer1::TensorIOMode::kOUTPUT:
      return "output";
    case nvinfer1::TensorIOMode::kNONE:
      return "none";
  }
  return "unknown";
}

// Used for trace text only; types without a case here show as "unknown" and do not fail.
const char* typeName(nvinfer1::DataType type) {
  using nvinfer1::DataType;
  switch (type) {
    case DataType::kFLOAT:
      return "fp32";
    case DataType::kHALF:
      return "fp16";
    case DataType::kINT8:
      return "int8";
    case DataType::kINT32:
      return "int32";
    case DataType::kBOOL:
      return "bool";
    case DataType::kUINT8:
      return "uint8";
    case DataType::kFP8:
      return "fp8";
    case DataType::kBF16:
      return "bf16";
    case DataType::kINT64:
      return "int64";
    default:
      return "unknown";
  }
}

const char* locationName(nvinfer1::TensorLocation location) {
  switch (location) {
    case nvinfer1::TensorLocation::kDEVICE:
      return "device";
    case nvinfer1::TensorLocation::kHOST:
      return "host";
  }
  return "unknown";
}

const char* verbosityName(nvinfer1::ProfilingVerbosity verbosity) {
  switch (verbosity) {
    case nvinfer1::ProfilingVerbosity::kLAYER_NAMES_ONLY:
      return "layer_names_only";
    case nvinfer1::ProfilingVerbosity::kNONE:
      return "none";
    case nvinfer1::ProfilingVerbosity::kDETAILED:
      return "detailed";
  }
  return "unknown";
}

// The index order template, search, cls, reg is shared by kTensorNames, kChannels and the
// constructor's dims array. Change them together.
constexpr const char* kTensorNames[4] = {"template", "search", "cls", "reg"};
// Required size of dimension 1: three channels for each image input, one score and four box
// distances per cell.
constexpr int64_t kChannels[4] = {3, 3, 1, 4};

}  // namespace

void RuntimeConfig::renew() {
  // Rounds to the nearest whole cell count: 255 / 16 = 15.94 gives 16. Call again after changing
  // instance_size or stride, or score_size keeps its old value.
  score_size = static_cast<int32_t>(
      std::lround(static_cast<float>(instance_size) / static_cast<float>(stride)));
}

// Passes on warnings and errors only. They go to stderr whether or not tracing is on, and once
// more as a trace record when it is.
void TrtLogger::log(Severity severity, const char* message) noexcept {
  const char* event = nullptr;
  switch (severity) {
    case Severity::kINTERNAL_ERROR:
      event = "internal_error";
      break;
    case Severity::kERROR:
      event = "error";
      break;
    case Severity::kWARNING:
      event = "warning";
      break;
    default:
      return;  // info, verbose and anything unknown
  }
  // A null message becomes empty text, since building a std::string from null is undefined.
  const std::string text = message != nullptr ? message : "";
  std::fprintf(stderr, "[TensorRT] %s\n", text.c_str());
  trace::line("trt.logger", event, text);
}

// Turns a failed status into an exception. Callers word `what` as an action, so it reads "CUDA
// error while creating stream: ...".
void checkCuda(cudaError_t status, const std::string& what) {
  if (status == cudaSuccess) return;
  throw std::runtime_error("CUDA error while " + what + ": " + cudaGetErrorString(status));
}

void selectCudaDeviceZero(const std::string& what) {
  // The current CUDA device is a setting of each host thread. Methods that may run on another
  // thread than the constructor therefore select it again.
  checkCuda(cudaSetDevice(0), what);
  traceDeviceOnce();
}

// Builds one tensor's text for the trace, for example "cls{mode=output dtype=fp32 loc=device
// dims=[1,1,16,16] bytes=1024 format=...}". The caller supplies dims and bytes; the rest is asked
// from the engine by name.
std::string tensorSummary(const nvinfer1::ICudaEngine& engine, const char* name,
                          const nvinfer1::Dims& dims, uint64_t bytes) {
  std::ostringstream text;
  text << name << "{mode=" << modeName(engine.getTensorIOMode(name))
       << " dtype=" << typeName(engine.getTensorDataType(name))
       << " loc=" << locationName(engine.getTensorLocation(name)) << " dims=[";
  for (int i = 0; i < dims.nbDims; ++i) text << (i != 0 ? "," : "") << dims.d[i];
  const char* format = engine.getTensorFormatDesc(name);
  text << "] bytes=" << bytes << " format=" << (format != nullptr ? format : "") << "}";
  return text.str();
}

int64_t EngineWrapper::volume(const nvinfer1::Dims& dims) {
  // A shape without dimensions counts as one element, the empty product.
  if (dims.nbDims <= 0) return 1;
  int64_t v = 1;
  // For 1 x 3 x 128 x 128 this gives 49152 elements, which the constructor turns into 196608
  // bytes.
  for (int i = 0; i < dims.nbDims; ++i) v *= dims.d[i];
  return v;
}

std::vector<char> EngineWrapper::read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Could not open engine: " + path);
  file.seekg(0, std::ios::end);
  const std::streamoff length = file.tellg();
  // tellg reports failure as -1. It is caught before the cast to unsigned, which would turn it
  // into a huge size.
  if (length < 0) throw std::runtime_error("Could not open engine: " + path);
  // An operator's folder may hold anything; a file this large is no tracker engine.
  if (static_cast<uint64_t>(length) > kMaxEngineFileBytes) {
    throw std::runtime_error("Engine file too large: " + path + " (" + std::to_string(length) +
                             " bytes, limit " + std::to_string(kMaxEngineFileBytes) + ")");
  }
  file.seekg(0, std::ios::beg);
  std::vector<char> bytes(static_cast<size_t>(length), 0);
  file.read(bytes.data(), length);
  return bytes;
}

// Builds everything an inference needs in order of dependence: plugins, runtime, engine, context,
// stream, events, then buffers sized from the engine's own shapes. Holds the process-wide lock
// meanwhile, so other wrappers wait. Throws on any failure; afterwards the object is bound and
// lacks only a template.
EngineWrapper::EngineWrapper(const std::string& enginePath) {
  const Clock::time_point start = Clock::now();
  trace::line("trt.engine", "construct_begin", enginePath);
  std::unique_lock<std::mutex> runtimeLock(trtRuntimeMutex());
  try {
    selectCudaDeviceZero("selecting CUDA device for TensorRT engine initialization");
    size_t freeBefore = 0;
    size_t totalMemory = 0;
    checkCuda(cudaMemGetInfo(&freeBefore, &totalMemory), "querying CUDA memory info");

    const std::vector<char> bytes = read_file(enginePath);
    info.engine_path = enginePath;
    info.precision_hint = detail::inferEnginePrecisionHint(enginePath);
    info.engine_file_bytes = bytes.size();
    trace::line("trt.engine", "engine_file_loaded",
                "path=" + enginePath + " bytes=" + std::to_string(bytes.size()) +
                    " precision_hint=" + info.precision_hint);

    // Comes before deserialization, because an engine that contains plugin layers can be loaded
    // only once they are registered.
    if (!pluginsInitialised()) throw std::runtime_error("Failed to initialize TensorRT plugins");
    trace::line("trt.engine", "plugins_initialized", enginePath);

    // The runtime keeps a reference to logger, which must therefore live as long as the runtime
    // does.
    runtime.reset(nvinfer1::createInferRuntime(logger));
    if (!runtime) throw std::runtime_error("Failed to create TensorRT runtime");
    trace::line("trt.engine", "runtime_created", enginePath);

    engine.reset(runtime->deserializeCudaEngine(bytes.data(), bytes.size()));
    if (!engine) {
      throw std::runtime_error("Failed to deserialize TensorRT engine: " + enginePath +
                               " (likely built on another platform or TensorRT version)");
    }
    trace::line("trt.engine", "engine_deserialized", enginePath);

    // The static strategy makes the context allocate its own scratch memory on the device now, not
    // at the first inference.
    context.reset(
        engine->createExecutionContext(nvinfer1::ExecutionContextAllocationStrategy::kSTATIC));
    if (!context) throw std::runtime_error("Failed to create TensorRT execution context");
    trace::line("trt.engine", "execution_context_created", enginePath);

    // A non-blocking stream does not synchronise implicitly with the default stream. Input
    // prepared on another stream needs the ready event to be ordered before the copy.
    checkCuda(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), "creating stream");
    trace::line("trt.engine", "stream_created", enginePath);

    // Events come in start and stop pairs recorded around a step in the stream; the time between
    // them is the GPU time of that step.
    checkCuda(cudaEventCreate(&template_copy_start), "creating template copy start event");
    checkCuda(cudaEventCreate(&template_copy_stop), "creating template copy stop event");
    checkCuda(cudaEventCreate(&search_copy_start), "creating search copy start event");
    checkCuda(cudaEventCreate(&search_copy_stop), "creating search copy stop event");
    checkCuda(cudaEventCreate(&infer_start), "creating inference start event");
    checkCuda(cudaEventCreate(&infer_stop), "creating inference stop event");

    nvinfer1::Dims dims[4];
    for (int i = 0; i < 4; ++i) dims[i] = engine->getTensorShape(kTensorNames[i]);
    for (const nvinfer1::Dims& d : dims) {
      // Rank is checked first, because the checks below read d[0] to d[3].
      if (d.nbDims != 4) {
        throw std::runtime_error("Unexpected Ketro TensorRT tensor rank in " + enginePath);
      }
    }
    // Every buffer is sized, filled and read as 32-bit floats: an engine that declares another
    // element type would be fed and read wrongly without a word.
    for (const char* name : kTensorNames) {
      if (engine->getTensorDataType(name) != nvinfer1::DataType::kFLOAT) {
        throw std::runtime_error("Unexpected Ketro TensorRT tensor type in " + enginePath);
      }
    }
    for (int i = 0; i < 4; ++i) {
      const nvinfer1::Dims& d = dims[i];
      const bool positive = d.d[0] > 0 && d.d[2] > 0 && d.d[3] > 0;
      // Accepts only batch 1, the expected channels and square planes: 1 x 3 x 256 x 256 passes as
      // search, 1 x 3 x 256 x 128 does not. A dynamic dimension, reported as -1, fails the
      // positive test, so volume() gets fixed sizes.
      if (!positive || d.d[1] != kChannels[i] || d.d[0] != 1 || d.d[2] != d.d[3]) {
        throw std::runtime_error("Unexpected Ketro TensorRT tensor shape in " + enginePath);
      }
    }
    // The decode reads score_size x score_size cells of both outputs.
    if (dims[2].d[2] != dims[3].d[2]) {
      throw std::runtime_error("Unexpected Ketro TensorRT tensor shape in " + enginePath);
    }

    template_size = static_cast<int32_t>(dims[0].d[2]);
    search_size = static_cast<int32_t>(dims[1].d[2]);
    score_size = static_cast<int32_t>(dims[2].d[2]);
    // Four bytes per element, which holds because the type check above admits only 32-bit floats.
    template_bytes = static_cast<uint64_t>(volume(dims[0])) * 4u;
    search_bytes = static_cast<uint64_t>(volume(dims[1])) * 4u;
    cls_bytes = static_cast<uint64_t>(volume(dims[2])) * 4u;
    reg_bytes = static_cast<uint64_t>(volume(dims[3])) * 4u;
    info.template_bytes = template_bytes;
    info.search_bytes = search_bytes;
    info.cls_bytes = cls_bytes;
    info.reg_bytes = reg_bytes;
    // Host copies get exactly the element counts behind cls_bytes and reg_bytes, so the downloads
    // fill them without running past the end.
    cls.resize(static_cast<size_t>(volume(dims[2])));
    reg.resize(static_cast<size_t>(volume(dims[3])));

    info.layers = engine->getNbLayers();
    info.io_tensors = engine->getNbIOTensors();
    info.profiles = engine->getNbOptimizationProfiles();
    info.device_mem = engine->getDeviceMemorySizeV2();
    info.profiling_verbosity = verbosityName(engine->getProfilingVerbosity());
    info.io_summary = tensorSummary(*engine, "template", dims[0], template_bytes) + " " +
                      tensorSummary(*engine, "search", dims[1], search_bytes) + " " +
                      tensorSummary(*engine, "cls", dims[2], cls_bytes) + " " +
                      tensorSummary(*engine, "reg", dims[3], reg_bytes);
    trace::line("trt.engine", "tensor_shapes_ready", info.io_summary);

    checkCuda(cudaMalloc(&d_template, template_bytes), "allocating template");
    checkCuda(cudaMalloc(&d_search, search_bytes), "allocating search");
    checkCuda(cudaMalloc(&d_cls, cls_bytes), "allocating cls");
    checkCuda(cudaMalloc(&d_reg, reg_bytes), "allocating reg");

    // The addresses are bound once and used by every later inference. A buffer that is reallocated
    // would have to be bound again.
    if (!context->setTensorAddress("template", d_template) ||
        !context->setTensorAddress("search", d_search) ||
        !context->setTensorAddress("cls", d_cls) || !context->setTensorAddress("reg", d_reg)) {
      throw std::runtime_error("Failed to bind TensorRT tensor addresses");
    }

    size_t freeAfter = 0;
    // Comparing free memory before and after gives only a rough cost for this engine, as other
    // processes on the device change the figure too.
    checkCuda(cudaMemGetInfo(&freeAfter, &totalMemory), "querying CUDA memory info");
    std::ostringstream detail;
    detail << "path=" << enginePath << " total_ms=" << engineMsBetween(start, Clock::now())
           << " precision_hint=" << info.precision_hint
           << " profiling_verbosity=" << info.profiling_verbosity << " layers=" << info.layers
           << " io_tensors=" << info.io_tensors << " profiles=" << info.profiles
           << " device_mem=" << info.device_mem << " cuda_free_before=" << freeBefore
           << " cuda_free_after=" << freeAfter << " template_bytes=" << template_bytes
           << " search_bytes=" << search_bytes << " cls_bytes=" << cls_bytes
           << " reg_bytes=" << reg_bytes;
    trace::line("trt.engine", "construct_ok", detail.str());
  } catch (const std::exception& e) {
    if (runtimeLock.owns_lock()) runtimeLock.unlock();
    std::ostringstream detail;
    detail << "path=" << enginePath << " total_ms=" << engineMsBetween(start, Clock::now())
           << " error=" << e.what();
    trace::line("trt.engine", "construct_fail", detail.str());
    // The destructor does not run for an object whose constructor throws, so whatever was created
    // so far is released here. Members not reached yet are still null and are skipped.
    releaseDeviceObjects_();
    throw;
  } catch (...) {
    if (runtimeLock.owns_lock()) runtimeLock.unlock();
    releaseDeviceObjects_();
    throw;
  }
}

// Clean-up for a failed construction. Each handle is tested and then cleared, so it works from any
// stage of the constructor and a second call does nothing.
void EngineWrapper::releaseDeviceObjects_() {
  for (void** buffer : {&d_template, &d_search, &d_cls, &d_reg}) {
    if (*buffer != nullptr) cudaFree(*buffer);
    *buffer = nullptr;
  }
  for (cudaEvent_t* event : {&template_copy_start, &template_copy_stop, &search_copy_start,
                             &search_copy_stop, &infer_start, &infer_stop}) {
    if (*event != nullptr) cudaEventDestroy(*event);
    *event = nullptr;
  }
  if (stream != nullptr) cudaStreamDestroy(stream);
  stream = nullptr;
  // Dependents go first: the context uses the engine, and the engine uses the runtime.
  context.reset();
  engine.reset();
  runtime.reset();
}

// Waits for both locks, so a call still running in another thread finishes before the objects go
// away. No new call may start once destruction has begun.
EngineWrapper::~EngineWrapper() {
  std::lock_guard<std::mutex> own(mutex);
  std::lock_guard<std::mutex> runtimeLock(trtRuntimeMutex());
  if (cudaSetDevice(0) == cudaSuccess) {
    // An inference may still be queued, because the search calls return without waiting. Its
    // buffers must not be freed while the GPU uses them.
    if (stream != nullptr) cudaStreamSynchronize(stream);
    template_uploaded = false;
    timings_pending = false;
    for (void** buffer : {&d_template, &d_search, &d_cls, &d_reg}) {
      if (*buffer != nullptr) cudaFree(*buffer);
      *buffer = nullptr;
    }
    if (stream != nullptr) cudaStreamDestroy(stream);
    stream = nullptr;
    for (cudaEvent_t* event : {&template_copy_start, &template_copy_stop, &search_copy_start,
                               &search_copy_stop, &infer_start, &infer_stop}) {
      if (*event != nullptr) cudaEventDestroy(*event);
      *event = nullptr;
    }
  }
  context.reset();
  engine.reset();
  runtime.reset();
}

void EngineWrapper::set_template(const std::vector<float>& templateChw) {
  std::lock_guard<std::mutex> own(mutex);
  std::lock_guard<std::mutex> runtimeLock(trtRuntimeMutex());
  selectCudaDeviceZero("selecting CUDA device for TensorRT template upload");
  // Compares bytes, not elements: a template of 1 x 3 x 128 x 128 needs 49152 floats, or 196608
  // bytes.
  if (templateChw.size() * sizeof(float) != template_bytes) {
    throw std::runtime_error("Template input size mismatch");
  }
  // The upload waits for the copy, so the caller may change or free the vector as soon as this
  // returns.
  uploadTemplateLocked_(templateChw.data(), cudaMemcpyHostToDevice, "copying template H2D",
                        nullptr);
}

// Like set_template, for a tensor already on the device. If ready is given, the copy waits for
// that event; without it the data must already be complete.
void EngineWrapper::set_template_device(const void* data, uint64_t bytes, cudaEvent_t ready) {
  std::lock_guard<std::mutex> own(mutex);
  std::lock_guard<std::mutex> runtimeLock(trtRuntimeMutex());
  selectCudaDeviceZero("selecting CUDA device for TensorRT template upload");
  if (data == nullptr || bytes != template_bytes) {
    throw std::runtime_error("Template device input size mismatch");
  }
  uploadTemplateLocked_(data, cudaMemcpyDeviceToDevice, "copying template D2D", ready);
}

// Both locks held and the input checked. A host source has no event: its copy time then runs
// from the entry.
void EngineWrapper::uploadTemplateLocked_(const void* source, cudaMemcpyKind kind,
                                          const char* copyText, cudaEvent_t ready) {
  timings.template_copy_cpu_ms = timings.template_copy_gpu_ms = 0.0;
  timings.template_sync_ms = timings.template_total_ms = 0.0;
  const Clock::time_point t0 = Clock::now();
  if (ready != nullptr) {
    // Makes the stream wait, not this thread: the call returns at once and the copy is held back
    // on the GPU until the event has completed.
    checkCuda(cudaStreamWaitEvent(stream, ready, 0), "waiting for template tensor event");
  }
  const Clock::time_point ta = Clock::now();
  checkCuda(cudaEventRecord(template_copy_start, stream), "recording template copy start event");
  checkCuda(cudaMemcpyAsync(d_template, source, template_bytes, kind, stream), copyText);
  checkCuda(cudaEventRecord(template_copy_stop, stream), "recording template copy stop event");
  const Clock::time_point t1 = Clock::now();
  // Needed twice over: the source belongs to the caller, who may reuse it after the return, and
  // the copy events can be read only once they have completed.
  checkCuda(cudaStreamSynchronize(stream), "synchronizing stream after template upload");
  const Clock::time_point t2 = Clock::now();
  float gpuMs = 0.0f;
  checkCuda(cudaEventElapsedTime(&gpuMs, template_copy_start, template_copy_stop),
            "measuring template copy GPU time");
  // Set after the copy has completed; until the first such upload, both search calls throw. The
  // template then stays on the device and serves any number of searches.
  template_uploaded = true;
  timings.template_copy_cpu_ms = engineMsBetween(ta, t1);
  timings.template_copy_gpu_ms = gpuMs;
  timings.template_sync_ms = engineMsBetween(t1, t2);
  timings.template_total_ms = engineMsBetween(t0, t2);
}

void EngineWrapper::infer_search_host(const std::vector<float>& searchChw) {
  std::lock_guard<std::mutex> own(mutex);
  std::lock_guard<std::mutex> runtimeLock(trtRuntimeMutex());
  selectCudaDeviceZero("selecting CUDA device for TensorRT inference");
  if (!template_uploaded) throw std::runtime_error("Template input not uploaded");
  if (searchChw.size() * sizeof(float) != search_bytes) {
    throw std::runtime_error("Search input size mismatch");
  }
  enqueueSearchLocked_(searchChw.data(), cudaMemcpyHostToDevice, "copying search H2D", nullptr);
}

// Returns before the GPU has finished, so the source tensor must stay unchanged until the stream
// has passed the copy. The outputs are ready only after a wait on the stream, as in
// download_outputs_to_host.
void EngineWrapper::infer_search_device(const void* data, uint64_t bytes, cudaEvent_t ready) {
  std::lock_guard<std::mutex> own(mutex);
  std::lock_guard<std::mutex> runtimeLock(trtRuntimeMutex());
  selectCudaDeviceZero("selecting CUDA device for TensorRT inference");
  if (!template_uploaded) throw std::runtime_error("Template input not uploaded");
  if (data == nullptr || bytes != search_bytes) {
    throw std::runtime_error("Search device input size mismatch");
  }
  enqueueSearchLocked_(data, cudaMemcpyDeviceToDevice, "copying search D2D", ready);
}

// Both locks held and the input checked; returns once the inference is enqueued.
void EngineWrapper::enqueueSearchLocked_(const void* source, cudaMemcpyKind kind,
                                         const char* copyText, cudaEvent_t ready) {
  // Clears the search figures only; those of the template keep the values of its last upload.
  timings.search_copy_cpu_ms = timings.search_copy_gpu_ms = 0.0;
  timings.enqueue_cpu_ms = timings.infer_gpu_ms = 0.0;
  timings.copy_out_cpu_ms = timings.sync_ms = timings.total_ms = 0.0;
  timings.search_from_device = kind == cudaMemcpyDeviceToDevice;
  const Clock::time_point t0 = Clock::now();
  if (ready != nullptr) {
    checkCuda(cudaStreamWaitEvent(stream, ready, 0), "waiting for search tensor event");
  }
  const Clock::time_point ta = Clock::now();
  checkCuda(cudaEventRecord(search_copy_start, stream), "recording search copy start event");
  checkCuda(cudaMemcpyAsync(d_search, source, search_bytes, kind, stream), copyText);
  checkCuda(cudaEventRecord(search_copy_stop, stream), "recording search copy stop event");
  const Clock::time_point t1 = Clock::now();
  checkCuda(cudaEventRecord(infer_start, stream), "recording inference start event");
  // The copy and the inference share one stream, which runs work in order, so the network sees the
  // new search input without a wait in between.
  if (!context->enqueueV3(stream)) throw std::runtime_error("TensorRT enqueueV3 failed");
  checkCuda(cudaEventRecord(infer_stop, stream), "recording inference stop event");
  const Clock::time_point t2 = Clock::now();
  // The events are recorded but may not have completed, so their GPU times are left for
  // finalize_pending_timings_locked_ to read later.
  timings_pending = true;
  timings.enqueue_cpu_ms = engineMsBetween(t1, t2);
  // Covers only the CPU time of enqueuing so far; download_outputs_to_host adds its own share.
  timings.total_ms = engineMsBetween(t0, t2);
  timings.search_copy_cpu_ms = engineMsBetween(ta, t1);
}

// Queues both output copies behind the inference on the same stream, then waits. From then on cls
// and reg hold the results of the last enqueued search.
void EngineWrapper::download_outputs_to_host() {
  std::lock_guard<std::mutex> own(mutex);
  std::lock_guard<std::mutex> runtimeLock(trtRuntimeMutex());
  selectCudaDeviceZero("selecting CUDA device for TensorRT output download");
  const Clock::time_point t0 = Clock::now();
  checkCuda(cudaMemcpyAsync(cls.data(), d_cls, cls_bytes, cudaMemcpyDeviceToHost, stream),
            "copying cls D2H");
  checkCuda(cudaMemcpyAsync(reg.data(), d_reg, reg_bytes, cudaMemcpyDeviceToHost, stream),
            "copying reg D2H");
  const Clock::time_point t1 = Clock::now();
  checkCuda(cudaStreamSynchronize(stream), "synchronizing stream");
  const Clock::time_point t2 = Clock::now();
  // Only after the wait: asking for the time of an unfinished event is an error, which checkCuda
  // would throw.
  finalize_pending_timings_locked_();
  timings.copy_out_cpu_ms = engineMsBetween(t0, t1);
  timings.sync_ms = engineMsBetween(t1, t2);
  // Adds to the enqueue time: 0.4 ms there, 0.1 ms for queuing the copies and 3.0 ms of waiting
  // make 3.5 ms.
  timings.total_ms += timings.copy_out_cpu_ms + timings.sync_ms;
}

// Whole run from host data. It takes no lock itself, because each of the three calls locks the
// same non-recursive mutex and would block on it.
void EngineWrapper::infer(const std::vector<float>& templateChw,
                          const std::vector<float>& searchChw) {
  set_template(templateChw);
  infer_search_host(searchChw);
  download_outputs_to_host();
}

// For callers that leave the outputs on the device and so skip the download. The stream's work
// must have completed before this is called, otherwise the time query fails and throws.
void EngineWrapper::finalize_pending_timings() {
  std::lock_guard<std::mutex> own(mutex);
  finalize_pending_timings_locked_();
}

void EngineWrapper::finalize_pending_timings_locked_() {
  // Makes a repeated call harmless: the events are read once per enqueued search.
  if (!timings_pending) return;
  float copyMs = 0.0f;
  float inferMs = 0.0f;
  checkCuda(cudaEventElapsedTime(&copyMs, search_copy_start, search_copy_stop),
            "measuring search copy GPU time");
  checkCuda(cudaEventElapsedTime(&inferMs, infer_start, infer_stop),
            "measuring inference GPU time");
  timings.search_copy_gpu_ms = copyMs;
  timings.infer_gpu_ms = inferMs;
  // Cleared last, so if a query throws, the times stay pending and can be asked for again.
  timings_pending = false;
}

}  // namespace ketro_plugin
