#pragma once
// Value types of the system-information service: where video streams are reached, which ports
// the ground-link nodes use, and the host's IPv4 address.

#include <cstdint>
#include <string>
#include <vector>

namespace node_utility {

struct VideoEndpoint {
  std::uint8_t cameraIndex = 255;  // 255: no camera number in the streaming node's names
  std::int32_t port = 0;           // valid only when hasPort
  bool hasPort = false;
  std::string portText;  // the followed "port" value as received
  std::string name;
  std::string nodeFqn;
  std::string protocol;  // as received, not normalised
  std::string transport;
  std::string address;
  std::string videoPath;  // always begins with "/"
  std::string url;        // empty when none can be formed
};

struct GroundEndpoint {
  std::int32_t port = 0;
  bool hasPort = false;
  std::string portText;
  std::string name;
};

struct HostNetworkInfo {
  std::string detail;
  std::string ipv4Address;  // empty while the host has no usable IPv4 address
};

struct RuntimeInfoSnapshot {
  HostNetworkInfo host;
  std::vector<VideoEndpoint> videoEndpoints;
  std::vector<GroundEndpoint> groundEndpoints;
};

}  // namespace node_utility
