// Frames waiting for the render worker: admission with drop-oldest, the active frame id, and the
// one place the worker sleeps.
//
// Every wake-up is counted (eventCount) and the worker hands the count it saw before its last
// look at its work to the wait, so a notification sent between that look and the wait is never
// lost; a frame queued meanwhile is likewise seen under the mutex before the worker sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vision {
class VisionPicture;
}

namespace render_node_pkg {

struct RenderFramePlan;

// One frame waiting for rendering. Moved, never copied.
struct QueuedRenderFrame {
  std::shared_ptr<vision::VisionPicture> picture;
  uint64_t frame_id = 0;
  std::shared_ptr<vision::VisionPicture> slave_picture;
  uint64_t slave_picture_id = 0;
  std::string slave_source_namespace;
  std::shared_ptr<const RenderFramePlan> plan;
  std::chrono::steady_clock::time_point enqueued_at;
};

struct RenderQueueSnapshot {
  uint64_t queued_frames = 0;
  bool active = false;
  uint64_t pipeline_depth = 0;
  int32_t max_pending = 0;
};

class RenderSchedulerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct EnqueueResult {
    uint64_t frame_id = 0;
    uint64_t queued_frames = 0;
    bool active = false;
    uint64_t pipeline_depth = 0;
    int32_t max_pending = 0;
    uint64_t dropped_frame_id = 0;
  };

  // Values of 0 or below become 1; frames already waiting are not trimmed.
  void setMaxPending(int32_t limit);
  int32_t maxPending() const { return maxPending_.load(); }

  // Appends the frame, first dropping the oldest one when the queue is full; wakes one waiter.
  EnqueueResult enqueue(QueuedRenderFrame frame);
  std::optional<QueuedRenderFrame> takeNextPending();
  bool hasPendingFrame(uint64_t frameId) const;
  void clearPending();

  void setActiveFrame(uint64_t frameId) { activeFrameId_.store(frameId); }
  void clearActiveFrame() { activeFrameId_.store(0); }
  uint64_t activeFrameId() const { return activeFrameId_.load(); }

  RenderQueueSnapshot stats() const;
  uint64_t pipelineDepth() const { return stats().pipeline_depth; }

  void notifyOne();
  void notifyAll();
  // Wake-ups so far; read it before looking for work and pass it to the wait.
  uint64_t eventCount() const { return events_.load(); }

  // Sleeps until a wake-up or `deadline` (TimePoint::max(): no deadline), unless `stop` is set,
  // a wake-up came after `seenEvents` was read, or `wakeOnPending` and a frame is waiting.
  // One wake-up ends the wait. False when `stop` is set, before or after.
  bool waitForEventOrDeadline(const std::atomic<bool>& stop, TimePoint deadline,
                              uint64_t seenEvents, bool wakeOnPending);

 private:
  void signal_(bool all);

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<QueuedRenderFrame> pending_;
  std::atomic<uint64_t> activeFrameId_{0};
  std::atomic<int32_t> maxPending_{8};
  std::atomic<uint64_t> events_{0};
};

}  // namespace render_node_pkg
