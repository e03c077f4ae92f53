#include "registry_bridge/producer_tracker.hpp"

#include <algorithm>

std::string ProducerTracker::producerId(const std::string& sourceNs, const std::string& type,
                                        const std::string& uuid) {
  return sourceNs + "|" + type + "|" + uuid;
}

ProducerTracker::Touch ProducerTracker::touch(const std::string& sourceNs, const std::string& type,
                                              const std::string& producer, const std::string& uuid,
                                              const std::string& registryKey,
                                              Clock::time_point now) {
  const std::string id = producerId(sourceNs, type, uuid);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = producers_.find(id);
  if (it != producers_.end()) {
    ActiveProducer& known = it->second;
    bool changed = false;
    if (known.producer != producer) {
      known.producer = producer;
      changed = true;
    }
    if (known.registryKey != registryKey) {
      known.registryKey = registryKey;
      changed = true;
    }
    known.lastSeen = now;
    return changed ? Touch::Changed : Touch::Refreshed;
  }
  std::size_t& count = perNamespace_[sourceNs];
  if (count >= maxPerNamespace_) return Touch::Refused;
  ++count;
  producers_.emplace(id, ActiveProducer{sourceNs, type, producer, uuid, registryKey, now});
  return Touch::New;
}

bool ProducerTracker::collect(Clock::time_point now, int ttlMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool removed = false;
  for (auto it = producers_.begin(); it != producers_.end();) {
    const auto elapsedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second.lastSeen).count();
    if (static_cast<long long>(ttlMs) < elapsedNs / 1000000) {
      auto count = perNamespace_.find(it->second.sourceNs);
      if (count != perNamespace_.end() && --count->second == 0) perNamespace_.erase(count);
      it = producers_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

std::optional<ProducerTracker::Clock::time_point> ProducerTracker::nextDeadline(int ttlMs) const {
  const auto ttl = std::chrono::milliseconds(std::max(ttlMs, 1));
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> earliest;
  for (const auto& [id, p] : producers_) {
    const auto deadline = p.lastSeen + ttl;
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

std::vector<ActiveProducer> ProducerTracker::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ActiveProducer> out;
  out.reserve(producers_.size());
  for (const auto& [id, p] : producers_) out.push_back(p);
  return out;
}

std::unordered_set<std::string> ProducerTracker::registryKeysOf(const std::string& sourceNs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_set<std::string> keys;
  for (const auto& [id, p] : producers_) {
    if (p.sourceNs == sourceNs) keys.insert(p.registryKey);
  }
  return keys;
}

std::size_t ProducerTracker::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return producers_.size();
}
