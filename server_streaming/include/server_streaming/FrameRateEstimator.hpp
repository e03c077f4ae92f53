#pragma once
// The frame rate of the incoming pictures, from their timestamps. The encoder's caps need a rate
// before the first frame goes in, and the capture does not say it: the node reads it off the
// pictures' timestamps over windows of about a second (FrameRateMeter: a rate read from single
// intervals followed every late picture and rebuilt the encoder every few seconds on a loaded
// machine). A standard rate seen on three windows in a row is taken as the stream's own; a window
// at no standard rate breaks the run. Pictures of another source (the test card giving way to the
// camera, or back) have no rate in common with the ones before: their first window at a standard
// rate is taken at once (restartForNewSource).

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
      // A run that breaks is jitter or a change of rate within one source: three windows again.
      if (candidateRun_ != 0) runNeeded_ = kRunNeeded;
      candidate_ = windowRate;
      candidateRun_ = windowRate != 0 ? 1 : 0;
    }
    return true;
  }

  // The rate over the current window (or the last one), a standard rate when near one; 0 before
  // half a second of pictures.
  int32_t estimate() const { return meter_.estimate(); }

  // The standard rate of the last three windows when they all had it (of the windows since a new
  // source started, when one of them had it); 0 otherwise.
  int32_t settled() const { return candidateRun_ >= runNeeded_ ? candidate_ : 0; }

  void reset() { *this = FrameRateEstimator(); }

  // Starts the reading again for the pictures of another source, whose first window at a
  // standard rate settles the rate: the windows of the previous source say nothing of it.
  void restartForNewSource() {
    reset();
    runNeeded_ = 1;
  }

 private:
  FrameRateMeter meter_;
  int32_t candidate_ = 0;
  int32_t candidateRun_ = 0;
  static constexpr int32_t kRunNeeded = 3;
  int32_t runNeeded_ = kRunNeeded;
};

}  // namespace server_streaming
