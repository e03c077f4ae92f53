// Geotracking, scene tracking and the gimbal mechanics: modes, flip and gimbal NUC.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/geotracking.hpp"
#include "gimbal_simu/gimbal_mechanics.hpp"
#include "gimbal_simu/simulation_models.hpp"

namespace gimbal_simu {
namespace {

// Drives the geotracking and scene-tracking calculations and the gimbal mechanics through whole
// manoeuvres and checks where the axes, the reported angles and the status fields end up. The
// tracking models turn a state or input into a reference without moving anything; the mechanics
// use such references, position targets or rate commands to step the axes, and they advance time_s
// themselves. The NUC tests run SimulationModels instead, because that sequence needs the camera
// model to answer the gimbal's request. Commands with a counter take effect when the counter
// changes, so a test sets the value first and then raises the count. Everything is stepped at
// 0.00025 s, or 4 kHz.
constexpr double kSubStep = 0.00025;

// Builds an input whose axes stand at 0.3 and −0.2 rad, values no target here would produce, so a
// held reference is easy to recognise. The offset is north, east, down in metres from the
// vehicle's own position.
GeotrackingInput input_with_target(const NedVector& offset) {
  SimulationState s;
  s.pan.position_rad = 0.3;
  s.tilt.position_rad = -0.2;
  // The controller serves here just to copy the state into an input; the tests resolve with
  // controllers of their own.
  GeotrackingInput input = GeotrackingController(SimulationConfig{}).input_from_state(s);
  input.target_valid = true;
  input.target = offset_llh(nav_position(input.navigation), offset);
  return input;
}

TEST(Geotracking, StatusesOfTheResolution) {
  SimulationConfig limited_tilt;
  limited_tilt.tilt.min_angle_rad = -0.5;
  SimulationConfig stopped_pan;
  stopped_pan.pan.continuous = false;
  stopped_pan.pan.min_angle_rad = -1.0;
  stopped_pan.pan.max_angle_rad = 1.0;
  const SimulationConfig defaults;
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* name;
    const SimulationConfig* config;
    NedVector offset;
    bool target_valid;
    bool finite;
    GeotrackingStatus status;
    bool valid;
  };
  // Each offset forces one outcome. 0.3 and 0.4 m make a range of 0.5 m, too short for a
  // direction; 300 km is too far; 1000 m ahead and 1000 m down needs −0.785 rad of tilt against a
  // stop at −0.5; a target due south needs a pan of about π against stops at ±1.
  const Case cases[] = {
      {"no target", &defaults, {1000, 0, 0}, false, true, GeotrackingStatus::idle, false},
      {"not finite",
       &defaults,
       {1000, 0, 0},
       true,
       false,
       GeotrackingStatus::invalid_target,
       false},
      {"half a metre", &defaults, {0.3, 0.4, 0}, true, true, GeotrackingStatus::no_solution, false},
      {"too far", &defaults, {300000, 0, 0}, true, true, GeotrackingStatus::out_of_range, false},
      {"in view", &defaults, {1000, 1000, 100}, true, true, GeotrackingStatus::tracking, true},
      {"below the tilt stop",
       &limited_tilt,
       {1000, 0, 1000},
       true,
       true,
       GeotrackingStatus::tilt_limited,
       true},
      {"behind the pan stop",
       &stopped_pan,
       {-1000, 0, 100},
       true,
       true,
       GeotrackingStatus::pan_limited,
       true},
  };
  for (const Case& c : cases) {
    GeotrackingInput input = input_with_target(c.offset);
    input.target_valid = c.target_valid;
    // Spoils the coordinate while target_valid stays true, so the check on the numbers is tested
    // apart from the flag.
    if (!c.finite) input.target.latitude_rad = nan;
    const GeotrackingReference ref = GeotrackingController(*c.config).resolve(input);
    EXPECT_EQ(ref.status, c.status) << c.name;
    EXPECT_EQ(ref.valid, c.valid) << c.name;
    if (!c.valid) {
      // Exact equality holds because the current axis angles are handed back unchanged.
      EXPECT_EQ(ref.pan_rad, 0.3) << c.name;  // hold where the axes are
      EXPECT_EQ(ref.tilt_rad, -0.2) << c.name;
    }
  }
  // A limited result remains valid and points as far as it can: the tilt reference sits on the
  // stop.
  GeotrackingInput below = input_with_target({1000, 0, 1000});
  EXPECT_DOUBLE_EQ(GeotrackingController(limited_tilt).resolve(below).tilt_rad, -0.5);
  // Errors and limits are separate groups: a limited status still carries a usable reference.
  EXPECT_TRUE(geotracking_status_is_error(GeotrackingStatus::no_solution));
  EXPECT_TRUE(geotracking_status_is_limited(GeotrackingStatus::pan_limited));
  EXPECT_FALSE(geotracking_status_is_error(GeotrackingStatus::tilt_limited));
}

TEST(Geotracking, FeedForwardFollowsTheVehicleMotionWithinItsLimit) {
  GeotrackingInput input = input_with_target({1000, 0, 0});
  // Moving east past a target 1000 m to the north turns its bearing by −20 / 1000 = −0.02 rad/s.
  input.navigation.velocity_east_m_s = 20.0;
  SimulationConfig config;
  GeotrackingReference ref = GeotrackingController(config).resolve(input);
  EXPECT_NEAR(ref.pan_rate_rad_s, -0.02, 0.001);  // the target drifts left at v / r
  EXPECT_NEAR(ref.range_m, 1000.0, 0.1);
  // A limit of 0 clamps the feed-forward to nothing.
  config.geotracking.max_feedforward_rate_rad_s = 0.0;
  ref = GeotrackingController(config).resolve(input);
  EXPECT_EQ(ref.pan_rate_rad_s, 0.0);
  EXPECT_EQ(ref.tilt_rate_rad_s, 0.0);
}

TEST(SceneTracking, FeedForwardKeepsTheGroundPointAndReportsWhyNot) {
  SimulationState s;
  s.navigation.velocity_east_m_s = 30.0;
  // The vehicle is 290 m up, so looking down by 0.6 rad meets the ground at 290 / sin 0.6, about
  // 514 m.
  s.tilt.position_rad = -0.6;
  SceneTrackingConfig config;
  const SceneTrackingFeedForward ok = SceneTrackingFeedForwardModel(config).resolve(s);
  EXPECT_EQ(ok.status, kSceneTrackingValid);
  EXPECT_LT(ok.pan_rate_rad_s, 0.0);  // ground point sliding left of the nose
  EXPECT_NEAR(ok.range_m, 290.0 / std::sin(0.6), 1.0);

  config.lookahead_s = 5.0;
  const SceneTrackingFeedForward long_look = SceneTrackingFeedForwardModel(config).resolve(s);
  config.lookahead_s = 1.0;
  const SceneTrackingFeedForward one_second = SceneTrackingFeedForwardModel(config).resolve(s);
  // Equal results for 5 s and 1 s show that the look-ahead is capped at 1 s or less.
  EXPECT_EQ(long_look.pan_rate_rad_s, one_second.pan_rate_rad_s);

  config.min_range_m = 1000.0;
  EXPECT_EQ(SceneTrackingFeedForwardModel(config).resolve(s).status, kSceneTrackingTooClose);
  // The minimum goes back below 514 m first, so that the maximum alone causes the next status.
  config.min_range_m = 50.0;
  config.max_range_m = 100.0;
  EXPECT_EQ(SceneTrackingFeedForwardModel(config).resolve(s).status, kSceneTrackingTooFar);
  // The range is still beyond the 100 m maximum, so this also shows that the disabled check takes
  // precedence.
  config.enabled = false;
  EXPECT_EQ(SceneTrackingFeedForwardModel(config).resolve(s).status, kSceneTrackingDisabled);

  // Above the horizon: no ground, and the rate loop gets no feed-forward.
  const GimbalMechanics mechanics{SimulationConfig{}};
  s.tilt.position_rad = 0.2;
  s.gimbal_mode = 0;
  s.scene_tracking_requested = true;
  mechanics.velocity_command(s, kSubStep);
  EXPECT_EQ(s.scene_tracking.status, kSceneTrackingNoGround);
  // The status is published even without a solution, so a reader can tell why there is no
  // feed-forward.
  EXPECT_TRUE(s.scene_tracking.published);
  EXPECT_EQ(s.velocity_control.cmd_ref.pan, 0.0);
}

class Mechanics : public ::testing::Test {
 protected:
  SimulationConfig config;
  SimulationState state;
  void run(const GimbalMechanics& mechanics, double seconds) {
    // Rounding matters: a quotient such as 0.3 / 0.00025 may come out just under 1200, and
    // truncation would then lose a step.
    const int steps = static_cast<int>(std::lround(seconds / kSubStep));
    for (int i = 0; i < steps; ++i) mechanics.step(state, kSubStep);
  }
};

TEST_F(Mechanics, FlipSweepsTheReportedAnglesWhileTheAxesStayStill) {
  const GimbalMechanics mechanics(config);
  // Targets equal to the positions give the axes no reason to move, so what changes is the flip
  // alone.
  state.pan.position_rad = state.position_target_pan_rad = 0.4;
  state.tilt.position_rad = state.position_target_tilt_rad = -0.3;
  state.flip_requested = true;
  // −1 means not seen yet, as simulated time starts at 0.
  double sweep_end = -1.0;
  double flip_end = -1.0;
  for (int i = 0; i < 8000 && flip_end < 0.0; ++i) {  // at most 2 s
    mechanics.step(state, kSubStep);
    // Phase 2 begins when the sweep has ended and holds for 0.5 s before the flip finishes.
    if (sweep_end < 0.0 && state.flip.flip_phase == 2) sweep_end = state.time_s;
    if (!state.flip.flip_active) flip_end = state.time_s;
    ASSERT_EQ(state.pan.position_rad, 0.4);
    ASSERT_EQ(state.tilt.position_rad, -0.3);
  }
  EXPECT_NEAR(sweep_end, kPi / 5.235987755982989, kSubStep);  // π at 300°/s: 0.6 s
  EXPECT_NEAR(flip_end - sweep_end, 0.5, 2 * kSubStep);
  const auto [pan, tilt] = reported_gimbal_angles(state);
  // Pan shifts by −π, from 0.4 to about −2.74. Tilt is mirrored to π + 0.3 = 3.44, which wraps to
  // about −2.84.
  EXPECT_NEAR(pan, 0.4 - kPi, 1e-12);
  EXPECT_NEAR(tilt, kPi + 0.3 - kTwoPi, 1e-12);
  EXPECT_TRUE(state.flip.flip_state);
}

TEST_F(Mechanics, ClearingTheFlipMidSweepSweepsBackFromWhereItIs) {
  const GimbalMechanics mechanics(config);
  state.flip_requested = true;
  // Half of the 0.6 s sweep, so the reported pan is about π/2 away from the axis.
  run(mechanics, 0.3);
  const double shown = state.flip.flip_output_pan_rad;
  // The size alone is checked, because half a turn can be swept either way.
  EXPECT_NEAR(std::fabs(shown), kPi / 2.0, 0.01);
  state.flip_requested = false;
  mechanics.step(state, kSubStep);
  EXPECT_NEAR(state.flip.flip_start_pan_rad, shown, 1e-12);
  EXPECT_EQ(state.flip.flip_end_pan_rad, 0.0);
  // The time follows the distance left to cover: π/2 at 300°/s takes 0.3 s, not the full 0.6 s.
  EXPECT_NEAR(state.flip.flip_sweep_duration_s, std::fabs(shown) / 5.235987755982989, 1e-9);
  // Long enough for the 0.3 s sweep back and the 0.5 s hold after it.
  run(mechanics, 1.0);
  EXPECT_FALSE(state.flip.flip_active);
  EXPECT_EQ(reported_gimbal_angles(state).first, 0.0);
}

TEST_F(Mechanics, RateCommandsScaleWithTheZoom) {
  const GimbalMechanics mechanics(config);
  state.gimbal_mode = 0;
  state.rate_zoom_scaling = true;
  state.pan_rate_command_rad_s = 1.0;
  const double wide = config.day_zoom.wide_hfov_rad;
  struct Case {
    double ratio;
    double scale;
  };
  // Ratio 13 cuts the 1 rad/s command to a tenth, while 1.2 leaves it whole, so a slight zoom does
  // not slow the axes.
  for (const Case c : {Case{13.0, 0.1}, Case{1.2, 1.0}}) {
    // Zoom is a ratio of focal lengths, and these go with the tangent of half the field of view.
    // Dividing the angle itself by the ratio would give a different value.
    state.day_camera.hfov_rad = 2.0 * std::atan(std::tan(wide / 2.0) / c.ratio);
    EXPECT_NEAR(camera_focal_zoom_ratio(state.day_camera, config.day_zoom), c.ratio, 1e-9);
    mechanics.velocity_command(state, kSubStep);
    EXPECT_NEAR(state.velocity_control.cmd_ref.pan, c.scale, 1e-9) << c.ratio;
  }
  CameraStubState odd;
  odd.hfov_rad = std::numeric_limits<double>::quiet_NaN();
  // An unusable field of view counts as no zoom, which keeps NaN out of the rate command.
  EXPECT_EQ(camera_focal_zoom_ratio(odd, config.day_zoom), 1.0);
}

TEST_F(Mechanics, ModesDriveTheAxesToTheirTargets) {
  const GimbalMechanics mechanics(config);
  struct Case {
    uint8_t mode;
    double pan;
    double tilt;
  };
  state.position_target_pan_rad = 0.5;
  state.position_target_tilt_rad = 0.2;
  state.preset_target_pan_rad = -1.0;
  state.preset_target_tilt_rad = -0.4;
  // The order matters, since each mode starts where the one before it stopped. Mode 2 brings both
  // axes to zero, so mode 4 must really travel to 0.5 and 0.2, the targets it shares with mode 1;
  // mode 5 reads the preset targets.
  for (const Case c :
       {Case{1, 0.5, 0.2}, Case{5, -1.0, -0.4}, Case{2, 0.0, 0.0}, Case{4, 0.5, 0.2}}) {
    state.gimbal_mode = c.mode;
    run(mechanics, 4.0);
    // The tiny tolerance requires the axis to land on its target, not just to approach it.
    EXPECT_NEAR(state.pan.position_rad, c.pan, 1e-12) << int(c.mode);
    EXPECT_NEAR(state.tilt.position_rad, c.tilt, 1e-12) << int(c.mode);
    EXPECT_FALSE(state.pan.drive_enabled) << int(c.mode);  // settled
  }
  // Geotracking without a target holds both axes.
  state.gimbal_mode = 3;
  // The axes keep the 0.5 and 0.2 rad that mode 4 left.
  run(mechanics, 0.5);
  EXPECT_EQ(state.geotracking_status, GeotrackingStatus::idle);
  EXPECT_NEAR(state.pan.position_rad, 0.5, 1e-12);
  EXPECT_NEAR(state.tilt.position_rad, 0.2, 1e-12);
}

// The NUC sequence with every model stepping in its sub-step order.
class GimbalNuc : public ::testing::Test {
 protected:
  SimulationConfig config;
  SimulationState state;
  // Turns the vehicle, steps the models, then samples the sensors every 40 sub-steps, or 10 ms.
  // The count restarts with each call, so the first sub-step of a call samples too; a 0.025 s call
  // makes 100 sub-steps and samples at 0, 40 and 80.
  void run(SimulationModels& models, double seconds, double yaw_rate = 0.0) {
    const int steps = static_cast<int>(std::lround(seconds / kSubStep));
    for (int i = 0; i < steps; ++i) {
      // The heading is changed directly and the navigation rates are not touched.
      state.navigation.yaw_rad = wrap_pi(state.navigation.yaw_rad + yaw_rate * kSubStep);
      models.step_internal(state, kSubStep, false);
      if (i % 40 == 0) models.sample_sensors(state);
    }
  }
};

TEST_F(GimbalNuc, RateModeSequenceReturnsToTheSameWorldLineOfSight) {
  SimulationModels models(config);
  models.initialize(state);
  state.gimbal_mode = 0;
  state.tilt.position_rad = -0.3;
  state.pan.position_rad = 0.2;
  run(models, 0.2);
  // The reference for the final comparison is a direction in the world, because the axis angles
  // will differ after the turn.
  const LineOfSightAngles before =
      line_of_sight_from_gimbal(state.navigation, state.pan.position_rad, state.tilt.position_rad);

  state.nuc_command = 2;
  // The raised count announces the command; the value alone would go unnoticed.
  ++state.nuc_command_count;
  double max_tilt = -1.0;
  bool nuc_ran = false;
  // The sequence becomes active inside the first run, so without the test for i == 0 the loop
  // would not start.
  for (int i = 0; i < 400 && (state.gimbal_nuc.active || i == 0); ++i) {  // at most 10 s
    // The vehicle turns while the camera is away from its line of sight.
    run(models, 0.025, state.gimbal_nuc.phase < 3 ? 0.3 : 0.0);
    max_tilt = std::max(max_tilt, state.tilt.position_rad);
    // running is true for part of the sequence, so it is latched whenever a poll sees it.
    nuc_ran = nuc_ran || state.ir_nuc.running;
  }
  EXPECT_FALSE(state.gimbal_nuc.active);
  EXPECT_NEAR(max_tilt, kPi / 4.0, 0.006);  // the NUC position, at the upper tilt stop
  EXPECT_TRUE(nuc_ran);
  // Command 2 has bit 0 clear, which asks the camera for request 0.
  EXPECT_EQ(state.image_nuc_request, 0);
  // Matching counts mean that the camera has answered the last request.
  EXPECT_EQ(state.ir_nuc.acknowledged_count, state.image_nuc_request_count);
  const LineOfSightAngles after = line_of_sight_from_gimbal(
      line_of_sight_navigation(state), state.pan.position_rad, state.tilt.position_rad);
  EXPECT_NEAR(wrap_pi(after.azimuth_rad - before.azimuth_rad), 0.0, 0.01);
  EXPECT_NEAR(after.elevation_rad, before.elevation_rad, 0.01);
  // Without this the comparison above could pass on a gimbal that had merely returned to its old
  // pan angle; the new pan has to make up for the turn of the vehicle.
  EXPECT_GT(std::fabs(wrap_pi(state.pan.position_rad - 0.2)), 0.2);  // the vehicle turned
}

TEST_F(GimbalNuc, CameraThatNeverRunsItsNucTimesOut) {
  SimulationModels models(config);
  models.initialize(state);
  // The sequence waits in phase 2 to see the camera's NUC run, and here the timeout is its way
  // out.
  state.ir_camera_powered = false;  // acknowledges without running
  state.nuc_command = 3;
  ++state.nuc_command_count;
  double phase2_start = -1.0;
  double phase3_start = -1.0;
  for (int i = 0; i < 400 && phase3_start < 0.0; ++i) {
    run(models, 0.025);
    if (phase2_start < 0.0 && state.gimbal_nuc.phase == 2) phase2_start = state.time_s;
    if (phase3_start < 0.0 && state.gimbal_nuc.phase == 3) phase3_start = state.time_s;
  }
  EXPECT_EQ(state.image_nuc_request, 1);  // bit 0 of the command: a lens NUC
  EXPECT_FALSE(state.gimbal_nuc.image_nuc_seen_running);
  // The phases are looked at every 0.025 s, so the measured time can be off by one such poll.
  EXPECT_NEAR(phase3_start - phase2_start, config.gimbal_nuc.image_timeout_s, 0.03);
}

TEST_F(GimbalNuc, CommandsCountedBeforeTheStartAreIgnoredAndZeroAborts) {
  state.nuc_command = 2;
  // The count is set before initialize, which takes 7 as already handled although the command
  // value is pending.
  state.nuc_command_count = 7;
  SimulationModels models(config);
  models.initialize(state);
  run(models, 0.1);
  EXPECT_FALSE(state.gimbal_nuc.active);
  EXPECT_EQ(state.image_nuc_request_count, 0u);

  // The change from 7 to 8 starts the sequence with the same command value as before.
  ++state.nuc_command_count;
  run(models, 0.1);
  EXPECT_TRUE(state.gimbal_nuc.active);
  state.nuc_command = 0;
  ++state.nuc_command_count;
  // Exactly one sub-step: the abort takes effect in the step that sees the new count.
  run(models, kSubStep);
  EXPECT_FALSE(state.gimbal_nuc.active);
  EXPECT_EQ(state.image_nuc_request, 0);
  // The count was still 0 at start-up, and the single request now present is the one with value 0.
  EXPECT_EQ(state.image_nuc_request_count, 1u);  // a plain sensor NUC of the camera
}

}  // namespace
}  // namespace gimbal_simu
