/*
 * Keeps, per namespace, one in-process store of what providers declare they output and what they
 * wrote for each frame, and lets consumers resolve, wait for and watch it. A provider edits a
 * private draft and publishes it with commit(), while payload writes go straight into the store. A
 * published change and a payload write both wake frame waiters, then may queue an event for one
 * background thread that runs subscriber callbacks. Functions ending in `Locked` expect the caller
 * to hold the store's mutex. Contracts can also be written out as JSON files, but nothing here
 * reads those back.
 */
#include "vision/RegistryContracts.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "ContractStore.hpp"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "vision/VisionPictureRegistry.hpp"

// The directory is looked up afresh on each call, and a variable set to an empty string counts as
// unset. With neither variable set, user id 1000 gets /tmp/framewright-1000/contracts, so users do
// not share a directory.
std::string RegistryInterface::defaultContractsOutputDir() {
  if (const char* dir = std::getenv("FRAMEWRIGHT_CONTRACTS_DIR"); dir != nullptr && *dir) {
    return dir;
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run) {
    return std::string(run) + "/framewright/contracts";
  }
  return "/tmp/framewright-" + std::to_string(getuid()) + "/contracts";
}

namespace vision {
namespace detail {

// ---------------------------------------------------------------------------------------------
// Store

std::shared_ptr<ContractStore> ContractStore::forNamespace(const std::string& ns) {
  // Both objects are allocated once and never freed, so destructors of other statics can still
  // reach a store while the process ends. No store is removed either: providers and consumers
  // whose names normalise to the same key share one object.
  static std::mutex* mutex = new std::mutex;
  static auto* stores = new std::map<std::string, std::shared_ptr<ContractStore>>;
  const std::string key = VisionPictureRegistry::normalizeNamespace(ns);
  std::lock_guard<std::mutex> lock(*mutex);
  auto& slot = (*stores)[key];
  if (!slot) slot = std::make_shared<ContractStore>(key);
  return slot;
}

// Must run after each change to `providers`, under the same lock, or key lookups go stale.
// emplace() keeps the first entry, so when two outputs share a key the one met first in the walk
// gives the type.
void ContractStore::rebuildIndexLocked() {
  typeByKey.clear();
  for (const auto& [provider, outputs] : providers) {
    for (const auto& out : outputs) {
      typeByKey.emplace(out.registryKey, out.type);
      if (!out.payloadKey.empty()) typeByKey.emplace(out.payloadKey, out.type);
    }
  }
}

// A declared type wins over the suffix rule. An undeclared key that is nothing but the suffix has
// no output name before it and yields an empty type, as does an undeclared key without the suffix.
std::string ContractStore::typeForKeyLocked(const std::string& key) const {
  auto it = typeByKey.find(key);
  if (it != typeByKey.end()) return it->second;
  const std::string suffix = FrameOutputState::kKeySuffix;
  if (key.size() > suffix.size() &&
      key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return FrameOutputState::kSchema;
  }
  return std::string();
}

// The pointer refers into the store and may dangle once the mutex is released, since a later write
// can replace the payload or evict the frame. Copy the value before unlocking.
const SwAny* ContractStore::findPayloadLocked(uint64_t frameId, const std::string& key) const {
  auto frame = payloads.find(frameId);
  if (frame == payloads.end()) return nullptr;
  auto it = frame->second.find(key);
  return it == frame->second.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher& Dispatcher::instance() {
  static Dispatcher* dispatcher = new Dispatcher;  // its thread runs until the process ends
  return *dispatcher;
}

uint64_t Dispatcher::subscribe(
    Kind kind, std::string ns,
    std::function<void(const RegistryContractConsumer::FramePayloadChangedEvent&)> onPayload,
    std::function<void(uint64_t)> onContracts) {
  auto sub = std::make_shared<Subscription>();
  sub->kind = kind;
  sub->ns = std::move(ns);
  sub->onPayload = std::move(onPayload);
  sub->onContracts = std::move(onContracts);
  std::lock_guard<std::mutex> lock(mutex_);
  sub->id = nextId_++;
  subscriptions_.push_back(sub);
  (kind == Kind::Payload ? payloadSubscribers_ : contractSubscribers_)++;
  // The thread starts with the first subscription, while mutex_ is held. run() takes the same
  // mutex first, so threadId_ is set before any callback can call unsubscribe() and compare
  // against it.
  if (!started_) {
    started_ = true;
    std::thread thread([this] {
      pthread_setname_np(pthread_self(), "registry-events");
      run();
    });
    threadId_ = thread.get_id();
    thread.detach();
  }
  return sub->id;
}

// Once this returns on any thread but the dispatcher's, the callback is not running and will not
// run again, so what it captured may be destroyed. The caller must not hold a lock that the
// callback needs, because the wait below would then never end.
void Dispatcher::unsubscribe(uint64_t id) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    if ((*it)->id != id) continue;
    ((*it)->kind == Kind::Payload ? payloadSubscribers_ : contractSubscribers_)--;
    subscriptions_.erase(it);
    break;
  }
  if (std::this_thread::get_id() == threadId_) return;  // inside a callback: cannot wait
  callDone_.wait(lock, [&] { return running_ != id; });
}

bool Dispatcher::hasSubscribers(Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (kind == Kind::Payload ? payloadSubscribers_ : contractSubscribers_) > 0;
}

void Dispatcher::postPayload(const std::string& ns,
                             RegistryContractConsumer::FramePayloadChangedEvent ev) {
  Event e;
  e.kind = Kind::Payload;
  e.ns = ns;
  e.payload = std::move(ev);
  post(std::move(e));
}

void Dispatcher::postContracts(const std::string& ns, uint64_t revision) {
  Event e;
  e.kind = Kind::Contracts;
  e.ns = ns;
  e.revision = revision;
  post(std::move(e));
}

void Dispatcher::post(Event ev) {
  std::lock_guard<std::mutex> lock(mutex_);
  if ((ev.kind == Kind::Payload ? payloadSubscribers_ : contractSubscribers_) == 0) return;
  if (queue_.size() >= kMaxQueued) {
    // A callback that never returns must not grow memory without bound; say so once per 1000.
    queue_.pop_front();
    if (dropped_++ % 1000 == 0) {
      std::cerr << "[framewright] notification queue full: dropped " << dropped_
                << " oldest event(s)" << std::endl;
    }
  }
  queue_.push_back(std::move(ev));
  wake_.notify_one();
}

void Dispatcher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty(); });
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    // Holding shared pointers keeps a subscription alive while its callback runs unlocked, even if
    // that callback unsubscribes itself and the entry leaves subscriptions_.
    std::vector<std::shared_ptr<Subscription>> targets;
    for (const auto& sub : subscriptions_) {
      if (sub->kind == ev.kind && sub->ns == ev.ns) targets.push_back(sub);
    }
    for (const auto& sub : targets) {
      // Skip subscriptions ended while earlier callbacks of this event ran.
      bool live = false;
      for (const auto& s : subscriptions_) live = live || s == sub;
      if (!live) continue;
      // Set before the mutex is released, so an unsubscribe() arriving from now on waits for this
      // call. Callbacks run without the mutex and may therefore subscribe, unsubscribe or publish
      // themselves.
      running_ = sub->id;
      lock.unlock();
      try {
        if (ev.kind == Kind::Payload) {
          sub->onPayload(ev.payload);
        } else {
          sub->onContracts(ev.revision);
        }
      } catch (const std::exception& e) {
        std::cerr << "[framewright] notification callback threw: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "[framewright] notification callback threw" << std::endl;
      }
      lock.lock();
      running_ = 0;
      callDone_.notify_all();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Contract files

namespace {

// Every byte outside letters, digits, `_`, `-` and `.` becomes `_`, so a name cannot add a
// directory level: "cam/1" gives "cam_1". The names that would mean a directory, `.` and `..`, get
// a leading `_`, and an empty name becomes `_`.
std::string sanitiseFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string jsonString(const std::string& s) {
  return "\"" + SwJsonValue::escapeString(s) + "\"";
}

bool makeDirs(const std::string& path) {
  std::string partial;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes through a temporary file and a rename so that readers never see half a contract.
bool writeContractFile(const std::string& ns, const std::string& kind, const std::string& name,
                       const std::string& json) {
  // `ns` needs at least one character, as substr(1) drops the leading one: "/cam/left" gives the
  // folder "cam_left", and the bare "/" gives "root".
  const std::string dir = RegistryInterface::defaultContractsOutputDir() + "/" +
                          sanitiseFileName(ns == "/" ? "root" : ns.substr(1)) + "/" + kind;
  if (!makeDirs(dir)) return false;
  const std::string path = dir + "/" + sanitiseFileName(name) + ".json";
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(json.data(), 1, json.size(), f) == json.size();
  // fwrite() may only fill the stdio buffer; an error such as a full disk can surface first when
  // fclose() flushes it, so both results count before the rename.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::string providerJson(const std::string& ns, const std::string& provider, uint64_t revision,
                         const std::vector<DeclaredOutput>& outputs) {
  std::string j = "{\n  \"namespace\": " + jsonString(ns) +
                  ",\n  \"provider\": " + jsonString(provider) +
                  ",\n  \"revision\": " + std::to_string(revision) + ",\n  \"outputs\": [";
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    j += std::string(i ? "," : "") + "\n    {\"producer\": " + jsonString(o.producer) +
         ", \"producer_uuid\": " + jsonString(o.producerUuid) +
         ", \"type\": " + jsonString(o.type) + ", \"registry_key\": " + jsonString(o.registryKey) +
         ", \"lookback_depth\": " + std::to_string(o.lookbackDepth) +
         ", \"payload_key\": " + jsonString(o.payloadKey) +
         ", \"wait_ms\": " + std::to_string(o.waitMs) + "}";
  }
  return j + "\n  ]\n}\n";
}

std::string consumerJson(const std::string& ns, const std::string& name,
                         const std::vector<RegistryContractConsumer::ConsumerDecl>& decls) {
  std::string j = "{\n  \"namespace\": " + jsonString(ns) +
                  ",\n  \"consumer\": " + jsonString(name) + ",\n  \"declarations\": [";
  for (size_t i = 0; i < decls.size(); ++i) {
    j += std::string(i ? "," : "") + "\n    {\"name\": " + jsonString(decls[i].name) +
         ", \"requirements\": [";
    for (size_t r = 0; r < decls[i].requirements.size(); ++r) {
      j += std::string(r ? ", " : "") + "[";
      const auto& types = decls[i].requirements[r].types;
      for (size_t t = 0; t < types.size(); ++t) {
        j += std::string(t ? ", " : "") + "{\"type\": " + jsonString(types[t].type) +
             ", \"flag\": " + (types[t].flag ? "true" : "false") + "}";
      }
      j += "]";
    }
    j += "]}";
  }
  return j + "\n  ]\n}\n";
}

}  // namespace
}  // namespace detail

using detail::ContractStore;
using detail::DeclaredOutput;
using detail::Dispatcher;

// ---------------------------------------------------------------------------------------------
// Provider

struct RegistryContractProvider::Draft {
  bool fromScratch = false;
  std::vector<DeclaredOutput> outputs;
};

RegistryContractProvider::RegistryContractProvider(const std::string& ns,
                                                   const std::string& providerName)
    : store_(ContractStore::forNamespace(ns)), providerName_(providerName) {}

// Defaulted here rather than in the class, since deleting the draft needs the complete Draft type.
// A draft not committed is lost, while outputs already published stay in the store.
RegistryContractProvider::~RegistryContractProvider() = default;
RegistryContractProvider::RegistryContractProvider(RegistryContractProvider&&) noexcept = default;
RegistryContractProvider& RegistryContractProvider::operator=(RegistryContractProvider&&) noexcept =
    default;

const std::string& RegistryContractProvider::nameSpace() const {
  return store_->nameSpace;
}

// Starts from an empty list and throws away any uncommitted draft. What is not upserted again
// before commit() is withdrawn, so a refresh followed directly by commit() removes the provider.
void RegistryContractProvider::beginRefresh() {
  draft_ = std::make_unique<Draft>();
  draft_->fromScratch = true;
}

bool RegistryContractProvider::upsertFrameOutput(const std::string& producer,
                                                 const std::string& producerUuid,
                                                 const std::string& kind,
                                                 const std::string& registryKey,
                                                 uint32_t lookbackDepth,
                                                 const std::string& payloadKey, uint32_t waitMs) {
  if (kind.empty() || registryKey.empty()) return false;
  if (!draft_) {
    // Without a refresh the published outputs are amended, not replaced.
    draft_ = std::make_unique<Draft>();
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto it = store_->providers.find(providerName_);
    if (it != store_->providers.end()) draft_->outputs = it->second;
  }
  DeclaredOutput out{producer, producerUuid, kind, registryKey, lookbackDepth, payloadKey, waitMs};
  for (auto& existing : draft_->outputs) {
    if (existing.registryKey == registryKey) {
      existing = std::move(out);
      return true;
    }
  }
  draft_->outputs.push_back(std::move(out));
  return true;
}

// Publishes the draft as this provider's complete list. Without a draft it returns true and writes
// no file, even when asked to. A false result concerns only the file: the store has been updated
// by then and the draft is used up.
bool RegistryContractProvider::commit(bool writeFile) {
  if (!draft_) return true;
  std::unique_ptr<Draft> draft = std::move(draft_);
  uint64_t revision = 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto it = store_->providers.find(providerName_);
    const bool existed = it != store_->providers.end();
    if (draft->outputs.empty()) {
      changed = existed;
      if (existed) store_->providers.erase(it);
    } else {
      // Recommitting an equal list neither raises the revision nor wakes anyone. The comparison
      // follows list order, so the same outputs in a different order count as a change.
      changed = !existed || !(it->second == draft->outputs);
      store_->providers[providerName_] = draft->outputs;
    }
    if (changed) {
      ++store_->revision;
      store_->rebuildIndexLocked();
    }
    revision = store_->revision;
  }
  if (changed) {
    // A frame that waited for a withdrawn (or re-declared) output may be settled now.
    store_->payloadWritten.notify_all();
    Dispatcher::instance().postContracts(store_->nameSpace, revision);
  }
  if (!writeFile) return true;
  return detail::writeContractFile(
      store_->nameSpace, "providers", providerName_,
      detail::providerJson(store_->nameSpace, providerName_, revision, draft->outputs));
}

// Stores or replaces the payload, then signals after releasing the store's mutex, so that woken
// waiters can take it at once and the dispatcher's mutex is not acquired inside it. The event
// carries no payload, only the frame, the key and its type, empty if unknown; subscribers fetch
// the value through readFramePayload(), which finds nothing if the frame has been evicted by then.
bool RegistryContractProvider::writeFramePayload(uint64_t frameId, const std::string& key,
                                                 SwAny payload) {
  if (key.empty()) return false;
  std::string type;
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto& frame = store_->payloads[frameId];
    frame[key] = std::move(payload);
    // Keep the newest frames; frame 0 sits at the front of the map and is never dropped.
    while (store_->payloads.size() > ContractStore::kRetainedFrames + 1) {
      auto oldest = store_->payloads.begin();
      if (oldest->first == 0) ++oldest;
      store_->payloads.erase(oldest);
    }
    type = store_->typeForKeyLocked(key);
  }
  store_->payloadWritten.notify_all();
  Dispatcher& dispatcher = Dispatcher::instance();
  if (dispatcher.hasSubscribers(Dispatcher::Kind::Payload)) {
    dispatcher.postPayload(store_->nameSpace,
                           RegistryContractConsumer::FramePayloadChangedEvent{frameId, key, type});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Consumer

RegistryContractConsumer::SubscriptionToken& RegistryContractConsumer::SubscriptionToken::operator=(
    SubscriptionToken&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void RegistryContractConsumer::SubscriptionToken::reset() {
  if (id_ == 0) return;
  const uint64_t id = id_;
  id_ = 0;
  Dispatcher::instance().unsubscribe(id);
}

RegistryContractConsumer::RegistryContractConsumer(const std::string& ns)
    : store_(ContractStore::forNamespace(ns)) {}

RegistryContractConsumer::~RegistryContractConsumer() = default;

// Affects later calls only. Existing subscriptions keep the namespace they were made with, while
// contracts set but not yet committed will go to the new one.
void RegistryContractConsumer::setSourceNamespace(const std::string& ns) {
  store_ = ContractStore::forNamespace(ns);
}

const std::string& RegistryContractConsumer::nameSpace() const {
  return store_->nameSpace;
}

void RegistryContractConsumer::refreshIndex(bool) {}

std::unordered_set<std::string> RegistryContractConsumer::knownTypeNames() const {
  std::unordered_set<std::string> types;
  std::lock_guard<std::mutex> lock(store_->mutex);
  for (const auto& [provider, outputs] : store_->providers) {
    for (const auto& out : outputs) types.insert(out.type);
  }
  return types;
}

std::vector<RegistryContractConsumer::ProviderInputDecl> RegistryContractConsumer::providerInputs(
    bool) const {
  std::vector<ProviderInputDecl> list;
  std::lock_guard<std::mutex> lock(store_->mutex);
  for (const auto& [provider, outputs] : store_->providers) {
    for (const auto& o : outputs) {
      // Packs both numbers into one value, depth in the upper 32 bits: depth 2 and wait 50 give 2
      // * 4294967296 + 50 = 8589934642. The depth is widened before the shift so that its bits are
      // not lost.
      list.push_back({o.type, o.registryKey, o.payloadKey, provider, o.producer, o.producerUuid,
                      (static_cast<uint64_t>(o.lookbackDepth) << 32) | o.waitMs});
    }
  }
  return list;
}

void RegistryContractConsumer::setConsumerContract(const std::string& name,
                                                   std::vector<ConsumerDecl> decls) {
  pendingContracts_[name] = std::move(decls);
}

bool RegistryContractConsumer::commitConsumerContracts(bool writeFile) {
  auto pending = std::move(pendingContracts_);
  pendingContracts_.clear();
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    for (const auto& [name, decls] : pending) store_->consumers[name] = decls;
  }
  bool ok = true;
  if (writeFile) {
    for (const auto& [name, decls] : pending) {
      ok = detail::writeContractFile(store_->nameSpace, "consumers", name,
                                     detail::consumerJson(store_->nameSpace, name, decls)) &&
           ok;
    }
  }
  return ok;
}

// Flattens the requirements into a list of distinct types in order of first mention; the grouping
// and the flags survive only in the hash. The revision is recorded beside the version but not
// mixed in, so provider changes leave the version alone.
RegistryContractConsumer::ResolvePlan RegistryContractConsumer::compileResolvePlan(
    const std::vector<ConsumerDecl>& decls) const {
  ResolvePlan plan;
  std::unordered_set<std::string> seen;
  // FNV-1a over the declarations; the version changes when their content changes.
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](const std::string& s) {
    for (unsigned char c : s) hash = (hash ^ c) * 1099511628211ull;
    // Ends each string with a byte that UTF-8 text cannot contain, so "ab", "c" and "a", "bc" feed
    // the hash different bytes.
    hash = (hash ^ 0xFF) * 1099511628211ull;
  };
  for (const auto& decl : decls) {
    mix(decl.name);
    for (const auto& req : decl.requirements) {
      mix("|");
      for (const auto& spec : req.types) {
        mix(spec.type);
        mix(spec.flag ? "1" : "0");
        if (!spec.type.empty() && seen.insert(spec.type).second) plan.types.push_back(spec.type);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    plan.contractRevision = store_->revision;
  }
  plan.version = hash == 0 ? 1 : hash;
  return plan;
}

namespace {

// Only the exact strings "failed" and "skipped" settle a producer. A payload of another type, a
// missing or non-string state and any other word all count as pending, so a waiter keeps waiting.
int32_t frameStateOf(const SwAny& payload) {
  if (!payload.holds<SwJsonObject>()) return kProducerPending;
  const auto& object = payload.get<SwJsonObject>();
  auto it = object.find("state");
  if (it == object.end() || !it->second.isString()) return kProducerPending;
  const std::string state = it->second.toString();
  if (state == "failed") return kProducerFailed;
  if (state == "skipped") return kProducerSkipped;
  return kProducerPending;
}

}  // namespace

namespace detail {
// The store's mutex must be held. Lists each provider output of a planned type with its state for
// this frame; a type that nobody declares adds no entry and so does not count as pending.
RegistryContractConsumer::FrameSnapshot snapshotLocked(
    const ContractStore& store, uint64_t frameId,
    const RegistryContractConsumer::ResolvePlan& plan) {
  RegistryContractConsumer::FrameSnapshot snap;
  snap.frameId = frameId;
  snap.contractPlanVersion = plan.version;
  for (const std::string& type : plan.types) {
    for (const auto& [provider, outputs] : store.providers) {
      for (const auto& o : outputs) {
        if (o.type != type) continue;
        RegistryContractConsumer::ProducerStatusEntry st{
            o.type,         o.registryKey,   o.payloadKey, provider,        o.producer,
            o.producerUuid, o.lookbackDepth, o.waitMs,     kProducerPending};
        if (store.findPayloadLocked(frameId, o.registryKey) != nullptr) {
          st.state = kProducerReady;
          snap.inputsByType[type].push_back({o.type, o.registryKey, o.payloadKey, provider,
                                             o.producer, o.producerUuid, o.lookbackDepth, o.waitMs,
                                             0, false});
        } else if (const SwAny* state = store.findPayloadLocked(
                       frameId, o.registryKey + FrameOutputState::kKeySuffix)) {
          st.state = frameStateOf(*state);
        }
        snap.hasPendingRequiredInputs =
            snap.hasPendingRequiredInputs || st.state == kProducerPending;
        snap.producersByType[type].push_back(std::move(st));
      }
    }
  }
  return snap;
}
}  // namespace detail

RegistryContractConsumer::FrameSnapshot RegistryContractConsumer::resolveFrame(
    uint64_t frameId, const ResolvePlan& plan) const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return detail::snapshotLocked(*store_, frameId, plan);
}

// Returns true when no planned producer is pending; failed and skipped ones count as settled. A
// wait of 0 or less makes a single check. False means the deadline or a cancel came first.
bool RegistryContractConsumer::waitFrameUntilSettled(const ResolvePlan& plan,
                                                     const FrameWaitOptions& options) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(options.waitMs, 0));
  std::shared_ptr<ContractStore> store = store_;
  std::unique_lock<std::mutex> lock(store->mutex);
  FrameSnapshot snap = detail::snapshotLocked(*store, options.pictureId, plan);
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };
  while (snap.hasPendingRequiredInputs && !cancelled() && Clock::now() < deadline) {
    // Every payload write wakes us; with a cancel flag we also look at it every millisecond.
    const auto until =
        options.cancel ? std::min(deadline, Clock::now() + std::chrono::milliseconds(1)) : deadline;
    store->payloadWritten.wait_until(lock, until);
    // The wait gives up the mutex, so providers may have changed too; the snapshot is rebuilt in
    // full, and an output withdrawn meanwhile stops counting.
    snap = detail::snapshotLocked(*store, options.pictureId, plan);
  }
  lock.unlock();
  // Called on timeout and cancel too, so the callback must look at the snapshot's states. The
  // mutex is released first, which lets it call back into the registry without deadlock.
  if (options.onSettled) options.onSettled(snap);
  return !snap.hasPendingRequiredInputs;
}

SwAny RegistryContractConsumer::readFramePayload(uint64_t frameId, const std::string& key) const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  const SwAny* payload = store_->findPayloadLocked(frameId, key);
  // The copy is made while the mutex is held; an unknown frame or key gives an empty SwAny.
  return payload != nullptr ? *payload : SwAny();
}

// An empty callback gets a token without a subscription. Real ones run one at a time on the
// dispatcher's thread, so a slow callback delays events for every namespace.
RegistryContractConsumer::SubscriptionToken RegistryContractConsumer::subscribeFramePayloadChanged(
    std::function<void(const FramePayloadChangedEvent&)> callback, bool) {
  if (!callback) return SubscriptionToken();
  return SubscriptionToken(Dispatcher::instance().subscribe(
      Dispatcher::Kind::Payload, store_->nameSpace, std::move(callback), nullptr));
}

// The callback gets the store revision of the commit that raised the event. Commits that change
// nothing raise none, and under a full queue the oldest events are dropped, so revisions may skip.
RegistryContractConsumer::SubscriptionToken
RegistryContractConsumer::subscribeProviderContractsChanged(std::function<void(uint64_t)> callback,
                                                            bool) {
  if (!callback) return SubscriptionToken();
  return SubscriptionToken(Dispatcher::instance().subscribe(
      Dispatcher::Kind::Contracts, store_->nameSpace, nullptr, std::move(callback)));
}

}  // namespace vision
