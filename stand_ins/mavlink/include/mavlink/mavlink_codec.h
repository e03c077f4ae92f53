// MAVLink 2 codec core: frame record, message-entry table, CRC, byte parser, finalisation and
// wire serialization. Message structs and their pack/encode/decode come from the generated
// headers (mavlink/all_messages.h, or one mavlink/messages/<name>.h each).
//
// The names follow the MAVLink C library's so that code written against it reads the same, with
// two deliberate differences: parser state lives in a mavlink_channel_t the caller owns (no
// process-wide channel table, so two links in one process never share state), and finalisation
// takes the caller's sequence number instead of a channel's hidden counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "message structs are the payload's little-endian byte image");

#define MAVLINK_STX 0xFD
#define MAVLINK_STX_MAVLINK1 0xFE
#define MAVLINK_MAX_PAYLOAD_LEN 255
#define MAVLINK_CORE_HEADER_LEN 9
#define MAVLINK_CORE_HEADER_MAVLINK1_LEN 5
#define MAVLINK_NUM_HEADER_BYTES (MAVLINK_CORE_HEADER_LEN + 1)
#define MAVLINK_NUM_CHECKSUM_BYTES 2
#define MAVLINK_SIGNATURE_BLOCK_LEN 13
#define MAVLINK_MAX_PACKET_LEN                                                       \
  (MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES + \
   MAVLINK_SIGNATURE_BLOCK_LEN)
#define MAVLINK_PAYLOAD_AREA_LEN 264
#define MAVLINK_IFLAG_SIGNED 0x01
#define MAVLINK_IFLAG_MASK 0x01
#define MAVLINK_WIRE_PROTOCOL_VERSION 3
#define MAVLINK_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM 0x01
#define MAVLINK_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT 0x02
#define MAVLINK_STATUS_FLAG_IN_MAVLINK1 0x01

enum mavlink_framing_t : uint8_t {
  MAVLINK_FRAMING_INCOMPLETE = 0,
  MAVLINK_FRAMING_OK = 1,
  MAVLINK_FRAMING_BAD_CRC = 2,
};

// One frame: header fields, the 264-byte payload area, the two received CRC bytes and the
// signature block (meaningful only when incompat_flags has MAVLINK_IFLAG_SIGNED).
struct mavlink_message_t {
  uint16_t checksum;
  uint8_t magic;
  uint8_t len;
  uint8_t incompat_flags;
  uint8_t compat_flags;
  uint8_t seq;
  uint8_t sysid;
  uint8_t compid;
  uint32_t msgid : 24;
  uint64_t payload64[MAVLINK_PAYLOAD_AREA_LEN / 8];
  uint8_t ck[2];
  uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];
};

#define _MAV_PAYLOAD(msg) (reinterpret_cast<const uint8_t*>((msg)->payload64))
#define _MAV_PAYLOAD_NON_CONST(msg) (reinterpret_cast<uint8_t*>((msg)->payload64))

struct mavlink_msg_entry_t {
  uint32_t msgid;
  uint8_t crc_extra;
  uint8_t min_msg_len;
  uint8_t max_msg_len;
  uint8_t flags;
  uint8_t target_system_ofs;
  uint8_t target_component_ofs;
};

enum mavlink_parse_state_t : uint8_t {
  MAVLINK_PARSE_STATE_IDLE,
  MAVLINK_PARSE_STATE_GOT_STX,
  MAVLINK_PARSE_STATE_GOT_LENGTH,
  MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS,
  MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
  MAVLINK_PARSE_STATE_GOT_SEQ,
  MAVLINK_PARSE_STATE_GOT_SYSID,
  MAVLINK_PARSE_STATE_GOT_COMPID,
  MAVLINK_PARSE_STATE_GOT_MSGID1,
  MAVLINK_PARSE_STATE_GOT_MSGID2,
  MAVLINK_PARSE_STATE_GOT_MSGID3,
  MAVLINK_PARSE_STATE_GOT_PAYLOAD,
  MAVLINK_PARSE_STATE_GOT_CRC1,
  MAVLINK_PARSE_STATE_GOT_BAD_CRC1,
  MAVLINK_PARSE_STATE_SIGNATURE_WAIT,
};

struct mavlink_status_t {
  mavlink_parse_state_t parse_state;
  uint8_t flags;              // MAVLINK_STATUS_FLAG_IN_MAVLINK1 while a MAVLink 1 frame is read
  uint8_t packet_idx;         // payload bytes read so far
  uint8_t signature_wait;     // signature bytes still expected
  uint8_t bad_frame_pending;  // the frame being read already failed its CRC or id lookup
  uint8_t current_rx_seq;
  uint16_t packet_rx_success_count;
  uint16_t parse_error;
};

// Parser state of one link: status and the frame being assembled.
struct mavlink_channel_t {
  mavlink_status_t status;
  mavlink_message_t buffer;
};

// Message-entry table (generated): sorted by id.
const mavlink_msg_entry_t* mavlink_message_entries();
size_t mavlink_message_entry_count();
// Binary search in the table; nullptr for an id the codec does not know.
const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid);

// CRC-16/MCRF4XX (the MAVLink "X.25" checksum).
inline void mavlink_crc_accumulate(uint8_t data, uint16_t* crc) {
  uint8_t tmp = data ^ static_cast<uint8_t>(*crc & 0xFF);
  tmp ^= static_cast<uint8_t>(tmp << 4);
  *crc = static_cast<uint16_t>((*crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}
uint16_t mavlink_crc_calculate(const uint8_t* data, size_t length);

// Resets a channel to idle, forgetting any partial frame.
void mavlink_reset_channel(mavlink_channel_t* chan);

// Feeds one byte. Returns MAVLINK_FRAMING_OK when a whole good frame was completed: it is copied
// to r_message (when given). Bad frames, unknown ids and partial data return
// MAVLINK_FRAMING_INCOMPLETE. r_status (when given) receives a copy of the status.
uint8_t mavlink_parse_char(mavlink_channel_t* chan, uint8_t c, mavlink_message_t* r_message,
                           mavlink_status_t* r_status);

// Finishes a MAVLink 2 frame whose msgid and payload are set: trims trailing zero payload bytes
// (at least one kept), fills the header with the caller's ids and sequence number, unsigned, and
// computes the checksum with crc_extra. Returns the frame's length on the wire.
uint16_t mavlink_finalize_message_seq(mavlink_message_t* msg, uint8_t system_id,
                                      uint8_t component_id, uint8_t seq, uint8_t min_length,
                                      uint8_t length, uint8_t crc_extra);

// Finishes a MAVLink 1 frame (payload of min_length bytes, one-byte id). Returns its wire length.
uint16_t mavlink_finalize_message_v1(mavlink_message_t* msg, uint8_t system_id,
                                     uint8_t component_id, uint8_t seq, uint8_t min_length,
                                     uint8_t crc_extra);

// Writes a finalized frame as it goes on the wire into buf (MAVLINK_MAX_PACKET_LEN bytes): the
// MAVLink 1 layout when magic is 0xFE, else MAVLink 2 with trailing zero payload bytes trimmed and
// the signature appended when signed. The checksum field is written as it stands. Returns the
// number of bytes written.
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg);

// Copies a text into a fixed char field: at most n bytes, zero-padded, not terminated when full.
inline void mavlink_copy_text(char* dst, const char* src, size_t n) {
  size_t len = 0;
  if (src) {
    while (len < n && src[len] != '\0') {
      ++len;
    }
    std::memcpy(dst, src, len);
  }
  std::memset(dst + len, 0, n - len);
}

// Length of the text in a fixed char field, which need not be terminated.
inline size_t mavlink_text_length(const char* field, size_t n) {
  const void* end = std::memchr(field, '\0', n);
  return end ? static_cast<size_t>(static_cast<const char*>(end) - field) : n;
}
