#include "registry_bridge/registry_bridge_node.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "node_utility/ThreadName.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "vision/VisionPictureRegistry.hpp"

using registry_bridge::msg::RegistryEvent;
using registry_bridge::msg::RegistryWrite;
using registry_relay::namespaceFromTopic;
using registry_relay::normalizeNamespace;
using registry_relay::trimCopy;

namespace registry_relay {

std::string trimCopy(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string normalizeNamespace(const std::string& text) {
  std::string ns = trimCopy(text);
  if (ns.empty()) return ns;
  if (ns.front() != '/') ns.insert(ns.begin(), '/');
  while (ns.size() > 1 && ns.back() == '/') ns.pop_back();
  return ns;
}

std::string namespaceFromTopic(const std::string& topic) {
  std::string t = trimCopy(topic);
  if (t.empty()) return t;
  if (t.front() == '/') t.erase(0, 1);
  const auto slash = t.find('/');
  if (slash == std::string::npos) return std::string();
  return normalizeNamespace(t.substr(0, slash));
}

std::size_t payloadBytes(const std::vector<registry_bridge::msg::RegistryValueNode>& nodes) {
  std::size_t bytes = 0;
  for (const auto& node : nodes)
    bytes += kNodeBytes + node.key.size() + node.value.string_value.size();
  return bytes;
}

std::size_t deviceValueBytes(const rcl_interfaces::msg::ParameterValue& value) {
  std::size_t bytes = sizeof(value) + value.string_value.size() + value.byte_array_value.size() +
                      value.bool_array_value.size() +
                      sizeof(int64_t) * value.integer_array_value.size() +
                      sizeof(double) * value.double_array_value.size();
  for (const std::string& text : value.string_array_value)
    bytes += sizeof(std::string) + text.size();
  return bytes;
}

}  // namespace registry_relay

namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

RegistryBridgeNode::NsRuntime::NsRuntime(const std::string& ns)
    : sourceNs(ns), consumer(ns), provider(ns, "RegistryBridge") {}

bool RegistryBridgeNode::WarningGate::allow() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t next = nextNs_.load();
  const int64_t period = std::chrono::nanoseconds(kWarningPeriod).count();
  return now >= next && nextNs_.compare_exchange_strong(next, now + period);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

RegistryBridgeNode::RegistryBridgeNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("RegistryBridge", options) {
  // The debug flags are read on the imaging library's thread: mirror them into atomics.
  const auto mirrorDebug = [this](const bool&) {
    debugTrace_ = private_debug_mode || private_debug_verbeux_mode;
    debugVerbose_ = private_debug_verbeux_mode;
  };
  attachCallback<bool>("private_debug_mode", mirrorDebug);
  attachCallback<bool>("private_debug_verbeux_mode", mirrorDebug);
  mirrorDebug(false);

  registerConfig<std::vector<std::string>>(
      idTopicsIn_, "id_topics_in", {"/camera0/V4lCapture/image", "/camera1/V4lCapture/image"},
      [this](const std::vector<std::string>&) { connectPictureIdSubscriptions_(); });
  registerConfig<int>(producerTtlSetting_, "producer_ttl_ms", 1000, [this](const int& value) {
    producerTtlMs_ = value;
    requestContractMaintenanceReschedule_();
  });
  producerTtlMs_ = producerTtlSetting_;
  registerConfig<int>(frameWriteWindowSetting_, "frame_write_window", kDefaultFrameWriteWindow,
                      [this](const int& value) { frameWriteWindow_ = std::max(value, 0); });
  frameWriteWindow_ = std::max(frameWriteWindowSetting_, 0);

  connectEventsPublisher_();
  connectWritesSubscription_();
  connectWriteDsvSubscription_();
  connectPictureIdSubscriptions_();

  maintenanceThread_ = std::thread([this] {
    node_utility::nameCurrentThread("regbridge-maint");
    contractMaintenanceLoop_();
  });

  configure();
  activate();
}

RegistryBridgeNode::~RegistryBridgeNode() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(maintenanceMutex_);
    stopRequested_ = true;
  }
  maintenanceCv_.notify_all();
  if (maintenanceThread_.joinable()) maintenanceThread_.join();
  {
    std::lock_guard<std::mutex> lock(pictureIdMutex_);
    pictureIdSubscriptions_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(writesMutex_);
    writesSubscription_.reset();
    writeDsvSubscription_.reset();
  }
  std::map<std::string, RuntimePtr> runtimes;
  {
    std::lock_guard<std::mutex> lock(runtimeMapMutex_);
    runtimes.swap(runtimes_);
  }
  // Destroying a token waits for a running callback, which may take these mutexes: never hold
  // one while a token goes.
  for (auto& [ns, runtime] : runtimes) {
    vision::RegistryContractConsumer::SubscriptionToken token;
    {
      std::lock_guard<std::mutex> lock(runtime->mutex);
      token = std::move(runtime->contractsToken);
    }
    token.reset();
    {
      std::lock_guard<std::mutex> lock(runtime->mutex);
      token = std::move(runtime->payloadToken);
    }
    token.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Runtimes

RegistryBridgeNode::RuntimePtr RegistryBridgeNode::getOrCreateRuntime_(const std::string& rawNs) {
  const std::string ns = normalizeNamespace(rawNs);
  if (ns.empty()) return nullptr;
  {
    std::lock_guard<std::mutex> lock(runtimeMapMutex_);
    auto it = runtimes_.find(ns);
    if (it != runtimes_.end()) return it->second;
  }
  auto created = std::make_shared<NsRuntime>(ns);
  {
    std::lock_guard<std::mutex> lock(runtimeMapMutex_);
    auto it = runtimes_.find(ns);
    if (it != runtimes_.end()) return it->second;  // another thread was quicker
    if (runtimes_.size() >= kMaxRuntimes) {
      if (runtimeCapWarning_.allow()) {
        RCLCPP_WARN(get_logger(),
                    "[RegistryBridge] no runtime for source_ns='%s': %zu namespaces served already",
                    ns.c_str(), runtimes_.size());
      }
      return nullptr;
    }
    runtimes_.emplace(ns, created);
  }
  // The callbacks run on the library's thread: they find their runtime by name on every call
  // and contain whatever fails, since nothing there could handle it.
  auto contractsToken = created->consumer.subscribeProviderContractsChanged(
      [this, ns](uint64_t) {
        if (stopping_) return;
        try {
          if (RuntimePtr runtime = findRuntime_(ns)) refreshProviderIndexForRuntime_(runtime, true);
        } catch (const std::exception& e) {
          RCLCPP_ERROR(get_logger(),
                       "[RegistryBridge] provider index refresh recovered from exception for "
                       "ns='%s': %s",
                       ns.c_str(), e.what());
        } catch (...) {
          RCLCPP_ERROR(get_logger(),
                       "[RegistryBridge] provider index refresh recovered from unknown exception "
                       "for ns='%s'",
                       ns.c_str());
        }
      },
      true);
  auto payloadToken = created->consumer.subscribeFramePayloadChanged(
      [this, ns](const vision::RegistryContractConsumer::FramePayloadChangedEvent& ev) {
        if (stopping_) return;
        RuntimePtr runtime;
        try {
          runtime = findRuntime_(ns);
        } catch (...) {
          return;  // only an allocation can fail here; the event is lost either way
        }
        if (runtime) handleFramePayloadChanged_(runtime, ev);
      },
      false);
  {
    std::lock_guard<std::mutex> lock(created->mutex);
    created->contractsToken = std::move(contractsToken);
    created->payloadToken = std::move(payloadToken);
  }
  refreshProviderIndexForRuntime_(created, true);
  return created;
}

RegistryBridgeNode::RuntimePtr RegistryBridgeNode::findRuntime_(const std::string& ns) const {
  std::lock_guard<std::mutex> lock(runtimeMapMutex_);
  auto it = runtimes_.find(ns);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::map<std::string, RegistryBridgeNode::RuntimePtr> RegistryBridgeNode::snapshotRuntimeMap_()
    const {
  std::lock_guard<std::mutex> lock(runtimeMapMutex_);
  std::map<std::string, RuntimePtr> copy;
  for (const auto& [ns, runtime] : runtimes_) {
    if (runtime) copy.emplace(ns, runtime);
  }
  return copy;
}

bool RegistryBridgeNode::isServed_(const std::string& ns) const {
  std::lock_guard<std::mutex> lock(runtimeMapMutex_);
  return servedNamespaces_.count(ns) != 0;
}

// ---------------------------------------------------------------------------------------------
// Picture ids

void RegistryBridgeNode::connectPictureIdSubscriptions_() {
  std::lock_guard<std::mutex> lock(pictureIdMutex_);
  // Every entry is checked and subscribed before the old subscriptions go, so a bad entry
  // neither fails the whole list nor leaves half of it.
  std::vector<rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr> subscriptions;
  std::set<std::string> served{dsvSourceNs_};
  if (idTopicsIn_.empty()) {
    RCLCPP_WARN(get_logger(),
                "[RegistryBridge] 'id_topics_in' is empty: picture-id subscriptions disabled");
  }
  for (const std::string& entry : idTopicsIn_) {
    const std::string topic = trimCopy(entry);
    if (topic.empty()) continue;
    std::string resolved;
    try {
      resolved = rclcpp::expand_topic_or_service_name(topic, get_name(), get_namespace());
    } catch (const std::exception& e) {
      RCLCPP_WARN(get_logger(), "[RegistryBridge] picture-id topic '%s' skipped: %s", topic.c_str(),
                  e.what());
      continue;
    }
    std::string ns = namespaceFromTopic(topic);
    if (ns.empty()) ns = namespaceFromTopic(resolved);
    if (ns.empty()) {
      RCLCPP_WARN(get_logger(), "[RegistryBridge] unable to infer source namespace for topic '%s'",
                  resolved.c_str());
      continue;
    }
    ns = normalizeNamespace(ns);
    if (!getOrCreateRuntime_(ns)) {
      RCLCPP_WARN(get_logger(), "[RegistryBridge] picture-id topic '%s' skipped: no runtime",
                  resolved.c_str());
      continue;
    }
    rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr subscription;
    try {
      subscription = create_subscription<std_msgs::msg::UInt64>(
          topic, rclcpp::QoS(rclcpp::KeepLast(60)).best_effort(),
          [this, ns](std_msgs::msg::UInt64::ConstSharedPtr msg) { onPictureId_(msg, ns); });
    } catch (const std::exception& e) {
      RCLCPP_WARN(get_logger(), "[RegistryBridge] picture-id topic '%s' skipped: %s",
                  resolved.c_str(), e.what());
      continue;
    }
    RCLCPP_INFO(get_logger(), "[RegistryBridge] subscribed picture-id topic='%s' source_ns='%s'",
                subscription->get_topic_name(), ns.c_str());
    subscriptions.push_back(std::move(subscription));
    served.insert(ns);
  }
  pictureIdSubscriptions_.swap(subscriptions);
  std::lock_guard<std::mutex> mapLock(runtimeMapMutex_);
  servedNamespaces_ = std::move(served);
}

void RegistryBridgeNode::onPictureId_(const std_msgs::msg::UInt64::ConstSharedPtr& msg,
                                      const std::string& rawNs) {
  if (!msg) return;
  const std::string ns = normalizeNamespace(rawNs);
  if (ns.empty()) return;
  RuntimePtr runtime = getOrCreateRuntime_(ns);
  if (!runtime || msg->data == 0) return;
  const ImgInfo info = readImgInfoForFrame_(ns, msg->data);
  // Only an id the registry knows moves the window of frame writes: anyone may publish on a
  // picture-id topic, nobody outside the process can register a picture.
  cacheFrameInfo_(*runtime, msg->data, info, info != ImgInfo());
}

RegistryBridgeNode::ImgInfo RegistryBridgeNode::readImgInfoForFrame_(const std::string& ns,
                                                                     uint64_t frameId) const {
  ImgInfo info;
  if (frameId == 0 || ns.empty()) return info;
  auto picture = vision::VisionPictureRegistry::instance(ns).get(frameId);
  if (!picture) return info;
  info.width = static_cast<int32_t>(picture->width());
  info.height = static_cast<int32_t>(picture->height());
  info.pitch = static_cast<int32_t>(picture->pitch());
  info.timestamp = picture->getTimestamp();
  return info;
}

void RegistryBridgeNode::cacheFrameInfo_(NsRuntime& runtime, uint64_t frameId, const ImgInfo& info,
                                         bool registered) {
  if (frameId == 0) return;
  std::lock_guard<std::mutex> lock(runtime.mutex);
  if (registered) runtime.newestPictureId = std::max(runtime.newestPictureId, frameId);
  if (runtime.frameInfo.find(frameId) == runtime.frameInfo.end()) {
    runtime.frameOrder.push_back(frameId);
  }
  runtime.frameInfo[frameId] = info;
  while (runtime.frameOrder.size() > kFrameInfoFrames) {
    runtime.frameInfo.erase(runtime.frameOrder.front());
    runtime.frameOrder.pop_front();
  }
}

// ---------------------------------------------------------------------------------------------
// Events and writes

void RegistryBridgeNode::connectEventsPublisher_() {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  eventsPublisher_.reset();
  if (blank(eventsTopicOut_)) {
    RCLCPP_WARN(get_logger(),
                "[RegistryBridge] 'events_topic_out' is empty: events publication disabled");
    return;
  }
  // A lifecycle publisher (a managed entity of the node), used through its plain publisher
  // interface so that events never wait for the active state.
  eventsPublisher_ = create_publisher<RegistryEvent>(
      eventsTopicOut_, rclcpp::QoS(rclcpp::KeepLast(100)).best_effort());
}

void RegistryBridgeNode::connectWritesSubscription_() {
  std::lock_guard<std::mutex> lock(writesMutex_);
  writesSubscription_.reset();
  if (blank(writesTopicIn_)) {
    RCLCPP_WARN(get_logger(),
                "[RegistryBridge] 'writes_topic_in' is empty: writes subscription disabled");
    return;
  }
  writesSubscription_ = create_subscription<RegistryWrite>(
      writesTopicIn_, rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](RegistryWrite::ConstSharedPtr write) { onWrite_(write); });
}

void RegistryBridgeNode::connectWriteDsvSubscription_() {
  std::lock_guard<std::mutex> lock(writesMutex_);
  writeDsvSubscription_.reset();
  if (blank(writeDsvTopicIn_)) {
    RCLCPP_WARN(get_logger(),
                "[RegistryBridge] 'write_dsv_topic_in' is empty: DSV write subscription disabled");
    return;
  }
  writeDsvSubscription_ = create_subscription<device_linker::msg::DeviceMessageArray>(
      writeDsvTopicIn_, rclcpp::QoS(rclcpp::KeepLast(100)).reliable(),
      [this](device_linker::msg::DeviceMessageArray::ConstSharedPtr array) { onWriteDsv_(array); });
  getOrCreateRuntime_(dsvSourceNs_);
  RCLCPP_INFO(get_logger(), "[RegistryBridge] subscribed DSV write topic='%s' source_ns='%s'",
              writeDsvSubscription_->get_topic_name(), dsvSourceNs_.c_str());
}

std::string RegistryBridgeNode::makeTypePath_(const std::string& type) {
  std::string path = type;
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

std::string RegistryBridgeNode::makeRegistryKey_(const std::string& uuid, const std::string& type) {
  return "RegistryBridge/" + uuid + "/" + makeTypePath_(type);
}

std::string RegistryBridgeNode::makeProducerId_(const std::string& ns, const std::string& type,
                                                const std::string& uuid) {
  return ProducerTracker::producerId(ns, type, uuid);
}

std::string RegistryBridgeNode::makeDsvRegistryKey_(uint32_t deviceId, uint32_t messageId,
                                                    const std::string& key) {
  const std::string trimmed = trimCopy(key);
  if (trimmed.empty()) return trimmed;
  return std::to_string(deviceId) + "_" + std::to_string(messageId) + "_" + trimmed;
}

bool RegistryBridgeNode::admitFrameZeroValue_(NsRuntime& runtime, const std::string& key,
                                              std::size_t bytes) {
  if (key.size() > kMaxRegistryKeyBytes) {
    if (frameZeroWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[RegistryBridge] value for source_ns='%s' dropped: registry key of %zu bytes "
                  "(at most %zu)",
                  runtime.sourceNs.c_str(), key.size(), kMaxRegistryKeyBytes);
    }
    return false;
  }
  if (bytes > kMaxValueBytes) {
    if (valueBytesWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[RegistryBridge] value '%s' for source_ns='%s' dropped: %zu bytes (at most %zu "
                  "per value)",
                  key.c_str(), runtime.sourceNs.c_str(), bytes, kMaxValueBytes);
    }
    return false;
  }
  // The imaging library keeps frame-0 values for ever, one per key: keys and bytes are bounded.
  const std::size_t cost = key.size() + bytes;
  std::size_t held = 0;
  std::size_t heldBytes = 0;
  bool keyFits = false;
  {
    std::lock_guard<std::mutex> lock(runtime.mutex);
    auto it = runtime.frameZeroBytes.find(key);
    const std::size_t previous = it != runtime.frameZeroBytes.end() ? it->second : 0;
    held = runtime.frameZeroBytes.size();
    heldBytes = runtime.frameZeroTotal;
    keyFits = it != runtime.frameZeroBytes.end() || held < kMaxFrameZeroKeys;
    if (keyFits && runtime.frameZeroTotal - previous + cost <= kMaxFrameZeroBytes) {
      runtime.frameZeroTotal = runtime.frameZeroTotal - previous + cost;
      runtime.frameZeroBytes[key] = cost;
      return true;
    }
  }
  if (!keyFits) {
    if (frameZeroWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[RegistryBridge] value '%s' for source_ns='%s' dropped: %zu frame-less keys "
                  "written already",
                  key.c_str(), runtime.sourceNs.c_str(), held);
    }
  } else if (frameZeroBytesWarning_.allow()) {
    RCLCPP_WARN(get_logger(),
                "[RegistryBridge] value '%s' of %zu bytes for source_ns='%s' dropped: frame-less "
                "values hold %zu bytes there already (at most %zu)",
                key.c_str(), bytes, runtime.sourceNs.c_str(), heldBytes, kMaxFrameZeroBytes);
  }
  return false;
}

bool RegistryBridgeNode::frameWriteInWindow_(NsRuntime& runtime, const RegistryWrite& write,
                                             std::size_t bytes) {
  const uint64_t frameId = write.frame_id;
  uint64_t newest = 0;
  {
    std::lock_guard<std::mutex> lock(runtime.mutex);
    newest = runtime.newestPictureId;
  }
  // The library keeps the payloads of the highest frame ids only: a write far ahead of the
  // pictures would push every current payload of the camera out.
  const uint64_t window = static_cast<uint64_t>(std::max(frameWriteWindow_.load(), 0));
  const uint64_t distance = frameId > newest ? frameId - newest : newest - frameId;
  if (newest == 0 || distance > window) {
    if (frameWindowWarning_.allow()) {
      if (newest == 0) {
        RCLCPP_WARN(get_logger(),
                    "[RegistryBridge] write of uuid='%s' type='%s' frame_id=%llu for "
                    "source_ns='%s' dropped: no picture of the namespace seen yet",
                    write.uuid.c_str(), write.type.c_str(),
                    static_cast<unsigned long long>(frameId), runtime.sourceNs.c_str());
      } else {
        RCLCPP_WARN(get_logger(),
                    "[RegistryBridge] write of uuid='%s' type='%s' frame_id=%llu for "
                    "source_ns='%s' dropped: more than %llu ids from the newest picture id %llu",
                    write.uuid.c_str(), write.type.c_str(),
                    static_cast<unsigned long long>(frameId), runtime.sourceNs.c_str(),
                    static_cast<unsigned long long>(window),
                    static_cast<unsigned long long>(newest));
      }
    }
    return false;
  }
  if (bytes > kMaxValueBytes) {
    if (valueBytesWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[RegistryBridge] write of uuid='%s' type='%s' for source_ns='%s' dropped: %zu "
                  "bytes (at most %zu per value)",
                  write.uuid.c_str(), write.type.c_str(), runtime.sourceNs.c_str(), bytes,
                  kMaxValueBytes);
    }
    return false;
  }
  return true;
}

bool RegistryBridgeNode::admitFrameValue_(NsRuntime& runtime, uint64_t frameId,
                                          const std::string& key, std::size_t bytes) {
  std::size_t heldBytes = 0;
  {
    std::lock_guard<std::mutex> lock(runtime.mutex);
    auto& frames = runtime.frameValueBytes;
    const auto forgetOldestFrame = [&runtime, &frames] {
      for (const auto& entry : frames.begin()->second) runtime.frameValueTotal -= entry.second;
      frames.erase(frames.begin());
    };
    // Frames the library no longer keeps no longer count.
    const uint64_t newest = runtime.newestPictureId;
    while (!frames.empty() && newest > kFrameBytesSpanIds &&
           frames.begin()->first < newest - kFrameBytesSpanIds) {
      forgetOldestFrame();
    }
    auto frame = frames.find(frameId);
    std::size_t previous = 0;
    if (frame != frames.end()) {
      const auto value = frame->second.find(key);
      if (value != frame->second.end()) previous = value->second;
    }
    heldBytes = runtime.frameValueTotal;
    if (runtime.frameValueTotal - previous + bytes <= kMaxFrameValueBytes) {
      frames[frameId][key] = bytes;
      runtime.frameValueTotal = runtime.frameValueTotal - previous + bytes;
      while (frames.size() > kRetainedPayloadFrames) forgetOldestFrame();
      return true;
    }
  }
  if (frameValueBytesWarning_.allow()) {
    RCLCPP_WARN(
        get_logger(),
        "[RegistryBridge] value '%s' of %zu bytes for frame %llu of source_ns='%s' dropped: "
        "per-frame values written here hold %zu bytes already (at most %zu)",
        key.c_str(), bytes, static_cast<unsigned long long>(frameId), runtime.sourceNs.c_str(),
        heldBytes, kMaxFrameValueBytes);
  }
  return false;
}

void RegistryBridgeNode::onWrite_(const RegistryWrite::ConstSharedPtr& write) {
  if (!write) return;
  if (!RegistryBridgeCodec::validateWrite(*write, get_logger())) return;
  const std::string ns = normalizeNamespace(write->source_ns);
  RuntimePtr runtime = isServed_(ns) ? getOrCreateRuntime_(ns) : nullptr;
  if (!runtime) {
    if (unservedWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[RegistryBridge] write for source_ns='%s' dropped: namespace not served",
                  ns.c_str());
    }
    return;
  }
  const std::string key = makeRegistryKey_(write->uuid, write->type);
  const std::size_t bytes = registry_relay::payloadBytes(write->nodes);

  if (write->frame_id == 0) {
    if (!admitFrameZeroValue_(*runtime, key, bytes)) return;
    runtime->provider.writeFramePayload(
        0, key,
        RegistryBridgeCodec::swAnyFromRootJson(RegistryBridgeCodec::nodesToJson(write->nodes)));
    publishWriteEvent_(ns, 0, ImgInfo(), *write, key);
    return;
  }

  if (!frameWriteInWindow_(*runtime, *write, bytes)) return;
  const auto touch = touchOrDeclareProducer_(ns, write->type, write->producer, write->uuid, key);
  if (touch == ProducerTracker::Touch::Refused) {
    if (producerCapWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[RegistryBridge] write of uuid='%s' type='%s' for source_ns='%s' dropped: %zu "
                  "producers active there already",
                  write->uuid.c_str(), write->type.c_str(), ns.c_str(), kMaxProducersPerNamespace);
    }
    return;
  }
  if (touch != ProducerTracker::Touch::Refreshed) requestContractRebuild_();
  if (!admitFrameValue_(*runtime, write->frame_id, key, bytes)) return;
  bool prune = false;
  {
    std::lock_guard<std::mutex> lock(runtime->mutex);
    runtime->providerIndex[key] =
        ProviderInputDecl{write->type, key, "", providerName_, write->producer, write->uuid, 0};
    prune = runtime->providerIndex.size() > kMaxProviderIndexEntries;
  }
  if (prune) refreshProviderIndexForRuntime_(runtime, true);
  // The event follows from the library's payload notification.
  runtime->provider.writeFramePayload(
      write->frame_id, key,
      RegistryBridgeCodec::swAnyFromRootJson(RegistryBridgeCodec::nodesToJson(write->nodes)));
}

void RegistryBridgeNode::onWriteDsv_(
    const device_linker::msg::DeviceMessageArray::ConstSharedPtr& array) {
  if (!array) return;
  RuntimePtr runtime = getOrCreateRuntime_(dsvSourceNs_);
  if (!runtime) return;
  for (const auto& message : array->messages) {
    const std::string key = makeDsvRegistryKey_(message.device_id, message.message_id, message.key);
    if (key.empty() ||
        !admitFrameZeroValue_(*runtime, key, registry_relay::deviceValueBytes(message.value))) {
      continue;
    }
    runtime->provider.writeFramePayload(0, key, SwAny::from(message.value));
  }
}

void RegistryBridgeNode::handleFramePayloadChanged_(
    const RuntimePtr& runtime,
    const vision::RegistryContractConsumer::FramePayloadChangedEvent& ev) {
  try {
    if (ev.frameId == 0 || ev.registryKey.empty()) return;
    ProviderInputDecl decl;
    if (!findProviderInputByKey_(runtime, ev.registryKey, decl)) return;
    SwAny payload = runtime->consumer.readFramePayload(ev.frameId, ev.registryKey);
    ImgInfo img;
    bool cached = false;
    {
      std::lock_guard<std::mutex> lock(runtime->mutex);
      auto it = runtime->frameInfo.find(ev.frameId);
      if (it != runtime->frameInfo.end()) {
        img = it->second;
        cached = img.width != 0 || img.height != 0 || img.pitch != 0 || img.timestamp != 0;
      }
    }
    if (!cached) img = readImgInfoForFrame_(runtime->sourceNs, ev.frameId);
    publishRegistryEvent_(runtime->sourceNs, ev.frameId, img, decl.type, decl, std::move(payload));
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(),
                 "[RegistryBridge] handleFramePayloadChanged recovered from exception for ns='%s': "
                 "%s",
                 runtime->sourceNs.c_str(), e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(),
                 "[RegistryBridge] handleFramePayloadChanged recovered from unknown exception for "
                 "ns='%s'",
                 runtime->sourceNs.c_str());
  }
}

void RegistryBridgeNode::publishRegistryEvent_(const std::string& ns, uint64_t frameId,
                                               const ImgInfo& img, const std::string& type,
                                               const ProviderInputDecl& decl, SwAny payload) {
  auto event = makeEvent_(ns, frameId, img, type, decl.provider, decl.producer, decl.producerUuid,
                          decl.registryKey);
  event->nodes =
      RegistryBridgeCodec::jsonToNodes(RegistryBridgeCodec::swAnyToRootJson(std::move(payload)));
  if (type == "gimbal_preposition.v1" && debugTrace_) {
    const auto steadyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    std::string line = "[TRACK_FLOW][RB] publish_event steady_ns=" + std::to_string(steadyNs) +
                       " source_ns=" + ns + " frame_id=" + std::to_string(frameId) +
                       " type=" + type + " producer=" + decl.producer +
                       " uuid=" + decl.producerUuid;
    if (debugVerbose_) {
      line = std::string(__FILE__) + ":" + std::to_string(__LINE__) + " - " + line;
    }
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", line.c_str());
  }
  publishEvent_(std::move(event));
}

void RegistryBridgeNode::publishWriteEvent_(const std::string& ns, uint64_t frameId,
                                            const ImgInfo& img, const RegistryWrite& write,
                                            const std::string& registryKey) {
  auto event = makeEvent_(ns, frameId, img, write.type, providerName_, write.producer, write.uuid,
                          registryKey);
  event->nodes = write.nodes;
  publishEvent_(std::move(event));
}

std::unique_ptr<RegistryEvent> RegistryBridgeNode::makeEvent_(
    const std::string& ns, uint64_t frameId, const ImgInfo& img, const std::string& type,
    const std::string& provider, const std::string& producer, const std::string& uuid,
    const std::string& registryKey) const {
  auto event = std::make_unique<RegistryEvent>();
  event->header.stamp = now();
  event->version = eventVersion_;
  event->source_ns = ns;
  event->frame_id = frameId;
  event->type = type;
  event->provider = provider;
  event->producer = producer;
  event->uuid = uuid;
  event->registry_key = registryKey;
  event->img = img;
  return event;
}

void RegistryBridgeNode::publishEvent_(std::unique_ptr<RegistryEvent> event) {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (eventsPublisher_) eventsPublisher_->publish(std::move(event));
}

RCLCPP_COMPONENTS_REGISTER_NODE(RegistryBridgeNode)
