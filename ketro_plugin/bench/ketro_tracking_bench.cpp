// Siamese tracker timing on 1080p pictures with a random-weight ResNet-18 trunk at 288 (both
// heads): a tracked frame (GPU crop of the search region from the picture, copy, inference,
// decode, gate) against the bare search forward of the same engine (search upload from device
// memory, inference, wait), run side by side (alternating, so both see the same load), and the
// start-up (engine load and first template).
//
// Usage: ketro_tracking_bench [frames]   (run under taskset to choose the cores)
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cuda_runtime_api.h"
#include "ketro_plugin/EngineWrapper.hpp"
#include "ketro_plugin/KetroTrt.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::shared_ptr<vision::VisionPicture> picture1080(uint64_t seed) {
  cv::Mat y(1080, 1920, CV_8UC1);
  cv::Mat uv(540, 960, CV_8UC2);
  cv::RNG rng(seed);
  rng.fill(y, cv::RNG::UNIFORM, 16, 235);
  rng.fill(uv, cv::RNG::UNIFORM, 64, 192);
  auto pic = vision::VisionPicture::create(1920, 1080);
  pic->writeNv12(y.data, y.step, uv.data, uv.step);
  return pic;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string dir =
      std::string(KETRO_BENCH_MODELS_DIR) + "/bench/ketro_plugin/resnet18_search288";
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  std::printf("ketro_tracking_bench: %d frames, 1080p pictures, engine %s\n", frames, dir.c_str());
  std::printf("CPUs this process may use: %d (GPU layer pool threads follow the affinity)\n", cpus);

  // Start-up: engine load plus the first template, as the plugin's worker does it.
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(picture1080(static_cast<uint64_t>(i) + 1));
  std::vector<double> startup;
  std::unique_ptr<ketro_plugin::KetroTrt> tracker;
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point t0 = Clock::now();
    tracker = std::make_unique<ketro_plugin::KetroTrt>(dir, ketro_plugin::TrackerOptions());
    tracker->initialize(pictures[0], 1.0f, 1.0f, cv::Rect2f(900, 500, 96, 80));
    startup.push_back(msSince(t0));
  }
  std::printf("start-up (load + initialize), 3 runs: %.1f %.1f %.1f ms (target < 500 ms)\n",
              startup[0], startup[1], startup[2]);

  // The bare forward: a second wrapper of the same engine, search input already on the device.
  ketro_plugin::EngineWrapper bare(tracker->engine_info().engine_path);
  std::vector<float> host(bare.template_bytes / 4, 0.1f);
  bare.set_template(host);
  void* search = nullptr;
  cudaMalloc(&search, bare.search_bytes);
  std::vector<float> searchHost(bare.search_bytes / 4, 0.2f);
  cudaMemcpy(search, searchHost.data(), bare.search_bytes, cudaMemcpyHostToDevice);

  std::vector<double> tracked, forward, infer;
  const cv::Rect2f start(900, 500, 96, 80);
  for (int i = 0; i < frames + 5; ++i) {
    // Random weights do not track: the box is put back now and then so that crops stay inside.
    if (i % 20 == 0) tracker->teleport(pictures[0], 1.0f, 1.0f, start, false);
    const auto& pic = pictures[static_cast<size_t>(i) % pictures.size()];
    Clock::time_point t0 = Clock::now();
    float score = 0.0f;
    tracker->track(pic, 1.0f, 1.0f, &score);
    const double trackMs = msSince(t0);
    t0 = Clock::now();
    bare.infer_search_device(search, bare.search_bytes);
    cudaStreamSynchronize(bare.stream);
    const double bareMs = msSince(t0);
    if (i < 5) continue;  // warm-up
    tracked.push_back(trackMs);
    forward.push_back(bareMs);
    infer.push_back(tracker->track_timings.infer_gpu_ms);
  }
  cudaFree(search);
  const double tm = percentile(tracked, 0.5), fm = percentile(forward, 0.5);
  std::printf(
      "tracked frame : median %.2f ms  p90 %.2f ms  (inference inside it: median %.2f ms)\n", tm,
      percentile(tracked, 0.9), percentile(infer, 0.5));
  std::printf("bare forward  : median %.2f ms  p90 %.2f ms\n", fm, percentile(forward, 0.9));
  std::printf("ratio tracked / bare (medians): %.3f (target <= 1.15)\n", tm / fm);
  const ketro_plugin::TrackTimings& t = tracker->track_timings;
  std::printf(
      "last tracked frame: crop %.2f  copy_in %.2f  enqueue %.2f  infer %.2f  decode %.3f "
      "(kernel %.3f)  total %.2f ms\n",
      t.crop_ms, t.copy_in_cpu_ms, t.enqueue_cpu_ms, t.infer_gpu_ms, t.decode_total_ms,
      t.decode_kernel_gpu_ms, t.total_ms);
  return 0;
}
