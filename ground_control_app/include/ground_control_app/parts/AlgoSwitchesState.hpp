#pragma once
// The state of GroundControlApp's algorithm switches (items 0x04-0x06), with the mutex that guards
// it: src/services/handlers_roll_stab.cpp. GroundControlApp holds it as a base, so its functions
// there use the members by name.

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "SwString.h"

namespace ground_control {

struct AlgoSwitchesState {
  // Algorithm instances this node knows to run, camera id -> uuid (never empty), and the
  // trackers it created; all under localTrackersMutex, held for one lookup, update or scan only.
  std::mutex localTrackersMutex;
  std::unordered_map<int, SwString> localStabInstances;
  std::unordered_map<int, SwString> localDetectionInstances;
  std::unordered_map<int, SwString> localRollStabInstances;
  std::unordered_map<int, std::string> localTrackers;
  std::set<int> runningSynced_;      // cameras whose list was read (localTrackersMutex)
  std::set<int> runningAsked_;       // cameras with a question under way (localTrackersMutex)
  std::set<int> trackerWatchAsked_;  // cameras whose tracker is being asked about (same)
};

}  // namespace ground_control
