#pragma once
// The frame rate of the incoming pictures, from their timestamps. The encoder's caps need a rate
// before the first frame goes in, and the capture does not say it: the node reads it off the
// pictures' timestamps over windows of about a second (FrameRateMeter: a rate read from single
// intervals followed every late picture and rebuilt the encoder every few seconds on a loaded
// machine). A standard rate seen on three windows in a row is taken as the stream's own; a window
// at no standard rate breaks the run.

#include <cstdint>

#include "server_streaming/FrameRateMeter.hpp"

namespace server_streaming {

class FrameRateEstimator {
 public:
  // The timestamp of the next picture, in nanoseconds; 0 (not stamped) is passed over.
  void addTimestamp(uint64_t ts) {
    if (!meter_.add(ts)) return;
    const int windowRate = meter_.windowRate();
    if (windowRate != 0 && windowRate == candidate_) {
      ++candidateRun_;
    } else {
      candidate_ = windowRate;
      candidateRun_ = windowRate != 0 ? 1 : 0;
    }
  }

  // The rate over the current window (or the last one), a standard rate when near one; 0 before
  // half a second of pictures.
  int32_t estimate() const { return meter_.estimate(); }

  // The standard rate of the last three windows when they all had it; 0 otherwise.
  int32_t settled() const { return candidateRun_ > 2 ? candidate_ : 0; }

  void reset() { *this = FrameRateEstimator(); }

 private:
  FrameRateMeter meter_;
  int32_t candidate_ = 0;
  int32_t candidateRun_ = 0;
};

}  // namespace server_streaming
