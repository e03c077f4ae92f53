#include "stanag_interface/vmti_handover.hpp"

#include <utility>

namespace stanag_interface::vmti {

bool VmtiHandover::store(std::uint64_t id, domain::VmtiFrame frame) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  if (id <= lastConsumedVmtiFrameId_) return false;
  vmtiFrames_.insert_or_assign(id, std::move(frame));
  return true;
}

std::optional<domain::VmtiFrame> VmtiHandover::take(std::uint64_t id, bool sticky) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  vmtiFrames_.erase(vmtiFrames_.begin(), vmtiFrames_.upper_bound(lastConsumedVmtiFrameId_));
  const std::uint64_t floor = id >= kMaxFrameAge ? id - kMaxFrameAge : 0;
  vmtiFrames_.erase(vmtiFrames_.begin(), vmtiFrames_.lower_bound(floor));

  std::optional<domain::VmtiFrame> fresh;
  auto newest = vmtiFrames_.upper_bound(id);
  if (newest != vmtiFrames_.begin()) {
    --newest;
    lastConsumedVmtiFrameId_ = newest->first;
    fresh = std::move(newest->second);
    vmtiFrames_.erase(newest);
  }

  if (fresh && fresh->num_targets_reported != 0) {
    if (sticky) {
      stickyVmtiFrame_ = fresh;
      stickyFrameId_ = id;
    } else {
      stickyVmtiFrame_.reset();
      stickyFrameId_ = 0;
    }
    return fresh;
  }
  // An empty fresh frame is never encoded: the sticky frame stands in, or nothing.
  if (sticky && stickyVmtiFrame_ && stickyVmtiFrame_->num_targets_reported != 0 &&
      id >= stickyFrameId_ && id - stickyFrameId_ <= kStickyPictures) {
    return stickyVmtiFrame_;
  }
  stickyVmtiFrame_.reset();
  stickyFrameId_ = 0;
  return std::nullopt;
}

}  // namespace stanag_interface::vmti
