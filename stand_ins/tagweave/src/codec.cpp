#include "tagweave/klv_codec.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tagweave {

bool isLibraryKey(const KlvKey& key) {
  static const std::uint8_t kPrefix[12] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B,
                                           0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  return std::memcmp(key.data(), kPrefix, sizeof(kPrefix)) == 0;
}

std::string keyToHex(const KlvKey& key) {
  return codec::toHex(key.data(), key.size());
}

namespace codec {

const KlvKey kSt0601UniversalKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                    0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};
const KlvKey kSt0903UniversalKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                    0x0E, 0x01, 0x03, 0x03, 0x06, 0x00, 0x00, 0x00};

namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) {
    out.push_back(static_cast<std::uint8_t>(i >= 8 ? 0 : (value >> (8 * i)) & 0xFF));
  }
}

std::uint64_t readBigEndian(const std::uint8_t* data, std::size_t length) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < length; ++i) v = (v << 8) | data[i];
  return v;
}

std::size_t minimalUnsignedLength(std::uint64_t v) {
  std::size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

std::size_t minimalSignedLength(std::int64_t v) {
  std::size_t n = 1;
  while (n < 8) {
    const std::int64_t lo = -(std::int64_t{1} << (8 * n - 1));
    const std::int64_t hi = (std::int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++n;
  }
  return n;
}

// Largest unsigned value `length` bytes hold, as a double (exact for length <= 6, and 2^64 - 1
// rounds to 2^64, which callers compare with <).
double unsignedLimit(std::size_t length) {
  return length >= 8 ? kTwoPow64 : std::ldexp(1.0, static_cast<int>(8 * length));
}

std::size_t variableMax(const KlvItemSpec& spec) {
  return spec.maxLength == 0 || spec.maxLength > 8 ? 8 : spec.maxLength;
}

// Writes round(v) as an unsigned integer of `length` bytes (0: minimal length up to maxLen).
bool appendUnsignedRounded(std::vector<std::uint8_t>& out, double v, std::size_t length,
                           std::size_t maxLen) {
  if (!std::isfinite(v)) return false;
  const double r = std::round(v);
  const std::size_t limitLen = length == 0 ? maxLen : length;
  if (r < 0.0 || r >= unsignedLimit(limitLen)) return false;
  const auto u = static_cast<std::uint64_t>(r);
  appendBigEndian(out, u, length == 0 ? minimalUnsignedLength(u) : length);
  return true;
}

bool appendSignedRounded(std::vector<std::uint8_t>& out, double v, std::size_t length,
                         std::size_t maxLen) {
  if (!std::isfinite(v)) return false;
  const double r = std::round(v);
  const std::size_t limitLen = length == 0 ? maxLen : length;
  const double half = std::ldexp(1.0, static_cast<int>(8 * limitLen - 1));
  if (r < -half || r >= half) return false;
  const auto s = static_cast<std::int64_t>(r);
  const std::size_t n = length == 0 ? minimalSignedLength(s) : length;
  appendBigEndian(out, static_cast<std::uint64_t>(s), n);
  return true;
}

double wrapDegrees(double v) {
  if (v >= 0.0 && v <= 360.0) return v;
  double r = std::fmod(v, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}

std::int64_t signExtend(std::uint64_t raw, std::size_t length) {
  if (length >= 8) return static_cast<std::int64_t>(raw);
  const std::uint64_t sign = std::uint64_t{1} << (8 * length - 1);
  if (raw & sign) raw |= ~((sign << 1) - 1);
  return static_cast<std::int64_t>(raw);
}

KlvValue unsignedValue(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return KlvValue::makeDouble(static_cast<double>(v));
  }
  return KlvValue::makeInteger(static_cast<std::int64_t>(v));
}

// Length of a valid UTF-8 sequence starting at data[0], or 0 when it is not valid.
std::size_t utf8SequenceLength(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t c = data[0];
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n > size) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((data[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (data[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

void appendBerLength(std::vector<std::uint8_t>& out, std::uint64_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  const std::size_t n = minimalUnsignedLength(length);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  appendBigEndian(out, length, n);
}

std::optional<std::uint64_t> readBerLength(ByteView in, std::size_t& pos) {
  if (pos >= in.size) return std::nullopt;
  const std::uint8_t first = in.data[pos];
  if (first < 0x80) {
    ++pos;
    return first;
  }
  const std::size_t n = first & 0x7F;
  if (n == 0 || n > 8 || in.size - pos - 1 < n) return std::nullopt;
  const std::uint64_t v = readBigEndian(in.data + pos + 1, n);
  pos += 1 + n;
  return v;
}

void appendBerOid(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t groups[10];
  std::size_t n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n-- > 0) out.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0x00)));
}

std::optional<std::uint64_t> readBerOid(ByteView in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos + i >= in.size) return std::nullopt;
    const std::uint8_t b = in.data[pos + i];
    if (i == 9 && (v >> 57) != 0) return std::nullopt;  // would not fit in 64 bits
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      pos += i + 1;
      return v;
    }
  }
  return std::nullopt;
}

std::uint16_t runningSum16(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    sum += (i & 1) ? data[i] : static_cast<std::uint32_t>(data[i]) << 8;
  }
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

namespace {

struct ImapbParams {
  double sF;
  double sR;
  double zOff;
  int dPow;
};

ImapbParams imapbParams(double a, double b, std::size_t length) {
  const int bPow = static_cast<int>(std::ceil(std::log2(b - a)));
  const int dPow = static_cast<int>(8 * length) - 1;
  ImapbParams p;
  p.dPow = dPow;
  p.sF = std::ldexp(1.0, dPow - bPow);
  p.sR = std::ldexp(1.0, bPow - dPow);
  p.zOff = (a < 0.0 && b > 0.0) ? p.sF * a - std::floor(p.sF * a) : 0.0;
  return p;
}

}  // namespace

void appendImapb(std::vector<std::uint8_t>& out, double value, double min, double max,
                 std::size_t length) {
  std::uint8_t special = 0;
  if (std::isnan(value)) {
    special = 0xD0;  // quiet NaN
  } else if (std::isinf(value)) {
    special = value > 0 ? 0xC8 : 0xE8;
  } else if (value < min) {
    special = 0xE0;  // below the item's minimum
  } else if (value > max) {
    special = 0xE1;  // above the item's maximum
  }
  if (special != 0) {
    out.push_back(special);
    for (std::size_t i = 1; i < length; ++i) out.push_back(0);
    return;
  }
  const ImapbParams p = imapbParams(min, max, length);
  const double y = std::floor(p.sF * (value - min) + p.zOff);
  appendBigEndian(out, static_cast<std::uint64_t>(y < 0 ? 0 : y), length);
}

std::optional<double> decodeImapb(const std::uint8_t* data, std::size_t length, double min,
                                  double max) {
  if (length == 0 || length > 8) return std::nullopt;
  const std::uint64_t y = readBigEndian(data, length);
  const ImapbParams p = imapbParams(min, max, length);
  const std::uint64_t msb = std::uint64_t{1} << p.dPow;
  if ((y & msb) != 0 && y != msb) {
    switch (data[0] >> 3) {
      case 0x19:  // 11001
        return std::numeric_limits<double>::infinity();
      case 0x1D:  // 11101
        return -std::numeric_limits<double>::infinity();
      default:  // NaN kinds, out-of-range markers, user-defined and reserved codes
        return std::numeric_limits<double>::quiet_NaN();
    }
  }
  return p.sR * (static_cast<double>(y) - p.zOff) + min;
}

bool appendNumericValue(std::vector<std::uint8_t>& out, const KlvItemSpec& spec, double value) {
  switch (spec.format) {
    case KlvFormat::UnsignedMapped: {
      // No error code: NaN has no value to send, and an infinite angle no direction.
      if (std::isnan(value) || (spec.wrapDegrees && std::isinf(value))) return false;
      double v = spec.wrapDegrees ? wrapDegrees(value) : value;
      if (v < spec.min) v = spec.min;
      if (v > spec.max) v = spec.max;
      const double full = unsignedLimit(spec.length) - 1.0;
      const double ls = std::round(full * (v - spec.min) / (spec.max - spec.min));
      appendBigEndian(out, static_cast<std::uint64_t>(ls), spec.length);
      return true;
    }
    case KlvFormat::SignedMapped: {
      const double half = std::ldexp(1.0, 8 * spec.length - 1);
      std::int64_t ls;
      if (std::isnan(value) || value < spec.min || value > spec.max) {
        ls = -static_cast<std::int64_t>(half);  // the standard's out-of-range code
      } else {
        ls = static_cast<std::int64_t>(std::round((half - 1.0) * value / spec.max));
      }
      appendBigEndian(out, static_cast<std::uint64_t>(ls), spec.length);
      return true;
    }
    case KlvFormat::UnsignedDirect:
    case KlvFormat::Timestamp:
      return appendUnsignedRounded(out, value, spec.length, spec.length);
    case KlvFormat::SignedDirect:
      return appendSignedRounded(out, value, spec.length, spec.length);
    case KlvFormat::UnsignedVariable:
      return appendUnsignedRounded(out, value, 0, variableMax(spec));
    case KlvFormat::SignedVariable:
      return appendSignedRounded(out, value, 0, variableMax(spec));
    case KlvFormat::Imapb:
      appendImapb(out, value, spec.min, spec.max, spec.length);
      return true;
    case KlvFormat::PercentFraction: {
      if (std::isnan(value)) return false;
      double percent = std::round(value * 100.0);
      if (percent < spec.min) percent = spec.min;
      if (percent > spec.max) percent = spec.max;
      out.push_back(static_cast<std::uint8_t>(percent));
      return true;
    }
    case KlvFormat::Text:
    case KlvFormat::Set:
    case KlvFormat::Raw:
      return false;
  }
  return false;
}

bool appendRawInteger(std::vector<std::uint8_t>& out, const KlvItemSpec& spec, double value) {
  switch (spec.format) {
    case KlvFormat::SignedMapped:
    case KlvFormat::SignedDirect:
      return appendSignedRounded(out, value, spec.length, spec.length);
    case KlvFormat::UnsignedMapped:
    case KlvFormat::UnsignedDirect:
    case KlvFormat::Timestamp:
    case KlvFormat::Imapb:
    case KlvFormat::PercentFraction:
      return appendUnsignedRounded(out, value, spec.length, spec.length);
    case KlvFormat::UnsignedVariable:
      return appendUnsignedRounded(out, value, 0, variableMax(spec));
    case KlvFormat::SignedVariable:
      return appendSignedRounded(out, value, 0, variableMax(spec));
    case KlvFormat::Text:
    case KlvFormat::Set:
    case KlvFormat::Raw:
      return false;
  }
  return false;
}

void appendText(std::vector<std::uint8_t>& out, const std::string& text, std::size_t maxLength) {
  std::size_t n = text.size();
  if (maxLength != 0 && n > maxLength) {
    n = maxLength;
    // Step back over continuation bytes so a multi-byte character is not cut in half.
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<KlvValue> decodeScalarValue(const KlvItemSpec& spec, const std::uint8_t* data,
                                          std::size_t size) {
  switch (spec.format) {
    case KlvFormat::UnsignedMapped: {
      if (size != spec.length) return std::nullopt;
      const double full = unsignedLimit(size) - 1.0;
      const double ls = static_cast<double>(readBigEndian(data, size));
      return KlvValue::makeDouble(ls * (spec.max - spec.min) / full + spec.min);
    }
    case KlvFormat::SignedMapped: {
      if (size != spec.length) return std::nullopt;
      const std::int64_t ls = signExtend(readBigEndian(data, size), size);
      const double half = std::ldexp(1.0, static_cast<int>(8 * size - 1));
      if (static_cast<double>(ls) == -half) {
        return KlvValue::makeDouble(std::numeric_limits<double>::quiet_NaN());
      }
      return KlvValue::makeDouble(static_cast<double>(ls) * spec.max / (half - 1.0));
    }
    case KlvFormat::UnsignedDirect:
    case KlvFormat::Timestamp:
      if (size != spec.length) return std::nullopt;
      return unsignedValue(readBigEndian(data, size));
    case KlvFormat::SignedDirect:
      if (size != spec.length) return std::nullopt;
      return KlvValue::makeInteger(signExtend(readBigEndian(data, size), size));
    case KlvFormat::UnsignedVariable:
      if (size == 0 || size > variableMax(spec)) return std::nullopt;
      return unsignedValue(readBigEndian(data, size));
    case KlvFormat::SignedVariable:
      if (size == 0 || size > variableMax(spec)) return std::nullopt;
      return KlvValue::makeInteger(signExtend(readBigEndian(data, size), size));
    case KlvFormat::Imapb: {
      const std::size_t maxLen = spec.maxLength == 0 ? 8 : spec.maxLength;
      if (size == 0 || size > maxLen) return std::nullopt;
      const auto v = decodeImapb(data, size, spec.min, spec.max);
      if (!v) return std::nullopt;
      return KlvValue::makeDouble(*v);
    }
    case KlvFormat::PercentFraction:
      if (size != 1) return std::nullopt;
      return KlvValue::makeDouble(data[0] / 100.0);
    case KlvFormat::Text:
      return KlvValue::makeString(sanitizeUtf8(data, size));
    case KlvFormat::Set:
    case KlvFormat::Raw:
      return KlvValue::makeString(toHex(data, size));
  }
  return std::nullopt;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string sanitizeUtf8(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::size_t n = utf8SequenceLength(data + i, size - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
  }
  return out;
}

bool isPrintableUtf8(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (data[i] < 0x20 || data[i] == 0x7F) return false;
    const std::size_t n = utf8SequenceLength(data + i, size - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace codec
}  // namespace tagweave
