// Conversions between the codec's frame record and the MavlinkMessage interface, byte for byte.
#pragma once

#include "mavlink/mavlink_codec.h"
#include "mavlink_transport/msg/mavlink_message.hpp"

namespace mavlink_transport {

// Receive path: every field copied, msgid zero-extended, the whole payload area and the
// signature block copied whatever the signed flag says.
void frameToMessage(const mavlink_message_t& frame, msg::MavlinkMessage& message);

// Send path: starts from an all-zero frame; the top byte of msgid is dropped and nothing is
// recomputed (the frame leaves exactly as its publisher finalized it).
mavlink_message_t messageToFrame(const msg::MavlinkMessage& message);

}  // namespace mavlink_transport
