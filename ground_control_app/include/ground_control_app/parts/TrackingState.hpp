#pragma once
// The state of GroundControlApp's tracking transactions (item 0x00), with the mutex that guards it:
// src/services/tracking_transaction.cpp. GroundControlApp holds it as a base, so its functions
// there use the members by name.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace ground_control {

// Tracking transactions: numbered, exclusive episodes of calls to the cameras' algorithm
// managers. A replace purges every tracker and adds one; a clear only purges.
enum class TrackingTransactionState : std::int32_t { None = 0, Replace = 1, Clear = 2 };

struct TrackingState {
  // Tracking transactions (trackingMutex, taken before localTrackersMutex when both are held).
  // trackerAlgoNames: every class a transaction began with; running instances of these classes
  // count as trackers in a purge.
  std::mutex trackingMutex;
  TrackingTransactionState trackingState = TrackingTransactionState::None;
  std::uint64_t trackingGeneration = 0;
  std::unordered_set<std::string> trackerAlgoNames;
};

}  // namespace ground_control
