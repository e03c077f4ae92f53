// Library-internal state behind the registry contracts of one namespace, and the process-wide
// dispatcher thread that delivers change notifications.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SwAny.h"
#include "vision/RegistryContracts.hpp"

namespace vision {
namespace detail {

struct DeclaredOutput {
  std::string producer;
  std::string producerUuid;
  std::string type;
  std::string registryKey;
  uint32_t lookbackDepth = 0;
  std::string payloadKey;
  uint32_t waitMs = 0;

  bool operator==(const DeclaredOutput& o) const {
    return producer == o.producer && producerUuid == o.producerUuid && type == o.type &&
           registryKey == o.registryKey && lookbackDepth == o.lookbackDepth &&
           payloadKey == o.payloadKey && waitMs == o.waitMs;
  }
};

struct ContractStore {
  // Frames whose payloads are kept (besides frame 0, which is kept for ever).
  static constexpr size_t kRetainedFrames = 256;

  explicit ContractStore(std::string ns) : nameSpace(std::move(ns)) {}

  static std::shared_ptr<ContractStore> forNamespace(const std::string& ns);

  const std::string nameSpace;
  mutable std::mutex mutex;
  std::condition_variable payloadWritten;
  uint64_t revision = 0;
  std::map<std::string, std::vector<DeclaredOutput>> providers;  // by provider name
  std::unordered_map<std::string, std::string> typeByKey;
  std::map<std::string, std::vector<RegistryContractConsumer::ConsumerDecl>> consumers;
  std::map<uint64_t, std::unordered_map<std::string, SwAny>> payloads;

  void rebuildIndexLocked();
  // Type announced for a payload written under `key`.
  std::string typeForKeyLocked(const std::string& key) const;
  const SwAny* findPayloadLocked(uint64_t frameId, const std::string& key) const;
};

// Delivers events to subscriptions, one at a time, on its own thread, with no library lock held.
class Dispatcher {
 public:
  enum class Kind { Payload, Contracts };

  static Dispatcher& instance();

  uint64_t subscribe(
      Kind kind, std::string ns,
      std::function<void(const RegistryContractConsumer::FramePayloadChangedEvent&)> onPayload,
      std::function<void(uint64_t)> onContracts);
  // Removes the subscription; waits for a running call of it unless called on the dispatcher
  // thread itself.
  void unsubscribe(uint64_t id);

  bool hasSubscribers(Kind kind) const;
  void postPayload(const std::string& ns, RegistryContractConsumer::FramePayloadChangedEvent ev);
  void postContracts(const std::string& ns, uint64_t revision);

 private:
  struct Subscription {
    uint64_t id = 0;
    Kind kind = Kind::Payload;
    std::string ns;
    std::function<void(const RegistryContractConsumer::FramePayloadChangedEvent&)> onPayload;
    std::function<void(uint64_t)> onContracts;
  };
  struct Event {
    Kind kind = Kind::Payload;
    std::string ns;
    RegistryContractConsumer::FramePayloadChangedEvent payload;
    uint64_t revision = 0;
  };
  static constexpr size_t kMaxQueued = 65536;

  Dispatcher() = default;
  void post(Event ev);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable callDone_;
  std::deque<Event> queue_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;  // subscription whose callback runs now
  size_t payloadSubscribers_ = 0;
  size_t contractSubscribers_ = 0;
  uint64_t dropped_ = 0;
  bool started_ = false;
  std::thread::id threadId_;
};

}  // namespace detail
}  // namespace vision
