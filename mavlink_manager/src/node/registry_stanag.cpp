/*
 * Turns registry events that carry camera telemetry into a flat result of angles, positions and a
 * status word, and offers two helpers for namespaces. An event is first filtered by frame, type
 * and key, then its nodes become JSON, wrappers are peeled off until an object with telemetry
 * names is found, and the numbers are read by name. A value that cannot be read becomes NaN rather
 * than 0, and the final verdict rests on which readings are finite. The functions share no mutable
 * state, so they can be called in any order.
 */
#include "mavlink_manager/registry_stanag.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "SwJsonDocument.h"
#include "treeform/RegistryBridgeCodec.hpp"

namespace mavlink_manager {

// Gives one leading slash where there was none and strips trailing ones: "cam/" becomes "/cam",
// and an empty text becomes "/". Repeated slashes at the front or in the middle are kept.
std::string normalizeNamespace(std::string ns) {
  if (ns.empty()) {
    return "/";
  }
  if (ns.front() != '/') {
    ns.insert(ns.begin(), '/');
  }
  // The size test keeps the root: "///" shrinks to "/" and stops there instead of becoming empty.
  while (ns.size() > 1 && ns.back() == '/') {
    ns.pop_back();
  }
  return ns;
}

// Reads the digits right after the last "camera" in the text: "/turret/camera1/info" gives 1. A
// result of 0 is ambiguous, as it also stands for no "camera", no digits after it, or a number too
// large for 32 bits.
uint8_t cameraIndexFromNamespace(const std::string& ns) {
  const auto at = ns.rfind("camera");
  if (at == std::string::npos) {
    return 0;
  }
  // 6 is the length of "camera", so i starts on the first character after the word.
  size_t i = at + 6;
  int64_t value = 0;
  size_t digits = 0;
  // The cast is needed because isdigit is undefined for a negative char, which a non-ASCII byte
  // can be.
  while (i < ns.size() && std::isdigit(static_cast<unsigned char>(ns[i]))) {
    value = value * 10 + (ns[i] - '0');
    // Testing after each digit keeps the 64-bit sum far from overflow, however long the run of
    // digits is.
    if (value > std::numeric_limits<int32_t>::max()) {
      return 0;  // does not fit a 32-bit integer
    }
    ++digits;
    ++i;
  }
  if (digits == 0) {
    return 0;
  }
  // Clamped, not wrapped: camera300 gives 255, where a plain cast would give 44.
  return value > 255 ? 255 : static_cast<uint8_t>(value);
}

namespace registry_stanag {

namespace {
// Names that mark an object as telemetry, in two spellings. Latitudes count as well as fields of
// view, and these are the same four quantities that decide ok in parseCameraTelemetryDebug; keep
// the two in step.
const char* const kFovFields[] = {"SENSOR_HORIZONTAL_FOV",
                                  "SENSOR_VERTICAL_FOV",
                                  "SENSOR_LATITUDE",
                                  "FRAME_CENTER_LATITUDE",
                                  "hfov_deg",
                                  "vfov_deg",
                                  "sensor_lat_deg",
                                  "frame_center_lat_deg"};

// Frame id 0 is refused. An empty registry key is accepted, but one that is filled in must contain
// "Stanag" with that exact case.
bool isStanagFrameEvent(const registry_bridge::msg::RegistryEvent& ev) {
  return ev.frame_id != 0 && ev.type == "stanag.v1" &&
         (ev.registry_key.empty() || ev.registry_key.find("Stanag") != std::string::npos);
}
}  // namespace

// Looks at presence alone: a listed name whose value is null still counts here, and is sorted out
// later when the numbers are read.
bool hasStanagFovFields(const SwJsonObject& obj) {
  for (const char* key : kFovFields) {
    if (obj.contains(key)) {
      return true;
    }
  }
  return false;
}

// Joins the first maxKeys names, in the object's own iteration order. With a limit of 2, three
// members a, b, c give "a,b,..." while two give "a,b", because the limit is tested when a further
// member turns up.
std::string keysSummary(const SwJsonObject& obj, std::size_t maxKeys) {
  if (obj.empty()) {
    return "<empty>";
  }
  std::string out;
  std::size_t n = 0;
  for (const auto& member : obj) {
    if (n == maxKeys) {
      out += ",...";
      break;
    }
    if (n > 0) {
      out += ',';
    }
    out += member.first;
    ++n;
  }
  return out;
}

// Accepts exactly one JSON object with optional whitespace after it. parseJson stops where the
// value ends and leaves index there, so the loop can refuse a text such as "{} x".
std::optional<SwJsonObject> parseJsonObjectString(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  SwJsonDocument document;
  SwString error;
  std::size_t index = 0;
  const SwString source(text);
  SwJsonValue value = document.parseJson(source, index, SwString(), error);
  if (!error.empty()) {
    return std::nullopt;
  }
  for (; index < source.size(); ++index) {
    if (!std::isspace(static_cast<unsigned char>(source[index]))) {
      return std::nullopt;
    }
  }
  if (!value.isObject()) {
    return std::nullopt;
  }
  return value.toObject();
}

// Returns the first object that looks like telemetry, going down through nested wrappers by
// recursion. Wrapper names are tried in list order, and one that leads nowhere does not end the
// search. A wrapper holding text is accepted once that text is a JSON object, without a check for
// telemetry names.
std::optional<SwJsonObject> unwrapPayloadObject(const SwJsonObject& obj) {
  if (hasStanagFovFields(obj)) {
    return obj;
  }
  for (const char* wrapper : {"value", "Stanag", "stanag", "payload", "data"}) {
    const auto it = obj.find(wrapper);
    if (it == obj.end()) {
      continue;
    }
    const SwJsonValue& member = it->second;
    if (member.isString()) {
      if (auto inner = parseJsonObjectString(member.stringValue())) {
        return inner;
      }
    } else if (member.isObject()) {
      if (auto inner = unwrapPayloadObject(member.toObject())) {
        return inner;
      }
    }
  }
  return std::nullopt;
}

// The order of keys is the priority. With SENSOR_HORIZONTAL_FOV null and hfov_deg at 12.5, the
// keys in that order give 12.5. NaN means that no name gave a finite number.
double readFirstFiniteDoubleOrNan(const SwJsonObject& obj,
                                  std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!key) {
      continue;
    }
    const auto it = obj.find(key);
    // Only numbers count: a null, a text or a boolean is no reading, so the next name is
    // tried and an absent value never reads as 0 (a position at 0 deg, 0 deg).
    if (it == obj.end() || !it->second.isNumber()) {
      continue;
    }
    // Whole numbers are held apart from doubles, so a value written as 12 goes through intValue().
    const double v = it->second.isDouble() ? it->second.doubleValue()
                                           : static_cast<double>(it->second.intValue());
    if (std::isfinite(v)) {
      return v;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Fills the result step by step, so a refused event still reports how far it got through status,
// payloadShape and keysSummary. The angle and position fields are set only after a telemetry
// object has been found.
ParseResult parseCameraTelemetryDebug(const registry_bridge::msg::RegistryEvent& ev) {
  ParseResult r;
  if (!isStanagFrameEvent(ev)) {
    r.status = "not_stanag_frame_event";
    return r;
  }
  const SwJsonValue v = RegistryBridgeCodec::nodesToJson(ev.nodes);
  r.payloadShape = v.isObject()   ? "object"
                   : v.isString() ? "string"
                   : v.isArray()  ? "array"
                                  : "scalar";
  if (v.isObject()) {
    // Summarises the outer object, before unwrapping, so for a wrapped payload the summary shows
    // the wrapper's names.
    r.keysSummary = keysSummary(v.toObject(), 12);
    const auto card = v.toObject().find("TEST_CARD");
    if (card != v.toObject().end() && card->second.isBool() && card->second.boolValue()) {
      // Reached only for a boolean true; a number 1 or a text "true" does not count. Returning
      // here keeps test card events from being judged on telemetry they may lack.
      r.testCard = true;
      r.status = "test_card";
      return r;
    }
  }
  // Stays empty for arrays and plain scalars, which then end as an unsupported shape.
  std::optional<SwJsonObject> telemetry;
  if (v.isObject()) {
    telemetry = unwrapPayloadObject(v.toObject());
  } else if (v.isString()) {
    telemetry = parseJsonObjectString(v.stringValue());
  }
  if (!telemetry) {
    r.status = "unsupported_payload_shape";
    return r;
  }
  // Normally the case of a text payload, which had no outer object to summarise.
  if (r.keysSummary.empty()) {
    r.keysSummary = keysSummary(*telemetry, 12);
  }
  const SwJsonObject& t = *telemetry;
  r.hfovDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_HORIZONTAL_FOV", "hfov_deg"});
  r.vfovDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_VERTICAL_FOV", "vfov_deg"});
  r.panDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_RELATIVE_AZIMUTH_ANGLE", "pan_deg"});
  r.tiltDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_RELATIVE_ELEVATION_ANGLE", "tilt_deg"});
  // One name only: roll_deg is read further down as the platform's roll, not the sensor's.
  r.rollDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_RELATIVE_ROLL_ANGLE"});
  r.platformYawDeg = readFirstFiniteDoubleOrNan(t, {"PLATFORM_HEADING_ANGLE", "yaw_deg"});
  r.platformPitchDeg = readFirstFiniteDoubleOrNan(t, {"PLATFORM_PITCH_ANGLE", "pitch_deg"});
  r.platformRollDeg = readFirstFiniteDoubleOrNan(t, {"PLATFORM_ROLL_ANGLE", "roll_deg"});
  r.sensorLatDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_LATITUDE", "sensor_lat_deg"});
  r.sensorLonDeg = readFirstFiniteDoubleOrNan(t, {"SENSOR_LONGITUDE", "sensor_lon_deg"});
  r.sensorAltM = readFirstFiniteDoubleOrNan(t, {"SENSOR_TRUE_ALTITUDE", "sensor_alt_m"});
  r.frameCenterLatDeg =
      readFirstFiniteDoubleOrNan(t, {"FRAME_CENTER_LATITUDE", "frame_center_lat_deg"});
  r.frameCenterLonDeg =
      readFirstFiniteDoubleOrNan(t, {"FRAME_CENTER_LONGITUDE", "frame_center_lon_deg"});
  r.frameCenterElevM =
      readFirstFiniteDoubleOrNan(t, {"FRAME_CENTER_ELEVATION", "frame_center_elev_m"});
  // One finite value among these four is enough. Pan, tilt or a longitude alone is still stored in
  // the result, but leaves ok false.
  r.ok = std::isfinite(r.hfovDeg) || std::isfinite(r.vfovDeg) || std::isfinite(r.sensorLatDeg) ||
         std::isfinite(r.frameCenterLatDeg);
  r.status = r.ok ? "ok" : "missing_expected_stanag_fields";
  return r;
}

}  // namespace registry_stanag
}  // namespace mavlink_manager
