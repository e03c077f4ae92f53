// Per-frame tracking: init from a designation, the update state machine, tracker
// (re)initialisation on a frame, the tracking and reinitialisation steps; preposition arming and
// zoom reseeding.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "CSRTTrackingAlgo.hpp"
#include "csrt_tracking_plugin/CsrtInitRefine.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/VisionPicture.hpp"

using csrt_tracking::centreOf;
using csrt_tracking::clipRect;
using csrt_tracking::hasArea;

namespace {

// A tracking step that scores below this is rejected even though the filter reported a box;
// trackingStep_Locked_ then counts it as a loss and outputs a prediction.
constexpr double kUnstableScore = 0.3;
constexpr float kPredictionScore = 0.0f;
// Largest deviation from 1 of the field-of-view ratio between two frames that still counts as no
// jump. A change from 10.0 to 9.9 degrees gives 1.0101 and passes; 10.0 to 9.8 gives 1.0204 and
// reseeds the tracker.
constexpr double kZoomChangeThreshold = 0.02;

// Splits an OpenCV type code for error texts: the low three bits are the depth, the rest is the
// channel count less one. Type 16 has depth 0 and 16 >> 3 = 2, so it prints as CV_8UC3.
std::string cvTypeToStr(int type) {
  static const char* const kDepths[] = {"8U", "8S", "16U", "16S", "32S", "32F", "64F", "User"};
  return std::string("CV_") + kDepths[type & 7] + "C" + std::to_string((type >> 3) + 1);
}

// The box less 8 % per side (clipped to the frame): the patch that keeps the target and little
// background; the box itself when nothing would be left.
cv::Rect innerPatchOf(const cv::Rect& box, int width, int height) {
  // A 200x50 box loses 16 px on the left and right and 4 px at the top and bottom, leaving 168x42.
  // Below about 6 px the margin rounds to 0 and the side stays whole.
  const int mx = csrt_tracking::roundHalfAway(0.08 * box.width);
  const int my = csrt_tracking::roundHalfAway(0.08 * box.height);
  const cv::Rect shrunk =
      clipRect({box.x + mx, box.y + my, box.width - 2 * mx, box.height - 2 * my}, width, height);
  // The fallback is returned as it came, unclipped, so the callers pass a box that already lies
  // inside the frame.
  return hasArea(shrunk) ? shrunk : box;
}

}  // namespace

// Stores the pixels of patchBox and the target's place relative to them, so that a later match of
// the patch can be turned back into a target box. The target may reach beyond the patch: box
// (100,100,50,50) with patch (104,104,42,42) gives target (-4,-4,50,50).
void CSRTTrackingAlgo::AppearancePatch::assign(const cv::Mat& source, const cv::Rect& patchBox,
                                               const cv::Rect& targetBox) {
  // The clone detaches the patch from the source. The source is usually fullGray_, which the next
  // refresh overwrites, and a plain region would change with it. patchBox must lie inside the
  // source, or OpenCV throws.
  grey = source(patchBox).clone();
  target = {targetBox.x - patchBox.x, targetBox.y - patchBox.y, targetBox.width, targetBox.height};
}

// ---------------------------------------------------------------------------------------------
// init

std::vector<AlgoOutput> CSRTTrackingAlgo::init(const AlgoPictureList& pictures, const BBox& roi,
                                               bool* ok) {
  // Set to false first, so that each early return reports failure without further code; only the
  // two success paths set it to true.
  if (ok != nullptr) *ok = false;
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = true;  // a new designation, whatever became of the previous track
  if (pictures.empty()) {
    resetInternal_Locked_();
    CSRT_DEBUG_LOG("init(VP): nullptr frame or zero-size bbox => abort");
    return {};
  }
  try {
    const PicturePtr picture = pictures[0];
    // The old track is dropped before the new designation is checked, so an empty box or a bad
    // frame also ends whatever was being tracked.
    resetInternal_Locked_();
    if (!picture || roi.w <= 0 || roi.h <= 0) {
      CSRT_DEBUG_LOG("init(VP): nullptr frame or zero-size bbox => abort");
      return {};
    }
    const int W = static_cast<int>(picture->width());
    const int H = static_cast<int>(picture->height());
    if (W <= 0 || H <= 0) {
      CSRT_DEBUG_LOG("init(VP): invalid src size");
      return {};
    }
    // A designation that hangs over the edge is trimmed to its visible part; one entirely outside
    // the frame is refused below.
    const cv::Rect box = clipRect({roi.x, roi.y, roi.w, roi.h}, W, H);
    if (!hasArea(box)) {
      CSRT_DEBUG_LOG("init: bbox out of image => abort");
      return {};
    }

    waitingPreposition_ = false;
    trackingStarted_ = false;
    skipTrackingOnce_ = false;
    alignmentHits_ = 0;
    prepositionTargetValid_ = false;
    initGeometryValid_ = false;
    zoomRefValid_ = false;
    initBox_ = box;
    targetPanDeg_ = targetTiltDeg_ = 0.0;
    initGeometry_ = {};
    zoomRefHfovDeg_ = zoomRefVfovDeg_ = 0.0;
    const algo_meta::Metadata meta = picture->baseMetadata();
    // The view at the moment of designation. It later scales the expected box when the camera has
    // zoomed during prepositioning, and serves as the first zoom reference after an immediate
    // start. Unreadable geometry does not stop the designation.
    initGeometryValid_ = tryReadViewGeometry_(meta, initGeometry_);

    bool followMe = false;
    // Presence and value are kept apart: a missing flag and a flag set to false both lead to an
    // immediate start, but the log tells them apart.
    const bool followMePresent = algo_meta::readFlag(
        meta, algo_meta::Metadata::Keys::kQuillomarFollowMeEnabledCommand, followMe);

    // Offset of the box centre from the frame centre as a fraction of the frame, from -0.5 to 0.5.
    // In a 1920 px wide frame a box at x = 1000, 40 px wide, has its centre at 1020 and gives
    // 0.03125.
    const double dx = (box.x + box.width * 0.5) / W - 0.5;
    const double dy = (box.y + box.height * 0.5) / H - 0.5;
    const double tol = config_.preposition.directInitCenterTolNorm;
    // The label goes to the log only; of the branches below, the near-centre one alone replaces
    // it.
    const char* reason = "immediate_init_no_metadata";
    // Checked before the follow-me command: a target that is already near the centre needs no
    // camera movement first, so tracking starts on this frame.
    if (std::fabs(dx) <= tol && std::fabs(dy) <= tol) {
      CSRT_DEBUG_LOG(
          "CSRT init(VP): direct init near center dx_norm=%.5f dy_norm=%.5f tol=%.5f "
          "roi=(%d,%d,%d,%d)",
          dx, dy, tol, box.x, box.y, box.width, box.height);
      reason = "direct_init_near_center";
    } else if (!config_.preposition.enabled) {
      CSRT_DEBUG_LOG("CSRT init(VP): preposition disabled by config roi=(%d,%d,%d,%d)", box.x,
                     box.y, box.width, box.height);
    } else if (followMePresent && followMe) {
      double pan = 0.0;
      double tilt = 0.0;
      // Without readable view geometry there are no angles to steer to; control then leaves the
      // branch and the tracker starts at once on the designated box.
      if (tryBuildPrepositionTarget_(meta, box, W, H, pan, tilt)) {
        // The result is not needed here: if no patch could be taken,
        // refinePrepositionCandidateLocked_ returns false and arming uses the purely geometric
        // box.
        capturePrepositionReferenceLocked_(*picture, box);
        // No tracker is created on this path. While this flag is set, update() goes through
        // tryArmTrackingLocked_, which creates one when the camera has reached the target angles.
        waitingPreposition_ = true;
        alignmentHits_ = 0;
        prepositionTargetValid_ = true;
        targetPanDeg_ = pan;
        targetTiltDeg_ = tilt;
        CSRT_DEBUG_LOG(
            "CSRT init(VP): preposition-only target_pan=%.3f target_tilt=%.3f roi=(%d,%d,%d,%d)",
            pan, tilt, box.x, box.y, box.width, box.height);
        if (ok != nullptr) *ok = true;
        return {makePrepositionOutput_(pan, tilt)};
      }
    } else {
      CSRT_DEBUG_LOG(
          "CSRT init(VP): preposition disabled follow_me_enabled_command=%s value=%d "
          "roi=(%d,%d,%d,%d)",
          followMePresent ? "present" : "missing", followMe ? 1 : 0, box.x, box.y, box.width,
          box.height);
    }

    // Reached by each branch that did not return a preposition command. With refinement on, the
    // tracker may start from a box that differs from the designated one, while initBox_ keeps the
    // designation.
    if (initializeTrackerFromFrameLocked_(picture, box, config_.input.refineInit, reason)) {
      trackingStarted_ = true;
      // The zoom reference is the view of the very frame the tracker started on, so the next
      // update() compares against the right zoom. Without geometry the first readable frame
      // supplies it.
      if (initGeometryValid_) {
        zoomRefValid_ = true;
        zoomRefHfovDeg_ = initGeometry_.hfovDeg;
        zoomRefVfovDeg_ = initGeometry_.vfovDeg;
      }
      if (ok != nullptr) *ok = true;
    }
    // No box is returned even on success; ok carries the outcome, and the first box comes from
    // update().
    return {};
  } catch (const std::exception& e) {
    CSRT_DEBUG_LOG("init(): exception: %s", e.what());
    // The initialisation writes several members before the steps that can throw, so an exception
    // is followed by a full reset instead of leaving a half-built track.
    resetInternal_Locked_();
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Tracker initialisation on a frame

bool CSRTTrackingAlgo::refreshFullGray_Locked_(const vision::VisionPicture& picture) {
  // The luma plane is tried first; the BGR conversion runs only when the picture offers none. Both
  // write fullGray_, and false means that it holds nothing usable for this frame.
  buildFullYFromVP_Locked_(picture, fullGray_);
  if (!fullGray_.empty()) return true;
  const cv::Mat bgr = picture.getBGR();
  if (bgr.empty()) return false;
  cv::cvtColor(bgr, fullGray_, cv::COLOR_BGR2GRAY);
  return true;
}

// Full-range BT.601 luma is the grey of the BGR picture (within rounding) without converting it.
void CSRTTrackingAlgo::buildFullYFromVP_Locked_(const vision::VisionPicture& picture,
                                                cv::Mat& target) {
  const cv::Mat luma = vision::host_access::y(picture);
  if (luma.empty()) {
    // An empty target is the signal on which refreshFullGray_Locked_ falls back to BGR; without
    // the release, the grey of the previous frame would pass for this one.
    target.release();
    return;
  }
  luma.copyTo(target);  // the picture's memory goes back to its pool after the call
}

// Common start for a designation, an aligned preposition and a zoom reseed. It takes the reference
// patch, chooses the processing window, optionally refines the box inside the crop, and
// initialises a new filter. tracker_, lastBox_ and initialized_ change only after that filter has
// accepted its first frame. The caller holds the mutex.
bool CSRTTrackingAlgo::initializeTrackerFromFrameLocked_(const PicturePtr& picture,
                                                         const cv::Rect& requested, bool refine,
                                                         const char* reason) {
  const int W = static_cast<int>(picture->width());
  const int H = static_cast<int>(picture->height());
  if (W <= 0 || H <= 0) {
    CSRT_DEBUG_LOG("initializeTrackerFromFrame(%s): invalid src size", reason);
    return false;
  }
  srcWidth_ = W;
  srcHeight_ = H;
  // The working size equals the source size, so boxes need no scaling between the two.
  config_.input.workWidth = W;
  config_.input.workHeight = H;
  const cv::Size frame(W, H);

  const cv::Rect box = clipRect(requested, W, H);
  if (!hasArea(box)) {
    CSRT_DEBUG_LOG("initializeTrackerFromFrame(%s): bbox out of image", reason);
    return false;
  }
  if (!refreshFullGray_Locked_(*picture)) {
    CSRT_DEBUG_LOG("initializeTrackerFromFrame(%s): empty full BGR", reason);
    return false;
  }
  // The patch holds the inner part of the box, with less background, while its target records the
  // whole box.
  refPatch_.assign(fullGray_, innerPatchOf(box, srcWidth_, srcHeight_), box);
  appearanceOk_ = true;
  // The dynamic patch starts as a separate copy of the reference. It counts as valid only after a
  // stable tracking step has replaced it with a newer view of the target.
  dynPatch_ = {refPatch_.grey.clone(), refPatch_.target};
  dynPatchValid_ = false;
  // Set before the window is computed, because computeProcWindow_Locked_ also takes the score as
  // input.
  score_ = 1.0;

  cv::Rect window = config_.roi.enable ? computeProcWindow_Locked_(box, frame)
                                       : cv::Rect(0, 0, srcWidth_, srcHeight_);
  // The order matters: the guard works from the filter's padding around the box, and the size
  // policy comes last because it also clamps to the frame. The empty rectangle stands for no
  // previous window, so a new start is not tied to the old one.
  window = csrt_tracking::guardWindowForCSRT(config_.csrt.padding, window, box, frame);
  window = csrt_tracking::applyCropSizePolicyAndClamp(config_, window, cv::Rect(), frame);
  procWindow_ = window;
  // From frame to crop coordinates: a box at (900,500) in a window at (800,400) lies at (100,100)
  // in the crop. Adding window.tl() goes back.
  localBox_ = box - window.tl();

  cv::Mat crop = picture->cropToMat(window.x, window.y, window.width, window.height);
  if (crop.empty()) {
    CSRT_DEBUG_LOG("initializeTrackerFromFrame(%s): ROI BGR empty", reason);
    return false;
  }
  crop = ensureBGR8Contiguous_(crop);

  cv::Rect initialFull = box;
  if (refine) {
    const cv::Point seed(localBox_.x + localBox_.width / 2, localBox_.y + localBox_.height / 2);
    const cv::Rect refined = csrt_tracking::refineInit_GraphSegNearSeed(crop, localBox_, seed);
    // The segmentation result is used only if a part of it lies inside the crop; otherwise
    // localBox_ keeps the requested box.
    const cv::Rect inside = clipRect(refined, crop.cols, crop.rows);
    if (hasArea(refined) && hasArea(inside)) {
      // One percent is added on each side, so 200 px grow to 204. Below 50 px the margin rounds to
      // 0 and the refined box stays as it is.
      const int gx = csrt_tracking::roundHalfAway(0.01 * inside.width);
      const int gy = csrt_tracking::roundHalfAway(0.01 * inside.height);
      const cv::Rect grown =
          clipRect({inside.x - gx, inside.y - gy, inside.width + 2 * gx, inside.height + 2 * gy},
                   crop.cols, crop.rows);
      if (hasArea(grown)) localBox_ = grown;
    }
    const cv::Rect full = clipRect(localBox_ + window.tl(), fullGray_.cols, fullGray_.rows);
    if (hasArea(full)) {
      // With refinement on, the patch is taken again from the final box, whole and without the
      // inner margin, so the target starts at (0,0) in it. This also happens when the segmentation
      // result was dropped.
      refPatch_.assign(fullGray_, full, full);
      dynPatch_ = {refPatch_.grey.clone(), refPatch_.target};
      dynPatchValid_ = false;
      initialFull = full;
    }
  }

  // The running tracker is replaced only once the new one is initialised.
  std::shared_ptr<csrt_tracking::ScaledCsrt> fresh = createTracker_();
  fresh->init(crop, localBox_);
  tracker_ = fresh;

  lastBox_ = predBox_ = initialFull;
  // Size of the input the filter was initialised with. update() compares later crops with it to
  // decide between going on and building a new filter.
  procSize_ = crop.size();
  // A new track has no measured motion yet, so predictions must not carry over the movement of the
  // previous one.
  velocity_ = {0.0f, 0.0f};
  initialized_ = true;
  lostSinceRedetect_ = 0;
  redetectAttempts_ = 0;
  // -1 means that no re-detection is under observation; trackingStep_Locked_ counts frames only
  // from 0 upwards.
  framesSinceRedetectOk_ = -1;
  oscillationCount_ = 0;
  // Without this the first output boxes would be blended with those from before the start.
  smoother_.reset();
  // Requests made against the previous filter are void now; left standing, they would reset or
  // rebuild the new one on the next update().
  pendingFullReset_ = false;
  pendingRebuild_ = false;
  health_.reset();
  CSRT_DEBUG_LOG(
      "CSRT init(%s): src %dx%d | initTrackBoxFull=(%d,%d,%d,%d) | ROI=(%d,%d,%d,%d) | crop=%dx%d",
      reason, W, H, initialFull.x, initialFull.y, initialFull.width, initialFull.height, window.x,
      window.y, window.width, window.height, crop.cols, crop.rows);
  return true;
}

// The filter works at template_size; the input is resampled to at most twice that side. At the
// filter's own side the box, in whole pixels of the resampled input, lost 1 to 2 px of centre
// accuracy on 200 px targets.
std::shared_ptr<csrt_tracking::ScaledCsrt> CSRTTrackingAlgo::createTracker_() const {
  return std::make_shared<csrt_tracking::ScaledCsrt>(
      csrt_tracking::csrtParams(config_.csrt), config_.csrt.padding, 2 * config_.csrt.templateSize);
}

// Three-channel input is returned as it is and shares its pixels with the argument; grey and BGRA
// are converted into new memory. Other types throw, with the readable type name in the message.
cv::Mat CSRTTrackingAlgo::ensureBGR8_(const cv::Mat& mat) {
  switch (mat.type()) {
    case CV_8UC3:
      return mat;
    case CV_8UC1: {
      cv::Mat out;
      cv::cvtColor(mat, out, cv::COLOR_GRAY2BGR);
      return out;
    }
    case CV_8UC4: {
      cv::Mat out;
      cv::cvtColor(mat, out, cv::COLOR_BGRA2BGR);
      return out;
    }
    default:
      throw std::runtime_error("ensureBGR8: unsupported " + cvTypeToStr(mat.type()));
  }
}

cv::Mat CSRTTrackingAlgo::ensureBGR8Contiguous_(const cv::Mat& mat) {
  cv::Mat out = ensureBGR8_(mat);
  // A crop that is a view into a larger image has gaps between its rows. Only such a matrix is
  // copied; an unbroken one goes through without cost.
  return out.isContinuous() ? out : out.clone();
}

// ---------------------------------------------------------------------------------------------
// update

std::vector<AlgoOutput> CSRTTrackingAlgo::update(const AlgoPictureList& pictures, bool* ok) {
  // A lost target or a missing frame is a normal result, not a failure, so ok stays true on each
  // return below.
  if (ok != nullptr) *ok = true;
  DetectionResult result;
  if (pictures.empty() || !pictures[0]) {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishUpdate_("no_frame", result);
  }
  const PicturePtr picture = pictures[0];
  std::unique_lock<std::mutex> lock(mutex_);
  const int W = static_cast<int>(picture->width());
  const int H = static_cast<int>(picture->height());
  const cv::Size frame(W, H);

  // Comes before the other gates because there may be no tracker yet. When arming succeeds,
  // control goes on and leaves at the skipTrackingOnce_ test below, since the new filter has just
  // been started on this picture.
  if (waitingPreposition_ && !tryArmTrackingLocked_(picture)) {
    return finishUpdate_("waiting_preposition_alignment", result);
  }
  // The reset is carried out here, at the start of a frame, rather than where it was requested.
  // The prediction below adds a box only if initialized_ is still set.
  if (pendingFullReset_) {
    forceFullyLost_Locked_();
    pendingFullReset_ = false;
    fillPredictedResult_Locked_(result, *picture, W, H);
    return finishUpdate_("pending_full_reset", result);
  }
  if (!initialized_) {
    fillPredictedResult_Locked_(result, *picture, W, H);
    return finishUpdate_("not_init_or_fully_lost", result);
  }
  if (skipTrackingOnce_) {
    // Cleared at once, so exactly one frame is skipped and the next is tracked normally.
    skipTrackingOnce_ = false;
    return finishUpdate_("skip_tracking_once", result);
  }
  // A zoom reseed starts a new filter on this very picture; tracking it again on the same picture
  // would tell nothing new, so this frame leaves without a box.
  if (maybeHandleZoomChangeLocked_(picture) && skipTrackingOnce_) {
    skipTrackingOnce_ = false;
    return finishUpdate_("zoom_reseed", result);
  }

  cv::Rect window =
      config_.roi.enable ? computeProcWindow_Locked_(lastBox_, frame) : cv::Rect(0, 0, W, H);
  window = csrt_tracking::guardWindowForCSRT(config_.csrt.padding, window, lastBox_, frame);
  // Unlike at the start, the window in use is passed as the previous one.
  window = csrt_tracking::applyCropSizePolicyAndClamp(config_, window, procWindow_, frame);
  // Every size change costs a CSRT reinitialisation: small changes keep the old size.
  bool hardResizeDue = false;
  if (config_.roi.freezeInputSize && procSize_.width > 0 && procSize_.height > 0 &&
      window.size() != procSize_) {
    const double pw = procSize_.width;
    const double ph = procSize_.height;
    // The larger relative change of the two sides decides. A 400x400 input against a wanted
    // 420x400 gives 0.05; with a hardResizeRatio of 0.1 the old size would stay.
    const double change =
        std::max(std::fabs(window.width - pw) / pw, std::fabs(window.height - ph) / ph);
    if (change < config_.roi.hardResizeRatio) {
      const cv::Point2f c = centreOf(lastBox_);
      // The old size is centred on the last box and pushed back into the frame. With a 1920 px
      // frame, a 400 px window and a centre at 1900, x is 1700 and becomes 1520. The max with 0
      // keeps the upper bound of std::clamp from falling below the lower one.
      const int x = csrt_tracking::roundHalfAway(c.x - pw * 0.5);
      const int y = csrt_tracking::roundHalfAway(c.y - ph * 0.5);
      window = {std::clamp(x, 0, std::max(W - procSize_.width, 0)),
                std::clamp(y, 0, std::max(H - procSize_.height, 0)), procSize_.width,
                procSize_.height};
    } else {
      // Carried to the dispatch below, where it keeps a crop of a new size from being fed to the
      // present filter.
      hardResizeDue = true;
    }
  }

  // The crop is taken without the mutex, so that other calls need not wait for it. The window is a
  // local copy; members must be read again only after the lock is back.
  lock.unlock();
  cv::Mat crop = picture->cropToMat(window.x, window.y, window.width, window.height);
  if (crop.empty()) {
    lock.lock();
    fillPredictedResult_Locked_(result, *picture, W, H);
    return finishUpdate_("empty_roi", result);
  }
  crop = ensureBGR8Contiguous_(crop);
  lock.lock();
  // A concurrent init may have reset the track while the lock was free.
  if (!initialized_) {
    fillPredictedResult_Locked_(result, *picture, W, H);
    return finishUpdate_("late_not_init_or_fully_lost", result);
  }

  // Start box for a rebuild, in crop coordinates: the last box as far as it lies in the new
  // window.
  cv::Rect fallbackLocal = clipRect(lastBox_ - window.tl(), crop.cols, crop.rows);
  if (!hasArea(lastBox_) || !hasArea(fallbackLocal)) {
    // When the last box is empty or outside the crop, a box of its size goes to the middle
    // instead: 60x40 in a 400x300 crop gives (170,130,60,40). The limits keep it at least 1 px and
    // no larger than the crop.
    const int w = std::min(std::max(lastBox_.width, 1), crop.cols);
    const int h = std::min(std::max(lastBox_.height, 1), crop.rows);
    fallbackLocal = {std::max(crop.cols / 2 - w / 2, 0), std::max(crop.rows / 2 - h / 2, 0),
                     std::max(w, 1), std::max(h, 1)};
  }

  const char* reason = nullptr;
  // The filter expects the input size it was started with. An equal size continues the track
  // unless the filter is missing or a rebuild is pending; other sizes are sorted out below.
  if (crop.size() == procSize_) {
    if (tracker_ && !pendingRebuild_) {
      reason = trackingStep_Locked_(picture, crop, window, W, H, result);
    } else {
      // No extra step on the old window here: the filter is either absent or due for replacement,
      // so its box is not asked for.
      reason = reinitialiseStep_Locked_(*picture, crop, window, fallbackLocal, false, false, W, H,
                                        result);
    }
  } else if (!tracker_ || pendingRebuild_) {
    reason =
        reinitialiseStep_Locked_(*picture, crop, window, fallbackLocal, false, true, W, H, result);
  } else if (!hardResizeDue && config_.roi.freezeInputSize) {
    // The size differs although no hard resize was found due, for instance because procSize_
    // changed while the lock was free. With frozen input size the present filter goes on.
    reason = trackingStep_Locked_(picture, crop, window, W, H, result);
  } else {
    // The present filter is still good and only the size has changed, so it is run once more on
    // its old window to place the box for its successor.
    reason =
        reinitialiseStep_Locked_(*picture, crop, window, fallbackLocal, true, true, W, H, result);
  }
  return finishUpdate_(reason, result);
}

// Runs the filter and passes its box through three gates: found at all, plausible against the last
// box, and no health fault. Only then are velocity_, lastBox_, procWindow_ and localBox_ updated,
// so a rejected box does not become the base of the next step. The returned word is the reason
// given to finishUpdate_.
const char* CSRTTrackingAlgo::trackingStep_Locked_(const PicturePtr& picture, const cv::Mat& crop,
                                                   const cv::Rect& window, int W, int H,
                                                   DetectionResult& result) {
  const cv::Size frame(W, H);
  cv::Rect box;
  const bool found = tracker_->update(crop, box);
  // The area is computed in 64 bits, so two large sides cannot overflow int.
  if (!found || static_cast<int64_t>(box.width) * box.height < 1) {
    return handleTrackerLoss_Locked_(*picture, W, H, result);
  }
  const cv::Rect full = box + window.tl();
  // Rates the new box against the last accepted one, so lastBox_ must still hold the old value
  // here.
  score_ = csrt_tracking::computeStabilityScore(config_.stability, lastBox_, full, frame);
  if (score_ < kUnstableScore) {
    // A sudden jump is treated like a loss. The measured box is dropped and the output is a
    // prediction with score 0.
    countLossAndMaybeRedetect_Locked_(*picture, W, H);
    fillPredictedResult_Locked_(result, *picture, W, H);
    return "unstable_predict";
  }

  // The dynamic patch is renewed only by very stable steps; a doubtful box would otherwise replace
  // the stored look of the target with background.
  if (score_ >= config_.redetect.dynamicPatchStability) {
    try {
      const cv::Rect inCrop = clipRect(box, crop.cols, crop.rows);
      // Boxes of 4 px or less on a side inside the crop hold too little to compare, so the earlier
      // patch stays.
      if (inCrop.width > 4 && inCrop.height > 4) {
        cv::Mat grey;
        cv::cvtColor(crop(inCrop), grey, cv::COLOR_BGR2GRAY);
        dynPatch_.grey = grey;
        // The patch is cut at the crop's edge, but the target keeps its full size and an offset
        // that may be negative: a box at x = -5 has its patch at 0 and its target at -5.
        dynPatch_.target = {box.x - inCrop.x, box.y - inCrop.y, box.width, box.height};
        dynPatchValid_ = true;
      }
    } catch (const std::exception& e) {
      // The conversion fills a local matrix first, so a failure leaves the earlier patch in place
      // and the tracking step goes on.
      CSRT_DEBUG_LOG("update(): dynamic patch update failed: %s", e.what());
    } catch (...) {
      CSRT_DEBUG_LOG("update(): dynamic patch update failed (unknown error)");
    }
  }

  // At the edge for the hold time: a fault unless the box still shows the target.
  // (Only the target's likeness here: clutter that looks alike nearby makes a box unsure, but
  // is no reason to end a track that follows the target.)
  // One comparison serves both questions.
  std::optional<AppearanceAround> appearance;
  // Filled on first use and reused afterwards, so the image comparison runs at most once per step,
  // whether the health check or the line that sets appearanceOk_ asks first.
  const auto appearanceOfBox = [&]() -> const AppearanceAround& {
    if (!appearance) appearance = initialAppearanceAt_Locked_(*picture, full);
    return *appearance;
  };
  const auto targetStillThere = [&] { return appearanceOfBox().showsInitial(false); };
  if (health_.update(full, frame, targetStillThere)) {
    CSRT_DEBUG_LOG("CSRT: health fault -> %s", health_.reason.c_str());
    forceFullyLost_Locked_();
    // This exit comes before the box is stored or emitted, so the frame carries no detection. A
    // null reason marks it off from the named outcomes.
    return nullptr;
  }

  // Asked with true, unlike the health check, and with a milder consequence: a negative answer is
  // stored but does not end the track.
  appearanceOk_ = appearanceOfBox().showsInitial(true);
  lostSinceRedetect_ = 0;
  if (framesSinceRedetectOk_ >= 0) {
    ++framesSinceRedetectOk_;
    // After a re-detection the track has to hold for more than oscillationWindow good steps before
    // the oscillation count is forgotten. Counting from 0 with a window of 30, the 31st good step
    // clears it.
    if (framesSinceRedetectOk_ > config_.redetect.oscillationWindow) {
      CSRT_DEBUG_LOG("CSRT: re-detect stabilized after %d frames, clearing oscillation state",
                     config_.redetect.oscillationWindow);
      framesSinceRedetectOk_ = -1;
      oscillationCount_ = 0;
    }
  }
  // Must come before lastBox_ is overwritten, or the motion would always be zero. The unit is
  // pixels per step: a centre that moves from x = 100 to 104 gives 4.
  velocity_ = centreOf(full) - centreOf(lastBox_);
  lastBox_ = predBox_ = full;
  procWindow_ = window;
  localBox_ = box;
  emitBox_Locked_(full, W, H, result);
  // The window is a diagnostic, not a target: it stays out of "detection.v1", where gimbal
  // follow, overlays and the ground station would take it for one.
  CSRT_DEBUG_LOG("update(): processing window=(%d,%d,%d,%d) box=(%d,%d,%d,%d) score=%.3f", window.x,
                 window.y, window.width, window.height, full.x, full.y, full.width, full.height,
                 score_);
  return "track_ok";
}

// Replaces the filter by one started on the new crop. If the old filter is still usable, it first
// finds the target in its old window of the same picture, so the motion since the last frame is
// not lost; otherwise the start box is fallbackLocal.
const char* CSRTTrackingAlgo::reinitialiseStep_Locked_(const vision::VisionPicture& picture,
                                                       const cv::Mat& crop, const cv::Rect& window,
                                                       const cv::Rect& fallbackLocal,
                                                       bool oldWindowUpdate, bool sizeChanged,
                                                       int W, int H, DetectionResult& result) {
  cv::Rect local;
  if (oldWindowUpdate && tracker_) {
    // One more step on the old window places the box the new tracker starts from.
    const cv::Rect oldWindow = clipRect(procWindow_, W, H);
    if (hasArea(oldWindow)) {
      cv::Mat oldCrop =
          picture.cropToMat(oldWindow.x, oldWindow.y, oldWindow.width, oldWindow.height);
      if (!oldCrop.empty()) {
        oldCrop = ensureBGR8Contiguous_(oldCrop);
        cv::Rect box;
        if (hasArea(clipRect(localBox_, oldCrop.cols, oldCrop.rows)) &&
            tracker_->update(oldCrop, box) && static_cast<int64_t>(box.width) * box.height > 0) {
          // Goes from the old window through the frame into the new one: box (100,100) in window
          // (800,400) is (900,500) in the frame and (200,200) in a new window at (700,300).
          const cv::Rect full = clipRect(box + procWindow_.tl(), W, H);
          if (hasArea(full)) local = clipRect(full - window.tl(), crop.cols, crop.rows);
        }
      }
    }
  }
  // Covers all the ways the extra step can yield nothing: not asked for, no old crop, target not
  // found, or a box outside the new window.
  if (!hasArea(local)) local = fallbackLocal;
  const cv::Rect full = clipRect(local + window.tl(), W, H);

  std::shared_ptr<csrt_tracking::ScaledCsrt> fresh = createTracker_();
  fresh->init(crop, local);
  // Assigned only after init() has returned, so an exception there leaves the previous filter in
  // place.
  tracker_ = fresh;
  procSize_ = crop.size();
  procWindow_ = window;
  localBox_ = local;
  pendingRebuild_ = false;
  lastBox_ = predBox_ = full;
  // The old motion and score belong to the replaced filter. Both also feed the choice of the next
  // window, which therefore starts from rest and full score.
  velocity_ = {0.0f, 0.0f};
  score_ = 1.0;
  if (hasArea(full) && W > 0 && H > 0) emitBox_Locked_(full, W, H, result);
  return sizeChanged ? "reinit_after_old_roi_update_size_changed" : "reinit_after_old_roi_update";
}

void CSRTTrackingAlgo::emitBox_Locked_(const cv::Rect& box, int W, int H, DetectionResult& result) {
  cv::Rect out = clipRect(box, W, H);
  if (!hasArea(out)) return;
  // Only the output is smoothed. lastBox_ keeps the measured box, so the smoothing does not feed
  // back into tracking.
  out = smoother_.apply(out, config_.predict.bboxSmoothEnable, config_.predict.bboxSmoothAlpha);
  // Clipped again because the smoothed box is no longer the one clipped above.
  out = clipRect(out, W, H);
  if (hasArea(out)) addDetection_(out, currentDetectionScore_(), result);
}

void CSRTTrackingAlgo::addDetection_(const cv::Rect& box, float score,
                                     DetectionResult& result) const {
  DetectionResult::Det det;
  det.x = box.x;
  det.y = box.y;
  det.w = box.width;
  det.h = box.height;
  // Both ids are constants: a single target is followed and no class is determined.
  det.class_id = -1;
  det.tracker_id = 0;
  det.score = score;
  result.detections.push_back(std::move(det));
}

cv::Rect CSRTTrackingAlgo::computeProcWindow_Locked_(const cv::Rect& box, cv::Size frame) const {
  return csrt_tracking::computeProcWindow(config_, box, frame, {velocity_, score_, procWindow_});
}

// Adds a box moved on from predBox_ by the damped velocity, for frames without an accepted
// measurement. Both inputs are set anew by each accepted tracking step.
void CSRTTrackingAlgo::fillPredictedResult_Locked_(DetectionResult& result,
                                                   const vision::VisionPicture& picture, int W,
                                                   int H) {
  // Without a track there is nothing to predict, so callers may call this in the lost state and
  // get an unchanged result.
  if (!initialized_) return;
  const cv::Rect predicted =
      csrt_tracking::advancePrediction(predBox_, velocity_, config_.predict.damping, {W, H});
  if (!hasArea(predicted)) return;
  const int pw = static_cast<int>(picture.width());
  const int ph = static_cast<int>(picture.height());
  // The prediction is made in a W x H frame and mapped to the picture's own size. When both are
  // the same, as in update(), the scale is 1.
  cv::Rect out = csrt_tracking::mapSmallToFull(predicted, W, H, pw, ph);
  if (!hasArea(out)) return;
  out = smoother_.apply(out, config_.predict.bboxSmoothEnable, config_.predict.bboxSmoothAlpha);
  out = clipRect(out, pw, ph);
  // A prediction is no measurement: it carries no confidence, so that overlays, the KLV
  // confidence and every consumer see the target as lost rather than tracked.
  if (hasArea(out)) addDetection_(out, kPredictionScore, result);
}

// ---------------------------------------------------------------------------------------------
// Preposition arming and zoom handling

bool CSRTTrackingAlgo::tryReadViewGeometry_(const algo_meta::Metadata& meta,
                                            algo_meta::ViewGeometry& out) {
  return algo_meta::readViewGeometry(meta, out);
}

bool CSRTTrackingAlgo::tryBuildPrepositionTarget_(const algo_meta::Metadata& meta,
                                                  const cv::Rect& box, int W, int H, double& panDeg,
                                                  double& tiltDeg) {
  if (W < 1 || H < 1 || box.width <= 0 || box.height <= 0) return false;
  algo_meta::ViewGeometry g;
  if (!tryReadViewGeometry_(meta, g)) return false;
  // Turns the offset from the frame centre linearly into degrees. With a 1920 px frame, a box
  // centre at 1440 is 0.25 off, which at a 20 degree view is 5 degrees added to the pan. The sum
  // is not wrapped here; tryBuildExpectedBBoxLocked_ wraps the difference when it compares.
  const double pan = g.panDeg + ((box.x + box.width * 0.5) / W - 0.5) * g.hfovDeg;
  // Image y grows downwards, tilt upwards.
  const double tilt = g.tiltDeg - ((box.y + box.height * 0.5) / H - 0.5) * g.vfovDeg;
  if (!std::isfinite(pan) || !std::isfinite(tilt)) return false;
  // The outputs are written only once both angles are finite; on failure the caller's values stay
  // untouched.
  panDeg = pan;
  tiltDeg = tilt;
  return true;
}

namespace {

// A size derived from a zoom ratio, kept within the configured scale limits of a reference.
double clampSizeFromReference(double reference, double size, double minRatio, double maxRatio) {
  // Without a usable reference the limits mean nothing, and only the floor of 1 px applies.
  if (!std::isfinite(reference) || !std::isfinite(size) || !(reference > 0.0) || !(size > 1e-6)) {
    return std::max(size, 1.0);
  }
  const double lo = std::max(minRatio, 0.01);
  const double hi = std::max(maxRatio, lo);
  // With reference 100 and limits 0.5 to 2, a size of 300 becomes 200 and 30 becomes 50. The lines
  // above make hi at least lo, so swapped limits pin the size to one value.
  return std::min(std::max(size, reference * lo), reference * hi);
}

}  // namespace

// The inverse of tryBuildPrepositionTarget_: from the stored target angles and the present view it
// computes where the target should appear, how far that is from the centre, and how large it
// should be at the present zoom.
bool CSRTTrackingAlgo::tryBuildExpectedBBoxLocked_(const algo_meta::Metadata& meta, int W, int H,
                                                   cv::Rect& box, double& dxNorm, double& dyNorm,
                                                   double& hfov, double& vfov) {
  // Depends on what init() stored: target angles, the view at designation and the designated box.
  // If one is missing, neither place nor scale can be derived.
  if (!prepositionTargetValid_ || !initGeometryValid_ || W <= 0 || H <= 0 || !hasArea(initBox_)) {
    return false;
  }
  algo_meta::ViewGeometry g;
  if (!tryReadViewGeometry_(meta, g)) return false;
  hfov = g.hfovDeg;
  vfov = g.vfovDeg;
  // Wrapped so that the seam of the pan scale does no harm: target 179 and camera -179 differ by
  // 358, which becomes -2 degrees.
  const double dp = algo_meta::normalizeAngle180(targetPanDeg_ - g.panDeg);
  dxNorm = dp / hfov;
  // The difference is taken the other way round than for pan, because a target above the camera's
  // line has to give a negative image offset.
  dyNorm = (g.tiltDeg - targetTiltDeg_) / vfov;

  const double w0 = initBox_.width;
  const double h0 = initBox_.height;
  // Size goes with the inverse of the view angle: designated at 20 degrees and seen at 10, a 50 px
  // box is expected to be 100 px wide.
  const double rw = std::max(initGeometry_.hfovDeg / hfov * w0, 1.0);
  const double rh = std::max(initGeometry_.vfovDeg / vfov * h0, 1.0);
  const auto& st = config_.stability;
  const double cw = clampSizeFromReference(w0, rw, st.minScaleRatio, st.maxScaleRatio);
  const double ch = clampSizeFromReference(h0, rh, st.minScaleRatio, st.maxScaleRatio);
  if (std::fabs(cw - rw) > 1e-6 || std::fabs(ch - rh) > 1e-6) {
    CSRT_DEBUG_LOG(
        "CSRT preposition expected bbox clamped: raw=(%.2f,%.2f) clamped=(%.2f,%.2f) "
        "ref=(%d,%d) scale_limits=[%.3f,%.3f]",
        rw, rh, cw, ch, initBox_.width, initBox_.height, st.minScaleRatio, st.maxScaleRatio);
  }
  // The offset is from the frame centre, hence the 0.5. With dxNorm 0.02, a 1920 px frame and a
  // 100 px box, the centre is at 998.4 and the left edge rounds to 948.
  const cv::Rect raw(static_cast<int>(std::lround((dxNorm + 0.5) * W - 0.5 * cw)),
                     static_cast<int>(std::lround((dyNorm + 0.5) * H - 0.5 * ch)),
                     std::max(static_cast<int>(std::lround(cw)), 1),
                     std::max(static_cast<int>(std::lround(ch)), 1));
  // Near the edge the box is moved inside rather than cut, so the size derived from the zoom
  // survives.
  box = csrt_tracking::fitRectInsidePreserveSize(raw, W, H);
  return true;
}

// Keeps the look of the target at designation time while the camera is still moving. It prepares
// the same patches as a tracker start but creates no filter; refinePrepositionCandidateLocked_
// searches for the patch once the view is aligned.
bool CSRTTrackingAlgo::capturePrepositionReferenceLocked_(const vision::VisionPicture& picture,
                                                          const cv::Rect& requested) {
  const int W = static_cast<int>(picture.width());
  const int H = static_cast<int>(picture.height());
  if (W <= 0 || H <= 0) {
    CSRT_DEBUG_LOG("capturePrepositionReference: invalid src size");
    return false;
  }
  const cv::Rect box = clipRect(requested, W, H);
  if (!hasArea(box)) {
    CSRT_DEBUG_LOG("capturePrepositionReference: bbox out of image");
    return false;
  }
  srcWidth_ = W;
  srcHeight_ = H;
  config_.input.workWidth = W;
  config_.input.workHeight = H;
  if (!refreshFullGray_Locked_(picture)) {
    CSRT_DEBUG_LOG("capturePrepositionReference: empty full BGR");
    return false;
  }
  const cv::Rect patch = innerPatchOf(box, srcWidth_, srcHeight_);
  refPatch_.assign(fullGray_, patch, box);
  dynPatch_ = {refPatch_.grey.clone(), refPatch_.target};
  dynPatchValid_ = false;
  CSRT_DEBUG_LOG("capturePrepositionReference: bbox=(%d,%d,%d,%d) patch=(%d,%d,%d,%d)", box.x,
                 box.y, box.width, box.height, patch.x, patch.y, patch.width, patch.height);
  return refPatch_.valid();
}

bool CSRTTrackingAlgo::refinePrepositionCandidateLocked_(const vision::VisionPicture& picture,
                                                         const cv::Rect& candidate,
                                                         cv::Rect& refined, double& match) {
  // Set before the first return, so that the caller can log match and use refined whatever happens
  // below.
  match = -1.0;
  refined = candidate;
  if (!refPatch_.valid()) return false;
  if (!refreshFullGray_Locked_(picture)) return false;
  cv::Rect found;
  try {
    const cv::Point2f c = centreOf(candidate);
    // The search starts at the geometric position and size and uses the reference patch from the
    // designation, not the dynamic one.
    findBestInROI_Locked_(c.x, c.y, candidate.width, candidate.height, refPatch_.grey, fullGray_,
                          match, found);
  } catch (const std::exception& e) {
    CSRT_DEBUG_LOG("CSRT preposition refine failed: %s", e.what());
    // The failure ends here instead of leaving update(); arming then goes on with the geometric
    // box.
    return false;
  } catch (...) {
    CSRT_DEBUG_LOG("CSRT preposition refine failed: unknown exception");
    return false;
  }
  if (static_cast<int64_t>(found.width) * found.height < 1) return false;
  // A weak match is worse than none: below the configured score the box stays where the geometry
  // puts it.
  if (!std::isfinite(match) || match < config_.preposition.matchMinScore) return false;
  // The match places the patch; the tracker starts from the target's box around it.
  refined = csrt_tracking::fitRectInsidePreserveSize(refPatch_.targetAt(found),
                                                     static_cast<int>(picture.width()),
                                                     static_cast<int>(picture.height()));
  return hasArea(refined);
}

// Called for each frame while a preposition is pending. It returns true only once a filter is
// running: the view must be aligned for the hold time, then the expected box is refined if
// possible and the tracker started on this picture.
bool CSRTTrackingAlgo::tryArmTrackingLocked_(const PicturePtr& picture) {
  if (!waitingPreposition_) return initialized_;
  const int W = static_cast<int>(picture->width());
  const int H = static_cast<int>(picture->height());
  const algo_meta::Metadata meta = picture->baseMetadata();
  cv::Rect expected;
  double dx = 0.0, dy = 0.0, hfov = 0.0, vfov = 0.0;
  if (!tryBuildExpectedBBoxLocked_(meta, W, H, expected, dx, dy, hfov, vfov)) {
    // The hits must be consecutive, so a frame without readable geometry starts the count again,
    // as does a misaligned one.
    alignmentHits_ = 0;
    CSRT_DEBUG_LOG("CSRT preposition: waiting for valid metadata");
    return false;
  }
  const double tol = config_.preposition.alignmentTolNorm;
  // The tolerance is a fraction of the view, not an angle: 0.02 allows 0.4 degrees at a 20 degree
  // view but only 0.04 at 2 degrees.
  if (std::fabs(dx) > tol || std::fabs(dy) > tol) {
    alignmentHits_ = 0;
    CSRT_DEBUG_LOG("CSRT preposition: wait alignment dx_norm=%.5f dy_norm=%.5f tol=%.5f", dx, dy,
                   tol);
    return false;
  }
  ++alignmentHits_;
  // At least one aligned frame is needed, so a configured 0 acts like 1. With 3, the first two
  // aligned frames return false and the third starts the tracker.
  const int hold = std::max(config_.preposition.alignmentHoldFrames, 1);
  if (alignmentHits_ < hold) {
    CSRT_DEBUG_LOG("CSRT preposition: alignment hit %d/%d dx_norm=%.5f dy_norm=%.5f tol=%.5f",
                   alignmentHits_, hold, dx, dy, tol);
    return false;
  }
  cv::Rect box = expected;
  double match = -1.0;
  cv::Rect refined;
  if (refinePrepositionCandidateLocked_(*picture, expected, refined, match)) {
    CSRT_DEBUG_LOG("CSRT preposition: refined with init patch match=%.3f bbox=(%d,%d,%d,%d)", match,
                   refined.x, refined.y, refined.width, refined.height);
    box = refined;
  } else {
    CSRT_DEBUG_LOG("CSRT preposition: using geometric bbox match=%.3f bbox=(%d,%d,%d,%d)", match,
                   expected.x, expected.y, expected.width, expected.height);
  }
  if (!initializeTrackerFromFrameLocked_(picture, box, config_.input.refineInit,
                                         "preposition_aligned")) {
    CSRT_DEBUG_LOG("CSRT preposition: tracker init failed bbox=(%d,%d,%d,%d)", box.x, box.y,
                   box.width, box.height);
    // The wait goes on and the hits are kept, so the next aligned frame tries again without a new
    // hold time.
    return false;
  }
  waitingPreposition_ = false;
  trackingStarted_ = true;
  // The filter was started on this picture; update() sees the flag and does not run a tracking
  // step on it as well.
  skipTrackingOnce_ = true;
  alignmentHits_ = 0;
  zoomRefValid_ = true;
  // The view at arming, not at designation: the expected box already contains the zoom made in
  // between, and the older reference would apply it a second time.
  zoomRefHfovDeg_ = hfov;
  zoomRefVfovDeg_ = vfov;
  CSRT_DEBUG_LOG(
      "CSRT preposition: tracking armed bbox=(%d,%d,%d,%d) dx_norm=%.5f dy_norm=%.5f hfov=%.3f "
      "vfov=%.3f tol=%.5f hold=%d match=%.3f",
      box.x, box.y, box.width, box.height, dx, dy, hfov, vfov, tol, hold, match);
  return true;
}

// Computes how much larger the target appears now than under the reference view: above 1 after
// zooming in, below 1 after zooming out. Zero, negative and non-finite angles are refused before
// the division, and sx and sy are written only on success.
bool CSRTTrackingAlgo::tryComputeZoomScaleFactors_(double refHfov, double refVfov, double hfov,
                                                   double vfov, double& sx, double& sy) {
  for (double v : {refHfov, refVfov, hfov, vfov}) {
    if (!std::isfinite(v) || !(v > 1e-6)) return false;
  }
  const double x = refHfov / hfov;
  const double y = refVfov / vfov;
  if (!std::isfinite(x) || !std::isfinite(y) || !(x > 1e-6) || !(y > 1e-6)) return false;
  sx = x;
  sy = y;
  return true;
}

// Returns true only when a new filter was started for a zoom jump. In the other cases update()
// goes on with normal tracking on the same frame.
bool CSRTTrackingAlgo::maybeHandleZoomChangeLocked_(const PicturePtr& picture) {
  if (!trackingStarted_ || !initialized_ || !tracker_ || !hasArea(lastBox_)) return false;
  algo_meta::ViewGeometry g;
  // The reference is left alone here, so after a gap in the metadata the next readable view is
  // compared with the last known one.
  if (!tryReadViewGeometry_(picture->baseMetadata(), g)) return false;
  auto takeReference = [&] {
    zoomRefValid_ = true;
    zoomRefHfovDeg_ = g.hfovDeg;
    zoomRefVfovDeg_ = g.vfovDeg;
  };
  if (!zoomRefValid_) {
    takeReference();
    return false;
  }
  double sx = 1.0, sy = 1.0;
  if (!tryComputeZoomScaleFactors_(zoomRefHfovDeg_, zoomRefVfovDeg_, g.hfovDeg, g.vfovDeg, sx,
                                   sy)) {
    // An unusable reference is replaced by the present view, so that the comparison can work again
    // from the next frame.
    takeReference();
    return false;
  }
  // The reference follows the view frame by frame: only a jump between two frames reseeds.
  if (std::max(std::fabs(sx - 1.0), std::fabs(sy - 1.0)) <= kZoomChangeThreshold) {
    takeReference();
    return false;
  }
  // The last box is scaled by the jump: 80 px wide at 20 degrees becomes 160 px at 10 degrees,
  // before the limits apply.
  const double rw = std::max(sx * lastBox_.width, 1.0);
  const double rh = std::max(sy * lastBox_.height, 1.0);
  // The limits refer to the designated box where there is one, not to the last box, so a series of
  // zoom jumps cannot carry the size further and further away from the designation.
  const cv::Rect& ref = hasArea(initBox_) ? initBox_ : lastBox_;
  const auto& st = config_.stability;
  const double cw = clampSizeFromReference(ref.width, rw, st.minScaleRatio, st.maxScaleRatio);
  const double ch = clampSizeFromReference(ref.height, rh, st.minScaleRatio, st.maxScaleRatio);
  if (std::fabs(cw - rw) > 1e-6 || std::fabs(ch - rh) > 1e-6) {
    CSRT_DEBUG_LOG(
        "CSRT zoom_changed clamp: raw=(%.2f,%.2f) clamped=(%.2f,%.2f) ref=(%.2f,%.2f) "
        "scale=(%.4f,%.4f) limits=[%.3f,%.3f]",
        rw, rh, cw, ch, static_cast<double>(ref.width), static_cast<double>(ref.height), sx, sy,
        st.minScaleRatio, st.maxScaleRatio);
  }
  // The new box keeps the centre of the last one; only its size follows the zoom.
  const double cx = lastBox_.x + lastBox_.width * 0.5;
  const double cy = lastBox_.y + lastBox_.height * 0.5;
  const cv::Rect raw(static_cast<int>(std::lround(cx - cw * 0.5)),
                     static_cast<int>(std::lround(cy - ch * 0.5)),
                     std::max(static_cast<int>(std::lround(cw)), 1),
                     std::max(static_cast<int>(std::lround(ch)), 1));
  const cv::Rect box = csrt_tracking::fitRectInsidePreserveSize(
      raw, static_cast<int>(picture->width()), static_cast<int>(picture->height()));
  // Refinement is off because the size has just been derived from the zoom ratio. On failure the
  // reference is not renewed, so the next frame still sees the jump and tries again.
  if (!initializeTrackerFromFrameLocked_(picture, box, false, "zoom_changed")) return false;
  // Read and cleared by update() right after the return, which then ends the frame as a zoom
  // reseed.
  skipTrackingOnce_ = true;
  takeReference();
  CSRT_DEBUG_LOG("CSRT zoom_changed: scale_x=%.4f scale_y=%.4f bbox=(%d,%d,%d,%d)", sx, sy, box.x,
                 box.y, box.width, box.height);
  return true;
}
