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

#include "vision/CudaAccess.hpp"
#include "vision/VisionPicture.hpp"

using simple_stab::StabilizationResult;

namespace {

constexpr double kRadToDeg = 180.0 / 3.141592653589793;

std::string generateUuid() {
  std::random_device device;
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
  resizeController_.configure(resizeConfig_);
  resizeConfig_ = resizeController_.config();
}

// A new processing size: the reference is captured again at that size on the next frame, which
// keeps publishing the correction held so far.
void SimpleStabAlgo::resizeChanged_(const simple_stab::Size2i& size) {
  procWidth_ = size.width;
  procHeight_ = size.height;
  releaseImages_();
  releaseTrackPoints_();
  reseedPending_ = true;
  reseedHoldOutput_ = reseedHoldOutput_ || prevValid_;
}

void SimpleStabAlgo::applyAdaptiveResize_(const simple_stab::AdaptiveResizeFrameQuality& q) {
  const double before = resizeController_.currentPercent();
  const simple_stab::AdaptiveResizeDecision d = resizeController_.observe(q);
  if (!d.changed || (d.width == procWidth_ && d.height == procHeight_)) return;
  debug("adaptive_resize: inst=%s from=%dx%d(%.1f%%) to=%dx%d(%.1f%%) range=%.1f-%.1f%% "
        "reason=%s streak(bad=%d good=%d cooldown=%d) quality(valid=%.3f inlier=%.3f "
        "lk_pressure=%.3f out_delta=%.3fpx rejected=%d noisy=%d reg=%.3fms)",
        instanceId_(), procWidth_, procHeight_, before, d.width, d.height, d.scalePercent,
        d.minPercent, d.maxPercent, d.reason.c_str(), d.badStreak, d.goodStreak, d.cooldown,
        q.validRatio, q.inlierRatio, q.lkPressure, q.outputDeltaPx, q.rejected ? 1 : 0,
        q.noisy ? 1 : 0, q.registrationMs);
  resizeChanged_({d.width, d.height});
}

const char* SimpleStabAlgo::instanceId_() {
  if (uuid_.empty()) uuid_ = generateUuid();
  return uuid_.c_str();
}

std::string SimpleStabAlgo::getUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return instanceId_();
}

void SimpleStabAlgo::debug(const char* format, ...) {
  if (!debugActive_) return;
  char text[1024];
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
  debugActive_ = enabled || settings_.configDebug;
}

void SimpleStabAlgo::setConfig(std::string json) {
  std::lock_guard<std::mutex> lock(mutex_);
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(json, error) || !error.empty() || !doc.root().isObject()) {
    debug("setConfig(): invalid JSON (%s) — ignoring", std::string(error).c_str());
    return;
  }
  const SwJsonObject root = doc.root().toObject();
  const simple_stab::StabSettings before = settings_;
  simple_stab::readSettings(root, settings_);
  debugActive_ = hostDebug_ || settings_.configDebug;
  simple_stab::AdaptiveResizeConfig copy = resizeConfig_;
  copy.enabled = settings_.adaptiveEnabled;
  copy.minPercent = settings_.scalePercent;
  copy.maxPercent = settings_.maxPercent;
  if (copy != resizeConfig_) {
    resizeController_.configure(copy);
    resizeConfig_ = resizeController_.config();
    resizeController_.setSourceSize(rawWidth_, rawHeight_);
    const simple_stab::Size2i size = resizeController_.currentSize();
    if (size.width != procWidth_ || size.height != procHeight_) {
      debug("setConfig(): preprocess.resize/adaptive -> current=%dx%d scale=%.1f%% "
            "range=%.1f-%.1f%%", size.width, size.height, resizeController_.currentPercent(),
            resizeConfig_.minPercent, resizeConfig_.maxPercent);
      resizeChanged_(size);
    }
  }
  // Track points, images and the optical flow follow the settings they were made for.
  if (settings_.enableSegmentation != before.enableSegmentation) {
    releaseImages_();
    releaseTrackPoints_();
    reseedPending_ = true;
    reseedHoldOutput_ = reseedHoldOutput_ || prevValid_;
  } else if (settings_.gridStepPx != before.gridStepPx ||
             settings_.gridMaxPoints != before.gridMaxPoints) {
    releaseTrackPoints_();
  }
  if (settings_.lkWinWidth != before.lkWinWidth || settings_.lkWinHeight != before.lkWinHeight ||
      settings_.lkLevels != before.lkLevels || settings_.lkMaxIters != before.lkMaxIters) {
    createGpuOps_();
    activeTrackCount_ = 0;
  }
}

std::vector<AlgoOutput> SimpleStabAlgo::init(const AlgoPictureList& pictures, const BBox&,
                                             bool* ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  const cv::Mat luma = picture ? vision::host_access::y(*picture) : cv::Mat();
  if (luma.empty() || luma.type() != CV_8UC1) {
    debug("init(): no usable luma plane");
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
  prevValid_ = true;
  alive_ = true;
  debug("init(): inst=%s raw=%dx%d proc=%dx%d", instanceId_(), rawWidth_, rawHeight_, procWidth_,
        procHeight_);
  if (ok != nullptr) *ok = true;
  return {};
}

bool SimpleStabAlgo::preprocess_(const cv::Mat& luma) {
  ++imageSerial_;
  if (currImage_.data == nullptr || currImage_.width < 1 || currImage_.height < 1 ||
      currImage_.pitch == 0) {
    return false;
  }
  if (luma.cols == procWidth_ && luma.rows == procHeight_) {
    if (currImage_.width != luma.cols || currImage_.height != luma.rows) return false;
    luma.copyTo(cv::Mat(currImage_.height, currImage_.width, CV_8UC1, currImage_.data,
                        currImage_.pitch));
  } else {
    simple_stab_cuda::launch_resize_u8(luma.data, luma.step, luma.cols, luma.rows,
                                       currImage_.data, currImage_.pitch, currImage_.width,
                                       currImage_.height, nullptr);
  }
  return prepareSegmentationImageCurrent_();
}

void SimpleStabAlgo::copyImage_(const simple_stab_internal::DeviceImageU8& from,
                                simple_stab_internal::DeviceImageU8& to) const {
  if (from.data == nullptr || to.data == nullptr) return;
  const int w = std::min(from.width, to.width), h = std::min(from.height, to.height);
  for (int y = 0; y < h; ++y) {
    std::memcpy(to.data + y * to.pitch, from.data + y * from.pitch, static_cast<size_t>(w));
  }
}

AlgoOutput SimpleStabAlgo::makeTransformOutput_(const StabilizationResult& r) const {
  AlgoObject o;
  o.emplace_back("translation_x", rawWidth_ > 0 ? r.shiftX / rawWidth_ : r.shiftX);
  o.emplace_back("translation_y", rawHeight_ > 0 ? r.shiftY / rawHeight_ : r.shiftY);
  o.emplace_back("rotation_deg", r.rotationDeg);
  o.emplace_back("translation_x_px", r.shiftX);
  o.emplace_back("translation_y_px", r.shiftY);
  o.emplace_back("translation_unit", "normalized");
  return AlgoOutput{"transformation.v1", AlgoValue::object(std::move(o))};
}

std::vector<AlgoOutput> SimpleStabAlgo::finish_(const StabilizationResult& r, const char* reason) {
  lastReason_ = reason;
  return {makeTransformOutput_(r)};
}

std::vector<AlgoOutput> SimpleStabAlgo::update(const AlgoPictureList& pictures, bool* ok) {
  if (ok != nullptr) *ok = true;
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  std::lock_guard<std::mutex> lock(mutex_);
  const StabilizationResult zero;
  if (!alive_) return finish_(zero, "early-not-alive");
  if (!picture) {
    debug("update(VP): nullptr");
    return finish_(zero, "early-nullptr");
  }
  const cv::Mat luma = vision::host_access::y(*picture);
  if (luma.empty() || luma.type() != CV_8UC1 || luma.data == nullptr) {
    debug("update(VP): Y plane empty");
    return finish_(zero, "early-emptyY");
  }
  if (luma.cols != rawWidth_ || luma.rows != rawHeight_) {
    // The accumulated motion is kept in source pixels: it follows the new size.
    if (rawWidth_ > 0 && rawHeight_ > 0) {
      state_.rescale(static_cast<double>(luma.cols) / rawWidth_,
                     static_cast<double>(luma.rows) / rawHeight_);
    }
    rawWidth_ = luma.cols;
    rawHeight_ = luma.rows;
    resizeController_.setSourceSize(rawWidth_, rawHeight_);
    const simple_stab::Size2i size = resizeController_.currentSize();
    procWidth_ = size.width;
    procHeight_ = size.height;
    debug("raw size changed => %dx%d", rawWidth_, rawHeight_);
    reseedPending_ = true;
  }
  frameTimingActive_ = debugActive_;
  SimpleStabGpuTimer::Frame gpuFrame;
  gpuFrame.enabled = debugActive_ ? 1 : 0;
  if (!ensurePreprocBuffers_()) {
    debug("update(VP): preproc buffers unavailable");
    return finish_(zero, "early-preproc-buffer");
  }
  if (gpuFrame.enabled) {
    gpuTimer_.start[SimpleStabGpuTimer::kPreproc].record();
    gpuFrame.recorded[SimpleStabGpuTimer::kPreproc] = 1;
  }
  const bool preprocessed = preprocess_(luma);
  if (gpuFrame.enabled) gpuTimer_.stop[SimpleStabGpuTimer::kPreproc].record();
  if (!preprocessed) {
    debug("update(VP): preprocess failed");
    return finish_(zero, "early-resize");
  }
  if (!prevValid_ || reseedPending_) {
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
    lastOutput_ = state_.output(settings_);
    outputReady_ = true;
    return finish_(lastOutput_, "reseed-hold-output");
  }
  const double scaleX = procWidth_ > 0 ? static_cast<double>(rawWidth_) / procWidth_ : 1.0;
  const double scaleY = procHeight_ > 0 ? static_cast<double>(rawHeight_) / procHeight_ : 1.0;
  const double area = static_cast<double>(std::max(procWidth_, 0)) * std::max(procHeight_, 0);
  const int target = area > 0 ? static_cast<int>(std::ceil(area / 4096.0)) : settings_.minInliers;
  const int capacity = std::max(
      settings_.minInliers,
      std::min(std::max(settings_.ransacMaxPoints, settings_.minInliers),
               std::max(settings_.gridMaxPoints, target)));
  if (!lkFlow_) createGpuOps_();
  const bool workspace = ensureCudaWorkspace_(capacity, std::max(kMaxHypotheses, 32));
  if (!workspace) releaseTrackPoints_();
  const int n = workspace ? ensureTrackPoints_(capacity, capacity) : 0;
  const bool pointsOk = workspace && n >= settings_.minInliers;
  simple_stab::MotionEstimate estimate;
  bool estimatorRan = false;
  double preprocGpuMs = 0, estimatorGpuMs = 0, estimatorWallMs = 0, modelCheckMs = 0,
         sanityCheckMs = 0, temporalCheckMs = 0;
  int estimatorPasses = 0;
  if (pointsOk) {
    try {
      estimate = runMotionEstimator_(n, capacity, scaleX, scaleY, frameTimingActive_, gpuFrame,
                                     preprocGpuMs, estimatorGpuMs, estimatorWallMs,
                                     modelCheckMs, sanityCheckMs, temporalCheckMs,
                                     estimatorPasses);
      estimatorRan = true;
    } catch (const std::exception& e) {
      // A failed pass: the frame goes on with the identity step instead of ending the instance.
      debug("scene_diag_cause: inst=%s root=cuda_estimator_failed action=check launch/copy/sync "
            "errors (%s)", instanceId_(), e.what());
      estimate = simple_stab::MotionEstimate{};
      activeTrackCount_ = 0;
      lastInlierFraction_ = std::max(0.05, 0.5 * lastInlierFraction_);
    }
  }
  // The step is the identity unless a measurement was accepted.
  simple_stab::RigidStep step;
  step.cosA = estimate.transformCos;
  step.sinA = estimate.transformSin;
  step.tx = estimate.transformTx;
  step.ty = estimate.transformTy;
  const bool translationOnly = settings_.motionMode == 0;
  state_.compose(step, translationOnly);
  if (state_.guard()) {
    debug("scene_diag_state_guard: inst=%s reset=1 reason=post_state_overflow root=nonfinite_state",
          instanceId_());
    outputReady_ = false;
    lastOutput_ = {};
    prevMeasurement_ = {};
    lastInlierFraction_ = std::max(0.5 * lastInlierFraction_, 0.05);
  }
  state_.recenter(settings_);
  if (state_.guard()) {
    debug("scene_diag_state_guard: inst=%s reset=1 reason=post_recenter_state_overflow "
          "root=nonfinite_state", instanceId_());
    outputReady_ = false;
    lastOutput_ = {};
    prevMeasurement_ = {};
    lastInlierFraction_ = std::max(0.5 * lastInlierFraction_, 0.05);
  }
  const StabilizationResult output = state_.output(settings_);
  const bool deltaReady = outputReady_;
  const double deltaPx =
      deltaReady ? std::hypot(output.shiftX - lastOutput_.shiftX, output.shiftY - lastOutput_.shiftY)
                 : 0.0;
  debug("STATE Tcum(orig): dx=%.3f dy=%.3f ang=%.3fdeg | out(tx,ty,rz)=(%.3f,%.3f,%.3fdeg)",
        state_.x(), state_.y(), state_.angleDeg(), output.shiftX, output.shiftY,
        output.rotationDeg);
  lastOutput_ = output;
  outputReady_ = true;
  prevImage_.swap(currImage_);
  if (settings_.enableSegmentation) prevSegImage_.swap(currSegImage_);
  std::vector<AlgoOutput> result = finish_(output, "ok");
  // The host copy of the estimator's result counts only when the pass succeeded.
  const simple_stab_cuda::MotionResult* host =
      estimatorRan && estimate.ok && !hostMotionResult_.empty()
          ? hostMotionResult_.as<simple_stab_cuda::MotionResult>()
          : nullptr;
  simple_stab::AdaptiveResizeFrameQuality q;
  q.pointsOk = pointsOk;
  q.modelOk = host != nullptr && host->modelFound != 0 && host->inlierCount >= settings_.minInliers;
  q.rejected = estimate.sanityRejected;
  q.noisy = estimate.flowSpike || (estimate.lkRetried && estimate.lkPressure > 1.0);
  if (host != nullptr) {
    q.validRatio = n > 0 ? static_cast<double>(host->validCount) / n : 0.0;
    q.inlierRatio =
        host->validCount > 0 ? static_cast<double>(host->inlierCount) / host->validCount : 0.0;
  }
  if (estimate.lkPressure > 0.0) {
    q.lkPressure = estimate.lkPressure;
  } else if (host != nullptr) {
    const double mean =
        host->lkObservationCount > 0 ? host->lkErrorSum / host->lkObservationCount : 0.0;
    q.lkPressure = mean / std::max(kLkErrorBase, 1e-6);
  }
  q.outputDeltaPx = deltaPx;
  q.registrationMs = estimatorRan ? estimatorGpuMs : 0.0;
  applyAdaptiveResize_(q);
  frameTimingActive_ = false;
  return result;
}
