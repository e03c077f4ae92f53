// CSRTTrackingAlgo: follows one operator-designated target with OpenCV's CSRT tracker inside an
// adaptive processing window, predicts it while lost, finds it again by template matching over
// the whole frame, and can wait for the gimbal to point at the target before it starts.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/tracking.hpp>

#include "algomanager/AlgoPluginMetadata.hpp"
#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "csrt_tracking_plugin/CsrtConfig.hpp"
#include "csrt_tracking_plugin/CsrtTestAccess.hpp"
#include "csrt_tracking_plugin/CsrtTrackQuality.hpp"
#include "csrt_tracking_plugin/CsrtWorkScale.hpp"

namespace vision {
class VisionPicture;
}

class CSRTTrackingAlgo : public IAlgoPlugin {
 public:
  CSRTTrackingAlgo();
  ~CSRTTrackingAlgo() override;

  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi, bool* ok) override;
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override;
  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override;
  // False once the track has been given up (a full loss): nothing but a new designation starts
  // it again, so the host must not count it as a running tracker.
  bool isAlive() override;
  std::string getName() const override { return "CSRTTrackingAlgo"; }
  std::string getUuid() override;
  // The class starts only from an operator's designation.
  bool isDynamic() const override { return true; }
  void changePerformance(int) override {}
  void enableDebug(bool on) override { debug_.store(on, std::memory_order_relaxed); }
  std::string getConfigList() override;
  void setConfig(std::string json) override;
  std::string getPropertyList() override { return {}; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return {}; }

  // Test seam (CsrtTestAccess.hpp).
  void setClockSource(algo_plugin::SteadyClock::Source source, void* context);
  void snapshot(CsrtTestSnapshot& out);

 private:
  using PicturePtr = std::shared_ptr<vision::VisionPicture>;
  using Tracker = cv::tracking::TrackerCSRT;

  // A grey appearance of the target and where the target's box lies relative to it, so that a
  // match of the patch places the target's box, not the patch.
  struct AppearancePatch {
    cv::Mat grey;
    cv::Rect target;  // x, y: offset of the target box from the patch; w, h: its size

    bool valid() const { return !grey.empty(); }
    cv::Rect targetAt(const cv::Rect& patchBox) const {
      return {patchBox.x + target.x, patchBox.y + target.y, target.width, target.height};
    }
    cv::Rect patchFor(const cv::Rect& targetBox) const {
      return {targetBox.x - target.x, targetBox.y - target.y, grey.cols, grey.rows};
    }
    // The same for a target whose size changed since the patch was cut: offset and size scaled.
    cv::Rect patchForScaled(const cv::Rect& targetBox) const;
    void assign(const cv::Mat& source, const cv::Rect& patchBox, const cv::Rect& targetBox);
    void release() {
      grey.release();
      target = cv::Rect();
    }
  };

  bool debugOn_() const { return debug_.load(std::memory_order_relaxed); }

  // Payloads and the summary line.
  AlgoOutput makeDetectionsOutput_(const DetectionResult& result) const;
  AlgoOutput makePrepositionOutput_(double panDeg, double tiltDeg) const;
  void debugUpdateSummary_(const char* reason, const DetectionResult& result);
  std::vector<AlgoOutput> finishUpdate_(const char* reason, const DetectionResult& result);

  // Tracker (re)initialisation and the per-frame steps.
  bool initializeTrackerFromFrameLocked_(const PicturePtr& picture, const cv::Rect& box,
                                         bool refine, const char* reason);
  std::shared_ptr<csrt_tracking::ScaledCsrt> createTracker_() const;
  static cv::Mat ensureBGR8_(const cv::Mat& mat);
  static cv::Mat ensureBGR8Contiguous_(const cv::Mat& mat);
  static void buildFullYFromVP_Locked_(const vision::VisionPicture& picture, cv::Mat& target);
  bool refreshFullGray_Locked_(const vision::VisionPicture& picture);
  void emitBox_Locked_(const cv::Rect& box, int frameW, int frameH, DetectionResult& result);
  void addDetection_(const cv::Rect& box, float score, DetectionResult& result) const;
  // How the frame at `box` (or within a fifth of its sides) compares with the target's
  // appearance captured at initialisation.
  struct AppearanceAround {
    double own = -1.0;     // best correlation within a fifth of the box's sides
    double around = -1.0;  // best at places half a box to a box away; -1 when none
    // The box shows the appearance captured at initialisation; with `distinct`, also clearly
    // better than anything half a box to a box away.
    bool showsInitial(bool distinct) const;
  };
  // The box compared with the initial appearance on the picture's grey plane (read in place).
  AppearanceAround initialAppearanceAt_Locked_(const vision::VisionPicture& picture,
                                               const cv::Rect& box);
  AppearanceAround origAppearanceAround_(const cv::Mat& grey, const cv::Rect& box) const;
  const char* trackingStep_Locked_(const PicturePtr& picture, const cv::Mat& crop,
                                   const cv::Rect& window, int frameW, int frameH,
                                   DetectionResult& result);
  const char* reinitialiseStep_Locked_(const vision::VisionPicture& picture, const cv::Mat& crop,
                                       const cv::Rect& window, const cv::Rect& fallbackLocal,
                                       bool oldWindowUpdate, bool sizeChanged, int frameW,
                                       int frameH, DetectionResult& result);

  // Preposition arming and zoom handling.
  static bool tryReadViewGeometry_(const algo_meta::Metadata& meta, algo_meta::ViewGeometry& out);
  static bool tryBuildPrepositionTarget_(const algo_meta::Metadata& meta, const cv::Rect& box,
                                         int frameW, int frameH, double& panDeg, double& tiltDeg);
  bool tryBuildExpectedBBoxLocked_(const algo_meta::Metadata& meta, int frameW, int frameH,
                                   cv::Rect& box, double& dxNorm, double& dyNorm, double& hfov,
                                   double& vfov);
  bool capturePrepositionReferenceLocked_(const vision::VisionPicture& picture,
                                          const cv::Rect& box);
  bool refinePrepositionCandidateLocked_(const vision::VisionPicture& picture,
                                         const cv::Rect& candidate, cv::Rect& refined,
                                         double& match);
  bool tryArmTrackingLocked_(const PicturePtr& picture);
  static bool tryComputeZoomScaleFactors_(double refHfov, double refVfov, double hfov, double vfov,
                                          double& sx, double& sy);
  bool maybeHandleZoomChangeLocked_(const PicturePtr& picture);

  // Loss handling and redetection.
  void lostFrame_Locked_() { ++lostSinceRedetect_; }
  void resetInternal_Locked_();
  void forceFullyLost_Locked_();
  void onRedetectFail_Locked_();
  // Counts a lost or unstable frame and runs a redetection when one is due; true when a
  // redetection placed a new tracker.
  bool countLossAndMaybeRedetect_Locked_(const vision::VisionPicture& picture, int frameW,
                                         int frameH);
  const char* handleTrackerLoss_Locked_(const vision::VisionPicture& picture, int frameW,
                                        int frameH, DetectionResult& result);
  bool reDetectGlobally_Locked_(const vision::VisionPicture& picture, int frameW, int frameH);
  void findBestInROI_Locked_(double cx, double cy, double objW, double objH, const cv::Mat& templ,
                             const cv::Mat& image, double& score, cv::Rect& box) const;
  double computeOrigAppearanceAt_(const cv::Rect& box) const;

  // Window and prediction.
  cv::Rect computeProcWindow_Locked_(const cv::Rect& box, cv::Size frame) const;
  void fillPredictedResult_Locked_(DetectionResult& result, const vision::VisionPicture& picture,
                                   int frameW, int frameH);
  // The stability score measures motion and size only: a box CSRT keeps on an occluder or on
  // clutter scores as well as one on the target. A box that does not look like the target
  // (appearanceOk_ false) is published below every healthy reading (the overlay's green
  // starts at 0.55).
  float currentDetectionScore_() const {
    const float s = csrt_tracking::detectionScore(score_);
    return appearanceOk_ ? s : std::min(s, 0.45f);
  }

  // Surface.
  std::mutex mutex_;
  csrt_tracking::CsrtConfig config_;
  bool pendingFullReset_ = false;
  bool pendingRebuild_ = false;
  std::string uuid_;
  std::atomic<bool> debug_{false};
  int64_t lastSummaryLogNs_ = 0;
  int updatesSinceLastLog_ = 0;
  algo_plugin::SteadyClock clock_;
  const char* lastReason_ = nullptr;

  // Preposition and zoom.
  bool waitingPreposition_ = false;
  bool trackingStarted_ = false;
  bool skipTrackingOnce_ = false;
  bool prepositionTargetValid_ = false;
  double targetPanDeg_ = 0.0;
  double targetTiltDeg_ = 0.0;
  int alignmentHits_ = 0;
  cv::Rect initBox_;
  bool initGeometryValid_ = false;
  algo_meta::ViewGeometry initGeometry_;
  bool zoomRefValid_ = false;
  double zoomRefHfovDeg_ = 0.0;
  double zoomRefVfovDeg_ = 0.0;

  // Track.
  bool alive_ = true;  // false after a full loss until the next init
  bool initialized_ = false;
  std::shared_ptr<csrt_tracking::ScaledCsrt> tracker_;
  int srcWidth_ = 0;
  int srcHeight_ = 0;
  cv::Rect lastBox_;
  cv::Rect predBox_;
  cv::Point2f velocity_;
  double score_ = 1.0;
  cv::Size procSize_;
  cv::Rect procWindow_;
  cv::Rect localBox_;
  cv::Mat fullGray_;
  AppearancePatch refPatch_;  // captured at initialisation ("orig")
  bool appearanceOk_ = true;  // the last tracked box looked like refPatch_
  AppearancePatch dynPatch_;  // refreshed on stable frames ("dyn")
  bool dynPatchValid_ = false;
  csrt_tracking::CsrtTrackerHealth health_;
  csrt_tracking::OutputSmoother smoother_;

  // Loss.
  int lostSinceRedetect_ = 0;
  int redetectAttempts_ = 0;
  int framesSinceRedetectOk_ = -1;
  int oscillationCount_ = 0;
  const std::vector<double> dynScaleList_{1.0};
};

// Diagnostics of the plugin: one tagged line on standard output while the debug flag is on.
#define CSRT_DEBUG_LOG(...)                                              \
  do {                                                                   \
    if (debugOn_()) algoPluginDebugLog("CSRTTrackingAlgo", __VA_ARGS__); \
  } while (0)
