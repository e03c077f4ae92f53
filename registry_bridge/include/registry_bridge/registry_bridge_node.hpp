// The registry bridge's component node: per-frame payload changes in the registry contracts of
// the namespaces it serves become RegistryEvent messages on "~/events"; RegistryWrite messages
// on "~/writes" and device messages on "~/write_dsv" are stored into those registries. One
// runtime per namespace holds the imaging library's consumer and provider handles, the index of
// declared outputs and the picture geometry of recent frames; a maintenance thread keeps the
// outputs of producers writing through the bridge declared while they keep writing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SwAny.h"
#include "device_linker/msg/device_message_array.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "registry_bridge/msg/img_info.hpp"
#include "registry_bridge/msg/registry_event.hpp"
#include "registry_bridge/msg/registry_write.hpp"
#include "registry_bridge/producer_tracker.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/RegistryContracts.hpp"

namespace registry_relay {
// Text without leading and trailing spaces, tabs, CR, LF, VT and FF.
std::string trimCopy(const std::string& text);
// Trimmed, with one leading '/' and no trailing '/' ("camera0/" -> "/camera0"); "" stays "".
std::string normalizeNamespace(const std::string& text);
// The namespace of the first segment of a topic with at least two ("/camera0/x/image" ->
// "/camera0"); "" for "/image" or a blank topic.
std::string namespaceFromTopic(const std::string& topic);

// What a stored value costs, as the bridge counts it against its bounds: kNodeBytes per node of
// a payload plus its member names and strings; a device value's fixed part plus its text and
// arrays. Estimates of the memory the stored copy takes, cheap to compute before anything is
// converted or stored.
constexpr std::size_t kNodeBytes = 64;
std::size_t payloadBytes(const std::vector<registry_bridge::msg::RegistryValueNode>& nodes);
std::size_t deviceValueBytes(const rcl_interfaces::msg::ParameterValue& value);
}  // namespace registry_relay

class RegistryBridgeNode : public node_utility::ConfigurableNode {
 public:
  explicit RegistryBridgeNode(const rclcpp::NodeOptions& options);
  ~RegistryBridgeNode() override;

  // Bounds of what outside traffic can make the bridge keep.
  static constexpr std::size_t kFrameInfoFrames = 512;  // per runtime
  static constexpr std::size_t kMaxRuntimes = 16;
  static constexpr std::size_t kMaxProducersPerNamespace = 64;
  static constexpr std::size_t kMaxFrameZeroKeys = 1024;  // per runtime, written here
  static constexpr std::size_t kMaxRegistryKeyBytes = 256;
  static constexpr std::size_t kMaxProviderIndexEntries = 1024;  // before stale ones are pruned
  // Bytes of one stored value, of the frame-less values of a runtime (kept for ever by the
  // imaging library) and of the per-frame values the bridge wrote into the frames the library
  // may still keep (its newest kRetainedPayloadFrames, within kFrameBytesSpanIds of the newest
  // picture: further back the cameras' own payloads have pushed them out).
  static constexpr std::size_t kMaxValueBytes = 1024 * 1024;
  static constexpr std::size_t kMaxFrameZeroBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxFrameValueBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kRetainedPayloadFrames = 256;
  static constexpr uint64_t kFrameBytesSpanIds = 2 * kRetainedPayloadFrames;
  // Default of `frame_write_window`: how far, in picture ids, a frame write may lie from the
  // newest picture its namespace has shown. A camera's ids advance by 2 a frame in the
  // deployment (capture and composed picture), so 128 ids are about 2 s at 30 fps; the imaging
  // library keeps the payloads of the newest 256 frames, so writes ahead of the newest picture
  // can never push the current frames' payloads out.
  static constexpr int kDefaultFrameWriteWindow = 128;
  static constexpr std::chrono::seconds kWarningPeriod{2};

 protected:
  using ProviderInputDecl = vision::RegistryContractConsumer::ProviderInputDecl;
  using ImgInfo = registry_bridge::msg::ImgInfo;

  struct NsRuntime {
    explicit NsRuntime(const std::string& ns);

    const std::string sourceNs;
    vision::RegistryContractConsumer consumer;
    vision::RegistryContractProvider provider;
    // Guarded by `mutex`: the two tokens, the index, the frame cache, the newest picture and
    // the bytes of the values written here.
    vision::RegistryContractConsumer::SubscriptionToken contractsToken;
    vision::RegistryContractConsumer::SubscriptionToken payloadToken;
    std::unordered_map<std::string, ProviderInputDecl> providerIndex;
    std::unordered_map<uint64_t, ImgInfo> frameInfo;
    std::deque<uint64_t> frameOrder;
    // Newest id seen on a picture-id topic that the registry knew: frame writes must lie near it.
    uint64_t newestPictureId = 0;
    std::unordered_map<std::string, std::size_t> frameZeroBytes;  // key -> key and value bytes
    std::size_t frameZeroTotal = 0;
    std::map<uint64_t, std::unordered_map<std::string, std::size_t>> frameValueBytes;
    std::size_t frameValueTotal = 0;
    std::mutex mutex;
  };
  using RuntimePtr = std::shared_ptr<NsRuntime>;

  // One warning per period, whatever the rate of its cause.
  class WarningGate {
   public:
    bool allow();

   private:
    std::atomic<int64_t> nextNs_{0};
  };

  // Runtimes. getOrCreateRuntime_ gives none for a blank namespace or once kMaxRuntimes exist.
  RuntimePtr getOrCreateRuntime_(const std::string& ns);
  RuntimePtr findRuntime_(const std::string& ns) const;
  std::map<std::string, RuntimePtr> snapshotRuntimeMap_() const;
  bool isServed_(const std::string& ns) const;

  // Picture ids and the frame information cache.
  void connectPictureIdSubscriptions_();
  void onPictureId_(const std_msgs::msg::UInt64::ConstSharedPtr& msg, const std::string& ns);
  // `registered`: the registry knew the picture, so its id may become the newest.
  void cacheFrameInfo_(NsRuntime& runtime, uint64_t frameId, const ImgInfo& info,
                       bool registered = false);
  ImgInfo readImgInfoForFrame_(const std::string& ns, uint64_t frameId) const;

  // Events and writes.
  void connectEventsPublisher_();
  void connectWritesSubscription_();
  void connectWriteDsvSubscription_();
  void onWrite_(const registry_bridge::msg::RegistryWrite::ConstSharedPtr& write);
  void onWriteDsv_(const device_linker::msg::DeviceMessageArray::ConstSharedPtr& array);
  void handleFramePayloadChanged_(
      const RuntimePtr& runtime,
      const vision::RegistryContractConsumer::FramePayloadChangedEvent& ev);
  void publishRegistryEvent_(const std::string& ns, uint64_t frameId, const ImgInfo& img,
                             const std::string& type, const ProviderInputDecl& decl, SwAny payload);
  void publishWriteEvent_(const std::string& ns, uint64_t frameId, const ImgInfo& img,
                          const registry_bridge::msg::RegistryWrite& write,
                          const std::string& registryKey);
  std::unique_ptr<registry_bridge::msg::RegistryEvent> makeEvent_(
      const std::string& ns, uint64_t frameId, const ImgInfo& img, const std::string& type,
      const std::string& provider, const std::string& producer, const std::string& uuid,
      const std::string& registryKey) const;
  void publishEvent_(std::unique_ptr<registry_bridge::msg::RegistryEvent> event);
  // Each false (with a warning at a limited rate) when the value may not be stored; the value's
  // bytes are counted when it may.
  // Frame-less: a key too long, one distinct key too many, a value or a namespace total too big.
  bool admitFrameZeroValue_(NsRuntime& runtime, const std::string& key, std::size_t bytes);
  // Per frame: a frame id too far from the namespace's newest picture, a value too big.
  bool frameWriteInWindow_(NsRuntime& runtime, const registry_bridge::msg::RegistryWrite& write,
                           std::size_t bytes);
  // Per frame: the namespace's bytes of per-frame values would pass their bound.
  bool admitFrameValue_(NsRuntime& runtime, uint64_t frameId, const std::string& key,
                        std::size_t bytes);
  static std::string makeTypePath_(const std::string& type);
  static std::string makeRegistryKey_(const std::string& uuid, const std::string& type);
  static std::string makeProducerId_(const std::string& ns, const std::string& type,
                                     const std::string& uuid);
  static std::string makeDsvRegistryKey_(uint32_t deviceId, uint32_t messageId,
                                         const std::string& key);

  // Producers and contract maintenance.
  ProducerTracker::Touch touchOrDeclareProducer_(const std::string& ns, const std::string& type,
                                                 const std::string& producer,
                                                 const std::string& uuid,
                                                 const std::string& registryKey);
  bool gcInactiveProducers_();
  std::optional<ProducerTracker::Clock::time_point> nextProducerExpiryDeadline_() const;
  std::vector<ActiveProducer> snapshotActiveProducers_() const;
  void requestContractRebuild_();
  void requestContractMaintenanceReschedule_();
  void rebuildAllProviderContracts_();
  void refreshProviderIndexForRuntime_(const RuntimePtr& runtime, bool includeAll);
  bool findProviderInputByKey_(const RuntimePtr& runtime, const std::string& key,
                               ProviderInputDecl& out);
  void contractMaintenanceLoop_();

  // Settings.
  std::vector<std::string> idTopicsIn_;
  int producerTtlSetting_ = 1000;
  std::atomic<int> producerTtlMs_{1000};
  int frameWriteWindowSetting_ = kDefaultFrameWriteWindow;
  std::atomic<int> frameWriteWindow_{kDefaultFrameWriteWindow};
  std::atomic<bool> debugTrace_{false};
  std::atomic<bool> debugVerbose_{false};

  // Fixed values.
  const std::string eventsTopicOut_ = "~/events";
  const std::string writesTopicIn_ = "~/writes";
  const std::string writeDsvTopicIn_ = "~/write_dsv";
  const std::string dsvSourceNs_ = "/";
  const std::string providerName_ = "RegistryBridge";
  const std::string eventVersion_ = "1.0";

  std::atomic<bool> stopping_{false};

  mutable std::mutex runtimeMapMutex_;
  std::map<std::string, RuntimePtr> runtimes_;
  std::set<std::string> servedNamespaces_;  // "/" and those of the picture-id topics

  std::mutex pictureIdMutex_;
  std::vector<rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr> pictureIdSubscriptions_;

  std::mutex writesMutex_;
  rclcpp::Subscription<registry_bridge::msg::RegistryWrite>::SharedPtr writesSubscription_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr writeDsvSubscription_;

  std::mutex publisherMutex_;
  rclcpp::Publisher<registry_bridge::msg::RegistryEvent>::SharedPtr eventsPublisher_;

  ProducerTracker producers_{kMaxProducersPerNamespace};

  std::mutex maintenanceMutex_;
  std::condition_variable maintenanceCv_;
  bool rebuildRequested_ = false;
  bool rescheduleRequested_ = false;
  bool stopRequested_ = false;
  std::thread maintenanceThread_;

  WarningGate unservedWarning_;
  WarningGate frameZeroWarning_;
  WarningGate producerCapWarning_;
  WarningGate runtimeCapWarning_;
  WarningGate frameWindowWarning_;
  WarningGate valueBytesWarning_;
  WarningGate frameZeroBytesWarning_;
  WarningGate frameValueBytesWarning_;
};
