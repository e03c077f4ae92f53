#include "beacon_publisher/BeaconPublisher.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "beacon_publisher/BeaconNetwork.hpp"
#include "platform/attributes.hpp"
#include "platform/hardware.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"

namespace bp = beacon_publisher;

// Debug lines: "debug_logger" at info level, only while one of the debug flags is on.
#define BEACON_DEBUG(text)                                  \
  do {                                                      \
    if (private_debug_mode || private_debug_verbeux_mode) { \
      debugLine_(__FILE__, __LINE__, (text));               \
    }                                                       \
  } while (0)

namespace {

constexpr double kRescanPeriodSeconds = 2.0;
constexpr std::size_t kHostNameBytes = 256;
constexpr const char* kIdentityAttribute = "user.beacon_uuid";
constexpr const char* kVersionSearchPath = "/home/kalvouser/Documents/WS_TOV/tmp/tmp";

std::string errnoText() {
  return std::strerror(errno);
}

void setIntOption(int socket, int level, int name, int value) {
  ::setsockopt(socket, level, name, &value, sizeof(value));
}

std::chrono::nanoseconds periodFromSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// A setting that names a file the beacon loads as root or reads as its version: set requests
// carry no caller identity, so only the configuration files and the launch may choose it.
void refuseAtRunTime(const std::string& name) {
  throw std::invalid_argument(name +
                              " cannot be changed at run time (set it in the configuration)");
}

// Texts that become lines of an SSDP message: a CR or LF would add lines of the sender's choosing.
bool hasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

void refuseControlCharacters(const std::string& name, const std::string& value) {
  if (hasControlCharacter(value)) {
    throw std::invalid_argument(name + " must not contain control characters (CR, LF, ...)");
  }
}

}  // namespace

BeaconPublisher::BeaconPublisher(const rclcpp::NodeOptions& options)
    : BeaconPublisher(options, platform::CommandRunner()) {}

BeaconPublisher::BeaconPublisher(const rclcpp::NodeOptions& options,
                                 platform::CommandRunner hardwareRunner)
    : node_utility::ConfigurableNode("beacon_publisher",
                                     rclcpp::NodeOptions(options).use_intra_process_comms(true)),
      system_utility_(*this),
      hardware_runner_(std::move(hardwareRunner)) {
  registerSettings_();
  sdi_driver_at_start_ = sdi_mipi_bridge_path_;
  uart_driver_at_start_ = uart_driver_path_;
  setExternalConfigRescanPeriod(kRescanPeriodSeconds);

  char host[kHostNameBytes] = {};
  host_name_ =
      ::gethostname(host, sizeof(host) - 1) == 0 ? std::string(host) : std::string("unknown");

  establishIdentity_();
  updateSoftwareVersion_();

  runtime_subscription_id_ = system_utility_.subscribeRuntimeInfo(
      [this](const node_utility::RuntimeInfoSnapshot& snapshot) { onRuntimeInfo_(snapshot); });
  {
    const node_utility::RuntimeInfoSnapshot snapshot = system_utility_.snapshot();
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    runtime_snapshot_ = snapshot;
  }
  if (ssdp_location_.empty()) {
    location_is_default_ = true;
    ssdp_location_ = defaultLocation();
  }

  beacon_pub_ = create_publisher<std_msgs::msg::String>("network_beacon", rclcpp::QoS(10));

  // Process control runs on threads of the node's own (see the header).
  process_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  lifecycle_client_group_ =
      create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  using namespace std::placeholders;
  start_srv_ = create_service<Trigger>(
      "start_application", std::bind(&BeaconPublisher::startApplicationCB, this, _1, _2),
      rmw_qos_profile_services_default, process_group_);
  stop_srv_ = create_service<Trigger>("stop_application",
                                      std::bind(&BeaconPublisher::stopApplicationCB, this, _1, _2),
                                      rmw_qos_profile_services_default, process_group_);
  restart_srv_ = create_service<Trigger>(
      "restart_application", std::bind(&BeaconPublisher::restartApplicationCB, this, _1, _2),
      rmw_qos_profile_services_default, process_group_);
  set_xattr_srv_ = create_service<SetXattr>(
      "set_xattr", std::bind(&BeaconPublisher::setXattrCallback, this, _1, _2));
  get_xattr_srv_ = create_service<GetXattr>(
      "get_xattr", std::bind(&BeaconPublisher::getXattrCallback, this, _1, _2));

  for (const std::string& error :
       {openUdpSocket(udp_destination_), openSsdpSocket(ssdp_multicast_)}) {
    if (!error.empty()) RCLCPP_ERROR(get_logger(), "%s", error.c_str());
  }
  restartJsonTimer_();
  restartSsdpTimer_();

  const std::string adopted = application_.adoptRecorded();
  if (!adopted.empty()) RCLCPP_INFO(get_logger(), "%s", adopted.c_str());
  // A beacon that died (killed, stuck and killed by its launcher) left its application running:
  // recordings, follow-me and the links go on, and this beacon takes it over instead of
  // starting another.
  if (start_application_at_launch_ && application_.pid() < 1) {
    launch_timer_ = create_wall_timer(
        std::chrono::milliseconds(1),
        [this]() {
          launch_timer_->cancel();
          std::string message;
          startExternalApplication(message);
        },
        process_group_);
  }
  startProcessControlThreads_();
}

BeaconPublisher::~BeaconPublisher() {
  // No process-control callback runs past this point, so the stop below is the only one.
  stopProcessControlThreads_();
  if (stop_application_at_exit_ && application_.pid() >= 1) {
    std::string message;
    const auto result = application_.stop(message);
    if (result == bp::ApplicationProcess::StopResult::StillRunning) {
      RCLCPP_ERROR(get_logger(), "%s", message.c_str());
    } else if (result == bp::ApplicationProcess::StopResult::Stopped) {
      RCLCPP_INFO(get_logger(), "%s", message.c_str());
    }
  }
  if (runtime_subscription_id_ != 0) {
    system_utility_.unsubscribeRuntimeInfo(runtime_subscription_id_);
    runtime_subscription_id_ = 0;
  }
  for (int* socket : {&json_socket_, &ssdp_socket_}) {
    if (*socket >= 0) ::close(*socket);
    *socket = -1;
  }
}

void BeaconPublisher::registerSettings_() {
  registerConfig<std::string>(beacon_id_, "beacon_id", "beacon_001");
  registerConfig<std::string>(vendor_, "vendor", "KALVO SOFT", [](const std::string& value) {
    refuseControlCharacters("vendor", value);
  });
  registerConfig<std::string>(model_, "model", "Quillo");
  registerConfig<std::string>(type_, "type", "mar");
  registerConfig<std::string>(
      software_version_, "software_version", "0.0.15",
      [](const std::string& value) { refuseControlCharacters("software_version", value); });
  // The attribute services read and write this file, and the identity is published from it.
  registerConfig<std::string>(version_xattr_target_, "version_xattr_target", "/etc/hostname",
                              [](const std::string&) { refuseAtRunTime("version_xattr_target"); });
  registerConfig<std::string>(version_package_name_, "version_package_name", "tarnwick-project");
  registerConfig<std::string>(version_deb_path_, "version_deb_path", "",
                              [](const std::string&) { refuseAtRunTime("version_deb_path"); });
  registerConfig<std::string>(sdi_mipi_bridge_path_, "sdi_mipi_bridge_path",
                              platform::SdiMipiHardwareOptions::defaultDriverPath(),
                              [](const std::string&) { refuseAtRunTime("sdi_mipi_bridge_path"); });
  registerConfig<std::string>(uart_driver_path_, "uart_driver_path",
                              platform::UartDriverHardwareOptions::defaultDriverPath(),
                              [](const std::string&) { refuseAtRunTime("uart_driver_path"); });
  registerConfig<std::string>(rtsp_streams_, "rtsp_streams", "");
  registerConfig<std::string>(custom_payload_, "custom_payload", "");
  registerConfig<double>(publish_rate_, "publish_rate", 1.0, [this](const double& rate) {
    // Refused before the timer is touched, so a rolled-back request leaves it running.
    if (!(rate > 0.0) || !bp::isValidPeriodSeconds(1.0 / rate)) {
      throw std::invalid_argument("publish_rate must be a finite rate above 0");
    }
    if (json_timer_) restartJsonTimer_();
  });
  // A destination, group or port that cannot be used is refused, and the socket in use kept: the
  // setting is stored only once the new socket is open (and, for SSDP, bound).
  const auto refuse = [](const std::string& error) {
    if (!error.empty()) throw std::invalid_argument(error);
  };
  registerConfig<std::string>(
      udp_destination_, "udp_destination", "239.255.255.251",
      [this, refuse](const std::string& value) { refuse(openUdpSocket(value)); });
  registerConfig<int>(udp_port_, "udp_port", 15000,
                      [this, refuse](const int&) { refuse(openUdpSocket(udp_destination_)); });
  registerConfig<double>(ssdp_interval_, "ssdp_interval", 1.0, [this](const double& interval) {
    if (!bp::isValidPeriodSeconds(interval)) {
      throw std::invalid_argument("ssdp_interval must be a finite number of seconds above 0");
    }
    if (ssdp_timer_) restartSsdpTimer_();
  });
  registerConfig<std::string>(
      ssdp_multicast_, "ssdp_multicast", "239.255.255.250",
      [this, refuse](const std::string& value) { refuse(openSsdpSocket(value)); });
  registerConfig<int>(ssdp_port_, "ssdp_port", 1900,
                      [this, refuse](const int&) { refuse(openSsdpSocket(ssdp_multicast_)); });
  registerConfig<std::string>(ssdp_location_, "ssdp_location", "", [](const std::string& value) {
    refuseControlCharacters("ssdp_location", value);
  });
  registerConfig<bool>(start_application_at_launch_, "start_application_at_launch", false);
  registerConfig<bool>(stop_application_at_exit_, "stop_application_at_exit", false);
  registerConfig<std::vector<std::string>>(
      announce_interfaces_, "announce_interfaces", std::vector<std::string>{"*"},
      [this, refuse](const std::vector<std::string>&) { refuse(openSsdpSocket(ssdp_multicast_)); });

  // A stored period the timers cannot use falls back to its default instead of leaving the
  // announcements without a timer.
  const struct {
    const char* name;
    double* value;
    double fallback;
    bool isRate;
  } periods[] = {{"publish_rate", &publish_rate_, 1.0, true},
                 {"ssdp_interval", &ssdp_interval_, 1.0, false}};
  // Stored texts that would add lines to the SSDP messages fall back to their defaults too.
  const struct {
    const char* name;
    std::string* value;
    const char* fallback;
  } texts[] = {{"vendor", &vendor_, "KALVO SOFT"},
               {"software_version", &software_version_, "0.0.15"},
               {"ssdp_location", &ssdp_location_, ""}};
  for (const auto& text : texts) {
    if (hasControlCharacter(*text.value)) {
      RCLCPP_WARN(get_logger(),
                  "%s holds control characters and cannot be used: default '%s' applies", text.name,
                  text.fallback);
      *text.value = text.fallback;
      set_parameter(rclcpp::Parameter(text.name, std::string(text.fallback)));
    }
  }
  for (const auto& period : periods) {
    const double seconds = period.isRate ? 1.0 / *period.value : *period.value;
    if ((period.isRate && !(*period.value > 0.0)) || !bp::isValidPeriodSeconds(seconds)) {
      RCLCPP_WARN(get_logger(),
                  "%s = %g cannot be used (finite and above 0 only): default %g applies",
                  period.name, *period.value, period.fallback);
      *period.value = period.fallback;
      set_parameter(rclcpp::Parameter(period.name, period.fallback));
    }
  }
}

void BeaconPublisher::establishIdentity_() {
  platform::IdentityService::Options options;
  options.targetFile = version_xattr_target_;
  const platform::IdentityService identity(options);
  deterministic_uuid_ = identity.deterministicUuid();
  ssdp_uuid_ = identity.readUuidXattr();
  if (!ssdp_uuid_.empty()) {
    RCLCPP_INFO(get_logger(), "ssdp_uuid parameter = '%s'", ssdp_uuid_.c_str());
    return;
  }
  ssdp_uuid_ = deterministic_uuid_;
  RCLCPP_INFO(get_logger(), "ssdp_uuid parameter was empty → set to deterministic UUID '%s'",
              ssdp_uuid_.c_str());
  const platform::OperationResult stored = identity.writeUuidXattr(ssdp_uuid_);
  if (!stored.success) {
    RCLCPP_WARN(get_logger(), "Unable to store beacon UUID xattr: %s", stored.message.c_str());
  }
}

void BeaconPublisher::updateSoftwareVersion_() {
  platform::SoftwareVersionAttributes::Options options;
  options.packageName = version_package_name_;
  options.statusFile = "/var/lib/dpkg/status";
  options.targetFile = version_xattr_target_;
  options.debPath = version_deb_path_;
  options.searchPaths = {kVersionSearchPath};
  BEACON_DEBUG("[SoftwareVersionAttributes] start: package=" + version_package_name_ +
               " target=" + version_xattr_target_ + " deb_path=" + version_deb_path_);
  const auto result = platform::SoftwareVersionAttributes(options).update();
  BEACON_DEBUG("[SoftwareVersionAttributes] result: version=" + result.version +
               " official=" + (result.official ? "true" : "false") + " deb_path=" + result.debPath);
  BEACON_DEBUG("[SoftwareVersionAttributes] xattr readback: SoftwareVersion=" +
               result.softwareVersion + " OfficialVersion=" + result.officialVersion);
  if (!result.version.empty() && result.version != software_version_) {
    BEACON_DEBUG("[SoftwareVersionAttributes] software_version mismatch (config=" +
                 software_version_ + " found=" + result.version + ") -> updateConfig");
    updateConfig<std::string>("software_version", result.version, false);
  }
}

void BeaconPublisher::onRuntimeInfo_(const node_utility::RuntimeInfoSnapshot& snapshot) {
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    runtime_snapshot_ = snapshot;
  }
  if (location_is_default_) ssdp_location_ = defaultLocation();
}

std::string BeaconPublisher::defaultLocation() {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    host = runtime_snapshot_.host.ipv4Address;
  }
  if (host.empty()) host = "127.0.0.1";
  return host + ":" + std::to_string(udp_port_);
}

void BeaconPublisher::restartJsonTimer_() {
  if (json_timer_) json_timer_->cancel();
  json_timer_ =
      create_wall_timer(periodFromSeconds(1.0 / publish_rate_), [this]() { jsonTimerCB(); });
}

void BeaconPublisher::restartSsdpTimer_() {
  if (ssdp_timer_) ssdp_timer_->cancel();
  ssdp_timer_ = create_wall_timer(periodFromSeconds(ssdp_interval_), [this]() { sendSsdpAlive(); });
}

// ---- JSON beacon -------------------------------------------------------------------------

std::string BeaconPublisher::buildJson(const node_utility::RuntimeInfoSnapshot& snapshot) {
  bp::BeaconDocumentFields fields;
  fields.id = beacon_id_;
  fields.host = host_name_;
  fields.vendor = vendor_;
  fields.model = model_;
  fields.usn = ssdp_uuid_;
  fields.type = type_;
  fields.version = software_version_;
  fields.payload = custom_payload_;
  const platform::UserAttributes attributes(
      platform::UserAttributes::Options{version_xattr_target_});
  return bp::buildBeaconDocument(fields, bp::utcTimestamp(std::chrono::system_clock::now()),
                                 attributes.readMatching("user.*", kIdentityAttribute), snapshot);
}

void BeaconPublisher::jsonTimerCB() {
  node_utility::RuntimeInfoSnapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    snapshot = runtime_snapshot_;
  }
  std_msgs::msg::String message;
  message.data = buildJson(snapshot);
  // The plain publisher interface: the beacon announces in every lifecycle state.
  beacon_pub_->publish(message);
  if (json_socket_ >= 0) {
    ::sendto(json_socket_, message.data.data(), message.data.size(), 0,
             reinterpret_cast<const sockaddr*>(&json_destination_), sizeof(json_destination_));
  }
}

namespace {

std::string portRangeError(const char* name, int port) {
  if (port >= 1 && port <= 65535) return "";
  return std::string(name) + " " + std::to_string(port) + " out of range 1..65535";
}

}  // namespace

std::string BeaconPublisher::openUdpSocket(const std::string& destination) {
  if (std::string error = portRangeError("udp_port", udp_port_); !error.empty()) return error;
  in_addr address{};
  if (::inet_pton(AF_INET, destination.c_str(), &address) != 1) {
    return "udp_destination '" + destination + "' is no IPv4 address";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "UDP socket error: " + errnoText();
  setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  if (json_socket_ >= 0) ::close(json_socket_);
  json_destination_ = sockaddr_in{};
  json_destination_.sin_family = AF_INET;
  json_destination_.sin_port = htons(static_cast<std::uint16_t>(udp_port_));
  json_destination_.sin_addr = address;
  json_socket_ = fd;
  return "";
}

// ---- SSDP ----------------------------------------------------------------------------------

std::string BeaconPublisher::openSsdpSocket(const std::string& group) {
  if (std::string error = portRangeError("ssdp_port", ssdp_port_); !error.empty()) return error;
  in_addr groupAddress{};
  if (::inet_pton(AF_INET, group.c_str(), &groupAddress) != 1 ||
      !IN_MULTICAST(ntohl(groupAddress.s_addr))) {
    return "ssdp_multicast '" + group + "' is no IPv4 multicast address";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "SSDP socket error: " + errnoText();
  setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(ssdp_port_));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const std::string error =
        "SSDP port " + std::to_string(ssdp_port_) + " cannot be bound: " + errnoText();
    ::close(fd);
    return error;
  }
  // Joining on "any" lets the kernel pick the interface of the route to the group, which
  // reports the membership there; kept to this machine, the membership stays on loopback.
  ip_mreq membership{};
  membership.imr_multiaddr = groupAddress;
  membership.imr_interface.s_addr =
      htonl(bp::announcesOnEveryInterface(announce_interfaces_) ? INADDR_ANY : INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
  if (ssdp_socket_ >= 0) ::close(ssdp_socket_);
  ssdp_destination_ = sockaddr_in{};
  ssdp_destination_.sin_family = AF_INET;
  ssdp_destination_.sin_port = htons(static_cast<std::uint16_t>(ssdp_port_));
  ssdp_destination_.sin_addr = membership.imr_multiaddr;
  ssdp_socket_ = fd;
  return "";
}

void BeaconPublisher::sendSsdpAlive() {
  sendSsdpNotifyAllIfaces("ssdp:alive", 32, true);
}

void BeaconPublisher::sendSsdpNotifyAllIfaces(const std::string& nts, int ttl, bool broadcast) {
  if (ssdp_socket_ < 0) {
    RCLCPP_WARN(get_logger(), "SSDP socket not open.");
    return;
  }
  bp::SsdpNotifyFields fields;
  fields.group = ssdp_destination_.sin_addr;
  fields.port = ssdp_port_;
  fields.interval = ssdp_interval_;
  fields.location = ssdp_location_;
  fields.vendor = vendor_;
  fields.version = software_version_;
  fields.uuid = ssdp_uuid_;
  const std::string text = bp::buildSsdpNotify(fields, nts);

  setIntOption(ssdp_socket_, SOL_SOCKET, SO_BROADCAST, 1);
  const unsigned char hops = static_cast<unsigned char>(bp::clampMulticastTtl(ttl));
  ::setsockopt(ssdp_socket_, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops));
  const unsigned char loop = 0;
  ::setsockopt(ssdp_socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  const auto sendTo = [&](const sockaddr_in& to) {
    ::sendto(ssdp_socket_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  };

  // The interface the previous round selected must not stick: the first send goes where the
  // system routes it, or through loopback when announcements are kept to chosen interfaces.
  const bool everywhere = bp::announcesOnEveryInterface(announce_interfaces_);
  in_addr first{};
  first.s_addr = htonl(everywhere ? INADDR_ANY : INADDR_LOOPBACK);
  ::setsockopt(ssdp_socket_, IPPROTO_IP, IP_MULTICAST_IF, &first, sizeof(first));
  sendTo(ssdp_destination_);

  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    RCLCPP_WARN(get_logger(), "getifaddrs failed: %s", errnoText().c_str());
    return;
  }
  constexpr unsigned kWanted = IFF_UP | IFF_MULTICAST;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & kWanted) != kWanted || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const std::string name = entry->ifa_name ? entry->ifa_name : "";
    if (bp::hasExcludedInterfacePrefix(name) || !bp::matchesAnyPattern(announce_interfaces_, name))
      continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (::setsockopt(ssdp_socket_, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) != 0) {
      BEACON_DEBUG("IP_MULTICAST_IF(" + name + ") failed: " + errnoText());
    }
    sendTo(ssdp_destination_);
    if (broadcast && entry->ifa_netmask != nullptr) {
      const in_addr mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
      sockaddr_in subnet{};
      subnet.sin_family = AF_INET;
      subnet.sin_port = htons(static_cast<std::uint16_t>(ssdp_port_));
      subnet.sin_addr.s_addr = address.s_addr | ~mask.s_addr;
      sendTo(subnet);
    }
  }
  ::freeifaddrs(interfaces);
}

// ---- attributes ----------------------------------------------------------------------------

void BeaconPublisher::setXattrCallback(const std::shared_ptr<SetXattr::Request> request,
                                       std::shared_ptr<SetXattr::Response> response) {
  response->success = false;
  if (request->key.empty()) {
    response->message = "key is empty";
    RCLCPP_ERROR(get_logger(), "%s", response->message.c_str());
    return;
  }
  if (!platform::UserAttributes::isUserKey(request->key)) {
    response->message = "only user.* xattr keys are allowed";
    RCLCPP_WARN(get_logger(), "%s", response->message.c_str());
    return;
  }
  // Requests carry no caller identity: the identity and the installed version are the
  // beacon's own facts, not something any participant may rewrite.
  for (const char* reserved :
       {kIdentityAttribute, platform::SoftwareVersionAttributes::kSoftwareVersionAttribute,
        platform::SoftwareVersionAttributes::kOfficialVersionAttribute}) {
    if (request->key == reserved) {
      response->message = request->key + " is kept by the beacon and cannot be set";
      RCLCPP_WARN(get_logger(), "%s", response->message.c_str());
      return;
    }
  }
  const platform::UserAttributes attributes(
      platform::UserAttributes::Options{version_xattr_target_});
  const platform::OperationResult stored = attributes.set(request->key, request->value);
  if (!stored.success) {
    response->message = stored.message;
    RCLCPP_ERROR(get_logger(), "%s", response->message.c_str());
    return;
  }
  response->success = true;
  response->message = "OK";
  RCLCPP_INFO(get_logger(), "set_xattr: key='%s' stored", request->key.c_str());
}

void BeaconPublisher::getXattrCallback(const std::shared_ptr<GetXattr::Request> request,
                                       std::shared_ptr<GetXattr::Response> response) {
  const std::string selector = request->selector.empty() ? "user.*" : request->selector;
  if (!platform::UserAttributes::isUserKey(selector)) {
    response->success = false;
    response->message = "only user.* selectors are allowed";
    response->attributes_json = "{}";
    RCLCPP_WARN(get_logger(), "%s", response->message.c_str());
    return;
  }
  const platform::UserAttributes attributes(
      platform::UserAttributes::Options{version_xattr_target_});
  const auto matches = attributes.readMatching(selector, "");
  response->success = true;
  response->message = "OK (" + std::to_string(matches.size()) + " match(es))";
  response->attributes_json = bp::serializeJsonObject(bp::attributesToJson(matches));
  RCLCPP_INFO(get_logger(), "get_xattr: selector='%s' -> %zu match(es)", selector.c_str(),
              matches.size());
}

void BeaconPublisher::debugLine_(const char* file, int line, const std::string& text) const {
  const rclcpp::Logger logger = rclcpp::get_logger("debug_logger");
  if (private_debug_verbeux_mode) {
    RCLCPP_INFO(logger, "%s:%d - %s", file, line, text.c_str());
  } else {
    RCLCPP_INFO(logger, "%s", text.c_str());
  }
}
