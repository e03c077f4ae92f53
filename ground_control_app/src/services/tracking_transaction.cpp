// Tracking transactions (item 0x00): a replace purges every tracker on every camera, then adds
// one on the first target camera; a clear only purges. A transaction is named by its generation
// and kind; a newer begin makes an older one obsolete, and every answer of an obsolete
// transaction leaves the state alone. Every request ends, with its answer or at the answer
// deadline of callService, so no transaction waits for ever on a silent manager.
#include "../NodeSupport.hpp"
#include "algo_names.hpp"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/remove_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "ground_control_app/GroundControlApp.hpp"

namespace {

using algomanager::srv::AddAlgo;
using algomanager::srv::RemoveAlgo;
using algomanager::srv::RunningAlgo;
using Kind = GroundControlApp::TrackingTransactionState;

constexpr char kRunningSuffix[] = "/AlgoManager/running_algo";
constexpr char kRemoveSuffix[] = "/AlgoManager/remove_algo";
constexpr char kAddSuffix[] = "/AlgoManager/add_algo";
// Cameras a tracking request can name (bits of its mask).
constexpr std::size_t kTrackingMaxCameras = 32;

// Class names compared on their ASCII letters and digits, lower-cased.
std::string normalizeAlgoToken(const std::string& name) {
  return ground_control::normalizeAlgoName_(name);
}

// Joins the answers of one purge: `pending` counts the requests still out plus the purge itself,
// and the last doneOne runs onComplete, once, outside the lock.
struct PendingCompletion {
  std::mutex mutex;
  std::uint64_t pending = 1;
  bool fired = false;
  std::unordered_set<std::string> claimedUuids;
  std::function<void()> onComplete;

  void addOne() {
    std::lock_guard<std::mutex> lock(mutex);
    ++pending;
  }
  // True the first time `uuid` is claimed: each uuid is removed at most once per purge.
  bool claim(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex);
    return claimedUuids.insert(uuid).second;
  }
  void doneOne() {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pending == 0) return;
      --pending;
      if (pending == 0 && !fired) {
        fired = true;
        run = onComplete;
      }
    }
    if (run) run();
  }
};

// What a purge treats as a tracker: one this node recorded, or a dynamic instance (one started
// per target, as trackers are) of a class a transaction began with or whose name says it tracks.
// A static instance (a detector, a stabiliser) is never one, whatever a request named.
bool countsAsTracker(const std::string& uuid, const std::string& name, bool dynamic,
                     const std::unordered_set<std::string>& known,
                     const std::unordered_set<std::string>& trackerNames) {
  if (!uuid.empty() && known.count(uuid) != 0) return true;
  if (!dynamic) return false;
  const std::string token = normalizeAlgoToken(name);
  if (!name.empty()) {
    for (const std::string& n : trackerNames) {
      if (n.empty()) continue;
      if (name == n || (!token.empty() && token == normalizeAlgoToken(n))) return true;
    }
  }
  return token.find("track") != std::string::npos || token.find("csrt") != std::string::npos ||
         token.find("tarvelin") != std::string::npos;
}

}  // namespace

bool GroundControlApp::beginTrackingReplaceTransaction(const std::string& algorithmName,
                                                       std::uint64_t& generation) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  if (trackingState != Kind::None) {
    RCLCPP_WARN(get_logger(),
                "Tracking command ignored: a tracking transaction is already running");
    return false;
  }
  trackingState = Kind::Replace;
  generation = ++trackingGeneration;
  if (!algorithmName.empty()) trackerAlgoNames.insert(algorithmName);
  return true;
}

std::string GroundControlApp::trackerClassOf_(const std::string& algorithmName) {
  std::lock_guard<std::mutex> lock(algoListMutex);
  if (algorithmName.empty()) return std::string();
  return ground_control::findAlgoEntry(availableDynamicAlgoNames, algorithmName);
}

bool GroundControlApp::startedBySwitch_(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(localTrackersMutex);
  for (const auto* instances :
       {&localStabInstances, &localDetectionInstances, &localRollStabInstances}) {
    for (const auto& [cam, recorded] : *instances) {
      if (recorded == uuid) return true;
    }
  }
  return false;
}

std::uint64_t GroundControlApp::beginTrackingClearTransaction(
    const std::string& algorithmName, TrackerEntries& previous,
    std::unordered_set<std::string>& trackerNames) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  trackingState = Kind::Clear;
  const std::uint64_t generation = ++trackingGeneration;
  if (!algorithmName.empty()) trackerAlgoNames.insert(algorithmName);
  trackerNames = trackerAlgoNames;
  std::lock_guard<std::mutex> trackersLock(localTrackersMutex);
  for (const auto& [cam, uuid] : localTrackers) previous.emplace_back(cam, uuid);
  localTrackers.clear();
  return generation;
}

bool GroundControlApp::isTrackingTransactionCurrent(std::uint64_t generation,
                                                    TrackingTransactionState kind) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  return trackingGeneration == generation && trackingState == kind;
}

void GroundControlApp::finishTrackingTransaction(std::uint64_t generation,
                                                 TrackingTransactionState kind) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  if (trackingGeneration == generation && trackingState == kind) trackingState = Kind::None;
}

bool GroundControlApp::clearLocalTrackersForTransaction(std::uint64_t generation,
                                                        TrackingTransactionState kind) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  if (trackingGeneration != generation || trackingState != kind) return false;
  std::lock_guard<std::mutex> trackersLock(localTrackersMutex);
  localTrackers.clear();
  return true;
}

bool GroundControlApp::commitTrackingAddResult(std::uint64_t generation, int cam,
                                               const std::string& uuid) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  if (trackingGeneration != generation || trackingState != Kind::Replace || uuid.empty())
    return false;
  {
    std::lock_guard<std::mutex> trackersLock(localTrackersMutex);
    localTrackers[cam] = uuid;
  }
  trackingState = Kind::None;
  return true;
}

void GroundControlApp::publishTrackerStatus() {
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(localTrackersMutex);
    n = localTrackers.size();
  }
  sendDv(kDevice, kItemModes, "numTrackers", static_cast<int>(n));
  sendDv(kDevice, kItemModes, "activatedModes.hasTracker", n > 0);
  setHasTrackerState(n > 0);
}

void GroundControlApp::purgeTrackingInstances(std::uint64_t generation,
                                              TrackingTransactionState kind,
                                              const std::vector<std::string>& namespaces,
                                              const TrackerEntries& previous,
                                              const std::unordered_set<std::string>& trackerNames,
                                              std::function<void()> onComplete) {
  auto completion = std::make_shared<PendingCompletion>();
  completion->onComplete = std::move(onComplete);
  auto known = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& entry : previous) {
    if (!entry.second.empty()) known->insert(entry.second);
  }
  auto names = std::make_shared<const std::unordered_set<std::string>>(trackerNames);
  std::shared_ptr<const std::vector<std::string>> dynamicNames;
  {
    std::lock_guard<std::mutex> lock(algoListMutex);
    dynamicNames = std::make_shared<const std::vector<std::string>>(availableDynamicAlgoNames);
  }

  // One removal, at most once per uuid and only while the transaction is current. The reply
  // comes with the answer or at the deadline; either way it counts as done.
  auto requestRemoval = [this, generation, kind, completion](int cam, const std::string& service,
                                                             const std::string& uuid) {
    if (uuid.empty() || service.empty()) return;
    if (!isTrackingTransactionCurrent(generation, kind)) return;
    // What the algorithm switches started is theirs: a tracking request never removes it.
    if (startedBySwitch_(uuid)) return;
    if (!completion->claim(uuid)) return;
    completion->addOne();
    const bool sent = callService<RemoveAlgo>(
        service, [uuid](RemoveAlgo::Request& rq) { rq.algo_uuid = uuid; },
        [this, cam, uuid,
         completion](const std::shared_future<RemoveAlgo::Response::SharedPtr>& future) {
          const auto answer = answerOf(future);
          if (answer && answer->success) {
            GC_DEBUG("    → Tracker supprimé cam " + std::to_string(cam) + " uuid=" + uuid);
          } else {
            RCLCPP_WARN(get_logger(), "Échec suppression tracker cam %d uuid=%s", cam,
                        uuid.c_str());
          }
          completion->doneOne();
        });
    if (!sent) completion->doneOne();
  };

  for (const auto& [cam, uuid] : previous) {
    if (cam < 0 || static_cast<std::size_t>(cam) >= namespaces.size()) continue;
    requestRemoval(cam, namespaces[static_cast<std::size_t>(cam)] + kRemoveSuffix, uuid);
  }

  for (std::size_t i = 0; i < namespaces.size() && i < kTrackingMaxCameras; ++i) {
    const int cam = static_cast<int>(i);
    const std::string removeService = namespaces[i] + kRemoveSuffix;
    completion->addOne();
    const bool sent = callService<RunningAlgo>(
        namespaces[i] + kRunningSuffix, [](RunningAlgo::Request&) {},
        [this, i, cam, removeService, generation, kind, completion, known, names, dynamicNames,
         requestRemoval](const std::shared_future<RunningAlgo::Response::SharedPtr>& future) {
          const auto running = answerOf(future);
          if (!running) {
            RCLCPP_WARN(get_logger(), "running_algo indisponible pendant purge tracking cam %zu",
                        i);
          } else if (isTrackingTransactionCurrent(generation, kind)) {
            const std::size_t n = std::min(running->uuids.size(), running->names.size());
            for (std::size_t k = 0; k < n; ++k) {
              // A manager that lists no flags: the classes the managers listed as dynamic.
              const bool dynamic =
                  k < running->dynamic_flags.size()
                      ? static_cast<bool>(running->dynamic_flags[k])
                      : !ground_control::findAlgoEntry(*dynamicNames, running->names[k]).empty();
              if (countsAsTracker(running->uuids[k], running->names[k], dynamic, *known, *names)) {
                requestRemoval(cam, removeService, running->uuids[k]);
              }
            }
          }
          completion->doneOne();
        });
    if (!sent) completion->doneOne();
  }

  // Releases the purge's own count: nothing completes before every request above went out.
  completion->doneOne();
}

void GroundControlApp::removeStaleTrackerInstance(int cam, const std::string& uuid,
                                                  const std::string& removeService,
                                                  const char* reason) {
  if (uuid.empty() || removeService.empty()) return;
  GC_DEBUG("  Suppression tracker obsolète cam " + std::to_string(cam) + " uuid=" + uuid +
           " reason=" + (reason ? reason : "unknown"));
  callService<RemoveAlgo>(
      removeService, [uuid](RemoveAlgo::Request& rq) { rq.algo_uuid = uuid; },
      [this, cam, uuid](const std::shared_future<RemoveAlgo::Response::SharedPtr>& future) {
        const auto answer = answerOf(future);
        if (answer && answer->success) {
          GC_DEBUG("    → Tracker obsolète supprimé cam " + std::to_string(cam) + " uuid=" + uuid);
        } else {
          RCLCPP_WARN(get_logger(), "Échec suppression tracker obsolète cam %d uuid=%s", cam,
                      uuid.c_str());
        }
      });
}

void GroundControlApp::startTrackingClear(const std::string& algorithmName) {
  const std::vector<std::string> namespaces = cameraNamespaces();
  TrackerEntries previous;
  std::unordered_set<std::string> trackerNames;
  // Only a class the managers list as dynamic becomes a tracker class: a detector named in a
  // request must not be purged from then on, and the set stays bounded by the managers' list.
  const std::uint64_t generation =
      beginTrackingClearTransaction(trackerClassOf_(algorithmName), previous, trackerNames);
  publishTrackerStatus();
  purgeTrackingInstances(generation, Kind::Clear, namespaces, previous, trackerNames,
                         [this, generation] {
                           finishTrackingTransaction(generation, Kind::Clear);
                           publishTrackerStatus();
                           GC_DEBUG("handleAddTracker <-- fin (clear)");
                         });
}

void GroundControlApp::startTrackingReplace(const TrackingTargetRequest& request) {
  std::uint64_t generation = 0;
  const std::string trackerClass = trackerClassOf_(request.algorithmName);
  if (!beginTrackingReplaceTransaction(trackerClass, generation)) {
    publishTrackerStatus();
    return;
  }
  const std::vector<std::string> namespaces = cameraNamespaces();
  TrackerEntries previous;
  {
    std::lock_guard<std::mutex> lock(localTrackersMutex);
    for (const auto& [cam, uuid] : localTrackers) previous.emplace_back(cam, uuid);
  }
  std::unordered_set<std::string> trackerNames;
  {
    std::lock_guard<std::mutex> lock(trackingMutex);
    trackerNames = trackerAlgoNames;
  }
  if (!trackerClass.empty()) trackerNames.insert(trackerClass);

  purgeTrackingInstances(
      generation, Kind::Replace, namespaces, previous, trackerNames,
      [this, generation, request, namespaces] {
        if (!clearLocalTrackersForTransaction(generation, Kind::Replace))
          return;  // a clear took over
        publishTrackerStatus();

        std::optional<std::size_t> target;
        for (std::size_t i = 0; i < kTrackingMaxCameras && i < namespaces.size(); ++i) {
          if ((request.camMask >> i) & 1u) {
            target = i;
            break;
          }
        }
        if (!target) {
          RCLCPP_WARN(get_logger(), "Tracking request has no usable target camera");
          finishTrackingTransaction(generation, Kind::Replace);
          publishTrackerStatus();
          return;
        }
        const int cam = static_cast<int>(*target);
        const std::string addService = namespaces[*target] + kAddSuffix;
        const std::string removeService = namespaces[*target] + kRemoveSuffix;
        GC_DEBUG("  Ajout tracker unique sur " + addService + " (cam " + std::to_string(cam) + ")");

        const bool sent = callService<AddAlgo>(
            addService,
            [&request](AddAlgo::Request& rq) {
              rq.class_name = request.algorithmName;
              rq.x = request.x;
              rq.y = request.y;
              rq.w = request.w;
              rq.h = request.h;
            },
            [this, generation, cam,
             removeService](const std::shared_future<AddAlgo::Response::SharedPtr>& future) {
              // No answer within the deadline counts as no instance started: the replace ends.
              const auto answer = answerOf(future);
              const std::string uuid = answer ? answer->algo_uuid : std::string();
              if (!uuid.empty()) {
                if (commitTrackingAddResult(generation, cam, uuid)) {
                  GC_DEBUG("  → Tracker ajouté cam " + std::to_string(cam) + ", uuid=" + uuid);
                  publishTrackerStatus();
                } else {
                  // Overtaken while the instance was being created: no tracker the node does not
                  // account for may stay.
                  removeStaleTrackerInstance(cam, uuid, removeService, "obsolete_generation");
                }
                return;
              }
              if (!isTrackingTransactionCurrent(generation, Kind::Replace)) return;
              RCLCPP_ERROR(get_logger(), "add_algo tracking a renvoyé un UUID vide cam %d", cam);
              finishTrackingTransaction(generation, Kind::Replace);
              publishTrackerStatus();
            });
        if (!sent) {
          finishTrackingTransaction(generation, Kind::Replace);
          publishTrackerStatus();
        }
      });
}
