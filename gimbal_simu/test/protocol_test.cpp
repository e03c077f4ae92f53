// The turret protocol engine on a plain state: command blocks, status blocks byte for byte, the
// auto output and the range finders' own reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gimbal_simu/kalvo_protocol.hpp"

namespace gimbal_simu::kalvo {
namespace {

using Bytes = std::vector<uint8_t>;
using Payloads = std::vector<Bytes>;

// The length byte counts the class, the id and the data but not itself, so it is data size plus 2.
// block(0x00, 0x00, {0x01}) gives 03 00 00 01. It is a single byte, so data must stay within 253
// bytes.
Bytes block(uint8_t cls, uint8_t id, const Bytes& data = {}) {
  Bytes b(3 + data.size());
  b[0] = static_cast<uint8_t>(data.size() + 2);
  b[1] = cls;
  b[2] = id;
  std::copy(data.begin(), data.end(), b.begin() + 3);
  return b;
}

// The flag is an int so that a negative value can mean "no flag byte at all", which a byte could
// not express. With -1 the payload starts directly with the length byte of its first block.
Bytes payload(std::initializer_list<Bytes> blocks, int flag = 0x00) {
  Bytes p;
  if (flag >= 0) p.push_back(static_cast<uint8_t>(flag));
  for (const Bytes& b : blocks) p.insert(p.end(), b.begin(), b.end());
  return p;
}

// The scale is the value of one count, so 0.2 at 1e-4 is sent as 2000. Values that are no whole
// number of counts are rounded on the wire, which is why the tests compare them with a tolerance
// of about one count.
Bytes i16(double value, double scale) {
  Bytes b;
  append_scaled_i16(b, value, scale);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u32(uint32_t v) {
  Bytes b;
  append_u32_le(b, v);
  return b;
}

// Blocks of reply payloads: (class, id, data) each.
struct Block {
  uint8_t cls;
  uint8_t id;
  Bytes data;
  bool operator==(const Block& o) const { return cls == o.cls && id == o.id && data == o.data; }
};
// Flattens the payloads into one list, so a test can count and compare blocks without caring where
// a reply was split. Each payload must open with flag 0x00, and at() throws on an empty one, which
// fails the test.
std::vector<Block> blocks_of(const Payloads& payloads) {
  std::vector<Block> out;
  for (const Bytes& p : payloads) {
    EXPECT_EQ(p.at(0), 0x00);
    for_each_block(p.data(), p.size(), false,
                   [&out](uint8_t cls, uint8_t id, const uint8_t* d, size_t n) {
                     // The data is copied out, so the result stays usable after the payloads are
                     // gone. status() relies on this, because it passes in a temporary.
                     out.push_back({cls, id, Bytes(d, d + n)});
                   });
  }
  return out;
}

// Runs the protocol engine without a runtime or a clock. Tests write the inputs into state and
// config, send payloads or poll, and read the effects back from the same state. Time stands still
// unless a test changes state.time_s.
class Protocol : public ::testing::Test {
 protected:
  // Called again after a change to config, so that the range finder and the engine start from the
  // new values. The new engine has an empty auto output table, but state is left as it was,
  // including tick counters and gates, so a test that needs a fresh state must reset it itself.
  void build() {
    lrf_ = std::make_unique<LrfSensor>(config.lrf);
    protocol_ = std::make_unique<KalvoProtocol>(state, config, *lrf_);
  }
  void SetUp() override { build(); }
  Payloads handle(const Bytes& p) { return protocol_->handle_payload(p); }
  // Asks the engine for one block directly, without a request payload. An id without status still
  // yields a block, with empty data, so at(0) holds for it too.
  Bytes status(uint8_t cls, uint8_t id) {
    ReplyPayloads reply;
    protocol_->append_status_block(reply, cls, id);
    const auto blocks = blocks_of(reply.take());
    return blocks.at(0).data;
  }
  // Ticks of the first `n` sensor ticks at which the auto output sent something.
  std::vector<uint64_t> auto_output_ticks(int n) {
    std::vector<uint64_t> ticks;
    for (int i = 0; i < n; ++i) {
      // The recorded number is the engine's own counter in state, which polling advances, not the
      // loop index. It carries on from earlier polls unless the test sets it back.
      if (!protocol_->poll_auto_output().empty()) ticks.push_back(state.auto_output_ticks);
    }
    return ticks;
  }

  SimulationConfig config;
  SimulationState state;
  // Declared before protocol_, which is built on *lrf_. Members are destroyed in reverse order, so
  // the engine goes first and the sensor outlives it.
  std::unique_ptr<LrfSensor> lrf_;
  std::unique_ptr<KalvoProtocol> protocol_;
};

TEST_F(Protocol, CommandsApplyWithOrWithoutFlagByte) {
  state.gimbal_mode = kGimbalModeRate;
  // Flag 0x00, then length 3, class 0x00, id 0x00 and the mode byte 1.
  EXPECT_TRUE(handle({0x00, 0x03, 0x00, 0x00, 0x01}).empty());
  EXPECT_EQ(state.gimbal_mode, kGimbalModePosition);
  EXPECT_TRUE(handle({0x01, 0x03, 0x00, 0x00, 0x03}).empty());  // advertising flag
  EXPECT_EQ(state.gimbal_mode, kGimbalModeGeotracking);
  EXPECT_TRUE(handle(payload({block(0x00, 0x00, {0x00})}, -1)).empty());  // no flag byte
  EXPECT_EQ(state.gimbal_mode, kGimbalModeRate);
  // A malformed length ends the walk; the blocks before it stay applied.
  handle(cat({payload({block(0x00, 0x07, {0x01})}), {0x01, 0x00}, block(0x00, 0x06, {0x00})}));
  EXPECT_TRUE(state.flip_requested);
  // The block 0x06 with value 0 sits behind the bad length. Length 1 cannot even cover class and
  // id, so the walk stops there and the camera keeps its power.
  EXPECT_TRUE(state.day_camera_powered);
}

TEST_F(Protocol, ModeAndPositionInEitherOrderTargetThePosition) {
  const Bytes position =
      block(0x00, 0x02, cat({i16(0.2, 1e-4), i16(-0.1, 1e-4), i16(-0.5, 8.36e-5), {0}}));
  const Bytes mode = block(0x00, 0x00, {0x01});
  for (const Bytes& p : {payload({mode, position}), payload({position, mode})}) {
    // Each pass starts again in rate mode, away from the target, so that entering position mode is
    // a real change. If the mode block captured the current position over the commanded one, the
    // pan target would read 1.0 instead of 0.2.
    state.gimbal_mode = kGimbalModeRate;
    state.pan.position_rad = 1.0;
    state.tilt.position_rad = 0.3;
    handle(p);
    EXPECT_EQ(state.gimbal_mode, kGimbalModePosition);
    EXPECT_NEAR(state.position_target_pan_rad, 0.2, 1e-4);
    EXPECT_NEAR(state.position_target_tilt_rad, -0.1, 1e-4);
    // The speed was sent as -0.5; only its magnitude is kept, as the direction follows from the
    // target.
    EXPECT_NEAR(state.position_speed_rad_s, 0.5, 1e-4);
  }
  // Mode 1 alone holds where the gimbal is.
  state.gimbal_mode = kGimbalModeRate;
  // The gimbal still stands at 1.0 and 0.3 from the loop, while the old target was 0.2 and -0.1,
  // so the checks tell holding apart from resuming the old target.
  handle(payload({mode}));
  EXPECT_DOUBLE_EQ(state.position_target_pan_rad, 1.0);
  EXPECT_DOUBLE_EQ(state.position_target_tilt_rad, 0.3);
}

TEST_F(Protocol, RateCommandsAndTheirTimeOut) {
  state.time_s = 2.0;
  handle(
      payload({block(0x00, 0x01, cat({i16(0.5, 8.36e-5), i16(-0.25, 8.36e-5), {20, 0}, {0x05}}))}));
  EXPECT_NEAR(state.pan_rate_command_rad_s, 0.5, 1e-4);
  EXPECT_NEAR(state.tilt_rate_command_rad_s, -0.25, 1e-4);
  // The time-out bytes {20, 0} are little-endian and count 10 ms units: 20 gives 200 ms, and the
  // deadline is 2.0 + 0.2 = 2.2 s.
  EXPECT_EQ(state.rate_command_remaining_ms, 200u);
  EXPECT_DOUBLE_EQ(state.rate_command_deadline_s, 2.2);
  EXPECT_TRUE(state.rate_zoom_scaling);
  EXPECT_FALSE(state.rate_zoom_use_ir);
  EXPECT_TRUE(state.scene_tracking_requested);
  // A time-out of 0 stops the motion at once: both rates become 0 although the block carries 0.5
  // and -0.25.
  handle(payload({block(0x00, 0x01, cat({i16(0.5, 8.36e-5), i16(-0.25, 8.36e-5), {0, 0}, {0}}))}));
  EXPECT_EQ(state.pan_rate_command_rad_s, 0.0);
  EXPECT_EQ(state.tilt_rate_command_rad_s, 0.0);
  // A block one byte short is ignored.
  handle(payload({block(0x00, 0x01, cat({i16(0.5, 8.36e-5), i16(-0.25, 8.36e-5), {20, 0}}))}));
  // The data has 6 bytes instead of 7. The rate was 0 before, so an accepted block would show up
  // here as 0.5.
  EXPECT_EQ(state.pan_rate_command_rad_s, 0.0);
}

TEST_F(Protocol, StatusRequestsAnswerBlockByBlock) {
  // The data of block 0x40 is a list of status ids within the class of the request. They are
  // answered in the order asked, and a repeated id is answered again.
  auto reply =
      handle(payload({block(0x00, 0x40, {0x91, 0x91, 0x81, 0x94}), block(0x02, 0x40, {0x88})}));
  ASSERT_EQ(reply.size(), 1u);
  const auto blocks = blocks_of(reply);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].id, 0x91);
  EXPECT_EQ(blocks[0], blocks[1]);
  // The name block, byte for byte, then empty blocks for ids without status.
  const std::string name = "GimbalSimu";
  // Length 0x0D is 13: class, id, the 10 letters of the name and a closing zero. That zero is the
  // first byte of the last insert below; the two empty blocks after it have length 2.
  Bytes expected = {0x0D, 0x00, 0x81};
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0x00, 0x02, 0x00, 0x94, 0x02, 0x02, 0x88});
  // Three header bytes and 14 data bytes make 17 per block. The comparison therefore starts at 1 +
  // 2 × 17 = 35, behind the flag byte and the two 0x91 blocks.
  const size_t status_91 = 3 + 14;
  EXPECT_EQ(Bytes(reply[0].begin() + 1 + 2 * status_91, reply[0].end()), expected);
}

TEST_F(Protocol, StatusBlocksHaveTheirSizes) {
  struct Case {
    uint8_t cls;
    uint8_t id;
    size_t size;
  };
  const Case cases[] = {
      {0x00, 0x80, 11}, {0x00, 0x81, 11}, {0x00, 0x82, 9},  {0x00, 0x83, 15}, {0x00, 0x84, 16},
      {0x00, 0x85, 17}, {0x00, 0x86, 13}, {0x00, 0x90, 26}, {0x00, 0x91, 14}, {0x00, 0x92, 1},
      {0x00, 0x93, 4},  {0x00, 0x95, 40}, {0x00, 0x96, 20}, {0x00, 0x97, 16}, {0x00, 0x98, 16},
      {0x00, 0xA0, 24}, {0x00, 0xC0, 12}, {0x00, 0x87, 0},  {0x00, 0x99, 0},  {0x02, 0x80, 8},
      {0x02, 0x81, 9},  {0x02, 0x82, 8},  {0x02, 0x83, 12}, {0x02, 0x84, 6},  {0x02, 0x85, 12},
      {0x02, 0x86, 15}, {0x02, 0x87, 6},  {0x02, 0x90, 7},  {0x02, 0xA0, 7},  {0x10, 0x80, 2},
      {0x20, 0x80, 6},  {0x50, 0x80, 3},  {0x61, 0x80, 4},  {0x61, 0x81, 6},  {0x61, 0x82, 5},
      {0x31, 0x80, 13}, {0x31, 0x81, 6},  {0x31, 0x82, 15}, {0x32, 0x80, 7},  {0x32, 0x81, 15},
      {0x32, 0x90, 10}, {0x44, 0x80, 0},
  };
  // Size 0 in the table stands for an id that has no status, such as 0x87 or the whole class 0x44.
  // A change to a block's layout has to be matched by its row here.
  for (const Case& c : cases) {
    EXPECT_EQ(status(c.cls, c.id).size(), c.size) << std::hex << int(c.cls) << "/" << int(c.id);
  }
  // The fitted equipment and the zoom records, from the configuration.
  config.sensors.icr_colored = true;
  config.pointer.model = 2;
  build();
  EXPECT_EQ(status(0x00, 0x80), (Bytes{1, 1, 1, 0, 1, 2, 1, 1, 1, 0x0B, 0x03}));
  EXPECT_EQ(status(0x00, 0x86), cat({i16(1.2, 1e-4),
                                     i16(0.12, 1e-4),
                                     i16(8.0, 0.1),
                                     i16(1.8, 1e-4),
                                     i16(0.18, 1e-4),
                                     i16(4.0, 0.1),
                                     {3}}));
}

TEST_F(Protocol, ALargeRequestIsSplitOverFramesAtBlockBoundaries) {
  const Bytes ids(8, 0x95);  // 8 blocks of 43 bytes: more than one frame holds
  const auto reply = handle(payload({block(0x00, 0x40, ids)}));
  ASSERT_EQ(reply.size(), 2u);
  for (const Bytes& p : reply) {
    EXPECT_LE(p.size(), kMaxFramePayload);
    EXPECT_FALSE(KalvoFrameCodec::build_frame(p).empty());
  }
  const auto blocks = blocks_of(reply);
  ASSERT_EQ(blocks.size(), 8u);
  // Nothing changes state between the blocks, so all eight must be identical. A block cut at the
  // frame boundary would break the count or this comparison.
  for (const Block& b : blocks) EXPECT_EQ(b, blocks[0]);
}

TEST_F(Protocol, StatusWordThresholdsAndTemperatures) {
  state.pan.temperature_c = 80.0;
  state.tilt.temperature_c = -200.4;
  state.day_camera_powered = true;
  state.ir_camera_powered = false;
  const Bytes s = status(0x00, 0x91);
  // The status word is a little-endian 32-bit value at data bytes 4 to 7; the pan and tilt
  // temperatures are single signed bytes at 11 and 12.
  const uint32_t word = read_u32_le(s.data() + 4);
  EXPECT_EQ(word, 0x38u | (1u << 9) | (1u << 14));
  EXPECT_EQ(s[11], 80);
  // -200.4 does not fit a signed byte and saturates at -128 instead of wrapping to a plausible
  // temperature.
  EXPECT_EQ(static_cast<int8_t>(s[12]), -128);
  state.tilt.temperature_c = 95.5;
  // Only the tilt temperature has changed since the first word, so bits 10 and 13 are what 95.5
  // adds; the other bits stay.
  EXPECT_EQ(read_u32_le(status(0x00, 0x91).data() + 4),
            0x38u | (1u << 9) | (1u << 10) | (1u << 13) | (1u << 14));
  EXPECT_EQ(status(0x00, 0x91)[12], 96);  // rounded half away from zero
}

TEST_F(Protocol, LaserModuleCodesAtTheLimits) {
  StrikerRuntimeState& s = state.striker;
  // One value just below and one just above the accepted range. A refused code leaves both the
  // stored code and the command counter untouched.
  for (uint32_t refused : {899999u, 2250001u}) {
    handle(payload({block(0x61, 0x00, u32(refused))}));
    EXPECT_EQ(s.code, 0u);
    EXPECT_EQ(s.code_command_count, 0u);
  }
  handle(payload({block(0x61, 0x00, u32(900000))}));
  EXPECT_EQ(s.code, 900000u);
  EXPECT_EQ(s.code_command_count, 1u);
  EXPECT_TRUE(s.flag_ready);
  EXPECT_EQ(s.state_code, 3);
  EXPECT_EQ(status(0x61, 0x80), u32(900000));
  // Fire needs an armed module; then the remaining seconds are reported.
  handle(payload({block(0x61, 0x01, {0x01, 10})}));
  EXPECT_EQ(s.firing, 0);
  // Blocks of one payload apply in order, so the 0x02 block arms the module before the fire block
  // is read. The requested 200 s is cut to 120 s, held as 120000 ms and reported in whole seconds.
  handle(payload({block(0x61, 0x02, {50}), block(0x61, 0x01, {0x01, 200})}));
  EXPECT_EQ(s.firing, 1);
  EXPECT_EQ(s.fire_remaining_ms, 120000u);  // capped at 120 s
  EXPECT_EQ(status(0x61, 0x82)[4], 120);
  // Stopping also discards the code: it reads 0 and is flagged invalid afterwards.
  handle(payload({block(0x61, 0x01, {0x00, 0})}));
  EXPECT_EQ(s.firing, 0);
  EXPECT_EQ(s.code, 0u);
  EXPECT_TRUE(s.flag_code_invalid);
}

TEST_F(Protocol, AutoOutputTableAndPeriods) {
  // Seventeen ids, 0x80 to 0x90, are offered to a table of 16. The last one is turned away, so the
  // final entry is 0x8F and no earlier entry is pushed out.
  for (int id = 0; id < 17; ++id)
    handle(payload({block(0x00, 0x3F, {0x02, static_cast<uint8_t>(0x80 + id), 50, 0})}));
  ASSERT_EQ(protocol_->auto_outputs().size(), 16u);
  EXPECT_EQ(protocol_->auto_outputs().back().block_id, 0x8F);
  // Id 0x80 is already listed, so its entry is updated in place. Period 0 does not remove it; it
  // is raised to the minimum of 2 ticks.
  handle(payload({block(0x00, 0x3F, {0x02, 0x80, 0, 0})}));
  ASSERT_EQ(protocol_->auto_outputs().size(), 16u);
  EXPECT_EQ(protocol_->auto_outputs().front().period, 2);

  build();
  handle(payload({block(0x00, 0x3F, {0x00, 0x91, 100, 0})}));
  EXPECT_EQ(auto_output_ticks(250), (std::vector<uint64_t>{100, 200}));
  build();
  // build() leaves state alone, so the counter still stands at 250 from the run before. The
  // expected ticks 2, 4, 6 count from 0, with the requested period 1 raised to 2.
  state.auto_output_ticks = 0;
  handle(payload({block(0x00, 0x3F, {0x00, 0x92, 1, 0})}));
  EXPECT_EQ(auto_output_ticks(6), (std::vector<uint64_t>{2, 4, 6}));
}

TEST_F(Protocol, RangeFinderReportsAndGates) {
  // A single measurement with report enabled answers at once when the fitted model matches.
  auto reply = handle(payload({block(0x31, 0x00, {0x00, 0x01})}));
  auto blocks = blocks_of(reply);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].cls, 0x31);
  EXPECT_EQ(blocks[0].id, 0x80);
  EXPECT_EQ(state.alder_lrf.measurement_count, 1);
  // Target selection asks for the report with age.
  blocks = blocks_of(handle(payload({block(0x31, 0x00, {0x00, 0x03})})));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].id, 0x82);
  // With the other type of range finder fitted, the same class 0x31 command gets no reply.
  config.lrf.model = 6;  // a Birch
  build();
  EXPECT_TRUE(handle(payload({block(0x31, 0x00, {0x00, 0x01})})).empty());

  config.lrf.model = 2;  // an Alder of 7000 m
  build();
  Bytes gates;
  append_i16_le(gates, -5);
  append_i16_le(gates, 20000);
  handle(payload({block(0x31, 0x01, gates)}));
  // Both gates are limited to what the model can measure: -5 becomes 0 and 20000 becomes 7000.
  EXPECT_EQ(state.alder_lrf.min_gate_m, 0);
  EXPECT_EQ(state.alder_lrf.max_gate_m, 7000);
  EXPECT_EQ(state.alder_lrf.gate_set, 1);

  // A measurement taken 25 s ago reports the saturated age.
  state.alder_lrf.measurement_time_s = state.time_s;
  state.time_s += 25.0;
  // The age is the last two of the 15 bytes. It stops at 10000 rather than growing with the 25 s.
  EXPECT_EQ(read_u16_le(status(0x31, 0x82).data() + 13), 10000);
}

TEST_F(Protocol, ContinuousRangeFinderRates) {
  struct Case {
    int sensor_rate_hz;
    uint8_t mode;
    std::vector<uint64_t> ticks;  // of the first 100
  };
  const Case cases[] = {
      {100, 2, {50, 100}},
      {100, 4, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {5, 4, {}},  // every tick, checked below
  };
  // The expected ticks follow from the sensor rate: at 100 Hz, mode 2 reports every 50 ticks (2
  // Hz) and mode 4 every 10 (10 Hz). At 5 Hz the 10 Hz of mode 4 exceeds the tick rate, so it is
  // held to one report per tick.
  for (const Case& c : cases) {
    config.sensor_rate_hz = c.sensor_rate_hz;
    // Clears the tick counter and the measuring mode of the previous case. The object is assigned
    // in place, and build() then makes an engine with no auto outputs, so every output counted
    // comes from the range finder.
    state = SimulationState{};
    build();
    handle(payload({block(0x31, 0x00, {c.mode, 0x01})}));
    const auto ticks = auto_output_ticks(100);
    if (c.sensor_rate_hz == 5) {
      EXPECT_EQ(ticks.size(), 100u);
    } else {
      EXPECT_EQ(ticks, c.ticks) << int(c.mode);
    }
  }
}

TEST_F(Protocol, NavigationDatesAndTimes) {
  // Builds the 9 bytes of a date, year first as a signed 16-bit value, and returns the
  // milliseconds since 1970 that the engine made of them. The status block 0x81 reports the date
  // in the same layout.
  const auto date = [this](int16_t year, int month, int day, int hour, int minute, int second,
                           uint16_t ms) {
    Bytes d;
    append_i16_le(d, year);
    d.insert(d.end(),
             {static_cast<uint8_t>(month), static_cast<uint8_t>(day), static_cast<uint8_t>(hour),
              static_cast<uint8_t>(minute), static_cast<uint8_t>(second)});
    append_u16_le(d, ms);
    handle(payload({block(0x02, 0x02, d)}));
    return state.navigation.utc_time_ms;
  };
  EXPECT_EQ(date(1970, 1, 1, 0, 0, 0, 0), 0u);
  // One millisecond before 1970 would be negative; the unsigned time is held at 0 instead of
  // wrapping.
  EXPECT_EQ(date(1969, 12, 31, 23, 59, 59, 999), 0u);
  EXPECT_EQ(date(2024, 2, 29, 12, 34, 56, 789), 1709210096789u);
  // Each field is limited by itself, without carrying into the next: month 13 becomes December and
  // minute 70 becomes 59.
  EXPECT_EQ(date(2024, 13, 40, 30, 70, 70, 0), date(2024, 12, 31, 23, 59, 59, 0));
  EXPECT_TRUE(state.navigation.utc_base_valid);

  // The reported date of the time base, and of time 0.
  Bytes ms;
  append_u64_le(ms, 1709210096789u);
  handle(payload({block(0x02, 0x03, ms)}));
  Bytes expected;
  append_u16_le(expected, 2024);
  expected.insert(expected.end(), {2, 29, 12, 34, 56});
  append_u16_le(expected, 789);
  EXPECT_EQ(status(0x02, 0x81), expected);
  state.navigation.utc_time_ms = 0;
  // The year is little-endian: B2 07 is 0x07B2, or 1970. Month and day count from 1.
  EXPECT_EQ(status(0x02, 0x81), (Bytes{0xB2, 0x07, 1, 1, 0, 0, 0, 0, 0}));
}

TEST_F(Protocol, CameraPointerAndPaletteCommands) {
  state.zoom_sync_follow_command = true;
  state.time_s = 1.0;
  handle(payload({block(0x20, 0x00, {0xF6})}));  // −10, no time-out given
  EXPECT_EQ(state.ir_camera.zoom_speed, -10.0);
  EXPECT_EQ(state.ir_camera.zoom_command_remaining_ms, 60000u);
  // The camera that was sent the latest zoom command leads the synchronised zoom: the infrared
  // command sets this flag, and the day camera command below clears it.
  EXPECT_TRUE(state.zoom_sync_ir_master);
  handle(payload({block(0x10, 0x01, {0x10, 0x27})}));  // 10000 × 1e-4 rad
  EXPECT_DOUBLE_EQ(state.day_camera.target_hfov_rad, 1.0);
  EXPECT_TRUE(state.day_camera.zoom_target_mode);
  EXPECT_FALSE(state.zoom_sync_ir_master);
  handle(payload({block(0x20, 0x02, {0x07, 13})}));
  // Neither 7 nor 13 is stored as sent; both read back as 3.
  EXPECT_EQ(state.ir_camera.palette_mode, 3);
  EXPECT_EQ(state.ir_camera.palette_index, 3);
  handle(payload({block(0x10, 0x02, {0x00, 0x05, 0x0A, 0x00})}));
  EXPECT_EQ(state.day_camera.manual_focus_speed, 5);
  // 0A 00 is 10 units of 10 ms, hence 100 ms.
  EXPECT_EQ(state.day_camera.focus_command_remaining_ms, 100u);
  handle(payload({block(0x50, 0x00, {0x01, 150})}));
  // The requested 150 percent is capped at 100. The block carries no duration, so the command gets
  // a fixed 8 s.
  EXPECT_EQ(state.pointer.power_percent, 100);
  EXPECT_EQ(state.pointer.command_remaining_ms, 8000u);
}

}  // namespace
}  // namespace gimbal_simu::kalvo
