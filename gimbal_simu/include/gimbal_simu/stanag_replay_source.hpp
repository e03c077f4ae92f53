// The KLV stream of a recorded MPEG transport stream, replayed frame by frame: the whole file's
// ST 0601 units are read (as fast as the file can be read) with their presentation times, and
// each camera frame gets the latest unit within 50 ms after its own time, the timeline wrapping
// at the end of the file when looping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gimbal_simu/stanag_replay_sample.hpp"

namespace gimbal_simu {

struct StanagReplaySourceConfig {
  std::string path;
  double fps = 30.0;
  bool loop = true;
};

class StanagReplaySource {
 public:
  StanagReplaySource();
  ~StanagReplaySource();
  StanagReplaySource(const StanagReplaySource&) = delete;
  StanagReplaySource& operator=(const StanagReplaySource&) = delete;

  void stop();
  // The KLV unit of frame `frame_index`, or none (with the reason in `error` on a failure; a
  // path that is not a transport stream is no failure).
  std::optional<std::vector<uint8_t>> sample_for_frame(const StanagReplaySourceConfig& config,
                                                       uint64_t frame_index, std::string& error);
  // The pipeline has read the whole file (its units wait in the sink, which holds 512): the
  // frames from now on find theirs at once. Tests wait for it instead of for a fixed time.
  bool whole_file_delivered() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The 21 replayed values of one KLV unit; none when the unit carries none of them.
std::optional<StanagReplaySample> decode_stanag_replay_sample(int32_t camera_index,
                                                              const std::vector<uint8_t>& bytes);

}  // namespace gimbal_simu
