// One MAVLink sequence counter per sending component. Heartbeats, coordinator frames and
// parameter frames of one component share it: a peer counts gaps per (system, component), so
// separate counters would read as lost frames.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "mavlink/mavlink.h"

namespace mavlink_manager {

class FrameSequencer {
 public:
  uint8_t next(uint8_t componentId) {
    return counters_[componentId].fetch_add(1, std::memory_order_relaxed);
  }

  // Gives a finished MAVLink 2 frame the component's next sequence number and recomputes its
  // checksum (the sequence is part of it). Frames of ids the codec does not know keep theirs.
  void stamp(mavlink_message_t& frame) {
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(frame.msgid);
    if (!entry || frame.magic != MAVLINK_STX) {
      return;
    }
    frame.seq = next(frame.compid);
    const uint8_t header[9] = {frame.len,
                               frame.incompat_flags,
                               frame.compat_flags,
                               frame.seq,
                               frame.sysid,
                               frame.compid,
                               static_cast<uint8_t>(frame.msgid & 0xFF),
                               static_cast<uint8_t>((frame.msgid >> 8) & 0xFF),
                               static_cast<uint8_t>((frame.msgid >> 16) & 0xFF)};
    uint16_t crc = 0xFFFF;
    for (uint8_t b : header) {
      mavlink_crc_accumulate(b, &crc);
    }
    const uint8_t* payload = _MAV_PAYLOAD(&frame);
    for (uint8_t i = 0; i < frame.len; ++i) {
      mavlink_crc_accumulate(payload[i], &crc);
    }
    mavlink_crc_accumulate(entry->crc_extra, &crc);
    frame.checksum = crc;
    frame.ck[0] = static_cast<uint8_t>(crc & 0xFF);
    frame.ck[1] = static_cast<uint8_t>(crc >> 8);
  }

 private:
  std::array<std::atomic<uint8_t>, 256> counters_{};
};

}  // namespace mavlink_manager
