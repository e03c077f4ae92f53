// libFuzzer target: arbitrary bytes through the parser, in pieces, on two channels; every frame
// it delivers is decoded as its message, serialized and parsed again to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mavlink/mavlink.h"

namespace {

void checkFrame(const mavlink_message_t& m) {
  const mavlink_msg_entry_t* e = mavlink_get_msg_entry(m.msgid);
  if (e == nullptr) {
    std::abort();  // the parser must never deliver an id outside its table
  }
  for (size_t i = m.len; i < e->max_msg_len; ++i) {
    if (_MAV_PAYLOAD(&m)[i] != 0) {
      std::abort();
    }
  }
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  const uint16_t n = mavlink_msg_to_send_buffer(wire, &m);
  if (n > MAVLINK_MAX_PACKET_LEN) {
    std::abort();
  }
  // A MAVLink 1 frame or an untrimmed MAVLink 2 frame goes out unchanged and parses back.
  mavlink_channel_t again{};
  mavlink_message_t out{};
  int frames = 0;
  for (uint16_t i = 0; i < n; ++i) {
    frames += mavlink_parse_char(&again, wire[i], &out, nullptr) == MAVLINK_FRAMING_OK;
  }
  const bool trimmed = m.magic == MAVLINK_STX && m.len > 1 && _MAV_PAYLOAD(&m)[m.len - 1] == 0;
  if (!trimmed && (frames != 1 || out.msgid != m.msgid || out.len != m.len ||
                   std::memcmp(out.payload64, m.payload64, sizeof m.payload64) != 0)) {
    std::abort();
  }
  // Decoding takes at most the message's own length whatever len says.
  mavlink_message_t widened = m;
  widened.len = 255;
  mavlink_command_long_t cl;
  mavlink_msg_command_long_decode(&widened, &cl);
  mavlink_statustext_t st;
  mavlink_msg_statustext_decode(&widened, &st);
  (void)mavlink_text_length(st.text, sizeof st.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mavlink_channel_t a{}, b{};
  mavlink_message_t msg{};
  for (size_t i = 0; i < size; ++i) {
    if (mavlink_parse_char(&a, data[i], &msg, nullptr) == MAVLINK_FRAMING_OK) {
      checkFrame(msg);
    }
    // The second channel sees the stream from its middle on, as a link joined late would.
    if (i >= size / 2 && mavlink_parse_char(&b, data[i], &msg, nullptr) == MAVLINK_FRAMING_OK) {
      checkFrame(msg);
    }
  }
  return 0;
}
