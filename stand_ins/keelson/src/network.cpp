#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <sstream>
#include <stdexcept>

namespace platform {
namespace {

std::string trimBlanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Splits a list separated by commas, semicolons and/or blanks; false (and nothing) when one
// entry fails `valid`. The entries come back comma-joined.
template <typename ValidT>
std::string normaliseList(const std::string& text, bool* ok, ValidT valid) {
  *ok = true;
  std::string joined;
  std::string token;
  std::string normalised = text;
  for (char& c : normalised) {
    if (c == ',' || c == ';') c = ' ';
  }
  std::istringstream words(normalised);
  while (words >> token) {
    if (!valid(token)) {
      *ok = false;
      return "";
    }
    joined += (joined.empty() ? "" : ",") + token;
  }
  return joined;
}

// nmcli's text for "no value" outside terse mode.
std::string settingValue(const std::string& raw) {
  const std::string value = trimBlanks(raw);
  return value == "--" ? std::string() : value;
}

int prefixOf(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 0;
  uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  int bits = 0;
  while (m & 0x80000000u) {
    ++bits;
    m <<= 1;
  }
  return bits;
}

}  // namespace

HostNetworkReport NetworkInfoProvider::hostNetworkInfo() const {
  HostNetworkReport report;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    report.detail = "getifaddrs failed";
    return report;
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
    report.ipv4Address = text;
    report.detail =
        std::string(it->ifa_name) + " " + text + "/" + std::to_string(prefixOf(it->ifa_netmask));
    break;
  }
  ::freeifaddrs(list);
  if (report.ipv4Address.empty()) {
    report.detail = "no interface up with an IPv4 address";
  }
  return report;
}

NetworkInterfaceInfoResult NetworkInfoProvider::connectionInfo(
    const std::string& connection) const {
  NetworkInterfaceInfoResult result;
  if (!NetworkAddressValidation::isConnectionName(connection)) {
    result.message = "invalid connection name '" + connection + "'";
    return result;
  }
  const OperationResult run = effectiveRunner(runner_)(
      {"nmcli", "-t", "-f",
       "GENERAL.DEVICES,GENERAL.STATE,connection.type,IP4.ADDRESS,IP4.GATEWAY,IP4.DNS",
       "connection", "show", connection});
  if (!run.success) {
    result.message = "nmcli connection show '" + connection + "' failed: " + run.message;
    return result;
  }
  std::istringstream lines(run.message);
  std::string line;
  std::vector<std::string> dns;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    const std::string value = trimBlanks(line.substr(colon + 1));
    const auto bracket = key.find('[');
    const bool first = bracket == std::string::npos || key.compare(bracket, 3, "[1]") == 0;
    if (bracket != std::string::npos) key.resize(bracket);
    if (key == "GENERAL.DEVICES")
      result.interface = value;
    else if (key == "GENERAL.STATE")
      result.state = value;
    else if (key == "connection.type")
      result.type = value;
    else if (key == "IP4.ADDRESS" && first)
      result.address = value;
    else if (key == "IP4.GATEWAY")
      result.gateway = value;
    else if (key == "IP4.DNS" && !value.empty())
      dns.push_back(value);
  }
  for (size_t i = 0; i < dns.size(); ++i) result.dns += (i ? "," : "") + dns[i];
  result.success = true;
  result.message = "connection '" + connection + "'";
  return result;
}

NetworkConnectionSettings NetworkInfoProvider::connectionSettings(
    const std::string& connection) const {
  NetworkConnectionSettings result;
  if (!NetworkAddressValidation::isConnectionName(connection)) {
    result.message = "invalid connection name '" + connection + "'";
    return result;
  }
  const OperationResult run = effectiveRunner(runner_)(
      {"nmcli", "-t", "-f", "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns", "connection",
       "show", connection});
  if (!run.success) {
    result.message = "nmcli connection show '" + connection + "' failed: " + run.message;
    return result;
  }
  std::istringstream lines(run.message);
  std::string line;
  bool sawMethod = false;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = settingValue(line.substr(colon + 1));
    bool ok = true;
    if (key == "ipv4.method") {
      result.method = value;
      sawMethod = true;
    } else if (key == "ipv4.addresses") {
      result.addresses = NetworkAddressValidation::normaliseCidrList(value, &ok);
    } else if (key == "ipv4.gateway") {
      result.gateway = value;
    } else if (key == "ipv4.dns") {
      result.dns = NetworkAddressValidation::normaliseDnsList(value, &ok);
    }
    if (!ok) {
      result.message = "connection '" + connection + "': unreadable " + key + " '" + value + "'";
      return result;
    }
  }
  if (!sawMethod) {
    result.message = "connection '" + connection + "': nmcli reported no ipv4.method";
    return result;
  }
  result.success = true;
  result.message = "connection '" + connection + "'";
  return result;
}

OperationResult NetworkManagerConfigurator::configureConnection(
    const NetworkConnectionConfig& config) const {
  if (!NetworkAddressValidation::isConnectionName(config.connection)) {
    return {false, "invalid connection name '" + config.connection + "'"};
  }
  bool addressesOk = true;
  const std::string addresses =
      NetworkAddressValidation::normaliseCidrList(config.ipcidr, &addressesOk);
  if (!addressesOk) {
    return {false, "invalid address '" + config.ipcidr + "' (expected a.b.c.d/prefix)"};
  }
  if (!config.gateway.empty() && !NetworkAddressValidation::isIpv4Address(config.gateway)) {
    return {false, "invalid gateway '" + config.gateway + "'"};
  }
  bool dnsOk = true;
  const std::string dns = NetworkAddressValidation::normaliseDnsList(config.dns, &dnsOk);
  if (!dnsOk) {
    return {false, "invalid DNS servers '" + config.dns + "'"};
  }
  std::vector<std::string> modify = {"nmcli", "connection", "modify", config.connection};
  if (addresses.empty()) {
    // No address: back to DHCP, with any static values cleared.
    modify.insert(modify.end(), {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", ""});
  } else {
    modify.insert(modify.end(), {"ipv4.method", "manual", "ipv4.addresses", addresses,
                                 "ipv4.gateway", config.gateway});
  }
  modify.insert(modify.end(), {"ipv4.dns", dns});
  const CommandRunner run = effectiveRunner(runner_);
  const OperationResult modified = run(modify);
  if (!modified.success) {
    return {false, "nmcli connection modify failed: " + modified.message};
  }
  const OperationResult up = run({"nmcli", "connection", "up", config.connection});
  if (!up.success) {
    return {false, "nmcli connection up failed: " + up.message};
  }
  std::string summary = "connection '" + config.connection + "' configured: ";
  summary += addresses.empty() ? "dhcp" : addresses;
  if (!config.gateway.empty()) summary += " gateway " + config.gateway;
  if (!dns.empty()) summary += " dns " + dns;
  return {true, summary};
}

std::string NetworkAddressValidation::prefixToNetmask(int prefix) {
  if (prefix < 0 || prefix > 32) {
    throw std::invalid_argument("prefix length out of range: " + std::to_string(prefix));
  }
  const uint32_t mask = prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

bool NetworkAddressValidation::isIpv4Address(const std::string& text) {
  in_addr addr{};
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool NetworkAddressValidation::isIpv4Cidr(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || !isIpv4Address(text.substr(0, slash))) return false;
  const std::string prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 2) return false;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(prefix) <= 32;
}

bool NetworkAddressValidation::isConnectionName(const std::string& text) {
  if (text.empty() || text.size() > 255 || text[0] == '-') return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string NetworkAddressValidation::normaliseDnsList(const std::string& text, bool* ok) {
  return normaliseList(text, ok, [](const std::string& token) { return isIpv4Address(token); });
}

std::string NetworkAddressValidation::normaliseCidrList(const std::string& text, bool* ok) {
  return normaliseList(text, ok, [](const std::string& token) { return isIpv4Cidr(token); });
}

}  // namespace platform
