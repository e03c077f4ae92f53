/*
 * Lends out a fixed set of preallocated NV12 surfaces as pictures and takes each slot back through
 * a release callback. configure fills the slots, acquireWritable pops a free index and wraps its
 * surface, and the callback puts that index back on the free list. Slots, free list and generation
 * sit in one State behind a mutex, which callbacks reach by weak pointer, so a picture may outlive
 * the pool. Until configure succeeds, and again after abandon, no slot is free and acquireWritable
 * returns null.
 */
#include "vision/VisionPicturePool.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include "NV12Surface.hpp"
#include "PictureAccess.hpp"

namespace vision {

using Clock = std::chrono::steady_clock;

struct VisionPicturePool::State {
  struct Slot {
    std::shared_ptr<NV12Surface> surface;
    bool held = false;
    Clock::time_point since;
  };

  mutable std::mutex mutex;
  uint64_t generation = 0;  // bumped by configure and abandon; stale releases are dropped
  uint32_t width = 0;
  uint32_t height = 0;
  VisionPicturePoolConfig config;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;

  void release(uint32_t index, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex);
    if (gen != generation || index >= slots.size()) return;  // detached: the surface just dies
    slots[index].held = false;
    freeSlots.push_back(index);
  }
};

VisionPicturePool::VisionPicturePool() : state_(std::make_shared<State>()) {}

VisionPicturePool::~VisionPicturePool() {
  abandon();
}

bool VisionPicturePool::configure(uint32_t width, uint32_t height,
                                  const VisionPicturePoolConfig& config) {
  // The old slots go before the new arguments are checked, so a false return leaves the pool
  // empty, with width and height 0.
  abandon();
  // NV12 keeps one chroma pair per 2x2 block, so both sides must be even: 1920x1080 passes,
  // 1921x1080 is refused.
  if (config.capacity == 0 || width == 0 || height == 0 || (width & 1u) || (height & 1u)) {
    return false;
  }
  std::vector<State::Slot> slots(config.capacity);
  for (auto& slot : slots) {
    slot.surface = NV12Surface::allocate(width, height, true);
    if (!slot.surface) return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->width = width;
  state_->height = height;
  state_->config = config;
  state_->slots = std::move(slots);
  state_->freeSlots.clear();
  // Pushed in descending order because acquireWritable takes from the back: capacity 3 gives 2, 1,
  // 0, so slot 0 goes out first.
  for (uint32_t i = config.capacity; i > 0; --i) state_->freeSlots.push_back(i - 1);
  return true;
}

std::shared_ptr<VisionPicture> VisionPicturePool::acquireWritable() {
  std::shared_ptr<NV12Surface> surface;
  uint32_t index = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->freeSlots.empty()) return nullptr;
    index = state_->freeSlots.back();
    state_->freeSlots.pop_back();
    State::Slot& slot = state_->slots[index];
    slot.held = true;
    slot.since = Clock::now();
    surface = slot.surface;
    generation = state_->generation;
  }
  std::weak_ptr<State> weakState = state_;
  // The generation travels with the index: after a reconfigure slot 0 is a different surface, and
  // the old picture's callback must not free it.
  return PictureAccess::makePooled(std::move(surface), [weakState, index, generation]() {
    if (auto state = weakState.lock()) state->release(index, generation);
  });
}

std::shared_ptr<VisionPicture> VisionPicturePool::clone(const VisionPicture& source) {
  if (source.width() != width() || source.height() != height()) return nullptr;
  auto pic = acquireWritable();
  if (!pic) return nullptr;
  if (!PictureAccess::copyInto(source, *pic)) return nullptr;
  return pic;
}

uint32_t VisionPicturePool::width() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->width;
}

uint32_t VisionPicturePool::height() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->height;
}

uint32_t VisionPicturePool::capacity() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<uint32_t>(state_->slots.size());
}

std::string VisionPicturePool::name() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->config.name;
}

VisionPicturePoolStats VisionPicturePool::stats() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  VisionPicturePoolStats s;
  s.capacity = static_cast<uint32_t>(state_->slots.size());
  s.free = static_cast<uint32_t>(state_->freeSlots.size());
  const auto now = Clock::now();
  for (const auto& slot : state_->slots) {
    if (!slot.held) continue;
    ++s.inUse;
    // since was set under this same mutex before now was read, so on a steady clock the difference
    // is not negative and the unsigned cast holds.
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.since);
    s.oldestHoldMs = std::max<uint64_t>(s.oldestHoldMs, static_cast<uint64_t>(held.count()));
  }
  return s;
}

void VisionPicturePool::abandon() {
  // Declared before the lock and so destroyed after it: surfaces that die here are freed with the
  // mutex released.
  std::vector<State::Slot> dropped;
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->generation;
  dropped.swap(state_->slots);
  state_->freeSlots.clear();
  state_->width = 0;
  state_->height = 0;
}

}  // namespace vision
