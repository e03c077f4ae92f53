/*
 * Turns the running plugins' input needs into registry contracts and decides, per frame and
 * plugin, whether the plugin may render now or should wait. A frame first goes through the
 * registry consumer's resolve. Its snapshot is then copied into the node's types, filled up with
 * payloads of earlier frames where producers allow it, and judged producer by producer to give a
 * gate, a reason and a wait budget. Look-back has to run before the judgement, because the
 * judgement treats borrowed inputs like delivered ones. Without a registry consumer, the service
 * methods fall back to empty results or do nothing. The catalog controller at the end passes known
 * types from the service to the executor, and active descriptors from the executor to the service.
 */
#include "RenderContractService.hpp"

#include <utility>

#include "RenderExecutor.hpp"
#include "render/RenderPayload.hpp"

namespace render_node_pkg {

namespace {

using Consumer = vision::RegistryContractConsumer;

// A producer's or an input's identity: its uuid, else its registry key.
template <typename Entry>
const std::string& identityOf(const Entry& entry) {
  // Both branches are lvalues of the entry, so the result refers into it and stays valid only as
  // long as the entry does.
  return entry.uuid.empty() ? entry.registryKey : entry.uuid;
}

// Blank types are dropped, and so is a group left without types. Groups {"A", ""} and {""}
// therefore become the single group {"A"}.
Consumer::ConsumerDecl toRegistryConsumerDecl_(const RenderConsumerDecl& decl) {
  Consumer::ConsumerDecl out;
  out.name = decl.consumerName;
  for (const RenderConsumerRequirement& requirement : decl.requirements) {
    Consumer::ConsumerRequirement group;
    for (const RenderConsumerTypeSpec& spec : requirement.types) {
      if (!spec.type.empty())
        group.types.push_back(Consumer::ConsumerTypeSpec{spec.type, spec.flag});
    }
    if (!group.types.empty()) out.requirements.push_back(std::move(group));
  }
  return out;
}

// The requirements of every descriptor planned under `pluginKey`, in descriptor order.
std::vector<const RenderConsumerRequirement*> requirementsOf(
    const std::vector<ActiveConsumerDescriptor>& consumers, const std::string& pluginKey,
    bool* found) {
  // The pointers refer into `consumers`, which must outlive the result and stay unmodified while
  // it is used.
  std::vector<const RenderConsumerRequirement*> requirements;
  *found = false;
  if (pluginKey.empty()) return requirements;
  for (const ActiveConsumerDescriptor& descriptor : consumers) {
    // Both sides must be normalized tokens: the descriptor's key is computed here, while
    // `pluginKey` is compared as passed in.
    if (pluginKeyForConsumer(descriptor) != pluginKey) continue;
    *found = true;
    // `found` is set even for a descriptor without requirements. That lets the caller tell a
    // plugin that needs nothing from one that was never declared, though both give an empty list.
    for (const RenderConsumerRequirement& requirement : descriptor.requirements)
      requirements.push_back(&requirement);
  }
  return requirements;
}

// A payload usable as input: a non-empty JSON object. One that cannot be read at all counts as
// absent; nothing read from the registry may throw into the worker.
bool holdsObject(const SwAny& payload) {
  try {
    return !render_payload::anyToJsonObject(payload).empty();
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string gateName(PluginCallGate gate) {
  switch (gate) {
    case PluginCallGate::BlockingPending:
      return "BlockingPending";
    case PluginCallGate::CallableNow:
      return "CallableNow";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string pluginKeyForConsumer(const ActiveConsumerDescriptor& descriptor) {
  for (const std::string* candidate :
       {&descriptor.pluginKey, &descriptor.name, &descriptor.consumerName}) {
    // Emptiness is tested after normalizing, so a field that is filled but yields no token also
    // passes its turn to the next one.
    std::string key = RenderExecutor::normalizeClassToken(*candidate);
    if (!key.empty()) return key;
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------

void FrameIdHistory::record(uint64_t frameId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `next_` is the slot to write. Once kCapacity ids are held it points at the oldest one, which
  // this overwrites.
  ids_[next_] = frameId;
  next_ = (next_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
}

std::vector<uint64_t> FrameIdHistory::previous(uint64_t frameId, uint32_t depth) const {
  std::vector<uint64_t> out;
  std::lock_guard<std::mutex> lock(mutex_);
  // The newest occurrence of the frame, then the frames before it.
  size_t age = 0;
  for (; age < count_; ++age) {
    // Adding kCapacity before subtracting keeps the unsigned index from wrapping below zero: with
    // `next_` 0 and age 0 it gives slot 255. After recording 10, 11 and 15, `next_` is 3, so age 0
    // reads slot 2, which holds 15.
    if (ids_[(next_ + kCapacity - 1 - age) % kCapacity] == frameId) break;
  }
  if (age == count_) return out;
  // Continues from the match towards older ids and stops at `depth` or at the oldest id held. With
  // 10, 11 and 15 recorded, frame 15 and depth 2 give {11, 10}.
  for (size_t back = age + 1; back < count_ && out.size() < depth; ++back) {
    out.push_back(ids_[(next_ + kCapacity - 1 - back) % kCapacity]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

RenderContractService::RenderContractService(std::shared_ptr<Consumer> consumer,
                                             std::shared_ptr<const FrameIdHistory> history)
    : consumer_(std::move(consumer)), history_(std::move(history)) {}

void RenderContractService::refreshIndex(bool force) {
  if (consumer_) consumer_->refreshIndex(force);
}

std::unordered_set<std::string> RenderContractService::knownTypeNames() const {
  return consumer_ ? consumer_->knownTypeNames() : std::unordered_set<std::string>();
}

Consumer::SubscriptionToken RenderContractService::subscribeProviderContractsChanged(
    std::function<void(uint64_t)> callback, bool flag) const {
  // The callback is dropped here and the caller gets a default token, so it needs no special case
  // for a missing consumer.
  if (!consumer_) return Consumer::SubscriptionToken();
  return consumer_->subscribeProviderContractsChanged(std::move(callback), flag);
}

bool RenderContractService::publishConsumerContract(
    const std::string& contractName, const std::vector<ActiveConsumerDescriptor>& consumers,
    std::string* directoryOut) const {
  // Leaves `directoryOut` untouched, so a false result with an unchanged directory means that no
  // commit was tried.
  if (!consumer_ || contractName.empty()) return false;
  std::vector<Consumer::ConsumerDecl> decls;
  for (const ActiveConsumerDescriptor& descriptor : consumers) {
    RenderConsumerDecl decl;
    // The contract names a consumer by its plugin key, else its name, whereas compileResolvePlan
    // uses consumerName. Descriptors with neither a key nor a name are left out of the contract.
    decl.consumerName = descriptor.pluginKey.empty() ? descriptor.name : descriptor.pluginKey;
    if (decl.consumerName.empty()) continue;
    decl.requirements = descriptor.requirements;
    decls.push_back(toRegistryConsumerDecl_(decl));
  }
  // The contract has to be set before the commit below, whose result decides what this method
  // returns.
  consumer_->setConsumerContract(contractName, std::move(decls));
  const bool committed = consumer_->commitConsumerContracts(true);
  if (!committed && directoryOut) *directoryOut = RegistryInterface::defaultContractsOutputDir();
  return committed;
}

Consumer::ResolvePlan RenderContractService::compileResolvePlan(
    const std::vector<ActiveConsumerDescriptor>& consumers) const {
  if (!consumer_) return Consumer::ResolvePlan();
  std::vector<Consumer::ConsumerDecl> decls;
  decls.reserve(consumers.size());
  for (const ActiveConsumerDescriptor& descriptor : consumers) {
    // Every descriptor gives one declaration, in the same order, including those whose
    // consumerName is empty.
    decls.push_back(toRegistryConsumerDecl_(
        RenderConsumerDecl{descriptor.consumerName, descriptor.requirements}));
  }
  return consumer_->compileResolvePlan(decls);
}

RenderFrameResolve RenderContractService::resolveFrame(
    uint64_t frameId, const Consumer::ResolvePlan& plan,
    const std::vector<ActiveConsumerDescriptor>& consumers, const std::string& pluginKey,
    uint32_t pluginIndex, uint32_t elapsedMs) const {
  // Frame id 0 stands for "no frame" throughout this service, so it is never passed on to be
  // resolved.
  if (!consumer_ || frameId == 0) return RenderFrameResolve();
  return buildFrameResolve(consumer_->resolveFrame(frameId, plan), consumers, pluginKey,
                           pluginIndex, elapsedMs);
}

SwAny RenderContractService::readFramePayload(uint64_t frameId, const std::string& key) const {
  return consumer_ ? consumer_->readFramePayload(frameId, key) : SwAny();
}

// Takes the snapshot by value so that its strings can be moved into the node's types. After
// copying, it adds look-back inputs and then walks the plugin's requirements. Only a pending
// producer with wait time left makes the plugin block; missing, skipped, failed and timed-out
// producers merely explain why it runs without an input.
RenderFrameResolve RenderContractService::buildFrameResolve(
    Consumer::FrameSnapshot snapshot, const std::vector<ActiveConsumerDescriptor>& consumers,
    const std::string& pluginKey, uint32_t pluginIndex, uint32_t elapsedMs) const {
  RenderFrameResolve resolve;
  resolve.frameId = snapshot.frameId;
  resolve.contractPlanVersion = snapshot.contractPlanVersion;
  resolve.hasPendingRequiredInputs = snapshot.hasPendingRequiredInputs;
  for (auto& [type, entries] : snapshot.inputsByType) {
    std::vector<RenderInput>& inputs = resolve.inputsByType[type];
    inputs.reserve(entries.size());
    for (Consumer::FrameInputEntry& e : entries) {
      inputs.push_back(RenderInput{std::move(e.type), std::move(e.registryKey),
                                   std::move(e.payloadKey), std::move(e.provider),
                                   std::move(e.producer), std::move(e.uuid), e.lookbackDepth,
                                   e.waitMs, e.payloadFrameId, e.fromLookback});
    }
  }
  for (auto& [type, entries] : snapshot.producersByType) {
    std::vector<RenderProducerStatus>& producers = resolve.producersByType[type];
    producers.reserve(entries.size());
    for (Consumer::ProducerStatusEntry& e : entries) {
      // This relies on ready being the lowest and missing the highest known state. A value outside
      // that range is treated as pending, so it can hold the plugin back until waitMs has passed
      // but not for ever.
      const int32_t state = e.state >= kRenderProducerReady && e.state <= kRenderProducerMissing
                                ? e.state
                                : static_cast<int32_t>(kRenderProducerPending);
      producers.push_back(RenderProducerStatus{std::move(e.type), std::move(e.registryKey),
                                               std::move(e.payloadKey), std::move(e.provider),
                                               std::move(e.producer), std::move(e.uuid),
                                               e.lookbackDepth, e.waitMs, state});
    }
  }

  // Must come before the decision, so that the delivered check below sees the borrowed inputs.
  resolve.lookbackInputCount =
      applyBestEffortLookback(resolve, resolve.frameId, consumers, pluginKey, elapsedMs);

  bool callable = true;
  bool decided = false;
  std::string reason = "all_required_ready";
  uint32_t wait = 0;
  bool hasGroup = false;
  const std::vector<const RenderConsumerRequirement*> requirements =
      requirementsOf(consumers, pluginKey, &hasGroup);
  if (!hasGroup) {
    // An undeclared plugin, or an empty key, stays callable with no wait, since there is nothing
    // to wait for.
    reason = "no_consumer_decl";
  } else {
    // Keeps the first reason that does not block and ignores later ones. It never changes
    // `callable`, and it has no effect once a producer is blocking.
    const auto decide = [&](const std::string& text) {
      if (callable && !decided) {
        reason = text;
        decided = true;
      }
    };
    for (const RenderConsumerRequirement* requirement : requirements) {
      for (const RenderConsumerTypeSpec& spec : requirement->types) {
        const std::string& type = spec.type;
        const auto producers = resolve.producersByType.find(type);
        if (producers == resolve.producersByType.end() || producers->second.empty()) {
          // No producer offers the type, so waiting could not help; the plugin stays callable and
          // the next type is examined.
          decide("missing_provider:" + type);
          continue;
        }
        const auto inputs = resolve.inputsByType.find(type);
        for (const RenderProducerStatus& producer : producers->second) {
          const std::string& identity = identityOf(producer);
          // A delivered input settles its producer whatever state that producer reports. A
          // producer without an identity cannot be matched to an input and is judged by its state
          // alone.
          if (inputs != resolve.inputsByType.end() && !inputs->second.empty() &&
              !identity.empty()) {
            bool delivered = false;
            for (const RenderInput& input : inputs->second) {
              if (identityOf(input) == identity) {
                delivered = true;
                break;
              }
            }
            if (delivered) continue;
          }
          switch (producer.state) {
            case kRenderProducerReady:
              break;
            case kRenderProducerPending:
              // The limit is inclusive: with waitMs 40, a frame at 40 ms has timed out, and a
              // waitMs of 0 never blocks.
              if (elapsedMs >= producer.waitMs) {
                // The prefix tells whether the producer permitted look-back, which needs both a
                // depth and a payload key.
                decide((producer.lookbackDepth != 0 && !producer.payloadKey.empty()
                            ? "best_effort_timeout:"
                            : "pending_timeout:") +
                       type);
              } else {
                const uint32_t remaining = producer.waitMs - elapsedMs;
                // The first blocking producer replaces any reason noted so far; later ones take
                // over only with a strictly shorter remainder. At 30 ms elapsed, waits of 50 and
                // 40 leave 20 and then 10, so the budget becomes 10 and the reason names the
                // second producer.
                if (callable || remaining < wait) {
                  callable = false;
                  reason = "pending_wait";
                  if (!producer.type.empty()) reason += ":" + producer.type;
                  if (!producer.uuid.empty()) reason += ":" + producer.uuid;
                  wait = remaining;
                }
              }
              break;
            case kRenderProducerSkipped:
              decide("skipped_input:" + type);
              break;
            case kRenderProducerFailed:
              decide("failed_input:" + type);
              break;
            case kRenderProducerMissing:
              decide("missing_provider:" + type);
              break;
            default:
              break;
          }
        }
      }
    }
    // Look-back is reported only when nothing worse was noted. With one borrowed input and another
    // producer that failed, the reason remains "failed_input:" with its type. While the plugin is
    // blocked, the pending reason also stays.
    if (callable && resolve.lookbackInputCount > 0 &&
        (reason == "all_required_ready" || reason.rfind("best_effort_timeout:", 0) == 0)) {
      reason = "best_effort_lookback";
    }
  }

  // Replaces the flag copied from the snapshot with the result for this one plugin, so it always
  // agrees with `gate`.
  resolve.hasPendingRequiredInputs = !callable;
  resolve.pluginIndex = pluginIndex;
  resolve.pluginKey = pluginKey;
  resolve.gate = callable ? PluginCallGate::CallableNow : PluginCallGate::BlockingPending;
  resolve.reason = std::move(reason);
  resolve.waitBudgetMs = callable ? 0 : wait;
  return resolve;
}

uint64_t RenderContractService::applyBestEffortLookback(
    RenderFrameSnapshot& snapshot, uint64_t frameId,
    const std::vector<ActiveConsumerDescriptor>& consumers, const std::string& pluginKey,
    uint32_t elapsedMs) const {
  if (!consumer_ || frameId == 0 || pluginKey.empty()) return 0;
  std::vector<std::string> types;
  // A type named in several groups is handled once, in order of first mention.
  std::unordered_set<std::string> seen;
  bool hasGroup = false;
  for (const RenderConsumerRequirement* requirement :
       requirementsOf(consumers, pluginKey, &hasGroup)) {
    for (const RenderConsumerTypeSpec& spec : requirement->types) {
      if (!spec.type.empty() && seen.insert(spec.type).second) types.push_back(spec.type);
    }
  }

  uint64_t added = 0;
  for (const std::string& type : types) {
    const auto producers = snapshot.producersByType.find(type);
    if (producers == snapshot.producersByType.end()) continue;
    // Creates an empty list if the type had no inputs, so an entry in this map does not prove that
    // something was delivered.
    std::vector<RenderInput>& inputs = snapshot.inputsByType[type];
    std::unordered_set<std::string> delivered;
    for (const RenderInput& input : inputs) {
      if (!identityOf(input).empty()) delivered.insert(identityOf(input));
    }
    for (const RenderProducerStatus& producer : producers->second) {
      const std::string& identity = identityOf(producer);
      if (identity.empty() || delivered.count(identity)) continue;
      if (producer.lookbackDepth == 0 || producer.payloadKey.empty()) continue;
      // This is the same timeout test as in buildFrameResolve; change both together, or a producer
      // could be replaced here while still being waited for there. Skipped and failed producers
      // qualify at once, without regard to waitMs.
      const bool timedOut =
          producer.state == kRenderProducerPending && elapsedMs >= producer.waitMs;
      if (!timedOut && producer.state != kRenderProducerSkipped &&
          producer.state != kRenderProducerFailed)
        continue;
      if (!history_) continue;
      uint64_t foundFrame = 0;
      // Ids come nearest first, so the first usable payload is the most recent one. With history
      // 10, 11, 15, 20 and depth 2, frame 20 tries 15 and then 11, but not 10.
      for (uint64_t earlier : history_->previous(frameId, producer.lookbackDepth)) {
        if (holdsObject(consumer_->readFramePayload(earlier, producer.payloadKey))) {
          foundFrame = earlier;
          break;
        }
      }
      if (foundFrame == 0) continue;
      // Carries the earlier frame's id and the look-back flag, so the input can be told apart from
      // one of the current frame.
      inputs.push_back(RenderInput{producer.type, producer.payloadKey, producer.payloadKey,
                                   producer.provider, producer.producer, producer.uuid,
                                   producer.lookbackDepth, producer.waitMs, foundFrame, true});
      // Keeps a second producer entry with the same identity from adding another input for this
      // type.
      delivered.insert(identity);
      ++added;
    }
  }
  return added;
}

// ---------------------------------------------------------------------------------------------

RuntimeCatalogController::RuntimeCatalogController(RenderExecutor& executor,
                                                   RenderContractService& service,
                                                   std::string contractName)
    : executor_(executor), service_(service), contractName_(std::move(contractName)) {}

void RuntimeCatalogController::reloadCatalog() {
  executor_.reloadCatalog();
}

bool RuntimeCatalogController::syncRuntimePolicy(bool force) {
  // The refresh comes first, so the type names passed to the executor are read from the refreshed
  // index.
  service_.refreshIndex(force);
  return executor_.updateAutoLoad(service_.knownTypeNames());
}

std::vector<ActiveConsumerDescriptor> RuntimeCatalogController::activeConsumers() const {
  return executor_.listActiveConsumerDescriptors();
}

void RuntimeCatalogController::publishConsumerContract() {
  // Without a contract name there is nothing to publish, so the executor is not asked for its
  // descriptors.
  if (contractName_.empty()) return;
  std::string directory;
  service_.publishConsumerContract(contractName_, executor_.listActiveConsumerDescriptors(),
                                   &directory);
}

}  // namespace render_node_pkg
