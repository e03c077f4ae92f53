// The producers that write frame payloads through the registry bridge without a provider
// contract of their own: who they are, when each was last seen, and when the next one expires.
// Free of ROS and of the imaging library; times are passed in, so expiry is tested exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ActiveProducer {
  std::string sourceNs;
  std::string type;
  std::string producer;
  std::string uuid;
  std::string registryKey;
  std::chrono::steady_clock::time_point lastSeen;
};

class ProducerTracker {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Touch {
    Refreshed,  // known, unchanged: only its last-seen time moved
    Changed,    // known, with another producer name or registry key
    New,
    Refused,  // new, but its namespace already has the most producers allowed
  };

  explicit ProducerTracker(std::size_t maxPerNamespace) : maxPerNamespace_(maxPerNamespace) {}

  // namespace + "|" + type + "|" + uuid
  static std::string producerId(const std::string& sourceNs, const std::string& type,
                                const std::string& uuid);

  Touch touch(const std::string& sourceNs, const std::string& type, const std::string& producer,
              const std::string& uuid, const std::string& registryKey, Clock::time_point now);
  // Removes every producer silent for more than `ttlMs` whole milliseconds; true when any went.
  bool collect(Clock::time_point now, int ttlMs);
  // The earliest last-seen + max(ttlMs, 1) ms, or none without producers.
  std::optional<Clock::time_point> nextDeadline(int ttlMs) const;
  std::vector<ActiveProducer> snapshot() const;
  std::unordered_set<std::string> registryKeysOf(const std::string& sourceNs) const;
  std::size_t size() const;

 private:
  const std::size_t maxPerNamespace_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ActiveProducer> producers_;
  std::unordered_map<std::string, std::size_t> perNamespace_;
};
