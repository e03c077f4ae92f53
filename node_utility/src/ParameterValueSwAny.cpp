#include "node_utility/ParameterValueSwAny.hpp"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include "SwAny.h"
#include "SwCLocale.h"
#include "SwString.h"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace node_utility {
namespace {

using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

// Numbers are read and written in the C locale whatever LC_NUMERIC says (SwCLocale).

std::string fixed6(double d) {
  // The longest finite double needs a sign, 309 digits, a point and six decimals, 317 characters
  // in all, so the buffer cannot run out.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
  return std::string(buf, res.ptr);
}

// {true, false} gives "[1,0]" and an empty array "[]".
std::string stringifyBoolArray(const std::vector<bool>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i] ? '1' : '0';
  }
  return out + "]";
}

template <typename T>
std::string stringifyNumericArray(const std::vector<T>& values) {
  std::ostringstream out;
  // A stream takes on the global locale, which could group digits or write a decimal comma and so
  // blur the separators between elements.
  out.imbue(std::locale::classic());
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out << ',';
    // Doubles use the stream's default six significant digits: 1234567.0 appears as 1.23457e+06 in
    // an array, but as 1234567.000000 when it is a single value.
    out << values[i];
  }
  out << ']';
  return out.str();
}

std::string stringifyStringArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"' + values[i] + '"';
  }
  return out + "]";
}

std::string textOf(const ParameterValue& v) {
  switch (v.type) {
    case ParameterType::PARAMETER_BOOL:
      return v.bool_value ? "1" : "0";
    case ParameterType::PARAMETER_INTEGER:
      return std::to_string(v.integer_value);
    case ParameterType::PARAMETER_DOUBLE:
      return fixed6(v.double_value);
    case ParameterType::PARAMETER_STRING:
      return v.string_value;
    case ParameterType::PARAMETER_BYTE_ARRAY:
      // The bytes become characters one for one, with no hex or number formatting, so the text may
      // contain zero bytes.
      return std::string(v.byte_array_value.begin(), v.byte_array_value.end());
    case ParameterType::PARAMETER_BOOL_ARRAY:
      return stringifyBoolArray(v.bool_array_value);
    case ParameterType::PARAMETER_INTEGER_ARRAY:
      return stringifyNumericArray(v.integer_array_value);
    case ParameterType::PARAMETER_DOUBLE_ARRAY:
      return stringifyNumericArray(v.double_array_value);
    case ParameterType::PARAMETER_STRING_ARRAY:
      return stringifyStringArray(v.string_array_value);
    default:
      return std::string();
  }
}

// Whole text as a base-10 64-bit integer; anything else reads as 0.
std::int64_t readInt64(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll_l sets errno on failure but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = ::strtoll_l(text.c_str(), &end, 10, SwCLocale::get());
  // Rejects overflow, text without digits and trailing characters. " 42" reads as 42 because
  // leading blanks are skipped, while "42 " and "12.5" read as 0.
  if (errno == ERANGE || end == text.c_str() || *end != '\0') return 0;
  return v;
}

// Follows the same whole-text rule as readInt64. "1e3" reads as 1000, and "1e400" overflows and
// reads as 0, not infinity.
double readDouble(const std::string& text) {
  if (text.empty()) return 0.0;
  errno = 0;
  char* end = nullptr;
  const double v = ::strtod_l(text.c_str(), &end, SwCLocale::get());
  if (errno == ERANGE || end == text.c_str() || *end != '\0') return 0.0;
  return v;
}

int clamp32(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Both int limits are exact as doubles, so plain comparisons suffice. The fraction is dropped
// towards zero: -1.9 gives -1.
int doubleTo32(double d) {
  if (!std::isfinite(d)) return 0;
  if (d > 2147483647.0) return std::numeric_limits<int>::max();
  if (d < -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(std::trunc(d));
}

std::int64_t doubleTo64(double d) {
  if (!std::isfinite(d)) return 0;
  // The largest int64 has no exact double; the nearest is 2^63, already one too many, hence >=
  // here. The lower limit, -2^63, is exact and in range, hence < below. Casting a value outside
  // the range would be undefined.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

// Numbers are true when not zero, but text only when it is "1" or "true" in any letter case:
// integer 2 is true, the string "2" is false.
bool toBool(const ParameterValue& v) {
  switch (v.type) {
    case ParameterType::PARAMETER_BOOL:
      return v.bool_value;
    case ParameterType::PARAMETER_INTEGER:
      return v.integer_value != 0;
    case ParameterType::PARAMETER_DOUBLE:
      return v.double_value != 0.0;
    case ParameterType::PARAMETER_STRING: {
      std::string lower = v.string_value;
      // The unsigned char cast matters because tolower is undefined for negative char values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower == "true" || lower == "1";
    }
    default:
      return false;
  }
}

std::int64_t toInt64(const ParameterValue& v) {
  switch (v.type) {
    case ParameterType::PARAMETER_BOOL:
      return v.bool_value ? 1 : 0;
    case ParameterType::PARAMETER_INTEGER:
      return v.integer_value;
    case ParameterType::PARAMETER_DOUBLE:
      return doubleTo64(v.double_value);
    case ParameterType::PARAMETER_STRING:
      // Text must be a whole integer: the string "2.7" gives 0, whereas the double 2.7 gives 2.
      return readInt64(v.string_value);
    default:
      return 0;
  }
}

int toInt32(const ParameterValue& v) {
  if (v.type == ParameterType::PARAMETER_DOUBLE) return doubleTo32(v.double_value);
  // Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would
  // typically give -1294967296.
  return clamp32(toInt64(v));
}

double toDouble(const ParameterValue& v) {
  switch (v.type) {
    case ParameterType::PARAMETER_BOOL:
      return v.bool_value ? 1.0 : 0.0;
    case ParameterType::PARAMETER_INTEGER:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.integer_value);
    case ParameterType::PARAMETER_DOUBLE:
      return v.double_value;
    case ParameterType::PARAMETER_STRING:
      return readDouble(v.string_value);
    default:
      return 0.0;
  }
}

// The tag and its matching field must be set together, since the readers above look only at the
// field the tag selects.
ParameterValue integerValue(std::int64_t i) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_INTEGER;
  v.integer_value = i;
  return v;
}

ParameterValue doubleValue(double d) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_DOUBLE;
  v.double_value = d;
  return v;
}

void registerAll() {
  SwAny::registerMetaType<ParameterValue>();
  SwAny::registerStringSerialization<ParameterValue>(
      [](const ParameterValue& v) { return SwString(textOf(v)); },
      [](const SwString& text) {
        // Text always comes back as a string parameter; its kind is not guessed. An integer 5 sent
        // through text returns as "5", which toInt64 still reads as 5.
        ParameterValue v;
        v.type = ParameterType::PARAMETER_STRING;
        v.string_value = text;
        return v;
      });
  SwAny::registerConversion<ParameterValue, double>(
      [](const ParameterValue& v) { return toDouble(v); });
  SwAny::registerConversion<double, ParameterValue>([](const double& d) { return doubleValue(d); });
  SwAny::registerConversion<ParameterValue, float>([](const ParameterValue& v) {
    // A finite double beyond the float range has no float value (the plain cast is undefined):
    // it saturates; NaN and the infinities carry over.
    const double d = toDouble(v);
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    if (std::isfinite(d)) return static_cast<float>(std::clamp(d, -kMax, kMax));
    return static_cast<float>(d);
  });
  // Parameters have no float kind, so a float is widened to double, which loses nothing.
  SwAny::registerConversion<float, ParameterValue>([](const float& f) { return doubleValue(f); });
  SwAny::registerConversion<ParameterValue, int>(
      [](const ParameterValue& v) { return toInt32(v); });
  SwAny::registerConversion<int, ParameterValue>([](const int& i) { return integerValue(i); });
  SwAny::registerConversion<ParameterValue, long>(
      [](const ParameterValue& v) { return static_cast<long>(toInt64(v)); });
  SwAny::registerConversion<long, ParameterValue>([](const long& l) { return integerValue(l); });
  SwAny::registerConversion<ParameterValue, bool>(
      [](const ParameterValue& v) { return toBool(v); });
  SwAny::registerConversion<bool, ParameterValue>([](const bool& b) {
    ParameterValue v;
    v.type = ParameterType::PARAMETER_BOOL;
    v.bool_value = b;
    return v;
  });
}

}  // namespace

void registerParameterValueSwAny() {
  // Initialising a local static runs registerAll once, even when several threads arrive together;
  // later calls do nothing.
  static const bool once = (registerAll(), true);
  (void)once;
}

}  // namespace node_utility
