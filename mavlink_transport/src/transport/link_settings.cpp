#include "mavlink_transport/link_settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>

#include "mavlink_transport/transport/utils.hpp"

namespace mavlink_transport {

namespace {
std::string hostPart(const std::string& address) {
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

std::string lowerType(const std::string& type) {
  std::string lower = transport::utils::trimAscii(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) {
    // Only ASCII letters are shifted, so the result does not depend on the locale.
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  });
  return lower;
}
}  // namespace

std::string linkTypeError(const std::string& type) {
  const std::string t = lowerType(type);
  if (t == "udp" || t == "serial" || t == "tcp") {
    return "";
  }
  return "unknown type '" + type + "' (expected udp, serial or tcp)";
}

// For a serial link the port parameter holds the baud rate. Zero passes here because
// buildTransportConfig replaces it with 115200, while UDP and TCP need 1 to 65535.
std::string linkPortError(const std::string& type, int64_t port) {
  if (lowerType(type) == "serial") {
    return port < 0 || port > std::numeric_limits<uint32_t>::max()
               ? "baud rate " + std::to_string(port) + " is not a serial speed"
               : "";
  }
  return port < 1 || port > 65535 ? "port " + std::to_string(port) + " is outside 1..65535" : "";
}

std::string linkAddressError(const std::string& type, const std::string& address, int64_t port) {
  const std::string trimmed = transport::utils::trimAscii(address);
  if (lowerType(type) == "serial" || trimmed.empty()) {
    return "";
  }
  // The parser wants IPv4:port, so a bare address borrows the port parameter. A port below 1 is
  // replaced by 1 here, which leaves the complaint about it to linkPortError.
  const std::string text = trimmed.find(':') != std::string::npos
                               ? trimmed
                               : trimmed + ":" + std::to_string(port < 1 ? 1 : port);
  sockaddr_in endpoint{};
  std::string error;
  if (transport::utils::parseIpv4Endpoint(text, endpoint, error)) {
    return "";
  }
  return "address '" + address + "' is not an IPv4 address or IPv4:port (" + error + ")";
}

std::string linkBindAddressError(const std::string& bindAddress) {
  const std::string trimmed = transport::utils::trimAscii(bindAddress);
  in_addr parsed{};
  if (trimmed.empty() || ::inet_pton(AF_INET, trimmed.c_str(), &parsed) == 1) {
    return "";
  }
  return "bind_address '" + bindAddress + "' is not an IPv4 address";
}

bool isUnspecifiedAddress(const std::string& trimmedAddress) {
  return trimmedAddress.empty() || hostPart(trimmedAddress) == "0.0.0.0";
}

TransportConfig buildTransportConfig(const LinkParameters& p, const std::string& hostIp,
                                     const TransportConfig& previous, std::string* warning) {
  // Starting from the previous settings keeps every field that is not assigned below, and also the
  // type when p.type is unknown.
  TransportConfig c = previous;
  std::string type = p.type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  });
  if (type == "udp") {
    c.type = TransportType::Udp;
  } else if (type == "serial") {
    c.type = TransportType::Serial;
  } else if (type == "tcp") {
    c.type = TransportType::Tcp;
  } else if (warning) {
    *warning = "[mavlink_transport] unknown type='" + p.type +
               "' (expected udp|serial|tcp); keeping previous";
  }

  const std::string bind = transport::utils::trimAscii(p.bind_address);
  // An explicit bind address wins over the host's address, and with neither the link binds to all
  // interfaces.
  c.local_ip = !bind.empty() ? bind : (hostIp.empty() ? "0.0.0.0" : hostIp);
  const std::string trimmed = transport::utils::trimAscii(p.address);
  const bool unspecified = isUnspecifiedAddress(trimmed);
  c.remote_address = (c.type != TransportType::Serial && unspecified) ? std::string() : trimmed;
  // Clamped before the cast, which would otherwise wrap: 70000 becomes 65535 and not 4464. A
  // serial speed such as 921600 is cut here as well, but its full value goes to baud_rate below.
  c.port = static_cast<uint16_t>(std::clamp<int64_t>(p.port, 0, 65535));
  c.retry_interval_ms = std::max<int64_t>(p.retry_interval_ms, 1);
  c.no_connection_timeout_min = std::max<int64_t>(p.no_connection_timeout_min, 0);
  c.udp_peer_ttl_s = 10;
  c.broadcast_enabled = false;
  c.broadcast_address.clear();
  // The limited broadcast address moves from remote_address to broadcast_address, port text
  // included, so a UDP config never holds it as an ordinary remote.
  if (c.type == TransportType::Udp && !c.remote_address.empty() &&
      hostPart(c.remote_address) == "255.255.255.255") {
    c.broadcast_enabled = true;
    c.broadcast_address = c.remote_address;
    c.remote_address.clear();
  }
  if (c.type == TransportType::Serial) {
    if (!p.address.empty()) {
      c.serial_device = p.address;
    }
    c.baud_rate =
        p.port > 0
            ? static_cast<uint32_t>(std::min<int64_t>(p.port, std::numeric_limits<uint32_t>::max()))
            : 115200;
  }
  // Set to 1 only for a TCP link that names a remote address.
  c.tcp_mode = (c.type == TransportType::Tcp && !unspecified) ? 1 : 0;
  c.connect_timeout_ms = 1500;
  c.signing_key_file = transport::utils::trimAscii(p.signing_key_file);
  c.signing_link_id = static_cast<uint8_t>(std::clamp<int64_t>(p.signing_link_id, 0, 255));
  return c;
}

// Reads a list such as "[1, 42]". Commas and spaces both separate, in any number, and "[]" gives
// an empty list. On failure ids is left untouched, because the values are gathered in a local
// vector first.
bool parseSystemIdList(const std::string& text, std::vector<uint8_t>& ids) {
  const std::string t = transport::utils::trimAscii(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') {
    return false;
  }
  std::vector<uint8_t> out;
  size_t i = 1;
  const size_t end = t.size() - 1;
  while (i < end) {
    while (i < end && (t[i] == ' ' || t[i] == ',')) {
      ++i;
    }
    if (i == end) {
      break;
    }
    int value = 0;
    size_t digits = 0;
    // The value test stops the loop as soon as the number passes 255, so a long run of digits
    // cannot overflow int: "2560" stops at 256 and is then rejected.
    while (i < end && t[i] >= '0' && t[i] <= '9' && value <= 255) {
      value = value * 10 + (t[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255 || (i < end && t[i] != ',' && t[i] != ' ')) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  ids = std::move(out);
  return true;
}

}  // namespace mavlink_transport
