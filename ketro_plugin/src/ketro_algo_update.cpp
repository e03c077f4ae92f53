// KetroAlgo::update: admission, one tracking step, the score states (low-score latch with
// re-arming, occlusion timer, hold of the last good box) and the status words.
#include <algorithm>
#include <sstream>

#include "algomanager/AlgoPluginSupport.hpp"
#include "ketro_plugin/KetroAlgo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The highest score a step that is not good may publish.
constexpr float kUnsureScore = 0.45f;

}  // namespace

// A frame that does not reach the tracking step; the status word follows the phase.
std::vector<AlgoOutput> KetroAlgo::skipLocked_(bool haveFrame, bool* ok) {
  switch (initState_.phase) {
    case kWarmingUp:
      runtimeStatus_ = "update_skip_warming_up";
      break;
    case kWaitingAlignment:
      runtimeStatus_ = "update_skip_waiting_alignment";
      break;
    case kFailed:
      runtimeStatus_ = "update_skip_init_failed";
      alive_ = false;
      if (ok != nullptr) *ok = false;
      break;
    default:
      runtimeStatus_ = !haveFrame ? "update_skip_not_initialized"
                       : tracker_ ? "update_skip_no_frame"
                                  : "update_skip_no_tracker";
      break;
  }
  return {makeDetectionsOutput_(DetectionResult())};
}

std::vector<AlgoOutput> KetroAlgo::update(const AlgoPictureList& pictures, bool* ok) {
  if (ok != nullptr) *ok = true;
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  const Clock::time_point t0 = Clock::now();

  std::lock_guard<std::mutex> lock(mutex_);
  pollInitWorkersLocked_();
  updateCalls_ += 1;
  DetectionResult detections;
  auto emptyOutput = [] {
    return std::vector<AlgoOutput>{makeDetectionsOutput_(DetectionResult())};
  };
  auto deadSkip = [&] {
    // A failed start-up has made the instance dead; it is reported as what it is.
    if (initState_.phase == kFailed) return skipLocked_(false, ok);
    runtimeStatus_ = "update_skip_dead";
    return emptyOutput();
  };

  if (!trackingArmed_) {
    if (!initialized_) return alive_ ? skipLocked_(false, ok) : deadSkip();
    if (!tracker_) return alive_ ? skipLocked_(true, ok) : deadSkip();
    if (config_.preposition_enabled && havePrepositionTarget_ && !picture) {
      return alive_ ? skipLocked_(true, ok) : deadSkip();
    }
    if (!tryArmTrackingLocked_(picture)) return emptyOutput();
  }
  if (!initialized_) return alive_ ? skipLocked_(false, ok) : deadSkip();
  if (!alive_) return deadSkip();
  if (!tracker_ || !picture) return skipLocked_(true, ok);

  if (skipNextUpdate_) {
    skipNextUpdate_ = false;
    runtimeStatus_ = "update_skip_after_teleport";
    runtimeDetail_.clear();
    return emptyOutput();
  }

  const Clock::time_point t1 = Clock::now();
  const int32_t W = static_cast<int32_t>(picture->width());
  const int32_t H = static_cast<int32_t>(picture->height());
  auto failPrepare = [&](const std::string& detail) {
    alive_ = false;
    runtimeStatus_ = "update_fail_prepare_frame";
    runtimeDetail_ = detail;
    return emptyOutput();
  };
  if (W <= 0 || H <= 0) return failPrepare("invalid_source_size");
  if (W != sourceWidth_ || H != sourceHeight_) {
    return failPrepare("source_size_changed:" + std::to_string(W) + "x" + std::to_string(H));
  }
  lastFrameWidth_ = W;
  lastFrameHeight_ = H;
  PreparePerfSnapshot prepare;
  prepare.prepare_ms = elapsedMs(t1, Clock::now());
  if (trackerInputWidth_ < 1 || trackerInputHeight_ < 1) {
    return failPrepare("invalid_tracker_input_size");
  }

  try {
    const Clock::time_point t2 = Clock::now();
    float rawScore = 0.0f;
    const cv::Rect2f rect =
        tracker_->track(picture, procToFullScaleX_, procToFullScaleY_, &rawScore);
    const Clock::time_point t3 = Clock::now();
    rawBbox_ = mapProcToFullLocked_(rect);
    score_ = rawScore < 0.0f ? 0.0f : (rawScore > 1.0f ? 1.0f : rawScore);
    peakRatio_ = tracker_->last_peak;
    relativeShift_ = tracker_->last_shift;
    scaleChange_ = tracker_->last_scale;
    updateAccepted_ = tracker_->gate_moved;
    updateDamping_ = tracker_->gate_alpha;
    const bool reacquired = tracker_->reacquired;
    const float T = config_.score_timeout_threshold;
    const int32_t N = config_.score_timeout_frames;
    const int32_t R = config_.score_rearm_frames;
    const int32_t O = config_.occlusion_timeout_ms;
    const bool lost = tracker_->motion_state == ketro_plugin::kLost;
    const bool good = updateAccepted_ && score_ >= T && !lost;

    bool emit = false;
    bool emitHeld = false;
    if (good) {
      occlusionStartMs_ = 0;
      occlusionElapsedMs_ = 0;
      if (reacquired) {
        lowScoreStreak_ = scoreRearmStreak_ = 0;
        scoreTimeoutLatched_ = false;
        trackOkCount_ += 1;
        emit = true;
      } else if (scoreTimeoutLatched_) {
        scoreRearmStreak_ += 1;
        if (R <= scoreRearmStreak_) {
          lowScoreStreak_ = scoreRearmStreak_ = 0;
          scoreTimeoutLatched_ = false;
          trackOkCount_ += 1;
          emit = true;
        }
      } else {
        trackOkCount_ += 1;
        lowScoreStreak_ = 0;
        emit = true;
      }
      if (emit) {
        lastGoodBbox_ = rawBbox_;
        lastGoodBboxValid_ = true;
      }
    } else {
      bool expired = false;
      const int64_t now = static_cast<int64_t>(steadyNowMs());
      if (occlusionStartMs_ == 0) {
        occlusionStartMs_ = now;
        occlusionElapsedMs_ = 0;
      } else {
        occlusionElapsedMs_ = now - occlusionStartMs_;
        if (O > 0 && occlusionElapsedMs_ >= O) {
          alive_ = false;
          scoreRearmStreak_ = 0;
          scoreTimeoutLatched_ = false;
          expired = true;
        }
      }
      if (scoreTimeoutLatched_ && !expired) {
        scoreRearmStreak_ = 0;
        trackLowScoreCount_ += 1;
      } else {
        lowScoreStreak_ += 1;
        trackLowScoreCount_ += 1;
        if (N > 0 && lowScoreStreak_ >= N) {
          if (R > 0) {
            scoreTimeoutLatched_ = true;
            scoreRearmStreak_ = 0;
          } else {
            alive_ = false;
          }
        } else if (alive_) {
          emit = true;
          emitHeld = config_.hold_last_bbox_on_low_score && lastGoodBboxValid_;
        }
      }
    }
    if (emit) {
      bbox_ = emitHeld ? lastGoodBbox_ : rawBbox_;
      DetectionResult::Det det;
      det.x = bbox_.x;
      det.y = bbox_.y;
      det.w = bbox_.w;
      det.h = bbox_.h;
      det.class_id = targetClassId_;
      det.class_name = targetClassName_;
      det.tracker_id = targetTrackerId_;
      // Only a good step publishes the network's score. A blocked, lost or weak step shows a box
      // that is not where the network put the target (or not sure of it): its score stays below
      // every healthy reading downstream (the overlay's green starts at 0.55).
      det.score = good ? score_ : std::min(score_, kUnsureScore);
      detections.detections.push_back(det);
    }

    frameCount_ += 1;
    std::ostringstream detail;
    if (!alive_) {
      runtimeStatus_ = "track_dead_occlusion_timeout";
      detail << "occlusion_elapsed_ms=" << occlusionElapsedMs_ << " timeout_ms=" << O
             << " score=" << score_;
    } else if (scoreTimeoutLatched_) {
      runtimeStatus_ = "overlay_rejected";
      detail << "rearm_streak=" << scoreRearmStreak_ << "/" << R;
    } else if (lost) {
      runtimeStatus_ = "track_lost";
      detail << "score=" << score_ << " reacquire_streak=" << tracker_->reacquire_streak;
    } else if (reacquired) {
      runtimeStatus_ = "track_reacquired_jump";
      detail << "score=" << score_ << " damping=" << updateDamping_;
    } else if (!updateAccepted_) {
      runtimeStatus_ = "track_jump_blocked";
      detail << "score=" << score_ << " damping=" << updateDamping_
             << " occlusion_elapsed_ms=" << occlusionElapsedMs_ << " timeout_ms=" << O;
    } else if (score_ >= T) {
      runtimeStatus_ = "track_ok";
    } else {
      runtimeStatus_ = emitHeld ? "track_low_score_hold" : "track_low_score";
      detail << "score_below_threshold:" << T << " timeout_streak=" << lowScoreStreak_ << "/" << N;
    }
    runtimeDetail_ = detail.str();

    const int32_t period = config_.debug_log_period;
    if (debug_ && (period <= 1 || frameCount_ % static_cast<uint64_t>(period) == 0)) {
      algoPluginDebugLog(
          getName().c_str(),
          "track status=%s score=%.3f peak=%.3f shift=%.3f scale=%.3f bbox=[%d,%d,%d,%d] "
          "low_streak=%d rearm_streak=%d latched=%d alive=%d",
          runtimeStatus_.c_str(), static_cast<double>(score_), static_cast<double>(peakRatio_),
          static_cast<double>(relativeShift_), static_cast<double>(scaleChange_), bbox_.x, bbox_.y,
          bbox_.w, bbox_.h, lowScoreStreak_, scoreRearmStreak_, scoreTimeoutLatched_ ? 1 : 0,
          alive_ ? 1 : 0);
    }
    const Clock::time_point end = Clock::now();
    recordPerfWindowLocked_(prepare, elapsedMs(t2, t3), elapsedMs(t3, end), elapsedMs(t0, end));
  } catch (const std::exception& e) {
    trackExceptionCount_ += 1;
    alive_ = false;
    if (ok != nullptr) *ok = false;
    runtimeStatus_ = "track_exception";
    runtimeDetail_ = e.what();
    if (debug_) algoPluginDebugLog(getName().c_str(), "track_exception reason=%s", e.what());
  }
  return {makeDetectionsOutput_(detections)};
}
