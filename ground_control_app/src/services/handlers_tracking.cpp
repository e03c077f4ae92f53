// The tracking request (item 0x00), main camera selection (item 0x02) and follow-me (item 0x01):
// the camera, the tracker and the switch of active gimbal tracking, one service after the other.
#include <cctype>
#include <cmath>

#include "../CommandValues.hpp"
#include "../NodeSupport.hpp"
#include "algo_names.hpp"
#include "active_gimbal_tracking/srv/set_cam_id.hpp"
#include "active_gimbal_tracking/srv/set_tracker_id.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_srvs/srv/set_bool.hpp"

namespace {

using active_gimbal_tracking::srv::SetCamId;
using active_gimbal_tracking::srv::SetTrackerId;
using std_srvs::srv::SetBool;

// The leading slash makes these names absolute in ROS, so the namespace this node runs in does not
// change them. The first three are services; the last is a topic.
constexpr char kSetCamId[] = "/set_cam_id";
constexpr char kSetTrackerId[] = "/set_tracker_id";
constexpr char kSetFollowMe[] = "/set_follow_me_enable";
constexpr char kFollowMeState[] = "/follow_me_enabled";

// Lets "camId", "CamID" and "camid" match alike. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
std::string lowered(const std::string& key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr char kCsrtClass[] = "CSRTTrackingAlgo";

// One region value of a tracking request: the last one given, and whether any was.
struct RegionValue {
  const char* key;
  // A value that was never given stays 0, so a zero here means nothing unless present is also
  // true.
  float value = 0.0f;
  bool present = false;
};

// Within a millionth of zero, compared in single precision.
bool nearZero(float v) {
  // Both comparisons are false for NaN, so a NaN never counts as zero.
  return v > -1e-6f && v < 1e-6f;
}

// The dynamic class `forced` names: the same text, else the same letters and digits, else the
// one class whose letters and digits contain or are contained in forced's. Empty when none, or
// when that last pass finds two different classes.
std::string lookUpForcedTracker(const std::vector<std::string>& dynamicNames,
                                const std::string& forced) {
  const std::string named = ground_control::findAlgoEntry(dynamicNames, forced);
  if (!named.empty()) return named;
  const std::string folded = ground_control::normalizeAlgoKey(forced);
  // Every string contains the empty string, so an empty key would match every class in the loop
  // below. The check on each entry's key is there for the same reason.
  if (folded.empty()) return std::string();
  std::string found;
  for (const std::string& entry : dynamicNames) {
    const std::string key = ground_control::normalizeAlgoKey(entry);
    if (key.empty()) continue;
    if (key.find(folded) == std::string::npos && folded.find(key) == std::string::npos) continue;
    // With "FooTracker" and "FooTrackerV2" both listed, a forced "Foo" fits both and gives an
    // empty result rather than an arbitrary pick. The same entry listed twice is not a conflict.
    if (!found.empty() && found != entry) return std::string();
    found = entry;
  }
  return found;
}

}  // namespace

void GroundControlApp::handleAddTracker(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleAddTracker -->");
  // The order matters: further down, entries 0 to 3 are read by index as x, y, w and h.
  RegionValue region[] = {{"trackingPosX"}, {"trackingPosY"}, {"roiWidth"}, {"roiHeight"}};
  SwString algorithmName;
  for (const DeviceMessage& message : group) {
    if (message.key == "algorithmName") {
      algorithmName = ground_control::valueText(message.value);
      continue;
    }
    for (RegionValue& r : region) {
      if (message.key != r.key) continue;
      r.value = ground_control::valueFloat(message.value);
      r.present = true;
    }
  }

  // A station asking for CSRT gets the tracker the deployment forces, when the managers offer it.
  const std::string forced = ground_control::sanitizeAlgoName(SwString(forcedTrackingAlgoName_));
  const std::string requested = ground_control::sanitizeAlgoName(algorithmName);
  if (!forced.empty()) {
    if (ground_control::normalizeAlgoKey(requested) !=
        ground_control::normalizeAlgoKey(kCsrtClass)) {
      if (!requested.empty()) {
        GC_DEBUG("  Override tracking algo ignoré: requête '" + requested +
                 "' différente de CSRTTrackingAlgo");
      }
    } else {
      std::vector<std::string> dynamicNames;
      {
        // The list is copied under the lock so that the search and the logging run without holding
        // algoListMutex.
        std::lock_guard<std::mutex> lock(algoListMutex);
        dynamicNames = availableDynamicAlgoNames;
      }
      const std::string entry = lookUpForcedTracker(dynamicNames, forced);
      if (!entry.empty()) {
        // Replaced before either transaction starts, so both the class looked up for the purge and
        // the class given to add_algo are the forced one.
        algorithmName = SwString(entry);
        GC_DEBUG("  Override tracking algo appliqué: '" + forced + "' -> '" + entry + "'");
      } else {
        // Also reached when the forced name fits two different classes. algorithmName is left as
        // it was, so the request goes on with the class the station named.
        GC_DEBUG("  Override tracking algo ignoré: '" + forced + "' absent de la liste dynamique");
      }
    }
  }

  const std::optional<std::uint32_t> mask = ground_control::extractTargetCamMask(group);
  bool allPresent = true;
  bool allZero = true;
  const char* notFinite = nullptr;
  for (const RegionValue& r : region) {
    allPresent = allPresent && r.present;
    // Missing values are 0 and pass this test, which is why allZero is only used together with
    // allPresent.
    allZero = allZero && nearZero(r.value);
    if (r.present && !std::isfinite(r.value) && !notFinite) notFinite = r.key;
  }
  // A NaN is not near zero, so it would start a tracker on a region no manager can round.
  if (notFinite) {
    RCLCPP_WARN(get_logger(), "Tracking request ignored: %s is not a finite number", notFinite);
  } else if (allPresent && allZero) {
    // Tested before the replace branch, since an all-zero region with a mask and a name would
    // otherwise start a tracker. All four values must be near zero: x=0, y=0, w=0.1, h=0.1 is a
    // normal region. A clear needs neither a mask nor an algorithm name.
    GC_DEBUG("  Clear request détectée (x=y=w=h=0) → purge tracking transactionnelle.");
    // A clear takes over even while another transaction runs, whereas startTrackingReplace refuses
    // in that case.
    startTrackingClear(algorithmName);
    return;
  } else if (allPresent && mask && !algorithmName.empty()) {
    // Only the presence of a mask has been checked here. Whether one of its bits names an existing
    // camera is decided after the purge.
    TrackingTargetRequest request;
    request.camMask = *mask;
    request.x = region[0].value;
    request.y = region[1].value;
    request.w = region[2].value;
    request.h = region[3].value;
    request.algorithmName = algorithmName;
    startTrackingReplace(request);
    GC_DEBUG("handleAddTracker <-- fin");
    return;
  }
  GC_DEBUG("Paramètres incomplets → abandon");
  if (notFinite) return;  // said above
  // One reason is reported, the first that applies: missing region values, then the camera, then
  // the algorithm. Without both sizes the text is "no roiWidth, roiHeight".
  std::string missing;
  for (const RegionValue& r : region) {
    if (!r.present) missing += std::string(missing.empty() ? "" : ", ") + r.key;
  }
  if (!missing.empty()) {
    warnCommand_(item, "no " + missing);
  } else if (!mask) {
    warnCommand_(item, "no camera selected (targetCamMask)");
  } else {
    // The region is complete and a mask exists, so the empty name is the one condition left that
    // can have stopped the replace.
    warnCommand_(item, "no \"algorithmName\" for a region to track");
  }
}

void GroundControlApp::handleMainCamId(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleMainCamId -->");
  std::string reason = "no \"camId\"";
  for (const DeviceMessage& message : group) {
    // The first camId key decides, good or bad; later ones are not looked at.
    if (lowered(message.key) != "camid") continue;
    // A word would read as camera 0: only a whole number names a camera.
    const std::optional<int> camId = ground_control::strictInt(message.value);
    // The empty case must be tested first, because reading an empty optional is undefined.
    if (!camId || *camId < 0) {
      reason = "camId '" + ground_control::valueText(message.value) + "' is not a camera number";
      break;
    }
    sendDv(kDevice, kItemModes, "mainCamId", *camId);
    GC_DEBUG("handleMainCamId <--");
    return;
  }
  GC_DEBUG("  CamId manquant → abandon");
  warnCommand_(item, reason);
}

// Collects the ids and the wanted state, then starts a chain of camera, tracker and switch, each
// step begun once the one before has ended. Switching on requires a camera; switching off goes
// ahead without one.
void GroundControlApp::handleFollowMeEnable(std::uint32_t, std::uint32_t item, const Group& group) {
  bool enable = false;
  bool statePresent = false;
  int camId = -1;
  bool camUsable = false;
  int trackerId = -1;
  // An id that is not a whole number ("left", "none") is refused rather than read as 0, which
  // would follow camera 0 or tracker 0 and report follow-me on.
  std::string malformed;
  for (const DeviceMessage& message : group) {
    const std::string key = lowered(message.key);
    if (key == "camid") {
      const std::optional<int> id = ground_control::strictInt(message.value);
      // malformed is never reset, so "left" followed by a second camId of 2 still refuses the
      // request.
      if (!id)
        malformed =
            "camId '" + ground_control::valueText(message.value) + "' is not a whole number";
      camId = id.value_or(-1);
      // A negative whole number is not malformed; it counts as no camera. With camId -1, switching
      // on is refused, while switching off skips straight to the tracker step.
      camUsable = id && *id >= 0;
    } else if (key == "trackingstate") {
      enable = ground_control::valueBool(message.value);
      statePresent = true;
    } else if (key == "trackerid") {
      const std::optional<int> id = ground_control::strictInt(message.value);
      if (!id)
        malformed =
            "trackerId '" + ground_control::valueText(message.value) + "' is not a whole number";
      trackerId = id.value_or(-1);
    }
  }
  // Without trackingState neither on nor off was asked for, so this ends before any id is judged.
  if (!statePresent) return;
  GC_DEBUG(std::string("handleFollowMeEnable --> ") + (enable ? "1" : "0"));
  if (!malformed.empty()) {
    warnCommand_(item, malformed);
    return;
  }
  if (enable && !camUsable) {
    RCLCPP_WARN(get_logger(), "FollowMe enable sans camId: abandon");
    return;
  }
  // Only ids of 0 or more reach the camera step, which converts to unsigned: -1 would become
  // 4294967295.
  if (camUsable) {
    followMeCameraStep_(enable, camId, trackerId);
  } else {
    followMeTrackerStep_(enable, trackerId);
  }
}

void GroundControlApp::followMeCameraStep_(bool enable, int camId, int trackerId) {
  // The callbacks capture by value because the answer can arrive after this method has returned.
  const bool sent = callService<SetCamId>(
      kSetCamId, [camId](SetCamId::Request& rq) { rq.cam_id = static_cast<std::uint32_t>(camId); },
      [this, enable, camId,
       trackerId](const std::shared_future<SetCamId::Response::SharedPtr>& future) {
        const auto answer = answerOf(future);
        if (answer && answer->success) {
          GC_DEBUG("  → follow cam_id mis à " + std::to_string(camId));
          // The lock ends with this branch, before followMeTrackerStep_ is called; the switch step
          // later takes the same mutex.
          std::lock_guard<std::mutex> lock(trackingStateMutex);
          followMeCamId_ = camId;
        } else {
          RCLCPP_WARN(get_logger(), "Échec set_cam_id follow (%d)", camId);
          // Switching on after a camera that was not set would follow the wrong picture.
          if (enable) return;
        }
        followMeTrackerStep_(enable, trackerId);
      });
  // If the request did not go out, the same rule holds as for a failed answer: off continues down
  // the chain, on stops.
  if (!sent && !enable) followMeTrackerStep_(enable, trackerId);
}

// Unlike the camera step, a failure here only logs a warning and the switch is still called, for
// on as well as off. Without a trackerId in the request, -1 is passed on.
void GroundControlApp::followMeTrackerStep_(bool enable, int trackerId) {
  const bool sent = callService<SetTrackerId>(
      kSetTrackerId, [trackerId](SetTrackerId::Request& rq) { rq.tracker_id = trackerId; },
      [this, enable,
       trackerId](const std::shared_future<SetTrackerId::Response::SharedPtr>& future) {
        const auto answer = answerOf(future);
        if (answer && answer->success) {
          GC_DEBUG("  → tracker_id mis à " + std::to_string(trackerId));
        } else {
          RCLCPP_WARN(get_logger(), "Échec set_tracker_id (%d)", trackerId);
        }
        followMeSwitchStep_(enable);
      });
  if (!sent) followMeSwitchStep_(enable);
}

void GroundControlApp::followMeSwitchStep_(bool enable) {
  callService<SetBool>(
      kSetFollowMe, [enable](SetBool::Request& rq) { rq.data = enable; },
      [this, enable](const std::shared_future<SetBool::Response::SharedPtr>& future) {
        std::string reason;
        const auto answer = answerOf(future, &reason);
        int camera = -1;
        {
          std::lock_guard<std::mutex> lock(trackingStateMutex);
          camera = followMeCamId_;
        }
        // Sent whatever the switch answered, since the camera step may already have changed the
        // followed camera.
        sendDv(kDevice, kItemModes, "followMeCamId", camera);
        if (answer && answer->success) {
          sendDv(kDevice, kItemModes, "activatedModes.followMeEnabled", enable);
          setFollowMeEnabledState(enable);
          GC_DEBUG("  → FollowMe appliqué, statut émis");
          return;
        }
        // Not applied: the station is told the state the node still holds, not the request.
        bool current = false;
        {
          std::lock_guard<std::mutex> lock(trackingStateMutex);
          current = followMeEnabled_;
        }
        // Separates an answer that never came, where answerOf supplied the detail, from one that
        // refused.
        if (!answer)
          reason = "no answer: " + reason;
        else
          reason = "success false";
        RCLCPP_WARN(get_logger(), "Échec set_follow_me_enable (%d): %s; follow-me reste à %d",
                    enable ? 1 : 0, reason.c_str(), current ? 1 : 0);
        sendDv(kDevice, kItemModes, "activatedModes.followMeEnabled", current);
        GC_DEBUG("  → FollowMe: service NOK, statut inchangé émis");
      });
}

void GroundControlApp::followFollowMeState_() {
  // The subscription must be kept in the member: rclcpp stops delivering once its last shared
  // pointer is gone. Transient local hands a late subscriber the last state published, but it only
  // matches a publisher that also offers reliable and transient local.
  followMeStateSub_ = create_subscription<std_msgs::msg::Bool>(
      kFollowMeState, rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
      [this](const std_msgs::msg::Bool& state) { onFollowMeState_(state.data); });
}

void GroundControlApp::onFollowMeState_(bool on) {
  {
    std::lock_guard<std::mutex> lock(trackingStateMutex);
    // Only a difference from the held state is reported. The lock is released before anything is
    // sent.
    if (followMeEnabled_ == on) return;
  }
  RCLCPP_INFO(get_logger(), "active gimbal tracking has follow-me %s: shown so", on ? "on" : "off");
  sendDv(kDevice, kItemModes, "activatedModes.followMeEnabled", on);
  setFollowMeEnabledState(on);
}
