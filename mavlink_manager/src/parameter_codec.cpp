/*
 * Converts extended parameter values between text and the fixed-size byte field that MAVLink
 * messages carry. On the way out, text is trimmed, normalised for its type, parsed, range-checked
 * and copied into a zeroed buffer; on the way back, the type decides how many bytes are read and
 * how they are printed. ParamExtUnion holds such a field together with its type and relies on the
 * codec for both directions. Conversions that can fail report it through an empty optional or a
 * false result instead of an exception. There is no shared state apart from errno, which the
 * parsers clear before each C library call they check.
 */
#include "mavlink_manager/parameter_codec.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace mavlink_manager {
namespace cam {

namespace {
// Both powers of two are exact as doubles, while the largest int64 and uint64 are not and would
// round up to them. Range tests therefore use "not below" these limits, not "above the maximum".
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Both ends are inclusive.
struct IntRange {
  int64_t min;
  int64_t max;
};

// Relies on the integer types being numbered without a gap from UINT8 to INT64, with the REAL
// types outside that span.
bool isIntegerType(uint32_t type) {
  return type >= PARAM_EXT_UINT8 && type <= PARAM_EXT_INT64;
}

// UINT64 is capped at the int64 maximum because IntRange is signed. Larger values fall outside
// this range, so normalizeForType leaves their text unchanged for parseUint64 to read.
IntRange rangeOf(uint32_t type) {
  switch (type) {
    case PARAM_EXT_UINT8:
      return {0, 255};
    case PARAM_EXT_INT8:
      return {-128, 127};
    case PARAM_EXT_UINT16:
      return {0, 65535};
    case PARAM_EXT_INT16:
      return {-32768, 32767};
    case PARAM_EXT_UINT32:
      return {0, 4294967295LL};
    case PARAM_EXT_INT32:
      return {-2147483648LL, 2147483647LL};
    case PARAM_EXT_UINT64:
      return {0, std::numeric_limits<int64_t>::max()};
    default:
      return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

// A double read from the start of the text (hexadecimal floating text, nan and inf included).
// Empty when no number is found or the value lies outside the double range (underflow too).
std::optional<double> strtodPrefix(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) {
    return std::nullopt;
  }
  return v;
}

// The rounded value (half away from zero) when the double lies in the int64 range. The range
// test comes first: converting an out-of-range double to an integer is undefined.
std::optional<int64_t> roundToInt64(double v) {
  if (!std::isfinite(v)) {
    return std::nullopt;
  }
  const double r = std::round(v);
  // The two ends differ on purpose: -2^63 is a valid int64, +2^63 is one too many.
  if (r < -kTwo63 || r >= kTwo63) {
    return std::nullopt;
  }
  return static_cast<int64_t>(r);
}

// Copies sizeof(T) bytes, so the caller must pass the exact target type and have checked the room.
// memcpy also works when out is not aligned for T.
template <typename T>
void putLittleEndian(uint8_t* out, T value) {
  std::memcpy(out, &value, sizeof value);  // both targets are little-endian
}

// Reads sizeof(T) bytes from a place that need not be aligned for T, as a byte array inside a
// message may not be.
template <typename T>
T getLittleEndian(const char* in) {
  T value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

}  // namespace

// Strips spaces, tabs, carriage returns and line feeds from both ends; text made of nothing else
// becomes empty, which the parsers below treat as no value.
std::string ParamValueCodec::trimWhitespace(const std::string& text) {
  static const char* const kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Reads up to the first zero byte or maxLength, whichever comes first, since a completely filled
// field has no terminator.
std::string ParamValueCodec::sanitizeAsciiBuffer(const uint8_t* data, size_t maxLength) {
  if (!data) {
    return {};
  }
  size_t n = 0;
  while (n < maxLength && data[n] != 0) {
    ++n;
  }
  return trimWhitespace(std::string(reinterpret_cast<const char*>(data), n));
}

// The last byte stays zero, so the result is a terminated string: with a length of 4, "abcdef" is
// stored as "abc". Longer text is cut without notice to the caller.
void ParamValueCodec::writeAscii(const std::string& text, uint8_t* buffer, size_t length) {
  if (!buffer || length == 0) {
    return;
  }
  std::memset(buffer, 0, length);
  std::memcpy(buffer, text.data(), std::min(text.size(), length - 1));
}

// Accepts 0, 1, true and false, the words in any mix of case. Other text, "2" and "yes" included,
// is no boolean rather than false, so encode can go on to try it as a number.
std::optional<bool> ParamValueCodec::parseBool(const std::string& text) {
  std::string t = trimWhitespace(text);
  if (t.empty()) {
    return std::nullopt;
  }
  if (t == "0") {
    return false;
  }
  if (t == "1") {
    return true;
  }
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (t == "true") {
    return true;
  }
  if (t == "false") {
    return false;
  }
  return std::nullopt;
}

// Tries a whole integer first, then a double if no integer was found or it overflowed. Base 0
// honours prefixes: "0x10" is 16 and "010" is 8.
std::optional<int64_t> ParamValueCodec::parseInt64(const std::string& text) {
  const std::string t = trimWhitespace(text);
  if (t.empty()) {
    return std::nullopt;
  }
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 0);
  if (end != begin && errno != ERANGE) {
    // Text left after the digits refuses the value at once, so "12.0" and "12abc" do not reach the
    // double attempt.
    if (*end != '\0') {
      return std::nullopt;
    }
    return static_cast<int64_t>(v);
  }
  errno = 0;
  const double d = std::strtod(begin, &end);
  // strtod flags both overflow and underflow with ERANGE. The size test lets a tiny underflowed
  // value through, to be rounded to 0 below.
  if (end == begin || !std::isfinite(d) || (errno == ERANGE && std::fabs(d) > 1.0)) {
    return std::nullopt;
  }
  const auto r = roundToInt64(d);
  // The double must be a whole number to within one millionth, so ".5" is refused instead of
  // rounded.
  if (!r || std::fabs(d - static_cast<double>(*r)) > 1e-6) {
    return std::nullopt;
  }
  return r;
}

// Same two steps as parseInt64 over the unsigned range. The integer attempt comes first because a
// double cannot hold 18446744073709551615 exactly.
std::optional<uint64_t> ParamValueCodec::parseUint64(const std::string& text) {
  const std::string t = trimWhitespace(text);
  if (t.empty()) {
    return std::nullopt;
  }
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 0);
  if (end != begin && errno != ERANGE) {
    if (*end != '\0') {
      return std::nullopt;
    }
    return static_cast<uint64_t>(v);
  }
  errno = 0;
  const double d = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(d) || (errno == ERANGE && std::fabs(d) > 1.0)) {
    return std::nullopt;
  }
  const double r = std::round(d);
  // The range is tested before the cast below, since converting a double outside the uint64 range
  // is undefined.
  if (r < 0.0 || r >= kTwo64 || std::fabs(d - r) > 1e-6) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(r);
}

// Reads the number at the start of the text, so "1.5abc" gives 1.5. Infinity and NaN pass here,
// which is why encode tests for finite values itself.
std::optional<double> ParamValueCodec::parseDouble(const std::string& text) {
  const std::string t = trimWhitespace(text);
  if (t.empty()) {
    return std::nullopt;
  }
  return strtodPrefix(t);
}

// The largest double has 309 digits before the point, so with the precision of 6 used in this file
// the text fits the buffer.
std::string ParamValueCodec::formatFloat(double value, int precision) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", precision, value);
  return buf;
}

// Rewrites text into a plain form the strict parsers accept, for instance "12.6" to "13" for
// INT16. What it cannot convert comes back trimmed but otherwise unchanged, so refusing it is left
// to encode: "300" for UINT8 stays "300" and fails there.
std::string ParamValueCodec::normalizeForType(uint32_t type, const std::string& text) {
  const std::string t = trimWhitespace(text);
  if (isIntegerType(type)) {
    const IntRange range = rangeOf(type);
    // Reading as a double first means decimal even with leading zeros: "010" becomes "10", so
    // parseInt64 no longer sees an octal prefix when called from encode.
    if (const auto d = strtodPrefix(t)) {
      const auto r = roundToInt64(*d);
      if (r && *r >= range.min && *r <= range.max) {
        return std::to_string(*r);
      }
      return t;
    }
    const char* begin = t.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end != begin && errno != ERANGE && v >= range.min && v <= range.max) {
      return std::to_string(v);
    }
    return t;
  }
  if (type == PARAM_EXT_REAL32 || type == PARAM_EXT_REAL64) {
    const auto d = strtodPrefix(t);
    if (!d || !std::isfinite(*d)) {
      return t;
    }
    std::ostringstream out;
    // In the stream's default format this counts significant digits, not decimals: 1234.5678
    // becomes "1234.57" for REAL32.
    out.precision(type == PARAM_EXT_REAL32 ? 6 : 15);
    out << *d;
    return out.str();
  }
  return t;
}

// Writes the value at the start of the buffer and leaves the remaining bytes zero. On false, a
// non-null buffer of non-zero length is all zero, so no part of an earlier value survives.
bool ParamValueCodec::encode(uint32_t type, const std::string& text, uint8_t* buffer,
                             size_t length) {
  if (!buffer || length == 0) {
    return false;
  }
  std::memset(buffer, 0, length);
  // Because rounding happens here, "1.6" is stored as 2 in an integer type even though parseInt64
  // alone would refuse it.
  const std::string n = normalizeForType(type, text);
  // The one-byte types skip this test, since a length of 0 has already been refused.
  const auto fits = [length](size_t bytes) { return length >= bytes; };
  bool ok = false;
  switch (type) {
    case PARAM_EXT_UINT8:
      // The boolean attempt comes first so that "true" and "false" can set a UINT8; numbers other
      // than 0 and 1 fall through to the integer parser.
      if (const auto b = parseBool(n)) {
        buffer[0] = *b ? 1 : 0;
        ok = true;
      } else if (const auto v = parseUint64(n); v && *v < 256) {
        buffer[0] = static_cast<uint8_t>(*v);
        ok = true;
      }
      break;
    case PARAM_EXT_INT8:
      if (const auto v = parseInt64(n); v && *v >= -128 && *v <= 127) {
        putLittleEndian(buffer, static_cast<int8_t>(*v));
        ok = true;
      }
      break;
    case PARAM_EXT_UINT16:
      if (const auto v = parseUint64(n); v && *v < 65536 && fits(2)) {
        putLittleEndian(buffer, static_cast<uint16_t>(*v));
        ok = true;
      }
      break;
    case PARAM_EXT_INT16:
      if (const auto v = parseInt64(n); v && *v >= -32768 && *v <= 32767 && fits(2)) {
        putLittleEndian(buffer, static_cast<int16_t>(*v));
        ok = true;
      }
      break;
    case PARAM_EXT_UINT32:
      if (const auto v = parseUint64(n); v && *v <= 4294967295ULL && fits(4)) {
        putLittleEndian(buffer, static_cast<uint32_t>(*v));
        ok = true;
      }
      break;
    case PARAM_EXT_INT32:
      if (const auto v = parseInt64(n); v && *v >= std::numeric_limits<int32_t>::min() &&
                                        *v <= std::numeric_limits<int32_t>::max() && fits(4)) {
        putLittleEndian(buffer, static_cast<int32_t>(*v));
        ok = true;
      }
      break;
    case PARAM_EXT_UINT64:
      if (const auto v = parseUint64(n); v && fits(8)) {
        putLittleEndian(buffer, *v);
        ok = true;
      }
      break;
    case PARAM_EXT_INT64:
      if (const auto v = parseInt64(n); v && fits(8)) {
        putLittleEndian(buffer, *v);
        ok = true;
      }
      break;
    case PARAM_EXT_REAL32:
      if (const auto v = parseDouble(n); v && fits(4)) {
        // Range test before narrowing: a double beyond the float range is not a float.
        if (std::isfinite(*v) &&
            std::fabs(*v) <= static_cast<double>(std::numeric_limits<float>::max())) {
          putLittleEndian(buffer, static_cast<float>(*v));
          ok = true;
        }
      }
      break;
    case PARAM_EXT_REAL64:
      if (const auto v = parseDouble(n); v && std::isfinite(*v) && fits(8)) {
        putLittleEndian(buffer, *v);
        ok = true;
      }
      break;
    // Uses the original text, not the normalised one, so leading and trailing spaces are kept.
    // Text that is too long is cut by writeAscii and still counts as success.
    case PARAM_EXT_CUSTOM:
      writeAscii(text, buffer, length);
      return true;
    default:
      break;
  }
  if (!ok) {
    std::memset(buffer, 0, length);
  }
  return ok;
}

// The inverse of encode for numeric types. CUSTOM and unknown types give an empty result, which
// toString takes as the sign to read the bytes as text.
std::optional<std::string> ParamValueCodec::decode(const mavlink_param_ext_set_t& set,
                                                   uint32_t type) {
  const char* v = set.param_value;
  switch (type) {
    case PARAM_EXT_UINT8:
      return std::to_string(getLittleEndian<uint8_t>(v));
    case PARAM_EXT_INT8:
      return std::to_string(getLittleEndian<int8_t>(v));
    case PARAM_EXT_UINT16:
      return std::to_string(getLittleEndian<uint16_t>(v));
    case PARAM_EXT_INT16:
      return std::to_string(getLittleEndian<int16_t>(v));
    case PARAM_EXT_UINT32:
      return std::to_string(getLittleEndian<uint32_t>(v));
    case PARAM_EXT_INT32:
      return std::to_string(getLittleEndian<int32_t>(v));
    case PARAM_EXT_UINT64:
      return std::to_string(getLittleEndian<uint64_t>(v));
    case PARAM_EXT_INT64:
      return std::to_string(getLittleEndian<int64_t>(v));
    case PARAM_EXT_REAL32: {
      // NaN and infinity have no text form here and give an empty result, in line with encode,
      // which refuses to store them.
      const float f = getLittleEndian<float>(v);
      if (!std::isfinite(f)) {
        return std::nullopt;
      }
      return formatFloat(f, 6);
    }
    case PARAM_EXT_REAL64: {
      const double d = getLittleEndian<double>(v);
      if (!std::isfinite(d)) {
        return std::nullopt;
      }
      return formatFloat(d, 6);
    }
    default:
      return std::nullopt;
  }
}

int32_t ParamValueCodec::decodeIntForCommand(const mavlink_param_ext_set_t& set, uint32_t type,
                                             const std::function<void(const std::string&)>& log) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(set.param_value);
  switch (type) {
    case PARAM_EXT_UINT8:
    case PARAM_EXT_INT8:
      return bytes[0];
    case PARAM_EXT_UINT16:
    case PARAM_EXT_INT16:
      return getLittleEndian<uint16_t>(set.param_value);
    case PARAM_EXT_UINT32:
    case PARAM_EXT_INT32:
      return getLittleEndian<int32_t>(set.param_value);
    default:
      break;
  }
  // Types not handled above are read as decimal text. The search for the end is bounded because a
  // full field has no zero byte.
  size_t n = 0;
  while (n < kParamValueBytes && bytes[n] != 0) {
    ++n;
  }
  const std::string text(set.param_value, n);
  // An empty field gives 0 without a log line, unlike text that is not a number, which gives 0 and
  // is logged. The caller cannot tell either from a real 0 by the result.
  if (text.empty()) {
    return 0;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  // The explicit limits matter where long has 64 bits: 3000000000 then parses without ERANGE but
  // does not fit an int32.
  if (end == begin || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    // The callback is optional; calling an empty std::function would throw.
    if (log) {
      log("PARAM_EXT_SET: invalid value format for type " + std::to_string(type));
    }
    return 0;
  }
  return static_cast<int32_t>(v);
}

// Takes raw bytes as they are, without checking them against the type. Input longer than the field
// is cut, and shorter input leaves the rest as the new object had it.
ParamExtUnion ParamExtUnion::fromBuffer(uint32_t type, const void* data, size_t length) {
  ParamExtUnion u;
  u.paramType = type;
  if (data && length > 0) {
    std::memcpy(u.bytes.data(), data, std::min(length, kParamValueBytes));
  }
  return u;
}

// Empty when encode refuses the text, so a caller does not receive a zeroed value in place of a
// bad one.
std::optional<ParamExtUnion> ParamExtUnion::fromString(uint32_t type, const std::string& text) {
  ParamExtUnion u;
  u.paramType = type;
  if (!ParamValueCodec::encode(type, text, u.bytes.data(), u.bytes.size())) {
    return std::nullopt;
  }
  return u;
}

// decode takes a message, so the bytes are first placed in a zeroed one. The text may differ from
// what fromString was given: "true" as UINT8 comes back as "1", and "2.5" as REAL32 as "2.500000".
std::string ParamExtUnion::toString() const {
  mavlink_param_ext_set_t image{};
  std::memcpy(image.param_value, bytes.data(), kParamValueBytes);
  if (auto text = ParamValueCodec::decode(image, paramType)) {
    return *text;
  }
  return ParamValueCodec::sanitizeAsciiBuffer(bytes.data(), kParamValueBytes);
}

}  // namespace cam
}  // namespace mavlink_manager
