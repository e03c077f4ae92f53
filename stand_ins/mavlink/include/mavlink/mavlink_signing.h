// MAVLink 2 message signing: the 13-byte block after the checksum holds the link id, a 48-bit
// timestamp (10 us units since 2015-01-01 UTC) and the first 48 bits of
// SHA-256(key + header + payload + checksum + link id + timestamp), header from the start byte.
// Policy (which key, which timestamps are fresh) is the caller's; these only compute and check.
#pragma once

#include <cstdint>

#include "mavlink/mavlink_codec.h"

#define MAVLINK_SIGNING_KEY_LEN 32
#define MAVLINK_SIGNATURE_LEN 6
#define MAVLINK_SIGNING_TIMESTAMP_MAX ((1ULL << 48) - 1)

// Signature of a MAVLink 2 frame as it stands (len, flags, payload and checksum as set), for the
// given link id and timestamp.
void mavlink_signature_compute(const uint8_t key[MAVLINK_SIGNING_KEY_LEN],
                               const mavlink_message_t* msg, uint8_t link_id, uint64_t timestamp,
                               uint8_t out[MAVLINK_SIGNATURE_LEN]);

// Signs a finalized MAVLink 2 frame in place: trims the payload as the wire does, sets the signed
// flag, recomputes the checksum (the flag is part of the header it covers) and fills the block.
// False, and the frame unchanged, for a MAVLink 1 frame or a message id the codec does not know.
bool mavlink_sign_message(mavlink_message_t* msg, const uint8_t key[MAVLINK_SIGNING_KEY_LEN],
                          uint8_t link_id, uint64_t timestamp);

// True when the frame carries the signed flag and its block's signature is the one the key gives
// for its contents, link id and timestamp (compared in constant time).
bool mavlink_signature_matches(const mavlink_message_t* msg,
                               const uint8_t key[MAVLINK_SIGNING_KEY_LEN]);

inline uint8_t mavlink_signature_link_id(const mavlink_message_t* msg) {
  return msg->signature[0];
}

inline uint64_t mavlink_signature_timestamp(const mavlink_message_t* msg) {
  uint64_t t = 0;
  for (int i = 6; i >= 1; --i) {
    t = (t << 8) | msg->signature[i];
  }
  return t;
}
