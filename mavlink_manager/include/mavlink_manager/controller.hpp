// Joystick axes (pan, tilt, zoom in [-1, 1]) to a paced, smoothed stream of gimbal rate and
// zoom velocity commands, with automatic trim, a start-up hold and one stop when input ends.
#pragma once

#include <cstdint>
#include <functional>

namespace mavlink_manager {

class Controller {
 public:
  struct Config {
    float panRateMaxDegS = 60.0F;
    float tiltRateMaxDegS = 60.0F;
    float zoomRateMax = 100.0F;
    uint32_t sendPeriodMs = 50;
    uint32_t inputTimeoutMs = 500;
    float moveTimeoutS = 0.4F;
    float stopTimeoutS = 0.2F;
    float velocityFlags = 0.0F;
    uint32_t startupHoldMs = 600;
    float startupBreakout = 0.6F;
    bool autoTrim = true;
    uint32_t trimSettleMs = 800;
    float trimStillness = 0.01F;
    // Only a resting value this close to the configured centre is taken as the trim: a stick
    // held deflected (at start-up, through an RC dropout) is an order, not an offset.
    float trimMaxOffset = 0.1F;
    uint32_t smoothingTauMs = 120;
  };
  struct NormalizedAxes {
    float pan = 0;
    float tilt = 0;
    float zoom = 0;
  };
  struct AxisTrim {
    bool initialized = false;
    float lastValue = 0;
    float offset = 0;
    uint32_t stableSinceMs = 0;
  };
  struct Outputs {
    std::function<void(float pan, float tilt, uint32_t nowMs)> notifyAxes;
    std::function<void(float panRate, float tiltRate, float timeout, float flags)> sendVelocity;
    std::function<void(float zoom)> sendZoom;
  };

  Controller(Config config, Outputs outputs);

  void onAxes(NormalizedAxes axes, uint32_t nowMs);
  void tick(uint32_t nowMs);
  bool hasRecentInput(uint32_t nowMs) const;
  // When the next tick has something to do (a paced send or the input time-out); empty while
  // idle. Lets the status timer wake for the joystick's pace.
  bool wantsTicks() const { return hasInput_ && !(stopSent_ && !active_); }
  const AxisTrim& panTrim() const { return panTrim_; }
  const AxisTrim& tiltTrim() const { return tiltTrim_; }

  static float clampUnit(float x);
  static float magnitude3(float a, float b, float c);

 private:
  void sendActive_(const NormalizedAxes& axes, uint32_t nowMs);
  void sendStop_(uint32_t nowMs);
  void updateTrim_(AxisTrim& trim, float x, uint32_t nowMs) const;
  float applyTrim_(float x, const AxisTrim& trim) const { return x - trim.offset; }
  float smooth_(float previous, float target, float dtMs) const;

  // Every time is on the 32-bit millisecond clock, which wraps after 49.7 days: times are
  // compared only as elapsed times (now - then), and "never" is a flag, not a time of 0.
  Config config_;
  Outputs outputs_;
  NormalizedAxes axes_;
  bool hasInput_ = false;
  uint32_t lastInputMs_ = 0;
  bool hasFirstInput_ = false;
  uint32_t firstInputMs_ = 0;
  bool hasSent_ = false;
  uint32_t lastSendMs_ = 0;
  bool active_ = false;
  bool stopSent_ = false;
  bool startupHold_ = true;
  AxisTrim panTrim_, tiltTrim_, zoomTrim_;
  float smoothedPan_ = 0;
  float smoothedTilt_ = 0;
  float smoothedZoom_ = 0;
  bool hasActiveSend_ = false;
  uint32_t lastActiveSendMs_ = 0;
};

}  // namespace mavlink_manager
