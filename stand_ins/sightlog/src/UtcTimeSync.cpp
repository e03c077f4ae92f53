/*
 * Keeps a running UTC time from occasional reports by storing an anchor: a UTC value in
 * microseconds and the steady-clock instant it belongs to. The first usable report sets it; later
 * ones move it only when they differ from the running time by more than a configured threshold.
 * Readers add the steady time elapsed since the anchor, and get 0 until there is one. One mutex
 * guards this state, and the methods ending in Locked expect their caller to hold it.
 */
#include "image_metadata/UtcTimeSync.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace image_metadata {

namespace {

constexpr uint64_t kMaxUsec = std::numeric_limits<uint64_t>::max();

const char* sourceName(UtcTimeSync::TimeSource source) {
  switch (source) {
    case UtcTimeSync::TimeSource::Gnss:
      return "GNSS";
    case UtcTimeSync::TimeSource::GroundControl:
      return "ground control";
  }
  return "unknown source";
}

std::string seconds(double s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f s", s);
  return text;
}

}  // namespace

// A null config is replaced by a default one and an empty clock by the system steady clock; an
// empty log callback just drops the messages.
UtcTimeSync::UtcTimeSync(std::shared_ptr<Config> config, LogCallback log, SteadyNow steadyNow)
    : config_(config ? std::move(config) : std::make_shared<Config>()),
      log_(std::move(log)),
      steadyNow_(steadyNow ? std::move(steadyNow) : SteadyNow(&std::chrono::steady_clock::now)) {}

UtcTimeSync::UpdateResult UtcTimeSync::processTimeUpdate(uint64_t value, TimeSource source) {
  UpdateResult result;
  const char* level = nullptr;  // set when the result is worth a log line
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = updateLocked(value, source, level);
  }
  // Outside the lock: the callback may query the synchroniser.
  if (level) log(level, result.text);
  return result;
}

UtcTimeSync::UpdateResult UtcTimeSync::updateLocked(uint64_t value, TimeSource source,
                                                    const char*& level) {
  // Selects the source's flag in lastRejected_. Index 0 is for an unknown source, whose time is
  // never used.
  const int sourceIndex = source == TimeSource::Gnss            ? 1
                          : source == TimeSource::GroundControl ? 2
                                                                : 0;
  UpdateResult result;
  uint64_t usec = value;
  bool usable = sourceIndex != 0;
  if (source == TimeSource::GroundControl) {
    // The factor of 1000 turns ground control's milliseconds into microseconds. A product that
    // wraps round could land in the valid range, so the limit is tested on the value itself.
    usable = usable && value <= kMaxUsec / 1000;
    usec = value * 1000;
  }
  usable = usable && usec >= kEarliestValidUsec;

  if (!usable) {
    result.outcome = Outcome::Rejected;
    result.text = std::string(sourceName(source)) + " time " + std::to_string(value) +
                  " ignored: not a time after 2000-01-01T00:00:00Z";
    // Warns only at the first rejection of a run; a usable time from the same source arms the
    // warning again.
    if (!lastRejected_[sourceIndex]) level = "warning";
    lastRejected_[sourceIndex] = true;
    return result;
  }
  lastRejected_[sourceIndex] = false;

  const auto now = steadyNow_();
  if (!synced_) {
    synced_ = true;
    anchorUsec_ = usec;
    anchorSteady_ = now;
    result.outcome = Outcome::EpochSet;
    result.text = std::string("UTC reference set from ") + sourceName(source) + ": " +
                  std::to_string(usec) + " us";
    level = "info";
    return result;
  }

  double threshold = config_->min_delta_threshold_sec;
  if (!(threshold > 0.0)) threshold = 0.0;  // negative or NaN
  const uint64_t running = runningUsecLocked(now);
  // Unsigned subtraction would wrap for a report behind the running time, so the smaller is taken
  // from the larger and the sign added. A report 250000 us behind gives -0.25 s, which moves the
  // anchor at a threshold of 0.1 but not at 0.25.
  const double deltaSec = (usec >= running ? static_cast<double>(usec - running)
                                           : -static_cast<double>(running - usec)) /
                          1e6;
  if (std::fabs(deltaSec) > threshold) {
    anchorUsec_ = usec;
    anchorSteady_ = now;
    result.outcome = Outcome::Reanchored;
    result.text = std::string("UTC reference moved by ") + seconds(deltaSec) + " from " +
                  sourceName(source) + " (threshold " + seconds(threshold) + ")";
    level = "info";
    return result;
  }
  // The anchor stays put, so small differences do not reach the readers, and level stays null, so
  // nothing is logged.
  result.outcome = Outcome::Kept;
  result.text = std::string(sourceName(source)) + " time within " + seconds(threshold) +
                " of the reference (" + seconds(deltaSec) + ")";
  return result;
}

bool UtcTimeSync::hasEpochSync() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return synced_;
}

uint64_t UtcTimeSync::getTimestampUsec() const {
  const auto now = steadyNow_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!synced_) return 0;
  return runningUsecLocked(now);
}

uint64_t UtcTimeSync::getTimestampUsecAt(std::chrono::steady_clock::time_point at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!synced_) return 0;
  if (at >= anchorSteady_) return runningUsecLocked(at);
  // An instant before the anchor is counted back from it, stopping at 0 instead of wrapping.
  const uint64_t before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(anchorSteady_ - at).count());
  return before > anchorUsec_ ? 0 : anchorUsec_ - before;
}

uint64_t UtcTimeSync::runningUsecLocked(std::chrono::steady_clock::time_point now) const {
  // A steady clock never goes back; a caller's clock that does (or an anchor taken after `now`
  // was read) reads as no time elapsed.
  if (now <= anchorSteady_) return anchorUsec_;
  const uint64_t elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - anchorSteady_).count());
  // Compares against the room left above the anchor, because the sum itself could wrap; the result
  // stops at the maximum.
  return elapsed > kMaxUsec - anchorUsec_ ? kMaxUsec : anchorUsec_ + elapsed;
}

void UtcTimeSync::log(const char* level, const std::string& text) const {
  if (log_) log_(level, text);
}

}  // namespace image_metadata
