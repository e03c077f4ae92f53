// KetroAlgo: arming (directly, or once the gimbal has aligned on the preposition target) and
// the 50-frame performance window.
#include <cmath>
#include <sstream>

#include "ketro_plugin/KetroAlgo.hpp"
#include "ketro_plugin/Trace.hpp"

namespace trace = ketro_plugin::trace;

namespace {

using Clock = std::chrono::steady_clock;

// Double precision, halves away from zero.
int roundHalfAway(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

bool KetroAlgo::tryArmTrackingLocked_(const std::shared_ptr<vision::VisionPicture>& picture) {
  if (trackingArmed_) return true;
  const std::string tag = getName();

  if (!config_.preposition_enabled || !havePrepositionTarget_) {
    if (!initialized_ || !tracker_) return false;
    trackingArmed_ = true;
    havePrepositionTarget_ = false;
    targetPanDeg_ = targetTiltDeg_ = 0.0;
    initState_.phase = kReady;
    initState_.last_stage = "preposition_.tracking_armeddirect";
    prepositionAlignmentHits_ = 0;
    prepositionMatchScore_ = -1.0;
    if (referenceViewValid_) {
      armedViewValid_ = true;
      armedHfovDeg_ = referenceHfovDeg_;
      armedVfovDeg_ = referenceVfovDeg_;
    }
    heldPicture_.reset();
    trace::line("algo.init", "preposition_.tracking_armeddirect",
                "tracking_.trackerready_without_preposition");
    return true;
  }

  if (!picture) {
    runtimeStatus_ = "wait_alignment_no_frame";
    runtimeDetail_.clear();
    printPluginLine(tag, "preposition_wait_no_frame");
    return false;
  }
  const int W = static_cast<int>(picture->width());
  const int H = static_cast<int>(picture->height());
  {
    std::ostringstream line;
    line << "preposition_arm_enter frame=" << W << "x" << H << " source=" << sourceWidth_ << "x"
         << sourceHeight_ << " target_pan=" << targetPanDeg_ << " target_tilt=" << targetTiltDeg_;
    printPluginLine(tag, line.str());
  }
  if ((sourceWidth_ > 0 && sourceWidth_ != W) || (sourceHeight_ > 0 && sourceHeight_ != H)) {
    prepositionAlignmentHits_ = 0;
    runtimeStatus_ = "wait_alignment_source_size_changed";
    runtimeDetail_ = std::to_string(W) + "x" + std::to_string(H);
    printPluginLine(tag, "preposition_wait_source_size_changed " + runtimeDetail_);
    return false;
  }
  BBox box;
  double dx = 0.0, dy = 0.0, hfov = 0.0, vfov = 0.0;
  if (!tryBuildExpectedBBoxLocked_(picture->baseMetadata(), W, H, box, dx, dy, hfov, vfov)) {
    prepositionAlignmentHits_ = 0;
    prepositionMatchScore_ = -1.0;
    runtimeStatus_ = "wait_alignment_metadata";
    runtimeDetail_.clear();
    printPluginLine(tag, "preposition_wait_metadata");
    return false;
  }
  {
    std::ostringstream line;
    line << "preposition_expected_bbox bbox=" << bboxToString(box) << " dx_norm=" << dx
         << " dy_norm=" << dy << " hfov=" << hfov << " vfov=" << vfov;
    printPluginLine(tag, line.str());
  }
  const double tol = std::max(static_cast<double>(config_.alignment_tol_norm), 1e-6);
  if (std::fabs(dx) > tol || std::fabs(dy) > tol) {
    initState_.phase = kWaitingAlignment;
    prepositionAlignmentHits_ = 0;
    prepositionMatchScore_ = -1.0;
    runtimeStatus_ = "wait_alignment";
    std::ostringstream d;
    d << "dx_norm=" << dx << " dy_norm=" << dy << " tol=" << tol;
    runtimeDetail_ = d.str();
    printPluginLine(tag, "preposition_wait_alignment " + runtimeDetail_);
    return false;
  }
  prepositionAlignmentHits_ += 1;
  const int hold = config_.alignment_hold_frames > 0 ? config_.alignment_hold_frames : 1;
  if (prepositionAlignmentHits_ < hold) {
    initState_.phase = kWaitingAlignment;
    runtimeStatus_ = "wait_alignment_hold";
    std::ostringstream d;
    d << "hit=" << prepositionAlignmentHits_ << "/" << hold << " dx_norm=" << dx
      << " dy_norm=" << dy << " tol=" << tol;
    runtimeDetail_ = d.str();
    printPluginLine(tag, "preposition_wait_hold " + runtimeDetail_);
    return false;
  }

  const Clock::time_point tA = Clock::now();
  cv::Rect proc(
      static_cast<int>(std::lround(static_cast<float>(box.x) * fullToProcScaleX_)),
      static_cast<int>(std::lround(static_cast<float>(box.y) * fullToProcScaleY_)),
      std::max(static_cast<int>(std::lround(static_cast<float>(box.w) * fullToProcScaleX_)), 1),
      std::max(static_cast<int>(std::lround(static_cast<float>(box.h) * fullToProcScaleY_)), 1));
  proc = fitRectInsidePreserveSize_(proc, trackerInputWidth_, trackerInputHeight_);
  printPluginLine(tag, "preposition_gpu_proc_rect=" + rectToString(proc));

  if (!initialized_ || !tracker_) {
    initState_.phase = initState_.in_flight ? kWarmingUp : kWaitingAlignment;
    runtimeStatus_ = "wait_alignment_warmup";
    runtimeDetail_.clear();
    printPluginLine(tag, "preposition_wait_warmup");
    return false;
  }

  const Clock::time_point tT = Clock::now();
  std::ostringstream attempt;
  attempt << "expected_bbox=" << bboxToString(box) << " proc_rect=" << rectToString(proc)
          << " dx_norm=" << dx << " dy_norm=" << dy;
  trace::line("algo.init", "teleport_attempt", attempt.str());
  printPluginLine(tag, "preposition_before_teleport " + attempt.str());
  std::string reason;
  const bool moved = tracker_->teleport(
      picture, procToFullScaleX_, procToFullScaleY_,
      cv::Rect2f(static_cast<float>(proc.x), static_cast<float>(proc.y),
                 static_cast<float>(proc.width), static_cast<float>(proc.height)),
      true, &reason);
  if (moved) {
    const Clock::time_point tE = Clock::now();
    initState_.pending_request.reset();
    const BBox mapped = mapProcToFullLocked_(
        cv::Rect2f(static_cast<float>(proc.x), static_cast<float>(proc.y),
                   static_cast<float>(proc.width), static_cast<float>(proc.height)));
    initState_.phase = kReady;
    trackingArmed_ = true;
    skipNextUpdate_ = true;
    initState_.last_stage = "preposition_.tracking_armedafter_teleport";
    occlusionStartMs_ = occlusionElapsedMs_ = 0;
    lowScoreStreak_ = scoreRearmStreak_ = 0;
    scoreTimeoutLatched_ = false;
    score_ = 0.0f;
    prepositionAlignmentHits_ = 0;
    bbox_ = rawBbox_ = lastGoodBbox_ = mapped;
    lastGoodBboxValid_ = true;
    armedViewValid_ = true;
    heldPicture_.reset();
    armedHfovDeg_ = hfov;
    armedVfovDeg_ = vfov;
    runtimeStatus_ = "teleport_ok_geometric";
    const ketro_plugin::TeleportTimings& t = tracker_->teleport_timings;
    std::ostringstream d;
    d << reason << " teleport_ms=" << elapsedMs(tT, tE) << " teleport_sample_ms=" << t.sample_ms
      << " teleport_normalize_ms=" << t.normalize_ms
      << " teleport_template_upload_ms=" << t.template_upload_ms
      << " teleport_refresh_total_ms=" << t.refresh_ms << " total_ms=" << elapsedMs(tA, tE)
      << " dx_norm=" << dx << " dy_norm=" << dy << " hold=" << hold;
    runtimeDetail_ = d.str();
    printPluginLine(tag, "preposition_teleport_success " + runtimeDetail_);
    trace::line("algo.init", "teleport_success", runtimeDetail_);
    return true;
  }
  prepositionAlignmentHits_ = 0;
  initState_.phase = kWaitingAlignment;
  initState_.last_stage = "preposition_teleport_failed";
  runtimeStatus_ = "teleport_failed";
  runtimeDetail_ = reason;
  printPluginLine(tag, "preposition_teleport_failed " + runtimeDetail_);
  const Clock::time_point now = Clock::now();
  std::ostringstream perf;
  perf << "preposition_perf_fail teleport=" << elapsedMs(tT, now)
       << "ms total=" << elapsedMs(tA, now) << "ms";
  printPluginLine(tag, perf.str());
  trace::line("algo.init", "preposition_perf_fail", perf.str());
  trace::line("algo.init", "teleport_failed", runtimeDetail_);
  return false;
}

bool KetroAlgo::tryBuildExpectedBBoxLocked_(const vision::VisionPicture::BaseMetadata& meta, int W,
                                            int H, BBox& box, double& dxNorm, double& dyNorm,
                                            double& hfovOut, double& vfovOut) const {
  if (!havePrepositionTarget_ || !referenceViewValid_ || W <= 0 || H <= 0 ||
      referenceBoxWidth_ <= 0 || referenceBoxHeight_ <= 0) {
    return false;
  }
  double pan = 0.0, tilt = 0.0, hfov = 0.0, vfov = 0.0;
  if (!tryReadViewGeometry_(meta, pan, tilt, hfov, vfov)) return false;
  hfovOut = hfov;
  vfovOut = vfov;
  const double dx = shortestAngleDeltaDeg(pan, targetPanDeg_) / hfov;
  const double dy = (tilt - targetTiltDeg_) / vfov;
  dxNorm = dx;
  dyNorm = dy;
  const double minRatio = config_.min_scale_ratio_from_init;
  const double maxRatio = config_.max_scale_ratio_from_init;
  const double w = clampSizeFromReference(
      referenceBoxWidth_, std::max(1.0, referenceHfovDeg_ / hfov * referenceBoxWidth_), minRatio,
      maxRatio);
  const double h = clampSizeFromReference(
      referenceBoxHeight_, std::max(1.0, referenceVfovDeg_ / vfov * referenceBoxHeight_), minRatio,
      maxRatio);
  BBox raw;
  raw.x = roundHalfAway((dx + 0.5) * W - 0.5 * w);
  raw.y = roundHalfAway((dy + 0.5) * H - 0.5 * h);
  raw.w = roundHalfAway(w);
  raw.h = roundHalfAway(h);
  if (raw.w <= 0) raw.w = 1;
  if (raw.h <= 0) raw.h = 1;
  box = fitRectInsidePreserveSize_(raw, W, H);
  return true;
}

void KetroAlgo::resetPerfWindowLocked_() {
  perfWindow_ = PerfWindow();
}

void KetroAlgo::recordPerfWindowLocked_(const PreparePerfSnapshot& p, double trackMs, double postMs,
                                        double totalMs) {
  PerfWindow& w = perfWindow_;
  w.frames += 1;
  w.prepare += p.prepare_ms;
  w.resize_gpu += p.resize_gpu_ms;
  w.get_bgr += p.get_bgr_ms;
  w.resize_cpu += p.resize_cpu_ms;
  w.track += trackMs;
  w.post += postMs;
  w.total += totalMs;
  ketro_plugin::TrackTimings t;
  if (tracker_) {
    t = tracker_->track_timings;
    w.trt_get_bgr += t.get_bgr_ms;
    w.crop += t.crop_ms;
    w.norm += t.normalize_ms;
    w.copy_in_cpu += t.copy_in_cpu_ms;
    w.copy_in_gpu += t.copy_in_gpu_ms;
    w.enqueue_cpu += t.enqueue_cpu_ms;
    w.copy_out += t.copy_out_ms;
    w.sync += t.sync_ms;
    w.infer_gpu += t.infer_gpu_ms;
    w.kernel_gpu += t.decode_kernel_gpu_ms;
    w.copy_gpu += t.decode_copy_gpu_ms;
    w.sync_cpu += t.decode_sync_cpu_ms;
    w.decode_cpu += t.decode_total_ms;
    (t.search_from_device ? w.device_paths : w.host_paths) += 1;
  }
  const std::string tag = getName();
  const uint64_t period = static_cast<uint64_t>(std::max(config_.debug_log_period, 1));
  if ((debug_ || trace::enabled()) && frameCount_ != 0 && frameCount_ % period == 0) {
    std::ostringstream line;
    line << "perf frame=" << frameCount_ << " prepare=" << p.prepare_ms << "ms"
         << " (resize_gpu=" << p.resize_gpu_ms << " get_bgr=" << p.get_bgr_ms
         << " resize_cpu=" << p.resize_cpu_ms << ")"
         << " track=" << trackMs << "ms"
         << " (path=" << (t.search_from_device ? "device" : "host") << " get_bgr=" << t.get_bgr_ms
         << " crop=" << t.crop_ms << " norm=" << t.normalize_ms << " infer_gpu=" << t.infer_gpu_ms
         << " [copy_in_cpu=" << t.copy_in_cpu_ms << " copy_in_gpu=" << t.copy_in_gpu_ms
         << " enqueue_cpu=" << t.enqueue_cpu_ms << " copy_out=" << t.copy_out_ms
         << " sync=" << t.sync_ms << "]"
         << " decode_cpu=" << t.decode_total_ms << " [kernel_gpu=" << t.decode_kernel_gpu_ms
         << " copy_gpu=" << t.decode_copy_gpu_ms << " sync_cpu=" << t.decode_sync_cpu_ms << "])"
         << " post=" << postMs << "ms total=" << totalMs << "ms status=" << runtimeStatus_
         << " score=" << score_;
    printPluginLine(tag, line.str());
    trace::line("algo.update", "perf_detail", line.str());
  }
  if (w.frames > 49) {
    const double k = 1.0 / static_cast<double>(w.frames);
    std::ostringstream avg;
    avg << "perf50 avg frames=" << w.frames << " prepare=" << k * w.prepare << "ms"
        << " (gpu=" << k * w.resize_gpu << " cpu_get=" << k * w.get_bgr
        << " cpu_resize=" << k * w.resize_cpu << ")"
        << " track=" << k * w.track << "ms"
        << " paths(device=" << w.device_paths << " host=" << w.host_paths << ")"
        << " post=" << k * w.post << "ms total=" << k * w.total << "ms";
    printPluginLine(tag, avg.str());
    std::ostringstream trt;
    trt << "perf50 trt avg get_bgr=" << k * w.trt_get_bgr << "ms crop=" << k * w.crop
        << "ms norm=" << k * w.norm << "ms infer_gpu=" << k * w.infer_gpu
        << "ms [copy_in_cpu=" << k * w.copy_in_cpu << " copy_in_gpu=" << k * w.copy_in_gpu
        << " enqueue_cpu=" << k * w.enqueue_cpu << " copy_out=" << k * w.copy_out
        << " sync=" << k * w.sync << "]ms decode_cpu=" << k * w.decode_cpu
        << "ms [kernel_gpu=" << k * w.kernel_gpu << " copy_gpu=" << k * w.copy_gpu
        << " sync_cpu=" << k * w.sync_cpu << "]ms | last prepare=" << p.prepare_ms
        << "ms track=" << trackMs << "ms infer_gpu=" << t.infer_gpu_ms << "ms total=" << totalMs
        << "ms status=" << runtimeStatus_ << " score=" << score_;
    printPluginLine(tag, trt.str());
    resetPerfWindowLocked_();
  }
}
