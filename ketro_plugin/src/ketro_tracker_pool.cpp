/*
 * Keeps released trackers for reuse, so that a caller asking for the same key and equal options
 * gets an existing one instead of building another. A tracker has one owner at a time: acquire
 * moves it out of the shared list and release moves it back in. One mutex guards the list, which
 * is ordered from the oldest release to the newest. When the pool is switched off, acquire returns
 * null and release lets the tracker be destroyed.
 */
#include "ketro_plugin/KetroTrackerPool.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ketro_plugin/Trace.hpp"

namespace ketro_plugin {

namespace {

struct PooledTracker {
  std::string key;
  TrackerOptions options;
  std::unique_ptr<KetroTrt> tracker;
};

// Never destroyed: trackers may still be released by other static destructors at exit.
std::mutex& pooledTrackerMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::vector<PooledTracker>& pooledTrackers() {
  static std::vector<PooledTracker>* list = new std::vector<PooledTracker>;
  return *list;
}

// Absolute tolerance: 0.5 and 0.5000005 match, 0.5 and 0.501 do not. NaN matches nothing, not even
// itself.
bool floatsEqual(float a, float b) {
  return std::fabs(a - b) <= 1e-6f;
}

}  // namespace

// Decides whether a pooled tracker may stand in for a requested one. An option that is not
// compared here cannot stop acquire from returning a tracker that was released with another value.
bool trackerOptionsEqual(const TrackerOptions& a, const TrackerOptions& b) {
  return floatsEqual(a.context_amount, b.context_amount) &&
         floatsEqual(a.lock_confidence_threshold, b.lock_confidence_threshold) &&
         a.lock_confidence_frames == b.lock_confidence_frames &&
         floatsEqual(a.lost_confidence_threshold, b.lost_confidence_threshold) &&
         a.lost_confidence_frames == b.lost_confidence_frames &&
         floatsEqual(a.reacquire_confidence_threshold, b.reacquire_confidence_threshold) &&
         a.reacquire_confidence_frames == b.reacquire_confidence_frames &&
         floatsEqual(a.locked_jump_ratio, b.locked_jump_ratio) &&
         floatsEqual(a.searching_jump_ratio, b.searching_jump_ratio) &&
         floatsEqual(a.reacquire_jump_ratio, b.reacquire_jump_ratio);
}

bool trackerPoolEnabled() {
  // The variable is read on the first call and the answer is kept, so a later change of the
  // environment has no effect.
  static const bool enabled = trace::isOnValue(std::getenv("KETRO_ENABLE_TRACKER_POOL"));
  return enabled;
}

std::unique_ptr<KetroTrt> KetroTrackerPool::acquire(const std::string& key,
                                                    const TrackerOptions& options) {
  if (!trackerPoolEnabled()) return nullptr;
  std::lock_guard<std::mutex> lock(pooledTrackerMutex());
  std::vector<PooledTracker>& list = pooledTrackers();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->tracker && it->key == key && trackerOptionsEqual(it->options, options)) {
      // The tracker is moved out before erase, which destroys the entry and would otherwise
      // destroy the tracker with it.
      std::unique_ptr<KetroTrt> tracker = std::move(it->tracker);
      list.erase(it);
      return tracker;
    }
  }
  return nullptr;
}

void KetroTrackerPool::release(std::string key, TrackerOptions options,
                               std::unique_ptr<KetroTrt> tracker) {
  if (!trackerPoolEnabled() || !tracker) return;
  // Engines are released outside the pool's lock: destruction waits for their streams.
  std::vector<std::unique_ptr<KetroTrt>> dropped;
  {
    std::lock_guard<std::mutex> lock(pooledTrackerMutex());
    std::vector<PooledTracker>& list = pooledTrackers();
    // Entries with the same key and options go first, so the newcomer replaces them and does not
    // push out a tracker of another key.
    for (auto it = list.begin(); it != list.end();) {
      if (it->key == key && trackerOptionsEqual(it->options, options)) {
        dropped.push_back(std::move(it->tracker));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.push_back({std::move(key), options, std::move(tracker)});
    // Trims from the front, where the oldest release sits. With a limit of 2 and the list A, B,
    // releasing C leaves B, C and drops A.
    while (list.size() > kMaxPooled) {
      dropped.push_back(std::move(list.front().tracker));
      list.erase(list.begin());
    }
  }
}

size_t KetroTrackerPool::size() {
  if (!trackerPoolEnabled()) return 0;
  std::lock_guard<std::mutex> lock(pooledTrackerMutex());
  return pooledTrackers().size();
}

}  // namespace ketro_plugin
