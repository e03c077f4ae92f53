// The stabiliser's update on a shaking 1080p camera at the default 40 % scale, against its
// reference work measured side by side on the same frames: one cv::resize of the luma to the
// processing size plus 1.25 forward pyramidal LK passes over the grid of points the stabiliser
// selects, with its optical-flow settings. A second run with debug on records where the time of
// a frame goes (the plugin's own stage timers, read back from its timing lines).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "StabTestSupport.hpp"
#include "simplestabalgo/StabEstimator.hpp"
#include "simplestabalgo/StabKernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / v.size();
}

// The number after "<key>=" in `line`, where the key starts the line or follows a blank or a
// parenthesis; NaN when absent.
double field(const std::string& line, const std::string& key) {
  for (size_t at = line.find(key + "="); at != std::string::npos;
       at = line.find(key + "=", at + 1)) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '(') {
      return std::strtod(line.c_str() + at + key.size() + 1, nullptr);
    }
  }
  return std::nan("");
}

// The plugin's debug output over `lumas`, written to a temporary file instead of the
// terminal.
std::vector<std::string> debugRun(const std::vector<cv::Mat>& lumas) {
  char path[] = "/tmp/simple_stab_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  auto plugin =
      stab_test::createStabiliser(R"({"preprocess": {"adaptive_resize": )"
                                  R"({"enabled": false}}, "debug": {"enable_debug": true}})");
  bool ok = false;
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fd, 1);
  plugin->init({stab_test::pictureFromLuma(lumas[0])}, BBox{}, &ok);
  for (size_t k = 1; k < lumas.size(); ++k) {
    plugin->update({stab_test::pictureFromLuma(lumas[k])}, &ok);
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  unlink(path);
  return lines;
}

void printStageSplit(const std::vector<std::string>& lines) {
  struct Stage {
    const char* line;
    const char* key;
    const char* label;
  };
  const Stage stages[] = {
      {"update(ok):", "TOTAL", "total"},
      {"update(ok):", "LUMA_VIEW", "  luma view"},
      {"update(ok):", "PREPROC", "  preprocessing (resize)"},
      {"update(ok):", "REG", "  registration stages"},
      {"timing_reg_detail:", "fwd", "    LK forward"},
      {"timing_reg_detail:", "bwd", "    LK backward (mean over all frames)"},
      {"timing_reg_detail:", "reset", "    estimator reset"},
      {"timing_reg_detail:", "valid_filter", "    track filter"},
      {"timing_reg_detail:", "ransac_hyp", "    rigid hypotheses"},
      {"timing_reg_detail:", "consensus", "    best hypothesis and refinement"},
      {"timing_reg_detail:", "copy", "    result copy"},
      {"update(ok):", "OTHER", "  other"},
      {"timing_other_detail:", "lock_wait", "    lock wait"},
      {"timing_other_detail:", "reg_wall_extra", "    registration wall outside the stages"},
      {"timing_reg_detail:", "track_select", "      of which track selection"},
      {"timing_other_detail:", "post", "    correction steps and their lines"},
      {"timing_other_detail:", "vib_debug", "    output delta line"},
      {"timing_other_detail:", "prev_swap", "    reference swap"},
      {"timing_other_detail:", "adaptive_resize", "    resize controller"},
      {"timing_other_detail:", "untracked", "    untracked"},
  };
  double total = 0;
  std::printf("stage split (debug on, so every line is written too; mean ms per frame, share):\n");
  for (const Stage& st : stages) {
    double sum = 0;
    int count = 0;
    for (const std::string& line : lines) {
      const size_t at = line.find(std::string("] ") + st.line);
      if (at == std::string::npos) continue;
      const double v = field(line.substr(at + 2), st.key);
      if (std::isnan(v)) continue;
      sum += v;
      ++count;
    }
    if (count == 0) {
      std::printf("  %-40s (no timing lines)\n", st.label);
      continue;
    }
    const double mean = sum / count;
    if (total == 0) total = mean;
    std::printf("  %-40s %7.3f ms %5.1f %%\n", st.label, mean, total > 0 ? 100 * mean / total : 0);
  }
}

// The luma reduction to the processing size (the preprocessing stage) beside OpenCV's area
// resize, which it replaces on exact ratios: median ms per frame over 200 frames (OpenCV spreads
// its resize over its workers: run under taskset -c N to compare CPU time).
void printReductions() {
  struct Case {
    cv::Size source, processing;
    const char* label;
  };
  const Case cases[] = {{{1280, 720}, {512, 288}, "40 %"},
                        {{1280, 720}, {768, 432}, "60 %"},
                        {{1280, 720}, {1024, 576}, "80 %"},
                        {{1280, 720}, {576, 324}, "45 % (OpenCV either way)"},
                        {{1920, 1080}, {768, 432}, "40 %"}};
  std::printf("luma reduction, median ms per frame (launch_resize_u8 | cv::resize INTER_AREA):\n");
  for (const Case& c : cases) {
    const cv::Mat luma = stab_test::texture(c.source.width, c.source.height, 5);
    cv::Mat out(c.processing, CV_8UC1);
    std::vector<double> launch, opencv;
    for (int k = 0; k < 200; ++k) {
      const auto t0 = Clock::now();
      simple_stab_cuda::launch_resize_u8(luma.data, luma.step, luma.cols, luma.rows, out.data,
                                         out.step, out.cols, out.rows, nullptr);
      const auto t1 = Clock::now();
      cv::resize(luma, out, c.processing, 0, 0, cv::INTER_AREA);
      const auto t2 = Clock::now();
      launch.push_back(ms(t1 - t0));
      opencv.push_back(ms(t2 - t1));
    }
    std::printf("  %4dx%-4d -> %4dx%-4d %-26s %6.3f ms | %6.3f ms\n", c.source.width,
                c.source.height, c.processing.width, c.processing.height, c.label,
                percentile(launch, 0.5), percentile(opencv, 0.5));
  }
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Camera 1's case: 1280x720 pictures, one stabiliser per set of settings on three sequences: a
// still view with sensor noise (the deployment at rest), a slow shake measured with recentering
// off (what the estimator misses, not what the recenter leak lets through) and random per-frame
// jitter with the settings as they are. The CPU of the calling thread per update, with OpenCV
// kept on that thread so that all of the work is counted there, and the mean residual against
// the first frame (the shake tests' measure).
void printSettings(int frames) {
  struct Variant {
    const char* label;
    const char* config;
  };
  const Variant variants[] = {
      {"code defaults (adaptive, 40-80 %)", ""},
      {"defaults held at 40 %", R"({"preprocess": {"adaptive_resize": {"enabled": false}}})"},
      {"LK 8 iterations", R"({"preprocess": {"adaptive_resize": {"enabled": false}},
          "algo": {"lk": {"max_iters": 8}}})"},
      {"fb period 8", R"({"preprocess": {"adaptive_resize": {"enabled": false}},
          "algo": {"filters": {"fb_check_period": 8}}})"},
      {"LK window 15", R"({"preprocess": {"adaptive_resize": {"enabled": false}},
          "algo": {"lk": {"win": {"w": 15, "h": 15}}}})"},
      {"grid step 28", R"({"preprocess": {"adaptive_resize": {"enabled": false}},
          "algo": {"features": {"grid_step_px": 28}}})"},
      {"grid at most 240 points", R"({"preprocess": {"adaptive_resize": {"enabled": false}},
          "algo": {"features": {"grid_max_points": 240}}})"},
      {"grid at most 160 points", R"({"preprocess": {"adaptive_resize": {"enabled": false}},
          "algo": {"features": {"grid_max_points": 160}}})"},
      {"at most 240 points, held at 80 %", R"({"preprocess": {"resize": {"scale_percent": 80},
          "adaptive_resize": {"enabled": false}}, "algo": {"features": {"grid_max_points": 240}}})"},
      {"defaults held at 80 %", R"({"preprocess": {"resize": {"scale_percent": 80},
          "adaptive_resize": {"enabled": false}}})"},
      {"deployed (camera1_AlgoManager.json)", nullptr},
  };
  const cv::Mat scene = stab_test::texture(1800, 1100, 31);
  const cv::Size size(1280, 720);
  std::vector<cv::Mat> still, shaking, jitter;
  cv::RNG rng(3);
  for (int k = 0; k < frames; ++k) {
    cv::Mat frame = stab_test::viewOf(scene, size, 0, 0, 0);
    cv::Mat noise(size, CV_16SC1), noisy;
    rng.fill(noise, cv::RNG::NORMAL, 0, 2);
    frame.convertTo(noisy, CV_16SC1);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC1);
    still.push_back(frame);
    const double t = k / 30.0;
    shaking.push_back(stab_test::viewOf(
        scene, size, 25 * (0.45 * std::sin(2 * M_PI * 1.3 * t) + 0.1 * std::sin(2 * M_PI * 7 * t)),
        15 * std::sin(2 * M_PI * 0.9 * t), 1.0 * std::sin(2 * M_PI * 0.7 * t)));
    jitter.push_back(k == 0 ? stab_test::viewOf(scene, size, 0, 0, 0)
                            : stab_test::viewOf(scene, size, rng.uniform(-8.0, 8.0),
                                                rng.uniform(-8.0, 8.0), rng.uniform(-1.0, 1.0)));
  }
  cv::setNumThreads(0);
  std::printf(
      "settings at 1280x720, %d frames each (CPU of the calling thread per update, mean; "
      "residual to the first frame / input, mean px):\n",
      frames);
  for (const Variant& v : variants) {
    const std::string config =
        v.config != nullptr ? v.config : stab_test::deployedStabiliserConfig();
    double cpu[3] = {0, 0, 0}, residual[3] = {0, 0, 0}, input[3] = {0, 0, 0};
    for (int which = 0; which < 3; ++which) {
      const std::vector<cv::Mat>& lumas = which == 0 ? still : which == 1 ? shaking : jitter;
      auto plugin = stab_test::createStabiliser(config);
      if (which == 1) plugin->setConfig(R"({"recenter": {"enabled": false}})");
      bool ok = false;
      plugin->init({stab_test::pictureFromLuma(lumas[0])}, BBox{}, &ok);
      for (int k = 1; k < frames; ++k) {
        auto picture = stab_test::pictureFromLuma(lumas[k]);
        const double c0 = threadCpuMs();
        const auto outputs = plugin->update({picture}, &ok);
        cpu[which] += threadCpuMs() - c0;
        residual[which] += stab_test::residualPx(
            lumas[0], stab_test::applied(lumas[k], stab_test::transformOf(outputs)));
        input[which] += stab_test::residualPx(lumas[0], lumas[k]);
      }
    }
    const int n = frames - 1;
    std::printf(
        "  %-36s still %5.2f ms %.2f px | shake %5.2f ms %.2f / %.2f px | jitter "
        "%5.2f ms %.2f / %.2f px\n",
        v.label, cpu[0] / n, residual[0] / n, cpu[1] / n, residual[1] / n, input[1] / n, cpu[2] / n,
        residual[2] / n, input[2] / n);
  }
  cv::setNumThreads(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--settings") {
    printSettings(argc > 2 ? std::max(2, std::atoi(argv[2])) : 150);
    return 0;
  }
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
    lumas.push_back(stab_test::viewOf(
        scene, size, 20 * std::sin(2 * M_PI * 1.3 * t) + 4 * std::sin(2 * M_PI * 7 * t),
        12 * std::sin(2 * M_PI * 0.9 * t), 1.0 * std::sin(2 * M_PI * 0.7 * t)));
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
  std::printf(
      "ratio of means %.2f (target <= 1.3); p50 / 33.3 ms frame period %.0f %% "
      "(target p50 < 11 ms)\n",
      mean(update) / mean(reference), 100.0 * percentile(update, 0.5) / 33.333);
  printStageSplit(debugRun(lumas));
  printReductions();
  printSettings(150);
  return 0;
}
