// A tracked 1080p frame through the ATOM facade against the bare batch-3 forward of the same
// engine (the ResNet-18 trunk, random weights, build/models/bench/tarvelin_plugin), measured
// alternately, and the cost of initialize. The plugin's runtime configuration: search 192,
// three scales. Prints medians, 90th percentiles and the ratio; never run by the tests.
// Run it under `taskset -c 0-7` and `taskset -c 0,1` to compare core counts.
//   tracking_bench [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../test/atom_scene.hpp"
#include "AlgoPluginTesting.hpp"
#include "NvInferRuntime.h"
#include "cuda_runtime.h"
#include "tracking_runtime/atom.hpp"
#include "tracking_runtime/random_seed.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its own copy to sort, so the caller's list keeps its order. The rank is rounded to the
// nearest index: for 60 values, 0.5 gives index 30 and 0.9 gives 53. q is expected between 0 and
// 1, and an empty list gives 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(
      std::min<double>(v.size() - 1, std::floor(q * (v.size() - 1) + 0.5)))];
}

class QuietLogger : public nvinfer1::ILogger {
  void log(Severity severity, const char* msg) noexcept override {
    // Severities count upwards from the gravest, so this lets errors and internal errors through
    // and drops warnings and information.
    if (severity <= Severity::kERROR) std::fprintf(stderr, "[bench][trt] %s\n", msg);
  }
};

// The engine run directly: one batch of three 192 x 192 inputs, outputs copied to the host.
struct BareForward {
  // The runtime keeps using this logger, so it must outlive it. It does: the destructor body
  // deletes the runtime before any member is destroyed.
  QuietLogger logger;
  nvinfer1::IRuntime* runtime = nullptr;
  nvinfer1::ICudaEngine* engine = nullptr;
  nvinfer1::IExecutionContext* context = nullptr;
  cudaStream_t stream = nullptr;
  std::vector<void*> buffers;
  // Address and element count of each output. The addresses are also in `buffers`, which is the
  // list that gets freed.
  std::vector<std::pair<void*, size_t>> outputs;
  std::vector<float> host;

  explicit BareForward(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    runtime = nvinfer1::createInferRuntime(logger);
    engine = runtime->deserializeCudaEngine(bytes.data(), bytes.size());
    context = engine->createExecutionContext();
    cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
    // Input shapes are set in a pass of their own, because the output shapes asked for in the next
    // loop depend on them.
    for (int i = 0; i < engine->getNbIOTensors(); ++i) {
      const char* name = engine->getIOTensorName(i);
      if (engine->getTensorIOMode(name) == nvinfer1::TensorIOMode::kINPUT) {
        nvinfer1::Dims d{};
        d.nbDims = 4;
        d.d[0] = 3;
        d.d[1] = 3;
        d.d[2] = 192;
        d.d[3] = 192;
        context->setInputShape(name, d);
      }
    }
    for (int i = 0; i < engine->getNbIOTensors(); ++i) {
      const char* name = engine->getIOTensorName(i);
      const nvinfer1::Dims d = context->getTensorShape(name);
      // Element count as the product of the dimensions: an input of 3 x 3 x 192 x 192 has 331,776,
      // or 1,327,104 bytes as floats.
      size_t n = 1;
      for (int k = 0; k < d.nbDims; ++k) n *= static_cast<size_t>(d.d[k]);
      void* p = nullptr;
      cudaMalloc(&p, n * sizeof(float));
      // The inputs stay zero for the whole bench; this forward is run for its time, not its
      // results.
      cudaMemset(p, 0, n * sizeof(float));
      context->setTensorAddress(name, p);
      buffers.push_back(p);
      if (engine->getTensorIOMode(name) == nvinfer1::TensorIOMode::kOUTPUT)
        outputs.push_back({p, n});
    }
  }
  ~BareForward() {
    // The tensor memory goes first, after run() has already waited for the stream. Context, engine
    // and runtime are then deleted in the reverse of their creation, since each was made from the
    // next.
    for (void* p : buffers) cudaFree(p);
    cudaStreamDestroy(stream);
    delete context;
    delete engine;
    delete runtime;
  }
  bool run() {
    if (!context->enqueueV3(stream)) return false;
    for (const auto& [p, n] : outputs) {
      host.resize(n);
      cudaMemcpyAsync(host.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost, stream);
    }
    // Waits for the forward and the copies queued behind it, so a caller's clock covers both.
    return cudaStreamSynchronize(stream) == cudaSuccess;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 5, as is any smaller count.
  const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const std::string engine =
      std::string(ATOM_BENCH_MODELS_DIR) + "/bench/tarvelin_plugin/resnet18_192.engine";
  atom::NativeCppBackend::Config config = atom_test::plugin_config();
  config.trt_engine_path = engine;
  // Set before the first tracker is built, so the random starts repeat from one run of the bench
  // to the next.
  atom::set_fixed_random_seed(3u);
  const atom_test::Scene scene(31);
  // The target starts at the 800, 450 given to initialize and moves 2 px right and 1 px down a
  // frame, reaching (920, 510) at frame 60.
  auto pos = [](int i) { return cv::Point2d(800 + 2.0 * i, 450 + 1.0 * i); };

  std::printf("engine %s, %d frames, search %d, %zu scales\n", engine.c_str(), frames,
              config.search_size, config.search_scales.size());
  std::vector<double> init_ms;
  std::unique_ptr<atom::ATOM> tracker;
  for (int run = 0; run < 3; ++run) {
    // A fresh tracker each time, built outside the timed span. The last of the three stays and
    // tracks the frames below.
    tracker = std::make_unique<atom::ATOM>(config);
    const cv::Mat first = scene.frame(pos(0).x, pos(0).y);
    const auto t0 = Clock::now();
    const auto r = tracker->initialize(first, {800, 450, 80, 60});
    init_ms.push_back(ms_since(t0));
    if (!r.ok) {
      std::fprintf(stderr, "initialize failed: %s\n", r.status.c_str());
      return 1;
    }
  }
  BareForward bare(engine);
  std::vector<double> picture_ms, image_ms, bare_ms;
  std::vector<cv::Mat> images;
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures;
  // Frames are drawn and converted ahead of the timed loop, so neither cost enters a figure.
  // Position i is stored at index i - 1, which is why messages below print i + 1.
  for (int i = 1; i <= frames; ++i) {
    images.push_back(scene.frame(pos(i).x, pos(i).y));
    pictures.push_back(algo_plugin_testing::pictureFromBgr(images.back()));
  }
  // The image form on a second tracker started on the same frame.
  atom::ATOM image_tracker(config);
  image_tracker.initialize(scene.frame(pos(0).x, pos(0).y), {800, 450, 80, 60});
  bare.run();  // warm-up
  for (int i = 0; i < frames; ++i) {
    auto t0 = Clock::now();
    const auto r = tracker->trackViewWithOffset(pictures[static_cast<size_t>(i)], 1.0f, 1.0f, 1920,
                                                1080, 0, 0);
    picture_ms.push_back(ms_since(t0));
    if (!r.ok) std::fprintf(stderr, "frame %d: %s\n", i + 1, r.status.c_str());
    // The three measurements take turns within each frame, so a change in machine load falls on
    // all of them and largely cancels in the ratios.
    t0 = Clock::now();
    bare.run();
    bare_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    image_tracker.track(images[static_cast<size_t>(i)]);
    image_ms.push_back(ms_since(t0));
  }
  const double pm = percentile(picture_ms, 0.5), bm = percentile(bare_ms, 0.5);
  const double im = percentile(image_ms, 0.5);
  // init_ms is left in run order, unlike the sorted lists behind the percentiles, so the first
  // figure really is the first run.
  std::printf("initialize: %.1f / %.1f / %.1f ms (first includes the engine parse)\n", init_ms[0],
              init_ms[1], init_ms[2]);
  std::printf("tracked frame, picture form (the plugin's): median %.1f ms, p90 %.1f ms\n", pm,
              percentile(picture_ms, 0.9));
  std::printf("tracked frame, image form: median %.1f ms, p90 %.1f ms\n", im,
              percentile(image_ms, 0.9));
  std::printf("bare batch-3 forward: median %.1f ms, p90 %.1f ms\n", bm, percentile(bare_ms, 0.9));
  // A ratio of medians, not a median of per-frame ratios: 25 ms against 20 ms gives 1.25, just
  // within the target. A zero bare median prints 0 instead of dividing.
  std::printf("ratio picture form / bare (medians): %.3f (target <= 1.25)\n",
              bm > 0 ? pm / bm : 0.0);
  std::printf("ratio image form / bare (medians): %.3f\n", bm > 0 ? im / bm : 0.0);
  // The seed is process-wide state, so it is cleared again before leaving.
  atom::set_fixed_random_seed(std::nullopt);
  return 0;
}
