// KetroAlgo: init and the asynchronous tracker start-up (worker, collection, installation).
#include <cmath>
#include <sstream>

#include "ketro_plugin/KetroAlgo.hpp"
#include "ketro_plugin/KetroTrackerPool.hpp"
#include "ketro_plugin/Trace.hpp"

using ketro_plugin::KetroTrackerPool;
using ketro_plugin::KetroTrt;
using ketro_plugin::TrackerOptions;
namespace trace = ketro_plugin::trace;

namespace {

using Clock = std::chrono::steady_clock;

const char* initBoolText(bool v) {
  return v ? "true" : "false";
}

}  // namespace

std::vector<AlgoOutput> KetroAlgo::init(const AlgoPictureList& pictures, const BBox& roi,
                                        bool* ok) {
  joinInitWorkers_();
  if (ok != nullptr) *ok = false;
  std::vector<AlgoOutput> outputs{makeDetectionsOutput_(DetectionResult())};

  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  pollInitWorkersLocked_();

  // A fresh start for the new designation.
  initState_.phase = kIdle;
  initialized_ = false;
  alive_ = true;
  const uint64_t g = ++initState_.generation;
  initState_.reported_generation = g;
  engineDir_.clear();
  frameCount_ = updateCalls_ = trackOkCount_ = trackLowScoreCount_ = trackExceptionCount_ = 0;
  occlusionStartMs_ = occlusionElapsedMs_ = 0;
  initState_.pending_request.reset();
  initState_.in_flight = false;
  lowScoreStreak_ = scoreRearmStreak_ = 0;
  scoreTimeoutLatched_ = false;
  trackingArmed_ = skipNextUpdate_ = false;
  prepositionAlignmentHits_ = 0;
  havePrepositionTarget_ = referenceViewValid_ = armedViewValid_ = false;
  heldPicture_.reset();
  resetPerfWindowLocked_();
  score_ = 0.0f;
  peakRatio_ = 1.0f;
  relativeShift_ = 0.0f;
  scaleChange_ = 1.0f;
  updateAccepted_ = true;
  updateDamping_ = 1.0f;
  initState_.last_total_ms = initState_.last_resize_ms = 0.0;
  initState_.last_tracker_ctor_ms = initState_.last_tracker_init_ms = 0.0;
  bbox_ = rawBbox_ = lastGoodBbox_ = BBox();
  referenceBoxWidth_ = referenceBoxHeight_ = 0;
  lastGoodBboxValid_ = false;
  targetPanDeg_ = targetTiltDeg_ = 0.0;
  referenceHfovDeg_ = referenceVfovDeg_ = armedHfovDeg_ = armedVfovDeg_ = 0.0;
  prepositionMatchScore_ = -1.0;
  initState_.last_stage = "init_entry";
  runtimeStatus_ = "init_start";
  runtimeDetail_.clear();
  trackerOptions_ = TrackerOptions();

  trace::line("algo.init", "enter",
              "generation=" + std::to_string(g) + " pictures=" + std::to_string(pictures.size()) +
                  " roi=" + bboxToString(roi));
  syncMembersFromConfigLocked_();

  auto fail = [&](const char* status, const char* stage) {
    runtimeStatus_ = status;
    initState_.last_stage = stage;
    trace::line("algo.init", "fail", std::string("status=") + status);
    return std::vector<AlgoOutput>();
  };
  if (!picture) return fail("init_fail_no_frame", "validate_input");
  if (roi.w < 1 || roi.h < 1) return fail("init_fail_invalid_roi", "validate_input");
  const int32_t W = static_cast<int32_t>(picture->width());
  const int32_t H = static_cast<int32_t>(picture->height());
  sourceWidth_ = lastFrameWidth_ = W;
  sourceHeight_ = lastFrameHeight_ = H;
  if (W < 1 || H < 1) return fail("init_fail_invalid_frame_size", "validate_source_dimensions");

  trace::line("algo.init", "frame_ready",
              "generation=" + std::to_string(g) + " source=" + std::to_string(W) + "x" +
                  std::to_string(H) + " timestamp=" + std::to_string(picture->getTimestamp()));

  // Processing frame.
  const float s = std::min(std::max(config_.resize_scale, 0.25f), 1.0f);
  activeResizeScale_ = s;
  auto procSide = [s](int32_t side) {
    const int32_t r = static_cast<int32_t>(std::lround(static_cast<float>(side) * s));
    return r >= 32 ? std::min(r, side) : 32;
  };
  trackerInputWidth_ = procSide(W);
  trackerInputHeight_ = procSide(H);
  fullToProcScaleX_ = static_cast<float>(trackerInputWidth_) / static_cast<float>(W);
  fullToProcScaleY_ = static_cast<float>(trackerInputHeight_) / static_cast<float>(H);
  procToFullScaleX_ = fullToProcScaleX_ > 1e-6f ? 1.0f / fullToProcScaleX_ : 1e6f;
  procToFullScaleY_ = fullToProcScaleY_ > 1e-6f ? 1.0f / fullToProcScaleY_ : 1e6f;

  cv::Rect initRect(static_cast<int>(std::lround(static_cast<float>(roi.x) * fullToProcScaleX_)),
                    static_cast<int>(std::lround(static_cast<float>(roi.y) * fullToProcScaleY_)),
                    static_cast<int>(std::lround(static_cast<float>(roi.w) * fullToProcScaleX_)),
                    static_cast<int>(std::lround(static_cast<float>(roi.h) * fullToProcScaleY_)));
  if (initRect.width <= 0) initRect.width = 1;
  if (initRect.height <= 0) initRect.height = 1;
  initRect = fitRectInsidePreserveSize_(initRect, trackerInputWidth_, trackerInputHeight_);

  const BBox F = fitRectInsidePreserveSize_(roi, W, H);
  bbox_ = rawBbox_ = lastGoodBbox_ = F;
  referenceBoxWidth_ = F.w;
  referenceBoxHeight_ = F.h;
  lastGoodBboxValid_ = true;

  const double dx = (F.x + 0.5 * F.w) / W - 0.5;
  const double dy = (F.y + 0.5 * F.h) / H - 0.5;
  const double tol = config_.direct_init_center_tol_norm;
  const bool near = tol >= std::fabs(dx) && tol >= std::fabs(dy);

  const vision::VisionPicture::BaseMetadata meta = picture->baseMetadata();
  double pan = 0.0, tilt = 0.0;
  referenceViewValid_ = tryReadViewGeometry_(meta, pan, tilt, referenceHfovDeg_, referenceVfovDeg_);
  bool followFound = false;
  bool followMe = false;
  followFound = readMetadataFlag(
      meta, vision::VisionPicture::BaseMetadata::Keys::kQuillomarFollowMeEnabledCommand, followMe);
  if (!followFound) followMe = false;

  const bool allow = config_.preposition_enabled;
  if (allow && !near && followFound && followMe) {
    double targetPan = 0.0, targetTilt = 0.0;
    if (tryBuildPrepositionTarget_(meta, F, W, H, targetPan, targetTilt)) {
      havePrepositionTarget_ = true;
      targetPanDeg_ = targetPan;
      targetTiltDeg_ = targetTilt;
      outputs.push_back(makePrepositionOutput_(targetPan, targetTilt));
    }
  }
  {
    std::ostringstream d;
    d << "generation=" << g << " allow_preposition=" << initBoolText(allow)
      << " preposition=" << initBoolText(havePrepositionTarget_)
      << " direct_near_center=" << initBoolText(near)
      << " have_view_geometry=" << initBoolText(referenceViewValid_)
      << " target_pan_deg=" << targetPanDeg_ << " target_tilt_deg=" << targetTiltDeg_;
    trace::line("algo.init", "preposition_decision", d.str());
  }

  bool launched = false;
  try {
    const TrackerOptions options = trackerOptionsFromConfig(config_);
    initState_.last_stage = "resolve_engine_dir";
    const ResolvedEngine resolved = resolveEngine_(config_.engine_dir);
    const std::filesystem::path& dir = resolved.dir;
    engineDir_ = dir.string();
    trace::line("algo.init", "engine_dir_resolved", engineDir_);

    if (!tracker_) {
      tracker_ = KetroTrackerPool::acquire(engineDir_, options);
      if (tracker_) {
        trackerKey_ = engineDir_;
        trackerOptions_ = options;
        printPluginLine(getName(), "reused_pooled_tracker");
        trace::line("algo.init", "reused_pooled_tracker", engineDir_);
      }
    }
    const bool keep =
        tracker_ && trackerKey_ == engineDir_ && trackerOptionsEqual(trackerOptions_, options);
    std::unique_ptr<KetroTrt> reuse;
    if (keep) {
      // The loaded engine goes to the worker, which re-initialises it on the new target.
      reuse = std::move(tracker_);
    } else {
      KetroTrackerPool::release(std::move(trackerKey_), trackerOptions_, std::move(tracker_));
    }
    trackerKey_.clear();
    trackerOptions_ = TrackerOptions();

    AsyncInitRequest request;
    request.generation = g;
    request.engine_dir = resolved.load;
    request.options = options;
    request.picture = picture;
    request.init_rect = initRect;
    request.bbox = F;
    request.geometry = {W,
                        H,
                        trackerInputWidth_,
                        trackerInputHeight_,
                        fullToProcScaleX_,
                        fullToProcScaleY_,
                        procToFullScaleX_,
                        procToFullScaleY_};
    request.reuse = std::move(reuse);
    heldPicture_ = picture;
    initState_.pending_request = std::move(request);
    launched = launchInitWorkerLocked_();
  } catch (const std::exception& e) {
    runtimeStatus_ = "init_fail_engine_dir";
    runtimeDetail_ = e.what();
    initState_.last_stage = "resolve_engine_dir_failed";
    trace::line("algo.init", "fail", std::string("status=init_fail_engine_dir detail=") + e.what());
    return {};
  }
  if (!launched) {
    alive_ = false;
    return {};
  }

  if (!allow) {
    runtimeStatus_ = "init_warmup_started";
    runtimeDetail_ = "preposition_disabled";
  } else if (near) {
    runtimeStatus_ = "init_direct_near_center_warmup";
    std::ostringstream d;
    d << "dx_norm=" << dx << " dy_norm=" << dy << " tol=" << tol;
    runtimeDetail_ = d.str();
  } else if (havePrepositionTarget_) {
    runtimeStatus_ = "init_preposition_warmup";
    runtimeDetail_.clear();
  } else {
    runtimeStatus_ = "init_warmup_started";
    runtimeDetail_ = (followFound && followMe) ? "missing_base_metadata" : "follow_me_disabled";
  }
  std::ostringstream text;
  text << (havePrepositionTarget_ ? "init_preposition_warmup" : "init_warmup_started")
       << " engine_dir=" << engineDir_ << " frame=" << W << "x" << H
       << " proc=" << trackerInputWidth_ << "x" << trackerInputHeight_
       << " scale=" << activeResizeScale_ << " roi=" << bboxToString(bbox_)
       << " preposition=" << initBoolText(havePrepositionTarget_)
       << " direct_near_center=" << initBoolText(near);
  printPluginLine(getName(), text.str());
  trace::line("algo.init", havePrepositionTarget_ ? "preposition_warmup_started" : "warmup_started",
              text.str());
  if (ok != nullptr) *ok = true;
  return outputs;
}

bool KetroAlgo::launchInitWorkerLocked_() {
  if (initState_.in_flight) return true;
  if (!initState_.pending_request) return false;
  try {
    AsyncInitRequest& request = *initState_.pending_request;
    {
      std::ostringstream d;
      d << "generation=" << request.generation << " engine_dir=" << request.engine_dir.string()
        << " proc=" << request.geometry.tracker_input_width << "x"
        << request.geometry.tracker_input_height << " init_rect=" << rectToString(request.init_rect)
        << " bbox=" << bboxToString(request.bbox);
      trace::line("algo.init", "launch_worker", d.str());
    }
    const uint64_t generation = request.generation;
    std::future<AsyncInitResult> future =
        std::async(std::launch::async, &KetroAlgo::runInitWorker_, std::move(request));
    initState_.pending_request.reset();
    initState_.workers.push_back({generation, std::move(future)});
    initState_.phase = kWarmingUp;
    initState_.in_flight = true;
    initState_.last_stage = "launch_async_worker";
    runtimeStatus_ = "init_warmup_started";
    runtimeDetail_.clear();
    printPluginLine(getName(), "init_warmup_started_async");
    return true;
  } catch (const std::exception& e) {
    initState_.pending_request.reset();
    initState_.phase = kFailed;
    initState_.last_stage = "launch_async_worker_failed";
    runtimeStatus_ = "init_async_launch_fail";
    runtimeDetail_ = e.what();
    trace::line("algo.init", "launch_worker_failed", e.what());
    return false;
  }
}

KetroAlgo::AsyncInitResult KetroAlgo::runInitWorker_(AsyncInitRequest request) {
  const Clock::time_point t0 = Clock::now();
  AsyncInitResult result;
  result.generation = request.generation;
  result.engine_path = request.engine_dir.string();
  result.bbox = request.bbox;
  result.options = request.options;
  result.geometry = request.geometry;
  {
    std::ostringstream d;
    d << "generation=" << request.generation << " engine_dir=" << result.engine_path
      << " source=" << request.geometry.source_width << "x" << request.geometry.source_height
      << " proc=" << request.geometry.tracker_input_width << "x"
      << request.geometry.tracker_input_height << " init_rect=" << rectToString(request.init_rect)
      << " bbox=" << bboxToString(request.bbox);
    trace::line("algo.init.worker", "start", d.str());
  }
  auto failWith = [&](const std::string& status, const std::string& detail) {
    result.ok = false;
    result.status = status;
    result.detail = detail;
    result.tracker.reset();
    result.total_ms = elapsedMs(t0, Clock::now());
    std::ostringstream d;
    d << "generation=" << result.generation << " status=" << status
      << " total_ms=" << result.total_ms << " detail=" << detail;
    trace::line("algo.init.worker", "fail", d.str());
    return std::move(result);
  };
  if (!request.picture) return failWith("init_fail_no_frame", "missing_init_picture");
  if (request.geometry.tracker_input_width <= 0 || request.geometry.tracker_input_height <= 0) {
    return failWith("init_fail_invalid_frame_size", "invalid_tracker_input_size");
  }
  result.resize_ms = 0.0;
  try {
    std::unique_ptr<KetroTrt> tracker = std::move(request.reuse);
    const Clock::time_point t1 = Clock::now();
    if (tracker) {
      result.reused = true;
    } else {
      tracker = std::make_unique<KetroTrt>(request.engine_dir.string(), request.options);
    }
    result.tracker_ctor_ms = elapsedMs(t1, Clock::now());
    const Clock::time_point t2 = Clock::now();
    const cv::Rect2f box(
        static_cast<float>(request.init_rect.x), static_cast<float>(request.init_rect.y),
        static_cast<float>(request.init_rect.width), static_cast<float>(request.init_rect.height));
    tracker->initialize(request.picture, request.geometry.proc_to_full_scale_x,
                        request.geometry.proc_to_full_scale_y, box);
    result.tracker_init_ms = elapsedMs(t2, Clock::now());
    result.tracker = std::move(tracker);
  } catch (const std::exception& e) {
    return failWith("init_fail_tracker", e.what());
  }
  result.ok = true;
  result.status = "init_ok";
  result.detail.clear();
  result.total_ms = elapsedMs(t0, Clock::now());
  std::ostringstream d;
  d << "generation=" << result.generation << " total_ms=" << result.total_ms
    << " resize_ms=" << result.resize_ms << " tracker_ctor_ms=" << result.tracker_ctor_ms
    << " tracker_init_ms=" << result.tracker_init_ms;
  trace::line("algo.init.worker", "success", d.str());
  return result;
}

void KetroAlgo::pollInitWorkersLocked_() {
  std::vector<PendingInitWorker>& workers = initState_.workers;
  for (size_t i = 0; i < workers.size();) {
    PendingInitWorker& entry = workers[i];
    if (!entry.future.valid()) {
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (entry.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++i;
      continue;
    }
    AsyncInitResult result;
    try {
      result = entry.future.get();
    } catch (const std::exception& e) {
      result = AsyncInitResult();
      result.generation = entry.generation;
      result.status = "init_async_exception";
      result.detail = e.what();
    } catch (...) {
      result = AsyncInitResult();
      result.generation = entry.generation;
      result.status = "init_async_exception";
      result.detail = "unknown exception";
    }
    workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
    if (result.generation != initState_.generation) {
      trace::line("algo.init", "discard_stale_worker_result",
                  "discard_generation=" + std::to_string(result.generation) +
                      " active_generation=" + std::to_string(initState_.generation));
      continue;
    }
    installInitResultLocked_(result);
  }
}

void KetroAlgo::installInitResultLocked_(AsyncInitResult& result) {
  initState_.reported_generation = result.generation;
  initState_.in_flight = false;
  initState_.last_total_ms = result.total_ms;
  initState_.last_resize_ms = result.resize_ms;
  initState_.last_tracker_ctor_ms = result.tracker_ctor_ms;
  initState_.last_tracker_init_ms = result.tracker_init_ms;

  if (!result.ok || !result.tracker) {
    tracker_.reset();
    trackerKey_.clear();
    trackerOptions_ = TrackerOptions();
    initState_.phase = kFailed;
    initialized_ = false;
    alive_ = false;
    heldPicture_.reset();
    initState_.last_stage = result.status.empty() ? "worker_failed" : result.status;
    prepositionAlignmentHits_ = 0;
    prepositionMatchScore_ = -1.0;
    runtimeStatus_ = result.status.empty() ? "init_async_fail" : result.status;
    runtimeDetail_ = result.detail;
    std::ostringstream d;
    d << "generation=" << result.generation << " status=" << runtimeStatus_
      << " total_ms=" << result.total_ms << " resize_ms=" << result.resize_ms
      << " tracker_ctor_ms=" << result.tracker_ctor_ms
      << " tracker_init_ms=" << result.tracker_init_ms << " detail=" << runtimeDetail_;
    trace::line("algo.init", "worker_failed", d.str());
    return;
  }

  tracker_ = std::move(result.tracker);
  trackerKey_ = engineDir_;
  trackerOptions_ = result.options;
  initialized_ = true;
  bool armed = true;
  if (config_.preposition_enabled && havePrepositionTarget_) {
    initState_.phase = kWaitingAlignment;
    armed = false;
  } else {
    initState_.phase = kReady;
    havePrepositionTarget_ = false;
    targetPanDeg_ = targetTiltDeg_ = 0.0;
  }
  trackingArmed_ = armed;
  prepositionAlignmentHits_ = 0;
  prepositionMatchScore_ = -1.0;
  const FrameGeometry& g = result.geometry;
  sourceWidth_ = g.source_width;
  sourceHeight_ = g.source_height;
  trackerInputWidth_ = g.tracker_input_width;
  trackerInputHeight_ = g.tracker_input_height;
  fullToProcScaleX_ = g.full_to_proc_scale_x;
  fullToProcScaleY_ = g.full_to_proc_scale_y;
  procToFullScaleX_ = g.proc_to_full_scale_x;
  procToFullScaleY_ = g.proc_to_full_scale_y;
  bbox_ = rawBbox_ = lastGoodBbox_ = result.bbox;
  lastGoodBboxValid_ = true;
  const bool statusOk = result.status.empty() || result.status == "init_ok";
  if (armed) {
    if (referenceViewValid_) {
      armedViewValid_ = true;
      armedHfovDeg_ = referenceHfovDeg_;
      armedVfovDeg_ = referenceVfovDeg_;
    }
    heldPicture_.reset();
    runtimeStatus_ = statusOk ? "init_ok" : result.status;
    initState_.last_stage = "worker_ready";
  } else {
    runtimeStatus_ = statusOk ? "init_ok_wait_alignment" : result.status;
    initState_.last_stage = "worker_ready_wait_alignment";
  }
  runtimeDetail_ = result.detail;

  const std::string tag = getName();
  {
    std::ostringstream line;
    line << "init_ok engine_dir=" << engineDir_ << " frame=" << sourceWidth_ << "x" << sourceHeight_
         << " proc=" << trackerInputWidth_ << "x" << trackerInputHeight_
         << " scale=" << activeResizeScale_ << " roi=" << bboxToString(bbox_);
    printPluginLine(tag, line.str());
  }
  const ketro_plugin::TrtEngineInfo& info = tracker_->engine_info();
  {
    std::ostringstream line;
    line << "engine_info file=" << info.engine_path << " precision_hint=" << info.precision_hint
         << " layers=" << info.layers << " io_tensors=" << info.io_tensors
         << " profiles=" << info.profiles << " device_mem=" << info.device_mem
         << " engine_bytes=" << info.engine_file_bytes
         << " io_bytes(template=" << info.template_bytes << " search=" << info.search_bytes
         << " cls=" << info.cls_bytes << " reg=" << info.reg_bytes << ")";
    printPluginLine(tag, line.str());
    trace::line("algo.init", "engine_info", line.str());
  }
  if (!info.io_summary.empty()) {
    printPluginLine(tag, "engine_io " + info.io_summary);
    trace::line("algo.init", "engine_io", info.io_summary);
  }
  const ketro_plugin::InitTimings& t = tracker_->init_timings;
  {
    std::ostringstream line;
    line << "init_perf trt_total=" << t.total_ms << "ms sample=" << t.sample_ms
         << "ms normalize=" << t.normalize_ms << "ms template_upload=" << t.template_upload_ms
         << "ms";
    printPluginLine(tag, line.str());
  }
  {
    std::ostringstream line;
    line << "init_perf_detail worker_total=" << result.total_ms << "ms resize=" << result.resize_ms
         << "ms tracker_ctor=" << result.tracker_ctor_ms
         << "ms tracker_initialize=" << result.tracker_init_ms << "ms trt_sample=" << t.sample_ms
         << "ms trt_normalize=" << t.normalize_ms
         << "ms trt_template_upload=" << t.template_upload_ms << "ms trt_total=" << t.total_ms
         << "ms";
    printPluginLine(tag, line.str());
    trace::line("algo.init", "perf_detail", line.str());
  }
  std::ostringstream d;
  d << "generation=" << result.generation << " status=" << runtimeStatus_
    << " engine_path=" << result.engine_path << " total_ms=" << result.total_ms
    << " resize_ms=" << result.resize_ms << " tracker_ctor_ms=" << result.tracker_ctor_ms
    << " tracker_init_ms=" << result.tracker_init_ms
    << " tracking_armed=" << initBoolText(trackingArmed_);
  trace::line("algo.init", "worker_ready", d.str());
}

void KetroAlgo::joinInitWorkers_() {
  std::vector<PendingInitWorker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(initState_.workers);
  }
  for (PendingInitWorker& entry : workers) {
    if (!entry.future.valid()) continue;
    try {
      entry.future.wait();
      AsyncInitResult dropped = entry.future.get();
    } catch (...) {
      // The result of a superseded start-up is dropped either way.
    }
  }
}
