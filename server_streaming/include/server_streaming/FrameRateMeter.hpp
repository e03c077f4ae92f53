// The frame rate of a picture stream, from its time stamps.
//
// A rate read from one interval follows every late or early picture: on a loaded machine three
// pictures a few milliseconds late read as 25 fps in a 30 fps stream, the stream's caps changed
// and the encoder was torn down and rebuilt (its threads and buffers, a new key frame for every
// viewer) every few seconds, which also left the process's memory climbing. A change of rate is
// read over windows of about a second instead; the estimate, which the stream needs to start,
// is the rate over the window so far.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "media_backend/FrameRate.hpp"

class FrameRateMeter {
 public:
  static constexpr uint64_t kWindowNs = 1000000000ULL;
  // A gap longer than this (or a time stamp going back) starts a new window.
  static constexpr uint64_t kMaxGapNs = 1000000000ULL;

  // Adds the time stamp of the next picture; true when it closes a window (windowRate).
  bool add(uint64_t ptsNs) {
    if (ptsNs == 0) return false;
    if (last_ != 0 && (ptsNs <= last_ || ptsNs - last_ > kMaxGapNs)) start_ = 0;
    last_ = ptsNs;
    if (start_ == 0) {
      start_ = ptsNs;
      count_ = 0;
      return false;
    }
    ++count_;
    const uint64_t span = ptsNs - start_;
    // Half a window at least, the first estimate too: the first pictures of a start come
    // irregularly, and a stream started on one slow interval ran at 15 fps for seconds (until
    // the settled rate replaced it). Before that the stream starts at its default rate.
    if (span < kWindowNs / 2) return false;
    const int64_t r = std::llround(1e9 * static_cast<double>(count_) / static_cast<double>(span));
    if (r >= 1 && r <= 120) estimate_ = media_backend::snapFrameRate(r);
    if (span < kWindowNs) return false;
    // Within one picture a second of a standard rate: a camera that loses pictures now and then
    // (a loaded machine) is still at its own rate, not at the next standard one down.
    const int standard = media_backend::standardFrameRate(r);
    windowRate_ = standard != 0 && std::llabs(r - standard) <= 1 ? standard : 0;
    start_ = ptsNs;
    count_ = 0;
    return true;
  }

  // The standard rate (25, 30, 50, 60) of the last window closed, 0 when it was none of those.
  int windowRate() const { return windowRate_; }

  // The rate over the current window once half of it has passed, or the last one (snapped to a
  // standard rate when near one); 0 before half a window of pictures.
  int32_t estimate() const { return estimate_; }

  void reset() { *this = FrameRateMeter(); }

 private:
  uint64_t start_ = 0;
  uint64_t last_ = 0;
  uint32_t count_ = 0;
  int32_t estimate_ = 0;
  int windowRate_ = 0;
};
