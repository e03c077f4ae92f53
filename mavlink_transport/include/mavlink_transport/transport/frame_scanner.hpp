// Cuts received bytes into MAVLink frames with the codec's byte parser, and never lets a false
// start swallow good frames: when a candidate frame turns out bad (CRC, flags, unknown id), its
// bytes after the start byte are scanned again, so a frame that began inside them is still found.
// A datagram link also ends every candidate at the end of its datagram (a frame never spans two
// datagrams), so one sender's bytes never reach into another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "mavlink/mavlink.h"

namespace mavlink_transport::transport {

class FrameScanner {
 public:
  using Deliver = std::function<void(const mavlink_message_t&)>;

  FrameScanner();

  // Feeds bytes that continue the stream; calls deliver for each good frame, in order.
  void feed(const uint8_t* data, size_t size, const Deliver& deliver);
  // Treats a pending candidate as bad (its datagram ended) and rescans what followed its start
  // byte; the scanner is then idle.
  void endDatagram(const Deliver& deliver);
  // Forgets everything pending.
  void reset();

  // Bytes held for a possible rescan (at most one frame's length).
  size_t pendingBytes() const { return candidate_size_; }

 private:
  void feedOne(uint8_t c, const Deliver& deliver);
  void drainReplay(const Deliver& deliver);
  void restartAfterFalseStart(const uint8_t* tail, size_t tailSize);

  static constexpr size_t kMaxFrame = MAVLINK_MAX_PACKET_LEN;

  mavlink_channel_t channel_{};
  mavlink_message_t frame_{};
  // Bytes of the frame being parsed, from its start byte.
  uint8_t candidate_[kMaxFrame]{};
  size_t candidate_size_ = 0;
  // Bytes still to parse before the caller's next byte, read from replay_begin_.
  uint8_t replay_[2 * kMaxFrame]{};
  size_t replay_begin_ = 0;
  size_t replay_end_ = 0;
};

}  // namespace mavlink_transport::transport
