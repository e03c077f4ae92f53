#include "mavlink_transport/transport/frame_scanner.hpp"

#include <cstring>

namespace mavlink_transport::transport {

FrameScanner::FrameScanner() {
  reset();
}

void FrameScanner::reset() {
  mavlink_reset_channel(&channel_);
  candidate_size_ = 0;
  replay_begin_ = replay_end_ = 0;
}

void FrameScanner::feed(const uint8_t* data, size_t size, const Deliver& deliver) {
  for (size_t i = 0; i < size; ++i) {
    feedOne(data[i], deliver);
    drainReplay(deliver);
  }
}

void FrameScanner::endDatagram(const Deliver& deliver) {
  // Each round rescans strictly fewer bytes than the last, so this ends.
  while (candidate_size_ > 1) {
    restartAfterFalseStart(candidate_ + 1, candidate_size_ - 1);
    drainReplay(deliver);
  }
  reset();
}

void FrameScanner::drainReplay(const Deliver& deliver) {
  while (replay_begin_ < replay_end_) {
    feedOne(replay_[replay_begin_++], deliver);
  }
  replay_begin_ = replay_end_ = 0;
}

void FrameScanner::feedOne(uint8_t c, const Deliver& deliver) {
  const auto errorsBefore = channel_.status.parse_error;
  const bool wasIdle = channel_.status.parse_state == MAVLINK_PARSE_STATE_IDLE;
  if (mavlink_parse_char(&channel_, c, &frame_, nullptr) == MAVLINK_FRAMING_OK) {
    candidate_size_ = 0;
    deliver(frame_);
    return;
  }
  if (channel_.status.parse_error != errorsBefore) {
    // A false start: whatever followed its start byte, this byte included, may hold a frame.
    if (candidate_size_ < kMaxFrame) {
      candidate_[candidate_size_++] = c;
    }
    restartAfterFalseStart(candidate_ + 1, candidate_size_ - 1);
    return;
  }
  if (channel_.status.parse_state == MAVLINK_PARSE_STATE_IDLE) {
    candidate_size_ = 0;  // a byte between frames
    return;
  }
  if (wasIdle) {
    candidate_size_ = 0;
  }
  // A frame ends or fails within its maximum length, so the candidate always fits.
  if (candidate_size_ < kMaxFrame) {
    candidate_[candidate_size_++] = c;
  }
}

void FrameScanner::restartAfterFalseStart(const uint8_t* tail, size_t tailSize) {
  // The tail goes before the bytes still waiting for their turn.
  uint8_t merged[sizeof replay_];
  const size_t waiting = replay_end_ - replay_begin_;
  const size_t total = tailSize + waiting;
  const size_t keepTail = total <= sizeof merged ? tailSize : sizeof merged - waiting;
  std::memcpy(merged, tail, keepTail);
  std::memcpy(merged + keepTail, replay_ + replay_begin_, waiting);
  std::memcpy(replay_, merged, keepTail + waiting);
  replay_begin_ = 0;
  replay_end_ = keepTail + waiting;
  mavlink_reset_channel(&channel_);
  candidate_size_ = 0;
}

}  // namespace mavlink_transport::transport
