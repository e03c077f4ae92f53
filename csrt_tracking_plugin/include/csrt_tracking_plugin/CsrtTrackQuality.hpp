// The measuring and shaping operations of CSRT tracking: the processing window the tracker works
// in (with its size policy), the stability score of a step, the health monitor that declares a
// track implausible, smoothing of the emitted box and the prediction while the target is lost.
// All pure functions of their arguments, apart from the two small stateful classes.
#pragma once

#include <cmath>
#include <functional>
#include <string>

#include <opencv2/core/types.hpp>

#include "algomanager/AlgoPluginSupport.hpp"
#include "csrt_tracking_plugin/CsrtConfig.hpp"

namespace csrt_tracking {

// To the nearest integer, halves away from zero.
inline int roundHalfAway(double v) {
  return static_cast<int>(std::lround(v));
}

inline bool hasArea(const cv::Rect& r) {
  return r.width > 0 && r.height > 0;
}

// Intersection with (0, 0, width, height); a result with a non-positive side is (0, 0, 0, 0).
cv::Rect clipRect(const cv::Rect& r, int width, int height);

// Centre in single precision, as the tracker's geometry is computed.
inline cv::Point2f centreOf(const cv::Rect& r) {
  return {static_cast<float>(r.x) + static_cast<float>(r.width) * 0.5f,
          static_cast<float>(r.y) + static_cast<float>(r.height) * 0.5f};
}

// What the window policy reads of the running track.
struct WindowInputs {
  cv::Point2f velocity;  // pixels per frame between the last two good frames
  double score = 1.0;    // stability score of the last step
  cv::Rect procWindow;   // window of the last initialisation or good frame
};

// Processing window around a frame-coordinate box: the box with margins that grow with speed
// and with falling confidence, sized with hysteresis, kept inside the frame.
cv::Rect computeProcWindow(const CsrtConfig& config, const cv::Rect& box, cv::Size frame,
                           const WindowInputs& inputs);
cv::Size computeProcSizeWithHyst(const CsrtConfig& config, int desiredWidth, int desiredHeight,
                                 cv::Size frame, const cv::Rect& procWindow);
// For m > 1: v below m gives m, else v rounded down to a multiple of m; otherwise v.
int alignToMultiple(int v, int m);
// Makes the window contain the box with CSRT's background margin, at least 32x32 pixels.
cv::Rect guardWindowForCSRT(double padding, const cv::Rect& window, const cv::Rect& box,
                            cv::Size frame);
// Minimum size deltas against the previous window, rounding, limits, and a clamp into the frame.
cv::Rect applyCropSizePolicyAndClamp(const CsrtConfig& config, const cv::Rect& window,
                                     const cv::Rect& previous, cv::Size frame);

// Plausibility of a step in [0, 1]: the mean of the scale check, the motion term and the visible
// fraction of the new box.
double computeStabilityScore(const CsrtConfig::Stability& stability, const cv::Rect& previous,
                             const cv::Rect& box, cv::Size frame);

// The score written into detections: clamped to [0, 1], 1 when not finite.
float detectionScore(double score);

// Scales a box from one picture size to another and clips it; (0, 0, 0, 0) when empty.
cv::Rect mapSmallToFull(const cv::Rect& box, int fromWidth, int fromHeight, int toWidth,
                        int toHeight);

// One prediction step while lost: the box moves by the rounded velocity, which then decays by
// `damping`. Answers the clipped box, or (0, 0, 0, 0) (and a zeroed box) when it left the frame.
cv::Rect advancePrediction(cv::Rect& predBox, cv::Point2f& velocity, double damping,
                           cv::Size frame);

// Exponential smoothing of the emitted box.
class OutputSmoother {
 public:
  cv::Rect apply(const cv::Rect& box, bool enabled, double alpha);
  void reset() {
    box_ = cv::Rect();
    valid_ = false;
  }

 private:
  cv::Rect box_;
  bool valid_ = false;
};

// Declares a track implausible when its centre sticks to the frame edge, jumps repeatedly or
// moves unrealistically fast. The fault latches until reset().
//
// A centre that has stayed at the edge for edgeHoldSec is a fault only when the owner cannot
// confirm that the box still shows the target (`targetStillThere`): a target travelling along the
// border is no box stuck to it. A confirmed box starts the hold again, so it is checked once per
// hold while it stays at the edge.
class CsrtTrackerHealth {
 public:
  float edgeMarginNorm = 0.05f;
  float edgeHoldSec = 0.8f;
  float maxJumpNorm = 0.35f;
  int maxJumpFrames = 3;
  float maxSpeedNorm = 2.0f;
  int maxSpeedFrames = 2;

  bool faulted = false;
  std::string reason;
  double edgeSinceSec = 0.0;  // 0: the centre is inside
  int jumpCount = 0;
  int speedCount = 0;
  cv::Point2f lastCenterNorm{-1.0f, -1.0f};
  double lastTimeSec = 0.0;  // 0: no update yet

  // The clock of the owner; null reads the real steady clock.
  const algo_plugin::SteadyClock* clock = nullptr;

  void reset();
  // True when the track is (or already was) faulted. `targetStillThere` is asked only when the
  // edge hold has run out; empty: the hold alone is a fault.
  bool update(const cv::Rect& box, cv::Size frame,
              const std::function<bool()>& targetStillThere = {});
  double nowSec_() const;
};

}  // namespace csrt_tracking
