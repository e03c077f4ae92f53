// Process-wide store of built trackers, so that a new designation on the same engine folder
// and options re-initialises a loaded engine instead of loading another. Off unless the
// environment variable KETRO_ENABLE_TRACKER_POOL holds an "on" value when the process first
// asks. Holds at most one tracker per (folder, options) and kMaxPooled in all.
#pragma once

#include <memory>
#include <string>

#include "ketro_plugin/KetroTrt.hpp"

namespace ketro_plugin {

// Every float field within 1e-6, every integer field equal.
bool trackerOptionsEqual(const TrackerOptions& a, const TrackerOptions& b);

class KetroTrackerPool {
 public:
  static constexpr size_t kMaxPooled = 2;

  // The pooled tracker of that folder text (compared byte for byte) and options, taken out of
  // the pool; null when there is none or the pool is off.
  static std::unique_ptr<KetroTrt> acquire(const std::string& key, const TrackerOptions& options);
  // Offers a tracker back: it replaces a pooled one of the same key and options, and the oldest
  // entry goes when the pool is full. A tracker the pool does not keep, and every tracker it
  // drops, is destroyed before the call returns.
  static void release(std::string key, TrackerOptions options, std::unique_ptr<KetroTrt> tracker);
  // Number of trackers held now.
  static size_t size();
};

bool trackerPoolEnabled();

}  // namespace ketro_plugin
