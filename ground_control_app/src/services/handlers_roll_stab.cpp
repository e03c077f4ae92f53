// The algorithm switches: roll stabilisation (item 0x06, replies 0x83), stabilisation (item
// 0x05) and detection (item 0x04, replies 0x80). For each camera of the command's mask a chain
// of calls of that camera's algorithm manager ("running_algo", then "add_algo" or "remove_algo")
// brings the camera to the requested state; the answers record the instance that runs and
// report the camera and the summary. Every switch-on asks the manager first, so an instance lost
// with a restarted manager is added again rather than reported as running. One chain runs per
// switch and camera at a time: a command for a camera whose chain runs waits as its next request
// (a later one takes its place), so two switch-ons never start two instances.
#include <cctype>

#include "../CommandValues.hpp"
#include "../NodeSupport.hpp"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/remove_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "ground_control_app/GroundControlApp.hpp"

namespace {

using algomanager::srv::AddAlgo;
using algomanager::srv::RemoveAlgo;
using algomanager::srv::RunningAlgo;
using ground_control::formatText;

constexpr char kRollStabClass[] = "RollStabAlgo";

// Keys compared on their letters and digits only (Roll_Stab_Enabled is rollstabenabled).
std::string alnumLowered(const std::string& key) {
  std::string out;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// Index of the first listed instance named `name`, within both lists.
std::optional<std::size_t> firstNamed(const RunningAlgo::Response& running,
                                      const std::string& name) {
  const std::size_t n = std::min(running.names.size(), running.uuids.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (running.names[i] == name) return i;
  }
  return std::nullopt;
}

bool lists(const RunningAlgo::Response& running, const std::string& uuid) {
  const std::size_t n = std::min(running.names.size(), running.uuids.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (running.uuids[i] == uuid) return true;
  }
  return false;
}

// The detection lines write "(cam N uuid=U)", the stabilisation ones "(cam N, uuid=U)".
template <typename KindT>
const char* uuidSep(const KindT& kind) {
  return kind.checkFailedRemoval ? " uuid=" : ", uuid=";
}

std::string maskText(const std::optional<std::uint32_t>& mask) {
  return mask ? "ok" : "null";
}

// What an incomplete switch command lacks, for its warning.
std::string missingOf(const char* enableKey, bool enableGiven, bool maskGiven, bool algoGiven) {
  std::string missing;
  const auto add = [&missing](const std::string& what) {
    missing += (missing.empty() ? "" : ", ") + what;
  };
  if (!enableGiven) add(std::string("\"") + enableKey + "\"");
  if (!maskGiven) add("camera (targetCamMask)");
  if (!algoGiven) add("\"algorithmName\"");
  return "no " + missing;
}

}  // namespace

// What differs between the three switches: keys, texts and whether a failed removal is checked.
struct GroundControlApp::AlgoSwitchKind {
  const char* name;       // in the handler's log lines: "RollStab", "Stab", "Detection"
  const char* lowerName;  // "RollStab", "stab", "detection"
  int item;
  const char* cameraKey;  // + camera id
  const char* summaryKey;
  const char* modeKey;  // nullptr: no mode value
  std::unordered_map<int, SwString> GroundControlApp::*instances;
  bool namedLines;           // the algorithm name appears in the "already running" lines
  bool checkFailedRemoval;   // a failed removal is checked against running_algo
  const char* runningClass;  // the class a manager's own configuration may start at start-up
};

const GroundControlApp::AlgoSwitchKind GroundControlApp::kRollStabSwitch{
    "RollStab",
    "RollStab",
    kItemRollStab,
    "rollStabEnabled.camera",
    "rollStabEnabled",
    nullptr,
    &GroundControlApp::localRollStabInstances,
    false,
    false,
    kRollStabClass};
const GroundControlApp::AlgoSwitchKind GroundControlApp::kStabSwitch{
    "Stab",
    "stab",
    kItemModes,
    "stabilizationCamMask.camera",
    "stabilizationCamMask",
    "activatedModes.stabilizationEnabled",
    &GroundControlApp::localStabInstances,
    true,
    false,
    "SimpleStabAlgo"};
const GroundControlApp::AlgoSwitchKind GroundControlApp::kDetectionSwitch{
    "Detection",
    "detection",
    kItemModes,
    "detectionCamMask.camera",
    "detectionCamMask",
    "activatedModes.detectionEnabled",
    &GroundControlApp::localDetectionInstances,
    true,
    true,
    "RAZorureDaro"};

// ---- handlers --------------------------------------------------------------------------------

void GroundControlApp::handleRollStab(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleRollStab -->");
  bool present = false;
  bool enable = false;
  for (const DeviceMessage& message : group) {
    if (alnumLowered(message.key) != "rollstabenabled") continue;
    present = true;
    enable = ground_control::valueBool(message.value);
  }
  const auto mask = ground_control::extractTargetCamMask(group);
  if (!present || !mask) {
    GC_DEBUG(formatText("  paramètres incomplets (enable=%d, mask=%s) → abandon", present ? 1 : 0,
                        maskText(mask).c_str()));
    warnCommand_(item, missingOf("rollStabEnabled", present, mask.has_value(), true));
    return;
  }
  forEachMaskedCamera_(*mask, [&](int cam, const std::string& ns) {
    requestAlgoSwitch_(kRollStabSwitch, cam, ns, kRollStabClass, enable);
  });
  GC_DEBUG("handleRollStab <--");
}

void GroundControlApp::handleSetStab(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleSetStab -->");
  bool present = false;
  bool enable = false;
  std::string algo;
  for (const DeviceMessage& message : group) {
    if (message.key == "stabilization") {
      present = true;
      enable = ground_control::valueBool(message.value);
    } else if (message.key == "algorithmName") {
      algo = ground_control::valueText(message.value);
    }
  }
  const auto mask = ground_control::extractTargetCamMask(group);
  if (!present || !mask || algo.empty()) {
    GC_DEBUG(formatText("  paramètres incomplets (enable=%d, mask=%s, algo='", present ? 1 : 0,
                        maskText(mask).c_str()) +
             algo + "') → abandon");
    warnCommand_(item, missingOf("stabilization", present, mask.has_value(), !algo.empty()));
    return;
  }
  forEachMaskedCamera_(*mask, [&](int cam, const std::string& ns) {
    requestAlgoSwitch_(kStabSwitch, cam, ns, algo, enable);
  });
  GC_DEBUG("handleSetStab <--");
}

void GroundControlApp::handleSetDetection(std::uint32_t, std::uint32_t item, const Group& group) {
  GC_DEBUG("handleSetDetection -->");
  bool present = false;
  bool enable = false;
  std::string algo;
  for (const DeviceMessage& message : group) {
    if (message.key == "detectionEnabled") {
      present = true;
      enable = ground_control::valueBool(message.value);
    } else if (message.key == "algorithmName") {
      algo = ground_control::valueText(message.value);
    }
  }
  if (algo == "YoloDetectionAlgo") algo = "RAZorureDaro";
  const auto mask = ground_control::extractTargetCamMask(group);
  if (!present || !mask || algo.empty()) {
    GC_DEBUG(formatText("  paramètres incomplets (enable=%d, mask=%s, algo='", present ? 1 : 0,
                        maskText(mask).c_str()) +
             algo + "') → abandon");
    warnCommand_(item, missingOf("detectionEnabled", present, mask.has_value(), !algo.empty()));
    return;
  }
  forEachMaskedCamera_(*mask, [&](int cam, const std::string& ns) {
    requestAlgoSwitch_(kDetectionSwitch, cam, ns, algo, enable);
  });
  // At once, before any answer: the station sees the state the node holds now.
  sendAlgoSwitchSummary_(kDetectionSwitch);
  GC_DEBUG("handleSetDetection <--");
}

// ---- shared steps ----------------------------------------------------------------------------

void GroundControlApp::forEachMaskedCamera_(
    std::uint32_t mask, const std::function<void(int, const std::string&)>& step) {
  for (int cam = 0; cam < 32; ++cam) {
    if ((mask & (1u << cam)) == 0) continue;
    std::string ns;
    if (cameraNamespace_(cam, ns)) step(cam, ns);
  }
}

void GroundControlApp::requestAlgoSwitch_(const AlgoSwitchKind& kind, int cam,
                                          const std::string& ns, const std::string& algo,
                                          bool enable) {
  {
    std::lock_guard<std::mutex> lock(localTrackersMutex);
    SwitchChain& chain = switchChains_[{&kind, cam}];
    if (chain.running) {
      // Merged: the last command for the camera is the one that runs next.
      chain.next = PendingSwitch{algo, enable};
      GC_DEBUG(std::string("  ") + kind.name + " cam " + std::to_string(cam) +
               ": commande précédente en cours → mise en attente");
      return;
    }
    chain.running = true;
  }
  switchAlgoOnCamera_(kind, cam, ns, algo, enable);
}

void GroundControlApp::endAlgoSwitch_(const AlgoSwitchKind& kind, int cam) {
  std::optional<PendingSwitch> next;
  {
    std::lock_guard<std::mutex> lock(localTrackersMutex);
    SwitchChain& chain = switchChains_[{&kind, cam}];
    next = std::exchange(chain.next, std::nullopt);
    chain.running = next.has_value();
  }
  if (!next) return;
  // The camera list may have changed while the command waited.
  std::string ns;
  if (!cameraNamespace_(cam, ns)) {
    endAlgoSwitch_(kind, cam);
    return;
  }
  switchAlgoOnCamera_(kind, cam, ns, next->algo, next->enable);
}

SwString GroundControlApp::recordedInstance_(const AlgoSwitchKind& kind, int cam) {
  std::lock_guard<std::mutex> lock(localTrackersMutex);
  const auto& instances = this->*kind.instances;
  const auto found = instances.find(cam);
  return found == instances.end() ? SwString() : found->second;
}

void GroundControlApp::recordInstance_(const AlgoSwitchKind& kind, int cam,
                                       const std::string& uuid) {
  std::lock_guard<std::mutex> lock(localTrackersMutex);
  auto& instances = this->*kind.instances;
  if (uuid.empty()) {
    instances.erase(cam);
  } else {
    instances[cam] = SwString(uuid);
  }
}

void GroundControlApp::sendAlgoSwitchSummary_(const AlgoSwitchKind& kind) {
  std::uint32_t mask = 0;
  {
    std::lock_guard<std::mutex> lock(localTrackersMutex);
    for (const auto& [cam, uuid] : this->*kind.instances) {
      if (!uuid.empty() && cam >= 0 && cam <= 31) mask |= 1u << cam;
    }
  }
  sendDv(kDevice, kind.item, kind.summaryKey, static_cast<int>(mask));
  if (kind.modeKey) sendDv(kDevice, kind.item, kind.modeKey, mask != 0);
}

void GroundControlApp::sendAlgoSwitchCamera_(const AlgoSwitchKind& kind, int cam, bool on) {
  sendDv(kDevice, kind.item, SwString(kind.cameraKey + std::to_string(cam)), on);
  sendAlgoSwitchSummary_(kind);
}

// Each path of a chain ends with endAlgoSwitch_, which starts the camera's waiting command.
void GroundControlApp::switchAlgoOnCamera_(const AlgoSwitchKind& kind, int cam,
                                           const std::string& ns, const std::string& algo,
                                           bool enable) {
  const SwString recorded = recordedInstance_(kind, cam);
  const SwString runningName = SwString(ns) + "/AlgoManager/running_algo";
  if (!enable) {
    if (!recorded.empty()) {
      removeAlgoInstance_(kind, cam, ns, recorded);
      return;
    }
    const bool sent = callService<RunningAlgo>(
        runningName, [](RunningAlgo::Request&) {},
        [this, &kind, cam, ns,
         algo](const std::shared_future<RunningAlgo::Response::SharedPtr>& f) {
          const auto running = answerOf(f);
          std::string uuid;
          if (running) {
            if (const auto i = firstNamed(*running, algo)) uuid = running->uuids[*i];
          }
          removeAlgoInstance_(kind, cam, ns, uuid);
        });
    if (!sent) endAlgoSwitch_(kind, cam);
    return;
  }
  const bool sent = callService<RunningAlgo>(
      runningName, [](RunningAlgo::Request&) {},
      [this, &kind, cam, ns, algo,
       recorded](const std::shared_future<RunningAlgo::Response::SharedPtr>& f) {
        const auto running = answerOf(f);
        const std::string camText = std::to_string(cam);
        const std::string named = kind.namedLines ? std::string(" ") + algo : std::string();
        if (!recorded.empty()) {
          if (!running) {
            sendAlgoSwitchCamera_(kind, cam, true);
            GC_DEBUG(std::string("  ") + kind.name + ": running_algo indisponible (cam " + camText +
                     ") → état conservé");
            endAlgoSwitch_(kind, cam);
            return;
          }
          if (lists(*running, recorded)) {
            sendAlgoSwitchCamera_(kind, cam, true);
            GC_DEBUG(std::string("  ") + kind.name + " déjà active sur cam " + camText +
                     " (uuid=" + recorded + ") → no-op");
            endAlgoSwitch_(kind, cam);
            return;
          }
          std::string candidate;
          const std::size_t n = std::min(running->names.size(), running->uuids.size());
          for (std::size_t i = 0; i < n && candidate.empty(); ++i) {
            if (running->names[i] == algo) candidate = running->uuids[i];
          }
          if (!candidate.empty()) {
            recordInstance_(kind, cam, candidate);
            sendAlgoSwitchCamera_(kind, cam, true);
            GC_DEBUG(std::string("  ") + kind.name + named + " déjà en cours (cam " + camText +
                     uuidSep(kind) + candidate + ") → resync");
            endAlgoSwitch_(kind, cam);
            return;
          }
          recordInstance_(kind, cam, std::string());
          GC_DEBUG(std::string("  ") + kind.name + " uuid inconnue côté AlgoManager (cam " +
                   camText + ") → ré-ajout");
          addAlgoInstance_(kind, cam, ns, algo);
          return;
        }
        std::string uuid;
        if (running) {
          if (const auto i = firstNamed(*running, algo)) uuid = running->uuids[*i];
        }
        if (uuid.empty()) {
          addAlgoInstance_(kind, cam, ns, algo);
          return;
        }
        recordInstance_(kind, cam, uuid);
        sendAlgoSwitchCamera_(kind, cam, true);
        GC_DEBUG(std::string("  ") + kind.name + named + " déjà en cours (cam " + camText +
                 uuidSep(kind) + uuid + ") → pas d'ajout");
        endAlgoSwitch_(kind, cam);
      });
  if (!sent) endAlgoSwitch_(kind, cam);
}

void GroundControlApp::addAlgoInstance_(const AlgoSwitchKind& kind, int cam, const std::string& ns,
                                        const std::string& algo) {
  const bool sent = callService<AddAlgo>(
      SwString(ns) + "/AlgoManager/add_algo",
      [&algo](AddAlgo::Request& rq) {
        rq.class_name = algo;
        rq.x = 0.0f;
        rq.y = 0.0f;
        rq.w = 1.0f;
        rq.h = 1.0f;
      },
      [this, &kind, cam](const std::shared_future<AddAlgo::Response::SharedPtr>& f) {
        const auto added = answerOf(f);
        if (!added) {
          RCLCPP_ERROR(get_logger(), "add_algo(%s) échoué pour cam %d", kind.lowerName, cam);
        } else if (added->algo_uuid.empty()) {
          // No instance was started (an unknown class, for one): the camera is not on.
          RCLCPP_WARN(get_logger(), "add_algo(%s) a renvoyé un uuid vide (cam %d)", kind.lowerName,
                      cam);
          recordInstance_(kind, cam, std::string());
          sendAlgoSwitchCamera_(kind, cam, false);
        } else {
          recordInstance_(kind, cam, added->algo_uuid);
          sendAlgoSwitchCamera_(kind, cam, true);
          GC_DEBUG(std::string("  → ") + kind.name + " ajoutée sur cam " + std::to_string(cam) +
                   uuidSep(kind) + added->algo_uuid);
        }
        endAlgoSwitch_(kind, cam);
      });
  if (!sent) endAlgoSwitch_(kind, cam);
}

void GroundControlApp::removeAlgoInstance_(const AlgoSwitchKind& kind, int cam,
                                           const std::string& ns, const std::string& uuid) {
  const std::string camText = std::to_string(cam);
  if (uuid.empty()) {
    sendAlgoSwitchCamera_(kind, cam, false);
    GC_DEBUG(std::string("  aucune ") + kind.lowerName + " à supprimer sur cam " + camText);
    endAlgoSwitch_(kind, cam);
    return;
  }
  const bool sent = callService<RemoveAlgo>(
      SwString(ns) + "/AlgoManager/remove_algo",
      [&uuid](RemoveAlgo::Request& rq) { rq.algo_uuid = uuid; },
      [this, &kind, cam, ns, uuid,
       camText](const std::shared_future<RemoveAlgo::Response::SharedPtr>& f) {
        const auto removed = answerOf(f);
        if (removed && removed->success) {
          sendDv(kDevice, kind.item, SwString(kind.cameraKey + camText), false);
          GC_DEBUG(std::string("  → ") + kind.name + " supprimée sur cam " + camText);
          recordInstance_(kind, cam, std::string());
          sendAlgoSwitchSummary_(kind);
          endAlgoSwitch_(kind, cam);
          return;
        }
        if (!kind.checkFailedRemoval) {
          RCLCPP_WARN(get_logger(), "Échec suppression %s cam %d", kind.name, cam);
          endAlgoSwitch_(kind, cam);
          return;
        }
        // The instance may be gone already (a restarted manager): only the list tells.
        const bool checked = callService<RunningAlgo>(
            SwString(ns) + "/AlgoManager/running_algo", [](RunningAlgo::Request&) {},
            [this, &kind, cam, uuid,
             camText](const std::shared_future<RunningAlgo::Response::SharedPtr>& rf) {
              const auto running = answerOf(rf);
              if (!running) {
                RCLCPP_WARN(get_logger(), "Échec suppression %s cam %d (running_algo indisponible)",
                            kind.name, cam);
              } else if (lists(*running, uuid)) {
                RCLCPP_WARN(get_logger(), "Échec suppression %s cam %d", kind.name, cam);
              } else {
                recordInstance_(kind, cam, std::string());
                sendAlgoSwitchCamera_(kind, cam, false);
                GC_DEBUG(std::string("  ") + kind.name + " absente côté AlgoManager (cam " +
                         camText + ") → état local remis à zéro");
              }
              endAlgoSwitch_(kind, cam);
            });
        if (!checked) endAlgoSwitch_(kind, cam);
      });
  if (!sent) endAlgoSwitch_(kind, cam);
}

// ---- start-up state --------------------------------------------------------------------------

// A manager not discovered yet is asked again next period: callService would wait for it on
// the executor's thread.
bool GroundControlApp::serviceReady_(const SwString& name) {
  try {
    const auto client = getClient<RunningAlgo>(name);
    return client && client->service_is_ready();
  } catch (const std::exception&) {
    return false;
  }
}

void GroundControlApp::startRunningAlgoSync_() {
  runningSyncTimer_ = create_wall_timer(runningAlgoSyncPeriod_, [this] { syncRunningAlgos_(); });
}

// Every period, each camera's list is read again: the manager is the owner of what runs, so an
// instance it no longer lists (its process started again) is shown off, and one it runs by its
// own configuration is shown on. Only what no command changed since the question is corrected.
void GroundControlApp::syncRunningAlgos_() {
  static constexpr const AlgoSwitchKind* kKinds[] = {&kRollStabSwitch, &kStabSwitch,
                                                     &kDetectionSwitch};
  const std::vector<std::string> namespaces = cameraNamespaces();
  for (std::size_t i = 0; i < namespaces.size() && i < 32; ++i) {
    const int cam = static_cast<int>(i);
    {
      std::lock_guard<std::mutex> lock(localTrackersMutex);
      if (runningAsked_.count(cam) != 0) continue;
    }
    const SwString name = SwString(namespaces[i]) + "/AlgoManager/running_algo";
    if (!serviceReady_(name)) continue;
    std::vector<SwString> asked;  // per kind: the instance recorded when asking (empty: none)
    {
      std::lock_guard<std::mutex> lock(localTrackersMutex);
      runningAsked_.insert(cam);
      for (const AlgoSwitchKind* kind : kKinds) {
        const auto& instances = this->*(kind->instances);
        const auto it = instances.find(cam);
        asked.push_back(it == instances.end() ? SwString() : it->second);
      }
    }
    const bool sent = callService<RunningAlgo>(
        name, [](RunningAlgo::Request&) {},
        [this, cam, asked](const std::shared_future<RunningAlgo::Response::SharedPtr>& f) {
          const auto running = answerOf(f);
          std::vector<std::pair<const AlgoSwitchKind*, bool>> report;
          std::vector<std::pair<const AlgoSwitchKind*, std::string>> gone;
          {
            std::lock_guard<std::mutex> lock(localTrackersMutex);
            runningAsked_.erase(cam);
            if (!running) return;  // asked again next period
            const bool first = runningSynced_.insert(cam).second;
            for (std::size_t k = 0; k < std::size(kKinds); ++k) {
              const AlgoSwitchKind* kind = kKinds[k];
              // A command's chain reports its own outcome; an instance it recorded stays.
              const auto chain = switchChains_.find({kind, cam});
              if (chain != switchChains_.end() && chain->second.running) continue;
              auto& instances = this->*(kind->instances);
              const auto it = instances.find(cam);
              const SwString now = it == instances.end() ? SwString() : it->second;
              if (now != asked[k]) continue;  // a command changed it meanwhile
              bool changed = false;
              if (!now.empty() && !lists(*running, now.toStdString())) {
                gone.emplace_back(kind, now.toStdString());
                instances.erase(it);
                changed = true;
              }
              if (instances.count(cam) == 0) {
                if (const auto at = firstNamed(*running, kind->runningClass)) {
                  instances[cam] = SwString(running->uuids[*at]);
                  changed = true;
                  GC_DEBUG(std::string("  ") + kind->name + " en cours (cam " +
                           std::to_string(cam) + uuidSep(*kind) + running->uuids[*at] + ")");
                }
              }
              // A switch that is on is said again every period, as follow-me and the
              // recordings are: a ground control started again says it at its first answer,
              // which may come before the station's link to its new status writer is up.
              const bool on = instances.count(cam) != 0;
              if (first || changed || on) report.emplace_back(kind, on);
            }
          }
          for (const auto& [kind, uuid] : gone)
            RCLCPP_WARN(get_logger(),
                        "%s of camera %d (uuid=%s) no longer runs in its algorithm manager: "
                        "shown as it runs",
                        kind->name, cam, uuid.c_str());
          for (const auto& [kind, on] : report) sendAlgoSwitchCamera_(*kind, cam, on);
        });
    if (!sent) {
      std::lock_guard<std::mutex> lock(localTrackersMutex);
      runningAsked_.erase(cam);
    }
  }
  watchTrackers_();
}

// A tracker that ended by itself (its target lost for good, or an initialisation that failed
// on its first picture: the manager then removes the instance) is no longer counted.
void GroundControlApp::watchTrackers_() {
  std::vector<std::pair<int, std::string>> recorded;
  {
    std::lock_guard<std::mutex> lock(trackingMutex);
    if (trackingState != TrackingTransactionState::None) return;  // the transaction reports
    std::lock_guard<std::mutex> trackers(localTrackersMutex);
    for (const auto& [cam, uuid] : localTrackers) {
      if (trackerWatchAsked_.count(cam) == 0) recorded.emplace_back(cam, uuid);
    }
  }
  for (const auto& [cam, uuid] : recorded) {
    std::string ns;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (cam < 0 || static_cast<std::size_t>(cam) >= video_ns.size()) continue;
      ns = video_ns[static_cast<std::size_t>(cam)];
    }
    const SwString name = SwString(ns) + "/AlgoManager/running_algo";
    if (!serviceReady_(name)) continue;
    {
      std::lock_guard<std::mutex> lock(localTrackersMutex);
      trackerWatchAsked_.insert(cam);
    }
    const bool sent = callService<RunningAlgo>(
        name, [](RunningAlgo::Request&) {},
        [this, cam = cam,
         uuid = uuid](const std::shared_future<RunningAlgo::Response::SharedPtr>& f) {
          const auto running = answerOf(f);
          bool ended = false;
          std::size_t left = 0;
          {
            std::lock_guard<std::mutex> lock(trackingMutex);
            std::lock_guard<std::mutex> trackers(localTrackersMutex);
            trackerWatchAsked_.erase(cam);
            const auto it = localTrackers.find(cam);
            // Only a definite list counts, and only for the tracker asked about, outside any
            // transaction (which reports the trackers itself).
            if (running && trackingState == TrackingTransactionState::None &&
                it != localTrackers.end() && it->second == uuid && !lists(*running, uuid)) {
              localTrackers.erase(it);
              ended = true;
            }
            left = localTrackers.size();
          }
          if (!ended) return;
          RCLCPP_WARN(
              get_logger(),
              "the tracker of camera %d (uuid=%s) no longer runs: its target was lost or it could "
              "not start there; %zu tracker(s) left",
              cam, uuid.c_str(), left);
          publishTrackerStatus();
        });
    if (!sent) {
      std::lock_guard<std::mutex> lock(localTrackersMutex);
      trackerWatchAsked_.erase(cam);
    }
  }
}
