// Plugin-side pieces of the tracker without instance state: geometry, time and text helpers,
// the picture-to-BGR conversion and the overlay chain that judges each tracking result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algomanager/IAlgoPlugin.hpp"
#include "tarvelin_plugin/TarvelinConfig.hpp"
#include "vision/VisionPicture.hpp"

// The per-frame record handed through the overlay chain.
struct TrackingContext {
  float score = 0.0f;
  BBox bbox;
  bool alive = true;
  bool accepted = true;
  int32_t frameIndex = 0;
};

class ITrackingOverlay {
 public:
  virtual ~ITrackingOverlay() = default;
  virtual void process(TrackingContext& ctx) = 0;
  virtual void reset() = 0;
};

// Withholds boxes after a run of low scores until enough good frames confirm the target, or
// declares the track dead when no confirmation is asked for.
class ScoreTimeoutOverlay : public ITrackingOverlay {
 public:
  explicit ScoreTimeoutOverlay(const TarvelinConfig& config)
      : lostAfterLowScoreFrames(config.lost_after_low_score_frames),
        lostScoreThreshold(config.lost_score_threshold),
        publishAfterConfirmFrames(config.publish_after_confirm_frames) {}
  void process(TrackingContext& ctx) override;
  void reset() override {
    lowScoreCount = 0;
    confirmCount = 0;
    latched = false;
  }

  int32_t lostAfterLowScoreFrames;
  float lostScoreThreshold;
  int32_t publishAfterConfirmFrames;
  int32_t lowScoreCount = 0;
  int32_t confirmCount = 0;
  bool latched = false;
};

// Lets a dead declaration through only after it held for a number of frames in a row.
class StatusDebouncerOverlay : public ITrackingOverlay {
 public:
  explicit StatusDebouncerOverlay(const TarvelinConfig& config)
      : deadStatusConfirmFrames(config.dead_status_confirm_frames) {}
  void process(TrackingContext& ctx) override;
  void reset() override { deadCount = 0; }

  int32_t deadStatusConfirmFrames;
  int32_t deadCount = 0;
};

namespace tarvelin_algo_internal {

using Metadata = vision::VisionPicture::BaseMetadata;

bool readFiniteMetadataDouble(const Metadata& meta, const std::string& key, double& out);
// A 32-bit or 64-bit integer or a finite double; true and whether it is non-zero.
bool readMetadataFlag(const Metadata& meta, const std::string& key, bool& out);
cv::Rect fitRectInsidePreserveSize(const cv::Rect& rect, int width, int height);
double clampSizeFromReference(double reference, double size, double minRatio, double maxRatio);
double normalizeAngle180(double deg);
double shortestAngleDeltaDeg(double fromDeg, double toDeg);
uint64_t steadyNowNs();
// An 8-bit BGR image of width x height (rounded down to even, at least 2) of the whole picture;
// empty on any failure.
cv::Mat buildBgrFromVisionTensor(const std::shared_ptr<vision::VisionPicture>& picture, int width,
                                 int height);
void rebuildOverlays(std::vector<std::unique_ptr<ITrackingOverlay>>* overlays,
                     const TarvelinConfig& config);

// View geometry of a picture: pan normalised into [-180, 180), both fields of view positive.
bool tryReadViewGeometry(const Metadata& meta, double& panDeg, double& tiltDeg, double& hfovDeg,
                         double& vfovDeg);
// Gimbal angles that centre `box` (linear in the field of view).
bool tryBuildPrepositionTarget(const Metadata& meta, const BBox& box, int frameWidth,
                               int frameHeight, double& targetPanDeg, double& targetTiltDeg);
// Geometric mean of the two field-of-view ratios (above 1 when zooming in).
bool tryComputeZoomScaleFactor(double refHfovDeg, double refVfovDeg, double hfovDeg, double vfovDeg,
                               float& factor);

}  // namespace tarvelin_algo_internal
