// The beacon's SSDP NOTIFY text and the rules that choose where announcements go. Plain
// functions, tested without sockets.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace beacon_publisher {

inline constexpr const char* kSsdpDeviceType =
    "urn:schemas-upnp-org:device:DigitalSecurityCamera:1";

// Interfaces never announced on, by name prefix (containers, VMs, tunnels, VPNs).
inline const std::vector<std::string>& excludedInterfacePrefixes() {
  static const std::vector<std::string> kPrefixes{"docker", "veth", "br-", "virbr",
                                                  "tun",    "tap",  "wg"};
  return kPrefixes;
}

struct SsdpNotifyFields {
  in_addr group{};  // as stored in the destination: 0.0.0.0 when the setting did not parse
  int port = 1900;
  double interval = 1.0;
  std::string location;
  std::string vendor;
  std::string version;
  std::string uuid;
};

// The NOTIFY message, CR LF line ends and a final empty line.
std::string buildSsdpNotify(const SsdpNotifyFields& fields, const std::string& nts);

// Twice the announcement interval, truncated toward zero.
long long ssdpMaxAge(double interval);

// Dotted IPv4 text, or 0.0.0.0 when the text is not one.
in_addr parseIpv4OrAny(const std::string& text);

std::string ipv4Text(in_addr address);

// Time-to-live as the socket option takes it: 1 to 32.
int clampMulticastTtl(int ttl);

bool hasExcludedInterfacePrefix(const std::string& name);

// True when `name` matches one of the shell wildcards.
bool matchesAnyPattern(const std::vector<std::string>& patterns, const std::string& name);

// True when the patterns admit every interface ("*"): announcements then also go through the
// interface the system chooses; otherwise that send and the group membership stay on loopback.
bool announcesOnEveryInterface(const std::vector<std::string>& patterns);

// A timer period the beacon accepts: finite, at least 1 ns and at most 1e9 s (so it converts
// to a nanosecond count).
bool isValidPeriodSeconds(double seconds);

}  // namespace beacon_publisher
