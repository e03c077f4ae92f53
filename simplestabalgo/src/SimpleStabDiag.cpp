// SimpleStabAlgo's frame diagnostics: the frame's timing, the facts handed to the diagnostic
// line texts, the state guard and the vibration analysis. Everything here writes only while
// debug is active, except the guard's reset itself.
#include <algorithm>
#include <cmath>

#include "SimpleStabAlgo.hpp"

using simple_stab::StabClock;
using simple_stab::StabPose;

namespace {

constexpr double kRadToDeg = 180.0 / 3.141592653589793;

}  // namespace

// The frame is timed from here on when debug is active; with log_every N only every N-th timed
// frame writes its per-frame lines (events such as a resize or a reseed are always written).
void SimpleStabAlgo::beginFrameTiming_() {
  frameTimingActive_ = debugActive_;
  clock_ = simple_stab::StabFrameClock(debugActive_);
  stages_.clear(debugActive_);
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

simple_stab::StabFrameDiag SimpleStabAlgo::frameDiag_(const Measurement& m, int n, int capacity,
                                                      int activeBefore, double scaleX,
                                                      double scaleY) {
  simple_stab::StabFrameDiag d;
  simple_stab::StabFrameFacts& f = d.frame;
  f.inst = instanceId_();
  f.frame = static_cast<long long>(estimatorFrameCount_);
  f.rawWidth = rawWidth_;
  f.rawHeight = rawHeight_;
  f.procWidth = procWidth_;
  f.procHeight = procHeight_;
  f.scaleX = scaleX;
  f.scaleY = scaleY;
  f.translationMode = settings_.motionMode == 0;
  f.gridStepCfg = settings_.gridStepPx;
  f.gridStepEff = gridStepEff_;
  f.capacity = capacity;
  f.activeBefore = activeBefore;
  f.activeAfter = activeTrackCount_;
  f.trackCount = n;
  f.minInliers = settings_.minInliers;
  f.lastInlierFraction = lastInlierFraction_;
  f.fbCheckPeriodCfg = settings_.fbCheckPeriod;
  f.fbThreshPx = settings_.fbThreshPx;
  f.lkWinWidth = settings_.lkWinWidth;
  f.lkWinHeight = settings_.lkWinHeight;
  f.lkLevels = settings_.lkLevels;
  f.lkMaxIters = settings_.lkMaxIters;
  f.lkErrorBase = kLkErrorBase;
  f.reprojErrorPx = settings_.reprojErrorPx;
  f.workspaceReady = true;  // host memory: nothing to allocate ahead of the pass
  f.hostResult = m.ok;

  simple_stab::StabEstimateFacts& e = d.estimate;
  e.ran = m.ran;
  e.ok = m.ok;
  if (!m.error.empty()) e.launchError = m.error;
  e.fbPeriod = m.fbPeriod;
  e.fbChecked = m.fbChecked;
  if (m.ran) {
    e.hypothesisCount = f.translationMode ? 0 : std::max(kMaxHypotheses, 32);
    e.lkErrorThreshold = kLkErrorBase;
  }
  e.lkPressure = m.lkErrorMean / kLkErrorBase;
  e.validRatio = static_cast<double>(m.validCount) / std::max(n, 1);
  e.inlierRatio = m.validCount > 0 ? static_cast<double>(m.inlierCount) / m.validCount : 0.0;
  // The step handed to the correction: the measured one when it was accepted, else identity.
  if (m.ok && m.modelFound && m.inlierCount >= settings_.minInliers) {
    e.transformCos = m.step.cosA;
    e.transformSin = m.step.sinA;
    e.transformTx = m.step.tx;
    e.transformTy = m.step.ty;
  }
  e.stepTx = e.appliedTx = e.transformTx;
  e.stepTy = e.appliedTy = e.transformTy;
  e.stepRotDeg = e.appliedRotDeg = std::atan2(e.transformSin, e.transformCos) * kRadToDeg;
  e.stepOrigPx = std::hypot(e.transformTx, e.transformTy);

  // Counters the pass reports; the model in processing pixels.
  d.result = m.counters;
  d.result.validCount = m.validCount;
  d.result.inlierCount = m.inlierCount;
  d.result.modelFound = m.modelFound ? 1 : 0;
  if (m.modelFound) {
    d.result.rotA = m.step.cosA;
    d.result.rotB = m.step.sinA;
    d.result.tx = scaleX > 0 ? m.step.tx / scaleX : m.step.tx;
    d.result.ty = scaleY > 0 ? m.step.ty / scaleY : m.step.ty;
  }
  e.modelStepPx = std::hypot(d.result.tx, d.result.ty);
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
  lastInlierFraction_ = std::max(0.5 * lastInlierFraction_, 0.05);
  return true;
}

void SimpleStabAlgo::feedVibration_(const Measurement& m, bool deltaReady,
                                    const StabPose& delta) {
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
  if (m.ok && m.modelFound) {
    const double rotDeg = std::atan2(m.step.sinA, m.step.cosA) * kRadToDeg;
    // The model as found and the step as accepted, both in source pixels.
    sample.modelValid = true;
    sample.modelDx = m.step.tx;
    sample.modelDy = m.step.ty;
    sample.modelRotDeg = rotDeg;
    sample.acceptedValid = true;
    const bool accepted = m.inlierCount >= settings_.minInliers;
    sample.acceptedDx = accepted ? m.step.tx : 0.0;
    sample.acceptedDy = accepted ? m.step.ty : 0.0;
    sample.acceptedRotDeg = accepted && settings_.motionMode != 0 ? rotDeg : 0.0;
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
