// Test helper: builds wire frames byte by byte, with a CRC written independently of the codec,
// so the parser is checked against the wire format rather than against itself.
#pragma once

#include <cstdint>
#include <vector>

#include "mavlink/mavlink_codec.h"

namespace mavlink_test {

using Bytes = std::vector<uint8_t>;

// CRC-16/MCRF4XX, bit by bit: reflected polynomial 0x8408, initial value 0xFFFF.
inline uint16_t referenceCrc(const Bytes& data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

struct FrameSpec {
  uint32_t msgid = 0;
  Bytes payload;
  uint8_t crcExtra = 0;
  uint8_t seq = 1;
  uint8_t sysid = 1;
  uint8_t compid = 1;
  uint8_t incompat = 0;
  uint8_t compat = 0;
  Bytes signature;  // appended after the CRC when not empty
};

inline void append(Bytes& out, const Bytes& more) {
  // Element by element: gcc 12 reports a false array-bounds warning for range insert here.
  for (uint8_t b : more) {
    out.push_back(b);
  }
}

inline Bytes frameV2(const FrameSpec& s) {
  Bytes covered = {static_cast<uint8_t>(s.payload.size()),
                   s.incompat,
                   s.compat,
                   s.seq,
                   s.sysid,
                   s.compid,
                   static_cast<uint8_t>(s.msgid),
                   static_cast<uint8_t>(s.msgid >> 8),
                   static_cast<uint8_t>(s.msgid >> 16)};
  append(covered, s.payload);
  Bytes withExtra = covered;
  withExtra.push_back(s.crcExtra);
  const uint16_t crc = referenceCrc(withExtra);
  Bytes out = {MAVLINK_STX};
  append(out, covered);
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  append(out, s.signature);
  return out;
}

inline Bytes frameV1(const FrameSpec& s) {
  Bytes covered = {static_cast<uint8_t>(s.payload.size()), s.seq, s.sysid, s.compid,
                   static_cast<uint8_t>(s.msgid)};
  append(covered, s.payload);
  Bytes withExtra = covered;
  withExtra.push_back(s.crcExtra);
  const uint16_t crc = referenceCrc(withExtra);
  Bytes out = {MAVLINK_STX_MAVLINK1};
  append(out, covered);
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

// HEARTBEAT (id 0, CRC extra 50, 9 bytes) with a recognisable payload.
inline Bytes heartbeatV2(uint8_t seq = 1) {
  FrameSpec s;
  s.msgid = 0;
  s.crcExtra = 50;
  s.seq = seq;
  s.payload = {0x04, 0x03, 0x02, 0x01, 26, 8, 0x81, 4, 3};
  return frameV2(s);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    append(out, p);
  }
  return out;
}

}  // namespace mavlink_test
