#include "device_linker/pending_status_manager.hpp"

#include <algorithm>

#include "sw_compat.hpp"

SwList<SwString> PendingStatusManager::cleanFieldNames(const SwList<SwString>& names) {
  SwList<SwString> out;
  for (const SwString& n : names) {
    if (dl::str(n).empty()) continue;
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(n);
  }
  return out;
}

bool PendingStatusManager::fieldMatches(const SwString& pending, const SwString& changed) {
  const std::string& p = dl::str(pending);
  const std::string& c = dl::str(changed);
  if (p == c) return true;
  return c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '.';
}

void PendingStatusManager::beginPending(uint8_t classCode, uint8_t blocId,
                                        const SwList<SwString>& keys, uint32_t timeoutMs,
                                        Clock::time_point now) {
  const SwList<SwString> names = cleanFieldNames(keys);
  if (names.empty()) return;
  PendingBloc& entry = entries_[StatusBlocKey{classCode, blocId}];
  for (const SwString& n : names) entry.fields.insert(n);
  const Clock::time_point candidate = now + std::chrono::milliseconds(timeoutMs);
  // A later command extends a hold but never shortens it.
  if (entry.deadline == Clock::time_point{} || entry.deadline < candidate) {
    entry.deadline = candidate;
  }
}

bool PendingStatusManager::holdReplyIfPending(uint8_t classCode, uint8_t blocId,
                                              Clock::time_point now) {
  auto it = entries_.find(StatusBlocKey{classCode, blocId});
  if (it == entries_.end()) return false;
  if (now < it->second.deadline) {
    it->second.replyRequested = true;
    return true;
  }
  entries_.erase(it);
  return false;
}

std::vector<PendingStatusManager::StatusBlocKey> PendingStatusManager::resolveFields(
    uint8_t classCode, uint8_t blocId, const SwList<SwString>& changedFields) {
  std::vector<StatusBlocKey> out;
  const SwList<SwString> changed = cleanFieldNames(changedFields);
  if (changed.empty()) return out;
  auto it = entries_.find(StatusBlocKey{classCode, blocId});
  if (it == entries_.end()) return out;
  auto& fields = it->second.fields;
  for (auto f = fields.begin(); f != fields.end();) {
    bool hit = false;
    for (const SwString& c : changed) {
      if (fieldMatches(*f, c)) {
        hit = true;
        break;
      }
    }
    f = hit ? fields.erase(f) : std::next(f);
  }
  if (fields.empty()) {
    if (it->second.replyRequested) out.push_back(it->first);
    entries_.erase(it);
  }
  return out;
}

std::vector<PendingStatusManager::StatusBlocKey> PendingStatusManager::expire(
    Clock::time_point now) {
  std::vector<StatusBlocKey> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.deadline <= now) {
      if (it->second.replyRequested) out.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool PendingStatusManager::hasPending(uint8_t classCode, uint8_t blocId) const {
  return entries_.count(StatusBlocKey{classCode, blocId}) != 0;
}
