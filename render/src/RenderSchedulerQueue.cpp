/*
 * Holds the frames waiting for the render worker in a deque under one mutex, while the limit, the
 * active id and the wake-up count are atomics that can be read without it. Frames enter at the
 * back through enqueue and leave at the front, either taken for rendering or evicted to make room.
 * The wait sleeps on the same mutex that guards changes to the queue and the count, so nothing can
 * slip in between its check and its sleep.
 */
#include "RenderSchedulerQueue.hpp"

#include <utility>

#include "RenderSession.hpp"

namespace render_node_pkg {

void RenderSchedulerQueue::setMaxPending(int32_t limit) {
  maxPending_.store(limit <= 0 ? 1 : limit);
}

RenderSchedulerQueue::EnqueueResult RenderSchedulerQueue::enqueue(QueuedRenderFrame frame) {
  EnqueueResult result;
  result.frame_id = frame.frame_id;
  result.max_pending = maxPending_.load();
  QueuedRenderFrame dropped;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One call drops at most one frame. With a limit of 8 and 8 waiting, the oldest goes and the
    // count is 8 again; if the limit then falls to 2, an enqueue still swaps one for one.
    if (!pending_.empty() && pending_.size() >= static_cast<size_t>(result.max_pending)) {
      result.dropped_frame_id = pending_.front().frame_id;
      dropped = std::move(pending_.front());
      pending_.pop_front();
    }
    pending_.push_back(std::move(frame));
    result.queued_frames = pending_.size();
  }
  result.active = activeFrameId_.load() != 0;
  result.pipeline_depth = result.queued_frames + (result.active ? 1 : 0);
  condition_.notify_one();
  return result;
}

std::optional<QueuedRenderFrame> RenderSchedulerQueue::takeNextPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  std::optional<QueuedRenderFrame> frame(std::move(pending_.front()));
  pending_.pop_front();
  return frame;
}

bool RenderSchedulerQueue::hasPendingFrame(uint64_t frameId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const QueuedRenderFrame& frame : pending_) {
    if (frame.frame_id == frameId) return true;
  }
  return false;
}

void RenderSchedulerQueue::clearPending() {
  // Declared before the lock and so destroyed after it: the frames are released with the mutex
  // free.
  std::deque<QueuedRenderFrame> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(pending_);
}

RenderQueueSnapshot RenderSchedulerQueue::stats() const {
  RenderQueueSnapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.queued_frames = pending_.size();
  }
  snapshot.active = activeFrameId_.load() != 0;
  snapshot.pipeline_depth = snapshot.queued_frames + (snapshot.active ? 1 : 0);
  snapshot.max_pending = maxPending_.load();
  return snapshot;
}

void RenderSchedulerQueue::signal_(bool all) {
  {
    // Counted under the mutex: a worker that checked the count there is either already
    // waiting (and gets the notification) or sees the new count.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.fetch_add(1);
  }
  if (all) {
    condition_.notify_all();
  } else {
    condition_.notify_one();
  }
}

void RenderSchedulerQueue::notifyOne() {
  signal_(false);
}
void RenderSchedulerQueue::notifyAll() {
  signal_(true);
}

bool RenderSchedulerQueue::waitForEventOrDeadline(const std::atomic<bool>& stop, TimePoint deadline,
                                                  uint64_t seenEvents, bool wakeOnPending) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop.load()) return false;
  if (events_.load() != seenEvents || (wakeOnPending && !pending_.empty())) return true;
  // The largest time point gets the untimed wait, since clock arithmetic on it inside wait_until
  // can overflow.
  if (deadline == TimePoint::max()) {
    condition_.wait(lock);
  } else {
    condition_.wait_until(lock, deadline);
  }
  // There is no predicate loop, so a spurious wake-up or a passed deadline also returns true; the
  // caller must look at its work again.
  return !stop.load();
}

}  // namespace render_node_pkg
