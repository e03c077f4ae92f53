/*
 * Runs one MAVLink link inside a ROS 2 lifecycle node: frames read from the link are published on
 * the rx topic, and messages from the tx topic are sent on it. The link opens only while the node
 * is active and a host IPv4 address is known; an address that changes reopens it and one that
 * vanishes stops it. A failed open arms a retry timer, until failures have lasted the configured
 * number of minutes. Setting changes take their own path, proveSettings, which reopens the link at
 * once and throws on failure. restart_mutex_ is taken before transport_mutex_, and
 * transport_mutex_ before settings_mutex_ or stop_mutex_.
 */
#include "mavlink_transport/mav_transport_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "lifecycle_msgs/msg/state.hpp"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "mavlink_transport/frame_conversion.hpp"
#include "mavlink_transport/link_settings.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace mavlink_transport {

namespace {
// Just long enough to hand the stop over to a timer callback, so it does not run on the thread
// that asked for it.
constexpr auto kStopDelay = std::chrono::milliseconds(1);

// The settings that decide where the link is opened: kept only once the link opened with them.
const std::vector<std::string> kLinkSettings = {"type", "address", "port", "bind_address"};

// Why `ip`:`port` cannot be bound for `socketType` now ("Address already in use"), or empty.
std::string bindProbe(int socketType, const std::string& ip, int port) {
  // An empty result does not prove that the bind would work: it also stands for an address that
  // does not parse and for a socket that cannot be created. The port is cut to 16 bits, so it must
  // already be in range: 65616 would probe port 80.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &local.sin_addr) != 1) {
    return "";
  }
  const int fd = ::socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "";
  }
  const int one = 1;
  // Connections lingering in TIME_WAIT would otherwise make a TCP bind fail though nobody listens.
  // UDP goes without the option, so a port held by another socket is reported.
  if (socketType == SOCK_STREAM) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  std::string error;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Read before close, which may overwrite errno.
    error = std::strerror(errno);
  }
  ::close(fd);
  return error;
}

// Best effort and volatile: a lost frame is not sent again and a late subscriber gets no old ones.
// With 200 frames waiting, the next one pushes out the oldest.
rclcpp::QoS linkQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(200));
  qos.best_effort();
  qos.durability_volatile();
  return qos;
}
}  // namespace

MavTransportNode::MavTransportNode(const rclcpp::NodeOptions& options)
    : MavTransportNode(options, MavTransportNodeEnvironment{}) {}

MavTransportNode::MavTransportNode(const rclcpp::NodeOptions& options,
                                   MavTransportNodeEnvironment environment)
    : node_utility::ConfigurableNode("mavlink_transport", options),
      clock_(std::move(environment.clock)) {
  // The order matters: the members must hold their values before the stored ones are checked, and
  // the checks must be over before syncConfigFromParams builds settings_ from them.
  registerParameters();
  setAsideStoredSettings();
  // The link threads read this flag; the base's member is only ever touched on the executor.
  debug_logs_ = private_debug_mode;
  attachCallback<bool>("private_debug_mode", [this](const bool& on) { debug_logs_ = on; });
  syncConfigFromParams();
  followAcceptedSystems();

  system_utility_ =
      std::make_unique<node_utility::SystemUtility>(*this, std::move(environment.hostInfo));
  // Addresses reported before activation are dropped by the active_ check, which is why
  // onActivateImpl asks for the current one itself.
  host_network_subscription_ = system_utility_->subscribeHostNetworkInfo(
      [this](const node_utility::HostNetworkInfo& info) { updateHostIpFromSystemUtility(info); });

  // A node still unconfigured here takes itself to the active state, without waiting for an
  // outside lifecycle manager.
  if (get_current_state().id() == lifecycle_msgs::msg::State::PRIMARY_STATE_UNCONFIGURED) {
    configure();
    activate();
  }
}

MavTransportNode::~MavTransportNode() {
  // Cleared first, so that address updates, retries and stop requests arriving during the teardown
  // return early. system_utility_ goes last because ending the subscription needs it.
  active_ = false;
  started_ = false;
  endHostNetworkSubscription();
  cancelRetryTimer();
  cancelStopTimer();
  stopTransport();
  // A link thread may have asked for a stop just before the link was joined.
  cancelStopTimer();
  system_utility_.reset();
}

void MavTransportNode::registerParameters() {
  // A change is applied by the proof of its request (proveSettings), which reopens the link at
  // once; the callbacks only say which setting asked for it.
  const auto onChange = [this](const std::string& name) {
    // Generic because it serves both string and int settings. Only the first name is kept: a
    // request that changes type and then port is logged as due to "type".
    return [this, name](const auto&) {
      if (wanted_restart_.empty()) {
        wanted_restart_ = name;
      }
    };
  };
  registerConfig<std::string>(type_, "type", "udp", onChange("type"));
  registerConfig<std::string>(address_, "address", "", onChange("address"));
  registerConfig<int>(port_, "port", 14550, onChange("port"));
  registerConfig<int>(retry_interval_ms_, "retry_interval_ms", 5000, onChange("retry_interval_ms"));
  registerConfig<int>(no_connection_timeout_min_, "no_connection_timeout_min", 5,
                      onChange("no_connection_timeout_min"));
  registerConfig<std::string>(bind_address_, "bind_address", "", onChange("bind_address"));
  registerConfig<std::string>(signing_key_file_, "signing_key_file", "",
                              onChange("signing_key_file"));
  registerConfig<int>(signing_link_id_, "signing_link_id", 0, onChange("signing_link_id"));
}

// Returns the first error in the order type, port, address, bind address, so a wrong type is
// reported before the checks that depend on it.
std::string MavTransportNode::linkSettingsError() const {
  for (const std::string& error :
       {linkTypeError(type_), linkPortError(type_, port_), linkAddressError(type_, address_, port_),
        linkBindAddressError(bind_address_)}) {
    if (!error.empty()) {
      return error;
    }
  }
  return "";
}

// A stored link setting that cannot serve (edited by hand, or stored before it was checked)
// would keep the link down at every start: the last value that served takes its place (else the
// installation's), and a line names the setting and the file that held it.
void MavTransportNode::setAsideStoredSettings() {
  const auto describe = [this](const std::string& name) {
    const std::string file = settingSource(name);
    return file.empty() ? std::string("set at start") : "from " + file;
  };
  // Checks one setting and, if it fails, replaces both the configured value and the member. The
  // member is assigned here because the checks of the following settings read it.
  const auto setAside = [&](const char* name, auto& member, const auto& check) {
    using T = std::decay_t<decltype(member)>;
    const std::string error = check(member);
    if (error.empty()) {
      return;
    }
    T fallback{};
    std::string from;
    // A fallback has to pass the same check as the value it replaces, so one unusable value is
    // never exchanged for another.
    const std::function<bool(const T&)> usable = [&check](const T& v) { return check(v).empty(); };
    if (!fallbackValue<T>(name, fallback, &from, usable)) {
      RCLCPP_ERROR(get_logger(),
                   "[mavlink_transport] %s (%s) does not serve: %s; no other value does either",
                   name, describe(name).c_str(), error.c_str());
      return;
    }
    std::string shown;
    if constexpr (std::is_same_v<T, int>) {
      shown = std::to_string(fallback);
    } else {
      shown = "'" + fallback + "'";
    }
    RCLCPP_ERROR(get_logger(),
                 "[mavlink_transport] %s (%s) does not serve: %s; falling back to %s (%s)", name,
                 describe(name).c_str(), error.c_str(), shown.c_str(), from.c_str());
    updateConfig<T>(name, fallback, true);
    member = fallback;
  };
  // Type comes first because the port and address checks read type_, and port comes before address
  // because the address check reads port_.
  setAside("type", type_, [](const std::string& v) { return linkTypeError(v); });
  setAside("port", port_, [this](const int& v) { return linkPortError(type_, v); });
  setAside("address", address_,
           [this](const std::string& v) { return linkAddressError(type_, v, port_); });
  setAside("bind_address", bind_address_,
           [](const std::string& v) { return linkBindAddressError(v); });
}

// A port stored at run time that cannot be bound at start (taken by another program since)
// gives way to the last port that served, once per node.
bool MavTransportNode::fallBackFromStoredPort(const std::string& why) {
  if (start_fallback_tried_) {
    return false;
  }
  // Spent even when no fallback is found, so later failures are left to the ordinary retries.
  start_fallback_tried_ = true;
  const std::string source = settingSource("port");
  // Only a port that came from the user file is replaced; one from another source is kept.
  if (source.empty() || source != userFilePath()) {
    return false;
  }
  const int current = port_;
  // The failing port is itself excluded: if 14600 cannot be bound, 14600 is passed over and an
  // earlier 14550 may be chosen. The caller must sync the settings before it opens the link again.
  const std::function<bool(const int&)> usable = [this, current](const int& port) {
    return port != current && linkPortError(type_, port).empty();
  };
  int fallback = 0;
  std::string from;
  if (!fallbackValue<int>("port", fallback, &from, usable)) {
    return false;
  }
  RCLCPP_ERROR(get_logger(),
               "[mavlink_transport] port %d (from %s) does not serve: %s; falling back to %d (%s)",
               current, source.c_str(), why.c_str(), fallback, from.c_str());
  updateConfig<int>("port", fallback, true);
  return true;
}

// The change a set request asked for is made now, and the request stands only if the link opens
// with it: a value that cannot serve, or a port that cannot be bound, is refused with its reason
// before anything is stored, and the link that served is opened again
// (node_utility::ConfigurableNode).
void MavTransportNode::proveSettings(bool restoring) {
  // Called with restoring false to try new values and with restoring true to put the former ones
  // back. Returning accepts the values and throwing refuses them. The name is swapped out so that
  // a later proof does not act on it again.
  std::string reason;
  reason.swap(wanted_restart_);
  if (!restoring) {
    proof_touched_link_ = false;
    const std::string error = linkSettingsError();
    if (!error.empty()) {
      throw std::invalid_argument(error);
    }
  }
  if (reason.empty()) {
    return;
  }
  if ((restoring && !proof_touched_link_) || !hostReady()) {
    // The link was not touched, or it is not running: the settings are taken at the next start.
    syncConfigFromParams();
    return;
  }
  // Set before the link is stopped, so that a failed trial tells the restoring pass that there is
  // a link to reopen.
  proof_touched_link_ = true;
  std::string error;
  {
    // Keeps a restart made by the retry timer from running between the stop and the start below.
    std::lock_guard<std::mutex> restartLock(restart_mutex_);
    cancelRetryTimer();
    RCLCPP_INFO(get_logger(), "[mavlink_transport] restarting transport due to %s%s",
                restoring ? "restore of " : "", reason.c_str());
    stopTransport();
    syncConfigFromParams();
    try {
      startTransport();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    if (error.empty()) {
      retry_attempt_ = 0;
      started_ = true;
      return;
    }
    // Clears a link whose start threw, and frees its port: bindProbe below would otherwise find
    // this node's own socket holding it.
    stopTransport();
  }
  const TransportConfig link = settings();
  // A serial link and a TCP client have no local port to probe. When the probe finds a reason it
  // replaces the exception's text; otherwise that text stands.
  if (link.type != TransportType::Serial && !(link.type == TransportType::Tcp && link.tcp_mode)) {
    const std::string probe = bindProbe(link.type == TransportType::Udp ? SOCK_DGRAM : SOCK_STREAM,
                                        link.local_ip, link.port);
    if (!probe.empty()) {
      error = link.local_ip + ":" + std::to_string(link.port) + " cannot be bound: " + probe;
    }
  }
  if (restoring) {
    // What served before does not open again at once: the ordinary retries take over.
    started_ = true;
    // The exception below is still thrown, but the link comes back through the timer once the port
    // or device is available again.
    scheduleTransportRetry("restore transport init failed");
  }
  throw std::runtime_error("the " + type_ + " link does not open: " + error +
                           (restoring ? "" : "; the link stays as it was"));
}

void MavTransportNode::followAcceptedSystems() {
  // Who is trusted on the link is the manager's accepted_source_systems, read from it, so the
  // two never disagree; until it is read, the shipped default stands.
  accepted_subscription_ = subscribeExternalConfig(
      "mavlink_manager", "accepted_source_systems", [this](const SwJsonArray& values) {
        // Only the first element that is an object counts. An empty array, or one without objects,
        // leaves the current list as it is.
        for (const SwJsonValue& element : values) {
          if (!element.isObject()) {
            continue;
          }
          const std::string text = element.toObject()["value"].toString();
          std::vector<uint8_t> ids;
          if (!parseSystemIdList(text, ids)) {
            RCLCPP_WARN(get_logger(),
                        "[mavlink_transport] manager's accepted_source_systems '%s' not "
                        "understood; keeping the previous list",
                        text.c_str());
            return;
          }
          applyAcceptedSystems(ids);
          return;
        }
      });
}

void MavTransportNode::applyAcceptedSystems(const std::vector<uint8_t>& ids) {
  {
    // Stored before the running link is told, so a link created in between already starts with the
    // new list. The lock is released before transport_mutex_ is taken, because startTransport
    // takes the two in the opposite order and nesting them here could deadlock.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (settings_.accepted_source_systems == ids) {
      return;
    }
    settings_.accepted_source_systems = ids;
  }
  std::string text;
  for (uint8_t id : ids) {
    text += (text.empty() ? "" : ", ") + std::to_string(id);
  }
  RCLCPP_INFO(get_logger(), "[mavlink_transport] accepted systems: [%s]%s", text.c_str(),
              ids.empty() ? " (every system)" : "");
  std::lock_guard<std::mutex> lock(transport_mutex_);
  if (transport_) {
    transport_->setAcceptedSystems(ids);
  }
}

// Returns a copy, so the caller works on one consistent set of values without holding the lock.
TransportConfig MavTransportNode::settings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

bool MavTransportNode::hasTransport() const {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  return transport_ != nullptr;
}

// An injected clock, when set, drives the failure window, so that time can be controlled from
// outside; the timers do not use it.
MavTransportNode::SteadyTime MavTransportNode::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The condition for restarts, retries and proofs: without a host address, or while inactive, they
// leave the link alone.
bool MavTransportNode::hostReady() const {
  return active_ && host_ip_ready_ && !host_ip_.empty();
}

// The current settings_ goes in as well, since accepted_source_systems is not among the
// parameters. A running link does not see the result: startTransport hands over a copy, so new
// values count from the next start.
void MavTransportNode::syncConfigFromParams() {
  LinkParameters parameters;
  parameters.type = type_;
  parameters.address = address_;
  parameters.port = port_;
  parameters.retry_interval_ms = retry_interval_ms_;
  parameters.no_connection_timeout_min = no_connection_timeout_min_;
  parameters.bind_address = bind_address_;
  parameters.signing_key_file = signing_key_file_;
  parameters.signing_link_id = signing_link_id_;
  std::string warning;
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_ = buildTransportConfig(parameters, host_ip_, settings_, &warning);
  if (!warning.empty()) {
    RCLCPP_WARN(get_logger(), "%s", warning.c_str());
  }
}

// Repeated calls do nothing while started_ is set. Each path that fails clears it again, so that a
// later address or activation can try anew.
void MavTransportNode::start() {
  if (started_.exchange(true)) {
    return;
  }
  if (!host_ip_ready_ || host_ip_.empty()) {
    RCLCPP_WARN(get_logger(), "[mavlink_transport] start: host_ip not ready yet");
    started_ = false;
    return;
  }
  retry_attempt_ = 0;
  cancelRetryTimer();
  resetNoConnectionFailureWindow();
  syncConfigFromParams();
  try {
    startTransport();
    return;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[mavlink_transport] start: transport init failed: %s", e.what());
    if (fallBackFromStoredPort(e.what())) {
      // Needed before the second attempt: a link whose start threw is still in transport_, and
      // startTransport would return at once without opening anything.
      stopTransport();
      syncConfigFromParams();
      try {
        startTransport();
        return;
      } catch (const std::exception& again) {
        RCLCPP_ERROR(get_logger(), "[mavlink_transport] start: transport init failed: %s",
                     again.what());
      }
    }
  } catch (...) {
    RCLCPP_ERROR(get_logger(),
                 "[mavlink_transport] start: transport init failed (unknown exception)");
  }
  stopTransport();
  scheduleTransportRetry("start transport init failed");
  started_ = false;
}

// Builds publisher, subscription and link, then starts the link; throws when it cannot. transport_
// is set before start() is called, so after an exception the caller must run stopTransport, or
// hasTransport would report a link that never opened.
void MavTransportNode::startTransport() {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  if (transport_) {
    return;
  }
  // Made before the link starts, so that the first frame received already has a publisher.
  rx_publisher_ = create_publisher<MavlinkMessage>(rx_topic_, linkQos());
  rx_publisher_->on_activate();
  tx_subscription_ = create_subscription<MavlinkMessage>(
      tx_topic_, linkQos(),
      [this](MavlinkMessage::ConstSharedPtr message) { onTxMessage(message); });

  transport_ =
      createMavlinkTransport(settings(), [this](const std::string& line) { logCallback(line); });
  transport_->setWarningCallback([this](const std::string& line) {
    RCLCPP_WARN(get_logger(), "[mavlink_transport] %s", line.c_str());
  });
  // Only arms a timer. Stopping directly from a link thread would make that thread wait for its
  // own end.
  transport_->setConnectionTimeoutCallback(
      [this](const std::string& reason) { requestCommunicationStop(reason); });
  // The publisher is captured, not read from the member: the member changes only while no link
  // (and so no receive thread) exists.
  auto publisher = rx_publisher_;
  transport_->setCallback([publisher](const mavlink_message_t& frame) {
    auto message = std::make_unique<MavlinkMessage>();
    frameToMessage(frame, *message);
    publisher->publish(std::move(message));
  });
  transport_->start();

  // Reached only when start() did not throw, so an opened link ends the series of failures and the
  // next failure begins a new window.
  resetNoConnectionFailureWindow();
  const TransportConfig& link = transport_->config();
  const std::string signing =
      link.signing_key_file.empty()
          ? std::string("; signing off")
          : "; signing on (link id " + std::to_string(link.signing_link_id) + ")";
  RCLCPP_INFO(get_logger(), "[mavlink_transport] started (type=%s, rx=%s, tx=%s)%s", type_.c_str(),
              rx_topic_.c_str(), tx_topic_.c_str(), signing.c_str());
  recordServed(kLinkSettings);
}

// Can be called with no link, or with one that is half started. transport_mutex_ is held while the
// link's threads end, so a callback run by those threads must never take it.
void MavTransportNode::stopTransport() {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  if (transport_) {
    transport_->stop();
    transport_.reset();
  }
  tx_subscription_.reset();
  rx_publisher_.reset();
}

void MavTransportNode::onTxMessage(const MavlinkMessage::ConstSharedPtr& message) {
  // Held during the send so that the link cannot be destroyed under it. Messages arriving without
  // a link are dropped, not queued.
  std::lock_guard<std::mutex> lock(transport_mutex_);
  if (!transport_ || !message) {
    return;
  }
  transport_->send(messageToFrame(*message));
}

void MavTransportNode::restartTransportIfRunning(const std::string& reason) {
  std::lock_guard<std::mutex> restartLock(restart_mutex_);
  if (!hostReady()) {
    return;
  }
  RCLCPP_INFO(get_logger(), "[mavlink_transport] restarting transport due to %s",
              reason.empty() ? "param change" : reason.c_str());
  // The old link has to go first, since startTransport keeps an existing one, and the settings are
  // synced in between so that the new link reads the current values.
  stopTransport();
  syncConfigFromParams();
  try {
    startTransport();
    return;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[mavlink_transport] restart: transport init failed: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(),
                 "[mavlink_transport] restart: transport init failed (unknown exception)");
  }
  stopTransport();
  scheduleTransportRetry("restart transport init failed");
}

void MavTransportNode::scheduleTransportRetry(const std::string& reason) {
  if (!hostReady()) {
    return;
  }
  // Checked before anything is armed: once failures have lasted too long, the stop takes the place
  // of the next retry.
  if (shouldStopForNoConnectionFailure()) {
    requestCommunicationStop(reason.empty() ? "transport retry timeout" : reason);
    return;
  }
  // The timer remembers its number, so one left over from an earlier round does nothing after the
  // counter has moved on or been reset.
  const uint32_t attempt = ++retry_attempt_;
  const int64_t interval = settings().retry_interval_ms;
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (retry_timer_) {
    retry_timer_->cancel();
  }
  RCLCPP_WARN(get_logger(),
              "[mavlink_transport] transport retry scheduled in %ld ms (attempt=%u) due to %s",
              static_cast<long>(interval), attempt,
              reason.empty() ? "transport error" : reason.c_str());
  retry_timer_ = create_wall_timer(std::chrono::milliseconds(interval), [this, attempt]() {
    if (!active_ || retry_attempt_ != attempt) {
      return;
    }
    // A wall timer repeats until cancelled. It is cancelled before the restart because a failed
    // restart arms a new timer, which a later cancel would remove.
    cancelRetryTimer();
    restartTransportIfRunning("transport retry");
  });
}

// The first failure only opens the window. With 5 minutes and a retry every 5000 ms, failures at 0
// s, 5 s and so on are retried, and the first one at 300 s or later returns true. Zero or a
// negative number of minutes means retrying without end.
bool MavTransportNode::shouldStopForNoConnectionFailure() {
  const int64_t minutes = settings().no_connection_timeout_min;
  if (minutes <= 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stop_mutex_);
  const SteadyTime t = now();
  if (!failure_window_open_) {
    failure_window_open_ = true;
    failure_window_start_ = t;
    return false;
  }
  return t - failure_window_start_ >= std::chrono::minutes(minutes);
}

void MavTransportNode::resetNoConnectionFailureWindow() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  failure_window_open_ = false;
}

// Callable from a link thread, as it only takes stop_mutex_ and arms a timer. While a stop is
// pending, a further request replaces the reason but adds no second timer.
void MavTransportNode::requestCommunicationStop(const std::string& reason) {
  if (!active_) {
    return;
  }
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stop_reason_ = reason;
  if (stop_timer_) {
    return;
  }
  stop_timer_ = create_wall_timer(kStopDelay, [this]() { handleCommunicationStopRequest(); });
}

void MavTransportNode::handleCommunicationStopRequest() {
  std::string reason;
  {
    // Released before stopTransport below: a link thread may be waiting for this lock in
    // requestCommunicationStop, and stopping the link waits for that thread.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    reason = std::move(stop_reason_);
    stop_reason_.clear();
    if (stop_timer_) {
      stop_timer_->cancel();
      stop_timer_.reset();
    }
    failure_window_open_ = false;
  }
  cancelRetryTimer();
  retry_attempt_ = 0;
  // The node stays active, so a changed address, a new activation or a setting change can open the
  // link again.
  started_ = false;
  RCLCPP_ERROR(get_logger(), "[mavlink_transport] stopping communication: %s", reason.c_str());
  stopTransport();
}

void MavTransportNode::updateHostIpFromSystemUtility() {
  if (!active_ || !system_utility_) {
    return;
  }
  updateHostIpFromSystemUtility(system_utility_->hostNetworkInfo());
}

void MavTransportNode::updateHostIpFromSystemUtility(const node_utility::HostNetworkInfo& info) {
  if (!active_) {
    return;
  }
  if (info.ipv4Address.empty()) {
    RCLCPP_INFO_THROTTLE(get_logger(), *get_clock(), 5000,
                         "[mavlink_transport] waiting for a usable local IPv4...");
    handleUnavailableHostIp("no usable local IPv4");
    return;
  }
  handleResolvedHostIp(info.ipv4Address);
}

void MavTransportNode::handleResolvedHostIp(const std::string& address) {
  if (address.empty()) {
    handleUnavailableHostIp("empty host_ip");
    return;
  }
  const bool wasReady = host_ip_ready_;
  // The same address reported again must not interrupt a working link.
  if (wasReady && host_ip_ == address) {
    return;
  }
  const std::string old = host_ip_;
  host_ip_ = address;
  host_ip_ready_ = true;
  if (wasReady) {
    RCLCPP_INFO(get_logger(), "[mavlink_transport] host_ip changed: %s -> %s", old.c_str(),
                address.c_str());
  } else {
    RCLCPP_INFO(get_logger(), "[mavlink_transport] host_ip resolved: %s", address.c_str());
  }
  syncConfigFromParams();
  if (!active_) {
    return;
  }
  // An existing link is still tied to the former settings and is reopened; without one, start()
  // also begins a new retry count and failure window.
  if (hasTransport()) {
    restartTransportIfRunning(wasReady ? "host_ip changed" : "host_ip resolved");
  } else {
    start();
  }
}

void MavTransportNode::handleUnavailableHostIp(const std::string& reason) {
  if (!host_ip_ready_ && host_ip_.empty()) {
    return;
  }
  const std::string old = host_ip_;
  // Cleared before the link is stopped, so hostReady() is already false for a retry that fires
  // meanwhile. With started_ cleared too, the next usable address starts the link afresh.
  host_ip_.clear();
  host_ip_ready_ = false;
  started_ = false;
  cancelRetryTimer();
  std::string line = "[mavlink_transport] host_ip unavailable";
  if (!reason.empty()) {
    line += " (" + reason + ")";
  }
  line += old.empty() ? "; stopping transport" : "; stopping transport previously bound to " + old;
  RCLCPP_WARN(get_logger(), "%s", line.c_str());
  stopTransport();
}

void MavTransportNode::logCallback(const std::string& line) {
  if (debug_logs_) {
    RCLCPP_INFO(get_logger(), "%s", line.c_str());
  }
}

// A timer that fired or was cancelled is also reset, so a non-null pointer means a retry is still
// to come.
bool MavTransportNode::retryScheduled() {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  return retry_timer_ != nullptr;
}

void MavTransportNode::cancelRetryTimer() {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (retry_timer_) {
    retry_timer_->cancel();
    retry_timer_.reset();
  }
}

// The reason goes too, so that a dropped request leaves nothing behind for the next one.
void MavTransportNode::cancelStopTimer() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (stop_timer_) {
    stop_timer_->cancel();
    stop_timer_.reset();
  }
  stop_reason_.clear();
}

// Zero stands for no subscription, which lets both cleanup and the destructor call this while
// unsubscribing only once.
void MavTransportNode::endHostNetworkSubscription() {
  if (host_network_subscription_ != 0 && system_utility_) {
    system_utility_->unsubscribeHostNetworkInfo(host_network_subscription_);
  }
  host_network_subscription_ = 0;
}

bool MavTransportNode::onActivateImpl() {
  // Set first, because the address update below is ignored while the node is inactive.
  active_ = true;
  updateHostIpFromSystemUtility();
  // The address pull may have just tried to start and scheduled a retry; a second attempt right
  // away would only fail again and restart the retry count.
  if (!retryScheduled()) {
    // After a deactivation the address is usually unchanged, so the update above returns early and
    // this call is what reopens the link. If the update already started it, started_ makes this
    // call do nothing.
    start();
  }
  return true;
}

bool MavTransportNode::onDeactivateImpl() {
  // Cleared before the timers are cancelled, so that a link thread reporting a timeout from now on
  // cannot arm a new stop.
  active_ = false;
  started_ = false;
  cancelRetryTimer();
  cancelStopTimer();
  stopTransport();
  return true;
}

bool MavTransportNode::onCleanupImpl() {
  // Has no further effect when the node was already deactivated, as the timers and the link are
  // then gone.
  onDeactivateImpl();
  endHostNetworkSubscription();
  return true;
}

}  // namespace mavlink_transport

// Lets a component container load the node by its class name.
RCLCPP_COMPONENTS_REGISTER_NODE(mavlink_transport::MavTransportNode)
