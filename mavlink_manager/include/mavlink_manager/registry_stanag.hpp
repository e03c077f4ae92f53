// What the manager node reads from the registry bridge's payload events: the camera a namespace
// names, and the camera telemetry of the KLV node's "stanag.v1" payloads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "SwJsonObject.h"
#include "registry_bridge/msg/registry_event.hpp"

namespace mavlink_manager {

// "" gives "/"; a leading "/" is added and trailing ones removed ("camera0/" gives "/camera0").
std::string normalizeNamespace(std::string ns);
// The number after the last "camera" of a namespace: 0 when there is none or it does not fit
// 32 bits, at most 255.
uint8_t cameraIndexFromNamespace(const std::string& ns);

namespace registry_stanag {

struct ParseResult {
  double hfovDeg = NAN, vfovDeg = NAN;
  double panDeg = NAN, tiltDeg = NAN, rollDeg = NAN;
  double platformYawDeg = NAN, platformPitchDeg = NAN, platformRollDeg = NAN;
  double sensorLatDeg = NAN, sensorLonDeg = NAN, sensorAltM = NAN;
  double frameCenterLatDeg = NAN, frameCenterLonDeg = NAN, frameCenterElevM = NAN;
  bool ok = false;
  // The payload is that of a test card (member "TEST_CARD" true): a picture drawn while the
  // camera's video is missing, with no telemetry of its own.
  bool testCard = false;
  // "ok", "missing_expected_stanag_fields", "unsupported_payload_shape" or
  // "not_stanag_frame_event".
  std::string status;
  std::string payloadShape;  // "object", "string", "array", "scalar"; "" when not a KLV event
  std::string keysSummary;
};

ParseResult parseCameraTelemetryDebug(const registry_bridge::msg::RegistryEvent& ev);
// The telemetry object inside a possibly wrapped payload ("value", "Stanag", "stanag",
// "payload", "data", as an object or as JSON text).
std::optional<SwJsonObject> unwrapPayloadObject(const SwJsonObject& obj);
// The object a JSON text holds; nothing for another value, a parse error or trailing text.
std::optional<SwJsonObject> parseJsonObjectString(const std::string& text);
// The first of `keys` whose member is a finite JSON number; NaN when none is.
double readFirstFiniteDoubleOrNan(const SwJsonObject& obj, std::initializer_list<const char*> keys);
bool hasStanagFovFields(const SwJsonObject& obj);
// "<empty>", or the first maxKeys member names in byte order joined by ",", then ",..." when
// there are more.
std::string keysSummary(const SwJsonObject& obj, std::size_t maxKeys);

}  // namespace registry_stanag
}  // namespace mavlink_manager
