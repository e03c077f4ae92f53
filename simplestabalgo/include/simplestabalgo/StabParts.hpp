// The stabiliser's parts without plugin state: the configuration key reader, the processing
// size rule, the rigid motion estimator and the correction state. Linked into the plugin and
// into the tests that exercise them directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SwJsonObject.h"

namespace simple_stab {

// Typed reads of one key: the caller's variable is written only when the key yields a usable
// value (absent keys, nulls, objects, arrays and unparsable texts leave it alone).
class ConfigReader {
 public:
  static std::shared_ptr<SwJsonObject> child(const SwJsonObject& object, const char* key);
  static void assignBool(const SwJsonObject& object, const char* key, bool& out);
  static void assignInt(const SwJsonObject& object, const char* key, int& out, int lo, int hi);
  static void assignDouble(const SwJsonObject& object, const char* key, double& out, double lo,
                           double hi);
  // +1 for a number at least 0 (NaN too), -1 below.
  static void assignSign(const SwJsonObject& object, const char* key, double& out);
  // "translation" -> 0, another text -> 1; integral numbers: non-zero -> 1.
  static void assignMode(const SwJsonObject& object, const char* key, int& out);
};

struct StabSettings {
  bool enableSegmentation = false;
  double scalePercent = 40.0;  // fixed processing scale (minimum of the adaptive range)
  bool adaptiveEnabled = true;
  double maxPercent = 80.0;
  int motionMode = 1;  // 0 translation, 1 rotation plus translation
  int gridStepPx = 20;
  int gridMaxPoints = 480;
  int lkWinWidth = 21;
  int lkWinHeight = 21;
  int lkLevels = 2;
  int lkMaxIters = 15;
  double fbThreshPx = 0.75;
  int fbCheckPeriod = 4;
  double reprojErrorPx = 3.0;
  double ransacConfidence = 0.995;
  int minInliers = 24;
  int ransacMaxPoints = 800;
  bool recenterEnabled = true;
  double recenterStartPx = 10.0;
  double recenterResponsePx = 35.0;
  double recenterMaxAlpha = 0.55;
  double recenterRotAlpha = 0.04;
  // Under the warp's convention (it removes translation_x/y and applies rotation_deg as the
  // correcting rotation) these signs undo the measured motion.
  double signTx = -1.0;
  double signTy = -1.0;
  double signRot = 1.0;
  bool configDebug = false;
  int logEvery = 1;
  bool frequencyEnabled = false;
  double recomputePeriodS = 0.5;
};

// Reads every known key of `root` into `s`; keys absent keep their value.
void readSettings(const SwJsonObject& root, StabSettings& s);

// The schema text served by getConfigList.
std::string configSchema();

struct Size2i {
  int width = 0;
  int height = 0;
  bool operator==(const Size2i& o) const { return width == o.width && height == o.height; }
  bool operator!=(const Size2i& o) const { return !(*this == o); }
};

// Processing size for a source at `percent`: rounded, then the even number below, at least 8;
// no usable source gives 340 x 200.
Size2i processingSize(int srcWidth, int srcHeight, double percent);

struct AdaptiveResizeConfig {
  bool enabled = true;
  double minPercent = 40.0;
  double maxPercent = 80.0;
  double downStepPercent = 5.0;
  int badFramesToUpscale = 1;
  int goodFramesToDownscale = 90;
  int cooldownFrames = 8;
  double badLkPressure = 2.0;
  double badValidRatio = 0.3;
  double badInlierRatio = 0.5;
  double badOutputDeltaPx = 18.0;
  double goodLkPressure = 1.1;
  double goodValidRatio = 0.7;
  double goodInlierRatio = 0.85;
  double goodOutputDeltaPx = 3.0;
};
bool operator==(const AdaptiveResizeConfig& a, const AdaptiveResizeConfig& b);
inline bool operator!=(const AdaptiveResizeConfig& a, const AdaptiveResizeConfig& b) {
  return !(a == b);
}

struct AdaptiveResizeFrameQuality {
  bool pointsOk = false;
  bool modelOk = false;
  bool rejected = false;
  bool noisy = false;
  double validRatio = 0.0;
  double inlierRatio = 0.0;
  double lkPressure = 0.0;
  double outputDeltaPx = 0.0;
  double registrationMs = 0.0;
};

struct AdaptiveResizeDecision {
  bool changed = false;
  int width = 0;
  int height = 0;
  double scalePercent = 0.0;
  double minPercent = 0.0;
  double maxPercent = 0.0;
  int badStreak = 0;
  int goodStreak = 0;
  int cooldown = 0;
  std::string reason;
};

// The processing scale: up to the maximum at once when registration goes bad, down one step
// after a long good stretch, a cool-down after each change.
class AdaptiveResizeController {
 public:
  AdaptiveResizeController() { configure(AdaptiveResizeConfig{}); }
  void configure(AdaptiveResizeConfig config);
  void reset();
  // True when currentSize changed.
  bool setSourceSize(int width, int height);
  Size2i currentSize() const {
    return processingSize(sourceWidth_, sourceHeight_, currentPercent_);
  }
  AdaptiveResizeDecision observe(const AdaptiveResizeFrameQuality& q);
  const AdaptiveResizeConfig& config() const { return config_; }
  double currentPercent() const { return currentPercent_; }

 private:
  AdaptiveResizeDecision makeDecision_(const char* reason) const;
  AdaptiveResizeConfig config_;
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  double currentPercent_ = 40.0;
  int badStreak_ = 0;
  int goodStreak_ = 0;
  int cooldown_ = 0;
};

// Rigid step previous -> current in y-down pixels, rotation about `centre`:
// p' = R(a)(p - c) + c + t. A positive angle turns clockwise on screen.
struct RigidStep {
  double cosA = 1.0;
  double sinA = 0.0;
  double tx = 0.0;
  double ty = 0.0;
};

struct Correspondence {
  double x0, y0, x1, y1;
};

struct EstimatorParams {
  bool translationOnly = false;
  double reprojErrorPx = 3.0;
  int minInliers = 24;
  int hypotheses = 160;
  uint64_t seed = 0x5eed;
};

struct EstimatorResult {
  bool modelFound = false;
  RigidStep step;
  int inlierCount = 0;
  std::vector<uint8_t> inliers;
};

// Hypotheses from seeded two-pair samples, the one with most inliers, then a least-squares
// refinement on its inliers (twice). Deterministic for a given seed.
EstimatorResult estimateRigid(const std::vector<Correspondence>& pairs, double cx, double cy,
                              const EstimatorParams& params);

struct StabilizationResult {
  double shiftX = 0.0;
  double shiftY = 0.0;
  double rotationDeg = 0.0;
};

// The accumulated motion of the scene from the reference to the current frame, in source pixels,
// and the correction published for it.
class CorrectionState {
 public:
  // Share of the translation the recenter takes back per frame within its start distance (with
  // max_alpha above 0): a still camera's residual correction falls below half a pixel within
  // about five seconds at 30 frames a second.
  static constexpr double kSettleAlpha = 0.02;
  // A correction settled this close to zero is zero (a hundredth of a pixel; the angle that
  // turns a corner of a 1920-pixel picture that far).
  static constexpr double kSettledPx = 0.01;
  static constexpr double kSettledRad = 1e-5;
  void reset() {
    c_ = 1.0;
    s_ = 0.0;
    x_ = 0.0;
    y_ = 0.0;
  }
  void compose(const RigidStep& step, bool translationOnly);
  // True when the state was not finite and has been reset to identity.
  bool guard();
  // The leak towards identity; returns the two alphas applied.
  void recenter(const StabSettings& s, double* alpha = nullptr, double* rotAlpha = nullptr);
  // The correction: the translation turned back by the accumulated angle (the warp turns first,
  // then shifts), negated and signed; the angle signed.
  StabilizationResult output(const StabSettings& s) const;
  void rescale(double fx, double fy) {
    x_ *= fx;
    y_ *= fy;
  }
  double x() const { return x_; }
  double y() const { return y_; }
  double angleDeg() const;

 private:
  double c_ = 1.0, s_ = 0.0, x_ = 0.0, y_ = 0.0;
};

}  // namespace simple_stab
