// Registry contracts: per-namespace declarations of who produces which per-frame payload, the
// payload store itself, and the consumer side that resolves what a frame has (ready, pending,
// skipped, failed). Everything lives in this process; change notifications run on one
// dispatcher thread of the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SwAny.h"

class RegistryInterface {
 public:
  // Directory the contracts are written to: $FRAMEWRIGHT_CONTRACTS_DIR, else
  // $XDG_RUNTIME_DIR/framewright/contracts, else /tmp/framewright-<uid>/contracts.
  static std::string defaultContractsOutputDir();
};

namespace vision {

namespace detail {
struct ContractStore;
}

class RegistryContractProvider {
 public:
  // Cheap handle on the contracts of `ns` for the provider `providerName`.
  RegistryContractProvider(const std::string& ns, const std::string& providerName);
  ~RegistryContractProvider();
  RegistryContractProvider(RegistryContractProvider&&) noexcept;
  RegistryContractProvider& operator=(RegistryContractProvider&&) noexcept;

  // Starts a contract rewritten from scratch: outputs not upserted again disappear at commit.
  void beginRefresh();
  // Declares (or replaces, by registry key) one output. lookbackDepth: frames an earlier payload
  // may stand in for a missing one; payloadKey: where those earlier payloads are read (empty:
  // no lookback); waitMs: how long a consumer waits for this producer. False for an empty kind
  // or key.
  bool upsertFrameOutput(const std::string& producer, const std::string& producerUuid,
                         const std::string& kind, const std::string& registryKey,
                         uint32_t lookbackDepth, const std::string& payloadKey, uint32_t waitMs);
  // Publishes the draft (subscribers hear of a change of content). With writeFile the contract
  // is also written below defaultContractsOutputDir(); false when that fails. Without a draft
  // nothing changes and the result is true.
  bool commit(bool writeFile);

  // Stores a payload for (frameId, key) and announces it; frame 0 holds values not tied to a
  // frame. False for an empty key.
  bool writeFramePayload(uint64_t frameId, const std::string& key, SwAny payload);

  const std::string& providerName() const { return providerName_; }
  const std::string& nameSpace() const;

 private:
  struct Draft;
  std::shared_ptr<detail::ContractStore> store_;
  std::string providerName_;
  std::unique_ptr<Draft> draft_;
};

// Producer states of a frame.
enum FrameProducerState : int32_t {
  kProducerReady = 0,
  kProducerPending = 1,
  kProducerSkipped = 2,
  kProducerFailed = 3,
  kProducerMissing = 4,  // never produced here: a type without any provider has no entry
};

class RegistryContractConsumer {
 public:
  // One declared output as every consumer sees it. `counts` packs lookbackDepth (high 32 bits)
  // and waitMs (low 32 bits).
  struct ProviderInputDecl {
    std::string type;
    std::string registryKey;
    std::string payloadKey;
    std::string provider;
    std::string producer;
    std::string producerUuid;
    uint64_t counts = 0;

    uint32_t lookbackDepth() const { return static_cast<uint32_t>(counts >> 32); }
    uint32_t waitMs() const { return static_cast<uint32_t>(counts & 0xFFFFFFFFu); }
  };

  // `flag` is the consumer's own marker (carried into the written contract, not interpreted).
  struct ConsumerTypeSpec {
    std::string type;
    bool flag = false;
  };
  struct ConsumerRequirement {
    std::vector<ConsumerTypeSpec> types;
  };
  struct ConsumerDecl {
    std::string name;
    std::vector<ConsumerRequirement> requirements;
  };

  // The types a consumer resolves. `contractRevision` is the provider revision the plan was
  // compiled at, `version` identifies the plan's content (0 only for the default plan).
  struct ResolvePlan {
    uint64_t contractRevision = 0;
    uint64_t version = 0;
    std::vector<std::string> types;  // distinct, in declaration order
  };

  struct FrameInputEntry {
    std::string type;
    std::string registryKey;
    std::string payloadKey;
    std::string provider;
    std::string producer;
    std::string uuid;
    uint32_t lookbackDepth = 0;
    uint32_t waitMs = 0;
    uint64_t payloadFrameId = 0;  // 0: the snapshot's own frame
    bool fromLookback = false;
  };

  struct ProducerStatusEntry {
    std::string type;
    std::string registryKey;
    std::string payloadKey;
    std::string provider;
    std::string producer;
    std::string uuid;
    uint32_t lookbackDepth = 0;
    uint32_t waitMs = 0;
    int32_t state = kProducerPending;
  };

  struct FrameSnapshot {
    uint64_t frameId = 0;
    uint64_t contractPlanVersion = 0;
    bool hasPendingRequiredInputs = false;
    std::unordered_map<std::string, std::vector<FrameInputEntry>> inputsByType;
    std::unordered_map<std::string, std::vector<ProducerStatusEntry>> producersByType;
  };

  // `type` comes from the contracts (key -> declared type); "frame_output_state.v1" for a
  // frame-state key; empty for keys nobody declared.
  struct FramePayloadChangedEvent {
    uint64_t frameId = 0;
    std::string registryKey;
    std::string type;
  };

  // pictureId: the frame; waitMs: budget (negative counts as 0: check once); cancel: set to
  // true from another thread to give up early; onSettled: called with the last snapshot.
  struct FrameWaitOptions {
    uint64_t pictureId = 0;
    int32_t waitMs = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::function<void(const FrameSnapshot&)> onSettled;
  };

  // Ends its subscription when destroyed or reset. Safe while the callback runs: from another
  // thread it waits for that call to return; from inside a callback it does not wait.
  class SubscriptionToken {
   public:
    SubscriptionToken() = default;
    explicit SubscriptionToken(uint64_t id) : id_(id) {}
    SubscriptionToken(SubscriptionToken&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    SubscriptionToken& operator=(SubscriptionToken&& other) noexcept;
    SubscriptionToken(const SubscriptionToken&) = delete;
    SubscriptionToken& operator=(const SubscriptionToken&) = delete;
    ~SubscriptionToken() { reset(); }

    bool active() const { return id_ != 0; }
    explicit operator bool() const { return active(); }
    void reset();

   private:
    uint64_t id_ = 0;
  };

  explicit RegistryContractConsumer(const std::string& ns);
  ~RegistryContractConsumer();
  RegistryContractConsumer(const RegistryContractConsumer&) = delete;
  RegistryContractConsumer& operator=(const RegistryContractConsumer&) = delete;

  // Reads another namespace from now on.
  void setSourceNamespace(const std::string& ns);
  const std::string& nameSpace() const;

  // The index follows every commit at once; kept for callers that ask for a refresh.
  void refreshIndex(bool force);
  std::unordered_set<std::string> knownTypeNames() const;
  // Every declared output of every provider of the namespace, by provider name then order.
  std::vector<ProviderInputDecl> providerInputs(bool includeAll = true) const;

  void setConsumerContract(const std::string& name, std::vector<ConsumerDecl> decls);
  // Publishes the consumer contracts set on this handle (provider revision unchanged). With
  // writeFile they are also written; false when that fails.
  bool commitConsumerContracts(bool writeFile);

  ResolvePlan compileResolvePlan(const std::vector<ConsumerDecl>& decls) const;
  FrameSnapshot resolveFrame(uint64_t frameId, const ResolvePlan& plan) const;
  // Blocks until no producer of the plan is pending for the frame, the budget runs out or the
  // wait is cancelled. True when settled.
  bool waitFrameUntilSettled(const ResolvePlan& plan, const FrameWaitOptions& options) const;

  // The stored payload, empty when absent.
  SwAny readFramePayload(uint64_t frameId, const std::string& key) const;

  // The flag is accepted and ignored: every subscriber hears every event of its namespace.
  SubscriptionToken subscribeFramePayloadChanged(
      std::function<void(const FramePayloadChangedEvent&)> callback, bool flag = true);
  SubscriptionToken subscribeProviderContractsChanged(std::function<void(uint64_t)> callback,
                                                      bool flag = true);

 private:
  std::shared_ptr<detail::ContractStore> store_;
  std::unordered_map<std::string, std::vector<ConsumerDecl>> pendingContracts_;
};

// Frame output states: why a producer will write nothing for a frame.
struct FrameOutputState {
  enum Kind : int32_t { None = 0, Skipped = 1, Failed = 2 };
  static constexpr const char* kSchema = "frame_output_state.v1";
  static constexpr const char* kKeySuffix = "/__frame_state__";
};

}  // namespace vision
