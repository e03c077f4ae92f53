// The stabiliser's per-frame diagnostics: the frame's wall-clock timing accumulators (the stage
// slots are SimpleStabGpuTimer's), the statistics derived from one estimator pass, the cause
// classification with its suggested action, and the text of every per-frame debug line. Pure
// functions of the structs below, so the plugin only gathers the facts and writes the lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "simplestabalgo/SimpleStabGpuTimer.hpp"
#include "simplestabalgo/StabEstimator.hpp"
#include "simplestabalgo/StabParts.hpp"

namespace simple_stab {

// ---- timing ----

using StabClock = std::chrono::steady_clock;

// Accumulators of one frame, milliseconds. Lock wait and luma view are always measured; the rest
// only on a timed frame (debug on and a usable luma).
struct StabFrameTiming {
  double lockWait = 0.0;
  double lumaView = 0.0;
  double preprocGpu = 0.0;
  double registrationGpu = 0.0;
  double coreWall = 0.0;
  double setupGpuOps = 0.0;
  double workspace = 0.0;
  double trackSelect = 0.0;
  double estimatorWall = 0.0;
  double checkModel = 0.0;
  double checkSanity = 0.0;
  double checkTemporal = 0.0;
  int passes = 0;
  double postFilter = 0.0;
  double postState = 0.0;
  double postRecenter = 0.0;
  double postCap = 0.0;
  double postOutput = 0.0;
  double vibDebug = 0.0;
  double prevSwap = 0.0;
  double adaptiveResize = 0.0;
};

// The stage-timer routine of a frame: marks and adds elapsed wall time only while `active`.
class StabFrameClock {
 public:
  explicit StabFrameClock(bool active = false) : active_(active) {}
  bool active() const { return active_; }
  StabClock::time_point mark() const {
    return active_ ? StabClock::now() : StabClock::time_point{};
  }
  // Adds the milliseconds since `since` to `accumulator`; returns the elapsed nanoseconds.
  int64_t add(StabClock::time_point since, double& accumulator) const;

 private:
  bool active_;
};

// ---- one estimator pass ----

// Counters and sums of one estimator pass (processing pixels): the pass's
// simple_stab_cuda::MotionResult, field by field.
struct StabMotionCounters {
  double rotA = 0.0;
  double rotB = 0.0;
  double tx = 0.0;
  double ty = 0.0;
  int validCount = 0;
  int inlierCount = 0;
  int modelFound = 0;
  int rejectedForwardStatus = 0;
  int rejectedLkError = 0;
  int rejectedNonFinite = 0;
  int rejectedBackwardStatus = 0;
  int rejectedFbError = 0;
  int rejectedOverflow = 0;
  int lkObservationCount = 0;
  double lkErrorSumValid = 0.0;
  double fbErrorSqSum = 0.0;
  double lkErrorSum = 0.0;
  double lkErrorSqSum = 0.0;
  double flowDxSum = 0.0;
  double flowDySum = 0.0;
  double flowSqSum = 0.0;
  double inlierDxSum = 0.0;
  double inlierDySum = 0.0;
  double inlierSqSum = 0.0;
  double rejectedDxSum = 0.0;
  double rejectedDySum = 0.0;
  double rejectedSqSum = 0.0;
};

// The estimator's judgement of its pass as the diagnostics print it: the estimate itself, whether
// the pass ran, and its error codes as text (a throwing pass's own message as the launch error).
struct StabEstimateFacts : MotionEstimate {
  bool ran = false;  // the estimator was called this frame
  std::string launchErrorText = "no error";
  std::string copyErrorText = "no error";
  std::string syncErrorText = "no error";
};

// What the plugin knows of the frame besides the estimate.
struct StabFrameFacts {
  std::string inst;
  long long frame = 0;  // estimator passes so far
  int rawWidth = 0, rawHeight = 0, procWidth = 0, procHeight = 0;
  double scaleX = 1.0, scaleY = 1.0;
  bool translationMode = false;
  int gridStepCfg = 0, gridStepEff = 0, capacity = 0;
  int activeBefore = 0, activeAfter = 0, trackCount = 0;
  int minInliers = 0;
  double lastInlierFraction = 0.0;  // as it stood before the estimator
  int fbCheckPeriodCfg = 0;
  double fbThreshPx = 0.0;
  int lkWinWidth = 0, lkWinHeight = 0, lkLevels = 0, lkMaxIters = 0;
  double lkErrorBase = 0.0;
  double reprojErrorPx = 0.0;
  bool workspaceReady = true;
  bool hostResult = false;  // the pass completed and its counters are available
};

struct StabFrameDiag {
  StabFrameFacts frame;
  StabEstimateFacts estimate;
  StabMotionCounters result;
};

// Statistics of a frame with a host result; all zero without one.
struct StabFrameStats {
  double validRatio = 0.0;
  double inlierRatio = 0.0;
  double coverage = 0.0;
  double avgLkError = 0.0;
  double lkObsMean = 0.0;
  double lkObsSigma = 0.0;
  double avgFbError = 0.0;
  double validMeanDx = 0.0, validMeanDy = 0.0, validRms = 0.0;
  int inlierN = 0;
  double inlierMeanDx = 0.0, inlierMeanDy = 0.0, inlierRms = 0.0;
  int rejectedN = 0;
  double rejectedMeanDx = 0.0, rejectedMeanDy = 0.0, rejectedRms = 0.0;
  double lkPressure = 0.0;
  bool sceneLocked = false;
};

StabFrameStats stabFrameStats(const StabFrameDiag& d);

// Inlier ratio below which an accepted model counts as weak.
constexpr double kWeakConsensusInlierRatio = 0.55;

struct StabCause {
  std::string root;
  std::string action;
};
StabCause classifyStabCause(const StabFrameDiag& d, const StabFrameStats& stats);

// Reason printed in the first line: why the frame did or did not give a usable measurement.
const char* stabSceneReason(const StabFrameDiag& d);
// The forward-backward period printed: the estimator's when it ran, else the same rule here.
int stabPrintedFbPeriod(const StabFrameDiag& d);

// ---- line texts (without the plugin tag) ----

// The lines describing the estimate, in order: scene_diag, scene_diag_cuda, the host-result lines,
// scene_diag_cause, scene_diag_filter and scene_diag_filter_cause. `followStep` is the step as
// composed into the correction (source pixels, degrees).
std::vector<std::string> stabEstimateLines(const StabFrameDiag& d, const StabFrameStats& stats,
                                           double followDx, double followDy, double followRotDeg);

struct StabPose {
  double dx = 0.0;
  double dy = 0.0;
  double rotDeg = 0.0;
};

struct StabRecenterFacts {
  bool enabled = false;
  double magnitudePx = 0.0;
  double alpha = 0.0;
  double rotAlpha = 0.0;
  StabPose before, after;
  double startPx = 0.0, responsePx = 0.0, maxAlpha = 0.0, rotAlphaCfg = 0.0;
};
std::string stabRecenterLine(const StabRecenterFacts& r, const StabFrameStats& stats);
std::string stabCapLine(const StabPose& state);
std::string stabStateGuardLine(const std::string& inst, const char* reason, const StabPose& before);
// "scene_diag_output" and "scene_diag_output_cause" for the published correction.
std::vector<std::string> stabOutputLines(const std::string& inst, const StabPose& output);
std::string stabOutputDeltaLine(const std::string& inst, bool ready, const StabPose& prev,
                                const StabPose& curr);
std::string stabTimingRegLine(const StabFrameTiming& t, const SimpleStabGpuTimer::Frame& stages,
                              const StabEstimateFacts& e);
// "update(<reason>): ..." and "timing_other_detail: ..." for a frame of `totalMs`.
std::vector<std::string> stabFrameSummaryLines(const char* reason, const StabFrameTiming& t,
                                               double totalMs);

// Rotation difference b - a in degrees, wrapped into -180..180.
double stabWrapDeg(double deg);

}  // namespace simple_stab
