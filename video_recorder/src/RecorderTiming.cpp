#include "video_recorder/RecorderTiming.hpp"

#include "media_backend/FrameRate.hpp"

#include <cmath>
#include <cstdlib>

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;

// Frame durations of the usual capture rates (60, 59.94, 50, 30, 29.97, 25, 24, 23.976 fps).
constexpr int64_t kStandardDurations[] = {16666667, 16683333, 20000000, 33333333,
                                          33366667, 40000000, 41666667, 41708333};

}  // namespace

void StreamCadence::reset(int32_t fps) {
  *this = StreamCadence{};
  detectedFps = fps;
}

uint64_t StreamCadence::stamp(uint64_t t, int32_t nominalFps, bool detectRate, uint64_t steadyNowNs,
                              uint64_t& interval) {
  interval = 0;
  if (t == 0 || (lastStamp != 0 && t <= lastStamp)) {
    const int64_t f = detectedFps > 0 ? detectedFps : nominalFps;
    if (f > 0 && hasPrev && static_cast<uint64_t>(f) <= kNsPerSecond) {
      t = prevStamp + kNsPerSecond / static_cast<uint64_t>(f);
    } else {
      t = steadyNowNs;
    }
  }
  prevStamp = t;
  hasPrev = true;

  if (lastStamp != 0 && t > lastStamp) {
    const uint64_t d = t - lastStamp;
    interval = d;
    if (detectRate) {
      if (d >= kNsPerSecond) {
        rateSum = 0;
        rateCount = 0;
      } else {
        const int64_t rate =
            std::llround(static_cast<double>(kNsPerSecond) / static_cast<double>(d));
        if (rate < 1 || rate > 120) {
          rateSum = 0;
          rateCount = 0;
        } else {
          rateSum += static_cast<uint64_t>(rate);
          rateCount += 1;
          if (rateCount >= 8) {
            const int64_t avg =
                std::llround(static_cast<double>(rateSum) / static_cast<double>(rateCount));
            rateSum = 0;
            rateCount = 0;
            if (avg > 0) {
              const int32_t snapped = media_backend::snapFrameRate(avg);
              if (snapped == candidateFps) {
                candidateCount += 1;
                if (candidateCount > 4 && snapped != detectedFps) detectedFps = snapped;
              } else {
                candidateFps = snapped;
                candidateCount = 1;
              }
            }
          }
        }
      }
    }
  }
  lastStamp = t;
  return t;
}

void VideoTimestampSanitizer::reset(int32_t fps) {
  uint64_t duration = fps > 0 ? kNsPerSecond / static_cast<uint64_t>(fps) : kDefaultFrameDurationNs;
  if (duration < 1000000) duration = 1000000;
  frameDurationNs.store(duration, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.clear();
  lastInputPts_ = -1;
  lastOutputPts_ = -1;
  durationLocked_ = false;
  pendingDuration_ = 0;
  pendingCount_ = 0;
}

uint64_t VideoTimestampSanitizer::plausibleDurationLocked() const {
  const uint64_t current = frameDurationNs.load(std::memory_order_relaxed);
  return current >= kMinPlausibleNs && current <= kMaxPlausibleNs ? current
                                                                  : kDefaultFrameDurationNs;
}

void VideoTimestampSanitizer::noteEncoderInput(int64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastInputPts_ >= 0 && pts > lastInputPts_) {
    const int64_t d = pts - lastInputPts_;
    if (d >= static_cast<int64_t>(kMinPlausibleNs) && d <= static_cast<int64_t>(kMaxPlausibleNs)) {
      int64_t nearest = kStandardDurations[0];
      for (int64_t candidate : kStandardDurations) {
        if (std::llabs(d - candidate) < std::llabs(d - nearest)) nearest = candidate;
      }
      const int64_t measured = 5 * std::llabs(d - nearest) <= nearest ? nearest : d;
      const uint64_t updated = static_cast<uint64_t>(measured);
      const auto within = [](uint64_t a, uint64_t b) {
        return 8 * (a > b ? a - b : b - a) <= b;  // within an eighth of b
      };
      if (!durationLocked_) {
        frameDurationNs.store(updated, std::memory_order_relaxed);
        durationLocked_ = true;
      } else {
        const uint64_t current = frameDurationNs.load(std::memory_order_relaxed);
        if (current >= kMinPlausibleNs && current <= kMaxPlausibleNs && within(updated, current)) {
          frameDurationNs.store(updated, std::memory_order_relaxed);
          pendingCount_ = 0;
        } else {
          // The first delta alone set the duration: a late second picture at the start would
          // otherwise give every picture of the recording the wrong duration.
          if (pendingCount_ > 0 && within(updated, pendingDuration_)) {
            pendingCount_ += 1;
          } else {
            pendingCount_ = 1;
          }
          pendingDuration_ = updated;
          if (pendingCount_ >= kSustainedDeltas) {
            frameDurationNs.store(updated, std::memory_order_relaxed);
            pendingCount_ = 0;
          }
        }
      }
    }
  }
  samples_.push_back({pts, static_cast<int64_t>(plausibleDurationLocked())});
  if (samples_.size() > kMaxSamples) samples_.pop_front();
  lastInputPts_ = pts;
}

void VideoTimestampSanitizer::retimeOutput(int64_t bufferPts, int64_t bufferDts, int64_t& outPts,
                                           int64_t& outDuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t d = static_cast<int64_t>(plausibleDurationLocked());
  int64_t time = bufferPts;
  if (time >= 0) {
    // The encoder kept the picture's own time: the inputs up to it are out.
    while (!samples_.empty() && samples_.front().pts <= time) samples_.pop_front();
  } else if (!samples_.empty()) {
    // An encoder that lost the time: its outputs follow its inputs in order.
    time = samples_.front().pts;
    samples_.pop_front();
  } else if (bufferDts >= 0) {
    time = bufferDts;
  } else {
    time = lastOutputPts_ >= 0 ? lastOutputPts_ + d : 0;
  }
  outPts = time;
  outDuration = d;
  lastOutputPts_ = time;
}
