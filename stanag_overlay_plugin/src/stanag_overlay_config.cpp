/*
 * Turns the JSON configuration text into OverlayCfg blocks and builds the JSON schema that
 * describes this configuration. OverlayConfigParser::read checks the document's outer shape and
 * passes the objects in "overlay" to parseBlock, which starts from the default block and
 * overwrites what the members supply. Odd member values are clamped or replaced, not reported;
 * only a wrong outer shape makes read fail. ConfigSchemaBuilder works apart from the parser and
 * puts the available keys between two fixed pieces of text. The parser does not consult the
 * schema, so limits that appear in both have to be changed in both.
 */
#include "stanag_overlay_config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "SwString.h"
#include "stanag_overlay_condition.hpp"

namespace stanag_overlay {
namespace {

bool has(const SwJsonObject& o, const char* name) {
  return o.find(name) != o.end();
}

// Leaves out alone when the member is absent or not a string, so the caller's default survives.
void asString(const SwJsonObject& o, const char* name, std::string& out) {
  const auto m = o.find(name);
  if (m != o.end() && m->second.isString()) out = m->second.stringValue();
}

int64_t clampI64(int64_t v, int64_t lo, int64_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A number truncated toward zero and clamped; NaN counts as 0.
int64_t truncClamp(double d, int64_t lo, int64_t hi) {
  const double t = std::trunc(d);
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(t)) return clampI64(0, lo, hi);
  // The limits are tested as doubles before the cast, so 1e300 and infinity end at hi instead of
  // overflowing int64_t.
  if (t <= static_cast<double>(lo)) return lo;
  if (t >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(t);
}

// An absent member keeps the value already in out, but a present one of an unsuitable type counts
// as 0 and is then clamped: with the range 6 to 256, a string gives 6, not the default.
void asIntClamp(const SwJsonObject& o, const char* name, int32_t& out, int32_t lo, int32_t hi) {
  const auto m = o.find(name);
  if (m == o.end()) return;
  const SwJsonValue& v = m->second;
  int64_t value = 0;
  if (v.isInteger()) {
    value = clampI64(v.intValue(), lo, hi);
  } else if (v.isDouble()) {
    value = truncClamp(v.doubleValue(), lo, hi);
  } else if (v.isBool()) {
    value = clampI64(v.boolValue() ? 1 : 0, lo, hi);
  } else {
    value = clampI64(0, lo, hi);
  }
  // The value lies between two int32_t bounds by now, so narrowing cannot change it.
  out = static_cast<int32_t>(value);
}

// A truth value: boolean, non-zero number; anything else false.
bool truth(const SwJsonValue& v) {
  if (v.isBool()) return v.boolValue();
  if (v.isInteger()) return v.intValue() != 0;
  if (v.isDouble()) return v.doubleValue() != 0.0;
  return false;
}

// Reads one end of a value range; present tells whether that end applies. An absent member changes
// neither output.
void readBound(const SwJsonObject& o, const char* name, double& value, bool& present) {
  const auto m = o.find(name);
  if (m == o.end()) return;
  const SwJsonValue& v = m->second;
  if (v.isNumber()) {
    value = v.isInteger() ? static_cast<double>(v.intValue()) : v.doubleValue();
    // A bound that is not finite limits nothing, so it counts as absent.
    present = std::isfinite(value);
  } else if (v.isString()) {
    const char* begin = v.stringValue().c_str();
    char* end = nullptr;
    errno = 0;
    // strtod reads the leading number and ignores what follows, so "12 m" gives a bound of 12.
    const double d = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) {
      // Text without a leading number, or with one out of range, switches this bound off and
      // leaves value as it was.
      present = false;
      return;
    }
    value = d;
    present = std::isfinite(d);
  } else if (v.isBool()) {
    value = v.boolValue() ? 1.0 : 0.0;
    present = true;
  } else {
    value = 0.0;
    present = true;
  }
}

// Builds the format settings for one key. Members that are absent leave the FormatSpec defaults in
// place, and the finished spec is stored in the block under that key.
void parseFormatOverride(const std::string& key, const SwJsonObject& o, OverlayCfg& block) {
  FormatSpec spec;
  if (const auto m = o.find("date"); m != o.end()) spec.date = truth(m->second);
  if (const auto m = o.find("trimTrailingZeros"); m != o.end())
    spec.trimTrailingZeros = truth(m->second);
  if (const auto m = o.find("decimals"); m != o.end()) {
    const SwJsonValue& v = m->second;
    if (v.isInteger()) {
      // This clamp only makes the value fit int32_t and does not apply the 0 to 12 limit: 20 stays
      // 20 here, while the block's own "decimals" would become 12.
      spec.decimals = static_cast<int32_t>(clampI64(v.intValue(), INT32_MIN, INT32_MAX));
    } else if (v.isDouble()) {
      spec.decimals = static_cast<int32_t>(truncClamp(v.doubleValue(), INT32_MIN, INT32_MAX));
    } else if (v.isBool()) {
      spec.decimals = v.boolValue() ? 1 : 0;
    } else {
      spec.decimals = 0;
    }
  }
  if (const auto m = o.find("dateFormat"); m != o.end()) spec.dateFormat = m->second.toString();
  if (const auto m = o.find("timestampUnit"); m != o.end()) {
    const std::string unit = m->second.toString();
    if (unit == "s") {
      spec.timestampUnit = TimestampUnit::seconds;
    } else if (unit == "us") {
      spec.timestampUnit = TimestampUnit::microseconds;
    } else {
      // Takes "ms" and any unit text not recognised above.
      spec.timestampUnit = TimestampUnit::milliseconds;
    }
  }
  // Only the exact text "local" selects local time; another value turns it off.
  if (const auto m = o.find("timezone"); m != o.end()) spec.local = m->second.toString() == "local";
  if (const auto m = o.find("missingPlaceholder"); m != o.end() && m->second.isString()) {
    spec.missingPlaceholder = m->second.stringValue();
  }
  if (const auto m = o.find("invalidValues");
      m != o.end() && m->second.isArray() && m->second.arrayPtr()) {
    const SwJsonArray& values = *m->second.arrayPtr();
    for (size_t i = 0; i < values.size(); ++i) {
      const SwJsonValue& e = values[i];
      // Objects and arrays are skipped; the scalar entries are stored as text, so a number 0 and a
      // string share one list.
      if (e.isObject() || e.isArray()) continue;
      spec.invalidValues.push_back(e.toString());
    }
  }
  if (const auto m = o.find("holdLastMs"); m != o.end())
    spec.holdLastNs = detail::msMemberToNs(m->second);
  if (const auto m = o.find("refreshEveryMs"); m != o.end())
    spec.refreshEveryNs = detail::msMemberToNs(m->second);
  readBound(o, "minValue", spec.minValue, spec.hasMin);
  readBound(o, "maxValue", spec.maxValue, spec.hasMax);
  // Equal bounds mean no range at all: a minimum and maximum both set to 0 switch the check off
  // instead of admitting only 0. Both members must be present for this, or a single bound that
  // happens to equal the other one's default would be dropped.
  if (has(o, "minValue") && has(o, "maxValue") && spec.minValue == spec.maxValue) {
    spec.hasMin = false;
    spec.hasMax = false;
  }
  // The spec is moved from here, so changes to it have to come before this step.
  block.formats.emplace(key, std::move(spec));
}

// Maps a JSON value to a position from 0 to 1: 0.25 stays, 1.7 becomes 1 and -0.2 becomes 0. A
// string, null, object or array gives 0.
float unitPosition(const SwJsonValue& v) {
  double d = 0.0;
  if (v.isInteger()) {
    d = static_cast<double>(v.intValue());
  } else if (v.isDouble()) {
    d = v.doubleValue();
  } else if (v.isBool()) {
    d = v.boolValue() ? 1.0 : 0.0;
  }
  if (!(d >= 0.0)) d = 0.0;  // NaN too
  if (d > 1.0) d = 1.0;
  return static_cast<float>(d);
}

// Builds one block from its JSON object. Each member is read independently, so a bad one does not
// affect the others or cause the block to be rejected.
OverlayCfg parseBlock(const SwJsonObject& o) {
  OverlayCfg block;
  asString(o, "formatString", block.formatString);
  asIntClamp(o, "decimals", block.decimals, -1, 12);
  if (const auto m = o.find("trimTrailingZeros"); m != o.end())
    block.trimTrailingZeros = truth(m->second);
  asString(o, "missingPlaceholder", block.missingPlaceholder);
  // Gets the whole block object, because parse looks up the "condition" member itself.
  OverlayConditionEvaluator().parse(o, block.condition);
  if (const auto m = o.find("formats"); m != o.end() && m->second.isObject()) {
    for (const auto& entry : m->second.toObject()) {  // ascending key order
      // An entry that is not an object is ignored, and its key gets no format override.
      if (entry.second.isObject()) parseFormatOverride(entry.first, entry.second.toObject(), block);
    }
  }
  std::string colour;
  asString(o, "textColor", colour);
  // Empty means the member was absent or not a string. parseColor likewise leaves the default
  // colour in place when the text has the wrong length or no leading '#'.
  if (!colour.empty()) parseColor(colour, block.textColor.r, block.textColor.g, block.textColor.b);
  asIntClamp(o, "textSize", block.textSize, 6, 256);
  asIntClamp(o, "thickness", block.thickness, 1, 16);
  if (const auto m = o.find("position"); m != o.end() && m->second.isObject()) {
    const SwJsonObject& p = m->second.toObject();
    // x and y are handled separately, so giving one keeps the default of the other.
    if (const auto x = p.find("x"); x != p.end()) block.positionX = unitPosition(x->second);
    if (const auto y = p.find("y"); y != p.end()) block.positionY = unitPosition(y->second);
  }
  // The variable is reused. Without clearing it, a block that sets "textColor" but no "bgColor"
  // would get its text colour as background.
  colour.clear();
  asString(o, "bgColor", colour);
  if (!colour.empty()) parseColor(colour, block.bgColor.r, block.bgColor.g, block.bgColor.b);
  if (const auto m = o.find("bgAlpha"); m != o.end()) {
    // Starting from the current value lets a string or boolean leave the opacity at its default
    // instead of forcing it to 0.
    double a = block.bgAlpha;
    if (m->second.isInteger()) a = static_cast<double>(m->second.intValue());
    if (m->second.isDouble()) a = m->second.doubleValue();
    // Written as a negated comparison so that NaN becomes 0 as well as negative numbers.
    if (!(a >= 0.0)) a = 0.0;
    if (a > 1.0) a = 1.0;
    block.bgAlpha = static_cast<float>(a);
  }
  if (const auto m = o.find("updateEveryNFrames"); m != o.end()) {
    const SwJsonValue& v = m->second;
    if (v.isInteger()) {
      // The result is at least 1: 0 becomes 1 and 500 becomes 120. Types that are not numbers give
      // 1 in the last branch.
      block.updateEveryNFrames = static_cast<int32_t>(clampI64(v.intValue(), 1, 120));
    } else if (v.isDouble()) {
      block.updateEveryNFrames = static_cast<int32_t>(truncClamp(v.doubleValue(), 1, 120));
    } else {
      block.updateEveryNFrames = 1;
    }
  }
  return block;
}

// Keys come from payload member names: every control byte is escaped so that the schema stays
// valid JSON whatever a producer names its members.
void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  // The length is passed along with the pointer, so a key is not cut short at an embedded NUL
  // byte.
  SwJsonValue::appendEscaped(out, text.data(), text.size());
  out += '"';
}

// Ends directly after "default": because build appends the array of keys as that member's value.
// Nothing may be added after it.
const char kSchemaHead[] = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "StanagOverlayPlugin configuration",
  "type": "object",
  "properties": {
    "availableKeys": {
      "type": "array",
      "items": { "type": "string" },
      "readOnly": true,
      "default": )";

// Starts with the comma that follows the inserted array. Objects here mostly forbid additional
// properties, so a member newly read by parseBlock or parseFormatOverride must be listed too, or a
// validator will refuse it. Backslashes reach the JSON unchanged because the literal is raw, and a
// closing parenthesis directly followed by a double quote would end it; in the colour patterns a $
// stands between the two.
const char kSchemaTail[] = R"(,
      "description": "Cles actuellement disponibles, derivees du payload STANAG vu a l'execution."
    },
    "overlay": {
      "type": "array",
      "default": [],
      "description": "Liste d'overlays a dessiner.",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "formatString": {
            "type": "string",
            "x-ui-widget": "textarea",
            "description": "Gabarit texte. Placeholders : %Nom ou %{Nom Complet}. Echappement du pourcent avec %% ."
          },
          "decimals": {
            "type": "integer",
            "default": -1,
            "minimum": 0,
            "maximum": 12,
            "description": "Nombre de decimales global pour les nombres de cet overlay."
          },
          "trimTrailingZeros": {
            "type": "boolean",
            "default": true,
            "description": "Supprime les zeros finaux des decimales pour cet overlay."
          },
          "missingPlaceholder": {
            "type": "string",
            "default": "--",
            "description": "Texte affiche quand une cle du gabarit n'est pas presente dans le payload STANAG."
          },
          "condition": {
            "type": "object",
            "additionalProperties": false,
            "description": "Condition optionnelle d'affichage du bloc. showAfterMs retarde l'affichage tant que la condition n'est pas stable; keepAfterMs garde le dernier texte apres perte de condition.",
            "properties": {
              "key": { "type": "string" },
              "operator": {
                "type": "string",
                "default": "equals",
                "enum": ["exists", "equals", "notEquals", "greaterThan", "greaterOrEqual", "lessThan", "lessOrEqual"]
              },
              "value": { "type": ["string", "number", "boolean"] },
              "bitmask": {
                "type": ["integer", "string"],
                "description": "Masque bit a appliquer a la valeur numerique avant comparaison. Ex: 16 ou \"0x10\"."
              },
              "equals": {
                "type": ["string", "number", "boolean"],
                "description": "Raccourci pour operator=equals."
              },
              "notEquals": {
                "type": ["string", "number", "boolean"],
                "description": "Raccourci pour operator=notEquals."
              },
              "showAfterMs": { "type": "integer", "default": 0, "minimum": 0, "maximum": 600000 },
              "keepAfterMs": { "type": "integer", "default": 0, "minimum": 0, "maximum": 600000 }
            }
          },
          "formats": {
            "type": "object",
            "description": "Overrides par cle.",
            "additionalProperties": {
              "type": "object",
              "additionalProperties": false,
              "properties": {
                "date": { "type": "boolean", "default": false },
                "decimals": { "type": "integer", "minimum": 0, "maximum": 12 },
                "trimTrailingZeros": { "type": "boolean", "default": true },
                "dateFormat": { "type": "string", "default": "%H:%M:%S %d-%m-%Y" },
                "timestampUnit": { "type": "string", "default": "us", "enum": ["s", "ms", "us"] },
                "timezone": { "type": "string", "default": "utc", "enum": ["utc", "local"] },
                "minValue": {
                  "type": "number",
                  "description": "Valeur minimum acceptee pour l'affichage."
                },
                "maxValue": {
                  "type": "number",
                  "description": "Valeur maximum acceptee pour l'affichage."
                },
                "invalidValues": {
                  "type": "array",
                  "items": { "type": ["string", "number", "boolean"] },
                  "description": "Valeurs a traiter comme indisponibles et a remplacer par missingPlaceholder. Ex: [0]."
                },
                "holdLastMs": {
                  "type": "integer",
                  "default": 0,
                  "minimum": 0,
                  "maximum": 600000,
                  "description": "Garde la derniere valeur valide de cette cle pendant N ms si elle disparait du payload."
                },
                "refreshEveryMs": {
                  "type": "integer",
                  "default": 0,
                  "minimum": 0,
                  "maximum": 600000,
                  "description": "Limite la cadence de remplacement de la valeur affichee pour cette cle. Ex: 1000 garde chaque valeur affichee au moins 1 seconde."
                },
                "missingPlaceholder": {
                  "type": "string",
                  "default": "--",
                  "description": "Texte affiche pour cette cle si elle n'est pas presente."
                }
              }
            }
          },
          "textColor": { "type": "string", "default": "#ffffff", "pattern": "^#([0-9A-Fa-f]{6})$" },
          "textSize": { "type": "integer", "default": 12, "minimum": 6, "maximum": 256 },
          "thickness": { "type": "integer", "default": 1, "minimum": 1, "maximum": 16 },
          "position": {
            "type": "object",
            "additionalProperties": false,
            "properties": {
              "x": { "type": "number", "default": 0.005, "minimum": 0.0, "maximum": 1.0 },
              "y": { "type": "number", "default": 0.009, "minimum": 0.0, "maximum": 1.0 }
            }
          },
          "bgColor": { "type": "string", "default": "#000000", "pattern": "^#([0-9A-Fa-f]{6})$" },
          "bgAlpha": { "type": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0 },
          "updateEveryNFrames": {
            "type": "integer",
            "default": 1,
            "minimum": 1,
            "maximum": 120,
            "description": "Met a jour le texte tous les N frames."
          }
        }
      }
    }
  },
  "additionalProperties": false
}
)";

}  // namespace

// Splits "#rrggbb" into its bytes: "#ff8000" gives 255, 128 and 0. Text of another length or
// without '#' leaves r, g and b unchanged, so callers can pass in variables that already hold a
// default.
void parseColor(const std::string& text, uint8_t& r, uint8_t& g, uint8_t& b) {
  if (text.size() != 7 || text[0] != '#') return;
  const std::string hex = text.substr(1);
  // Leading hexadecimal digits only ("#12zz56" reads 0x12); nothing readable gives 0.
  unsigned long digits = 0;
  for (const char c : hex) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Ends the scan at the first character that is not a hexadecimal digit, keeping the digits
    // gathered so far.
    if (d < 0) break;
    digits = digits * 16 + static_cast<unsigned long>(d);
  }
  // The bytes are taken from the low end of the number, so a short run of digits lands in blue
  // first: "#12zz56" gives 0, 0 and 18.
  r = static_cast<uint8_t>((digits >> 16) & 0xFF);
  g = static_cast<uint8_t>((digits >> 8) & 0xFF);
  b = static_cast<uint8_t>(digits & 0xFF);
}

// Drops the status of read: an empty result can mean a rejected text or a valid but empty
// "overlay" array. Callers that must tell these apart should use read.
std::vector<OverlayCfg> OverlayConfigParser::parse(const std::string& text) const {
  std::vector<OverlayCfg> blocks;
  read(text, blocks);
  return blocks;
}

// Returns false without touching blocks when the text is not valid JSON, the root is not an object
// or "overlay" is not an array. On success the old contents are replaced, not extended.
bool OverlayConfigParser::read(const std::string& text, std::vector<OverlayCfg>& blocks) const {
  SwJsonDocument reader;
  const SwString source(text);
  size_t index = 0;
  SwString error;
  const SwJsonValue root = reader.parseJson(source, index, SwString(), error);
  if (!error.empty()) return false;
  // parseJson reports through index where it stopped. White space may follow the root value, but
  // any other remainder makes the check below reject the whole text, as with a second object after
  // the first.
  while (index < source.size() && (source[index] == ' ' || source[index] == '\t' ||
                                   source[index] == '\n' || source[index] == '\r')) {
    ++index;
  }
  if (index != source.size() || !root.isObject()) return false;
  const SwJsonObject& object = root.toObject();
  const auto overlay = object.find("overlay");
  if (overlay == object.end() || !overlay->second.isArray() || !overlay->second.arrayPtr())
    return false;
  const SwJsonArray& elements = *overlay->second.arrayPtr();
  // Blocks are collected in a local vector and handed over at the end. Its name hides the method's
  // own name from here on.
  std::vector<OverlayCfg> read;
  for (size_t i = 0; i < elements.size(); ++i) {
    // Other elements are skipped without an error, so positions can shift: an array of an object,
    // the number 5 and another object yields two blocks, the second taken from element 2.
    if (!elements[i].isObject()) continue;
    read.push_back(parseBlock(elements[i].toObject()));
  }
  blocks = std::move(read);
  return true;
}

// Writes the keys as a JSON array in the order given, without sorting or removing duplicates. Keys
// Alt and Lat become ["Alt","Lat"], and an empty list becomes [], so the schema stays complete
// either way.
std::string ConfigSchemaBuilder::build(const std::vector<std::string>& availableKeys) const {
  std::string keys = "[";
  for (size_t i = 0; i < availableKeys.size(); ++i) {
    if (i != 0) keys += ',';
    appendJsonString(keys, availableKeys[i]);
  }
  keys += ']';
  return std::string(kSchemaHead) + keys + kSchemaTail;
}

}  // namespace stanag_overlay
