// FusionAlgo per frame with a 1080p slave picture and the default detection period of 10,
// against the background detection alone, measured side by side (rounds of 10 plugin frames and
// one lone detection, so both see the same machine load); and the split of one detection.
//   AMENT_PREFIX_PATH=build/prefix build/benchmarks/fusion_hint_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "AlgoPluginCatalog.hpp"
#include "FusionScenes.hpp"
#include "fusion_algo/AutoPixelKillDetector.hpp"
#include "rclcpp/logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The steady clock never steps back, so a wall-clock correction during a run cannot distort a
// sample.
double usSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Takes a copy because sorting reorders it. With an even count it returns the upper middle value:
// for 40 samples, index 20, the 21st smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 5, as is a request for 2 rounds; without
  // an argument it is 40.
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  // Declared before the plugin, so it is destroyed after it.
  AlgoPluginCatalog catalog;
  catalog.rebuild(rclcpp::get_logger("fusion_hint_bench"), false);
  auto plugin = catalog.createSharedInstance("FusionAlgo");
  if (!plugin) {
    std::fprintf(stderr, "FusionAlgo is not in the catalogue (AMENT_PREFIX_PATH?)\n");
    return 1;
  }
  using Meta = vision::VisionPicture::BaseMetadata;
  auto mainPicture = vision::VisionPicture::create(1920, 1080);
  Meta mainMeta;
  mainMeta.setDouble(Meta::Keys::kHfovDeg, 40.0);
  mainMeta.setDouble(Meta::Keys::kPanDeg, 10.0);
  mainMeta.setDouble(Meta::Keys::kTiltDeg, -5.0);
  mainPicture->setBaseMetadata(mainMeta);
  auto slave = fusion_test::greenBorderPicture(1920, 1080, 1);
  Meta slaveMeta;
  slaveMeta.setDouble(Meta::Keys::kHfovDeg, 12.0);
  slave->setBaseMetadata(slaveMeta);
  const AlgoPictureList pictures{mainPicture, slave};
  bool ok = true;
  plugin->init(pictures, BBox{}, &ok);
  plugin->update(pictures, &ok);  // the first detection, outside the rounds

  const fusion_algo::AutoPixelKillDetector detector;
  std::vector<double> pluginFrames, lone;
  std::vector<double> bgrUs, resizeUs, labUs, kmeansUs;
  size_t rules = 0;
  for (int r = 0; r < rounds; ++r) {
    // Ten frames equal one detection period, so a round carries the cost of one detection wherever
    // in the cycle it starts.
    for (int i = 0; i < 10; ++i) {
      // Called before the clock starts, so its own cost stays out of the sample.
      plugin->enableDebug(false);
      const auto start = Clock::now();
      const auto out = plugin->update(pictures, &ok);
      pluginFrames.push_back(usSince(start));
      rules += out.size();
    }
    auto start = Clock::now();
    const auto result = detector.detect(slave, {true, 0.1});
    lone.push_back(usSince(start));
    rules += result.rules.size();

    // The steps of one detection, timed one by one on the same picture.
    start = Clock::now();
    const cv::Mat bgr = slave->getBGR();
    bgrUs.push_back(usSince(start));
    start = Clock::now();
    cv::Mat small;
    // The size the detector derives for 1080p: width 160, height 160 * 1080 / 1920 = 90, above its
    // minimum of 48 rows. Each output pixel averages a 12 x 12 block.
    cv::resize(bgr, small, cv::Size(160, 90), 0, 0, cv::INTER_AREA);
    resizeUs.push_back(usSince(start));
    start = Clock::now();
    cv::Mat lab;
    cv::cvtColor(small, lab, cv::COLOR_BGR2Lab);
    labUs.push_back(usSince(start));
    cv::Mat samples;
    // k-means needs one float row per sample, here 14400 rows of 3 channels. This conversion is
    // left untimed.
    lab.reshape(1, lab.rows * lab.cols).convertTo(samples, CV_32F);
    start = Clock::now();
    cv::Mat labels;
    cv::kmeans(samples, 6, labels,
               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.5), 2,
               cv::KMEANS_PP_CENTERS);
    kmeansUs.push_back(usSince(start));
  }

  const double detectMean = mean(lone);
  // One detection spread over ten frames, with 20 % margin and 50 us for the other work: a 5000 us
  // detection gives 1.2 * 500 + 50 = 650 us.
  const double target = 1.2 * detectMean / 10.0 + 50.0;
  // The mean is what meets the target: detection falls in about one frame in ten, so the median
  // barely shows it.
  const double frameMean = mean(pluginFrames);
  std::printf("FusionAlgo, 1080p main and slave, period 10, %d rounds of 10 frames (%zu outputs)\n",
              rounds, rules);
  std::printf("update per frame: mean %.1f us, median %.1f us\n", frameMean, median(pluginFrames));
  std::printf("detect alone:     mean %.1f us, median %.1f us\n", detectMean, median(lone));
  std::printf("target 1.2 x detect / 10 + 50 us = %.1f us; mean / target = %.2f\n", target,
              frameMean / target);
  // The rest is a difference of separate medians, so it is an estimate and can even come out
  // negative.
  std::printf(
      "detect split (medians): getBGR %.1f us, resize %.1f us, Lab %.1f us, kmeans %.1f us, "
      "rest %.1f us of %.1f us\n",
      median(bgrUs), median(resizeUs), median(labUs), median(kmeansUs),
      median(lone) - median(bgrUs) - median(resizeUs) - median(labUs) - median(kmeansUs),
      median(lone));
  // A ratio above 1 does not change the exit code; it is only printed.
  return 0;
}
