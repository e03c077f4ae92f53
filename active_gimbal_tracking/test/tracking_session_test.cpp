// The tracking session: every transition with what it asks of its owner, the time-outs and the
// state texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "active_gimbal_tracking/tracking_session.hpp"

namespace {

// A session brought into `state` by the operations that lead there, `enabled` as given.
TrackingSession sessionIn(AGTState state, bool enabled = true) {
  // The operations run in a fixed order: enabling gives READY, and the other states are reached
  // from there. A READY request therefore needs no branch of its own.
  TrackingSession s;
  s.setEnabled(true);
  // The stamp 10.0 is the time base of the tests below: a check at 10.76 with a limit of 0.75 sees
  // 0.76 s elapsed and fires.
  if (state == AGTState::PREPOSITIONING) s.onPrepositionCommandSent(10.0);
  if (state == AGTState::TRACKING) {
    // Leaves a detection stamp of 10.0. With the stamp still at 0.0, the lost-target check would
    // not fire, however late it is asked.
    s.noteDetections(10.0);
    s.onCommandSent();
  }
  if (state == AGTState::IDLE) s.setEnabled(false);
  // Written straight to the field, after the operations, because `setEnabled(false)` would also
  // move the state to IDLE. This is how a row can start in TRACKING with the session disabled.
  s.enabled = enabled;
  return s;
}

TEST(TrackingSessionTest, TransitionsAndWhatTheyAskOfTheOwner) {
  using Op = std::function<TrackingSession::Update(TrackingSession&)>;
  struct Case {
    const char* name;
    AGTState from;
    // Separate from `from`, since the flag decides where a camera or tracker change ends: READY
    // when enabled, IDLE when not.
    bool enabled;
    Op op;
    AGTState to;
    const char* reason;
    // `reset` and `clear` vary independently: a preposition request resets the tracker but keeps
    // the pending target it has just set, while the first command keeps the tracker running and
    // drops the pending target.
    bool reset;
    bool clear;
  };
  const Case cases[] = {
      {"enable", AGTState::IDLE, false, [](auto& s) { return s.setEnabled(true); }, AGTState::READY,
       "enabled via service", true, true},
      {"disable while tracking", AGTState::TRACKING, true,
       [](auto& s) { return s.setEnabled(false); }, AGTState::IDLE, "disabled via service", true,
       true},
      {"camera while prepositioning", AGTState::PREPOSITIONING, true,
       [](auto& s) { return s.onCameraChanged(); }, AGTState::READY, "cam changed", true, true},
      {"camera while disabled", AGTState::READY, false, [](auto& s) { return s.onCameraChanged(); },
       AGTState::IDLE, "cam changed (disabled)", true, true},
      {"tracker id while tracking", AGTState::TRACKING, true,
       [](auto& s) { return s.onTrackerIdChanged(); }, AGTState::READY, "tracker_id changed", true,
       true},
      {"tracker id while disabled", AGTState::TRACKING, false,
       [](auto& s) { return s.onTrackerIdChanged(); }, AGTState::IDLE,
       "tracker_id changed (disabled)", true, true},
      {"preposition from tracking", AGTState::TRACKING, true,
       [](auto& s) { return s.onPrepositionCommandSent(11.0); }, AGTState::PREPOSITIONING,
       "preposition requested", true, false},
      {"preposition from ready", AGTState::READY, true,
       [](auto& s) { return s.onPrepositionCommandSent(11.0); }, AGTState::PREPOSITIONING,
       "preposition requested", true, false},
      // A lock starts following a new target: nothing of the previous one may remain.
      {"lock", AGTState::PREPOSITIONING, true, [](auto& s) { return s.onPrepositionLocked(); },
       AGTState::TRACKING, "preposition locked", true, true},
      {"first command", AGTState::READY, true, [](auto& s) { return s.onCommandSent(); },
       AGTState::TRACKING, "detections present", false, true},
      {"preposition timeout", AGTState::PREPOSITIONING, true,
       [](auto& s) { return s.checkPrepositionTimeout(10.76, 0.75); }, AGTState::READY,
       "preposition timeout", true, true},
      {"target lost", AGTState::TRACKING, true,
       [](auto& s) { return s.checkLostTargetTimeout(10.61, 0.6); }, AGTState::READY,
       "target lost timeout", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingSession s = sessionIn(c.from, c.enabled);
    // Confirms that the helper reached the starting state, so a broken setup is not mistaken for a
    // wrong transition.
    ASSERT_EQ(s.state, c.from);
    const auto update = c.op(s);
    // Has to be an ASSERT: the update is optional and is dereferenced from here on.
    ASSERT_TRUE(update);
    EXPECT_EQ(update->fromState, c.from);
    EXPECT_EQ(update->toState, c.to);
    EXPECT_EQ(update->reason, c.reason);
    EXPECT_EQ(update->resetTracker, c.reset);
    EXPECT_EQ(update->clearPendingPreposition, c.clear);
    EXPECT_TRUE(update->publishNewState);
    EXPECT_EQ(s.state, c.to);
  }
}

TEST(TrackingSessionTest, SwitchingOnTwiceGivesOneUpdate) {
  TrackingSession s;
  EXPECT_TRUE(s.setEnabled(true));
  // The session is already READY, so the second call changes nothing and returns an empty update;
  // the owner is not asked to reset again.
  EXPECT_FALSE(s.setEnabled(true));
}

// 0.0 stands for "no stamp". IDLE clears both stamps, whereas READY, entered here by a tracker
// change, clears the preposition stamp and keeps the detection one.
TEST(TrackingSessionTest, EnteringIdleOrReadyClearsTheTimeStamps) {
  TrackingSession s = sessionIn(AGTState::TRACKING);
  s.setEnabled(false);
  EXPECT_EQ(s.prepositionSentTime, 0.0);
  EXPECT_EQ(s.lastDetectionTime, 0.0);

  s = sessionIn(AGTState::PREPOSITIONING);
  // 10.5 differs from the preposition stamp of 10.0, so the checks below can tell which of the two
  // survived.
  s.noteDetections(10.5);
  s.onTrackerIdChanged();
  EXPECT_EQ(s.prepositionSentTime, 0.0);
  EXPECT_EQ(s.lastDetectionTime, 10.5);
}

TEST(TrackingSessionTest, TimeoutsFireOnlyStrictlyAfterTheirStamp) {
  TrackingSession tracking = sessionIn(AGTState::TRACKING);
  // Exactly 0.5 s after the stamp of 10.0: reaching the limit is not enough, it has to be
  // exceeded.
  EXPECT_FALSE(tracking.checkLostTargetTimeout(10.5, 0.5));
  EXPECT_FALSE(tracking.checkPrepositionTimeout(100.0, 0.5));  // not prepositioning
  EXPECT_TRUE(tracking.checkLostTargetTimeout(10.5001, 0.5));

  TrackingSession never = sessionIn(AGTState::TRACKING);
  never.lastDetectionTime = 0.0;
  // Without a detection stamp there is nothing to measure from, so even a huge clock value gives
  // no time-out.
  EXPECT_FALSE(never.checkLostTargetTimeout(1e9, 0.6));

  // A new preposition while prepositioning gives no update but restarts the time-out.
  TrackingSession prepositioning = sessionIn(AGTState::PREPOSITIONING);
  EXPECT_FALSE(prepositioning.onPrepositionCommandSent(10.5));
  // 1.0 s after the first request but 0.5 s after the second: it would fire here if the stamp had
  // stayed at 10.0.
  EXPECT_FALSE(prepositioning.checkPrepositionTimeout(11.0, 0.75));
  // 0.7501 s after the second request, just over the limit of 0.75.
  EXPECT_TRUE(prepositioning.checkPrepositionTimeout(11.2501, 0.75));
}

TEST(TrackingSessionTest, StateTexts) {
  EXPECT_EQ(stateToSwString(AGTState::IDLE), "IDLE");
  EXPECT_EQ(stateToSwString(AGTState::READY), "READY");
  EXPECT_EQ(stateToSwString(AGTState::PREPOSITIONING), "PREPOSITIONING");
  EXPECT_EQ(stateToSwString(AGTState::TRACKING), "TRACKING");
  // Values on both sides of the named states give "?", so a number cast to the enum still yields a
  // printable text.
  EXPECT_EQ(stateToSwString(static_cast<AGTState>(4)), "?");
  EXPECT_EQ(stateToSwString(static_cast<AGTState>(-1)), "?");
  TrackingSession s;
  // A null reason is accepted and arrives in the update as an empty text.
  const auto update = s.transitionTo(AGTState::READY, nullptr);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->reason, "");
}

}  // namespace
