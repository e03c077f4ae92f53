// The transport node's parameters and how they become link settings. Kept apart from the
// node so the mapping is tested without ROS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mavlink_transport/transport_config.hpp"

namespace mavlink_transport {

struct LinkParameters {
  std::string type = "udp";  // "udp", "serial" or "tcp", any letter case
  std::string address;       // UDP/TCP remote endpoint text; serial device path
  int64_t port = 14550;      // UDP/TCP port; serial baud rate
  int64_t retry_interval_ms = 5000;
  int64_t no_connection_timeout_min = 5;
  // Local address of UDP and TCP links; empty: the host's usable IPv4 address.
  std::string bind_address;
  // MAVLink 2 signing: the key file (empty: off) and the link id of the frames sent.
  std::string signing_key_file;
  int64_t signing_link_id = 0;
};

// Builds the settings from the parameters and the host's usable IPv4 address (empty when none).
// An unknown type keeps previous.type and sets *warning (when given) to the line to log.
TransportConfig buildTransportConfig(const LinkParameters& parameters, const std::string& hostIp,
                                     const TransportConfig& previous,
                                     std::string* warning = nullptr);

// The system ids in a parameter's text form ("[255, 1]"); false, and `ids` untouched, for a text
// that is not a list of integers 0..255.
bool parseSystemIdList(const std::string& text, std::vector<uint8_t>& ids);

// True for an empty address or one whose host part (before the last ':') is "0.0.0.0".
bool isUnspecifiedAddress(const std::string& trimmedAddress);

// Why a link setting cannot serve, or empty when it can. A set request or a stored value that
// fails one of these is refused before the link is touched. The type is compared in any case.
std::string linkTypeError(const std::string& type);
// UDP and TCP ports are 1..65535; a serial link reads the port as its baud rate (0: default).
std::string linkPortError(const std::string& type, int64_t port);
// UDP and TCP remote endpoints are "IPv4" or "IPv4:port" (empty: none); a serial device path is
// proven by opening it.
std::string linkAddressError(const std::string& type, const std::string& address, int64_t port);
// Empty (the host's address) or a dotted IPv4 address.
std::string linkBindAddressError(const std::string& bindAddress);

}  // namespace mavlink_transport
