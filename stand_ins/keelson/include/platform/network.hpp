#pragma once
// Host network information and NetworkManager configuration.

#include <string>
#include <vector>

#include "platform/operation.hpp"

namespace platform {

struct HostNetworkReport {
  std::string detail;       // interface name and address with prefix, or why none was found
  std::string ipv4Address;  // the host's usable IPv4 address, empty when there is none
};

struct NetworkInterfaceInfoResult {
  bool success{false};
  std::string message;
  std::string interface;
  std::string type;
  std::string state;
  std::string address;  // "a.b.c.d/p"
  std::string gateway;
  std::string dns;
};

struct NetworkConnectionConfig {
  std::string connection;
  std::string ipcidr;  // "a.b.c.d/p", or several separated by commas or blanks
  std::string gateway;
  std::string dns;
};

// What a NetworkManager connection is configured with (not what it holds at run time): the
// values a change keeps for the fields it does not name.
struct NetworkConnectionSettings {
  bool success{false};
  std::string message;
  std::string method;     // ipv4.method: "manual", "auto", "disabled", ...
  std::string addresses;  // ipv4.addresses, comma-joined "a.b.c.d/p"
  std::string gateway;    // ipv4.gateway
  std::string dns;        // ipv4.dns, comma-joined
};

class NetworkInfoProvider {
 public:
  NetworkInfoProvider() = default;
  explicit NetworkInfoProvider(CommandRunner runner) : runner_(std::move(runner)) {}

  // First interface that is up, not loopback and has an IPv4 address (interfaces in the
  // kernel's order). Never fails: an empty address says there is none.
  HostNetworkReport hostNetworkInfo() const;
  // State of a NetworkManager connection, read through nmcli.
  NetworkInterfaceInfoResult connectionInfo(const std::string& connection) const;
  // Configured IPv4 settings of a NetworkManager connection, read through nmcli.
  NetworkConnectionSettings connectionSettings(const std::string& connection) const;

 private:
  CommandRunner runner_;
};

class NetworkManagerConfigurator {
 public:
  explicit NetworkManagerConfigurator(CommandRunner runner = {}) : runner_(std::move(runner)) {}

  // Applies static addresses (or DHCP when the address is empty) to the connection and brings
  // it up. Every text is validated before anything runs: operator input never reaches nmcli
  // as an option or as anything but a checked address.
  OperationResult configureConnection(const NetworkConnectionConfig& config) const;

 private:
  CommandRunner runner_;
};

class NetworkAddressValidation {
 public:
  // 24 -> "255.255.255.0"; throws std::invalid_argument outside 0..32.
  static std::string prefixToNetmask(int prefix);
  static bool isIpv4Address(const std::string& text);
  // "a.b.c.d/p" with p in 0..32.
  static bool isIpv4Cidr(const std::string& text);
  // A connection name nmcli cannot mistake for an option.
  static bool isConnectionName(const std::string& text);
  // DNS servers separated by commas and/or blanks; returns them comma-joined, or empty text
  // with ok=false when one is not an IPv4 address.
  static std::string normaliseDnsList(const std::string& text, bool* ok);
  // The same for "a.b.c.d/p" addresses.
  static std::string normaliseCidrList(const std::string& text, bool* ok);
};

}  // namespace platform
