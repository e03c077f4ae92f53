/*
 * Keeps a table of status streams keyed by class and status id, and publishes a status either when
 * its period elapses or when an update triggers it. Configuration calls change the table under
 * streamsMutex and then let rescheduleTimer decide whether the single shared timer must run. That
 * timer ticks at the minimum period, and onTimer picks out the streams that are due. The timer has
 * its own mutex, and the two mutexes are not held together here. Publishing happens with neither
 * held, so the publish callback may call back into the service.
 */
#include "device_linker/stream_service.hpp"

#include <algorithm>
#include <cstdio>

using device_linker::StreamMode;

// The maximum is raised to the minimum when the bounds come reversed: 100 and 50 give the range
// 100 to 100.
StreamService::StreamService(Host& host, PublishFn publish, StatusCheckFn check, uint16_t minPeriod,
                             uint16_t maxPeriod)
    : host_(host),
      publishStatus(std::move(publish)),
      statusCheck(std::move(check)),
      minPeriodMs_(minPeriod),
      maxPeriodMs_(std::max(minPeriod, maxPeriod)) {}

// The timer callback captures this, so the timer is cancelled before the table is emptied. The
// pointer is moved out under timerMutex, but cancel runs after that lock is released.
StreamService::~StreamService() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    t = std::move(timer);
  }
  if (t) t->cancel();
  std::lock_guard<std::mutex> lock(streamsMutex);
  streams.clear();
}

bool StreamService::isValidStreamStatus(uint16_t classCode, uint16_t statusId) const {
  // The range test must come before the casts: without it 0x0101 would narrow to 0x01 and pass as
  // another class. With no check function installed, no status is valid.
  if (classCode > 255 || statusId > 255 || !statusCheck) return false;
  return statusCheck(static_cast<uint8_t>(classCode), static_cast<uint8_t>(statusId));
}

std::chrono::milliseconds StreamService::timerPeriod() const {
  // A minimum of 0 still gives a 1 ms tick, so the timer is not created with a zero period.
  return std::chrono::milliseconds(minPeriodMs_ <= 1 ? 1 : minPeriodMs_);
}

// Shared by configure and addReadOnlyStream. Returns 0 when the request is rejected, 1 when the
// stored entry already matches and 2 when the table changed; SystemCommandController relies on
// these codes.
int StreamService::store_(uint16_t classCode, uint16_t statusId, uint16_t periodMs, StreamMode mode,
                          bool readOnly) {
  if (!isValidStreamStatus(classCode, statusId)) return 0;
  // Both bounds are inclusive, and the period is ignored for the notify modes.
  if (mode == StreamMode::Periodic && (periodMs < minPeriodMs_ || periodMs > maxPeriodMs_)) {
    return 0;
  }
  const StatusHandle handle{static_cast<uint8_t>(classCode), static_cast<uint8_t>(statusId)};
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto it = streams.find(handle);
    // A writable request cannot replace a read-only stream, while a read-only request may replace
    // either kind.
    if (!readOnly && it != streams.end() && it->second.readOnly) return 0;
    StreamEntry entry;
    entry.mode = mode;
    entry.readOnly = readOnly;
    if (mode == StreamMode::Periodic) {
      entry.periodMs = periodMs;
      // The first publication comes one full period after configuration, not at once.
      entry.nextDue = host_.now() + std::chrono::milliseconds(periodMs);
    }
    if (it != streams.end() && streamEntryEquals(it->second, entry)) return 1;
    streams[handle] = entry;
  }
  // Called after the block has released streamsMutex, because rescheduleTimer locks it again and
  // std::mutex is not recursive.
  rescheduleTimer();
  return 2;
}

int StreamService::configure(uint16_t classCode, uint16_t statusId, uint16_t periodMs,
                             StreamMode mode) {
  return store_(classCode, statusId, periodMs, mode, false);
}

int StreamService::addReadOnlyStream(uint16_t classCode, uint16_t statusId, uint16_t periodMs,
                                     StreamMode mode) {
  return store_(classCode, statusId, periodMs, mode, true);
}

// Uses the same codes as store_: 0 for an invalid status or a read-only stream, 1 when there was
// nothing to remove, 2 when an entry was erased.
int StreamService::remove(uint16_t classCode, uint16_t statusId) {
  if (!isValidStreamStatus(classCode, statusId)) return 0;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto it =
        streams.find(StatusHandle{static_cast<uint8_t>(classCode), static_cast<uint8_t>(statusId)});
    if (it == streams.end()) return 1;
    if (it->second.readOnly) return 0;
    streams.erase(it);
  }
  rescheduleTimer();
  return 2;
}

int StreamService::removeAllWritable() {
  bool erased = false;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    for (auto it = streams.begin(); it != streams.end();) {
      if (!it->second.readOnly) {
        // erase returns the next iterator, so the loop advances by hand only when it keeps an
        // entry.
        it = streams.erase(it);
        erased = true;
      } else {
        ++it;
      }
    }
  }
  if (!erased) return 1;
  rescheduleTimer();
  return 2;
}

// Drops read-only streams too, unlike removeAllWritable. The cancelled timer object is kept, so
// rescheduleTimer can reset it later.
void StreamService::clear() {
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    streams.clear();
  }
  std::lock_guard<std::mutex> lock(timerMutex);
  if (timer) timer->cancel();
}

std::vector<StreamService::ActiveStreamSnapshot> StreamService::activeStreams() const {
  std::vector<std::pair<StatusHandle, StreamEntry>> copy;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    copy.assign(streams.begin(), streams.end());
  }
  // Sorting by class, then status id, gives callers a stable order whatever order the container
  // iterates in. It works on the copy, so the lock is held only for copying.
  std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
    return a.first.classCode != b.first.classCode ? a.first.classCode < b.first.classCode
                                                  : a.first.statusId < b.first.statusId;
  });
  std::vector<ActiveStreamSnapshot> out;
  out.reserve(copy.size());
  for (const auto& [h, e] : copy) {
    ActiveStreamSnapshot s;
    s.classCode = h.classCode;
    s.statusId = h.statusId;
    s.mode = e.mode;
    s.readOnly = e.readOnly;
    // For the notify modes the snapshot keeps its default period.
    if (e.mode == StreamMode::Periodic) {
      s.periodMs = static_cast<uint16_t>(std::clamp<int64_t>(e.periodMs, 0, 65535));
    }
    out.push_back(s);
  }
  return out;
}

uint16_t StreamService::activeCount() const {
  std::lock_guard<std::mutex> lock(streamsMutex);
  return static_cast<uint16_t>(std::min<size_t>(streams.size(), 65535));
}

void StreamService::onStatusUpdated(uint8_t classCode, uint8_t statusId,
                                    StatusTriggerOrigin origin) {
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto it = streams.find(StatusHandle{classCode, statusId});
    if (it == streams.end()) return;
    const StreamMode mode = it->second.mode;
    // NotifyOnNewValue publishes on every update, NotifyOnDataChanged only when the origin is
    // ValueChanged. Periodic streams are left to onTimer.
    const bool publish =
        mode == StreamMode::NotifyOnNewValue ||
        (mode == StreamMode::NotifyOnDataChanged && origin == StatusTriggerOrigin::ValueChanged);
    if (!publish) return;
  }
  if (publishStatus && !publishStatus(classCode, statusId)) {
    char text[96];
    std::snprintf(text, sizeof text, "Triggered stream publish rejected for class=0x%02X id=0x%02X",
                  classCode, statusId);
    host_.warn(text);
  }
}

// Stored streams keep their periods; the new bounds apply to later store_ calls and to the timer's
// tick.
void StreamService::setPeriodBounds(uint16_t minPeriod, uint16_t maxPeriod) {
  minPeriodMs_ = minPeriod;
  maxPeriodMs_ = std::max(minPeriod, maxPeriod);
  rescheduleTimer();
}

// The caller must hold streamsMutex.
bool StreamService::hasPeriodicStreamLocked() const {
  for (const auto& kv : streams) {
    if (kv.second.mode == StreamMode::Periodic && kv.second.periodMs > 0) return true;
  }
  return false;
}

// Brings the timer in line with the table: cancelled when no periodic stream is left, reused when
// the tick is unchanged, otherwise replaced.
void StreamService::rescheduleTimer() {
  bool periodic;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    periodic = hasPeriodicStreamLocked();
  }
  std::shared_ptr<Timer> previous;
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    if (!periodic) {
      if (timer) timer->cancel();
      return;
    }
    const std::chrono::milliseconds period = timerPeriod();
    if (timer && timerPeriodMs == period) {
      // A running timer is left alone, so repeated configuration calls do not keep pushing its
      // next tick back.
      if (timer->isCanceled()) timer->reset();
      return;
    }
    if (timer) timer->cancel();
    previous = std::move(timer);
    timer = host_.createTimer(period, [this] { onTimer(); });
    timerPeriodMs = period;
  }
  // The previous timer is released outside the lock: its destruction may wait for the host.
  previous.reset();
}

void StreamService::onTimer() {
  const Clock::time_point now = host_.now();
  std::vector<StatusHandle> due;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    for (auto& [h, e] : streams) {
      // Skipping non-positive periods also protects the division below from a zero divisor.
      if (e.mode != StreamMode::Periodic || e.periodMs <= 0 || e.nextDue > now) continue;
      due.push_back(h);
      // Missed periods are skipped, never published in a burst.
      const auto period = std::chrono::milliseconds(e.periodMs);
      // With a period of 100, a due time of 1000 and now at 1250, missed is 2 and the due time
      // moves by 300 to 1300. Adding one keeps the new due time later than now and in step with
      // the original schedule.
      const auto missed = (now - e.nextDue) / period;
      e.nextDue += period * (missed + 1);
    }
  }
  // The due times have already advanced, so a rejected publication is not retried before the
  // stream's next period.
  for (const StatusHandle& h : due) {
    if (!publishStatus) break;
    if (!publishStatus(h.classCode, h.statusId)) {
      char text[96];
      std::snprintf(text, sizeof text, "StreamStatus publish rejected for class=0x%02X id=0x%02X",
                    h.classCode, h.statusId);
      host_.warn(text);
    }
  }
  rescheduleTimer();
}
