// The plugin surface: construction, the simple slots, the configuration reader, the payloads,
// the instance id, the update summary line and the test seam.
#include <cstring>
#include <exception>

#include "CSRTTrackingAlgo.hpp"
#include "algomanager/AlgoPluginConfigReaders.hpp"
#include "algomanager/AlgoPluginOutputs.hpp"

CSRTTrackingAlgo::CSRTTrackingAlgo() {
  health_.clock = &clock_;
#if defined(__SANITIZE_THREAD__)
  // OpenCV's workers are TBB threads, whose hand-overs ThreadSanitizer cannot see: its builds
  // keep OpenCV (CSRT, template matching) on the calling thread.
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
#endif
}

CSRTTrackingAlgo::~CSRTTrackingAlgo() = default;

std::vector<AlgoOutputDeclaration> CSRTTrackingAlgo::getOutputDeclarations() const {
  return {{"detection.v1", 10, 30, false}, {"gimbal_preposition.v1", 0, 0, false}};
}

bool CSRTTrackingAlgo::isAlive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

std::string CSRTTrackingAlgo::getUuid() {
  if (uuid_.empty()) uuid_ = algo_plugin::randomUuidV4();
  return uuid_;
}

std::string CSRTTrackingAlgo::getConfigList() {
  return csrt_tracking::configSchemaText();
}

void CSRTTrackingAlgo::setConfig(std::string json) {
  std::lock_guard<std::mutex> lock(mutex_);
  CSRT_DEBUG_LOG("setConfig(): payload size = %zu", json.size());
  SwJsonObject root;
  std::string reason;
  if (!algo_cfg::parseObject(json, root, reason)) {
    CSRT_DEBUG_LOG("setConfig(): invalid JSON (%s) — ignoring", reason.c_str());
    return;
  }
  csrt_tracking::ConfigChanges changes;
  auto applyChanges = [&] {
    if (changes.workSizeChanged) pendingFullReset_ = initialized_;
    if (changes.debug) debug_.store(*changes.debug, std::memory_order_relaxed);
    if (changes.csrtChanged && initialized_ && !pendingFullReset_) pendingRebuild_ = true;
  };
  try {
    csrt_tracking::readConfigSections(root, config_, changes);
  } catch (const std::exception& e) {
    applyChanges();
    CSRT_DEBUG_LOG("setConfig(): exception: %s", e.what());
    return;
  }
  applyChanges();
  if (!changes.refusedWindowFunction.empty()) {
    CSRT_DEBUG_LOG(
        "setConfig(): csrt.window_function \"%s\" is not hann, cheb or kaiser; keeping %s",
        changes.refusedWindowFunction.c_str(), config_.csrt.windowFunction.c_str());
  }
  if (!debugOn_()) return;
  const auto& c = config_;
  auto onOff = [](bool v) { return v ? "on" : "off"; };
  CSRT_DEBUG_LOG(
      "setConfig(): input(work=%dx%d), refine init:%s | csrt(HOG=%s, CN=%s, RGB=%s, SEG=%s, "
      "GRAY=%s, tmpl=%d, scales=%d, sig=%.3f, sLR=%.3f, pad=%.3f, psr=%.3f, bg=%d, admm=%d, "
      "fLR=%.3f, wLR=%.3f, win=%s) | stab(maxMotion=%.1f, scale=[%.2f..%.2f]) | "
      "redetect(Nlost=%d, thr=%.2f, coarse=%.2f, fine=%d, dynStab=%.2f) | "
      "preposition(enabled=%s, directTol=%.3f, tol=%.3f, hold=%d, match=%.3f) | "
      "predict(damp=%.2f) | debug=%s | flags(reset=%d, rebuild=%d)",
      c.input.workWidth, c.input.workHeight, onOff(c.input.refineInit), onOff(c.csrt.useHog),
      onOff(c.csrt.useColorNames), onOff(c.csrt.useRgb), onOff(c.csrt.useSegmentation),
      onOff(c.csrt.useGray), c.csrt.templateSize, c.csrt.numberOfScales, c.csrt.scaleSigmaFactor,
      c.csrt.scaleLr, c.csrt.padding, c.csrt.psrThreshold, c.csrt.backgroundRatio,
      c.csrt.admmIterations, c.csrt.filterLr, c.csrt.weightsLr, c.csrt.windowFunction.c_str(),
      c.stability.maxMotion, c.stability.minScaleRatio, c.stability.maxScaleRatio,
      c.redetect.framesLostBeforeReset, c.redetect.reDetectThreshold, c.redetect.coarseFactor,
      c.redetect.fineRoiSize, c.redetect.dynamicPatchStability, onOff(c.preposition.enabled),
      c.preposition.directInitCenterTolNorm, c.preposition.alignmentTolNorm,
      c.preposition.alignmentHoldFrames, c.preposition.matchMinScore, c.predict.damping,
      onOff(debugOn_()), pendingFullReset_ ? 1 : 0, pendingRebuild_ ? 1 : 0);
}

AlgoOutput CSRTTrackingAlgo::makeDetectionsOutput_(const DetectionResult& result) const {
  return algo_out::detections(result);
}

AlgoOutput CSRTTrackingAlgo::makePrepositionOutput_(double panDeg, double tiltDeg) const {
  return algo_out::preposition(panDeg, tiltDeg);
}

void CSRTTrackingAlgo::debugUpdateSummary_(const char* reason, const DetectionResult& result) {
  if (!debugOn_()) return;
  ++updatesSinceLastLog_;
  const int64_t now = clock_.nowNs();
  if (lastSummaryLogNs_ != 0 && now - lastSummaryLogNs_ <= 999999999) return;
  lastSummaryLogNs_ = now;
  const int count = updatesSinceLastLog_;
  updatesSinceLastLog_ = 0;
  CSRT_DEBUG_LOG("update(): OUT %zu detections (%s, updates_since_last_log=%d)",
                 result.detections.size(), reason != nullptr ? reason : "unknown", count);
}

std::vector<AlgoOutput> CSRTTrackingAlgo::finishUpdate_(const char* reason,
                                                        const DetectionResult& result) {
  lastReason_ = reason;
  debugUpdateSummary_(reason, result);
  return {makeDetectionsOutput_(result)};
}

void CSRTTrackingAlgo::setClockSource(algo_plugin::SteadyClock::Source source, void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_.setSource(source, context);
}

void CSRTTrackingAlgo::snapshot(CsrtTestSnapshot& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out = CsrtTestSnapshot{};
  std::strncpy(out.lastReason, lastReason_ != nullptr ? lastReason_ : "",
               sizeof out.lastReason - 1);
  out.initialized = initialized_;
  out.waitingPreposition = waitingPreposition_;
  out.trackingStarted = trackingStarted_;
  out.pendingFullReset = pendingFullReset_;
  out.pendingRebuild = pendingRebuild_;
  out.lostSinceRedetect = lostSinceRedetect_;
  out.redetectAttempts = redetectAttempts_;
  out.framesSinceRedetectOk = framesSinceRedetectOk_;
  out.oscillationCount = oscillationCount_;
  out.alignmentHits = alignmentHits_;
  out.workWidth = config_.input.workWidth;
  out.workHeight = config_.input.workHeight;
  out.procWidth = procSize_.width;
  out.procHeight = procSize_.height;
  auto rect = [](const cv::Rect& r) { return CsrtTestRect{r.x, r.y, r.width, r.height}; };
  out.lastBox = rect(lastBox_);
  out.predBox = rect(predBox_);
  out.procWindow = rect(procWindow_);
  out.score = score_;
  std::strncpy(out.windowFunction, config_.csrt.windowFunction.c_str(),
               sizeof out.windowFunction - 1);
}
