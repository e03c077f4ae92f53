#include "SimpleStabAlgo.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "algomanager/AlgoPluginOutputs.hpp"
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
  prevImage_.release();
  currImage_.release();
  trackPoints_.clear();
  activeTrackCount_ = 0;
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
  const bool frequencyBefore = settings_.frequencyEnabled;
  const double periodBefore = settings_.recomputePeriodS;
  simple_stab::readSettings(root, settings_);
  if (settings_.frequencyEnabled != frequencyBefore || settings_.recomputePeriodS != periodBefore) {
    vibrationConfigured_ = false;
  }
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
  trackPoints_.clear();
  activeTrackCount_ = 0;
  reseedPending_ = false;
  reseedHoldOutput_ = false;
  if (!preprocess_(luma)) {
    alive_ = false;
    if (ok != nullptr) *ok = false;
    return {};
  }
  currImage_.copyTo(prevImage_);
  prevValid_ = true;
  alive_ = true;
  debug("init(): inst=%s raw=%dx%d proc=%dx%d", instanceId_(), rawWidth_, rawHeight_, procWidth_,
        procHeight_);
  if (ok != nullptr) *ok = true;
  return {};
}

bool SimpleStabAlgo::preprocess_(const cv::Mat& luma) {
  if (procWidth_ <= 0 || procHeight_ <= 0) return false;
  if (luma.cols == procWidth_ && luma.rows == procHeight_) {
    luma.copyTo(currImage_);
  } else {
    cv::resize(luma, currImage_, cv::Size(procWidth_, procHeight_), 0, 0, cv::INTER_AREA);
  }
  return !currImage_.empty();
}

void SimpleStabAlgo::selectTrackPoints_(int capacity) {
  // A regular grid over the reference image, centred, coarse enough to stay within capacity.
  const double area = static_cast<double>(procWidth_) * procHeight_;
  int step = settings_.gridStepPx;
  if (capacity > 0 && area / (static_cast<double>(step) * step) > capacity) {
    step = static_cast<int>(std::ceil(std::sqrt(area / capacity)));
  }
  gridStepEff_ = step;
  const int margin = std::max(step / 2, 2);
  trackPoints_.clear();
  for (int y = margin; y < procHeight_ - margin + 1 && y < procHeight_; y += step) {
    for (int x = margin; x < procWidth_ - margin + 1 && x < procWidth_; x += step) {
      if (static_cast<int>(trackPoints_.size()) >= capacity) break;
      trackPoints_.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  }
  activeTrackCount_ = static_cast<int>(trackPoints_.size());
}

SimpleStabAlgo::Measurement SimpleStabAlgo::runMotionEstimator_(double scaleX, double scaleY) {
  Measurement m;
  m.ran = true;
  if (failNextPass_) {
    failNextPass_ = false;
    throw std::runtime_error("injected estimator failure");
  }
  const int n = static_cast<int>(trackPoints_.size());
  const cv::Size win(settings_.lkWinWidth, settings_.lkWinHeight);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                  settings_.lkMaxIters, 0.01);
  std::vector<cv::Point2f> next;
  std::vector<uint8_t> status;
  std::vector<float> err;
  // A tiny eigenvalue threshold: weakly textured points are kept and judged by the error gate
  // and the rigid fit instead.
  stages_.start(simple_stab::kStageLkForward);
  cv::calcOpticalFlowPyrLK(prevImage_, currImage_, trackPoints_, next, status, err, win,
                           settings_.lkLevels, criteria, 0, 1e-6);
  stages_.stop(simple_stab::kStageLkForward);
  ++estimatorFrameCount_;
  const bool fbCheck =
      settings_.fbCheckPeriod > 0 && (estimatorFrameCount_ % settings_.fbCheckPeriod == 0 ||
                                      lastInlierFraction_ < 0.55);
  std::vector<cv::Point2f> back;
  std::vector<uint8_t> backStatus;
  std::vector<float> backErr;
  m.fbChecked = fbCheck;
  m.fbPeriod =
      lastInlierFraction_ < 0.55 && settings_.fbCheckPeriod > 0 ? 1 : settings_.fbCheckPeriod;
  if (fbCheck) {
    stages_.start(simple_stab::kStageLkBackward);
    cv::calcOpticalFlowPyrLK(currImage_, prevImage_, next, back, backStatus, backErr, win,
                             settings_.lkLevels, criteria, 0, 1e-6);
    stages_.stop(simple_stab::kStageLkBackward);
  }
  stages_.start(simple_stab::kStageFilter);
  std::vector<simple_stab::Correspondence> pairs;
  pairs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (!status[i] || !(err[i] <= kLkErrorBase)) continue;
    const cv::Point2f& p0 = trackPoints_[i];
    const cv::Point2f& p1 = next[i];
    if (!std::isfinite(p1.x) || !std::isfinite(p1.y)) continue;
    if (fbCheck) {
      if (!backStatus[i]) continue;
      const double d = std::hypot(back[i].x - p0.x, back[i].y - p0.y);
      if (!(d <= settings_.fbThreshPx)) continue;
    }
    pairs.push_back({p0.x, p0.y, p1.x, p1.y});
  }
  m.validCount = static_cast<int>(pairs.size());
  double errSum = 0.0;
  int errCount = 0;
  for (int i = 0; i < n; ++i) {
    if (status[i] && std::isfinite(err[i])) {
      errSum += err[i];
      m.counters.lkErrorSqSum += static_cast<double>(err[i]) * err[i];
      ++errCount;
    }
  }
  m.lkErrorMean = errCount > 0 ? errSum / errCount : 0.0;
  m.counters.lkObservationCount = errCount;
  m.counters.lkErrorSum = errSum;
  stages_.stop(simple_stab::kStageFilter);
  simple_stab::EstimatorParams params;
  params.translationOnly = settings_.motionMode == 0;
  params.reprojErrorPx = settings_.reprojErrorPx;
  params.minInliers = settings_.minInliers;
  params.hypotheses = std::max(kMaxHypotheses, 32);
  params.seed = 0x5eed0000ULL + estimatorFrameCount_;
  stages_.start(simple_stab::kStageHypotheses);
  const simple_stab::EstimatorResult fit =
      simple_stab::estimateRigid(pairs, procWidth_ / 2.0, procHeight_ / 2.0, params);
  stages_.stop(simple_stab::kStageHypotheses);
  simple_stab::stabAddFlowSums(pairs, fit.inliers, m.counters);
  m.ok = true;
  m.modelFound = fit.modelFound;
  m.inlierCount = fit.inlierCount;
  if (fit.modelFound) {
    m.step = fit.step;
    m.step.tx *= scaleX;
    m.step.ty *= scaleY;
    lastInlierFraction_ = m.validCount > 0 ? static_cast<double>(fit.inlierCount) / m.validCount : 0;
  } else {
    lastInlierFraction_ = std::max(0.5 * lastInlierFraction_, 0.05);
  }
  return m;
}

AlgoOutput SimpleStabAlgo::makeTransformOutput_(const StabilizationResult& r) const {
  return algo_out::transformation(rawWidth_ > 0 ? r.shiftX / rawWidth_ : r.shiftX,
                                  rawHeight_ > 0 ? r.shiftY / rawHeight_ : r.shiftY,
                                  r.rotationDeg, r.shiftX, r.shiftY);
}

std::vector<AlgoOutput> SimpleStabAlgo::finish_(const StabilizationResult& r, const char* reason) {
  lastReason_ = reason;
  std::vector<AlgoOutput> out{makeTransformOutput_(r)};
  frameSummary_(reason);
  return out;
}

std::vector<AlgoOutput> SimpleStabAlgo::update(const AlgoPictureList& pictures, bool* ok) {
  if (ok != nullptr) *ok = true;
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  const auto frameStart = simple_stab::StabClock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  frameStart_ = frameStart;
  frameTimingActive_ = false;
  frameLogged_ = false;
  timing_ = simple_stab::StabFrameTiming{};
  timing_.lockWait = std::chrono::duration<double, std::milli>(
                         simple_stab::StabClock::now() - frameStart).count();
  const StabilizationResult zero;
  if (!alive_) return finish_(zero, "early-not-alive");
  if (!picture) {
    debug("update(VP): nullptr");
    return finish_(zero, "early-nullptr");
  }
  const auto lumaStart = simple_stab::StabClock::now();
  const cv::Mat luma = vision::host_access::y(*picture);
  timing_.lumaView = std::chrono::duration<double, std::milli>(
                         simple_stab::StabClock::now() - lumaStart).count();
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
  beginFrameTiming_();
  stages_.start(simple_stab::kStagePreproc);
  const bool preprocessed = preprocess_(luma);
  stages_.stop(simple_stab::kStagePreproc);
  timing_.preprocGpu = stages_.preprocMs();
  if (!preprocessed) {
    debug("update(VP): preprocess failed");
    return finish_(zero, "early-resize");
  }
  if (!prevValid_ || reseedPending_) {
    const bool hold = prevValid_ && reseedHoldOutput_;
    currImage_.copyTo(prevImage_);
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
    trackPoints_.clear();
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
  const auto coreStart = clock_.mark();
  const int activeBefore = activeTrackCount_;
  auto mark = clock_.mark();
  selectTrackPoints_(capacity);
  clock_.add(mark, timing_.trackSelect);
  const int n = activeTrackCount_;
  Measurement estimate;
  if (n >= settings_.minInliers) {
    mark = clock_.mark();
    try {
      estimate = runMotionEstimator_(scaleX, scaleY);
    } catch (const std::exception& e) {
      // A failed pass: the frame goes on with the identity step instead of ending the instance.
      estimate = Measurement{};
      estimate.ran = true;
      estimate.error = e.what();
    }
    clock_.add(mark, timing_.estimatorWall);
    if (clock_.active()) ++timing_.passes;
  }
  clock_.add(coreStart, timing_.coreWall);
  timing_.registrationGpu = stages_.estimatorMs();

  mark = clock_.mark();
  simple_stab::RigidStep step;
  if (estimate.ok && estimate.modelFound && estimate.inlierCount >= settings_.minInliers) {
    step = estimate.step;
  }
  const bool translationOnly = settings_.motionMode == 0;
  // The frame's lines are built only when they are written.
  simple_stab::StabFrameDiag diag;
  simple_stab::StabFrameStats stats;
  if (frameLogged_) {
    diag = frameDiag_(estimate, n, capacity, activeBefore, scaleX, scaleY);
    stats = simple_stab::stabFrameStats(diag);
    const double followRot =
        translationOnly ? 0.0 : std::atan2(step.sinA, step.cosA) * kRadToDeg;
    for (const std::string& line :
         simple_stab::stabEstimateLines(diag, stats, step.tx, step.ty, followRot)) {
      frameDebugLine_(line);
    }
  }
  clock_.add(mark, timing_.postFilter);

  mark = clock_.mark();
  state_.compose(step, translationOnly);
  guardState_("post_state_overflow");
  clock_.add(mark, timing_.postState);

  mark = clock_.mark();
  simple_stab::StabRecenterFacts recenter;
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
  AlgoOutput published = makeTransformOutput_(output);
  clock_.add(mark, timing_.postOutput);

  mark = clock_.mark();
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
  feedVibration_(estimate, deltaReady, delta);
  clock_.add(mark, timing_.vibDebug);

  mark = clock_.mark();
  lastOutput_ = output;
  outputReady_ = true;
  std::swap(prevImage_, currImage_);
  clock_.add(mark, timing_.prevSwap);
  if (frameLogged_) {
    frameDebugLine_(simple_stab::stabTimingRegLine(timing_, stages_, diag.estimate));
  }

  simple_stab::AdaptiveResizeFrameQuality q;
  q.pointsOk = n >= settings_.minInliers;
  q.modelOk = estimate.ok && estimate.modelFound && estimate.inlierCount >= settings_.minInliers;
  if (estimate.ok && estimate.modelFound) {
    q.validRatio = n > 0 ? static_cast<double>(estimate.validCount) / n : 0.0;
    q.inlierRatio = estimate.validCount > 0
                        ? static_cast<double>(estimate.inlierCount) / estimate.validCount
                        : 0.0;
    q.lkPressure = estimate.lkErrorMean / kLkErrorBase;
  }
  q.outputDeltaPx = deltaPx;
  q.registrationMs = timing_.registrationGpu;
  mark = clock_.mark();
  applyAdaptiveResize_(q);
  clock_.add(mark, timing_.adaptiveResize);
  lastReason_ = "ok";
  frameSummary_("ok");
  frameTimingActive_ = false;
  return {std::move(published)};
}
