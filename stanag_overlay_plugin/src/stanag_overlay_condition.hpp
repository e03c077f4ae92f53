// Display conditions of the KLV overlay's text blocks and the per-block run-time state.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "stanag_overlay_config.hpp"

namespace stanag_overlay {

struct TimedText {
  std::string text;
  uint64_t atNs = 0;
};

struct OverlayRuntime {
  std::string text;
  uint64_t lastUpdateFrame = 0;
  uint64_t trueSinceNs = 0;
  uint64_t lastVisibleNs = 0;
  std::unordered_map<std::string, TimedText> held;
  std::unordered_map<std::string, TimedText> refreshed;
};

enum Visibility : int { kHidden = 0, kShown = 1, kKept = 2 };

class OverlayConditionEvaluator {
 public:
  void parse(const SwJsonObject& block, ConditionCfg& out) const;
  int visibility(const OverlayCfg& block, OverlayRuntime& runtime, const SwJsonObject* root,
                 uint64_t now) const;
};

// Shared by conditions and formatting.
namespace detail {
// Text form of a JSON value ("%f" for doubles, "{}" for objects and arrays).
std::string textForm(const SwJsonValue& v);
// The whole text (leading white space allowed) as a finite-or-not number without range error.
bool wholeNumber(const std::string& text, long double& out);
// A number, or a string whose whole text is one.
bool numericValue(const SwJsonValue& v, long double& out);
bool tryParseUnsignedString(const std::string& text, uint64_t& out);
bool tryParseUnsignedValue(const SwJsonValue& v, uint64_t& out);
// Milliseconds member as nanoseconds: number truncated and clamped to [0, 600000], boolean 1 ms or
// 0.
int64_t msMemberToNs(const SwJsonValue& v);
}  // namespace detail

}  // namespace stanag_overlay
