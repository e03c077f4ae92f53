#include "beacon_publisher/BeaconJsonHelpers.hpp"

#include <ctime>

#include "SwJsonDocument.h"

namespace beacon_publisher {

SwJsonValue portJsonValue(std::uint32_t port, bool valid, const std::string& raw) {
  if (valid) return SwJsonValue(static_cast<long long>(port));
  return SwJsonValue(raw);
}

std::vector<SwJsonValue> videoArrayFromRuntime(
    const std::vector<node_utility::VideoEndpoint>& endpoints) {
  std::vector<SwJsonValue> out;
  out.reserve(endpoints.size());
  for (const auto& ep : endpoints) {
    SwJsonObject object;
    object.insert("address", SwJsonValue(ep.address));
    object.insert("name", SwJsonValue(ep.name));
    object.insert("port",
                  portJsonValue(static_cast<std::uint32_t>(ep.port), ep.hasPort, ep.portText));
    object.insert("protocol", SwJsonValue(ep.protocol));
    if (!ep.transport.empty()) object.insert("transport", SwJsonValue(ep.transport));
    object.insert("video_path", SwJsonValue(ep.videoPath));
    out.emplace_back(std::move(object));
  }
  return out;
}

std::vector<SwJsonValue> groundArrayFromRuntime(
    const std::vector<node_utility::GroundEndpoint>& endpoints) {
  std::vector<SwJsonValue> out;
  out.reserve(endpoints.size());
  for (const auto& ep : endpoints) {
    SwJsonObject object;
    object.insert("name", SwJsonValue(ep.name));
    object.insert("port",
                  portJsonValue(static_cast<std::uint32_t>(ep.port), ep.hasPort, ep.portText));
    out.emplace_back(std::move(object));
  }
  return out;
}

SwJsonObject attributesToJson(const std::map<std::string, std::string>& attributes) {
  SwJsonObject object;
  for (const auto& [name, value] : attributes) object.insert(name, SwJsonValue(value));
  return object;
}

std::string serializeJsonObject(const SwJsonObject& object) {
  SwString text;
  SwJsonDocument().generateJson(SwJsonValue(object), text, false, 0, SwString());
  return std::string(std::move(text));
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof(text), "%FT%TZ", &utc);
  return std::string(text, n);
}

std::string buildBeaconDocument(const BeaconDocumentFields& fields, const std::string& timestamp,
                                const std::map<std::string, std::string>& attributes,
                                const node_utility::RuntimeInfoSnapshot& runtime) {
  SwJsonObject root;
  root.insert("id", SwJsonValue(fields.id));
  root.insert("host", SwJsonValue(fields.host));
  root.insert("vendor", SwJsonValue(fields.vendor));
  root.insert("model", SwJsonValue(fields.model));
  root.insert("usn", SwJsonValue(fields.usn));
  root.insert("type", SwJsonValue(fields.type));
  root.insert("version", SwJsonValue(fields.version));
  root.insert("ts", SwJsonValue(timestamp));
  root.insert("payload", SwJsonValue(fields.payload));
  root.insert("attributes", SwJsonValue(attributesToJson(attributes)));
  root.insert("video", SwJsonValue(videoArrayFromRuntime(runtime.videoEndpoints)));
  root.insert("ground_nodes", SwJsonValue(groundArrayFromRuntime(runtime.groundEndpoints)));
  return serializeJsonObject(root);
}

}  // namespace beacon_publisher
