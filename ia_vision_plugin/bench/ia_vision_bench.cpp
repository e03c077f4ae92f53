// Cost of RAZorureDaro's frames at 1080p with a ResNet-18-trunk detector at 640 (three
// 84-channel heads, [1,84,8400], about 15 GMAC) and 15 tracked squares, through the plugin as the
// host calls it. Inference frames are measured side by side with the bare network (enqueueV3 and
// the stream synchronisation on a filled input), so their difference is the plugin's own work:
// tensor fill, decode, suppression, association and both DCF stages. Tracking-only frames are
// the DCF alone. Run it under taskset to choose the cores:
//   taskset -c 0-7 build/benchmarks/ia_vision_bench [inference_frames]
// With "demo" after the count it times the deployed demo engine instead (and a second engine
// file given after it, beside it):
//   build/benchmarks/ia_vision_bench 10 demo [other.engine]
#include <cuda_runtime_api.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "IaTestSupport.hpp"
#include "NvInferRuntime.h"
#include "ia_vision_plugin/IaDetectorPostprocess.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of every thread of the process: the work done, whatever the machine's load.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::lround(p * (v.size() - 1))));
  return v[i];
}

class Logger : public nvinfer1::ILogger {
  void log(Severity severity, const char* message) noexcept override {
    if (static_cast<int>(severity) <= 1) std::fprintf(stderr, "[TRT] %s\n", message);
  }
};

// The network alone: its own runtime, engine and context, input filled once.
class BareNetwork {
 public:
  explicit BareNetwork(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> blob((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
    runtime_.reset(nvinfer1::createInferRuntime(logger_));
    engine_.reset(runtime_->deserializeCudaEngine(blob.data(), blob.size()));
    context_.reset(engine_->createExecutionContext());
    cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking);
    for (int i = 0; i < engine_->getNbIOTensors(); ++i) {
      const char* name = engine_->getIOTensorName(i);
      const auto bytes = static_cast<size_t>(ia_vision::vol(context_->getTensorShape(name))) *
                         ia_vision::typeSize(engine_->getTensorDataType(name));
      void* buffer = nullptr;
      cudaMalloc(&buffer, bytes);
      cudaMemset(buffer, 0, bytes);
      buffers_.push_back(buffer);
      context_->setTensorAddress(name, buffer);
    }
  }
  ~BareNetwork() {
    for (void* b : buffers_) cudaFree(b);
    cudaStreamDestroy(stream_);
  }
  double forwardMs() {
    const auto start = Clock::now();
    context_->enqueueV3(stream_);
    cudaStreamSynchronize(stream_);
    return msSince(start);
  }

 private:
  Logger logger_;
  std::unique_ptr<nvinfer1::IRuntime> runtime_;
  std::unique_ptr<nvinfer1::ICudaEngine> engine_;
  std::unique_ptr<nvinfer1::IExecutionContext> context_;
  cudaStream_t stream_ = nullptr;
  std::vector<void*> buffers_;
};

struct Figures {
  std::vector<double> inference, forward, tracking;
  std::vector<double> inferenceCpu, forwardCpu, trackingCpu;
  size_t minTracks = 99, maxTracks = 0;
};

// Frames of the 15-square scene through a fresh plugin instance on `engine`, the bare network
// timed after each inference frame.
Figures run(const ia_test::WorkDir& dir, const std::string& engine, int inferenceFrames,
            int stride) {
  dir.install(engine, ia_test::kDefaultEngine);
  Figures fig;
  ia_test::Plugin plugin = ia_test::Plugin::create();
  plugin.plugin().setConfig("{\"infer\":{\"frame_stride\":" + std::to_string(stride) + "}}");
  plugin.init();
  if (!plugin.waitReady(nullptr, 120000)) {
    std::fprintf(stderr, "engine build failed: %s\n", engine.c_str());
    std::exit(1);
  }
  BareNetwork bare(engine);
  const cv::Mat background = ia_test::darkBackground({1920, 1080}, 21);
  std::vector<ia_test::Square> squares;
  for (int i = 0; i < 15; ++i) {
    squares.push_back({{120 + (i % 5) * 370, 110 + (i / 5) * 330},
                       90 + (i % 3) * 15,
                       static_cast<uint64_t>(30 + i)});
  }
  bare.forwardMs();  // warm-up
  for (int f = 0; f < inferenceFrames * stride; ++f) {
    for (auto& s : squares) s.origin.x += 2;
    const auto picture =
        ia_test::picture(ia_test::compose(background, squares), (f + 1) * 33'333'333ULL);
    const double cpu = processCpuMs();
    const auto start = Clock::now();
    const auto dets = plugin.update(picture);
    const double ms = msSince(start);
    const double cpuMs = processCpuMs() - cpu;
    if (f >= stride) {  // from the second inference frame on, every track is confirmed
      fig.minTracks = std::min(fig.minTracks, dets.size());
      fig.maxTracks = std::max(fig.maxTracks, dets.size());
    }
    if (f % stride == 0) {
      fig.inference.push_back(ms);
      fig.inferenceCpu.push_back(cpuMs);
      const double before = processCpuMs();
      fig.forward.push_back(bare.forwardMs());  // side by side, under the same load
      fig.forwardCpu.push_back(processCpuMs() - before);
    } else {
      fig.tracking.push_back(ms);
      fig.trackingCpu.push_back(cpuMs);
    }
  }
  return fig;
}

void printOverhead(const char* what, const Figures& fig) {
  std::vector<double> overhead;
  for (size_t i = 0; i < fig.inference.size(); ++i)
    overhead.push_back(fig.inference[i] - fig.forward[i]);
  std::printf(
      "%s: inference frame median %.1f ms (min %.1f), bare forward median %.1f ms (min %.1f); "
      "overhead median %.1f ms, min-to-min %.1f ms (target <= 12)\n",
      what, percentile(fig.inference, 0.5), percentile(fig.inference, 0.0),
      percentile(fig.forward, 0.5), percentile(fig.forward, 0.0), percentile(overhead, 0.5),
      percentile(fig.inference, 0.0) - percentile(fig.forward, 0.0));
  std::printf(
      "  CPU time of all threads: inference frame median %.1f ms, bare forward median %.1f ms, "
      "difference %.1f ms\n",
      percentile(fig.inferenceCpu, 0.5), percentile(fig.forwardCpu, 0.5),
      percentile(fig.inferenceCpu, 0.5) - percentile(fig.forwardCpu, 0.5));
}

// The deployed demo engine's bare forward (a 1280 x 720 deployment runs it on every frame),
// and beside it the same for another engine file given on the command line (a former build of
// it, say): median wall and CPU time of all threads per forward.
void demoForwards(int forwards, const std::string& other) {
  const auto measure = [forwards](const std::string& path) {
    BareNetwork bare(path);
    bare.forwardMs();  // warm-up
    std::vector<double> wall, cpu;
    for (int i = 0; i < forwards; ++i) {
      const double before = processCpuMs();
      wall.push_back(bare.forwardMs());
      cpu.push_back(processCpuMs() - before);
    }
    std::printf("  %s: median %.2f ms, CPU %.2f ms\n", path.c_str(), percentile(wall, 0.5),
                percentile(cpu, 0.5));
  };
  std::printf("demo engine forward (%d runs):\n", forwards);
  measure(ia_test::modelsDir() + "/IA_engine/detect/yolom.b1_640.int8.engine");
  if (!other.empty()) measure(other);
}

}  // namespace

int main(int argc, char** argv) {
  const int inferenceFrames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
  if (argc > 2 && std::string(argv[2]) == "demo") {
    demoForwards(inferenceFrames * 10, argc > 3 ? argv[3] : "");
    return 0;
  }
  constexpr int kStride = 5;
  const std::string bench = ia_test::modelsDir() + "/bench/ia_vision/";
  ia_test::WorkDir dir;
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::printf(
      "ia_vision_bench: 1080p, 15 textured squares moving 2 px/frame, stride %d, %d CPUs allowed\n",
      kStride, CPU_COUNT(&set));

  const Figures heavy = run(dir, bench + "resnet18_heads_640.engine", inferenceFrames, kStride);
  std::printf("tracks reported per frame: %zu..%zu\n", heavy.minTracks, heavy.maxTracks);
  printOverhead("ResNet-18 trunk ([1,84,8400], ~15 GMAC)", heavy);
  // The same outputs from a network of a few milliseconds: the plugin's own work with less of
  // the load's noise in the difference.
  const Figures light = run(dir, bench + "heads_only_640.engine", inferenceFrames * 2, kStride);
  printOverhead("heads only ([1,84,8400])", light);
  std::vector<double> tracking = heavy.tracking;
  tracking.insert(tracking.end(), light.tracking.begin(), light.tracking.end());
  const double trk50 = percentile(tracking, 0.5);
  std::vector<double> trackingCpu = heavy.trackingCpu;
  trackingCpu.insert(trackingCpu.end(), light.trackingCpu.begin(), light.trackingCpu.end());
  std::printf(
      "tracking-only frame (15 tracks): median %.2f ms, p90 %.2f ms, max %.2f ms; CPU time of "
      "all threads median %.2f ms\n",
      trk50, percentile(tracking, 0.9), percentile(tracking, 1.0), percentile(trackingCpu, 0.5));
  // Mean frame cost at stride k: (inference + (k - 1) tracking) / k; 30 fps needs 33.3 ms.
  const double inf50 = percentile(heavy.inference, 0.5);
  int stride = 1;
  while (stride < 1000 && (inf50 + (stride - 1) * trk50) / stride > 1000.0 / 30.0) ++stride;
  std::printf(
      "ResNet-18: smallest frame_stride with a mean frame under 33.3 ms: %d (mean %.1f ms)\n",
      stride, (inf50 + (stride - 1) * trk50) / stride);
  return 0;
}
