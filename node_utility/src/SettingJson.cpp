/*
 * Coerces JSON values into typed settings and turns settings back into JSON values. Reading goes
 * through a few shared rules: integerRule64 for whole numbers, the string overload of
 * from_json_value for text and from_json_value_fallback for string maps. The settingFromJson
 * overloads pick a rule by target type and add their own limits. A refused value is reported by
 * returning false, with the caller's variable left as it was. No state is kept between calls.
 */
#include "SettingJson.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"

namespace node_utility {
namespace detail {
namespace {

// 2^63 is exact as a double, while the largest int64_t, 2^63 - 1, is not and would round up to
// this same value. That is why the range test below accepts -2^63 but refuses +2^63.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Truncates toward zero; refuses non-finite values and values outside the 64-bit range.
bool truncToInt64(double d, std::int64_t& out) {
  // NaN compares false with both bounds below, so it has to be turned away here; casting it to an
  // integer would be undefined.
  if (!std::isfinite(d)) return false;
  const double t = std::trunc(d);
  if (t < -kTwoPow63 || t >= kTwoPow63) return false;
  out = static_cast<std::int64_t>(t);
  return true;
}

std::string valueToCompactText(const SwJsonValue& v) {
  return SwJsonDocument(v).toJson(false);
}

// True (and `out` set) when the whole text is one JSON object or array.
bool textToObjectOrArray(const std::string& text, SwJsonValue& out) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Only a leading brace or bracket goes on to the parser, so texts such as 42 or true stay plain
  // strings instead of becoming a JSON number or bool.
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return false;
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(SwString(text), error) || !error.empty()) return false;
  if (!doc.isObject() && !doc.isArray()) return false;
  out = doc.root();
  return true;
}

bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

// Leading white space, optional sign, base-10 digits; what follows the digits is ignored.
bool leadingInt64(const std::string& text, std::int64_t& out) {
  // "  -42abc" gives -42 and "12.9" gives 12, while "", "abc" and a lone "-" hold no digit where
  // one is expected and are refused.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t firstDigit = i;
  // Accumulate as a negative number so that the 64-bit minimum is reachable.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    // Tests for overflow before it can happen. The quotient rounds toward zero: with acc at
    // -922337203685477580, digit 8 passes and lands exactly on the minimum, while digit 9 gives a
    // limit of -922337203685477579 and is refused.
    if (acc < (kMin + digit) / 10) return false;
    acc = acc * 10 - digit;
  }
  if (i == firstDigit) return false;
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign is
    // refused here rather than overflowing in the negation.
    if (acc == kMin) return false;
    acc = -acc;
  }
  out = acc;
  return true;
}

// The integer rule over the 64-bit range (int64 list elements and the base of the 32-bit rule).
bool integerRule64(const SwJsonValue& v, std::int64_t& out) {
  switch (v.type()) {
    case SwJsonValue::Bool:
      out = v.boolValue() ? 1 : 0;
      return true;
    case SwJsonValue::Integer:
      out = v.intValue();
      return true;
    case SwJsonValue::Double:
      return truncToInt64(v.doubleValue(), out);
    case SwJsonValue::String:
      return leadingInt64(v.stringValue(), out);
    default:
      return false;
  }
}

bool elementRule(const SwJsonValue& v, std::int64_t& out) {
  // Stricter than the scalar rule: true is 1 for an int setting but is not accepted as a list
  // entry.
  if (v.type() == SwJsonValue::Bool) return false;
  return integerRule64(v, out);
}

std::string fixed6(double d) {
  // The longest finite double in this format takes 317 characters (sign, 309 digits, point, six
  // decimals), so the conversion cannot run out of room.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
  return std::string(buf, res.ptr);
}

}  // namespace

bool from_json_value(const SwJsonValue& v, int& out) {
  std::int64_t wide = 0;
  // The value is first read at 64 bits and then checked, so 3000000000 is refused whether it
  // arrives as an Integer, a Double or a String.
  if (!integerRule64(v, wide) || !fitsInt32(wide)) return false;
  out = static_cast<int>(wide);
  return true;
}

bool from_json_value(const SwJsonValue& v, std::string& out) {
  switch (v.type()) {
    case SwJsonValue::Bool:
      out = v.boolValue() ? "true" : "false";
      return true;
    case SwJsonValue::Integer:
      out = std::to_string(v.intValue());
      return true;
    case SwJsonValue::Double: {
      const double d = v.doubleValue();
      std::int64_t whole = 0;
      // Whole doubles print without decimals, so 3.0 becomes "3" and -0.0 becomes "0".
      if (std::trunc(d) == d && truncToInt64(d, whole)) {
        out = std::to_string(whole);
      } else if (std::isfinite(d) && std::trunc(d) == d) {
        // Whole but too large for 64 bits: the shortest text that reads back as the same double is
        // used, so 1e300 gives "1e+300" rather than 301 digits.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof(buf), d);
        out.assign(buf, res.ptr);
      } else {
        // Fractions get six decimals, so 2.5 becomes "2.500000". Infinities and NaN also end up
        // here and give their names as text.
        out = fixed6(d);
      }
      return true;
    }
    case SwJsonValue::String:
      out = v.stringValue();
      return true;
    default:
      return false;
  }
}

bool from_json_value_fallback(const SwJsonValue& v, StringMap& out) {
  if (!v.isObject()) return false;
  // Cleared only once the value is known to be an object, which keeps the map intact on refusal.
  // An empty object therefore succeeds and leaves an empty map.
  out.clear();
  for (const auto& member : v.toObject()) {
    // Members that are numbers, bools or null are passed over without failing the whole object.
    if (member.second.isString()) {
      out[member.first] = member.second.stringValue();
    } else if (member.second.isObject() || member.second.isArray()) {
      // A plugin configuration written as JSON: kept as its compact text.
      out[member.first] = valueToCompactText(member.second);
    }
  }
  return true;
}

SwJsonValue to_json_value(const Int64List& list) {
  // Every entry stays an Integer: a Double would lose entries above 2^53.
  SwJsonArray arr;
  arr.reserve(list.size());
  for (const std::int64_t entry : list) arr.push_back(SwJsonValue(static_cast<long long>(entry)));
  return SwJsonValue(std::move(arr));
}

SwJsonValue to_json_value_fallback(const StringMap& map) {
  SwJsonObject obj;
  for (const auto& entry : map) {
    // A JSON object or array text is written as JSON, so the file reads as what it holds.
    SwJsonValue parsed;
    // The reverse of from_json_value_fallback. Because the text goes through the parser, an entry
    // written with extra white space comes back in compact form.
    if (textToObjectOrArray(entry.second, parsed)) {
      obj.insert(entry.first, std::move(parsed));
    } else {
      obj.insert(entry.first, SwJsonValue(entry.second));
    }
  }
  return SwJsonValue(std::move(obj));
}

bool json_string_to_obj(const std::string& text, SwJsonObject& out) {
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(SwString(text), error) || !error.empty() || !doc.isObject()) return false;
  out = doc.root().toObject();
  return true;
}

std::string obj_to_json_string(const SwJsonObject& obj) {
  return SwJsonDocument(obj).toJson(false);
}

bool settingFromJson(const SwJsonValue& v, bool& out) {
  switch (v.type()) {
    case SwJsonValue::Bool:
      out = v.boolValue();
      return true;
    case SwJsonValue::Integer:
      out = v.intValue() != 0;
      return true;
    case SwJsonValue::Double:
      out = v.doubleValue() != 0.0;
      return true;
    case SwJsonValue::String: {
      std::string lower = v.stringValue();
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Any letter case of "true" counts. Every other text, "1" and "yes" included, reads as false
      // and is still a success, not a refusal.
      out = lower == "true";
      return true;
    }
    default:
      return false;
  }
}

bool settingFromJson(const SwJsonValue& v, int& out) {
  return from_json_value(v, out);
}

bool settingFromJson(const SwJsonValue& v, double& out) {
  switch (v.type()) {
    case SwJsonValue::Integer:
      out = static_cast<double>(v.intValue());
      return true;
    case SwJsonValue::Double:
      out = v.doubleValue();
      return true;
    case SwJsonValue::Bool:
    case SwJsonValue::String: {
      int i = 0;
      // Bools and strings take the 32-bit integer rule, so true gives 1.0, the text "2.5" gives
      // 2.0 and the text "3000000000" is refused.
      if (!from_json_value(v, i)) return false;
      out = i;
      return true;
    }
    default:
      return false;
  }
}

bool settingFromJson(const SwJsonValue& v, float& out) {
  double d = 0;
  if (!settingFromJson(v, d)) return false;
  // A finite number beyond the float range would turn into an infinity.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

bool settingFromJson(const SwJsonValue& v, unsigned char& out) {
  int i = 0;
  if (!from_json_value(v, i)) return false;
  // Clamps instead of refusing: 300 becomes 255 and -5 becomes 0. A number outside the 32-bit
  // range has already been refused above.
  out = static_cast<unsigned char>(i < 0 ? 0 : (i > 255 ? 255 : i));
  return true;
}

bool settingFromJson(const SwJsonValue& v, std::string& out) {
  return from_json_value(v, out);
}

bool settingFromJson(const SwJsonValue& v, StringList& out) {
  if (v.isNull() || v.isObject()) return false;
  if (!v.isArray()) {
    // A lone scalar is taken as a list of one, so "a" and ["a"] give the same setting.
    std::string text;
    if (!from_json_value(v, text)) return false;
    out.assign(1, text);
    return true;
  }
  // Collected aside so that one bad element, such as a null or a nested array, refuses the whole
  // list without leaving a half-filled result in out.
  StringList list;
  for (const SwJsonValue& element : v.toArray()) {
    std::string text;
    if (!from_json_value(element, text)) return false;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return true;
}

bool settingFromJson(const SwJsonValue& v, Int64List& out) {
  if (v.isNull() || v.isObject() || v.isBool()) return false;
  Int64List list;
  if (v.isArray()) {
    for (const SwJsonValue& element : v.toArray()) {
      std::int64_t entry = 0;
      if (!elementRule(element, entry)) return false;
      list.push_back(entry);
    }
  } else {
    std::int64_t entry = 0;
    if (!elementRule(v, entry)) return false;
    list.push_back(entry);
  }
  out = std::move(list);
  return true;
}

bool settingFromJson(const SwJsonValue& v, StringMap& out) {
  return from_json_value_fallback(v, out);
}

SwJsonValue settingToJson(bool v) {
  return SwJsonValue(v);
}
SwJsonValue settingToJson(int v) {
  return SwJsonValue(v);
}
SwJsonValue settingToJson(float v) {
  // Widening to double is exact, so narrowing it again on reading returns the same float.
  return SwJsonValue(static_cast<double>(v));
}
SwJsonValue settingToJson(double v) {
  return SwJsonValue(v);
}
SwJsonValue settingToJson(unsigned char v) {
  return SwJsonValue(static_cast<int>(v));
}
SwJsonValue settingToJson(const std::string& v) {
  return SwJsonValue(v);
}
SwJsonValue settingToJson(const StringList& v) {
  SwJsonArray arr;
  arr.reserve(v.size());
  for (const std::string& s : v) arr.push_back(SwJsonValue(s));
  return SwJsonValue(std::move(arr));
}
SwJsonValue settingToJson(const Int64List& v) {
  return to_json_value(v);
}
SwJsonValue settingToJson(const StringMap& v) {
  return to_json_value_fallback(v);
}

}  // namespace detail
}  // namespace node_utility
