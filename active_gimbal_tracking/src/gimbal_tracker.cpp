#include "active_gimbal_tracking/gimbal_tracker.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// Unlike std::clamp, defined for any bounds: parameters installed by init are not checked.
float clampTo(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

constexpr float kTwoPi = 6.2831855f;
constexpr float kMinDt = 1e-9f;
constexpr float kMinFov = 1e-6f;

}  // namespace

namespace gimbal_follow {

float narrowToFloat(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (value < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace gimbal_follow

// ---------------------------------------------------------------------------------------------
// Gain rules

float ErrorSoftModifier::scale(const ModifierContext& ctx) const {
  if (!enable_ || !minNorm_ || !maxNorm_ || !minScale_ || !*enable_) return 1.0f;
  const float e = std::max(std::fabs(ctx.errX), std::fabs(ctx.errY));
  const float lo = *minNorm_;
  const float hi = *maxNorm_;
  const float s = *minScale_;
  if (e <= lo) return 1.0f;
  if (e >= hi) return s;
  const float t = clampTo((e - lo) / std::max(hi - lo, 1e-6f), 0.0f, 1.0f);
  return clampTo(1.0f - (1.0f - s) * t, s, 1.0f);
}

float KiVelStepModifier::scale(const ModifierContext& ctx) const {
  if (!enable_ || !minScale_ || !maxScale_ || !coeffStep_ || !*enable_) return 1.0f;
  float e = std::max(std::fabs(ctx.errX), std::fabs(ctx.errY));
  if (e < 1e-6f) e = 1e-6f;
  const float v = std::fabs(ctx.velX) >= std::fabs(ctx.velY) ? ctx.velX : ctx.velY;
  const float step = *coeffStep_;
  const float delta = clampTo(-(v * step) / std::max(e, 0.02f), -5.0f * step, 5.0f * step);
  const float lo = *minScale_;
  const float hi = *maxScale_;
  scaleState_ = clampTo(scaleState_ + delta, lo, hi);
  if (e < 0.01f && std::fabs(v) < 0.01f) {
    scaleState_ = clampTo(scaleState_ + 0.1f * (1.0f - scaleState_), lo, hi);
  }
  return scaleState_;
}

// ---------------------------------------------------------------------------------------------
// Set-up

GimbalTracker::GimbalTracker() {
  reset();
}

void GimbalTracker::init(const Params& params) {
  p_ = params;
  reset();
}

void GimbalTracker::reset() {
  lastUpdateTime_ = 0.0;
  lpfInitialized_ = false;
  lpfCenterX_ = lpfCenterY_ = 0.5f;
  panIntegral_ = panPrevError_ = 0.0f;
  tiltIntegral_ = tiltPrevError_ = 0.0f;
  prevErrX_ = prevErrY_ = 0.0f;
  kiScaleSmoothed_ = 1.0f;
  lastCmdPan_ = lastCmdTilt_ = 0.0f;
  lastRatePanDegS_ = lastRateTiltDegS_ = 0.0f;
  stuckScale_ = 1.0f;
  stuckTimer_ = 0.0f;
  ensureModifiers();
}

void GimbalTracker::ensureModifiers() {
  errSoftModifier_ = std::make_unique<ErrorSoftModifier>(&p_.errSoftEnable, &p_.errSoftMinNorm,
                                                         &p_.errSoftMaxNorm, &p_.errSoftMinScale);
  kiVelModifier_ = std::make_unique<KiVelStepModifier>(&p_.kiVelEnable, &p_.kiVelMinScale,
                                                       &p_.kiVelMaxScale, &p_.kiVelCoeffStep);
}

bool GimbalTracker::setFov(float h, float v) {
  const auto usable = [](float fov) {
    return std::isfinite(fov) && fov > 0.0f && fov <= kMaxFovDeg;
  };
  if (!usable(h) || !usable(v)) return false;
  p_.fovHDeg = h;
  p_.fovVDeg = v;
  return true;
}

void GimbalTracker::setPidPan(float kp, float ki, float kd) {
  p_.panKp = kp;
  p_.panKi = ki;
  p_.panKd = kd;
}

void GimbalTracker::setPidTilt(float kp, float ki, float kd) {
  p_.tiltKp = kp;
  p_.tiltKi = ki;
  p_.tiltKd = kd;
}

void GimbalTracker::setInputLpfHz(float hz) {
  p_.inputLpfHz = hz;
}
void GimbalTracker::setAntiWindupKw(float kw) {
  p_.antiWindupKw = kw > 0.0f ? kw : 0.0f;
}
void GimbalTracker::setCmdMaxDegS(float v) {
  p_.cmdMaxDegS = v > 0.0f ? v : 0.0f;
}
void GimbalTracker::setFovRef(float v) {
  p_.fovRefDeg = v > 1e-6f ? v : 1e-6f;
}
void GimbalTracker::setScaleNormWithFov(bool b) {
  p_.scaleNormWithFov = b;
}
void GimbalTracker::setLatencySeconds(float s) {
  p_.latencyS = s > 0.0f ? s : 0.0f;
}

void GimbalTracker::setStuckGainBoost(float minScale, float maxScale, float step) {
  p_.stuckMinScale = minScale > 0.0f ? minScale : 0.0f;
  p_.stuckMaxScale = std::max(maxScale, p_.stuckMinScale);
  p_.stuckStep = step > 0.0f ? step : 0.0f;
  if (p_.stuckStep == 0.0f || p_.stuckMinScale == p_.stuckMaxScale) {
    stuckScale_ = 1.0f;
    stuckTimer_ = 0.0f;
  } else {
    stuckScale_ = clampTo(stuckScale_, p_.stuckMinScale, p_.stuckMaxScale);
  }
}

void GimbalTracker::setGainErrSoft(float minScale, float minNorm, float maxNorm, bool enable) {
  p_.errSoftMinScale = clampTo(minScale, 0.0f, 1.0f);
  p_.errSoftMinNorm = minNorm > 0.0f ? minNorm : 0.0f;
  p_.errSoftMaxNorm = std::max(maxNorm, p_.errSoftMinNorm + 1e-4f);
  p_.errSoftEnable = enable;
  ensureModifiers();
}

void GimbalTracker::setKiVelAdapt(float minScale, float maxScale, float step, bool enable) {
  p_.kiVelMinScale = clampTo(minScale, 0.0f, 10.0f);
  p_.kiVelMaxScale = clampTo(std::max(maxScale, p_.kiVelMinScale), 0.0f, 10.0f);
  p_.kiVelCoeffStep = step > 0.0f ? step : 0.0f;
  p_.kiVelEnable = enable;
  ensureModifiers();
}

// ---------------------------------------------------------------------------------------------
// Building blocks

std::pair<float, float> GimbalTracker::averageCenter(const std::vector<Detection>& detections) {
  if (detections.empty()) return {0.5f, 0.5f};
  // Summed in double: the centres of huge boxes could overflow a float sum into inf - inf.
  double sx = 0.0;
  double sy = 0.0;
  for (const Detection& d : detections) {
    sx += static_cast<double>(d.x) + 0.5 * static_cast<double>(d.w);
    sy += static_cast<double>(d.y) + 0.5 * static_cast<double>(d.h);
  }
  const double n = static_cast<double>(detections.size());
  return {gimbal_follow::narrowToFloat(sx / n), gimbal_follow::narrowToFloat(sy / n)};
}

void GimbalTracker::lpfCenter(float x, float y, float dtS) {
  x = clampTo(x, 0.0f, 1.0f);
  y = clampTo(y, 0.0f, 1.0f);
  if (!lpfInitialized_) {
    lpfInitialized_ = true;
    lpfCenterX_ = x;
    lpfCenterY_ = y;
    return;
  }
  if (p_.inputLpfHz <= 0.0f || dtS <= kMinDt) {
    lpfCenterX_ = x;
    lpfCenterY_ = y;
    return;
  }
  const float tau = 1.0f / (kTwoPi * p_.inputLpfHz);
  const float alpha = dtS / (tau + dtS);
  lpfCenterX_ += alpha * (x - lpfCenterX_);
  lpfCenterY_ += alpha * (y - lpfCenterY_);
}

float GimbalTracker::gainScaleFromError(float errX, float errY) const {
  if (!errSoftModifier_) return 1.0f;
  return errSoftModifier_->scale({errX, errY, 0.0f, 0.0f});
}

float GimbalTracker::kiScaleFromVelocity(float velX, float velY, float errX, float errY) const {
  if (!kiVelModifier_) return 1.0f;
  return kiVelModifier_->scale({errX, errY, velX, velY});
}

float GimbalTracker::stuckGainBoostScale(bool active, float errX, float errY, float velX,
                                         float velY, float dtS) {
  if (!active || p_.stuckStep <= 0.0f || p_.stuckMinScale >= p_.stuckMaxScale) {
    stuckScale_ = 1.0f;
    stuckTimer_ = 0.0f;
    return 1.0f;
  }
  const bool stuck = std::max(std::fabs(errX), std::fabs(errY)) >= 0.01f &&
                     std::max(std::fabs(velX), std::fabs(velY)) <= 0.01f;
  if (dtS > 0.0f) {
    if (stuck) {
      stuckTimer_ += dtS;
    } else {
      stuckTimer_ -= 2.0f * dtS;
      if (stuckTimer_ <= 0.0f) stuckTimer_ = 0.0f;
    }
    if (stuckTimer_ >= 0.25f) {
      stuckScale_ += dtS * p_.stuckStep;
    } else {
      stuckScale_ += dtS * 4.0f * (p_.stuckMinScale - stuckScale_);
    }
  }
  stuckScale_ = clampTo(stuckScale_, p_.stuckMinScale, p_.stuckMaxScale);
  return stuckScale_;
}

float GimbalTracker::pidStep(float err, float kp, float ki, float kd, float& integral,
                             float& prevErr, float lastCmd, float dtS) const {
  if (prevErr != 0.0f && prevErr * err < 0.0f) integral = 0.0f;  // the target crossed the centre
  const float derivative = dtS > kMinDt ? (err - prevErr) / dtS : 0.0f;
  if (ki != 0.0f && dtS > kMinDt) {
    const float kw = std::max(p_.antiWindupKw, 0.0f);
    integral += dtS * err / (1.0f + kw * std::fabs(lastCmd));
    if (p_.integratorLimit > 0.0f) {
      const float term = clampTo(ki * integral, -p_.integratorLimit, p_.integratorLimit);
      integral = term / ki;
    }
  }
  prevErr = err;
  return kp * err + ki * integral + kd * derivative;
}

// ---------------------------------------------------------------------------------------------
// The step

std::optional<std::pair<float, float>> GimbalTracker::update(
    const std::vector<Detection>& detections, double nowS, bool trackingActive) {
  if (detections.empty()) return std::nullopt;

  double dt = 0.0;
  float boostDt = 0.0f;
  if (lastUpdateTime_ > 0.0 && nowS - lastUpdateTime_ >= 0.0) {
    dt = nowS - lastUpdateTime_;
    boostDt = static_cast<float>(std::min(dt, 0.25));
  }
  lastUpdateTime_ = nowS;
  // Narrowed with care: a gap of years (a clock from another epoch) must not be undefined.
  const float dtS = gimbal_follow::narrowToFloat(dt);

  const auto [cx, cy] = averageCenter(detections);
  lpfCenter(cx, cy, dtS);

  const float eX = lpfCenterX_ - 0.5f;
  const float eY = lpfCenterY_ - 0.5f;
  float vX = 0.0f;
  float vY = 0.0f;
  if (dtS > kMinDt) {
    vX = (eX - prevErrX_) / dtS;
    vY = (eY - prevErrY_) / dtS;
  }

  const float pX = clampTo(eX + p_.latencyS * vX, -0.5f, 0.5f);
  const float pY = clampTo(eY + p_.latencyS * vY, -0.5f, 0.5f);
  const float m = std::max(std::fabs(pX), std::fabs(pY));

  const float gE = gainScaleFromError(pX, pY);
  const float kiTarget =
      (p_.errSoftEnable && p_.errSoftMinNorm < m) ? gE : gE * kiScaleFromVelocity(vX, vY, pX, pY);
  kiScaleSmoothed_ += 0.2f * (kiTarget - kiScaleSmoothed_);

  const float b = stuckGainBoostScale(trackingActive, pX, pY, vX, vY, boostDt);

  const float rawPan = pidStep(pX * p_.fovHDeg, p_.panKp * gE * b, p_.panKi * kiScaleSmoothed_ * b,
                               p_.panKd, panIntegral_, panPrevError_, lastCmdPan_, dtS);
  const float rawTilt =
      pidStep(pY * p_.fovVDeg, p_.tiltKp * gE * b, p_.tiltKi * kiScaleSmoothed_ * b, p_.tiltKd,
              tiltIntegral_, tiltPrevError_, lastCmdTilt_, dtS);

  float pan = rawPan;
  float tilt = rawTilt;
  if (p_.cmdMaxDegS > 0.0f) {
    pan = clampTo(rawPan, -p_.cmdMaxDegS, p_.cmdMaxDegS);
    tilt = clampTo(rawTilt, -p_.cmdMaxDegS, p_.cmdMaxDegS);
    if (std::fabs(pan - rawPan) > 1e-6f) panIntegral_ = 0.0f;
    if (std::fabs(tilt - rawTilt) > 1e-6f) tiltIntegral_ = 0.0f;
  }
  lastRatePanDegS_ = pan;
  lastRateTiltDegS_ = tilt;

  const float fovH = std::max(p_.fovHDeg, kMinFov);
  const float fovV = std::max(p_.fovVDeg, kMinFov);
  pan /= fovH;
  tilt /= fovV;
  if (p_.scaleNormWithFov) {
    const float ref = std::max(p_.fovRefDeg, kMinFov);
    pan *= fovH / ref;
    tilt *= fovV / ref;
  }

  prevErrX_ = eX;
  prevErrY_ = eY;
  lastCmdPan_ = pan;
  lastCmdTilt_ = tilt;
  return std::make_pair(pan, tilt);
}
