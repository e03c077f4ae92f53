#pragma once
// The state of GroundControlApp's disk status watch (reply 0x84), with the mutex that guards it:
// src/DiskStatus.cpp. GroundControlApp holds it as a base, so its functions there use the members
// by name.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ground_control {

// A camera's disk status as its recorder reports it.
struct DiskMetrics {
  bool valid = false;
  std::uint64_t maxBytes = 0;
  std::uint64_t remainingBytes = 0;
  double percentUsed = 0.0;
  bool quotaExceeded = false;
  bool hasRecording = false;
  bool recording = false;
  // The recorder's own words: the volume as measured, its floor, whether it can record there
  // and why not ("reason").
  std::uint64_t fsTotalBytes = 0;
  std::uint64_t fsFreeBytes = 0;
  std::uint64_t fsUsedBytes = 0;
  std::uint64_t minFreeBytes = 0;
  bool hasCanRecord = false;
  bool canRecord = false;
  std::string reason;
  // How long the recorder has been recording, when it says (it owns the recording's start).
  std::optional<std::uint64_t> recordingElapsedMs;
};

struct DiskStatusState {
  std::mutex diskMutex;
  // Disk status (diskMutex).
  std::vector<DiskMetrics> diskCurrent_;
  std::vector<DiskMetrics> diskPublished_;
};

}  // namespace ground_control
