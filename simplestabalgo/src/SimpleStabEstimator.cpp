// SimpleStabAlgo's motion estimator: images and workspace sizing, track-point selection and
// reuse, the optical flow, one estimator pass and the checks of its result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "SimpleStabAlgo.hpp"

using simple_stab::MotionEstimate;
using simple_stab_cuda::Float2;
using simple_stab_cuda::MotionResult;
using simple_stab_internal::DeviceImageU8;

namespace {

// Weak points are not dropped by the optical flow: the error gate and the fit judge them.
constexpr double kLkMinEigThreshold = 1e-6;

// Wraps the image's memory without copying it, with the pitch as the row step. The view owns
// nothing, so it must not outlive the buffer or a reallocation of it.
cv::Mat viewOf(const DeviceImageU8& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, image.data, image.pitch);
}

double wallMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

// Tells whether selection may reject grid candidates. ensureCudaWorkspace_ allocates the selection
// counter on this answer and ensureTrackPoints_ reads it on the same answer, so both must keep
// using this one test.
bool SimpleStabAlgo::filteredSelection_() const {
  return kTextureMin > 0.0 || kStructureMin > 0.0 || kLineMin > 0.0 || segmentationMode_();
}

// The sign of kSegParams[5] splits enabled segmentation into two ways of working. Above zero,
// point selection runs in segmentation mode and the optical flow stays on the plain images; at
// zero or below, runMotionEstimator_ tracks on the segmentation images instead.
bool SimpleStabAlgo::segmentationMode_() const {
  return settings_.enableSegmentation && kSegParams[5] > 0.0f;
}

// The record and the count describe what the buffer holds, so they are cleared with it; otherwise
// a later call could take stale points for reusable ones.
void SimpleStabAlgo::releaseTrackPoints_() {
  trackPoints_.release();
  trackRecord_ = TrackRecord{};
  activeTrackCount_ = 0;
}

// The pyramids go too, because they are matched by image address and a new buffer may get the
// address of a released one.
void SimpleStabAlgo::releaseImages_() {
  prevImage_.release();
  currImage_.release();
  prevSegImage_.release();
  currSegImage_.release();
  prevPyramid_ = Pyramid{};
  currPyramid_ = Pyramid{};
}

// If either side is missing, both are replaced: 640x0 becomes 340x200, not 640x200. Returns false
// as soon as one image cannot be allocated, by which time an earlier one may already have the new
// size.
bool SimpleStabAlgo::ensurePreprocBuffers_() {
  if (procWidth_ < 1 || procHeight_ < 1) {
    procWidth_ = 340;
    procHeight_ = 200;
  }
  if (!currImage_.ensure(procWidth_, procHeight_)) return false;
  if (!prevImage_.ensure(procWidth_, procHeight_)) return false;
  if (!settings_.enableSegmentation) {
    currSegImage_.release();
    prevSegImage_.release();
    return true;
  }
  return currSegImage_.ensure(procWidth_, procHeight_) &&
         prevSegImage_.ensure(procWidth_, procHeight_);
}

// With segmentation off there is nothing to make and that counts as success; false means no usable
// current image or a failed allocation.
bool SimpleStabAlgo::prepareSegmentationImageCurrent_() {
  if (!settings_.enableSegmentation) return true;
  if (currImage_.data == nullptr || currImage_.width < 1 || currImage_.height < 1 ||
      currImage_.pitch == 0) {
    return false;
  }
  if (!currSegImage_.ensure(procWidth_, procHeight_)) return false;
  simple_stab_cuda::launch_make_segmentation_track_image(
      currImage_.data, currImage_.pitch, currSegImage_.data, currSegImage_.pitch,
      std::min(currImage_.width, currSegImage_.width),
      std::min(currImage_.height, currSegImage_.height), kSegWindow, kSegParams[0], kSegParams[1],
      kSegParams[2], kSegParams[3], kSegParams[4], kSegParams[5], nullptr);
  return true;
}

// Must run again after a change of window, levels or iteration limit, since the flow object takes
// them at creation. Iteration stops at lkMaxIters or once a step is below 0.01, whichever comes
// first. The emptied pyramids force a fresh build on the next pass.
void SimpleStabAlgo::createGpuOps_() {
  lkFlow_ = cv::SparsePyrLKOpticalFlow::create(
      cv::Size(settings_.lkWinWidth, settings_.lkWinHeight), settings_.lkLevels,
      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, settings_.lkMaxIters, 0.01),
      0, kLkMinEigThreshold);
  prevPyramid_ = Pyramid{};
  currPyramid_ = Pyramid{};
}

// Brings all buffers of a pass to the wanted sizes and returns false at the first failure. The
// per-point buffers are resized only when the capacity changes, the fixed-size ones are allocated
// once. At least two points are provided for, so a capacity of 0 gives 2.
bool SimpleStabAlgo::ensureCudaWorkspace_(int capacity, int hypothesisCapacity) {
  const int c = std::max(capacity, 2);
  if (c != workspaceCapacity_) {
    const size_t points = static_cast<size_t>(c) * sizeof(Float2);
    const size_t flags = static_cast<size_t>(c);
    const size_t errors = static_cast<size_t>(c) * sizeof(float);
    if (!prevPairs_.ensure(points) || !currPairs_.ensure(points) || !nextPoints_.ensure(points) ||
        !backPoints_.ensure(points) || !trackStatus_.ensure(flags) || !backStatus_.ensure(flags) ||
        !trackError_.ensure(errors) || !backError_.ensure(errors)) {
      debug("ensureCudaWorkspace(): cudaMalloc LK/point buffers failed");
      return false;
    }
    // Recorded only once all eight buffers are there, so repeating a failed request tries the
    // allocation again.
    workspaceCapacity_ = c;
  }
  if (counterBuffer_.empty() && !counterBuffer_.ensure(simple_stab_cuda::counter_buffer_bytes())) {
    debug("ensureCudaWorkspace(): cudaMalloc counter failed");
    return false;
  }
  // Checked on each call and not only at the first, because a settings change can turn filtering
  // on later.
  if (filteredSelection_() && selectCounter_.empty() && !selectCounter_.ensure(sizeof(int32_t))) {
    debug("ensureCudaWorkspace(): cudaMalloc track select counter failed");
    return false;
  }
  // At least one, so that the buffer is never empty, even for a pass that uses no hypotheses.
  const int h = std::max(hypothesisCapacity, 1);
  if (h != hypothesisCapacity_) {
    // Follows the hypothesis capacity exactly, larger or smaller.
    hypotheses_.release();
    if (!hypotheses_.ensure(simple_stab_cuda::hypotheses_buffer_bytes(h))) {
      debug("ensureCudaWorkspace(): cudaMalloc hypotheses failed");
      // The old buffer is already released here. Zero never equals a wanted count, which is at
      // least 1, so the next call allocates again.
      hypothesisCapacity_ = 0;
      return false;
    }
    hypothesisCapacity_ = h;
  }
  if (deviceMotionResult_.empty() && !deviceMotionResult_.ensure(sizeof(MotionResult))) {
    debug("ensureCudaWorkspace(): cudaMalloc motion result failed");
    return false;
  }
  if (hostMotionResult_.empty() && !hostMotionResult_.ensure(sizeof(MotionResult))) {
    debug("ensureCudaWorkspace(): cudaHostAlloc motion result failed");
    return false;
  }
  return !prevPairs_.empty() && !currPairs_.empty() && !nextPoints_.empty() &&
         !backPoints_.empty() && !trackStatus_.empty() && !backStatus_.empty() &&
         !trackError_.empty() && !backError_.empty() && !counterBuffer_.empty() &&
         (!filteredSelection_() || !selectCounter_.empty()) && !hypotheses_.empty() &&
         !deviceMotionResult_.empty() && !hostMotionResult_.empty();
}

// Returns how many points the next pass should track. Points kept by the last pass are reused
// while there are enough of them; otherwise a new grid is selected. Zero means that there is
// nothing to track.
int SimpleStabAlgo::ensureTrackPoints_(int capacity, int target) {
  const int w = procWidth_, h = procHeight_;
  const int cap = std::max(capacity, 0);
  const bool filtered = filteredSelection_();
  const simple_stab::TrackPlan plan =
      simple_stab::planTrackPoints(w, h, cap, target, settings_.minInliers, settings_.gridStepPx,
                                   settings_.lkWinWidth, settings_.lkWinHeight, filtered);
  if (plan.candidates < 1) {
    releaseTrackPoints_();
    return 0;
  }
  const size_t bytes = cap < 1 ? sizeof(Float2) : static_cast<size_t>(cap) * sizeof(Float2);
  // Points belong to one picture size, grid step and capacity. A change in any of them makes the
  // kept points meaningless, so the count drops to zero below and a new selection follows.
  const TrackRecord record{w, h, plan.step, cap};
  if (trackPoints_.empty() || !(trackRecord_ == record)) {
    if (!trackPoints_.ensure(bytes)) {
      releaseTrackPoints_();
      return 0;
    }
    trackRecord_ = record;
    activeTrackCount_ = 0;
  }
  const int active = activeTrackCount_;
  // With reuseMin 80, want 300 and cap 400, 350 kept points are reused and 300 is returned, while
  // 60 lead to a new selection. The stored count stays at 350 in the first case.
  if (plan.reuseMin <= active && active <= cap) return std::min(plan.want, active);
  // Only a shortfall is reported. A count of zero, as left by a rejected pass or a new record,
  // reseeds without this line.
  if (active > 0 && active < plan.reuseMin && frameTimingActive_) {
    debug("track_points_reseed: active=%d reuse_min=%d target=%d min_inliers=%d step=%d", active,
          plan.reuseMin, plan.want, settings_.minInliers, plan.step);
  }
  // Without a counter every candidate is taken as selected; with one, the number comes from the
  // selection itself.
  int selected = plan.candidates;
  int32_t* counter = nullptr;
  if (filtered && !selectCounter_.empty()) {
    counter = selectCounter_.as<int32_t>();
    *counter = 0;
    selected = 0;
  }
  const bool segmentation = settings_.enableSegmentation;
  // Points are picked on the previous image because the forward flow starts there and looks for
  // them in the current one.
  const DeviceImageU8& source = segmentation ? prevSegImage_ : prevImage_;
  simple_stab_cuda::launch_select_textured_grid_points(
      source.data, source.pitch, source.width, source.height, trackPoints_.as<Float2>(), bytes,
      plan.step, plan.candidates, plan.margin, static_cast<float>(kTextureMin),
      static_cast<float>(kStructureMin), static_cast<float>(kLineMin), segmentationMode_(), cap,
      counter, nullptr);
  // The count is read directly by the host, so the selection must be complete when the launch
  // returns. The clamp keeps it within the buffer: 520 passing points with a cap of 400 count as
  // 400.
  if (counter != nullptr) selected = std::clamp(*counter, 0, cap);
  if (frameTimingActive_) {
    debug(
        "track_points_selected: selected=%d candidates=%d target=%d step=%d texture_min=%.1f "
        "structure_min=%.1f line_min=%.1f segmentation_mode=%d",
        selected, plan.candidates, plan.want, plan.step, kTextureMin, kStructureMin, kLineMin,
        segmentationMode_() ? 1 : 0);
  }
  activeTrackCount_ = selected;
  return selected;
}

// Runs one pass: forward flow, backward flow when due, model fit, then the checks for model,
// sanity and noise. Needs the buffers from ensureCudaWorkspace_ and the points from
// ensureTrackPoints_. A rejected result returns early with activeTrackCount_ at zero, so the
// points are not carried on. Throws on an injected failure or when OpenCV replaces an output
// buffer.
MotionEstimate SimpleStabAlgo::runMotionEstimator_(int trackCount, int capacity, double scaleX,
                                                   double scaleY, bool diagnostics,
                                                   SimpleStabGpuTimer::Frame& gpuFrame,
                                                   double& preprocGpuMs, double& estimatorGpuMs,
                                                   double& estimatorWallMs, double& modelCheckMs,
                                                   double& sanityCheckMs, double& temporalCheckMs,
                                                   int& estimatorPasses) {
  using Stage = SimpleStabGpuTimer::Stage;
  MotionEstimate e;
  const int minInliers = settings_.minInliers;
  // Uses the inlier fraction and track count left by the previous pass, so it has to come before
  // both are overwritten below.
  int p = simple_stab::forwardBackwardPeriod(settings_.fbCheckPeriod, lastInlierFraction_,
                                             activeTrackCount_, minInliers);
  e.fbPeriod = p;
  // Advanced before anything can throw, so failed passes count too. The backward-check schedule
  // and the random seed both depend on it.
  ++estimatorFrameCount_;
  e.lkErrorThreshold = kLkErrorBase;
  if (failNextPass_) {
    // Cleared before the throw, so the failure happens once and the next pass runs normally.
    failNextPass_ = false;
    throw std::runtime_error("injected estimator failure");
  }
  const bool segImages = settings_.enableSegmentation && kSegParams[5] <= 0.0f;
  const DeviceImageU8& prevImage = segImages ? prevSegImage_ : prevImage_;
  const DeviceImageU8& currImage = segImages ? currSegImage_ : currImage_;
  // The matrices below wrap workspace memory with n rows, so n must not exceed what was allocated,
  // whatever the caller passes.
  const int n = std::clamp(trackCount, 0, std::min(capacity, workspaceCapacity_));
  const cv::Mat prevPts(n, 1, CV_32FC2, trackPoints_.data);
  cv::Mat nextPts(n, 1, CV_32FC2, nextPoints_.data);
  cv::Mat status(n, 1, CV_8UC1, trackStatus_.data);
  cv::Mat error(n, 1, CV_32FC1, trackError_.data);
  const bool timed = gpuFrame.enabled != 0;
  const auto begin = [&](Stage s) { gpuTimer_.begin(s, gpuFrame); };
  const auto end = [&](Stage s) { gpuTimer_.end(s, gpuFrame); };

  // Pyramids: the reference's was built as last frame's current one unless the reference has been
  // written since or the optical-flow settings changed.
  const cv::Size window(settings_.lkWinWidth, settings_.lkWinHeight);
  const auto build = [&](Pyramid& pyramid, const DeviceImageU8& image, uint64_t serial) {
    // The levels are rebuilt in place: OpenCV reuses a level of the right size, where clearing
    // them first allocated every level anew each frame (picture-sized blocks that stayed
    // resident in the worker's malloc arena once freed).
    cv::buildOpticalFlowPyramid(viewOf(image), pyramid.images, window, settings_.lkLevels, true);
    pyramid.data = image.data;
    pyramid.serial = serial;
    pyramid.levels = settings_.lkLevels;
    pyramid.window = window;
  };
  // The address alone is not enough, since a buffer is rewritten with new pictures; the serial
  // tells which picture the levels came from.
  const auto fits = [&](const Pyramid& pyramid, const DeviceImageU8& image, uint64_t serial) {
    return pyramid.data == image.data && pyramid.serial == serial &&
           pyramid.levels == settings_.lkLevels && pyramid.window == window &&
           !pyramid.images.empty();
  };
  begin(Stage::kLkFwd);
  // With imageSerial_ at 12 the reference is picture 11. The current pyramid built for 11 last
  // time is swapped in; if the previous pyramid already holds 11, nothing is built. As addresses
  // are compared too, the swap applies only when the image buffer itself changed roles.
  if (fits(currPyramid_, prevImage, imageSerial_ - 1)) {
    std::swap(prevPyramid_, currPyramid_);
  } else if (!fits(prevPyramid_, prevImage, imageSerial_ - 1)) {
    build(prevPyramid_, prevImage, imageSerial_ - 1);
  }
  build(currPyramid_, currImage, imageSerial_);
  lkFlow_->calc(prevPyramid_.images, currPyramid_.images, prevPts, nextPts, status, error);
  end(Stage::kLkFwd);
  // OpenCV allocates a new output when size or type does not fit. The estimator reads the
  // workspace buffers, so it would then see old data; hence the stop.
  if (nextPts.data != nextPoints_.data || status.data != trackStatus_.data ||
      error.data != trackError_.data) {
    throw std::logic_error("optical flow wrote outside the workspace");
  }
  // A period of 4 checks passes 4, 8 and 12, a period of 1 checks each pass, and 0 turns the check
  // off. Testing p > 0 first also keeps the modulo from dividing by zero.
  e.fbChecked = p > 0 && settings_.fbThreshPx > 0.0 && (p == 1 || estimatorFrameCount_ % p == 0);
  cv::Mat backPts(n, 1, CV_32FC2, backPoints_.data);
  cv::Mat backStatus(n, 1, CV_8UC1, backStatus_.data);
  cv::Mat backError(n, 1, CV_32FC1, backError_.data);
  if (e.fbChecked) {
    begin(Stage::kLkBwd);
    // Tracks the found points back from the current to the previous image, so that the estimator
    // can compare where they land with where they started.
    lkFlow_->calc(currPyramid_.images, prevPyramid_.images, nextPts, backPts, backStatus,
                  backError);
    end(Stage::kLkBwd);
    if (backPts.data != backPoints_.data || backStatus.data != backStatus_.data) {
      throw std::logic_error("optical flow wrote outside the workspace");
    }
  }
  const bool rigid = settings_.motionMode != 0;
  e.hypothesisCount = rigid ? simple_stab::hypothesisCountFor(
                                  lastInlierFraction_, settings_.ransacConfidence, kMaxHypotheses)
                            : 0;
  simple_stab_cuda::EstimatorTimingEvents events;
  const simple_stab_cuda::EstimatorTimingEvents* timing = nullptr;
  if (timed) {
    events = {&gpuTimer_.start[Stage::kReset],      &gpuTimer_.stop[Stage::kReset],
              &gpuTimer_.start[Stage::kFilter],     &gpuTimer_.stop[Stage::kFilter],
              &gpuTimer_.start[Stage::kHypotheses], &gpuTimer_.stop[Stage::kHypotheses],
              &gpuTimer_.start[Stage::kSelect],     &gpuTimer_.stop[Stage::kSelect]};
    timing = &events;
    // These four stages are stamped through the event pointers, not through begin and end, so they
    // are marked as recorded here.
    for (Stage s : {Stage::kReset, Stage::kFilter, Stage::kHypotheses, Stage::kSelect}) {
      gpuFrame.recorded[s] = 1;
    }
  }

  // The estimator pass.
  const auto passStart = std::chrono::steady_clock::now();
  // Without a backward flow this pass, the buffers still hold an earlier one's points. The
  // estimator then gets null pointers and zero sizes instead.
  const auto fb = [&](const void* data) { return e.fbChecked ? data : nullptr; };
  const float fbThresh = static_cast<float>(settings_.fbThreshPx);
  const float reproj = static_cast<float>(settings_.reprojErrorPx);
  // Unsigned arithmetic, so overflow just wraps. The same pass number and track count give the
  // same seed, which makes a run repeatable.
  const uint32_t seed =
      static_cast<uint32_t>(estimatorFrameCount_) * 0x9E3779B1u + static_cast<uint32_t>(trackCount);
  // Both pixel thresholds go in squared: 1.5 px becomes 2.25. trackPoints_ is passed as the input
  // points and again, with the full capacity, among the later buffers.
  simple_stab_cuda::launch_rigid_estimator(
      trackPoints_.as<Float2>(), n * sizeof(Float2), n, nextPoints_.as<Float2>(),
      n * sizeof(Float2), n, trackStatus_.as<uint8_t>(), n, n, trackError_.as<float>(),
      n * sizeof(float), n, static_cast<const Float2*>(fb(backPoints_.data)),
      e.fbChecked ? n * sizeof(Float2) : 0, e.fbChecked ? n : 0,
      static_cast<const uint8_t*>(fb(backStatus_.data)), e.fbChecked ? n : 0, e.fbChecked ? n : 0,
      n, e.fbChecked, true, rigid, fbThresh * fbThresh, static_cast<float>(kLkErrorBase),
      reproj * reproj, minInliers, capacity, e.hypothesisCount, seed, prevPairs_.as<Float2>(),
      capacity * sizeof(Float2), currPairs_.as<Float2>(), capacity * sizeof(Float2),
      trackPoints_.as<Float2>(), capacity * sizeof(Float2), capacity,
      counterBuffer_.as<simple_stab_cuda::CounterBuffer>(),
      hypotheses_.as<simple_stab_cuda::Hypothesis>(), deviceMotionResult_.as<MotionResult>(),
      timing, nullptr);
  begin(Stage::kResultCopy);
  std::memcpy(hostMotionResult_.data, deviceMotionResult_.data, sizeof(MotionResult));
  end(Stage::kResultCopy);
  // Only the host copy is moved to the picture centre below; the device result keeps its
  // translation about the origin.
  MotionResult& r = *hostMotionResult_.as<MotionResult>();
  // The estimator turns about the image origin; the step is wanted about the picture centre,
  // where the correction and the warp turn: t' = t + R·c - c.
  {
    const double cx = procWidth_ / 2.0, cy = procHeight_ / 2.0;
    // Normalising takes out any scale, so only the rotation enters the shift. A zero model counts
    // as no rotation and leaves the translation as it is.
    const double norm = std::hypot(r.rotA, r.rotB);
    const double c = norm > 0 ? r.rotA / norm : 1.0, s = norm > 0 ? r.rotB / norm : 0.0;
    // For a 340x200 picture turned by 90 degrees about its centre, the origin form is t = (270,
    // -70). Then 270 - 100 - 170 = 0 and -70 + 170 - 100 = 0, so a pure turn has no translation
    // left.
    r.tx = static_cast<float>(r.tx + c * cx - s * cy - cx);
    r.ty = static_cast<float>(r.ty + s * cx + c * cy - cy);
  }
  if (diagnostics) {
    estimatorWallMs += wallMs(passStart);
    ++estimatorPasses;
  }
  e.ok = e.launchError == 0 && e.copyError == 0 && e.syncError == 0;

  if (timed) {
    gpuTimer_.collect(gpuFrame);
    preprocGpuMs = gpuFrame.stageMs[Stage::kPreproc];
    estimatorGpuMs = SimpleStabGpuTimer::estimatorMs(gpuFrame);
    const float* t = gpuFrame.stageMs;
    // A per-frame line: written on the frames debug.log_every selects.
    if (frameLogged_) {
      debug(
          "timing_gpu: preproc=%.3f lk_fwd=%.3f lk_bwd=%.3f est(reset=%.3f filter=%.3f "
          "hyp=%.3f select=%.3f) result_copy=%.3f gpu_sum=%.3f sync_wait=%.3f "
          "tracks(input=%d valid=%d inliers=%d hyp=%d)",
          t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], estimatorGpuMs + preprocGpuMs,
          e.syncWaitMs, trackCount, e.ok ? r.validCount : 0, e.ok ? r.inlierCount : 0,
          e.hypothesisCount);
    }
  } else {
    preprocGpuMs = 0.0;
    estimatorGpuMs = 0.0;
  }

  auto checkStart = std::chrono::steady_clock::now();
  const bool usable = e.ok && r.modelFound != 0 && r.inlierCount >= minInliers;
  if (diagnostics) modelCheckMs += wallMs(checkStart);
  // Halving with a floor of 0.05 takes 0.6 to 0.3, 0.15, 0.075 and then 0.05 over repeated
  // failures. The next pass derives its backward-check period and hypothesis count from this
  // value.
  if (!usable) {
    activeTrackCount_ = 0;
    lastInlierFraction_ = std::max(0.05, 0.5 * lastInlierFraction_);
    return e;
  }
  // 180 inliers of 240 valid points give 0.75. The divisor is at least 1, so no valid points
  // cannot divide by zero.
  lastInlierFraction_ =
      std::clamp(static_cast<double>(r.inlierCount) / std::max(r.validCount, 1), 0.05, 0.95);

  checkStart = std::chrono::steady_clock::now();
  const bool sane = simple_stab::checkSanity(r, trackCount, scaleX, scaleY, kLkErrorBase, e);
  if (diagnostics) sanityCheckMs += wallMs(checkStart);
  // The points are dropped as above, but the fraction just measured stays, because the model did
  // have enough inliers.
  if (!sane) {
    activeTrackCount_ = 0;
    return e;
  }
  checkStart = std::chrono::steady_clock::now();
  simple_stab::acceptMeasurement(r, scaleX, scaleY, rigid, prevMeasurement_, e);
  // The step is judged with half the picture diagonal as radius, about 197 px for 340x200. Within
  // noise, the estimate becomes an exact identity so that jitter is not passed on, yet it is not a
  // rejection: the tracks are kept.
  if (simple_stab::stepWithinNoise(r, 0.5 * std::hypot(procWidth_, procHeight_))) {
    e.withinNoise = true;
    e.appliedTx = e.appliedTy = e.appliedRotDeg = 0.0;
    e.transformCos = 1.0;
    e.transformSin = e.transformTx = e.transformTy = 0.0;
  }
  if (diagnostics) temporalCheckMs += wallMs(checkStart);
  // The inliers become the next frame's tracks, and ensureTrackPoints_ decides from this count
  // whether they are enough.
  activeTrackCount_ = std::min(r.inlierCount, capacity);
  return e;
}
