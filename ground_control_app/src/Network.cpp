// Network configuration command (item 0x40) and the network status (item 0x82) every 10 s.
// nmcli may take seconds per call, so the host commands run on the host command queue's thread
// and their results are published from there, in order; the executor only parses and posts.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "CommandValues.hpp"
#include "HostCommandQueue.hpp"
#include "NodeSupport.hpp"
#include "ground_control_app/GroundControlApp.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kIpInfoPeriod = 10s;
// Queue keys: a network command not started yet gives way to a newer one; status reads merge.
constexpr char kConfigureJob[] = "configure";
constexpr char kRefusalJob[] = "configure-refused";
constexpr char kStatusJob[] = "status";

// Trimmed text; "(null)", bare or in double quotes and in any letter case, stands for nothing.
std::string normalizeNetworkText(const SwString& text) {
  const SwString trimmed = text.trimmed();
  const SwString lower = trimmed.toLower();
  if (lower == "(null)" || lower == "\"(null)\"") return std::string();
  return trimmed;
}

// Netmask of the prefix after the '/' of "a.b.c.d/p", or empty when it cannot be read.
SwString netmaskOf(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) return SwString();
  const std::string prefix = cidr.substr(slash + 1);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(prefix.c_str(), &end, 10);
  if (end == prefix.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    return SwString();
  try {
    return platform::NetworkAddressValidation::prefixToNetmask(static_cast<int>(value));
  } catch (const std::exception&) {
    return SwString();
  }
}

// The fields a network command names (a field it does not name keeps its configured value).
struct NetworkRequest {
  std::string connection;
  std::optional<std::string> address;
  std::optional<std::string> gateway;
  std::optional<std::string> dns;
};

struct ConfigureOutcome {
  enum class Level { Applied, Failed, Refused } level = Level::Failed;
  std::string message;
};

// Merges the command with the connection's configured settings and applies the result. A result
// without an address is refused: the host layer would switch the connection to DHCP, and on a
// link without a DHCP server the payload would no longer be reachable.
ConfigureOutcome configureNetwork(const platform::NetworkInfoProvider& info,
                                  const platform::NetworkManagerConfigurator& configurator,
                                  const NetworkRequest& request) {
  using Level = ConfigureOutcome::Level;
  platform::NetworkConnectionSettings current;
  if (!request.address || !request.gateway || !request.dns) {
    current = info.connectionSettings(request.connection);
    if (!current.success) {
      return {Level::Failed,
              "cannot read the settings the command leaves unchanged: " + current.message};
    }
  }
  platform::NetworkConnectionConfig config;
  config.connection = request.connection;
  // Only a static connection has addresses of its own to keep.
  config.ipcidr =
      request.address ? *request.address : (current.method == "manual" ? current.addresses : "");
  config.gateway = request.gateway ? *request.gateway : current.gateway;
  config.dns = request.dns ? *request.dns : current.dns;
  if (config.ipcidr.empty()) {
    const std::string& name = request.connection;
    return {
        Level::Refused,
        request.address
            ? "refused: an empty ipcidr would leave connection '" + name + "' without an address"
            : "refused: connection '" + name + "' has no static address to keep (ipv4.method " +
                  current.method + "); the command must name ipcidr"};
  }
  const platform::OperationResult result = configurator.configureConnection(config);
  return {result.success ? Level::Applied : Level::Failed, result.message};
}

}  // namespace

SwString GroundControlApp::networkConnectionName_() const {
  return networkConnection_.empty() ? SwString("eth0") : SwString(networkConnection_);
}

void GroundControlApp::publishNetworkStatus(const SwString& ip, const SwString& mask,
                                            const SwString& gateway, const SwString& dns,
                                            const SwString& info, const TraceFlags& trace) {
  GC_TRACE(trace, "NetworkStatus publish -> ip=" + ip + " mask=" + mask + " gateway=" + gateway +
                      " dns=" + dns + " info=" + info);
  sendStr(kDevice, kItemNetwork, "networkIp", ip);
  sendStr(kDevice, kItemNetwork, "networkMask", mask);
  sendStr(kDevice, kItemNetwork, "networkGateway", gateway);
  sendStr(kDevice, kItemNetwork, "networkDns", dns);
  sendStr(kDevice, kItemNetwork, "networkInfo", info);
}

void GroundControlApp::handleConfigureIp(std::uint32_t, std::uint32_t, const Group& group) {
  GC_DEBUG("handleConfigureIp -->");
  NetworkRequest request;
  request.connection = networkConnectionName_();
  for (const DeviceMessage& message : group) {
    const SwString key = SwString(message.key).toLower();
    std::optional<std::string>* field = nullptr;
    if (key == "ipcidr") {
      field = &request.address;
    } else if (key == "gateway") {
      field = &request.gateway;
    } else if (key == "dns" || key == "dnsservers") {
      field = &request.dns;
    } else {
      continue;
    }
    *field = normalizeNetworkText(ground_control::valueText(message.value));  // the last one counts
  }
  const TraceFlags trace = traceFlags_();
  if (!request.address && !request.gateway && !request.dns) {
    // A command that names nothing (a mistyped key) changes nothing.
    const std::string refusal =
        "nothing configured: the command holds none of ipcidr, gateway, dns";
    RCLCPP_WARN(get_logger(), "[configure_ip] %s", refusal.c_str());
    hostCommands_->post(kRefusalJob, [this, refusal, connection = request.connection, trace] {
      publishNetworkStatus("", "", "", "", refusal, trace);
      publishConnectionStatus_(connection, trace);
    });
    GC_DEBUG("handleConfigureIp <--");
    return;
  }
  const bool replaced = hostCommands_->post(kConfigureJob, [this, request, trace] {
    const ConfigureOutcome outcome = configureNetwork(networkInfo_, networkConfigurator_, request);
    switch (outcome.level) {
      case ConfigureOutcome::Level::Applied:
        RCLCPP_INFO(get_logger(), "[configure_ip] %s", outcome.message.c_str());
        break;
      case ConfigureOutcome::Level::Refused:
        RCLCPP_WARN(get_logger(), "[configure_ip] %s", outcome.message.c_str());
        break;
      case ConfigureOutcome::Level::Failed:
        RCLCPP_ERROR(get_logger(), "[configure_ip] %s", outcome.message.c_str());
        break;
    }
    publishNetworkStatus("", "", "", "", outcome.message, trace);
    publishConnectionStatus_(request.connection, trace);
  });
  if (replaced) {
    RCLCPP_WARN(get_logger(),
                "[configure_ip] a network command not applied yet gives way to a newer one");
  }
  GC_DEBUG("handleConfigureIp <--");
}

void GroundControlApp::fetchAndPublishIpInfo() {
  const TraceFlags trace = traceFlags_();
  hostCommands_->post(kStatusJob, [this, connection = networkConnectionName_().toStdString(),
                                   trace] { publishConnectionStatus_(connection, trace); });
}

void GroundControlApp::publishConnectionStatus_(const std::string& connection,
                                                const TraceFlags& trace) {
  const platform::NetworkInterfaceInfoResult info = networkInfo_.connectionInfo(connection);
  if (!info.success) {
    publishNetworkStatus("", "", "", "", info.message, trace);
    return;
  }
  const std::string& address = info.address;
  const SwString ip = address.substr(0, address.find('/'));
  SwString summary = info.message;
  const auto append = [&summary](const char* label, const std::string& value) {
    if (!value.empty()) summary += std::string(" ") + label + "=" + value;
  };
  append("interface", info.interface);
  append("type", info.type);
  append("state", info.state);
  append("ip", address);
  append("gateway", info.gateway);
  append("dns", info.dns);
  publishNetworkStatus(ip, netmaskOf(address), info.gateway, info.dns, summary, trace);
}

void GroundControlApp::startIpInfoTimer() {
  fetchAndPublishIpInfo();
  ipInfoTimer_ = create_wall_timer(kIpInfoPeriod, [this] { fetchAndPublishIpInfo(); });
}
