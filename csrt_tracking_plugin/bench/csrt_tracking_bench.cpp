// CSRTTrackingAlgo on a 1080p scene, the library loaded as the algorithm manager loads it.
//
//   csrt_tracking_bench [--against-opencv [side... frames]] [frames]
//
// First, at 40, 120 and 300 px with the deployed settings (camera 0's algorithm manager), the
// plugin's update against OpenCV's own CSRT created with the same parameters, fed the whole
// picture in BGR and the same box: per-frame milliseconds of each (median, mean) and their
// ratio. The two run in turn on every frame (the order alternates), so that a load on the
// machine weighs on both alike; pin the process to one core (taskset -c N) and let OpenCV run
// single-threaded for figures that compare. Exits 1 when the plugin costs more than 1.05 times
// OpenCV's CSRT at some size. --against-opencv stops there, at the sides given after it if any
// (a profile of one size; the last number is then the frame count).
//
// Then, per target size (40, 64, 100, 200, 360 px), `frames` frames (default 300) of a target
// moving along a curve:
// - update: the plugin's update against, side by side on the same frame, a bare
//   cv::TrackerCSRT::update on the same processing window plus its cropToMat; with the peak of
//   matrix memory one update holds above what was alive before it (OpenCV's temporaries
//   included), the largest over the frames and the median;
// - init with and without input.refine_init;
// - one redetection attempt (the target hidden, an attempt on every lost frame) against the
//   cv::resize and cv::matchTemplate calls of that attempt timed alone.
// Figures are milliseconds and shares of a 30 fps frame period (33.3 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "CountingMatAllocator.hpp"
#include "CsrtTestSupport.hpp"
#include "algomanager/AlgoPluginConfigReaders.hpp"
#include "csrt_tracking_plugin/CsrtConfig.hpp"
#include "csrt_tracking_plugin/CsrtWorkScale.hpp"
#include "tracking_scenes/DeployedConfig.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFramePeriodMs = 1000.0 / 30.0;
const cv::Size kFrame(1920, 1080);

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
  double mean = 0, p50 = 0, p99 = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  return s;
}

cv::TrackerCSRT::Params defaultParams() {
  cv::TrackerCSRT::Params p;  // the plugin's defaults
  p.template_size = 200;
  p.padding = 3.0f;
  p.filter_lr = 0.05f;
  p.weights_lr = 0.05f;
  p.admm_iterations = 5;
  p.background_ratio = 2;
  p.number_of_scales = 10;
  p.scale_sigma_factor = 0.2f;
  p.scale_lr = 0.4f;
  p.psr_threshold = 0.1f;
  return p;
}

cv::Rect rectOf(const CsrtTestRect& r) {
  return {r.x, r.y, r.w, r.h};
}

// Every matrix of the run is counted; it outlives them all.
csrt_test::CountingMatAllocator& matCounter() {
  static csrt_test::CountingMatAllocator* counter = new csrt_test::CountingMatAllocator;
  return *counter;
}

// Peak matrix bytes of `step` above what was alive before it.
template <typename Step>
size_t peakOf(Step&& step) {
  csrt_test::CountingMatAllocator& counter = matCounter();
  const size_t base = counter.live();
  counter.restartPeak();
  step();
  return counter.peakAbove(base);
}

double mib(double bytes) {
  return bytes / 1048576.0;
}

constexpr double kMaxRatioToOpenCv = 1.05;

// The plugin's update against OpenCV's CSRT with the deployed parameters, on the same pictures
// and from the same box. Returns the ratio of the mean costs.
double benchAgainstOpenCv(const std::string& deployed, int side, int frames) {
  csrt_tracking::CsrtConfig config;
  SwJsonObject root;
  std::string reason;
  if (!algo_cfg::parseObject(deployed, root, reason)) {
    std::fprintf(stderr, "deployed settings do not parse: %s\n", reason.c_str());
    std::exit(2);
  }
  csrt_tracking::ConfigChanges changes;
  csrt_tracking::readConfigSections(root, config, changes);

  const cv::Mat background = csrt_test::backgroundTexture(kFrame, 1500 + side);
  const cv::Mat target = csrt_test::targetTexture(side, 1600 + side);
  const std::vector<cv::Point> path =
      csrt_test::curvePath({kFrame.width / 2 - side / 2, kFrame.height / 2 - side / 2}, frames + 1);
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures;
  std::vector<cv::Mat> bgr;  // OpenCV's input: the same picture, converted beforehand
  for (int i = 0; i <= frames; ++i) {
    pictures.push_back(algo_plugin_testing::pictureFromBgr(
        csrt_test::composeFrame(background, target, path[static_cast<size_t>(i)])));
    bgr.push_back(pictures.back()->getBGR());
  }
  const cv::Rect box0(path[0], target.size());
  csrt_test::Tracker plugin = csrt_test::Tracker::create();
  plugin.configure(deployed);
  bool ok = false;
  plugin.init(pictures[0], box0, &ok);
  cv::Ptr<cv::TrackerCSRT> opencv = cv::TrackerCSRT::create(csrt_tracking::csrtParams(config.csrt));
  opencv->init(bgr[0], box0);
  if (!ok) {
    std::printf("%4d px: init failed\n", side);
    return 1e9;
  }
  std::vector<double> pluginMs, opencvMs;
  int pluginOk = 0, opencvOk = 0;
  for (int i = 1; i <= frames; ++i) {
    const size_t k = static_cast<size_t>(i);
    auto runPlugin = [&] {
      const auto a = Clock::now();
      plugin.update(pictures[k]);
      pluginMs.push_back(ms(a, Clock::now()));
      pluginOk += plugin.reason() == "track_ok" ? 1 : 0;
    };
    auto runOpenCv = [&] {
      cv::Rect box;
      const auto a = Clock::now();
      const bool found = opencv->update(bgr[k], box);
      opencvMs.push_back(ms(a, Clock::now()));
      opencvOk += found ? 1 : 0;
    };
    if (i % 2 == 0) {
      runPlugin();
      runOpenCv();
    } else {
      runOpenCv();
      runPlugin();
    }
  }
  const Stats p = stats(pluginMs), o = stats(opencvMs);
  const double ratio = p.mean / o.mean;
  std::printf(
      "%4d px vs OpenCV CSRT: plugin p50 %6.2f mean %6.2f ms | OpenCV p50 %6.2f mean %6.2f ms | "
      "ratio mean %.3f p50 %.3f (limit %.2f) | tracked %d / %d, OpenCV found %d\n",
      side, p.p50, p.mean, o.p50, o.mean, ratio, p.p50 / o.p50, kMaxRatioToOpenCv, pluginOk, frames,
      opencvOk);
  return ratio;
}

void benchUpdate(int side, int frames) {
  const cv::Mat background = csrt_test::backgroundTexture(kFrame, 500 + side);
  const cv::Mat target = csrt_test::targetTexture(side, 600 + side);
  const std::vector<cv::Point> path =
      csrt_test::curvePath({kFrame.width / 2 - side / 2, 200}, frames + 1);
  auto pictureAt = [&](size_t i) {
    return algo_plugin_testing::pictureFromBgr(
        csrt_test::composeFrame(background, target, path[i]));
  };
  csrt_test::Tracker plugin = csrt_test::Tracker::create();
  bool ok = false;
  auto first = pictureAt(0);
  plugin.init(first, cv::Rect(path[0], target.size()), &ok);
  if (!ok) {
    std::printf("%4d px: init failed\n", side);
    return;
  }
  // The bare tracker starts where the plugin's did: same window, same box.
  const CsrtTestSnapshot s0 = plugin.snapshot();
  const cv::Rect window0 = rectOf(s0.procWindow);
  cv::Ptr<cv::TrackerCSRT> bare = cv::TrackerCSRT::create(defaultParams());
  bare->init(first->cropToMat(window0.x, window0.y, window0.width, window0.height),
             rectOf(s0.lastBox) - window0.tl());

  std::vector<double> pluginMs, bareMs, pluginPeak, barePeak;
  int good = 0;
  for (int i = 1; i <= frames; ++i) {
    auto picture = pictureAt(static_cast<size_t>(i));
    Clock::time_point a, b;
    const size_t pp = peakOf([&] {
      a = Clock::now();
      plugin.update(picture);
      b = Clock::now();
    });
    if (plugin.reason() != "track_ok") continue;
    ++good;
    const cv::Rect w = rectOf(plugin.snapshot().procWindow);
    Clock::time_point c, d;
    const size_t bp = peakOf([&] {
      c = Clock::now();
      const cv::Mat crop = picture->cropToMat(w.x, w.y, w.width, w.height);
      cv::Rect box;
      bare->update(crop, box);
      d = Clock::now();
    });
    pluginMs.push_back(ms(a, b));
    bareMs.push_back(ms(c, d));
    pluginPeak.push_back(static_cast<double>(pp));
    barePeak.push_back(static_cast<double>(bp));
  }
  const Stats p = stats(pluginMs), r = stats(bareMs);
  const Stats pm = stats(pluginPeak), rm = stats(barePeak);
  const double pmMax =
      pluginPeak.empty() ? 0.0 : *std::max_element(pluginPeak.begin(), pluginPeak.end());
  const double rmMax = barePeak.empty() ? 0.0 : *std::max_element(barePeak.begin(), barePeak.end());
  std::printf(
      "%4d px update: plugin p50 %6.2f p99 %6.2f mean %6.2f ms | bare CSRT+crop p50 %6.2f p99 "
      "%6.2f "
      "mean %6.2f ms | ratio mean %.3f p50 %.3f | p50 %.1f %% of a frame | %d/%d tracked\n"
      "       matrix peak of an update: plugin max %7.2f p50 %7.2f MiB | bare max %7.2f p50 "
      "%7.2f MiB | ratio of maxima %.3f\n",
      side, p.p50, p.p99, p.mean, r.p50, r.p99, r.mean, p.mean / r.mean, p.p50 / r.p50,
      100.0 * p.p50 / kFramePeriodMs, good, frames, mib(pmMax), mib(pm.p50), mib(rmMax),
      mib(rm.p50), rmMax > 0 ? pmMax / rmMax : 0.0);
}

void benchInit(int side) {
  const cv::Mat background = csrt_test::backgroundTexture(kFrame, 700 + side);
  const cv::Mat target = csrt_test::targetTexture(side, 800 + side);
  const cv::Point at(kFrame.width / 2 - side / 2, kFrame.height / 2 - side / 2);
  auto picture =
      algo_plugin_testing::pictureFromBgr(csrt_test::composeFrame(background, target, at));
  for (const bool refine : {false, true}) {
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
      csrt_test::Tracker plugin = csrt_test::Tracker::create();
      plugin.configure(refine ? R"({"input": {"refine_init": true}})" : "{}");
      bool ok = false;
      const auto a = Clock::now();
      plugin.init(picture, cv::Rect(at, target.size()), &ok);
      times.push_back(ms(a, Clock::now()));
    }
    const Stats s = stats(times);
    std::printf("%4d px init%s: p50 %6.2f p99 %6.2f ms | %.1f %% of a frame\n", side,
                refine ? " with refine_init" : "                 ", s.p50, s.p99,
                100.0 * s.p50 / kFramePeriodMs);
  }
}

// The resize and matchTemplate calls one failing attempt makes on this frame, timed alone.
double attemptCallsMs(const cv::Mat& luma, const cv::Rect& box, const cv::Rect& dynBox) {
  const auto a = Clock::now();
  const double s =
      320.0 / std::min(luma.cols, luma.rows) < 0.25 ? 320.0 / std::min(luma.cols, luma.rows) : 0.25;
  cv::Mat coarse;
  cv::resize(luma, coarse, cv::Size(), s, s, cv::INTER_AREA);
  const int mx = static_cast<int>(std::lround(0.08 * box.width));
  const int my = static_cast<int>(std::lround(0.08 * box.height));
  const cv::Mat orig =
      luma(cv::Rect(box.x + mx, box.y + my, box.width - 2 * mx, box.height - 2 * my));
  const cv::Mat dyn = luma(dynBox);
  cv::Mat result, t, scaled;
  struct Search {
    const cv::Mat* patch;
    std::vector<double> scales;
  };
  for (const Search& search : {Search{&orig, {0.9, 1.0, 1.1}}, Search{&dyn, {1.0}}}) {
    cv::resize(*search.patch, t, cv::Size(), s, s, cv::INTER_LINEAR);
    for (double k : search.scales) {
      const cv::Size size(std::max(static_cast<int>(std::lround(t.cols * k)), 5),
                          std::max(static_cast<int>(std::lround(t.rows * k)), 5));
      if (size != t.size()) {
        cv::resize(t, scaled, size, 0, 0, cv::INTER_LINEAR);
      } else {
        scaled = t;
      }
      cv::matchTemplate(coarse, scaled, result, cv::TM_CCOEFF_NORMED);
    }
  }
  // The fine search around the best coarse hit, and the appearance check.
  const int ow = dyn.cols, oh = dyn.rows;
  const int sw = std::max(ow + 2 * std::max(static_cast<int>(std::lround(0.25 * ow)), 24), 200);
  const int sh = std::max(oh + 2 * std::max(static_cast<int>(std::lround(0.25 * oh)), 24), 200);
  const cv::Rect region =
      cv::Rect(dynBox.x - sw / 2, dynBox.y - sh / 2, sw, sh) & cv::Rect(0, 0, luma.cols, luma.rows);
  cv::matchTemplate(luma(region), dyn, result, cv::TM_CCOEFF_NORMED);
  const cv::Rect core(orig.cols / 5, orig.rows / 5, orig.cols * 3 / 5, orig.rows * 3 / 5);
  cv::Mat coreResized;
  cv::resize(orig(core), coreResized, cv::Size(dyn.cols * 3 / 5, dyn.rows * 3 / 5), 0, 0,
             cv::INTER_LINEAR);
  cv::matchTemplate(luma(cv::Rect(dynBox.x + dyn.cols / 5, dynBox.y + dyn.rows / 5,
                                  coreResized.cols, coreResized.rows)),
                    coreResized, result, cv::TM_CCOEFF_NORMED);
  return ms(a, Clock::now());
}

void benchRedetect(int side, int frames) {
  const cv::Mat background = csrt_test::backgroundTexture(kFrame, 900 + side);
  const cv::Mat target = csrt_test::targetTexture(side, 950 + side);
  const cv::Point at(kFrame.width / 2 - side / 2, kFrame.height / 2 - side / 2);
  const cv::Rect box(at, target.size());
  const cv::Rect flat(at - cv::Point(10, 10), target.size() + cv::Size(20, 20));
  auto shown = algo_plugin_testing::pictureFromBgr(csrt_test::composeFrame(background, target, at));
  auto hidden =
      algo_plugin_testing::pictureFromBgr(csrt_test::composeFrame(background, target, at, flat));
  const cv::Mat luma = vision::host_access::y(*hidden).clone();

  // Lost frames with an attempt on each, and without any: the difference is the attempt.
  std::vector<double> withAttempt, without, calls;
  for (const int every : {1, 1000000}) {
    csrt_test::Tracker plugin = csrt_test::Tracker::create();
    plugin.configure("{\"redetect\": {\"frames_lost_before_reset\": " + std::to_string(every) +
                     ", \"max_redetect_attempts\": 1000000}}");
    bool ok = false;
    plugin.init(shown, box, &ok);
    plugin.update(shown);  // one good frame: the "dyn" patch exists
    for (int i = 0; i < frames; ++i) {
      const auto a = Clock::now();
      plugin.update(hidden);
      const double t = ms(a, Clock::now());
      (every == 1 ? withAttempt : without).push_back(t);
      if (every == 1) calls.push_back(attemptCallsMs(luma, box, box));
    }
  }
  const Stats w = stats(withAttempt), n = stats(without), c = stats(calls);
  const double attempt = w.mean - n.mean;
  std::printf(
      "%4d px redetection attempt: %6.2f ms (lost frame %6.2f with, %6.2f without) | resize + "
      "matchTemplate alone p50 %6.2f mean %6.2f ms | ratio %.3f | %.1f %% of a frame\n",
      side, attempt, w.mean, n.mean, c.p50, c.mean, attempt / c.mean,
      100.0 * attempt / kFramePeriodMs);
}

}  // namespace

int main(int argc, char** argv) {
  bool againstOnly = false;
  int frames = 300;
  std::vector<int> sides;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--against-opencv") {
      againstOnly = true;
      while (i + 2 < argc && std::atoi(argv[i + 1]) > 0) sides.push_back(std::atoi(argv[++i]));
    } else {
      frames = std::max(1, std::atoi(argv[i]));
    }
  }
  if (sides.empty()) sides = {40, 120, 300};
  const std::string deployed = tracking_scenes::deployedPluginConfig(
      std::string(TRACKING_SCENES_DEPLOY_CONFIG_DIR) + "/local/camera0_AlgoManager.json",
      "CSRTTrackingAlgo");
  bool over = false;
  for (int side : sides) {
    over = benchAgainstOpenCv(deployed, side, std::min(frames, 150)) > kMaxRatioToOpenCv || over;
  }
  if (againstOnly) return over ? 1 : 0;
  const csrt_test::DefaultMatAllocatorScope counting(&matCounter());
  for (int side : {40, 64, 100, 200, 360}) benchUpdate(side, frames);
  for (int side : {40, 64, 100, 200}) benchInit(side);
  for (int side : {40, 64, 100, 200}) benchRedetect(side, std::min(frames, 60));
  return over ? 1 : 0;
}
