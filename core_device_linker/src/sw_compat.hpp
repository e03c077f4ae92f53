// Small helpers over the utility library's string, variant and JSON types, so the protocol code
// reads the same way everywhere (not part of the public API).
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "SwAny.h"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "SwList.h"
#include "SwString.h"

namespace dl {

// The result is a reference, so it must not outlive s.
inline const std::string& str(const SwString& s) {
  return s;
}

// Strips spaces, tabs, newlines and carriage returns from both ends and leaves inner ones alone.
// Text made only of these gives an empty string, because b reaches e.
inline std::string trim(const std::string& s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}
inline std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Trimmed and lower-cased: the form every name and type key is compared in.
inline std::string normStr(const std::string& s) {
  // " Pan Pos\t" becomes "pan pos": the inner space stays part of the key.
  return lower(trim(s));
}
inline std::string toKey(const SwString& s) {
  return normStr(str(s));
}
// Whether `name`, trimmed and lower-cased, equals `wanted` (already normalised); no allocation.
inline bool normEquals(const std::string& name, const std::string& wanted) {
  // This whitespace set must stay the same as the one in trim, or a name could match here and yet
  // give a different key through normStr.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = name.size();
  while (b < e && ws(name[b])) ++b;
  while (e > b && ws(name[e - 1])) --e;
  // Comparing lengths first keeps the loop inside both strings. For " Mode\t" against "mode", b is
  // 1 and e is 5, so four characters are compared.
  if (e - b != wanted.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    // Only the name is folded, so an upper-case letter in wanted can never match.
    if (std::tolower(static_cast<unsigned char>(name[b + i])) !=
        static_cast<unsigned char>(wanted[i])) {
      return false;
    }
  }
  return true;
}

// --- JSON -------------------------------------------------------------------------------------

enum class JsonType { Null, Bool, Integer, Double, String, Object, Array };

// Translates the library's type tags into JsonType, so that callers can switch on a type that
// belongs to this header.
inline JsonType jsonType(const SwJsonValue& v) {
  switch (v.type()) {
    case SwJsonValue::Bool:
      return JsonType::Bool;
    case SwJsonValue::Integer:
      return JsonType::Integer;
    case SwJsonValue::Double:
      return JsonType::Double;
    case SwJsonValue::String:
      return JsonType::String;
    case SwJsonValue::Object:
      return JsonType::Object;
    case SwJsonValue::Array:
      return JsonType::Array;
    // Any tag not listed above is reported as Null.
    default:
      return JsonType::Null;
  }
}
inline bool jsonBool(const SwJsonValue& v) {
  return v.boolValue();
}
inline int64_t jsonInt64(const SwJsonValue& v) {
  return v.intValue();
}
// Integers are widened and booleans count as 1.0 or 0.0, so a caller can read a number without
// first testing how the JSON spelled it: 3 and 3.0 both give 3.0.
inline double jsonDouble(const SwJsonValue& v) {
  return v.isInteger() ? static_cast<double>(v.intValue())
         : v.isBool()  ? (v.boolValue() ? 1.0 : 0.0)
                       : v.doubleValue();
}
inline const std::string& jsonString(const SwJsonValue& v) {
  return v.stringValue();
}

inline bool objectHas(const SwJsonObject& o, const char* key) {
  return o.contains(key);
}
inline const SwJsonValue& objectGet(const SwJsonObject& o, const char* key) {
  return o[key];
}
inline size_t objectSize(const SwJsonObject& o) {
  return o.size();
}
// Calls fn(key, value) for each member, in the order the object's own iteration gives.
template <typename Fn>
void objectForEach(const SwJsonObject& o, Fn&& fn) {
  for (const auto& kv : o) fn(kv.first, kv.second);
}
inline size_t arraySize(const SwJsonArray& a) {
  return a.size();
}
inline const SwJsonValue& arrayAt(const SwJsonArray& a, size_t i) {
  return a[i];
}

inline SwJsonValue jsonInt(int64_t v) {
  // The cast fixes the argument type as long long, whichever built-in type int64_t stands for on
  // the platform.
  return SwJsonValue(static_cast<long long>(v));
}
inline SwJsonValue jsonDoubleValue(double v) {
  return SwJsonValue(v);
}
inline SwJsonValue jsonBoolValue(bool v) {
  return SwJsonValue(v);
}
inline SwJsonValue jsonStringValue(const std::string& v) {
  return SwJsonValue(v);
}
inline SwJsonValue jsonObjectValue(const SwJsonObject& o) {
  return SwJsonValue(o);
}
inline SwJsonValue jsonArrayValue(const SwJsonArray& a) {
  return SwJsonValue(a);
}
inline void jsonSet(SwJsonObject& o, const char* key, const SwJsonValue& v) {
  o.insert(key, v);
}
inline void jsonAppend(SwJsonArray& a, const SwJsonValue& v) {
  a.push_back(v);
}

// One JSON value from text[pos...]; pos ends just after it. error is empty on success.
inline SwJsonValue parseJson(const std::string& text, size_t& pos, std::string& error) {
  // The reader is built once, on the first call, and shared by later ones.
  static const SwJsonDocument reader;
  SwString err;
  SwJsonValue v = reader.parseJson(SwString(text), pos, SwString(), err);
  // error is overwritten on every call, so text left from an earlier failure does not survive a
  // successful parse.
  error = err;
  return v;
}

// Conversions that accept any JSON value: toObject and toArray give an empty container when the
// value is of another kind, so callers that must tell "empty" from "wrong type" have to test the
// type first.
struct JsonShim {
  static SwString toString(const SwJsonValue& v) { return SwString(v.toString()); }
  static SwJsonObject toObject(const SwJsonValue& v) {
    return v.isObject() ? v.toObject() : SwJsonObject();
  }
  static SwJsonArray toArray(const SwJsonValue& v) {
    return v.isArray() ? v.toArray() : SwJsonArray();
  }
};

// --- Variant ----------------------------------------------------------------------------------

using Bytes = SwList<unsigned char>;

inline bool anyIsEmpty(const SwAny& a) {
  return a.isEmpty();
}
// The anyHolds tests name the built-in types used for storage. The 64-bit ones ask for long and
// unsigned long, which are also what anyI64 and anyU64 store; the two sides must change together.
inline bool anyHoldsI64(const SwAny& a) {
  return a.holds<long>();
}
inline bool anyHoldsU64(const SwAny& a) {
  return a.holds<unsigned long>();
}
inline bool anyHoldsI32(const SwAny& a) {
  return a.holds<int>();
}
inline bool anyHoldsU32(const SwAny& a) {
  return a.holds<unsigned int>();
}
inline bool anyHoldsBool(const SwAny& a) {
  return a.holds<bool>();
}
inline bool anyHoldsDouble(const SwAny& a) {
  return a.holds<double>();
}
inline bool anyHoldsFloat(const SwAny& a) {
  return a.holds<float>();
}
// Text may be held as either string type, and anyTextValue reads both.
inline bool anyHoldsText(const SwAny& a) {
  return a.holds<SwString>() || a.holds<std::string>();
}
inline bool anyHoldsJsonObject(const SwAny& a) {
  return a.holds<SwJsonObject>();
}
inline bool anyHoldsJsonArray(const SwAny& a) {
  return a.holds<SwJsonArray>();
}

// The readers from here to anyJsonArrayOf each ask for the type that the matching anyHolds test
// checks, so call that test first.
inline int64_t anyI64Of(const SwAny& a) {
  return a.get<long>();
}
inline uint64_t anyU64Of(const SwAny& a) {
  return a.get<unsigned long>();
}
inline int32_t anyI32Of(const SwAny& a) {
  return a.get<int>();
}
inline uint32_t anyU32Of(const SwAny& a) {
  return a.get<unsigned int>();
}
inline bool anyBoolOf(const SwAny& a) {
  return a.get<bool>();
}
inline std::string anyTextValue(const SwAny& a) {
  // Anything that is not an SwString is read as std::string, so the value must already have passed
  // anyHoldsText. The cast gives both branches the same string type, and the result is a copy.
  return a.holds<SwString>() ? static_cast<const std::string&>(a.get<SwString>())
                             : a.get<std::string>();
}
inline const SwJsonObject& anyJsonObjectOf(const SwAny& a) {
  return a.get<SwJsonObject>();
}
inline const SwJsonArray& anyJsonArrayOf(const SwAny& a) {
  return a.get<SwJsonArray>();
}
// The bytes of a byte list (or plain byte vector) value, or null for any other value.
inline const std::vector<unsigned char>* anyBytesPtr(const SwAny& a) {
  // The pointer refers to the list inside a, without copying. It is usable only while a lives and
  // keeps that value.
  if (a.holds<Bytes>()) return &a.get<Bytes>();
  if (a.holds<std::vector<unsigned char>>()) return &a.get<std::vector<unsigned char>>();
  return nullptr;
}

inline SwAny anyI64(int64_t v) {
  return SwAny(static_cast<long>(v));
}
inline SwAny anyU64(uint64_t v) {
  return SwAny(static_cast<unsigned long>(v));
}
inline SwAny anyDouble(double v) {
  return SwAny(v);
}
inline SwAny anyStdString(const std::string& v) {
  return SwAny(v);
}
// Wraps the vector as Bytes, the type anyBytesPtr looks for first and hexTextToBytes expects from
// a conversion.
inline SwAny anyBytes(const std::vector<unsigned char>& v) {
  return SwAny(Bytes(v));
}

// The value's text as SwAny::toString(precision) writes it, without a stream for the common
// scalar types (a stream's default notation at precision p is printf's "%.<p>g").
inline std::string anyText(const SwAny& a, int precision) {
  // Integers are written in full and ignore precision.
  if (a.holds<unsigned long>()) return std::to_string(a.get<unsigned long>());
  if (a.holds<long>()) return std::to_string(a.get<long>());
  if (a.holds<double>() || a.holds<float>()) {
    char buf[64];
    // A float is widened before printing, so a high precision shows its binary rounding: 0.1f
    // gives "0.1" at precision 6 but "0.100000001" at 9.
    const double d = a.holds<double>() ? a.get<double>() : static_cast<double>(a.get<float>());
    // Precision counts significant digits, not decimals: at 6, 12.5 gives "12.5" and 1000000 gives
    // "1e+06".
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    return buf;
  }
  if (a.holds<SwString>()) return a.get<SwString>();
  if (a.holds<std::string>()) return a.get<std::string>();
  // Types without a shortcut above, bool and int among them, take the library's own path.
  return a.toString(precision);
}
inline double anyToDouble(const SwAny& a) {
  return a.toDouble();
}
inline uint64_t anyToUInt64(const SwAny& a, bool* ok) {
  return a.toUInt64(ok);
}
inline int64_t anyToInt64(const SwAny& a, bool* ok) {
  return a.toInt64(ok);
}
// Whether the variant registry knows a text form for the held type.
inline bool anyHasTextConversion(const SwAny& a) {
  // An empty value is answered here, before the conversion lookup.
  if (a.isEmpty()) return false;
  if (a.canConvert(SwAny::typeNameOf<SwString>())) return true;
  return false;
}

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit. Both letter cases are
// accepted.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Pairs of hexadecimal digits, one byte per pair, an unpaired last digit dropped; a pair that
// does not read gives the byte its leading digits make.
inline std::vector<unsigned char> hexTextToBytes(const std::string& text) {
  const SwAny source{SwString(text)};
  // A conversion registered with the variant library takes precedence; the loop below runs when
  // there is none or when its result does not hold Bytes.
  if (source.canConvert(SwAny::typeNameOf<Bytes>())) {
    const SwAny converted = source.convert(SwAny::typeNameOf<Bytes>());
    if (converted.holds<Bytes>()) return converted.get<Bytes>();
  }
  std::vector<unsigned char> out;
  // Writing the bound as i + 1 < size drops an unpaired digit and also copes with empty text,
  // where size - 1 would wrap around. "ABC" gives the single byte 0xAB, "1G" gives 1 and "G1"
  // gives 0.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0)
      out.push_back(0);
    else if (lo < 0)
      out.push_back(static_cast<unsigned char>(hi));
    else
      out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

inline bool parseNumericDouble(const std::string& text, double& out) {
  return SwString(text).parseNumericDouble(out);
}

}  // namespace dl
