// The node's test-card side: issue construction, the card's output pool and format, the repaint
// thread and the persistence of the last real format.
#include <exception>

#include "core_capture/v4l2_node.hpp"

using core_capture::MireFormat;
using core_capture::MireFormatState;
using core_capture::mire_debug::MireIssue;

MireIssue CoreCaptureV4LNode::makeIssue(const std::string& title, const std::string& analysis,
                                        const std::string& action, const std::string& detail,
                                        bool fresh, bool force) const {
  MireIssue issue;
  issue.title = title;
  issue.analysis = analysis;
  issue.action = action;
  issue.detail = detail;
  issue.fresh = fresh;
  issue.force = force;
  return issue;
}

// Maps the stored open failure to card text in three tiers: a recognised kind sets the title,
// otherwise openFailureText_ becomes the analysis under a general title, otherwise the card just
// says that a retry is pending. The fresh and force flags keep the defaults of MireIssue.
MireIssue CoreCaptureV4LNode::buildOpenIssue(const SwString& action) {
  MireIssue issue;
  issue.action = action.toStdString();
  const int kind = openError_.kind;
  const int err = openError_.sysErrno;
  const std::string& detail = openErrorDetail_;
  std::string title;
  std::string analysis;
  switch (kind) {
    case 1:
      // These are the Linux errno values EACCES (13), EBUSY (16) and ENOENT (2). Another value
      // leaves analysis empty, so the detail text takes its place further down.
      if (err == 13) {
        title = "NO PERMISSION TO OPEN DEVICE";
        analysis = "Permission denied.";
      } else if (err == 16) {
        title = "DEVICE BUSY";
        analysis = "Device is busy (camera already in use).";
      } else if (err == 2) {
        title = "DEVICE NOT FOUND";
        analysis = "Device path not found.";
      } else {
        title = "CANNOT OPEN DEVICE";
      }
      break;
    case 2:
      title = "V4L2 QUERY FAILED";
      break;
    case 3:
      title = "NOT A CAPTURE DEVICE";
      break;
    case 4:
      title = "STREAMING NOT SUPPORTED";
      break;
    case 5:
      // The choice hangs on this exact, case-sensitive wording inside the detail. If the text is
      // changed where the detail is composed, the card falls back to the general configuration
      // title.
      if (detail.find("fpga input") != std::string::npos) {
        title = "WAITING FOR VALID INPUT FORMAT";
        analysis = detail;
      } else {
        title = "DEVICE CONFIG FAILED";
      }
      break;
    case 6:
      title = "CAPTURE BUFFER REQUEST FAILED";
      break;
    case 7:
      title = "CAPTURE BUFFER ALLOCATION FAILED";
      break;
    case 8:
      title = "CAPTURE BUFFER QUEUE FAILED";
      break;
    case 9:
      title = "CAPTURE STREAM START FAILED";
      break;
    default:
      break;
  }
  // Keeps the same sentence from showing twice. Kind 1 with errno 13 and detail "x" gives the
  // analysis "Permission denied." plus "Detail: x"; kind 2 with detail "x" gives the analysis "x"
  // and no detail line.
  if (!title.empty()) {
    if (analysis.empty()) analysis = detail;
    if (!detail.empty() && detail != analysis) issue.detail = "Detail: " + detail;
  } else if (!openFailureText_.empty()) {
    title = "OPEN FAILED";
    analysis = openFailureText_;
  } else {
    title = "OPENING DEVICE";
    analysis = "Waiting before retry.";
  }
  issue.title = title;
  issue.analysis = analysis;
  return issue;
}

// Does nothing once the node is not meant to run. While the fallback is active only the issue is
// replaced, because mireLoop is already publishing at the card's rate.
void CoreCaptureV4LNode::publishOrUpdateMireIssue(const MireIssue& issue) {
  if (!desiredRunning_) return;
  if (mire_.isFallbackActive()) {
    mire_.updateIssue(issue);
  } else {
    mire_.publishIssue(issue);
    wakeCaptureThread_();  // the card may be wanted now: the repaint thread's wait ends
  }
}

// Alternates between an idle wait, while the card is not wanted, and a paced repaint. The outer
// catch is needed because an exception leaving a thread function would terminate the process; here
// it ends the loop instead.
void CoreCaptureV4LNode::mireLoop() {
  try {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (contextValid() && !stopRequested_) {
      if (!live_.mireEnabled || !mire_.isFallbackActive()) {
        // Until the card is wanted (the fallback taking over, the switch, a start or a stop
        // wakes this wait), at most 200 ms: a 10 ms poll woke it 100 times a second.
        std::unique_lock<std::mutex> lock(idleMutex_);
        idleCv_.wait_for(lock, std::chrono::milliseconds(200), [this] {
          return stopRequested_ || !contextValid() ||
                 (live_.mireEnabled && mire_.isFallbackActive());
        });
        next = clock::now();
        continue;
      }
      int fps = 30;
      {
        // applyMireFallbackFormat changes the format under this mutex. It is released before
        // publishing, so a repaint does not hold up code that needs the node's state.
        std::lock_guard<std::mutex> lock(stateMutex_);
        fps = mireFormat_.fps(30);
      }
      // At 25 fps the period is 40,000,000 ns. The rate is a divisor here, so it must not be zero.
      const auto period = std::chrono::nanoseconds(std::max<int64_t>(1000000000LL / fps, 1));
      const auto now = clock::now();
      // Missed periods are dropped, not caught up: with a 40 ms period, a deadline of 100 ms and a
      // current time of 130 ms, the next deadline is 170 ms. It is fixed before publishing, so the
      // time spent painting counts as part of the period.
      next = std::max(next, now) + period;
      MireIssue repaint;
      repaint.fresh = false;
      repaint.force = false;
      mire_.publishIssue(repaint);
      // Sleep to the deadline in short slices so that a stop request is seen quickly.
      while (!stopRequested_ && clock::now() < next) {
        std::this_thread::sleep_for(
            std::min<clock::duration>(next - clock::now(), std::chrono::milliseconds(10)));
      }
    }
  } catch (...) {}
}

// The caller must hold stateMutex_. A pool of matching width and height is reused, so a change of
// rate alone does not replace it. On false mireOutputPool_ is empty, and the next call tries
// again.
bool CoreCaptureV4LNode::ensureMireOutputPoolLocked() {
  const int w = mireFormat_.width();
  const int h = mireFormat_.height();
  const int rate = mireFormat_.fps(30);
  mire_.setConfigSize(w, h, rate);
  if (mireOutputPool_ && static_cast<int>(mireOutputPool_->width()) == w &&
      static_cast<int>(mireOutputPool_->height()) == h) {
    mire_.setOutputPool(mireOutputPool_);
    return true;
  }
  mireOutputPool_.reset();
  auto pool = std::make_shared<vision::VisionPicturePool>();
  if (!pool->configure(
          static_cast<uint32_t>(w), static_cast<uint32_t>(h),
          makePicturePoolConfig(std::max(live_.outputPoolCount.load(), 1), "mire_output"))) {
    return false;
  }
  mireOutputPool_ = pool;
  mire_.setOutputPool(pool);
  return true;
}

// Locks the non-recursive stateMutex_ itself, so callers must not hold it. A rejected value leaves
// the previous format in force.
void CoreCaptureV4LNode::applyMireFallbackFormat(const std::string& value, bool ensurePool) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (mireFormat_.applyConfigValue(value)) {
    // With a device open the new format is stored in mireFormat_ but not pushed to the card here.
    if (!deviceOpen_) {
      const MireFormat& f = mireFormat_.current();
      mire_.setConfigSize(f.width, f.height, mireFormat_.fps(30));
      if (ensurePool) ensureMireOutputPoolLocked();
    }
    return;
  }
  RCLCPP_WARN(get_logger(), "[core_capture] invalid mire_fallback_format='%s'; keeping %dx%d@%d",
              value.c_str(), mireFormat_.width(), mireFormat_.height(), mireFormat_.fps(30));
}

void CoreCaptureV4LNode::persistMireOutputFormatConfig(const MireFormat& format) {
  // The settings store belongs to the executor (parameter requests change it there); the capture
  // thread leaves the format for the executor's persist timer.
  {
    std::lock_guard<std::mutex> lock(persistMutex_);
    pendingPersist_ = format;
  }
  // Armed, not restarted while armed: formats left every few milliseconds would postpone it for
  // ever. Before the timer exists (construction) its creation sees the format.
  if (persistTimer_ && persistTimer_->is_canceled()) persistTimer_->reset();
}

void CoreCaptureV4LNode::flushPendingPersist_() {
  std::optional<MireFormat> format;
  {
    std::lock_guard<std::mutex> lock(persistMutex_);
    // The swap takes the format and empties the slot in one step, and the slower parameter work
    // then runs without the mutex. If several formats arrived since the last flush, just the
    // latest is written.
    format.swap(pendingPersist_);
  }
  if (!format) return;
  const std::string text = MireFormatState::toConfigValue(*format);
  try {
    std::string current;
    // as_string() throws on a parameter of another type. In that case current stays empty and the
    // write goes ahead.
    if (get_parameter("mire_fallback_format").get_type() ==
        rclcpp::ParameterType::PARAMETER_STRING) {
      current = get_parameter("mire_fallback_format").as_string();
    }
    // An unchanged format causes no write to the settings.
    if (text == current) return;
    updateConfig<std::string>("mire_fallback_format", text, false);
  } catch (const std::exception& e) {
    RCLCPP_WARN(get_logger(), "[core_capture] failed to persist %s='%s': %s",
                "mire_fallback_format", text.c_str(), e.what());
  } catch (...) {
    RCLCPP_WARN(get_logger(), "[core_capture] failed to persist %s='%s'", "mire_fallback_format",
                text.c_str());
  }
}
