#include "beacon_publisher/BeaconNetwork.hpp"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <cmath>

namespace beacon_publisher {

long long ssdpMaxAge(double interval) {
  // Periods are validated to at most 1e9 s, so the product always fits.
  return static_cast<long long>(std::trunc(2.0 * interval));
}

std::string buildSsdpNotify(const SsdpNotifyFields& fields, const std::string& nts) {
  std::string text;
  text.reserve(384);
  text += "NOTIFY * HTTP/1.1\r\n";
  text += "HOST: " + ipv4Text(fields.group) + ":" + std::to_string(fields.port) + "\r\n";
  text += "CACHE-CONTROL: max-age=" + std::to_string(ssdpMaxAge(fields.interval)) + "\r\n";
  text += "LOCATION: " + fields.location + "\r\n";
  text += std::string("NT: ") + kSsdpDeviceType + "\r\n";
  text += "NTS: " + nts + "\r\n";
  text += "SERVER: Linux/5.15 UPnP/1.1 " + fields.vendor + "/" + fields.version + "\r\n";
  text += "USN: uuid:" + fields.uuid + "::" + kSsdpDeviceType + "\r\n";
  text += "\r\n";
  return text;
}

in_addr parseIpv4OrAny(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) address.s_addr = htonl(INADDR_ANY);
  return address;
}

std::string ipv4Text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

int clampMulticastTtl(int ttl) {
  return std::clamp(ttl, 1, 32);
}

bool hasExcludedInterfacePrefix(const std::string& name) {
  for (const auto& prefix : excludedInterfacePrefixes()) {
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool matchesAnyPattern(const std::vector<std::string>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  });
}

bool announcesOnEveryInterface(const std::vector<std::string>& patterns) {
  return std::find(patterns.begin(), patterns.end(), "*") != patterns.end();
}

bool isValidPeriodSeconds(double seconds) {
  return std::isfinite(seconds) && seconds >= 1e-9 && seconds <= 1e9;
}

}  // namespace beacon_publisher
