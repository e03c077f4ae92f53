// Disk status watch: the recorders' JSON disk status per camera, reported as item 0x84 when it
// changes, and a stopped recorder or an exceeded quota applied to the recording state.
#include <cmath>
#include <limits>

#include "NodeSupport.hpp"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "ground_control_app/GroundControlApp.hpp"

namespace {

using ground_control::formatText;

// In percentage points: 42.10 and 42.14 count as equal, 42.10 and 42.20 do not.
constexpr double kPercentTolerance = 0.05;

// Gives a usable count for whatever the JSON holds: -5 gives 0, 12.9 gives 12, and a text gives 0
// even if it spells a number.
std::uint64_t byteCount(const SwJsonValue& v) {
  switch (v.type()) {
    case SwJsonValue::Integer:
      return v.intValue() < 0 ? 0 : static_cast<std::uint64_t>(v.intValue());
    case SwJsonValue::Bool:
      return v.boolValue() ? 1 : 0;
    case SwJsonValue::Double: {
      const double d = v.doubleValue();
      if (!(d > 0.0)) return 0;  // negative, zero and not-a-number
      // 2^64 and above saturate instead of converting with undefined behaviour.
      if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default:
      return 0;
  }
}

double number(const SwJsonValue& v) {
  switch (v.type()) {
    case SwJsonValue::Double:
      return v.doubleValue();
    case SwJsonValue::Integer:
      return static_cast<double>(v.intValue());
    case SwJsonValue::Bool:
      return v.boolValue() ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// Any non-zero number counts as true, but a text such as "true" reads as false.
bool flag(const SwJsonValue& v) {
  switch (v.type()) {
    case SwJsonValue::Bool:
      return v.boolValue();
    case SwJsonValue::Integer:
      return v.intValue() != 0;
    case SwJsonValue::Double:
      return v.doubleValue() != 0.0;
    default:
      return false;
  }
}

// The reason and the elapsed recording time are left out, and publishDiskStatusDv sends neither;
// the elapsed time would make nearly every status of a running recording look new. The comparison
// is with the last published values, so slow drift adds up: with all else equal, 42.00 published
// holds back 42.04 but lets 42.06 through.
bool sameMetrics(const GroundControlApp::DiskMetrics& a, const GroundControlApp::DiskMetrics& b) {
  return a.remainingBytes == b.remainingBytes && a.maxBytes == b.maxBytes &&
         std::fabs(a.percentUsed - b.percentUsed) <= kPercentTolerance &&
         a.quotaExceeded == b.quotaExceeded && a.hasRecording == b.hasRecording &&
         a.recording == b.recording && a.fsTotalBytes == b.fsTotalBytes &&
         a.fsFreeBytes == b.fsFreeBytes && a.fsUsedBytes == b.fsUsedBytes &&
         a.minFreeBytes == b.minFreeBytes && a.hasCanRecord == b.hasCanRecord &&
         a.canRecord == b.canRecord;
}

}  // namespace

// Examples with an empty suffix: "cam1/" gives "/cam1/disk_status", and both "" and "/" give
// "/disk_status".
std::string GroundControlApp::diskStatusTopicFor(const std::string& ns, const std::string& suffix) {
  std::string normalized = ns.empty() ? "/" : ns;
  if (normalized.front() != '/') normalized.insert(normalized.begin(), '/');
  while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
  const std::string tail = suffix.empty() ? "disk_status" : suffix;
  return normalized == "/" ? "/" + tail : normalized + "/" + tail;
}

// The caller holds diskMutex. The three vectors keep one length, so a single bounds check serves
// them all. Entries that stay keep their values; added ones start with invalid metrics, which
// publishDiskStatusDv skips.
void GroundControlApp::syncDiskVectorsSize_unsafe(std::size_t n) {
  diskCurrent_.resize(n);
  diskPublished_.resize(n);
  diskSubscriptions_.resize(n);
}

void GroundControlApp::startDiskStatusWatch() {
  refreshDiskStatusSubscriptions();
}

// The whole new set is built before installDiskSubscriptions_ touches the one in use.
void GroundControlApp::refreshDiskStatusSubscriptions() {
  installDiskSubscriptions_(makeDiskSubscriptions_(cameraNamespaces()));
}

GroundControlApp::DiskSubscriptions GroundControlApp::makeDiskSubscriptions_(
    const std::vector<std::string>& namespaces) {
  DiskSubscriptions subscriptions;
  subscriptions.reserve(namespaces.size());
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    const std::string topic = diskStatusTopicFor(namespaces[i], diskStatusTopic_);
    // The camera id is the index in the namespace list, captured by value because the loop is long
    // over when a message arrives.
    const int cam = static_cast<int>(i);
    try {
      // A best-effort subscription matches both reliable and best-effort publishers. With a depth
      // of one, a newer status replaces one still waiting.
      subscriptions.push_back(create_subscription<std_msgs::msg::String>(
          topic, rclcpp::QoS(rclcpp::KeepLast(1)).best_effort(),
          [this, cam](std::shared_ptr<std_msgs::msg::String> msg) {
            onDiskStatusMsg(cam, std::move(msg));
          }));
    } catch (const std::exception& e) {
      // Every subscription in use stays: the change that asked for this topic is refused.
      ground_control::refuseTopic(
          get_logger(), ("disk status topic of camera " + std::to_string(i)).c_str(), topic, e);
    }
    GC_DEBUG("[disk] subscribed cam " + std::to_string(i) + " -> " + topic);
  }
  return subscriptions;
}

void GroundControlApp::installDiskSubscriptions_(DiskSubscriptions subscriptions) {
  {
    std::lock_guard<std::mutex> lock(diskMutex);
    syncDiskVectorsSize_unsafe(subscriptions.size());
    diskSubscriptions_.swap(subscriptions);
  }
  // `subscriptions` now holds the old ones, released here without the mutex.
}

// Stores a status, then applies it to the recording state, then reports it. Text that is not a
// JSON object with the three quota fields is dropped before anything changes, so it does not count
// as hearing the recorder either.
void GroundControlApp::onDiskStatusMsg(int cam, std::shared_ptr<std_msgs::msg::String> msg) {
  if (!msg) return;
  SwJsonDocument document;
  SwString error;
  if (!document.loadFromJson(SwString(msg->data), error)) {
    RCLCPP_WARN(get_logger(), "[disk] JSON parse error cam %d: %s", cam, error.c_str());
    return;
  }
  if (!document.isObject()) return;
  const SwJsonObject& status = document.root().toObject();
  if (!status.contains("max_bytes") || !status.contains("remaining_bytes") ||
      !status.contains("percent_used")) {
    return;
  }
  DiskMetrics m;
  m.valid = true;
  m.maxBytes = byteCount(status.value("max_bytes"));
  m.remainingBytes = byteCount(status.value("remaining_bytes"));
  m.percentUsed = number(status.value("percent_used"));
  m.quotaExceeded = flag(status.value("quota_exceeded"));
  // Presence is kept apart from the value: m.recording alone cannot tell a recorder that says it
  // stopped from one that says nothing about it. can_record is treated the same way.
  m.hasRecording = status.contains("recording");
  m.recording = flag(status.value("recording"));
  m.fsTotalBytes = byteCount(status.value("fs_total_bytes"));
  m.fsFreeBytes = byteCount(status.value("fs_free_bytes"));
  m.fsUsedBytes = byteCount(status.value("fs_used_bytes"));
  m.minFreeBytes = byteCount(status.value("min_free_bytes"));
  m.hasCanRecord = status.contains("can_record");
  m.canRecord = flag(status.value("can_record"));
  if (status.contains("reason")) m.reason = status.value("reason").toString();
  if (status.contains("recording_elapsed_ms"))
    m.recordingElapsedMs = byteCount(status.value("recording_elapsed_ms"));
  {
    std::lock_guard<std::mutex> lock(diskMutex);
    // A callback may still run after the camera list has shrunk, so the vectors grow again rather
    // than being indexed past their end.
    if (static_cast<std::size_t>(cam) >= diskCurrent_.size()) syncDiskVectorsSize_unsafe(cam + 1);
    diskCurrent_[cam] = m;
  }
  // The lock is released by now, as publishDiskStatusDv takes diskMutex again. One status can
  // switch the recording in one direction only: noteRecorderHeard_ needs a recording within quota,
  // syncRecordingStateFromDiskStatus a stopped one or an exceeded quota.
  noteRecorderHeard_(cam, m);
  syncRecordingStateFromDiskStatus(cam, m);
  publishDiskStatusDv(cam);
}

// Works on copies taken under diskMutex, so that no value is sent while the mutex is held.
void GroundControlApp::publishDiskStatusDv(int cam) {
  if (cam < 0) return;
  DiskMetrics current;
  DiskMetrics published;
  {
    std::lock_guard<std::mutex> lock(diskMutex);
    if (static_cast<std::size_t>(cam) >= diskCurrent_.size()) return;
    current = diskCurrent_[cam];
    published = diskPublished_[cam];
  }
  if (!current.valid) return;
  // Until a first report has gone out, published is invalid and the status is sent whatever it
  // holds.
  if (published.valid && sameMetrics(current, published)) return;
  sendDv(kDevice, kItemDisk, "diskMaxBytes", static_cast<double>(current.maxBytes));
  sendDv(kDevice, kItemDisk, "diskRemainingBytes", static_cast<double>(current.remainingBytes));
  sendDv(kDevice, kItemDisk, "diskPercentUsed", current.percentUsed);
  sendDv(kDevice, kItemDisk, "diskQuotaExceeded", current.quotaExceeded ? 1 : 0);
  if (current.hasCanRecord) {
    // The volume as the recorder measured it (statvfs), its floor and whether it can record:
    // what a storage report shows, rather than the folder quota.
    sendDv(kDevice, kItemDisk, "diskTotalBytes", static_cast<double>(current.fsTotalBytes));
    sendDv(kDevice, kItemDisk, "diskFreeBytes", static_cast<double>(current.fsFreeBytes));
    sendDv(kDevice, kItemDisk, "diskUsedBytes", static_cast<double>(current.fsUsedBytes));
    sendDv(kDevice, kItemDisk, "diskMinFreeBytes", static_cast<double>(current.minFreeBytes));
    sendDv(kDevice, kItemDisk, "diskCanRecord", current.canRecord ? 1 : 0);
  }
  // The size is checked again because the vectors may have shrunk during sending. What gets stored
  // is the copy that was sent, not diskCurrent_, which a newer status may have replaced; that one
  // is then still compared with what the operator received.
  std::lock_guard<std::mutex> lock(diskMutex);
  if (static_cast<std::size_t>(cam) < diskPublished_.size()) diskPublished_[cam] = current;
}

// Cameras whose status has not changed since their last report send nothing. If the list shrinks
// during the loop, publishDiskStatusDv returns early for the indexes that are gone.
void GroundControlApp::publishAllDiskStatusDv() {
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(diskMutex);
    n = diskCurrent_.size();
  }
  for (std::size_t i = 0; i < n; ++i) publishDiskStatusDv(static_cast<int>(i));
}

// Notes when the recorder was last heard and, if it records while this node shows it off, switches
// the display on. The state changes under recordMutex; the values are sent afterwards from copies.
void GroundControlApp::noteRecorderHeard_(int cam, const DiskMetrics& m) {
  if (cam < 0) return;
  const std::size_t i = static_cast<std::size_t>(cam);
  bool shown = false;
  bool learned = false;
  std::uint32_t seconds = 0;
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (i >= recordingActive.size()) syncRecordVectorsSize_unsafe(i + 1);
    const auto now = std::chrono::steady_clock::now();
    // Any accepted status counts as a sign of life, even one without a "recording" field.
    recorderHeardAt[i] = now;
    // The recorder owns the recording: one it says goes on is shown, counted from its start,
    // whether this node switched it off for the recorder's silence or never knew of it (it
    // started again while the camera recorded). A stop asked for and not yet seen in the
    // recorder's status is not undone by a status sent before it.
    if (m.hasRecording && m.recording && !m.quotaExceeded && !recordingActive[i] &&
        !recordStopAsked[i]) {
      // True when the recording was off for a reason other than silence. It has to be read before
      // recorderSilenced is cleared below.
      learned = !recorderSilenced[i];
      // With 90500 ms elapsed, the start lies 90.5 s back and the counter shows 90. Without an
      // elapsed time, a recording silenced earlier keeps its old start, so the silent stretch
      // counts too, while a newly learned one starts at 0.
      if (m.recordingElapsedMs) {
        recordingStart[i] = now - std::chrono::milliseconds(*m.recordingElapsedMs);
      } else if (learned) {
        recordingStart[i] = now;
      }
      recorderSilenced[i] = false;
      recordingActive[i] = true;
      seconds = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - recordingStart[i]).count());
      recordingSeconds[i] = seconds;
      shown = true;
    } else if (m.hasRecording && !m.recording) {
      // A recorder that says it stopped is no longer silent, so a recording it starts later is
      // treated as learned and does not reuse the old start.
      recorderSilenced[i] = false;
    }
  }
  if (!shown) return;
  sendRecordingValues_(i, true, seconds);
  {
    // The mutex is taken again because sendRecordingMask_unsafe is called with recordMutex held.
    std::lock_guard<std::mutex> lock(recordMutex);
    sendRecordingMask_unsafe();
  }
  if (learned) {
    RCLCPP_INFO(get_logger(), "[disk] cam %d: the recorder records (for %u s): shown recording",
                cam, seconds);
  } else {
    RCLCPP_INFO(get_logger(), "[disk] cam %d: the recorder is heard again and records", cam);
  }
}

// Switches the recording off when the recorder says it stopped or the quota is exceeded, the
// latter even if it claims to record. A status within quota that lacks "recording" changes
// nothing.
void GroundControlApp::syncRecordingStateFromDiskStatus(int cam, const DiskMetrics& m) {
  if (cam < 0 || !((m.hasRecording && !m.recording) || m.quotaExceeded)) return;
  const std::size_t i = static_cast<std::size_t>(cam);
  bool asked = false;
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (i >= recordingActive.size()) syncRecordVectorsSize_unsafe(i + 1);
    // A counter left above zero on an inactive recording also counts, so it is reset and the zero
    // is sent.
    const bool wasCounting = recordingActive[i] || recordingSeconds[i] != 0;
    recordingActive[i] = false;
    recordingSeconds[i] = 0;
    // Read before the next line clears the flag. An exceeded quota is reported as a warning even
    // if a stop had been asked for.
    asked = recordStopAsked[i] && !m.quotaExceeded;
    // Comes before the early return, so the asked stop is settled even when the recording was
    // already shown off. Until it is cleared, noteRecorderHeard_ will not show a recording again.
    if (m.hasRecording && !m.recording) recordStopAsked[i] = false;
    // Recorders repeat their status; without this return each one from a stopped recorder would
    // send the zero values and log again.
    if (!wasCounting) return;
  }
  sendRecordingValues_(i, false, 0);
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    sendRecordingMask_unsafe();
  }
  if (asked) {
    GC_DEBUG(formatText("[disk] cam %d: the recorder stopped as asked", cam));
  } else if (m.quotaExceeded) {
    // The recorder's reason: a full volume or a removed folder is no folder quota.
    RCLCPP_WARN(get_logger(), "[disk] cam %d %s -> enregistrement forcé OFF côté GroundControl.",
                cam, m.reason.empty() ? "quota exceeded" : m.reason.c_str());
  } else {
    RCLCPP_WARN(get_logger(),
                "[disk] cam %d recorder arrêté (disk_status.recording=false) -> compteur OFF.",
                cam);
  }
}
