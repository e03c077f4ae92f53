#include "mavlink_manager/controller.hpp"

#include <algorithm>
#include <cmath>

namespace mavlink_manager {

Controller::Controller(Config config, Outputs outputs)
    : config_(config), outputs_(std::move(outputs)) {}

float Controller::clampUnit(float x) {
  return std::isfinite(x) ? std::clamp(x, -1.0F, 1.0F) : 0.0F;
}

float Controller::magnitude3(float a, float b, float c) {
  return std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
}

void Controller::updateTrim_(AxisTrim& trim, float x, uint32_t nowMs) const {
  if (!config_.autoTrim) {
    return;
  }
  if (!trim.initialized) {
    trim.initialized = true;
    trim.lastValue = x;
    trim.stableSinceMs = nowMs;
    return;
  }
  if (std::fabs(x - trim.lastValue) > config_.trimStillness) {
    trim.lastValue = x;
    trim.stableSinceMs = nowMs;
    return;
  }
  if (!active_ && std::fabs(x) <= config_.trimMaxOffset &&
      nowMs - trim.stableSinceMs >= config_.trimSettleMs) {
    trim.offset = x;
  }
  trim.lastValue = x;
}

void Controller::onAxes(NormalizedAxes axes, uint32_t nowMs) {
  if (!hasFirstInput_) {
    hasFirstInput_ = true;
    firstInputMs_ = nowMs;
    startupHold_ = config_.startupHoldMs != 0;
  }
  const auto one = [&](float raw, AxisTrim& trim) {
    const float v = clampUnit(raw);
    updateTrim_(trim, v, nowMs);
    return clampUnit(applyTrim_(v, trim));
  };
  axes_.pan = one(axes.pan, panTrim_);
  axes_.tilt = one(axes.tilt, tiltTrim_);
  axes_.zoom = one(axes.zoom, zoomTrim_);
  stopSent_ = false;
  hasInput_ = true;
  lastInputMs_ = nowMs;
}

bool Controller::hasRecentInput(uint32_t nowMs) const {
  return hasInput_ && nowMs - lastInputMs_ <= config_.inputTimeoutMs;
}

void Controller::tick(uint32_t nowMs) {
  if (!hasInput_) {
    return;
  }
  if (nowMs - lastInputMs_ > config_.inputTimeoutMs) {
    if (!stopSent_) {
      sendStop_(nowMs);
      stopSent_ = true;
    }
    active_ = false;
    // Input lost: the last axes and what the sticks rested at are no longer known. The next
    // input starts afresh, with its own hold in which a new trim can settle; until then the
    // controller sends nothing, also when the 32-bit clock comes round to the old input time.
    hasInput_ = false;
    axes_ = NormalizedAxes{};
    panTrim_ = tiltTrim_ = zoomTrim_ = AxisTrim{};
    hasFirstInput_ = false;
    startupHold_ = true;
    return;
  }
  if (startupHold_ && hasFirstInput_) {
    const uint32_t hold = config_.autoTrim ? std::max(config_.startupHoldMs, config_.trimSettleMs)
                                           : config_.startupHoldMs;
    if (nowMs - firstInputMs_ < hold &&
        magnitude3(axes_.pan, axes_.tilt, axes_.zoom) < config_.startupBreakout) {
      return;
    }
    startupHold_ = false;
  }
  if (!hasSent_ || nowMs - lastSendMs_ >= config_.sendPeriodMs) {
    sendActive_(axes_, nowMs);
  }
}

float Controller::smooth_(float previous, float target, float dtMs) const {
  if (config_.smoothingTauMs == 0) {
    return target;
  }
  const float dt = std::max(dtMs, 0.0F);
  const float alpha =
      std::clamp(dt / (static_cast<float>(config_.smoothingTauMs) + dt), 0.0F, 1.0F);
  return previous + (target - previous) * alpha;
}

void Controller::sendActive_(const NormalizedAxes& axes, uint32_t nowMs) {
  const float pan = clampUnit(axes.pan) * config_.panRateMaxDegS;
  const float tilt = clampUnit(axes.tilt) * config_.tiltRateMaxDegS;
  const float zoom = clampUnit(axes.zoom) * config_.zoomRateMax;
  if (std::fabs(pan) < 0.001F && std::fabs(tilt) < 0.001F && std::fabs(zoom) < 0.001F) {
    if (active_) {
      sendStop_(nowMs);
      active_ = false;
    }
    return;
  }
  const float dt = hasActiveSend_ ? static_cast<float>(nowMs - lastActiveSendMs_)
                                  : static_cast<float>(config_.sendPeriodMs);
  smoothedPan_ = smooth_(smoothedPan_, pan, dt);
  smoothedTilt_ = smooth_(smoothedTilt_, tilt, dt);
  smoothedZoom_ = smooth_(smoothedZoom_, zoom, dt);
  hasActiveSend_ = true;
  lastActiveSendMs_ = nowMs;
  if (outputs_.notifyAxes) {
    outputs_.notifyAxes(smoothedPan_, smoothedTilt_, nowMs);
  }
  if (outputs_.sendVelocity) {
    outputs_.sendVelocity(smoothedPan_, smoothedTilt_, config_.moveTimeoutS, config_.velocityFlags);
  }
  if (outputs_.sendZoom) {
    outputs_.sendZoom(smoothedZoom_);
  }
  hasSent_ = true;
  lastSendMs_ = nowMs;
  active_ = true;
}

void Controller::sendStop_(uint32_t nowMs) {
  if (outputs_.notifyAxes) {
    outputs_.notifyAxes(0, 0, nowMs);
  }
  if (outputs_.sendVelocity) {
    outputs_.sendVelocity(0, 0, config_.stopTimeoutS, config_.velocityFlags);
  }
  if (outputs_.sendZoom) {
    outputs_.sendZoom(0);
  }
  hasSent_ = true;
  lastSendMs_ = nowMs;
  smoothedPan_ = smoothedTilt_ = smoothedZoom_ = 0;
  hasActiveSend_ = true;
  lastActiveSendMs_ = nowMs;
}

}  // namespace mavlink_manager
