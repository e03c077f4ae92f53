#pragma once
// Time-stamp bookkeeping of the recording pipeline, kept apart from GStreamer so that the rules
// can be exercised on their own: the capture-time cadence of a pushed stream (with frame-rate
// detection), and the time and duration of each encoded picture.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

// Input time-stamp cadence of one pushed stream.
struct StreamCadence {
  uint64_t lastStamp = 0;  // previous input time stamp (ns), 0 = none
  uint64_t prevStamp = 0;  // last time stamp used (ns)
  bool hasPrev = false;
  uint64_t rateSum = 0;
  uint32_t rateCount = 0;
  int32_t candidateFps = 0;
  int32_t candidateCount = 0;
  int32_t detectedFps = 0;  // 0 = not detected

  void reset(int32_t fps);

  // The time stamp to use for an input stamped `t` (ns of the capture clock). A missing (0) or
  // non-increasing stamp continues one frame after the previous one, or takes `steadyNowNs`
  // when no rate is known. With `detectRate` the frame rate is estimated from the intervals;
  // `interval` receives the interval measured to the previous stamp (0 when none was).
  uint64_t stamp(uint64_t t, int32_t nominalFps, bool detectRate, uint64_t steadyNowNs,
                 uint64_t& interval);
};

// Estimates the encoder's frame duration from its input (the duration of each encoded picture)
// and gives each encoded picture its time: its own input time, so that after a gap in the input
// (a dropped picture, a paused camera) the video stays on the time line of the streams beside
// it. An encoder output without a time takes the next input's, in order.
class VideoTimestampSanitizer {
 public:
  struct TimestampSample {
    int64_t pts = 0;
    int64_t duration = 0;
  };

  static constexpr uint64_t kDefaultFrameDurationNs = 33333333;
  static constexpr uint64_t kMinPlausibleNs = 8000000;
  static constexpr uint64_t kMaxPlausibleNs = 100000000;
  static constexpr size_t kMaxSamples = 512;
  // Consecutive input deltas that agree on another duration before it replaces the current one:
  // one late or dropped picture changes nothing, a lasting change of cadence is followed.
  static constexpr int kSustainedDeltas = 8;

  // Back to the start of a recording at `fps` frames per second.
  void reset(int32_t fps);

  // Encoder input: a picture of presentation time `pts` (ns).
  void noteEncoderInput(int64_t pts);

  // Parser output: the time of the next encoded picture and its duration. `bufferPts` and
  // `bufferDts` are the buffer's own (running) times, -1 when unset.
  void retimeOutput(int64_t bufferPts, int64_t bufferDts, int64_t& outPts, int64_t& outDuration);

  uint64_t frameDuration() const { return frameDurationNs.load(std::memory_order_relaxed); }

  std::atomic<uint64_t> frameDurationNs{kDefaultFrameDurationNs};

 private:
  uint64_t plausibleDurationLocked() const;

  std::mutex mutex_;
  std::deque<TimestampSample> samples_;
  int64_t lastInputPts_ = -1;
  int64_t lastOutputPts_ = -1;
  bool durationLocked_ = false;
  uint64_t pendingDuration_ = 0;  // a duration too far from the current one, seen lately
  int pendingCount_ = 0;          // consecutive deltas that agreed on it
};
