// State machine of active gimbal tracking: follow-me on or off, prepositioning toward a target
// designated elsewhere, following detections. It keeps state and time stamps only and reports
// each change as an update that its owner carries out (log, reset of the control law and the
// barycenter, dropping a pending preposition, publishing the state). It has no timer: the
// time-outs are evaluated when the owner asks, with the times it passes (seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SwString.h"

enum class AGTState : int32_t { IDLE = 0, READY = 1, PREPOSITIONING = 2, TRACKING = 3 };

// "IDLE", "READY", "PREPOSITIONING", "TRACKING"; "?" for any other value.
SwString stateToSwString(AGTState state);

struct TrackingSessionUpdate {
  AGTState fromState = AGTState::IDLE;
  AGTState toState = AGTState::IDLE;
  std::string reason;
  bool resetTracker = false;             // reset the control law and the barycenter: on every
                                         // transition but READY -> TRACKING
  bool clearPendingPreposition = false;  // drop the pending preposition
  bool publishNewState = false;
};

class TrackingSession {
 public:
  using Update = std::optional<TrackingSessionUpdate>;

  // Empty when the state does not change. A null reason is an empty one.
  Update transitionTo(AGTState newState, const char* reason);
  Update setEnabled(bool enable);
  Update onCameraChanged();
  Update onTrackerIdChanged();
  Update onPrepositionCommandSent(double nowS);
  Update onPrepositionLocked();
  void noteDetections(double nowS) { lastDetectionTime = nowS; }
  Update onCommandSent();
  // Fire only when strictly more than the time-out has passed since the stamp.
  Update checkPrepositionTimeout(double nowS, double timeoutS);
  Update checkLostTargetTimeout(double nowS, double timeoutS);

  bool enabled = false;
  AGTState state = AGTState::IDLE;
  double prepositionSentTime = 0.0;  // 0: none
  double lastDetectionTime = 0.0;    // 0: none
};
