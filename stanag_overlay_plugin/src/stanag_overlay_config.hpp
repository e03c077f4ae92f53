// Configuration of the KLV text overlay: text blocks read from one JSON text, per-key formats,
// colours, the display condition, and the JSON Schema text the plugin publishes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace stanag_overlay {

enum class ConditionOp : int {
  exists = 0,
  equals,
  notEquals,
  greaterThan,
  greaterOrEqual,
  lessThan,
  lessOrEqual
};

struct ConditionCfg {
  bool enabled = false;
  std::string key;
  ConditionOp op = ConditionOp::exists;
  std::string value;
  bool hasMask = false;
  uint64_t mask = 0;
  int64_t showAfterNs = 0;
  int64_t keepAfterNs = 0;
};

enum class TimestampUnit : int { seconds = 0, milliseconds = 1, microseconds = 2 };

struct FormatSpec {
  bool date = false;
  int32_t decimals = -1;
  bool trimTrailingZeros = false;
  std::string dateFormat = "%H:%M:%S %d-%m-%Y";
  TimestampUnit timestampUnit = TimestampUnit::milliseconds;
  bool local = false;
  std::string missingPlaceholder = "--";
  bool hasMin = false;
  bool hasMax = false;
  double minValue = 0.0;
  double maxValue = 0.0;
  std::vector<std::string> invalidValues;
  int64_t holdLastNs = 0;
  int64_t refreshEveryNs = 0;
};

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

struct OverlayCfg {
  int32_t thickness = 1;
  Rgb textColor{255, 255, 255};
  int32_t textSize = 16;
  float positionX = 0.005f;
  float positionY = 0.009f;
  Rgb bgColor{0, 0, 0};
  float bgAlpha = 0.5f;
  std::string formatString;
  int32_t decimals = -1;
  bool trimTrailingZeros = true;
  std::string missingPlaceholder = "--";
  ConditionCfg condition;
  std::unordered_map<std::string, FormatSpec> formats;
  int32_t updateEveryNFrames = 1;
};

// Never fails: unusable input gives no blocks, unusable members keep their defaults.
class OverlayConfigParser {
 public:
  std::vector<OverlayCfg> parse(const std::string& text) const;
  // As parse, but false (and `blocks` untouched) when the text is no configuration at all: not
  // one JSON object, or without an "overlay" array. An empty "overlay" array is one.
  bool read(const std::string& text, std::vector<OverlayCfg>& blocks) const;
};

class ConfigSchemaBuilder {
 public:
  std::string build(const std::vector<std::string>& availableKeys) const;
};

// "#rrggbb" into r, g, b; any other text leaves them unchanged.
void parseColor(const std::string& text, uint8_t& r, uint8_t& g, uint8_t& b);

}  // namespace stanag_overlay
