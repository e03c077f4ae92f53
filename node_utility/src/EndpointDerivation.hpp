/*
 * Declares text-only records and stateless helpers that turn JSON parameter lists into
 * VideoEndpoint and GroundEndpoint vectors. A video endpoint draws on five parallel lists, one for
 * each VideoField, while a ground endpoint needs only the port list.
 */
#pragma once
// Pure derivation of the endpoint lists from followed parameter lists (arrays of objects with
// "name", "fqn" and "value") and the host's IPv4 address.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonValue.h"
#include "node_utility/RuntimeInfo.hpp"

namespace node_utility {
namespace detail {

struct RawConfigValue {
  std::string name;
  std::string fqn;
  std::string value;
};

// Every field stays text, the port included, so an entry can be filled piece by piece before
// anything is converted to a number.
struct RawVideoEntry {
  std::string name;
  std::string fqn;
  std::string protocol;
  std::string rtspTransport;
  std::string address;
  std::string port;
  std::string videoPath;
};

enum class VideoField { Protocol, Address, Port, VideoPath, RtspTransport };

std::string trim(std::string text);
bool isWildcardAddress(const std::string& text);
std::string normalizeVideoPath(const std::string& text);
// The optional keeps "no port" apart from any number, so callers must test it before reading the
// value.
std::optional<std::int32_t> parsePort(const std::string& text);
bool extractSnapshotValue(const SwJsonValue& element, RawConfigValue& out);
// Changes entries in place: passing the same map for each field in turn is what gathers separate
// lists into shared entries.
void applySnapshotField(std::map<std::string, RawVideoEntry>& entries, const SwJsonArray& list,
                        VideoField field);
std::uint8_t deriveCameraIndex(const RawVideoEntry& entry);
std::vector<VideoEndpoint> buildVideoEndpoints(const SwJsonArray& protocol,
                                               const SwJsonArray& address, const SwJsonArray& port,
                                               const SwJsonArray& videoPath,
                                               const SwJsonArray& rtspTransport,
                                               const std::string& hostIpv4);
std::vector<GroundEndpoint> buildGroundEndpoints(const SwJsonArray& port);

bool sameVideoEndpoint(const VideoEndpoint& a, const VideoEndpoint& b);
bool sameGroundEndpoint(const GroundEndpoint& a, const GroundEndpoint& b);
bool sameHost(const HostNetworkInfo& a, const HostNetworkInfo& b);
bool sameSnapshot(const RuntimeInfoSnapshot& a, const RuntimeInfoSnapshot& b);

}  // namespace detail
}  // namespace node_utility
