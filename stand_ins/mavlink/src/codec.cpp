// MAVLink 2 byte parser, finalisation and serialization.
#include "mavlink/mavlink_codec.h"

#include <algorithm>

namespace {

// Hands the 24-bit field out as a plain uint32_t, so the OR with a shifted byte is done in an
// unsigned 32-bit type.
uint32_t msgidOf(const mavlink_message_t& m) {
  return m.msgid;
}

// Prepares the buffer for a new frame. The flags must be zero because a MAVLink 1 frame never sets
// them, yet the signed bit is tested after its checksum too. The old payload stays for now and is
// overwritten or cleared later.
void startFrame(mavlink_status_t& st, mavlink_message_t& m, uint8_t magic) {
  st.parse_state = MAVLINK_PARSE_STATE_GOT_STX;
  st.packet_idx = 0;
  st.bad_frame_pending = 0;
  if (magic == MAVLINK_STX_MAVLINK1) {
    st.flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
  } else {
    st.flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_IN_MAVLINK1);
  }
  m.magic = magic;
  m.len = 0;
  m.incompat_flags = 0;
  m.compat_flags = 0;
  m.msgid = 0;
  // Same starting value as in mavlink_crc_calculate. The start byte itself is not part of the
  // checksum.
  m.checksum = 0xFFFF;
  std::memset(m.signature, 0, sizeof(m.signature));
}

// The running checksum lives in the frame's own field, so it survives between calls that each
// bring one byte.
void accumulate(mavlink_message_t& m, uint8_t c) {
  mavlink_crc_accumulate(c, &m.checksum);
}

// Frame state machine. Returns OK or BAD_CRC when a frame ends with this byte, else INCOMPLETE.
uint8_t frameChar(mavlink_status_t& st, mavlink_message_t& m, uint8_t c) {
  const bool v1 = (st.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) != 0;
  // A state names what was read last, so each case handles the byte that follows it.
  switch (st.parse_state) {
    case MAVLINK_PARSE_STATE_IDLE:
      if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1) {
        startFrame(st, m, c);
      }
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_STX:
      m.len = c;
      accumulate(m, c);
      // MAVLink 1 has no flag bytes; its next byte is the sequence number, which is what the state
      // after the compat flags expects.
      st.parse_state = v1 ? MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS : MAVLINK_PARSE_STATE_GOT_LENGTH;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_LENGTH:
      // 0x00 and 0x01 pass; 0x02, for example, drops the frame and the parser looks for a new
      // start byte.
      if ((c & ~MAVLINK_IFLAG_MASK) != 0) {
        // A flag this codec does not understand: the frame cannot be read at all.
        ++st.parse_error;
        st.parse_state = MAVLINK_PARSE_STATE_IDLE;
        return MAVLINK_FRAMING_INCOMPLETE;
      }
      m.incompat_flags = c;
      accumulate(m, c);
      st.parse_state = MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS:
      // Unlike the byte before, any value is accepted and kept.
      m.compat_flags = c;
      accumulate(m, c);
      st.parse_state = MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS:
      m.seq = c;
      accumulate(m, c);
      st.parse_state = MAVLINK_PARSE_STATE_GOT_SEQ;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_SEQ:
      m.sysid = c;
      accumulate(m, c);
      st.parse_state = MAVLINK_PARSE_STATE_GOT_SYSID;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_SYSID:
      m.compid = c;
      accumulate(m, c);
      st.parse_state = MAVLINK_PARSE_STATE_GOT_COMPID;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_COMPID:
      // Plain assignment, replacing the whole id; the next two bytes are ORed in above it. The
      // bytes 0x2C, 0x01, 0x00 give 0x00012C, which is 300.
      m.msgid = c;
      accumulate(m, c);
      if (v1) {
        // An empty payload has to skip the payload state: that state stores a byte before it
        // compares, so with length 0 the count would be 1 and miss its end.
        st.parse_state =
            m.len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
      } else {
        st.parse_state = MAVLINK_PARSE_STATE_GOT_MSGID1;
      }
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_MSGID1:
      m.msgid = msgidOf(m) | (static_cast<uint32_t>(c) << 8);
      accumulate(m, c);
      st.parse_state = MAVLINK_PARSE_STATE_GOT_MSGID2;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_MSGID2:
      m.msgid = msgidOf(m) | (static_cast<uint32_t>(c) << 16);
      accumulate(m, c);
      st.parse_state = m.len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_MSGID3:
      // packet_idx < len <= 255 < payload area, so this write is always in bounds.
      _MAV_PAYLOAD_NON_CONST(&m)[st.packet_idx++] = c;
      accumulate(m, c);
      if (st.packet_idx == m.len) {
        st.parse_state = MAVLINK_PARSE_STATE_GOT_PAYLOAD;
      }
      return MAVLINK_FRAMING_INCOMPLETE;
    case MAVLINK_PARSE_STATE_GOT_PAYLOAD: {
      m.ck[0] = c;
      const mavlink_msg_entry_t* e = mavlink_get_msg_entry(msgidOf(m));
      // Without an entry there is no crc_extra to check against. The frame is still read to its
      // end as a bad one, so its remaining bytes are not searched for a start byte.
      if (e == nullptr) {
        st.parse_state = MAVLINK_PARSE_STATE_GOT_BAD_CRC1;
        return MAVLINK_FRAMING_INCOMPLETE;
      }
      // This byte is never sent. Both sides add their own, so a frame built from a different
      // definition of the message fails the check.
      accumulate(m, e->crc_extra);
      // The low byte comes first: a checksum of 0x1234 arrives as 0x34, then 0x12.
      st.parse_state = c == (m.checksum & 0xFF) ? MAVLINK_PARSE_STATE_GOT_CRC1
                                                : MAVLINK_PARSE_STATE_GOT_BAD_CRC1;
      // Truncated MAVLink 2 payloads read as zero-extended; the rest of the area is cleared too
      // so that no byte of an earlier frame travels on with this one.
      std::memset(_MAV_PAYLOAD_NON_CONST(&m) + st.packet_idx, 0,
                  MAVLINK_PAYLOAD_AREA_LEN - st.packet_idx);
      return MAVLINK_FRAMING_INCOMPLETE;
    }
    case MAVLINK_PARSE_STATE_GOT_CRC1:
    case MAVLINK_PARSE_STATE_GOT_BAD_CRC1: {
      // A mismatch in the first byte is remembered by the state, so a matching second byte cannot
      // make up for it.
      const bool bad = st.parse_state == MAVLINK_PARSE_STATE_GOT_BAD_CRC1 || c != (m.checksum >> 8);
      m.ck[1] = c;
      // The verdict is held back until the signature has been read, for bad frames too; otherwise
      // those 13 bytes would be taken for the start of something new.
      if (m.incompat_flags & MAVLINK_IFLAG_SIGNED) {
        st.parse_state = MAVLINK_PARSE_STATE_SIGNATURE_WAIT;
        st.signature_wait = MAVLINK_SIGNATURE_BLOCK_LEN;
        st.bad_frame_pending = bad ? 1 : 0;
        return MAVLINK_FRAMING_INCOMPLETE;
      }
      st.parse_state = MAVLINK_PARSE_STATE_IDLE;
      return bad ? MAVLINK_FRAMING_BAD_CRC : MAVLINK_FRAMING_OK;
    }
    case MAVLINK_PARSE_STATE_SIGNATURE_WAIT:
      // The parser carries the block; whether it is good is the link's to judge (signing.cpp).
      m.signature[MAVLINK_SIGNATURE_BLOCK_LEN - st.signature_wait] = c;
      // The count runs from 13 down to 0, so the first byte lands at index 0 and the last at index
      // 12.
      if (--st.signature_wait == 0) {
        st.parse_state = MAVLINK_PARSE_STATE_IDLE;
        return st.bad_frame_pending ? MAVLINK_FRAMING_BAD_CRC : MAVLINK_FRAMING_OK;
      }
      return MAVLINK_FRAMING_INCOMPLETE;
  }
  // Each named state returns above; only a value outside the enum gets here, and the parser starts
  // over.
  st.parse_state = MAVLINK_PARSE_STATE_IDLE;
  return MAVLINK_FRAMING_INCOMPLETE;
}

// Drops zero bytes from the end but keeps at least one: 5, 0, 0, 0 becomes length 1, and so do
// four zeros. A length of 0 stays 0.
uint8_t trimmedLength(const mavlink_message_t* msg, uint8_t length) {
  const uint8_t* p = _MAV_PAYLOAD(msg);
  while (length > 1 && p[length - 1] == 0) {
    --length;
  }
  return length;
}

}  // namespace

const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid) {
  const mavlink_msg_entry_t* begin = mavlink_message_entries();
  const mavlink_msg_entry_t* end = begin + mavlink_message_entry_count();
  const mavlink_msg_entry_t* it = std::lower_bound(
      begin, end, msgid, [](const mavlink_msg_entry_t& e, uint32_t id) { return e.msgid < id; });
  // lower_bound gives the first entry whose id is not smaller, which for an unknown id is its
  // neighbour or the end, hence both tests.
  return it != end && it->msgid == msgid ? it : nullptr;
}

uint16_t mavlink_crc_calculate(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    mavlink_crc_accumulate(data[i], &crc);
  }
  return crc;
}

// All zeros is a valid start because the idle state is the enum's first value. The counters are
// cleared as well. A channel needs this or an equal zeroing before its first byte.
void mavlink_reset_channel(mavlink_channel_t* chan) {
  std::memset(chan, 0, sizeof(*chan));
}

// Wraps the state machine with the counters and the copies for the caller. The output message is
// written only when a good frame completes, so it keeps its earlier content on all other bytes.
uint8_t mavlink_parse_char(mavlink_channel_t* chan, uint8_t c, mavlink_message_t* r_message,
                           mavlink_status_t* r_status) {
  mavlink_status_t& st = chan->status;
  mavlink_message_t& m = chan->buffer;
  uint8_t result = frameChar(st, m, c);
  if (result == MAVLINK_FRAMING_OK) {
    st.current_rx_seq = m.seq;
    ++st.packet_rx_success_count;
    if (r_message) {
      *r_message = m;
    }
  } else if (result == MAVLINK_FRAMING_BAD_CRC) {
    // Counts checksum failures and unknown ids; unsupported flags were counted where they were
    // found.
    ++st.parse_error;
    st.parse_state = MAVLINK_PARSE_STATE_IDLE;
    // The byte that ended a bad frame may itself open the next one.
    if (c == MAVLINK_STX) {
      startFrame(st, m, c);
    }
    // Callers do not see a bad checksum as a result; they can notice it by the error count in the
    // status.
    result = MAVLINK_FRAMING_INCOMPLETE;
  }
  if (r_status) {
    *r_status = st;
  }
  return result;
}

namespace {

// Shared by both protocol versions; msgid and payload must be set beforehand. The signed flag is
// cleared, so signing has to come after this step.
uint16_t finalize(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id, uint8_t seq,
                  uint8_t length, uint8_t crc_extra, bool mavlink1) {
  msg->magic = mavlink1 ? MAVLINK_STX_MAVLINK1 : MAVLINK_STX;
  // Trimmed before the checksum is computed, since that covers the length byte and just the
  // payload bytes that are sent.
  msg->len = mavlink1 ? length : trimmedLength(msg, length);
  msg->incompat_flags = 0;
  msg->compat_flags = 0;
  msg->seq = seq;
  msg->sysid = system_id;
  msg->compid = component_id;
  const uint32_t id = msg->msgid;
  uint8_t header[MAVLINK_CORE_HEADER_LEN];
  size_t n = 0;
  // The header is laid out in wire order without the start byte: 9 bytes for MAVLink 2, 5 for
  // MAVLink 1.
  header[n++] = msg->len;
  if (!mavlink1) {
    header[n++] = msg->incompat_flags;
    header[n++] = msg->compat_flags;
  }
  header[n++] = msg->seq;
  header[n++] = msg->sysid;
  header[n++] = msg->compid;
  header[n++] = static_cast<uint8_t>(id & 0xFF);
  if (!mavlink1) {
    header[n++] = static_cast<uint8_t>((id >> 8) & 0xFF);
    header[n++] = static_cast<uint8_t>((id >> 16) & 0xFF);
  }
  uint16_t crc = mavlink_crc_calculate(header, n);
  for (uint8_t i = 0; i < msg->len; ++i) {
    mavlink_crc_accumulate(_MAV_PAYLOAD(msg)[i], &crc);
  }
  mavlink_crc_accumulate(crc_extra, &crc);
  msg->checksum = crc;
  msg->ck[0] = static_cast<uint8_t>(crc & 0xFF);
  msg->ck[1] = static_cast<uint8_t>(crc >> 8);
  // The added 1 is the start byte. A 4-byte payload gives 4 + 9 + 1 + 2 = 16 in MAVLink 2 and 4 +
  // 5 + 1 + 2 = 12 in MAVLink 1.
  return static_cast<uint16_t>(msg->len + n + 1 + MAVLINK_NUM_CHECKSUM_BYTES);
}

}  // namespace

// The minimum length is not used here: trimming may go below it, and the receiver fills the
// missing bytes with zeros.
uint16_t mavlink_finalize_message_seq(mavlink_message_t* msg, uint8_t system_id,
                                      uint8_t component_id, uint8_t seq, uint8_t /*min_length*/,
                                      uint8_t length, uint8_t crc_extra) {
  return finalize(msg, system_id, component_id, seq, length, crc_extra, false);
}

// The minimum length becomes the exact payload length, so payload bytes beyond it are not sent.
uint16_t mavlink_finalize_message_v1(mavlink_message_t* msg, uint8_t system_id,
                                     uint8_t component_id, uint8_t seq, uint8_t min_length,
                                     uint8_t crc_extra) {
  return finalize(msg, system_id, component_id, seq, min_length, crc_extra, true);
}

// The frame itself is not changed. The longest output is 255 + 10 + 2 + 13 = 280 bytes, and
// nothing here checks the buffer's size.
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg) {
  const uint8_t* payload = _MAV_PAYLOAD(msg);
  const uint32_t id = msg->msgid;
  size_t n = 0;
  uint8_t len = msg->len;
  if (msg->magic == MAVLINK_STX_MAVLINK1) {
    buf[n++] = msg->magic;
    buf[n++] = len;
    buf[n++] = msg->seq;
    buf[n++] = msg->sysid;
    buf[n++] = msg->compid;
    buf[n++] = static_cast<uint8_t>(id & 0xFF);
  } else {
    // Changes nothing for a frame that comes from finalize, whose length is already trimmed.
    len = trimmedLength(msg, len);
    buf[n++] = msg->magic;
    buf[n++] = len;
    buf[n++] = msg->incompat_flags;
    buf[n++] = msg->compat_flags;
    buf[n++] = msg->seq;
    buf[n++] = msg->sysid;
    buf[n++] = msg->compid;
    buf[n++] = static_cast<uint8_t>(id & 0xFF);
    buf[n++] = static_cast<uint8_t>((id >> 8) & 0xFF);
    buf[n++] = static_cast<uint8_t>((id >> 16) & 0xFF);
  }
  std::memcpy(buf + n, payload, len);
  n += len;
  // Low byte first, the order in which frameChar compares them.
  buf[n++] = static_cast<uint8_t>(msg->checksum & 0xFF);
  buf[n++] = static_cast<uint8_t>(msg->checksum >> 8);
  // The version is tested first because a MAVLink 1 frame has no place for a signature, whatever
  // its flags field holds.
  if (msg->magic != MAVLINK_STX_MAVLINK1 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED)) {
    std::memcpy(buf + n, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
    n += MAVLINK_SIGNATURE_BLOCK_LEN;
  }
  return static_cast<uint16_t>(n);
}
