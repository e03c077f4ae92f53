// The turret side of the turret link's frame format, and the little-endian field helpers every
// command and status block is made of.
//
// Standard frame: 0xAA, a length byte L (1..255), L payload bytes, CRC-16/XMODEM (low byte
// first) over the length byte and the payload. Extended frame (one bloc of 254 bytes or more):
// 0xAA, 0x00, a 16-bit little-endian length N (1..65535), N payload bytes, CRC over the three
// header bytes and the payload. Every byte after the start byte is stuffed (0xAA -> 5A 00,
// 0x5A -> 5A 5A). The payload is a flag byte followed by blocks; blocks of an extended frame carry
// 2-byte lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gimbal_simu/simulation_config.hpp"

namespace gimbal_simu::kalvo {

inline constexpr uint8_t kStartByte = 0xAA;
inline constexpr uint8_t kEscapeByte = 0x5A;
inline constexpr uint8_t kEscapeStart = 0x00;
inline constexpr uint8_t kEscapeEscape = 0x5A;

// Largest payload (flag byte and blocks) of a standard frame: the link's length byte counts
// both, and its batcher fills frames up to this.
inline constexpr size_t kMaxFramePayload = 255;
inline constexpr size_t kMaxExtendedFramePayload = 65535;

uint16_t crc16(const uint8_t* data, size_t length, uint16_t initial = 0);

// Readers: no bounds check, the caller checks the block length first.
inline uint16_t read_u16_le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t read_i16_le(const uint8_t* p) {
  return static_cast<int16_t>(read_u16_le(p));
}
inline uint32_t read_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t read_i32_le(const uint8_t* p) {
  return static_cast<int32_t>(read_u32_le(p));
}
inline uint64_t read_u64_le(const uint8_t* p) {
  return static_cast<uint64_t>(read_u32_le(p)) | (static_cast<uint64_t>(read_u32_le(p + 4)) << 32);
}
inline double read_scaled_i16(const uint8_t* p, double scale) {
  return read_i16_le(p) * scale;
}
inline double read_scaled_i32(const uint8_t* p, double scale) {
  return read_i32_le(p) * scale;
}

void append_u8(std::vector<uint8_t>& out, uint8_t value);
void append_i8(std::vector<uint8_t>& out, int8_t value);
void append_u16_le(std::vector<uint8_t>& out, uint16_t value);
void append_i16_le(std::vector<uint8_t>& out, int16_t value);
void append_u32_le(std::vector<uint8_t>& out, uint32_t value);
void append_i32_le(std::vector<uint8_t>& out, int32_t value);
void append_u64_le(std::vector<uint8_t>& out, uint64_t value);
void append_float_le(std::vector<uint8_t>& out, float value);
// raw = value / scale, truncated toward zero and saturated to the field; NaN is sent as 0.
void append_scaled_i16(std::vector<uint8_t>& out, double value, double scale);
void append_scaled_i32(std::vector<uint8_t>& out, double value, double scale);
// At most the first 29 characters, then one 0x00.
void append_c_string(std::vector<uint8_t>& out, const std::string& text);

// The 11-byte gimbal configuration (fitted equipment) reported as gimbal status 0x80.
std::vector<uint8_t> build_gimbal_config_payload(const SimulationConfig& config);

// Receives the byte stream of the turret link and frames replies. Keeps its state between
// calls, so a frame may arrive in any number of pieces.
class KalvoFrameCodec {
 public:
  struct Frame {
    std::vector<uint8_t> payload;  // flag byte and blocks, as between length and CRC
    bool extended = false;         // the blocks carry 2-byte lengths
  };

  void reset();
  std::vector<Frame> push_bytes(const uint8_t* data, size_t size);
  std::vector<Frame> push_bytes(const std::vector<uint8_t>& bytes) {
    return push_bytes(bytes.data(), bytes.size());
  }

  // The whole stuffed standard frame for one payload; empty for an empty payload or one over
  // kMaxFramePayload bytes.
  static std::vector<uint8_t> build_frame(const std::vector<uint8_t>& payload);
  static void build_frame_into(const uint8_t* payload, size_t size, std::vector<uint8_t>& out);

  // Frames and escape sequences rejected since construction; never reset.
  uint64_t error_count() const { return error_count_; }
  bool in_frame() const { return in_frame_; }

 private:
  void consume_unescaped(uint8_t byte, std::vector<Frame>& frames);
  void reject();

  bool in_frame_ = false;
  bool escape_pending_ = false;
  bool extended_ = false;
  // Unescaped bytes the current frame holds (header, payload, CRC); -1 until the length is known.
  int32_t expected_size_ = -1;
  uint64_t error_count_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace gimbal_simu::kalvo
