// Closed-loop control law of active gimbal tracking: turns the image position of the followed
// target into pan and tilt rate commands. One PID per axis on the angular offset of the
// low-pass-filtered target centre from the picture centre, with latency compensation, gain
// shaping by error size, integral gain adaptation from the error velocity, a boost for a target
// that stays off-centre without moving, anti-windup and an output limit.
//
// Pure computation: no clock, no I/O, no lock. The caller passes time stamps in seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Inputs of a gain rule: normalised errors and their velocities (normalised units per second).
struct ModifierContext {
  float errX = 0.0f;
  float errY = 0.0f;
  float velX = 0.0f;
  float velY = 0.0f;
};

class GainModifier {
 public:
  virtual ~GainModifier() = default;
  virtual float scale(const ModifierContext& ctx) const = 0;
};

// Softens the gains of large errors: 1 below `minNorm`, `minScale` above `maxNorm`, linear in
// between. Reads the tracker's settings on every call.
class ErrorSoftModifier : public GainModifier {
 public:
  ErrorSoftModifier(const bool* enable, const float* minNorm, const float* maxNorm,
                    const float* minScale)
      : enable_(enable), minNorm_(minNorm), maxNorm_(maxNorm), minScale_(minScale) {}
  float scale(const ModifierContext& ctx) const override;

 private:
  const bool* enable_;
  const float* minNorm_;
  const float* maxNorm_;
  const float* minScale_;
};

// Adapts the integral gain from the error velocity: an error closing fast lowers it, an error
// growing raises it, within [minScale, maxScale]; drifts back to 1 while the target is centred
// and still.
class KiVelStepModifier : public GainModifier {
 public:
  KiVelStepModifier(const bool* enable, const float* minScale, const float* maxScale,
                    const float* coeffStep)
      : enable_(enable), minScale_(minScale), maxScale_(maxScale), coeffStep_(coeffStep) {}
  // Updates the adapted scale: the rule is stateful although asked through a const call.
  float scale(const ModifierContext& ctx) const override;
  float state() const { return scaleState_; }

 private:
  const bool* enable_;
  const float* minScale_;
  const float* maxScale_;
  const float* coeffStep_;
  mutable float scaleState_ = 1.0f;
};

class GimbalTracker {
 public:
  // One detection of a frame, normalised to the picture; the record of the whole subsystem.
  struct Detection {
    uint64_t frame_id = 0;
    float x = 0.0f;  // top-left corner, 0..1 inside the picture
    float y = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
    int32_t class_id = 0;
    std::string class_name;
    std::string class_info;
    int32_t tracker_id = -1;  // negative: belongs to no track
    float score = 0.0f;
    std::string uuid;  // producer instance of the event that carried it
    std::string producer;
    std::string provider;
  };

  struct Params {
    float fovHDeg = 62.2f;
    float fovVDeg = 62.2f;
    float latencyS = 0.1f;
    float panKp = 2.55f, panKi = 2.55f, panKd = 0.51f;
    float tiltKp = 1.5f, tiltKi = 1.5f, tiltKd = 0.3f;
    float integratorLimit = 2.0f;  // bound on gain × integral; 0 or less: none
    float inputLpfHz = 5.0f;       // 0 or less: no filtering
    float antiWindupKw = 4.0f;
    float cmdMaxDegS = 60.0f;  // 0 or less: no limit
    float fovRefDeg = 63.0f;
    bool scaleNormWithFov = true;
    float errSoftMinNorm = 0.0f;
    float errSoftMaxNorm = 0.2f;
    float errSoftMinScale = 0.3f;
    bool errSoftEnable = false;
    float kiVelMinScale = 0.4f;
    float kiVelMaxScale = 1.2f;
    float kiVelCoeffStep = 0.02f;
    bool kiVelEnable = false;
    float stuckMinScale = 1.0f;
    float stuckMaxScale = 1.0f;
    float stuckStep = 0.0f;  // 0: no boost
  };

  // Fields of view the tracker accepts from outside (degrees).
  static constexpr float kMaxFovDeg = 180.0f;

  GimbalTracker();
  // The modifiers point into the tracker: it stays where it was built.
  GimbalTracker(const GimbalTracker&) = delete;
  GimbalTracker& operator=(const GimbalTracker&) = delete;

  // Installs every field unchanged (none of the setters' checks), then resets.
  void init(const Params& params);
  // Clears the filter, integrals, smoothing, boost and the velocity rule; keeps the parameters.
  void reset();
  void ensureModifiers();

  // Applied only when both are finite and in (0, kMaxFovDeg]; false (nothing changed) otherwise.
  // A zero field of view would zero every error, a negative one turn the loop around and NaN
  // poison the integrals.
  bool setFov(float h, float v);
  void setPidPan(float kp, float ki, float kd);
  void setPidTilt(float kp, float ki, float kd);
  void setInputLpfHz(float hz);
  void setAntiWindupKw(float kw);
  void setCmdMaxDegS(float v);
  void setFovRef(float v);
  void setScaleNormWithFov(bool b);
  void setLatencySeconds(float s);
  void setStuckGainBoost(float minScale, float maxScale, float step);
  void setGainErrSoft(float minScale, float minNorm, float maxNorm, bool enable);
  void setKiVelAdapt(float minScale, float maxScale, float step, bool enable);

  // (pan, tilt) commands in normalised units (degrees per second over the reference field of
  // view); nothing for an empty list, which leaves the state untouched. `trackingActive`
  // enables the stuck-target boost. The same commands in degrees per second, after the output
  // limit and before the normalisation, are lastRateDegS().
  std::optional<std::pair<float, float>> update(const std::vector<Detection>& detections,
                                                double nowS, bool trackingActive);

  // Building blocks of update.
  static std::pair<float, float> averageCenter(const std::vector<Detection>& detections);
  void lpfCenter(float x, float y, float dtS);
  float gainScaleFromError(float errX, float errY) const;
  float kiScaleFromVelocity(float velX, float velY, float errX, float errY) const;
  float stuckGainBoostScale(bool active, float errX, float errY, float velX, float velY, float dtS);
  float pidStep(float err, float kp, float ki, float kd, float& integral, float& prevErr,
                float lastCmd, float dtS) const;

  const Params& params() const { return p_; }

  // State, readable for checks and traces.
  double lastUpdateTime() const { return lastUpdateTime_; }
  bool lpfInitialized() const { return lpfInitialized_; }
  float lpfCenterX() const { return lpfCenterX_; }
  float lpfCenterY() const { return lpfCenterY_; }
  float panIntegral() const { return panIntegral_; }
  float panPrevError() const { return panPrevError_; }
  float tiltIntegral() const { return tiltIntegral_; }
  float tiltPrevError() const { return tiltPrevError_; }
  float prevErrX() const { return prevErrX_; }
  float prevErrY() const { return prevErrY_; }
  float kiScaleSmoothed() const { return kiScaleSmoothed_; }
  float lastCmdPan() const { return lastCmdPan_; }
  float lastCmdTilt() const { return lastCmdTilt_; }
  // (pan, tilt) rates of the last update in degrees per second, limited to cmdMaxDegS: what the
  // gimbal is asked to turn at. Zero after a reset.
  std::pair<float, float> lastRateDegS() const { return {lastRatePanDegS_, lastRateTiltDegS_}; }
  float stuckScale() const { return stuckScale_; }
  float stuckTimer() const { return stuckTimer_; }
  const KiVelStepModifier* kiVelModifier() const { return kiVelModifier_.get(); }

 private:
  Params p_;
  std::unique_ptr<ErrorSoftModifier> errSoftModifier_;
  std::unique_ptr<KiVelStepModifier> kiVelModifier_;
  double lastUpdateTime_ = 0.0;
  bool lpfInitialized_ = false;
  float lpfCenterX_ = 0.5f, lpfCenterY_ = 0.5f;
  float panIntegral_ = 0.0f, panPrevError_ = 0.0f;
  float tiltIntegral_ = 0.0f, tiltPrevError_ = 0.0f;
  float prevErrX_ = 0.0f, prevErrY_ = 0.0f;
  float kiScaleSmoothed_ = 1.0f;
  float lastCmdPan_ = 0.0f, lastCmdTilt_ = 0.0f;
  float lastRatePanDegS_ = 0.0f, lastRateTiltDegS_ = 0.0f;
  float stuckScale_ = 1.0f;
  float stuckTimer_ = 0.0f;
};

namespace gimbal_follow {

// A double narrowed to float without undefined behaviour: beyond the float range it becomes
// an infinity of its sign; NaN stays NaN.
float narrowToFloat(double value);

}  // namespace gimbal_follow
