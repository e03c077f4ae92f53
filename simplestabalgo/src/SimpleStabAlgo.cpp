/*
 * Turns each picture into one transformation output. update shrinks or copies the luma into
 * currImage_, has the step from prevImage_ estimated, composes that step into state_, recentres it
 * and publishes what state_ yields, then swaps the images so this frame is the next reference.
 * Changes of size or settings arriving in between do not touch a measurement in progress: they
 * leave pendingSize_, reseedPending_ and reseedHoldOutput_ for a later frame to act on. init,
 * update, setConfig, enableDebug and getUuid take mutex_, which is not recursive, so the helpers
 * run with it held and must not lock it again.
 */
#include "SimpleStabAlgo.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "algomanager/AlgoPluginOutputs.hpp"
#include "vision/VisionPicture.hpp"

using simple_stab::StabilizationResult;

namespace {

constexpr double kRadToDeg = 180.0 / 3.141592653589793;

// Gives 32 hex digits without dashes, from two 64-bit draws of a generator seeded once per call.
// The 40-byte buffer holds the digits and the terminator.
std::string generateUuid() {
  std::random_device device;
  // random_device yields 32 bits per call, so two draws are combined to fill the 64-bit seed.
  const uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  std::mt19937_64 rng(seed);
  char text[40];
  const uint64_t a = rng();
  const uint64_t b = rng();
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, a, b);
  return text;
}

}  // namespace

SimpleStabAlgo::SimpleStabAlgo() {
  // The controller's configuration is read back after configuring, so that setConfig later
  // compares new settings with what the controller really holds and not with what it was asked
  // for.
  resizeController_.configure(resizeConfig_);
  resizeConfig_ = resizeController_.config();
}

// A new processing size. While a reference exists the size waits for the end of the next fully
// processed frame (the end of this one when the controller decided it): that frame is measured
// at the old size against the old reference, and is then taken again at the new size as the
// next reference, so the step across the change is measured like any other. Without a
// reference there is nothing to measure: the next frame captures one at the new size.
void SimpleStabAlgo::resizeChanged_(const simple_stab::Size2i& size) {
  // With reseedPending_ already set, the old reference is due to be replaced anyway, so waiting
  // for one more measurement at the old size would gain nothing and the size is taken at once.
  if (prevValid_ && !reseedPending_) {
    // A decision that returns to the current size cancels a pending change: at 340x200 with
    // 272x160 pending, a new decision for 340x200 leaves width 0, and no switch takes place.
    const bool current = size == simple_stab::Size2i{procWidth_, procHeight_};
    pendingSize_ = current ? simple_stab::Size2i{} : size;
    return;
  }
  pendingSize_ = {};
  setProcessingSize_(size);
  reseedPending_ = true;
  // Holding the output makes sense only when a reference existed. The OR keeps a hold requested
  // earlier and not yet consumed by a frame.
  reseedHoldOutput_ = reseedHoldOutput_ || prevValid_;
}

// Images and track points belong to one processing size, so they go together with it. Afterwards
// no reference image is left: the caller must either capture one itself or set reseedPending_, and
// ensurePreprocBuffers_ has to succeed before preprocess_ can write.
void SimpleStabAlgo::setProcessingSize_(const simple_stab::Size2i& size) {
  procWidth_ = size.width;
  procHeight_ = size.height;
  releaseImages_();
  releaseTrackPoints_();
}

// The frame just measured becomes the reference at the pending size. Should that fail, the
// next frame captures the reference and holds the output, as after any reseed.
void SimpleStabAlgo::switchProcessingSize_(const cv::Mat& luma) {
  // A copy is taken because pendingSize_ is cleared before the size is applied. Passing the member
  // by reference after that would set a processing size of 0x0.
  const simple_stab::Size2i size = pendingSize_;
  pendingSize_ = {};
  setProcessingSize_(size);
  prevMeasurement_ = {};
  if (!ensurePreprocBuffers_() || !preprocess_(luma)) {
    reseedPending_ = true;
    reseedHoldOutput_ = true;
    debug("adaptive_resize: reference at %dx%d failed: captured on the next frame", procWidth_,
          procHeight_);
    return;
  }
  // preprocess_ has just written the already measured picture at the new size. Copying it to
  // prevImage_ means the next frame is measured against this one, with no frame spent on capturing
  // a reference.
  copyImage_(currImage_, prevImage_);
  if (settings_.enableSegmentation) copyImage_(currSegImage_, prevSegImage_);
  // prevImage_ was rewritten, possibly at the same address, so the serial moves on to keep a
  // pyramid built from the earlier contents from passing as current.
  ++imageSerial_;
  debug("prev reseeded after adaptive resize: this frame at %dx%d", procWidth_, procHeight_);
}

simple_stab::Size2i SimpleStabAlgo::nextProcessingSize_() const {
  return pendingSize_.width > 0 ? pendingSize_ : simple_stab::Size2i{procWidth_, procHeight_};
}

void SimpleStabAlgo::applyAdaptiveResize_(const simple_stab::AdaptiveResizeFrameQuality& q) {
  // Read before observe, which may move the controller to another percentage; the log line needs
  // the value from before.
  const double before = resizeController_.currentPercent();
  const simple_stab::AdaptiveResizeDecision d = resizeController_.observe(q);
  // Compares with the size due next, not the current one, so a decision already pending is not
  // logged and applied twice, and a percentage change that ends in the same pixel size causes no
  // reseed.
  if (!d.changed || simple_stab::Size2i{d.width, d.height} == nextProcessingSize_()) return;
  debug(
      "adaptive_resize: inst=%s from=%dx%d(%.1f%%) to=%dx%d(%.1f%%) range=%.1f-%.1f%% "
      "reason=%s streak(bad=%d good=%d cooldown=%d) quality(valid=%.3f inlier=%.3f "
      "lk_pressure=%.3f out_delta=%.3fpx rejected=%d noisy=%d reg=%.3fms)",
      instanceId_(), procWidth_, procHeight_, before, d.width, d.height, d.scalePercent,
      d.minPercent, d.maxPercent, d.reason.c_str(), d.badStreak, d.goodStreak, d.cooldown,
      q.validRatio, q.inlierRatio, q.lkPressure, q.outputDeltaPx, q.rejected ? 1 : 0,
      q.noisy ? 1 : 0, q.registrationMs);
  resizeChanged_({d.width, d.height});
}

// Creates the identifier on first use and keeps it for the life of the instance. The returned
// pointer refers to uuid_, which does not change once filled; getUuid copies it into a string
// before its lock is released.
const char* SimpleStabAlgo::instanceId_() {
  if (uuid_.empty()) uuid_ = generateUuid();
  return uuid_.c_str();
}

std::string SimpleStabAlgo::getUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return instanceId_();
}

// Text beyond 2047 characters is cut off. The finished text is passed on as an argument of "%s",
// so percent signs inside it are not read as a format again. Arguments are evaluated by the caller
// even when debugging is off, which is why costly lines are built under frameLogged_.
void SimpleStabAlgo::debug(const char* format, ...) {
  if (!debugActive_) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  algoPluginDebugLog("SimpleStabAlgo", "%s", text);
}

std::vector<AlgoOutputDeclaration> SimpleStabAlgo::getOutputDeclarations() const {
  return {AlgoOutputDeclaration{"transformation.v1", 0, 400, false}};
}

void SimpleStabAlgo::enableDebug(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  hostDebug_ = enabled;
  // Either source is enough to keep debugging on: when the host turns it off, a configuration that
  // asks for it still wins. setConfig applies the same rule.
  debugActive_ = enabled || settings_.configDebug;
}

void SimpleStabAlgo::setConfig(std::string json) {
  std::lock_guard<std::mutex> lock(mutex_);
  SwJsonDocument doc;
  SwString error;
  // Checked before any member is changed, so a text that fails to parse or whose root is not an
  // object leaves the running configuration as it was.
  if (!doc.loadFromJson(json, error) || !error.empty() || !doc.root().isObject()) {
    debug("setConfig(): invalid JSON (%s) — ignoring", std::string(error).c_str());
    return;
  }
  const SwJsonObject root = doc.root().toObject();
  // readSettings changes settings_ in place. The comparisons below need the old values to rebuild
  // only what depends on a changed setting.
  const simple_stab::StabSettings before = settings_;
  simple_stab::readSettings(root, settings_);
  // Configuring the vibration analyzer drops its collected samples, so the flag is cleared only
  // when one of the settings it depends on has changed, not on every configuration.
  if (settings_.frequencyEnabled != before.frequencyEnabled ||
      settings_.recomputePeriodS != before.recomputePeriodS) {
    vibrationConfigured_ = false;
  }
  debugActive_ = hostDebug_ || settings_.configDebug;
  // Starts from the configuration in effect, so fields not set here, such as the down step, are
  // carried over. Reconfiguring is skipped when nothing differs, which leaves the controller's
  // running state alone.
  simple_stab::AdaptiveResizeConfig copy = resizeConfig_;
  copy.enabled = settings_.adaptiveEnabled;
  copy.minPercent = settings_.scalePercent;
  copy.maxPercent = settings_.maxPercent;
  if (copy != resizeConfig_) {
    resizeController_.configure(copy);
    resizeConfig_ = resizeController_.config();
    // The source size is handed over again after configuring and before currentSize is asked,
    // because the processing size is a share of it.
    resizeController_.setSourceSize(rawWidth_, rawHeight_);
    const simple_stab::Size2i size = resizeController_.currentSize();
    if (size != nextProcessingSize_()) {
      debug(
          "setConfig(): preprocess.resize/adaptive -> current=%dx%d scale=%.1f%% "
          "range=%.1f-%.1f%% down_step=%.1f%% adaptive=%s",
          size.width, size.height, resizeController_.currentPercent(), resizeConfig_.minPercent,
          resizeConfig_.maxPercent, resizeConfig_.downStepPercent,
          resizeConfig_.enabled ? "on" : "off");
      resizeChanged_(size);
    }
  }
  // Track points, images and the optical flow follow the settings they were made for.
  if (settings_.enableSegmentation != before.enableSegmentation) {
    // The reference must be captured again with its segmentation image: at the size due next.
    setProcessingSize_(nextProcessingSize_());
    // Cleared only after nextProcessingSize_ was read above. In the other order a size decided but
    // not yet applied would be lost.
    pendingSize_ = {};
    reseedPending_ = true;
    reseedHoldOutput_ = reseedHoldOutput_ || prevValid_;
  } else if (settings_.gridStepPx != before.gridStepPx ||
             settings_.gridMaxPoints != before.gridMaxPoints) {
    // Only needed in this branch: after a segmentation change setProcessingSize_ has already
    // released the track points along with the images.
    releaseTrackPoints_();
  }
  if (settings_.lkWinWidth != before.lkWinWidth || settings_.lkWinHeight != before.lkWinHeight ||
      settings_.lkLevels != before.lkLevels || settings_.lkMaxIters != before.lkMaxIters) {
    // The optical flow is rebuilt with the new window, levels and iterations, while images and
    // reference stay valid because their size has not changed.
    createGpuOps_();
    activeTrackCount_ = 0;
  }
  debugConfigSummary_();
}

// The settings in effect after a configuration, on one line.
void SimpleStabAlgo::debugConfigSummary_() {
  const simple_stab::StabSettings& c = settings_;
  const auto onOff = [](bool on) { return on ? "on" : "off"; };
  debug(
      "cfg: resize(current=%dx%d %.1f%%,range=%.1f-%.1f%%,adaptive=%s) | segmentation=%s | "
      "motion=%s | grid(step=%d,max=%d) LK(win=%dx%d,lvl=%d,it=%d) | filters(fb=%.2fpx,"
      "lkErrBase=%.2f,adaptive=on,fbPeriod=%d) RANSAC(reproj=%.2fpx,conf=%.5f,minInl=%d,"
      "maxPts=%d) | recenter(%s,start=%.1fpx,response=%.1fpx,maxAlpha=%.3f,rotAlpha=%.3f) | "
      "frequency(enabled=%s,recompute=%.2fs) | OUT(sign tx=%+.0f,ty=%+.0f,rot=%+.0f)",
      nextProcessingSize_().width, nextProcessingSize_().height, resizeController_.currentPercent(),
      resizeConfig_.minPercent, resizeConfig_.maxPercent, onOff(resizeConfig_.enabled),
      onOff(c.enableSegmentation), c.motionMode == 0 ? "translation" : "rot_plus_trans",
      c.gridStepPx, c.gridMaxPoints, c.lkWinWidth, c.lkWinHeight, c.lkLevels, c.lkMaxIters,
      c.fbThreshPx, kLkErrorBase, c.fbCheckPeriod, c.reprojErrorPx, c.ransacConfidence,
      c.minInliers, c.ransacMaxPoints, onOff(c.recenterEnabled), c.recenterStartPx,
      c.recenterResponsePx, c.recenterMaxAlpha, c.recenterRotAlpha, onOff(c.frequencyEnabled),
      c.recomputePeriodS, c.signTx, c.signTy, c.signRot);
}

// Captures the first reference and starts the correction from zero; it returns no output even on
// success. On failure alive_ becomes false, and update then answers with the zero transform until
// a later init succeeds.
std::vector<AlgoOutput> SimpleStabAlgo::init(const AlgoPictureList& pictures, const BBox&,
                                             bool* ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  const simple_stab::BorrowedLumaFrame frame(picture);
  const cv::Mat& luma = frame.luma;
  if (!frame.valid) {
    if (picture == nullptr) {
      debug("init(VP): nullptr");
    } else {
      debug("init(VP): Y plane empty");
    }
    alive_ = false;
    if (ok != nullptr) *ok = false;
    return {};
  }
  rawWidth_ = luma.cols;
  rawHeight_ = luma.rows;
  resizeController_.setSourceSize(rawWidth_, rawHeight_);
  const simple_stab::Size2i size = resizeController_.currentSize();
  procWidth_ = size.width;
  procHeight_ = size.height;
  pendingSize_ = {};
  // Everything derived from an earlier stream is dropped here: accumulated motion, last output,
  // previous measurement, images, track points, optical flow and waiting reseeds. Anything left
  // over would be applied to the first frames of the new one.
  state_.reset();
  outputReady_ = false;
  lastOutput_ = {};
  prevMeasurement_ = {};
  releaseImages_();
  releaseTrackPoints_();
  lkFlow_.reset();
  reseedPending_ = false;
  reseedHoldOutput_ = false;
  if (!ensurePreprocBuffers_() || !preprocess_(luma)) {
    debug("init(VP): preproc buffers unavailable");
    alive_ = false;
    if (ok != nullptr) *ok = false;
    return {};
  }
  copyImage_(currImage_, prevImage_);
  if (settings_.enableSegmentation) copyImage_(currSegImage_, prevSegImage_);
  ++imageSerial_;
  createGpuOps_();
  // Set only once prevImage_ is filled, because it lets the next update measure against that image
  // instead of capturing a reference.
  prevValid_ = true;
  alive_ = true;
  debug("init(VP) OK: raw=%dx%d, proc=%dx%d", rawWidth_, rawHeight_, procWidth_, procHeight_);
  if (ok != nullptr) *ok = true;
  return {};
}

// Fills currImage_ at the processing size, by plain copy when the source already has that size and
// by resizing otherwise, then prepares the segmentation image. It allocates nothing:
// ensurePreprocBuffers_ must have run, and a missing or unusable image gives false.
bool SimpleStabAlgo::preprocess_(const cv::Mat& luma) {
  // Advanced before the checks, so even a call that fails counts as a write and no pyramid built
  // earlier is taken for the new contents.
  ++imageSerial_;
  if (currImage_.data == nullptr || currImage_.width < 1 || currImage_.height < 1 ||
      currImage_.pitch == 0) {
    return false;
  }
  if (luma.cols == procWidth_ && luma.rows == procHeight_) {
    // The target Mat is only a header over currImage_'s memory. With a different size copyTo would
    // allocate fresh memory for that temporary and leave currImage_ unwritten without any error.
    if (currImage_.width != luma.cols || currImage_.height != luma.rows) return false;
    luma.copyTo(
        cv::Mat(currImage_.height, currImage_.width, CV_8UC1, currImage_.data, currImage_.pitch));
  } else {
    simple_stab_cuda::launch_resize_u8(luma.data, luma.step, luma.cols, luma.rows, currImage_.data,
                                       currImage_.pitch, currImage_.width, currImage_.height,
                                       nullptr);
  }
  return prepareSegmentationImageCurrent_();
}

// Copies row by row because the two pitches may differ, and only the area both images share. A
// null image on either side makes it do nothing, and the caller is not told.
void SimpleStabAlgo::copyImage_(const simple_stab_internal::DeviceImageU8& from,
                                simple_stab_internal::DeviceImageU8& to) const {
  if (from.data == nullptr || to.data == nullptr) return;
  const int w = std::min(from.width, to.width), h = std::min(from.height, to.height);
  for (int y = 0; y < h; ++y) {
    std::memcpy(to.data + y * to.pitch, from.data + y * from.pitch, static_cast<size_t>(w));
  }
}

// Passes the shift both as a fraction of the source size and in pixels: 19.2 px on a 1920 px wide
// source gives 0.01 and 19.2. With no source size known yet the pixel value stands in for the
// fraction, which avoids a division by zero.
AlgoOutput SimpleStabAlgo::makeTransformOutput_(const StabilizationResult& r) const {
  return algo_out::transformation(rawWidth_ > 0 ? r.shiftX / rawWidth_ : r.shiftX,
                                  rawHeight_ > 0 ? r.shiftY / rawHeight_ : r.shiftY, r.rotationDeg,
                                  r.shiftX, r.shiftY);
}

// Common exit of the frames that end without a measurement. They still publish exactly one
// transform, and the reason can be read back through lastReason.
std::vector<AlgoOutput> SimpleStabAlgo::finish_(const StabilizationResult& r, const char* reason) {
  lastReason_ = reason;
  std::vector<AlgoOutput> out{makeTransformOutput_(r)};
  frameSummary_(reason);
  return out;
}

std::vector<AlgoOutput> SimpleStabAlgo::update(const AlgoPictureList& pictures, bool* ok) {
  // Nothing further down sets this to false: a missing picture, an empty plane or a failed
  // preprocess is reported through the exit reason and a zero transform.
  if (ok != nullptr) *ok = true;
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  // Taken before the lock so that lockWait shows how long this frame waited for another call, such
  // as setConfig.
  const auto frameStart = simple_stab::StabClock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  frameStart_ = frameStart;
  // Early exits leave these flags as they stood, so they are cleared before the first one;
  // otherwise an early frame would be summarised with the previous frame's timing.
  frameTimingActive_ = false;
  frameLogged_ = false;
  timing_ = simple_stab::StabFrameTiming{};
  timing_.lockWait =
      std::chrono::duration<double, std::milli>(simple_stab::StabClock::now() - frameStart).count();
  const StabilizationResult zero;
  if (!alive_) return finish_(zero, "early-not-alive");
  if (!picture) {
    debug("update(VP): nullptr");
    return finish_(zero, "early-nullptr");
  }
  const auto lumaStart = simple_stab::StabClock::now();
  // Read in place for the whole call; the view keeps the picture referenced.
  const simple_stab::BorrowedLumaFrame frame(picture);
  timing_.lumaView =
      std::chrono::duration<double, std::milli>(simple_stab::StabClock::now() - lumaStart).count();
  if (!frame.valid) {
    debug("update(VP): Y plane empty");
    return finish_(zero, "early-emptyY");
  }
  const cv::Mat& luma = frame.luma;
  if (luma.cols != rawWidth_ || luma.rows != rawHeight_) {
    // The accumulated motion is kept in source pixels: it follows the new size.
    if (rawWidth_ > 0 && rawHeight_ > 0) {
      // Must run while rawWidth_ and rawHeight_ still hold the old size. Going from 1920x1080 to
      // 1280x720 scales both axes by 2/3, so 30 px of accumulated shift become 20 px.
      state_.rescale(static_cast<double>(luma.cols) / rawWidth_,
                     static_cast<double>(luma.rows) / rawHeight_);
    }
    rawWidth_ = luma.cols;
    rawHeight_ = luma.rows;
    resizeController_.setSourceSize(rawWidth_, rawHeight_);
    const simple_stab::Size2i size = resizeController_.currentSize();
    procWidth_ = size.width;
    procHeight_ = size.height;
    pendingSize_ = {};  // the controller's size for the new source already includes it
    debug("raw size changed => %dx%d", rawWidth_, rawHeight_);
    // reseedHoldOutput_ is not set here, so unless a hold was already waiting, this frame
    // publishes zero while state_ keeps the rescaled motion for the next measured frame.
    reseedPending_ = true;
  }
  beginFrameTiming_();
  SimpleStabGpuTimer::Frame gpuFrame;
  gpuFrame.enabled = frameTimingActive_ ? 1 : 0;
  if (!ensurePreprocBuffers_()) {
    debug("update(VP): preproc buffers unavailable");
    return finish_(zero, "early-preproc-buffer");
  }
  gpuTimer_.begin(SimpleStabGpuTimer::kPreproc, gpuFrame);
  const bool preprocessed = preprocess_(luma);
  gpuTimer_.end(SimpleStabGpuTimer::kPreproc, gpuFrame);
  gpuTimer_.collect(gpuFrame);
  timing_.preprocGpu = gpuFrame.stageMs[SimpleStabGpuTimer::kPreproc];
  if (!preprocessed) {
    debug("update(VP): preprocess failed");
    return finish_(zero, "early-resize");
  }
  // This frame becomes the reference and is not measured, since there is no earlier image of
  // matching size and content to compare it with.
  if (!prevValid_ || reseedPending_) {
    // Evaluated before both flags change further down; it decides whether this frame repeats the
    // accumulated correction or publishes zero.
    const bool hold = prevValid_ && reseedHoldOutput_;
    copyImage_(currImage_, prevImage_);
    if (settings_.enableSegmentation) copyImage_(currSegImage_, prevSegImage_);
    ++imageSerial_;
    prevMeasurement_ = {};
    if (!prevValid_) {
      state_.reset();
      outputReady_ = false;
      lastOutput_ = {};
      prevValid_ = true;
      debug("first frame (lazy init) => (0,0,0)");
    } else {
      if (!hold) {
        outputReady_ = false;
        lastOutput_ = {};
      }
      debug("prev reseeded after %s", hold ? "adaptive resize" : "raw size change");
    }
    reseedPending_ = false;
    reseedHoldOutput_ = false;
    activeTrackCount_ = 0;
    if (!hold) return finish_(zero, "lazy-init-or-reseed");
    // Recomputed from state_ instead of reusing lastOutput_, so output settings changed in the
    // meantime take effect on the held frame too. No step is composed, so the accumulated motion
    // stays as it is.
    lastOutput_ = state_.output(settings_);
    outputReady_ = true;
    return finish_(lastOutput_, "reseed-hold-output");
  }
  // Factors from processing pixels to source pixels: 1920 wide measured at 480 gives 4, so one
  // pixel of flow counts as four in the accumulated motion.
  const double scaleX = procWidth_ > 0 ? static_cast<double>(rawWidth_) / procWidth_ : 1.0;
  const double scaleY = procHeight_ > 0 ? static_cast<double>(rawHeight_) / procHeight_ : 1.0;
  const double area = static_cast<double>(std::max(procWidth_, 0)) * std::max(procHeight_, 0);
  // One point per 4096 processing pixels, rounded up: 340x200 is 68000 pixels, which gives 17.
  const int target = area > 0 ? static_cast<int>(std::ceil(area / 4096.0)) : settings_.minInliers;
  // The larger of the grid limit and the area target, capped by ransacMaxPoints, but never below
  // minInliers. With limits of 200 (grid), 300 (ransac) and 12 (inliers) and a target of 17 the
  // capacity is 200; a grid limit of 10 would give 17.
  const int capacity = std::max(settings_.minInliers,
                                std::min(std::max(settings_.ransacMaxPoints, settings_.minInliers),
                                         std::max(settings_.gridMaxPoints, target)));
  const auto coreStart = clock_.mark();
  PassFacts pass;
  pass.capacity = capacity;
  pass.activeBefore = activeTrackCount_;
  auto mark = clock_.mark();
  // An instance whose first call is update, without init, takes the lazy path above and arrives
  // here with no optical flow created.
  if (!lkFlow_) createGpuOps_();
  clock_.add(mark, timing_.setupGpuOps);
  mark = clock_.mark();
  pass.workspaceReady = ensureCudaWorkspace_(capacity, std::max(kMaxHypotheses, 32));
  // Without a workspace the track count becomes 0, the estimator is skipped and the frame goes on
  // with the identity step, so the accumulated correction is still published.
  if (!pass.workspaceReady) releaseTrackPoints_();
  clock_.add(mark, timing_.workspace);
  mark = clock_.mark();
  const int n = pass.workspaceReady ? ensureTrackPoints_(capacity, capacity) : 0;
  clock_.add(mark, timing_.trackSelect);
  pass.trackCount = n;
  // Saved before the estimator runs, because the value is needed as it stood then, both for the
  // diagnostics and for the period computed after a failure.
  pass.lastInlierFraction = lastInlierFraction_;
  const bool pointsOk = pass.workspaceReady && n >= settings_.minInliers;
  simple_stab::MotionEstimate estimate;
  bool estimatorReturned = false;
  double preprocGpuMs = 0, estimatorGpuMs = 0;
  if (pointsOk) {
    pass.ran = true;
    const int activeAtCall = activeTrackCount_;
    try {
      estimate = runMotionEstimator_(n, capacity, scaleX, scaleY, frameTimingActive_, gpuFrame,
                                     preprocGpuMs, estimatorGpuMs, timing_.estimatorWall,
                                     timing_.checkModel, timing_.checkSanity, timing_.checkTemporal,
                                     timing_.passes);
      estimatorReturned = true;
    } catch (const std::exception& e) {
      // A failed pass: the frame goes on with the identity step instead of ending the instance.
      // Its cause and text are printed with the frame's diagnostics.
      estimate = simple_stab::MotionEstimate{};
      estimate.fbPeriod = simple_stab::forwardBackwardPeriod(
          settings_.fbCheckPeriod, pass.lastInlierFraction, activeAtCall, settings_.minInliers);
      pass.error = e.what();
      // A failed pass also lowers the confidence carried to the next frame: the inlier fraction is
      // halved with a floor of 0.05, so repeated failures take 0.5 to 0.25, 0.125, 0.0625 and then
      // 0.05.
      activeTrackCount_ = 0;
      lastInlierFraction_ = std::max(0.05, 0.5 * lastInlierFraction_);
    }
  }
  clock_.add(coreStart, timing_.coreWall);
  timing_.registrationGpu = estimatorGpuMs;
  // Null unless the pass succeeded, so every later use has to test it.
  const simple_stab_cuda::MotionResult* host = hostResult_(estimate, estimatorReturned);

  // The step is the identity unless a measurement was accepted.
  mark = clock_.mark();
  simple_stab::RigidStep step;
  step.cosA = estimate.transformCos;
  step.sinA = estimate.transformSin;
  step.tx = estimate.transformTx;
  step.ty = estimate.transformTy;
  const bool translationOnly = settings_.motionMode == 0;
  // The frame's lines are built only when they are written.
  simple_stab::StabFrameDiag diag;
  simple_stab::StabFrameStats stats;
  if (frameLogged_) {
    diag = frameDiag_(estimate, pass, host, scaleX, scaleY);
    stats = simple_stab::stabFrameStats(diag);
    const double followRot = translationOnly ? 0.0 : std::atan2(step.sinA, step.cosA) * kRadToDeg;
    for (const std::string& line :
         simple_stab::stabEstimateLines(diag, stats, step.tx, step.ty, followRot)) {
      frameDebugLine_(line);
    }
  }
  clock_.add(mark, timing_.postFilter);

  mark = clock_.mark();
  // The step is added first and recentring then pulls on the sum, with the state guarded after
  // each of the two. Recentring first would leave the newest step out of the pull.
  state_.compose(step, translationOnly);
  guardState_("post_state_overflow");
  clock_.add(mark, timing_.postState);

  mark = clock_.mark();
  simple_stab::StabRecenterFacts recenter;
  // Copied here because recenter changes state_ in place; afterwards the pose it started from is
  // gone.
  recenter.before = {state_.x(), state_.y(), state_.angleDeg()};
  recenter.magnitudePx = std::hypot(state_.x(), state_.y());
  state_.recenter(settings_, &recenter.alpha, &recenter.rotAlpha);
  if (frameLogged_) {
    recenter.after = {state_.x(), state_.y(), state_.angleDeg()};
    recenter.enabled = settings_.recenterEnabled;
    recenter.startPx = settings_.recenterStartPx;
    recenter.responsePx = settings_.recenterResponsePx;
    recenter.maxAlpha = settings_.recenterMaxAlpha;
    recenter.rotAlphaCfg = settings_.recenterRotAlpha;
    frameDebugLine_(simple_stab::stabRecenterLine(recenter, stats));
  }
  guardState_("post_recenter_state_overflow");
  clock_.add(mark, timing_.postRecenter);

  mark = clock_.mark();
  if (frameLogged_) {
    frameDebugLine_(simple_stab::stabCapLine({state_.x(), state_.y(), state_.angleDeg()}));
  }
  clock_.add(mark, timing_.postCap);

  mark = clock_.mark();
  const StabilizationResult output = state_.output(settings_);
  const simple_stab::StabPose outPose{output.shiftX, output.shiftY, output.rotationDeg};
  if (frameLogged_) {
    debug("STATE Tcum(orig): dx=%.3f dy=%.3f ang=%.3fdeg | out(tx,ty,rz)=(%.3f,%.3f,%.3fdeg)",
          state_.x(), state_.y(), state_.angleDeg(), output.shiftX, output.shiftY,
          output.rotationDeg);
    for (const std::string& line : simple_stab::stabOutputLines(instanceId_(), outPose)) {
      frameDebugLine_(line);
    }
  }
  // Built from the output before the resize work at the end, so a size switch cannot alter what
  // this frame publishes.
  AlgoOutput published = makeTransformOutput_(output);
  clock_.add(mark, timing_.postOutput);

  mark = clock_.mark();
  // False when lastOutput_ is no published pose to compare with, as after a first frame or a
  // source size change. The delta is then zero, so the jump away from that frame's zero output is
  // not taken for motion by the vibration diagnostic or the resize controller.
  const bool deltaReady = outputReady_;
  const simple_stab::StabPose delta =
      deltaReady ? simple_stab::StabPose{output.shiftX - lastOutput_.shiftX,
                                         output.shiftY - lastOutput_.shiftY,
                                         output.rotationDeg - lastOutput_.rotationDeg}
                 : simple_stab::StabPose{};
  const double deltaPx = std::hypot(delta.dx, delta.dy);
  if (frameLogged_) {
    const simple_stab::StabPose prev{lastOutput_.shiftX, lastOutput_.shiftY,
                                     lastOutput_.rotationDeg};
    frameDebugLine_(simple_stab::stabOutputDeltaLine(instanceId_(), deltaReady, prev, outPose));
  }
  feedVibration_(estimate, host, scaleX, scaleY, deltaReady, delta);
  clock_.add(mark, timing_.vibDebug);

  mark = clock_.mark();
  lastOutput_ = output;
  outputReady_ = true;
  // A swap avoids a copy; the old reference is simply overwritten by the next preprocess_. It
  // happens even when the step was rejected or the pass failed, so each measurement spans
  // neighbouring frames and not a growing gap.
  prevImage_.swap(currImage_);
  if (settings_.enableSegmentation) prevSegImage_.swap(currSegImage_);
  clock_.add(mark, timing_.prevSwap);
  if (frameLogged_) {
    frameDebugLine_(simple_stab::stabTimingRegLine(timing_, gpuFrame, diag.estimate));
  }

  simple_stab::AdaptiveResizeFrameQuality q;
  q.pointsOk = pointsOk;
  q.modelOk = host != nullptr && host->modelFound != 0 && host->inlierCount >= settings_.minInliers;
  q.rejected = estimate.sanityRejected;
  q.noisy = estimate.flowSpike || (estimate.lkRetried && estimate.lkPressure > 1.0);
  // With 200 points, 160 of them valid and 120 inliers the ratios are 0.8 and 0.75. The second is
  // relative to the valid points, not to all of them, and empty counts give 0.
  if (host != nullptr) {
    q.validRatio = n > 0 ? static_cast<double>(host->validCount) / n : 0.0;
    q.inlierRatio =
        host->validCount > 0 ? static_cast<double>(host->inlierCount) / host->validCount : 0.0;
  }
  // The estimator's own pressure is preferred. Without one it is the mean flow error over the base
  // of 20: a sum of 1500 over 150 observations is a mean of 10 and a pressure of 0.5.
  if (estimate.lkPressure > 0.0) {
    q.lkPressure = estimate.lkPressure;
  } else if (host != nullptr) {
    const double mean =
        host->lkObservationCount > 0 ? host->lkErrorSum / host->lkObservationCount : 0.0;
    q.lkPressure = mean / std::max(kLkErrorBase, 1e-6);
  }
  q.outputDeltaPx = deltaPx;
  q.registrationMs = estimatorReturned ? estimatorGpuMs : 0.0;
  mark = clock_.mark();
  // Comes after the swap because a switch releases the images and writes the new reference to
  // prevImage_; swapping later would move that reference to currImage_.
  applyAdaptiveResize_(q);
  // Also takes up a size left waiting by setConfig since the last frame, not only one decided just
  // now. The luma view is still held by this call, so the picture can be read a second time at the
  // new size.
  if (pendingSize_.width > 0) switchProcessingSize_(luma);
  clock_.add(mark, timing_.adaptiveResize);
  lastReason_ = "ok";
  frameSummary_("ok");
  frameTimingActive_ = false;
  return {std::move(published)};
}
