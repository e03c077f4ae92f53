// SimpleStabAlgo's frame diagnostics: the frame's timing, the facts handed to the diagnostic
// line texts, the state guard and the vibration analysis. Everything here writes only while
// debug is active, except the guard's reset itself.
#include <algorithm>
#include <cmath>
#include <string>

#include "SimpleStabAlgo.hpp"

using simple_stab::StabClock;
using simple_stab::StabPose;

namespace {

constexpr double kDiagRadToDeg = 180.0 / 3.141592653589793;

// The host port reports no error codes of its own: 0 is "no error", anything else its number.
std::string errorName(int code) {
  return code == 0 ? std::string("no error") : "error " + std::to_string(code);
}

}  // namespace

// The frame is timed from here on when debug is active; with log_every N only every N-th timed
// frame writes its per-frame lines (events such as a resize or a reseed are always written).
void SimpleStabAlgo::beginFrameTiming_() {
  frameTimingActive_ = debugActive_;
  clock_ = simple_stab::StabFrameClock(debugActive_);
  frameLogged_ = false;
  if (debugActive_) {
    const uint64_t every = static_cast<uint64_t>(std::max(settings_.logEvery, 1));
    frameLogged_ = timedFrames_ % every == 0;
    ++timedFrames_;
  }
}

void SimpleStabAlgo::frameDebugLine_(const std::string& line) {
  if (debugActive_ && frameLogged_) algoPluginDebugLog("SimpleStabAlgo", "%s", line.c_str());
}

void SimpleStabAlgo::frameSummary_(const char* reason) {
  if (!frameTimingActive_) return;
  const double total =
      std::chrono::duration<double, std::milli>(StabClock::now() - frameStart_).count();
  for (const std::string& line : simple_stab::stabFrameSummaryLines(reason, timing_, total)) {
    frameDebugLine_(line);
  }
}

const simple_stab_cuda::MotionResult* SimpleStabAlgo::hostResult_(
    const simple_stab::MotionEstimate& e, bool returned) const {
  return returned && e.ok && !hostMotionResult_.empty()
             ? hostMotionResult_.as<const simple_stab_cuda::MotionResult>()
             : nullptr;
}

simple_stab::StabFrameDiag SimpleStabAlgo::frameDiag_(const simple_stab::MotionEstimate& m,
                                                      const PassFacts& pass,
                                                      const simple_stab_cuda::MotionResult* host,
                                                      double scaleX, double scaleY) {
  simple_stab::StabFrameDiag d;
  simple_stab::StabFrameFacts& f = d.frame;
  f.inst = instanceId_();
  f.frame = estimatorFrameCount_;
  f.rawWidth = rawWidth_;
  f.rawHeight = rawHeight_;
  f.procWidth = procWidth_;
  f.procHeight = procHeight_;
  f.scaleX = scaleX;
  f.scaleY = scaleY;
  f.translationMode = settings_.motionMode == 0;
  f.gridStepCfg = settings_.gridStepPx;
  f.gridStepEff = trackRecord_.step;
  f.capacity = pass.capacity;
  f.activeBefore = pass.activeBefore;
  f.activeAfter = activeTrackCount_;
  f.trackCount = pass.trackCount;
  f.minInliers = settings_.minInliers;
  f.lastInlierFraction = pass.lastInlierFraction;
  f.fbCheckPeriodCfg = settings_.fbCheckPeriod;
  f.fbThreshPx = settings_.fbThreshPx;
  f.lkWinWidth = settings_.lkWinWidth;
  f.lkWinHeight = settings_.lkWinHeight;
  f.lkLevels = settings_.lkLevels;
  f.lkMaxIters = settings_.lkMaxIters;
  f.lkErrorBase = kLkErrorBase;
  f.reprojErrorPx = settings_.reprojErrorPx;
  f.workspaceReady = pass.workspaceReady;
  f.hostResult = host != nullptr;

  simple_stab::StabEstimateFacts& e = d.estimate;
  static_cast<simple_stab::MotionEstimate&>(e) = m;
  e.ran = pass.ran;
  e.launchErrorText = pass.error.empty() ? errorName(m.launchError) : pass.error;
  e.copyErrorText = errorName(m.copyError);
  e.syncErrorText = errorName(m.syncError);

  // The pass's counters and sums as it reported them (processing pixels, model about the
  // picture centre).
  if (host != nullptr) {
    const simple_stab_cuda::MotionResult& r = *host;
    simple_stab::StabMotionCounters& c = d.result;
    c.rotA = r.rotA;
    c.rotB = r.rotB;
    c.tx = r.tx;
    c.ty = r.ty;
    c.validCount = r.validCount;
    c.inlierCount = r.inlierCount;
    c.modelFound = r.modelFound;
    c.rejectedForwardStatus = r.rejectedForwardStatus;
    c.rejectedLkError = r.rejectedLkError;
    c.rejectedNonFinite = r.rejectedNonFinite;
    c.rejectedBackwardStatus = r.rejectedBackwardStatus;
    c.rejectedFbError = r.rejectedFbError;
    c.rejectedOverflow = r.rejectedOverflow;
    c.lkObservationCount = r.lkObservationCount;
    c.lkErrorSumValid = r.lkErrorSumValid;
    c.fbErrorSqSum = r.fbErrorSqSum;
    c.lkErrorSum = r.lkErrorSum;
    c.lkErrorSqSum = r.lkErrorSqSum;
    c.flowDxSum = r.flowDxSum;
    c.flowDySum = r.flowDySum;
    c.flowSqSum = r.flowSqSum;
    c.inlierDxSum = r.inlierDxSum;
    c.inlierDySum = r.inlierDySum;
    c.inlierSqSum = r.inlierSqSum;
    c.rejectedDxSum = r.rejectedDxSum;
    c.rejectedDySum = r.rejectedDySum;
    c.rejectedSqSum = r.rejectedSqSum;
  }
  return d;
}

// A state that is no longer finite is thrown away: identity, new track points, no output delta.
bool SimpleStabAlgo::guardState_(const char* reason) {
  const StabPose before{state_.x(), state_.y(), state_.angleDeg()};
  if (!state_.guard()) return false;
  if (debugActive_) {
    algoPluginDebugLog("SimpleStabAlgo", "%s",
                       simple_stab::stabStateGuardLine(instanceId_(), reason, before).c_str());
  }
  activeTrackCount_ = 0;
  outputReady_ = false;
  lastOutput_ = {};
  prevMeasurement_ = {};
  lastInlierFraction_ = std::max(0.5 * lastInlierFraction_, 0.05);
  return true;
}

void SimpleStabAlgo::feedVibration_(const simple_stab::MotionEstimate& e,
                                    const simple_stab_cuda::MotionResult* host, double scaleX,
                                    double scaleY, bool deltaReady, const StabPose& delta) {
  if (!debugActive_ || !settings_.frequencyEnabled) {
    if (vibrationConfigured_) {
      vibrationAnalyzer_.reset();
      vibrationConfigured_ = false;
    }
    return;
  }
  if (!vibrationConfigured_) {
    vibrationConfig_.recomputePeriodS = settings_.recomputePeriodS;
    vibrationAnalyzer_.configure(vibrationConfig_);
    vibrationConfigured_ = true;
  }
  simple_stab::StabVibrationSample sample;
  sample.t = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     StabClock::now().time_since_epoch())
                                     .count()) /
             1e9;
  if (host != nullptr && host->modelFound != 0) {
    // The model as found and the step as accepted (identity when rejected), source pixels.
    sample.modelValid = true;
    sample.modelDx = host->tx * scaleX;
    sample.modelDy = host->ty * scaleY;
    sample.modelRotDeg = std::atan2(host->rotB, host->rotA) * kDiagRadToDeg;
    sample.acceptedValid = true;
    sample.acceptedDx = e.transformTx;
    sample.acceptedDy = e.transformTy;
    sample.acceptedRotDeg = std::atan2(e.transformSin, e.transformCos) * kDiagRadToDeg;
  }
  sample.outputValid = deltaReady;
  sample.outputDx = delta.dx;
  sample.outputDy = delta.dy;
  sample.outputRotDeg = delta.rotDeg;
  simple_stab::StabVibrationSummary summary;
  if (vibrationAnalyzer_.update(sample, summary)) {
    algoPluginDebugLog("SimpleStabAlgo", "stab_vib: inst=%s %s", instanceId_(),
                       simple_stab::formatStabVibrationSummary(summary).c_str());
  }
}
