#include "device_linker_legacy/device_linker_legacy_node.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "device_linker/message_conversion.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace device_linker_legacy {

namespace {

constexpr char kReqidForwardTopic[] = "reqid_forward_topic";
constexpr size_t kReqidDepth = 50;
constexpr uint32_t kReqCmdMessageId = 0x40;

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// Debug lines are built only while the debug log is on.
#define LEGACY_NODE_DEBUG(text)                              \
  do {                                                       \
    if (debugEnabled()) debugLine(__FILE__, __LINE__, text); \
  } while (0)

DeviceLinkerLegacyNode::DeviceLinkerLegacyNode(const rclcpp::NodeOptions& options)
    : DeviceLinkerNode(options) {
  debugMode_ = private_debug_mode;
  verboseDebugMode_ = private_debug_verbeux_mode;
  attachCallback<bool>("private_debug_mode", [this](const bool& v) { debugMode_ = v; });
  attachCallback<bool>("private_debug_verbeux_mode",
                       [this](const bool& v) { verboseDebugMode_ = v; });
  // AUTO OUTPUT periods are bounded below like the base's status streams.
  core_.setMinAutoOutputPeriodMs(streamMinPeriodMs_);
  attachCallback<int>("stream_service_min_period_ms", [this](const int& v) {
    core_.setMinAutoOutputPeriodMs(std::clamp(v, 0, 65535));
  });

  registerConfig<std::string>(reqidForwardTopic_, kReqidForwardTopic,
                              "device_linker/reqid_set_values",
                              [this](const std::string&) { createReqidPublisher(); });
  registerConfig<int>(rateWindowSize_, "rate_window_size", 10,
                      [this](const int& v) { core_.setRateWindowSize(v); });
  registerConfig<int>(pendingFlushDelayMs_, "pending_flush_delay_ms", 30,
                      [this](const int& v) { core_.setPendingFlushDelayMs(v); });
  registerConfig<int>(freshDataTtlMs_, "fresh_data_ttl_ms", 100,
                      [this](const int& v) { core_.setFreshDataTtlMs(v); });
  registerConfig<bool>(reqcmdZeroTerminator_, "reqcmd_zero_terminator", true,
                       [this](const bool& v) { core_.setReqcmdZeroTerminator(v); });
  registerConfig<bool>(reqidAllowNonStatusIds_, "reqid_allow_non_status_ids", false,
                       [this](const bool& v) { core_.setReqidAllowNonStatusIds(v); });
  registerConfig<int>(manualToAutoThreshold_, "manual_to_auto_unsolicited_threshold", 10,
                      [this](const int& v) { core_.setManualToAutoThreshold(v); });
  registerConfig<bool>(autoOutputForceCacheOnly_, "auto_output_force_cache_only", true,
                       [this](const bool& v) { core_.setAutoOutputForceCacheOnly(v); });
  // Values from the configuration files get the clamping of later changes.
  core_.setRateWindowSize(rateWindowSize_);
  core_.setPendingFlushDelayMs(pendingFlushDelayMs_);
  core_.setFreshDataTtlMs(freshDataTtlMs_);
  core_.setReqcmdZeroTerminator(reqcmdZeroTerminator_);
  core_.setReqidAllowNonStatusIds(reqidAllowNonStatusIds_);
  core_.setManualToAutoThreshold(manualToAutoThreshold_);
  core_.setAutoOutputForceCacheOnly(autoOutputForceCacheOnly_);

  try {
    createReqidPublisher();
  } catch (const std::exception& e) {
    RCLCPP_FATAL(get_logger(), "%s", e.what());
    throw;
  }
  // Later set requests are checked before anything is stored, and answered with the reason.
  forwardTopicCheckHandle_ = add_on_set_parameters_callback(
      [this](const std::vector<rclcpp::Parameter>& params) { return checkForwardTopic(params); });
  linker_.reqCmdHandler = [this](uint8_t classCode, const std::vector<uint8_t>& requested) {
    return onReqCmd(classCode, requested);
  };
}

DeviceLinkerLegacyNode::~DeviceLinkerLegacyNode() {
  // Both reach the core and this node's members, which go before the base.
  linker_.reqCmdHandler = {};
  std::lock_guard<std::mutex> lock(wiringMutex_);
  if (autoOutputTimer_) autoOutputTimer_->cancel();
  autoOutputTimer_.reset();
}

rcl_interfaces::msg::SetParametersResult DeviceLinkerLegacyNode::checkForwardTopic(
    const std::vector<rclcpp::Parameter>& params) const {
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  for (const rclcpp::Parameter& p : params) {
    if (p.get_name() != kReqidForwardTopic ||
        p.get_type() != rclcpp::ParameterType::PARAMETER_STRING)
      continue;
    const std::string problem = topicNameProblem(kReqidForwardTopic, p.as_string());
    if (!problem.empty()) {
      RCLCPP_ERROR(get_logger(), "refused: %s", problem.c_str());
      result.successful = false;
      result.reason = problem;
    }
  }
  return result;
}

void DeviceLinkerLegacyNode::createReqidPublisher() {
  // A refused name throws before the working publisher is touched, and the set request fails.
  const std::string problem = topicNameProblem(kReqidForwardTopic, reqidForwardTopic_);
  if (!problem.empty()) throw std::invalid_argument(problem);
  std::lock_guard<std::mutex> lock(wiringMutex_);
  auto publisher = create_publisher<device_linker::msg::DeviceMessageArray>(
      reqidForwardTopic_, rclcpp::QoS(rclcpp::KeepLast(kReqidDepth)).reliable());
  reqidPublisher_ = std::move(publisher);
}

std::vector<uint8_t> DeviceLinkerLegacyNode::onReqCmd(uint8_t classCode,
                                                      const std::vector<uint8_t>& requested) {
  return core_.onReqCmd(classCode, requested);
}

void DeviceLinkerLegacyNode::publishReqidRequest(uint8_t classCode,
                                                 const std::vector<uint8_t>& ids) {
  core_.publishReqidRequest(classCode, ids);
}

void DeviceLinkerLegacyNode::onSetValues(
    std::shared_ptr<device_linker::msg::DeviceMessageArray> msg) {
  if (!msg) return;
  std::vector<SetValueKey> values;
  values.reserve(msg->messages.size());
  for (const auto& m : msg->messages) {
    values.push_back(SetValueKey{static_cast<uint8_t>(m.device_id),
                                 static_cast<uint8_t>(m.message_id), m.key == "REQID"});
  }
  core_.noteUnsolicitedValues(values);
  DeviceLinkerNode::onSetValues(msg);
  core_.markSetValues(values);
  core_.flushPendingReplies(true);
}

void DeviceLinkerLegacyNode::onReceivePayloads(
    std::shared_ptr<device_linker::msg::ProtocolPayloadArray> msg) {
  if (!msg) return;
  rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr decodeErrors;
  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr dataChanged;
  {
    // A topic change replaces these under the same lock.
    std::lock_guard<std::mutex> lock(wiringMutex_);
    decodeErrors = decodeErrorsPublisher_;
    dataChanged = dataChangedPublisher_;
  }
  for (const auto& payload : msg->payloads) {
    if (payload.data.size() < 2) {
      if (decodeErrors && payload.data.size() == 1) {
        std_msgs::msg::UInt8MultiArray error;
        error.data = payload.data;
        decodeErrors->publish(error);
      }
      LEGACY_NODE_DEBUG("[DeviceLinkerLegacy] raw bloc decode failed");
      continue;
    }
    DeviceLinker::ProtocolBloc bloc;
    bloc.classCode = payload.data[0];
    bloc.blocId = payload.data[1];
    bloc.payload.assign(payload.data.begin() + 2, payload.data.end());
    linker_.onReceivedBloc(bloc);
    LEGACY_NODE_DEBUG("Bloc data (hex): [" + DeviceLinker::bytesToHex(payload.data) + "]");
  }

  const std::vector<DeviceLinker::DataChange> changes = linker_.fetchDataChanges();
  if (changes.empty()) {
    LEGACY_NODE_DEBUG("No changes decoded from payload.");
    return;
  }
  if (debugEnabled()) {
    std::string text = "Decoded " + std::to_string(changes.size()) + " change(s): ";
    for (const auto& change : changes) {
      text += "[device=" + std::to_string(change.classCode) +
              " msg=" + std::to_string(change.blocId) + " ";
      const size_t n = std::min(change.keys.size(), change.values.size());
      for (size_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += change.keys[i] + "=" + change.values[i];
      }
      text += "] ";
    }
    debugLine(__FILE__, __LINE__, text);
  }

  core_.onReceivedChanges(changes);

  auto out = std::make_unique<device_linker::msg::DeviceMessageArray>(
      device_linker::toDeviceMessages(changes));
  LEGACY_NODE_DEBUG("----->Before publish");
  if (out->messages.empty() || !dataChanged) return;
  LEGACY_NODE_DEBUG("********************** publish batch data: " +
                    std::to_string(out->messages.size()));
  LEGACY_NODE_DEBUG("-----> TOPIC: " + topicDataChangedList_);
  dataChanged->publish(std::move(out));
}

void DeviceLinkerLegacyNode::debugLine(const char* file, int line, const std::string& text) const {
  if (verboseDebugMode_) {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s:%d - %s", baseName(file), line,
                text.c_str());
  } else {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// The core's host

void DeviceLinkerLegacyNode::CoreHost::armAlarm(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(node_.wiringMutex_);
  if (node_.autoOutputTimer_) node_.autoOutputTimer_->cancel();
  DeviceLinkerLegacyNode* node = &node_;
  node_.autoOutputTimer_ =
      node_.create_wall_timer(delay, [node] { node->core_.onAutoOutputTimer(); });
}

void DeviceLinkerLegacyNode::CoreHost::cancelAlarm() {
  std::lock_guard<std::mutex> lock(node_.wiringMutex_);
  if (node_.autoOutputTimer_) node_.autoOutputTimer_->cancel();
}

bool DeviceLinkerLegacyNode::CoreHost::isKnownBloc(uint8_t classCode, uint8_t blocId) const {
  return node_.linker_.isKnownBloc(classCode, blocId);
}

bool DeviceLinkerLegacyNode::CoreHost::queueReplyBloc(uint8_t classCode, uint8_t blocId) {
  return node_.linker_.queueReplyBloc(classCode, blocId);
}

void DeviceLinkerLegacyNode::CoreHost::publishReqid(uint8_t classCode, const std::string& ids) {
  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr publisher;
  {
    // Copied under the lock a topic change replaces it under; published outside it.
    std::lock_guard<std::mutex> lock(node_.wiringMutex_);
    publisher = node_.reqidPublisher_;
  }
  if (!publisher) return;
  auto msg = std::make_unique<device_linker::msg::DeviceMessageArray>();
  msg->messages.resize(1);
  auto& m = msg->messages[0];
  m.device_id = classCode;
  m.message_id = kReqCmdMessageId;
  m.key = "REQID";
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  m.value.string_value = ids;
  publisher->publish(std::move(msg));
}

bool DeviceLinkerLegacyNode::CoreHost::debugEnabled() const {
  return node_.debugEnabled();
}

void DeviceLinkerLegacyNode::CoreHost::debug(const char* file, int line, const std::string& text) {
  node_.debugLine(file, line, text);
}

}  // namespace device_linker_legacy

RCLCPP_COMPONENTS_REGISTER_NODE(device_linker_legacy::DeviceLinkerLegacyNode)
