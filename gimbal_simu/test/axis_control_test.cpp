// Axis physics, motor driver and the two controllers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gimbal_simu/axis_physics.hpp"
#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/gimbal_control.hpp"

namespace gimbal_simu {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lag is linear in dt, not exponential: the applied share is dt over 4 ms, limited to 1. Half
// effort on this 18 N·m axis commands 9 N·m, so 1 ms yields 2.25 N·m and 100 ms no more than the
// full 9.
TEST(MotorDriver, FirstOrderLagReachesTheCommandInOneTimeConstant) {
  const MotorDriver driver(motor_driver_config_from_axis(default_pan_axis_config()));  // τ 4 ms
  struct Case {
    double dt;
    double fraction;
  };
  for (const Case c : {Case{0.004, 1.0}, Case{0.001, 0.25}, Case{0.0, 0.0}, Case{0.1, 1.0}}) {
    // A fresh axis for each case, because the lag continues from the torque stored in the axis.
    AxisRuntimeState axis;
    const double torque = driver.apply(axis, {true, 0.5}, c.dt);
    EXPECT_DOUBLE_EQ(axis.command_torque_nm, 9.0) << c.dt;
    EXPECT_DOUBLE_EQ(torque, 9.0 * c.fraction) << c.dt;
    EXPECT_DOUBLE_EQ(axis.applied_effort, 0.5 * c.fraction) << c.dt;
  }
}

TEST(MotorDriver, DisablingDropsTheLagAndEffortsAreLimited) {
  const MotorDriver driver(motor_driver_config_from_axis(default_pan_axis_config()));
  AxisRuntimeState axis;
  // One full time constant brings the axis to its whole 18 N·m, so the disabling that follows has
  // something to drop.
  driver.apply(axis, {true, 1.0}, 0.004);
  EXPECT_DOUBLE_EQ(axis.applied_torque_nm, 18.0);
  // Switching off bypasses the lag: the torque is 0 at once, although 1 ms is only a quarter of
  // the time constant.
  EXPECT_EQ(driver.apply(axis, {false, 1.0}, 0.001), 0.0);
  EXPECT_FALSE(axis.drive_enabled);
  EXPECT_EQ(axis.command_effort, 0.0);
  EXPECT_EQ(axis.applied_effort, 0.0);
  EXPECT_EQ(axis.command_torque_nm, 0.0);
  EXPECT_EQ(axis.applied_torque_nm, 0.0);
  // A quarter of 18 N·m. A remembered torque from before the switch-off would show up as a larger
  // value.
  EXPECT_DOUBLE_EQ(driver.apply(axis, {true, 1.0}, 0.001), 4.5);  // lag restarts from zero

  struct Case {
    double limit;
    double effort;
    double command_effort;
  };
  // The effort is clamped to plus or minus the limit. A negative limit allows nothing, a NaN limit
  // acts as 1 and a NaN effort as 0.
  const Case cases[] = {{1.0, 2.0, 1.0}, {1.0, -3.0, -1.0}, {-1.0, 0.7, 0.0},
                        {0.5, 0.7, 0.5}, {kNaN, 2.0, 1.0},  {1.0, kNaN, 0.0}};
  for (const Case& c : cases) {
    // The zero in the second place removes the lag, so the torque after a single 1 ms step equals
    // the command.
    MotorDriverConfig config{18.0, 0.0, c.limit};
    AxisRuntimeState a;
    const double torque = MotorDriver(config).apply(a, {true, c.effort}, 0.001);
    EXPECT_DOUBLE_EQ(a.command_effort, c.command_effort) << c.limit << " " << c.effort;
    EXPECT_DOUBLE_EQ(torque, c.command_effort * 18.0);
  }
}

TEST(AxisPhysics, TiltStopsPanWrapAndStepLimit) {
  const AxisPhysicsModel tilt(default_tilt_axis_config());
  AxisRuntimeState axis;
  // At 2 rad/s the axis would travel about 0.02 rad in 10 ms, which carries it past the upper
  // stop.
  axis.position_rad = 0.78;
  axis.velocity_rad_s = 2.0;
  tilt.integrate(axis, 0.0, 0.01);
  // Exact comparison is right here, since the limit itself is written into the position.
  EXPECT_EQ(axis.position_rad, default_tilt_axis_config().max_angle_rad);
  EXPECT_EQ(axis.velocity_rad_s, 0.0);
  axis.velocity_rad_s = -0.5;  // leaving the stop is allowed
  tilt.apply_limits(axis);
  EXPECT_EQ(axis.velocity_rad_s, -0.5);
  // The lower stop must catch an axis far outside the range while it is still moving outwards.
  axis.position_rad = -2.0;
  axis.velocity_rad_s = -1.0;
  tilt.apply_limits(axis);
  EXPECT_EQ(axis.position_rad, default_tilt_axis_config().min_angle_rad);
  EXPECT_EQ(axis.velocity_rad_s, 0.0);

  const AxisPhysicsModel pan(default_pan_axis_config());
  AxisRuntimeState p;
  // Just beyond π, so the pan axis, which has no stops, wraps to about -3.083.
  p.position_rad = 3.2;
  pan.apply_limits(p);
  EXPECT_DOUBLE_EQ(p.position_rad, 3.2 - kTwoPi);
  // The pan error takes the short way round, about -0.283 rad instead of 6.
  EXPECT_DOUBLE_EQ(pan.position_error(3.0, -3.0), 6.0 - kTwoPi);
  // The tilt axis does not wrap, so its error is the plain difference.
  EXPECT_DOUBLE_EQ(tilt.position_error(0.5, -0.5), 1.0);

  // A step of 0.5 s integrates as 0.1 s; a non-positive one only clears the acceleration.
  AxisRuntimeState a;
  // Two axes start alike, so equal results after 0.5 s and 0.1 s prove the cap on the step.
  AxisRuntimeState b;
  pan.integrate(a, 0.1, 0.5);
  pan.integrate(b, 0.1, 0.1);
  EXPECT_EQ(a.position_rad, b.position_rad);
  EXPECT_EQ(a.velocity_rad_s, b.velocity_rad_s);
  // A stale value is planted so that the clearing can be seen; the large torque in the next call
  // must leave the velocity alone.
  a.acceleration_rad_s2 = 3.0;
  pan.integrate(a, 5.0, 0.0);
  EXPECT_EQ(a.acceleration_rad_s2, 0.0);
  EXPECT_EQ(a.velocity_rad_s, b.velocity_rad_s);
}

TEST(AxisPhysics, CoulombFrictionActsOnlyOnAMovingAxis) {
  const AxisPhysicsConfig config = default_pan_axis_config();  // Coulomb 0.015 N·m
  const AxisPhysicsModel pan(config);
  AxisRuntimeState rest;
  // The torque of 0.005 N·m is below the Coulomb friction, so a static friction model would keep
  // the axis still.
  pan.integrate(rest, 0.005, 0.001);
  EXPECT_GT(rest.velocity_rad_s, 0.0);  // static friction is not modelled
  EXPECT_NEAR(rest.acceleration_rad_s2, 0.005 / config.inertia_kg_m2, 1e-12);

  AxisRuntimeState moving;
  moving.velocity_rad_s = 1.0;
  pan.integrate(moving, 0.0, 0.001);
  // At 1 rad/s the viscous part is 0.08 N·m; Coulomb friction adds 0.015 against the motion.
  EXPECT_NEAR(moving.acceleration_rad_s2, -(0.08 + 0.015) / config.inertia_kg_m2, 1e-9);

  AxisRuntimeState fast;
  // Full torque on an already fast axis must end exactly at the configured top speed.
  fast.velocity_rad_s = 5.2;
  pan.integrate(fast, 18.0, 0.01);
  EXPECT_DOUBLE_EQ(fast.velocity_rad_s, config.max_velocity_rad_s);
}

// The controller's initialiser reads config, and members are initialised in declaration order, so
// config must stay declared first.
class PositionControl : public ::testing::Test {
 protected:
  AxisPhysicsConfig config = default_pan_axis_config();
  AxisPositionController controller{config, motor_driver_config_from_axis(config)};
};

// Inside the window the controller writes the target straight into the axis, clears the torque and
// returns a disabled command. The error here is 0.5 mrad, while 10 mrad still gets a driven
// command.
TEST_F(PositionControl, SettlesInsideTheWindowBySnapping) {
  AxisRuntimeState axis;
  // Leftover torque, which the snap has to remove so that the axis does not drift off the target.
  axis.applied_torque_nm = 0.3;
  const MotorDriveCommand command = controller.position_command(axis, 0.0005, 1.0);
  EXPECT_FALSE(command.enabled);
  EXPECT_EQ(command.normalized_effort, 0.0);
  EXPECT_EQ(axis.position_rad, 0.0005);
  EXPECT_EQ(axis.applied_torque_nm, 0.0);

  AxisRuntimeState far;
  EXPECT_TRUE(controller.position_command(far, 0.01, 1.0).enabled);
  AxisRuntimeState slewing;
  slewing.velocity_rad_s = 1.0;  // inside the angle window but too fast
  // Settling needs a low speed as well as a small angle; otherwise a slewing axis would be stopped
  // while passing its target.
  EXPECT_FALSE(controller.settle(slewing, 0.0));
}

// With the target 2 rad away the rate limit decides the command. A limit of 0.01 rad/s gives the
// same effort as a velocity command of 0.05, which is therefore the floor.
TEST_F(PositionControl, RateLimitHasAFloor) {
  AxisRuntimeState a;
  // A second untouched axis keeps the first call from influencing the reference value.
  AxisRuntimeState b;
  const MotorDriveCommand limited = controller.position_command(a, 2.0, 0.01);
  EXPECT_DOUBLE_EQ(limited.normalized_effort,
                   controller.velocity_command(b, 0.05).normalized_effort);
}

TEST_F(PositionControl, MovesToATargetWithinTheRateLimitAndSettles) {
  const AxisPhysicsModel physics(config);
  const MotorDriver driver(motor_driver_config_from_axis(config));
  AxisRuntimeState axis;
  const double target = 2.0;
  double peak = 0.0;
  bool settled = false;
  for (int i = 0; i < 20000 && !settled; ++i) {  // at most 5 s of 0.25 ms steps
    const MotorDriveCommand command = controller.position_command(axis, target, 0.6);
    // A disabled command is the controller's sign that it has settled, so it ends the loop.
    settled = !command.enabled;
    // Command, motor lag and physics run in this order in each step, so the torque integrated
    // belongs to the command just computed.
    physics.integrate(axis, driver.apply(axis, command, 0.00025), 0.00025);
    peak = std::max(peak, std::fabs(axis.velocity_rad_s));
  }
  EXPECT_TRUE(settled);
  // Such a tight tolerance can be met because settling copies the target instead of approaching
  // it.
  EXPECT_NEAR(axis.position_rad, target, 1e-12);
  // Allows 2 % overshoot of the commanded rate; the lower bound that follows shows that the move
  // really used the rate it was given.
  EXPECT_LT(peak, 0.6 * 1.02);
  EXPECT_GT(peak, 0.5);
}

TEST_F(PositionControl, TrackingAddsABoundedCorrectionToTheFeedForward) {
  AxisRuntimeState a;
  AxisRuntimeState b;
  // 1 rad behind a target moving at 0.2 rad/s: correction capped at 45°/s.
  const MotorDriveCommand tracking = controller.tracking_command(a, 1.0, 0.2, 5.0);
  // The result is 0.2 + π/4, about 0.985 rad/s. The 5 rad/s passed as the rate limit is not what
  // restricts the correction here.
  EXPECT_DOUBLE_EQ(tracking.normalized_effort,
                   controller.velocity_command(b, 0.2 + kPi / 4.0).normalized_effort);
  EXPECT_TRUE(controller.tracking_command(a, 0.0, 0.2, 5.0).enabled);  // no settling while tracking
}

// Runs the stabilising controller without actuators: run() discards the drive commands, so the
// axes move only if a test moves them. controller() copies the settings at the call, so changes to
// config have to come first.
struct StabilizedRig {
  SimulationState state;
  GyroVelocityControlConfig config;
  GyroStabilizedVelocityController controller() const {
    return GyroStabilizedVelocityController(
        config, motor_driver_config_from_axis(default_pan_axis_config()),
        motor_driver_config_from_axis(default_tilt_axis_config()));
  }
  void run(const GyroStabilizedVelocityController& c, double pan, double tilt, int steps,
           double dt = 0.00025) {
    for (int i = 0; i < steps; ++i) {
      c.step(state, default_pan_axis_config(), default_tilt_axis_config(), pan, tilt, dt);
    }
  }
};

TEST(LineOfSightHold, SmallRatesMoveTheHeldTargetLargerOnesSlew) {
  StabilizedRig rig;
  const auto controller = rig.controller();
  // A reference to the live record, so the checks below see each later step; los_ref is copied
  // where an old value is needed.
  const VelocityControlState& vc = rig.state.velocity_control;
  rig.run(controller, 0.02, 0.02, 4000);  // 1 s: the smoothed command has converged
  EXPECT_TRUE(vc.hold_active);
  EXPECT_FALSE(vc.los_manual);
  const LosPair before = vc.los_ref;
  rig.run(controller, 0.02, 0.02, 400);
  // 400 steps of 0.25 ms are 0.1 s, so at 0.02 rad/s the held target moves 0.002 rad.
  EXPECT_NEAR(vc.los_ref.yaw - before.yaw, 0.02 * 0.1, 1e-5);
  EXPECT_NEAR(vc.los_ref.pitch - before.pitch, 0.02 * 0.1, 1e-5);

  // A pan rate of 0.05 is enough to leave the hold within a single step, although tilt is
  // commanded to zero.
  rig.run(controller, 0.05, 0.0, 1);
  EXPECT_TRUE(vc.los_manual);
  EXPECT_TRUE(vc.los_rebase);
  EXPECT_DOUBLE_EQ(vc.pan_ref, vc.cmd_smooth.pan);  // passed through unchanged
  rig.run(controller, 0.05, 0.0, 1);
  EXPECT_FALSE(vc.los_rebase);  // only the first slewing step marks a rebase

  // Once the smoothed command is quiet again, the target is the current filtered sight line.
  int steps = 0;
  // The smoothed command needs some steps to decay, so the loop waits for the hold to return. The
  // bound of 4000 steps, 1 s, keeps a failure from hanging the test.
  do {
    rig.run(controller, 0.0, 0.0, 1);
  } while (vc.los_manual && ++steps < 4000);
  EXPECT_TRUE(vc.los_rebase);
  EXPECT_NEAR(vc.los_ref.yaw, vc.los_filt.yaw, 1e-5);  // plus the small rate still commanded
  EXPECT_NEAR(vc.los_ref.pitch, vc.los_filt.pitch, 1e-5);
}

// Runs the same sudden turn twice, with the rebase threshold at 0 (off) and at 0.1 rad.
TEST(LineOfSightHold, JumpRebaseOnlyWhenConfigured) {
  for (const double jump : {0.0, 0.1}) {
    StabilizedRig rig;
    rig.config.los_hold_rebase_jump_rad = jump;
    const auto controller = rig.controller();
    // Lets the hold establish a target before the jump.
    rig.run(controller, 0.0, 0.0, 100);
    const LosPair target = rig.state.velocity_control.los_ref;
    rig.state.navigation.yaw_rad += 0.5;  // the vehicle turns at once
    rig.run(controller, 0.0, 0.0, 1);
    const VelocityControlState& vc = rig.state.velocity_control;
    if (jump > 0.0) {
      EXPECT_TRUE(vc.los_rebase);
      // The 0.5 rad jump exceeds the threshold, so the target turns with the vehicle instead of
      // being pulled back.
      EXPECT_NEAR(vc.los_ref.yaw, wrap_pi(target.yaw + 0.5), 1e-9);
    } else {
      EXPECT_FALSE(vc.los_rebase);
      // Without the rebase the target is untouched, which leaves the whole turn to be corrected.
      EXPECT_EQ(vc.los_ref.yaw, target.yaw);
      EXPECT_LT(vc.los_corr_target.yaw, 0.0);  // the hold pulls back against the turn
    }
  }
}

TEST(LineOfSightHold, HoldsTheWorldLineOfSightWhileTheVehicleTurns) {
  // Closed loop with the real axes and an ideal gyro on the payload: the vehicle yaws at
  // 0.2 rad/s, the gimbal counter-rotates.
  StabilizedRig rig;
  // Unlike the tests above, this one feeds the drive commands to real actuators, so the loop is
  // closed.
  const auto controller = rig.controller();
  const AxisPhysicsConfig pan = default_pan_axis_config();
  const AxisPhysicsConfig tilt = default_tilt_axis_config();
  const GimbalActuators actuators(pan, tilt);
  NavigationRuntimeState& nav = rig.state.navigation;
  nav.rates_valid = true;
  double start_azimuth = 0.0;
  for (int i = 0; i < 8000; ++i) {  // 2 s
    const double dt = 0.00025;
    nav.yaw_rad = wrap_pi(nav.yaw_rad + 0.2 * dt);
    nav.yaw_rate_rad_s = 0.2;
    GyroState& gyro = rig.state.gyro;
    gyro.valid = gyro.rates_fresh = true;
    // The number rises by one per step, so each pass presents a new gyro sample; it starts at 1,
    // not 0.
    gyro.sequence = static_cast<uint64_t>(i) + 1;
    // The payload turns with the vehicle plus the pan axis, so a perfect hold reads 0 when the pan
    // moves at -0.2 rad/s.
    gyro.corrected_rates = {0.2 + rig.state.pan.velocity_rad_s, rig.state.tilt.velocity_rad_s, 0.0};
    gyro.filtered_rates = gyro.corrected_rates;
    const GimbalDriveCommand command = controller.step(rig.state, pan, tilt, 0.0, 0.0, dt);
    actuators.apply(rig.state, command, dt);
    rig.state.time_s += dt;
    // Read after the first controller step, since that step sets the target.
    if (i == 0) start_azimuth = rig.state.velocity_control.los_ref.yaw;
  }
  const auto [p, t] = reported_gimbal_angles(rig.state);
  const LineOfSightAngles los = line_of_sight_from_gimbal(nav, p, t);
  // The vehicle has turned 0.4 rad by now, so 0.01 rad shows that nearly all of it was
  // compensated.
  EXPECT_NEAR(wrap_pi(los.azimuth_rad - start_azimuth), 0.0, 0.01);
  EXPECT_NEAR(rig.state.pan.velocity_rad_s, -0.2, 0.02);
}

// At low tilt the reference is scaled by the cosine and compared with the pan rate; at high tilt
// the unscaled reference is compared with the payload rate.
TEST(PanMixer, BlendsFromPanAxisToPayloadFrameAboveTheHorizonAngle) {
  StabilizedRig rig;
  const auto c = rig.controller();
  const std::array<double, 3> w{0.3, 0.1, -0.2};
  const double r = 0.5;
  // The first rate component as seen in the payload frame after a rotation by theta.
  auto payload = [&](double theta) { return w[0] * std::cos(theta) - w[2] * std::sin(theta); };
  struct Case {
    double tilt_deg;
    double reference;
    double feedback;
  };
  // At 62.5° both versions count half, which checks the middle of the blend.
  const double t30 = 30.0 * kDegToRad, t70 = 70.0 * kDegToRad, t62 = 62.5 * kDegToRad;
  const double t150 = 150.0 * kDegToRad;
  const Case cases[] = {
      {30.0, std::cos(t30) * r, w[0]},
      {70.0, r, payload(t70)},
      {62.5, 0.5 * std::cos(t62) * r + 0.5 * r, 0.5 * w[0] + 0.5 * payload(t62)},
      {150.0, std::fabs(std::cos(t150)) * r, -w[0]},  // flipped over: folded back to 30°
  };
  for (const Case& k : cases) {
    // The reference and the feedback must switch frames together, so both are checked for each
    // angle.
    const auto [reference, feedback] = c.pan_feedback(r, k.tilt_deg * kDegToRad, w);
    EXPECT_NEAR(reference, k.reference, 1e-12) << k.tilt_deg;
    EXPECT_NEAR(feedback, k.feedback, 1e-12) << k.tilt_deg;
  }
}

TEST(RateLoop, IntegratorResetsOnASignChangeAndStaysWithinItsLimit) {
  double integrator = 0.02;
  // The stored value is positive while the error is -0.1, which is the sign change that empties
  // the integrator.
  const double effort =
      GyroStabilizedVelocityController::pi_effort(0.0, 0.1, 0.01, 0.5, 0.2, 1.0, integrator, 0.001);
  // One step gives -0.00002, so the effort is 0.01 - 0.05 - 0.00002 = -0.04002.
  EXPECT_DOUBLE_EQ(integrator, 0.2 * -0.1 * 0.001);  // dropped to 0, then one step of error
  EXPECT_DOUBLE_EQ(effort, 0.01 + 0.5 * -0.1 + integrator);
  integrator = 0.05;
  // Without the limit the integrator would reach 0.05 + 10 × 1 × 0.1 = 1.05; it stops at 0.055.
  GyroStabilizedVelocityController::pi_effort(1.0, 0.0, 0.0, 0.5, 10.0, 0.055, integrator, 0.1);
  EXPECT_DOUBLE_EQ(integrator, 0.055);
}

TEST(RateLoop, FeedbackSourceAndFrictionFeedForwardFromTheTrueRate) {
  StabilizedRig rig;
  const auto controller = rig.controller();
  SimulationState& s = rig.state;
  // The true rate and the encoder rate differ on purpose, so the checks can tell which one feeds
  // the loop and which one the friction term.
  s.pan.velocity_rad_s = 1.0;
  s.encoder.valid = true;
  s.encoder.sample_count = 3;
  s.encoder.pan_filtered_rate = 0.3;
  const GimbalDriveCommand command =
      controller.step(s, default_pan_axis_config(), default_tilt_axis_config(), 0.0, 0.0, 0.001);
  const VelocityControlState& vc = s.velocity_control;
  EXPECT_TRUE(vc.encoder_feedback_active);
  EXPECT_FALSE(vc.gyro_feedback_active);
  EXPECT_EQ(vc.pan_meas, 0.3);
  const double ff =
      GyroStabilizedVelocityController::friction_feedforward_effort(default_pan_axis_config(), 1.0);
  // Viscous and Coulomb friction at 1 rad/s, as a share of the 18 N·m full torque.
  EXPECT_NEAR(ff, (0.08 + 0.015) / 18.0, 1e-15);
  // The effort is the friction term plus the proportional and integral parts, and stays below
  // saturation.
  EXPECT_DOUBLE_EQ(command.pan.normalized_effort, ff + 7.5 / 18.0 * vc.pan_err + vc.pan_i);

  // The gyro takes over once it has produced a sample; filtered and raw rates are blended.
  s.gyro.valid = true;
  s.gyro.sequence = 1;
  s.gyro.rates_fresh = true;
  // Raw and filtered rates differ so that the weights show: 0.2 × 1.0 + 0.8 × 0.5 = 0.6.
  s.gyro.corrected_rates = {0.0, 1.0, 0.0};
  s.gyro.filtered_rates = {0.0, 0.5, 0.0};
  controller.step(s, default_pan_axis_config(), default_tilt_axis_config(), 0.0, 0.0, 0.001);
  EXPECT_TRUE(vc.gyro_feedback_active);
  EXPECT_DOUBLE_EQ(vc.tilt_meas, 0.2 * 1.0 + 0.8 * 0.5);
  EXPECT_DOUBLE_EQ(vc.tilt_rate_alternate, 1.0);

  // A non-positive step drives nothing and leaves the record alone.
  const VelocityControlState before = vc;
  const GimbalDriveCommand idle =
      controller.step(s, default_pan_axis_config(), default_tilt_axis_config(), 1.0, 1.0, 0.0);
  // The drive stays enabled with zero effort, unlike a disabled command, and the new 1.0 rad/s
  // request is not recorded.
  EXPECT_TRUE(idle.pan.enabled);
  EXPECT_EQ(idle.pan.normalized_effort, 0.0);
  EXPECT_EQ(vc.cmd_ref.pan, before.cmd_ref.pan);
}

TEST(ReportedAngles, FlipConventionAndImuFilteredLineOfSight) {
  SimulationState s;
  s.pan.position_rad = 0.5;
  s.tilt.position_rad = -0.2;
  auto [pan, tilt] = reported_gimbal_angles(s);
  EXPECT_DOUBLE_EQ(pan, 0.5);
  EXPECT_DOUBLE_EQ(tilt, -0.2);
  s.flip.flip_state = true;
  std::tie(pan, tilt) = reported_gimbal_angles(s);
  // In the flipped state pan is reported half a turn away, and tilt as π minus the angle: 3.34
  // wraps to about -2.94.
  EXPECT_DOUBLE_EQ(pan, 0.5 - kPi);
  EXPECT_DOUBLE_EQ(tilt, wrap_pi(kPi + 0.2));
  // While a flip is under way, the flip's own output angle replaces the computed one.
  s.flip.flip_active = true;
  s.flip.flip_output_pan_rad = 1.0;
  EXPECT_DOUBLE_EQ(reported_gimbal_angles(s).first, 1.0);

  // Matches the raw yaw held by the IMU record, which is the condition for using its filtered yaw
  // of 0.9.
  s.navigation.yaw_rad = 1.0;
  s.navigation.rates_valid = true;
  s.imu_attitude.valid = true;
  s.imu_attitude.raw_attitude = {0.0, 0.0, 1.0};
  s.imu_attitude.filtered_attitude = {0.0, 0.0, 0.9};
  s.imu_attitude.rates = {0.0, 0.0, 0.4};
  s.imu_attitude.time_s = 7.0;
  NavigationRuntimeState view = line_of_sight_navigation(s);
  EXPECT_EQ(view.yaw_rad, 0.9);
  EXPECT_EQ(view.yaw_rate_rad_s, 0.4);
  EXPECT_EQ(view.rates_time_s, 7.0);
  s.navigation.yaw_rad = 1.1;  // a newer raw attitude than the IMU has seen
  view = line_of_sight_navigation(s);
  // With the raw yaw no longer matching, the filtered value would be out of date, so the
  // navigation yaw is used unchanged.
  EXPECT_EQ(view.yaw_rad, 1.1);
}

}  // namespace
}  // namespace gimbal_simu
