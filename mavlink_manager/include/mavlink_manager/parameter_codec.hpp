// Extended-parameter values in their three forms: the canonical text the parameter service
// stores and compares, the 128-byte param_value field of the PARAM_EXT messages (numbers in
// little-endian binary, CUSTOM as text) and loosely written text from devices or operators.
// Stateless; never throws.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mavlink/mavlink.h"

namespace mavlink_manager {
namespace cam {

// MAV_PARAM_EXT_TYPE codes.
enum ParamExtType : uint32_t {
  PARAM_EXT_UINT8 = 1,
  PARAM_EXT_INT8 = 2,
  PARAM_EXT_UINT16 = 3,
  PARAM_EXT_INT16 = 4,
  PARAM_EXT_UINT32 = 5,
  PARAM_EXT_INT32 = 6,
  PARAM_EXT_UINT64 = 7,
  PARAM_EXT_INT64 = 8,
  PARAM_EXT_REAL32 = 9,
  PARAM_EXT_REAL64 = 10,
  PARAM_EXT_CUSTOM = 11,
};

constexpr size_t kParamValueBytes = 128;

class ParamValueCodec {
 public:
  static std::string trimWhitespace(const std::string& text);
  // Bytes up to the first zero (at most maxLength), trimmed.
  static std::string sanitizeAsciiBuffer(const uint8_t* data, size_t maxLength);
  // Zero-fills the buffer and copies the text, always leaving a terminating zero.
  static void writeAscii(const std::string& text, uint8_t* buffer, size_t length);
  static std::optional<bool> parseBool(const std::string& text);
  static std::optional<int64_t> parseInt64(const std::string& text);
  static std::optional<uint64_t> parseUint64(const std::string& text);
  static std::optional<double> parseDouble(const std::string& text);
  static std::string formatFloat(double value, int precision);
  // Canonical text of the value for the type; a value the type cannot hold comes back trimmed.
  static std::string normalizeForType(uint32_t type, const std::string& text);
  // Fills a value field; false (and an all-zero buffer) when the value does not fit the type.
  static bool encode(uint32_t type, const std::string& text, uint8_t* buffer, size_t length);
  // Text of the binary value at the start of param_value; nothing for CUSTOM and unknown types.
  static std::optional<std::string> decode(const mavlink_param_ext_set_t& set, uint32_t type);
  // Integer content of param_value; 0 (after a log line) for text that holds no int32.
  static int32_t decodeIntForCommand(const mavlink_param_ext_set_t& set, uint32_t type,
                                     const std::function<void(const std::string&)>& log);
};

struct ParamExtUnion {
  uint32_t paramType = 0;
  std::array<uint8_t, kParamValueBytes> bytes{};

  static ParamExtUnion fromBuffer(uint32_t type, const void* data, size_t length);
  static std::optional<ParamExtUnion> fromString(uint32_t type, const std::string& text);
  // The decoded value for numeric types, the trimmed text otherwise.
  std::string toString() const;
};

}  // namespace cam
}  // namespace mavlink_manager
