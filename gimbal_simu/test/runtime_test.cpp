// The simulation runtime driven as the node drives it: frames in through receive_bytes, 1 ms
// physics steps, sensor ticks, replayed KLV samples and injected ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"
#include "gimbal_simu/kalvo_protocol.hpp"
#include "gimbal_simu/simulation_parameters.hpp"
#include "gimbal_simu/simulation_runtime.hpp"

namespace gimbal_simu {
namespace {

using Bytes = std::vector<uint8_t>;
using kalvo::append_scaled_i16;

constexpr double kStepS = 0.001;

Bytes block(uint8_t cls, uint8_t id, const Bytes& data) {
  Bytes b = {static_cast<uint8_t>(data.size() + 2), cls, id};
  for (uint8_t d : data) b.push_back(d);
  return b;
}

// One frame holding the blocks, behind the flag byte (0x01 from a link that advertises the
// extended form).
Bytes frame(std::initializer_list<Bytes> blocks, uint8_t flag = 0x00) {
  Bytes payload = {flag};
  for (const Bytes& b : blocks) payload.insert(payload.end(), b.begin(), b.end());
  return kalvo::KalvoFrameCodec::build_frame(payload);
}

Bytes attitude(double roll, double pitch, double yaw) {
  Bytes d;
  append_scaled_i16(d, roll, 1e-4);
  append_scaled_i16(d, pitch, 1e-4);
  append_scaled_i16(d, yaw, 1e-4);
  return block(0x02, 0x00, d);
}

Bytes rate_command(double pan, double tilt, uint16_t timeout_10ms) {
  Bytes d;
  append_scaled_i16(d, pan, 8.36e-5);
  append_scaled_i16(d, tilt, 8.36e-5);
  kalvo::append_u16_le(d, timeout_10ms);
  d.push_back(0);
  return block(0x00, 0x01, d);
}

class Runtime : public ::testing::Test {
 protected:
  void steps(int n, double dt = kStepS) {
    for (int i = 0; i < n; ++i) runtime.step_physics(dt);
  }
  const SimulationState& state() const { return runtime.state(); }

  SimulationConfig config;
  SimulationRuntime runtime{config};
};

TEST_F(Runtime, SubStepsAndStepClamps) {
  struct Case {
    double dt;
    int substeps;
  };
  for (const Case& c :
       {Case{0.001, 4}, Case{0.1, 256}, Case{0.0, 1}, Case{-1.0, 1}, Case{0.0004, 2}}) {
    EXPECT_EQ(runtime.internal_substeps(c.dt), c.substeps) << c.dt;
  }
  runtime.step_physics(0.5);  // acts as 0.1 s
  EXPECT_NEAR(state().time_s, 0.1, 1e-9);
  runtime.step_physics(-1.0);
  EXPECT_NEAR(state().time_s, 0.1, 1e-9);
  runtime.step_physics(std::nan(""));
  EXPECT_NEAR(state().time_s, 0.1, 1e-9);

  // Elapsed wall time is made up in steps of at most 0.1 s, up to 1 s at once.
  struct Elapsed {
    double seconds, added;
  };
  for (const Elapsed& e : {Elapsed{0.0013, 0.0013}, Elapsed{0.35, 0.35}, Elapsed{5.0, 1.0},
                           Elapsed{0.0, 0.0}, Elapsed{-0.2, 0.0}, Elapsed{std::nan(""), 0.0}}) {
    const double before = state().time_s;
    EXPECT_DOUBLE_EQ(runtime.advance_physics(e.seconds), e.added) << e.seconds;
    EXPECT_NEAR(state().time_s - before, e.added, 1e-9) << e.seconds;
  }
}

TEST_F(Runtime, ARateCommandLastsItsTimeOut) {
  EXPECT_TRUE(runtime.receive_bytes(frame({block(0x00, 0x00, {0x00}), rate_command(0.5, 0.0, 20)}))
                  .empty());
  EXPECT_EQ(state().rate_command_remaining_ms, 200u);
  steps(50);
  EXPECT_EQ(state().rate_command_remaining_ms, 150u);
  EXPECT_NEAR(state().pan_rate_command_rad_s, 0.5, 1e-4);
  EXPECT_GT(state().pan.velocity_rad_s, 0.1);
  steps(151);
  EXPECT_EQ(state().rate_command_remaining_ms, 0u);
  EXPECT_EQ(state().pan_rate_command_rad_s, 0.0);
  const double moved = state().pan.position_rad;
  EXPECT_GT(moved, 0.05);
  steps(500);
  EXPECT_NEAR(state().pan.velocity_rad_s, 0.0, 0.01);
}

TEST_F(Runtime, ExternalNavigationActivatesAndIsFiltered) {
  // A line-of-sight altitude alone is metadata: taken at once, no activation.
  Bytes altitude;
  kalvo::append_scaled_i32(altitude, 100.0, 0.001);
  runtime.receive_bytes(frame({block(0x02, 0x07, altitude)}));
  EXPECT_FALSE(runtime.external_navigation_active());
  EXPECT_NEAR(state().navigation.los_altitude_m, 100.0, 0.5);

  // The first attitude activates it in the same call and opens a re-acquisition window, also
  // behind the advertising flag.
  runtime.receive_bytes(frame({attitude(0.0, 0.0, 0.2)}, 0x01));
  EXPECT_TRUE(runtime.external_navigation_active());
  EXPECT_NEAR(state().navigation.yaw_rad, 0.2, 1e-3);
  EXPECT_TRUE(runtime.external_navigation_reacquiring());

  // Later attitudes reach the state through the filters; the UTC time is taken at once.
  Bytes utc;
  kalvo::append_u64_le(utc, 1700000000000u);
  steps(20);
  runtime.receive_bytes(frame({attitude(0.0, 0.0, 0.4), block(0x02, 0x03, utc)}));
  EXPECT_NEAR(state().navigation.yaw_rad, 0.2, 1e-3);
  EXPECT_EQ(state().navigation.utc_time_ms, 1700000000000u);
  steps(20);
  EXPECT_GT(state().navigation.yaw_rad, 0.2);
  EXPECT_LT(state().navigation.yaw_rad, 0.4);
  // Rates are held at 0 while the window is open.
  EXPECT_EQ(state().navigation.yaw_rate_rad_s, 0.0);

  // Steady navigation every 20 ms: the window closes after its 2 s.
  for (int i = 0; i < 110; ++i) {
    runtime.receive_bytes(frame({attitude(0.0, 0.0, 0.4)}));
    steps(20);
  }
  EXPECT_FALSE(runtime.external_navigation_reacquiring());
  EXPECT_NEAR(state().navigation.yaw_rad, 0.4, 1e-3);

  // A processed jump beyond 4° within one step opens a shorter window.
  runtime.receive_bytes(frame({attitude(0.0, 0.0, 0.4 + 0.5)}));
  runtime.step_physics(0.1);
  EXPECT_TRUE(runtime.external_navigation_reacquiring());
  steps(8, 0.1);
  EXPECT_FALSE(runtime.external_navigation_reacquiring());
}

TEST_F(Runtime, YawIsInterpolatedThroughPi) {
  runtime.receive_bytes(frame({attitude(0.0, 0.0, 3.1)}));
  steps(50);
  // From +3.1 to −3.1 the short way: across ±π, never through 0.
  for (int i = 0; i < 100; ++i) {
    runtime.receive_bytes(frame({attitude(0.0, 0.0, -3.1)}));
    for (int k = 0; k < 10; ++k) {
      runtime.step_physics(kStepS);
      ASSERT_GE(std::fabs(state().navigation.yaw_rad), 3.1 - 1e-3) << state().navigation.yaw_rad;
    }
  }
  EXPECT_NEAR(state().navigation.yaw_rad, -3.1, 1e-3);
}

TEST_F(Runtime, LongitudeCrossesTheAntimeridianTheShortWay) {
  // The vehicle flies east over 180°: each position arrives through the resampler, both filter
  // stages and the sub-step interpolation, and no step may sweep back round the globe.
  const auto position = [](double longitude_deg) {
    Bytes d;
    kalvo::append_scaled_i32(d, 10.0, 1e-7);
    kalvo::append_scaled_i32(d, longitude_deg, 1e-7);
    kalvo::append_scaled_i32(d, 500.0, 0.001);
    return block(0x02, 0x01, d);
  };
  double longitude_deg = 179.9995;
  for (int i = 0; i < 100; ++i) {  // 2 s at 50 Hz, 1e-5° (1.1 m) per sample
    longitude_deg += 1e-5;
    if (longitude_deg > 180.0) longitude_deg -= 360.0;
    runtime.receive_bytes(frame({position(longitude_deg)}));
    for (int k = 0; k < 20; ++k) {
      runtime.step_physics(kStepS);
      ASSERT_GT(std::fabs(state().navigation.longitude_rad) / kDegToRad, 179.99) << "sample " << i;
    }
  }
  EXPECT_NEAR(state().navigation.longitude_rad / kDegToRad, -179.9995, 2e-4);
}

TEST_F(Runtime, ReplayedKlvTakesEffectAtOnce) {
  config.tilt.min_angle_rad = -kHalfPi;
  config.tilt.max_angle_rad = kHalfPi;
  SimulationRuntime replay(config);
  steps(10);
  const double pan_before = replay.state().pan.position_rad;
  StanagReplaySample sample;
  sample.sensor_relative_elevation_angle = 100.0;
  sample.valid = false;
  replay.apply_stanag_replay_sample(sample);  // an invalid sample changes nothing
  EXPECT_EQ(replay.state().tilt.position_rad, 0.0);
  sample.valid = true;
  replay.apply_stanag_replay_sample(sample);
  EXPECT_DOUBLE_EQ(replay.state().tilt.position_rad, kHalfPi);
  EXPECT_EQ(replay.state().gimbal_mode, kGimbalModePosition);
  EXPECT_EQ(replay.state().pan.position_rad, pan_before);

  StanagReplaySample platform;
  platform.valid = true;
  platform.camera_index = 1;
  platform.sensor_latitude = 45.0;
  platform.sensor_longitude = 370.0;  // wrapped
  platform.sensor_true_altitude = 1200.0;
  platform.platform_heading_angle = 90.0;
  platform.platform_vertical_speed = 2.0;
  platform.sensor_horizontal_fov = 30.0;  // of the infrared camera
  platform.unix_timestamp = 1700000000123456.0;
  platform.sensor_east_velocity = std::nan("");  // not finite: skipped
  replay.apply_stanag_replay_sample(platform);
  replay.step_physics(kStepS);
  const NavigationRuntimeState& nav = replay.state().navigation;
  EXPECT_NEAR(nav.latitude_rad, 45.0 * kDegToRad, 1e-12);
  EXPECT_NEAR(nav.longitude_rad, 10.0 * kDegToRad, 1e-12);
  EXPECT_NEAR(nav.altitude_m, 1200.0, 1e-9);
  EXPECT_NEAR(nav.yaw_rad, kHalfPi, 1e-12);
  EXPECT_EQ(nav.velocity_down_m_s, -2.0);
  EXPECT_EQ(nav.velocity_east_m_s, 0.0);
  EXPECT_EQ(nav.utc_base_ms, 1700000000123u);
  EXPECT_NEAR(replay.state().ir_camera.hfov_rad, 30.0 * kDegToRad, 1e-9);
  EXPECT_NE(replay.state().day_camera.hfov_rad, 30.0 * kDegToRad);
}

TEST_F(Runtime, InjectedRangesNeedARangeFinder) {
  EXPECT_TRUE(runtime.inject_lrf_measurement(850.0));
  EXPECT_TRUE(state().lrf_injection_active);
  EXPECT_DOUBLE_EQ(state().lrf_range_m, 850.0);
  config.lrf.model = 0;
  SimulationRuntime without(config);
  EXPECT_FALSE(without.inject_lrf_measurement(850.0));
  EXPECT_FALSE(without.state().lrf_injection_active);
}

TEST_F(Runtime, ALargeStatusRequestIsAnsweredInSeveralFrames) {
  const auto replies =
      runtime.receive_bytes(frame({block(0x00, 0x40, Bytes(8, 0x95)), block(0x02, 0x40, {0x80})}));
  ASSERT_EQ(replies.size(), 2u);
  size_t blocs = 0;
  for (Bytes wire : replies) {
    const auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(wire, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flag, 0x00);
    kalvo::for_each_block(frames[0].payload.data(), frames[0].payload.size(), false,
                          [&blocs](uint8_t, uint8_t, const uint8_t*, size_t) { ++blocs; });
  }
  EXPECT_EQ(blocs, 9u);
}

// Answer blocks and bytes of the reply frames.
std::pair<size_t, size_t> answered(const Frames& replies) {
  size_t blocks = 0;
  size_t bytes = 0;
  for (Bytes wire : replies) {
    bytes += wire.size();
    for (const auto& f : KalvoTransportFrameCodec::parseFramesFromBuffer(wire, false)) {
      kalvo::for_each_block(f.payload.data(), f.payload.size(), false,
                            [&blocks](uint8_t, uint8_t, const uint8_t*, size_t) { ++blocks; });
    }
  }
  return {blocks, bytes};
}

TEST_F(Runtime, StatusAnswersAreBoundedPerRequestAndPerStep) {
  // One extended frame asking for 65,000 blocks: 64 are answered (29 bytes each, within the
  // step's 2048), the rest counted as dropped, not built.
  Bytes request;                             // the link's frame builder adds the flag byte
  kalvo::append_u16_le(request, 65000 + 2);  // 2-byte block length in an extended frame
  request.push_back(0x00);
  request.push_back(kalvo::kStatusRequestId);
  request.resize(request.size() + 65000, 0x90);
  const auto [blocks, bytes] = answered(runtime.receive_bytes(
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, request, false)));
  EXPECT_EQ(blocks, kalvo::kMaxStatusBlocksPerRequest);
  EXPECT_LT(bytes, 2 * kalvo::kReplyBytesPerStep);  // was 13,000 frames, 2.86 MB
  EXPECT_EQ(runtime.protocol().dropped_reply_blocks(), 65000u - kalvo::kMaxStatusBlocksPerRequest);

  // Three requests of 40 blocks of 43 bytes in one frame: the step's bytes run out after the
  // block that crosses 2048 (the 48th).
  runtime.step_physics(kStepS);
  const uint64_t dropped = runtime.protocol().dropped_reply_blocks();
  const Bytes forty(40, 0x95);
  EXPECT_EQ(
      answered(runtime.receive_bytes(frame(
                   {block(0x00, 0x40, forty), block(0x00, 0x40, forty), block(0x00, 0x40, forty)})))
          .first,
      48u);
  EXPECT_EQ(runtime.protocol().dropped_reply_blocks() - dropped, 72u);
  EXPECT_EQ(answered(runtime.receive_bytes(frame({block(0x00, 0x40, {0x91})}))).first, 0u);
  // The next step answers again.
  runtime.step_physics(kStepS);
  EXPECT_EQ(answered(runtime.receive_bytes(frame({block(0x00, 0x40, {0x91})}))).first, 1u);
}

TEST_F(Runtime, CommandBlocksAreBoundedPerFrameAndPerStep) {
  // The hostile frame: one 65 KB extended frame of 10,833 range-finder triggers (2-byte block
  // lengths). 128 are measured, the rest counted and skipped.
  constexpr size_t kTriggers = 10833;
  Bytes triggers;  // the link's frame builder adds the flag byte
  for (size_t i = 0; i < kTriggers; ++i) {
    kalvo::append_u16_le(triggers, 4);
    triggers.insert(triggers.end(), {kalvo::kClassAlderLrf, 0x00, 0x00, 0x00});
  }
  runtime.receive_bytes(
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, triggers, false));
  EXPECT_EQ(state().alder_lrf.measurement_count, kalvo::kMaxCommandBlocksPerFrame);
  EXPECT_EQ(runtime.protocol().dropped_command_blocks(),
            kTriggers - kalvo::kMaxCommandBlocksPerFrame);

  // A full standard frame of the smallest blocks (84 autofocus requests) is acted on whole,
  // while the step has blocks left: 256 - 128 - 84 leaves 44 for the second one.
  const auto autofocus = [this](size_t blocks) {
    Bytes payload = {0x00};
    for (size_t i = 0; i < blocks; ++i)
      payload.insert(payload.end(), {0x02, kalvo::kClassDayCamera, 0x03});
    const uint32_t before = state().day_camera.autofocus_request_count;
    runtime.receive_bytes(kalvo::KalvoFrameCodec::build_frame(payload));
    return state().day_camera.autofocus_request_count - before;
  };
  constexpr size_t kFullFrame = 84;
  const uint64_t dropped = runtime.protocol().dropped_command_blocks();
  EXPECT_EQ(autofocus(kFullFrame), kFullFrame);
  EXPECT_EQ(autofocus(kFullFrame),
            kalvo::kCommandBlocksPerStep - kalvo::kMaxCommandBlocksPerFrame - kFullFrame);
  EXPECT_EQ(autofocus(1), 0u);
  EXPECT_EQ(runtime.protocol().dropped_command_blocks() - dropped, 41u);

  // A vehicle attitude that was not acted on is no navigation sample either.
  const double roll = state().navigation.roll_rad;
  runtime.receive_bytes(frame({attitude(0.2, 0.0, 0.0)}));
  EXPECT_EQ(state().navigation.roll_rad, roll);
  EXPECT_FALSE(runtime.protocol().last_payload_carried_motion());

  // The next step acts again, from the first block of a frame.
  runtime.step_physics(kStepS);
  EXPECT_EQ(autofocus(kFullFrame), kFullFrame);
  runtime.receive_bytes(frame({attitude(0.2, 0.0, 0.0)}));
  EXPECT_TRUE(runtime.protocol().last_payload_carried_motion());

  // A position command cut from its frame does not count as sent with the mode command: entering
  // position mode then holds where the gimbal is, not an older target.
  Bytes position;
  append_scaled_i16(position, 0.3, 1e-4);
  append_scaled_i16(position, 0.0, 1e-4);
  append_scaled_i16(position, 0.5, 8.36e-5);
  position.push_back(0);
  runtime.receive_bytes(
      frame({block(0x00, 0x02, position), block(0x00, 0x00, {kGimbalModePosition})}));
  runtime.receive_bytes(frame({block(0x00, 0x00, {0x00})}));
  runtime.step_physics(kStepS);
  const double pan = state().pan.position_rad;
  Bytes flood;
  for (size_t i = 0; i + 1 < kalvo::kMaxCommandBlocksPerFrame; ++i) {
    kalvo::append_u16_le(flood, 2);
    flood.insert(flood.end(), {kalvo::kClassDayCamera, 0x03});
  }
  kalvo::append_u16_le(flood, 3);
  flood.insert(flood.end(), {kalvo::kClassGimbal, 0x00, kGimbalModePosition});
  kalvo::append_u16_le(flood, static_cast<uint16_t>(position.size() + 2));
  flood.insert(flood.end(), {kalvo::kClassGimbal, 0x02});
  flood.insert(flood.end(), position.begin(), position.end());
  runtime.receive_bytes(
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, flood, false));
  EXPECT_EQ(state().gimbal_mode, kGimbalModePosition);
  EXPECT_DOUBLE_EQ(state().position_target_pan_rad, pan);
}

TEST(SimulationParameters, TableAndRateClamps) {
  SimulationConfig config;
  std::vector<std::string> keys;
  std::vector<std::string> selectors;
  for_each_simulation_parameter(config, [&](const char* key, auto&& field) {
    keys.emplace_back(key);
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, SelectorParameter>) {
      selectors.push_back(std::string(key) + "<=" + std::to_string(field.max));
    }
  });
  EXPECT_EQ(keys.size(), kSimulationParameterCount);
  EXPECT_EQ(keys.size(), 186u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(keys.front(), "physics_rate_hz");
  EXPECT_EQ(keys.back(), "geotracking.max_feedforward_rate_rad_s");
  EXPECT_EQ(
      selectors,
      (std::vector<std::string>{
          "sensors.gimbal_model<=8", "sensors.day_camera_model<=3", "sensors.ir_camera_model<=7",
          "sensors.ir_lens_model<=3", "sensors.designator_model<=1", "sensors.pan_imu_model<=2",
          "sensors.tilt_gyro_model<=2", "lrf.model<=8", "lrf.range_mode<=3", "pointer.model<=3"}));

  struct Case {
    int physics, internal, sensor;
    int physics_out, internal_out, sensor_out;
  };
  for (const Case& c : {Case{0, 4000, 100, 1, 4000, 100}, Case{1000, 100, 100, 1000, 1000, 100},
                        Case{1000, 4000, -5, 1000, 4000, 1}, Case{-7, -7, 0, 1, 1, 1}}) {
    config.physics_rate_hz = c.physics;
    config.internal_rate_hz = c.internal;
    config.sensor_rate_hz = c.sensor;
    clamp_simulation_rates(config);
    EXPECT_EQ(config.physics_rate_hz, c.physics_out);
    EXPECT_EQ(config.internal_rate_hz, c.internal_out);
    EXPECT_EQ(config.sensor_rate_hz, c.sensor_out);
  }
}

}  // namespace
}  // namespace gimbal_simu
