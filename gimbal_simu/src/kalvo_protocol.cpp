/*
 * Decodes command payloads, each a run of blocks with a device class, a block id and data, and
 * turns them into changes of the shared SimulationState and into reply payloads. handle_payload
 * walks the blocks and passes each one through process_block to the handler of its class, within a
 * command budget. Status requests go through answer_status_block, which charges a reply budget,
 * then append_status_block, which has a builder fill scratch_ and copies it into ReplyPayloads.
 * poll_auto_output is the periodic path: it advances the tick counter and calls
 * append_status_block directly, so it spends no reply budget. Timed commands are stored as a
 * remaining time plus a deadline on the simulation clock.
 */
#include "gimbal_simu/kalvo_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/numeric.hpp"

namespace gimbal_simu::kalvo {

namespace {

// A signed 16-bit count at this scale reaches about 2.74 rad/s either way.
constexpr double kRateScale = 8.36e-5;  // rad/s per count
// A signed 16-bit count reaches 3.2767 rad, just past pi, so an angle wrapped to plus or minus pi
// fits.
constexpr double kAngleScale = 1e-4;    // rad per count
// 180 degrees is 1.8e9 counts, which fits a signed 32-bit field.
constexpr double kDegreesScale = 1e-7;  // degrees per count
constexpr int32_t kNoGroundPointCount = std::numeric_limits<int32_t>::min();
constexpr double kAltitudeScale = 0.001;  // m per count
constexpr double kVelocityScale = 0.01;   // m/s per count
// A component of 1.0 becomes about 32258 counts, just inside the signed 16-bit range.
constexpr double kQuaternionScale = 3.1e-5;
constexpr double kRadToDeg = 180.0 / kPi;
// Ages stop growing at 10 s, which also keeps them inside their 16-bit field.
constexpr uint16_t kMaxAgeMs = 10000;
// Serves both as the mode byte that requests a stop and as the stored mode afterwards. It lies
// outside the modes 1 to 4 that report periodically.
constexpr uint8_t kLrfStopped = 0xFF;
// Pointer commands carry no duration of their own, so each one is given this time.
constexpr uint32_t kPointerCommandMs = 8000;
// The requested time is a single byte, which could otherwise ask for up to 255 s.
constexpr uint8_t kMaxFireSeconds = 120;

// The result is one byte, so position must stay within 0 to 7. Flags at bit 8 and above have to be
// widened and shifted by the caller.
uint8_t bit(bool value, int position) {
  return static_cast<uint8_t>(value ? (1u << position) : 0u);
}

// Signed bytes of a date clamp into their field; 0x80 and above read as negative.
int clamp_field(uint8_t raw, int lo, int hi) {
  // For a month, 13 becomes 12, while 0xC8 reads as -56 and becomes 1.
  return std::clamp(static_cast<int>(static_cast<int8_t>(raw)), lo, hi);
}

// Temperatures travel as whole degrees in one signed byte, so the field spans -128 to 127 at most.
void append_temperature(std::vector<uint8_t>& out, double celsius) {
  append_i8(out, round_saturate<int8_t>(celsius));
}

// Camera zoom blocks 0x00 (speed) and 0x01 (target field of view), shared by both cameras.
void apply_zoom_speed(CameraStubState& camera, const uint8_t* data, size_t size, double now) {
  // Speed and target zooming exclude each other, so a speed command leaves target mode. The caller
  // must already have checked that there is at least one byte.
  camera.zoom_target_mode = false;
  camera.zoom_speed = static_cast<int8_t>(data[0]);
  // The duration is optional. Both of its bytes must be there, so a block of two bytes counts as
  // having none.
  if (size >= 3) {
    // The duration comes in steps of 10 ms: a count of 150 gives 1500 ms. The multiplication is
    // done in unsigned int, so the largest count, 65535, gives 655350 without overflow.
    camera.zoom_command_remaining_ms = read_u16_le(data + 1) * 10u;
    camera.zoom_command_deadline_s = now + camera.zoom_command_remaining_ms / 1000.0;
    // A duration of zero is a stop, whatever speed came with it.
    if (camera.zoom_command_remaining_ms == 0) camera.zoom_speed = 0.0;
  } else {
    // Without a duration the speed holds for 60 s, so a lost stop command cannot leave the zoom
    // command standing for good.
    camera.zoom_command_remaining_ms = 60000;
    camera.zoom_command_deadline_s = now + 60.0;
  }
}

// Switches to target mode and cancels a running speed command. The count is in 1e-4 rad, so 5000
// asks for a field of view of 0.5 rad. The caller must have checked for two bytes.
void apply_zoom_target(CameraStubState& camera, const uint8_t* data) {
  camera.target_hfov_rad = read_u16_le(data) * kAngleScale;
  camera.zoom_target_mode = true;
  camera.zoom_speed = 0.0;
  camera.zoom_command_remaining_ms = 0;
}

// Writes a position as three signed 32-bit fields, twelve bytes in all. The state holds radians
// and the wire holds degrees, hence the conversion before scaling.
void append_point(std::vector<uint8_t>& out, double latitude_rad, double longitude_rad,
                  double altitude_m) {
  append_scaled_i32(out, latitude_rad * kRadToDeg, kDegreesScale);
  append_scaled_i32(out, longitude_rad * kRadToDeg, kDegreesScale);
  append_scaled_i32(out, altitude_m, kAltitudeScale);
}

}  // namespace

// --- Free helpers ---------------------------------------------------------------------------

void ReplyPayloads::append_block(uint8_t device_class, uint8_t block_id, const uint8_t* data,
                                 size_t size) {
  // Data beyond the limit is cut off rather than refused, and the length byte below is computed
  // from the shortened size.
  const size_t n = std::min(size, kMaxStatusData);
  const size_t block = 3 + n;
  // A block is never split: if it does not fit in the last payload, a new one is started for it.
  if (payloads_.empty() || payloads_.back().size() + block > kMaxFramePayload) {
    payloads_.emplace_back();
    payloads_.back().reserve(kMaxFramePayload);
    // Each payload opens with a zero byte. It is already in size() when the next block is tested,
    // so the limit covers it.
    payloads_.back().push_back(0x00);
  }
  std::vector<uint8_t>& out = payloads_.back();
  // The length counts the class and id bytes but not itself. Four bytes of data give a length of 6
  // and a block of 7 bytes.
  out.push_back(static_cast<uint8_t>(n + 2));
  out.push_back(device_class);
  out.push_back(block_id);
  out.insert(out.end(), data, data + n);
}

// Sets the distance gates from two signed counts in metres that may come in either order. The
// caller must have checked for four bytes.
void apply_lrf_range_command(LrfRuntimeState& lrf, const uint8_t* data, LrfModel model) {
  // The cap of 15000 keeps the gates within int16_t even for a model with a longer range, which
  // the casts below rely on.
  const int limit = static_cast<int>(clamp_value(lrf_model_max_range_m(model), 0.0, 15000.0));
  const int a = std::clamp<int>(read_i16_le(data), 0, limit);
  const int b = std::clamp<int>(read_i16_le(data + 2), 0, limit);
  // With a limit of 15000, the pair 3000 and -5 is clamped to 3000 and 0, then stored as min 0 and
  // max 3000.
  lrf.min_gate_m = static_cast<int16_t>(std::min(a, b));
  lrf.max_gate_m = static_cast<int16_t>(std::max(a, b));
  // New gates also end any reporting and drop a pending measurement, so a ranging command has to
  // be sent again afterwards.
  lrf.mode = 0;
  lrf.report_enabled = 0;
  lrf.target_select = 0;
  lrf.gate_set = 1;
  lrf.measurement_pending = 0;
}

// Derives the reported flags and state numbers from present, code and locked. It has to run after
// a change to any of these, or the status replies and the fire check in process_druvel would work
// from old flags.
void refresh_striker_states(StrikerRuntimeState& s) {
  const bool locked = s.locked;
  struct Row {
    bool invalid, ready, loaded, fire_enabled;
    uint8_t lock_copy, state_code, state, summary;
    uint16_t state_copy;
  };
  // The initialisers below are positional: four flags, then lock_copy, state_code, state and
  // summary, then state_copy. Reordering the fields of Row would silently shift their meaning.
  Row row;
  // State 1 marks an absent unit, and gimbal_fault_word reports that state as a fault. The
  // presence test comes first, so the code does not matter here.
  if (s.present == 0) {
    row = {false, false,  false,
           false, locked, static_cast<uint8_t>(locked ? 4 : 0),
           1,     0,      static_cast<uint16_t>(locked ? 4 : 0)};
  } else if (s.code >= kStrikerMinCode && s.code <= kStrikerMaxCode) {
    // With a code in range, loaded and fire_enabled are set in both cases. Ready is dropped once
    // the unit is locked.
    row = locked ? Row{false, false, true, true, 1, 6, 8, 3, 6}
                 : Row{false, true, true, true, 0, 3, 7, 2, 3};
  } else {
    // Without a code in range firing is disabled. The invalid flag is raised only while unlocked.
    row = locked ? Row{false, false, false, false, 1, 4, 8, 3, 4}
                 : Row{true, false, false, false, 0, 0, 4, 1, 0};
  }
  s.flag_code_invalid = row.invalid;
  s.flag_ready = row.ready;
  s.flag_code_loaded = row.loaded;
  s.flag_fire_enabled = row.fire_enabled;
  s.lock_copy = row.lock_copy;
  s.state_code = row.state_code;
  s.state_code_high = 0;
  s.state = row.state;
  s.state_summary = row.summary;
  s.state_copy = row.state_copy;
}

// Counts days from 1 January 1970 to a Gregorian date, negative before it. Years are taken to
// start in March, so a leap day falls at the very end and needs no special case.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // January and February belong to the year that started the March before.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years. Subtracting 399 first makes the division round down for negative years,
  // so year_of_era stays within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Months count from March as 0, and (153 * m + 2) / 5 gives the days before month m: 0, 31, 61
  // and so on. For January m is 10, which gives 306. The -3 wraps in unsigned arithmetic and still
  // yields the right small number.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years hold 146097 days, and 719468 is the count from 1 March of year 0 to 1 January 1970.
  // For that date era is 4 and day_of_era is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// Inverse of days_from_civil, using the same eras and years that start in March.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  // Rounds down for negative day counts as well, so day_of_era stays within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365, so that the last day of a leap year
  // does not spill into the next year. Day 0 has day_of_era 135080: minus 92, plus 3, minus 0 is
  // 134991, and that over 365 is 369.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Turns the day within the March-based year back into a month. Day 306 gives mp 10, and the next
  // two lines make that day 1 of month 1.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year: 369 + 1600 + 1 is 1970.
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// --- Commands -------------------------------------------------------------------------------

KalvoProtocol::KalvoProtocol(SimulationState& state, const SimulationConfig& config,
                             const LrfSensor& lrf)
    : state_(state), config_(config), lrf_(lrf) {
  // configure_auto_output never lets the table exceed this count, so adding an entry later does
  // not reallocate it.
  auto_outputs_.reserve(kMaxAutoOutputs);
  // One buffer is reused for the status blocks, which saves an allocation for each of them.
  scratch_.reserve(kMaxStatusData);
}

// Walks the payload twice: first to count the blocks and look for a position command, then to act
// on them in order. Returns the reply payloads that the status requests and ranging commands
// produced.
std::vector<std::vector<uint8_t>> KalvoProtocol::handle_payload(const uint8_t* payload, size_t size,
                                                                bool extended) {
  // Blocks beyond the frame's or the step's count are skipped, not acted on: the first ones
  // keep their meaning (a flood cannot push out what came first) and the walk costs no work
  // beyond reading.
  const size_t allowed = std::min(kMaxCommandBlocksPerFrame, command_budget_blocks_);
  // A position command in the same payload as the mode command sets the targets, whichever
  // comes first.
  payload_has_position_command_ = false;
  size_t blocks = 0;
  for_each_block(payload, size, extended,
                 [this, &blocks, allowed](uint8_t cls, uint8_t id, const uint8_t*, size_t) {
                   // Only blocks that the second pass will act on are considered. A position
                   // command beyond the allowance sets no target, so it must not stop the mode
                   // command from holding the current position.
                   if (blocks++ < allowed && cls == kClassGimbal && id == 0x02) {
                     payload_has_position_command_ = true;
                   }
                 });
  last_payload_carried_motion_ = false;
  ReplyPayloads reply;
  size_t acted = 0;
  for_each_block(
      payload, size, extended,
      [this, &reply, &acted, allowed](uint8_t cls, uint8_t id, const uint8_t* data, size_t n) {
        // This leaves the lambda for one block only, so the walk itself still runs to the end of
        // the payload.
        if (acted == allowed) return;
        ++acted;
        // The mask ignores bits 0 and 2, so ids 0x00, 0x01, 0x04 and 0x05 match: attitude,
        // position, velocity and heading. The clock blocks 0x02 and 0x03 do not.
        if (cls == kClassNavigation && (id & 0xFA) == 0) {
          last_payload_carried_motion_ = true;
        }
        process_block(cls, id, data, n, reply);
      });
  // acted never exceeds allowed, which is at most the budget, so the unsigned subtraction cannot
  // wrap.
  command_budget_blocks_ -= acted;
  // With an allowance of 4 and a payload of 6 blocks, 4 are acted on and 2 are counted here.
  dropped_command_blocks_ += blocks - acted;
  // The flag describes this payload alone and must not influence a later mode command.
  payload_has_position_command_ = false;
  return reply.take();
}

// Routes a block by device class. A block of an unknown class is ignored without a reply, although
// handle_payload has already counted it as acted on.
void KalvoProtocol::process_block(uint8_t device_class, uint8_t block_id, const uint8_t* data,
                                  size_t size, ReplyPayloads& reply) {
  switch (device_class) {
    case kClassGimbal:
      process_gimbal(block_id, data, size, reply);
      break;
    case kClassNavigation:
      process_navigation(block_id, data, size, reply);
      break;
    case kClassDayCamera:
    case kClassIrCamera:
      process_camera(device_class, block_id, data, size, reply);
      break;
    case kClassAlderLrf:
    case kClassBirchLrf:
      process_lrf(device_class, block_id, data, size, reply);
      break;
    case kClassPointer:
      process_pointer(block_id, data, size, reply);
      break;
    case kClassDruvel:
      process_druvel(block_id, data, size, reply);
      break;
    default:
      break;
  }
}

// Each data byte of a status request is the id of one wanted block. Ids beyond the cap for one
// request are counted as dropped and get no answer.
void KalvoProtocol::append_status_requests(uint8_t device_class, const uint8_t* ids, size_t count,
                                           ReplyPayloads& reply) {
  const size_t answered = std::min(count, kMaxStatusBlocksPerRequest);
  dropped_reply_blocks_ += count - answered;
  for (size_t i = 0; i < answered; ++i) answer_status_block(reply, device_class, ids[i]);
}

void KalvoProtocol::answer_status_block(ReplyPayloads& reply, uint8_t device_class,
                                        uint8_t block_id) {
  // Checked before the block is built, so that a flood costs no work either; the last block
  // may overrun the budget by its own size.
  if (reply_budget_bytes_ == 0) {
    ++dropped_reply_blocks_;
    return;
  }
  append_status_block(reply, device_class, block_id);
  // Relies on scratch_ still holding the block that append_status_block just built. The 3 stands
  // for the length, class and id bytes, and the data is capped as in append_block, so the charge
  // matches the bytes sent.
  const size_t block_bytes = 3 + std::min(scratch_.size(), kMaxStatusData);
  // Stops at zero instead of wrapping. With 5 bytes left, a block of 19 bytes still goes out and
  // leaves 0, which refuses the next request.
  reply_budget_bytes_ -= std::min(reply_budget_bytes_, block_bytes);
}

// Stores the mode and resets what depends on it. The integrated gyro angles restart from zero on
// every mode command, even one that repeats the current mode.
void KalvoProtocol::apply_gimbal_mode(uint8_t mode) {
  const uint8_t previous = state_.gimbal_mode;
  state_.gimbal_mode = mode;
  state_.gyro_integrated_angles = {0.0, 0.0, 0.0};
  if (mode == kGimbalModePosition) {
    // Entering position mode without a target in the same payload holds where the gimbal is.
    if (previous != kGimbalModePosition && !payload_has_position_command_) {
      state_.position_target_pan_rad = state_.pan.position_rad;
      state_.position_target_tilt_rad = state_.tilt.position_rad;
    }
    state_.geotracking_status = GeotrackingStatus::idle;
  } else if (mode != kGimbalModeGeotracking) {
    state_.geotracking_status = GeotrackingStatus::idle;
  }
}

// Each case tests for a minimum size: a shorter block changes nothing, and extra bytes at the end
// are ignored.
void KalvoProtocol::process_gimbal(uint8_t id, const uint8_t* data, size_t size,
                                   ReplyPayloads& reply) {
  const double now = state_.time_s;
  switch (id) {
    case 0x00:
      if (size >= 1) apply_gimbal_mode(data[0]);
      break;
    case 0x01:
      if (size >= 7) {
        state_.pan_rate_command_rad_s = read_scaled_i16(data, kRateScale);
        state_.tilt_rate_command_rad_s = read_scaled_i16(data + 2, kRateScale);
        // The duration is in steps of 10 ms, so 500 holds the rates for 5000 ms.
        state_.rate_command_remaining_ms = read_u16_le(data + 4) * 10u;
        state_.rate_zoom_scaling = (data[6] & 0x01) != 0;
        state_.rate_zoom_use_ir = (data[6] & 0x02) != 0;
        state_.scene_tracking_requested = (data[6] & 0x04) != 0;
        state_.rate_command_deadline_s = now + state_.rate_command_remaining_ms / 1000.0;
        // A zero duration means stop, so the rates just read are cleared as well. The zoom and
        // scene tracking options of the same block still apply.
        if (state_.rate_command_remaining_ms == 0) {
          state_.pan_rate_command_rad_s = 0.0;
          state_.tilt_rate_command_rad_s = 0.0;
        }
      }
      break;
    case 0x02:
      if (size >= 7) {
        state_.position_target_pan_rad = read_scaled_i16(data, kAngleScale);
        state_.position_target_tilt_rad = read_scaled_i16(data + 2, kAngleScale);
        // Only the magnitude of the speed is kept: -1000 and 1000 counts both give 0.0836 rad/s.
        state_.position_speed_rad_s = std::fabs(read_scaled_i16(data + 4, kRateScale));
      }
      break;
    case 0x03:
      if (size >= 12) {
        // Stores the target only. Following it takes a separate mode command, so target and mode
        // may arrive in different payloads.
        state_.geotracking_target_latitude_rad = read_scaled_i32(data, kDegreesScale) * kDegToRad;
        state_.geotracking_target_longitude_rad =
            read_scaled_i32(data + 4, kDegreesScale) * kDegToRad;
        state_.geotracking_target_altitude_m = read_scaled_i32(data + 8, kAltitudeScale);
        state_.geotracking_target_valid = true;
      }
      break;
    case 0x05:
      if (size >= 1) {
        state_.nuc_command = data[0];
        // The counter makes a repeat of the same command value visible as a new command.
        ++state_.nuc_command_count;
      }
      break;
    case 0x06:
      if (size >= 1) {
        // One byte carries both switches, so a clear bit turns that camera off; there is no way to
        // leave one unchanged.
        state_.day_camera_powered = (data[0] & 0x01) != 0;
        state_.ir_camera_powered = (data[0] & 0x02) != 0;
      }
      break;
    case 0x07:
      if (size >= 1) state_.flip_requested = (data[0] & 0x01) != 0;
      break;
    case 0x08:
      if (size >= 1) {
        state_.zoom_sync_enabled = (data[0] & 0x01) != 0;
        state_.zoom_sync_ir_master = (data[0] & 0x02) != 0;
        state_.zoom_sync_follow_command = (data[0] & 0x04) != 0;
      }
      break;
    case 0x09:
      if (size >= 1) {
        state_.auxiliary_switch_1 = (data[0] & 0x01) != 0;
        state_.auxiliary_switch_2 = (data[0] & 0x02) != 0;
      }
      break;
    case 0x0A:
      if (size >= 6) {
        // Tilt comes first here, whereas block 0x02 carries pan first.
        state_.preset_target_tilt_rad = read_scaled_i16(data, kAngleScale);
        state_.preset_target_pan_rad = read_scaled_i16(data + 2, kAngleScale);
        state_.preset_duration_ms = static_cast<uint16_t>(read_u16_le(data + 4) * 10u);
      }
      break;
    case kAutoOutputId:
      if (size >= 4) configure_auto_output(data[0], data[1], read_u16_le(data + 2));
      break;
    case kStatusRequestId:
      append_status_requests(kClassGimbal, data, size, reply);
      break;
    default:
      break;
  }
}

// Stores the UTC value along with the simulation time at which it was received, so that the two
// form a reference pair for advancing the clock.
void KalvoProtocol::set_utc_time_ms(uint64_t ms) {
  NavigationRuntimeState& nav = state_.navigation;
  nav.utc_time_ms = ms;
  nav.utc_base_ms = ms;
  nav.utc_base_time_s = state_.time_s;
  nav.utc_base_valid = true;
}

void KalvoProtocol::process_navigation(uint8_t id, const uint8_t* data, size_t size,
                                       ReplyPayloads& reply) {
  NavigationRuntimeState& nav = state_.navigation;
  switch (id) {
    case 0x00:
      if (size >= 6) {
        nav.roll_rad = read_scaled_i16(data, kAngleScale);
        nav.pitch_rad = read_scaled_i16(data + 2, kAngleScale);
        nav.yaw_rad = wrap_pi(read_scaled_i16(data + 4, kAngleScale));
        // Must follow the three angles: block 0x82 reports the quaternion and 0x84 the angles, and
        // the two would otherwise describe different attitudes.
        update_quaternion_from_rpy(nav);
        // The heading block 0x05 sets 0x20 alone, so 0x04 tells that roll and pitch have been
        // supplied too.
        nav.status_flags |= 0x04 | 0x20;
      }
      break;
    case 0x01:
      if (size >= 12) {
        nav.latitude_rad = read_scaled_i32(data, kDegreesScale) * kDegToRad;
        nav.longitude_rad = read_scaled_i32(data + 4, kDegreesScale) * kDegToRad;
        nav.altitude_m = read_scaled_i32(data + 8, kAltitudeScale);
        // The 0x40 bit is shared with block 0x06, which can clear it again.
        nav.status_flags |= 0x08 | 0x40;
      }
      break;
    case 0x02:
      if (size >= 9) {
        const int64_t year = read_i16_le(data);
        const int month = clamp_field(data[2], 1, 12);
        const int day = clamp_field(data[3], 1, 31);
        const int hour = clamp_field(data[4], 0, 23);
        const int minute = clamp_field(data[5], 0, 59);
        const int second = clamp_field(data[6], 0, 59);
        // The day is limited to 31 whatever the month, and the day count simply runs on: 31
        // February 2023 gives the same count as 3 March.
        const int64_t days =
            days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
        // days is 64 bits wide, which carries the whole sum in 64 bits. The milliseconds are not
        // clamped, so 1500 adds one and a half seconds.
        const int64_t ms =
            (days * 86400 + hour * 3600 + minute * 60 + second) * 1000 + read_u16_le(data + 7);
        // The clock is unsigned, so a date before 1970 becomes 0 instead of a huge value.
        set_utc_time_ms(ms < 0 ? 0 : static_cast<uint64_t>(ms));
      }
      break;
    case 0x03:
      if (size >= 8) set_utc_time_ms(read_u64_le(data));
      break;
    case 0x04:
      if (size >= 6) {
        nav.velocity_north_m_s = read_scaled_i16(data, kVelocityScale);
        nav.velocity_east_m_s = read_scaled_i16(data + 2, kVelocityScale);
        nav.velocity_down_m_s = read_scaled_i16(data + 4, kVelocityScale);
        nav.status_flags |= 0x10;
      }
      break;
    case 0x05:
      if (size >= 2) {
        nav.yaw_rad = wrap_pi(read_scaled_i16(data, kAngleScale));
        update_quaternion_from_rpy(nav);
        nav.status_flags |= 0x20;
      }
      break;
    case 0x06:
      if (size >= 4) {
        nav.nav_status_word = read_u16_le(data);
        nav.satellite_count = data[2];
        // Unlike the other blocks, this one can also take the flag away.
        if (data[3] & 0x01) {
          nav.status_flags |= 0x40;
        } else {
          nav.status_flags &= static_cast<uint8_t>(~0x40u);
        }
      }
      break;
    case 0x07:
      // This altitude goes out in status block 0x85 even when there is no ground point.
      if (size >= 4) nav.los_altitude_m = read_scaled_i32(data, kAltitudeScale);
      break;
    case 0x10:
      if (size >= 2) {
        nav.nav_mode = data[0];
        // Replaces bit 0 only and keeps the other auxiliary bits.
        nav.aux_flags = static_cast<uint8_t>((nav.aux_flags & ~0x01u) | (data[1] & 0x01u));
      }
      break;
    case 0x20:
      if (size >= 1) nav.gyro_report_flags = data[0] & 0x03;
      break;
    case kStatusRequestId:
      append_status_requests(kClassNavigation, data, size, reply);
      break;
    default:
      break;
  }
}

// Serves both cameras. Several ids mean different things for each: 0x02 is focus on the day camera
// and palette on the infrared one, and 0x04 is filters on the first and focus on the second.
void KalvoProtocol::process_camera(uint8_t device_class, uint8_t id, const uint8_t* data,
                                   size_t size, ReplyPayloads& reply) {
  const bool day = device_class == kClassDayCamera;
  CameraStubState& camera = day ? state_.day_camera : state_.ir_camera;
  const double now = state_.time_s;
  // Set only when a zoom block was long enough to be applied, so a short one cannot change which
  // camera leads.
  bool zoom_command = false;
  switch (id) {
    case 0x00:
      if (size >= 1) {
        apply_zoom_speed(camera, data, size, now);
        zoom_command = true;
      }
      break;
    case 0x01:
      if (size >= 2) {
        apply_zoom_target(camera, data);
        zoom_command = true;
      }
      break;
    case 0x02:
      if (day && size >= 1) {
        const uint8_t mode = data[0];
        // The stored mode is limited to 2, while the manual case below tests the raw byte.
        camera.focus_mode = std::min<uint8_t>(mode, 2);
        // Every focus command first cancels a running manual movement. Only mode 0 with a speed
        // and a duration starts a new one.
        camera.manual_focus_speed = 0;
        camera.focus_command_remaining_ms = 0;
        camera.focus_command_deadline_s = now;
        if (mode == 0 && size >= 4) {
          camera.manual_focus_speed = static_cast<int8_t>(data[1]);
          camera.focus_command_remaining_ms = read_u16_le(data + 2) * 10u;
          camera.focus_command_deadline_s = now + camera.focus_command_remaining_ms / 1000.0;
          if (camera.focus_command_remaining_ms == 0) camera.manual_focus_speed = 0;
        }
      } else if (!day && size >= 2) {
        camera.palette_mode = data[0] & 0x03;
        // The index wraps around five entries, so 7 selects 2.
        camera.palette_index = data[1] % 5;
      }
      break;
    case 0x03:
      // Needs no data, hence no size check. The counter lets each request be told apart.
      ++camera.autofocus_request_count;
      break;
    case 0x04:
      if (day && size >= 1) {
        camera.monochrome = (data[0] & 0x01) != 0;
        camera.filter_option = (data[0] & 0x02) != 0;
      } else if (!day && size >= 3) {
        camera.focus_command_remaining_ms = read_u16_le(data + 1) * 10u;
        // The speed byte is signed. A zero duration stops the movement whatever the speed.
        camera.manual_focus_speed = camera.focus_command_remaining_ms == 0
                                        ? int16_t{0}
                                        : int16_t{static_cast<int8_t>(data[0])};
        camera.focus_command_deadline_s = now + camera.focus_command_remaining_ms / 1000.0;
      }
      break;
    case 0x05:
      if (size >= 1) {
        if (day) {
          // Id 0x05 switches digital zoom on the infrared camera only; the day camera uses 0x06
          // for that.
          camera.colour_cast = data[0] != 0;
        } else {
          camera.digital_zoom_enabled = data[0] != 0;
        }
      }
      break;
    case 0x06:
      if (day && size >= 1) camera.digital_zoom_enabled = data[0] != 0;
      break;
    case kStatusRequestId:
      append_status_requests(device_class, data, size, reply);
      break;
    default:
      break;
  }
  // With "follow the command" the camera last commanded leads the zoom synchronisation.
  if (zoom_command && state_.zoom_sync_follow_command) state_.zoom_sync_ir_master = !day;
}

void KalvoProtocol::process_pointer(uint8_t id, const uint8_t* data, size_t size,
                                    ReplyPayloads& reply) {
  PointerState& p = state_.pointer;
  if (id == 0x00 && size >= 2) {
    p.enabled = data[0] & 0x01;
    p.power_percent = std::min<uint8_t>(data[1], 100);
    ++p.command_count;
    // Every accepted command restarts the 8 s, including one that clears the enable bit.
    p.command_remaining_ms = kPointerCommandMs;
    p.command_deadline_s = state_.time_s + kPointerCommandMs / 1000.0;
  } else if (id == kStatusRequestId) {
    append_status_requests(kClassPointer, data, size, reply);
  }
}

void KalvoProtocol::process_lrf(uint8_t device_class, uint8_t id, const uint8_t* data, size_t size,
                                ReplyPayloads& reply) {
  const bool alder = device_class == kClassAlderLrf;
  LrfRuntimeState& lrf = alder ? state_.alder_lrf : state_.birch_lrf;
  const LrfModel model = config_.lrf.model;
  if (id == 0x00 && size >= 2) {
    // A stop returns before any trigger or reply. The gates and the auxiliary flag keep their
    // values.
    if (data[0] == kLrfStopped) {
      lrf.mode = kLrfStopped;
      lrf.report_enabled = 0;
      lrf.target_select = 0;
      lrf.measurement_pending = 0;
      return;
    }
    lrf.mode = data[0];
    lrf.report_enabled = data[1] & 0x01;
    // Bits 1 to 3 hold the selection: 0x05 enables reports and selects 2.
    lrf.target_select = (data[1] >> 1) & 0x07;
    if (alder) {
      lrf_.trigger_alder(state_);
    } else {
      lrf_.trigger_birch(state_);
    }
    // The trigger above runs for either class, but a report goes out only if the configured model
    // belongs to the class addressed.
    const bool fitted = alder ? lrf_model_is_alder(model) : lrf_model_is_birch(model);
    // Mode 0 is the single measurement and is answered at once, after the trigger so that the
    // reply reads the updated state. The repeating modes are served by poll_lrf_auto_output.
    if (fitted && lrf.report_enabled && lrf.mode == 0) {
      // With a target selected, the reply is the fuller block: 0x82 adds the age to what 0x80
      // holds, and 0x81 lists all the ranges instead of the first one only.
      const uint8_t report = lrf.target_select != 0 ? (alder ? 0x82 : 0x81) : 0x80;
      answer_status_block(reply, device_class, report);
    }
  } else if (id == 0x01 && size >= 4) {
    apply_lrf_range_command(lrf, data, model);
  } else if (id == (alder ? 0x02 : 0x04) && size >= 1) {
    lrf.auxiliary_flag = data[0] & 0x01;
  } else if (id == kStatusRequestId) {
    append_status_requests(device_class, data, size, reply);
  }
}

void KalvoProtocol::process_druvel(uint8_t id, const uint8_t* data, size_t size,
                                   ReplyPayloads& reply) {
  StrikerRuntimeState& s = state_.striker;
  const double now = state_.time_s;
  if (id == 0x00 && size >= 4) {
    const uint32_t code = read_u32_le(data);
    // A locked unit keeps its code, and a code out of range is ignored and not counted.
    if (!s.locked && code >= kStrikerMinCode && code <= kStrikerMaxCode) {
      s.code = code;
      s.code_copy = code;
      ++s.code_command_count;
      refresh_striker_states(s);
    }
  } else if (id == 0x01 && size >= 2) {
    // Counts every fire command that is long enough, refused ones and stops included.
    ++s.fire_command_count;
    const uint8_t seconds = std::min(data[1], kMaxFireSeconds);
    // A stop also releases the lock and clears the code. The refresh comes after both changes so
    // that the flags match them.
    if ((data[0] & 0x01) == 0) {
      s.firing = 0;
      s.fire_remaining_ms = 0;
      s.fire_deadline_s = now;
      s.locked = false;
      s.code = 0;
      s.code_copy = 0;
      ++s.code_command_count;
      refresh_striker_states(s);
    } else if (seconds != 0 && s.flag_fire_enabled && s.armed) {
      s.firing = 1;
      s.fire_remaining_ms = seconds * 1000u;
      s.fire_deadline_s = now + seconds;
    } else {
      // A refused request also ends a firing in progress, but unlike a stop it keeps the code and
      // the lock.
      s.firing = 0;
      s.fire_remaining_ms = 0;
      s.fire_deadline_s = now;
    }
  } else if (id == 0x02 && size >= 1) {
    // Arming lasts for a limited time in steps of 100 ms, at most 25.5 s. A zero disarms at once.
    s.arm_remaining_ms = data[0] * 100u;
    s.arm_deadline_s = now + s.arm_remaining_ms / 1000.0;
    s.armed = s.arm_remaining_ms != 0 && now < s.arm_deadline_s;
  } else if (id == kStatusRequestId) {
    append_status_requests(kClassDruvel, data, size, reply);
  }
}

// Registers a status block for periodic output, or changes the period of one already there, so a
// pair of class and id never appears twice. Once the table is full, new pairs are ignored.
void KalvoProtocol::configure_auto_output(uint8_t device_class, uint8_t block_id, uint16_t period) {
  // The period is in ticks of poll_auto_output. 0 and 1 are raised to 2, so a block goes out at
  // most every second tick.
  const uint16_t p = std::max<uint16_t>(period, 2);
  for (AutoOutput& entry : auto_outputs_) {
    if (entry.device_class == device_class && entry.block_id == block_id) {
      entry.period = p;
      return;
    }
  }
  if (auto_outputs_.size() < kMaxAutoOutputs) auto_outputs_.push_back({device_class, block_id, p});
}

// --- Status ---------------------------------------------------------------------------------

void KalvoProtocol::append_status_block(ReplyPayloads& reply, uint8_t device_class,
                                        uint8_t block_id) {
  // The builders only append, so bytes of the previous block would otherwise lead this one.
  scratch_.clear();
  switch (device_class) {
    case kClassGimbal:
      build_gimbal_status(block_id, scratch_);
      break;
    case kClassNavigation:
      build_navigation_status(block_id, scratch_);
      break;
    case kClassDayCamera:
      build_day_status(block_id, scratch_);
      break;
    case kClassIrCamera:
      build_ir_status(block_id, scratch_);
      break;
    case kClassPointer:
      build_pointer_status(block_id, scratch_);
      break;
    case kClassDruvel:
      build_druvel_status(block_id, scratch_);
      break;
    case kClassAlderLrf:
      build_alder_status(block_id, scratch_);
      break;
    case kClassBirchLrf:
      build_birch_status(block_id, scratch_);
      break;
    default:
      break;
  }
  // An id that no builder knows leaves the buffer empty and is still answered, with a block that
  // has a header and no data.
  reply.append_block(device_class, block_id, scratch_);
}

uint32_t KalvoProtocol::gimbal_status_word() const {
  const double pan = state_.pan.temperature_c;
  const double tilt = state_.tilt.temperature_c;
  const ThermalConfig& t = config_.thermal;
  // One axis above the threshold is enough; a temperature equal to it does not count.
  const auto above = [&](double threshold) { return pan > threshold || tilt > threshold; };
  uint32_t word = 0x38;  // bits 3 to 5 are always set
  word |= bit(state_.flip.flip_state, 6);
  word |= bit(state_.zoom_sync_enabled, 7);
  // From bit 8 on the flags are widened before the shift, because bit() returns a single byte.
  word |= static_cast<uint32_t>(state_.zoom_sync_ir_master) << 8;
  word |= static_cast<uint32_t>(above(t.warning_temperature_c)) << 9;
  word |= static_cast<uint32_t>(above(t.fault_temperature_c)) << 10;
  word |= static_cast<uint32_t>(state_.auxiliary_switch_1) << 11;
  word |= static_cast<uint32_t>(state_.auxiliary_switch_2) << 12;
  word |= static_cast<uint32_t>(above(t.critical_temperature_c)) << 13;
  word |= static_cast<uint32_t>(state_.day_camera_powered) << 14;
  word |= static_cast<uint32_t>(state_.ir_camera_powered) << 15;
  return word;
}

// Collects the fault bits for status block 0x93. An axis is overloaded when its acceleration load
// and the wind load together reach the trigger.
uint32_t KalvoProtocol::gimbal_fault_word() const {
  const MotorFaultConfig& f = config_.status4;
  const auto threshold = [&f](const AxisPhysicsConfig& axis) {
    // Without a configured threshold, the largest acceleration the motor can give is used: 2 Nm on
    // 0.5 kg m2 gives 4 rad/s2. The floors of 1e-6 here and below prevent a division by zero.
    if (f.motor_fault_acceleration_threshold_rad_s2 > 1e-6)
      return f.motor_fault_acceleration_threshold_rad_s2;
    return std::max(axis.max_torque_nm, 1e-6) / std::max(axis.inertia_kg_m2, 1e-6);
  };
  const double wind =
      std::max(state_.airflow_m_s, 0.0) / std::max(f.motor_fault_relative_wind_threshold_m_s, 1e-6);
  const double trigger = std::max(f.motor_fault_trigger_load, 1e-6);
  const auto overloaded = [&](const AxisRuntimeState& axis, const AxisPhysicsConfig& config) {
    // Both loads are fractions of their thresholds. An acceleration of 2 against 4 and a wind of 5
    // against 10 add up to 1.0, which trips a trigger of 1.0.
    return std::fabs(axis.acceleration_rad_s2) / threshold(config) + wind >= trigger;
  };
  uint32_t word = 0;
  word |= static_cast<uint32_t>(overloaded(state_.tilt, config_.tilt)) << 6;
  word |= static_cast<uint32_t>(overloaded(state_.pan, config_.pan)) << 7;
  word |= static_cast<uint32_t>(geotracking_status_is_error(state_.geotracking_status)) << 8;
  word |= static_cast<uint32_t>(geotracking_status_is_limited(state_.geotracking_status)) << 9;
  const StrikerRuntimeState& s = state_.striker;
  // State 1 is a fault by itself and state 0 never is. Any other state is one only if the stub is
  // inactive or reports a non-zero status byte.
  const bool striker_fault =
      s.state == 1 || (s.state != 0 && (!s.stub_active || s.status_byte != 0));
  word |= static_cast<uint32_t>(striker_fault) << 16;
  return word;
}

// Appends the data of one status block. The order and width of the fields are the wire format, and
// an unknown id appends nothing.
void KalvoProtocol::build_gimbal_status(uint8_t id, std::vector<uint8_t>& out) const {
  const SimulationState& s = state_;
  switch (id) {
    case 0x80: {
      const std::vector<uint8_t> config = build_gimbal_config_payload(config_);
      out.insert(out.end(), config.begin(), config.end());
      break;
    }
    case 0x81:
      append_c_string(out, "GimbalSimu");
      break;
    case 0x82:
      append_c_string(out, "SIM-0001");
      break;
    case 0x83:
      append_c_string(out, "GimbalSimu 0.1");
      break;
    case 0x84:
      append_c_string(out, "PanMotorSim 0.1");
      break;
    case 0x85:
      append_c_string(out, "TiltMotorSim 0.1");
      break;
    case 0x86:
      for (const CameraZoomConfig* zoom : {&config_.day_zoom, &config_.ir_zoom}) {
        append_scaled_i16(out, zoom->wide_hfov_rad, kAngleScale);
        append_scaled_i16(out, zoom->tele_hfov_rad, kAngleScale);
        // Digital zoom goes out in tenths, so 4.0 is sent as 40.
        append_scaled_i16(out, zoom->max_digital_zoom, 0.1);
      }
      append_u8(out, 3);
      break;
    case 0x90:
      append_float_le(out, static_cast<float>(s.pan.position_rad));
      append_float_le(out, static_cast<float>(s.tilt.position_rad));
      append_u16_le(out, s.day_camera.hfov_1e4_rad);
      append_u16_le(out, s.ir_camera.hfov_1e4_rad);
      for (const CameraStubState* camera : {&s.day_camera, &s.ir_camera}) {
        append_u8(out, static_cast<uint8_t>(camera->zoom_percent));
        append_u16_le(out, camera->digital_zoom_x100);
        append_float_le(out, camera->zoom_ratio);
      }
      break;
    case 0x91:
      append_u8(out, 1);
      append_u8(out, s.gimbal_mode);
      append_u16_le(out, 0x003F);
      append_u32_le(out, gimbal_status_word());
      append_u16_le(out, 0);
      append_u8(out, 31);
      append_temperature(out, s.pan.temperature_c);
      append_temperature(out, s.tilt.temperature_c);
      append_i8(out, 45);
      break;
    case 0x92:
      append_u8(out,
                static_cast<uint8_t>(bit(s.day_camera_powered, 0) | bit(s.ir_camera_powered, 1)));
      break;
    case 0x93:
      append_u32_le(out, gimbal_fault_word());
      break;
    case 0x95:
      // Carries all the encoder words, with rates and angles as floats. Blocks 0x96 to 0x98 each
      // send a smaller selection of the same data.
      for (uint32_t word : s.encoder_report_words) append_u32_le(out, word);
      for (double rate : s.gyro_report_rates) append_float_le(out, static_cast<float>(rate));
      for (double angle : s.gyro_integrated_angles) append_float_le(out, static_cast<float>(angle));
      break;
    case 0x96:
      append_u32_le(out, s.encoder_report_words[0]);
      append_u32_le(out, s.encoder_report_words[1]);
      // Here the rates and angles are 16-bit counts of 1e-4, which shortens the block at the cost
      // of range and resolution.
      for (double rate : s.gyro_report_rates) append_scaled_i16(out, rate, kAngleScale);
      for (double angle : s.gyro_integrated_angles) append_scaled_i16(out, angle, kAngleScale);
      break;
    case 0x97:
      append_u32_le(out, s.encoder_report_words[0]);
      append_u32_le(out, s.encoder_report_words[1]);
      append_float_le(out, static_cast<float>(s.gyro_integrated_angles[0]));
      append_float_le(out, static_cast<float>(s.gyro_integrated_angles[1]));
      break;
    case 0x98:
      // Takes the second pair of encoder words and the third angle, the parts that 0x97 leaves
      // out.
      append_u32_le(out, s.encoder_report_words[2]);
      append_u32_le(out, s.encoder_report_words[3]);
      for (double rate : s.gyro_report_rates) append_scaled_i16(out, rate, kAngleScale);
      append_scaled_i16(out, s.gyro_integrated_angles[2], kAngleScale);
      break;
    case 0xA0:
      out.insert(out.end(), 24, 0);
      break;
    case 0xC0:
      append_point(out, s.geotracking_target_latitude_rad, s.geotracking_target_longitude_rad,
                   s.geotracking_target_altitude_m);
      break;
    default:
      break;
  }
}

// Gives the age of a measurement in whole milliseconds, limited to 10000: 1.2345 s gives 1234 and
// 12 s gives 10000.
uint16_t KalvoProtocol::measurement_age_ms(double since_s) const {
  const double now = state_.time_s;
  // Written as a negation so that a NaN time gives 0 too, like a time that is not yet past.
  if (!(now > since_s)) return 0;
  const double ms = (now - since_s) * 1000.0;
  // The limit is tested before the cast, because converting a double too large for uint16_t is
  // undefined.
  return ms >= kMaxAgeMs ? kMaxAgeMs : static_cast<uint16_t>(ms);
}

void KalvoProtocol::build_navigation_status(uint8_t id, std::vector<uint8_t>& out) const {
  const NavigationRuntimeState& nav = state_.navigation;
  switch (id) {
    case 0x80:
      append_u64_le(out, nav.utc_time_ms);
      break;
    case 0x81: {
      // Splits the clock into whole days and the time within the day. 90061001 ms is day 1 plus
      // 3661001 ms, reported as 2 January 1970, 01:01:01.001.
      const uint64_t ms = nav.utc_time_ms;
      const auto days = static_cast<int64_t>(ms / 86400000u);
      const uint64_t in_day = ms % 86400000u;
      int64_t year = 0;
      unsigned month = 0;
      unsigned day = 0;
      civil_from_days(days, year, month, day);
      append_u16_le(out, static_cast<uint16_t>(year));
      append_u8(out, static_cast<uint8_t>(month));
      append_u8(out, static_cast<uint8_t>(day));
      append_u8(out, static_cast<uint8_t>(in_day / 3600000u));
      append_u8(out, static_cast<uint8_t>(in_day / 60000u % 60u));
      append_u8(out, static_cast<uint8_t>(in_day / 1000u % 60u));
      append_u16_le(out, static_cast<uint16_t>(in_day % 1000u));
      break;
    }
    case 0x82:
      for (double q : {nav.quat_w, nav.quat_x, nav.quat_y, nav.quat_z}) {
        append_scaled_i16(out, q, kQuaternionScale);
      }
      break;
    case 0x83:
      append_point(out, nav.latitude_rad, nav.longitude_rad, nav.altitude_m);
      break;
    case 0x84:
      for (double angle : {nav.roll_rad, nav.pitch_rad, nav.yaw_rad}) {
        // Wrapped on output so that the count stays within 16 bits, whatever multiple of a turn
        // the state may hold.
        append_scaled_i16(out, wrap_pi(angle), kAngleScale);
      }
      break;
    case 0x85:
      if (nav.los_ground_valid) {
        append_point(out, nav.los_latitude_rad, nav.los_longitude_rad, nav.los_altitude_m);
      } else {
        // No ground point (the line of sight passes above the horizon): the bloc has no validity
        // flag, so latitude and longitude carry the most negative count, out of every range a
        // position can take (-214.7 degrees), as MISB ST 0601 marks an off-earth frame centre.
        // The altitude stays the ground's.
        append_i32_le(out, kNoGroundPointCount);
        append_i32_le(out, kNoGroundPointCount);
        append_scaled_i32(out, nav.los_altitude_m, kAltitudeScale);
      }
      break;
    case 0x86:
      append_point(out, nav.target_latitude_rad, nav.target_longitude_rad, nav.target_altitude_m);
      // Sends an age instead of a time, so the receiver needs no knowledge of the simulation
      // clock.
      append_u16_le(out, measurement_age_ms(nav.target_time_s));
      append_u8(out, nav.target_update_count);
      break;
    case 0x87:
      for (double angle : {nav.los_roll_rad, nav.los_pitch_rad, nav.los_yaw_rad}) {
        append_scaled_i16(out, angle, kAngleScale);
      }
      break;
    case 0x90:
      append_u8(out, nav.nav_mode);
      append_u8(out, nav.fix_type);
      append_u16_le(out, nav.nav_status_word);
      append_u8(out, nav.satellite_count);
      append_u8(out, nav.status_flags);
      append_u8(out, nav.aux_flags);
      break;
    case 0xA0:
      for (int16_t bias : nav.gyro_bias_report) append_i16_le(out, bias);
      append_u8(out, nav.gyro_report_flags);
      break;
    default:
      break;
  }
}

void KalvoProtocol::build_day_status(uint8_t id, std::vector<uint8_t>& out) const {
  if (id != 0x80) return;
  const CameraStubState& c = state_.day_camera;
  append_u8(out, c.focus_mode);
  append_u8(out, static_cast<uint8_t>(bit(c.monochrome, 0) | bit(c.colour_cast, 1) |
                                      bit(c.autofocus_active, 2) | bit(c.digital_zoom_enabled, 3) |
                                      bit(c.filter_option, 4)));
}

void KalvoProtocol::build_ir_status(uint8_t id, std::vector<uint8_t>& out) const {
  if (id != 0x80) return;
  const CameraStubState& c = state_.ir_camera;
  append_u8(out, c.palette_mode);
  append_u8(out, c.palette_index);
  // The three temperatures come from the thermal state, not from the camera state that supplies
  // the rest.
  append_temperature(out, state_.ir_thermal.detector_c);
  append_temperature(out, state_.ir_thermal.internal_c);
  append_temperature(out, state_.ir_thermal.optics_c);
  append_u8(out, c.digital_zoom_enabled ? 1 : 0);
}

void KalvoProtocol::build_pointer_status(uint8_t id, std::vector<uint8_t>& out) const {
  if (id != 0x80) return;
  const PointerState& p = state_.pointer;
  append_u8(out, p.enabled);
  append_u8(out, p.power_percent);
  append_u8(out, static_cast<uint8_t>(bit(p.emitting, 0) | bit(p.primary_model, 1)));
}

void KalvoProtocol::build_druvel_status(uint8_t id, std::vector<uint8_t>& out) const {
  const StrikerRuntimeState& s = state_.striker;
  switch (id) {
    case 0x80:
      append_u32_le(out, s.code);
      break;
    case 0x81:
      out.insert(out.end(), s.identity.begin(), s.identity.end());
      break;
    case 0x82: {
      append_u8(out, s.state_code);
      append_u8(out, s.state_code_high);
      append_u8(out, static_cast<uint8_t>(bit(s.flag_code_invalid, 0) | bit(s.flag_ready, 1) |
                                          bit(s.flag_code_loaded, 2) | bit(s.flag_fire_enabled, 3) |
                                          bit(s.locked, 4) | bit(s.flag_aux, 5) | bit(s.armed, 6)));
      append_u8(out, s.status_byte);
      uint8_t remaining = 0;
      if (s.firing || s.locked) {
        // Rounded up, so 2.1 s left shows as 3 and 0 appears only once the deadline is reached.
        // The upper limit keeps the value within its byte.
        const double left = std::ceil(s.fire_deadline_s - state_.time_s);
        remaining = left > 0.0 ? static_cast<uint8_t>(std::min(left, 255.0)) : 0;
      }
      append_u8(out, remaining);
      break;
    }
    default:
      break;
  }
}

void KalvoProtocol::build_alder_status(uint8_t id, std::vector<uint8_t>& out) const {
  const LrfRuntimeState& lrf = state_.alder_lrf;
  switch (id) {
    // The two blocks share one layout, and 0x82 adds the age at the end.
    case 0x80:
    case 0x82:
      append_u8(out, lrf.measurement_count);
      for (int32_t range : lrf.range_cm) append_i32_le(out, range);
      if (id == 0x82) append_u16_le(out, measurement_age_ms(lrf.measurement_time_s));
      break;
    case 0x81:
      append_i16_le(out, lrf.min_gate_m);
      append_i16_le(out, lrf.max_gate_m);
      append_u8(out, static_cast<uint8_t>(bit(lrf.auxiliary_flag, 0) |
                                          bit(lrf.measurement_pending, 1) | bit(lrf.no_target, 2)));
      append_u8(out, lrf.mode);
      break;
    default:
      break;
  }
}

void KalvoProtocol::build_birch_status(uint8_t id, std::vector<uint8_t>& out) const {
  const LrfRuntimeState& lrf = state_.birch_lrf;
  switch (id) {
    case 0x80:
      append_u8(out, lrf.measurement_count);
      // Sends the first range only; block 0x81 sends them all.
      append_i32_le(out, lrf.range_cm[0]);
      append_u16_le(out, measurement_age_ms(lrf.measurement_time_s));
      break;
    case 0x81:
      append_u8(out, lrf.measurement_count);
      for (int32_t range : lrf.range_cm) append_i32_le(out, range);
      append_u16_le(out, measurement_age_ms(lrf.measurement_time_s));
      break;
    case 0x90:
      append_i16_le(out, lrf.min_gate_m);
      append_i16_le(out, lrf.max_gate_m);
      append_u8(out, lrf.mode);
      append_u8(out, lrf.no_target);
      // The constant zeros hold a place in the layout; dropping one would move the fields that
      // follow.
      append_u8(out, 0);
      append_u8(out, lrf.measurement_count);
      append_u8(out, 0);
      append_u8(out, lrf.auxiliary_flag);
      break;
    default:
      break;
  }
}

// --- Auto output ----------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> KalvoProtocol::poll_auto_output() {
  // Advanced once per call, before the entries are tested, and read again by poll_lrf_auto_output.
  // The first call is tick 1, so an entry with period 5 goes out on calls 5, 10 and so on, if the
  // counter starts at 0.
  const uint64_t ticks = ++state_.auto_output_ticks;
  ReplyPayloads reply;
  for (const AutoOutput& entry : auto_outputs_) {
    // The test for zero guards the modulo, although configure_auto_output stores no period below
    // 2.
    if (entry.period != 0 && ticks % entry.period == 0) {
      append_status_block(reply, entry.device_class, entry.block_id);
    }
  }
  poll_lrf_auto_output(reply);
  return reply.take();
}

void KalvoProtocol::poll_lrf_auto_output(ReplyPayloads& reply) {
  // Indexed by mode minus 1, so each table must have as many entries as the modes accepted below:
  // four here and three for the other class.
  static constexpr int kAlderRatesHz[] = {1, 2, 5, 10};
  static constexpr int kBirchRatesHz[] = {2, 5, 10};
  const LrfModel model = config_.lrf.model;
  const uint64_t ticks = state_.auto_output_ticks;
  const int sensor_rate = config_.sensor_rate_hz;
  // The divisor is the sensor rate over the report rate; a sensor slower than the report rate
  // reports at every tick.
  const auto due = [&](int rate_hz) {
    // The integer division rounds down: 50 Hz over 10 Hz reports at every fifth tick, while 25 Hz
    // over 10 Hz gives 2 and so 12.5 reports a second.
    const int divisor = sensor_rate / rate_hz;
    return divisor <= 1 || ticks % static_cast<uint64_t>(divisor) == 0;
  };
  const LrfRuntimeState& alder = state_.alder_lrf;
  // The range test on the mode has to stand before the table lookup, since the stop value 0xFF
  // would index far outside it.
  if (lrf_model_is_alder(model) && alder.report_enabled && alder.mode >= 1 && alder.mode <= 4 &&
      due(kAlderRatesHz[alder.mode - 1])) {
    // Triggers first, so that the block built next reads the state after the measurement.
    lrf_.trigger_alder(state_);
    append_status_block(reply, kClassAlderLrf, alder.target_select != 0 ? 0x82 : 0x80);
  }
  const LrfRuntimeState& birch = state_.birch_lrf;
  // Same scheme for the other class, whose mode 1 already means 2 Hz.
  if (lrf_model_is_birch(model) && birch.report_enabled && birch.mode >= 1 && birch.mode <= 3 &&
      due(kBirchRatesHz[birch.mode - 1])) {
    lrf_.trigger_birch(state_);
    append_status_block(reply, kClassBirchLrf, birch.target_select != 0 ? 0x81 : 0x80);
  }
}

}  // namespace gimbal_simu::kalvo
