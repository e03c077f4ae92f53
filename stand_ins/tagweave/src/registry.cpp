#include "tagweave/KLVRegistry.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "klv_tables.hpp"
#include "tagweave/misb_st0601.hpp"
#include "tagweave/misb_st0903.hpp"

namespace {
std::uint64_t indexOf(std::uint8_t group, std::uint32_t tag) {
  return (std::uint64_t{group} << 32) | tag;
}
}  // namespace

namespace {
// Groups with a lock-free lookup slot per one-byte tag; other items go through the map.
int fastGroupIndex(std::uint8_t group) {
  switch (group) {
    case tagweave::kGroupSt0601:
      return 0;
    case tagweave::kGroupVmti:
      return 1;
    case tagweave::kGroupVTarget:
      return 2;
    case tagweave::kGroupAlgorithm:
      return 3;
    case tagweave::kGroupVObject:
      return 4;
    default:
      return -1;
  }
}
}  // namespace

struct KLVRegistry::Impl {
  mutable std::shared_mutex mutex;
  // Node-based map: element addresses survive rehashing, so handed-out pointers stay valid.
  std::unordered_map<std::uint64_t, tagweave::KlvItemSpec> byTag;
  // Lookups on the per-item encode and decode paths read these without taking the lock.
  std::atomic<const tagweave::KlvItemSpec*> fast[5][256] = {};
};

KLVRegistry::KLVRegistry() : impl_(std::make_unique<Impl>()) {}
KLVRegistry::~KLVRegistry() = default;

KLVRegistry& KLVRegistry::instance() {
  // Never destroyed: nodes built in static objects may still look items up at exit.
  static KLVRegistry* registry = new KLVRegistry();
  return *registry;
}

bool KLVRegistry::add(const tagweave::KlvItemSpec& spec) {
  std::unique_lock lock(impl_->mutex);
  const auto inserted = impl_->byTag.emplace(indexOf(spec.group, spec.tag), spec);
  if (!inserted.second) return false;
  const int g = fastGroupIndex(spec.group);
  if (g >= 0 && spec.tag < 256) {
    impl_->fast[g][spec.tag].store(&inserted.first->second, std::memory_order_release);
  }
  return true;
}

const tagweave::KlvItemSpec* KLVRegistry::find(const KlvKey& key) const {
  if (!tagweave::isLibraryKey(key)) return nullptr;
  return find(tagweave::keyGroup(key), tagweave::keyTag(key));
}

const tagweave::KlvItemSpec* KLVRegistry::find(std::uint8_t group, std::uint32_t tag) const {
  const int g = fastGroupIndex(group);
  if (g >= 0 && tag < 256) return impl_->fast[g][tag].load(std::memory_order_acquire);
  std::shared_lock lock(impl_->mutex);
  const auto it = impl_->byTag.find(indexOf(group, tag));
  return it == impl_->byTag.end() ? nullptr : &it->second;
}

const tagweave::KlvItemSpec* KLVRegistry::findByName(std::uint8_t group,
                                                     const std::string& name) const {
  std::shared_lock lock(impl_->mutex);
  for (const auto& entry : impl_->byTag) {
    if (entry.second.group == group && name == entry.second.name) return &entry.second;
  }
  return nullptr;
}

std::size_t KLVRegistry::size() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->byTag.size();
}

namespace misb::st0601 {
void register_st0601(KLVRegistry& registry) {
  for (std::size_t i = 0; i < tagweave::tables::kSt0601ItemCount; ++i) {
    registry.add(tagweave::tables::kSt0601Items[i]);
  }
}
}  // namespace misb::st0601

namespace misb::st0903 {
void register_st0903(KLVRegistry& registry) {
  for (std::size_t i = 0; i < tagweave::tables::kSt0903ItemCount; ++i) {
    registry.add(tagweave::tables::kSt0903Items[i]);
  }
}
}  // namespace misb::st0903

namespace tagweave {

void ensureStandardTables() {
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    misb::st0601::register_st0601(KLVRegistry::instance());
    misb::st0903::register_st0903(KLVRegistry::instance());
    done.store(true, std::memory_order_release);
  });
}

const KlvItemSpec& requireSpec(const KlvKey& key) {
  ensureStandardTables();
  const KlvItemSpec* spec = KLVRegistry::instance().find(key);
  if (spec == nullptr) {
    throw std::invalid_argument("KLV key not registered: " + keyToHex(key));
  }
  return *spec;
}

}  // namespace tagweave
