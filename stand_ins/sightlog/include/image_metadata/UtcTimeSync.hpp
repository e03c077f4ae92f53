// UTC time reference for pictures, from a satellite-navigation (GNSS) time or the ground-control
// time. The first valid update sets the epoch; a later one moves it only when it differs from
// the running clock by more than the configured threshold. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace image_metadata {

class UtcTimeSync {
 public:
  struct Config {
    // Seconds an update may differ from the running clock before it re-anchors it. Read at
    // every update, so a write takes effect at once. Below 0 or not a number counts as 0.
    double min_delta_threshold_sec = 10.0;
  };

  enum class TimeSource : int {
    Gnss = 1,           // microseconds since the UNIX epoch
    GroundControl = 2,  // milliseconds since the UNIX epoch
  };

  enum class Outcome {
    Rejected,    // not a usable time (before 2000-01-01T00:00:00Z or out of range)
    EpochSet,    // first reference
    Reanchored,  // moved to the update
    Kept,        // within the threshold of the running clock
  };

  struct UpdateResult {
    Outcome outcome = Outcome::Rejected;
    std::string text;
  };

  // Level word ("info", "warning") and text.
  using LogCallback = std::function<void(const std::string&, const std::string&)>;
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // 2000-01-01T00:00:00Z in microseconds: earlier times are a device that has no time yet.
  static constexpr uint64_t kEarliestValidUsec = 946684800ULL * 1000000ULL;

  // `steadyNow` replaces the steady clock (tests); empty means std::chrono::steady_clock.
  UtcTimeSync(std::shared_ptr<Config> config, LogCallback log, SteadyNow steadyNow = {});

  UpdateResult processTimeUpdate(uint64_t value, TimeSource source);
  bool hasEpochSync() const;
  // Current UTC time in microseconds since the UNIX epoch; 0 without a reference.
  uint64_t getTimestampUsec() const;
  // UTC time at the steady time `at` (a picture's capture time, before or after the anchor);
  // 0 without a reference.
  uint64_t getTimestampUsecAt(std::chrono::steady_clock::time_point at) const;

 private:
  UpdateResult updateLocked(uint64_t value, TimeSource source, const char*& level);
  uint64_t runningUsecLocked(std::chrono::steady_clock::time_point now) const;
  void log(const char* level, const std::string& text) const;

  std::shared_ptr<Config> config_;
  LogCallback log_;
  SteadyNow steadyNow_;
  mutable std::mutex mutex_;
  bool synced_ = false;
  uint64_t anchorUsec_ = 0;
  std::chrono::steady_clock::time_point anchorSteady_{};
  // Whether the last update of each source was refused: a source that keeps sending the same
  // unusable time is logged once, not at its message rate.
  bool lastRejected_[3] = {false, false, false};
};

}  // namespace image_metadata
