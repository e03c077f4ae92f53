#pragma once
// Measures the recording directory and the free space of its volume, once a second while a
// recording runs, and calls back when the directory reaches its size limit or the volume's free
// space falls below a minimum. Also builds the JSON disk status text the recorder publishes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class DiskSpaceGuard {
 public:
  struct Stats {
    std::string path;                  // the directory measured
    uint64_t dir_bytes = 0;            // regular files under the directory
    uint64_t limit_bytes = 0;          // directory size limit, 0 = none
    uint64_t dir_remaining_bytes = 0;  // all ones without a limit
    uint64_t fs_free_bytes = 0;        // available to the process on the volume
    uint64_t fs_total_bytes = 0;
    uint64_t fs_used_bytes = 0;
    uint64_t min_free_bytes = 0;   // the floor of free space below which nothing is written
    uint64_t max_bytes = 0;        // the limit, or the volume capacity without one
    uint64_t remaining_bytes = 0;  // bytes that may still be written before a check trips
    double percent_used = 0.0;
    bool quota_exceeded = false;
    bool low_space = false;
    // The folder is gone (the volume figures are then those of its nearest existing parent),
    // or it cannot be written to (a read-only volume, no permission).
    bool folder_missing = false;
    bool read_only = false;
    std::string reason;

    // Nothing may be written into the folder; `reason` says why.
    bool refusesWrites() const {
      return quota_exceeded || low_space || folder_missing || read_only;
    }
  };

  static constexpr const char* kQuotaReason = "quota dossier atteint";
  static constexpr const char* kLowSpaceReason = "espace libre insuffisant sur le volume";
  static constexpr const char* kMissingReason = "dossier d'enregistrement introuvable";
  static constexpr const char* kReadOnlyReason = "dossier d'enregistrement non inscriptible";
  static constexpr std::chrono::milliseconds kCheckPeriod{1000};

  // A running timer; releasing the last handle ends it. The ROS node hands out its wall timers;
  // the handle may be released from inside the timer's own callback.
  using TimerHandle = std::shared_ptr<void>;
  using TimerFactory = std::function<TimerHandle(std::chrono::milliseconds, std::function<void()>)>;
  using ExceededCallback = std::function<void(const std::string& reason, const Stats&)>;
  using StatsCallback = std::function<void(const Stats&)>;

  DiskSpaceGuard() = default;
  ~DiskSpaceGuard();
  DiskSpaceGuard(const DiskSpaceGuard&) = delete;
  DiskSpaceGuard& operator=(const DiskSpaceGuard&) = delete;

  // The measured directory is the base path's folder ("/tmp/rec_" gives "/tmp"), the base path
  // itself when it ends with a separator, "." when empty; it is created when missing.
  void configure(TimerFactory timerFactory, const std::string& basePath, uint64_t maxDirBytes,
                 uint64_t minFreeBytes, ExceededCallback onExceeded, StatsCallback onStats);
  // Measures a folder once with these limits, creating nothing (snapshots and start checks).
  static Stats measure(const std::filesystem::path& directory, uint64_t maxDirBytes,
                       uint64_t minFreeBytes);
  // The measured folder of a base path (see configure).
  static std::filesystem::path directoryOf(const std::string& basePath);
  // The text of a refusal to write: the reason with the figures that prove it.
  static std::string refusalText(const Stats& stats);

  // Starts the 1000 ms checks (once; needs a timer factory).
  void start();
  void stop();
  bool running() const { return running_.load(); }

  Stats collect() const;
  std::filesystem::path directory() const;

 private:
  void check_();

  mutable std::mutex mutex_;  // configuration and timer
  TimerFactory timerFactory_;
  std::filesystem::path directory_;
  uint64_t maxDirBytes_ = 0;
  uint64_t minFreeBytes_ = 0;
  ExceededCallback onExceeded_;
  StatsCallback onStats_;
  std::atomic<bool> running_{false};
  TimerHandle timer_;
};

// The disk status text: compact JSON, members in the published order. Unsigned figures are
// capped at 2^63 - 1 so that JSON readers with signed 64-bit integers accept every status.
// A `failure` (the error that ended the last recording) makes an idle state "failed" and comes
// as "error", until the next recording starts. "can_record" is false while a limit is reached or
// the folder is missing or read-only; "quota_exceeded" is true for any of the limits, whose own
// flags follow ("dir_quota_reached", "low_space"). While recording, `recordingElapsedMs` (the
// time since the recording started) comes as "recording_elapsed_ms": a reader that starts
// after the recording (ground control started again) counts its time from the real start.
std::string diskStatusJson(const DiskSpaceGuard::Stats& stats, bool recording, bool stopping,
                           bool triggered, const std::string& reason,
                           const std::string& failure = "",
                           std::optional<std::uint64_t> recordingElapsedMs = std::nullopt);
