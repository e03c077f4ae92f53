// Costs of the GPU layer against the CPU work it wraps: inference against a direct OpenCV dnn
// forward, strided SGEMM against direct OpenBLAS calls, small kernel launches, and the DCF
// stages of 15 objects at 1080p, and the CPU the pool's threads take around that tracker paced
// at 30 frames a second (the deployment at rest). Prints figures and ratios; never run by the
// tests. Run it under `taskset -c 0-7` and `taskset -c 0,1` to compare core counts.
//
// Usage: gpu_layer_bench [models dir | --at-rest]   (default: build/models next to the program;
//        --at-rest runs the paced tracker only)
#include <cblas.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/dnn.hpp>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "../test/DcfScene.hpp"
#include "NvInfer.h"
#include "cublas_v2.h"
#include "cuda_runtime.h"

using Clock = std::chrono::steady_clock;

namespace {

// Median of `rounds` timings of `fn` in microseconds, after a warm-up.
template <typename Fn>
double medianUs(int rounds, Fn&& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

class QuietLogger : public nvinfer1::ILogger {
  void log(Severity severity, const char* msg) noexcept override {
    if (severity <= Severity::kWARNING) std::fprintf(stderr, "[TensorRT] %s\n", msg);
  }
};

void inference(const std::string& modelsDir) {
  const std::string path = modelsDir + "/bench/gpu_layer/convnet_320.engine";
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  QuietLogger logger;
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  std::unique_ptr<nvinfer1::ICudaEngine> engine(
      runtime->deserializeCudaEngine(bytes.data(), bytes.size()));
  if (!engine) {
    std::printf("inference: cannot load %s\n", path.c_str());
    return;
  }
  std::unique_ptr<nvinfer1::IExecutionContext> ctx(engine->createExecutionContext());
  nvinfer1::Dims64 shape{4, {1, 3, 320, 320}};
  ctx->setInputShape("input", shape);
  float *input = nullptr, *output = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&input), 3 * 320 * 320 * sizeof(float));
  cudaMalloc(reinterpret_cast<void**>(&output), 256 * 20 * 20 * sizeof(float));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 3 * 320 * 320; ++i) input[i] = u(rng);
  ctx->setTensorAddress("input", input);
  ctx->setTensorAddress("features", output);
  cudaStream_t stream;
  cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);

  cv::dnn::Net direct = cv::dnn::readNetFromONNX(path);
  const int sizes[] = {1, 3, 320, 320};
  const cv::Mat blob(4, sizes, CV_32F, input);
  // Alternating runs, so that both see the same machine load; medians of each.
  auto runLayer = [&] {
    ctx->enqueueV3(stream);
    cudaStreamSynchronize(stream);
  };
  auto runDirect = [&] {
    direct.setInput(blob, "input");
    cv::Mat out = direct.forward("features");
  };
  runLayer();
  runDirect();
  std::vector<double> layer, reference;
  for (int i = 0; i < 40; ++i) {
    for (int which = 0; which < 2; ++which) {
      const bool ours = (which == 0) == (i % 2 == 0);
      const auto start = Clock::now();
      ours ? runLayer() : runDirect();
      (ours ? layer : reference)
          .push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::sort(layer.begin(), layer.end());
  std::sort(reference.begin(), reference.end());
  const double a = layer[layer.size() / 2], b = reference[reference.size() / 2];
  std::printf(
      "enqueueV3 (convnet 3x320x320, about 1 GMAC): %.2f ms; direct cv::dnn forward: %.2f ms"
      " (ratio %.3f)\n",
      a, b, a / b);
  cudaStreamDestroy(stream);
  cudaFree(input);
  cudaFree(output);
}

void gemm() {
  struct Shape {
    const char* what;
    cublasOperation_t ta;
    int m, n, k, batch;
    bool sharedB;
  } const shapes[] = {
      {"project NN 144x256x256 x9", CUBLAS_OP_N, 144, 256, 256, 9, true},
      {"gradient TN 256x256x144 x9", CUBLAS_OP_T, 256, 256, 144, 9, false},
      {"project NN 324x32x256 x9", CUBLAS_OP_N, 324, 32, 256, 9, true},
      {"one item NN 1024x512x512", CUBLAS_OP_N, 1024, 512, 512, 1, false},
  };
  cublasHandle_t handle;
  cublasCreate(&handle);  // also makes OpenBLAS single-threaded per call
  cudaStream_t stream;
  cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
  cublasSetStream(handle, stream);
  const int cpus = openblas_get_num_procs();
  for (const Shape& s : shapes) {
    const bool aT = s.ta != CUBLAS_OP_N;
    const int lda = aT ? s.k : s.m;
    const long long sa = static_cast<long long>(s.m) * s.k, sb = static_cast<long long>(s.k) * s.n,
                    sc = static_cast<long long>(s.m) * s.n;
    std::vector<float> A(sa * s.batch, 0.5f), B(sb * s.batch, 0.25f), C(sc * s.batch);
    const float one = 1.0f, zero = 0.0f;
    auto layer = [&] {
      cublasSgemmStridedBatched(handle, s.ta, CUBLAS_OP_N, s.m, s.n, s.k, &one, A.data(), lda, sa,
                                B.data(), s.k, s.sharedB ? 0 : sb, &zero, C.data(), s.m, sc,
                                s.batch);
      cudaStreamSynchronize(stream);
    };
    auto direct = [&] {
      for (int i = 0; i < s.batch; ++i)
        cblas_sgemm(CblasColMajor, aT ? CblasTrans : CblasNoTrans, CblasNoTrans, s.m, s.n, s.k,
                    1.0f, A.data() + i * sa, lda, B.data() + (s.sharedB ? 0 : i * sb), s.k, 0.0f,
                    C.data() + i * sc, s.m);
    };
    const double ours = medianUs(15, layer);
    openblas_set_num_threads(cpus);
    const double threaded = medianUs(15, direct);
    openblas_set_num_threads(1);
    const double single = medianUs(5, direct);
    const double gflop = 2.0 * s.m * s.n * s.k * s.batch / 1e9;
    std::printf(
        "sgemm %-28s layer %7.3f ms (%5.1f GFLOP/s); OpenBLAS %d threads %7.3f ms (layer at "
        "%.0f %%); one thread %7.3f ms\n",
        s.what, ours / 1000, gflop / (ours / 1e6), cpus, threaded / 1000, 100.0 * threaded / ours,
        single / 1000);
  }
  cublasDestroy(handle);
  cudaStreamDestroy(stream);
}

void launches() {
  cudaStream_t stream;
  cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
  float* x = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&x), 4096 * sizeof(float));
  const int kLaunches = 20000;
  for (const int n : {1, 256, 4096}) {
    const double us = medianUs(5, [&] {
      for (int i = 0; i < kLaunches; ++i)
        gpu_layer::launch((n + 255) / 256, 256, 0, stream, n, [x](int64_t j) { x[j] += 1.0f; });
      cudaStreamSynchronize(stream);
    });
    std::printf("launch of %4d trivial threads, back to back: %.2f us per launch\n", n,
                us / kLaunches);
  }
  cudaFree(x);
  cudaStreamDestroy(stream);
}

// `count` textured squares of `side` pixels on a grid of five columns from `origin`, `step` apart.
std::vector<dcf_scene::Square> gridOfSquares(dcf_scene::Scene& scene, int count, int side,
                                             cv::Point2f origin, cv::Point2f step) {
  std::vector<dcf_scene::Square> squares(count);
  for (int k = 0; k < count; ++k) {
    squares[k].texture = scene.texture(side);
    squares[k].topLeft = origin + cv::Point2f(step.x * (k % 5), step.y * (k / 5));
  }
  return squares;
}

// Renders the squares and starts a track on each, as a detector's first detections would.
std::vector<VPIDCFTrackedBoundingBox> startTracks(dcf_scene::Scene& scene,
                                                  dcf_scene::Tracker& tracker,
                                                  const std::vector<dcf_scene::Square>& squares,
                                                  int side) {
  scene.render(squares);
  tracker.setFrame(scene.frame());
  std::vector<VPIDCFTrackedBoundingBox> records;
  for (const auto& s : squares) {
    records.push_back(dcf_scene::Tracker::record(
        {s.topLeft.x, s.topLeft.y, static_cast<float>(side), static_cast<float>(side)}, 1));
  }
  tracker.update(records);
  return records;
}

void dcf() {
  constexpr int kObjects = 15, kSide = 64;
  dcf_scene::Scene scene(1920, 1080, 3);
  std::vector<dcf_scene::Square> squares =
      gridOfSquares(scene, kObjects, kSide, {100.0f, 100.0f}, {350.0f, 300.0f});
  dcf_scene::Tracker tracker(kObjects);
  std::vector<VPIDCFTrackedBoundingBox> objects = startTracks(scene, tracker, squares, kSide);
  std::vector<double> t;
  for (int frame = 0; frame < 60; ++frame) {
    for (auto& s : squares) s.topLeft += cv::Point2f(2.0f, 1.0f);
    scene.render(squares);
    tracker.setFrame(scene.frame());
    const auto start = Clock::now();
    tracker.localize(objects);
    tracker.update(objects);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  int tracked = 0;
  for (const auto& o : objects) tracked += o.state == VPI_TRACKING_STATE_TRACKED;
  std::printf(
      "DCF localise + update of %d objects at 1080p (crop-scale, both stages, array "
      "reads): median %.2f ms, worst %.2f ms (%d tracked)\n",
      kObjects, t[t.size() / 2], t.back(), tracked);
}

double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The detector's tracker as the deployment runs it at rest: localise then update a few objects
// once per frame at 30 frames a second, nothing else. The CPU of the process beyond the calling
// thread's is what the pool's threads cost around that work (their share of it, their search
// for more and their wake-ups). OpenCV gets the caller and one worker, as in the deployment's
// video container.
void dcfAtRest() {
  constexpr int kSide = 64, kFrames = 150;
  cv::setNumThreads(2);
  for (const int objects : {4, 15}) {
    dcf_scene::Scene scene(1280, 720, 5);
    std::vector<dcf_scene::Square> squares =
        gridOfSquares(scene, objects, kSide, {60.0f, 60.0f}, {240.0f, 220.0f});
    dcf_scene::Tracker tracker(objects);
    std::vector<VPIDCFTrackedBoundingBox> records = startTracks(scene, tracker, squares, kSide);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // spinning workers settle
    const double process0 = processCpuMs(), caller0 = threadCpuMs();
    auto next = Clock::now();
    std::vector<double> wall;
    for (int frame = 0; frame < kFrames; ++frame) {
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      tracker.localize(records);
      tracker.update(records);
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double caller = threadCpuMs() - caller0;
    const double pool = processCpuMs() - process0 - caller;
    std::sort(wall.begin(), wall.end());
    std::printf(
        "DCF at rest, %2d objects at 30 fps: per frame wall median %.2f ms; CPU %.2f ms "
        "(calling thread %.2f, pool threads %.2f): %.1f %% of a core\n",
        objects, wall[wall.size() / 2], (caller + pool) / kFrames, caller / kFrames, pool / kFrames,
        100.0 * (caller + pool) / (kFrames * 33.333));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string models = argc > 1 ? argv[1] : std::string(GPU_LAYER_BENCH_MODELS_DIR);
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  std::printf("device 0: %s, %d pool threads\n", prop.name, prop.multiProcessorCount);
  if (models == "--at-rest") {
    dcfAtRest();
    return 0;
  }
  inference(models);
  gemm();
  launches();
  dcf();
  dcfAtRest();
  return 0;
}
