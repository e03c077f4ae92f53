#include "gimbal_simu/kalvo_frame_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace gimbal_simu::kalvo {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

inline uint16_t crc_step(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

inline void put_stuffed(std::vector<uint8_t>& out, uint8_t byte) {
  if (byte == kStartByte) {
    out.push_back(kEscapeByte);
    out.push_back(kEscapeStart);
  } else if (byte == kEscapeByte) {
    out.push_back(kEscapeByte);
    out.push_back(kEscapeEscape);
  } else {
    out.push_back(byte);
  }
}

template <typename Int>
Int scaled_raw(double value, double scale) {
  const double raw = value / scale;
  if (std::isnan(raw)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<Int>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<Int>::min());
  if (raw > kMax) return std::numeric_limits<Int>::max();
  if (raw < kMin) return std::numeric_limits<Int>::min();
  return static_cast<Int>(raw);  // truncation toward zero
}

// Standard header: the length byte. Extended header: 0x00 and the 16-bit length.
constexpr size_t kStandardHeader = 1;
constexpr size_t kExtendedHeader = 3;
constexpr size_t kCrcSize = 2;

}  // namespace

uint16_t crc16(const uint8_t* data, size_t length, uint16_t initial) {
  uint16_t crc = initial;
  for (size_t i = 0; i < length; ++i) crc = crc_step(crc, data[i]);
  return crc;
}

void append_u8(std::vector<uint8_t>& out, uint8_t value) {
  out.push_back(value);
}
void append_i8(std::vector<uint8_t>& out, int8_t value) {
  out.push_back(static_cast<uint8_t>(value));
}

void append_u16_le(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void append_i16_le(std::vector<uint8_t>& out, int16_t value) {
  append_u16_le(out, static_cast<uint16_t>(value));
}
void append_u32_le(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
void append_i32_le(std::vector<uint8_t>& out, int32_t value) {
  append_u32_le(out, static_cast<uint32_t>(value));
}
void append_u64_le(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
void append_float_le(std::vector<uint8_t>& out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  append_u32_le(out, bits);
}
void append_scaled_i16(std::vector<uint8_t>& out, double value, double scale) {
  append_i16_le(out, scaled_raw<int16_t>(value, scale));
}
void append_scaled_i32(std::vector<uint8_t>& out, double value, double scale) {
  append_i32_le(out, scaled_raw<int32_t>(value, scale));
}
void append_c_string(std::vector<uint8_t>& out, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), 29);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(0);
}

std::vector<uint8_t> build_gimbal_config_payload(const SimulationConfig& config) {
  const SensorsConfig& s = config.sensors;
  std::vector<uint8_t> out = {s.gimbal_model,     s.day_camera_model, s.ir_camera_model,
                              s.ir_lens_model,    config.lrf.model,   config.pointer.model,
                              s.designator_model, s.pan_imu_model,    s.tilt_gyro_model};
  out.push_back(static_cast<uint8_t>((s.icr_available ? 0x01 : 0) | (s.flip_available ? 0x02 : 0) |
                                     (config.pointer.model == 1 ? 0x04 : 0) |
                                     (s.icr_colored ? 0x08 : 0)));
  out.push_back(static_cast<uint8_t>((s.fan_pan ? 0x01 : 0) | (s.fan_tilt ? 0x02 : 0)));
  return out;
}

// --- Frames ---------------------------------------------------------------------------------

void KalvoFrameCodec::reset() {
  in_frame_ = false;
  escape_pending_ = false;
  extended_ = false;
  expected_size_ = -1;
  buffer_.clear();
}

void KalvoFrameCodec::reject() {
  ++error_count_;
  reset();
}

std::vector<KalvoFrameCodec::Frame> KalvoFrameCodec::push_bytes(const uint8_t* data, size_t size) {
  std::vector<Frame> frames;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b == kStartByte) {
      // A start byte always restarts, even inside a frame or after an escape byte.
      reset();
      in_frame_ = true;
      continue;
    }
    if (!in_frame_) continue;
    if (escape_pending_) {
      escape_pending_ = false;
      if (b == kEscapeStart) {
        consume_unescaped(kStartByte, frames);
      } else if (b == kEscapeEscape) {
        consume_unescaped(kEscapeByte, frames);
      } else {
        reject();
      }
    } else if (b == kEscapeByte) {
      escape_pending_ = true;
    } else {
      consume_unescaped(b, frames);
    }
  }
  return frames;
}

void KalvoFrameCodec::consume_unescaped(uint8_t byte, std::vector<Frame>& frames) {
  if (buffer_.empty()) {
    // Length 0 announces the extended form; its 16-bit length follows.
    extended_ = byte == 0;
    if (!extended_) expected_size_ = static_cast<int32_t>(kStandardHeader + byte + kCrcSize);
  }
  buffer_.push_back(byte);
  if (extended_ && expected_size_ < 0) {
    if (buffer_.size() < kExtendedHeader) return;
    const size_t length = read_u16_le(buffer_.data() + 1);
    if (length == 0) {
      reject();
      return;
    }
    expected_size_ = static_cast<int32_t>(kExtendedHeader + length + kCrcSize);
    buffer_.reserve(static_cast<size_t>(expected_size_));
    return;
  }
  if (buffer_.size() < static_cast<size_t>(expected_size_)) return;

  const size_t header = extended_ ? kExtendedHeader : kStandardHeader;
  const size_t body = buffer_.size() - kCrcSize;
  if (read_u16_le(buffer_.data() + body) != crc16(buffer_.data(), body)) {
    reject();
    return;
  }
  Frame frame;
  frame.extended = extended_;
  frame.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(header),
                       buffer_.begin() + static_cast<std::ptrdiff_t>(body));
  frames.push_back(std::move(frame));
  reset();
}

void KalvoFrameCodec::build_frame_into(const uint8_t* payload, size_t size,
                                       std::vector<uint8_t>& out) {
  out.clear();
  if (size == 0 || size > kMaxFramePayload) return;
  const uint8_t length = static_cast<uint8_t>(size);
  const uint16_t crc = crc16(payload, size, crc_step(0, length));
  out.reserve(1 + 2 * (1 + size + kCrcSize));
  out.push_back(kStartByte);
  put_stuffed(out, length);
  for (size_t i = 0; i < size; ++i) put_stuffed(out, payload[i]);
  put_stuffed(out, static_cast<uint8_t>(crc & 0xFF));
  put_stuffed(out, static_cast<uint8_t>(crc >> 8));
}

std::vector<uint8_t> KalvoFrameCodec::build_frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  build_frame_into(payload.data(), payload.size(), out);
  return out;
}

}  // namespace gimbal_simu::kalvo
