// The stabiliser's update on a shaking 1080p camera at the default 40 % scale, against its
// reference work measured side by side on the same frames: one cv::resize of the luma to the
// processing size plus 1.25 forward pyramidal LK passes over the grid of points the stabiliser
// selects, with its optical-flow settings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "StabTestSupport.hpp"
#include "simplestabalgo/StabEstimator.hpp"
#include "simplestabalgo/StabKernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / v.size();
}

// The stage split: the frames again with debug on, the stabiliser's "timing_gpu" lines read
// back from its standard output (the debug lines cost time, so this is a separate run).
void stageSplit(const std::vector<cv::Mat>& lumas) {
  auto plugin = stab_test::createStabiliser(
      R"({"preprocess": {"adaptive_resize": {"enabled": false}}, "debug": {"enable_debug": true}})");
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) return;
  std::fflush(stdout);
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));
  bool ok = false;
  plugin->init({stab_test::pictureFromLuma(lumas[0])}, BBox{}, &ok);
  for (size_t k = 1; k < lumas.size(); ++k) {
    plugin->update({stab_test::pictureFromLuma(lumas[k])}, &ok);
  }
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::rewind(capture);
  static const char* const kNames[] = {"preproc", "lk_fwd", "lk_bwd", "reset",
                                       "filter",  "hyp",    "select", "result_copy"};
  double sums[8] = {};
  int lines = 0;
  char text[2048];
  while (std::fgets(text, sizeof text, capture) != nullptr) {
    const char* at = std::strstr(text, "timing_gpu: ");
    float v[8];
    if (at == nullptr ||
        std::sscanf(at, "timing_gpu: preproc=%f lk_fwd=%f lk_bwd=%f est(reset=%f filter=%f "
                        "hyp=%f select=%f) result_copy=%f",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8) {
      continue;
    }
    for (int i = 0; i < 8; ++i) sums[i] += v[i];
    ++lines;
  }
  std::fclose(capture);
  if (lines == 0) return;
  std::printf("stage split, mean ms over %d frames (debug on):", lines);
  for (int i = 0; i < 8; ++i) std::printf(" %s %.3f", kNames[i], sums[i] / lines);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
  const cv::Mat scene = stab_test::texture(2600, 1600, 31);
  const cv::Size size(1920, 1080);
  const cv::Size proc(768, 432);
  // Fixed scale, so every frame is measured at 40 %.
  auto plugin =
      stab_test::createStabiliser(R"({"preprocess": {"adaptive_resize": {"enabled": false}}})");
  std::vector<cv::Mat> lumas;
  for (int k = 0; k < frames; ++k) {
    const double t = k / 30.0;
    lumas.push_back(stab_test::viewOf(scene, size, 20 * std::sin(2 * M_PI * 1.3 * t) +
                                                        4 * std::sin(2 * M_PI * 7 * t),
                                      12 * std::sin(2 * M_PI * 0.9 * t),
                                      1.0 * std::sin(2 * M_PI * 0.7 * t)));
  }
  bool ok = false;
  plugin->init({stab_test::pictureFromLuma(lumas[0])}, BBox{}, &ok);
  // The default grid: capacity 480 at 768 x 432 gives 448 points (step 28).
  const simple_stab::TrackPlan plan =
      simple_stab::planTrackPoints(proc.width, proc.height, 480, 480, 24, 20, 21, 21, false);
  std::vector<cv::Point2f> grid(static_cast<size_t>(plan.candidates));
  cv::Mat first;
  cv::resize(lumas[0], first, proc, 0, 0, cv::INTER_AREA);
  simple_stab_cuda::launch_select_textured_grid_points(
      first.data, first.step, first.cols, first.rows,
      reinterpret_cast<simple_stab_cuda::Float2*>(grid.data()), grid.size() * sizeof(cv::Point2f),
      plan.step, plan.candidates, plan.margin, 0, 0, 0, false, plan.candidates, nullptr, nullptr);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 15, 0.01);
  std::vector<double> update, reference;
  cv::Mat prev, curr;
  cv::resize(lumas[0], prev, proc, 0, 0, cv::INTER_AREA);
  for (int k = 1; k < frames; ++k) {
    auto picture = stab_test::pictureFromLuma(lumas[k]);
    const auto t0 = Clock::now();
    plugin->update({picture}, &ok);
    update.push_back(ms(Clock::now() - t0));
    const auto r0 = Clock::now();
    cv::resize(lumas[k], curr, proc, 0, 0, cv::INTER_AREA);
    const auto r1 = Clock::now();
    std::vector<cv::Point2f> next;
    std::vector<uint8_t> status;
    std::vector<float> err;
    cv::calcOpticalFlowPyrLK(prev, curr, grid, next, status, err, cv::Size(21, 21), 2, criteria, 0,
                             1e-6);
    const auto r2 = Clock::now();
    reference.push_back(ms(r1 - r0) + 1.25 * ms(r2 - r1));
    std::swap(prev, curr);
  }
  std::printf("simple_stab_bench: %d frames 1920x1080 at 40 %% (768x432), %zu grid points\n",
              frames, grid.size());
  std::printf("update: mean %.2f ms p50 %.2f p99 %.2f\n", mean(update), percentile(update, 0.5),
              percentile(update, 0.99));
  std::printf("resize + 1.25 LK: mean %.2f ms p50 %.2f\n", mean(reference),
              percentile(reference, 0.5));
  std::printf("ratio of means %.2f (target <= 1.3); p50 / 33.3 ms frame period %.0f %% "
              "(target p50 < 11 ms)\n",
              mean(update) / mean(reference), 100.0 * percentile(update, 0.5) / 33.333);
  stageSplit(lumas);
  return 0;
}
