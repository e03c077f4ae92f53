// Helpers every algorithm plugin shares: the debug line writer, the lenient configuration
// readers of namespace swcfg, the instance uuid generator and a steady clock tests can replace.
// Header-only, so each plugin library carries its own copy and no
// plugin depends on another. CMake target: algomanager::plugin_support.
//
// Configuration readers take slash-separated paths into nested JSON objects
// ("tracking/lock_confidence_threshold"); a missing path, a value of an unusable kind or a text
// that does not convert leaves the caller's variable untouched and answers false, so callers can
// pre-load defaults and read every setting without checking. Numbers are clamped, never refused.
#pragma once

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

// "[AlgoPlugin INFO] [<tag>] <message>" and a line end on standard output, unflushed. Messages
// below 768 bytes are formatted on the stack; nothing is written for an empty message.
inline void algoPluginDebugLog(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

inline void algoPluginDebugLog(const char* tag, const char* format, ...) {
  if (format == nullptr) return;
  char stackText[768];
  va_list args;
  va_start(args, format);
  // A va_list is consumed by one formatting; the long-message path formats a second time.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(stackText, sizeof stackText, format, args);
  va_end(args);
  const char* text = stackText;
  std::unique_ptr<char[]> heapText;
  if (length >= static_cast<int>(sizeof stackText)) {
    heapText.reset(new char[static_cast<size_t>(length) + 1]);
    std::vsnprintf(heapText.get(), static_cast<size_t>(length) + 1, format, again);
    text = heapText.get();
  }
  va_end(again);
  if (length <= 0) return;
  // One stream lock around the pieces keeps lines of concurrent instances whole.
  flockfile(stdout);
  std::fputs("[AlgoPlugin INFO] [", stdout);
  std::fputs(tag != nullptr ? tag : "", stdout);
  std::fputs("] ", stdout);
  std::fwrite(text, 1, static_cast<size_t>(length), stdout);
  std::fputc('\n', stdout);
  funlockfile(stdout);
}

namespace swcfg {

inline std::string toLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::string trim(std::string text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Segments of a path: backslashes count as slashes, pieces are trimmed, empty pieces dropped.
inline std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  std::string piece;
  auto flush = [&] {
    std::string t = trim(piece);
    if (!t.empty()) segments.push_back(std::move(t));
    piece.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return segments;
}

inline bool getValue(const SwJsonObject& root, const std::string& path, SwJsonValue& out) {
  const std::vector<std::string> segments = splitPath(path);
  if (segments.empty()) return false;
  const SwJsonObject* current = &root;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto it = current->find(segments[i]);
    if (it == current->end()) return false;
    if (i + 1 == segments.size()) {
      out = it->second;  // deep copy
      return true;
    }
    if (!it->second.isObject() || !it->second.objectPtr()) return false;
    current = it->second.objectPtr().get();
  }
  return false;
}

inline bool getValue(const SwJsonDocument& doc, const std::string& path, SwJsonValue& out) {
  if (!doc.root().isObject() || !doc.root().objectPtr()) return false;
  return getValue(*doc.root().objectPtr(), path, out);
}

inline bool assignBoolValue(const SwJsonValue& value, bool& out) {
  switch (value.type()) {
    case SwJsonValue::Bool:
      out = value.boolValue();
      return true;
    case SwJsonValue::Integer:
      out = value.intValue() != 0;
      return true;
    case SwJsonValue::Double:
      out = value.doubleValue() != 0.0;
      return true;
    case SwJsonValue::String: {
      const std::string t = toLower(value.stringValue());
      out = t == "true" || t == "1" || t == "yes" || t == "on";
      return true;
    }
    default:
      return false;
  }
}

inline bool assignStringValue(const SwJsonValue& value, std::string& out) {
  switch (value.type()) {
    case SwJsonValue::String:
      out = value.stringValue();
      return true;
    case SwJsonValue::Integer:
      out = std::to_string(value.intValue());
      return true;
    case SwJsonValue::Double:
      out = std::to_string(value.doubleValue());
      return true;
    case SwJsonValue::Bool:
      out = value.boolValue() ? "true" : "false";
      return true;
    default:
      return false;
  }
}

inline bool assignDoubleValue(const SwJsonValue& value, double& out, double min, double max) {
  double v = 0.0;
  switch (value.type()) {
    case SwJsonValue::Integer:
      v = static_cast<double>(value.intValue());
      break;
    case SwJsonValue::Double:
      v = value.doubleValue();
      break;
    case SwJsonValue::Bool:
      v = value.boolValue() ? 1.0 : 0.0;
      break;
    case SwJsonValue::String:
      try {
        v = std::stod(value.stringValue());
      } catch (const std::exception&) {
        return false;
      }
      break;
    default:
      return false;
  }
  // A NaN would pass every clamp unchanged.
  if (std::isnan(v)) return false;
  if (v < min) v = min;
  if (v > max) v = max;
  out = v;
  return true;
}

inline bool assignIntValue(const SwJsonValue& value, int& out, int min, int max) {
  int64_t v = 0;
  switch (value.type()) {
    case SwJsonValue::Integer:
      v = value.intValue();
      break;
    case SwJsonValue::Double: {
      const double d = std::trunc(value.doubleValue());
      if (std::isnan(d)) return false;
      // Beyond the 32-bit range the value saturates before clamping.
      v = d >= static_cast<double>(INT_MAX)   ? INT_MAX
          : d <= static_cast<double>(INT_MIN) ? INT_MIN
                                              : static_cast<int64_t>(d);
      break;
    }
    case SwJsonValue::Bool:
      v = value.boolValue() ? 1 : 0;
      break;
    case SwJsonValue::String:
      try {
        v = std::stoi(value.stringValue(), nullptr, 10);
      } catch (const std::exception&) {
        return false;
      }
      break;
    default:
      return false;
  }
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  int result = static_cast<int>(v);
  if (result < min) result = min;
  if (result > max) result = max;
  out = result;
  return true;
}

inline bool assignString(const SwJsonDocument& doc, const char* path, std::string& out) {
  SwJsonValue value;
  return getValue(doc, path != nullptr ? path : "", value) && assignStringValue(value, out);
}

inline bool assignBool(const SwJsonDocument& doc, const char* path, bool& out) {
  SwJsonValue value;
  return getValue(doc, path != nullptr ? path : "", value) && assignBoolValue(value, out);
}

inline bool assignInt(const SwJsonDocument& doc, const char* path, int& out, int min, int max) {
  SwJsonValue value;
  return getValue(doc, path != nullptr ? path : "", value) && assignIntValue(value, out, min, max);
}

inline bool assignDouble(const SwJsonDocument& doc, const char* path, double& out, double min,
                         double max) {
  SwJsonValue value;
  return getValue(doc, path != nullptr ? path : "", value) &&
         assignDoubleValue(value, out, min, max);
}

inline bool assignDouble(const SwJsonDocument& doc, const char* path, float& out, double min,
                         double max) {
  double v = out;
  if (!assignDouble(doc, path, v, min, max)) return false;
  out = static_cast<float>(v);
  return true;
}

}  // namespace swcfg

namespace algo_plugin {

// A random (version 4, variant 1) UUID text: 36 characters, lower-case hexadecimal grouped
// 8-4-4-4-12. One generator per plugin library, seeded once from the system random device;
// instances of several threads draw under one lock.
inline std::string randomUuidV4() {
  static std::mutex mutex;
  static std::random_device device("default");
  static std::mt19937_64 engine(device());
  static std::uniform_int_distribution<int> byteDistribution(0, 255);
  unsigned char bytes[16];
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(byteDistribution(engine));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

// Steady-clock nanoseconds with a replaceable source, so that tests can drive time-dependent
// behaviour (hold times, speed limits, log rate limits) faster than real time.
class SteadyClock {
 public:
  using Source = int64_t (*)(void* context);

  static int64_t realNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t nowNs() const { return source_ != nullptr ? source_(context_) : realNowNs(); }
  double nowSec() const { return static_cast<double>(nowNs()) / 1e9; }
  // A null source restores the real clock.
  void setSource(Source source, void* context) {
    source_ = source;
    context_ = context;
  }

 private:
  Source source_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace algo_plugin
