#pragma once
// The frame rate of the incoming pictures, from their timestamps. The encoder's caps need a rate
// before the first frame goes in, and the capture does not say it: the node reads it off the
// interval between consecutive pictures. One interval gives the estimate; a standard rate seen on
// three intervals in a row is taken as the stream's own (a restart on a rate change waits for it,
// so one late picture never restarts the stream).

#include <cmath>
#include <cstdint>

#include "media_backend/FrameRate.hpp"

namespace server_streaming {

class FrameRateEstimator {
 public:
  // The timestamp of the next picture, in nanoseconds; 0 (not stamped) is passed over. An
  // interval outside 5 ms .. 1 s (a pause, a clock jump, a repeat) leaves the figures as they are.
  void addTimestamp(uint64_t ts) {
    if (ts == 0) return;
    const uint64_t previous = last_;
    last_ = ts;
    if (previous == 0 || ts <= previous) return;
    const uint64_t interval = ts - previous;
    if (interval < kMinIntervalNs || interval > kMaxIntervalNs) return;
    const int64_t rate = std::llround(1e9 / static_cast<double>(interval));
    const int standard = media_backend::standardFrameRate(rate);
    if (standard != 0) {
      estimate_ = standard;
      if (standard == candidate_) {
        ++candidateRun_;
      } else {
        candidate_ = standard;
        candidateRun_ = 1;
      }
    } else if (rate >= 1 && rate <= 120) {
      estimate_ = static_cast<int32_t>(rate);
    }
  }

  // The rate of the last usable interval (a standard rate when near one); 0 before any.
  int32_t estimate() const { return estimate_; }

  // The standard rate last seen on more than two intervals in a row; 0 before that.
  int32_t settled() const { return candidateRun_ > 2 ? candidate_ : 0; }

  void reset() { *this = FrameRateEstimator(); }

 private:
  static constexpr uint64_t kMinIntervalNs = 5'000'000;
  static constexpr uint64_t kMaxIntervalNs = 1'000'000'000;
  uint64_t last_ = 0;
  int32_t estimate_ = 0;
  int32_t candidate_ = 0;
  int32_t candidateRun_ = 0;
};

}  // namespace server_streaming
