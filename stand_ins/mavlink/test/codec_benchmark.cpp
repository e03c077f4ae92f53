// Parse throughput of a realistic mixed telemetry stream and pack rate of outgoing frames.
#include <chrono>
#include <cstdio>
#include <vector>

#include "mavlink/mavlink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how fast the codec parses a synthetic stream and how fast it packs and serializes
// messages, and prints both rates. The stream is assembled from one-second blocks before the clock
// starts, so building it does not count towards the parse figure. Parsing then runs over the same
// bytes several times through one channel, while the pack loop rotates through four messages. The
// exit code is nonzero when no frame was parsed.
void append(std::vector<uint8_t>& out, const mavlink_message_t& m) {
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  const uint16_t n = mavlink_msg_to_send_buffer(wire, &m);
  out.insert(out.end(), wire, wire + n);
}

// One second of a typical autopilot and payload link: attitude and position at 50 Hz, status
// at a few Hz, gimbal and dialect status, a command with its acknowledgement, and some noise.
std::vector<uint8_t> oneSecondOfTraffic(uint8_t& seq) {
  // One call yields 50 * 3 + 5 * 2 + 3 = 163 frames. seq is the caller's counter, so numbering
  // continues across blocks and wraps from 255 to 0.
  std::vector<uint8_t> s;
  mavlink_message_t m{};
  for (int i = 0; i < 50; ++i) {
    mavlink_msg_attitude_pack(1, 1, seq++, &m, 1000u * i, 0.1f, -0.2f, 1.5f, 0.01f, 0.02f, 0.0f);
    append(s, m);
    mavlink_msg_global_position_int_pack(1, 1, seq++, &m, 1000u * i, 483000000, 22000000, 120000,
                                         20000, 10, -5, 0, 9000);
    append(s, m);
    mavlink_msg_gimbal_device_attitude_status_pack(1, 154, seq++, &m, 0, 0, 1000u * i, 12, nullptr,
                                                   0.1f, 0.2f, 0.3f, 0, 0.0f, 0.0f, 0);
    append(s, m);
  }
  for (int i = 0; i < 5; ++i) {
    mavlink_msg_sys_status_pack(1, 1, seq++, &m, 1, 1, 1, 500, 12000, -1, 80, 0, 0, 0, 0, 0, 0, 0,
                                0, 0);
    append(s, m);
    mavlink_kalvo_gimbal_status_t g{};
    g.deviceComStatus = 1;
    g.gimbalState = 2;
    g.panTemperature = 31;
    mavlink_msg_kalvo_gimbal_status_encode(1, 154, seq++, &m, &g);
    append(s, m);
  }
  mavlink_msg_heartbeat_pack(1, 1, seq++, &m, 2, 3, 81, 0, 4);
  append(s, m);
  mavlink_msg_command_long_pack(255, 190, seq++, &m, 1, 154, 512, 0, 65100, 0, 0, 0, 0, 0, 0);
  append(s, m);
  mavlink_msg_command_ack_pack(1, 154, seq++, &m, 512, 0, 0, 0, 255, 190);
  append(s, m);
  // 0xFD is the MAVLink 2 start byte, so the parser opens a false frame inside the noise and takes
  // 0x02 as its length.
  const uint8_t noise[] = {0x00, 0x13, 0x37, 0xFD, 0x02, 0x55, 0xAA};
  s.insert(s.end(), noise, noise + sizeof noise);
  return s;
}

}  // namespace

int main() {
  uint8_t seq = 0;
  std::vector<uint8_t> stream;
  // Whole blocks are appended, so the stream ends at or somewhat above 4 MiB (4194304 bytes).
  while (stream.size() < (4u << 20)) {
    const auto second = oneSecondOfTraffic(seq);
    stream.insert(stream.end(), second.begin(), second.end());
  }

  // Declared outside the loop, so a frame left unfinished at the end of one pass carries into the
  // next.
  mavlink_channel_t chan{};
  mavlink_message_t msg{};
  size_t frames = 0;
  const int passes = 10;
  const auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    for (uint8_t b : stream) {
      // The comparison adds 1 for a delivered frame and 0 otherwise.
      frames += mavlink_parse_char(&chan, b, &msg, nullptr) == MAVLINK_FRAMING_OK;
    }
  }
  const double parseS = std::chrono::duration<double>(Clock::now() - t0).count();
  // Decimal megabytes over all passes: 4194304 bytes * 10 / 1e6 is about 41.9.
  const double mb = static_cast<double>(stream.size()) * passes / 1e6;
  std::printf("parse: %.1f MB in %.3f s = %.1f MB/s, %.2f M frames/s (%zu frames)\n", mb, parseS,
              mb / parseS, frames / parseS / 1e6, frames);

  const int packs = 2000000;
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  size_t bytes = 0;
  const auto t1 = Clock::now();
  for (int i = 0; i < packs; ++i) {
    // The low two bits cycle through 0 to 3, so each message is packed 500000 times; default takes
    // the value 3.
    switch (i & 3) {
      case 0:
        mavlink_msg_command_ack_pack(1, 154, static_cast<uint8_t>(i), &msg, 511, 0, 0, 0, 255, 190);
        break;
      case 1:
        mavlink_msg_attitude_pack(1, 1, static_cast<uint8_t>(i), &msg, i, 0.1f, 0.2f, 0.3f, 0, 0,
                                  0);
        break;
      case 2:
        mavlink_msg_heartbeat_pack(1, 154, static_cast<uint8_t>(i), &msg, 26, 8, 0, 0, 4);
        break;
      default:
        mavlink_msg_gimbal_device_attitude_status_pack(1, 154, static_cast<uint8_t>(i), &msg, 0, 0,
                                                       i, 12, nullptr, 0.1f, 0.2f, 0.3f, 0, 0.0f,
                                                       0.0f, 0);
    }
    // Adds the length actually written, after trailing zeros are trimmed, so the MB/s figure is
    // wire bytes.
    bytes += mavlink_msg_to_send_buffer(wire, &msg);
  }
  const double packS = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("pack+serialize: %d frames in %.3f s = %.2f M frames/s (%.1f MB/s of wire)\n", packs,
              packS, packs / packS / 1e6, bytes / packS / 1e6);
  return frames > 0 ? 0 : 1;
}
