// Asynchronous start of the tracker: init validates the box and stores a request, the first
// update with a frame starts a worker, and the worker's result is collected without waiting. At
// most one worker runs per instance: a newer designation cancels it and starts once it has
// ended; destruction cancels it and never waits.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "TarvelinAlgo.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/VisionPicture.hpp"
#include "algomanager/AlgoPluginSupport.hpp"
#include "rclcpp/logging.hpp"

using namespace tarvelin_algo_internal;
namespace rt = brisal_tracker::tracking_runtime;

namespace {
// Carries a designation from the box the caller gives to a running tracker without blocking the
// caller on the start-up work. init() resets the instance, scales the box and stores a request;
// launchInitWorkerLocked_() moves that request into a detached thread; pollInitWorkersLocked_()
// later takes the outcome from a record that both sides share. The generation number, raised by
// every init(), ties a result to its designation, so a late one is dropped. Instance state is
// guarded by stateMutex_, the shared record by its own mutex, and a process-wide registry holds
// the cancel flags of running workers.
rclcpp::Logger initFlowLogger() {
  return rclcpp::get_logger("TarvelinAlgo");
}
// uint64_t is unsigned long on some platforms and unsigned long long on others, while %llu in the
// log formats demands the latter.
unsigned long long ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// The start-up workers of the process that have not ended. Workers are detached, so an instance
// never waits for one. At process exit those still running are cancelled and given a bounded time
// to end before the runtime they use is torn down; the registry itself is never destroyed, so a
// worker that outlives that time still finds it.
class LiveInitWorkers {
 public:
  // The registry keeps a share of the flag, not of the worker, so that drain() can cancel a
  // start-up whose instance is already gone.
  void add(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.push_back(cancel);
  }
  // Flags are matched by pointer identity, since all of them hold just true or false. A flag that
  // is not listed is ignored. The notification goes out each time and drain() tests for emptiness
  // itself.
  void remove(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < cancels_.size(); ++i) {
      if (cancels_[i] == cancel) {
        cancels_.erase(cancels_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    ended_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(cancels_.size());
  }
  // Raises every flag and then waits until the list is empty or five seconds have passed.
  // wait_for() gives up the mutex while it waits; without that the workers could not enter
  // remove() and the list would never empty.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const auto& cancel : cancels_) cancel->store(true);
    ended_.wait_for(lock, std::chrono::seconds(5), [this] { return cancels_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels_;
};

LiveInitWorkers& initWorkerRegistry() {
  // The exit handler is registered once, together with the first use of the registry. Exit
  // handlers and static destructors run in reverse order, so static objects completed before that
  // first use still exist while drain() waits. The registry is allocated with new and kept through
  // a pointer, so no destructor runs for it.
  static LiveInitWorkers* const workers = [] {
    auto* registry = new LiveInitWorkers();
    std::atexit([] { initWorkerRegistry().drain(); });
    return registry;
  }();
  return *workers;
}
}  // namespace

// Starts a new designation and returns at once; no tracker exists yet when ok becomes true, only a
// stored request. The returned list holds at most one entry, the pointing command for the camera.
// A call that fails on its box or frame has already discarded the earlier tracking, because the
// reset comes before the checks. ok may be null.
std::vector<AlgoOutput> TarvelinAlgo::init(const std::vector<PicturePtr>& pictures, const BBox& box,
                                           bool* ok) {
  if (ok != nullptr) *ok = false;
  const uint64_t tEnter = nowNs_();
  const PicturePtr picture = pictures.empty() ? nullptr : pictures.front();
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Must come before the poll below. A worker that has just finished for the previous designation
  // then carries an older number, and its tracker is dropped instead of being installed for the
  // new box.
  ++initGeneration_;
  pollInitWorkersLocked_();
  // A start-up still running belongs to an earlier designation: it stops at its next check, and
  // this designation's worker starts once it has ended.
  if (initWorker_) initWorker_->cancel->store(true);

  // Everything derived from the previous designation goes back to its start value, so the early
  // returns below leave an idle instance with no request and no old box or score.
  initialized_ = false;
  initPhase_ = InitPhase::Idle;
  pendingInit_.reset();
  deferredInitPending_ = initWorkerLaunched_ = trackingArmed_ = false;
  prepositionPending_ = initViewValid_ = zoomRefValid_ = false;
  prepositionTargetPanDeg_ = prepositionTargetTiltDeg_ = 0.0;
  initPanDeg_ = initTiltDeg_ = initHfovDeg_ = initVfovDeg_ = 0.0;
  zoomRefHfovDeg_ = zoomRefVfovDeg_ = 0.0;
  initBoxFull_ = BBox{};
  debugFrameCounter_ = 0;
  overlayFrameIndex_ = 0;
  overlays_.clear();
  score_ = 0.0f;
  bbox_ = BBox{};
  runtimeDetail_.clear();
  alive_ = true;
  for (float& v : rawBbox_) v = 0.0f;
  rawScore_ = 0.0f;
  frameWidth_ = frameHeight_ = 0;
  updateCalls_ = trackOkCount_ = trackFailCount_ = trackFailHoldCount_ = 0;
  initReturnNs_ = initLaunchNs_ = lastTrackNs_ = 0;
  tracker_.reset();
  trackerInputWidth_ = trackerInputHeight_ = sourceWidth_ = sourceHeight_ = 0;
  fullToProcScaleX_ = fullToProcScaleY_ = procToFullScaleX_ = procToFullScaleY_ = 1.0f;
  setRuntimeStatusLocked_("init_start", "");

  std::vector<AlgoOutput> outputs;
  // Without a pending request launchInitWorkerLocked_() has nothing to start, so after any of
  // these three failures the instance stays idle until the next init().
  if (box.w < 1 || box.h < 1) {
    setRuntimeStatusLocked_("init_fail_invalid_roi", "");
    return outputs;
  }
  if (!picture) {
    setRuntimeStatusLocked_("init_fail_no_frame", "");
    return outputs;
  }
  sourceWidth_ = static_cast<int32_t>(picture->width());
  sourceHeight_ = static_cast<int32_t>(picture->height());
  if (sourceWidth_ < 1 || sourceHeight_ < 1) {
    setRuntimeStatusLocked_("init_fail_invalid_source_size", "");
    return outputs;
  }
  // Gives a processing side that is even and at least 2, since NV12 stores its chroma at half the
  // luma resolution. A source side of 1081 at scale 1.0 rounds to 1081 and loses its lowest bit to
  // become 1080; a side of 1 is raised to 2.
  auto procSide = [this](int32_t source) {
    long v = std::lroundf(static_cast<float>(source) * resizeScale_);
    v = std::max<long>(v, 2);
    v = std::min<long>(v, std::max(source, 2));
    return static_cast<int32_t>(v & ~1L);
  };
  trackerInputWidth_ = procSide(sourceWidth_);
  trackerInputHeight_ = procSide(sourceHeight_);
  // Computed from the rounded sides, not taken from resizeScale_: with 1081 reduced to 1080 the
  // true factor is about 0.9991, not 1.0. The two axes can differ slightly for the same reason, so
  // each keeps its own factor.
  fullToProcScaleX_ = static_cast<float>(trackerInputWidth_) / static_cast<float>(sourceWidth_);
  fullToProcScaleY_ = static_cast<float>(trackerInputHeight_) / static_cast<float>(sourceHeight_);
  procToFullScaleX_ = fullToProcScaleX_ > 1e-6f ? 1.0f / fullToProcScaleX_ : 1e6f;
  procToFullScaleY_ = fullToProcScaleY_ > 1e-6f ? 1.0f / fullToProcScaleY_ : 1e6f;

  // Position and size are rounded separately and the size is kept at 1 or more: a box 1 pixel wide
  // at scale 0.4 would round to 0. This uses the box as it was given, while the full-resolution
  // box below is clipped to the frame.
  const cv::Rect procRect = fitRectInsidePreserveSize(
      cv::Rect(static_cast<int>(std::lroundf(box.x * fullToProcScaleX_)),
               static_cast<int>(std::lroundf(box.y * fullToProcScaleY_)),
               std::max(1, static_cast<int>(std::lroundf(box.w * fullToProcScaleX_))),
               std::max(1, static_cast<int>(std::lroundf(box.h * fullToProcScaleY_)))),
      trackerInputWidth_, trackerInputHeight_);
  if (debugEnabled_) {
    algoPluginDebugLog("TarvelinAlgo",
                       "init_roi raw_full=[%d,%d,%d,%d] scaled=[%d,%d,%d,%d] frame_full=%dx%d "
                       "frame_proc=%dx%d scale=[%.4f,%.4f] resize_scale=%.3f",
                       box.x, box.y, box.w, box.h, procRect.x, procRect.y, procRect.width,
                       procRect.height, sourceWidth_, sourceHeight_, trackerInputWidth_,
                       trackerInputHeight_, fullToProcScaleX_, fullToProcScaleY_, resizeScale_);
  }
  const cv::Rect clipped = cv::Rect(box.x, box.y, box.w, box.h) &
                           cv::Rect(0, 0, std::max(sourceWidth_, 1), std::max(sourceHeight_, 1));
  // A box that sticks out loses the outside part: x=-10 with width 50 becomes x=0 with width 40. A
  // box entirely outside has an empty intersection and is kept as given.
  initBoxFull_ = clipped.empty() ? box : BBox{clipped.x, clipped.y, clipped.width, clipped.height};
  bbox_ = initBoxFull_;
  initAppearance_.release();
  initHueContrast_.reset();
  {
    const cv::Mat luma = vision::host_access::y(*picture);
    const cv::Rect inside =
        cv::Rect(initBoxFull_.x, initBoxFull_.y, initBoxFull_.w, initBoxFull_.h) &
        cv::Rect(0, 0, luma.cols, luma.rows);
    // clone() copies the pixels. A plain region of a cv::Mat only refers to the memory of the
    // frame, which this reference image has to outlive.
    if (!luma.empty() && !inside.empty()) initAppearance_ = luma(inside).clone();
    initHueContrast_ = hueContrastAt(*picture, inside);
    if (initHueContrast_ &&
        std::hypot((*initHueContrast_)[0], (*initHueContrast_)[1]) < kMinHueContrast) {
      initHueContrast_.reset();  // grey on grey: nothing of its own to compare
    }
  }

  const vision::VisionPicture::BaseMetadata meta = picture->baseMetadata();
  initViewValid_ = tryReadViewGeometry(meta, initPanDeg_, initTiltDeg_, initHfovDeg_, initVfovDeg_);
  bool followMe = false;
  const bool followMePresent = readMetadataFlag(
      meta, vision::VisionPicture::BaseMetadata::Keys::kQuillomarFollowMeEnabledCommand, followMe);
  // The camera is turned first only if the metadata carries the follow-me flag, the flag is set
  // and the configuration allows it. If no pointing target can be built after that, the start goes
  // on as if none had been wanted.
  if (followMePresent && config_.preposition_enabled && followMe) {
    double pan = 0.0, tilt = 0.0;
    if (tryBuildPrepositionTarget(meta, box, sourceWidth_, sourceHeight_, pan, tilt)) {
      prepositionPending_ = true;
      prepositionTargetPanDeg_ = pan;
      prepositionTargetTiltDeg_ = tilt;
      outputs.push_back(makePrepositionOutput_(pan, tilt));
    }
  } else {
    TARVELIN_LOG(
        "init_preposition_disabled config_enabled=%d follow_me_enabled_command=%s value=%d "
        "roi=[%d,%d,%d,%d]",
        config_.preposition_enabled ? 1 : 0, followMePresent ? "present" : "missing",
        followMe ? 1 : 0, initBoxFull_.x, initBoxFull_.y, initBoxFull_.w, initBoxFull_.h);
  }

  AsyncInitRequest request;
  request.generation = initGeneration_;
  request.picture = picture;
  // The configuration is copied into the request, so a change made before or during the start-up
  // does not reach this worker. The sizes and factors travel along for the same reason and come
  // back with the result.
  request.config = config_;
  request.procBox = BBox{procRect.x, procRect.y, procRect.width, procRect.height};
  request.fullBox = initBoxFull_;
  request.sourceWidth = sourceWidth_;
  request.sourceHeight = sourceHeight_;
  request.procWidth = trackerInputWidth_;
  request.procHeight = trackerInputHeight_;
  request.fullToProcX = fullToProcScaleX_;
  request.fullToProcY = fullToProcScaleY_;
  request.procToFullX = procToFullScaleX_;
  request.procToFullY = procToFullScaleY_;
  request.debug = debugEnabled_;
  pendingInit_ = std::move(request);

  deferredInitPending_ = true;
  // With a pointing command outstanding the phase records that the camera must align first;
  // otherwise the next update may start the worker.
  initPhase_ = prepositionPending_ ? InitPhase::WaitingAlignment : InitPhase::WaitingFirstUpdate;
  initReturnNs_ = nowNs_();
  setRuntimeStatusLocked_(
      prepositionPending_ ? "init_deferred_waiting_alignment" : "init_deferred_waiting_update", "");
  if (debugEnabled_) {
    RCLCPP_INFO(initFlowLogger(),
                "[TRACK_FLOW][TN] init_return steady_ns=%llu enter_to_return_ms=%.3f pic_ptr=%p "
                "pic_ts=%llu roi=[%d,%d,%d,%d] outputs=%zu have_target=%d deferred_init=%d "
                "target_pan=%.3f target_tilt=%.3f init_cg=%d init_gn=%d search_factor=%.3f",
                ull(initReturnNs_), static_cast<double>(initReturnNs_ - tEnter) / 1e6,
                static_cast<const void*>(picture.get()), ull(picture->getTimestamp()), box.x, box.y,
                box.w, box.h, outputs.size(), prepositionPending_ ? 1 : 0,
                deferredInitPending_ ? 1 : 0, prepositionTargetPanDeg_, prepositionTargetTiltDeg_,
                config_.startup_filter_iterations, config_.startup_box_refinement_iterations,
                static_cast<double>(config_.search_area_factor));
  }
  if (ok != nullptr) *ok = true;
  return outputs;
}

// Expects stateMutex_ to be held. True means that this designation's worker has been started, now
// or by an earlier call; false means there is no request, the previous worker has not been
// collected, or the launch failed. Only the last case uses up the request and sets the phase to
// Failed, so calling again on each update is harmless.
bool TarvelinAlgo::launchInitWorkerLocked_() {
  if (initWorkerLaunched_) return true;
  if (!pendingInit_) return false;
  // The cancelled worker of an earlier designation has not ended: one worker at a time, so the
  // request waits (the next update tries again).
  if (initWorker_) return false;
  initLaunchNs_ = nowNs_();
  if (debugEnabled_) {
    RCLCPP_INFO(
        initFlowLogger(),
        "[TRACK_FLOW][TN] launch_init_worker steady_ns=%llu generation=%llu pic_ptr=%p "
        "pic_ts=%llu since_init_return_ms=%.3f",
        ull(initLaunchNs_), ull(pendingInit_->generation),
        static_cast<const void*>(pendingInit_->picture.get()),
        ull(pendingInit_->picture ? pendingInit_->picture->getTimestamp() : 0),
        initReturnNs_ != 0 ? static_cast<double>(initLaunchNs_ - initReturnNs_) / 1e6 : -1.0);
  }
  try {
    auto worker = std::make_shared<InitWorker>();
    worker->generation = pendingInit_->generation;
    // The request leaves the instance before the thread exists, so it can't be launched twice.
    AsyncInitRequest request = std::move(*pendingInit_);
    pendingInit_.reset();
#ifdef TARVELIN_TEST_SEAM
    // The fault is used up here and affects this one worker only, whereas awaitTraining_ stays set
    // for later ones.
    request.fault = nextWorkerFault_;
    nextWorkerFault_ = WorkerFault::None;
    request.awaitTraining = awaitTraining_;
#endif
    // Registered before the thread starts. The other way round, a very short worker could call
    // remove() first and the later add() would leave an entry that nobody takes out.
    initWorkerRegistry().add(worker->cancel);
    try {
      // The thread captures the shared record and the request but not the instance, which may be
      // destroyed while the worker runs. The lambda is mutable because it moves the request on.
      std::thread([worker, request = std::move(request)]() mutable {
        std::optional<AsyncInitResult> result;
        std::exception_ptr error;
        try {
          result = runInitWorker_(std::move(request), worker->cancel);
        } catch (...) {
          // An exception that left the thread function would end the process through
          // std::terminate, so it is stored and reported by pollInitWorkersLocked_() instead.
          error = std::current_exception();
        }
        {
          // Result, error and done change under one lock, so a poll that sees done also sees the
          // complete outcome.
          std::lock_guard<std::mutex> lock(worker->mutex);
          worker->result = std::move(result);
          worker->error = error;
          worker->done = true;
        }
        initWorkerRegistry().remove(worker->cancel);
      }).detach();
    } catch (...) {
      // std::thread throws when the system can't create a thread. The worker that would have
      // removed the entry never ran, so it is removed here before the outer handler records the
      // failure.
      initWorkerRegistry().remove(worker->cancel);
      throw;
    }
    initWorker_ = std::move(worker);
  } catch (const std::exception& e) {
    pendingInit_.reset();
    initPhase_ = InitPhase::Failed;
    setRuntimeStatusLocked_("init_async_launch_fail", e.what());
    return false;
  }
  initPhase_ = InitPhase::WarmingUp;
  initWorkerLaunched_ = true;
  setRuntimeStatusLocked_("init_warmup_started", "");
  return true;
}

// Runs on the worker thread and touches only its arguments: it builds the scaled image, creates
// the tracker and trains it on the box. The geometry is copied into the result first, so even a
// failed result carries its generation and can be matched. Failures come back as a result with a
// detail text or as an exception, which the thread function catches.
TarvelinAlgo::AsyncInitResult TarvelinAlgo::runInitWorker_(
    AsyncInitRequest request, const std::shared_ptr<std::atomic<bool>>& cancel) {
  const uint64_t t0 = steadyNowNs();
  AsyncInitResult result;
  result.generation = request.generation;
  result.fullBox = request.fullBox;
  result.sourceWidth = request.sourceWidth;
  result.sourceHeight = request.sourceHeight;
  result.procWidth = request.procWidth;
  result.procHeight = request.procHeight;
  result.fullToProcX = request.fullToProcX;
  result.fullToProcY = request.fullToProcY;
  result.procToFullX = request.procToFullX;
  result.procToFullY = request.procToFullY;
  if (request.debug) {
    RCLCPP_INFO(initFlowLogger(),
                "[TRACK_FLOW][TN] worker_start steady_ns=%llu generation=%llu pic_ptr=%p "
                "pic_ts=%llu init_cg=%d init_gn=%d search_factor=%.3f",
                ull(t0), ull(request.generation), static_cast<const void*>(request.picture.get()),
                ull(request.picture ? request.picture->getTimestamp() : 0),
                request.config.startup_filter_iterations,
                request.config.startup_box_refinement_iterations,
                static_cast<double>(request.config.search_area_factor));
  }
  const cv::Mat image =
      buildBgrFromVisionTensor(request.picture, request.procWidth, request.procHeight);
  // No status is set on this path or when initialize() fails, so the poll reports the general
  // "init_async_fail" with the detail given here.
  if (image.empty()) {
    result.detail = "direct_nv12_init_frame";
    return result;
  }
  if (request.debug) {
    RCLCPP_INFO(initFlowLogger(), "tracking_input_path=%s frame_proc=%dx%d frame_full=%dx%d",
                "direct_nv12", image.cols, image.rows, request.sourceWidth, request.sourceHeight);
    const BBox& f = request.fullBox;
    const BBox& b = request.procBox;
    RCLCPP_INFO(initFlowLogger(),
                "[TRACK_DEBUG] init: roi_full_px=[%d,%d,%d,%d] -> scaled_proc=[%d,%d,%d,%d] "
                "frame_full=%dx%d frame_proc=%dx%d scale=[%.4f,%.4f]",
                f.x, f.y, f.w, f.h, b.x, b.y, b.w, b.h, request.sourceWidth, request.sourceHeight,
                image.cols, image.rows, request.fullToProcX, request.fullToProcY);
    RCLCPP_INFO(initFlowLogger(), "[TRACK_DEBUG] init: after fitRect=[%d,%d,%d,%d]", b.x, b.y, b.w,
                b.h);
  }
#ifdef TARVELIN_TEST_SEAM
  if (request.fault == WorkerFault::StandardException) {
    throw std::runtime_error("injected start-up failure");
  }
  // An int is not a std::exception, so this reaches the catch-all branch of the poll and its
  // "unknown exception" text.
  if (request.fault == WorkerFault::OtherException) throw 7;
  if (request.fault == WorkerFault::WaitForCancel) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Sleeps in steps of 2 ms until it is cancelled, for at most 60 seconds, and then goes on with
    // a normal start-up. The limit keeps a test that never cancels from hanging forever.
    while (!cancel->load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
#endif
  bool awaitTraining = false;
#ifdef TARVELIN_TEST_SEAM
  awaitTraining = request.awaitTraining;
#endif
  auto tracker = std::make_unique<ATOM>(runtimeConfig_(request.config, awaitTraining));
  // The flag has to be in place before initialize(), because that is the long call a newer
  // designation wants to cut short.
  tracker->setCancelFlag(cancel);
  const rt::tracker::base::BBox procBox{
      static_cast<float>(request.procBox.x), static_cast<float>(request.procBox.y),
      static_cast<float>(request.procBox.w), static_cast<float>(request.procBox.h)};
  const auto started = tracker->initialize(image, procBox);
  result.detail = started.status;
  if (started.ok) {
    result.ok = true;
    result.status = "init_ok";
    // Ownership passes to the result only on success; otherwise the tracker is destroyed at the
    // end of this function, still on the worker thread.
    result.tracker = std::move(tracker);
    if (request.debug) {
      RCLCPP_INFO(initFlowLogger(),
                  "[TRACK_FLOW][TN] worker_done steady_ns=%llu generation=%llu ok=1 "
                  "elapsed_ms=%.3f message=%s",
                  ull(steadyNowNs()), ull(request.generation),
                  static_cast<double>(steadyNowNs() - t0) / 1e6, started.status.c_str());
    }
  }
  return result;
}

// Expects stateMutex_ to be held and returns at once while the worker is still busy. The worker
// itself takes only the mutex of its record and that of the registry, one after the other and
// never stateMutex_, so taking the record's mutex here can't deadlock.
void TarvelinAlgo::pollInitWorkersLocked_() {
  if (!initWorker_) return;
  AsyncInitResult result;
  {
    InitWorker& worker = *initWorker_;
    std::lock_guard<std::mutex> workerLock(worker.mutex);
    if (!worker.done) return;
    if (worker.error) {
      result.generation = worker.generation;
      result.status = "init_async_exception";
      try {
        // Rethrowing is the only way to read the message out of an exception_ptr. Both handlers
        // turn it into text, so nothing leaves this function.
        std::rethrow_exception(worker.error);
      } catch (const std::exception& e) {
        result.detail = e.what();
      } catch (...) {
        result.detail = "unknown exception";
      }
    } else if (worker.result) {
      result = std::move(*worker.result);
      worker.result.reset();
    } else {
      // With the generation filled in, an outcome without result or error is handled as a failure
      // of its own designation and not dropped as a stale one.
      result.generation = worker.generation;
    }
  }
  // Released only after the block above, because the lock guard there still refers to a mutex
  // inside the record. From here on a waiting request can launch, even if the result turns out to
  // be stale.
  initWorker_.reset();
  const uint64_t now = nowNs_();
  const double warmupMs =
      initLaunchNs_ != 0 ? static_cast<double>(now - initLaunchNs_) / 1e6 : -1.0;
  // The designation was replaced while this worker ran. The current state already belongs to the
  // newer one, so nothing is written and a tracker in the result is destroyed on return.
  if (result.generation != initGeneration_) {
    TARVELIN_LOG("drop_stale_init_result generation=%llu current=%llu status=%s",
                 ull(result.generation), ull(initGeneration_), result.status.c_str());
    return;
  }
  if (result.ok) {
    tracker_ = std::move(result.tracker);
    initialized_ = true;
    // The tracker is ready, but while the camera is still turning towards the target it must not
    // be armed. The configuration is read again here: if prepositioning was switched off during
    // the start-up, tracking is armed at once.
    if (config_.preposition_enabled && prepositionPending_) {
      trackingArmed_ = false;
      initPhase_ = InitPhase::WaitingAlignment;
    } else {
      prepositionTargetPanDeg_ = prepositionTargetTiltDeg_ = 0.0;
      initPhase_ = InitPhase::Ready;
      trackingArmed_ = true;
      prepositionPending_ = false;
      refreshTrackingLivenessLocked_(nowNs_());
    }
    bbox_ = result.fullBox;
    // Sizes and factors are taken from the result so that they match the image the tracker was
    // trained on.
    trackerInputWidth_ = result.procWidth;
    trackerInputHeight_ = result.procHeight;
    sourceWidth_ = result.sourceWidth;
    sourceHeight_ = result.sourceHeight;
    fullToProcScaleX_ = result.fullToProcX;
    fullToProcScaleY_ = result.fullToProcY;
    procToFullScaleX_ = result.procToFullX;
    procToFullScaleY_ = result.procToFullY;
    rebuildOverlays(&overlays_, config_);
    // The field of view at designation becomes the zoom reference only if tracking starts now and
    // the frame's metadata held a readable view.
    if (trackingArmed_ && initViewValid_) {
      zoomRefHfovDeg_ = initHfovDeg_;
      zoomRefVfovDeg_ = initVfovDeg_;
      zoomRefValid_ = true;
    }
    if (debugEnabled_) {
      RCLCPP_INFO(initFlowLogger(),
                  "[TRACK_FLOW][TN] init_worker_result steady_ns=%llu generation=%llu ok=1 "
                  "status=%s detail=%s warmup_ms=%.3f tracking_armed=%d",
                  ull(now), ull(result.generation), result.status.c_str(), result.detail.c_str(),
                  warmupMs, trackingArmed_ ? 1 : 0);
    }
    setRuntimeStatusLocked_(result.status.empty() ? "init_ok" : result.status, result.detail);
  } else {
    tracker_.reset();
    initialized_ = false;
    initPhase_ = InitPhase::Failed;
    trackingArmed_ = false;
    if (debugEnabled_) {
      RCLCPP_INFO(initFlowLogger(),
                  "[TRACK_FLOW][TN] init_worker_result steady_ns=%llu generation=%llu ok=0 "
                  "status=%s detail=%s warmup_ms=%.3f",
                  ull(now), ull(result.generation), result.status.c_str(), result.detail.c_str(),
                  warmupMs);
    }
    setRuntimeStatusLocked_(result.status.empty() ? "init_async_fail" : result.status,
                            result.detail);
  }
}

#ifdef TARVELIN_TEST_SEAM
// Takes effect at the next launch; a worker already running keeps the fault it was started with.
void TarvelinAlgo::injectWorkerFault(WorkerFault fault) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  nextWorkerFault_ = fault;
}

// Counts the workers of all instances in the process, including cancelled ones that have not ended
// yet.
int TarvelinAlgo::liveInitWorkers() {
  return initWorkerRegistry().count();
}

// There is no way back: every worker this instance launches afterwards builds its tracker with the
// long training wait.
void TarvelinAlgo::awaitEveryTraining() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  awaitTraining_ = true;
}

void TarvelinAlgo::setClockSource(algo_plugin::SteadyClock::Source source, void* context) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  clock_.setSource(source, context);
}

float TarvelinAlgo::publishedScoreForTest(const vision::VisionPicture& frame, const cv::Rect& box,
                                          float score) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return publishedScoreLocked_(frame, box, score);
}
#endif

// Raises the wait to 10000 ms, that is 10 seconds, when a caller needs the training results to
// arrive in time; otherwise the runtime's own value stays. The worker passes false unless the test
// seam asks for more.
RuntimeConfig TarvelinAlgo::runtimeConfig_(const TarvelinConfig& config, bool awaitTraining) {
  RuntimeConfig c = buildTrackerRuntimeConfig(config);
  // The runtime's longest wait at a frame start.
  if (awaitTraining) c.training_result_wait_ms = 10000.0f;
  return c;
}

void TarvelinAlgo::cancelInitWorker_() {
  std::shared_ptr<InitWorker> worker;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Swapping empties initWorker_ under the lock, so no later poll can collect this worker's
    // result, while the local share keeps the cancel flag reachable after the lock is released.
    worker.swap(initWorker_);
  }
  // The worker stops at the runtime's next check and releases its half of the record itself;
  // nothing here waits for it.
  if (worker) worker->cancel->store(true);
}
