// The beacon's JSON presence document: its members, its endpoint arrays and its compact text.
// Plain functions of their inputs, so the document is tested and measured without a node.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "node_utility/RuntimeInfo.hpp"

namespace beacon_publisher {

// The port as a JSON integer when it is valid, otherwise the raw port text as a JSON string.
SwJsonValue portJsonValue(std::uint32_t port, bool valid, const std::string& raw);

// One object per endpoint, in list order ("transport" only when not empty).
std::vector<SwJsonValue> videoArrayFromRuntime(
    const std::vector<node_utility::VideoEndpoint>& endpoints);
std::vector<SwJsonValue> groundArrayFromRuntime(
    const std::vector<node_utility::GroundEndpoint>& endpoints);

// One string member per attribute.
SwJsonObject attributesToJson(const std::map<std::string, std::string>& attributes);

// Compact text: members in byte order, ": " after keys, no line break.
std::string serializeJsonObject(const SwJsonObject& object);

// UTC time in whole seconds, "2024-05-01T12:00:00Z".
std::string utcTimestamp(std::chrono::system_clock::time_point when);

// The string members of the document that come from the settings and the identity.
struct BeaconDocumentFields {
  std::string id;
  std::string host;
  std::string vendor;
  std::string model;
  std::string usn;
  std::string type;
  std::string version;
  std::string payload;
};

// The whole document's text for one beacon.
std::string buildBeaconDocument(const BeaconDocumentFields& fields, const std::string& timestamp,
                                const std::map<std::string, std::string>& attributes,
                                const node_utility::RuntimeInfoSnapshot& runtime);

}  // namespace beacon_publisher
