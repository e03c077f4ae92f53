// The render node's view of the imaging layer's registry contracts: the consumer contract of the
// running plugins, the compiled resolve plan, and per frame and plugin the decision whether the
// plugin may be called now or must wait for a producer, with best-effort look-back to earlier
// frames of a producer that will not deliver. RuntimeCatalogController joins it to the render
// executor for catalog reloads, automatic loading and contract publication.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "PluginRuntimeManager.hpp"
#include "render/IRenderPlugin.hpp"
#include "vision/RegistryContracts.hpp"

// One consumer as the node declares it: the consumer name and its requirement groups.
struct RenderConsumerDecl {
  std::string consumerName;
  std::vector<RenderConsumerRequirement> requirements;
};

// The node's copy of a frame snapshot of the imaging layer.
struct RenderFrameSnapshot {
  uint64_t frameId = 0;
  uint64_t contractPlanVersion = 0;
  bool hasPendingRequiredInputs = false;
  std::unordered_map<std::string, std::vector<RenderInput>> inputsByType;
  std::unordered_map<std::string, std::vector<RenderProducerStatus>> producersByType;
};

namespace render_node_pkg {

class RenderExecutor;

enum class PluginCallGate : int32_t { BlockingPending = 0, CallableNow = 1 };
std::string gateName(PluginCallGate gate);

// A snapshot with the decision for one plugin.
struct RenderFrameResolve : RenderFrameSnapshot {
  uint32_t pluginIndex = 0;
  std::string pluginKey;
  PluginCallGate gate = PluginCallGate::BlockingPending;
  std::string reason;
  uint32_t waitBudgetMs = 0;  // when blocking: what is left of the shortest remaining wait
  uint64_t lookbackInputCount = 0;
};

// The ids of the last input frames in arrival order. Look-back walks these rather than the ids
// below a frame's id: composed pictures are registered in the same namespace, so the previous
// input frame is rarely the id just below. Safe from any thread.
class FrameIdHistory {
 public:
  static constexpr size_t kCapacity = 256;

  void record(uint64_t frameId);
  // Up to `depth` ids that arrived before `frameId`, the nearest first; empty when `frameId` is
  // not among the last kCapacity frames.
  std::vector<uint64_t> previous(uint64_t frameId, uint32_t depth) const;

 private:
  mutable std::mutex mutex_;
  std::array<uint64_t, kCapacity> ids_{};
  size_t next_ = 0;
  size_t count_ = 0;
};

class RenderContractService {
 public:
  using Consumer = vision::RegistryContractConsumer;

  // Without `history` no look-back is made.
  explicit RenderContractService(std::shared_ptr<Consumer> consumer,
                                 std::shared_ptr<const FrameIdHistory> history = nullptr);

  void refreshIndex(bool force);
  std::unordered_set<std::string> knownTypeNames() const;
  Consumer::SubscriptionToken subscribeProviderContractsChanged(
      std::function<void(uint64_t)> callback, bool flag) const;
  // Declares one consumer per descriptor under `contractName`; false when nothing was committed
  // (no consumer, empty name, or the library could not write the contract, in which case
  // `directoryOut` names where it tried).
  bool publishConsumerContract(const std::string& contractName,
                               const std::vector<ActiveConsumerDescriptor>& consumers,
                               std::string* directoryOut) const;
  Consumer::ResolvePlan compileResolvePlan(
      const std::vector<ActiveConsumerDescriptor>& consumers) const;
  // The decision for the plugin `pluginKey` at `pluginIndex` of the frame's plan, `elapsedMs` after
  // the frame was queued. The empty resolve (frame id 0) without a consumer or for frame 0.
  RenderFrameResolve resolveFrame(uint64_t frameId, const Consumer::ResolvePlan& plan,
                                  const std::vector<ActiveConsumerDescriptor>& consumers,
                                  const std::string& pluginKey, uint32_t pluginIndex,
                                  uint32_t elapsedMs) const;
  SwAny readFramePayload(uint64_t frameId, const std::string& key) const;
  RenderFrameResolve buildFrameResolve(Consumer::FrameSnapshot snapshot,
                                       const std::vector<ActiveConsumerDescriptor>& consumers,
                                       const std::string& pluginKey, uint32_t pluginIndex,
                                       uint32_t elapsedMs) const;
  // Adds, for each producer of the plugin's types that will not deliver for this frame but allows
  // look-back, its payload of the nearest earlier frame that holds a non-empty JSON object.
  uint64_t applyBestEffortLookback(RenderFrameSnapshot& snapshot, uint64_t frameId,
                                   const std::vector<ActiveConsumerDescriptor>& consumers,
                                   const std::string& pluginKey, uint32_t elapsedMs) const;

 private:
  std::shared_ptr<Consumer> consumer_;
  std::shared_ptr<const FrameIdHistory> history_;
};

// The key a descriptor is planned under: the class token of its pluginKey, else of its name,
// else of its consumerName.
std::string pluginKeyForConsumer(const ActiveConsumerDescriptor& descriptor);

class RuntimeCatalogController {
 public:
  RuntimeCatalogController(RenderExecutor& executor, RenderContractService& service,
                           std::string contractName);

  void reloadCatalog();
  // Refreshes the contract index and loads the selected plugins the known payload types call for.
  bool syncRuntimePolicy(bool force);
  std::vector<ActiveConsumerDescriptor> activeConsumers() const;
  void publishConsumerContract();

 private:
  RenderExecutor& executor_;
  RenderContractService& service_;
  std::string contractName_;
};

}  // namespace render_node_pkg
