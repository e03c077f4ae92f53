#pragma once
// The state of GroundControlApp's recording and snapshots (camera id = index), with the mutex that
// guards it: src/Recording.cpp. GroundControlApp holds it as a base, so its functions there use the
// members by name.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ground_control {

struct RecordingState {
  std::mutex recordMutex;
  // Recording (recordMutex).
  std::vector<bool> recordingActive;
  std::vector<std::chrono::steady_clock::time_point> recordingStart;
  std::vector<std::uint32_t> recordingSeconds;
  // The last disk status of each camera's recorder, and whether its recording was switched off
  // because the recorder fell silent (a status saying it records switches it on again).
  std::vector<std::chrono::steady_clock::time_point> recorderHeardAt;
  std::vector<bool> recorderSilenced;
  // A stop asked of each camera's recorder and not yet settled: the recorder says it stopped
  // before it answers, and that is no fault to report.
  std::vector<bool> recordStopAsked;
  // A snapshot asked of the camera's recorder and not answered yet: the next waits for it, so
  // that requests faster than the recorder writes never queue up behind it.
  std::vector<bool> snapshotPending_;
};

}  // namespace ground_control
