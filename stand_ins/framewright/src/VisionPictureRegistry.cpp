/*
 * Gives pictures numeric ids and looks them up again, with one registry per normalized namespace.
 * The id table holds weak pointers, so an id by itself keeps no picture alive; a queue of strong
 * pointers keeps the latest unpooled ones, up to retainCount. Pooled pictures stay out of that
 * queue, since holding one would keep its pool slot occupied. add fills both, get upgrades the
 * weak pointer, and one mutex per registry guards them.
 */
#include "vision/VisionPictureRegistry.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "PictureAccess.hpp"

namespace vision {

namespace {
constexpr uint32_t kDefaultRetainedUnpooled = 16;
constexpr uint32_t kPruneEvery = 128;
}  // namespace

struct VisionPictureRegistry::Impl {
  mutable std::mutex mutex;
  uint64_t nextId = 1;
  uint32_t addsSincePrune = 0;
  uint32_t retainCount = kDefaultRetainedUnpooled;
  std::unordered_map<uint64_t, std::weak_ptr<VisionPicture>> pictures;
  std::deque<std::shared_ptr<VisionPicture>> retained;

  // The caller must hold mutex.
  void pruneLocked() {
    for (auto it = pictures.begin(); it != pictures.end();) {
      if (it->second.expired()) {
        it = pictures.erase(it);
      } else {
        ++it;
      }
    }
    addsSincePrune = 0;
  }
};

VisionPictureRegistry::VisionPictureRegistry(std::string name)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

VisionPictureRegistry::~VisionPictureRegistry() = default;

// Makes spellings of one namespace share a key: "cam//" becomes "/cam", while "" and "///" both
// become "/". Slashes in the middle stay.
std::string VisionPictureRegistry::normalizeNamespace(const std::string& ns) {
  std::string out = ns;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out == "/") return "/";
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

VisionPictureRegistry& VisionPictureRegistry::instance(const std::string& ns) {
  // Never destroyed: pictures may be released by threads that outlive static destruction.
  static std::mutex* mutex = new std::mutex;
  static auto* registries = new std::map<std::string, VisionPictureRegistry*>;
  const std::string key = normalizeNamespace(ns);
  std::lock_guard<std::mutex> lock(*mutex);
  auto it = registries->find(key);
  if (it == registries->end()) {
    it = registries->emplace(key, new VisionPictureRegistry(key)).first;
  }
  return *it->second;
}

uint64_t VisionPictureRegistry::add(std::shared_ptr<VisionPicture> picture) {
  if (!picture) return 0;
  const bool pooled = PictureAccess::pooled(*picture);
  std::shared_ptr<VisionPicture> evicted;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const uint64_t id = impl_->nextId++;
  // The weak entry is made before picture is moved from below; after the move it would be empty.
  impl_->pictures.emplace(id, picture);
  if (!pooled && impl_->retainCount > 0) {
    impl_->retained.push_back(std::move(picture));
    if (impl_->retained.size() > impl_->retainCount) {
      evicted = std::move(impl_->retained.front());  // destroyed after the lock is released
      impl_->retained.pop_front();
    }
  }
  if (++impl_->addsSincePrune >= kPruneEvery) impl_->pruneLocked();
  return id;
}

std::shared_ptr<VisionPicture> VisionPictureRegistry::get(uint64_t id) const {
  if (id == 0) return nullptr;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->pictures.find(id);
  if (it == impl_->pictures.end()) return nullptr;
  // Null here means the id was known but the picture's last owner has let go.
  return it->second.lock();
}

std::shared_ptr<VisionPicture> VisionPictureRegistry::cloneDetachedAuto(uint64_t id) const {
  // The strong pointer keeps the source alive during the copy, which runs without the registry
  // lock.
  auto picture = get(id);
  if (!picture) return nullptr;
  return picture->cloneExportable();
}

void VisionPictureRegistry::purgeAll() {
  std::deque<std::shared_ptr<VisionPicture>> dropped;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // nextId is not reset, so an id from before the purge cannot come to mean a newer picture.
  impl_->pictures.clear();
  dropped.swap(impl_->retained);
  impl_->addsSincePrune = 0;
}

void VisionPictureRegistry::setRetainedUnpooledCount(uint32_t count) {
  std::deque<std::shared_ptr<VisionPicture>> dropped;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->retainCount = count;
  // Drops from the front, oldest first: with 16 retained, a count of 4 releases 12.
  while (impl_->retained.size() > count) {
    dropped.push_back(std::move(impl_->retained.front()));
    impl_->retained.pop_front();
  }
}

size_t VisionPictureRegistry::size() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Expired entries go first, so the result counts pictures still alive.
  impl_->pruneLocked();
  return impl_->pictures.size();
}

}  // namespace vision
