#include "EndpointDerivation.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "SwJsonObject.h"

namespace node_utility {
namespace detail {
namespace {

std::string normalizeWord(const std::string& text) {
  std::string out = trim(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isServerProtocol(const std::string& p) {
  return p == "rtsp" || p == "http" || p == "tcp" || p == "tcp_mpeg";
}

std::uint8_t cameraIndexIn(const std::string& text) {
  const std::size_t at = text.rfind("camera");
  if (at == std::string::npos) return 255;
  std::size_t i = at + 6;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 255;
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return 255;
  }
  return value < 256 ? static_cast<std::uint8_t>(value) : 255;
}

std::string streamName(const std::string& fqn, const std::string& displayName) {
  const auto dropLeadingSlash = [](std::string s) {
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    return s;
  };
  if (!fqn.empty() && fqn[0] == '/' && fqn.find("://") == std::string::npos) {
    const std::string name = dropLeadingSlash(fqn.substr(0, fqn.rfind('/')));
    if (!name.empty()) return name;
  } else if (displayName.find('_') != std::string::npos) {
    const std::string name = dropLeadingSlash(displayName.substr(0, displayName.rfind('_')));
    if (!name.empty()) return name;
  }
  if (!displayName.empty()) return displayName;
  if (!fqn.empty()) return fqn;
  return "video";
}

std::string defaultTransport(const std::string& p) {
  if (p == "rtsp" || p == "udp" || p == "rtp" || p == "rtpudp") return "udp";
  if (p == "http" || p == "tcp" || p == "tcp_mpeg") return "tcp";
  return std::string();
}

}  // namespace

std::string trim(std::string text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

bool isWildcardAddress(const std::string& text) {
  const std::string n = normalizeWord(text);
  return n.empty() || n == "0.0.0.0" || n == "::" || n == "[::]";
}

std::string normalizeVideoPath(const std::string& text) {
  if (text.empty() || text[0] == '/') return text;
  return "/" + text;
}

std::optional<std::int32_t> parsePort(const std::string& text) {
  try {
    std::size_t consumed = 0;
    const unsigned long value = std::stoul(text, &consumed, 10);
    if (consumed != text.size() || value > 65535) return std::nullopt;
    return static_cast<std::int32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool extractSnapshotValue(const SwJsonValue& element, RawConfigValue& out) {
  if (!element.isObject()) return false;
  const SwJsonObject& obj = element.toObject();
  if (!obj.contains("fqn") || !obj.contains("value")) return false;
  out.name = obj.contains("name") ? obj["name"].toString() : std::string();
  out.fqn = obj["fqn"].toString();
  out.value = obj["value"].toString();
  return true;
}

void applySnapshotField(std::map<std::string, RawVideoEntry>& entries, const SwJsonArray& list,
                        VideoField field) {
  for (const SwJsonValue& element : list) {
    RawConfigValue raw;
    if (!extractSnapshotValue(element, raw)) continue;
    RawVideoEntry& entry = entries[raw.fqn];
    entry.fqn = raw.fqn;
    if (!raw.name.empty()) entry.name = raw.name;
    switch (field) {
      case VideoField::Protocol:
        entry.protocol = raw.value;
        break;
      case VideoField::Address:
        entry.address = raw.value;
        break;
      case VideoField::Port:
        entry.port = raw.value;
        break;
      case VideoField::VideoPath:
        entry.videoPath = raw.value;
        break;
      case VideoField::RtspTransport:
        entry.rtspTransport = raw.value;
        break;
    }
  }
}

std::uint8_t deriveCameraIndex(const RawVideoEntry& entry) {
  const std::uint8_t fromFqn = cameraIndexIn(entry.fqn);
  return fromFqn != 255 ? fromFqn : cameraIndexIn(entry.name);
}

std::vector<VideoEndpoint> buildVideoEndpoints(const SwJsonArray& protocol,
                                               const SwJsonArray& address, const SwJsonArray& port,
                                               const SwJsonArray& videoPath,
                                               const SwJsonArray& rtspTransport,
                                               const std::string& hostIpv4) {
  std::map<std::string, RawVideoEntry> entries;
  applySnapshotField(entries, protocol, VideoField::Protocol);
  applySnapshotField(entries, address, VideoField::Address);
  applySnapshotField(entries, port, VideoField::Port);
  applySnapshotField(entries, videoPath, VideoField::VideoPath);
  applySnapshotField(entries, rtspTransport, VideoField::RtspTransport);

  std::vector<VideoEndpoint> out;
  for (auto& item : entries) {
    RawVideoEntry& raw = item.second;
    if (raw.protocol.empty() || raw.address.empty() || raw.port.empty()) continue;
    if (raw.name.empty()) raw.name = raw.fqn;

    VideoEndpoint ep;
    ep.nodeFqn = raw.fqn;
    ep.protocol = raw.protocol;
    ep.portText = raw.port;
    ep.cameraIndex = deriveCameraIndex(raw);
    ep.name = streamName(raw.fqn, raw.name);
    const std::optional<std::int32_t> parsedPort = parsePort(raw.port);
    ep.hasPort = parsedPort.has_value();
    ep.port = parsedPort.value_or(0);

    const std::string p = normalizeWord(raw.protocol);
    const std::string transport = normalizeWord(raw.rtspTransport);
    ep.transport = transport.empty() ? defaultTransport(p) : transport;

    const std::string a = trim(raw.address);
    const bool hasScheme = a.find("://") != std::string::npos;
    const bool useHost = !hasScheme && isServerProtocol(p) && (p == "http" || isWildcardAddress(a));
    ep.address = useHost ? hostIpv4 : a;
    ep.videoPath =
        normalizeVideoPath(raw.videoPath.empty() ? std::string("/video") : raw.videoPath);

    if (p.empty()) {
      ep.url.clear();
    } else if (hasScheme) {
      ep.url = a;
    } else {
      const std::string portPart =
          (parsedPort && *parsedPort != 0) ? ":" + std::to_string(*parsedPort) : std::string();
      const std::string pathPart = normalizeVideoPath(raw.videoPath);
      if (isServerProtocol(p)) {
        if (!hostIpv4.empty()) ep.url = p + "://" + hostIpv4 + portPart + pathPart;
      } else if (!isWildcardAddress(a)) {
        ep.url = p + "://" + a + portPart + pathPart;
      }
    }
    out.push_back(std::move(ep));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VideoEndpoint& x, const VideoEndpoint& y) { return x.name < y.name; });
  return out;
}

std::vector<GroundEndpoint> buildGroundEndpoints(const SwJsonArray& port) {
  std::vector<GroundEndpoint> out;
  for (const SwJsonValue& element : port) {
    RawConfigValue raw;
    if (!extractSnapshotValue(element, raw)) continue;
    GroundEndpoint ep;
    ep.name = raw.name;
    ep.portText = raw.value;
    const std::optional<std::int32_t> parsed = parsePort(raw.value);
    ep.hasPort = parsed.has_value();
    ep.port = parsed.value_or(0);
    out.push_back(std::move(ep));
  }
  std::stable_sort(out.begin(), out.end(), [](const GroundEndpoint& x, const GroundEndpoint& y) {
    return x.name < y.name;
  });
  return out;
}

bool sameVideoEndpoint(const VideoEndpoint& a, const VideoEndpoint& b) {
  return a.cameraIndex == b.cameraIndex && a.port == b.port && a.hasPort == b.hasPort &&
         a.portText == b.portText && a.name == b.name && a.nodeFqn == b.nodeFqn &&
         a.protocol == b.protocol && a.transport == b.transport && a.address == b.address &&
         a.videoPath == b.videoPath && a.url == b.url;
}

bool sameGroundEndpoint(const GroundEndpoint& a, const GroundEndpoint& b) {
  return a.port == b.port && a.hasPort == b.hasPort && a.portText == b.portText && a.name == b.name;
}

bool sameHost(const HostNetworkInfo& a, const HostNetworkInfo& b) {
  return a.detail == b.detail && a.ipv4Address == b.ipv4Address;
}

bool sameSnapshot(const RuntimeInfoSnapshot& a, const RuntimeInfoSnapshot& b) {
  return sameHost(a.host, b.host) &&
         std::equal(a.videoEndpoints.begin(), a.videoEndpoints.end(), b.videoEndpoints.begin(),
                    b.videoEndpoints.end(), sameVideoEndpoint) &&
         std::equal(a.groundEndpoints.begin(), a.groundEndpoints.end(), b.groundEndpoints.begin(),
                    b.groundEndpoints.end(), sameGroundEndpoint);
}

}  // namespace detail
}  // namespace node_utility
