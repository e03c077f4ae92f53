#include "stanag_interface/vmti_handover.hpp"

#include <iterator>
#include <set>
#include <utility>

namespace stanag_interface::vmti {

bool VmtiHandover::store(std::uint64_t id, domain::VmtiFrame frame) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  if (id <= lastConsumedVmtiFrameId_) return false;
  vmtiFrames_.insert_or_assign(id, Kept{std::move(frame), picturesTaken_});
  return true;
}

std::optional<domain::VmtiFrame> VmtiHandover::take(std::uint64_t id, bool sticky) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  const std::uint64_t picture = ++picturesTaken_;
  vmtiFrames_.erase(vmtiFrames_.begin(), vmtiFrames_.upper_bound(lastConsumedVmtiFrameId_));
  // A frame stored just before this picture's take is 0 pictures old.
  for (auto it = vmtiFrames_.begin(); it != vmtiFrames_.end();) {
    it = picture - 1 - it->second.storedAt > kMaxFrameAge ? vmtiFrames_.erase(it) : std::next(it);
  }

  std::optional<domain::VmtiFrame> fresh;
  auto newest = vmtiFrames_.upper_bound(id);
  if (newest != vmtiFrames_.begin()) {
    --newest;
    lastConsumedVmtiFrameId_ = newest->first;
    fresh = std::move(newest->second.frame);
    vmtiFrames_.erase(newest);
  }

  if (fresh && fresh->num_targets_reported != 0) {
    if (sticky) {
      stickyVmtiFrame_ = fresh;
      stickyFrameId_ = id;
      stickyTakenAt_ = picture;
    } else {
      stickyVmtiFrame_.reset();
      stickyFrameId_ = 0;
    }
    return fresh;
  }
  // An empty fresh frame is never encoded: the sticky frame stands in, or nothing. A picture id
  // below the sticky one means the ids started again: the sticky frame is of another run.
  if (sticky && stickyVmtiFrame_ && stickyVmtiFrame_->num_targets_reported != 0 &&
      id >= stickyFrameId_ && picture - stickyTakenAt_ <= kStickyPictures) {
    return stickyVmtiFrame_;
  }
  stickyVmtiFrame_.reset();
  stickyFrameId_ = 0;
  return std::nullopt;
}

void VmtiHandover::skipPicture(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  ++picturesTaken_;
  vmtiFrames_.erase(vmtiFrames_.begin(), vmtiFrames_.upper_bound(id));
  if (id > lastConsumedVmtiFrameId_) lastConsumedVmtiFrameId_ = id;
  stickyVmtiFrame_.reset();
  stickyFrameId_ = 0;
}

void LostTargetFilter::apply(domain::VmtiFrame& frame, std::int64_t captureNs) {
  auto& targets = frame.targets;
  for (auto it = targets.begin(); it != targets.end();) {
    // A detector's detection is no prediction, whatever its score: only tracks coast.
    if (it->confidence > 0.0 || !it->tracker_text) {
      lastSeenNs_[it->target_id] = captureNs;
      ++it;
      continue;
    }
    // A track never reported with a confidence (a producer without scores) is not a lost one.
    const auto seen = lastSeenNs_.find(it->target_id);
    const bool held = seen == lastSeenNs_.end() || captureNs - seen->second <= holdNs_;
    it = held ? std::next(it) : targets.erase(it);
  }
  frame.num_targets_reported = static_cast<decltype(frame.num_targets_reported)>(targets.size());
  // Bounded over a long run: the ids no longer reported at all are forgotten. An id still
  // reported stays (a lost one must not come back as never seen).
  if (lastSeenNs_.size() > 256) {
    std::set<std::uint64_t> current;
    for (const auto& t : targets) current.insert(t.target_id);
    for (auto it = lastSeenNs_.begin(); it != lastSeenNs_.end();) {
      it = current.count(it->first) ? std::next(it) : lastSeenNs_.erase(it);
    }
  }
}

}  // namespace stanag_interface::vmti
