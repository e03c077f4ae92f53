/*
 * Turns a JSON text into the channel and axis settings held in data_, and gives out the name
 * tables and the schema that describe that text. setConfig is the way in: it parses the text,
 * merges the three axis blocks over the values already held, and replaces the channel map as a
 * whole. Numbers are cleaned on the way in, so readers of data_ find finite values within fixed
 * limits for scales, dead zones, calibration and polarity. The name tables, the enums and the
 * schema repeat the same words and must be changed together.
 */
#include "mavlink_manager/rc_override_actions_config.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "SwJsonDocument.h"

namespace mavlink_manager {

namespace {
using Action = RcOverrideActionsConfig::Action;
using Input = RcOverrideActionsConfig::Input;

// The position in this table is the numeric value of the Action: actionName indexes with it and
// actionFromName casts the index back. A name inserted in the middle shifts the meaning of those
// after it, so the order must follow the enum. "zoom_velocity", at index 3, stands for the Action
// whose value is 3.
const char* const kActionNames[] = {
    "none",          "pan",        "tilt",          "zoom_velocity",
    "zoom_position", "polarity",   "zoom_step",     "zoom_step_near",
    "zoom_step_far", "focus_near", "focus_far",     "wide_dynamic",
    "icr",           "detection",  "stabilization", "roll_stab",
    "follow_me",     "main_cam",   "track_center",  "stow",
    "nuc",           "home"};
// Tied to the values of Input in the same way, through inputName and inputFromName.
const char* const kInputNames[] = {"none",    "axis_centered", "axis_unipolar",
                                   "switch2", "switch3",       "trigger"};

// A boolean as is, a number as non-zero, anything else false.
bool asBool(const SwJsonValue& v) {
  if (v.isBool()) {
    return v.boolValue();
  }
  if (v.isInteger()) {
    return v.intValue() != 0;
  }
  if (v.isDouble()) {
    return v.doubleValue() != 0.0;
  }
  return false;
}

// Callers test isNumber() first. Integers beyond 2^53 lose their lowest digits here, which does
// not matter for values that are limited afterwards.
double number(const SwJsonValue& v) {
  return v.isInteger() ? static_cast<double>(v.intValue()) : v.doubleValue();
}

// A scale of NaN or infinity becomes the neutral 1.0; the test must come first because std::clamp
// lets NaN through. Negative factors are kept: -2 stays -2, and 5000 becomes 1000.
double limitScale(double scale) {
  if (!std::isfinite(scale)) {
    return 1.0;
  }
  return std::clamp(scale, -1000.0, 1000.0);
}

// Positive infinity gives 0 like NaN and negative values, not 1; a finite 1.5 gives 1.
double limitUnit(double v) {
  if (!std::isfinite(v) || v < 0.0) {
    return 0.0;
  }
  return std::min(v, 1.0);
}

// Fields the JSON does not give keep the value the axis already has, so defaults or an earlier
// configuration show through.
void readAxis(const SwJsonObject& root, const char* key,
              RcOverrideActionsConfig::AxisSettings& axis) {
  const SwJsonValue& v = root[key];
  if (v.isObject()) {
    const SwJsonObject& o = v.toObject();
    // Presence is tested because asBool turns anything that is not a boolean or number into false.
    // Without the test, a missing key would clear an invert that is on by default, as the schema
    // states for tilt.
    if (o.contains("invert")) {
      axis.invert = asBool(o["invert"]);
    }
    if (o["scale"].isNumber()) {
      axis.scale = number(o["scale"]);
    }
    if (o["deadzone"].isNumber()) {
      axis.deadzone = number(o["deadzone"]);
    }
    if (o["expo"].isNumber()) {
      axis.expo = number(o["expo"]);
    }
  }
  // The limits run even when the block is absent. Applying them again to limited values changes
  // nothing.
  axis.scale = limitScale(axis.scale);
  axis.deadzone = limitUnit(axis.deadzone);
  axis.expo = limitUnit(axis.expo);
}

// A calibration value: integers as they are, other numbers rounded to nearest, anything else 0;
// a non-zero value is brought into [800, 2200].
int32_t calibration(const SwJsonValue& v) {
  double d = 0.0;
  if (v.isInteger()) {
    // Zero means "not calibrated" and has to be caught before the clamp, which would turn it into
    // 800.
    if (v.intValue() == 0) {
      return 0;
    }
    // Clamped as 64 bits before narrowing, so 5000000000 gives 2200 instead of a wrapped number.
    return static_cast<int32_t>(std::clamp<int64_t>(v.intValue(), 800, 2200));
  }
  if (!v.isDouble() || std::isnan(v.doubleValue())) {
    return 0;
  }
  d = std::round(v.doubleValue());
  // Tested after rounding: 0.4 counts as not calibrated, while 0.6 rounds to 1 and is raised to
  // 800.
  if (d == 0.0) {
    return 0;
  }
  return static_cast<int32_t>(std::clamp(d, 800.0, 2200.0));
}

// The channel number of a key, read as the standard string-to-int conversion reads it (white
// space, sign and leading zeros accepted, reading stops at the first non-digit) but with its
// range checked: empty when no digit is found or the value leaves the int range.
std::optional<int> channelNumber(const std::string& key) {
  const char* begin = key.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good key.
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  // The int limits matter where long has 64 bits. "7x" reads as 7, and "abc" is refused because no
  // digit moved the end pointer.
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// Starts from a default Channel, so unlike an axis, a channel carries nothing over from an earlier
// configuration.
RcOverrideActionsConfig::Channel readChannel(const SwJsonObject& o) {
  RcOverrideActionsConfig::Channel c;
  if (o.contains("enabled")) {
    c.enabled = asBool(o["enabled"]);
  }
  if (o.contains("invert")) {
    c.invert = asBool(o["invert"]);
  }
  if (o["action"].isString()) {
    c.action = RcOverrideActionsConfig::actionFromName(o["action"].stringValue());
  }
  if (o["input"].isString()) {
    c.input = RcOverrideActionsConfig::inputFromName(o["input"].stringValue());
  }
  if (o["scale"].isNumber()) {
    c.scale = limitScale(number(o["scale"]));
  }
  c.minUs = calibration(o["min_us"]);
  c.midUs = calibration(o["mid_us"]);
  c.maxUs = calibration(o["max_us"]);
  // Calibration holds as a complete, strictly rising triple or not at all. 1000/1500/2000 is kept;
  // 1000/0/2000 is reset to zeros, and so is a minimum of 500 with a middle of 700, since both
  // have become 800.
  if (!(c.minUs != 0 && c.midUs != 0 && c.maxUs != 0 && c.minUs < c.midUs && c.midUs < c.maxUs)) {
    c.minUs = c.midUs = c.maxUs = 0;
  }
  const SwJsonValue& stow = o["stow_value"];
  c.stowValue = stow.isNumber() && std::isfinite(number(stow)) ? number(stow) : 1.0;
  if (o["polarity_min"].isNumber()) {
    const double v = number(o["polarity_min"]);
    // Replaced before the clamp below, which would pass NaN on and break the ordering test.
    c.polarityMin = std::isfinite(v) ? v : -2.0;
  }
  if (o["polarity_max"].isNumber()) {
    const double v = number(o["polarity_max"]);
    c.polarityMax = std::isfinite(v) ? v : 6.0;
  }
  c.polarityMin = std::clamp(c.polarityMin, -2.0, 255.0);
  c.polarityMax = std::clamp(c.polarityMax, -2.0, 255.0);
  // Reversed bounds are exchanged rather than refused. A polarity_min of 10 against a maximum of 6
  // gives the range 6 to 10.
  if (c.polarityMax < c.polarityMin) {
    std::swap(c.polarityMin, c.polarityMax);
  }
  return c;
}

// Served as text by getConfigList; setConfig does not validate against it, so a limit changed here
// must also be changed in the readers above. Parsing is more lenient: unknown keys are ignored and
// out-of-range numbers are clamped. A closing parenthesis directly followed by a double quote
// would end this raw string early.
const char* const kSchema = R"(
{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "RcOverrideActions configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "enabled": {
      "type": "boolean",
      "default": false
    },
    "pan": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "invert": {"type": "boolean", "default": false},
        "scale": {"type": "number", "default": 1.0},
        "deadzone": {"type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.0},
        "expo": {"type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.0}
      }
    },
    "tilt": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "invert": {"type": "boolean", "default": true},
        "scale": {"type": "number", "default": 1.0},
        "deadzone": {"type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.0},
        "expo": {"type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.0}
      }
    },
    "zoom_velocity": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "invert": {"type": "boolean", "default": false},
        "scale": {"type": "number", "default": 1.0},
        "deadzone": {"type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.0},
        "expo": {"type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.0}
      }
    },
    "channels": {
      "type": "object",
      "description": "Map channel number (\"1\"..\"18\") to an action config.",
      "additionalProperties": false,
      "patternProperties": {
        "^(?:[1-9]|1[0-8])$": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "enabled": {"type": "boolean", "default": true},
            "action": {
              "type": "string",
              "default": "none",
              "enum": ["none", "pan", "tilt", "zoom_velocity", "zoom_position", "polarity",
                "zoom_step", "zoom_step_near", "zoom_step_far", "focus_near", "focus_far",
                "wide_dynamic", "icr", "detection", "stabilization", "roll_stab", "follow_me",
                "main_cam", "track_center", "stow", "nuc", "home"]
            },
            "input": {
              "type": "string",
              "default": "none",
              "enum": ["none", "axis_centered", "axis_unipolar", "switch2", "switch3", "trigger"],
              "description": "axis_centered: axe centre (PWM min/mid/max => [-1..+1]). axis_unipolar: axe 0..100% (PWM min/max => [0..1]). switch2: interrupteur 2 positions (PWM < mid => off, >= mid => on). switch3: interrupteur 3 positions (PWM < lo => -1, entre lo/hi => 0, > hi => +1). trigger: front montant (low->high) uniquement."
            },
            "invert": {"type": "boolean", "default": false},
            "scale": {"type": "number", "default": 1.0},
            "min_us": {"type": "integer", "minimum": 800, "maximum": 2200, "default": 0},
            "mid_us": {"type": "integer", "minimum": 800, "maximum": 2200, "default": 0},
            "max_us": {"type": "integer", "minimum": 800, "maximum": 2200, "default": 0},
            "stow_value": {"type": "number", "default": 1.0},
            "polarity_min": {"type": "number", "minimum": -2.0, "maximum": 255.0, "default": -2.0},
            "polarity_max": {"type": "number", "minimum": -2.0, "maximum": 255.0, "default": 6.0}
          }
        }
      }
    }
  }
}
)";
}  // namespace

// A value outside the table, a negative one included since the cast makes it huge, yields "none".
const char* RcOverrideActionsConfig::actionName(Action action) {
  const auto i = static_cast<size_t>(action);
  return i < std::size(kActionNames) ? kActionNames[i] : "none";
}

const char* RcOverrideActionsConfig::inputName(Input input) {
  const auto i = static_cast<size_t>(input);
  return i < std::size(kInputNames) ? kInputNames[i] : "none";
}

// The match is exact and case-sensitive: "Pan" gives None just as an unknown word does.
RcOverrideActionsConfig::Action RcOverrideActionsConfig::actionFromName(const std::string& name) {
  for (size_t i = 0; i < std::size(kActionNames); ++i) {
    if (name == kActionNames[i]) {
      return static_cast<Action>(i);
    }
  }
  return Action::None;
}

RcOverrideActionsConfig::Input RcOverrideActionsConfig::inputFromName(const std::string& name) {
  for (size_t i = 0; i < std::size(kInputNames); ++i) {
    if (name == kInputNames[i]) {
      return static_cast<Input>(i);
    }
  }
  return Input::None;
}

// Text that does not parse, or whose root is not an object, changes nothing.
void RcOverrideActionsConfig::setConfig(std::string json) {
  try {
    SwJsonDocument doc;
    SwString error;
    if (!doc.loadFromJson(SwString(json), error) || !doc.isObject()) {
      return;
    }
    const SwJsonObject& root = doc.root().toObject();
    if (root.contains("enabled")) {
      data_.enabled = asBool(root["enabled"]);
    }
    readAxis(root, "pan", data_.pan);
    readAxis(root, "tilt", data_.tilt);
    readAxis(root, "zoom_velocity", data_.zoomVelocity);
    const SwJsonValue& channels = root["channels"];
    // Without a "channels" object the previous map stays; an empty object clears it.
    if (channels.isObject()) {
      std::unordered_map<int32_t, Channel> map;
      map.max_load_factor(1.0F);
      for (const auto& [key, value] : channels.toObject()) {
        const auto n = channelNumber(key);
        // Different keys can name one channel, such as "7" and "07"; the first one met with an
        // object value wins. A bad entry is skipped without spoiling the others.
        if (!n || *n < 1 || *n > kMaxChannel || !value.isObject() || map.count(*n) != 0) {
          continue;
        }
        map.emplace(*n, readChannel(value.toObject()));
      }
      // Replaced only once the whole map is built, so an exception while reading a channel leaves
      // the old map untouched.
      data_.channels = std::move(map);
    }
  } catch (...) {
    // A configuration that cannot be read leaves the previous one in force.
  }
}

std::string RcOverrideActionsConfig::getConfigList() const {
  return kSchema;
}

}  // namespace mavlink_manager
