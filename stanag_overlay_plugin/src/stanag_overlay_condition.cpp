/*
 * Decides whether a text block is shown, from a condition on one member of a JSON object. parse
 * turns the "condition" member of a block into a ConditionCfg whose comparison value is kept as
 * text. visibility tests that condition through holds and then applies the show and keep delays,
 * using timestamps in the caller's OverlayRuntime. The evaluator holds no state of its own, so a
 * block must be given the same runtime from call to call. The conversions in detail are shared
 * with the configuration parser.
 */
#include "stanag_overlay_condition.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace stanag_overlay {
namespace detail {

std::string textForm(const SwJsonValue& v) {
  switch (v.type()) {
    case SwJsonValue::String:
      return v.stringValue();
    case SwJsonValue::Bool:
      return v.boolValue() ? "true" : "false";
    case SwJsonValue::Integer:
      return std::to_string(v.intValue());
    case SwJsonValue::Double: {
      // Fits usual numbers, but "%f" writes out every integer digit: 1e60 takes 61 digits, a point
      // and 6 decimals, 68 characters, and goes to the second pass.
      char small[64];
      const int n = std::snprintf(small, sizeof small, "%f", v.doubleValue());
      if (n >= 0 && n < static_cast<int>(sizeof small))
        return std::string(small, static_cast<size_t>(n));
      // The extra byte is for the terminating NUL that snprintf writes; the resize below takes it
      // off again.
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), "%f", v.doubleValue());
      big.resize(static_cast<size_t>(n));
      return big;
    }
    case SwJsonValue::Null:
      return "null";
    default:
      return "{}";
  }
}

bool wholeNumber(const std::string& text, long double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtold sets errno on a range error but does not clear it, so a stale ERANGE would reject a
  // good number.
  errno = 0;
  const long double value = std::strtold(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  // Trailing characters make the text no number: "12 m" and "12 " both fail. Comparing with size()
  // also catches an embedded NUL, where strtold stops.
  if (static_cast<size_t>(end - begin) != text.size()) return false;
  out = value;
  return true;
}

bool numericValue(const SwJsonValue& v, long double& out) {
  if (v.isInteger()) {
    out = static_cast<long double>(v.intValue());
    return true;
  }
  if (v.isDouble()) {
    out = static_cast<long double>(v.doubleValue());
    return true;
  }
  if (v.isString()) return wholeNumber(v.stringValue(), out);
  return false;
}

bool tryParseUnsignedString(const std::string& text, uint64_t& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the radix from the prefix: "16" and "0x10" both give 16, while "010" is octal and
  // gives 8.
  const unsigned long long asInteger = std::strtoull(begin, &end, 0);
  if (end != begin && errno != ERANGE) {
    // A partly read integer fails here without trying the floating-point route, so "1.5" and "1e3"
    // are refused. That route serves text with no leading integer, such as ".5", and integers
    // beyond 64 bits.
    if (static_cast<size_t>(end - begin) != text.size()) return false;
    out = asInteger;
    return true;
  }
  errno = 0;
  end = nullptr;
  const double asFloat = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || static_cast<size_t>(end - begin) != text.size())
    return false;
  if (!std::isfinite(asFloat) || asFloat < 0.0) return false;
  // As a double this limit rounds to 2^64. Larger values must saturate before the cast, which is
  // undefined out of range: "99999999999999999999" gives the uint64_t maximum.
  out = asFloat >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                          : static_cast<uint64_t>(asFloat);
  return true;
}

bool tryParseUnsignedValue(const SwJsonValue& v, uint64_t& out) {
  if (v.isInteger()) {
    // Refused rather than cast, since -1 would turn into a value with all 64 bits set and match
    // any non-zero mask.
    if (v.intValue() < 0) return false;
    out = static_cast<uint64_t>(v.intValue());
    return true;
  }
  if (v.isDouble()) {
    const double d = v.doubleValue();
    if (!std::isfinite(d) || d < 0.0) return false;
    out = d >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                      : static_cast<uint64_t>(d);
    return true;
  }
  if (v.isString()) return tryParseUnsignedString(v.stringValue(), out);
  return false;
}

int64_t msMemberToNs(const SwJsonValue& v) {
  double ms = 0.0;
  if (v.isInteger()) {
    ms = static_cast<double>(std::min<int64_t>(std::max<int64_t>(v.intValue(), 0), 600000));
  } else if (v.isDouble()) {
    const double d = std::trunc(v.doubleValue());
    // NaN has to be caught separately: it passes through min and max unchanged, and casting it to
    // an integer is undefined.
    ms = std::isnan(d) ? 0.0 : std::min(std::max(d, 0.0), 600000.0);
  } else if (v.isBool()) {
    ms = v.boolValue() ? 1.0 : 0.0;
  }
  // The clamp to 600000 keeps the product at 6e11 at most, well inside int64_t. Strings and other
  // types arrive here as 0.
  return static_cast<int64_t>(ms) * 1000000;
}

}  // namespace detail

namespace {

// Numbers are compared as numbers when both sides read as one, so a member "5.0" equals the text
// "5". The tolerance absorbs the gap between a double 0.1 and "0.100000" read as long double.
// Otherwise the text forms must match exactly, as for a boolean true and "true".
bool valuesEqual(const SwJsonValue& v, const std::string& text) {
  long double x = 0;
  long double t = 0;
  if (detail::numericValue(v, x) && detail::wholeNumber(text, t)) {
    return static_cast<double>(std::fabs(x - t)) < 1e-9;
  }
  return detail::textForm(v) == text;
}

ConditionOp opFromText(std::string text, bool valueGiven) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "equals" || text == "eq" || text == "==") return ConditionOp::equals;
  if (text == "notequals" || text == "ne" || text == "!=") return ConditionOp::notEquals;
  if (text == "greaterthan" || text == "gt" || text == ">") return ConditionOp::greaterThan;
  if (text == "greaterorequal" || text == "gte" || text == ">=") return ConditionOp::greaterOrEqual;
  if (text == "lessthan" || text == "lt" || text == "<") return ConditionOp::lessThan;
  if (text == "lessorequal" || text == "lte" || text == "<=") return ConditionOp::lessOrEqual;
  if (text == "exists") return ConditionOp::exists;
  // Empty or unknown operator text: a given value implies equality, no value a mere presence test.
  return valueGiven ? ConditionOp::equals : ConditionOp::exists;
}

template <class T>
bool compare(ConditionOp op, T a, T b) {
  switch (op) {
    // exists gets here only from the masked branch of holds with a comparison value set, and then
    // means equality.
    case ConditionOp::exists:
    case ConditionOp::equals:
      return a == b;
    case ConditionOp::notEquals:
      return a != b;
    case ConditionOp::greaterThan:
      return a > b;
    case ConditionOp::greaterOrEqual:
      return a >= b;
    case ConditionOp::lessThan:
      return a < b;
    case ConditionOp::lessOrEqual:
      return a <= b;
  }
  return false;
}

bool holds(const ConditionCfg& c, const SwJsonObject* root) {
  if (root == nullptr) return false;
  const auto member = root->find(c.key);
  // A missing member fails for each operator, notEquals included.
  if (member == root->end()) return false;
  const SwJsonValue& v = member->second;
  if (c.hasMask) {
    uint64_t raw = 0;
    if (!detail::tryParseUnsignedValue(v, raw)) return false;
    const uint64_t h = raw & c.mask;
    // Without a value, a masked presence test asks whether any selected bit is set: 20 & 16 is 16,
    // so it holds; 20 & 8 is 0, so it does not.
    if (c.op == ConditionOp::exists && c.value.empty()) return h != 0;
    uint64_t t = 0;
    if (!detail::tryParseUnsignedString(c.value, t)) return false;
    return compare<uint64_t>(c.op, h, t);
  }
  switch (c.op) {
    case ConditionOp::exists:
      return true;
    case ConditionOp::equals:
      return valuesEqual(v, c.value);
    case ConditionOp::notEquals:
      return !valuesEqual(v, c.value);
    default: {
      long double x = 0;
      long double t = 0;
      // Ordering needs a number on both sides; text is not compared alphabetically.
      if (!detail::numericValue(v, x) || !detail::wholeNumber(c.value, t)) return false;
      return compare<long double>(c.op, x, t);
    }
  }
}

}  // namespace

// Leaves out untouched unless a non-empty string key is found, so a block without a usable
// condition stays as the caller set it up.
void OverlayConditionEvaluator::parse(const SwJsonObject& block, ConditionCfg& out) const {
  const auto member = block.find("condition");
  if (member == block.end() || !member->second.isObject()) return;
  const SwJsonObject& c = member->second.toObject();
  const auto key = c.find("key");
  if (key == c.end() || !key->second.isString() || key->second.stringValue().empty()) return;
  out.key = key->second.stringValue();
  out.enabled = true;

  std::string opText;
  const auto op = c.find("operator");
  if (op != c.end() && op->second.isString()) opText = op->second.stringValue();
  bool valueGiven = true;
  // The shorthand members win over "operator" and "value", and "equals" wins over "notEquals":
  // {"operator": "gt", "equals": 5} tests for equality with "5".
  if (const auto eq = c.find("equals"); eq != c.end()) {
    opText = "equals";
    out.value = detail::textForm(eq->second);
  } else if (const auto ne = c.find("notEquals"); ne != c.end()) {
    opText = "notEquals";
    out.value = detail::textForm(ne->second);
  } else if (const auto value = c.find("value"); value != c.end()) {
    out.value = detail::textForm(value->second);
  } else {
    valueGiven = false;
  }
  out.op = opFromText(opText, valueGiven);

  if (const auto mask = c.find("bitmask"); mask != c.end()) {
    uint64_t m = 0;
    // An unreadable mask leaves hasMask unset, and the condition then tests the unmasked value.
    if (detail::tryParseUnsignedValue(mask->second, m)) {
      out.hasMask = true;
      out.mask = m;
    }
  }
  if (const auto show = c.find("showAfterMs"); show != c.end())
    out.showAfterNs = detail::msMemberToNs(show->second);
  if (const auto keep = c.find("keepAfterMs"); keep != c.end())
    out.keepAfterNs = detail::msMemberToNs(keep->second);
}

int OverlayConditionEvaluator::visibility(const OverlayCfg& block, OverlayRuntime& runtime,
                                          const SwJsonObject* root, uint64_t now) const {
  const ConditionCfg& c = block.condition;
  if (!c.enabled) return kShown;
  if (holds(c, root)) {
    // 0 marks "not currently true", so the start time is taken once per unbroken run of true
    // results.
    if (runtime.trueSinceNs == 0) runtime.trueSinceNs = now;
    // With a 500 ms delay and a start at 2.0 s, the block is hidden at 2.4 s and shown from 2.5 s
    // on. The subtraction is unsigned, so now must not run backwards between calls.
    if (c.showAfterNs != 0 && now - runtime.trueSinceNs < static_cast<uint64_t>(c.showAfterNs))
      return kHidden;
    runtime.lastVisibleNs = now;
    return kShown;
  }
  // One false result restarts the show delay from zero.
  runtime.trueSinceNs = 0;
  if (c.keepAfterNs == 0) return kHidden;
  // kKept does not move lastVisibleNs, so the keep period runs from the last kShown and ends even
  // if the condition stays false. 0 means the block has not been shown yet and has nothing to
  // keep.
  if (runtime.lastVisibleNs != 0 &&
      now - runtime.lastVisibleNs <= static_cast<uint64_t>(c.keepAfterNs))
    return kKept;
  return kHidden;
}

}  // namespace stanag_overlay
