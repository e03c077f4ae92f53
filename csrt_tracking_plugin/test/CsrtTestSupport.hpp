// What the CSRT plugin tests share: the plugin from the build prefix through the algorithm
// manager's catalogue with its test seam, a clock the tests drive, and synthetic scenes (a
// textured target on a textured background, a camera that pans, tilts and zooms over a world).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "AlgoPluginTesting.hpp"
#include "csrt_tracking_plugin/CsrtTestAccess.hpp"

namespace csrt_test {

using FakeClock = algo_plugin_testing::FakeClock;

// One CSRTTrackingAlgo instance created by the catalogue, with its seam.
class Tracker {
 public:
  // Throws when the library or its seam cannot be found.
  static Tracker create();

  IAlgoPlugin& plugin() { return *plugin_; }
  CsrtTestSnapshot snapshot();
  std::string reason() { return snapshot().lastReason; }
  void useClock(FakeClock& clock);
  void configure(const std::string& json) { plugin_->setConfig(json); }

  // One host call on the picture; `ok` and the outputs as the host would see them.
  std::vector<AlgoOutput> init(const std::shared_ptr<vision::VisionPicture>& picture,
                               const cv::Rect& box, bool* ok);
  std::vector<AlgoOutput> update(const std::shared_ptr<vision::VisionPicture>& picture,
                                 bool* ok = nullptr);

 private:
  std::shared_ptr<IAlgoPlugin> plugin_;
  CsrtTestSnapshotFn snapshot_ = nullptr;
  CsrtTestSetClockFn setClock_ = nullptr;
};

struct Detection {
  cv::Rect box;
  int64_t classId = 0;
  int64_t trackerId = 0;
  double score = 0.0;
};

// The detections of the "detection.v1" output among `outputs`; nullopt when there is none.
std::optional<std::vector<Detection>> detectionsOf(const std::vector<AlgoOutput>& outputs);

inline cv::Point2d centreOf(const cv::Rect& r) {
  return {r.x + r.width * 0.5, r.y + r.height * 0.5};
}
inline double distance(cv::Point2d a, cv::Point2d b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// Smooth coloured texture (random blobs a few tens of pixels wide plus fine grain).
// Adds Gaussian noise of `sigma` grey levels to an 8-bit colour image, saturating.
void addGaussianNoise(cv::Mat& image, cv::RNG& rng, double sigma);
cv::Mat backgroundTexture(cv::Size size, uint64_t seed);
// A square target of distinct saturated blocks with strong edges.
cv::Mat targetTexture(int side, uint64_t seed);

// Top-left corners of a target moving along a curve at 2 to 6 pixels per frame, starting at
// `start` (frame 0 is the start itself).
std::vector<cv::Point> curvePath(cv::Point start, int frames);

// The background with the target pasted at `topLeft` and, optionally, a flat grey patch over it.
cv::Mat composeFrame(const cv::Mat& background, const cv::Mat& target, cv::Point topLeft,
                     const std::optional<cv::Rect>& flatPatch = std::nullopt);

// A camera over a large world image: pan and tilt move the view linearly (pixels per degree from
// the field of view), so a world point at angle (pan, tilt) is at the picture centre when the
// camera looks there. The pictures carry the view geometry in their metadata.
struct WorldCamera {
  cv::Mat world;
  cv::Size frame{640, 360};
  double basePanDeg = 0.0;  // pan that looks at the world's centre column
  double baseTiltDeg = 0.0;
  double worldPixelsPerDeg = 16.0;  // at hfovDeg == frame.width / worldPixelsPerDeg

  std::shared_ptr<vision::VisionPicture> view(double panDeg, double tiltDeg, double hfovDeg,
                                              std::optional<bool> followMe = std::nullopt) const;
  // Where a world pixel appears in the view (picture coordinates).
  cv::Point2d project(cv::Point2d worldPixel, double panDeg, double tiltDeg, double hfovDeg) const;
};

}  // namespace csrt_test
