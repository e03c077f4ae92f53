// StanagInterfaceNode: one MISB ST 0601 packet with its ST 0903 VMTI set per stamped picture,
// published on "metadata/klv" and written back decoded as the "stanag.v1" payload.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "node_utility/KlvPictureStamp.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "stanag_interface/detections.hpp"
#include "stanag_interface/st0601_packet.hpp"
#include "stanag_interface/stanag_payload.hpp"
#include "stanag_interface/state.hpp"
#include "stanag_interface/vmti.hpp"
#include "stanag_interface/vmti_handover.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "tagweave/KLVRegistry.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "tagweave/misb_st0601.hpp"
#include "tagweave/misb_st0903.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using stanag_interface::domain::FrameContext;
using stanag_interface::domain::PlatformInputs;
using stanag_interface::domain::PlatformState;
using stanag_interface::domain::VmtiFrame;
using DeviceMessageArray = device_linker::msg::DeviceMessageArray;

constexpr char kTag[] = "[StanagInterfaceNode] ";
// The warnings for the id, tracking-active and metadata topics spell these names out in their
// text, so a rename has to touch them too.
constexpr char kIdTopicIn[] = "id_topic_in";
constexpr char kMetadataTopicOut[] = "metadatas_topic_out";
constexpr char kGroundControlBusTopicIn[] = "ground_control_bus_topic_in";
constexpr char kGroundControlLegacyBusTopicIn[] = "ground_control_legacy_bus_topic_in";
constexpr char kGroundControlSetValuesTopicIn[] = "ground_control_set_values_topic_in";
constexpr char kGimbalCommandTopicIn[] = "gimbal_command_topic_in";
constexpr char kTrackingActiveTopicIn[] = "tracking_active_topic_in";
constexpr auto kErrorLinePeriod = std::chrono::seconds(2);

// A blank topic is the way to switch one endpoint off: the connect methods then warn and leave it
// unconnected.
bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// One flag for the process, not per node: several instances can share a process, and they share
// the one KLVRegistry as well.
std::once_flag klvTablesOnce;

// Each picture id drives the whole chain in one callback: look the picture up, merge its metadata
// with the ground-control state, fetch its detections, publish the packet, store the payload. The
// buses only update groundControlState_, which the next picture then reads. Separate mutexes cover
// the subscriptions, the publisher, the ground-control state and the lost targets; the code here
// never takes one while holding another, and a change should keep it so or fix an order.
class StanagInterfaceNode : public node_utility::ConfigurableNode {
 public:
  explicit StanagInterfaceNode(const rclcpp::NodeOptions& options);
  ~StanagInterfaceNode() override = default;

 private:
  using Clock = std::chrono::steady_clock;
  using DeviceSubscription = rclcpp::Subscription<DeviceMessageArray>::SharedPtr;
  using KlvPublisher = rclcpp::Publisher<std_msgs::msg::ByteMultiArray>::SharedPtr;

  void connectIdSubscriber();
  void connectGroundControlBusSubscriber();
  void connectGroundControlLegacyBusSubscriber();
  void connectGroundControlSetValuesSubscriber();
  void connectGimbalCommandSubscriber();
  void connectTrackingActiveSubscriber();
  void connectMetadataPublisher();
  // One of the four device-message buses: `handler` observes what arrives on `topic`.
  void connectBus_(DeviceSubscription& subscription, const std::string& topic,
                   const char* parameter, const char* what,
                   void (StanagInterfaceNode::*handler)(const DeviceMessageArray::ConstSharedPtr&));

  void onPictureId(std_msgs::msg::UInt64::UniquePtr msg);
  void processPicture_(std::uint64_t id, const KlvPublisher& publisher);
  void prepareVmtiFromRegistry(std::uint64_t id);
  void onGroundControlBus(const DeviceMessageArray::ConstSharedPtr& msg);
  void onGroundControlSetValues(const DeviceMessageArray::ConstSharedPtr& msg);
  void onGimbalCommandBus(const DeviceMessageArray::ConstSharedPtr& msg);
  void observe_(const DeviceMessageArray::ConstSharedPtr& msg, bool countManualVelocity);
  // At most one error line per period, whatever thread reports.
  void reportError_(const std::string& text);

  // Declared ahead of detections_, as producerName_ is, because members are built in declaration
  // order and the reader's constructor takes both.
  const std::string namespace_;  // the camera's: its picture registry and registry contracts

  // Guards the subscription pointers while they are released and rebuilt, not the data their
  // callbacks write.
  std::mutex connectionMutex_;
  // Held just long enough to copy or replace metadataPublisher_, never while a packet is built or
  // sent.
  std::mutex publisherMutex_;
  std::mutex groundControlMutex_;

  std::string id_topic_in_;
  std::string metadatas_topic_out_;
  std::string ground_control_bus_topic_in_;
  std::string ground_control_legacy_bus_topic_in_;
  std::string ground_control_set_values_topic_in_;
  std::string gimbal_command_topic_in_;
  std::string tracking_active_topic_in_;
  // Passed to vmti_.take() for each picture, so no reconnect is needed when it changes.
  bool stiky_publication = true;
  // Seconds a manual velocity command stays in force; zero, a negative number or NaN turns the
  // override off.
  double manual_control_hold_sec = 5.0;
  const std::string producerName_ = stanag_interface::payload::kProducerName;
  // Before the detection reader, whose notifications may report until it is gone.
  std::atomic<Clock::rep> lastErrorLine_{0};  // 0: none yet
  // Reports swallowed since the last printed line; the next printed line states the number and
  // resets it.
  std::atomic<std::uint64_t> suppressedErrors_{0};

  stanag_interface::registry::DetectionReader detections_;
  stanag_interface::vmti::VmtiHandover vmti_;
  std::mutex lostTargetsMutex_;
  stanag_interface::vmti::LostTargetFilter lostTargets_;
  // The camera's earlier picture ids for the detections' look-back; used by the picture callback
  // only, which the default (mutually exclusive) callback group never runs twice at once.
  stanag_interface::registry::FrameHistory frameHistory_;
  // Written by the four device buses and the tracking-active topic, read once per picture, under
  // groundControlMutex_ in each case.
  stanag_interface::state::GroundControlSensorControlState groundControlState_;

  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr idSubscription_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr trackingActiveSubscription_;
  DeviceSubscription groundControlBusSubscription_;
  DeviceSubscription groundControlLegacyBusSubscription_;
  DeviceSubscription groundControlSetValuesSubscription_;
  DeviceSubscription gimbalCommandSubscription_;
  KlvPublisher metadataPublisher_;

  // Used without a lock: only processPicture_ touches it, so it relies on the picture callback not
  // running twice at once, as frameHistory_ does.
  KlvDecoder klvDecoder_;
};

// The order matters: the KLV tables are registered before a picture can arrive, the settings exist
// before the guard checks them, and the guard runs before the first endpoint is made.
StanagInterfaceNode::StanagInterfaceNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("StanagInterfaceNode", options),
      namespace_(get_namespace()),
      detections_(namespace_, producerName_,
                  [this](const std::string& text) { reportError_(text); }) {
  // If a registration throws, call_once leaves the flag unset and the next node constructed tries
  // again.
  std::call_once(klvTablesOnce, [] {
    KLVRegistry& registry = KLVRegistry::instance();
    misb::st0601::register_st0601(registry);
    misb::st0903::register_st0903(registry);
  });

  // The topic callbacks ignore the string they are handed and let the connect method read the
  // member, so the member must already hold the new name when they run. Each rebuilds its own
  // endpoint and leaves the others connected.
  registerConfig<std::string>(id_topic_in_, kIdTopicIn, "image_metadata/image",
                              [this](const std::string&) { connectIdSubscriber(); });
  registerConfig<std::string>(metadatas_topic_out_, kMetadataTopicOut, "metadata/klv",
                              [this](const std::string&) { connectMetadataPublisher(); });
  registerConfig<std::string>(ground_control_bus_topic_in_, kGroundControlBusTopicIn,
                              "/controlStation/device_linker/data_changed_list",
                              [this](const std::string&) { connectGroundControlBusSubscriber(); });
  registerConfig<std::string>(
      ground_control_legacy_bus_topic_in_, kGroundControlLegacyBusTopicIn,
      "/controlStationLegacy/device_linker/data_changed_list",
      [this](const std::string&) { connectGroundControlLegacyBusSubscriber(); });
  registerConfig<std::string>(
      ground_control_set_values_topic_in_, kGroundControlSetValuesTopicIn,
      "/controlStation/device_linker/set_values",
      [this](const std::string&) { connectGroundControlSetValuesSubscriber(); });
  registerConfig<std::string>(gimbal_command_topic_in_, kGimbalCommandTopicIn,
                              "/gimbal/device_linker/set_values",
                              [this](const std::string&) { connectGimbalCommandSubscriber(); });
  registerConfig<std::string>(tracking_active_topic_in_, kTrackingActiveTopicIn,
                              "/stanag_interface/tracking_active",
                              [this](const std::string&) { connectTrackingActiveSubscriber(); });
  // These two have no callback: processPicture_ reads the members afresh, so a new value counts
  // from the next picture on.
  registerConfig<double>(manual_control_hold_sec, "manual_control_hold_sec", 5.0);
  registerConfig<bool>(stiky_publication, "stiky_publication", true);

  // A name that cannot make an endpoint stops the node here, before any connection exists, and
  // is refused later before the working connection is released.
  guardTopicSettings(
      {kIdTopicIn, kMetadataTopicOut, kGroundControlBusTopicIn, kGroundControlLegacyBusTopicIn,
       kGroundControlSetValuesTopicIn, kGimbalCommandTopicIn, kTrackingActiveTopicIn},
      kTag);

  connectIdSubscriber();
  connectGroundControlBusSubscriber();
  connectGroundControlLegacyBusSubscriber();
  connectGroundControlSetValuesSubscriber();
  connectGimbalCommandSubscriber();
  connectTrackingActiveSubscriber();
  connectMetadataPublisher();

  stanag_interface::payload::declareStanagOutput(namespace_);
  detections_.declareConsumer();
}

void StanagInterfaceNode::connectIdSubscriber() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  // Released before the blank check, so a topic changed to blank really ends the old subscription.
  idSubscription_.reset();
  if (isBlank(id_topic_in_)) {
    RCLCPP_WARN(get_logger(), "%s'id_topic_in' is empty: picture id subscription disabled", kTag);
    return;
  }
  // Best effort: a lost id is not sent again, and that picture gets no packet. Up to 32 ids can
  // queue while a picture is being processed; beyond that the oldest are dropped.
  idSubscription_ = create_subscription<std_msgs::msg::UInt64>(
      id_topic_in_, rclcpp::QoS(rclcpp::KeepLast(32)).best_effort(),
      [this](std_msgs::msg::UInt64::UniquePtr msg) { onPictureId(std::move(msg)); });
}

// Shared by the four buses, which differ only in topic, texts and handler. `subscription` must be
// a member of this node, since connectionMutex_ guards the assignment and the connection has to
// outlive the call.
void StanagInterfaceNode::connectBus_(
    DeviceSubscription& subscription, const std::string& topic, const char* parameter,
    const char* what,
    void (StanagInterfaceNode::*handler)(const DeviceMessageArray::ConstSharedPtr&)) {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  subscription.reset();
  if (isBlank(topic)) {
    RCLCPP_WARN(get_logger(), "%s'%s' is empty: %s disabled", kTag, parameter, what);
    return;
  }
  // Reliable, because a command missed here would leave a wrong mode in the state until another
  // message corrects it. A reliable subscription does not match a best-effort publisher, so the
  // sending side must offer reliable too.
  subscription = create_subscription<DeviceMessageArray>(
      topic, rclcpp::QoS(rclcpp::KeepLast(50)).reliable(),
      [this, handler](const DeviceMessageArray::ConstSharedPtr& msg) { (this->*handler)(msg); });
}

void StanagInterfaceNode::connectGroundControlBusSubscriber() {
  connectBus_(groundControlBusSubscription_, ground_control_bus_topic_in_, kGroundControlBusTopicIn,
              "ground-control observation", &StanagInterfaceNode::onGroundControlBus);
}

// Uses the same handler as the current bus, so velocity commands from either one start the manual
// hold.
void StanagInterfaceNode::connectGroundControlLegacyBusSubscriber() {
  connectBus_(groundControlLegacyBusSubscription_, ground_control_legacy_bus_topic_in_,
              kGroundControlLegacyBusTopicIn, "ground-control legacy observation",
              &StanagInterfaceNode::onGroundControlBus);
}

void StanagInterfaceNode::connectGroundControlSetValuesSubscriber() {
  connectBus_(groundControlSetValuesSubscription_, ground_control_set_values_topic_in_,
              kGroundControlSetValuesTopicIn, "ground-control set-values observation",
              &StanagInterfaceNode::onGroundControlSetValues);
}

void StanagInterfaceNode::connectGimbalCommandSubscriber() {
  connectBus_(gimbalCommandSubscription_, gimbal_command_topic_in_, kGimbalCommandTopicIn,
              "gimbal command observation", &StanagInterfaceNode::onGimbalCommandBus);
}

void StanagInterfaceNode::connectTrackingActiveSubscriber() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  trackingActiveSubscription_.reset();
  if (isBlank(tracking_active_topic_in_)) {
    RCLCPP_WARN(get_logger(),
                "%s'tracking_active_topic_in' is empty: tracking-active observation disabled",
                kTag);
    return;
  }
  trackingActiveSubscription_ = create_subscription<std_msgs::msg::Bool>(
      tracking_active_topic_in_, rclcpp::QoS(rclcpp::KeepLast(10)).reliable(),
      [this](const std_msgs::msg::Bool::ConstSharedPtr& msg) {
        // Runs later, on message arrival, when the connection lock above is long released; the
        // state has its own mutex because the buses and the picture callback use it too.
        if (!msg) return;
        std::lock_guard<std::mutex> lock(groundControlMutex_);
        groundControlState_.tracking_active = msg->data;  // in force until the next message
      });
}

void StanagInterfaceNode::connectMetadataPublisher() {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  // A picture already in progress keeps its own shared pointer and still publishes on the old
  // topic; the next one picks up the new publisher.
  metadataPublisher_.reset();
  if (isBlank(metadatas_topic_out_)) {
    RCLCPP_WARN(get_logger(), "%s'metadatas_topic_out' is empty: metadata publisher disabled",
                kTag);
    return;
  }
  // Held as the plain publisher: the node is never activated and publishes in every state.
  metadataPublisher_ = create_publisher<std_msgs::msg::ByteMultiArray>(
      metadatas_topic_out_, rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
}

// Velocity commands seen here start the hold: with 5 s, pictures up to 5 s after the last command
// report manual control, unless an off state or tracking outranks it.
void StanagInterfaceNode::onGroundControlBus(const DeviceMessageArray::ConstSharedPtr& msg) {
  observe_(msg, true);
}

// Requested values may change the gimbal mode, but a velocity command among them does not start
// the hold.
void StanagInterfaceNode::onGroundControlSetValues(const DeviceMessageArray::ConstSharedPtr& msg) {
  observe_(msg, false);
}

// Gimbal commands are treated the same way: the mode follows them, the manual hold does not.
void StanagInterfaceNode::onGimbalCommandBus(const DeviceMessageArray::ConstSharedPtr& msg) {
  observe_(msg, false);
}

void StanagInterfaceNode::observe_(const DeviceMessageArray::ConstSharedPtr& msg,
                                   bool countManualVelocity) {
  if (!msg) return;
  // Taken before Clock::now() is read, so the stamps stored from different buses never run
  // backwards. The steady clock keeps the hold unaffected by changes to the system time.
  std::lock_guard<std::mutex> lock(groundControlMutex_);
  stanag_interface::state::observeGroundControlSensorControlMessages(
      *msg, Clock::now(), groundControlState_, countManualVelocity);
}

void StanagInterfaceNode::onPictureId(std_msgs::msg::UInt64::UniquePtr msg) {
  KlvPublisher publisher;
  {
    std::lock_guard<std::mutex> lock(publisherMutex_);
    publisher = metadataPublisher_;
  }
  // Without a publisher the picture is skipped altogether: a blank metadata topic also means no
  // "stanag.v1" payload and no step in the frame history.
  if (!publisher || !msg) return;
  const std::uint64_t id = msg->data;
  // Nothing thrown for one picture may end the process: it holds both cameras' video.
  try {
    processPicture_(id, publisher);
  } catch (const std::exception& e) {
    reportError_("picture " + std::to_string(id) + " dropped: " + e.what());
  } catch (...) {
    reportError_("picture " + std::to_string(id) + " dropped: unknown exception");
  }
}

// The history advances for each picture that gets here, whether or not detections are found, so
// the look-back has no gaps. A frame is stored under its id for take() to fetch right after.
void StanagInterfaceNode::prepareVmtiFromRegistry(std::uint64_t id) {
  if (std::optional<VmtiFrame> frame = detections_.readFrame(id, frameHistory_.advance(id))) {
    vmti_.store(id, std::move(*frame));
  }
}

// Works without the picture too: if the registry no longer has it, a packet still goes out, built
// from the id and the ground-control state. The steps share `inputs`, then `state`, then `frame`,
// so each depends on the one before.
void StanagInterfaceNode::processPicture_(std::uint64_t id, const KlvPublisher& publisher) {
  const std::shared_ptr<vision::VisionPicture> picture =
      vision::VisionPictureRegistry::instance(namespace_).get(id);
  FrameContext context;
  context.frame_id = id;
  std::optional<vision::VisionPicture::BaseMetadata> metadata;
  if (picture) {
    context.width = picture->width();
    context.height = picture->height();
    if (picture->hasBaseMetadata()) metadata = picture->baseMetadata();
  }
  PlatformInputs inputs;
  if (metadata) {
    inputs = stanag_interface::state::readPlatformInputs(*metadata, context);
  } else {
    inputs.frame = context;
  }
  {
    // Applied after the picture's metadata, so that a mode reported by a bus overrides the
    // picture's, and before the state is assembled from the inputs. The lock covers only this
    // copy.
    std::lock_guard<std::mutex> lock(groundControlMutex_);
    stanag_interface::state::applyGroundControlSensorControlState(
        groundControlState_, Clock::now(),
        stanag_interface::state::manualControlHold(manual_control_hold_sec), inputs);
  }
  const PlatformState state = stanag_interface::state::assemblePlatformState(inputs);

  // A test card shows no scene: whatever a detector or tracker reported for it, or an earlier
  // picture left to repeat, is no target of this picture nor of the ones after it.
  const bool testCard = metadata && vision::isTestCard(*metadata);
  std::optional<VmtiFrame> frame;
  if (testCard) {
    // Clearing the look-back keeps the next real picture from reaching across the card to
    // detections made before it.
    frameHistory_.forget();
    vmti_.skipPicture(id);
  } else {
    // Stores first, then takes, so this picture's own detections are there when take() chooses
    // what to show.
    prepareVmtiFromRegistry(id);
    frame = vmti_.take(id, stiky_publication);
    // Where this picture looked: a lost target out of it leaves at once.
    const stanag_interface::vmti::ViewPointing view{state.sensor_rel_azimuth_deg,
                                                    state.sensor_rel_elevation_deg,
                                                    state.sensor_hfov_deg, state.sensor_vfov_deg};
    // Even without a frame the filter is told about the picture and where it looked, so its record
    // of pictures stays complete.
    if (!frame) {
      std::lock_guard<std::mutex> lock(lostTargetsMutex_);
      lostTargets_.notePicture(id, view);
    } else {
      // The picture's capture time; one without a stamp counts as taken now.
      const std::uint64_t stamp = picture ? picture->getTimestamp() : 0;
      // Zero stands for no stamp, which includes a picture the registry did not return.
      const std::int64_t captureNs = stamp != 0
                                         ? static_cast<std::int64_t>(stamp)
                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count();
      // Runs before the VMTI set is built below, so the set reflects the frame as the filter
      // leaves it.
      std::lock_guard<std::mutex> lock(lostTargetsMutex_);
      lostTargets_.apply(*frame, id, captureNs, view);
    }
  }

  // A card gets only the time and the designations. An ordinary picture carries a VMTI set even
  // when `frame` is empty.
  std::vector<std::uint8_t> packet =
      testCard ? stanag_interface::packet::buildTestCardPacket(state)
               : stanag_interface::packet::buildSt0601Packet(
                     state, stanag_interface::vmti::buildVmtiLocalSet(state, frame));

  auto message = std::make_unique<std_msgs::msg::ByteMultiArray>();
  std_msgs::msg::MultiArrayDimension dimension;
  dimension.label = "packet";
  dimension.size = static_cast<std::uint32_t>(packet.size());
  dimension.stride = 1;
  message->layout.dim.push_back(std::move(dimension));
  message->layout.data_offset = 0;
  // Consumers pair the packet with its own picture through the picture's capture stamp.
  node_utility::setKlvPictureStamp(*message, picture ? picture->getTimestamp() : 0);
  // Copied, not moved: the same bytes are decoded below, and `message` is gone once published.
  message->data = packet;
  publisher->publish(std::move(message));

  // Decoding the finished packet, rather than reusing the inputs, makes the payload show what was
  // really sent, with its rounding and its omitted items. An exception from here on costs only the
  // payload, as the packet is already out.
  SwJsonObject payload =
      stanag_interface::payload::buildStanagPayload(klvDecoder_.decode(packet), state);
  // Readers of the payload (the overlays, the MAVLink manager) learn the camera's video is
  // missing: a card has no telemetry of its own.
  if (testCard) payload.insert("TEST_CARD", SwJsonValue(true));
  stanag_interface::payload::writeStanagPayload(namespace_, id, std::move(payload));
}

// Lock-free, since the detection reader may report from a thread of its own. With errors at 10,
// 11, 11.5 and 12 s, the first is printed, the next two are counted, and the one at 12 s is
// printed with "2 more".
void StanagInterfaceNode::reportError_(const std::string& text) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = lastErrorLine_.load(std::memory_order_relaxed);
  const Clock::rep period = std::chrono::duration_cast<Clock::duration>(kErrorLinePeriod).count();
  // The test for 0 lets the first error through even when the clock has just started. If two
  // threads pass the period check together, the exchange lets one print and the other is counted.
  if ((last != 0 && now - last < period) ||
      !lastErrorLine_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    suppressedErrors_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reads and clears in one step, so a report counted at this moment goes into the next line
  // instead of being lost.
  const std::uint64_t suppressed = suppressedErrors_.exchange(0, std::memory_order_relaxed);
  if (suppressed == 0) {
    RCLCPP_ERROR(get_logger(), "%s%s", kTag, text.c_str());
  } else {
    RCLCPP_ERROR(get_logger(), "%s%s (%" PRIu64 " more since the last line)", kTag, text.c_str(),
                 suppressed);
  }
}

}  // namespace

// Makes the node loadable by name into a component container. It has to stay in this source file,
// because the class sits in an unnamed namespace and cannot be named elsewhere.
RCLCPP_COMPONENTS_REGISTER_NODE(StanagInterfaceNode)
