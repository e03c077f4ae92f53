/*
 * Turns a block's template and one payload object into the text to draw. expandTemplate walks the
 * template, copies literal characters and hands each key name to lookupFormatted, which finds the
 * member, rejects invalid or out-of-range values, formats the rest and passes the result through
 * the per-key refresh and hold timers. The formatter has no state of its own: the timers live in
 * the caller's OverlayRuntime, keyed by payload key, so a block needs the same runtime from frame
 * to frame. Times are in nanoseconds, and a stored time of 0 counts as nothing stored.
 */
#include "stanag_overlay_format.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace stanag_overlay {
namespace {

// Fixed notation of a double never needs more digits than this to be exact, so larger counts
// (unbounded in a per-key format) only cost memory.
constexpr int kMaxDecimals = 1100;

bool tryParseNumber(const SwJsonValue& v, long double& out) {
  return detail::numericValue(v, out);
}

// Characters that end a bare %key. '.' and '%' are not among them, so "(%a.b)" reads the key "a.b"
// and "%a%b" the single key "a%b"; names with spaces need the %{...} form.
bool isTerminator(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string dateText(long double x, const FormatSpec& spec, const SwJsonValue& v) {
  long double us = x;
  if (spec.timestampUnit == TimestampUnit::seconds) us = x * 1000000.0L;
  if (spec.timestampUnit == TimestampUnit::milliseconds) us = x * 1000.0L;
  constexpr long double kLimit = 9223372036854775807.0L;
  if (std::isnan(us)) us = 0;
  // Clamped before the conversion below, because casting a floating value outside the int64_t
  // range is undefined.
  if (us > kLimit) us = kLimit;
  if (us < -kLimit) us = -kLimit;
  const long double rounded = std::round(us);  // halves away from zero
  // The limits are compared with >= and <=: where long double has a 53-bit mantissa, kLimit itself
  // is 2^63, one more than int64_t holds, and must not reach the cast.
  const int64_t micro = rounded >= kLimit
                            ? INT64_MAX
                            : (rounded <= -kLimit ? -INT64_MAX : static_cast<int64_t>(rounded));
  const std::time_t seconds = static_cast<std::time_t>(micro / 1000000);
  std::tm parts{};
  const bool ok =
      spec.local ? localtime_r(&seconds, &parts) != nullptr : gmtime_r(&seconds, &parts) != nullptr;
  if (!ok) return detail::textForm(v);
  std::ostringstream out;
  out.imbue(std::locale());
  out << std::put_time(&parts, spec.dateFormat.c_str());
  return out.str();
}

std::string heldOrMissing(const FormatSpec* spec, const OverlayCfg& block, const std::string& key,
                          OverlayRuntime& runtime, uint64_t now) {
  // A held text is returned up to and including holdLastNs after it was stored; after that the
  // key's own placeholder applies, or the block's if the key has no format.
  if (spec != nullptr && spec->holdLastNs != 0) {
    const auto held = runtime.held.find(key);
    if (held != runtime.held.end() && held->second.atNs != 0 &&
        now - held->second.atNs <= static_cast<uint64_t>(spec->holdLastNs)) {
      return held->second.text;
    }
  }
  return spec != nullptr ? spec->missingPlaceholder : block.missingPlaceholder;
}

std::string refreshLimitedValue(const FormatSpec* spec, const std::string& key,
                                const std::string& text, OverlayRuntime& runtime, uint64_t now) {
  if (spec == nullptr || spec->refreshEveryNs == 0) return text;
  const auto shown = runtime.refreshed.find(key);
  // Strictly less, so a new text is taken as soon as the full interval has passed. Until then the
  // earlier text is returned and its time stays, or the interval would never end.
  if (shown != runtime.refreshed.end() && shown->second.atNs != 0 &&
      now - shown->second.atNs < static_cast<uint64_t>(spec->refreshEveryNs)) {
    return shown->second.text;
  }
  runtime.refreshed[key] = TimedText{text, now};
  return text;
}

void rememberHeldValue(const FormatSpec* spec, const std::string& key, const std::string& text,
                       OverlayRuntime& runtime, uint64_t now) {
  if (spec != nullptr && spec->holdLastNs != 0) runtime.held[key] = TimedText{text, now};
}

bool isInvalid(const SwJsonValue& v, const FormatSpec& spec) {
  long double x = 0;
  const bool numeric = tryParseNumber(v, x);
  for (const std::string& s : spec.invalidValues) {
    long double t = 0;
    // Two numbers are compared by value, so an entry "0" also rejects the payload text "0.000". If
    // either side is no number, the texts must be identical.
    if (numeric && detail::wholeNumber(s, t)) {
      if (static_cast<double>(std::fabs(x - t)) < 1e-9) return true;
      continue;
    }
    if (detail::textForm(v) == s) return true;
  }
  return false;
}

}  // namespace

std::string formatNumber(const SwJsonValue& v, int decimals, bool trim) {
  long double x = 0;
  if (!tryParseNumber(v, x)) return detail::textForm(v);
  // printf's fixed notation, as a stream with std::fixed writes it, without the stream's cost.
  const int digits = std::min(std::max(decimals, 0), kMaxDecimals);
  const double value = static_cast<double>(x);
  char small[64];
  std::string text;
  const int n = std::snprintf(small, sizeof small, "%.*f", digits, value);
  if (n >= 0 && n < static_cast<int>(sizeof small)) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    // One extra character for the terminating null that snprintf writes, removed again afterwards.
    text.resize(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", digits, value);
    text.resize(static_cast<size_t>(n));
  }
  // Without the check for a point, "120" would be trimmed to "12".
  if (trim && text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string OverlayTextFormatter::lookupFormatted(const SwJsonObject* root, const std::string& key,
                                                  const OverlayCfg& block, OverlayRuntime& runtime,
                                                  uint64_t now) const {
  const auto specEntry = block.formats.find(key);
  const FormatSpec* spec = specEntry != block.formats.end() ? &specEntry->second : nullptr;
  if (root == nullptr) return heldOrMissing(spec, block, key, runtime, now);
  const auto member = root->find(key);
  if (member == root->end()) return heldOrMissing(spec, block, key, runtime, now);
  const SwJsonValue& v = member->second;
  // The block's decimals apply to keys without a format of their own. A key with a format but no
  // decimals there gets the plain text form, not the block's setting.
  if (spec == nullptr) {
    if (block.decimals >= 0) return formatNumber(v, block.decimals, block.trimTrailingZeros);
    return detail::textForm(v);
  }
  if (isInvalid(v, *spec)) return heldOrMissing(spec, block, key, runtime, now);
  long double x = 0;
  const bool numeric = tryParseNumber(v, x);
  if (spec->hasMin || spec->hasMax) {
    if (!numeric) return heldOrMissing(spec, block, key, runtime, now);
    if (spec->hasMin && x < static_cast<long double>(spec->minValue))
      return heldOrMissing(spec, block, key, runtime, now);
    if (spec->hasMax && x > static_cast<long double>(spec->maxValue))
      return heldOrMissing(spec, block, key, runtime, now);
  }
  std::string text;
  if (spec->date) {
    if (!numeric) return detail::textForm(v);
    text = dateText(x, *spec, v);
  } else if (spec->decimals < 0) {
    text = detail::textForm(v);
  } else {
    text = formatNumber(v, spec->decimals, spec->trimTrailingZeros);
  }
  // The refresh limit comes first, so that what is held is the text really shown, not a newer
  // value that was held back.
  std::string result = refreshLimitedValue(spec, key, text, runtime, now);
  rememberHeldValue(spec, key, result, runtime, now);
  return result;
}

std::string OverlayTextFormatter::expandTemplate(
    const std::string& tmpl, const SwJsonObject* root, const OverlayCfg& block,
    OverlayRuntime& runtime, uint64_t now, const std::vector<std::string>& availableKeys) const {
  std::string out;
  if (tmpl.empty()) {
    if (root == nullptr || root->empty() || availableKeys.empty()) return out;
    for (size_t i = 0; i < availableKeys.size(); ++i) {
      if (i != 0) out += '\n';
      out += availableKeys[i];
      out += ": ";
      out += lookupFormatted(root, availableKeys[i], block, runtime, now);
    }
    return out;
  }
  out.reserve(tmpl.size() + 64);
  const size_t n = tmpl.size();
  size_t i = 0;
  while (i < n) {
    const char c = tmpl[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      out += '%';
      break;
    }
    const char next = tmpl[i + 1];
    if (next == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (next == '{') {
      const size_t close = tmpl.find('}', i + 2);
      if (close == std::string::npos) {
        // An unclosed "%{" is literal text: the rest of the template is copied as it stands.
        out.append(tmpl, i, std::string::npos);
        break;
      }
      out += lookupFormatted(root, tmpl.substr(i + 2, close - (i + 2)), block, runtime, now);
      i = close + 1;
      continue;
    }
    size_t end = i + 1;
    while (end < n && !isTerminator(tmpl[end])) ++end;
    // No name follows, as in "% x": the percent sign is literal, and the next round copies the
    // terminator.
    if (end == i + 1) {
      out += '%';
      i += 1;
      continue;
    }
    out += lookupFormatted(root, tmpl.substr(i + 1, end - (i + 1)), block, runtime, now);
    i = end;
  }
  return out;
}

}  // namespace stanag_overlay
