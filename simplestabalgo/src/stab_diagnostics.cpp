/*
 * Turns the facts and counters of one frame into ratios, a cause with a suggested action, and log
 * lines. stabFrameStats runs first, since the classifier, the estimate lines and the recenter line
 * read its result beside the raw facts. Nothing here feeds back into the estimate: the functions
 * take their input by const reference and return text or values. StabFrameClock::add is the
 * exception, adding elapsed time to an accumulator of its caller. Divisions are guarded so that an
 * empty frame prints zeros instead of nan.
 */
#include "simplestabalgo/StabDiagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace simple_stab {

namespace {

constexpr double kRadToDeg = 180.0 / 3.141592653589793;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The measuring pass consumes its argument list, so it works on a copy and leaves args fresh for
  // the pass that writes.
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The extra byte in the size is for the terminator, which lands on the null that std::string
  // already keeps behind its text. Without it the last character would be cut off. A negative
  // size, which reports a formatting error, yields an empty string.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
  va_end(args);
  return text;
}

// A zero or negative denominator gives 0, so the callers can pass raw counts without testing them
// first.
double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

double degreesOf(double sine, double cosine) {
  return std::atan2(sine, cosine) * kRadToDeg;
}

}  // namespace

// Adds milliseconds to the accumulator but returns nanoseconds. An inactive clock returns 0 and
// leaves the accumulator as it was.
int64_t StabFrameClock::add(StabClock::time_point since, double& accumulator) const {
  if (!active_) return 0;
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(StabClock::now() - since).count();
  accumulator += static_cast<double>(ns) / 1e6;
  return ns;
}

// Maps to the half-open range from -180 up to but not including 180. 190 becomes 370, then 10,
// then -170; 180 itself becomes -180. fmod keeps the sign of its input, hence the added turn for
// negative remainders: -190 gives -10, then 350, then 170. A value that is not finite passes
// through unchanged, so it stays visible in the log.
double stabWrapDeg(double deg) {
  if (!std::isfinite(deg)) return deg;
  double w = std::fmod(deg + 180.0, 360.0);
  if (w < 0) w += 360.0;
  return w - 180.0;
}

// Without a host result the counters mean nothing, so the default statistics are returned.
// Otherwise flow means and rms values come from the sums the estimator gathered, in three groups:
// valid tracks, inliers, and the valid tracks that are not inliers.
StabFrameStats stabFrameStats(const StabFrameDiag& d) {
  StabFrameStats s;
  if (!d.frame.hostResult) return s;
  const StabMotionCounters& r = d.result;
  const int n = d.frame.trackCount;
  s.validRatio = ratio(r.validCount, n);
  s.inlierRatio = ratio(r.inlierCount, r.validCount);
  s.coverage = ratio(r.inlierCount, n);
  s.avgLkError = r.lkErrorSumValid / std::max(r.validCount, 1);
  if (r.lkObservationCount > 0) {
    s.lkObsMean = r.lkErrorSum / r.lkObservationCount;
    if (r.lkObservationCount >= 2) {
      const double meanSq = r.lkErrorSqSum / r.lkObservationCount;
      // Variance as the mean of the squares less the square of the mean: errors 2 and 4 give 10 -
      // 9 = 1. Rounding can push the difference slightly below zero when all errors are alike, and
      // the clamp keeps the root from becoming nan. One observation has no spread, so sigma stays
      // at its default.
      s.lkObsSigma = std::sqrt(std::max(meanSq - s.lkObsMean * s.lkObsMean, 0.0));
    }
  }
  // The backward error is averaged only when the backward pass was checked; otherwise avgFbError
  // keeps its default.
  if (d.estimate.fbChecked) {
    s.avgFbError = std::sqrt(std::max(r.fbErrorSqSum / std::max(r.validCount, 1), 0.0));
  }
  s.validMeanDx = ratio(r.flowDxSum, r.validCount);
  s.validMeanDy = ratio(r.flowDySum, r.validCount);
  s.validRms = r.validCount > 0 ? std::sqrt(std::max(r.flowSqSum / r.validCount, 0.0)) : 0.0;
  s.inlierN = r.inlierCount;
  s.inlierMeanDx = ratio(r.inlierDxSum, s.inlierN);
  s.inlierMeanDy = ratio(r.inlierDySum, s.inlierN);
  s.inlierRms = s.inlierN > 0 ? std::sqrt(std::max(r.inlierSqSum / s.inlierN, 0.0)) : 0.0;
  // The count of rejected tracks is derived, not read from the result, and it divides the rejected
  // sums below. It must therefore stand for the same group as they do.
  s.rejectedN = std::max(r.validCount - r.inlierCount, 0);
  s.rejectedMeanDx = ratio(r.rejectedDxSum, s.rejectedN);
  s.rejectedMeanDy = ratio(r.rejectedDySum, s.rejectedN);
  s.rejectedRms = s.rejectedN > 0 ? std::sqrt(std::max(r.rejectedSqSum / s.rejectedN, 0.0)) : 0.0;
  // Mean tracking error relative to the configured limit: a mean of 9 against a base of 12 gives
  // 0.75. Without a positive base the pressure is 0.
  s.lkPressure = d.frame.lkErrorBase > 0 ? s.lkObsMean / d.frame.lkErrorBase : 0.0;
  // The coverage test is not implied by the other two: at their limits 0.75 and 0.7 the coverage
  // is 0.525, which still fails. With 100 tracks, 80 valid and 60 inliers the ratios are 0.8, 0.75
  // and 0.6, so the scene is locked unless the model is absent, was rejected or shows a flow
  // spike.
  s.sceneLocked = r.modelFound != 0 && !d.estimate.sanityRejected && !d.estimate.flowSpike &&
                  s.validRatio >= 0.75 && s.inlierRatio >= 0.7 && s.coverage >= 0.55;
  return s;
}

// The first matching test wins, so the order is part of the result. Preconditions come before the
// counters, which are not read until a host result is known to exist. The texts are string
// literals, so the returned pointer stays valid.
const char* stabSceneReason(const StabFrameDiag& d) {
  const StabFrameFacts& f = d.frame;
  const StabMotionCounters& r = d.result;
  if (d.estimate.sanityRejected) return "motion_sanity_rejected";
  if (!f.workspaceReady) return "workspace_not_ready";
  if (f.trackCount < f.minInliers) return "not_enough_track_points";
  if (!d.estimate.ok) return "cuda_result_not_ready";
  if (!f.hostResult) return "missing_motion_result";
  if (r.validCount < f.minInliers) return "valid_tracks_below_min_inliers";
  if (r.modelFound == 0) return "ransac_no_model";
  if (r.inlierCount < f.minInliers) return "inliers_below_min";
  return "ok";
}

int stabPrintedFbPeriod(const StabFrameDiag& d) {
  if (d.estimate.ran) return d.estimate.fbPeriod;
  const StabFrameFacts& f = d.frame;
  const int period = f.fbCheckPeriodCfg;
  if (period <= 0) return period;
  if (f.lastInlierFraction < 0.55 || f.activeAfter < 2 * f.minInliers) return 1;
  if (f.lastInlierFraction >= 0.82) return std::min(2 * period, 1000);
  return period;
}

// Walks from the earliest stage that can fail to the latest and returns at the first match, so a
// later cause is named only if everything before it passed. The counters in d.result are reached
// only after the hostResult test; moving a counter test above it would classify meaningless
// numbers.
StabCause classifyStabCause(const StabFrameDiag& d, const StabFrameStats& s) {
  const StabFrameFacts& f = d.frame;
  const StabEstimateFacts& e = d.estimate;
  const StabMotionCounters& r = d.result;
  if (e.sanityRejected) {
    return {e.sanityReason, "drop the current LK/RANSAC measurement and keep previous transform"};
  }
  // A spike does not discard the measurement, yet it is reported ahead of the other causes,
  // including a weak consensus.
  if (e.flowSpike) {
    return {e.spikeReason,
            "RANSAC accepted; watch output_delta to confirm the stabilizer remains smooth"};
  }
  if (!f.workspaceReady) return {"workspace_not_ready", "check cuda allocations"};
  if (f.trackCount < f.minInliers) {
    return {"not_enough_grid_points", "lower grid_step_px or min_inliers"};
  }
  if (e.ran && !e.ok) return {"cuda_estimator_failed", "check launch/copy/sync errors"};
  if (!f.hostResult) return {"missing_motion_result", "check result copy"};
  // Too few valid tracks: the rejection counters are tried in a fixed order, not by size, so one
  // track lost in the forward pass hides many backward rejects. The tracking error gate also needs
  // a mean near the limit, for instance at least 16 for a base of 20; a few isolated rejects with
  // a low mean fall through to the next test.
  if (r.validCount < f.minInliers) {
    if (r.rejectedLkError > 0 && s.lkObsMean >= 0.8 * f.lkErrorBase) {
      return {"lk_error_gate", "adaptive resize can upscale; adaptive LK retry stays internal"};
    }
    if (r.rejectedForwardStatus > 0) {
      return {"lk_forward_lost_tracks",
              "adaptive resize can upscale; otherwise improve texture or reduce grid_step_px"};
    }
    if (r.rejectedFbError > 0) {
      return {"forward_backward_rejects", "increase fb_thresh_px or fb_check_period"};
    }
    return {"valid_tracks_below_min_inliers", "lower min_inliers or improve input texture"};
  }
  if (r.modelFound == 0) {
    return {"ransac_no_rigid_consensus",
            "valid LK tracks disagree; adaptive resize can upscale or raise reproj_error_px"};
  }
  if (r.inlierCount < f.minInliers) {
    return {"ransac_inliers_below_min", "raise reproj_error_px or lower min_inliers"};
  }
  // From here on the model has enough inliers and was accepted; the remaining causes are remarks
  // on its quality.
  if (s.inlierRatio < kWeakConsensusInlierRatio) {
    return {"weak_rigid_consensus_accepted",
            "model accepted with low consensus; keep rotation but monitor for flow spikes"};
  }
  // The tracks move by more than a pixel rms while the accepted translation is almost zero. If the
  // tracks outside the model have a large rms of their own, they explain the motion; otherwise the
  // disagreement is put down to the selected points.
  if (s.validRms > 1.0 && std::hypot(e.transformTx, e.transformTy) < 0.25) {
    if (s.rejectedN > 0 && s.rejectedRms > 2.4) {
      return {"flow_disagrees_with_model",
              "moving tracks are model outliers; not a global translation"};
    }
    return {"flow_disagrees_with_model",
            "many LK tracks move but consensus is near zero; fixed-pattern noise likely "
            "dominates selected points"};
  }
  // Blamed on the reduction only if the frame was in fact resized. At full size the same noisy
  // tracking ends as tracking_ok.
  if ((f.procWidth != f.rawWidth || f.procHeight != f.rawHeight) &&
      s.lkObsMean >= 0.8 * f.lkErrorBase) {
    return {"preprocess_too_small_lk_noisy",
            "adaptive resize can raise scale_percent for this camera"};
  }
  return {"tracking_ok", "none"};
}

// Builds the lines in a fixed order: the scene line, the launch errors of a failed run, the
// details that need a host result, then cause and filter. The first and the last three are written
// for every frame, so a frame without a result still leaves a record. The follow values are passed
// in because they are not part of the estimate.
std::vector<std::string> stabEstimateLines(const StabFrameDiag& d, const StabFrameStats& s,
                                           double followDx, double followDy, double followRotDeg) {
  const StabFrameFacts& f = d.frame;
  const StabEstimateFacts& e = d.estimate;
  // Counters of a pass without a host result are not meaningful.
  const StabMotionCounters r = f.hostResult ? d.result : StabMotionCounters{};
  const char* inst = f.inst.c_str();
  std::vector<std::string> lines;
  // The arguments must match the format string in number, order and type. The printf attribute on
  // format lets the compiler check this, which matters with a list this long. The capacity is
  // passed twice on purpose of the format: once as cap and once as target.
  lines.push_back(format(
      "scene_diag: inst=%s reason=%s frame=%lld raw=%dx%d proc=%dx%d scale=(%.3f,%.3f) mode=%s "
      "grid(step_cfg=%d step_eff=%d cap=%d target=%d active_before=%d active_after=%d nTrack=%d "
      "minInl=%d) quality(last_inlier_frac=%.3f valid=%d/%d %.1f%% inliers=%d/%d %.1f%% "
      "model=%d) fb(period=%d do=%d thresh=%.2fpx) lk(win=%dx%d lvl=%d it=%d err_max=%.2f) "
      "ransac(reproj=%.2fpx hyp=%d)",
      inst, stabSceneReason(d), f.frame, f.rawWidth, f.rawHeight, f.procWidth, f.procHeight,
      f.scaleX, f.scaleY, f.translationMode ? "translation" : "rot_plus_trans", f.gridStepCfg,
      f.gridStepEff, f.capacity, f.capacity, f.activeBefore, f.activeAfter, f.trackCount,
      f.minInliers, f.lastInlierFraction, r.validCount, f.trackCount,
      100.0 * ratio(r.validCount, f.trackCount), r.inlierCount, r.validCount,
      100.0 * ratio(r.inlierCount, r.validCount), r.modelFound, stabPrintedFbPeriod(d),
      e.fbChecked ? 1 : 0, f.fbThreshPx, f.lkWinWidth, f.lkWinHeight, f.lkLevels, f.lkMaxIters,
      f.lkErrorBase, f.reprojErrorPx, e.hypothesisCount));
  if (e.ran && !e.ok) {
    lines.push_back(format("scene_diag_cuda: launch=%s copy=%s sync=%s", e.launchErrorText.c_str(),
                           e.copyErrorText.c_str(), e.syncErrorText.c_str()));
  }
  // With a host result d.result and r hold the same counters, so s and the values printed here
  // describe the same pass. motion_proc is the model at processing size, motion_orig the transform
  // kept in the estimate.
  if (f.hostResult) {
    lines.push_back(format(
        "scene_diag_rejects: fwd_status=%d lk_error=%d nonfinite=%d bwd_status=%d fb_error=%d "
        "overflow=%d avg_lk_err=%.3f lk_obs(n=%d mean=%.3f sigma=%.3f) avg_fb_err=%.3fpx "
        "motion_proc(tx=%.3f ty=%.3f rot=%.3fdeg) motion_orig(tx=%.3f ty=%.3f rot=%.3fdeg) "
        "flow_valid(mean_dx=%.3f mean_dy=%.3f rms=%.3fpx)",
        r.rejectedForwardStatus, r.rejectedLkError, r.rejectedNonFinite, r.rejectedBackwardStatus,
        r.rejectedFbError, r.rejectedOverflow, s.avgLkError, r.lkObservationCount, s.lkObsMean,
        s.lkObsSigma, s.avgFbError, r.tx, r.ty, degreesOf(r.rotB, r.rotA), e.transformTx,
        e.transformTy, degreesOf(e.transformSin, e.transformCos), s.validMeanDx, s.validMeanDy,
        s.validRms));
    lines.push_back(
        format("scene_diag_flow_model: inlier_flow(n=%d mean_dx=%.3f mean_dy=%.3f rms=%.3fpx) "
               "rejected_flow(n=%d mean_dx=%.3f mean_dy=%.3f rms=%.3fpx)",
               s.inlierN, s.inlierMeanDx, s.inlierMeanDy, s.inlierRms, s.rejectedN,
               s.rejectedMeanDx, s.rejectedMeanDy, s.rejectedRms));
    // At most one sanity line is written, and a rejection takes precedence over a spike. Streak
    // and reset are printed as constant zeros.
    if (e.sanityRejected) {
      lines.push_back(format(
          "scene_diag_motion_sanity: inst=%s rejected=1 root=%s action=drop measurement, keep "
          "previous transform, and reseed tracks step_orig=%.3fpx model_proc=%.3fpx "
          "flow_rms=%.3fpx inlier_flow_rms=%.3fpx limit=%.3fpx temporal_delta(px=%.3f "
          "rot=%.3fdeg streak=%d) reset=%d",
          inst, e.sanityReason.c_str(), e.stepOrigPx, e.modelStepPx, e.flowRmsPx, e.inlierFlowRmsPx,
          e.flowLimitPx, e.temporalDeltaPx, e.temporalDeltaRotDeg, 0, 0));
    } else if (e.flowSpike) {
      lines.push_back(
          format("scene_diag_motion_sanity: inst=%s rejected=0 root=%s action=accept RANSAC "
                 "measurement; stabilization follows the model step_orig=%.3fpx model_proc=%.3fpx "
                 "flow_rms=%.3fpx inlier_flow_rms=%.3fpx limit=%.3fpx temporal_delta(px=%.3f "
                 "rot=%.3fdeg streak=%d)",
                 inst, e.spikeReason.c_str(), e.stepOrigPx, e.modelStepPx, e.flowRmsPx,
                 e.inlierFlowRmsPx, e.flowLimitPx, e.temporalDeltaPx, e.temporalDeltaRotDeg, 0));
    }
    // Step and applied hold the same values after acceptMeasurement, which sets both from one
    // measurement; limiting=0 in the text says the same.
    if (e.temporalChecked) {
      lines.push_back(format(
          "scene_diag_temporal_delta: inst=%s checked=1 limiting=0 retry=%d lk_pressure=%.3f "
          "valid_ratio=%.3f inlier_ratio=%.3f step(dx=%.3f dy=%.3f rot=%.3fdeg) "
          "applied(dx=%.3f dy=%.3f rot=%.3fdeg) prev(dx=%.3f dy=%.3f rot=%.3fdeg) "
          "delta(px=%.3f rot=%.3fdeg)",
          inst, e.lkRetried ? 1 : 0, e.lkPressure, e.validRatio, e.inlierRatio, e.stepTx, e.stepTy,
          e.stepRotDeg, e.appliedTx, e.appliedTy, e.appliedRotDeg, e.prevTx, e.prevTy, e.prevRotDeg,
          e.temporalDeltaPx, e.temporalDeltaRotDeg));
    }
  }
  // Takes d and not the zeroed copy r, which is fine because the classifier returns before it
  // reads a counter when there is no host result.
  const StabCause cause = classifyStabCause(d, s);
  lines.push_back(
      format("scene_diag_cause: inst=%s root=%s action=%s valid_ratio=%.3f inlier_ratio=%.3f "
             "lk_pressure=%.3f mean=%.3f cfg=%.3f used=%.3f downscale=(%.3fx,%.3fx)",
             inst, cause.root.c_str(), cause.action.c_str(), s.validRatio, s.inlierRatio,
             s.lkPressure, s.lkObsMean, f.lkErrorBase, e.lkErrorThreshold, f.scaleX, f.scaleY));
  // The angle is rebuilt from the stored sine and cosine, so it lies between -180 and 180 degrees.
  const double measuredRot = degreesOf(e.transformSin, e.transformCos);
  lines.push_back(
      format("scene_diag_filter: measured_step(dx=%.3f dy=%.3f rot=%.3fdeg) -> follow_step(dx=%.3f "
             "dy=%.3f rot=%.3fdeg) motion_limiters=disabled",
             e.transformTx, e.transformTy, measuredRot, followDx, followDy, followRotDeg));
  lines.push_back(format(
      "scene_diag_filter_cause: inst=%s root=motion_passthrough abs_measured(dx=%.3f dy=%.3f "
      "rot=%.3fdeg)",
      inst, std::fabs(e.transformTx), std::fabs(e.transformTy), std::fabs(measuredRot)));
  return lines;
}

// The step is derived as after minus before. Its rotation is wrapped because the two may lie on
// either side of the half turn: from 179 to -179 the plain difference is -358, the printed step 2
// degrees.
std::string stabRecenterLine(const StabRecenterFacts& r, const StabFrameStats& s) {
  return format(
      "scene_diag_recenter: enabled=%d scene_locked=%d mag=%.3fpx alpha=%.4f rot_alpha=%.4f "
      "before(dx=%.3f dy=%.3f rot=%.3fdeg) step(dx=%.3f dy=%.3f rot=%.3fdeg) after(dx=%.3f "
      "dy=%.3f rot=%.3fdeg) quality(valid=%.3f inlier=%.3f coverage=%.3f) cfg(start=%.3f "
      "response=%.3f max_alpha=%.3f rot_alpha=%.3f)",
      r.enabled ? 1 : 0, s.sceneLocked ? 1 : 0, r.magnitudePx, r.alpha, r.rotAlpha, r.before.dx,
      r.before.dy, r.before.rotDeg, r.after.dx - r.before.dx, r.after.dy - r.before.dy,
      stabWrapDeg(r.after.rotDeg - r.before.rotDeg), r.after.dx, r.after.dy, r.after.rotDeg,
      s.validRatio, s.inlierRatio, s.coverage, r.startPx, r.responsePx, r.maxAlpha, r.rotAlphaCfg);
}

// Before and after print the same pose, since no cap is applied.
std::string stabCapLine(const StabPose& p) {
  return format(
      "scene_diag_cap: disabled before(dx=%.3f dy=%.3f rot=%.3fdeg) after(dx=%.3f dy=%.3f "
      "rot=%.3fdeg)",
      p.dx, p.dy, p.rotDeg, p.dx, p.dy, p.rotDeg);
}

std::string stabStateGuardLine(const std::string& inst, const char* reason, const StabPose& b) {
  return format(
      "scene_diag_state_guard: inst=%s reset=1 reason=%s before(dx=%.3f dy=%.3f rot=%.3fdeg) "
      "root=nonfinite_state",
      inst.c_str(), reason, b.dx, b.dy, b.rotDeg);
}

// Both lines describe one pose: the first prints it as before and after alike, the second its
// absolute values under the instance name.
std::vector<std::string> stabOutputLines(const std::string& inst, const StabPose& o) {
  return {format("scene_diag_output: anti_vib=disabled before(tx=%.3f ty=%.3f rot=%.3fdeg) "
                 "after(tx=%.3f ty=%.3f rot=%.3fdeg)",
                 o.dx, o.dy, o.rotDeg, o.dx, o.dy, o.rotDeg),
          format("scene_diag_output_cause: inst=%s root=output_passed abs_before(tx=%.3f "
                 "ty=%.3f rot=%.3fdeg)",
                 inst.c_str(), std::fabs(o.dx), std::fabs(o.dy), std::fabs(o.rotDeg))};
}

std::string stabOutputDeltaLine(const std::string& inst, bool ready, const StabPose& prevIn,
                                const StabPose& curr) {
  // Until a previous output exists, prevIn is ignored and both the previous pose and the delta
  // print as zeros. Otherwise the first frame would show a jump from whatever the caller's pose
  // held.
  const StabPose prev = ready ? prevIn : StabPose{};
  const StabPose delta =
      ready ? StabPose{curr.dx - prev.dx, curr.dy - prev.dy, curr.rotDeg - prev.rotDeg}
            : StabPose{};
  return format(
      "scene_diag_output_delta: inst=%s ready=%d prev(tx=%.3f ty=%.3f rot=%.3fdeg) curr(tx=%.3f "
      "ty=%.3f rot=%.3fdeg) delta(tx=%.3f ty=%.3f rot=%.3fdeg mag=%.3fpx)",
      inst.c_str(), ready ? 1 : 0, prev.dx, prev.dy, prev.rotDeg, curr.dx, curr.dy, curr.rotDeg,
      delta.dx, delta.dy, delta.rotDeg, std::hypot(delta.dx, delta.dy));
}

// Joins two clocks: the stage times come from the frame's timer marks, the rest from wall times in
// t and e. The recorded flags are not consulted, so a stage that was not marked prints whatever
// stageMs holds, which is 0 in a fresh Frame.
std::string stabTimingRegLine(const StabFrameTiming& t, const SimpleStabGpuTimer::Frame& g,
                              const StabEstimateFacts& e) {
  using Stage = SimpleStabGpuTimer::Stage;
  const double fwd = g.stageMs[Stage::kLkFwd];
  const double bwd = g.stageMs[Stage::kLkBwd];
  return format(
      "timing_reg_detail: reg_gpu=%.3f core_wall=%.3f sync_wait=%.3f setup(gpu_ops=%.3f "
      "workspace=%.3f track_select=%.3f) lk(fwd=%.3f bwd=%.3f total=%.3f fb=%d) "
      "estimator(wall=%.3f passes=%d reset=%.3f valid_filter=%.3f ransac_hyp=%.3f "
      "consensus=%.3f copy=%.3f) checks(model=%.3f sanity=%.3f temporal=%.3f) post(filter=%.3f "
      "state=%.3f recenter=%.3f cap=%.3f output=%.3f)",
      t.registrationGpu, t.coreWall, e.syncWaitMs, t.setupGpuOps, t.workspace, t.trackSelect, fwd,
      bwd, fwd + bwd, e.fbChecked ? 1 : 0, t.estimatorWall, t.passes,
      static_cast<double>(g.stageMs[Stage::kReset]), static_cast<double>(g.stageMs[Stage::kFilter]),
      static_cast<double>(g.stageMs[Stage::kHypotheses]),
      static_cast<double>(g.stageMs[Stage::kSelect]),
      static_cast<double>(g.stageMs[Stage::kResultCopy]), t.checkModel, t.checkSanity,
      t.checkTemporal, t.postFilter, t.postState, t.postRecenter, t.postCap, t.postOutput);
}

std::vector<std::string> stabFrameSummaryLines(const char* reason, const StabFrameTiming& t,
                                               double totalMs) {
  // Splits the total into named parts and a remainder. With total 10, luma 1, preprocessing 2 and
  // registration 4, other is 3; a core wall time of 5 puts 1 of that into reg_wall_extra, and 0.5
  // each for lock wait and post leave 1 untracked. The parts are measured separately and may add
  // up to more than the total, so each remainder is clamped at zero.
  const double other = std::max(0.0, totalMs - (t.lumaView + t.preprocGpu + t.registrationGpu));
  const double regWallExtra = std::max(0.0, t.coreWall - t.registrationGpu);
  const double post = t.postFilter + t.postState + t.postRecenter + t.postCap + t.postOutput;
  const double untracked = std::max(
      0.0, other - (t.lockWait + regWallExtra + post + t.vibDebug + t.prevSwap + t.adaptiveResize));
  return {format("update(%s): LUMA_VIEW=%.3f ms, PREPROC=%.3f ms, REG=%.3f ms, OTHER=%.3f ms, "
                 "TOTAL=%.3f ms",
                 reason, t.lumaView, t.preprocGpu, t.registrationGpu, other, totalMs),
          format("timing_other_detail: other=%.3f lock_wait=%.3f reg_wall_extra=%.3f post=%.3f "
                 "vib_debug=%.3f prev_swap=%.3f adaptive_resize=%.3f untracked=%.3f",
                 other, t.lockWait, regWallExtra, post, t.vibDebug, t.prevSwap, t.adaptiveResize,
                 untracked)};
}

}  // namespace simple_stab
