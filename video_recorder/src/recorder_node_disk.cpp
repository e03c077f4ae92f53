// VideoDiskRecorderNode: the disk guard's wiring and the JSON disk status.

#include <algorithm>
#include <chrono>
#include <optional>

#include "video_recorder/MediaRoot.hpp"
#include "video_recorder/VideoDiskRecorderNode.hpp"

namespace {

// Limits are set in MiB while the guard counts bytes: a setting of 500 becomes 524288000.
constexpr uint64_t kMiB = 1048576;
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

}  // namespace

// Returns a copy made under the lock, so the folder and both limits come from the same update and
// the caller can do slow file system work without holding the mutex.
VideoDiskRecorderNode::DiskSettings VideoDiskRecorderNode::currentDiskSettings_() const {
  std::lock_guard<std::mutex> lock(diskSettingsMutex_);
  return diskSettings_;
}

// Copies the three parameters in one locked step. collectDiskStats and onSnapshot read their
// limits from this copy, so a changed parameter has no effect there until this has run.
void VideoDiskRecorderNode::updateDiskSettings_() {
  std::lock_guard<std::mutex> lock(diskSettingsMutex_);
  diskSettings_.videoBase = vid_file_base_;
  diskSettings_.maxDirMb = max_dir_size_mb_;
  diskSettings_.minFreeMb = min_fs_free_mb_;
}

// An empty path means the folder was refused, and error then gives the reason. Callers that need
// just the path may pass a null error.
std::string VideoDiskRecorderNode::resolvedVideoBase_(const DiskSettings& settings,
                                                      std::string* error) const {
  // Resolved at each use: a folder checked when it was set may since have become a link.
  const video_recorder::media::ResolvedBase resolved =
      video_recorder::media::resolveBase(mediaRoot_, settings.videoBase);
  if (error != nullptr) *error = resolved.error;
  return resolved.path;
}

void VideoDiskRecorderNode::configureGuard_(const std::string& base, const DiskSettings& settings,
                                            bool withCallbacks) {
  // Without callbacks both functions stay empty, and the guard is given nothing to publish or stop
  // with. The lambdas hold a plain this, so the guard must not call them once the node is gone.
  DiskSpaceGuard::ExceededCallback onExceeded;
  DiskSpaceGuard::StatsCallback onStats;
  if (withCallbacks) {
    onExceeded = [this](const std::string& reason, const DiskSpaceGuard::Stats& stats) {
      onDiskQuotaExceeded(reason, stats);
    };
    onStats = [this](const DiskSpaceGuard::Stats& stats) { publishDiskStatus(stats, false, ""); };
  }
  // The product is computed in 64 bits: 4096 MiB is 4294967296 bytes, one more than a 32-bit count
  // can hold.
  diskGuard_.configure(diskTimerFactory(), base, static_cast<uint64_t>(settings.maxDirMb) * kMiB,
                       static_cast<uint64_t>(settings.minFreeMb) * kMiB, std::move(onExceeded),
                       std::move(onStats));
}

DiskSpaceGuard::TimerFactory VideoDiskRecorderNode::diskTimerFactory() {
  return [this](std::chrono::milliseconds period, std::function<void()> callback) {
    return DiskSpaceGuard::TimerHandle(create_wall_timer(period, std::move(callback)));
  };
}

std::optional<DiskSpaceGuard::Stats> VideoDiskRecorderNode::collectDiskStats() {
  // During a recording the figures come from the guard set up for it. Otherwise they are measured
  // afresh with the current settings, and nullopt tells the caller to publish nothing.
  if (recording_.load()) return diskGuard_.collect();
  const DiskSettings settings = currentDiskSettings_();
  std::string error;
  const std::string base = resolvedVideoBase_(settings, &error);
  if (base.empty()) {
    // This mutex also covers lastBaseRefusalLog_, which logDue_ reads and updates. It can be taken
    // here because currentDiskSettings_ released it on return; std::mutex must not be locked twice
    // by one thread.
    std::lock_guard<std::mutex> lock(diskSettingsMutex_);
    if (logDue_(lastBaseRefusalLog_, kRefusalLogPeriod)) {
      RCLCPP_WARN(get_logger(), "[RecorderNode] disk status skipped: vid_file_base refused (%s)",
                  error.c_str());
    }
    return std::nullopt;
  }
  // A local guard keeps an idle measurement from touching the configuration of diskGuard_. It gets
  // no timer factory or callbacks, as it serves for a single collect.
  DiskSpaceGuard idle;
  idle.configure(nullptr, base, static_cast<uint64_t>(settings.maxDirMb) * kMiB,
                 static_cast<uint64_t>(settings.minFreeMb) * kMiB, nullptr, nullptr);
  return idle.collect();
}

void VideoDiskRecorderNode::onDiskQuotaExceeded(const std::string& reason,
                                                const DiskSpaceGuard::Stats& stats) {
  // Published before the stop, and also when no stop follows, so the message still describes the
  // recording that reached the limit.
  publishDiskStatus(stats, true, reason);
  // exchange lets one call through: a repeated report finds the flag set and does not stop again.
  // When nothing is recording, the test ends early and the flag is left alone.
  if (recording_.load() && !diskGuardTriggered_.exchange(true)) {
    const std::string text = DiskSpaceGuard::refusalText(stats);
    RCLCPP_ERROR(get_logger(),
                 "Disk guard triggered (%s): dir=%llu limit=%llu free=%llu min=%llu. Stopping "
                 "recording.",
                 text.empty() ? reason.c_str() : text.c_str(),
                 static_cast<unsigned long long>(stats.dir_bytes),
                 static_cast<unsigned long long>(stats.limit_bytes),
                 static_cast<unsigned long long>(stats.fs_free_bytes),
                 static_cast<unsigned long long>(stats.min_free_bytes));
    {
      // Why the recording ended stays in the disk status until the next start.
      std::lock_guard<std::mutex> lock(failureMutex_);
      failure_ = text.empty() ? reason : text;
    }
    stopRecordingInternal();
  }
}

void VideoDiskRecorderNode::onRecorderFailure_(const std::string& reason) {
  std::lock_guard<std::mutex> lock(failureMutex_);
  // Once closing_ is set, no failure is stored and no stop timer is created.
  if (closing_) return;
  failure_ = reason;
  RCLCPP_ERROR(get_logger(), "[RecorderNode:%s] recording failed (%s): stopping the recording",
               get_namespace(), reason.c_str());
  // Not on this thread: the stop's teardown ends the recorder's bus thread.
  failureStop_ = create_wall_timer(std::chrono::milliseconds(0), [this] {
    {
      // A wall timer repeats, so cancel makes it run once. With a zero period it may fire before
      // failureStop_ is assigned; the mutex, held by onRecorderFailure_ until it returns, makes
      // the callback wait for that.
      std::lock_guard<std::mutex> lock(failureMutex_);
      if (failureStop_) failureStop_->cancel();
    }
    stopRecordingInternal();
  });
}

std::string VideoDiskRecorderNode::recordingFailure_() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failure_;
}

void VideoDiskRecorderNode::createDiskStatusPublisher() {
  std::string topic = disk_status_topic_;
  if (topicIsBlank_(topic)) {
    topic = "disk_status";
    RCLCPP_WARN(get_logger(), "[RecorderNode] 'disk_status_topic' is empty: fallback to '%s'",
                topic.c_str());
  }
  // A lifecycle publisher, used through its plain interface: the status goes out whatever the
  // node's lifecycle state.
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr publisher =
      create_publisher<std_msgs::msg::String>(topic, rclcpp::QoS(rclcpp::KeepLast(5)).reliable());
  {
    std::lock_guard<std::mutex> lock(diskStatusPublisherMutex_);
    // After the swap the local variable owns the previous publisher, which is therefore released
    // after the lock has ended.
    diskStatusPublisher_.swap(publisher);
  }
  debugLog("Disk status publisher on " + topic);
}

void VideoDiskRecorderNode::startDiskStatusTimer() {
  if (diskStatusTimer_) diskStatusTimer_->cancel();
  diskStatusTimer_.reset();
  // A period below 1 ms is replaced in the parameter field itself, so 0 reads back as 1000
  // afterwards.
  if (disk_status_period_ms_ < 1) disk_status_period_ms_ = 1000;
  diskStatusPeriodInUse_ = disk_status_period_ms_;
  diskStatusTimer_ = create_wall_timer(std::chrono::milliseconds(disk_status_period_ms_), [this] {
    // While recording, the guard's own checks publish the status.
    if (recording_.load()) return;
    if (const auto stats = collectDiskStats()) publishDiskStatus(*stats, false, "");
  });
}

void VideoDiskRecorderNode::publishDiskStatus(const DiskSpaceGuard::Stats& stats, bool triggered,
                                              const std::string& reason) {
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr publisher;
  {
    std::lock_guard<std::mutex> lock(diskStatusPublisherMutex_);
    // The copy keeps the publisher alive if createDiskStatusPublisher swaps it meanwhile, and
    // publishing happens outside the lock.
    publisher = diskStatusPublisher_;
  }
  if (!publisher) return;
  std_msgs::msg::String message;
  // Read once, so the recording flag and the presence of elapsedMs agree within one message.
  const bool recording = recording_.load();
  std::optional<std::uint64_t> elapsedMs;
  if (recording) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // Clamped before the cast, since a negative difference would become a huge unsigned number. A
    // difference of 2500000000 ns gives 2500 ms.
    elapsedMs =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - recordingSinceNs_)) / 1000000u;
  }
  message.data = diskStatusJson(stats, recording, stopping_.load(), triggered, reason,
                                recordingFailure_(), elapsedMs);
  // An exception leaving this function would keep onDiskQuotaExceeded from reaching its stop.
  try {
    publisher->publish(message);
  } catch (const std::exception& e) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] disk status not published: %s", e.what());
  }
}
