// SimpleStabAlgo: measures the scene's rigid motion from frame to frame (sparse optical flow on
// a grid of track points at a reduced processing size, a rigid fit about the picture centre),
// accumulates it and publishes the correction that undoes it as "transformation.v1".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "simplestabalgo/StabDiagnostics.hpp"
#include "simplestabalgo/StabParts.hpp"
#include "simplestabalgo/StabVibration.hpp"

class SimpleStabAlgo : public IAlgoPlugin {
 public:
  SimpleStabAlgo();
  ~SimpleStabAlgo() override = default;

  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi,
                               bool* ok) override;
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
  struct Measurement {
    bool ran = false;
    bool ok = false;
    bool modelFound = false;
    int validCount = 0;
    int inlierCount = 0;
    double lkErrorMean = 0.0;
    simple_stab::RigidStep step;  // source pixels
    // What the diagnostics read of the pass beyond the fields above.
    bool fbChecked = false;
    int fbPeriod = 0;
    std::string error;  // why a pass failed
    simple_stab::StabMotionCounters counters;
  };

  const char* instanceId_();
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::vector<AlgoOutput> finish_(const simple_stab::StabilizationResult& r, const char* reason);
  bool preprocess_(const cv::Mat& luma);
  void selectTrackPoints_(int capacity);
  Measurement runMotionEstimator_(double scaleX, double scaleY);
  AlgoOutput makeTransformOutput_(const simple_stab::StabilizationResult& r) const;
  void applyAdaptiveResize_(const simple_stab::AdaptiveResizeFrameQuality& quality);
  void resizeChanged_(const simple_stab::Size2i& size);

  // Frame diagnostics and timing (SimpleStabDiag.cpp).
  void beginFrameTiming_();
  void frameSummary_(const char* reason);
  void frameDebugLine_(const std::string& line);
  simple_stab::StabFrameDiag frameDiag_(const Measurement& m, int n, int capacity,
                                        int activeBefore, double scaleX, double scaleY);
  bool guardState_(const char* reason);
  void feedVibration_(const Measurement& m, bool deltaReady, const simple_stab::StabPose& delta);

  std::mutex mutex_;
  bool alive_ = true;
  bool hostDebug_ = false;
  bool debugActive_ = false;
  simple_stab::StabSettings settings_;
  int rawWidth_ = 0;
  int rawHeight_ = 0;
  int procWidth_ = 340;
  int procHeight_ = 200;
  cv::Mat currImage_;
  cv::Mat prevImage_;
  bool prevValid_ = false;
  bool reseedPending_ = false;
  bool reseedHoldOutput_ = false;
  std::vector<cv::Point2f> trackPoints_;
  int activeTrackCount_ = 0;
  uint64_t estimatorFrameCount_ = 0;
  int gridStepEff_ = 0;
  double lastInlierFraction_ = 1.0;
  simple_stab::CorrectionState state_;
  simple_stab::AdaptiveResizeController resizeController_;
  simple_stab::AdaptiveResizeConfig resizeConfig_;
  bool outputReady_ = false;
  simple_stab::StabilizationResult lastOutput_;
  std::string uuid_;
  std::string lastReason_;
  bool failNextPass_ = false;
  // Per-frame timing: the frame start mark, its accumulators, the stage clock of the
  // preprocessing and estimator stages, and whether this frame's lines are written
  // (debug.log_every).
  simple_stab::StabClock::time_point frameStart_{};
  bool frameTimingActive_ = false;
  bool frameLogged_ = false;
  uint64_t timedFrames_ = 0;
  simple_stab::StabFrameClock clock_;
  simple_stab::StabFrameTiming timing_;
  simple_stab::StabStageFrame stages_;
  simple_stab::StabVibrationAnalyzer vibrationAnalyzer_;
  simple_stab::StabVibrationConfig vibrationConfig_;
  bool vibrationConfigured_ = false;
  static constexpr double kLkErrorBase = 20.0;
  static constexpr int kMaxHypotheses = 160;
};
