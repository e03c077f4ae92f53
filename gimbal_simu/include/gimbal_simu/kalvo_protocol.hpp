// The simulated turret's protocol engine: command blocks applied to the simulation state, status
// blocks built from it, the periodic auto output and the range finders' own reports.
//
// Block: length L (2 + data size; one byte, or two little-endian bytes in an extended frame),
// device class, block id, data. A payload is an optional flag byte (0x00 or 0x01) and blocks;
// every reply payload starts with 0x00 and fits one standard frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gimbal_simu/kalvo_frame_codec.hpp"
#include "gimbal_simu/range_finder.hpp"
#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu::kalvo {

enum DeviceClass : uint8_t {
  kClassGimbal = 0x00,
  kClassNavigation = 0x02,
  kClassDayCamera = 0x10,
  kClassIrCamera = 0x20,
  kClassAlderLrf = 0x31,
  kClassBirchLrf = 0x32,
  kClassPointer = 0x50,
  kClassDruvel = 0x61,
};

inline constexpr uint8_t kStatusRequestId = 0x40;
inline constexpr uint8_t kAutoOutputId = 0x3F;
// Status data is cut to this, so that the flag byte and one block always fit a frame.
inline constexpr size_t kMaxStatusData = 251;
// Outside input bounds what the turret answers: a status request names at most this many
// blocks (more than any device reports), and the answers to requests and commands hold at most
// this many bytes per physics step (about eight full frames). One 65 KB request for 65,000
// blocks made 13,000 frames under the simulation lock.
inline constexpr size_t kMaxStatusBlocksPerRequest = 64;
inline constexpr size_t kReplyBytesPerStep = 2048;
// Outside input bounds the work it asks for too: a frame is acted on for at most this many
// blocks (a standard frame holds at most 84; the link sends an extended frame only for one
// large block), and all frames between two physics steps for at most this many (three full
// standard frames; the deployed linker's tests send at most 23 per step). One 65 KB extended
// frame of 10,833 range-finder triggers ran 10,833 measurements under the simulation lock
// (52-58 ms).
inline constexpr size_t kMaxCommandBlocksPerFrame = 128;
inline constexpr size_t kCommandBlocksPerStep = 256;

// Calls visit(device class, block id, data, data size) for each block of a payload, skipping a
// leading flag byte; stops at a length below 2 or a block that does not fit.
template <typename Visit>
void for_each_block(const uint8_t* payload, size_t size, bool extended, Visit&& visit) {
  size_t i = (size > 0 && (payload[0] == 0x00 || payload[0] == 0x01)) ? 1 : 0;
  const size_t field = extended ? 2 : 1;
  while (i + field <= size) {
    const size_t length = extended ? read_u16_le(payload + i) : payload[i];
    if (length < 2 || i + field + length > size) return;
    const uint8_t* block = payload + i + field;
    visit(block[0], block[1], block + 2, length - 2);
    i += field + length;
  }
}

// A reply as it grows: blocks are appended to the last payload while it stays within one frame,
// otherwise a new payload (flag byte 0x00 first) is started.
class ReplyPayloads {
 public:
  void append_block(uint8_t device_class, uint8_t block_id, const uint8_t* data, size_t size);
  void append_block(uint8_t device_class, uint8_t block_id, const std::vector<uint8_t>& data) {
    append_block(device_class, block_id, data.data(), data.size());
  }
  bool empty() const { return payloads_.empty(); }
  std::vector<std::vector<uint8_t>> take() { return std::move(payloads_); }

 private:
  std::vector<std::vector<uint8_t>> payloads_;
};

// Gates 0..model range, smaller first; stops the range finder's measurement series.
void apply_lrf_range_command(LrfRuntimeState& lrf, const uint8_t* data, LrfModel model);
// Status flags and state codes of the laser module after a code or fire command.
void refresh_striker_states(StrikerRuntimeState& striker);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

class KalvoProtocol {
 public:
  struct AutoOutput {
    uint8_t device_class = 0;
    uint8_t block_id = 0;
    uint16_t period = 2;  // auto-output ticks, at least 2
  };
  static constexpr size_t kMaxAutoOutputs = 16;

  KalvoProtocol(SimulationState& state, const SimulationConfig& config, const LrfSensor& lrf);

  void configure(const SimulationConfig& config) { config_ = config; }

  // Applies the command blocks, within kMaxCommandBlocksPerFrame and the step's
  // kCommandBlocksPerStep; returns what the turret answers at once (requested status blocks,
  // immediate range-finder reports), split into frame-sized payloads.
  std::vector<std::vector<uint8_t>> handle_payload(const uint8_t* payload, size_t size,
                                                   bool extended = false);
  std::vector<std::vector<uint8_t>> handle_payload(const std::vector<uint8_t>& payload,
                                                   bool extended = false) {
    return handle_payload(payload.data(), payload.size(), extended);
  }
  // Once per sensor tick: the registered status blocks due at this tick and the continuous
  // range-finder reports.
  std::vector<std::vector<uint8_t>> poll_auto_output();
  // Once per physics step: the next step may act on kCommandBlocksPerStep blocks and answer
  // with kReplyBytesPerStep bytes again.
  void refill_step_budgets() {
    reply_budget_bytes_ = kReplyBytesPerStep;
    command_budget_blocks_ = kCommandBlocksPerStep;
  }
  // Answer blocks left out so far: over the per-request count or the per-step bytes.
  uint64_t dropped_reply_blocks() const { return dropped_reply_blocks_; }
  // Received blocks not acted on so far: over the per-frame or the per-step count.
  uint64_t dropped_command_blocks() const { return dropped_command_blocks_; }
  // Whether the last payload's blocks that were acted on hold vehicle motion (navigation
  // attitude 0x00, position 0x01, velocity 0x04 or yaw 0x05).
  bool last_payload_carried_motion() const { return last_payload_carried_motion_; }

  void process_block(uint8_t device_class, uint8_t block_id, const uint8_t* data, size_t size,
                     ReplyPayloads& reply);
  void configure_auto_output(uint8_t device_class, uint8_t block_id, uint16_t period);
  // Status data of (class, id) as one block; an id without status data gives an empty block.
  void append_status_block(ReplyPayloads& reply, uint8_t device_class, uint8_t block_id);

  // Status data of one block; empty for ids the device does not report.
  void build_gimbal_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_navigation_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_day_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_ir_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_pointer_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_druvel_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_alder_status(uint8_t id, std::vector<uint8_t>& out) const;
  void build_birch_status(uint8_t id, std::vector<uint8_t>& out) const;
  uint32_t gimbal_status_word() const;
  uint32_t gimbal_fault_word() const;

  const std::vector<AutoOutput>& auto_outputs() const { return auto_outputs_; }
  const SimulationConfig& config() const { return config_; }

 private:
  void process_gimbal(uint8_t id, const uint8_t* data, size_t size, ReplyPayloads& reply);
  void process_navigation(uint8_t id, const uint8_t* data, size_t size, ReplyPayloads& reply);
  void process_camera(uint8_t device_class, uint8_t id, const uint8_t* data, size_t size,
                      ReplyPayloads& reply);
  void process_pointer(uint8_t id, const uint8_t* data, size_t size, ReplyPayloads& reply);
  void process_lrf(uint8_t device_class, uint8_t id, const uint8_t* data, size_t size,
                   ReplyPayloads& reply);
  void process_druvel(uint8_t id, const uint8_t* data, size_t size, ReplyPayloads& reply);
  void apply_gimbal_mode(uint8_t mode);
  void set_utc_time_ms(uint64_t ms);
  void append_status_requests(uint8_t device_class, const uint8_t* ids, size_t count,
                              ReplyPayloads& reply);
  // append_status_block within the reply budget (the auto output has its own bound, its table).
  void answer_status_block(ReplyPayloads& reply, uint8_t device_class, uint8_t block_id);
  void poll_lrf_auto_output(ReplyPayloads& reply);
  uint16_t measurement_age_ms(double since_s) const;

  SimulationState& state_;
  SimulationConfig config_;
  const LrfSensor& lrf_;
  std::vector<AutoOutput> auto_outputs_;
  bool payload_has_position_command_ = false;
  bool last_payload_carried_motion_ = false;
  std::vector<uint8_t> scratch_;  // status data being built, reused
  size_t reply_budget_bytes_ = kReplyBytesPerStep;
  uint64_t dropped_reply_blocks_ = 0;
  size_t command_budget_blocks_ = kCommandBlocksPerStep;
  uint64_t dropped_command_blocks_ = 0;
};

}  // namespace gimbal_simu::kalvo
