// Construction, settings, command intake and dispatch.
#include "ground_control_app/GroundControlApp.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "HostCommandQueue.hpp"
#include "NodeSupport.hpp"

namespace {

using namespace std::chrono_literals;

// (device, item) of a group. The hash mixes the device into the upper half of the item.
struct GroupKey {
  std::uint32_t device;
  std::uint32_t item;
  bool operator==(const GroupKey& other) const {
    return device == other.device && item == other.item;
  }
};
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    return static_cast<std::uint32_t>(k.item ^ (k.device << 16));
  }
};

}  // namespace

GroundControlApp::GroundControlApp(const rclcpp::NodeOptions& options)
    : GroundControlApp(options, Seams{}) {}

GroundControlApp::GroundControlApp(const rclcpp::NodeOptions& options, Seams seams)
    : node_utility::ConfigurableNode("GroundControlApplication", options),
      commandWarningInterval_(seams.commandWarningInterval),
      serviceAnswerDeadline_(seams.serviceAnswerDeadline),
      newClientServiceWait_(seams.newClientServiceWait),
      warmUpClients_(seams.warmUpClients),
      recorderSilenceLimit_(seams.recorderSilenceLimit),
      networkInfo_(seams.commandRunner),
      networkConfigurator_(seams.commandRunner),
      streamingWatchDelay_(seams.streamingWatchDelay),
      algoListFetchPeriod_(seams.algoListFetchPeriod),
      runningAlgoSyncPeriod_(seams.runningAlgoSyncPeriod) {
  hostCommands_ =
      std::make_unique<ground_control::HostCommandQueue>([this](const std::string& what) {
        RCLCPP_ERROR(get_logger(), "host command failed: %s", what.c_str());
      });
  registerConfig<std::string>(topicChangesIn_, "topic_changes_in", "/ground_app/input",
                              [this](const std::string&) { reconnectSub(); });
  registerConfig<std::vector<std::string>>(
      videoNsSetting_, "video_ns", {"/camera0", "/camera1"},
      [this](const std::vector<std::string>& list) { onVideoNsChanged_(list); });
  registerConfig<double>(
      timeSyncThresholdSec_, "time_sync_threshold_sec", 1.0, [this](const double& v) {
        RCLCPP_INFO(get_logger(), "time_sync_threshold_sec set to %.3f seconds", v);
      });
  const auto republish = [this](const std::string&) { connectDvMsgPub(); };
  registerConfig<std::string>(dvmsgTopicOut_, "dvmsg_topic_out", "/ground_app/status", republish);
  registerConfig<std::string>(trackingActiveTopicOut_, "tracking_active_topic_out",
                              "/stanag_interface/tracking_active", republish);
  registerConfig<std::string>(timeUpdateTopicOut_, "time_update_topic_out",
                              "/controlStation/time_update",
                              [this](const std::string&) { createTimeUpdatePublisher(); });
  registerConfig<std::string>(
      networkConnection_, "network_connection", "eth0",
      [this](const std::string& v) { GC_DEBUG("network_connection set to " + v); });
  registerConfig<std::string>(
      forcedTrackingAlgoName_, "forced_tracking_algo_name", "",
      [this](const std::string& v) { GC_DEBUG("forced_tracking_algo_name set to '" + v + "'"); });
  registerConfig<std::string>(diskStatusTopic_, "disk_status_topic", "disk_status",
                              [this](const std::string&) { refreshDiskStatusSubscriptions(); });
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    video_ns = videoNsSetting_;
  }
  streamingNamespaces_ = videoNsSetting_;

  reconnectSub();
  connectDvMsgPub();
  followFollowMeState_();
  createTimeUpdatePublisher();
  startRecordTicker();
  startIpInfoTimer();
  startDiskStatusWatch();
  scheduleAvailableAlgoListFetch();
  warmUpServiceClients_(videoNsSetting_);
  startRunningAlgoSync_();

  startupTimer_ = create_wall_timer(streamingWatchDelay_, [this] {
    startStreamingParamWatch();
    // Fires once: the executor keeps the timer alive until this callback returns.
    startupTimer_->cancel();
    startupTimer_.reset();
  });
  GC_DEBUG("GroundControlApp started.");
}

GroundControlApp::~GroundControlApp() {
  // Its jobs use the host layer and the publishers: it ends while they still exist.
  hostCommands_.reset();
  // The followed parameters live in the node base, which outlives this part of the node.
  for (const std::uint64_t id : streamingConfigSubs) unsubscribeExternalConfig(id);
}

namespace ground_control {

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

void refuseTopic(const rclcpp::Logger& logger, const char* setting, const std::string& topic,
                 const std::exception& reason) {
  const std::string text = std::string(setting) + " '" + topic + "' refused: " + reason.what();
  RCLCPP_ERROR(logger, "%s", text.c_str());
  throw std::invalid_argument(text);
}

}  // namespace ground_control

void GroundControlApp::warnCommand_(std::uint32_t item, const std::string& reason, bool ignored) {
  if (ignored) {
    // Every refusal is answered (the log line below may be held back).
    sendDv(kDevice, kItemCommandRefusal, "refusedItem", static_cast<int>(item));
    sendStr(kDevice, kItemCommandRefusal, "refusedReason", SwString(reason));
  }
  const auto now = std::chrono::steady_clock::now();
  std::size_t heldBack = 0;
  {
    std::lock_guard<std::mutex> lock(commandWarnMutex_);
    const auto found = commandWarnGates_.find(item);
    if (found != commandWarnGates_.end() && now - found->second.last < commandWarningInterval_) {
      ++found->second.heldBack;
      return;
    }
    CommandWarnGate& gate = commandWarnGates_[item];
    heldBack = std::exchange(gate.heldBack, 0);
    gate.last = now;
  }
  const char* name = "";
  switch (item) {
    case 0x00:
      name = "tracking";
      break;
    case 0x01:
      name = "follow-me";
      break;
    case 0x02:
      name = "main camera";
      break;
    case 0x04:
      name = "detection";
      break;
    case 0x05:
      name = "stabilization";
      break;
    case 0x06:
      name = "roll stabilization";
      break;
    case 0x20:
      name = "recording";
      break;
    case 0x21:
      name = "snapshot";
      break;
    case 0x41:
      name = "streaming parameters";
      break;
    case 0x42:
      name = "streaming encoder";
      break;
    case 0x43:
      name = "streaming intervals";
      break;
    case 0x44:
      name = "streaming endpoint";
      break;
    default:
      name = "ground control";
      break;
  }
  const std::string held =
      heldBack == 0 ? std::string()
                    : " (" + std::to_string(heldBack) + " warnings of this item held back)";
  RCLCPP_WARN(get_logger(), "%s command (item 0x%02X)%s %s%s", name, item,
              ignored ? " ignored:" : ":", reason.c_str(), held.c_str());
}

void GroundControlApp::debugLine_(const char* file, int line, const std::string& text) const {
  debugLine_(file, line, text, private_debug_verbeux_mode);
}

void GroundControlApp::debugLine_(const char* file, int line, const std::string& text,
                                  bool verbose) const {
  const rclcpp::Logger logger = rclcpp::get_logger("debug_logger");
  if (verbose) {
    RCLCPP_INFO(logger, "%s:%d - %s", file, line, text.c_str());
  } else {
    RCLCPP_INFO(logger, "%s", text.c_str());
  }
}

std::vector<std::string> GroundControlApp::cameraNamespaces() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return video_ns;
}

bool GroundControlApp::cameraNamespace_(int cam, std::string& ns) {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    count = video_ns.size();
    if (cam >= 0 && static_cast<std::size_t>(cam) < count)
      ns = video_ns[static_cast<std::size_t>(cam)];
  }
  if (cam < 0 || static_cast<std::size_t>(cam) >= count) {
    RCLCPP_WARN(get_logger(), "CamId %d out of range (video_ns size=%zu)", cam, count);
    return false;
  }
  return true;
}

void GroundControlApp::onVideoNsChanged_(const std::vector<std::string>& list) {
  // The subscriptions come first: a namespace the client library refuses refuses the change
  // before anything was touched.
  DiskSubscriptions subscriptions = makeDiskSubscriptions_(list);
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    video_ns = list;
    n = video_ns.size();
  }
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    syncRecordVectorsSize_unsafe(n);
  }
  GC_DEBUG("Updated video_ns (" + std::to_string(n) + " entrées)");
  installDiskSubscriptions_(std::move(subscriptions));
  warmUpServiceClients_(list);
  scheduleStreamingInitFetch();
  publishAllStreamingStatus();
}

void GroundControlApp::reconnectSub() {
  // The new subscription exists before the old one goes, so a refused name leaves the node
  // listening where it did.
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr fresh;
  try {
    fresh = create_subscription<DeviceMessageArray>(
        topicChangesIn_, rclcpp::QoS(rclcpp::KeepLast(10)).reliable(),
        [this](const DeviceMessageArray& array) { onArray(array); });
  } catch (const std::exception& e) {
    ground_control::refuseTopic(get_logger(), "topic_changes_in", topicChangesIn_, e);
  }
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr old;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex);
    old = std::move(inputSubscription_);
    inputSubscription_ = std::move(fresh);
  }
  GC_DEBUG("Subscribed to " + topicChangesIn_);
}

void GroundControlApp::onArray(const DeviceMessageArray& array) {
  GC_DEBUG("onArray: " + std::to_string(array.messages.size()) + " item(s)");
  if (array.messages.empty()) return;
  std::unordered_map<GroupKey, Group, GroupKeyHash> groups;
  for (const DeviceMessage& message : array.messages) {
    groups[GroupKey{message.device_id, message.message_id}].push_back(message);
  }
  for (const auto& [key, group] : groups) {
    if (key.device == static_cast<std::uint32_t>(kDevice))
      dispatchGroup(key.device, key.item, group);
  }
}

void GroundControlApp::dispatchGroup(std::uint32_t device, std::uint32_t item, const Group& group) {
  if (device != static_cast<std::uint32_t>(kDevice)) return;
  switch (item) {
    case 0x00:
      handleAddTracker(device, item, group);
      break;
    case 0x01:
      handleFollowMeEnable(device, item, group);
      break;
    case 0x02:
      handleMainCamId(device, item, group);
      break;
    case 0x04:
      handleSetDetection(device, item, group);
      break;
    case 0x05:
      handleSetStab(device, item, group);
      break;
    case 0x06:
      handleRollStab(device, item, group);
      break;
    case 0x20:
      handleRecord(device, item, group);
      break;
    case 0x21:
      handleSnapshot(device, item, group);
      break;
    case 0x30:
      handleSetTime(device, item, group);
      break;
    case 0x40:
      handleConfigureIp(device, item, group);
      break;
    case 0x41:
      handleSetStreamingParams(device, item, group);
      break;
    case 0x42:
      handleSetStreamingEncoder(device, item, group);
      break;
    case 0x43:
      handleSetStreamingIntervals(device, item, group);
      break;
    case 0x44:
      handleSetStreamingEndpoint(device, item, group);
      break;
    default:
      break;  // not a command of this node: ignored without a word
  }
}
