#include "device_linker/device_linker_node.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>

#include "device_linker/message_conversion.hpp"
#include "node_utility/LastGoodCopy.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace {

constexpr char kTopicRxBlocs[] = "topic_rx_blocs";
constexpr char kTopicTxBlocs[] = "topic_tx_blocs";
constexpr char kTopicSetValues[] = "topic_set_values";
constexpr char kTopicDataChangedList[] = "topic_data_changed_list";
constexpr char kTopicDecodeErrors[] = "topic_decode_errors";

constexpr size_t kSubscriptionDepth = 200;
constexpr size_t kPublisherDepth = 1000;
constexpr std::chrono::milliseconds kFlushDelay{1};
constexpr std::chrono::milliseconds kPendingStatusPeriod{50};

int clampPeriod(int v) {
  return std::clamp(v, 0, 65535);
}

SwList<SwString> toSwList(const std::vector<std::string>& items) {
  SwList<SwString> out;
  for (const auto& item : items) out.append(SwString(item));
  return out;
}

// A wall timer of the node seen through the stream service's timer interface.
class WallTimerHandle : public StreamService::Timer {
 public:
  explicit WallTimerHandle(rclcpp::TimerBase::SharedPtr timer) : timer_(std::move(timer)) {}
  ~WallTimerHandle() override { timer_->cancel(); }
  void cancel() override { timer_->cancel(); }
  void reset() override { timer_->reset(); }
  bool isCanceled() const override { return timer_->is_canceled(); }

 private:
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace

DeviceLinkerNode::DeviceLinkerNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("device_linker_node", options) {
  const auto applyDebug = [this](const bool&) {
    linker_.setDebug(private_debug_mode || private_debug_verbeux_mode);
  };
  attachCallback<bool>("private_debug_mode", applyDebug);
  attachCallback<bool>("private_debug_verbeux_mode", applyDebug);
  linker_.setDebug(private_debug_mode || private_debug_verbeux_mode);

  registerConfig<std::vector<std::string>>(
      protocolFiles_, "protocol_files", {"config/SorvelProtocol.json"},
      [this](const std::vector<std::string>&) { reloadProtocol(); });
  registerConfig<int>(streamMinPeriodMs_, "stream_service_min_period_ms", 20,
                      [this](const int& v) { onStreamMinPeriodChanged(v); });
  registerConfig<int>(streamMaxPeriodMs_, "stream_service_max_period_ms", 60000,
                      [this](const int& v) { onStreamMaxPeriodChanged(v); });
  const auto resubscribe = [this](const std::string&) { createSubscriptions(); };
  const auto republish = [this](const std::string&) { createPublishers(); };
  registerConfig<std::string>(topicRxBlocs_, kTopicRxBlocs, "network/receive_blocs", resubscribe);
  registerConfig<std::string>(topicTxBlocs_, kTopicTxBlocs, "network/send_blocs", republish);
  registerConfig<std::string>(topicSetValues_, kTopicSetValues, "device_linker/set_values",
                              resubscribe);
  registerConfig<std::string>(topicDataChangedList_, kTopicDataChangedList,
                              "device_linker/data_changed_list", republish);
  registerConfig<std::string>(topicDecodeErrors_, kTopicDecodeErrors, "device_linker/decode_errors",
                              republish);

  // A configured topic name that cannot make an endpoint stops the node here, with the name of
  // the setting, instead of failing somewhere inside the client library.
  for (const auto& [parameter, value] :
       {std::pair<const char*, const std::string*>{kTopicRxBlocs, &topicRxBlocs_},
        {kTopicTxBlocs, &topicTxBlocs_},
        {kTopicSetValues, &topicSetValues_},
        {kTopicDataChangedList, &topicDataChangedList_},
        {kTopicDecodeErrors, &topicDecodeErrors_}}) {
    const std::string problem = topicNameProblem(parameter, *value);
    if (!problem.empty()) {
      RCLCPP_FATAL(get_logger(), "%s", problem.c_str());
      throw std::invalid_argument(problem);
    }
  }
  // Later set requests are checked before anything is stored (this callback runs before the
  // base class's, which stores the values).
  topicCheckHandle_ = add_on_set_parameters_callback(
      [this](const std::vector<rclcpp::Parameter>& params) { return checkTopicNames(params); });

  // Start-up values get the same clamping and ordering as later changes, so an out-of-range
  // file value cannot wrap in the 16-bit bounds.
  streamMinPeriodMs_ = clampPeriod(streamMinPeriodMs_);
  streamMaxPeriodMs_ = std::max(clampPeriod(streamMaxPeriodMs_), streamMinPeriodMs_);

  loadProtocolAtStart();

  linker_.decodeErrorHandler = [this](const DeviceLinker::DecodeError& error) {
    publishDecodeError(error);
  };
  linker_.setTxReadyHandler([this] { scheduleFlushOnExecutor(); });

  streamService_ = std::make_unique<StreamService>(
      static_cast<StreamService::Host&>(*this),
      [this](uint8_t classCode, uint8_t blocId) {
        return linker_.queueReplyBlocForced(classCode, blocId);
      },
      [this](uint8_t classCode, uint8_t blocId) { return linker_.isStatusBloc(classCode, blocId); },
      static_cast<uint16_t>(streamMinPeriodMs_), static_cast<uint16_t>(streamMaxPeriodMs_));
  linker_.setStatusUpdatedHandler([this](const DeviceLinker::StatusUpdateEvent& event) {
    if (streamService_) {
      streamService_->onStatusUpdated(event.classCode, event.blocId,
                                      event.changed
                                          ? StreamService::StatusTriggerOrigin::ValueChanged
                                          : StreamService::StatusTriggerOrigin::ValueUpdated);
    }
  });
  const rclcpp::Logger logger = get_logger();
  commandController_ = std::make_unique<SystemCommandController>(
      linker_, *streamService_,
      [logger](const std::string& text) { RCLCPP_WARN(logger, "%s", text.c_str()); });

  createPublishers();
  createTxFlushTimer();
  commandController_->initializePresetStreams();
  commandController_->refreshActiveStreamsStatus(false);
  createSubscriptions();
  createPendingStatusTimer();
}

DeviceLinkerNode::~DeviceLinkerNode() {
  // The engine's handlers point into this node: detach them before anything is released.
  linker_.setTxReadyHandler({});
  linker_.setStatusUpdatedHandler({});
  linker_.setReplyHeldHandler({});
  linker_.decodeErrorHandler = {};
}

std::string DeviceLinkerNode::joinList(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += items[i];
  }
  return text;
}

std::string DeviceLinkerNode::topicNameProblem(const std::string& parameter,
                                               const std::string& value) const {
  if (value.empty()) {
    if (parameter == kTopicDecodeErrors) return {};  // empty switches decode errors off
    return "parameter '" + parameter + "' must not be empty";
  }
  const std::string error = topicNameError(value);
  return error.empty() ? error : "parameter '" + parameter + "': " + error;
}

rcl_interfaces::msg::SetParametersResult DeviceLinkerNode::checkTopicNames(
    const std::vector<rclcpp::Parameter>& params) const {
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  for (const rclcpp::Parameter& p : params) {
    const std::string& name = p.get_name();
    if (name != kTopicRxBlocs && name != kTopicTxBlocs && name != kTopicSetValues &&
        name != kTopicDataChangedList && name != kTopicDecodeErrors) {
      continue;
    }
    if (p.get_type() != rclcpp::ParameterType::PARAMETER_STRING) continue;  // the base refuses it
    const std::string problem = topicNameProblem(name, p.as_string());
    if (!problem.empty()) {
      RCLCPP_ERROR(get_logger(), "refused: %s", problem.c_str());
      result.successful = false;
      result.reason = problem;
      return result;
    }
  }
  return result;
}

void DeviceLinkerNode::loadProtocolAtStart() {
  std::vector<std::string> files = protocolFiles_;
  std::set<std::string> recovered;
  while (!linker_.initProtocol(toSwList(files))) {
    const std::string failed = linker_.lastProtocolFile();
    const auto at = std::find(files.begin(), files.end(), failed);
    if (failed.empty() || at == files.end() || !recovered.insert(failed).second) {
      RCLCPP_FATAL(get_logger(), "Cannot parse protocol_files [%s]", joinList(files).c_str());
      return;
    }
    const auto index = static_cast<std::size_t>(at - files.begin());
    // Files are read in order, each on top of those before it: the copy is tried on those.
    const auto problem = [&files, index](const std::string& copy) {
      std::vector<std::string> before(files.begin(),
                                      files.begin() + static_cast<std::ptrdiff_t>(index) + 1);
      before[index] = copy;
      DeviceLinker probe;
      return probe.initProtocol(toSwList(before)) ? std::string() : probe.lastProtocolError();
    };
    const node_utility::StartFileRecovery recovery = node_utility::recoverFromLastGoodCopy(
        failed, "Protocol file", linker_.lastProtocolError(), problem,
        "the device linker runs without a protocol; no bloc is decoded or sent");
    for (const auto& [isError, line] : recovery.lines) {
      if (isError) {
        RCLCPP_ERROR(get_logger(), "%s", line.c_str());
      } else {
        RCLCPP_WARN(get_logger(), "%s", line.c_str());
      }
    }
    if (recovery.load.empty()) {
      RCLCPP_FATAL(get_logger(), "Cannot parse protocol_files [%s]", joinList(files).c_str());
      return;
    }
    files[index] = recovery.load;
  }
  keepLastGoodCopies(files);
}

void DeviceLinkerNode::keepLastGoodCopies(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;  // it was read a moment ago; nothing sound to copy now
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!node_utility::keepLastGoodCopy(file, text, error)) {
      RCLCPP_WARN(get_logger(),
                  "No last good copy of %s kept (%s): a damaged file at the next start would "
                  "leave the device linker without a protocol",
                  file.c_str(), error.c_str());
    }
  }
}

void DeviceLinkerNode::reloadProtocol() {
  const std::string joined = joinList(protocolFiles_);
  RCLCPP_INFO(get_logger(), "protocol_files changed to: [%s]", joined.c_str());
  if (!linker_.initProtocol(toSwList(protocolFiles_))) {
    RCLCPP_FATAL(get_logger(), "Cannot parse protocol_files [%s]", joined.c_str());
    // The engine keeps the description it had; refusing the request keeps the parameter, the
    // user file and the streams in step with it, so the next start loads what works now.
    throw std::runtime_error("protocol_files [" + joined +
                             "] not loaded: " + linker_.lastProtocolError());
  }
  keepLastGoodCopies(protocolFiles_);
  if (streamService_) streamService_->clear();
  if (commandController_) {
    commandController_->initializePresetStreams();
    commandController_->refreshActiveStreamsStatus(false);
  }
}

void DeviceLinkerNode::onStreamMinPeriodChanged(int value) {
  streamMinPeriodMs_ = clampPeriod(value);
  if (streamMaxPeriodMs_ < streamMinPeriodMs_) streamMaxPeriodMs_ = streamMinPeriodMs_;
  if (streamService_) {
    streamService_->setPeriodBounds(static_cast<uint16_t>(streamMinPeriodMs_),
                                    static_cast<uint16_t>(streamMaxPeriodMs_));
  }
}

void DeviceLinkerNode::onStreamMaxPeriodChanged(int value) {
  streamMaxPeriodMs_ = std::max(clampPeriod(value), streamMinPeriodMs_);
  if (streamService_) {
    streamService_->setPeriodBounds(static_cast<uint16_t>(streamMinPeriodMs_),
                                    static_cast<uint16_t>(streamMaxPeriodMs_));
  }
}

void DeviceLinkerNode::createPublishers() {
  std::lock_guard<std::mutex> lock(wiringMutex_);
  const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(kPublisherDepth)).reliable();
  // All three are made before any is replaced, so a failure leaves the working set in place.
  auto tx = create_publisher<device_linker::msg::ProtocolPayloadArray>(topicTxBlocs_, qos);
  auto changed =
      create_publisher<device_linker::msg::DeviceMessageArray>(topicDataChangedList_, qos);
  rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr errors;
  if (!topicDecodeErrors_.empty()) {
    errors = create_publisher<std_msgs::msg::UInt8MultiArray>(topicDecodeErrors_, qos);
  }
  txBlocsPublisher_ = std::move(tx);
  dataChangedPublisher_ = std::move(changed);
  decodeErrorsPublisher_ = std::move(errors);
}

void DeviceLinkerNode::createSubscriptions() {
  std::lock_guard<std::mutex> lock(wiringMutex_);
  const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(kSubscriptionDepth)).reliable();
  auto rx = create_subscription<device_linker::msg::ProtocolPayloadArray>(
      topicRxBlocs_, qos, [this](std::shared_ptr<device_linker::msg::ProtocolPayloadArray> msg) {
        onReceivePayloads(std::move(msg));
      });
  auto set = create_subscription<device_linker::msg::DeviceMessageArray>(
      topicSetValues_, qos, [this](std::shared_ptr<device_linker::msg::DeviceMessageArray> msg) {
        onSetValues(std::move(msg));
      });
  rxBlocsSubscription_ = std::move(rx);
  setValuesSubscription_ = std::move(set);
}

void DeviceLinkerNode::onSetValues(std::shared_ptr<device_linker::msg::DeviceMessageArray> msg) {
  if (!msg) return;
  linker_.setTypedValues(device_linker::toTypedValueUpdates(*msg));
}

void DeviceLinkerNode::onReceivePayloads(
    std::shared_ptr<device_linker::msg::ProtocolPayloadArray> msg) {
  if (!msg) return;
  // Copies taken under the wiring lock: a topic change on another executor thread replaces them.
  decltype(decodeErrorsPublisher_) decodeErrorsPublisher;
  decltype(dataChangedPublisher_) dataChangedPublisher;
  {
    std::lock_guard<std::mutex> lock(wiringMutex_);
    decodeErrorsPublisher = decodeErrorsPublisher_;
    dataChangedPublisher = dataChangedPublisher_;
  }
  for (const auto& payload : msg->payloads) {
    if (payload.data.size() < 2) {
      if (decodeErrorsPublisher && !payload.data.empty()) {
        std_msgs::msg::UInt8MultiArray error;
        error.data = payload.data;
        decodeErrorsPublisher->publish(error);
      }
      RCLCPP_WARN(get_logger(), "ignoring malformed raw bloc payload: size=%zu",
                  payload.data.size());
      continue;
    }
    DeviceLinker::ProtocolBloc bloc;
    bloc.classCode = payload.data[0];
    bloc.blocId = payload.data[1];
    bloc.payload.assign(payload.data.begin() + 2, payload.data.end());
    linker_.onReceivedBloc(bloc);
  }
  const std::vector<DeviceLinker::DataChange> changes = linker_.fetchDataChanges();
  if (changes.empty()) return;
  if (commandController_) commandController_->handleReceivedChanges(changes);
  if (!dataChangedPublisher) return;
  auto out = std::make_unique<device_linker::msg::DeviceMessageArray>(
      device_linker::toDeviceMessages(changes));
  out->received_ns = msg->received_ns;
  if (!out->messages.empty()) dataChangedPublisher->publish(std::move(out));
}

void DeviceLinkerNode::publishDecodeError(const DeviceLinker::DecodeError& error) {
  decltype(decodeErrorsPublisher_) publisher;
  {
    std::lock_guard<std::mutex> lock(wiringMutex_);
    publisher = decodeErrorsPublisher_;
  }
  if (!publisher) return;
  auto msg = std::make_unique<std_msgs::msg::UInt8MultiArray>();
  msg->data = device_linker::encodeDecodeError(error, get_name(), get_namespace());
  publisher->publish(std::move(msg));
}

void DeviceLinkerNode::createTxFlushTimer() {
  // Called with wiringMutex_ held, or from the constructor before any other thread can schedule.
  txFlushTimer_ = create_wall_timer(kFlushDelay, [this] {
    {
      std::lock_guard<std::mutex> lock(wiringMutex_);
      if (txFlushTimer_) txFlushTimer_->cancel();
    }
    flushPendingTx();
  });
  txFlushTimer_->cancel();
}

void DeviceLinkerNode::scheduleFlushOnExecutor() {
  if (flushScheduled_.exchange(true)) return;  // a flush is already on its way
  std::lock_guard<std::mutex> lock(wiringMutex_);
  if (!txFlushTimer_) createTxFlushTimer();
  txFlushTimer_->reset();
}

void DeviceLinkerNode::flushPendingTx() {
  auto out = std::make_unique<device_linker::msg::ProtocolPayloadArray>();
  while (auto bloc = linker_.popNextTxBloc()) {
    device_linker::msg::ProtocolPayload payload;
    payload.data.reserve(bloc->payload.size() + 2);
    payload.data.push_back(bloc->classCode);
    payload.data.push_back(bloc->blocId);
    payload.data.insert(payload.data.end(), bloc->payload.begin(), bloc->payload.end());
    out->payloads.push_back(std::move(payload));
  }
  if (!out->payloads.empty()) {
    decltype(txBlocsPublisher_) publisher;
    {
      std::lock_guard<std::mutex> lock(wiringMutex_);
      publisher = txBlocsPublisher_;
    }
    if (publisher) publisher->publish(std::move(out));
  }
  flushScheduled_.store(false);
  // A bloc queued after the drain found the flag still set: send it with the next flush.
  if (linker_.pendingTxCount() != 0) scheduleFlushOnExecutor();
}

void DeviceLinkerNode::createPendingStatusTimer() {
  // Runs only while a reply waits: an idle linker would otherwise wake 20 times a second.
  pendingStatusTimer_ =
      create_wall_timer(kPendingStatusPeriod, [this] { expirePendingStatusReplies(); });
  if (linker_.pendingReplyCount() == 0) pendingStatusTimer_->cancel();
  linker_.setReplyHeldHandler([this] {
    // Not restarted while running: a reply held every few ms would postpone every timeout.
    if (pendingStatusTimer_->is_canceled()) pendingStatusTimer_->reset();
  });
}

void DeviceLinkerNode::expirePendingStatusReplies() {
  const size_t released = linker_.expirePendingReplies();
  if (linker_.pendingReplyCount() == 0) pendingStatusTimer_->cancel();
  if (released == 0) return;
  if (private_debug_mode || private_debug_verbeux_mode) {
    std::string text = "Released " + std::to_string(released) +
                       " pending status request(s) after timeout using current cache";
    if (private_debug_verbeux_mode)
      text = std::string(__FILE__) + ":" + std::to_string(__LINE__) + " - " + text;
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
  }
  scheduleFlushOnExecutor();
}

std::shared_ptr<StreamService::Timer> DeviceLinkerNode::createTimer(
    std::chrono::milliseconds period, std::function<void()> callback) {
  return std::make_shared<WallTimerHandle>(create_wall_timer(period, std::move(callback)));
}

void DeviceLinkerNode::warn(const std::string& text) {
  RCLCPP_WARN(get_logger(), "%s", text.c_str());
}

RCLCPP_COMPONENTS_REGISTER_NODE(DeviceLinkerNode)
