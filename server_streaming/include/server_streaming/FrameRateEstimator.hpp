#pragma once
// The frame rate of the incoming pictures, from their timestamps. The encoder's caps need a rate
// before the first frame goes in, and the capture does not say it: the node reads it off the
// pictures' timestamps over windows of about a second (FrameRateMeter: a rate read from single
// intervals followed every late picture and rebuilt the encoder every few seconds on a loaded
// machine). A standard rate seen on three windows in a row is taken as the stream's own; a window
// at no standard rate breaks the run. Pictures of another source (the test card giving way to the
// camera, or back) have no rate in common with the ones before: two windows of theirs at one
// standard rate are taken at once (restartForNewSource). Not one: a camera's first second after
// its start is often slow (the simulator's read 25 fps before its 30).

#include <cstdint>

#include "server_streaming/FrameRateMeter.hpp"

namespace server_streaming {

class FrameRateEstimator {
 public:
  // The timestamp of the next picture, in nanoseconds; 0 (not stamped) is passed over. True when
  // it closed a window (settled() may have changed).
  bool addTimestamp(uint64_t ts) {
    if (!meter_.add(ts)) return false;
    const int windowRate = meter_.windowRate();
    if (windowRate != 0 && windowRate == candidate_) {
      ++candidateRun_;
    } else {
      // Once a rate settled, a run that breaks is jitter or a change of rate within the source:
      // three windows again. Before, it is a new source's irregular start.
      if (settled() != 0) runNeeded_ = kRunNeeded;
      candidate_ = windowRate;
      candidateRun_ = windowRate != 0 ? 1 : 0;
    }
    return true;
  }

  // The rate over the current window (or the last one), a standard rate when near one; 0 before
  // half a second of pictures.
  int32_t estimate() const { return meter_.estimate(); }

  // The standard rate of the last three windows when they all had it (of the last two since a
  // new source started); 0 otherwise.
  int32_t settled() const { return candidateRun_ >= runNeeded_ ? candidate_ : 0; }

  void reset() { *this = FrameRateEstimator(); }

  // Starts the reading again for the pictures of another source, whose first two windows at
  // one standard rate settle it: the windows of the previous source say nothing of it.
  void restartForNewSource() {
    reset();
    runNeeded_ = kNewSourceRunNeeded;
  }

 private:
  FrameRateMeter meter_;
  int32_t candidate_ = 0;
  int32_t candidateRun_ = 0;
  static constexpr int32_t kRunNeeded = 3;
  static constexpr int32_t kNewSourceRunNeeded = 2;
  int32_t runNeeded_ = kRunNeeded;
};

}  // namespace server_streaming
