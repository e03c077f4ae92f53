// Readers for the sectioned configuration documents of the classic plugins ({"roi": {...},
// "csrt": {...}}): one value at a time, lenient about JSON kinds, strict about what they store.
// Header-only, part of algomanager::plugin_support.
//
// Every reader answers false and leaves the caller's variable untouched when the value is of an
// unusable kind or does not convert, so callers pre-load defaults and read every key without
// checking. Unlike the swcfg readers (which they build on):
// - a bool text that is not one of the known words is no answer (swcfg reads it as false);
// - numbers are stored finite: "nan" and "inf" texts are refused, as no clamp can place them;
// - integers beyond 32 bits saturate before the clamp rather than wrapping.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algomanager/AlgoPluginSupport.hpp"

namespace algo_cfg {

// A whole configuration text whose root is an object. On failure `reason` is the JSON reader's
// message, or empty when the text parsed but its root is not an object.
inline bool parseObject(const std::string& text, SwJsonObject& root, std::string& reason) {
  SwJsonDocument doc;
  SwString error;
  reason.clear();
  if (!doc.loadFromJson(text, error) || !error.empty()) {
    reason = error.empty() ? std::string("invalid JSON") : std::string(error);
    return false;
  }
  if (!doc.root().isObject()) return false;
  root = doc.root().toObject();
  return true;
}

// The member `name` of `root` when it is an object, else null (the whole section is skipped).
inline const SwJsonObject* section(const SwJsonObject& root, const char* name) {
  const auto it = root.find(name);
  if (it == root.end() || !it->second.isObject() || !it->second.objectPtr()) return nullptr;
  return it->second.objectPtr().get();
}

inline const SwJsonValue* member(const SwJsonObject& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

inline bool readBool(const SwJsonValue& value, bool& out) {
  if (!value.isString()) return swcfg::assignBoolValue(value, out);
  const std::string t = swcfg::toLower(value.stringValue());
  if (t == "true" || t == "1" || t == "yes" || t == "on") {
    out = true;
    return true;
  }
  if (t == "false" || t == "0" || t == "no" || t == "off") {
    out = false;
    return true;
  }
  return false;
}

inline bool readInt(const SwJsonValue& value, int& out, int lo, int hi) {
  return swcfg::assignIntValue(value, out, lo, hi);
}

inline bool readDouble(const SwJsonValue& value, double& out, double lo, double hi) {
  double v = 0.0;
  if (!swcfg::assignDoubleValue(value, v, -HUGE_VAL, HUGE_VAL) || !std::isfinite(v)) return false;
  out = v < lo ? lo : (v > hi ? hi : v);
  return true;
}

inline bool readFloat(const SwJsonValue& value, float& out, double lo, double hi) {
  double v = out;
  if (!readDouble(value, v, lo, hi)) return false;
  out = static_cast<float>(v);
  return true;
}

// Text of a string, bool or number: an integral double is written as its integer ("3"), any
// other double in "%f" form.
inline bool readText(const SwJsonValue& value, std::string& out) {
  switch (value.type()) {
    case SwJsonValue::String:
      out = value.stringValue();
      return true;
    case SwJsonValue::Integer:
      out = std::to_string(value.intValue());
      return true;
    case SwJsonValue::Double: {
      const double d = value.doubleValue();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        out = std::to_string(static_cast<long long>(d));
      } else {
        char text[512];
        std::snprintf(text, sizeof text, "%f", d);
        out = text;
      }
      return true;
    }
    case SwJsonValue::Bool:
      out = value.boolValue() ? "true" : "false";
      return true;
    default:
      return false;
  }
}

// A list of numbers from an array (numbers, bools, numeric texts; other elements skipped) or from
// a comma-separated text. Non-finite numbers are skipped, the others clamped into [lo, hi]; at
// most maxCount are kept. An empty result answers false and leaves `out` alone.
inline bool readNumberList(const SwJsonValue& value, std::vector<double>& out, size_t maxCount,
                           double lo, double hi) {
  std::vector<double> list;
  auto add = [&](double v) {
    if (!std::isfinite(v) || list.size() >= maxCount) return;
    list.push_back(v < lo ? lo : (v > hi ? hi : v));
  };
  auto addText = [&](const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end != begin && errno != ERANGE) add(v);
  };
  if (value.isArray()) {
    for (const SwJsonValue& element : value.toArray()) {
      switch (element.type()) {
        case SwJsonValue::Integer:
          add(static_cast<double>(element.intValue()));
          break;
        case SwJsonValue::Double:
          add(element.doubleValue());
          break;
        case SwJsonValue::Bool:
          add(element.boolValue() ? 1.0 : 0.0);
          break;
        case SwJsonValue::String:
          addText(element.stringValue());
          break;
        default:
          break;
      }
    }
  } else if (value.isString()) {
    const std::string& text = value.stringValue();
    size_t start = 0;
    while (start <= text.size()) {
      const size_t comma = text.find(',', start);
      const size_t stop = comma == std::string::npos ? text.size() : comma;
      addText(text.substr(start, stop - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (list.empty()) return false;
  out = std::move(list);
  return true;
}

// Key forms: a missing key is no answer.
inline bool readBool(const SwJsonObject& object, const char* key, bool& out) {
  const SwJsonValue* v = member(object, key);
  return v != nullptr && readBool(*v, out);
}
inline bool readInt(const SwJsonObject& object, const char* key, int& out, int lo, int hi) {
  const SwJsonValue* v = member(object, key);
  return v != nullptr && readInt(*v, out, lo, hi);
}
inline bool readDouble(const SwJsonObject& object, const char* key, double& out, double lo,
                       double hi) {
  const SwJsonValue* v = member(object, key);
  return v != nullptr && readDouble(*v, out, lo, hi);
}
inline bool readText(const SwJsonObject& object, const char* key, std::string& out) {
  const SwJsonValue* v = member(object, key);
  return v != nullptr && readText(*v, out);
}

}  // namespace algo_cfg
