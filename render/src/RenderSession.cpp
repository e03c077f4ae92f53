/*
 * Reads the capture time stamp out of an input payload and turns timings, names and contract
 * results into log text, through free functions that keep no state between calls.
 */
#include "RenderSession.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "SwJsonObject.h"
#include "render/RenderPayload.hpp"

namespace render_node_pkg {

int64_t elapsedMs(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

std::string joinStrings(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string contractSummary(const RenderFrameResolve& resolve) {
  std::string out = resolve.pluginKey + ":" + gateName(resolve.gate);
  if (!resolve.reason.empty()) out += "," + resolve.reason;
  return out;
}

uint64_t readSourceTimestampNs(const SwAny& payload) {
  SwJsonObject object;
  try {
    object = render_payload::anyToJsonObject(payload);
  } catch (...) {
    return 0;  // an unreadable payload gives no time stamp
  }
  if (object.empty()) return 0;
  const SwJsonValue& text = object["ts_ns_str"];
  // The text form is tried first because a double holds whole numbers exactly only up to 2^53:
  // 1700000000123456789 read as a number would be rounded to a multiple of 256.
  if (text.isString()) {
    const std::string digits = text.toString();
    const char* begin = digits.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r' || *begin == '\f' ||
           *begin == '\v') {
      ++begin;
    }
    // strtoull would accept a sign and wrap "-5" to 18446744073709551611, so the first non-blank
    // must be a digit.
    if (std::isdigit(static_cast<unsigned char>(*begin))) {
      errno = 0;
      char* end = nullptr;
      const unsigned long long value = std::strtoull(begin, &end, 10);
      // Text that overflows sets errno and, like a zero, falls through to the number below;
      // trailing text is ignored, so "12ab" gives 12.
      if (errno == 0 && end != begin && value != 0) return value;
    }
  }
  const SwJsonValue& number = object["ts_ns"];
  if (number.isNumber()) {
    const double value = number.toDouble();
    // Written as a negation so that NaN, for which the comparison is false, also returns 0.
    if (!(value > 0.0)) return 0;
    // As a double the literal is 2^64; converting a value that large to uint64_t is undefined, so
    // the result saturates.
    if (value >= 18446744073709551615.0) return ~uint64_t{0};
    return static_cast<uint64_t>(value);
  }
  return 0;
}

std::string formatPreprocessTimings(
    const std::vector<ImagePreprocessExecutor::PluginTiming>& timings) {
  if (timings.empty()) return "none";
  std::string out;
  char number[64];
  for (const auto& timing : timings) {
    if (!out.empty()) out += ' ';
    std::snprintf(number, sizeof number, "%.3f", timing.elapsedMs);
    out += timing.pluginName + "=" + number + "ms";
    if (!timing.detail.empty()) out += "[" + timing.detail + "]";
  }
  return out;
}

std::string sixDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

}  // namespace render_node_pkg
