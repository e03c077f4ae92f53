/*
 * Holds the decisions around the rigid estimator: how many points to track, how many hypotheses to
 * draw, how often to check backwards, and what to make of a result. For a motion result,
 * checkSanity fills the quality fields and acceptMeasurement then turns it into the transform and
 * the new previous measurement. These rules keep no state of their own; what carries over between
 * frames is passed in by the caller. estimateRigid runs the same estimator on plain point pairs.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "simplestabalgo/StabEstimator.hpp"
#include "simplestabalgo/StabKernels.hpp"
#include "simplestabalgo/StabParts.hpp"

namespace simple_stab {

TrackPlan planTrackPoints(int width, int height, int capacity, int target, int minInliers,
                          int gridStepPx, int lkWinWidth, int lkWinHeight, bool filteredSelection) {
  TrackPlan plan;
  const int cap = std::max(capacity, 0);
  plan.want = std::max(minInliers, std::min(target, cap));
  plan.step = std::max(gridStepPx, 4);
  // Widens the grid by 2 pixels at a time until it yields no more points than wanted. The second
  // condition ends the loop once the step reaches the longer side, even if the count is still too
  // high.
  while (simple_stab_cuda::grid_point_count(width, height, plan.step) > plan.want &&
         std::max(width, height) > plan.step) {
    plan.step += 2;
  }
  plan.candidates =
      std::min(plan.want, simple_stab_cuda::grid_point_count(width, height, plan.step));
  const int base = std::max(plan.want, minInliers);
  // Fewest surviving tracks worth reusing. With base 200 and minInliers 20 a filtered selection
  // needs max(10, 20) = 20, a plain one max(40, 40, 20) = 40. The outer min keeps the demand
  // within base.
  plan.reuseMin = filteredSelection
                      ? std::min(std::max(base / 20, minInliers), base)
                      : std::min(std::max({2 * minInliers, base / 5, minInliers}), base);
  // Leaves room for half the tracking window plus 4 pixels, or a twelfth of the shorter side if
  // that is more: window 21 at 640 x 360 gives max(14, 30) = 30.
  plan.margin = std::max(std::max(lkWinWidth, lkWinHeight) / 2 + 4, std::min(width, height) / 12);
  return plan;
}

// The usual RANSAC count for samples of three tracks: enough draws that one is all inliers with
// the given confidence. A fraction of 0.5 at confidence 0.99 gives log(0.01) / log(0.875) = 34.5,
// so 35. The fraction is clamped to keep the logarithm away from 0 and infinity. A confidence of 1
// makes the quotient infinite and yields the maximum, which is itself at least 32.
int hypothesisCountFor(double inlierFraction, double confidence, int maxHypotheses) {
  const int h = std::max(maxHypotheses, 32);
  const double w = std::clamp(inlierFraction, 0.05, 0.95);
  const double denominator = std::log(1.0 - w * w * w);
  if (!std::isfinite(denominator) || denominator == 0.0) return h;
  const double n = std::ceil(std::log(1.0 - confidence) / denominator);
  if (!std::isfinite(n)) return h;
  return static_cast<int>(std::clamp(n, 32.0, static_cast<double>(h)));
}

// Checks every time when the last consensus was poor or tracks are scarce, and half as often when
// it was strong. Zero or a negative period is returned as it is. stabPrintedFbPeriod repeats this
// rule for the log.
int forwardBackwardPeriod(int configuredPeriod, double lastInlierFraction, int activeTracks,
                          int minInliers) {
  int p = configuredPeriod;
  if (p <= 0) return p;
  if (lastInlierFraction < 0.55 || activeTracks < 2 * minInliers) return 1;
  if (lastInlierFraction >= 0.82) p = std::min(2 * p, 1000);
  return p;
}

double wrapAngle(double a) {
  constexpr double kTwoPi = 6.283185307179586;
  if (!std::isfinite(a)) return a;
  // fmod leaves less than one full turn either way, so a single correction below is enough.
  a = std::fmod(a, kTwoPi);
  if (a > kTwoPi / 2) a -= kTwoPi;
  if (a < -kTwoPi / 2) a += kTwoPi;
  return a;
}

// Returns false only for motion that is not finite, and then leaves lkPressure and the two ratios
// unset. A spike is flagged but still passes.
bool checkSanity(const simple_stab_cuda::MotionResult& r, int trackCount, double scaleX,
                 double scaleY, double lkErrorBase, MotionEstimate& e) {
  const double tx = r.tx, ty = r.ty;
  const int valid = r.validCount, inliers = r.inlierCount;
  e.modelStepPx = std::hypot(tx, ty);
  e.stepOrigPx = std::hypot(tx * scaleX, ty * scaleY);
  const double flowMs = r.flowSqSum / std::max(valid, 1);
  const double inlierMs = r.inlierSqSum / std::max(inliers, 1);
  e.flowRmsPx = flowMs > 0 ? std::sqrt(flowMs) : 0.0;
  e.inlierFlowRmsPx = inlierMs > 0 ? std::sqrt(inlierMs) : 0.0;
  e.flowLimitPx = flowLimitFor(e.modelStepPx);
  if (!std::isfinite(tx) || !std::isfinite(ty) || !std::isfinite(e.flowRmsPx) ||
      !std::isfinite(e.inlierFlowRmsPx)) {
    e.sanityRejected = true;
    e.sanityReason = "nonfinite_motion";
    return false;
  }
  // Both bounds must be exceeded: the limit derived from the model step, and the step plus 4
  // pixels. The second keeps small motion with ordinary scatter from counting as a spike.
  if (e.flowRmsPx > e.flowLimitPx && e.flowRmsPx > e.modelStepPx + 4.0) {
    e.flowSpike = true;
    e.spikeReason = "flow_rms_spike";
  } else if (e.inlierFlowRmsPx > e.flowLimitPx && e.inlierFlowRmsPx > e.modelStepPx + 4.0) {
    e.flowSpike = true;
    e.spikeReason = "inlier_flow_rms_spike";
  }
  e.lkPressure = (r.lkObservationCount > 0 ? r.lkErrorSum / r.lkObservationCount : 0.0) /
                 std::max(lkErrorBase, 1e-6);
  e.validRatio = static_cast<double>(valid) / std::max(trackCount, 1);
  e.inlierRatio = valid > 0 ? static_cast<double>(inliers) / valid : 0.0;
  return true;
}

// Scales the step from processing to source pixels: tx 1.5 at scaleX 2.5 becomes 3.75. The deltas
// must be taken before prev is overwritten at the end. Without a previous measurement the whole
// step counts as the delta.
void acceptMeasurement(const simple_stab_cuda::MotionResult& r, double scaleX, double scaleY,
                       bool rigid, PrevMeasurement& prev, MotionEstimate& e) {
  constexpr double kRadToDeg = 180.0 / 3.141592653589793;
  const double theta = rigid ? std::atan2(r.rotB, r.rotA) : 0.0;
  const double Tx = r.tx * scaleX, Ty = r.ty * scaleY;
  if (prev.valid) {
    e.temporalDeltaPx = std::hypot(Tx - prev.tx, Ty - prev.ty);
    e.temporalDeltaRotDeg = std::fabs(wrapAngle(theta - prev.angle)) * kRadToDeg;
    e.prevTx = prev.tx;
    e.prevTy = prev.ty;
    e.prevRotDeg = prev.angle * kRadToDeg;
  } else {
    e.temporalDeltaPx = std::hypot(Tx, Ty);
    e.temporalDeltaRotDeg = std::fabs(theta) * kRadToDeg;
  }
  e.temporalChecked = true;
  e.stepTx = e.appliedTx = Tx;
  e.stepTy = e.appliedTy = Ty;
  e.stepRotDeg = e.appliedRotDeg = theta * kRadToDeg;
  e.transformCos = std::cos(theta);
  e.transformSin = std::sin(theta);
  e.transformTx = Tx;
  e.transformTy = Ty;
  prev = {true, Tx, Ty, theta};
}

bool stepWithinNoise(const simple_stab_cuda::MotionResult& r, double halfDiagonalPx) {
  const int n = r.inlierCount;
  // A single track has no spread, so its bound would be 0 and say nothing about noise.
  if (n < 2) return false;
  const double mx = static_cast<double>(r.inlierDxSum) / n;
  const double my = static_cast<double>(r.inlierDySum) / n;
  const double spreadSq = std::max(static_cast<double>(r.inlierSqSum) / n - mx * mx - my * my, 0.0);
  // The spread divided by n is the variance of the mean, so the bound shrinks with more tracks: a
  // spread of 1 gives 0.1 times kNoiseSigmas for 100 inliers.
  const double bound = kNoiseSigmas * std::sqrt(spreadSq / n);
  const double theta = std::atan2(r.rotB, r.rotA);
  // A turn is measured from the tracks' spread about their centre, less well than the mean: its
  // displacement at the corner may be twice as large before it counts.
  return std::isfinite(bound) && std::isfinite(theta) && std::hypot(mx, my) <= bound &&
         std::fabs(theta) * halfDiagonalPx <= 2.0 * bound;
}

EstimatorResult estimateRigid(const std::vector<Correspondence>& pairs, double cx, double cy,
                              const EstimatorParams& params) {
  using simple_stab_cuda::Float2;
  EstimatorResult out;
  const int n = static_cast<int>(pairs.size());
  if (n < 2 || n < params.minInliers) return out;
  // Centred coordinates: the estimator turns about the origin, the step about (cx, cy).
  std::vector<Float2> prev(n), curr(n), prevPairs(n), currPairs(n), next(n);
  for (int i = 0; i < n; ++i) {
    prev[i] = {static_cast<float>(pairs[i].x0 - cx), static_cast<float>(pairs[i].y0 - cy)};
    curr[i] = {static_cast<float>(pairs[i].x1 - cx), static_cast<float>(pairs[i].y1 - cy)};
  }
  // Every pair enters as tracked with zero error, and the error limit is the largest float, so the
  // estimator's track filter has no tracking error to reject.
  const std::vector<uint8_t> status(n, 1);
  const std::vector<float> error(n, 0.0f);
  const int hyps = std::max(params.hypotheses, 1);
  std::vector<simple_stab_cuda::Hypothesis> hypotheses(hyps);
  simple_stab_cuda::CounterBuffer counter{};
  simple_stab_cuda::MotionResult r{};
  const float reproj = static_cast<float>(params.reprojErrorPx);
  simple_stab_cuda::launch_rigid_estimator(
      prev.data(), 0, n, curr.data(), 0, n, status.data(), 0, n, error.data(), 0, n, nullptr, 0, 0,
      nullptr, 0, 0, n, false, true, !params.translationOnly, 0.0f,
      std::numeric_limits<float>::max(), reproj * reproj, params.minInliers, n, hyps,
      static_cast<uint32_t>(params.seed), prevPairs.data(), 0, currPairs.data(), 0, next.data(), 0,
      n, &counter, hypotheses.data(), &r, nullptr, nullptr);
  out.modelFound = r.modelFound != 0 && r.inlierCount >= params.minInliers;
  out.inlierCount = r.inlierCount;
  // Normalises the rotation to unit length so that the step is a pure turn; a zero vector becomes
  // the identity.
  const double norm = std::hypot(r.rotA, r.rotB);
  out.step.cosA = norm > 0 ? r.rotA / norm : 1.0;
  out.step.sinA = norm > 0 ? r.rotB / norm : 0.0;
  out.step.tx = r.tx;
  out.step.ty = r.ty;
  const double thr2 = params.reprojErrorPx * params.reprojErrorPx;
  // The mask is recomputed with the normalised step in double precision, so its sum may differ
  // slightly from inlierCount. It is filled even when modelFound is false.
  out.inliers.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    const double ex =
        out.step.cosA * prev[i].x - out.step.sinA * prev[i].y + out.step.tx - curr[i].x;
    const double ey =
        out.step.sinA * prev[i].x + out.step.cosA * prev[i].y + out.step.ty - curr[i].y;
    out.inliers[i] = ex * ex + ey * ey <= thr2 ? 1 : 0;
  }
  return out;
}

}  // namespace simple_stab
