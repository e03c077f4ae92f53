/*
 * Copies a MAVLink frame field by field between the C library's struct and the ROS message, in
 * both directions. The checksum and signature are carried as they stand and not computed again, so
 * a frame that goes out and back keeps the values it was received with.
 */
#include "mavlink_transport/frame_conversion.hpp"

#include <cstring>

namespace mavlink_transport {

// Both memcpy calls on the payload take their length from the macro, so a message field of another
// size must stop the build.
static_assert(sizeof(msg::MavlinkMessage{}.payload64) == MAVLINK_PAYLOAD_AREA_LEN,
              "the message carries the whole payload area");
static_assert(sizeof(msg::MavlinkMessage{}.signature) == MAVLINK_SIGNATURE_BLOCK_LEN,
              "the message carries the whole signature block");

void frameToMessage(const mavlink_message_t& frame, msg::MavlinkMessage& message) {
  message.magic = frame.magic;
  message.len = frame.len;
  message.incompat_flags = frame.incompat_flags;
  message.compat_flags = frame.compat_flags;
  message.seq = frame.seq;
  message.sysid = frame.sysid;
  message.compid = frame.compid;
  message.msgid = frame.msgid;
  message.checksum = frame.checksum;
  std::memcpy(message.signature.data(), frame.signature, MAVLINK_SIGNATURE_BLOCK_LEN);
  std::memcpy(message.payload64.data(), frame.payload64, MAVLINK_PAYLOAD_AREA_LEN);
}

mavlink_message_t messageToFrame(const msg::MavlinkMessage& message) {
  mavlink_message_t frame{};
  frame.magic = message.magic;
  frame.len = message.len;
  frame.incompat_flags = message.incompat_flags;
  frame.compat_flags = message.compat_flags;
  frame.seq = message.seq;
  frame.sysid = message.sysid;
  frame.compid = message.compid;
  // The frame's id has 24 bits while the message field can hold more, so higher bits are cut off:
  // 0x1000001 becomes 1.
  frame.msgid = message.msgid & 0xFFFFFFu;
  frame.checksum = message.checksum;
  std::memcpy(frame.signature, message.signature.data(), MAVLINK_SIGNATURE_BLOCK_LEN);
  std::memcpy(frame.payload64, message.payload64.data(), MAVLINK_PAYLOAD_AREA_LEN);
  return frame;
}

}  // namespace mavlink_transport
