// KetroTrt: one tracking step (crop, inference, GPU decode), the confidence and the motion gate.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ketro_plugin/KetroTrt.hpp"
#include "ketro_plugin/Trace.hpp"
#include "ketro_trt_internal.hpp"
#include "vision/VisionPicture.hpp"

namespace ketro_plugin {

using internal::Clock;
using internal::msBetween;

namespace {

// Must run after decode_last_outputs(), which runs the decoder and then finalises the engine's
// pending timings; called earlier it would copy numbers that do not yet belong to this step. The
// crop, normalise and total times are left to the callers, which measure them on their own clock.
void copyStepTimings(TrackTimings& t, const EngineWrapper& engine,
                     const detail::SearchDecodeCuda& decoder) {
  t.copy_in_cpu_ms = engine.timings.search_copy_cpu_ms;
  t.copy_in_gpu_ms = engine.timings.search_copy_gpu_ms;
  t.enqueue_cpu_ms = engine.timings.enqueue_cpu_ms;
  t.copy_out_ms = engine.timings.copy_out_cpu_ms;
  t.sync_ms = engine.timings.sync_ms;
  t.infer_gpu_ms = engine.timings.infer_gpu_ms;
  t.decode_kernel_gpu_ms = decoder.kernel_gpu_ms;
  t.decode_copy_gpu_ms = decoder.copy_gpu_ms;
  t.decode_sync_cpu_ms = decoder.sync_wait_ms;
  t.decode_total_ms = decoder.total_ms;
  t.search_from_device = engine.timings.search_from_device;
}

}  // namespace

// Device path. The crop is placed from the center and size left by the previous step, and
// decode_last_outputs() then moves both, so steps must run one after another and in frame order.
cv::Rect2f KetroTrt::track(const PicturePtr& picture, float scaleX, float scaleY, float* score) {
  if (active_engine_ == nullptr) throw std::runtime_error("Tracker is not initialized");
  if (!picture) throw std::runtime_error("VisionPicture is null");
  track_timings = TrackTimings();
  const Clock::time_point t0 = Clock::now();
  float sZ = 0.0f, scaleZ = 0.0f, sX = 0.0f;
  cropGeometry_(sZ, scaleZ, sX);
  // At least one pixel, so that a tiny target still gives a crop: an sX of 0.3 rounds to 0 and
  // becomes 1.
  const int cropSide = std::max(1, static_cast<int>(std::lround(sX)));
  const cv::Rect rect = buildFullCropRect_(center, cropSide, scaleX, scaleY);
  bool accepted = false;
  // Held to the end of the step: the engine copies from it on its stream.
  const vision::TensorBatch batch =
      internal::cropTensor(picture, rect, active_engine_->search_size, pad_color, accepted);
  // Taken before the trace text is built, so tracing counts towards total_ms but not crop_ms.
  const double cropMs = msBetween(t0, Clock::now());
  if (!accepted) throw std::runtime_error("Failed to build GPU search tensor from VisionPicture");
  if (trace::enabled()) {
    trace::line("trt.tracker", "search_tensor_ready",
                "roi_full=" + internal::rectText(rect) + " proc_search_size=" +
                    std::to_string(cropSide) + internal::tensorFieldsText(batch));
  }
  track_timings.crop_ms = cropMs;
  active_engine_->infer_search_device(batch.data, batch.bytes, batch.readyEvent);
  // scaleZ has to come from the same cropGeometry_() call as the crop, because the decoder relates
  // the outputs of this crop to the current size with it.
  const cv::Rect2f box = decode_last_outputs(scaleZ, score);
  copyStepTimings(track_timings, *active_engine_, *decoder_);
  track_timings.total_ms = msBetween(t0, Clock::now());
  return box;
}

// Host path: the same geometry, decode and gate as the device path, but the patch is cut and
// normalised on the CPU. Only this path fills normalize_ms.
cv::Rect2f KetroTrt::track(const cv::Mat& bgr, float* score) {
  if (active_engine_ == nullptr) throw std::runtime_error("Tracker is not initialized");
  track_timings = TrackTimings();
  const Clock::time_point t0 = Clock::now();
  float sZ = 0.0f, scaleZ = 0.0f, sX = 0.0f;
  cropGeometry_(sZ, scaleZ, sX);
  const int cropSide = static_cast<int>(std::lround(sX));
  const cv::Mat patch =
      sample_target(bgr, center, active_engine_->search_size, cropSide, pad_color);
  const Clock::time_point t1 = Clock::now();
  const std::vector<float> searchChw = normalize_chw(patch);
  const Clock::time_point t2 = Clock::now();
  track_timings.crop_ms = msBetween(t0, t1);
  track_timings.normalize_ms = msBetween(t1, t2);
  active_engine_->infer_search_host(searchChw);
  const cv::Rect2f box = decode_last_outputs(scaleZ, score);
  copyStepTimings(track_timings, *active_engine_, *decoder_);
  track_timings.total_ms = msBetween(t0, Clock::now());
  return box;
}

// Weights the score by how far the peak rises above 1: the factor is 0.75 up to a peak of 1, grows
// linearly, and is 1 from a peak of 2. A score of 0.8 with a peak of 1.5 gives 0.8 * 0.875 = 0.7.
float KetroTrt::computeTrackingConfidence_(float score, float peak) const {
  const float r = peak - 1.0f;
  const float factor = r < 0.0f ? 0.75f : (r > 1.0f ? 1.0f : 0.75f + 0.25f * r);
  return std::clamp(score * factor, 0.0f, 1.0f);
}

// Turns the engine's latest outputs into the new box and stores it as the start of the next step.
// The throws come before the scores, center and size are written, so a failed decode keeps the
// previous ones.
cv::Rect2f KetroTrt::decode_last_outputs(float scaleZ, float* score) {
  if (active_engine_ == nullptr || !decoder_) {
    throw std::runtime_error("Tracker decode backend is not initialized");
  }
  const detail::DecodeKernelResult result =
      decoder_->decode(static_cast<const float*>(active_engine_->d_cls),
                       static_cast<const float*>(active_engine_->d_reg), active_engine_->score_size,
                       cfg.instance_size, size.width, size.height, scaleZ, cfg.penalty_k,
                       cfg.window_influence, cfg.lr, active_engine_->stream);
  // Comes before the validity check, so the timings are finalised for a failed decode too.
  active_engine_->finalize_pending_timings();
  if (result.valid == 0) throw std::runtime_error("CUDA decode failed");
  last_score = result.score;
  last_peak = result.peak;
  last_shift = result.shift;
  last_scale = result.scale;
  confidence = computeTrackingConfidence_(result.score, result.peak);

  const cv::Point2f candidateCenter(center.x + result.dx, center.y + result.dy);
  const cv::Size2f candidateSize(std::max(result.width, 10.0f), std::max(result.height, 10.0f));
  // Where the motion seen so far carries the box; a lost target has none.
  const cv::Point2f expected = motion_state == kLost ? center : cv::Point2f(center + seen_motion);
  const float alpha = applyMotionGate_(candidateCenter, candidateSize, confidence);

  // Alpha is the share of the way from the expected place to the candidate. With center.x 100, a
  // seen motion of 3, a candidate at 110 and alpha 0.5, cx is 103 + 7 * 0.5 = 106.5.
  float cx = expected.x + (candidateCenter.x - expected.x) * alpha;
  float cy = expected.y + (candidateCenter.y - expected.y) * alpha;
  if (motion_state == kLost || alpha <= 0.0f) {
    // A blocked or lost step leaves the box where it was: coasting on would carry it off.
    cx = center.x;
    cy = center.y;
  }
  float w = size.width + (candidateSize.width - size.width) * alpha;
  float h = size.height + (candidateSize.height - size.height) * alpha;
  const float fw = static_cast<float>(frame_width);
  const float fh = static_cast<float>(frame_height);
  cx = cx < 0.0f ? 0.0f : (cx > fw ? fw : cx);
  cy = cy < 0.0f ? 0.0f : (cy > fh ? fh : cy);
  w = w < 10.0f ? 10.0f : (w > fw ? fw : w);
  h = h < 10.0f ? 10.0f : (h > fh ? fh : h);
  // A step that was blocked, or that jumped to a reacquired target, says nothing about the
  // target's speed, so the motion starts again from zero.
  if (motion_state == kLost || reacquired || alpha <= 0.0f) {
    seen_motion = {0.0f, 0.0f};
  } else {
    // Averages the old motion with the move really made, after gate and clamping: 4 px seen and 2
    // px made give 3 px. It needs the old center, so it must stay above the assignment below.
    seen_motion = 0.5f * seen_motion + 0.5f * cv::Point2f(cx - center.x, cy - center.y);
  }
  center = {cx, cy};
  size = {w, h};
  if (score != nullptr) *score = result.score;
  // Only the corner is held at zero, the size stays whole: a centre at x = 5 with a width of 20
  // returns x = 0 and width 20, while center keeps 5.
  return {std::max(cx - w / 2.0f, 0.0f), std::max(cy - h / 2.0f, 0.0f), w, h};
}

// Updates the lost, searching and locked states from the confidence c, then returns the share (0
// to 1) of the candidate's move that the resulting state allows. It writes the state and streaks
// but leaves center, size and seen_motion to the caller.
float KetroTrt::applyMotionGate_(const cv::Point2f& candidateCenter,
                                 const cv::Size2f& candidateSize, float c) {
  const TrackerOptions& o = options;
  constexpr float kEps = 1e-6f;
  reacquired = false;

  if (motion_state == kLost) {
    reacquire_streak = c >= o.reacquire_confidence_threshold ? reacquire_streak + 1 : 0;
    lock_streak = 0;
    lost_streak = 0;
  } else {
    // Only a target that was searching on entry can lock. A locked one stays locked through weak
    // frames until the lost streak is full.
    const int32_t entryState = motion_state;
    lock_streak = c >= o.lock_confidence_threshold ? lock_streak + 1 : 0;
    bool becameLost = false;
    // Counts consecutive weak frames, as a single one above the threshold clears the streak. A
    // frame limit of zero means the target is never declared lost.
    if (c <= o.lost_confidence_threshold) {
      lost_streak += 1;
      if (o.lost_confidence_frames > 0 && lost_streak >= o.lost_confidence_frames) {
        motion_state = kLost;
        lock_streak = 0;
        reacquire_streak = 0;
        becameLost = true;
      }
    } else {
      lost_streak = 0;
    }
    if (!becameLost && entryState == kSearching && o.lock_confidence_frames > 0 &&
        lock_streak >= o.lock_confidence_frames) {
      motion_state = kLocked;
      reacquire_streak = 0;
    }
  }

  const float scale =
      std::max({1.0f, size.width, size.height, candidateSize.width, candidateSize.height});
  // The centre's move is measured from where the motion seen carries the box (a lost target
  // has none): a target that keeps moving fast is not a jump, a sudden leap away from its
  // course is.
  const cv::Point2f expected = motion_state == kLost ? center : cv::Point2f(center + seen_motion);
  // The largest of the three changes counts, so one alpha limits them all: a centre move of 8 px
  // and a width change of 12 px give 12, and an allowance of 6 px then gives alpha 0.5.
  const float motion = std::max(
      {std::hypot(candidateCenter.x - expected.x, candidateCenter.y - expected.y),
       std::fabs(candidateSize.width - size.width), std::fabs(candidateSize.height - size.height)});
  const bool reacquireHeld =
      o.reacquire_confidence_frames > 0 && reacquire_streak < o.reacquire_confidence_frames;
  float allowed = 0.0f;
  switch (motion_state) {
    // The allowance grows from nothing at the lost threshold to the full ratio at the lock
    // threshold. With thresholds 0.4 and 0.8, c = 0.6, a ratio of 0.5 and a scale of 100, it is
    // 0.5 * 0.5 * 100 = 25 px. kEps keeps equal thresholds from dividing by zero.
    case kSearching: {
      const float t =
          std::clamp((c - o.lost_confidence_threshold) /
                         std::max(o.lock_confidence_threshold - o.lost_confidence_threshold, kEps),
                     0.0f, 1.0f);
      allowed = t * o.searching_jump_ratio * scale;
      break;
    }
    // At or below the lock threshold the allowance is zero, so a locked box holds still through a
    // weak frame unless the candidate lies exactly where expected.
    case kLocked: {
      const float t = std::clamp(
          (c - o.lock_confidence_threshold) / std::max(1.0f - o.lock_confidence_threshold, kEps),
          0.0f, 1.0f);
      allowed = t * o.locked_jump_ratio * scale;
      break;
    }
    default: {
      if (reacquireHeld) {
        allowed = 0.0f;
      } else {
        float t = (c - o.reacquire_confidence_threshold) /
                  std::max(1.0f - o.reacquire_confidence_threshold, kEps);
        // The floor of 0.15 lets a target that returns with a confidence right at the threshold
        // move at all; with t = 0 it would stay lost.
        t = t < 0.0f ? 0.15f : (t > 1.0f ? 1.0f : std::max(t, 0.15f));
        allowed = t * o.reacquire_jump_ratio * scale;
      }
      break;
    }
  }

  float alpha = 0.0f;
  // Too small a move to divide by: it is accepted whole, except that a lost target must still
  // complete its reacquire streak.
  if (motion <= kEps) {
    if (motion_state != kLost) {
      alpha = 1.0f;
    } else {
      alpha = (reacquireHeld || allowed <= 0.0f) ? 0.0f : 1.0f;
    }
  } else {
    alpha = std::clamp(allowed / motion, 0.0f, 1.0f);
  }
  gate_alpha = alpha;
  gate_moved = alpha > 0.0f;
  // A regained target goes back to searching, not straight to locked, and with cleared streaks it
  // has to earn the lock anew. The reacquired flag tells the caller to drop the seen motion.
  if (motion_state == kLost && alpha > 0.0f) {
    reacquired = true;
    motion_state = kSearching;
    lock_streak = 0;
    lost_streak = 0;
    reacquire_streak = 0;
  }
  return alpha;
}

}  // namespace ketro_plugin
