/*
 * Runs a ROS 2 node that bridges MAVLink frames, device message arrays and registry events through
 * a MavlinkCoordinator. Settings are folded into config_, and the first non-empty host address
 * triggers start(), which builds the links and the coordinator. Incoming messages then flow into
 * the coordinator, whose callbacks publish through this node, while a self-rescheduling status
 * timer drives its periodic work and a separate timer sends heartbeats. Setting changes that need
 * a rebuild are debounced and end in teardown_() followed by build_(). started_ means a pipeline
 * has been asked for and running_ that it is live, so deactivation clears only running_ and
 * activation can bring it back.
 */
#include "mavlink_manager/mavlink_manager_node.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <exception>
#include <utility>

#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "mavlink_manager/numeric.hpp"
#include "mavlink_manager/registry_stanag.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "mavlink_transport/frame_conversion.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/utilities.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace mavlink_manager {

namespace {
constexpr auto kRestartDebounce = std::chrono::milliseconds(350);
constexpr auto kStatsPeriod = std::chrono::seconds(5);
constexpr int64_t kMinHeartbeatNs = 10'000'000;           // 100 Hz at most
constexpr int64_t kMaxHeartbeatNs = 3'600'000'000'000LL;  // one an hour at least
constexpr uint32_t kIdleStatusPeriodMs = 50;
constexpr uint32_t kMaxStatusPeriodMs = 1000;

// Best effort means a lost frame is not sent again, so a slow link does not build up stale
// traffic. A best-effort publisher does not match a subscriber that demands reliable delivery, so
// the peers of the MAVLink topics have to accept best effort.
rclcpp::QoS linkQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(100));
  qos.best_effort();
  qos.durability_volatile();
  return qos;
}

// Device arrays are delivered reliably, with up to 200 kept. A reliable subscription does not
// match a best-effort publisher, so whoever publishes the status topic must offer reliable
// delivery too.
rclcpp::QoS deviceQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(200));
  qos.reliable();
  return qos;
}

// One row of the heartbeat table. The component value serves three purposes: source id of the
// frame, key of its sequence counter, and selector in componentWorks().
struct HeartbeatComponent {
  uint8_t component;
  uint8_t type;
};
constexpr uint8_t kMavStateActive = 4;    // MAV_STATE_ACTIVE
constexpr uint8_t kMavStateCritical = 5;  // MAV_STATE_CRITICAL: present, not doing its work
// Each heartbeat tick sends one frame per row. A new row is announced as active at all times
// unless componentWorks() also gets a case for it.
constexpr HeartbeatComponent kHeartbeats[] = {{ComponentIds::GIMBAL_DEVICE, 26},
                                              {ComponentIds::GIMBAL_MANAGER, 26},
                                              {ComponentIds::DAYCAM, 30},
                                              {ComponentIds::IRCAM, 30}};
}  // namespace

// Saturates instead of wrapping: 300 becomes 255 and -1 becomes 0, where a bare cast would turn
// 300 into 44.
uint8_t MavlinkManagerNode::clampU8(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

uint16_t MavlinkManagerNode::clampU16(long value) {
  return static_cast<uint16_t>(std::clamp<long>(value, 0, 65535));
}

// The component loader creates the node from NodeOptions alone, so this overload has to stay; it
// delegates with a default environment.
MavlinkManagerNode::MavlinkManagerNode(const rclcpp::NodeOptions& options)
    : MavlinkManagerNode(options, MavlinkManagerNodeEnvironment{}) {}

MavlinkManagerNode::MavlinkManagerNode(const rclcpp::NodeOptions& options,
                                       MavlinkManagerNodeEnvironment environment)
    : node_utility::ConfigurableNode("mavlink_manager", options),
      debug_logs_(std::make_shared<DebugLogs>()),
      video_endpoints_(std::make_shared<VideoEndpointRegistry>()),
      camera_status_(std::make_shared<CameraStatusRegistry>()),
      sequencer_(std::make_shared<FrameSequencer>()) {
  RCLCPP_INFO(get_logger(), "[mavlink_manager] ctor: start");
  // The MAVLink, device and registry subscriptions and the status timer share this mutually
  // exclusive group. Their callbacks all enter coordinator_, and the group keeps them from
  // overlapping one another under a multi-threaded executor.
  link_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  registerSettings_();
  // Fills config_ from the registered values before the host address below can start the pipeline.
  syncConfigFromParams();
  createConfigServices_();

  // Drains the collected debug text every five seconds, and leaves it untouched while debug mode
  // is off.
  stats_timer_ = create_wall_timer(kStatsPeriod, [this]() {
    if (!private_debug_mode) {
      return;
    }
    const std::string text = debug_logs_->drainToString();
    if (!text.empty()) {
      RCLCPP_INFO(get_logger(), "%s", text.c_str());
    }
  });

  pic_subscription_ = subscribeExternalConfig(
      "*Recorder*", "pic_file_base",
      [this](const SwJsonArray& values) { onRecorderPicFileBases(values); });
  setExternalConfigRescanPeriod(2.0);

  system_utility_ =
      std::make_unique<node_utility::SystemUtility>(*this, std::move(environment.hostInfo));
  host_subscription_ = system_utility_->subscribeHostNetworkInfo(
      [this](const node_utility::HostNetworkInfo& info) { refreshHostNetworkInfo(info); });
  video_subscription_ = system_utility_->subscribeVideoEndpoints(
      [this](const std::vector<node_utility::VideoEndpoint>& e) { refreshVideoEndpoints(e); });
  // The snapshot is read after subscribing, so a change that falls between the two steps is not
  // missed; handling the same state twice does no harm. Endpoints go first because a host address
  // that is already known makes refreshHostNetworkInfo() build and start the pipeline right here.
  const node_utility::RuntimeInfoSnapshot snapshot = system_utility_->snapshot();
  refreshVideoEndpoints(snapshot.videoEndpoints);
  refreshHostNetworkInfo(snapshot.host);
  RCLCPP_INFO(get_logger(), "[mavlink_manager] ctor: configs registered, waiting for host_ip");
}

MavlinkManagerNode::~MavlinkManagerNode() {
  // Cleared first, so that a timer callback that still fires returns early. Timers are stopped
  // before coordinator_ goes, and system_utility_ goes last because the unsubscribe calls need it.
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(restart_mutex_);
    if (restart_timer_) {
      restart_timer_->cancel();
      restart_timer_.reset();
    }
  }
  cancelStatusTimer_();
  if (heartbeat_timer_) {
    heartbeat_timer_->cancel();
  }
  coordinator_.reset();
  if (system_utility_) {
    system_utility_->unsubscribeHostNetworkInfo(host_subscription_);
    system_utility_->unsubscribeVideoEndpoints(video_subscription_);
  }
  system_utility_.reset();
}

void MavlinkManagerNode::registerSettings_() {
  // Makes a change handler that refreshes config_ and asks for a rebuild. The name is captured as
  // a bare pointer, so it has to be a string literal or something else that outlives the node.
  const auto syncAndRestart = [this](const char* name) {
    return [this, name](const auto&) {
      syncConfigFromParams();
      scheduleRestartDebounced(name);
    };
  };
  // For settings that do not justify a rebuild: config_ is refreshed and the pipeline keeps
  // running.
  const auto syncOnly = [this](const auto&) { syncConfigFromParams(); };
  registerConfig<int>(mavlink_system_id_, "mavlink_system_id", 1,
                      syncAndRestart("mavlink_system_id"));
  registerConfig<int>(mavlink_component_id_, "mavlink_component_id", 154,
                      syncAndRestart("mavlink_component_id"));
  registerConfig<int>(autopilot_system_id_, "autopilot_system_id", 1,
                      syncAndRestart("autopilot_system_id"));
  registerConfig<int>(autopilot_component_id_, "autopilot_component_id", 1,
                      syncAndRestart("autopilot_component_id"));
  // A new rate only replaces the heartbeat timer, so the links and the coordinator stay up.
  registerConfig<double>(mavlink_heartbeat_hz_, "mavlink_heartbeat_hz", 1.0, [this](const double&) {
    syncConfigFromParams();
    refreshHeartbeatTimer();
  });
  registerConfig<int>(static_http_port_, "static_http_port", 8080, syncOnly);
  registerConfig<std::vector<int64_t>>(filtered_commands_, "filtered_commands", {}, syncOnly);
  registerConfig<bool>(enable_mav_input_, "enable_mav_input", true, syncOnly);
  registerConfig<bool>(handle_rc_channels_, "handle_rc_channels", false,
                       syncAndRestart("handle_rc_channels"));
  registerConfig<int>(rc_handover_timeout_ms_, "rc_handover_timeout_ms", 700,
                      syncAndRestart("rc_handover_timeout_ms"));
  // No sync is needed here because the topic is not part of config_;
  // refreshDetectionSubscription() reads the member directly during the rebuild.
  registerConfig<std::string>(
      registry_events_topic_, "registry_events_topic", "/RegistryBridge/events",
      [this](const std::string&) { scheduleRestartDebounced("registry_events_topic"); });
  registerConfig<std::string>(rc_override_actions_config_, "RcOverrideActionsConfig", "",
                              syncAndRestart("RcOverrideActionsConfig"));
  // Who may command: the ground station (255) and the autopilot (1) unless the deployment
  // names others. An empty list takes any system and is warned about at start.
  registerConfig<std::vector<int64_t>>(accepted_source_systems_, "accepted_source_systems",
                                       {255, 1}, syncAndRestart("accepted_source_systems"));
}

// Rewrites the setting-based part of config_ and leaves hostIp alone, which comes from
// refreshHostNetworkInfo(). It runs on setting changes and again at the start of each build, so it
// must give the same result when repeated.
void MavlinkManagerNode::syncConfigFromParams() {
  config_.systemId = clampU8(mavlink_system_id_);
  config_.componentId = clampU8(mavlink_component_id_);
  config_.autopilotSystemId = clampU8(autopilot_system_id_);
  config_.autopilotComponentId = clampU8(autopilot_component_id_);
  config_.heartbeatHz = mavlink_heartbeat_hz_ > 0 ? mavlink_heartbeat_hz_ : 0.0;  // NaN gives 0
  config_.trackingStatusSource[0] = 1000;
  config_.trackingStatusSource[1] = 1000;
  config_.trackingStatusSource[2] = 1001;
  config_.trackingStatusSource[3] = 1001;
  config_.staticHttpPort = clampU16(static_http_port_);
  // Both id lists are emptied before being refilled, otherwise every sync would append the same
  // ids again. Out-of-range entries are clamped rather than dropped, so 70000 is stored as 65535.
  config_.filteredCommands.clear();
  for (int64_t id : filtered_commands_) {
    config_.filteredCommands.push_back(static_cast<uint16_t>(std::clamp<int64_t>(id, 0, 65535)));
  }
  config_.enableMavInput = enable_mav_input_;
  // publishDeviceMessages() reads this flag on each call, so switching input off takes effect at
  // once, without a restart.
  enable_mav_input_flag_ = enable_mav_input_;
  config_.handleRcChannels = handle_rc_channels_;
  // Negative values are raised to 0 before the cast; -1 would otherwise become 4294967295 ms.
  config_.rcHandoverTimeoutMs = static_cast<uint32_t>(std::max(rc_handover_timeout_ms_, 0));
  config_.acceptedSourceSystems.clear();
  for (int64_t id : accepted_source_systems_) {
    config_.acceptedSourceSystems.push_back(static_cast<uint8_t>(std::clamp<int64_t>(id, 0, 255)));
  }

  // Cleared ahead of the early return below, so blanking the setting also drops the actions that
  // were loaded before.
  config_.rcOverrideActionsJson.clear();
  std::string text;
  {
    // The string is copied under the lock and examined outside it, which keeps the lock short.
    std::lock_guard<std::mutex> lock(config_mutex_);
    text = rc_override_actions_config_;
  }
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) {
    return;
  }
  // Only the first non-blank character is checked, so this tells JSON from other text but does not
  // prove it well formed. Text such as "  [1]" passes and is stored with its leading blanks.
  if (text[first] == '{' || text[first] == '[') {
    config_.rcOverrideActionsJson = text;
  } else {
    RCLCPP_WARN(get_logger(),
                "[mavlink_manager] RcOverrideActionsConfig must be a raw JSON string (not base64). "
                "Ignoring.");
  }
}

MavlinkConfig MavlinkManagerNode::mavlinkConfig() const {
  return config_;
}

// ---------------------------------------------------------------------------------------------
// Pipeline

void MavlinkManagerNode::refreshHostNetworkInfo(const node_utility::HostNetworkInfo& info) {
  const std::string& ip = info.ipv4Address;
  // An empty address is ignored, so a host that loses its address for a while keeps the last one
  // known.
  if (ip.empty()) {
    RCLCPP_INFO_THROTTLE(get_logger(), *get_clock(), 5000,
                         "[mavlink_manager] waiting for a usable local IPv4...");
    return;
  }
  const std::string previous = config_.hostIp;
  config_.hostIp = ip;
  host_ip_ready_ = true;
  if (ip != previous) {
    RCLCPP_INFO(get_logger(), "[mavlink_manager] host_ip resolved: %s", ip.c_str());
    // A running coordinator takes the new address in place, without a rebuild.
    if (coordinator_) {
      coordinator_->setHostIp(ip);
    }
  }
  // Besides the first start, this is the retry path: start() clears started_ when it fails, so the
  // next host report tries again even if the address is the same.
  if (!started_) {
    start();
  }
}

void MavlinkManagerNode::start() {
  // The atomic exchange lets just one caller through; the others return. Both failure paths below
  // must put started_ back to false, or no later call could start the pipeline.
  if (started_.exchange(true)) {
    return;
  }
  if (!host_ip_ready_ || config_.hostIp.empty()) {
    RCLCPP_WARN(get_logger(), "[mavlink_manager] start: host_ip not ready yet");
    started_ = false;
    return;
  }
  RCLCPP_INFO(get_logger(), "[mavlink_manager] start: building pipeline (host_ip=%s)",
              config_.hostIp.c_str());
  // Removes what an earlier attempt may have left, so build_() begins from nothing.
  teardown_();
  try {
    build_();
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[mavlink_manager] start: pipeline build failed: %s", e.what());
    teardown_();
    started_ = false;
    return;
  }
  // Must be set before refreshHeartbeatTimer(), which creates no timer while running_ is false.
  running_ = true;
  coordinator_->start();
  scheduleStatusTimer(1);
  refreshHeartbeatTimer();
  RCLCPP_INFO(get_logger(), "[mavlink_manager] start: pipeline running");
}

// Can be called on a half-built or empty pipeline, since each step tolerates a missing object; the
// failure paths rely on this. The coordinator is stopped while the publishers still exist and
// destroyed last, after the subscriptions that call into it.
void MavlinkManagerNode::teardown_() {
  running_ = false;
  cancelStatusTimer_();
  if (coordinator_) {
    coordinator_->stop();
  }
  status_subscription_.reset();
  registry_subscription_.reset();
  commandes_publisher_.reset();
  rx_subscription_.reset();
  tx_publisher_.reset();
  if (heartbeat_timer_) {
    heartbeat_timer_->cancel();
    heartbeat_timer_.reset();
  }
  coordinator_.reset();
}

// Creates the links, then the coordinator, without starting it; the callers do that. A message
// that arrives before coordinator_ exists is dropped by the null checks in the handlers.
// Exceptions pass to the caller, which logs them and tears down.
void MavlinkManagerNode::build_() {
  syncConfigFromParams();
  if (accepted_source_systems_.empty()) {
    RCLCPP_WARN(get_logger(),
                "[mavlink_manager] accepted_source_systems is empty: frames from "
                "any MAVLink system are taken");
  }
  refreshDeviceLinks();
  refreshMavlinkLinks();
  MavlinkCoordinator::Callbacks callbacks;
  callbacks.publishDevice = [this](const DeviceMessageArray& a) {
    return publishDeviceMessages(a);
  };
  callbacks.log = [this](const std::string& text) { logCallback(text); };
  callbacks.publishMavlink = [this](const mavlink_message_t& m) { publishMavlinkMessage(m); };
  callbacks.error = [this](const std::string& text) {
    RCLCPP_ERROR(get_logger(), "[mavlink_manager] %s", text.c_str());
  };
  callbacks.warning = [this](const std::string& text) {
    RCLCPP_WARN(get_logger(), "[mavlink_manager] %s", text.c_str());
  };
  MavlinkCoordinator::Environment environment;
  // The coordinator and onHeartbeatTimer() draw from the same counters, because MAVLink receivers
  // read gaps in a component's sequence as lost packets. The node owns the sequencer, so numbering
  // carries on across rebuilds.
  environment.sequencer = sequencer_;
  coordinator_ = std::make_unique<MavlinkCoordinator>(config_, callbacks, video_endpoints_,
                                                      camera_status_, debug_logs_, environment);
  ++builds_;
  // The new coordinator has not been given the recorder paths yet, so the stored ones are handed
  // over again.
  applyRecorderPicFileBases();
  refreshDetectionSubscription();
}

// Merges a burst of setting changes into one rebuild, 350 ms after the last. With changes at 0,
// 100 and 200 ms, the first two timers are replaced and one restart runs at about 550 ms, logged
// with the last reason. Before the first start nothing is scheduled, as build_() reads the
// settings anyway.
void MavlinkManagerNode::scheduleRestartDebounced(const char* reason) {
  if (!started_ || !host_ip_ready_ || config_.hostIp.empty()) {
    return;
  }
  const uint64_t generation = ++restart_generation_;
  std::lock_guard<std::mutex> lock(restart_mutex_);
  restart_reason_ = reason ? reason : "param change";
  if (restart_timer_) {
    restart_timer_->cancel();
  }
  restart_timer_ = create_wall_timer(kRestartDebounce, [this, generation]() {
    // Cancelling does not stop a callback that has already been dispatched. Such a callback holds
    // an older generation number and gives up here.
    if (restart_generation_ != generation) {
      return;
    }
    std::string why;
    {
      // This scope must end before restartPipelineIfRunning(), which locks the same non-recursive
      // mutex and would otherwise deadlock.
      std::lock_guard<std::mutex> inner(restart_mutex_);
      why = restart_reason_;
      // Wall timers repeat, so the timer is cancelled from its own callback to make it fire once.
      if (restart_timer_) {
        restart_timer_->cancel();
      }
    }
    restartPipelineIfRunning(why.c_str());
  });
}

// Holds restart_mutex_ for the whole rebuild, so two restarts cannot interleave. The test is on
// started_, not running_, which is what lets onActivateImpl() revive a stopped pipeline.
void MavlinkManagerNode::restartPipelineIfRunning(const char* reason) {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  if (!started_ || !host_ip_ready_ || config_.hostIp.empty()) {
    return;
  }
  RCLCPP_INFO(get_logger(), "[mavlink_manager] restarting pipeline due to %s",
              reason ? reason : "param change");
  teardown_();
  try {
    build_();
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[mavlink_manager] restart: pipeline build failed: %s", e.what());
    // started_ stays true after a failed rebuild, unlike in start(), so the next setting change or
    // activation can try again.
    teardown_();
    return;
  }
  coordinator_->start();
  running_ = true;
  scheduleStatusTimer(1);
  refreshHeartbeatTimer();
}

// ---------------------------------------------------------------------------------------------
// Links

void MavlinkManagerNode::refreshMavlinkLinks() {
  rx_subscription_.reset();
  tx_publisher_.reset();
  tx_publisher_ = create_publisher<MavlinkMessage>(tx_topic_, linkQos());
  // Publication does not wait for the lifecycle state: the node runs unconfigured in its
  // container.
  tx_publisher_->on_activate();
  rclcpp::SubscriptionOptions options;
  options.callback_group = link_group_;
  rx_subscription_ = create_subscription<MavlinkMessage>(
      rx_topic_, linkQos(), [this](MavlinkMessage::ConstSharedPtr m) { onMavlinkRx(m); }, options);
}

void MavlinkManagerNode::refreshDeviceLinks() {
  commandes_publisher_ = create_publisher<DeviceMessageArray>(commandes_topic_, deviceQos());
  commandes_publisher_->on_activate();
  rclcpp::SubscriptionOptions options;
  options.callback_group = link_group_;
  status_subscription_ = create_subscription<DeviceMessageArray>(
      status_topic_, deviceQos(),
      [this](DeviceMessageArray::ConstSharedPtr a) { onDeviceMessages(a); }, options);
}

void MavlinkManagerNode::onMavlinkRx(const MavlinkMessage::ConstSharedPtr& message) {
  if (!coordinator_ || !message) {
    return;
  }
  coordinator_->handleMavlinkMessage(mavlink_transport::messageToFrame(*message));
}

void MavlinkManagerNode::onDeviceMessages(const DeviceMessageArray::ConstSharedPtr& array) {
  if (coordinator_ && array) {
    coordinator_->handleDeviceMessages(*array);
  }
}

// Shared exit for coordinator frames and heartbeats. Without a publisher, as after deactivation,
// the frame is dropped silently.
void MavlinkManagerNode::publishMavlinkMessage(const mavlink_message_t& frame) {
  if (!tx_publisher_) {
    return;
  }
  auto message = std::make_unique<MavlinkMessage>();
  mavlink_transport::frameToMessage(frame, *message);
  // Publishing a moved unique_ptr lets rclcpp pass the message on within the process without a
  // copy.
  tx_publisher_->publish(std::move(message));
}

// The result tells the coordinator whether the array was handed to the publisher. It is false
// without a publisher or while enable_mav_input is off, and the reason is logged in debug mode
// only.
bool MavlinkManagerNode::publishDeviceMessages(const DeviceMessageArray& array) {
  if (!commandes_publisher_ || !enable_mav_input_flag_) {
    logCallback("[mavlink_manager] device array dropped (" +
                std::string(commandes_publisher_ ? "enable_mav_input is false" : "no publisher") +
                ")");
    return false;
  }
  commandes_publisher_->publish(array);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Registry bridge events

void MavlinkManagerNode::refreshDetectionSubscription() {
  registry_subscription_.reset();
  // A topic made only of blanks counts as empty. Detections, test card state and telemetry then
  // stop arriving, and the rest of the pipeline still runs.
  if (registry_events_topic_.find_first_not_of(" \t\r\n") == std::string::npos) {
    RCLCPP_WARN(
        get_logger(),
        "[mavlink_manager] 'registry_events_topic' is empty: registry subscription disabled");
    return;
  }
  rclcpp::SubscriptionOptions options;
  options.callback_group = link_group_;
  rclcpp::QoS qos(rclcpp::KeepLast(100));
  qos.best_effort();
  registry_subscription_ = create_subscription<registry_bridge::msg::RegistryEvent>(
      registry_events_topic_, qos,
      [this](registry_bridge::msg::RegistryEvent::ConstSharedPtr ev) { onRegistryEvent(ev); },
      options);
}

void MavlinkManagerNode::onRegistryEvent(
    const registry_bridge::msg::RegistryEvent::ConstSharedPtr& ev) {
  // Events with frame_id 0 are ignored altogether, for camera state as well as for detections.
  if (!coordinator_ || !ev || ev->frame_id == 0) {
    return;
  }
  // The camera is derived from the source namespace. Only indices 0 to 7 are recorded in the
  // per-index tables below.
  const uint8_t cameraIndex = cameraIndexFromNamespace(normalizeNamespace(ev->source_ns));
  if (camera_status_) {
    // Both sides positive: a negative int32 must not reach CAMERA_INFORMATION as a huge size.
    if (ev->img.width > 0 && ev->img.height > 0 && cameraIndex <= 7) {
      std::lock_guard<std::mutex> lock(camera_status_->mutex);
      camera_status_->frameSizes[cameraIndex] = {static_cast<uint32_t>(ev->img.width),
                                                 static_cast<uint32_t>(ev->img.height)};
      camera_status_->noteFrame(cameraIndex, ev->frame_id, ev->img.timestamp,
                                std::chrono::steady_clock::now());
    }
    if (ev->type == "stanag.v1" &&
        (ev->registry_key.empty() || ev->registry_key.find("Stanag") != std::string::npos)) {
      // Parsing runs before the lock is taken, so other users of camera_status_ do not wait for
      // it.
      const registry_stanag::ParseResult r = registry_stanag::parseCameraTelemetryDebug(*ev);
      if (cameraIndex <= 7) {
        std::lock_guard<std::mutex> lock(camera_status_->mutex);
        camera_status_->showingTestCard[cameraIndex] = r.testCard;
        // A card has no telemetry: the last real picture's is not the camera's any more.
        if (r.testCard) {
          // Telemetry is keyed by component, not by index: index 1 selects IRCAM and any other
          // index DAYCAM. The store further down uses the same mapping, and the two must stay in
          // step.
          camera_status_->telemetry.erase(cameraIndex == 1 ? ComponentIds::IRCAM
                                                           : ComponentIds::DAYCAM);
        }
      }
      if (r.ok) {
        CameraStatusRegistry::TelemetryEntry entry;
        entry.hfovDeg = r.hfovDeg;
        entry.vfovDeg = r.vfovDeg;
        entry.panDeg = r.panDeg;
        entry.tiltDeg = r.tiltDeg;
        entry.rollDeg = r.rollDeg;
        entry.platformYawDeg = r.platformYawDeg;
        entry.platformPitchDeg = r.platformPitchDeg;
        entry.platformRollDeg = r.platformRollDeg;
        entry.sensorLatDeg = r.sensorLatDeg;
        entry.sensorLonDeg = r.sensorLonDeg;
        entry.sensorAltM = r.sensorAltM;
        entry.frameCenterLatDeg = r.frameCenterLatDeg;
        entry.frameCenterLonDeg = r.frameCenterLonDeg;
        entry.frameCenterElevM = r.frameCenterElevM;
        // A steady clock keeps the age of the entry correct when the system time is changed.
        entry.receivedAt = std::chrono::steady_clock::now();
        const uint8_t component = cameraIndex == 1 ? ComponentIds::IRCAM : ComponentIds::DAYCAM;
        std::lock_guard<std::mutex> lock(camera_status_->mutex);
        camera_status_->telemetry[component] = entry;
      }
    }
  }
  // The camera state above is updated for events of any type; from here on only detections of this
  // one producer count.
  if (ev->type != "detection.v1" || ev->producer != "CSRTTrackingAlgo") {
    return;
  }
  const SwJsonValue payload = RegistryBridgeCodec::nodesToJson(ev->nodes);
  if (!payload.isObject()) {
    return;
  }
  const SwJsonValue detections = payload.toObject().value("detections");
  if (!detections.isArray() || detections.toArray().empty()) {
    return;
  }
  // Reads a box field as a double. Integers and booleans are converted, and a value of another
  // type, such as a string, counts as 0.
  const auto number = [](const SwJsonObject& box, const char* key) {
    const SwJsonValue v = box.value(key);
    if (v.isDouble()) {
      return v.doubleValue();
    }
    if (v.isInteger()) {
      return static_cast<double>(v.intValue());
    }
    if (v.isBool()) {
      return v.boolValue() ? 1.0 : 0.0;
    }
    return 0.0;
  };
  // Every box writes the same tracking values, so only the last usable one is passed on: an
  // event of thousands of boxes costs one update.
  std::optional<std::array<double, 4>> last;
  for (const SwJsonValue& element : detections.toArray()) {
    if (!element.isObject()) {
      continue;
    }
    const SwJsonObject& box = element.toObject();
    const double x = number(box, "x");
    const double y = number(box, "y");
    const double w = number(box, "w");
    const double h = number(box, "h");
    // Decides whether a box is in fractions of the image or in pixels. All four values within -1
    // to 1 means fractions, taken as they are. Otherwise the whole box is divided by the image
    // size: 960, 540, 192, 108 on a 1920 by 1080 image gives 0.5, 0.5, 0.1, 0.1. A pixel box
    // without a valid image size is skipped, and an earlier usable box stays in last.
    if (std::fabs(x) <= 1.0 && std::fabs(y) <= 1.0 && std::fabs(w) <= 1.0 && std::fabs(h) <= 1.0) {
      last = std::array<double, 4>{x, y, w, h};
    } else if (ev->img.width >= 1 && ev->img.height >= 1) {
      const double width = ev->img.width;
      const double height = ev->img.height;
      last = std::array<double, 4>{x / width, y / height, w / width, h / height};
    }
  }
  if (last) {
    onDetection(cameraIndex, ev->producer, (*last)[0], (*last)[1], (*last)[2], (*last)[3]);
  }
}

void MavlinkManagerNode::onDetection(uint8_t cameraIndex, const std::string& producer, double x,
                                     double y, double w, double h) {
  if (coordinator_) {
    coordinator_->handleDetection(cameraIndex, producer, x, y, w, h);
  }
}

// ---------------------------------------------------------------------------------------------
// Timers

void MavlinkManagerNode::refreshHeartbeatTimer() {
  if (heartbeat_timer_) {
    heartbeat_timer_->cancel();
    heartbeat_timer_.reset();
  }
  if (!running_ || !(config_.heartbeatHz > 0)) {
    return;
  }
  const double ns = 1e9 / config_.heartbeatHz;
  // The cast has to saturate before the clamp: 1e-10 Hz gives 1e19 ns, more than int64_t can hold.
  // After the clamp 1000 Hz becomes a period of 10 ms, and 0.0001 Hz, which asks for 10000 s,
  // becomes one hour.
  const int64_t period = std::clamp(saturatingCast<int64_t>(ns), kMinHeartbeatNs, kMaxHeartbeatNs);
  heartbeat_timer_ =
      create_wall_timer(std::chrono::nanoseconds(period), [this]() { onHeartbeatTimer(); });
}

void MavlinkManagerNode::onHeartbeatTimer() {
  if (!running_ || !tx_publisher_) {
    return;
  }
  // Taken once, so that all components in this round are judged against the same instant.
  const auto now = std::chrono::steady_clock::now();
  for (const HeartbeatComponent& hb : kHeartbeats) {
    mavlink_heartbeat_t heartbeat{};
    heartbeat.custom_mode = 0;
    heartbeat.type = hb.type;
    heartbeat.autopilot = 8;  // MAV_AUTOPILOT_INVALID
    heartbeat.base_mode = 0;
    heartbeat.system_status =
        componentWorks(hb.component, now) ? kMavStateActive : kMavStateCritical;
    heartbeat.mavlink_version = 3;
    mavlink_message_t frame{};
    // Every frame carries the configured system id but the row's own component id, with the next
    // number from that component's counter.
    mavlink_msg_heartbeat_encode(config_.systemId, hb.component, sequencer_->next(hb.component),
                                 &frame, &heartbeat);
    publishMavlinkMessage(frame);
  }
}

bool MavlinkManagerNode::componentWorks(uint8_t component,
                                        std::chrono::steady_clock::time_point now) const {
  // A component is announced active only while what it stands for is heard: the gimbal while it
  // reports its pose, a camera while its own video (no test card) arrives. The manager itself
  // answers whatever the gimbal does.
  switch (component) {
    case ComponentIds::GIMBAL_DEVICE:
      // With no coordinator or no gimbal device object this yields false, and the gimbal is
      // announced as critical rather than left out.
      return coordinator_ && coordinator_->gimbalDevice() &&
             coordinator_->gimbalDevice()->reporting();
    case ComponentIds::DAYCAM:
    case ComponentIds::IRCAM: {
      if (!camera_status_) {
        return false;
      }
      std::lock_guard<std::mutex> lock(camera_status_->mutex);
      // Video is tracked by camera index, so IRCAM is looked up as 1 and DAYCAM as 0.
      return camera_status_->videoHeard(component == ComponentIds::IRCAM ? 1 : 0, now);
    }
    default:
      return true;
  }
}

void MavlinkManagerNode::cancelStatusTimer_() {
  if (status_timer_) {
    status_timer_->cancel();
    status_timer_.reset();
  }
}

// Swaps the status timer for one with the given period. onStatusTimer() calls this at the end of
// each tick, so in effect every timer fires once and the wait adapts to the pending work.
void MavlinkManagerNode::scheduleStatusTimer(uint32_t periodMs) {
  auto context = get_node_base_interface()->get_context();
  // Timers cannot be created once the ROS context has shut down, so the chain ends here. The
  // context may still go down between this check and the creation, which is why that call is
  // guarded too.
  if (!context || !context->is_valid() || !rclcpp::ok(context)) {
    cancelStatusTimer_();
    return;
  }
  if (status_timer_) {
    status_timer_->cancel();
  }
  try {
    status_timer_ = create_wall_timer(
        std::chrono::milliseconds(periodMs), [this]() { onStatusTimer(); }, link_group_);
  } catch (const std::exception& e) {
    RCLCPP_DEBUG(get_logger(), "Failed to (re)schedule status timer: %s", e.what());
  }
}

void MavlinkManagerNode::onStatusTimer() {
  auto context = get_node_base_interface()->get_context();
  if (!context || !context->is_valid()) {
    cancelStatusTimer_();
    return;
  }
  if (!rclcpp::ok(context) || !running_ || !coordinator_) {
    cancelStatusTimer_();
    return;
  }
  // The flag is cleared before the paths are applied, so an update that arrives meanwhile sets it
  // again and is picked up on the next tick.
  if (pic_bases_changed_.exchange(false)) {
    applyRecorderPicFileBases();
  }
  const uint32_t now = coordinator_->nowMs();
  coordinator_->publishPeriodic(now);
  const auto due = coordinator_->nextWakeMs(now);
  uint32_t period = kIdleStatusPeriodMs;
  if (due) {
    // The unsigned difference read as signed stays right when the millisecond counter wraps: now
    // 4294967290 and due 10 give 16 ms. A time already past gives 1 ms, since a period of 0 would
    // spin, and one 5000 ms away is cut to 1000. With nothing due the period stays at 50 ms.
    period = static_cast<int32_t>(*due - now) <= 0
                 ? 1
                 : std::min<uint32_t>(*due - now, kMaxStatusPeriodMs);
  }
  scheduleStatusTimer(period);
}

void MavlinkManagerNode::logCallback(const std::string& text) const {
  if (private_debug_mode) {
    RCLCPP_INFO(get_logger(), "%s", text.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Video endpoints and picture paths

void MavlinkManagerNode::refreshVideoEndpoints(
    const std::vector<node_utility::VideoEndpoint>& list) {
  // The new map is built without the lock and swapped in, so readers see either the old set or the
  // new one in full. Endpoints missing from the list disappear, indices above 7 are skipped, and
  // for a repeated index the last entry wins.
  std::unordered_map<uint8_t, node_utility::VideoEndpoint> map;
  for (const auto& endpoint : list) {
    if (endpoint.cameraIndex <= 7) {
      map[endpoint.cameraIndex] = endpoint;
    }
  }
  std::lock_guard<std::mutex> lock(video_endpoints_->mutex);
  video_endpoints_->endpoints.swap(map);
}

// Stores the paths and raises a flag; the coordinator is not touched here but on the next status
// tick. A camera that is absent from the update, or has an empty value, keeps its earlier path.
void MavlinkManagerNode::onRecorderPicFileBases(const SwJsonArray& values) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(pic_mutex_);
    for (const SwJsonValue& element : values) {
      if (!element.isObject()) {
        continue;
      }
      const SwJsonObject& object = element.toObject();
      const std::string fqn = object["fqn"].toString();
      const std::string value = object["value"].toString();
      if (fqn.empty() || value.empty()) {
        continue;
      }
      // The closing slash is part of the match, so a name with /camera10/ is not taken for camera
      // 1.
      if (fqn.find("/camera0/") != std::string::npos) {
        pic_base_cam0_ = value;
      } else if (fqn.find("/camera1/") != std::string::npos) {
        pic_base_cam1_ = value;
      } else {
        continue;
      }
      changed = true;
    }
  }
  if (changed) {
    // Raised only after the values are stored, so the tick that sees the flag also finds the new
    // paths.
    pic_bases_changed_ = true;
  }
}

void MavlinkManagerNode::applyRecorderPicFileBases() {
  if (!coordinator_) {
    return;
  }
  std::string cam0;
  std::string cam1;
  {
    // Both paths are copied out so that pic_mutex_ is not held during the calls into the
    // coordinator.
    std::lock_guard<std::mutex> lock(pic_mutex_);
    cam0 = pic_base_cam0_;
    cam1 = pic_base_cam1_;
  }
  coordinator_->setCameraImageStorageBasePath(ComponentIds::DAYCAM, cam0);
  coordinator_->setCameraImageStorageBasePath(ComponentIds::IRCAM, cam1);
  logCallback("[mavlink_manager] picture base paths: camera0=" + cam0 + " camera1=" + cam1);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool MavlinkManagerNode::onActivateImpl() {
  // Activation after a deactivation brings the stopped pipeline back.
  if (started_ && !running_ && host_ip_ready_) {
    restartPipelineIfRunning("activate");
  }
  // Activation succeeds even when the rebuild failed or no address is known yet; a first start is
  // left to refreshHostNetworkInfo().
  return true;
}

// Stops the traffic but keeps started_ and the stopped coordinator_. That combination is what
// onActivateImpl() recognises as a pipeline to restart.
bool MavlinkManagerNode::onDeactivateImpl() {
  running_ = false;
  if (coordinator_) {
    coordinator_->stop();
  }
  cancelStatusTimer_();
  if (heartbeat_timer_) {
    heartbeat_timer_->cancel();
    heartbeat_timer_.reset();
  }
  tx_publisher_.reset();
  rx_subscription_.reset();
  // A deactivated manager acts on nothing from outside; activation rebuilds the pipeline and
  // takes the subscription again.
  registry_subscription_.reset();
  RCLCPP_INFO(get_logger(), "MavlinkManagerNode deactivated");
  return true;
}

bool MavlinkManagerNode::onCleanupImpl() {
  {
    std::lock_guard<std::mutex> lock(restart_mutex_);
    // Outdates a restart callback that was dispatched but has not yet compared its generation, so
    // cancelling the timer is not the only guard.
    ++restart_generation_;
    if (restart_timer_) {
      restart_timer_->cancel();
      restart_timer_.reset();
    }
  }
  teardown_();
  if (system_utility_) {
    // The handle is zeroed once released, so a repeated cleanup does not unsubscribe it twice.
    if (host_subscription_ != 0) {
      system_utility_->unsubscribeHostNetworkInfo(host_subscription_);
      host_subscription_ = 0;
    }
    if (video_subscription_ != 0) {
      system_utility_->unsubscribeVideoEndpoints(video_subscription_);
      video_subscription_ = 0;
    }
  }
  // Unlike deactivation, cleanup forgets the start request, so a later activation does not rebuild
  // on its own.
  started_ = false;
  return true;
}

}  // namespace mavlink_manager

// Registers the class so that a component container can load it by name at run time.
RCLCPP_COMPONENTS_REGISTER_NODE(mavlink_manager::MavlinkManagerNode)
