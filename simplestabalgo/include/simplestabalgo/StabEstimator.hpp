// What one frame's motion measurement returns, and the rules that size it: which track points to
// keep or select, how often to track backwards, how many hypotheses to draw.
#pragma once

#include <string>

#include "simplestabalgo/StabKernels.hpp"

namespace simple_stab {

// One frame's measurement. Translations are in source pixels unless named otherwise; the step
// is the identity until a model is accepted.
struct MotionEstimate {
  bool ok = false;
  int launchError = 0;
  int copyError = 0;
  int syncError = 0;
  double syncWaitMs = 0.0;
  int fbPeriod = 0;
  bool fbChecked = false;
  int hypothesisCount = 0;
  double lkErrorThreshold = 0.0;
  bool sanityRejected = false;
  std::string sanityReason = "ok";
  double stepOrigPx = 0.0;
  double modelStepPx = 0.0;
  double flowRmsPx = 0.0;
  double inlierFlowRmsPx = 0.0;
  double flowLimitPx = 0.0;
  double temporalDeltaPx = 0.0;
  double temporalDeltaRotDeg = 0.0;
  bool temporalChecked = false;
  bool flowSpike = false;
  std::string spikeReason = "ok";
  bool lkRetried = false;  // one optical-flow pass per frame
  double lkPressure = 0.0;
  double validRatio = 1.0;
  double inlierRatio = 1.0;
  double stepTx = 0.0, stepTy = 0.0, stepRotDeg = 0.0;
  double appliedTx = 0.0, appliedTy = 0.0, appliedRotDeg = 0.0;
  double prevTx = 0.0, prevTy = 0.0, prevRotDeg = 0.0;
  double transformCos = 1.0, transformSin = 0.0, transformTx = 0.0, transformTy = 0.0;
  bool withinNoise = false;  // a step no larger than its own noise: applied as no motion
};

// The last accepted measurement (source pixels, radians), for the temporal delta.
struct PrevMeasurement {
  bool valid = false;
  double tx = 0.0;
  double ty = 0.0;
  double angle = 0.0;
};

// Track points for a processing image of width x height.
struct TrackPlan {
  int want = 0;        // points the frame should track
  int step = 0;        // grid step after widening to fit `want`
  int candidates = 0;  // grid cells selected (0: empty image)
  int reuseMin = 0;    // fewer surviving tracks than this are selected again
  int margin = 0;      // distance of every point from the border
};
TrackPlan planTrackPoints(int width, int height, int capacity, int target, int minInliers,
                          int gridStepPx, int lkWinWidth, int lkWinHeight, bool filteredSelection);

// Hypotheses for an inlier fraction (clamped to [0.05, 0.95]) and a confidence, in
// [32, max(maxHypotheses, 32)].
int hypothesisCountFor(double inlierFraction, double confidence, int maxHypotheses);

// Frames between backward checks this frame: every frame while the scene is hard (few inliers or
// tracks), twice the configured period while it is easy; 0 keeps the check off.
int forwardBackwardPeriod(int configuredPeriod, double lastInlierFraction, int activeTracks,
                          int minInliers);

// Limit of the RMS track displacement for a model step (processing pixels).
inline double flowLimitFor(double modelStepPx) {
  return modelStepPx * 3.0 + 4.0 > 16.0 ? modelStepPx * 3.0 + 4.0 : 16.0;
}

// Angle difference brought into [-pi, pi] by whole turns.
double wrapAngle(double radians);

// The sanity check of a found model (processing pixels scaled to source pixels by scaleX/Y):
// fills the step lengths, RMS displacements, flow limit and spike, LK pressure and ratios; true
// unless the motion is not finite (then sanityRejected, "nonfinite_motion").
bool checkSanity(const simple_stab_cuda::MotionResult& r, int trackCount, double scaleX,
                 double scaleY, double lkErrorBase, MotionEstimate& e);

// The temporal delta against the previous accepted measurement and the accepted step (angle 0 in
// translation mode); `prev` becomes this measurement.
void acceptMeasurement(const simple_stab_cuda::MotionResult& r, double scaleX, double scaleY,
                       bool rigid, PrevMeasurement& prev, MotionEstimate& e);

// True when a measured step is no larger than the noise of the tracks that measured it: the
// inliers' mean flow within kNoiseSigmas standard errors of that mean (the inliers' spread about
// their mean flow over the square root of their count), and the rotation's displacement at
// `halfDiagonalPx` (processing pixels) within twice that. A still camera over a faint, noisy scene
// (the infrared camera looking down at its striped ground) measured steps of a few tenths of a
// pixel every frame, whose sum walked the correction 1-2 px and 0.2 degrees away and kept a black
// border in the stream; such a step is taken as no motion.
inline constexpr double kNoiseSigmas = 5.0;
bool stepWithinNoise(const simple_stab_cuda::MotionResult& r, double halfDiagonalPx);

}  // namespace simple_stab
