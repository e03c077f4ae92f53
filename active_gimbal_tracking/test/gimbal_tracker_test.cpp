// The control law: the first command, integration over gaps and time going backwards, the
// clamps that keep the errors and the integral bounded, the output limit, the gain rules and the
// field of view the tracker refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "active_gimbal_tracking/gimbal_tracker.hpp"

namespace {

using Detection = GimbalTracker::Detection;

// The gains and limits the node installs by default.
GimbalTracker::Params nodeDefaults() {
  // The integrator limit bounds gain times integral, so for pan the integral itself stays within
  // 200 / 680 = 0.29 degree-seconds. The command limit applies before the division by the
  // reference angle, far above the largest pan proportional term, 170 x 31.1 = 5287.
  GimbalTracker::Params p;
  p.panKp = 170.0f;
  p.panKi = 680.0f;
  p.panKd = 21.0f;
  p.tiltKp = 100.0f;
  p.tiltKi = 400.0f;
  p.tiltKd = 15.0f;
  p.integratorLimit = 200.0f;
  p.inputLpfHz = 2.0f;
  p.antiWindupKw = 0.5f;
  p.cmdMaxDegS = 100000.0f;
  p.fovHDeg = p.fovVDeg = 62.2f;
  p.fovRefDeg = 63.0f;
  return p;
}

// A box of size 0.1 x 0.1 whose centre is (cx, cy).
std::vector<Detection> centredAt(float cx, float cy) {
  Detection d;
  d.x = cx - 0.05f;
  d.y = cy - 0.05f;
  d.w = 0.1f;
  d.h = 0.1f;
  d.tracker_id = 1;
  return {d};
}

constexpr double kFrame = 1.0 / 30.0;

// Two updates run first so that the filter, integral and previous errors hold something that could
// change. The stored time must not move to 5.0 either.
TEST(GimbalTrackerTest, EmptyListLeavesEveryStateFieldAsItWas) {
  GimbalTracker t;
  t.init(nodeDefaults());
  ASSERT_TRUE(t.update(centredAt(0.7f, 0.4f), 1.0, true));
  ASSERT_TRUE(t.update(centredAt(0.65f, 0.45f), 1.0 + kFrame, true));
  const auto state = [&t] {
    return std::vector<double>{
        t.lastUpdateTime(), t.lpfCenterX(),    t.lpfCenterY(), t.panIntegral(), t.panPrevError(),
        t.tiltIntegral(),   t.tiltPrevError(), t.prevErrX(),   t.prevErrY(),    t.kiScaleSmoothed(),
        t.lastCmdPan(),     t.lastCmdTilt(),   t.stuckScale(), t.stuckTimer()};
  };
  const auto before = state();
  EXPECT_FALSE(t.update({}, 5.0, true));
  EXPECT_EQ(state(), before);
}

// Without an earlier stamp there is no time step, so the integral and derivative add nothing. The
// error is still stored for the next update.
TEST(GimbalTrackerTest, FirstUpdateIsTheProportionalTermAlone) {
  GimbalTracker t;
  t.init(nodeDefaults());
  const auto cmd = t.update(centredAt(0.7f, 0.5f), 10.0, false);
  ASSERT_TRUE(cmd);
  // 0.2 x 62.2 = 12.44 degrees; 170 x 12.44 = 2114.8 deg/s; over the 63-degree reference.
  EXPECT_NEAR(cmd->first, 2114.8 / 63.0, 1e-3);
  EXPECT_NEAR(cmd->first, 33.57, 0.005);
  EXPECT_FLOAT_EQ(cmd->second, 0.0f);
  EXPECT_FLOAT_EQ(t.panIntegral(), 0.0f);
  EXPECT_NEAR(t.panPrevError(), 12.44f, 1e-4);
}

// The error stays at 12.44 degrees, so 2 s add 24.88 degree-seconds. The boost sees only 0.25 s of
// the gap, which just reaches its waiting time, and grows by 1 x 0.25; uncapped it would reach 3.
TEST(GimbalTrackerTest, LongGapIntegratesInFullWhileTheBoostStepIsCapped) {
  GimbalTracker::Params p = nodeDefaults();
  p.integratorLimit = 0.0f;  // no bound, to read the raw integral
  p.antiWindupKw = 0.0f;
  p.stuckMinScale = 1.0f;
  p.stuckMaxScale = 10.0f;
  p.stuckStep = 1.0f;
  GimbalTracker t;
  t.init(p);
  ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 1.0, true));
  ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 3.0, true));  // 2 s later, target still
  EXPECT_NEAR(t.panIntegral(), 2.0 * 12.44, 1e-3);
  EXPECT_FLOAT_EQ(t.stuckTimer(), 0.25f);
  EXPECT_FLOAT_EQ(t.stuckScale(), 1.25f);
}

// With no positive time step the new centre replaces the filtered one and the integral is held.
// The stored time still follows the stamp, even back to 1.05, so the next step is measured from
// there.
TEST(GimbalTrackerTest, TimeThatDoesNotAdvanceTakesTheCentreUnfilteredAndIntegratesNothing) {
  struct Case {
    const char* name;
    double thirdTime;
  };
  for (const Case& c : {Case{"backwards", 1.05}, Case{"same stamp", 1.1}}) {
    SCOPED_TRACE(c.name);
    GimbalTracker t;
    t.init(nodeDefaults());
    ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 1.0, false));
    ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 1.1, false));
    const float integral = t.panIntegral();
    ASSERT_GT(integral, 0.0f);
    const auto cmd = t.update(centredAt(0.6f, 0.5f), c.thirdTime, false);
    ASSERT_TRUE(cmd);
    EXPECT_FLOAT_EQ(t.lpfCenterX(), 0.6f);
    EXPECT_FLOAT_EQ(t.panIntegral(), integral);
    EXPECT_DOUBLE_EQ(t.lastUpdateTime(), c.thirdTime);
    // No derivative and no velocity: proportional plus the integral held.
    const float err = 0.1f * 62.2f;
    EXPECT_NEAR(cmd->first * 63.0f, 170.0f * err + 680.0f * integral, 0.05);
  }
}

// The centres, -6.95 and 4.05, clamp to 0 and 1. Measured from the middle at 0.5, the errors are
// -0.5 and 0.5, as fractions of the picture and not degrees.
TEST(GimbalTrackerTest, CentreIsClampedToThePictureBeforeFiltering) {
  GimbalTracker t;
  t.init(nodeDefaults());
  std::vector<Detection> outside = centredAt(0.5f, 0.5f);
  outside[0].x = -7.0f;
  outside[0].y = 4.0f;
  ASSERT_TRUE(t.update(outside, 1.0, false));
  EXPECT_FLOAT_EQ(t.prevErrX(), -0.5f);
  EXPECT_FLOAT_EQ(t.prevErrY(), 0.5f);
}

// Filter, latency and bounds are zeroed so the error flips straight from 12.44 to -12.44 degrees.
// The integral goes from 1.244 to -1.244; without the clearing the two steps would cancel to 0.
TEST(GimbalTrackerTest, ErrorSignChangeClearsTheIntegralBeforeIntegrating) {
  GimbalTracker::Params p = nodeDefaults();
  p.inputLpfHz = 0.0f;
  p.latencyS = 0.0f;
  p.antiWindupKw = 0.0f;
  p.integratorLimit = 0.0f;
  GimbalTracker t;
  t.init(p);
  ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 1.0, false));
  ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 1.1, false));
  ASSERT_GT(t.panIntegral(), 0.0f);
  ASSERT_TRUE(t.update(centredAt(0.3f, 0.5f), 1.2, false));
  EXPECT_NEAR(t.panIntegral(), 0.1 * -0.2 * 62.2, 1e-4);
}

// An error of 0.4 x 62.2 = 24.88 degrees adds about 0.83 degree-seconds a frame, a term of 564, so
// the bound acts from the first integrating frame. It covers the adapted gain scale too.
TEST(GimbalTrackerTest, IntegralTermStaysWithinTheLimit) {
  GimbalTracker t;
  t.init(nodeDefaults());
  float largest = 0.0f;
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(t.update(centredAt(0.9f, 0.5f), 1.0 + i * kFrame, false));
    const float term = std::fabs(680.0f * t.kiScaleSmoothed() * t.panIntegral());
    EXPECT_LE(term, 200.0f + 1e-3f) << "frame " << i;
    largest = std::max(largest, term);
  }
  // The bound is also reached, so the loop does not pass merely because the integral stayed small.
  EXPECT_NEAR(largest, 200.0f, 1e-3f);
}

// The limit applies before the division by 63, hence the multiplication in the checks. Zero or
// less means no limit. The second update is needed because the first integrates nothing, clamped
// or not.
TEST(GimbalTrackerTest, OutputLimitClearsTheIntegralOfTheClampedAxis) {
  struct Case {
    float cmdMax;
    bool clamped;
  };
  for (const Case& c : {Case{10.0f, true}, Case{0.0f, false}, Case{-5.0f, false}}) {
    SCOPED_TRACE(c.cmdMax);
    GimbalTracker::Params p = nodeDefaults();
    p.cmdMaxDegS = c.cmdMax;
    GimbalTracker t;
    t.init(p);
    ASSERT_TRUE(t.update(centredAt(0.7f, 0.5f), 1.0, false));
    const auto cmd = t.update(centredAt(0.7f, 0.5f), 1.0 + kFrame, false);
    ASSERT_TRUE(cmd);
    if (c.clamped) {
      EXPECT_NEAR(cmd->first * 63.0f, 10.0f, 1e-4);
      EXPECT_FLOAT_EQ(t.panIntegral(), 0.0f);
    } else {
      EXPECT_GT(cmd->first * 63.0f, 2000.0f);
      EXPECT_GT(t.panIntegral(), 0.0f);
    }
  }
}

// The error in degrees is the picture error times the field of view, here 0, and the divisor is
// the reference angle, not the field of view.
TEST(GimbalTrackerTest, ZeroFieldOfViewInstalledByInitGivesZeroNotInfinity) {
  GimbalTracker::Params p = nodeDefaults();
  p.fovHDeg = p.fovVDeg = 0.0f;
  GimbalTracker t;
  t.init(p);
  const auto cmd = t.update(centredAt(0.7f, 0.2f), 1.0, false);
  ASSERT_TRUE(cmd);
  EXPECT_FLOAT_EQ(cmd->first, 0.0f);
  EXPECT_FLOAT_EQ(cmd->second, 0.0f);
}

// Both angles must be usable or neither is stored: a NaN width also leaves the good height of 40
// out.
TEST(GimbalTrackerTest, SetFovTakesOnlyUsableFieldsOfView) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float h, v;
    bool taken;
  };
  for (const Case& c :
       {Case{nan, 40.0f, false}, Case{0.0f, 40.0f, false}, Case{-10.0f, -10.0f, false},
        Case{400.0f, 40.0f, false}, Case{40.0f, inf, false}, Case{180.0f, 180.0f, true},
        Case{0.5f, 30.0f, true}}) {
    SCOPED_TRACE(testing::Message() << c.h << " " << c.v);
    GimbalTracker t;
    t.init(nodeDefaults());
    EXPECT_EQ(t.setFov(c.h, c.v), c.taken);
    EXPECT_FLOAT_EQ(t.params().fovHDeg, c.taken ? c.h : 62.2f);
    EXPECT_FLOAT_EQ(t.params().fovVDeg, c.taken ? c.v : 62.2f);
  }
}

TEST(GimbalTrackerTest, SettersBoundTheirValues) {
  GimbalTracker t;
  t.setAntiWindupKw(-1.0f);
  t.setCmdMaxDegS(-3.0f);
  t.setFovRef(0.0f);
  t.setLatencySeconds(-0.2f);
  t.setGainErrSoft(2.0f, -1.0f, -5.0f, true);
  t.setKiVelAdapt(20.0f, 5.0f, -1.0f, true);
  const GimbalTracker::Params& p = t.params();
  EXPECT_EQ(p.antiWindupKw, 0.0f);
  EXPECT_EQ(p.cmdMaxDegS, 0.0f);
  EXPECT_FLOAT_EQ(p.fovRefDeg, 1e-6f);
  EXPECT_EQ(p.latencyS, 0.0f);
  EXPECT_EQ(p.errSoftMinScale, 1.0f);
  EXPECT_EQ(p.errSoftMinNorm, 0.0f);
  EXPECT_FLOAT_EQ(p.errSoftMaxNorm, 1e-4f);
  EXPECT_EQ(p.kiVelMinScale, 10.0f);
  EXPECT_EQ(p.kiVelMaxScale, 10.0f);
  EXPECT_EQ(p.kiVelCoeffStep, 0.0f);

  t.setStuckGainBoost(2.0f, 1.0f, 0.5f);  // maximum raised to the minimum: no boost
  EXPECT_EQ(t.params().stuckMaxScale, 2.0f);
  EXPECT_EQ(t.stuckScale(), 1.0f);
}

// Sixty still frames last about 2 s, well past the quarter-second wait, so the boost stays at 1
// because of its settings and not for lack of time.
TEST(GimbalTrackerTest, NodeDefaultBoostSettingsKeepTheBoostAtOne) {
  GimbalTracker t;
  t.init(nodeDefaults());
  t.setStuckGainBoost(1.0f, 1.0f, 0.0f);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(t.update(centredAt(0.8f, 0.5f), 1.0 + i * kFrame, true));
    ASSERT_EQ(t.stuckScale(), 1.0f);
  }
}

// After the flag come two errors, two velocities and the time step. The calls build on each other
// through the timer and scale, so their order matters.
TEST(GimbalTrackerTest, StuckTargetBoostGrowsAfterAQuarterSecondAndOnlyWhileActive) {
  GimbalTracker t;
  t.init(nodeDefaults());
  t.setStuckGainBoost(1.0f, 3.0f, 2.0f);
  // A target held off-centre and still: the timer runs, then the boost grows at 2 per second.
  EXPECT_FLOAT_EQ(t.stuckGainBoostScale(true, 0.2f, 0.0f, 0.0f, 0.0f, 0.1f), 1.0f);
  EXPECT_FLOAT_EQ(t.stuckGainBoostScale(true, 0.2f, 0.0f, 0.0f, 0.0f, 0.1f), 1.0f);
  EXPECT_FLOAT_EQ(t.stuckGainBoostScale(true, 0.2f, 0.0f, 0.0f, 0.0f, 0.1f), 1.2f);
  EXPECT_FLOAT_EQ(t.stuckGainBoostScale(true, 0.2f, 0.0f, 0.0f, 0.0f, 2.0f), 3.0f);  // clamped
  // Moving again: the timer runs down twice as fast; below a quarter second the boost relaxes
  // toward the minimum at 4 per second.
  EXPECT_FLOAT_EQ(t.stuckGainBoostScale(true, 0.2f, 0.0f, 0.5f, 0.0f, 1.0f), 3.0f);
  // The 2 s step had taken the timer to 2.3 s, and 1 s of motion takes off 2 s. That is still over
  // a quarter second, so the boost held.
  EXPECT_NEAR(t.stuckTimer(), 0.3f, 1e-5);
  // The timer falls to 0.2 s. Relaxing covers a share of the distance to the minimum: 4 x 0.05 =
  // 0.2 of the remaining 2.0, giving 2.6.
  EXPECT_NEAR(t.stuckGainBoostScale(true, 0.2f, 0.0f, 0.5f, 0.0f, 0.05f), 3.0f - 0.2f * 2.0f, 1e-5);
  EXPECT_FLOAT_EQ(t.stuckGainBoostScale(false, 0.2f, 0.0f, 0.0f, 0.0f, 0.1f), 1.0f);
  EXPECT_EQ(t.stuckTimer(), 0.0f);
}

// Between 0.1 and 0.3 the scale falls linearly from 1 to 0.4, so 0.2 gives 0.7; the error's sign
// is ignored. Settings are read through pointers, so clearing the flag acts on the existing
// object, and a null flag counts as disabled.
TEST(GimbalTrackerTest, ErrorSoftening) {
  bool enable = true;
  float lo = 0.1f, hi = 0.3f, s = 0.4f;
  ErrorSoftModifier m(&enable, &lo, &hi, &s);
  struct Case {
    float err, scale;
  };
  for (const Case& c : {Case{0.05f, 1.0f}, Case{0.1f, 1.0f}, Case{0.2f, 0.7f}, Case{0.3f, 0.4f},
                        Case{-0.5f, 0.4f}}) {
    EXPECT_NEAR(m.scale({0.0f, c.err, 0.0f, 0.0f}), c.scale, 1e-6) << c.err;
  }
  enable = false;
  EXPECT_EQ(m.scale({0.2f, 0.2f, 0.0f, 0.0f}), 1.0f);
  EXPECT_EQ(ErrorSoftModifier(nullptr, &lo, &hi, &s).scale({0.2f, 0.2f, 0.0f, 0.0f}), 1.0f);
}

TEST(GimbalTrackerTest, IntegralGainAdaptation) {
  bool enable = true;
  float lo = 0.4f, hi = 1.2f, step = 0.02f;
  KiVelStepModifier m(&enable, &lo, &hi, &step);
  // Error 0.1 closing at 0.5/s: -(0.5 x 0.02) / 0.1 = -0.1, at the bound of 5 steps.
  EXPECT_NEAR(m.scale({0.1f, 0.0f, 0.5f, 0.0f}), 0.9f, 1e-6);
  // The larger velocity component decides, with its sign (here the growing tilt error).
  EXPECT_NEAR(m.scale({0.1f, 0.1f, 0.01f, -0.2f}), 0.94f, 1e-6);
  // Unbounded, each call would step by (5 x 0.02) / 0.1 = 1. The bound cuts that to 0.1, so six
  // calls take the scale from 0.94 to its floor.
  for (int i = 0; i < 100; ++i) m.scale({0.1f, 0.0f, 5.0f, 0.0f});
  EXPECT_FLOAT_EQ(m.state(), 0.4f);
  // Centred and still: drifts back toward 1 by a tenth of the way.
  EXPECT_NEAR(m.scale({0.001f, 0.0f, 0.0f, 0.0f}), 0.46f, 1e-6);
  enable = false;
  // Disabling returns 1 but keeps the adapted state.
  EXPECT_EQ(m.scale({0.1f, 0.0f, 0.5f, 0.0f}), 1.0f);
  EXPECT_NEAR(m.state(), 0.46f, 1e-6);
}

// The filtered centre of the second frame lies between 0.6 and 0.8, so the error is at least 0.1,
// past the softening start of 0.05. The velocity rule then does not step, though the error is
// closing.
TEST(GimbalTrackerTest, SofteningPastItsStartLeavesTheVelocityRuleUntouched) {
  GimbalTracker t;
  t.init(nodeDefaults());
  t.setKiVelAdapt(0.4f, 1.2f, 0.02f, true);
  t.setGainErrSoft(0.3f, 0.05f, 0.2f, true);
  ASSERT_TRUE(t.update(centredAt(0.8f, 0.5f), 1.0, false));
  ASSERT_TRUE(t.update(centredAt(0.6f, 0.5f), 1.0 + kFrame, false));
  EXPECT_EQ(t.kiVelModifier()->state(), 1.0f);
}

}  // namespace
