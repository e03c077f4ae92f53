// Support of the generated round-trip cases (round_trip_cases.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "mavlink/mavlink.h"

struct RoundTripCase {
  uint32_t msgid;
  const char* name;
  bool (*run)(std::string& why);
};
extern const RoundTripCase kRoundTripCases[];
extern const size_t kRoundTripCaseCount;

// Bytes 1..63 never form a NaN or infinity in a float or double field, so values pass through
// pack arguments unchanged; the last bytes are zero to exercise MAVLink 2 payload trimming.
inline void fillPattern(void* p, size_t n, uint32_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(1 + (i * 7 + seed) % 63);
  }
  for (size_t i = n > 3 ? n - 2 : n; i < n; ++i) {
    b[i] = 0;
  }
}

inline bool sameWire(const mavlink_message_t& a, const mavlink_message_t& b, std::string& why) {
  uint8_t wa[MAVLINK_MAX_PACKET_LEN], wb[MAVLINK_MAX_PACKET_LEN];
  const uint16_t na = mavlink_msg_to_send_buffer(wa, &a);
  const uint16_t nb = mavlink_msg_to_send_buffer(wb, &b);
  if (na != nb || std::memcmp(wa, wb, na) != 0) {
    why = "pack and encode give different frames";
    return false;
  }
  return true;
}

inline bool parseBack(const mavlink_message_t& in, mavlink_message_t* out, std::string& why) {
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  const uint16_t n = mavlink_msg_to_send_buffer(wire, &in);
  mavlink_channel_t chan{};
  int frames = 0;
  for (uint16_t i = 0; i < n; ++i) {
    if (mavlink_parse_char(&chan, wire[i], out, nullptr) == MAVLINK_FRAMING_OK) {
      ++frames;
    }
  }
  if (frames != 1) {
    why = "parser delivered " + std::to_string(frames) + " frames";
    return false;
  }
  if (out->msgid != in.msgid || out->sysid != 7 || out->compid != 42 || out->seq != 9) {
    why = "header changed on the wire";
    return false;
  }
  return true;
}

inline bool sameBytes(const void* a, const void* b, size_t n, std::string& why) {
  if (std::memcmp(a, b, n) != 0) {
    why = "decoded struct differs from the packed one";
    return false;
  }
  return true;
}
