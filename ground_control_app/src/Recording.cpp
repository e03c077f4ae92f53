// Recording and snapshot commands (items 0x20, 0x21) and the one-second recording ticker.
#include <algorithm>

#include "CommandValues.hpp"
#include "NodeSupport.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace {

using namespace std::chrono_literals;
using ground_control::formatText;
using Trigger = std_srvs::srv::Trigger;

constexpr std::size_t kMaxCameras = 32;  // the width of a camera mask
// The recorder's answer to a start while it records.
constexpr char kAlreadyRecording[] = "Déjà en cours.";

// What a start or stop request keeps until its answer.
struct RecordRequest {
  std::size_t cam = 0;
  bool start = false;
};

// The bits of `mask` naming no camera of a list of `n`.
std::uint32_t unknownCameras(std::uint32_t mask, std::size_t n) {
  return n >= kMaxCameras ? 0 : mask & ~((1u << n) - 1u);
}

}  // namespace

void GroundControlApp::syncRecordVectorsSize_unsafe(std::size_t n) {
  // Cameras that remain keep their state: a list change must not show recording cameras as
  // stopped while their recorders go on.
  recordingActive.resize(n, false);
  recordingStart.resize(n, std::chrono::steady_clock::now());
  recordingSeconds.resize(n, 0);
  recorderHeardAt.resize(n, std::chrono::steady_clock::time_point{});
  recorderSilenced.resize(n, false);
  recordStopAsked.resize(n, false);
  snapshotPending_.resize(n, false);
}

void GroundControlApp::sendRecordingValues_(std::size_t cam, bool active, std::uint32_t seconds) {
  const std::string id = std::to_string(cam);
  sendDv(kDevice, kItemRecording, "recordingCamMask.camera" + id, active);
  sendDv(kDevice, kItemRecording, "recordTimeSec" + id, static_cast<int>(seconds));
}

void GroundControlApp::sendRecordingMask_unsafe() {
  std::uint32_t mask = 0;
  for (std::size_t j = 0; j < recordingActive.size() && j < kMaxCameras; ++j) {
    if (recordingActive[j]) mask |= 1u << j;
  }
  sendDv(kDevice, kItemRecording, "recordingCamMask", static_cast<int>(mask));
}

void GroundControlApp::handleRecord(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleRecord -->");
  bool given = false;
  bool start = false;
  for (const DeviceMessage& message : group) {
    if (SwString(message.key).toLower() == "recording") {
      given = true;
      start = ground_control::valueBool(message.value);
    }
  }
  const std::uint32_t mask = ground_control::extractTargetCamMask(group).value_or(0);
  if (!given || mask == 0) {
    GC_DEBUG(
        formatText("  paramètres incomplets: enable=%d, mask=0x%X → abandon", given ? 1 : 0, mask));
    // An operator's command that does nothing says so, to the log and to its sender.
    warnCommand_(item, given ? "no camera selected" : "no \"recording\" value");
    return;
  }
  const std::vector<std::string> namespaces = cameraNamespaces();
  if (const std::uint32_t unknown = unknownCameras(mask, namespaces.size())) {
    RCLCPP_WARN(get_logger(),
                "recording command: no camera configured for mask 0x%X (video_ns size=%zu)",
                unknown, namespaces.size());
  }
  for (std::size_t i = 0; i < namespaces.size() && i < kMaxCameras; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const SwString service = namespaces[i] + (start ? "/start_recording" : "/stop_recording");
    GC_DEBUG(formatText("  cam %zu → %s", i, service.c_str()));
    RecordRequest request;
    request.cam = i;
    request.start = start;
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      if (i >= recordingActive.size()) syncRecordVectorsSize_unsafe(i + 1);
      recordStopAsked[i] = !start;
    }
    const bool sent = callService<Trigger>(
        service, [](Trigger::Request&) {},
        [this, request](const std::shared_future<Trigger::Response::SharedPtr>& future) {
          std::string reason;
          const auto answer = answerOf(future, &reason);
          const bool ok = answer && answer->success;
          const std::string text = answer ? answer->message : reason;
          // The recorder's refusal of a start while it records: the camera records.
          const bool alreadyRecording =
              answer && !answer->success && answer->message == kAlreadyRecording;
          const std::size_t i = request.cam;
          bool active = false;
          std::uint32_t seconds = 0;
          {
            std::lock_guard<std::mutex> lock(recordMutex);
            if (i >= recordingActive.size()) syncRecordVectorsSize_unsafe(i + 1);
            if (request.start && (ok || (alreadyRecording && !recordingActive[i]))) {
              // Started now, or recording already without the node knowing (an earlier start
              // whose answer was lost): counted from now.
              active = true;
              recordingStart[i] = std::chrono::steady_clock::now();
            } else if (request.start || !answer) {
              // A refused or redundant start keeps the state as it is now, not as it was before
              // the request (an earlier start may have been answered meanwhile). A stop without
              // an answer proves nothing: the camera may still record.
              active = recordingActive[i];
              seconds = recordingSeconds[i];
            }
            recordingActive[i] = active;
            recordingSeconds[i] = seconds;
            // An answer is the recorder's own word: whatever its silence said is superseded.
            if (answer) recorderSilenced[i] = false;
            // A stop refused settles it; one that succeeded is settled by the recorder's next
            // status, since one sent before the stop may still be on its way. One without an
            // answer may still take effect.
            if (!request.start && answer && !ok) recordStopAsked[i] = false;
          }
          // The one who asked learns the outcome with the recorder's words: the file, or why
          // there is none (a refused start leaves only the mask otherwise).
          const std::string id = std::to_string(i);
          sendDv(kDevice, kItemRecording, "recordingDone.camera" + id, ok);
          sendStr(kDevice, kItemRecording, "recordingMessage" + id, SwString(text));
          sendRecordingValues_(i, active, seconds);
          {
            std::lock_guard<std::mutex> lock(recordMutex);
            sendRecordingMask_unsafe();
          }
          const char* action = request.start ? "start" : "stop";
          if (ok) {
            GC_DEBUG(formatText("    ✓ cam %zu %s", i, action));
          } else {
            RCLCPP_WARN(get_logger(), "enregistrement cam %zu: service NOK (%s, msg='%s')", i,
                        action, text.c_str());
          }
        });
    if (!sent) {
      // Nothing reached the recorder: the sender learns it (the state stays as it is).
      const std::string id = std::to_string(i);
      sendDv(kDevice, kItemRecording, "recordingDone.camera" + id, false);
      sendStr(kDevice, kItemRecording, "recordingMessage" + id,
              SwString("the recorder's service " + service.toStdString() + " is unavailable"));
    }
  }
  GC_DEBUG("handleRecord <--");
}

void GroundControlApp::handleSnapshot(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleSnapshot -->");
  const std::uint32_t mask = ground_control::extractTargetCamMask(group).value_or(0);
  if (mask == 0) {
    GC_DEBUG("  mask vide → abandon");
    warnCommand_(item, "no camera selected");
    return;
  }
  const std::vector<std::string> namespaces = cameraNamespaces();
  if (const std::uint32_t unknown = unknownCameras(mask, namespaces.size())) {
    RCLCPP_WARN(get_logger(),
                "snapshot command: no camera configured for mask 0x%X (video_ns size=%zu)", unknown,
                namespaces.size());
  }
  for (std::size_t i = 0; i < namespaces.size() && i < kMaxCameras; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const SwString service = namespaces[i] + "/snapshot";
    GC_DEBUG(formatText("  cam %zu → %s", i, service.c_str()));
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      if (i >= snapshotPending_.size()) syncRecordVectorsSize_unsafe(i + 1);
      if (snapshotPending_[i]) {
        const std::string busy =
            "a snapshot of camera " + std::to_string(i) + " is still being taken";
        const std::string id = std::to_string(i);
        sendDv(kDevice, kItemRecording, "snapshotDone.camera" + id, false);
        sendStr(kDevice, kItemRecording, "snapshotMessage" + id, SwString(busy));
        warnCommand_(item, busy);
        continue;
      }
      snapshotPending_[i] = true;
    }
    const bool sent = callService<Trigger>(
        service, [](Trigger::Request&) {},
        [this, i](const std::shared_future<Trigger::Response::SharedPtr>& future) {
          std::string reason;
          const auto answer = answerOf(future, &reason);
          const bool ok = answer && answer->success;
          const std::string text = answer ? answer->message : reason;
          {
            std::lock_guard<std::mutex> lock(recordMutex);
            if (i < snapshotPending_.size()) snapshotPending_[i] = false;
          }
          if (ok) {
            GC_DEBUG(formatText("    ✓ snapshot cam %zu: %s", i, text.c_str()));
          } else {
            RCLCPP_WARN(get_logger(), "snapshot cam %zu: service NOK (%s)", i, text.c_str());
          }
          // The operator who asked learns the outcome: the file, or why there is none.
          const std::string id = std::to_string(i);
          sendDv(kDevice, kItemRecording, "snapshotDone.camera" + id, ok);
          sendStr(kDevice, kItemRecording, "snapshotMessage" + id, SwString(text));
        });
    if (!sent) {
      {
        std::lock_guard<std::mutex> lock(recordMutex);
        if (i < snapshotPending_.size()) snapshotPending_[i] = false;
      }
      const std::string id = std::to_string(i);
      sendDv(kDevice, kItemRecording, "snapshotDone.camera" + id, false);
      sendStr(kDevice, kItemRecording, "snapshotMessage" + id,
              SwString("the recorder's service " + service.toStdString() + " is unavailable"));
    }
  }
  GC_DEBUG("handleSnapshot <--");
}

void GroundControlApp::startRecordTicker() {
  {
    std::lock_guard<std::mutex> state(stateMutex);
    std::lock_guard<std::mutex> record(recordMutex);
    std::lock_guard<std::mutex> disk(diskMutex);
    syncRecordVectorsSize_unsafe(video_ns.size());
    syncDiskVectorsSize_unsafe(video_ns.size());
  }
  recordTicker = create_wall_timer(1s, [this] { onRecordTick(); });
}

void GroundControlApp::onRecordTick() {
  const std::size_t n = cameraNamespaces().size();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::size_t> silenced;
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (recordingActive.size() < n) syncRecordVectorsSize_unsafe(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Heard from since the start, or started within the limit: the recorder is alive.
      const auto heard = std::max(recorderHeardAt[i], recordingStart[i]);
      if (recordingActive[i] && now - heard > recorderSilenceLimit_) {
        recordingActive[i] = false;
        recorderSilenced[i] = true;
        silenced.push_back(i);
      }
      recordingSeconds[i] =
          recordingActive[i]
              ? static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - recordingStart[i])
                        .count())
              : 0;
      sendRecordingValues_(i, recordingActive[i], recordingSeconds[i]);
    }
    if (!silenced.empty()) sendRecordingMask_unsafe();
  }
  // Follow-me under way is said every second too, as the recordings: a ground control started
  // again learns it at once, before the station's link to its new status writer may be up.
  bool following = false;
  {
    std::lock_guard<std::mutex> lock(trackingStateMutex);
    following = followMeEnabled_;
  }
  if (following) sendDv(kDevice, kItemModes, "activatedModes.followMeEnabled", true);
  for (const std::size_t i : silenced) {
    RCLCPP_WARN(get_logger(),
                "[disk] cam %zu: no disk status from its recorder for more than %lld ms: recording "
                "shown as stopped until the recorder says it records",
                i, static_cast<long long>(recorderSilenceLimit_.count()));
  }
  publishAllDiskStatusDv();
}
