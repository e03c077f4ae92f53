// TarvelinAlgo: follows one operator-designated target with the ATOM tracker. The tracker is
// started on a worker thread (init never waits for it; at most one runs per instance, a newer
// designation cancels it, and destruction never waits for it), can wait for the gimbal to slew
// onto a prepositioned target, follows zoom changes, publishes one detection per frame and
// declares the track dead when no good result came for too long.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "tarvelin_plugin/TarvelinConfig.hpp"
#include "tarvelin_plugin/TarvelinInternal.hpp"
#include "tracking_runtime/atom.hpp"

class TarvelinAlgo : public IAlgoPlugin {
 public:
  using PicturePtr = std::shared_ptr<vision::VisionPicture>;
  using ATOM = brisal_tracker::tracking_runtime::tracker::atom::ATOM;

  enum class InitPhase : int32_t {
    Idle = 0,
    WaitingFirstUpdate = 1,
    WarmingUp = 2,
    WaitingAlignment = 3,
    Ready = 4,
    Failed = 5,
  };

  TarvelinAlgo() = default;
  ~TarvelinAlgo() override;

  std::vector<AlgoOutput> init(const std::vector<PicturePtr>& pictures, const BBox& roi,
                               bool* ok) override;
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override;
  std::vector<AlgoOutput> update(const std::vector<PicturePtr>& pictures, bool* ok) override;
  bool isAlive() override;
  std::string getName() const override { return "TarvelinAlgo"; }
  std::string getUuid() override;
  bool isDynamic() const override { return true; }
  void changePerformance(int) override {}
  void enableDebug(bool on) override;
  std::string getConfigList() override;
  void setConfig(std::string json) override;
  std::string getPropertyList() override;
  void setProperty(std::string, std::string) override {}
  std::string property(std::string name) override;

  static const char* initPhaseName_(InitPhase phase);

#ifdef TARVELIN_TEST_SEAM
  // Test access (test builds of the library only): the next start-up worker throws inside its
  // body, as a runtime failure that escapes the facade would (a standard exception, or any other
  // thrown value), or waits until it is cancelled.
  enum class WorkerFault : int32_t {
    None = 0,
    StandardException = 1,
    OtherException = 2,
    WaitForCancel = 3,
  };
  void injectWorkerFault(WorkerFault fault);
  // Start-up workers of every instance that have not ended yet.
  static int liveInitWorkers();
  // Trackers this instance starts from now on take every background training in at the next
  // frame (waiting for it), so a run does not depend on how fast the machine trains.
  void awaitEveryTraining();
  // Replaces the steady clock of the instance's timing rules (the dead-track time-out); a null
  // source restores it.
  void setClockSource(algo_plugin::SteadyClock::Source source, void* context);
  // The score a box of `frame` would be published with, the tracker's being `score`: what the
  // checks of the box against the designation (its look and its hue) leave of it.
  float publishedScoreForTest(const vision::VisionPicture& frame, const cv::Rect& box, float score);
#endif

 private:
  struct AsyncInitRequest {
    uint64_t generation = 0;
    PicturePtr picture;
    TarvelinConfig config;
    BBox procBox;
    BBox fullBox;
    int32_t sourceWidth = 0, sourceHeight = 0;
    int32_t procWidth = 0, procHeight = 0;
    float fullToProcX = 1, fullToProcY = 1, procToFullX = 1, procToFullY = 1;
    bool debug = false;
#ifdef TARVELIN_TEST_SEAM
    WorkerFault fault = WorkerFault::None;
    bool awaitTraining = false;
#endif
  };
  struct AsyncInitResult {
    uint64_t generation = 0;
    bool ok = false;
    std::string status = "init_async_fail";
    std::string detail;
    std::unique_ptr<ATOM> tracker;
    BBox fullBox;
    int32_t sourceWidth = 0, sourceHeight = 0, procWidth = 0, procHeight = 0;
    float fullToProcX = 1, fullToProcY = 1, procToFullX = 1, procToFullY = 1;
  };
  // One start-up worker: a detached thread that owns its half of this record. The plugin keeps
  // the other half while it waits for the result; a cancelled worker stops at the runtime's next
  // check, and whichever half is released last destroys the result (and its tracker).
  struct InitWorker {
    uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    bool done = false;  // under mutex, with result or error
    std::optional<AsyncInitResult> result;
    std::exception_ptr error;
  };

  // Shell.
  void setRuntimeStatusLocked_(const std::string& status, const std::string& detail);
  void refreshTrackingLivenessLocked_(uint64_t nowNs);
  static std::string generateUuid_();
  AlgoOutput makeDetectionsOutput_(const DetectionResult& result) const;
  AlgoOutput makePrepositionOutput_(double panDeg, double tiltDeg) const;

  // Start-up.
  bool launchInitWorkerLocked_();
  static AsyncInitResult runInitWorker_(AsyncInitRequest request,
                                        const std::shared_ptr<std::atomic<bool>>& cancel);
  void pollInitWorkersLocked_();
  void cancelInitWorker_();

  // Per frame.
  bool maybeLaunchDeferredInitLocked_(const PicturePtr& picture);
  bool tryArmTrackingLocked_(const PicturePtr& picture);
  bool tryBuildExpectedBBoxLocked_(const vision::VisionPicture::BaseMetadata& meta, int frameWidth,
                                   int frameHeight, BBox& box, double& dxNorm, double& dyNorm,
                                   double& hfovDeg, double& vfovDeg) const;
  void maybeNotifyZoomChangeLocked_(const vision::VisionPicture::BaseMetadata& meta);
  void maybeMarkTrackingDeadLocked_(uint64_t nowNs);
  void reportPhaseLocked_(bool listB);
  void emitLocked_(const BBox& box, float score, int fw, int fh, DetectionResult& result);

  std::mutex stateMutex_;
  algo_plugin::SteadyClock clock_;
  uint64_t nowNs_() const {
    return static_cast<uint64_t>(clock_.nowNs());
  }
  TarvelinConfig config_;
  bool debugEnabled_ = false;
  bool alive_ = true;
  std::string uuid_;
  std::string runtimeStatus_ = "idle";
  std::string runtimeDetail_;
  int32_t publishedClassId_ = -1;
  int32_t publishedTrackerId_ = 0;
  std::string publishedClassName_ = "BrisalTracking";
  uint64_t updateCalls_ = 0, trackOkCount_ = 0, trackFailCount_ = 0, trackFailHoldCount_ = 0;

  bool initialized_ = false;
  InitPhase initPhase_ = InitPhase::Idle;
  float resizeScale_ = 1.0f;
  int32_t trackerInputWidth_ = 0, trackerInputHeight_ = 0;
  int32_t sourceWidth_ = 0, sourceHeight_ = 0;
  uint64_t debugFrameCounter_ = 0;
  int32_t debugLogPeriod_ = 5;
  float score_ = 0.0f;
  BBox bbox_;
  float rawBbox_[4] = {0, 0, 0, 0};
  float rawScore_ = 0.0f;
  int32_t frameWidth_ = 0, frameHeight_ = 0;
  uint64_t lastTrackNs_ = 0;

  std::vector<std::unique_ptr<ITrackingOverlay>> overlays_;

  uint64_t initGeneration_ = 0;
  uint64_t initReturnNs_ = 0;
  uint64_t initLaunchNs_ = 0;
  std::optional<AsyncInitRequest> pendingInit_;
  std::shared_ptr<InitWorker> initWorker_;  // the running or uncollected start-up, if any
  bool deferredInitPending_ = false;
  bool initWorkerLaunched_ = false;
  std::unique_ptr<ATOM> tracker_;
  BBox initBoxFull_;
  // Luma of the designated box: what the target looked like. A published box that no longer
  // correlates with it (covered, or drifted onto clutter or a look-alike's surroundings) gets a
  // score below the healthy readings, whatever the tracker's confidence.
  cv::Mat initAppearance_;
  // Its mean chroma less that of a ring around it (U, V levels), when the target has a hue of
  // its own (at least kMinHueContrast); a published box that keeps less than kMinHueKept of it
  // is on the clutter and gets the unsure score too.
  std::optional<cv::Vec2d> initHueContrast_;
  static constexpr double kMinHueContrast = 3.0;
  static constexpr double kMinHueKept = 0.4;
  static std::optional<cv::Vec2d> hueContrastAt(const vision::VisionPicture& picture,
                                                const cv::Rect& box);
  float publishedScoreLocked_(const vision::VisionPicture& frame, const cv::Rect& box,
                              float score) const;
  float fullToProcScaleX_ = 1.0f, fullToProcScaleY_ = 1.0f;
  float procToFullScaleX_ = 1.0f, procToFullScaleY_ = 1.0f;

  bool trackingArmed_ = false;
  bool prepositionPending_ = false;
  double prepositionTargetPanDeg_ = 0.0, prepositionTargetTiltDeg_ = 0.0;
  bool initViewValid_ = false;
  double initPanDeg_ = 0.0, initTiltDeg_ = 0.0, initHfovDeg_ = 0.0, initVfovDeg_ = 0.0;
  bool zoomRefValid_ = false;
  double zoomRefHfovDeg_ = 0.0, zoomRefVfovDeg_ = 0.0;
  int32_t overlayFrameIndex_ = 0;

#ifdef TARVELIN_TEST_SEAM
  WorkerFault nextWorkerFault_ = WorkerFault::None;
  bool awaitTraining_ = false;
#endif
  // The runtime settings of a tracker started or reconfigured with `config`; `awaitTraining`
  // (tests only) makes each frame wait for the training it requested.
  static tarvelin_algo_internal::RuntimeConfig runtimeConfig_(const TarvelinConfig& config,
                                                              bool awaitTraining);
};

// Plugin log line of this class, written only while the debug flag is on (caller holds the lock).
#define TARVELIN_LOG(...)                                               \
  do {                                                                  \
    if (debugEnabled_) algoPluginDebugLog("TarvelinAlgo", __VA_ARGS__); \
  } while (0)
