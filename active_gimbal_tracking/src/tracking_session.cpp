#include "active_gimbal_tracking/tracking_session.hpp"

SwString stateToSwString(AGTState state) {
  switch (state) {
    case AGTState::IDLE:
      return SwString("IDLE");
    case AGTState::READY:
      return SwString("READY");
    case AGTState::PREPOSITIONING:
      return SwString("PREPOSITIONING");
    case AGTState::TRACKING:
      return SwString("TRACKING");
  }
  return SwString("?");
}

TrackingSession::Update TrackingSession::transitionTo(AGTState newState, const char* reason) {
  if (newState == state) return std::nullopt;
  const AGTState from = state;
  state = newState;
  if (newState == AGTState::IDLE) {
    prepositionSentTime = 0.0;
    lastDetectionTime = 0.0;
  } else if (newState == AGTState::READY) {
    prepositionSentTime = 0.0;
  }
  TrackingSessionUpdate update;
  update.fromState = from;
  update.toState = newState;
  update.reason = reason ? reason : "";
  // The control law and the barycenter start afresh whenever the target may change: restarts
  // (IDLE, READY), a designated target (PREPOSITIONING) and the lock on it. Kept over a lock,
  // their integral, filter and time stamp belonged to the previous target: the first command
  // after the lock jerked the gimbal. Only the first command of a following keeps them.
  update.resetTracker = newState != AGTState::TRACKING || from == AGTState::PREPOSITIONING;
  update.clearPendingPreposition = newState != AGTState::PREPOSITIONING;
  update.publishNewState = true;
  return update;
}

TrackingSession::Update TrackingSession::setEnabled(bool enable) {
  enabled = enable;
  return enable ? transitionTo(AGTState::READY, "enabled via service")
                : transitionTo(AGTState::IDLE, "disabled via service");
}

TrackingSession::Update TrackingSession::onCameraChanged() {
  return enabled ? transitionTo(AGTState::READY, "cam changed")
                 : transitionTo(AGTState::IDLE, "cam changed (disabled)");
}

TrackingSession::Update TrackingSession::onTrackerIdChanged() {
  return enabled ? transitionTo(AGTState::READY, "tracker_id changed")
                 : transitionTo(AGTState::IDLE, "tracker_id changed (disabled)");
}

TrackingSession::Update TrackingSession::onPrepositionCommandSent(double nowS) {
  prepositionSentTime = nowS;
  return transitionTo(AGTState::PREPOSITIONING, "preposition requested");
}

TrackingSession::Update TrackingSession::onPrepositionLocked() {
  prepositionSentTime = 0.0;
  return transitionTo(AGTState::TRACKING, "preposition locked");
}

TrackingSession::Update TrackingSession::onCommandSent() {
  return transitionTo(AGTState::TRACKING, "detections present");
}

TrackingSession::Update TrackingSession::checkPrepositionTimeout(double nowS, double timeoutS) {
  if (state == AGTState::PREPOSITIONING && prepositionSentTime > 0.0 &&
      nowS - prepositionSentTime > timeoutS) {
    return transitionTo(AGTState::READY, "preposition timeout");
  }
  return std::nullopt;
}

TrackingSession::Update TrackingSession::checkLostTargetTimeout(double nowS, double timeoutS) {
  if (state == AGTState::TRACKING && lastDetectionTime > 0.0 &&
      nowS - lastDetectionTime > timeoutS) {
    return transitionTo(AGTState::READY, "target lost timeout");
  }
  return std::nullopt;
}
