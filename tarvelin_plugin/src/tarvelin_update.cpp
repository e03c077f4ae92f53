// The per-frame update: collecting the start-up, arming after a preposition, zoom changes, the
// tracker call, the overlay chain, the one published detection and the liveness check.
#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "TarvelinAlgo.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/VisionPicture.hpp"
#include "algomanager/AlgoPluginSupport.hpp"
#include "rclcpp/logging.hpp"

using namespace tarvelin_algo_internal;
namespace rt = brisal_tracker::tracking_runtime;

namespace {

// A ceiling, applied with std::min in publishedScoreLocked_, so it can lower a score but never
// raise one.
constexpr float kUnsureScore = 0.45f;   // below every healthy reading (the overlay's green: 0.55)
// Used for two decisions, capping the published score and holding back learning. A look of -1,
// meaning not judged, triggers neither.
constexpr double kMinAppearance = 0.6;  // normalised correlation, as the CSRT plugin's check

// Declared ahead because update calls it before its definition further down.
double appearanceAt(const cv::Mat& luma, const cv::Mat& patch, const cv::Rect& box);

rclcpp::Logger updateFlowLogger() {
  return rclcpp::get_logger("TarvelinAlgo");
}
// The %llu format needs exactly this type, and uint64_t may be a different one of the same size.
unsigned long long asUll(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// Default stream formatting keeps status texts short: 0.05 stays "0.05", where std::to_string
// would give "0.050000".
std::string streamNumber(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

int roundHalfAway(float v) {
  return static_cast<int>(std::lround(v));
}

cv::Rect toRect(const BBox& b) {
  return {b.x, b.y, b.w, b.h};
}
BBox toBox(const cv::Rect& r) {
  return {r.x, r.y, r.width, r.height};
}

}  // namespace

// Names the start-up phase as the reason for a skipped frame. listB matters only in the default
// case, where it tells a missing tracker from a start-up that has not completed. The caller holds
// stateMutex_.
void TarvelinAlgo::reportPhaseLocked_(bool listB) {
  switch (initPhase_) {
    case InitPhase::WarmingUp:
      setRuntimeStatusLocked_("update_skip_warming_up", "");
      return;
    case InitPhase::WaitingFirstUpdate:
      setRuntimeStatusLocked_("update_skip_waiting_first_update", "");
      return;
    case InitPhase::WaitingAlignment:
      setRuntimeStatusLocked_("update_skip_waiting_alignment", "");
      return;
    default:
      setRuntimeStatusLocked_(listB ? "update_skip_no_tracker_impl" : "update_skip_not_initialized",
                              "");
      return;
  }
}

// Uses only the first picture and reports ok as true even when the frame is skipped or tracking
// fails; the reason goes into the runtime status instead. The lock is held to the end, which the
// methods ending in Locked_ rely on.
std::vector<AlgoOutput> TarvelinAlgo::update(const std::vector<PicturePtr>& pictures, bool* ok) {
  const PicturePtr frame = pictures.empty() ? nullptr : pictures.front();
  if (ok != nullptr) *ok = true;
  std::lock_guard<std::mutex> lock(stateMutex_);
  DetectionResult result;
  // Every return goes through here, so the liveness check also runs on skipped frames and a track
  // that gets no pictures can still time out. result is captured by reference and carries whatever
  // emitLocked_ appended, or nothing.
  auto finish = [&]() -> std::vector<AlgoOutput> {
    maybeMarkTrackingDeadLocked_(nowNs_());
    return {makeDetectionsOutput_(result)};
  };

  // Polled before initialized_ is read, so that a start-up which ended since the last call can be
  // used on this frame.
  pollInitWorkersLocked_();
  ++updateCalls_;
  if (!initialized_) {
    // A start-up is already under way, so this frame must not launch another.
    if (tracker_ || initWorkerLaunched_) {
      reportPhaseLocked_(false);
      return finish();
    }
    const bool launched = maybeLaunchDeferredInitLocked_(frame);
    pollInitWorkersLocked_();
    // The frame that launches a start-up publishes nothing, even if the second poll already found
    // it finished; tracking begins with a later call.
    if (launched) return finish();
    if (!initialized_) {
      // The launch path may have recorded its own status (no frame, missing request).
      if (runtimeStatus_ != "wait_first_update_no_frame" &&
          runtimeStatus_ != "init_fail_missing_saved_init_frame") {
        reportPhaseLocked_(false);
      }
      return finish();
    }
  }
  if (!tracker_) {
    reportPhaseLocked_(true);
    return finish();
  }
  if (!trackingArmed_) {
    // On false the frame is dropped and arming is tried again on the next one. The pointer and
    // flag are checked once more afterwards because tracker_ is dereferenced below.
    if (!tryArmTrackingLocked_(frame)) return finish();
    if (!initialized_) {
      reportPhaseLocked_(false);
      return finish();
    }
    if (!tracker_) {
      reportPhaseLocked_(true);
      return finish();
    }
  }
  // Checked only after arming, because arming without a preposition needs no picture.
  if (!frame) {
    if (initPhase_ == InitPhase::WarmingUp || initPhase_ == InitPhase::WaitingFirstUpdate ||
        initPhase_ == InitPhase::WaitingAlignment) {
      reportPhaseLocked_(false);
    } else {
      setRuntimeStatusLocked_("update_skip_no_frame", "");
    }
    return finish();
  }

  int W = static_cast<int>(frame->width());
  int H = static_cast<int>(frame->height());
  if (W > 0 && H > 0) {
    frameWidth_ = W;
    frameHeight_ = H;
  }
  // A picture without a size falls back on the source size. The first real size becomes the source
  // size, and a later different one is skipped, since the saved boxes and scales belong to the old
  // pixel grid.
  if (W <= 0 || H <= 0) {
    W = sourceWidth_;
    H = sourceHeight_;
  } else if (sourceWidth_ <= 0 || sourceHeight_ <= 0) {
    sourceWidth_ = W;
    sourceHeight_ = H;
  } else if (W != sourceWidth_ || H != sourceHeight_) {
    setRuntimeStatusLocked_("update_skip_source_size_changed", "");
    return finish();
  }
  const int fw = std::max(W, 1);
  const int fh = std::max(H, 1);
  if (trackerInputWidth_ <= 0 || trackerInputHeight_ <= 0) {
    setRuntimeStatusLocked_("update_skip_invalid_proc_size", "");
    return finish();
  }
  // Must come before the tracker call, so that the tracker knows the new target scale when it
  // searches this frame.
  maybeNotifyZoomChangeLocked_(frame->baseMetadata());

  rt::tracker::atom::AtomTrackResult track;
  // No exception may leave update: each becomes a default result whose status carries the reason.
  // cv::Exception derives from std::exception and so has to be caught first.
  try {
    track = tracker_->trackViewWithOffset(frame, procToFullScaleX_, procToFullScaleY_,
                                          trackerInputWidth_, trackerInputHeight_, 0, 0);
  } catch (const cv::Exception& e) {
    track = {};
    track.status = std::string("track_view_cv_exception:") + e.what();
  } catch (const std::exception& e) {
    track = {};
    track.status = std::string("track_view_exception:") + e.what();
  } catch (...) {
    track = {};
    track.status = "track_view_exception";
  }
  frameWidth_ = fw;
  frameHeight_ = fh;
  // The tracker works in its own input pixels; from here on the box is in full-frame pixels. With
  // a scale of 3, x = 100 becomes 300.
  const float X = track.box.x * procToFullScaleX_;
  const float Y = track.box.y * procToFullScaleY_;
  const float BW = track.box.w * procToFullScaleX_;
  const float BH = track.box.h * procToFullScaleY_;
  if (debugEnabled_ && debugFrameCounter_ <= 10) {
    RCLCPP_INFO(updateFlowLogger(),
                "[TRACK_DEBUG] frame=%llu: bbox_proc=[%.1f,%.1f,%.1f,%.1f] \xE2\x86\x92 "
                "bbox_full=[%.1f,%.1f,%.1f,%.1f] scale=[%.4f,%.4f] ok=%d score=%.3f",
                asUll(debugFrameCounter_), track.box.x, track.box.y, track.box.w, track.box.h, X, Y,
                BW, BH, procToFullScaleX_, procToFullScaleY_, track.ok ? 1 : 0, track.score);
  }
  // debugFrameCounter_ goes up in emitLocked_, so it counts published boxes and not calls. Adding
  // 1 gives the number this frame will have if its box is published, which makes the log lines
  // match. A period of 30 logs boxes 30, 60 and so on.
  const uint64_t frameNo = debugFrameCounter_ + 1;
  const bool gate = debugLogPeriod_ <= 1 || frameNo % static_cast<uint64_t>(debugLogPeriod_) == 0;
  if (track.ok) {
    rawBbox_[0] = X;
    rawBbox_[1] = Y;
    rawBbox_[2] = BW;
    rawBbox_[3] = BH;
    rawScore_ = track.score;
    if (gate) {
      TARVELIN_LOG(
          "raw_tracker_bbox frame=%llu x=%.2f y=%.2f w=%.2f h=%.2f raw_score=%.3f "
          "status=%s fw=%d fh=%d",
          asUll(frameNo), X, Y, BW, BH, track.score, track.status.c_str(), fw, fh);
    }
    // Sides are at least 1 pixel after rounding, so a tiny box does not become empty. Fitting then
    // moves it into the frame and keeps its size where possible.
    const cv::Rect rawI(roundHalfAway(X), roundHalfAway(Y), std::max(1, roundHalfAway(BW)),
                        std::max(1, roundHalfAway(BH)));
    const cv::Rect clamped = fitRectInsidePreserveSize(rawI, fw, fh);
    if (clamped != rawI) {
      TARVELIN_LOG("bbox_clamped raw_i=[%d,%d,%d,%d] clamped=[%d,%d,%d,%d] frame=%dx%d", rawI.x,
                   rawI.y, rawI.width, rawI.height, clamped.x, clamped.y, clamped.width,
                   clamped.height, fw, fh);
    }
    TrackingContext ctx;
    ctx.score = track.score;
    ctx.bbox = toBox(clamped);
    ctx.frameIndex = ++overlayFrameIndex_;
    // Each overlay sees what the one before it left in ctx. Only frames where the tracker
    // succeeded get here, so a tracker failure neither adds to the overlay counts nor clears them.
    for (auto& overlay : overlays_) overlay->process(ctx);
    if (!ctx.alive) {
      // A dead declaration that passed the debouncer ends the track.
      alive_ = false;
      setRuntimeStatusLocked_("overlay_dead", "");
      return finish();
    }
    // Nothing is published and lastTrackNs_ is not refreshed, so a long run of rejected frames
    // ends in the dead timeout.
    if (!ctx.accepted) {
      setRuntimeStatusLocked_("overlay_rejected", "");
      return finish();
    }
    cv::Rect keep = toRect(ctx.bbox);
    keep.width = std::max(keep.width, 1);
    keep.height = std::max(keep.height, 1);
    // Fitting a box that already fits changes nothing, so the comparison below finds only a box
    // that an overlay has replaced.
    keep = fitRectInsidePreserveSize(keep, fw, fh);
    if (keep != clamped) {
      ++trackFailHoldCount_;
      TARVELIN_LOG("overlay_bbox_hold score=%.3f keep_bbox=[%d,%d,%d,%d] candidate=[%d,%d,%d,%d]",
                   track.score, keep.x, keep.y, keep.width, keep.height, clamped.x, clamped.y,
                   clamped.width, clamped.height);
      setRuntimeStatusLocked_("overlay_bbox_hold", track.status);
      // A replaced box is published but counts as a hold: trackOkCount_ and lastTrackNs_ stay as
      // they are, and the timeout keeps running.
      emitLocked_(toBox(keep), publishedScoreLocked_(*frame, keep, track.score), fw, fh, result);
      return finish();
    }
    if (gate && debugEnabled_) {
      char line[512];
      std::snprintf(line, sizeof line,
                    "bbox_pipeline frame=%llu proc=[%.2f,%.2f,%.2f,%.2f] "
                    "raw_full=[%.2f,%.2f,%.2f,%.2f] final=[%d,%d,%d,%d] scale=[%.6f,%.6f] "
                    "proc_frame=%dx%d full_frame=%dx%d status=%s",
                    asUll(frameNo), track.box.x, track.box.y, track.box.w, track.box.h, X, Y, BW,
                    BH, clamped.x, clamped.y, clamped.width, clamped.height, procToFullScaleX_,
                    procToFullScaleY_, trackerInputWidth_, trackerInputHeight_, fw, fh,
                    track.status.c_str());
      algoPluginDebugLog("TarvelinAlgo", "%s", line);
      RCLCPP_INFO(updateFlowLogger(), "%s", line);
    }
    ++trackOkCount_;
    TARVELIN_LOG("track_ok final=[%d,%d,%d,%d] raw=[%.2f,%.2f,%.2f,%.2f] score=%.3f", clamped.x,
                 clamped.y, clamped.width, clamped.height, X, Y, BW, BH, track.score);
    setRuntimeStatusLocked_("track_ok", track.status);
    const float published = publishedScoreLocked_(*frame, clamped, track.score);
    // A box that no longer looks like the designated target (drifted onto clutter or grown round
    // a look-alike) must not teach the tracker: learnt, it made the tracker's model of the target
    // that box, and the track never came back. The next frames learn nothing until one looks
    // like the target again.
    const double look = appearanceAt(vision::host_access::y(*frame), initAppearance_, clamped);
    // Called on every good frame, so one that looks right again lifts the hold. A look of -1 lifts
    // it too, as nothing speaks against the box then.
    tracker_->holdLearning(look >= 0.0 && look < kMinAppearance);
    emitLocked_(toBox(clamped), published, fw, fh, result);
    uint64_t now = nowNs_();
    // Zero means "no time yet" to maybeMarkTrackingDeadLocked_, so a reading of 0 is taken again.
    // Apart from arming, this is where update proves the track alive; held and rejected frames do
    // not get this far.
    if (now == 0) now = nowNs_();
    lastTrackNs_ = now;
    return finish();
  }
  // The tracker lost the target but an earlier box is known: it is repeated with score 0, so
  // consumers keep a position while the timeout runs on. emitLocked_ stores the box again, and the
  // next failure repeats it in turn.
  if (bbox_.w > 0 && bbox_.h > 0) {
    ++trackFailHoldCount_;
    TARVELIN_LOG("track_fail_hold reason=%s keep_bbox=[%d,%d,%d,%d] raw_score=%.3f",
                 track.status.c_str(), bbox_.x, bbox_.y, bbox_.w, bbox_.h, track.score);
    setRuntimeStatusLocked_("track_fail_hold", track.status);
    cv::Rect held = toRect(bbox_);
    held.width = std::max(held.width, 1);
    held.height = std::max(held.height, 1);
    emitLocked_(toBox(fitRectInsidePreserveSize(held, fw, fh)), 0.0f, fw, fh, result);
    return finish();
  }
  // No box is known yet, so the output stays empty.
  ++trackFailCount_;
  TARVELIN_LOG("track_fail reason=%s raw_score=%.3f", track.status.c_str(), track.score);
  setRuntimeStatusLocked_("track_fail", track.status);
  return finish();
}

namespace {

// Normalised correlation of the box's luma with the designation patch, the best over shifts of
// a tenth of the box (a box is never placed to the pixel) and over the target filling 72-100 % of
// the box (the tracker's box may have grown around it); -1 where it cannot be judged (a box too
// small or mostly outside the frame). Compared at most 64 px a side: the shape matters, not the
// grain.
double appearanceAt(const cv::Mat& luma, const cv::Mat& patch, const cv::Rect& box) {
  if (luma.empty() || patch.empty()) return -1.0;
  const cv::Rect b = box & cv::Rect(0, 0, luma.cols, luma.rows);
  // At least three quarters of the box must lie inside the frame. Of a 100x100 box with 70 columns
  // visible, 7000 * 4 is less than 10000 * 3, so it is not judged.
  if (b.width < 12 || b.height < 12 || b.area() * 4 < box.area() * 3) return -1.0;
  // Only the middle of the patch is compared, a tenth cut from each side, which leaves the
  // template room to slide inside the region.
  const int px = patch.cols / 10, py = patch.rows / 10;
  const cv::Rect patchCore(px, py, patch.cols - 2 * px, patch.rows - 2 * py);
  if (patchCore.width < 4 || patchCore.height < 4) return -1.0;
  // One factor for both sides keeps the shape: a 200x100 box gets 0.32 and becomes 64x32. Small
  // boxes are never enlarged.
  const double f = std::min(1.0, 64.0 / std::max(b.width, b.height));
  cv::Mat region;
  if (f < 1.0) {
    cv::resize(luma(b), region, cv::Size(), f, f, cv::INTER_AREA);
  } else {
    region = luma(b);
  }
  // The margins set how far the template can shift. For a region 64 wide, mx is 6 and the full
  // template 52, which leaves 13 positions, or 6 pixels either way.
  const int mx = std::max(1, region.cols / 10), my = std::max(1, region.rows / 10);
  // Starting at 0 turns a negative correlation into 0, because -1 is reserved for "cannot be
  // judged".
  double best = 0.0;
  // A smaller fill shrinks the template and so widens the search: at 0.72 the 52 pixels become 37,
  // with 28 positions in a region of 64.
  for (const double fill : {1.0, 0.85, 0.72}) {
    const cv::Size side(static_cast<int>(std::lround((region.cols - 2 * mx) * fill)),
                        static_cast<int>(std::lround((region.rows - 2 * my) * fill)));
    if (side.width < 4 || side.height < 4) continue;
    cv::Mat templ, response;
    cv::resize(patch(patchCore), templ, side, 0, 0, cv::INTER_AREA);
    // This method subtracts the means and divides by the contrast, so a target that is merely
    // brighter or darker than at designation still matches.
    cv::matchTemplate(region, templ, response, cv::TM_CCOEFF_NORMED);
    double peak = 0.0;
    cv::minMaxLoc(response, nullptr, &peak);
    best = std::max(best, peak);
  }
  return best;
}

// The chroma plane has half the luma resolution in each direction, so full-frame boxes are halved
// before they index it.
cv::Rect halved(const cv::Rect& r) {
  return {r.x / 2, r.y / 2, r.width / 2, r.height / 2};
}

}  // namespace

// Gives the mean of the two chroma channels inside the box less their mean in a ring around it.
// Taking the difference cancels a colour cast shared by target and background. Returns nullopt if
// the box or its ring is too small to judge.
std::optional<cv::Vec2d> TarvelinAlgo::hueContrastAt(const vision::VisionPicture& picture,
                                                     const cv::Rect& box) {
  const cv::Mat uv = vision::host_access::uv(picture);
  const cv::Rect frame(0, 0, uv.cols, uv.rows);
  const cv::Rect inner = halved(box) & frame;
  if (uv.empty() || inner.width < 3 || inner.height < 3) return std::nullopt;
  // The ring: the box grown by half its size on each side, less the box.
  const cv::Rect grown = cv::Rect(inner.x - inner.width / 2, inner.y - inner.height / 2,
                                  inner.width * 2, inner.height * 2) &
                         frame;
  const double n = inner.area();
  const double ringArea = static_cast<double>(grown.area()) - n;
  // An unclipped ring has three times the area of the box: 20x10 grows to 40x20, leaving 600 of
  // 800. At the frame edge it is cut, and below half the box area its mean says too little.
  if (ringArea < 0.5 * n) return std::nullopt;
  const cv::Scalar in = cv::sum(uv(inner));
  const cv::Scalar all = cv::sum(uv(grown));
  // Subtracting the inner sum from the grown one leaves the sum of the ring alone, so no mask is
  // needed.
  return cv::Vec2d(in[0] / n - (all[0] - in[0]) / ringArea,
                   in[1] / n - (all[1] - in[1]) / ringArea);
}

// Can only lower the tracker's score. The luma check comes first, then the hue check; where either
// cannot be judged it has no say. A score of 0.9 on a doubtful box becomes 0.45, while 0.3 stays
// 0.3.
float TarvelinAlgo::publishedScoreLocked_(const vision::VisionPicture& frame, const cv::Rect& box,
                                          float score) const {
  const double look = appearanceAt(vision::host_access::y(frame), initAppearance_, box);
  if (look >= 0.0 && look < kMinAppearance) return std::min(score, kUnsureScore);
  // A faded target's luma is mostly the clutter it covered, so a box left on that clutter still
  // looks like the designation there. What is the target's own is its hue against its
  // surroundings: a box whose contrast has lost most of it is on the clutter.
  if (!initHueContrast_) return score;
  const std::optional<cv::Vec2d> now = hueContrastAt(frame, box);
  if (!now) return score;
  const cv::Vec2d& d0 = *initHueContrast_;
  // The share of the original contrast that is left, measured along its own direction. With d0 =
  // (10, 0) and now = (4, 3) it is 40 / 100 = 0.4; the sideways part does not count, and a
  // reversed contrast is negative.
  const double kept = now->dot(d0) / d0.dot(d0);
  return kept < kMinHueKept ? std::min(score, kUnsureScore) : score;
}

// The one place where a detection is appended. It also updates the state that later frames depend
// on, so a box must be published through here and already be fitted to the frame. The score is
// limited to 0..1; the tracker's own value stays in rawScore_.
void TarvelinAlgo::emitLocked_(const BBox& box, float score, int fw, int fh,
                               DetectionResult& result) {
  const float s = score < 0.0f ? 0.0f : (score > 1.0f ? 1.0f : score);
  DetectionResult::Det det;
  det.x = box.x;
  det.y = box.y;
  det.w = box.w;
  det.h = box.h;
  det.class_id = publishedClassId_;
  det.class_name = publishedClassName_;
  det.tracker_id = publishedTrackerId_;
  det.score = s;
  result.detections.push_back(det);
  // This is the box that update repeats when the tracker fails on a following frame.
  bbox_ = box;
  score_ = s;
  // Raised before the period check, so the number logged here equals frameNo in update.
  ++debugFrameCounter_;
  if (debugEnabled_ &&
      (debugLogPeriod_ < 2 || debugFrameCounter_ % static_cast<uint64_t>(debugLogPeriod_) == 0)) {
    const float cx = static_cast<float>(box.x) + static_cast<float>(box.w) / 2.0f;
    const float cy = static_cast<float>(box.y) + static_cast<float>(box.h) / 2.0f;
    char line[768];
    // The status and detail texts have no fixed length; snprintf cuts the line at the buffer size
    // instead of writing past it.
    std::snprintf(line, sizeof line,
                  "emit_bbox frame=%llu x=%d y=%d w=%d h=%d cx=%.1f cy=%.1f nx=%.4f ny=%.4f "
                  "score=%.3f raw_score=%.3f status=%s detail=%s stats(ok=%llu fail=%llu "
                  "hold=%llu) class_id=%d tracker_id=%d",
                  asUll(debugFrameCounter_), box.x, box.y, box.w, box.h, cx, cy,
                  fw > 1 ? cx / static_cast<float>(fw) : cx,
                  fh > 1 ? cy / static_cast<float>(fh) : cy, s, rawScore_, runtimeStatus_.c_str(),
                  runtimeDetail_.c_str(), asUll(trackOkCount_), asUll(trackFailCount_),
                  asUll(trackFailHoldCount_), det.class_id, det.tracker_id);
    algoPluginDebugLog("TarvelinAlgo", "%s", line);
    RCLCPP_INFO(updateFlowLogger(), "%s", line);
  }
}

// Starts the saved designation once the first picture arrives. That picture is only the trigger:
// box and image come from pendingInit_. True means a start-up was launched; on false, update looks
// at the status text to see whether a reason was already recorded here.
bool TarvelinAlgo::maybeLaunchDeferredInitLocked_(const PicturePtr& picture) {
  if (!deferredInitPending_ || initWorkerLaunched_ || initialized_ || tracker_) return false;
  if (!picture) {
    initPhase_ = InitPhase::WaitingFirstUpdate;
    setRuntimeStatusLocked_("wait_first_update_no_frame", "");
    return false;
  }
  if (pendingInit_ && pendingInit_->picture) {
    // The cancelled start-up of an earlier designation is still ending: this one waits for it
    // (one start-up at a time) and the phase stays as init left it.
    if (initWorker_) return false;
    // Cleared before the launch so that the next frame does not start the same request again. The
    // wait above returns with the flag still set and is therefore retried.
    deferredInitPending_ = false;
    bbox_ = pendingInit_->fullBox;
    if (debugEnabled_) {
      const auto& r = *pendingInit_;
      RCLCPP_INFO(updateFlowLogger(),
                  "[TRACK_FLOW][TN] deferred_init_launch steady_ns=%llu generation=%llu "
                  "update_pic_ptr=%p update_pic_ts=%llu init_pic_ptr=%p init_pic_ts=%llu "
                  "bbox_full=[%d,%d,%d,%d] bbox_proc=[%d,%d,%d,%d]",
                  asUll(nowNs_()), asUll(initGeneration_), static_cast<const void*>(picture.get()),
                  asUll(picture->getTimestamp()), static_cast<const void*>(r.picture.get()),
                  asUll(r.picture->getTimestamp()), r.fullBox.x, r.fullBox.y, r.fullBox.w,
                  r.fullBox.h, r.procBox.x, r.procBox.y, r.procBox.w, r.procBox.h);
    }
    return launchInitWorkerLocked_();
  }
  // Without a saved picture there is nothing to start from. Clearing the flag makes this final for
  // the request instead of failing again on every frame.
  deferredInitPending_ = false;
  initPhase_ = InitPhase::Failed;
  setRuntimeStatusLocked_("init_fail_missing_saved_init_frame", "");
  return false;
}

// Returns true once the tracker may be run. Without a preposition it arms at once; with one it
// waits until the camera points at the target, then moves the tracker to where the box should now
// be. Each refusal after the first checks records a status and leaves the state unarmed for
// another try.
bool TarvelinAlgo::tryArmTrackingLocked_(const PicturePtr& picture) {
  if (trackingArmed_) return true;
  if (!initialized_ || !tracker_) return false;
  if (!config_.preposition_enabled || !prepositionPending_) {
    initPhase_ = InitPhase::Ready;
    trackingArmed_ = true;
    prepositionPending_ = false;
    // Without a known start view the zoom reference is not set here, and
    // maybeNotifyZoomChangeLocked_ can take the first readable view instead.
    if (initViewValid_) {
      zoomRefHfovDeg_ = initHfovDeg_;
      zoomRefVfovDeg_ = initVfovDeg_;
      zoomRefValid_ = true;
    }
    return true;
  }
  if (!picture) {
    setRuntimeStatusLocked_("wait_alignment_no_frame", "");
    return false;
  }
  const int W = static_cast<int>(picture->width());
  const int H = static_cast<int>(picture->height());
  // A source size of 0 is still unknown and is not compared.
  if ((sourceWidth_ > 0 && W != sourceWidth_) || (sourceHeight_ > 0 && H != sourceHeight_)) {
    setRuntimeStatusLocked_("wait_alignment_source_size_changed", "");
    return false;
  }
  BBox box;
  double dx = 0, dy = 0, hfov = 0, vfov = 0;
  if (!tryBuildExpectedBBoxLocked_(picture->baseMetadata(), W, H, box, dx, dy, hfov, vfov)) {
    setRuntimeStatusLocked_("wait_alignment_metadata", "");
    return false;
  }
  // Offsets are fractions of the view, so 0.05 is 3 degrees in a 60 degree view, or 96 pixels of
  // 1920. Until both are within that, the camera is still moving or off target.
  if (std::fabs(dx) > 0.05 || std::fabs(dy) > 0.05) {
    setRuntimeStatusLocked_("wait_alignment",
                            "dx_norm=" + streamNumber(dx) + " dy_norm=" + streamNumber(dy));
    return false;
  }
  // The tracker takes its box in its own input pixels, so the expected box is scaled down, kept at
  // least 1 pixel a side and fitted to that input.
  const cv::Rect proc = fitRectInsidePreserveSize(
      cv::Rect(static_cast<int>(std::lroundf(box.x * fullToProcScaleX_)),
               static_cast<int>(std::lroundf(box.y * fullToProcScaleY_)),
               std::max(1, static_cast<int>(std::lroundf(box.w * fullToProcScaleX_))),
               std::max(1, static_cast<int>(std::lroundf(box.h * fullToProcScaleY_)))),
      trackerInputWidth_, trackerInputHeight_);
  const rt::tracker::base::BBox procBox{static_cast<float>(proc.x), static_cast<float>(proc.y),
                                        static_cast<float>(proc.width),
                                        static_cast<float>(proc.height)};
  std::string text;
  // A refused teleport changes none of the arming state, so the next aligned frame tries again.
  if (!tracker_->teleport(procBox, &text)) {
    TARVELIN_LOG("teleport_failed status=%s", text.c_str());
    if (debugEnabled_) {
      RCLCPP_INFO(updateFlowLogger(),
                  "[TRACK_FLOW][TN] teleport_failed steady_ns=%llu pic_ptr=%p pic_ts=%llu "
                  "bbox_full=[%d,%d,%d,%d] bbox_proc=[%d,%d,%d,%d] status=%s",
                  asUll(nowNs_()), static_cast<const void*>(picture.get()),
                  asUll(picture->getTimestamp()), box.x, box.y, box.w, box.h, proc.x, proc.y,
                  proc.width, proc.height, text.c_str());
    }
    setRuntimeStatusLocked_("teleport_failed", text);
    return false;
  }
  trackingArmed_ = true;
  uint64_t now = nowNs_();
  if (now == 0) now = nowNs_();
  initPhase_ = InitPhase::Ready;
  // The dead timeout counts from arming, so the time the camera took to move is not held against
  // the track.
  lastTrackNs_ = now;
  bbox_ = box;
  // The reference is the current view, not the one at designation: the teleported box was already
  // scaled for it, and the old reference would make the next zoom check apply the same change
  // twice.
  zoomRefHfovDeg_ = hfov;
  zoomRefVfovDeg_ = vfov;
  zoomRefValid_ = true;
  if (debugEnabled_) {
    RCLCPP_INFO(updateFlowLogger(),
                "[TRACK_FLOW][TN] tracking_armed steady_ns=%llu pic_ptr=%p pic_ts=%llu "
                "bbox_full=[%d,%d,%d,%d] dx_norm=%.5f dy_norm=%.5f hfov=%.3f vfov=%.3f",
                asUll(nowNs_()), static_cast<const void*>(picture.get()),
                asUll(picture->getTimestamp()), box.x, box.y, box.w, box.h, dx, dy, hfov, vfov);
  }
  setRuntimeStatusLocked_("teleport_ok", text);
  return true;
}

// Predicts where the designated box appears in the present view, from the change in camera angles
// and zoom. dxNorm and dyNorm tell how far the target is from the centre, as fractions of the
// view. The outputs count only when it returns true.
bool TarvelinAlgo::tryBuildExpectedBBoxLocked_(const vision::VisionPicture::BaseMetadata& meta,
                                               int frameWidth, int frameHeight, BBox& box,
                                               double& dxNorm, double& dyNorm, double& hfovDeg,
                                               double& vfovDeg) const {
  if (!prepositionPending_ || !initViewValid_ || frameWidth <= 0 || frameHeight <= 0 ||
      initBoxFull_.w <= 0 || initBoxFull_.h <= 0) {
    return false;
  }
  double pan = 0, tilt = 0;
  if (!tryReadViewGeometry(meta, pan, tilt, hfovDeg, vfovDeg)) return false;
  // The pan difference takes the short way round, so a target across the 180 degree seam works.
  // With pan 10, target 13 and a 60 degree view, dxNorm is 0.05 and the centre falls at 0.55 *
  // 1920 = 1056.
  dxNorm = shortestAngleDeltaDeg(pan, prepositionTargetPanDeg_) / hfovDeg;
  // The operands are swapped compared with pan because image rows grow downwards: a target above
  // the view centre gives a negative offset.
  dyNorm = (tilt - prepositionTargetTiltDeg_) / vfovDeg;
  // A narrower view enlarges the target in proportion: from 60 to 30 degrees, a box 40 wide is
  // expected at 80. The configured ratios to the designated size then limit this.
  const double ew = std::max(1.0, initHfovDeg_ / hfovDeg * initBoxFull_.w);
  const double eh = std::max(1.0, initVfovDeg_ / vfovDeg * initBoxFull_.h);
  const double cw = clampSizeFromReference(initBoxFull_.w, ew, config_.min_ratio_from_initial_size,
                                           config_.max_ratio_from_initial_size);
  const double ch = clampSizeFromReference(initBoxFull_.h, eh, config_.min_ratio_from_initial_size,
                                           config_.max_ratio_from_initial_size);
  if (debugEnabled_ && (std::fabs(cw - ew) > 1e-6 || std::fabs(ch - eh) > 1e-6)) {
    algoPluginDebugLog("TarvelinAlgo",
                       "preposition_expected_bbox_clamped raw=(%.2f,%.2f) clamped=(%.2f,%.2f) "
                       "ref=(%d,%d) scale_limits=[%.3f,%.3f]",
                       ew, eh, cw, ch, initBoxFull_.w, initBoxFull_.h,
                       static_cast<double>(config_.min_ratio_from_initial_size),
                       static_cast<double>(config_.max_ratio_from_initial_size));
  }
  // Half the size is taken off the predicted centre to get the top left corner.
  const cv::Rect r(static_cast<int>(std::lround((dxNorm + 0.5) * frameWidth - 0.5 * cw)),
                   static_cast<int>(std::lround((dyNorm + 0.5) * frameHeight - 0.5 * ch)),
                   std::max(1, static_cast<int>(std::lround(cw))),
                   std::max(1, static_cast<int>(std::lround(ch))));
  box = toBox(fitRectInsidePreserveSize(r, frameWidth, frameHeight));
  return true;
}

// Tells the tracker when the camera zoomed between two frames, so that it can rescale its target.
// Frames without readable view data are passed over and keep the old reference.
void TarvelinAlgo::maybeNotifyZoomChangeLocked_(const vision::VisionPicture::BaseMetadata& meta) {
  if (!trackingArmed_ || !initialized_ || !tracker_) return;
  double pan = 0, tilt = 0, hfov = 0, vfov = 0;
  if (!tryReadViewGeometry(meta, pan, tilt, hfov, vfov)) return;
  if (!zoomRefValid_) {
    zoomRefHfovDeg_ = hfov;
    zoomRefVfovDeg_ = vfov;
    zoomRefValid_ = true;
    return;
  }
  float factor = 1.0f;
  // Changes of up to 2 % are not reported. From 60x40 to 57x38 degrees the factor is about 1.053
  // and is passed on.
  if (tryComputeZoomScaleFactor(zoomRefHfovDeg_, zoomRefVfovDeg_, hfov, vfov, factor) &&
      std::fabs(factor - 1.0f) > 0.02f) {
    std::string text;
    // A refusal is only logged; the frame is tracked all the same.
    const bool accepted = tracker_->zoomChanged(factor, &text);
    if (debugEnabled_) {
      const char* event = accepted ? "zoom_changed" : "zoom_changed_failed";
      const std::string shown = accepted && text.empty() ? "zoom_changed_ok" : text;
      RCLCPP_INFO(updateFlowLogger(),
                  "[TRACK_FLOW][TN] %s steady_ns=%llu scale_factor=%.5f hfov_prev=%.3f "
                  "hfov_now=%.3f vfov_prev=%.3f vfov_now=%.3f status=%s",
                  event, asUll(nowNs_()), factor, zoomRefHfovDeg_, hfov, zoomRefVfovDeg_, vfov,
                  shown.c_str());
      algoPluginDebugLog("TarvelinAlgo", "%s factor=%.4f status=%s", event, factor, shown.c_str());
    }
  }
  // Moves on with every readable frame, whether or not the tracker was told, so the factor is the
  // change since the last readable view and not since arming.
  zoomRefHfovDeg_ = hfov;
  zoomRefVfovDeg_ = vfov;
}

// Ends a track that has had no good frame for dead_timeout_s. A timeout of 0 or less switches this
// off, and an unarmed track is not timed. Once alive_ is false it returns at once, so the death is
// reported a single time.
void TarvelinAlgo::maybeMarkTrackingDeadLocked_(uint64_t nowNs) {
  if (!alive_ || !trackingArmed_ || !(config_.dead_timeout_s > 0.0f)) return;
  const uint64_t now = nowNs != 0 ? nowNs : nowNs_();
  // No good frame has been timed yet, so the clock starts now instead of at the steady clock's
  // epoch, which would look like a huge gap.
  if (lastTrackNs_ == 0) {
    lastTrackNs_ = now;
    return;
  }
  // The subtraction is unsigned, so now must not lie before lastTrackNs_; finish keeps to this by
  // reading the clock after update has stored its time.
  const double elapsed = static_cast<double>(now - lastTrackNs_) / 1e9;
  if (elapsed < config_.dead_timeout_s) return;
  alive_ = false;
  // Copied before the status is overwritten, so that the report still shows what the track was
  // doing when it timed out.
  const std::string previous = runtimeStatus_;
  setRuntimeStatusLocked_("tracking_dead_timeout",
                          "elapsed_s=" + streamNumber(elapsed) + " timeout_s=" +
                              streamNumber(config_.dead_timeout_s) + " last_status=" + previous);
  if (debugEnabled_) {
    RCLCPP_WARN(updateFlowLogger(),
                "[TRACK_FLOW][TN] tracking_declared_dead steady_ns=%llu elapsed_s=%.3f "
                "timeout_s=%.3f last_status=%s",
                asUll(now), elapsed, static_cast<double>(config_.dead_timeout_s), previous.c_str());
  }
}
