// The capture thread of the node: the loop, publishing of one frame, the signal check, the
// capture-buffer bookkeeping, and the supervision that opens, closes and restarts the device.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>

#include "core_capture/core_capture_utils.hpp"
#include "core_capture/v4l2_node.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

using core_capture::MireFormat;
using core_capture::V4L2Capture;
using core_capture::mire_debug::MireIssue;

namespace {
// Nanoseconds in one millisecond, for converting between SteadyNs values and the millisecond
// settings.
constexpr int64_t kMs = 1000000;
// Failed restarts in a row after which supervision declares the stream failed (the counter's own
// bound). It goes on restarting at the longest back-off: a wedged device may need a re-open long
// after. Any frame received starts counting again.
constexpr int32_t kMaxFailedRestarts = 16;

// Tells restarts that were asked for from those caused by trouble. A benign one clears the failure
// count and sets no back-off in restartNowSafe; "stall", "low_fps" or a null reason count as
// failures.
bool benignReason(const char* reason) {
  if (!reason) return false;
  const std::string r(reason);
  // rfind with position 0 can match at the start alone, which makes it a prefix test:
  // "param:device_path" passes.
  return r == "requested" || r == "signal_return" || r.rfind("param:", 0) == 0;
}
}  // namespace

// The stop flags are looked at between turns, so a step added to captureTurn_ must not block for
// long, or stopThread waits for it in the join. The device is closed on this thread before it
// ends. An exception in a turn ends that turn and not the thread.
void CoreCaptureV4LNode::captureLoop() {
  while (true) {
    if (!contextValid() || stopRequested_) {
      // A context that is gone counts as shutdown even when stopThread has not said so yet, and
      // leads to the fast close.
      if (!contextValid()) shuttingDown_ = true;
      try {
        closeDevice(shuttingDown_);
      } catch (...) {}
      return;
    }
    try {
      captureTurn_();
    } catch (const std::exception& e) {
      RCLCPP_ERROR(get_logger(), "captureLoop exception: %s", e.what());
      ++captureExceptions_;
      // Do not go on claiming to capture: drop the device and let supervision bring it back.
      publishOrUpdateMireIssue(
          makeIssue("CAPTURE ERROR", std::string("Capture failed: ") + e.what(),
                    "Restarting capture.", "Detail: capture loop exception", true, false));
      scheduleRestart("capture_exception");
    } catch (...) {
      RCLCPP_ERROR(get_logger(), "captureLoop unknown exception");
      ++captureExceptions_;
      publishOrUpdateMireIssue(makeIssue("CAPTURE ERROR", "Capture failed.", "Restarting capture.",
                                         "Detail: capture loop exception", true, false));
      scheduleRestart("capture_exception");
    }
  }
}

// While the fallback card is showing, its text alone is updated; otherwise the issue is published
// in full.
void CoreCaptureV4LNode::refreshMireIssue_(const MireIssue& issue) {
  if (mire_.isFallbackActive()) {
    mire_.updateIssue(issue);
  } else {
    publishOrUpdateMireIssue(issue);
  }
}

// Hands a buffer back to the driver. If the capture was closed meanwhile, ok stays false and
// noteEnqueue leaves the buffer marked as held. The bookkeeping follows after stateMutex_ is
// released.
void CoreCaptureV4LNode::enqueueLocked_(uint32_t index) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ok = capture_ && capture_->isOpen() && capture_->enqueue(index);
  }
  noteEnqueue(index, ok);
}

// One step of the capture thread. The cases are tried in a fixed order, and the early ones return:
// a waiting restart, a stopped capture, a closed device, a dequeue without a frame, and last a
// received frame. A restart comes first so that no frame is taken from a device about to be
// closed.
void CoreCaptureV4LNode::captureTurn_() {
  if (restartPending_) {
    // Cleared before the call, because scheduleRestart sets the flag again when it still has to
    // wait. Clearing it afterwards would lose that restart.
    restartPending_ = false;
    if (desiredRunning_) scheduleRestart(restartReason_.load());
    return;
  }
  if (!desiredRunning_) {
    if (deviceOpen_) closeDevice(shuttingDown_);
    // Idle until a stop or start request (which wakes this wait), at most 200 ms: polling in
    // 20 ms steps woke each stopped capture 50 times a second.
    std::unique_lock<std::mutex> lock(idleMutex_);
    idleCv_.wait_for(lock, std::chrono::milliseconds(200),
                     [this] { return stopRequested_ || desiredRunning_ || !contextValid(); });
    return;
  }
  if (!deviceOpen_) {
    const SteadyNs now = nowNs();
    // After an open refused because of the FPGA input, the cheaper probe decides whether a full
    // open is worth trying, at most about twice a second. In between, the turn keeps the issue
    // current and sleeps 20 ms.
    if (openError_.kind == 5 && openErrorDetail_.find("fpga input") != std::string::npos) {
      if (now - lastOpenAttempt_ <= 499999999) {
        publishOrUpdateMireIssue(buildOpenIssue("Waiting for valid FPGA format."));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      lastOpenAttempt_ = now;
      const auto probe = V4L2Capture::probeFpgaInput(devicePath(), get_logger(), live_.debug);
      if (probe.allowsOpen) {
        // The former error is dropped before the open. If that open then fails for another reason,
        // the following turns use the general retry below instead of this branch.
        openError_ = {};
        openErrorDetail_.clear();
        openFailureText_.clear();
        if (openDevice()) return;
      } else {
        openError_ = {5, 0};
        // The default text contains "fpga input", the words tested above, so the next turns stay
        // in this branch even when the probe gives no detail.
        openErrorDetail_ =
            probe.detail.empty() ? "fpga input format probe blocked open" : probe.detail;
      }
      publishOrUpdateMireIssue(buildOpenIssue("Waiting for valid FPGA format."));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    // General retry pace: one open attempt per 200 ms, with the issue refreshed in between.
    if (now - lastOpenAttempt_ <= 199999999) {
      if (desiredRunning_) refreshMireIssue_(buildOpenIssue("Waiting to retry open."));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return;
    }
    // Holds the time from before the attempt, so the 200 ms run from the start of the open and not
    // from its end.
    lastOpenAttempt_ = now;
    if (openDevice()) return;
    if (desiredRunning_) refreshMireIssue_(buildOpenIssue("Retrying open."));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }

  bool fatal = false;
  V4L2Capture::Frame frame;
  bool got = false;
  std::shared_ptr<vision::VisionPicturePool> pool;
  {
    // The dequeue gets its poll timeout while stateMutex_ is held. A larger poll_timeout_ms can
    // therefore also delay the service and the callbacks that need this lock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (capture_ && capture_->isOpen()) {
      got = capture_->dequeue(frame, live_.pollTimeoutMs, fatal);
      pool = outputPool_;
    }
  }
  // Read after the dequeue, so the time spent waiting for a frame is included in the intervals
  // below.
  const SteadyNs now = nowNs();

  if (!got) {
    if (noFrameSince_ == 0 || now - noFrameSince_ > 249999999) {
      // Moved forward at each forced check, about every 250 ms. The field thus marks the last such
      // check, not the beginning of the gap; use lastFrameSeen_ for that.
      noFrameSince_ = now;
      updateSignalState(now, true);
    } else {
      updateSignalState(now, false);
    }
    if (fatal) {
      if (desiredRunning_) {
        refreshMireIssue_(makeIssue("V4L2 DEQUEUE ERROR", "Dequeue returned an error.",
                                    "Restarting capture.", "Detail: dequeue hard error", true,
                                    false));
      }
      scheduleRestart("v4l2_error");
      return;
    }
    // This branch returns before the stall test below, so a camera that is switched off does not
    // lead to a chain of restarts.
    if (noInputSignal_) {
      const std::string info = buildFpgaInfo();
      const bool fb = mire_.isFallbackActive();
      if (!fb) {
        // The held pictures go back as long as the fallback card is not showing.
        std::lock_guard<std::mutex> lock(keepAliveMutex_);
        keepAlive_.clear();
      }
      const MireIssue issue =
          makeIssue("NO INPUT FROM SOURCE (camera off)", "FPGA input reports no signal.",
                    "Waiting for signal.", info, !fb, true);
      if (fb) {
        mire_.updateIssue(issue);
      } else {
        publishOrUpdateMireIssue(issue);
      }
      // The shorter of the two waits wins, so that this thread turns at least as often as the card
      // needs: 50 ms against an interval of 33 ms gives 33 ms. The floor of 1 ms prevents a busy
      // loop.
      const int sleepMs =
          std::max(1, std::min(live_.noSignalSleepMs.load(), mire_.fallbackIntervalMs()));
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
      return;
    }
    // lastFrameTime_ is also reset when the device opens, the signal changes or a held stream is
    // released, so the stream gets a full stall_restart_ms after each of these.
    const int64_t sinceFrame = now - lastFrameTime_;
    if (sinceFrame > static_cast<int64_t>(live_.stallRestartMs) * kMs) {
      // After the verdict the stall issue is left out. scheduleRestart refreshes the verdict
      // instead, and the two messages do not alternate.
      if (restartsGivenUp_) {
        scheduleRestart("stall");
        return;
      }
      publishOrUpdateMireIssue(
          makeIssue("CAPTURE STALLED", "No frames for " + std::to_string(sinceFrame / kMs) + " ms.",
                    "Restarting capture.", "Detail: capture stall", true, false));
      scheduleRestart("stall");
      return;
    }
    // lastFrameSeen_ moves with real frames alone, so the text gives the true age of the last
    // frame even across re-opens. Before the first frame it is 0, and the time since the open is
    // used.
    const int64_t since = now - (lastFrameSeen_ != 0 ? lastFrameSeen_ : lastFrameTime_);
    refreshMireIssue_(makeIssue(
        "NO FRAME RECEIVED", "No frame for " + std::to_string(since / kMs) + " ms.",
        "Waiting for frames.", "Detail: dequeue timeout", !mire_.isFallbackActive(), false));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }

  updateSignalState(now, false);
  // A frame that comes with a hard error is not used: the device is closed and opened again by the
  // restart.
  if (fatal) {
    if (desiredRunning_) {
      refreshMireIssue_(makeIssue("V4L2 DEQUEUE ERROR", "Dequeue returned an error.",
                                  "Restarting capture.", "Detail: dequeue hard error", true,
                                  false));
    }
    scheduleRestart("v4l2_error");
    return;
  }
  // One received frame proves the stream alive, so the failure count, the verdict and the back-off
  // all go. The frame counts here whether or not it is published later; without subscribers the
  // measured rate stays correct.
  consecutiveFailures_ = 0;
  restartsGivenUp_ = false;
  ++windowFrames_;
  lastFrameTime_ = now;
  backoffUntil_ = 0;
  lastFrameSeen_ = now;
  if (frame.timestampUs > 0) {
    // Zero means that no driver stamp has been seen yet, so the first frame gives no delta.
    if (lastDriverTimestampUs_ != 0 && live_.logTsStats) {
      const uint64_t delta = static_cast<uint64_t>(frame.timestampUs - lastDriverTimestampUs_);
      if (delta != 0) {
        ++tsLogCount_;
        // One line per 50 deltas keeps the log readable. A delta of 33333 us is printed as about
        // 30.00 fps.
        if (tsLogCount_ % 50 == 0) {
          RCLCPP_INFO(get_logger(), "[core_capture] ts_us=%llu delta_us=%llu fps_est=%.2f",
                      static_cast<unsigned long long>(frame.timestampUs),
                      static_cast<unsigned long long>(delta),
                      1000000.0 / static_cast<double>(delta));
        }
      }
    }
    lastDriverTimestampUs_ = frame.timestampUs;
  }
  if (noInputSignal_) {
    const std::string info = buildFpgaInfo();
    const bool fb = mire_.isFallbackActive();
    if (!fb) {
      std::lock_guard<std::mutex> lock(keepAliveMutex_);
      keepAlive_.clear();
    }
    refreshMireIssue_(makeIssue("NO INPUT FROM SOURCE (camera off)",
                                "FPGA input reports no signal.", "Waiting for signal.", info, !fb,
                                true));
  }
  // Must come before the enqueue, as noteEnqueue expects to find the buffer marked as held.
  noteCaptureIndex(frame.index);

  // Both branches give the buffer back. A path that forgot to do so would take one buffer out of
  // the ring for each frame until the driver had none left to fill.
  if (!stopRequested_ && desiredRunning_ && !noInputSignal_ && !restartPending_) {
    maybeLogRingState(pool);
    publishPictureDmabuf(frame);
    // Comes after the publish, which reads the frame's buffer. Once queued again, the driver may
    // write the next frame into it.
    enqueueLocked_(frame.index);
    if (!noInputSignal_) maybeCheckFpsAndRestart();
  } else {
    enqueueLocked_(frame.index);
  }
}

// Turns a captured frame into a pool picture, stamps it, puts it in the registry and publishes its
// id; subscribers get a number, not the image. An early return drops the frame without touching
// its capture buffer, which captureTurn_ hands back in either case.
void CoreCaptureV4LNode::publishPictureDmabuf(const V4L2Capture::Frame& frame) {
  core_capture::ScopedTimer timer("publishPicture", get_logger(), 1, private_debug_mode);
  std::shared_ptr<rclcpp::Publisher<std_msgs::msg::UInt64>> publisher;
  {
    std::lock_guard<std::mutex> lock(publisherMutex_);
    publisher = publisher_;
  }
  // Both kinds of subscribers are counted, within the process and outside it. With none, the
  // import and the pool picture are saved.
  if (!publisher ||
      publisher->get_subscription_count() + publisher->get_intra_process_subscription_count() ==
          0) {
    return;
  }
  std::shared_ptr<vision::VisionPicturePool> pool;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pool = outputPool_;
    if (!pool || !capture_ || !deviceOpen_) return;
  }
  // An empty pool means that pictures are still held elsewhere. The frame is dropped, and this
  // does not count as a capture failure.
  auto picture = pool->acquireWritable();
  if (!picture) {
    debugTrace_("OUTPUT pool empty -> dropping frame");
    return;
  }
  MireIssue held;
  bool released = false;
  // While the card is to stay on screen the frame is dropped and the acquired picture is let go on
  // return. The card gets the text filled into held.
  if (mire_.shouldHoldRealFrame(std::chrono::steady_clock::now(), &held, &released)) {
    mire_.updateIssue(held);
    return;
  }
  // Frames withheld so far must not weigh on the supervision, so the rate window and the stall
  // clock start anew with this frame.
  if (released) {
    windowStart_ = lastFrameTime_ = nowNs();
    windowFrames_ = 0;
    noFrameSince_ = 0;
  }
  bool written = false;
  {
    // The capture object is only replaced by this thread; the lock keeps the service and the
    // parameter callbacks from seeing it half-way.
    std::lock_guard<std::mutex> lock(stateMutex_);
    written = capture_ && capture_->writeFrameToPicture(frame, *picture);
  }
  if (!written) {
    RCLCPP_ERROR(get_logger(), "V4L2Capture::writeFrameToPicture failed -> restart soon");
    publishOrUpdateMireIssue(
        makeIssue("IMAGE CONVERSION FAILED", "Captured frame import failed.", "Restarting capture.",
                  "Detail: V4L2Capture::writeFrameToPicture failed", true, false));
    // Sets a flag only, so captureTurn_ can still hand the buffer back before the device is closed
    // in the next turn. This reason is not benign and counts as a failure.
    requestRestart("captured_frame_import");
    return;
  }
  // Timestamps: steady clock, strictly increasing, at least half a frame period apart. The
  // driver's capture time when it stamps on the monotonic clock (the picture's metadata is
  // brought to that time: docs/image_metadata.md), within the last second; else the time of
  // the dequeue, a transfer later.
  const int fps = fps_;
  // 30 fps gives 33333333 ns. An unknown rate uses 1 ms, which is also the floor for very high
  // rates.
  int64_t period = fps > 0 ? std::max<int64_t>(1000000000LL / fps, 1000000LL) : 1000000LL;
  const SteadyNs dequeuedNs = nowNs();
  const int64_t capturedNs = frame.timestampUs * 1000;
  // A stamp in the future, or one second old or more, is not taken as the capture time.
  const bool driverTime = frame.monotonicTimestamp && frame.timestampUs > 0 &&
                          capturedNs <= dequeuedNs && dequeuedNs - capturedNs < 1000000000LL;
  const uint64_t nowStamp = static_cast<uint64_t>(driverTime ? capturedNs : dequeuedNs);
  // Half a period, not a whole one: frames come a period apart on average, so a whole one
  // pushed every early frame later and never let it back (the stamps ran a period and more
  // behind the frames' capture, and the picture's pose with them).
  const uint64_t spacing = static_cast<uint64_t>(period / 2);
  uint64_t t;
  // The first comparison protects the second: both values are unsigned, and an earlier stamp would
  // wrap around to a huge difference. Example at 30 fps, where the spacing is about 16.7 ms: after
  // a stamp at 100 ms, a frame at 110 ms is stamped 116.7 ms, and the next one at 140 ms keeps its
  // own time.
  if (lastTimestampNs_ == 0 ||
      (nowStamp > lastTimestampNs_ && nowStamp - lastTimestampNs_ >= spacing)) {
    t = nowStamp;
  } else {
    t = lastTimestampNs_ + spacing;
  }
  lastTimestampNs_ = t;
  picture->setTimestamp(t);

  // Read once into locals, so the test and the rectangle work on the same numbers even if the
  // parameter changes meanwhile. Four zeros mean no crop.
  const int32_t cx = cropX_, cy = cropY_, cw = cropW_, ch = cropH_;
  if (cx || cy || cw || ch) {
    const auto r =
        core_capture::cropRectangle(static_cast<int32_t>(picture->width()),
                                    static_cast<int32_t>(picture->height()), cx, cy, cw, ch);
    // A crop starting at or past the far edge leaves no valid view: the full picture is kept.
    if (r.width >= 2 && r.height >= 2) {
      picture->setViewAbsolute(static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top),
                               static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height));
    }
  }

  // The picture must be in the registry before its id goes out, otherwise a fast subscriber could
  // ask for an id that is not there yet.
  const uint64_t id = vision::VisionPictureRegistry::instance(get_namespace()).add(picture);

  const int poolCount = live_.outputPoolCount;
  const int keep = live_.keepaliveFrames;
  size_t held_count = 0;
  int limit = 0;
  {
    std::lock_guard<std::mutex> lock(keepAliveMutex_);
    if (poolCount - 1 > 0) {
      // The same limit as in updateCardKeepAlive_: at least one picture of the pool stays out of
      // the queue, or acquireWritable could run dry through the node's own holding.
      limit = std::min(poolCount - 1, keep);
      if (limit > 0) {
        // Keeps a reference to the newest pictures after this method returns. The oldest are let
        // go first, several at once if the limit has been lowered.
        keepAlive_.push_back(picture);
        while (keepAlive_.size() > static_cast<size_t>(limit)) keepAlive_.pop_front();
      }
    } else {
      limit = std::min(keep, 0);
    }
    held_count = keepAlive_.size();
  }

  std_msgs::msg::UInt64 msg;
  msg.data = id;
  publisher->publish(msg);
  ++publishedFrames_;

  // A rate below 1 is reported as 30, so the card's format does not get a zero rate.
  const int f = fps_ < 1 ? 30 : fps_;
  const MireFormat fmt{static_cast<int32_t>(picture->width()),
                       static_cast<int32_t>(picture->height()), f};
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // remember tells whether the format differs from the one known so far. The lock is released
    // before the persist call and taken again for the pool.
    changed = mireFormat_.remember(fmt);
  }
  if (changed) {
    mire_.setConfigSize(fmt.width, fmt.height, fmt.fps);
    persistMireOutputFormatConfig(fmt);
    std::lock_guard<std::mutex> lock(stateMutex_);
    ensureMireOutputPoolLocked();
  } else if (!formatPersistedSinceOpen_) {
    // The open already remembered this format, so no change shows here; it still has to reach
    // the setting once, or the next start would show the card in a stale format.
    persistMireOutputFormatConfig(fmt);
  }
  // openDevice resets this flag, so an unchanged format is persisted once per open and not with
  // each frame.
  formatPersistedSinceOpen_ = true;
  mire_.noteRealFramePublished(fmt.width, fmt.height, f, std::chrono::steady_clock::now());

  if (private_debug_mode || private_debug_verbeux_mode) {
    const auto stats = pool->stats();
    debugTrace_("[pub] pic_id=" + std::to_string(id) + " cap_idx=" + std::to_string(frame.index) +
                " out_free=" + std::to_string(stats.free) + " out_in_use=" +
                std::to_string(stats.inUse) + " out_cap=" + std::to_string(stats.capacity) +
                " keepalive=" + std::to_string(held_count) + "/" + std::to_string(limit));
  }
}

// Reads whether the FPGA input has a signal, at most about every 250 ms unless forced. If the
// device is closed or the read fails, the signal is taken as present, so a failed read does not
// hide the picture.
void CoreCaptureV4LNode::updateSignalState(SteadyNs now, bool force) {
  if (!force && now - lastSignalCheck_ <= 249999999) return;
  lastSignalCheck_ = now;
  bool noSignal = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!capture_ || !capture_->isOpen()) {
      noInputSignal_ = false;
      return;
    }
    if (!capture_->refreshFpgaInputFormat(&noSignal)) {
      noInputSignal_ = false;
      return;
    }
  }
  // exchange yields the former state in the same step, so a change is acted on once.
  const bool previous = noInputSignal_.exchange(noSignal);
  if (previous != noSignal) {
    // The time without a signal must not be judged as a stall or a low rate, so the clocks start
    // over at the change.
    windowStart_ = lastFrameTime_ = nowNs();
    windowFrames_ = 0;
    noFrameSince_ = 0;
    // When the signal comes back the device is re-opened, and openDevice negotiates size and rate
    // again. The reason is benign, so this costs no failure count.
    if (previous && !noSignal) requestRestart("signal_return");
  }
  if (noSignal && now - lastNoSignalLog_ > 2000000000LL) {
    lastNoSignalLog_ = now;
    debugTrace_(
        "[core_capture] no input signal detected (fpga_input_video_format fallback); "
        "skipping VisionPicture");
  }
}

// Takes stateMutex_, which is not recursive, so the caller must not hold it. The format name is
// preferred, then its code; with neither known but a valid size, the text reads like "FPGA input:
// unknown cfg=1920x1080@30".
std::string CoreCaptureV4LNode::buildFpgaInfo() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!capture_ || !capture_->isOpen()) return "";
  std::string cfg;
  if (width_ > 0 && height_ > 0 && fps_ > 0) {
    cfg = " cfg=" + std::to_string(width_) + "x" + std::to_string(height_) + "@" +
          std::to_string(fps_);
  }
  if (auto name = capture_->fpgaInputFormatName()) return "FPGA input: " + *name + cfg;
  if (auto code = capture_->fpgaInputFormatCode()) {
    return "FPGA input code: " + std::to_string(*code) + cfg;
  }
  return cfg.empty() ? "" : "FPGA input: unknown" + cfg;
}

// Marks a buffer as taken from the driver. In this bookkeeping 1 means held by the node, and 0
// means queued in the driver.
void CoreCaptureV4LNode::noteCaptureIndex(uint32_t i) {
  std::lock_guard<std::mutex> lock(ringMutex_);
  // The lists are empty while the device is closed; there is nothing to track then.
  if (bufferInFlight_.empty()) return;
  // Raised before it is stored, so the first frame has number 1 and a 0 in bufferLastSeq_ means
  // that the buffer has not been seen since the open.
  ++dequeueSeq_;
  if (i >= bufferInFlight_.size()) {
    debugTrace_("capture index out of range idx=" + std::to_string(i) +
                " buffers=" + std::to_string(bufferInFlight_.size()));
    return;
  }
  if (bufferInFlight_[i])
    debugTrace_("capture index " + std::to_string(i) + " dequeued while still in-flight");
  bufferInFlight_[i] = 1;
  bufferLastSeq_[i] = dequeueSeq_;
}

void CoreCaptureV4LNode::noteEnqueue(uint32_t i, bool ok) {
  std::lock_guard<std::mutex> lock(ringMutex_);
  // After a failed enqueue the mark stays at 1, because the driver did not get the buffer back.
  // The in_flight figure of the ring trace shows such a loss.
  if (!ok) {
    debugTrace_("capture enqueue failed idx=" + std::to_string(i));
    return;
  }
  if (bufferInFlight_.empty()) return;
  if (i >= bufferInFlight_.size()) {
    debugTrace_("capture enqueue out of range idx=" + std::to_string(i) +
                " buffers=" + std::to_string(bufferInFlight_.size()));
    return;
  }
  if (!bufferInFlight_[i]) debugTrace_("capture enqueue without dequeue idx=" + std::to_string(i));
  bufferInFlight_[i] = 0;
}

// Diagnostics, run in debug mode and at most about once a second. It changes nothing but the time
// of its last output.
void CoreCaptureV4LNode::maybeLogRingState(const std::shared_ptr<vision::VisionPicturePool>& pool) {
  if (!private_debug_mode && !private_debug_verbeux_mode) return;
  std::lock_guard<std::mutex> lock(ringMutex_);
  const SteadyNs now = nowNs();
  if (now - lastRingLog_ <= 999999999) return;
  if (bufferInFlight_.empty()) return;
  lastRingLog_ = now;
  const uint64_t frames = dequeueSeq_;
  size_t seen = 0, inFlight = 0;
  for (size_t i = 0; i < bufferInFlight_.size(); ++i) {
    // Fewer than 65 frames back counts as recent: at frame 100 a buffer last seen at 36 is
    // counted, one last seen at 35 is not.
    if (bufferLastSeq_[i] != 0 && frames - bufferLastSeq_[i] < 65) ++seen;
    if (bufferInFlight_[i]) ++inFlight;
  }
  vision::VisionPicturePoolStats stats;
  if (pool) stats = pool->stats();
  const size_t count = bufferInFlight_.size();
  debugTrace_("[ring] frames=" + std::to_string(frames) + " seen_recent=" + std::to_string(seen) +
              "/" + std::to_string(count) + " window=64 in_flight=" + std::to_string(inFlight) +
              " out_free=" + std::to_string(stats.free) + " out_in_use=" +
              std::to_string(stats.inUse) + " out_cap=" + std::to_string(stats.capacity) +
              " out_oldest_hold_ms=" + std::to_string(stats.oldestHoldMs));
  if (pool && stats.free + stats.inUse != stats.capacity) {
    debugTrace_("OUTPUT pool accounting mismatch: free=" + std::to_string(stats.free) + " in_use=" +
                std::to_string(stats.inUse) + " cap=" + std::to_string(stats.capacity));
  }
  // Judged only after 64 frames, since before that a buffer may simply not have had its turn.
  if (frames > 64 && seen < count) {
    debugTrace_("capture ring not cycling fully: seen " + std::to_string(seen) + "/" +
                std::to_string(count) + " in last 64 frames");
  }
}

// ---- Supervision ----

bool CoreCaptureV4LNode::openDevice() {
  core_capture::ScopedTimer timer("openDevice", get_logger(), 5, private_debug_mode);
  // Held for the whole open, so the service and the callbacks see the device either closed or
  // complete. The capture thread calls this from captureTurn_ and restartNowSafe. A false return
  // leaves deviceOpen_ false, and captureTurn_ tries again.
  std::unique_lock<std::mutex> lock(stateMutex_);
  try {
    if (deviceOpen_) return true;
    // Cleared first, so that buildOpenIssue describes this attempt and not an earlier one.
    openError_ = {};
    openErrorDetail_.clear();
    openFailureText_.clear();
    capture_ = std::make_unique<V4L2Capture>();
    // Takes settingsMutex_ inside stateMutex_; the two must not be nested the other way round
    // elsewhere.
    const std::string path = devicePath();
    debugTrace_("[core_capture] openDevice config request: dev=" + path +
                " req=" + std::to_string(width_) + "x" + std::to_string(height_) + " @" +
                std::to_string(fps_) + "fps fmt=YUYV");
    if (!capture_->open(path, width_, height_, fps_, V4L2_PIX_FMT_YUYV, live_.captureBufferCount,
                        get_logger(), private_debug_mode)) {
      // Both values are copied out before capture_ is reset, as they live in the object that the
      // reset destroys.
      openError_ = capture_->lastError();
      openErrorDetail_ = capture_->lastErrorDetail();
      if (private_debug_mode) {
        RCLCPP_WARN(get_logger(),
                    "[core_capture] openDevice failed: dev=%s req=%dx%d@%dfps reason=%s errno=%d "
                    "detail=%s",
                    path.c_str(), width_, height_, fps_,
                    core_capture::openErrorKindName(openError_.kind), openError_.sysErrno,
                    openErrorDetail_.empty() ? "n/a" : openErrorDetail_.c_str());
      }
      capture_.reset();
      // The card needs its own pool just when the camera cannot be opened, so it is made ready on
      // the failure paths as well.
      ensureMireOutputPoolLocked();
      deviceOpen_ = false;
      return false;
    }
    // The negotiated values replace the requested ones. The next open therefore asks for what the
    // device delivered last time.
    width_ = capture_->width();
    height_ = capture_->height();
    const double nf = capture_->negotiatedFps();
    // 29.97 is rounded to 30 and 59.94 to 60. A rate of 1 or less is not used, and the requested
    // rate stands in.
    fps_ = nf > 1.0 ? static_cast<int32_t>(std::lround(nf)) : capture_->requestedFps();
    mire_.setConfigSize(width_, height_, fps_);
    const MireFormat fmt =
        mireFormat_.formatForCapture(width_, height_, fps_, cropX_, cropY_, cropW_, cropH_, 30);
    mireFormat_.remember(fmt);
    mire_.setConfigSize(fmt.width, fmt.height, fmt.fps);
    if (private_debug_mode || private_debug_verbeux_mode) {
      char fpsText[64];
      std::snprintf(fpsText, sizeof fpsText, "%g", nf);
      debugTrace_("[core_capture] negotiated: " + std::to_string(width_) + "x" +
                  std::to_string(height_) + " fmt=" + core_capture::fourccText(capture_->pixfmt()) +
                  " fps=" + fpsText + " (requested: " + std::to_string(capture_->requestedWidth()) +
                  "x" + std::to_string(capture_->requestedHeight()) +
                  " fmt=" + core_capture::fourccText(capture_->requestedPixfmt()) +
                  " fps=" + std::to_string(capture_->requestedFps()) + ")" +
                  " (using fps_=" + std::to_string(fps_) + ")");
    }
    // Stays false for an empty size as well as for a failed configure. A device without an output
    // pool is of no use, so it is closed again below and reported like a failed open.
    bool poolOk = false;
    if (width_ > 0 && height_ > 0) {
      // A new pool object for each open. It replaces outputPool_ only after configure has
      // succeeded.
      auto pool = std::make_shared<vision::VisionPicturePool>();
      if (pool->configure(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                          makePicturePoolConfig(live_.outputPoolCount, "capture_output"))) {
        outputPool_ = pool;
        poolOk = true;
      }
    }
    if (!poolOk) {
      openFailureText_ = "Output pool allocation failed.";
      capture_->close();
      capture_.reset();
      ensureMireOutputPoolLocked();
      deviceOpen_ = false;
      return false;
    }
    ensureMireOutputPoolLocked();
    // The count the driver granted may differ from the one asked for, so the ring lists are sized
    // from the capture object. Indexes up to this count are accepted by the bookkeeping.
    const uint32_t n = capture_->bufferCount();
    {
      // ringMutex_ is taken inside stateMutex_, here and in closeDevice. Code holding ringMutex_
      // must not reach for stateMutex_.
      std::lock_guard<std::mutex> ring(ringMutex_);
      dequeueSeq_ = 0;
      bufferLastSeq_.assign(n, 0);
      bufferInFlight_.assign(n, 0);
      lastRingLog_ = nowNs();
    }
    // The stall clock and the rate window count from the open. Values from before it would report
    // a stall or a low rate at once.
    windowStart_ = lastFrameTime_ = nowNs();
    windowFrames_ = 0;
    noFrameSince_ = 0;
    formatPersistedSinceOpen_ = false;
    // Set last, after the pool and the ring lists are in place.
    deviceOpen_ = true;
    return true;
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "openDevice unknown exception");
    if (mireOutputPool_) mire_.setOutputPool(mireOutputPool_);
    return false;
  }
}

// The normal path gives pictures and buffers back in an orderly way and keeps the card going. The
// fast path, used at shutdown, abandons the pools and leaves the registry alone. Both run under
// stateMutex_, and an exception is logged and not passed on, so a restart goes on to its open.
void CoreCaptureV4LNode::closeDevice(bool fast) {
  core_capture::ScopedTimer timer("closeDevice", get_logger(), 5, private_debug_mode);
  std::lock_guard<std::mutex> lock(stateMutex_);
  try {
    deviceOpen_ = false;
    if (fast) {
      if (capture_) capture_->closeFast();
      capture_.reset();
      // The pool is told that it is abandoned before the reference goes, since pictures may still
      // be held elsewhere at shutdown.
      if (outputPool_) outputPool_->abandon();
      outputPool_.reset();
      if (mireOutputPool_) mireOutputPool_->abandon();
      mireOutputPool_.reset();
      mire_.setOutputPool(nullptr);
    } else {
      vision::VisionPictureRegistry::instance(get_namespace()).purgeAll();
      if (capture_) capture_->close();
      capture_.reset();
      outputPool_.reset();
      // With the card enabled its pool outlives the camera, so it can still be drawn while the
      // capture is stopped or restarting.
      if (live_.mireEnabled) {
        ensureMireOutputPoolLocked();
      } else {
        mire_.setOutputPool(nullptr);
      }
      std::lock_guard<std::mutex> keep(keepAliveMutex_);
      keepAlive_.clear();
    }
    // Empty lists tell noteCaptureIndex and noteEnqueue that no device is open.
    std::lock_guard<std::mutex> ring(ringMutex_);
    dequeueSeq_ = 0;
    bufferLastSeq_.clear();
    bufferInFlight_.clear();
    lastRingLog_ = nowNs();
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "closeDevice exception");
  }
}

// Compares the rate of received frames with a share of the nominal rate, once per monitor window.
// With 60 percent of 30 fps the threshold is 18: in a window of 2000 ms, 40 frames give 20 fps and
// pass, while 34 frames give 17 fps and cause a restart.
void CoreCaptureV4LNode::maybeCheckFpsAndRestart() {
  const SteadyNs now = nowNs();
  const int64_t elapsedMs = (now - windowStart_) / kMs;
  if (elapsedMs < live_.monitorWindowMs) return;
  const double secs = static_cast<double>(elapsedMs) / 1000.0;
  const double measured = secs > 0 ? static_cast<double>(windowFrames_) / secs : 0.0;
  const double threshold = live_.lowFpsRestartPercent / 100.0 * fps_;
  if (private_debug_mode || private_debug_verbeux_mode) {
    std::ostringstream s;
    s << "[monitor] FPS meas=" << measured << "  thresh=" << threshold << "  nominal=" << fps_;
    debugTrace_(s.str());
  }
  if (measured < threshold) scheduleRestart("low_fps");
  windowStart_ = now;
  windowFrames_ = 0;
}

// Can be called from other threads, because it leaves the work to the capture thread. A second
// request before the next turn replaces the reason, and one restart serves both.
void CoreCaptureV4LNode::requestRestart(const char* reason) {
  debugTrace_(std::string("Restart requested (") + (reason ? reason : "") + ")");
  // Written before the flag, so the turn that sees the flag also finds the reason. The pointer
  // alone is kept: pass a string literal, not the text of a temporary string.
  restartReason_ = reason;
  restartPending_ = true;
}

// Sleeps in slices of at most 200 ms so that a stop is noticed soon: 450 ms becomes 200, 200 and
// about 50.
void CoreCaptureV4LNode::sleepSliced_(int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopRequested_ && desiredRunning_ && contextValid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left < 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 200)));
  }
}

// Builds the text for a stream declared failed. With the defaults of 1200 and 30000 ms it says
// "Still retrying every 30 s." fresh is true for the first report and false for refreshes.
MireIssue CoreCaptureV4LNode::givenUpIssue_(const char* reason, bool fresh) const {
  const int everyMs = std::max(live_.minRestartIntervalMs.load(), live_.restartBackoffMaxMs.load());
  char every[64];
  std::snprintf(every, sizeof every, "Still retrying every %g s.", everyMs / 1000.0);
  return makeIssue("CAPTURE FAILED",
                   "Giving up after " + std::to_string(kMaxFailedRestarts) + " failed attempts.",
                   every, std::string("Detail: last failure ") + (reason ? reason : ""), fresh,
                   true);
}

// Runs on the capture thread and restarts at once if neither the minimum interval nor the back-off
// stands against it. Otherwise it sleeps a slice and leaves the restart pending, so captureTurn_
// comes back here with the same reason. Example: 500 ms after the last restart with a minimum of
// 1200, 700 ms remain, spent in four passes of 200, 200, 200 and 100 ms. No frames are dequeued
// during these passes.
void CoreCaptureV4LNode::scheduleRestart(const char* reason) {
  if (!desiredRunning_) return;
  restartReason_ = reason;
  // After the verdict the card keeps saying so while the slow restarts go on.
  if (restartsGivenUp_ && !benignReason(reason)) refreshMireIssue_(givenUpIssue_(reason, false));
  const SteadyNs now = nowNs();
  const int minInterval = live_.minRestartIntervalMs;
  int64_t wait = 0;
  const int64_t since = lastRestartTime_ != 0 ? (now - lastRestartTime_) / kMs : 0;
  // With a back-off running, the longer of the two remaining times counts. The minimum may have
  // been raised since the back-off was set.
  if (backoffUntil_ != 0 && backoffUntil_ > now) {
    wait = (backoffUntil_ - now) / kMs;
    if (lastRestartTime_ != 0 && since < minInterval)
      wait = std::max<int64_t>(wait, minInterval - since);
  } else {
    // A zero lastRestartTime_ means that there was no restart yet, so the first one does not wait.
    if (lastRestartTime_ == 0 || since >= minInterval) {
      restartNowSafe(reason);
      return;
    }
    wait = minInterval - since;
  }
  // Less than one millisecond left is rounded down to 0. restartNowSafe checks the times again and
  // puts the restart back if it is still too early.
  if (wait == 0) {
    restartNowSafe(reason);
    return;
  }
  sleepSliced_(std::min<int64_t>(wait, 200));
  // A stop may have arrived during the sleep; it must not find a new restart waiting.
  if (desiredRunning_) restartPending_ = true;
}

// Closes and re-opens the device, then sets the earliest time for the next try. Each restart that
// is not benign raises the failure count, even if the open succeeds: a received frame is what
// proves success, and captureTurn_ clears the count then.
void CoreCaptureV4LNode::restartNowSafe(const char* reason) {
  if (!desiredRunning_) return;
  core_capture::ScopedTimer timer("restartNowSafe", get_logger(), 5, private_debug_mode);
  const SteadyNs now = nowNs();
  if ((lastRestartTime_ != 0 && (now - lastRestartTime_) / kMs < live_.minRestartIntervalMs) ||
      (backoffUntil_ != 0 && backoffUntil_ > now)) {
    restartPending_ = true;
    return;
  }
  const bool benign = benignReason(reason);
  if (benign) {
    consecutiveFailures_ = 0;
    restartsGivenUp_ = false;
  } else {
    // The test comes before the count is raised, so the verdict falls when a further restart is
    // due after sixteen failed ones. The exchange makes sure it is logged and published once.
    if (consecutiveFailures_ >= kMaxFailedRestarts && !restartsGivenUp_.exchange(true)) {
      RCLCPP_ERROR(get_logger(), "Giving up after %d failed attempts", kMaxFailedRestarts);
      publishOrUpdateMireIssue(givenUpIssue_(reason, true));
    }
    // Held at the limit, so a long outage neither overflows the counter nor lengthens the loop
    // below.
    consecutiveFailures_ = std::min(consecutiveFailures_ + 1, kMaxFailedRestarts);
  }
  debugTrace_(std::string("Restarting capture (") + (reason ? reason : "") + ")");
  ++restartCount_;
  closeDevice(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // The result is not needed here. If the open fails, deviceOpen_ stays false and captureTurn_
  // goes on trying at its own pace.
  openDevice();
  // Taken after the re-open, so the time the restart itself needed does not eat into the interval.
  lastRestartTime_ = nowNs();
  const int minInterval = live_.minRestartIntervalMs;
  const int maxBackoff = live_.restartBackoffMaxMs;
  const double factor = live_.restartBackoffFactor;
  int64_t delay = minInterval;
  const int failures = consecutiveFailures_;
  if (failures > 0) {
    // With a minimum of 1200, a factor of 2 and a maximum of 30000, the delay is 2400 after one
    // failure, then 4800, 9600 and 19200; the fifth would be 38400 and is cut to 30000.
    double d = static_cast<double>(minInterval);
    int64_t candidate = 0;
    bool capped = false;
    for (int i = 0; i < failures; ++i) {
      d *= factor;
      // Leaving the loop at the maximum also keeps d small enough for the conversion to an
      // integer.
      if (d >= maxBackoff) {
        candidate = maxBackoff;
        capped = true;
        break;
      }
    }
    if (!capped) candidate = static_cast<int64_t>(d);
    // Past the verdict the pace is the longest back-off, whatever the factor (a factor of 1
    // would otherwise restart a dead stream at the minimum interval for ever).
    if (restartsGivenUp_) candidate = maxBackoff;
    delay = std::max<int64_t>(minInterval, candidate);
  }
  // Counted from the end of this restart. Zero means no back-off, so after a benign restart the
  // minimum interval alone applies.
  backoffUntil_ = benign ? 0 : lastRestartTime_ + delay * kMs;
}
