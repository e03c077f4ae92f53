// Loss handling: counting lost frames, oscillation after a redetection, the resets, and the
// global redetection by normalised cross-correlation (coarse multi-scale search on a downscaled
// frame, one fine search at full resolution, geometric and appearance gates).
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "CSRTTrackingAlgo.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/VisionPicture.hpp"

using csrt_tracking::centreOf;
using csrt_tracking::clipRect;
using csrt_tracking::hasArea;

namespace {

// Bounds the shorter side of the coarse frame, not the longer: a 1920x1080 frame shrinks by 320 /
// 1080 = 0.296 to about 569x320, unless the configured factor is smaller still.
constexpr double kCoarseMaxSide = 320.0;
// A new best above this ends the current template's scale loop. The next template is still tried
// until the best also passes kStopTemplatesAbove, so 0.96 skips scales but not templates.
constexpr double kStopScalesAbove = 0.95;
constexpr double kStopTemplatesAbove = 0.97;
// Shared by the redetection gate and by showsInitial, so a change here moves both decisions.
constexpr double kMinOrigAppearance = 0.6;
// A tracked box: the target is looked for within this share of the box's sides each way, and a
// sound box shows it by this much better than any place half a box to a box away.
constexpr double kTrackedShiftShare = 0.2;
// With own = 0.65 and around = 0.60 the lead is 0.05, so the box counts as lying on lookalike
// clutter although it clears kMinOrigAppearance.
constexpr double kMinDistinctness = 0.1;
// The comparison runs with the box's longer side at most this long (cost bound).
constexpr double kAppearanceSearchSide = 64.0;

// Empty input gives 0, which also keeps the denominator above zero. Two 10x10 boxes shifted by 5
// in x share 50 pixels: 50 / (100 + 100 - 50) = 0.33. The areas are summed as doubles so that
// large boxes cannot overflow int.
double iou(const cv::Rect& a, const cv::Rect& b) {
  if (!hasArea(a) || !hasArea(b)) return 0.0;
  const cv::Rect both = a & b;
  if (!hasArea(both)) return 0.0;
  const double inter = static_cast<double>(both.area());
  return inter / (static_cast<double>(a.area()) + static_cast<double>(b.area()) - inter);
}

// A centred core of 60 % of the rectangle's sides (at least 4 pixels), within it.
cv::Rect coreOf(const cv::Rect& r) {
  // A 20x10 rectangle at the origin gives a 12x6 core at (4,2). For sides below 4 the minimum
  // makes the core larger than the rectangle, and the final intersection trims it back.
  const int cw = std::max(static_cast<int>(std::floor(0.6 * r.width)), 4);
  const int ch = std::max(static_cast<int>(std::floor(0.6 * r.height)), 4);
  return cv::Rect(r.x + (r.width - cw) / 2, r.y + (r.height - ch) / 2, cw, ch) & r;
}

// What the appearance comparisons compare: the candidate box clipped to the frame and its core,
// and the core of the appearance patch (the whole of either when its core would be too small).
struct ComparedCores {
  bool valid = false;  // false: the clipped candidate has a side below 8
  cv::Rect candidate;
  cv::Rect candidateCore;
  cv::Rect templateCore;
};

// The two cores fall back to the whole independently, so their sizes can differ and callers must
// resize the template core before matching. A side needs 14 pixels to keep its core: 0.6 * 14
// floors to 8, while 0.6 * 13 floors to 7.
ComparedCores comparedCores(const cv::Rect& box, cv::Size frame, cv::Size templ) {
  ComparedCores c;
  c.candidate = clipRect(box, frame.width, frame.height);
  if (!hasArea(c.candidate) || c.candidate.width < 8 || c.candidate.height < 8) return c;
  c.candidateCore = coreOf(c.candidate);
  if (!(c.candidateCore.width > 7 && c.candidateCore.height > 7)) c.candidateCore = c.candidate;
  c.templateCore = coreOf(cv::Rect(0, 0, templ.width, templ.height));
  if (!(c.templateCore.width >= 8 && c.templateCore.height >= 8)) {
    c.templateCore = cv::Rect(0, 0, templ.width, templ.height);
  }
  c.valid = true;
  return c;
}

}  // namespace

// Returns the instance to the state before any target was set. alive_ is left alone, so a caller
// that gives up for good has to clear it itself, as forceFullyLost_Locked_ does.
void CSRTTrackingAlgo::resetInternal_Locked_() {
  tracker_.reset();
  waitingPreposition_ = false;
  trackingStarted_ = false;
  skipTrackingOnce_ = false;
  alignmentHits_ = 0;
  prepositionTargetValid_ = false;
  initGeometryValid_ = false;
  zoomRefValid_ = false;
  initialized_ = false;
  initBox_ = cv::Rect();
  targetPanDeg_ = targetTiltDeg_ = 0.0;
  initGeometry_ = {};
  zoomRefHfovDeg_ = zoomRefVfovDeg_ = 0.0;
  lostSinceRedetect_ = 0;
  redetectAttempts_ = 0;
  // -1 means there is no redetection to measure from, which keeps handleTrackerLoss_Locked_ from
  // counting a first loss as oscillation.
  framesSinceRedetectOk_ = -1;
  oscillationCount_ = 0;
  lastBox_ = predBox_ = procWindow_ = localBox_ = cv::Rect();
  velocity_ = {0.0f, 0.0f};
  score_ = 1.0;
  fullGray_.release();
  refPatch_.release();
  dynPatch_.release();
  dynPatchValid_ = false;
  srcWidth_ = srcHeight_ = 0;
  smoother_.reset();
  health_.reset();
}

// The reset releases both appearance patches and empties the boxes, so a caller must return
// without using any of them afterwards.
void CSRTTrackingAlgo::forceFullyLost_Locked_() {
  CSRT_DEBUG_LOG("Object declared fully lost => reset.");
  resetInternal_Locked_();
  // Only a new designation starts a track again: the instance has given up.
  alive_ = false;
}

// With a maximum of 3, two failed searches are merely counted and the third gives the track up.
// The early return matters because the reset has already put redetectAttempts_ back to 0.
void CSRTTrackingAlgo::onRedetectFail_Locked_() {
  ++redetectAttempts_;
  if (redetectAttempts_ >= config_.redetect.maxRedetectAttempts) {
    forceFullyLost_Locked_();
    return;
  }
  CSRT_DEBUG_LOG("reDetect FAILED => attempt %d / %d", redetectAttempts_,
                 config_.redetect.maxRedetectAttempts);
}

// Returns true only if this frame triggered a global search and that search succeeded. False
// covers both "not yet due" and "searched in vain".
bool CSRTTrackingAlgo::countLossAndMaybeRedetect_Locked_(const vision::VisionPicture& picture,
                                                         int W, int H) {
  lostFrame_Locked_();
  if (lostSinceRedetect_ < config_.redetect.framesLostBeforeReset) return false;
  // Cleared before the search, so that after a failure the count has to reach the threshold again
  // and the costly global search does not run on each lost frame.
  lostSinceRedetect_ = 0;
  // The search reads fullGray_, so it must hold this frame first; reDetectGlobally_Locked_ gives
  // the track up at once when it is empty.
  buildFullYFromVP_Locked_(picture, fullGray_);
  return reDetectGlobally_Locked_(picture, W, H);
}

// The returned label tells how the result was filled. nullptr means the track was given up for
// oscillating, and the result is left untouched.
const char* CSRTTrackingAlgo::handleTrackerLoss_Locked_(const vision::VisionPicture& picture, int W,
                                                        int H, DetectionResult& result) {
  const auto& r = config_.redetect;
  // A loss within the window after a successful redetection suggests the search locked onto
  // something the tracker cannot hold. Without this count, finding and losing the same wrong place
  // could go on indefinitely, since each success clears redetectAttempts_.
  if (framesSinceRedetectOk_ >= 0 && framesSinceRedetectOk_ <= r.oscillationWindow) {
    ++oscillationCount_;
    CSRT_DEBUG_LOG("CSRT: lost %d frames after re-detect (count %d / %d)", framesSinceRedetectOk_,
                   oscillationCount_, r.oscillationMax);
    if (oscillationCount_ >= r.oscillationMax) {
      CSRT_DEBUG_LOG("CSRT: oscillation re-detect <-> lost detected, forcing fully lost.");
      forceFullyLost_Locked_();
      return nullptr;
    }
  }
  // The counting call stands first in the condition because it must run on each loss; the tests
  // after it guard the box that is emitted.
  if (countLossAndMaybeRedetect_Locked_(picture, W, H) && initialized_ && hasArea(lastBox_)) {
    emitBox_Locked_(lastBox_, W, H, result);
    return "lost_redetect_ok";
  }
  // Also reached after a failed search, including the one that used up the attempts and cleared
  // the state.
  fillPredictedResult_Locked_(result, picture, W, H);
  return "lost_predict";
}

// Looks for the target in the whole frame: coarse matching over templates and scales picks a
// place, a full-resolution match refines it, then geometry and appearance decide. The tracker is
// swapped only once all gates have passed; until then a failure changes just the attempt count, or
// resets everything when the attempts run out.
bool CSRTTrackingAlgo::reDetectGlobally_Locked_(const vision::VisionPicture& picture, int W,
                                                int H) {
  const int64 t0 = cv::getTickCount();
  int64 t1 = t0, t2 = t0, t3 = 0;
  int patches = 0, smallPatches = 0, scalesTested = 0, scalesSkippedSize = 0, matchCalls = 0;
  double fine = -1.0;
  // Captures by reference, so it reports the counters and times as they stand at the call. t3
  // still being 0 marks a search that ended before the fine stage.
  auto timing = [&](const char* outcome) {
    if (!debugOn_()) return;
    const double toMs = 1000.0 / cv::getTickFrequency();
    const double total = static_cast<double>(cv::getTickCount() - t0) * toMs;
    const double coarseMs = static_cast<double>(t1 - t0) * toMs;
    const double searchMs = static_cast<double>(t2 - t1) * toMs;
    const double fineMs = t3 != 0 ? static_cast<double>(t3 - t2) * toMs : 0.0;
    CSRT_DEBUG_LOG(
        "reDetectGlobally[timing-%s]: total=%.3f ms | coarse=%.3f | search=%.3f | fine=%.3f | "
        "validate+reinit=%.3f | patches=%d smallPatches=%d scalesTested=%d scalesSkippedSize=%d "
        "matchCalls=%d fineVal=%.3f",
        outcome, total, coarseMs, searchMs, fineMs,
        std::max(total - coarseMs - searchMs - fineMs, 0.0), patches, smallPatches, scalesTested,
        scalesSkippedSize, matchCalls, fine);
  };
  // The report comes first because onRedetectFail_Locked_ may reset the whole state. Callers must
  // return its value directly, as the patches referenced here may be gone.
  auto fail = [&](const char* outcome) {
    timing(outcome);
    onRedetectFail_Locked_();
    return false;
  };

  // Unlike the other failures this one is not counted as an attempt: without a target or a frame
  // the track ends immediately.
  if (!initialized_ || fullGray_.empty()) {
    forceFullyLost_Locked_();
    return false;
  }
  // Points into the members instead of copying pixels, so neither patch may be released or
  // replaced while the search runs.
  struct Template {
    const AppearancePatch* patch;
    const std::vector<double>* scales;
    const char* name;
  };
  std::vector<Template> templates;
  // The initial patch goes first: equal scores keep the earlier template, and a very good match
  // here spares the dynamic one.
  if (refPatch_.valid()) templates.push_back({&refPatch_, &config_.redetect.scaleList, "orig"});
  if (dynPatchValid_ && dynPatch_.valid()) templates.push_back({&dynPatch_, &dynScaleList_, "dyn"});
  if (templates.empty()) {
    onRedetectFail_Locked_();
    return false;
  }
  patches = static_cast<int>(templates.size());

  // The predicted box is preferred to the last one. With neither, the distance and size gates stay
  // open, but near and geomStrong stay false, so the match must pass the full threshold and the
  // appearance check.
  const cv::Rect reference = hasArea(predBox_) ? predBox_ : lastBox_;
  const bool haveReference = hasArea(reference);
  cv::Point2f referenceCentre;
  double maxDist = 0.0;
  double referenceArea = 0.0;
  if (haveReference) {
    referenceCentre = centreOf(reference);
    // Three box diagonals, at least 80 pixels: a 30x40 box has a diagonal of 50 and may move 150,
    // while a 10x10 box would get only 42 and is raised to 80.
    maxDist = std::max(3.0 * std::hypot(reference.width, reference.height), 80.0);
    referenceArea = static_cast<double>(reference.area());
  }

  const int FW = fullGray_.cols;
  const int FH = fullGray_.rows;
  if (FW <= 0 || FH <= 0) {
    onRedetectFail_Locked_();
    return false;
  }
  double s = config_.redetect.coarseFactor;
  const int smaller = std::min(FW, FH);
  if (smaller > kCoarseMaxSide)
    s = std::min(kCoarseMaxSide / smaller, config_.redetect.coarseFactor);
  // A factor of zero or less from the configuration means searching at full resolution, and it
  // keeps the inverse below finite.
  if (s <= 0.0) s = 1.0;
  const double inv = 1.0 / s;
  cv::Mat coarse = fullGray_;
  if (s != 1.0) cv::resize(fullGray_, coarse, cv::Size(), s, s, cv::INTER_AREA);
  if (coarse.cols < 5 || coarse.rows < 5) {
    onRedetectFail_Locked_();
    return false;
  }
  t1 = cv::getTickCount();

  double best = -1.0;
  cv::Point bestLoc;
  cv::Size bestSize;
  const Template* bestTemplate = nullptr;
  cv::Mat result;
  for (const Template& t : templates) {
    const cv::Mat& grey = t.patch->grey;
    if (grey.empty() || grey.cols < 5 || grey.rows < 5) {
      ++smallPatches;
      continue;
    }
    cv::Mat coarseTemplate = grey;
    // The template shrinks by the frame's own factor, so that scale 1 in the list stands for the
    // size at which the patch was cut.
    if (s != 1.0) cv::resize(grey, coarseTemplate, cv::Size(), s, s, cv::INTER_LINEAR);
    if (coarseTemplate.cols <= 4 || coarseTemplate.rows <= 4) {
      ++smallPatches;
      continue;
    }
    for (double k : *t.scales) {
      ++scalesTested;
      // A 40-pixel template at s = 0.3 is 12 wide, and k = 1.25 makes it 15. The minimum of 5 can
      // bend the aspect ratio of very small templates.
      const int tw = std::max(static_cast<int>(std::lround(coarseTemplate.cols * k)), 5);
      const int th = std::max(static_cast<int>(std::lround(coarseTemplate.rows * k)), 5);
      // matchTemplate needs an image at least as large as the template in both directions; scales
      // that break this are skipped and counted.
      if (coarse.cols < tw || coarse.rows < th) {
        ++scalesSkippedSize;
        continue;
      }
      cv::Mat scaled = coarseTemplate;
      if (cv::Size(tw, th) != coarseTemplate.size()) {
        cv::resize(coarseTemplate, scaled, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
      }
      if (scaled.cols < 5 || scaled.rows < 5) continue;
      ++matchCalls;
      cv::matchTemplate(coarse, scaled, result, cv::TM_CCOEFF_NORMED);
      double maxVal = 0.0;
      cv::Point maxLoc;
      cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &maxLoc);
      // Strictly greater, so a tie keeps the earlier scale, and a NaN score fails the comparison
      // and cannot become the best.
      if (maxVal > best) {
        best = maxVal;
        bestLoc = maxLoc;
        bestSize = scaled.size();
        bestTemplate = &t;
        if (best > kStopScalesAbove) break;
      }
    }
    if (best > kStopTemplatesAbove) break;
  }
  t2 = cv::getTickCount();
  // Reached when each template was too small or no tested scale gave a usable score.
  if (bestTemplate == nullptr) return fail("noCandidate");

  // The fine search is centred on the coarse match's centre: around its top-left corner a
  // template wider than half the search region would never fit at its place.
  const AppearancePatch& patch = *bestTemplate->patch;
  cv::Rect found;
  // Multiplying by inv returns to full-resolution pixels: with s = 0.25, a match at x = 100 and 12
  // wide is centred on (100 + 6) * 4 = 424. The patch is matched at its own size, so the winning
  // coarse scale affects only where and how widely the fine search looks.
  findBestInROI_Locked_((bestLoc.x + bestSize.width * 0.5) * inv,
                        (bestLoc.y + bestSize.height * 0.5) * inv, bestSize.width * inv,
                        bestSize.height * inv, patch.grey, fullGray_, fine, found);
  t3 = cv::getTickCount();
  CSRT_DEBUG_LOG("reDetectGlobally: coarse=%.3f, fine=%.3f ROI=(%d,%d,%d,%d) src=%s scale=%.3f",
                 best, fine, found.x, found.y, found.width, found.height, bestTemplate->name, s);
  if (!hasArea(found)) return fail("fineRoi_empty");

  // The match places the patch; the target's box is where the patch was cut from.
  const cv::Rect target = patch.targetAt(found);
  const auto& st = config_.stability;
  const double thr = config_.redetect.reDetectThreshold;
  double dist = 0.0;
  double areaRatio = 1.0;
  bool scaleOk = true;
  bool near = false;
  if (haveReference) {
    const cv::Point2f d = centreOf(target) - referenceCentre;
    dist = std::hypot(d.x, d.y);
    areaRatio = static_cast<double>(target.area()) / referenceArea;
    scaleOk = areaRatio >= st.minScaleRatio && areaRatio <= st.maxScaleRatio && dist <= maxDist;
    near = dist < 0.25 * maxDist;
  }
  // Compares against the initial patch even when the dynamic one won the search, so that a dynamic
  // patch that drifted cannot confirm itself. With no valid initial patch this is 0, and only
  // geomStrong can get the match through.
  const double simOrig = computeOrigAppearanceAt_(refPatch_.patchFor(target));
  const bool appearanceOk = simOrig >= kMinOrigAppearance;
  const double overlap = haveReference ? iou(target, reference) : 0.0;
  // Strong overlap replaces the appearance check alone; the size, distance and score tests below
  // still apply.
  const bool geomStrong = haveReference && overlap >= 0.7 && dist <= 0.3 * maxDist;
  CSRT_DEBUG_LOG(
      "reDetectGlobally (validate): fine=%.3f dist=%.1f maxDist=%.1f areaRatio=%.2f scaleOK=%d "
      "near=%d simOrig=%.3f (min=%.3f) IoU=%.2f geomStrong=%d",
      fine, dist, maxDist, areaRatio, scaleOk ? 1 : 0, near ? 1 : 0, simOrig, kMinOrigAppearance,
      overlap, geomStrong ? 1 : 0);
  if (!geomStrong && !appearanceOk) return fail("appearance_fail");
  // A match close to the reference gets a lower bar: with thr = 0.6 and maxDist = 150, a score of
  // 0.45 is accepted at 30 pixels (below 37.5, above 0.42) but rejected at 60.
  const bool accept = scaleOk && (fine > thr || (near && fine > 0.7 * thr));
  CSRT_DEBUG_LOG(
      "reDetectGlobally (validate): fine=%.3f dist=%.1f maxDist=%.1f areaRatio=%.2f scaleOK=%d "
      "near=%d tNear=%.3f accept=%d",
      fine, dist, maxDist, areaRatio, scaleOk ? 1 : 0, near ? 1 : 0, 0.7 * thr, accept ? 1 : 0);
  if (!accept) return fail("reject");

  // Everything the new tracker needs is checked before the running one is replaced.
  const cv::Rect window =
      config_.roi.enable ? computeProcWindow_Locked_(target, {W, H}) : cv::Rect(0, 0, W, H);
  cv::Mat crop = picture.cropToMat(window.x, window.y, window.width, window.height);
  if (crop.empty()) return fail("roiBgr_empty");
  crop = ensureBGR8Contiguous_(crop);
  // The tracker works in window coordinates, so the target is shifted by the window's corner and
  // cut to the crop it is initialised on.
  const cv::Rect local = clipRect(target - window.tl(), crop.cols, crop.rows);
  if (!hasArea(local)) return fail("local_empty");
  std::shared_ptr<csrt_tracking::ScaledCsrt> fresh = createTracker_();
  // Initialised before it is assigned, so an exception from init leaves the running tracker in
  // place.
  fresh->init(crop, local);
  tracker_ = fresh;
  redetectAttempts_ = 0;
  lastBox_ = predBox_ = target;
  localBox_ = local;
  procWindow_ = window;
  // Starts the frame count that the oscillation test reads. oscillationCount_ is deliberately not
  // cleared with it, as it has to add up over successive redetections.
  framesSinceRedetectOk_ = 0;
  procSize_ = crop.size();
  velocity_ = {0.0f, 0.0f};
  initialized_ = true;
  score_ = 1.0;
  timing("success");
  return true;
}

// On failure the score is -1 and the box is empty, so callers can test the box alone. A successful
// box has the template's size and lies in image coordinates.
void CSRTTrackingAlgo::findBestInROI_Locked_(double cx, double cy, double objW, double objH,
                                             const cv::Mat& templ, const cv::Mat& image,
                                             double& score, cv::Rect& box) const {
  score = -1.0;
  box = cv::Rect();
  if (templ.empty() || image.empty() || templ.cols <= 0 || templ.rows <= 0) return;
  const int ow = std::max(static_cast<int>(std::lround(objW)), templ.cols);
  const int oh = std::max(static_cast<int>(std::lround(objH)), templ.rows);
  const int fineSide = config_.redetect.fineRoiSize;
  // The margin is a quarter of the object, at least 24 pixels each way: 100 wide gives 100 + 2 *
  // 25 = 150, 40 wide gives 40 + 2 * 24 = 88. fineRoiSize applies when it is larger.
  const int sw =
      std::max(ow + 2 * std::max(static_cast<int>(std::lround(0.25 * ow)), 24), fineSide);
  const int sh =
      std::max(oh + 2 * std::max(static_cast<int>(std::lround(0.25 * oh)), 24), fineSide);
  const cv::Rect region = clipRect({static_cast<int>(std::lround(cx - 0.5 * sw)),
                                    static_cast<int>(std::lround(cy - 0.5 * sh)), sw, sh},
                                   image.cols, image.rows);
  if (!hasArea(region)) return;
  // Clipping at the frame's edge shrinks the region instead of shifting it, so it can end up
  // smaller than the template.
  if (region.width < templ.cols || region.height < templ.rows) {
    CSRT_DEBUG_LOG(
        "findBestInROI: search ROI too small for template search=(%d,%d,%d,%d) templ=%dx%d "
        "obj=%dx%d fine=%d",
        region.x, region.y, region.width, region.height, templ.cols, templ.rows, ow, oh, fineSide);
    return;
  }
  cv::Mat result;
  cv::matchTemplate(image(region), templ, result, cv::TM_CCOEFF_NORMED);
  double maxVal = 0.0;
  cv::Point maxLoc;
  cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &maxLoc);
  score = std::isfinite(maxVal) ? maxVal : -1.0;
  box = {region.x + maxLoc.x, region.y + maxLoc.y, templ.cols, templ.rows};
}

// Places the patch around a box of another size by stretching the offsets with it. A 60x60 patch
// whose target lay at (10,10) with 40x40, put around a box (200,100,80,80), doubles to
// (180,80,120,120).
cv::Rect CSRTTrackingAlgo::AppearancePatch::patchForScaled(const cv::Rect& targetBox) const {
  if (!hasArea(target)) return patchFor(targetBox);
  const double sx = static_cast<double>(targetBox.width) / target.width;
  const double sy = static_cast<double>(targetBox.height) / target.height;
  return {targetBox.x - csrt_tracking::roundHalfAway(target.x * sx),
          targetBox.y - csrt_tracking::roundHalfAway(target.y * sy),
          std::max(csrt_tracking::roundHalfAway(grey.cols * sx), 1),
          std::max(csrt_tracking::roundHalfAway(grey.rows * sy), 1)};
}

// The distinct flag adds the demand that the box's own place beats its surroundings; without it
// the similarity alone decides.
bool CSRTTrackingAlgo::AppearanceAround::showsInitial(bool distinct) const {
  return own >= kMinOrigAppearance && (!distinct || own - around >= kMinDistinctness);
}

// Every tracked frame asks this: the luma plane is read where it lies, not copied (the copy of a
// 1080p plane was the plugin's own largest cost per frame).
CSRTTrackingAlgo::AppearanceAround CSRTTrackingAlgo::initialAppearanceAt_Locked_(
    const vision::VisionPicture& picture, const cv::Rect& box) {
  if (!refPatch_.valid()) return {};
  cv::Mat grey = vision::host_access::y(picture);
  if (grey.empty()) {
    // With no luma plane readable in place, the grey copy serves instead; if that fails too, the
    // default value is returned.
    if (!refreshFullGray_Locked_(picture)) return {};
    grey = fullGray_;
  }
  const AppearanceAround a = origAppearanceAround_(grey, refPatch_.patchForScaled(box));
  CSRT_DEBUG_LOG(
      "CSRT: similarity of the box to the initial appearance %.3f (min %.3f), "
      "around it %.3f",
      a.own, kMinOrigAppearance, a.around);
  return a;
}

// CSRT's box sits a pixel or two off the target as a matter of course, and on a small faded
// target that alone takes the correlation at the box's own place from 0.94 to 0.3: the target is
// looked for within a fifth of the box each way. Clutter that merely resembles the target (the
// foliage over a hidden one correlates at 0.65) resembles it as well all around the box, so the
// best match further away tells a box on the target from one on such clutter.
CSRTTrackingAlgo::AppearanceAround CSRTTrackingAlgo::origAppearanceAround_(
    const cv::Mat& grey, const cv::Rect& box) const {
  AppearanceAround out;
  if (!refPatch_.valid() || grey.empty()) return out;
  const ComparedCores cores = comparedCores(box, grey.size(), refPatch_.grey.size());
  if (!cores.valid) return out;
  const cv::Rect& candidate = cores.candidate;
  const cv::Rect& candidateCore = cores.candidateCore;
  const cv::Rect& templateCore = cores.templateCore;
  const cv::Mat& templ = refPatch_.grey;
  // The core grown by one full box side each way, so match positions reach a whole box away. A
  // 100x50 box with a 60x30 core searches 260x130, less whatever the frame's edge cuts off.
  const cv::Rect region = clipRect(
      {candidateCore.x - candidate.width, candidateCore.y - candidate.height,
       candidateCore.width + 2 * candidate.width, candidateCore.height + 2 * candidate.height},
      grey.cols, grey.rows);
  // Shrinks but does not enlarge: a box 128 long is compared at half size, one of 64 or less as it
  // is.
  const double k =
      std::min(1.0, kAppearanceSearchSide / std::max(candidate.width, candidate.height));
  cv::Mat image = grey(region);
  cv::Size coreSize = candidateCore.size();
  if (k < 1.0) {
    cv::resize(image, image, cv::Size(), k, k, cv::INTER_AREA);
    coreSize = {std::max(static_cast<int>(std::lround(coreSize.width * k)), 8),
                std::max(static_cast<int>(std::lround(coreSize.height * k)), 8)};
  }
  if (image.cols < coreSize.width || image.rows < coreSize.height) return out;
  cv::Mat core;
  // Stretching the template core to the candidate's core size makes up for a target that has grown
  // or shrunk since the patch was taken.
  cv::resize(templ(templateCore), core, coreSize, 0, 0, cv::INTER_LINEAR);
  cv::Mat result;
  cv::matchTemplate(image, core, result, cv::TM_CCOEFF_NORMED);
  // Offsets of each result place from the core's own place, in the box's pixels.
  const double ownX = (candidateCore.x - region.x) * k;
  const double ownY = (candidateCore.y - region.y) * k;
  // At least 2 pixels, because a fifth of a box 8 wide is just 1.6 and would not cover the
  // tracker's usual offset.
  const double shiftX = std::max(kTrackedShiftShare * candidate.width * k, 2.0);
  const double shiftY = std::max(kTrackedShiftShare * candidate.height * k, 2.0);
  const double awayX = 0.5 * candidate.width * k;
  const double awayY = 0.5 * candidate.height * k;
  for (int y = 0; y < result.rows; ++y) {
    const float* row = result.ptr<float>(y);
    const double dy = std::fabs(y - ownY);
    for (int x = 0; x < result.cols; ++x) {
      // Correlation over a featureless area may have no finite value; such places count for
      // neither score.
      if (!std::isfinite(row[x])) continue;
      const double dx = std::fabs(x - ownX);
      // For a box 128 wide at k = 0.5, shifts up to 12.8 count as the box's own place and those
      // beyond 32 as its surroundings. Places in between are ignored, since the flank of the true
      // peak would otherwise raise the surrounding score.
      if (dx <= shiftX && dy <= shiftY) {
        out.own = std::max(out.own, static_cast<double>(row[x]));
      } else if (dx > awayX || dy > awayY) {
        out.around = std::max(out.around, static_cast<double>(row[x]));
      }
    }
  }
  return out;
}

// Unlike origAppearanceAround_ this tests one exact place at full resolution, and it relies on
// fullGray_ already holding the current frame. 0 stands for "cannot compare" and so fails the
// appearance gate.
double CSRTTrackingAlgo::computeOrigAppearanceAt_(const cv::Rect& box) const {
  if (!refPatch_.valid() || fullGray_.empty()) return 0.0;
  const ComparedCores cores = comparedCores(box, fullGray_.size(), refPatch_.grey.size());
  if (!cores.valid) return 0.0;
  const cv::Rect& candidateCore = cores.candidateCore;
  const cv::Rect& templateCore = cores.templateCore;
  const cv::Mat& templ = refPatch_.grey;
  cv::Mat core = templ(templateCore);
  if (core.size() != candidateCore.size()) {
    cv::Mat resized;
    cv::resize(core, resized, candidateCore.size(), 0, 0, cv::INTER_LINEAR);
    core = resized;
  }
  cv::Mat result;
  // Both cores have the same size here, so the result is a single value and the maximum is simply
  // the correlation at that place.
  cv::matchTemplate(fullGray_(candidateCore), core, result, cv::TM_CCOEFF_NORMED);
  double maxVal = 0.0;
  cv::minMaxLoc(result, nullptr, &maxVal);
  return maxVal;
}
