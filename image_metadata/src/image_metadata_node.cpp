// ImageMetadataNode: stamps the platform values and the UTC time into the metadata of every
// picture that capture publishes, and forwards the id on "image_metadata/image".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "PlatformValueTable.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "image_metadata/DeviceInput.hpp"
#include "image_metadata/MetadataStore.hpp"
#include "image_metadata/PictureMetadata.hpp"
#include "image_metadata/UtcTimeSync.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

constexpr char kTag[] = "[ImageMetadataNode] ";
constexpr char kImageTopicIn[] = "image_topic_in";
constexpr char kImageTopicOut[] = "image_topic_out";
constexpr char kPlatformInput[] = "platform_input";
constexpr char kGroundControlTime[] = "topic_ground_control_time";
constexpr size_t kMaxKeepalive = 64;
constexpr int64_t kMissingWarningPeriodNs = 2000LL * 1000 * 1000;
constexpr auto kSlowFrameReportInterval = std::chrono::seconds(60);

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) /
         1e6;
}

class ImageMetadataNode : public node_utility::ConfigurableNode {
 public:
  explicit ImageMetadataNode(const rclcpp::NodeOptions& options);
  ~ImageMetadataNode() override;

 private:
  using Clock = std::chrono::steady_clock;

  void connectIdSubscriber();
  void connectOutputPublisher();
  void connectDeviceMessageSubscriber();
  void connectGroundControlTimeSubscriber();
  void onPictureId(std_msgs::msg::UInt64::UniquePtr msg);
  // A picture on its way: found in the registry, not yet stamped.
  struct Arrived {
    std::shared_ptr<vision::VisionPicture> picture;
    uint64_t id = 0;
    std::optional<int64_t> captureNs;
    Clock::time_point t0;
    Clock::time_point t1;
  };
  // Stamps the picture, keeps it referenced and forwards its id. Called under orderMutex_.
  void stampAndForward_(const Arrived& arrived);
  // Until when the picture waits for later reports (docs/image_metadata.md, "Capture time"),
  // or nothing when it is stamped at once.
  std::optional<int64_t> waitDeadline_(const Arrived& arrived, int64_t nowNs);
  // Stamps the waiting pictures, oldest first, up to the first that still waits (all with
  // `all`). Called under orderMutex_.
  void releaseWaiting_(bool all);
  void waitLoop_();
  void onInput(const device_linker::msg::DeviceMessageArray::ConstSharedPtr& msg);
  void traceTimingIfNeeded(uint64_t id, uint32_t width, uint32_t height, Clock::time_point t0,
                           Clock::time_point t1, Clock::time_point t2, Clock::time_point t3);
  void warnMissingPicture(uint64_t id);
  // When the link read the array's reports (steady clock, nanoseconds), or now when it carries
  // no such time (warned once when it carries another).
  int64_t reportTimeOf_(const device_linker::msg::DeviceMessageArray& array);
  // The picture's capture time (steady clock, nanoseconds), or nothing when it carries none or
  // one of another clock (then the newest reports are taken; warned once).
  std::optional<int64_t> captureTimeOf_(const vision::VisionPicture& picture,
                                        Clock::time_point now);
  // Removes a picture time that is no UTC time (not a 64-bit count of microseconds from
  // 2000 on), as the node's own time rules refuse one; warns the first time.
  void dropUnusableTime_(vision::VisionPicture::BaseMetadata& metadata, uint64_t id);
  static void keepOnlyTestCardMetadata_(vision::VisionPicture::BaseMetadata& metadata);
  // A card knows nothing of the sensor it stands for (the capture makes it from no picture):
  // the sensor's kind and model of the last real picture are remembered and given to it.
  void rememberOrLendSensor_(vision::VisionPicture::BaseMetadata& metadata, bool testCard);

  bool debugOn() const { return private_debug_mode || private_debug_verbeux_mode; }
  void debugLine(const char* file, int line, const std::string& text) const;
  void logMappingTable() const;

  const std::string namespace_;  // the camera's: its picture registry and its name

  std::mutex subscriptionMutex_;
  std::mutex publisherMutex_;
  std::mutex storeMutex_;
  std::mutex timeMutex_;
  std::mutex keepaliveMutex_;
  std::mutex sensorMutex_;
  vision::VisionPicture::BaseMetadata lastSensor_;

  std::string imageTopicIn_;
  std::string imageTopicOut_;
  std::string platformInput_;
  std::string topicGroundControlTime_;

  int camIdFilter_ = 0;
  int minSatellites_ = 4;
  int forwardedKeepaliveFrames_ = 16;
  bool timingEnabled_ = true;
  int timingPeriodFrames_ = 60;
  double timingSlowFrameMs_ = 5.0;

  int32_t satelliteCount_ = 0;
  uint64_t lastGnssTime_ = 0;
  std::atomic<uint64_t> timingCounter_{0};
  // Slow frames come in runs on a busy machine: one line per interval at most, which counts
  // the frames held back since the last one and the slowest of them.
  std::mutex slowFrameMutex_;
  bool slowFrameWarned_ = false;
  Clock::time_point lastSlowFrameWarning_{};
  uint64_t slowFramesHeld_ = 0;
  double slowestHeldMs_ = 0;
  // Node-clock nanoseconds of the last missing-picture warning; per node, so one camera's missing
  // pictures never hide the other's.
  std::atomic<int64_t> lastMissingWarningNs_{INT64_MIN};
  std::atomic<bool> warnedUnusableTime_{false};
  std::atomic<bool> warnedForeignCaptureTime_{false};
  std::atomic<bool> warnedForeignReportTime_{false};

  std::deque<std::shared_ptr<vision::VisionPicture>> keepalive_;
  // Pictures captured after the newest reports wait for the next ones, in arrival order; a
  // picture never overtakes an earlier one. A thread of its own stamps those whose wait ran out.
  // orderMutex_ is taken before storeMutex_, never while holding it.
  std::mutex orderMutex_;
  std::condition_variable waitChanged_;
  std::deque<Arrived> waiting_;
  bool stopping_ = false;
  std::thread waitThread_;
  image_metadata::MetadataStore store_;
  std::shared_ptr<image_metadata::UtcTimeSync::Config> timeSyncConfig_;
  image_metadata::UtcTimeSync timeSync_;

  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr idSubscription_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr timeSubscription_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr deviceSubscription_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr outputPublisher_;
};

#define IMAGE_METADATA_DEBUG(text)                        \
  do {                                                    \
    if (debugOn()) debugLine(__FILE__, __LINE__, (text)); \
  } while (0)

ImageMetadataNode::ImageMetadataNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("ImageMetadataNode", options),
      namespace_(get_namespace()),
      timeSyncConfig_(std::make_shared<image_metadata::UtcTimeSync::Config>()),
      timeSync_(timeSyncConfig_, [this](const std::string&, const std::string& text) {
        IMAGE_METADATA_DEBUG(kTag + text);
      }) {
  timeSyncConfig_->min_delta_threshold_sec = 10.0;

  registerConfig<std::string>(imageTopicIn_, kImageTopicIn, "/core_capture/camera/image",
                              [this](const std::string&) { connectIdSubscriber(); });
  registerConfig<std::string>(imageTopicOut_, kImageTopicOut, "image_metadata/image",
                              [this](const std::string&) { connectOutputPublisher(); });
  registerConfig<std::string>(platformInput_, kPlatformInput, "/platform_metadata/input",
                              [this](const std::string&) { connectDeviceMessageSubscriber(); });
  registerConfig<int>(camIdFilter_, "cam_id_filter", 0);
  registerConfig<std::string>(topicGroundControlTime_, kGroundControlTime,
                              "/controlStation/time_update",
                              [this](const std::string&) { connectGroundControlTimeSubscriber(); });
  registerConfig<double>(timeSyncConfig_->min_delta_threshold_sec, "min_delta_threshold_sec", 10.0);
  registerConfig<int>(minSatellites_, "min_satellites", 4);
  registerConfig<int>(forwardedKeepaliveFrames_, "forwarded_keepalive_frames", 16);
  registerConfig<bool>(timingEnabled_, "timing.enabled", true);
  registerConfig<int>(timingPeriodFrames_, "timing.period_frames", 60);
  registerConfig<double>(timingSlowFrameMs_, "timing.slow_frame_ms", 5.0);

  // A configured name that cannot make an endpoint stops the node here, naming the setting,
  // before any connection exists; later set requests are checked before anything is released.
  guardTopicSettings({kImageTopicIn, kImageTopicOut, kPlatformInput, kGroundControlTime}, kTag);

  logMappingTable();

  connectIdSubscriber();
  connectOutputPublisher();
  connectDeviceMessageSubscriber();
  connectGroundControlTimeSubscriber();
  waitThread_ = std::thread([this] { waitLoop_(); });
}

ImageMetadataNode::~ImageMetadataNode() {
  {
    std::lock_guard<std::mutex> lock(orderMutex_);
    stopping_ = true;
  }
  waitChanged_.notify_all();
  if (waitThread_.joinable()) waitThread_.join();
  // Nothing is lost: the pictures still waiting go out with what is known now.
  std::lock_guard<std::mutex> lock(orderMutex_);
  releaseWaiting_(true);
}

void ImageMetadataNode::waitLoop_() {
  std::unique_lock<std::mutex> lock(orderMutex_);
  while (!stopping_) {
    if (waiting_.empty()) {
      waitChanged_.wait(lock);
      continue;
    }
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    const std::optional<int64_t> deadline = waitDeadline_(waiting_.front(), nowNs);
    if (deadline) {
      waitChanged_.wait_until(lock, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::nanoseconds(*deadline))));
    }
    if (!stopping_) releaseWaiting_(false);
  }
}

std::optional<int64_t> ImageMetadataNode::waitDeadline_(const Arrived& arrived, int64_t nowNs) {
  if (!arrived.captureNs) return std::nullopt;
  std::optional<int64_t> deadline;
  {
    std::lock_guard<std::mutex> lock(storeMutex_);
    deadline =
        image_metadata::metadata::reportWaitDeadline(store_, camIdFilter_, *arrived.captureNs);
  }
  if (deadline && *deadline <= nowNs) return std::nullopt;
  return deadline;
}

void ImageMetadataNode::releaseWaiting_(bool all) {
  while (!waiting_.empty()) {
    const Clock::time_point now = Clock::now();
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    Arrived& front = waiting_.front();
    if (!all && waitDeadline_(front, nowNs)) break;
    // Its time in this node starts now: the wait is no slowness of the node's.
    front.t0 = now;
    front.t1 = now;
    stampAndForward_(front);
    waiting_.pop_front();
  }
}

void ImageMetadataNode::logMappingTable() const {
  // One table a process, read by whichever node comes first: that one says what it did.
  std::vector<std::pair<bool, std::string>> lines;
  image_metadata::input::loadActiveMappingTableWith(
      [&lines](image_metadata::input::MappingTableReport& report) {
        return image_metadata::loadPlatformValueTableAtStart(image_metadata::input::kMappingFile,
                                                             report, lines);
      });
  for (const auto& [isError, line] : lines) {
    if (isError) {
      RCLCPP_ERROR(get_logger(), "%s%s", kTag, line.c_str());
    } else {
      RCLCPP_WARN(get_logger(), "%s%s", kTag, line.c_str());
    }
  }
  const image_metadata::input::MappingTableReport report =
      image_metadata::input::activeMappingTableReport();
  if (!report.error.empty()) {
    RCLCPP_ERROR(get_logger(),
                 "%splatform value table '%s' not used: %s; no platform value is stamped", kTag,
                 report.source.c_str(), report.error.c_str());
    return;
  }
  for (const std::string& problem : report.problems) {
    RCLCPP_WARN(get_logger(), "%splatform value table '%s': %s (entry left out)", kTag,
                report.source.c_str(), problem.c_str());
  }
  RCLCPP_INFO(get_logger(), "%splatform value table: %zu entries (%s)", kTag, report.entryCount,
              report.source.c_str());
}

void ImageMetadataNode::connectIdSubscriber() {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  idSubscription_.reset();
  if (isBlank(imageTopicIn_)) {
    RCLCPP_WARN(get_logger(), "%s'image_topic_in' is empty: picture id subscription disabled",
                kTag);
    return;
  }
  idSubscription_ = create_subscription<std_msgs::msg::UInt64>(
      imageTopicIn_, rclcpp::QoS(rclcpp::KeepLast(32)).best_effort(),
      [this](std_msgs::msg::UInt64::UniquePtr msg) { onPictureId(std::move(msg)); });
}

void ImageMetadataNode::connectOutputPublisher() {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  outputPublisher_.reset();
  if (isBlank(imageTopicOut_)) {
    RCLCPP_WARN(get_logger(), "%s'image_topic_out' is empty: image output publisher disabled",
                kTag);
    return;
  }
  outputPublisher_ = create_publisher<std_msgs::msg::UInt64>(
      imageTopicOut_, rclcpp::QoS(rclcpp::KeepLast(32)).best_effort());
}

void ImageMetadataNode::connectDeviceMessageSubscriber() {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  deviceSubscription_.reset();
  if (isBlank(platformInput_)) {
    RCLCPP_WARN(get_logger(), "%s'platform_input' is empty: device input subscription disabled",
                kTag);
    return;
  }
  deviceSubscription_ = create_subscription<device_linker::msg::DeviceMessageArray>(
      platformInput_, rclcpp::QoS(rclcpp::KeepLast(50)).reliable(),
      [this](const device_linker::msg::DeviceMessageArray::ConstSharedPtr& msg) { onInput(msg); });
}

void ImageMetadataNode::connectGroundControlTimeSubscriber() {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  timeSubscription_.reset();
  if (isBlank(topicGroundControlTime_)) {
    RCLCPP_WARN(get_logger(),
                "%s'topic_ground_control_time' is empty: time sync subscription disabled", kTag);
    return;
  }
  timeSubscription_ = create_subscription<std_msgs::msg::UInt64>(
      topicGroundControlTime_, rclcpp::QoS(rclcpp::KeepLast(10)).reliable(),
      [this](const std_msgs::msg::UInt64::ConstSharedPtr& msg) {
        if (!msg) return;
        // Handed on as it comes: the synchroniser refuses times it cannot use.
        timeSync_.processTimeUpdate(msg->data,
                                    image_metadata::UtcTimeSync::TimeSource::GroundControl);
      });
}

void ImageMetadataNode::onInput(const device_linker::msg::DeviceMessageArray::ConstSharedPtr& msg) {
  if (!msg) return;
  // A report is taken as of the time the link read it from the device (its arrival here when the
  // array carries none), less its entry's report delay (docs/image_metadata.md, "Capture time").
  const int64_t receivedNs = reportTimeOf_(*msg);
  std::unique_lock<std::mutex> lock(storeMutex_);
  image_metadata::input::ingestDeviceMessageArray(
      *image_metadata::input::activeMappingTable(), *msg, store_, receivedNs,
      [this](int32_t n) {
        std::lock_guard<std::mutex> timeLock(timeMutex_);
        satelliteCount_ = n;
      },
      [this](uint64_t t) {
        std::lock_guard<std::mutex> timeLock(timeMutex_);
        if (satelliteCount_ < minSatellites_) return;
        if (lastGnssTime_ != 0 && t == lastGnssTime_) return;
        lastGnssTime_ = t;
        timeSync_.processTimeUpdate(t, image_metadata::UtcTimeSync::TimeSource::Gnss);
      },
      {});
  lock.unlock();
  // Pictures waiting for this report go out now (the order lock is taken before the store's).
  std::lock_guard<std::mutex> order(orderMutex_);
  if (!waiting_.empty()) releaseWaiting_(false);
}

void ImageMetadataNode::onPictureId(std_msgs::msg::UInt64::UniquePtr msg) {
  const Clock::time_point t0 = Clock::now();
  {
    std::lock_guard<std::mutex> lock(publisherMutex_);
    if (!outputPublisher_) return;
  }
  if (!msg || msg->data == 0) return;
  const uint64_t id = msg->data;

  std::shared_ptr<vision::VisionPicture> picture =
      vision::VisionPictureRegistry::instance(namespace_).get(id);
  if (!picture) {
    warnMissingPicture(id);
    return;
  }
  Arrived arrived{picture, id, captureTimeOf_(*picture, t0), t0, Clock::now()};
  std::lock_guard<std::mutex> order(orderMutex_);
  if (!waiting_.empty()) releaseWaiting_(false);
  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (waiting_.empty() && !waitDeadline_(arrived, nowNs)) {
    stampAndForward_(arrived);
    return;
  }
  waiting_.push_back(std::move(arrived));
  waitChanged_.notify_all();
}

void ImageMetadataNode::stampAndForward_(const Arrived& arrived) {
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr publisher;
  {
    std::lock_guard<std::mutex> lock(publisherMutex_);
    publisher = outputPublisher_;
  }
  if (!publisher) return;
  const std::shared_ptr<vision::VisionPicture>& picture = arrived.picture;
  const uint64_t id = arrived.id;
  const Clock::time_point t0 = arrived.t0;
  const Clock::time_point t1 = arrived.t1;
  const uint32_t width = picture->width();
  const uint32_t height = picture->height();

  vision::VisionPicture::BaseMetadata metadata;
  const std::optional<int64_t> captureNs = arrived.captureNs;
  std::vector<std::string> withheld;
  {
    std::lock_guard<std::mutex> lock(storeMutex_);
    std::optional<uint64_t> utc;
    if (timeSync_.hasEpochSync()) {
      // The time the picture was taken, not the time it reached us.
      utc = captureNs ? timeSync_.getTimestampUsecAt(
                            Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                std::chrono::nanoseconds(*captureNs))))
                      : timeSync_.getTimestampUsec();
    }
    metadata = image_metadata::metadata::buildPictureBaseMetadata(
        store_, utc, camIdFilter_, namespace_, width, height, captureNs, &withheld);
    const uint64_t counter = ++store_.pictureCounter;
    for (auto it = store_.entries.begin(); it != store_.entries.end();) {
      if (it->second.expiring && it->second.expiryCount <= counter) {
        it = store_.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What an earlier stage stamped (the simulator's time, position and frame centre) stays; a
  // value of ours replaces one under the same key.
  if (picture->hasBaseMetadata()) {
    vision::VisionPicture::BaseMetadata merged = picture->baseMetadata();
    for (auto& entry : metadata) merged.insert_or_assign(entry.first, std::move(entry.second));
    // A value of ours too old for this picture is none: an earlier stage's under the same key
    // is not the platform's at the capture time either.
    for (const std::string& key : withheld) merged.erase(key);
    metadata = std::move(merged);
    dropUnusableTime_(metadata, id);
  }
  const bool testCard = vision::isTestCard(metadata);
  if (testCard) keepOnlyTestCardMetadata_(metadata);
  rememberOrLendSensor_(metadata, testCard);
  picture->setBaseMetadata(std::move(metadata));
  const Clock::time_point t2 = Clock::now();

  {
    std::lock_guard<std::mutex> lock(keepaliveMutex_);
    const int wanted = forwardedKeepaliveFrames_;
    if (wanted <= 0) {
      keepalive_.clear();
    } else {
      const size_t n = std::min<size_t>(static_cast<size_t>(wanted), kMaxKeepalive);
      keepalive_.push_back(picture);
      while (keepalive_.size() > n) keepalive_.pop_front();
    }
  }
  std_msgs::msg::UInt64 out;
  out.data = id;
  publisher->publish(out);
  const Clock::time_point t3 = Clock::now();

  traceTimingIfNeeded(id, width, height, t0, t1, t2, t3);
}

void ImageMetadataNode::warnMissingPicture(uint64_t id) {
  const int64_t now = get_clock()->now().nanoseconds();
  int64_t last = lastMissingWarningNs_.load(std::memory_order_relaxed);
  // The first warning always goes out; later ones once the period has passed on the node clock
  // (or the clock went back).
  if (last != INT64_MIN && now >= last && now - last < kMissingWarningPeriodNs) return;
  if (!lastMissingWarningNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  RCLCPP_WARN(get_logger(), "%ssource picture missing for id=%lu", kTag,
              static_cast<unsigned long>(id));
}

std::optional<int64_t> ImageMetadataNode::captureTimeOf_(const vision::VisionPicture& picture,
                                                         Clock::time_point now) {
  // Pictures reach this node within a few frames of their capture; a time far from the steady
  // clock's is not one of it.
  constexpr int64_t kPlausibleNs = 10LL * 1000 * 1000 * 1000;
  const uint64_t stamp = picture.getTimestamp();
  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (stamp != 0 && stamp <= static_cast<uint64_t>(INT64_MAX)) {
    const int64_t t = static_cast<int64_t>(stamp);
    if (t > nowNs - kPlausibleNs && t < nowNs + kPlausibleNs) return t;
  }
  if (!warnedForeignCaptureTime_.exchange(true)) {
    RCLCPP_WARN(get_logger(),
                "%spicture time stamp %llu is no steady-clock capture time (now %lld): the newest "
                "platform values are stamped, whatever their age (reported once)",
                kTag, static_cast<unsigned long long>(stamp), static_cast<long long>(nowNs));
  }
  return std::nullopt;
}

int64_t ImageMetadataNode::reportTimeOf_(const device_linker::msg::DeviceMessageArray& array) {
  // The link's read precedes this arrival by the transport through two processes (milliseconds,
  // tens under load); a time after now or seconds before it is not such a read.
  constexpr int64_t kPlausibleNs = 10LL * 1000 * 1000 * 1000;
  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const int64_t read = array.received_ns;
  if (read == 0) return nowNs;
  if (read <= nowNs && read > nowNs - kPlausibleNs) return read;
  if (!warnedForeignReportTime_.exchange(true)) {
    RCLCPP_WARN(get_logger(),
                "%sreport read time %lld is no steady-clock time of this machine (now %lld): "
                "reports are taken as of their arrival (reported once)",
                kTag, static_cast<long long>(read), static_cast<long long>(nowNs));
  }
  return nowNs;
}

void ImageMetadataNode::dropUnusableTime_(vision::VisionPicture::BaseMetadata& metadata,
                                          uint64_t id) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  const auto it = metadata.find(Keys::kUtcTimestampUs);
  if (it == metadata.end()) return;
  const uint64_t* usec = std::get_if<uint64_t>(&it->second);
  if (usec != nullptr && *usec >= image_metadata::UtcTimeSync::kEarliestValidUsec) return;
  metadata.erase(it);
  if (warnedUnusableTime_.exchange(true)) return;
  RCLCPP_WARN(get_logger(),
              "%spicture id=%lu carries no usable UTC time (before 2000, or not a 64-bit count "
              "of microseconds): left out until the node has a time reference (reported once)",
              kTag, static_cast<unsigned long>(id));
}

void ImageMetadataNode::keepOnlyTestCardMetadata_(vision::VisionPicture::BaseMetadata& metadata) {
  // A test card shows no scene: the gimbal's angles, the platform's attitude and position and the
  // frame's geometry are not the picture's, and would go out in the KLV as if it were. Which
  // camera it stands for, when it was made and the mark stay.
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  static const std::string* const kKept[] = {
      &Keys::kSourceNs,        &Keys::kCameraIndex,          &Keys::kCameraName,
      &Keys::kCameraModelName, &Keys::kCameraType,           &Keys::kUtcTimestampUs,
      &Keys::kGimbalModelCode, &Keys::kPartNumber,           &Keys::kSerialNumber,
      &Keys::kSoftwareVersion, &vision::kTestCardMetadataKey};
  for (auto it = metadata.begin(); it != metadata.end();) {
    const bool kept = std::any_of(std::begin(kKept), std::end(kKept),
                                  [&](const std::string* key) { return *key == it->first; });
    it = kept ? std::next(it) : metadata.erase(it);
  }
}

void ImageMetadataNode::rememberOrLendSensor_(vision::VisionPicture::BaseMetadata& metadata,
                                              bool testCard) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  static const std::string* const kSensorKeys[] = {&Keys::kCameraType, &Keys::kCameraModelName};
  std::lock_guard<std::mutex> lock(sensorMutex_);
  for (const std::string* key : kSensorKeys) {
    const auto it = metadata.find(*key);
    if (!testCard) {
      if (it != metadata.end()) {
        lastSensor_.insert_or_assign(*key, it->second);
      } else {
        lastSensor_.erase(*key);
      }
    } else if (it == metadata.end()) {
      const auto known = lastSensor_.find(*key);
      if (known != lastSensor_.end()) metadata.insert_or_assign(*key, known->second);
    }
  }
}

void ImageMetadataNode::traceTimingIfNeeded(uint64_t id, uint32_t width, uint32_t height,
                                            Clock::time_point t0, Clock::time_point t1,
                                            Clock::time_point t2, Clock::time_point t3) {
  if (!timingEnabled_) return;
  const uint64_t k = timingCounter_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t period = static_cast<uint64_t>(std::max(timingPeriodFrames_, 1));
  const bool routine = k == 0 || (k + 1) % period == 0;
  const double total = msBetween(t0, t3);
  const double lookup = msBetween(t0, t1);
  const double metadata = msBetween(t1, t2);
  const double publish = msBetween(t2, t3);
  size_t ringSize = 0;
  // A frame at the limit is no slow frame.
  if (total > timingSlowFrameMs_) {
    uint64_t held = 0;
    double slowest = 0;
    {
      std::lock_guard<std::mutex> lock(slowFrameMutex_);
      if (slowFrameWarned_ && t3 - lastSlowFrameWarning_ < kSlowFrameReportInterval) {
        ++slowFramesHeld_;
        slowestHeldMs_ = std::max(slowestHeldMs_, total);
        return;
      }
      slowFrameWarned_ = true;
      lastSlowFrameWarning_ = t3;
      held = std::exchange(slowFramesHeld_, 0);
      slowest = std::exchange(slowestHeldMs_, 0.0);
    }
    {
      std::lock_guard<std::mutex> lock(keepaliveMutex_);
      ringSize = keepalive_.size();
    }
    char more[128] = "";
    if (held > 0) {
      std::snprintf(more, sizeof more,
                    "; %lu more slow frames since the last report, the slowest %.3fms",
                    static_cast<unsigned long>(held), slowest);
    }
    // Information for tuning, nothing an operator acts on.
    RCLCPP_INFO(
        get_logger(),
        "%sslow frame (limit %.1fms): id=%lu size=%ux%u total=%.3fms lookup=%.3fms metadata=%.3fms "
        "publish=%.3fms keepalive=%zu%s",
        kTag, timingSlowFrameMs_, static_cast<unsigned long>(id), width, height, total, lookup,
        metadata, publish, ringSize, more);
    return;
  }
  if (!routine || !debugOn()) return;
  {
    std::lock_guard<std::mutex> lock(keepaliveMutex_);
    ringSize = keepalive_.size();
  }
  std::ostringstream line;
  line << kTag << "timing id=" << id << " size=" << width << "x" << height << " total=" << total
       << "ms"
       << " lookup=" << lookup << "ms"
       << " metadata=" << metadata << "ms"
       << " publish=" << publish << "ms"
       << " keepalive=" << ringSize;
  debugLine(__FILE__, __LINE__, line.str());
}

void ImageMetadataNode::debugLine(const char* file, int line, const std::string& text) const {
  if (!debugOn()) return;
  if (private_debug_verbeux_mode) {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s:%d - %s", file, line, text.c_str());
  } else {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
  }
}

}  // namespace

RCLCPP_COMPONENTS_REGISTER_NODE(ImageMetadataNode)
