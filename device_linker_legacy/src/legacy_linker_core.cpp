#include "device_linker_legacy/legacy_linker_core.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cmath>
#include <cstdio>

// Debug lines cost nothing while the debug log is off: the text is only built when it is on.
#define LEGACY_DEBUG(text)                                           \
  do {                                                               \
    if (host_.debugEnabled()) host_.debug(__FILE__, __LINE__, text); \
  } while (0)

namespace device_linker_legacy {

namespace {

constexpr auto kFutureTolerance = std::chrono::nanoseconds(-999999);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return n < 0 ? std::string()
               : std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

void appendHexByte(std::string& out, uint8_t byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// Age in whole milliseconds (towards zero), or nothing for a time point more than a millisecond
// ahead of `now`.
std::optional<int64_t> ageMs(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point then) {
  const auto age = now - then;
  if (age < kFutureTolerance) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
}

std::string upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

uint8_t toByte(double value) {
  return static_cast<uint8_t>(std::round(std::clamp(value, 0.0, 255.0)));
}

}  // namespace

const char* toString(Mode mode) {
  switch (mode) {
    case Mode::AUTO:
      return "AUTO";
    case Mode::MANUAL:
      return "MANUAL";
  }
  return "UNKNOWN";
}

const char* toString(Status status) {
  switch (status) {
    case Status::NO_DATA:
      return "NO_DATA";
    case Status::PENDING:
      return "PENDING";
    case Status::UPDATED:
      return "UPDATED";
  }
  return "UNKNOWN";
}

LegacyLinkerCore::LegacyLinkerCore(Host& host) : host_(host) {}

std::optional<double> LegacyLinkerCore::leadingNumber(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  if (p < end && *p == '+') ++p;
  double value = 0.0;
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  // "nan", "inf" and overflowing texts are no usable number.
  if (result.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool LegacyLinkerCore::hasFreshData(const Entry& entry, Clock::time_point now) const {
  if (entry.status != Status::UPDATED || !entry.hasData) return false;
  const int ttl = freshDataTtlMs_;
  if (ttl <= 0) return true;
  const auto age = ageMs(now, entry.lastUpdate);
  return age && *age <= ttl;
}

void LegacyLinkerCore::logStateChange(uint8_t classCode, uint8_t blocId, Mode oldMode,
                                      Status oldStatus, Mode newMode, Status newStatus,
                                      const char* event) const {
  if (oldMode == newMode && oldStatus == newStatus) return;
  LEGACY_DEBUG(format("[DeviceLinkerLegacy] class=0x%02X id=0x%02X %s %s/%s -> %s/%s", classCode,
                      blocId, event, toString(oldMode), toString(oldStatus), toString(newMode),
                      toString(newStatus)));
}

void LegacyLinkerCore::markEntryUpdated(Entry& entry, Clock::time_point now, const char* event,
                                        uint8_t classCode, uint8_t blocId) {
  const Status old = entry.status;
  entry.status = Status::UPDATED;
  entry.hasData = true;
  entry.lastUpdate = now;
  logStateChange(classCode, blocId, entry.mode, old, entry.mode, entry.status, event);
}

bool LegacyLinkerCore::enqueuePending(Entry& entry) {
  if (!entry.pending) ++pendingEntries_;
  entry.pending = true;
  return true;
}

void LegacyLinkerCore::requestFromSource(Entry& entry, Clock::time_point now, const char* event,
                                         uint8_t classCode, uint8_t blocId) {
  const Mode oldMode = entry.mode;
  const Status oldStatus = entry.status;
  entry.mode = Mode::MANUAL;
  entry.status = Status::PENDING;
  enqueuePending(entry);
  entry.unsolicitedCount = 0;
  entry.requestedAt = now;
  logStateChange(classCode, blocId, oldMode, oldStatus, entry.mode, entry.status, event);
}

std::vector<uint8_t> LegacyLinkerCore::onReqCmd(uint8_t classCode,
                                                const std::vector<uint8_t>& requested) {
  std::vector<uint8_t> selected;
  selected.reserve(requested.size());
  std::array<bool, 256> seen{};
  const bool zeroTerminates = reqcmdZeroTerminator_;
  const bool allowNonStatus = reqidAllowNonStatusIds_;
  for (const uint8_t id : requested) {
    if (id == 0 && zeroTerminates) break;
    if (id < 0x80 && !allowNonStatus) continue;
    if (seen[id]) continue;
    seen[id] = true;
    if (!host_.isKnownBloc(classCode, id)) {
      LEGACY_DEBUG(
          format("REQCMD: dropping unknown requested block class=%d id=%d", classCode, id));
      continue;
    }
    selected.push_back(id);
  }
  if (selected.empty()) return selected;

  std::vector<uint8_t> answer;
  std::vector<uint8_t> forward;
  answer.reserve(selected.size());
  const Clock::time_point now = host_.now();
  {
    std::lock_guard<std::mutex> lock(entryMutex_);
    for (const uint8_t id : selected) {
      Entry& e = entries_[key(classCode, id)];
      if (!hasFreshData(e, now)) {
        requestFromSource(e, now, "REQCMD", classCode, id);
        forward.push_back(id);
      } else if (e.mode == Mode::MANUAL) {
        requestFromSource(e, now, "REQCMD_MANUAL_REFRESH", classCode, id);
        forward.push_back(id);
      } else {
        answer.push_back(id);
      }
    }
  }
  if (!forward.empty()) publishReqidRequest(classCode, forward);
  return answer;
}

void LegacyLinkerCore::publishReqidRequest(uint8_t classCode, const std::vector<uint8_t>& ids) {
  if (ids.empty()) return;
  std::string text;
  text.reserve(ids.size() * 2);
  for (const uint8_t id : ids) {
    if (!host_.isKnownBloc(classCode, id)) {
      LEGACY_DEBUG(format("REQID forward: dropping unknown block class=%d id=%d", classCode, id));
      continue;
    }
    appendHexByte(text, id);
  }
  if (!text.empty()) host_.publishReqid(classCode, text);
}

void LegacyLinkerCore::noteUnsolicitedValues(const std::vector<SetValueKey>& values) {
  if (values.empty()) return;
  const int threshold = manualToAutoThreshold_;
  std::lock_guard<std::mutex> lock(entryMutex_);
  for (const SetValueKey& v : values) {
    if (v.isReqid) continue;
    Entry& e = entries_[key(v.classCode, v.blocId)];
    if (e.mode != Mode::MANUAL) continue;
    if (++e.unsolicitedCount > threshold) {
      e.mode = Mode::AUTO;
      e.unsolicitedCount = 0;
      logStateChange(v.classCode, v.blocId, Mode::MANUAL, e.status, e.mode, e.status,
                     "AUTO_DETECT_UNSOLICITED_SET_VALUES");
    }
  }
}

void LegacyLinkerCore::markSetValues(const std::vector<SetValueKey>& values) {
  if (values.empty()) return;
  const Clock::time_point now = host_.now();
  std::lock_guard<std::mutex> lock(entryMutex_);
  for (const SetValueKey& v : values) {
    markEntryUpdated(entries_[key(v.classCode, v.blocId)], now, "SET_VALUES", v.classCode,
                     v.blocId);
  }
}

size_t LegacyLinkerCore::flushPendingReplies(bool force) {
  std::vector<uint16_t> due;
  {
    std::lock_guard<std::mutex> lock(entryMutex_);
    if (pendingEntries_ == 0) return 0;
    const int delay = pendingFlushDelayMs_;
    const bool holdRecent = !force && delay >= 1;
    const Clock::time_point now = holdRecent ? host_.now() : Clock::time_point{};
    for (auto& [k, e] : entries_) {
      if (!e.pending || e.status != Status::UPDATED || !e.hasData) continue;
      if (holdRecent) {
        const auto age = ageMs(now, e.lastUpdate);
        if (age && *age < delay) continue;
      }
      due.push_back(k);
      e.pending = false;
      --pendingEntries_;
    }
  }
  for (const uint16_t k : due) {
    host_.queueReplyBloc(static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k & 0xFF));
  }
  return due.size();
}

void LegacyLinkerCore::onReceivedChanges(const std::vector<DeviceLinker::DataChange>& changes) {
  if (changes.empty()) return;
  applyAutoOutputCommands(changes);
  const Clock::time_point now = host_.now();
  std::lock_guard<std::mutex> lock(entryMutex_);
  for (const auto& change : changes) {
    const auto cls = static_cast<uint8_t>(change.classCode);
    const auto id = static_cast<uint8_t>(change.blocId);
    markEntryUpdated(entries_[key(cls, id)], now, "RX_UPDATE", cls, id);
  }
}

void LegacyLinkerCore::applyAutoOutputCommands(
    const std::vector<DeviceLinker::DataChange>& changes) {
  for (const auto& change : changes) {
    if (change.blocId != kAutoOutputBloc || change.classCode != kAutoOutputClass) continue;
    // Each field is absent until its key is seen; a value that is not a finite number counts
    // as absent (a repeated key: the last one counts).
    std::optional<double> reqClass, reqId, reqSeconds;
    bool haveClass = false, haveId = false, haveSeconds = false;
    const size_t n = std::min(change.keys.size(), change.values.size());
    for (size_t i = 0; i < n; ++i) {
      const std::string k = upper(change.keys[i]);
      if (k == "REQCLASS") {
        reqClass = leadingNumber(change.values[i]);
        haveClass = true;
      } else if (k == "REQID") {
        reqId = leadingNumber(change.values[i]);
        haveId = true;
      } else if (k == "REQ") {
        reqSeconds = leadingNumber(change.values[i]);
        haveSeconds = true;
      }
    }
    if (!haveClass || !haveId || !haveSeconds || !reqClass || !reqId || !reqSeconds) {
      LEGACY_DEBUG("[DeviceLinkerLegacy] AUTO OUTPUT ignored: missing field(s).");
      continue;
    }
    const uint8_t cls = toByte(*reqClass);
    const uint8_t id = toByte(*reqId);
    LEGACY_DEBUG(format("[DeviceLinkerLegacy] AUTO OUTPUT set: class=%d id=%d period=%g sec", cls,
                        id, *reqSeconds));
    const double ms = std::clamp(std::round(*reqSeconds * 1000.0), 0.0,
                                 static_cast<double>(kMaxAutoOutputPeriodMs));
    updateAutoOutput(cls, id, std::chrono::milliseconds(static_cast<int64_t>(ms)));
  }
}

void LegacyLinkerCore::updateAutoOutput(uint8_t classCode, uint8_t blocId,
                                        std::chrono::milliseconds period) {
  if (period.count() < 1) {
    {
      std::lock_guard<std::mutex> lock(autoOutputMutex_);
      autoOutputs_.erase(key(classCode, blocId));
    }
    LEGACY_DEBUG(
        format("[DeviceLinkerLegacy] disabling AUTO OUTPUT for class=%d id=%d", classCode, blocId));
    rescheduleAutoOutputTimer();
    return;
  }
  // The table only holds blocs that can be answered, at a rate the link is meant to carry.
  if (!host_.isKnownBloc(classCode, blocId)) {
    LEGACY_DEBUG(format("[DeviceLinkerLegacy] AUTO OUTPUT ignored: unknown block class=%d id=%d",
                        classCode, blocId));
    return;
  }
  const int64_t minPeriod = minAutoOutputPeriodMs_;
  if (period.count() < minPeriod) {
    LEGACY_DEBUG(format("[DeviceLinkerLegacy] AUTO OUTPUT period %lld ms raised to %lld ms",
                        static_cast<long long>(period.count()), static_cast<long long>(minPeriod)));
    period = std::chrono::milliseconds(minPeriod);
  }
  const Clock::time_point now = host_.now();
  {
    std::lock_guard<std::mutex> lock(autoOutputMutex_);
    autoOutputs_[key(classCode, blocId)] = AutoOutput{period.count(), now + period};
  }
  LEGACY_DEBUG(format("[DeviceLinkerLegacy] enabling AUTO OUTPUT for class=%d id=%d period=%lld ms",
                      classCode, blocId, static_cast<long long>(period.count())));
  rescheduleAutoOutputTimer();
}

void LegacyLinkerCore::rescheduleAutoOutputTimer() {
  std::lock_guard<std::mutex> order(rescheduleMutex_);
  std::optional<Clock::time_point> earliest;
  {
    std::lock_guard<std::mutex> lock(autoOutputMutex_);
    for (const auto& [k, out] : autoOutputs_) {
      if (out.periodMs >= 1 && (!earliest || out.nextDue < *earliest)) earliest = out.nextDue;
    }
  }
  if (!earliest) {
    host_.cancelAlarm();
    return;
  }
  // Rounded up: a wall timer never fires early, so the tick finds the output due instead of
  // waking once for nothing just before it.
  const auto wait = *earliest - host_.now();
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
  if (delay.count() < 1) delay = std::chrono::milliseconds(1);
  host_.armAlarm(delay);
}

void LegacyLinkerCore::onAutoOutputTimer() {
  struct Due {
    uint16_t key;
    int64_t periodMs;
  };
  std::vector<Due> due;
  const Clock::time_point now = host_.now();
  {
    std::lock_guard<std::mutex> lock(autoOutputMutex_);
    due.reserve(autoOutputs_.size());
    for (auto& [k, out] : autoOutputs_) {
      if (out.periodMs < 1 || out.nextDue > now) continue;
      due.push_back(Due{k, out.periodMs});
      // Missed periods are skipped, not caught up.
      const std::chrono::milliseconds period(out.periodMs);
      out.nextDue += period * ((now - out.nextDue) / period + 1);
    }
  }

  if (autoOutputForceCacheOnly_) {
    for (const Due& d : due) {
      host_.queueReplyBloc(static_cast<uint8_t>(d.key >> 8), static_cast<uint8_t>(d.key & 0xFF));
    }
    rescheduleAutoOutputTimer();
    return;
  }

  std::vector<uint16_t> replies;
  std::map<uint8_t, std::vector<uint8_t>> requests;
  {
    std::lock_guard<std::mutex> lock(entryMutex_);
    const int ttl = freshDataTtlMs_;
    for (const Due& d : due) {
      const auto cls = static_cast<uint8_t>(d.key >> 8);
      const auto id = static_cast<uint8_t>(d.key & 0xFF);
      Entry& e = entries_[d.key];
      if (e.pending && e.status == Status::PENDING) {
        // A request is outstanding. One lost on the way would stop this output for good, so an
        // answer overdue by more than the data's lifetime (or one period) asks again.
        const auto waited = now - e.requestedAt;
        const auto patience = std::chrono::milliseconds(std::max<int64_t>(ttl, d.periodMs));
        if (waited < patience) continue;
        e.requestedAt = now;
        requests[cls].push_back(id);
        LEGACY_DEBUG(
            format("[DeviceLinkerLegacy] class=0x%02X id=0x%02X AUTO_OUTPUT_TICK request "
                   "unanswered for %lld ms, sent again",
                   cls, id,
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())));
      } else if (hasFreshData(e, now) && e.mode == Mode::AUTO) {
        replies.push_back(d.key);
      } else {
        requestFromSource(e, now, "AUTO_OUTPUT_TICK", cls, id);
        requests[cls].push_back(id);
      }
    }
  }
  for (const uint16_t k : replies) {
    host_.queueReplyBloc(static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k & 0xFF));
  }
  for (auto& [cls, ids] : requests) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    publishReqidRequest(cls, ids);
  }
  rescheduleAutoOutputTimer();
}

std::optional<Entry> LegacyLinkerCore::entry(uint8_t classCode, uint8_t blocId) const {
  std::lock_guard<std::mutex> lock(entryMutex_);
  const auto it = entries_.find(key(classCode, blocId));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<AutoOutput> LegacyLinkerCore::autoOutput(uint8_t classCode, uint8_t blocId) const {
  std::lock_guard<std::mutex> lock(autoOutputMutex_);
  const auto it = autoOutputs_.find(key(classCode, blocId));
  if (it == autoOutputs_.end()) return std::nullopt;
  return it->second;
}

size_t LegacyLinkerCore::autoOutputCount() const {
  std::lock_guard<std::mutex> lock(autoOutputMutex_);
  return autoOutputs_.size();
}

}  // namespace device_linker_legacy
