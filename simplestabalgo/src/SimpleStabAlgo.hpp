// SimpleStabAlgo: measures the scene's rigid motion from frame to frame (sparse optical flow on
// a grid of track points at a reduced processing size, a rigid fit about the picture centre),
// accumulates it and publishes the correction that undoes it as "transformation.v1".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "simplestabalgo/SimpleStabGpuTimer.hpp"
#include "simplestabalgo/StabDevice.hpp"
#include "simplestabalgo/StabDiagnostics.hpp"
#include "simplestabalgo/StabEstimator.hpp"
#include "simplestabalgo/StabKernels.hpp"
#include "simplestabalgo/StabLumaFrame.hpp"
#include "simplestabalgo/StabParts.hpp"
#include "simplestabalgo/StabVibration.hpp"

class SimpleStabAlgo : public IAlgoPlugin {
 public:
  SimpleStabAlgo();
  ~SimpleStabAlgo() override = default;

  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi, bool* ok) override;
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override;
  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override;
  bool isAlive() override { return alive_; }
  std::string getName() const override { return "SimpleStabAlgo"; }
  std::string getUuid() override;
  bool isDynamic() const override { return false; }
  void changePerformance(int) override {}
  void enableDebug(bool enabled) override;
  std::string getConfigList() override { return simple_stab::configSchema(); }
  void setConfig(std::string json) override;
  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return {}; }

  // Test access: the exit reason of the last update.
  // Test access: the next estimator pass throws, as a failing optical flow would.
  void failNextPass() {
    std::lock_guard<std::mutex> lock(mutex_);
    failNextPass_ = true;
  }
  std::string lastReason() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReason_;
  }

 private:
  const char* instanceId_();
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::vector<AlgoOutput> finish_(const simple_stab::StabilizationResult& r, const char* reason);
  bool preprocess_(const cv::Mat& luma);
  void copyImage_(const simple_stab_internal::DeviceImageU8& from,
                  simple_stab_internal::DeviceImageU8& to) const;

  // The motion estimator and its memory (SimpleStabEstimator.cpp).
  bool ensurePreprocBuffers_();
  bool prepareSegmentationImageCurrent_();
  void createGpuOps_();
  bool ensureCudaWorkspace_(int capacity, int hypothesisCapacity);
  int ensureTrackPoints_(int capacity, int target);
  simple_stab::MotionEstimate runMotionEstimator_(int trackCount, int capacity, double scaleX,
                                                  double scaleY, bool diagnostics,
                                                  SimpleStabGpuTimer::Frame& gpuFrame,
                                                  double& preprocGpuMs, double& estimatorGpuMs,
                                                  double& estimatorWallMs, double& modelCheckMs,
                                                  double& sanityCheckMs, double& temporalCheckMs,
                                                  int& estimatorPasses);
  void releaseTrackPoints_();
  void releaseImages_();
  bool filteredSelection_() const;
  bool segmentationMode_() const;
  AlgoOutput makeTransformOutput_(const simple_stab::StabilizationResult& r) const;
  void applyAdaptiveResize_(const simple_stab::AdaptiveResizeFrameQuality& quality);
  void resizeChanged_(const simple_stab::Size2i& size);
  void setProcessingSize_(const simple_stab::Size2i& size);
  void switchProcessingSize_(const cv::Mat& luma);
  // The processing size of the next frame's reference: the pending one, else the current one.
  simple_stab::Size2i nextProcessingSize_() const;
  void debugConfigSummary_();

  // Frame diagnostics and timing (SimpleStabDiag.cpp).
  void beginFrameTiming_();
  void frameSummary_(const char* reason);
  void frameDebugLine_(const std::string& line);
  // What the diagnostics know of one estimator pass beyond its MotionEstimate.
  struct PassFacts {
    bool ran = false;   // runMotionEstimator_ was called
    std::string error;  // why it failed (an exception's text), empty when it did not
    bool workspaceReady = false;
    int trackCount = 0;  // n handed to the estimator
    int capacity = 0;
    int activeBefore = 0;             // activeTrackCount_ before the estimator
    double lastInlierFraction = 0.0;  // as it stood before the estimator
  };
  // The host copy of the pass's MotionResult when the pass succeeded, else nullptr.
  const simple_stab_cuda::MotionResult* hostResult_(const simple_stab::MotionEstimate& e,
                                                    bool ran) const;
  simple_stab::StabFrameDiag frameDiag_(const simple_stab::MotionEstimate& e, const PassFacts& pass,
                                        const simple_stab_cuda::MotionResult* host, double scaleX,
                                        double scaleY);
  bool guardState_(const char* reason);
  void feedVibration_(const simple_stab::MotionEstimate& e,
                      const simple_stab_cuda::MotionResult* host, double scaleX, double scaleY,
                      bool deltaReady, const simple_stab::StabPose& delta);

  std::mutex mutex_;
  bool alive_ = true;
  bool hostDebug_ = false;
  bool debugActive_ = false;
  simple_stab::StabSettings settings_;
  int rawWidth_ = 0;
  int rawHeight_ = 0;
  int procWidth_ = 340;
  int procHeight_ = 200;
  // A processing size decided while a reference exists; taken at the end of the next fully
  // processed frame (width 0: none).
  simple_stab::Size2i pendingSize_;
  bool prevValid_ = false;
  bool reseedPending_ = false;
  bool reseedHoldOutput_ = false;
  bool frameTimingActive_ = false;

  // Images at processing size and the estimator's workspace.
  simple_stab_internal::DeviceImageU8 currImage_;
  simple_stab_internal::DeviceImageU8 prevImage_;
  simple_stab_internal::DeviceImageU8 currSegImage_;
  simple_stab_internal::DeviceImageU8 prevSegImage_;
  struct TrackRecord {
    int width = 0, height = 0, step = 0, capacity = 0;
    bool operator==(const TrackRecord& o) const {
      return width == o.width && height == o.height && step == o.step && capacity == o.capacity;
    }
  };
  simple_stab_internal::DeviceBuffer trackPoints_;
  TrackRecord trackRecord_;
  int activeTrackCount_ = 0;
  simple_stab_internal::DeviceBuffer prevPairs_, currPairs_, nextPoints_, backPoints_;
  simple_stab_internal::DeviceBuffer trackStatus_, backStatus_, trackError_, backError_;
  simple_stab_internal::DeviceBuffer counterBuffer_, selectCounter_, hypotheses_;
  // The pass's result and its host copy; the copy's translation is re-expressed about the
  // picture centre as soon as it arrives, so every reader sees the model the correction uses.
  simple_stab_internal::DeviceBuffer deviceMotionResult_, hostMotionResult_;
  int workspaceCapacity_ = 0;
  int hypothesisCapacity_ = 0;
  cv::Ptr<cv::SparsePyrLKOpticalFlow> lkFlow_;
  // Image pyramids of the optical flow: the current frame's becomes the next frame's reference
  // (built once per frame); `serial` is the frame whose image it was built from.
  struct Pyramid {
    const uint8_t* data = nullptr;
    uint64_t serial = 0;
    int levels = -1;
    cv::Size window;
    std::vector<cv::Mat> images;
  };
  Pyramid prevPyramid_, currPyramid_;
  uint64_t imageSerial_ = 0;  // advanced by every write of currImage_ or prevImage_
  SimpleStabGpuTimer gpuTimer_;
  int estimatorFrameCount_ = 0;
  double lastInlierFraction_ = 0.5;
  simple_stab::PrevMeasurement prevMeasurement_;
  simple_stab::CorrectionState state_;
  simple_stab::AdaptiveResizeController resizeController_;
  simple_stab::AdaptiveResizeConfig resizeConfig_;
  bool outputReady_ = false;
  simple_stab::StabilizationResult lastOutput_;
  std::string uuid_;
  std::string lastReason_;
  bool failNextPass_ = false;
  // Per-frame timing: the frame start mark, its wall-clock accumulators and whether this
  // frame's lines are written (debug.log_every). The stage slots are `gpuTimer_`'s.
  simple_stab::StabClock::time_point frameStart_{};
  bool frameLogged_ = false;
  uint64_t timedFrames_ = 0;
  simple_stab::StabFrameClock clock_;
  simple_stab::StabFrameTiming timing_;
  simple_stab::StabVibrationAnalyzer vibrationAnalyzer_;
  simple_stab::StabVibrationConfig vibrationConfig_;
  bool vibrationConfigured_ = false;
  static constexpr double kLkErrorBase = 20.0;
  static constexpr int kMaxHypotheses = 160;
  // The segmentation track image's window and parameters; the last one also switches the point
  // selection to the marked areas.
  static constexpr int kSegWindow = 9;
  static constexpr float kSegParams[6] = {3.0f, 2.0f, 4.0f, 10.0f, 0.45f, 10.0f};
  static constexpr double kTextureMin = 0.0, kStructureMin = 0.0, kLineMin = 0.0;
};
