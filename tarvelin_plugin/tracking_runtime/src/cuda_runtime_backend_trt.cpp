// TensorRT backbones: the process-wide engine cache, backbone construction, patch upload and
// synchronous forwards.
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <utility>

#include "NvInferRuntime.h"
#include "trt_dims.hpp"
#include "cuda_runtime.h"
#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {

// This is 1,073,741,824 bytes. The type matches what tellg returns, so the size check compares
// signed values before any conversion to size_t.
constexpr std::streamoff kMaxEngineBytes = std::streamoff(1) << 30;

// Passes warnings and errors on to stderr and drops the other severities, which TensorRT produces
// in large numbers while loading and running engines.
class TrtSilentLogger final : public nvinfer1::ILogger {
 public:
  void log(Severity severity, const char* msg) noexcept override {
    if (!msg) return;
    if (severity == Severity::kINTERNAL_ERROR || severity == Severity::kERROR ||
        severity == Severity::kWARNING)
      std::fprintf(stderr, "[TRT][ATOM][cuda] %s\n", msg);
  }
};

TrtSilentLogger& trt_logger() {
  static auto* logger = new TrtSilentLogger();  // shared by every runtime; never destroyed
  return *logger;
}

// Allocated once and left alive until the process ends, so code that runs during static
// destruction can still lock it.
std::mutex& trt_engine_cache_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

// Owns one deserialised engine and its runtime. Backbones share it through shared_ptr; copying the
// struct itself would delete both objects twice. The names are filled in before the entry enters
// the cache and are then read without a lock, so they must not change afterwards.
struct TrtEngineCacheEntry {
  ~TrtEngineCacheEntry() {
    delete engine;  // the engine before the runtime that made it
    delete runtime;
  }
  nvinfer1::IRuntime* runtime = nullptr;
  nvinfer1::ICudaEngine* engine = nullptr;
  // The first output in the engine's own order is out0 and the second is out1. Further outputs go
  // to extra_names, as they still need memory bound to them.
  std::string input_name, out0_name, out1_name;
  std::vector<std::string> extra_names;
};

namespace {
using EngineCache = std::unordered_map<std::string, std::shared_ptr<TrtEngineCacheEntry>>;
// The key is the path text as given, so the same file under two spellings is loaded twice, and a
// file replaced on disk is not read again under a cached path. Access needs
// trt_engine_cache_mutex. The cache keeps a reference to its entries, so their engines stay
// loaded.
EngineCache& trt_engine_cache() {
  static auto* cache = new EngineCache();
  return *cache;
}
}  // namespace

// ---- events ---------------------------------------------------------------------------------

bool create_cuda_event_pair(CudaEventPair* pair, const std::string& name, std::string* error) {
  // Existing events are kept, so the call can be repeated after a partial failure. A start event
  // created before the stop event failed stays in the pair, and its owner must destroy it.
  if (!pair->start && cudaEventCreate(&pair->start) != cudaSuccess) {
    pair->start = nullptr;
    if (error) *error = "failed to create CUDA event start for " + name;
    return false;
  }
  if (!pair->stop && cudaEventCreate(&pair->stop) != cudaSuccess) {
    pair->stop = nullptr;
    if (error) *error = "failed to create CUDA event stop for " + name;
    return false;
  }
  return true;
}

// Queues a time mark: the event is reached when the work placed on the stream before it has
// finished, not when this call returns.
bool record_cuda_event(cudaEvent_t event, cudaStream_t stream, const std::string& label,
                       std::string* error) {
  if (!event) {
    if (error) *error = "null CUDA event for " + label;
    return false;
  }
  if (cudaEventRecord(event, stream) != cudaSuccess) {
    if (error) *error = "failed to record CUDA event for " + label;
    return false;
  }
  return true;
}

// Reads the time between two marks without waiting for the GPU. A result of 0 can also mean that
// the events are missing, unfinished or not yet recorded, so it is no proof of a fast step.
float elapsed_cuda_event_pair_ms(const CudaEventPair& pair) {
  if (!pair.start || !pair.stop) return 0.0f;
  // An event that was never recorded also passes this query; the elapsed-time call further down is
  // what rejects it. Clearing the last error keeps a harmless miss from being reported by a later,
  // unrelated check.
  if (cudaEventQuery(pair.stop) != cudaSuccess) {
    (void)cudaGetLastError();
    return 0.0f;
  }
  float ms = 0.0f;
  if (cudaEventElapsedTime(&ms, pair.start, pair.stop) != cudaSuccess) {
    (void)cudaGetLastError();
    return 0.0f;
  }
  return ms;
}

// ---- backbone -------------------------------------------------------------------------------

CudaRuntimeBackend::TrtBackbone::~TrtBackbone() {
  // Queued work may still use the buffers and the context, so the stream is drained before
  // anything is released. The null checks matter because build_backbone_ also destroys half-built
  // objects on failure.
  if (stream) cudaStreamSynchronize(stream);
  classifier.reset();
  // The context goes before the buffers because it holds their bound addresses.
  delete context;
  context = nullptr;
  if (out0_host) cudaFreeHost(out0_host);
  if (out1_host) cudaFreeHost(out1_host);
  if (input_device) cudaFree(input_device);
  if (input_u8_device) cudaFree(input_u8_device);
  if (out0_device) cudaFree(out0_device);
  if (out1_device) cudaFree(out1_device);
  for (float* extra : extra_outputs) cudaFree(extra);
  if (stream) cudaStreamDestroy(stream);
  for (CudaEventPair* pair : {&upload_u8_events, &preprocess_cuda_events, &trt_wait_events,
                              &d2h_response_events, &d2h_projected_events}) {
    if (pair->start) cudaEventDestroy(pair->start);
    if (pair->stop) cudaEventDestroy(pair->stop);
  }
  input_name.clear();
  out0_name.clear();
  out1_name.clear();
  engine_entry.reset();  // last: the engine outlives its context
}

// Sets the backbone up on the first successful call and does nothing after that. A failed attempt
// leaves runtime_ready_ false, so the next call tries again.
bool CudaRuntimeBackend::initialize_runtime_(std::string* error) {
  if (runtime_ready_) return true;
  if (init_trt_backbone_(config_.trt_engine_path, error)) runtime_ready_ = true;
  return runtime_ready_;
}

// Creates one execution context with its own buffers, stream and events on top of the shared
// engine. On failure it returns null, and the TrtBackbone destructor frees whatever had been made
// so far. That is why a pointer is set back to null when its allocation fails.
std::unique_ptr<CudaRuntimeBackend::TrtBackbone> CudaRuntimeBackend::build_backbone_(
    const std::shared_ptr<TrtEngineCacheEntry>& entry, int32_t height, int32_t width,
    bool dynamic_batch, int32_t batch, std::string* error) {
  auto fail = [error](const char* text) {
    if (error) *error = text;
    return std::unique_ptr<TrtBackbone>();
  };
  auto b = std::make_unique<TrtBackbone>();
  // Stored before the context is made, so the engine is held for as long as the context exists.
  b->engine_entry = entry;
  b->context = entry->engine->createExecutionContext();
  if (!b->context) return fail("failed to create TensorRT execution context");
  b->input_name = entry->input_name;
  b->out0_name = entry->out0_name;
  b->out1_name = entry->out1_name;
  b->input_height = height;
  b->input_width = width;
  b->dynamic_batch = dynamic_batch;
  b->batch = std::max(1, batch);
  // The input shape must be set before the output shapes are asked for: with a dynamic batch,
  // TensorRT can work out the output sizes only from a concrete input shape.
  const nvinfer1::Dims in = input_dims(b->batch, height, width);
  if (!b->context->setInputShape(b->input_name.c_str(), in))
    return fail("failed to set TensorRT input shape");
  // The patches arrive as bytes and the network reads floats, so there are two input buffers.
  // Batch 2 at 288 by 288 gives 497,664 values: that many bytes for the upload and 1,990,656 bytes
  // for the floats.
  const size_t pixels = static_cast<size_t>(b->batch) * height * width * 3;
  b->input_bytes = pixels * sizeof(float);
  if (cudaMalloc(reinterpret_cast<void**>(&b->input_device), b->input_bytes) != cudaSuccess) {
    b->input_device = nullptr;
    return fail("failed to allocate TensorRT input buffer");
  }
  b->input_u8_bytes = pixels;
  if (cudaMalloc(reinterpret_cast<void**>(&b->input_u8_device), b->input_u8_bytes) != cudaSuccess) {
    b->input_u8_device = nullptr;
    return fail("failed to allocate TensorRT uint8 input buffer");
  }
  // Sizes one output for the full batch and allocates a device buffer plus a pinned host buffer,
  // which lets the result be copied back asynchronously. A smaller batch later fits in the same
  // memory.
  auto alloc_output = [&](const std::string& name, float** dev, float** host, size_t* bytes,
                          int32_t* c, int32_t* h, int32_t* w) {
    const nvinfer1::Dims d = b->context->getTensorShape(name.c_str());
    // Dimensions that are still unresolved are negative and would give a meaningless size, so they
    // are refused here.
    if (d.nbDims < 4 || d.d[0] < 1 || d.d[1] < 1 || d.d[2] < 1 || d.d[3] < 1) return false;
    *c = static_cast<int32_t>(d.d[1]);
    *h = static_cast<int32_t>(d.d[2]);
    *w = static_cast<int32_t>(d.d[3]);
    *bytes = static_cast<size_t>(d.d[0] * d.d[1] * d.d[2] * d.d[3]) * sizeof(float);
    if (cudaMalloc(reinterpret_cast<void**>(dev), *bytes) != cudaSuccess) {
      *dev = nullptr;
      return false;
    }
    if (cudaMallocHost(reinterpret_cast<void**>(host), *bytes) != cudaSuccess) {
      *host = nullptr;
      // Either both buffers exist or neither does, so no half-allocated output is left behind.
      cudaFree(*dev);
      *dev = nullptr;
      return false;
    }
    return true;
  };
  if (!b->out0_name.empty() &&
      !alloc_output(b->out0_name, &b->out0_device, &b->out0_host, &b->out0_bytes, &b->out0_channels,
                    &b->out0_height, &b->out0_width))
    return fail("failed to allocate TensorRT output buffer out0");
  if (!b->out1_name.empty() &&
      !alloc_output(b->out1_name, &b->out1_device, &b->out1_host, &b->out1_bytes, &b->out1_channels,
                    &b->out1_height, &b->out1_width))
    return fail("failed to allocate TensorRT output buffer out1");
  if (!b->context->setTensorAddress(b->input_name.c_str(), b->input_device))
    return fail("failed to bind TensorRT input tensor");
  if (!b->out0_name.empty() && !b->context->setTensorAddress(b->out0_name.c_str(), b->out0_device))
    return fail("failed to bind TensorRT output tensor out0");
  if (!b->out1_name.empty() && !b->context->setTensorAddress(b->out1_name.c_str(), b->out1_device))
    return fail("failed to bind TensorRT output tensor out1");
  // TensorRT needs an address for every output before it will run, including those nobody reads.
  // These buffers exist for that purpose and have no host copy.
  for (const std::string& name : entry->extra_names) {
    float* buffer = nullptr;
    const nvinfer1::Dims d = b->context->getTensorShape(name.c_str());
    size_t values = 1;
    // A dimension below 1 counts as 1, which keeps the allocation from being asked for zero bytes.
    for (int i = 0; i < d.nbDims; ++i) values *= static_cast<size_t>(std::max<int64_t>(d.d[i], 1));
    if (d.nbDims < 1 ||
        cudaMalloc(reinterpret_cast<void**>(&buffer), values * sizeof(float)) != cudaSuccess)
      return fail("failed to allocate TensorRT output buffer for an unused output");
    // Recorded before the binding, so the destructor frees the buffer if the binding fails.
    b->extra_outputs.push_back(buffer);
    if (!b->context->setTensorAddress(name.c_str(), buffer))
      return fail("failed to bind TensorRT output tensor for an unused output");
  }
  // A non-blocking stream does not wait for work on the default stream. Steps that depend on each
  // other must therefore be queued on this stream or synchronised explicitly.
  if (cudaStreamCreateWithFlags(&b->stream, cudaStreamNonBlocking) != cudaSuccess) {
    b->stream = nullptr;
    return fail("failed to create TensorRT CUDA stream");
  }
  // The helper has already written the error text, so null is returned without replacing it.
  if (!create_cuda_event_pair(&b->upload_u8_events, "upload_u8", error) ||
      !create_cuda_event_pair(&b->preprocess_cuda_events, "preprocess_cuda", error) ||
      !create_cuda_event_pair(&b->trt_wait_events, "trt_wait", error) ||
      !create_cuda_event_pair(&b->d2h_response_events, "d2h_response", error) ||
      !create_cuda_event_pair(&b->d2h_projected_events, "d2h_projected", error))
    return nullptr;
  // Set last, because the upload and the forward pass take this flag as proof that buffers,
  // bindings, stream and events exist.
  b->ready = true;
  return b;
}

// Finds or loads the engine, then builds the primary backbone and, where a single batch can't take
// the scales, extra workers. Exceptions are turned into an error text and a false return.
bool CudaRuntimeBackend::init_trt_backbone_(const std::string& engine_path, std::string* error) {
  try {
    if (engine_path.empty()) {
      if (error) *error = "TensorRT backbone engine path is empty";
      return false;
    }
    {
      // Tested before the cache lookup, so a path whose file has gone is reported as not found
      // even when its engine is still cached.
      std::ifstream probe(engine_path, std::ios::binary);
      if (!probe) {
        if (error) *error = "TensorRT backbone engine not found: " + engine_path;
        return false;
      }
    }
    std::shared_ptr<TrtEngineCacheEntry> entry;
    bool hit = false;
    {
      // The lock covers just the lookup. Reading and deserialising below can take long and run
      // without it, so loading one engine does not hold up access to another.
      std::lock_guard<std::mutex> lock(trt_engine_cache_mutex());
      auto it = trt_engine_cache().find(engine_path);
      if (it != trt_engine_cache().end()) {
        entry = it->second;
        hit = true;
      }
    }
    if (!entry) {
      // Opened at the end so that tellg gives the file size directly; the seek before the read
      // goes back to the start.
      std::ifstream file(engine_path, std::ios::binary | std::ios::ate);
      if (!file) {
        if (error) *error = "failed to open TensorRT engine: " + engine_path;
        return false;
      }
      const std::streamoff size = file.tellg();
      // An engine is deserialised whole into memory; a file this large is not one of ours.
      if (size > kMaxEngineBytes) {
        if (error) *error = "TensorRT backbone engine too large: " + engine_path;
        return false;
      }
      // If the size can't be determined, tellg gives -1. The buffer then stays empty and the check
      // below reports a read failure.
      std::vector<char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
      file.seekg(0);
      if (size <= 0 || !file.read(bytes.data(), size)) {
        if (error) *error = "failed to read TensorRT engine: " + engine_path;
        return false;
      }
      auto fresh = std::make_shared<TrtEngineCacheEntry>();
      // Stored in the entry at once, so an early return further down deletes the runtime and any
      // engine along with it.
      fresh->runtime = nvinfer1::createInferRuntime(trt_logger());
      if (!fresh->runtime) {
        if (error) *error = "failed to create TensorRT runtime";
        return false;
      }
      fresh->engine = fresh->runtime->deserializeCudaEngine(bytes.data(), bytes.size());
      if (!fresh->engine) {
        if (error) *error = "failed to deserialize TensorRT engine: " + engine_path;
        return false;
      }
      const int32_t n = fresh->engine->getNbIOTensors();
      for (int32_t i = 0; i < n; ++i) {
        const char* tensor = fresh->engine->getIOTensorName(i);
        if (!tensor) continue;
        // With outputs a, b and c in engine order, out0 becomes a, out1 becomes b, and c lands in
        // extra_names.
        if (fresh->engine->getTensorIOMode(tensor) == nvinfer1::TensorIOMode::kINPUT)
          fresh->input_name = tensor;
        else if (fresh->out0_name.empty())
          fresh->out0_name = tensor;
        else if (fresh->out1_name.empty())
          fresh->out1_name = tensor;
        else
          fresh->extra_names.push_back(tensor);
      }
      if (fresh->input_name.empty()) {
        if (error) *error = "TensorRT engine has no input tensor";
        return false;
      }
      std::lock_guard<std::mutex> lock(trt_engine_cache_mutex());
      // Two threads may have loaded the same engine at the same time. emplace keeps the first one
      // and returns it to both, and the second copy is freed when fresh goes out of scope. The log
      // line then reports a hit for the late thread.
      auto [it, inserted] = trt_engine_cache().emplace(engine_path, fresh);
      entry = it->second;
      hit = !inserted;
    }

    // Fixed dimensions in the engine win over the configuration. search_size is used for height
    // and width where the engine leaves them open or its input does not have four dimensions.
    const nvinfer1::Dims shape = entry->engine->getTensorShape(entry->input_name.c_str());
    int32_t H = std::max(config_.search_size, 1);
    int32_t W = H;
    int32_t batch = 1;
    const bool dynamic_batch = shape.nbDims == 4 && shape.d[0] < 0;
    if (shape.nbDims == 4) {
      // A dynamic batch is sized to run the configured scales together, so 5 scales give a batch
      // of 5. No scales still gives 1. A fixed batch is kept as it is.
      batch = shape.d[0] >= 1
                  ? static_cast<int32_t>(shape.d[0])
                  : std::max<int32_t>(1, static_cast<int32_t>(config_.search_scales.size()));
      if (shape.d[2] > 0) H = static_cast<int32_t>(shape.d[2]);
      if (shape.d[3] > 0) W = static_cast<int32_t>(shape.d[3]);
    }
    // Built before the old backbone is replaced, so if this step fails, the previous one and its
    // workers stay in place.
    auto primary = build_backbone_(entry, H, W, dynamic_batch, batch, error);
    if (!primary) return false;
    backbone_ = std::move(primary);
    worker_backbones_.clear();
    const size_t scales = config_.search_scales.size();
    // Workers are made when there are at least two scales and the engine can't batch them
    // dynamically. A fixed-batch engine with 2 scales gets one worker, and with 3 or more it gets
    // two, so at most three backbones exist with the primary. A dynamic engine with 3 scales has
    // batch 3 and needs none.
    if (!(dynamic_batch && backbone_->batch >= 2) && scales >= 2) {
      const size_t workers = scales == 2 ? 1 : 2;
      for (size_t k = 0; k < workers; ++k) {
        std::string text;
        auto worker = build_backbone_(entry, H, W, dynamic_batch, batch, &text);
        if (!worker) {
          // A missing worker makes the whole setup fail, so the primary is dropped too and no
          // partial set of backbones remains.
          worker_backbones_.clear();
          backbone_.reset();
          if (error) *error = text.empty() ? "failed to create TensorRT parallel worker" : text;
          return false;
        }
        worker_backbones_.push_back(std::move(worker));
      }
    }
    const TrtBackbone& p = *backbone_;
    std::fprintf(stderr,
                 "[CudaRuntimeBackend] TRT backbone ready: %s\n  cache=%s\n  input=[%d,3,%d,%d] "
                 "dynamic_batch=%d workers=%zu\n  out0=%s [%d,%d,%d,%d]  out1=%s [%d,%d,%d,%d]\n",
                 engine_path.c_str(), hit ? "hit" : "miss", p.batch, p.input_height, p.input_width,
                 p.dynamic_batch ? 1 : 0, worker_backbones_.size() + 1, p.out0_name.c_str(),
                 p.batch, p.out0_channels, p.out0_height, p.out0_width, p.out1_name.c_str(),
                 p.batch, p.out1_channels, p.out1_height, p.out1_width);
    return true;
  } catch (const std::exception& e) {
    backbone_.reset();
    worker_backbones_.clear();
    if (error) *error = std::string("failed to initialize TensorRT backbone: ") + e.what();
    return false;
  } catch (...) {
    backbone_.reset();
    worker_backbones_.clear();
    if (error) *error = "failed to initialize TensorRT backbone";
    return false;
  }
}

// Queues the byte copies and the conversion to planar floats on the worker's stream and returns
// without waiting for them. True therefore means queued, not finished, and the patches should stay
// alive until the stream has been synchronised.
bool CudaRuntimeBackend::upload_trt_input_patches_(TrtBackbone* b,
                                                   const std::vector<cv::Mat>& patches,
                                                   std::string* error) {
  auto fail = [error](const char* text) {
    if (error) *error = text;
    return false;
  };
  if (!b || !b->ready || patches.empty())
    return fail("TensorRT worker is not ready for input upload");
  const size_t n = patches.size();
  if (n > static_cast<size_t>(b->batch))
    return fail("TensorRT input upload exceeds worker batch capacity");
  const size_t H = static_cast<size_t>(b->input_height);
  const size_t W = static_cast<size_t>(b->input_width);
  const size_t image_bytes = H * W * 3;
  if (!b->input_u8_device || b->input_u8_bytes < n * image_bytes)
    return fail("TensorRT uint8 input buffer is not allocated or too small");
  if (!record_cuda_event(b->upload_u8_events.start, b->stream, "upload_u8 start", error))
    return false;
  for (size_t i = 0; i < n; ++i) {
    const cv::Mat& p = patches[i];
    // The patches are not resized here, so they must already have the network's input size. The
    // copies below rely on three bytes per pixel and exactly H rows of W pixels.
    if (p.empty() || p.type() != CV_8UC3 || static_cast<size_t>(p.rows) != H ||
        static_cast<size_t>(p.cols) != W)
      return fail("TensorRT input patch has invalid size or type");
    uint8_t* dst = b->input_u8_device + i * image_bytes;
    // A patch cut out of a larger image has gaps between its rows. At 288 pixels a row holds 864
    // bytes, but a view into a 1920-wide image steps 5760 bytes, so its rows are copied one after
    // another into a packed layout.
    if (p.isContinuous() && p.step[0] == W * 3) {
      if (cudaMemcpyAsync(dst, p.data, image_bytes, cudaMemcpyHostToDevice, b->stream) !=
          cudaSuccess)
        return fail("failed to copy TensorRT uint8 input to device");
    } else if (cudaMemcpy2DAsync(dst, W * 3, p.data, p.step[0], W * 3, H, cudaMemcpyHostToDevice,
                                 b->stream) != cudaSuccess) {
      return fail("failed to copy TensorRT uint8 input rows to device");
    }
  }
  if (!record_cuda_event(b->upload_u8_events.stop, b->stream, "upload_u8 stop", error) ||
      !record_cuda_event(b->preprocess_cuda_events.start, b->stream, "preprocess_cuda start",
                         error))
    return false;
  // The output goes to input_device, the address bound to the context. Being queued on the same
  // stream, the conversion starts after the copies above have ended.
  if (!launch_bgr8_to_rgb_planar_float(b->input_u8_device, image_bytes, W * 3, b->input_device,
                                       static_cast<int32_t>(n), static_cast<int32_t>(W),
                                       static_cast<int32_t>(H), b->stream, error))
    return false;
  return record_cuda_event(b->preprocess_cuda_events.stop, b->stream, "preprocess_cuda stop",
                           error);
}

// Runs a batch from host patches to host features and blocks until the result is there. On failure
// it returns a default FeatureMap and puts the reason in error.
CudaRuntimeBackend::FeatureMap CudaRuntimeBackend::run_trt_forward_batched_(
    const std::vector<cv::Mat>& patches, std::string* error) {
  auto fail = [error](const char* text) {
    if (error) *error = text;
    return FeatureMap{};
  };
  TrtBackbone* P = backbone_.get();
  if (!P || !P->ready || patches.empty()) return fail("TensorRT backbone is not ready");
  const int32_t n = static_cast<int32_t>(patches.size());
  if (n > P->batch) return fail("TensorRT batch request exceeds allocated batch capacity");
  // The shape is set on each call because the number of patches may be smaller than the batch the
  // buffers were made for.
  const nvinfer1::Dims in = input_dims(n, P->input_height, P->input_width);
  if (!P->context->setInputShape(P->input_name.c_str(), in))
    return fail("failed to set TensorRT batched input shape");
  const nvinfer1::Dims got = P->context->getTensorShape(P->input_name.c_str());
  if (got.nbDims != 4 || got.d[0] != n || got.d[2] != P->input_height || got.d[3] != P->input_width)
    return fail("TensorRT resolved input shape does not match requested batch");
  // 12 is three channels of four-byte floats, the same size rule build_backbone_ uses for this
  // buffer.
  if (P->input_bytes < static_cast<size_t>(n) * P->input_height * P->input_width * 12)
    return fail("input patch is larger than the configured TensorRT input buffer");
  if (!P->context->setTensorAddress(P->input_name.c_str(), P->input_device))
    return fail("failed to bind TensorRT batched input tensor");
  if (!upload_trt_input_patches_(P, patches, error)) return FeatureMap{};
  // Inference is queued on the stream that carries the upload and the conversion, so it runs after
  // them without an extra wait.
  if (!P->context->enqueueV3(P->stream)) return fail("TensorRT enqueue failed");
  const bool second = P->second_output_preferred();
  const std::string& out_name = second ? P->out1_name : P->out0_name;
  // Asked for after the input shape was set, so the first dimension is the number of patches in
  // this call rather than the full batch.
  const nvinfer1::Dims od = P->context->getTensorShape(out_name.c_str());
  if (od.nbDims != 4 || od.d[0] != n)
    return fail("TensorRT resolved output shape does not match requested batch");
  if (!second && !P->out0_device) return fail("TensorRT output device buffer is not allocated");
  const int32_t c = static_cast<int32_t>(od.d[1]);
  const int32_t h = static_cast<int32_t>(od.d[2]);
  const int32_t w = static_cast<int32_t>(od.d[3]);
  if (c <= 0 || h <= 0 || w <= 0) return fail("TensorRT resolved output shape is invalid");
  const int32_t cached = second ? P->out1_channels : P->out0_channels;
  // The channel count was noted when the buffers were made. A different value now would mean the
  // data doesn't have the layout the rest of the tracker was set up for.
  if (cached >= 1 && cached != c)
    return fail("TensorRT resolved output channels do not match cached engine metadata");
  float* host = second ? P->out1_host : P->out0_host;
  const size_t host_bytes = second ? P->out1_bytes : P->out0_bytes;
  if (!host) return fail("TensorRT pinned output buffer is not allocated");
  const size_t values = static_cast<size_t>(n) * c * h * w;
  // The buffer was sized for the full batch, so a smaller one passes: 2 of 5 patches fill two
  // fifths of it if the feature size is unchanged.
  if (values * sizeof(float) > host_bytes)
    return fail("TensorRT resolved output is larger than the allocated output buffer");
  if (cudaMemcpyAsync(host, second ? P->out1_device : P->out0_device, values * sizeof(float),
                      cudaMemcpyDeviceToHost, P->stream) != cudaSuccess)
    return fail("failed to copy TensorRT output to host");
  // The copy to the host is asynchronous, so the pinned buffer must not be read before this
  // returns. An error in work queued earlier on the stream can also surface here.
  if (cudaStreamSynchronize(P->stream) != cudaSuccess)
    return fail("failed to synchronize TensorRT CUDA stream");
  FeatureMap map;
  map.num = n;
  map.channels = c;
  map.height = h;
  map.width = w;
  // The values are copied out because the next forward pass writes to the same pinned buffer. They
  // lie patch by patch, then channel by channel, then row by row.
  map.data.assign(host, host + values);
  return map;
}

// Runs one patch as a batch of one. The temporary vector holds a cv::Mat header that shares the
// pixels, so the image itself is not copied.
CudaRuntimeBackend::FeatureMap CudaRuntimeBackend::run_trt_forward_(const cv::Mat& patch,
                                                                    std::string* error) {
  if (patch.empty()) {
    if (error) *error = "TensorRT input patch is empty";
    return {};
  }
  return run_trt_forward_batched_({patch}, error);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
