// Test-card controller: issue state, fallback decisions, device status intake, pacing and
// publishing of card pictures.
#include "core_capture/mire_controller.hpp"

#include <algorithm>
#include <exception>

#include "SwAny.h"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace core_capture {
namespace mire_debug {

// The array position is the bit number in the `ERRSTATUS` mask. `computeThermalSeverity` finds the
// four temperature entries (bits 8 to 11) by their exact text, so rewording one here silently
// removes it from the severity decision.
const char* const kStatus4BitLabels[25] = {
    "tiltBoardError", "panBoardError",        "imuTiltError",  "imuPanError",     "indexTiltError",
    "indexPanError",  "motorTiltError",       "motorPanError", "tiltTempWarning", "panTempWarning",
    "tiltTempError",  "panTempError",         "dayCamError",   "irCamError",      "lrfError",
    "irLensError",    "photolanceError",      "llhError",      "velError",        "timeError",
    "headingError",   "roll pitch yaw error", "gpsInfoError",  "gpsValidError",   "h0Error"};

namespace {

// Device status older than three seconds is treated as not received; exactly three seconds still
// counts as fresh.
constexpr int64_t kFreshNs = 3000000000LL;

// Signed, from `a` to `b`. Callers take `now` before they get the lock, so `a` may be slightly
// later; the negative result then passes the "less than" checks as recent.
int64_t nsBetween(MireController::SteadyTime a, MireController::SteadyTime b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// A default time point serves as "never" for the log and issue times.
bool isZero(MireController::SteadyTime t) {
  return t.time_since_epoch().count() == 0;
}

// The newline goes in front of a line, so the text never ends in one, and empty lines leave no
// gap.
void appendLine(std::string& out, const std::string& line) {
  if (line.empty()) return;
  if (!out.empty()) out += "\n";
  out += line;
}

// Breaks the list before a name that would take the line past 72 characters. With the prefix
// "STATUS4: ", the first four labels fill 65; "indexTiltError" would make 65 + 2 + 14 = 81, so it
// starts a new line indented by two spaces. The first name stays beside the prefix whatever its
// length, and an empty list adds nothing.
void appendWrappedList(std::string& out, const std::string& prefix,
                       const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string line = prefix;
  for (const auto& name : names) {
    if (line == prefix) {
      line += name;
    } else if (line.size() + 2 + name.size() > 72) {
      appendLine(out, line);
      line = "  " + name;
    } else {
      line += ", " + name;
    }
  }
  if (!line.empty()) appendLine(out, line);
}

}  // namespace

MireController::MireController() : logger_(rclcpp::get_logger("MireController")) {}

void MireController::setLogger(rclcpp::Logger logger) {
  logger_ = logger;
}
// Selects the registry that receives the cards; subscribers have to look the ids up in the same
// one.
void MireController::setNamespace(const SwString& ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  registryNamespace_ = ns;
}
void MireController::setPublisher(std::shared_ptr<Publisher> publisher) {
  std::lock_guard<std::mutex> lock(mutex_);
  publisher_ = std::move(publisher);
}
// The pool is held weakly, so its owner decides when it goes. On a change of pool the kept cards
// are dropped, because they would hold on to pictures of the old one.
void MireController::setOutputPool(const std::shared_ptr<vision::VisionPicturePool>& pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outputPool_.lock() != pool) cardKeepAlive_.clear();
  outputPool_ = pool;
}
// A negative limit counts as 0, which keeps no cards. Lowering the limit drops the oldest cards at
// once instead of waiting for the next publish.
void MireController::setKeepAliveLimit(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepAliveLimit_ = static_cast<size_t>(std::max(limit, 0));
  while (cardKeepAlive_.size() > keepAliveLimit_) cardKeepAlive_.pop_front();
}
size_t MireController::keptCards() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cardKeepAlive_.size();
}
void MireController::setDebugFlags(bool debugMode, bool verboseMode) {
  debugMode_ = debugMode;
  verboseMode_ = verboseMode;
}
// Switching off ends a running fallback immediately. Switching on restores nothing; the next
// published issue has to start the fallback again.
void MireController::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    publishedSinceRealFrame_ = false;
    fallbackActive_ = false;
    releaseCount_ = 0;
  }
}
// A stop also forgets the pacing time and releases the kept cards, so after a restart the first
// card is not delayed by one from the previous run.
void MireController::setDesiredRunning(bool running) {
  desiredRunning_ = running;
  if (!running) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastPublishTime_ = SteadyTime{};
    publishedSinceRealFrame_ = false;
    fallbackActive_ = false;
    releaseCount_ = 0;
    cardKeepAlive_.clear();
  }
}
void MireController::setDevicePath(const SwString& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  devicePath_ = path.toStdString();
}
void MireController::setConfigSize(int w, int h, int fps) {
  configWidth_ = w;
  configHeight_ = h;
  configFps_ = fps;
}
// Clearing `publishedSinceRealFrame_` lets the next card skip the pacing check. The fallback
// itself is not ended here; that takes the release count in `shouldHoldRealFrame`. A rate of 0 or
// less leaves the last known one in place.
void MireController::noteRealFramePublished(int /*w*/, int /*h*/, int fps, SteadyTime time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fps > 0) realFps_ = fps;
  publishedSinceRealFrame_ = false;
  realFrameSeen_ = true;
  lastRealFrameTime_ = time;
}
bool MireController::isFallbackActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_ && desiredRunning_ && fallbackActive_;
}
MireIssue MireController::currentIssue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentIssue_;
}
MireRenderSpec MireController::currentRenderSpec() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buildRenderSpec(currentIssue_, std::chrono::steady_clock::now());
}

// The rate seen on real frames wins; the configured one serves until there is such a rate.
int MireController::currentTimingFps() const {
  const int real = realFps_.load();
  return real > 0 ? real : configFps_.load();
}

// Whole milliseconds, at least 1: 30 fps gives 33, 60 fps gives 16, and 2000 fps would give 0
// without the lower bound. An unknown rate is paced like 30 fps.
int MireController::currentFrameIntervalMs() const {
  const int fps = currentTimingFps();
  if (fps <= 0) return 33;
  return std::max(1000 / fps, 1);
}

// Returns stamps that rise by at least one frame period, and by no less than 1 ms. At 30 fps the
// period is 33333333 ns: after 1000000000, a request for 1010000000 comes back as 1033333333,
// while 1050000000 passes unchanged.
uint64_t MireController::normalizeTimestampNs(uint64_t t) {
  const int fps = currentTimingFps();
  const uint64_t step =
      fps > 0 ? std::max<uint64_t>(1000000000ULL / static_cast<uint64_t>(fps), 1000000ULL)
              : 1000000ULL;
  // One compare-exchange loop so that the capture and repaint threads never hand out the same
  // stamp.
  uint64_t last = lastTimestampNs_.load();
  uint64_t out;
  do {
    // Starts again from `t` on each round, because a failed exchange has loaded the other thread's
    // newer stamp into `last`.
    out = t;
    if (last != 0 && (t <= last || t - last < step)) out = last + step;
  } while (!lastTimestampNs_.compare_exchange_weak(last, out));
  return out;
}

uint64_t MireController::makeMireTimestampNs(SteadyTime now) {
  return normalizeTimestampNs(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
}

// Keys are sorted into four groups (link, system, thermal, STATUS4), and each group has one
// receive time. A single thermal key therefore renews the whole thermal group, including values
// that arrived earlier. Unknown keys are ignored.
void MireController::ingestStatusMessageArray(const device_linker::msg::DeviceMessageArray& msg) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (msg.messages.empty()) return;
  bool markLink = false, markSystem = false, markThermal = false, markStatus4 = false;
  // STATUS4 names are collected here first and replace the stored list as a whole at the end, so
  // an error missing from the new report disappears.
  std::vector<std::string> pending;
  for (const auto& m : msg.messages) {
    const std::string& key = m.key;
    const SwAny value = SwAny::from(m.value);
    if (key == "gimbalConnected") {
      gimbalConnected_ = value.toBool();
      markLink = true;
    } else if (key == "tiltTemperature") {
      tiltTemperature_ = value.toDouble();
      tiltKnown_ = true;
      markThermal = true;
    } else if (key == "panTemperature") {
      panTemperature_ = value.toDouble();
      panKnown_ = true;
      markThermal = true;
    } else if (key == "tempTimer") {
      tempTimer_ = value.toDouble();
      timerKnown_ = true;
      markThermal = true;
    } else if (key == "generalStatus.tempWarning") {
      tempWarning_ = value.toBool();
      markThermal = true;
    } else if (key == "generalStatus.tempFault") {
      tempFault_ = value.toBool();
      markThermal = true;
    } else if (key == "generalStatus.tempCritical") {
      tempCritical_ = value.toBool();
      markThermal = true;
    } else if (key == "generalStatus.safetyDayActivated") {
      safetyDayActivated_ = value.toBool();
      markThermal = true;
    } else if (key == "generalStatus.safetyNightActivated") {
      safetyNightActivated_ = value.toBool();
      markThermal = true;
    } else if (key == "generalStatus.dayCamPowered") {
      dayCamPowered_ = value.toBool();
      markSystem = true;
    } else if (key == "generalStatus.nightCamPowered") {
      nightCamPowered_ = value.toBool();
      markSystem = true;
    } else if (key == "deviceComStatus.dayCamAvailable") {
      dayCamComOk_ = value.toBool();
      markSystem = true;
    } else if (key == "deviceComStatus.nightCamAvailable") {
      nightCamComOk_ = value.toBool();
      markSystem = true;
    } else if (key == "ERRSTATUS") {
      bool ok = false;
      // A value that cannot be converted is read as mask 0, which yields no names.
      int mask = value.canConvert(SwAny::typeNameOf<int>()) ? value.toInt(&ok) : 0;
      if (!ok) mask = 0;
      // The full mask overrides single `ERRSTATUS.` entries seen earlier in the same array;
      // entries after it are added to its names.
      pending.clear();
      for (int bit = 0; bit < 25; ++bit) {
        // A mask of 0x300 has bits 8 and 9 set and yields "tiltTempWarning" and "panTempWarning".
        if (static_cast<uint32_t>(mask) & (1u << bit)) pending.emplace_back(kStatus4BitLabels[bit]);
      }
      markStatus4 = true;
    } else if (key.rfind("ERRSTATUS.", 0) == 0) {
      // The prefix "ERRSTATUS." is 10 characters long, so the rest is the error name. A false
      // entry adds no name but still marks the group as received.
      if (value.toBool()) pending.push_back(key.substr(10));
      markStatus4 = true;
    }
  }
  // Stamped after the loop with one common time, so groups reported in the same array also expire
  // together.
  if (markLink) link_ = {true, now};
  if (markSystem) system_ = {true, now};
  if (markThermal) thermal_ = {true, now};
  if (markStatus4) {
    status4_ = {true, now};
    status4Names_ = std::move(pending);
  }
}

bool MireController::fresh_(const Group& g, SteadyTime now) {
  return g.seen && nsBetween(g.time, now) <= kFreshNs;
}
bool MireController::hasFreshSystemState(SteadyTime now) const {
  return fresh_(system_, now);
}
bool MireController::hasFreshThermalState(SteadyTime now) const {
  return fresh_(thermal_, now);
}
bool MireController::hasFreshStatus4(SteadyTime now) const {
  return fresh_(status4_, now);
}

// Combines the thermal flags with the STATUS4 names and uses each source only while it is fresh.
// Needs `mutex_` held by the caller, as it reads both unlocked.
ThermalSeverity MireController::computeThermalSeverity(SteadyTime now) const {
  const bool T = hasFreshThermalState(now);
  const bool S = hasFreshStatus4(now);
  if (!T && !S) return ThermalSeverity::None;
  // A fault or critical flag decides alone, before STATUS4 is consulted.
  if (T && (tempFault_ || tempCritical_)) return ThermalSeverity::Critical;
  if (T && !S) return tempWarning_ ? ThermalSeverity::Warning : ThermalSeverity::None;
  auto has = [this](const char* n) {
    return std::find(status4Names_.begin(), status4Names_.end(), n) != status4Names_.end();
  };
  // Reached only with fresh STATUS4. The thermal flag is masked with `T`, so an outdated warning
  // has no effect; an error name then outranks any warning.
  const bool warn = (T && tempWarning_) || has("panTempWarning") || has("tiltTempWarning");
  if (has("panTempError") || has("tiltTempError")) return ThermalSeverity::Critical;
  return warn ? ThermalSeverity::Warning : ThermalSeverity::None;
}

// Reads `devicePath_` without locking, so the caller must hold `mutex_`. Parts that are empty or
// not set are left out: 1920, 1080 and 30 give "Size: 1920x1080@30", and a rate of 0 drops the
// "@30".
std::string MireController::buildBody(const MireIssue& issue) const {
  std::string out;
  if (!issue.analysis.empty()) appendLine(out, "Analysis: " + issue.analysis);
  if (!issue.action.empty()) appendLine(out, "Action: " + issue.action);
  appendLine(out, issue.detail);
  if (!devicePath_.empty()) appendLine(out, "Device: " + devicePath_);
  const int w = configWidth_.load(), h = configHeight_.load(), f = configFps_.load();
  if (w > 0 && h > 0) {
    std::string size =
        "Size: " + SwString::number(w).toStdString() + "x" + SwString::number(h).toStdString();
    if (f > 0) size += "@" + SwString::number(f).toStdString();
    appendLine(out, size);
  }
  return out;
}

// Builds the card text from the issue, then adds the status groups that are still fresh. Call it
// with `mutex_` held.
MireRenderSpec MireController::buildRenderSpec(const MireIssue& issue, SteadyTime now) const {
  MireRenderSpec spec;
  spec.title = issue.title.empty() ? "Video input issue" : issue.title;
  spec.body = buildBody(issue);
  const bool linkFresh = fresh_(link_, now);
  const bool systemFresh = hasFreshSystemState(now);
  const bool thermalFresh = hasFreshThermalState(now);
  const bool status4Fresh = hasFreshStatus4(now);
  if (linkFresh) {
    appendLine(spec.body, gimbalConnected_ ? "Gimbal link: ONLINE" : "Gimbal link: OFFLINE");
  }
  // While a fresh report says the gimbal link is down, the camera lines are left out.
  if (systemFresh && !(linkFresh && !gimbalConnected_)) {
    appendLine(spec.body, std::string("Day cam: ") + (dayCamPowered_ ? "POWER ON" : "POWER OFF") +
                              " / COM " + (dayCamComOk_ ? "OK" : "DOWN"));
    appendLine(spec.body, std::string("IR cam: ") + (nightCamPowered_ ? "POWER ON" : "POWER OFF") +
                              " / COM " + (nightCamComOk_ ? "OK" : "DOWN"));
  }
  // Set when there is no fresh STATUS4, so that the old names are not printed. "waiting data"
  // appears only if some other group is fresh; with no device status at all the card shows just
  // the issue.
  bool stop = false;
  if (thermalFresh) {
    if (panKnown_ || tiltKnown_) {
      auto t = [](bool known, double v) {
        return known ? SwString::number(v, 1).toStdString() + "C" : std::string("n/a");
      };
      appendLine(spec.body, "Pan/Tilt temp: " + t(panKnown_, panTemperature_) + " / " +
                                t(tiltKnown_, tiltTemperature_));
    }
    if (timerKnown_) {
      appendLine(spec.body, "Temp timer: " + SwString::number(tempTimer_, 1).toStdString() + "s");
    }
    std::vector<std::string> flags;
    if (tempWarning_) flags.emplace_back("tempWarning");
    if (tempFault_) flags.emplace_back("tempFault");
    if (tempCritical_) flags.emplace_back("tempCritical");
    if (safetyDayActivated_) flags.emplace_back("safetyDayActivated");
    if (safetyNightActivated_) flags.emplace_back("safetyNightActivated");
    appendWrappedList(spec.body, "Thermal flags: ", flags);
    if (!status4Fresh) {
      appendLine(spec.body, "STATUS4: waiting data");
      stop = true;
    }
  } else if (!status4Fresh) {
    if (linkFresh || systemFresh) appendLine(spec.body, "STATUS4: waiting data");
    stop = true;
  }
  if (!stop) {
    if (status4Names_.empty()) {
      appendLine(spec.body, "STATUS4: none");
    } else {
      appendWrappedList(spec.body, "STATUS4: ", status4Names_);
    }
  }
  spec.severity = computeThermalSeverity(now);
  if (spec.severity != ThermalSeverity::None) {
    spec.banner = "TEMPERATURE ISSUE";
  } else {
    // The renderer is given `Normal` in place of `None`, and the empty banner marks the card as
    // having no temperature problem.
    spec.severity = ThermalSeverity::Normal;
  }
  return spec;
}

// Repeats of one title are dropped until two full seconds have passed; a different title gets
// through at once.
void MireController::logIssue(const MireIssue& issue, const std::string& body, SteadyTime now) {
  if (issue.title.empty()) return;
  if (issue.title == lastLoggedTitle_ && !isZero(lastLogTime_) &&
      nsBetween(lastLogTime_, now) <= 1999999999LL) {
    return;
  }
  // Recorded before the debug check, so the interval also runs while logging is switched off.
  lastLogTime_ = now;
  lastLoggedTitle_ = issue.title;
  if (!debugMode_ && !verboseMode_) return;
  if (body.empty()) {
    RCLCPP_WARN(logger_, "[core_capture] mire issue: %s", issue.title.c_str());
  } else {
    std::string flat = body;
    // Joins the card's lines so that one issue stays one log line.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    RCLCPP_WARN(logger_, "[core_capture] mire issue: %s (%s)", issue.title.c_str(), flat.c_str());
  }
}

// Stores the issue, decides whether the fallback is active, and draws and sends a card if one is
// due. State is handled under `mutex_`; drawing happens after it is released, so status intake and
// the capture thread do not wait for a picture.
void MireController::publishIssue(const MireIssue& issue) {
  try {
    const SteadyTime now = std::chrono::steady_clock::now();
    MireIssue L = issue;
    std::unique_lock<std::mutex> lock(mutex_);
    // Three cases: a fresh issue is stored and logged, a repeat with a title replaces the stored
    // one quietly, and a repeat without a title redraws the stored one. Only a fresh issue
    // restarts the release count and its timer.
    if (L.fresh) {
      currentIssue_ = L;
      logIssue(L, buildBody(L), now);
    } else if (!L.title.empty()) {
      currentIssue_ = L;
      currentIssue_.fresh = false;
    } else {
      L = currentIssue_;
      L.fresh = false;
    }
    if (!enabled_ || !desiredRunning_) {
      publishedSinceRealFrame_ = false;
      fallbackActive_ = false;
      releaseCount_ = 0;
      return;
    }
    if (L.fresh) lastIssueTime_ = now;
    // A real frame less than 30 ms old keeps an unforced issue from starting the fallback, but a
    // fallback that is already active goes on.
    const bool realRecent = realFrameSeen_ && nsBetween(lastRealFrameTime_, now) < 30000000LL;
    if (realRecent && !L.force) {
      if (!fallbackActive_) return;
      if (L.fresh) releaseCount_ = 0;
    } else {
      const bool wasActive = fallbackActive_;
      fallbackActive_ = true;
      if (L.fresh) releaseCount_ = 0;
      // When the fallback starts, card pacing returns to the configured rate instead of the last
      // rate seen on real frames.
      if (!wasActive && configFps_.load() > 0) realFps_ = configFps_.load();
    }
    // At 30 fps a further card within 33 ms is skipped. The issue and the fallback state have been
    // updated by then, so only the picture is left out.
    if (publishedSinceRealFrame_ && nsBetween(lastPublishTime_, now) <
                                        static_cast<int64_t>(currentFrameIntervalMs()) * 1000000) {
      return;
    }
    auto publisher = publisher_;
    auto poolRef = outputPool_;
    // Without a subscriber no card is drawn, yet the fallback stays active and real frames are
    // still held back.
    if (!publisher ||
        publisher->get_subscription_count() + publisher->get_intra_process_subscription_count() ==
            0) {
      return;
    }
    const MireRenderSpec spec = buildRenderSpec(L, now);
    const std::string ns = registryNamespace_.toStdString();
    // The slot is taken before the lock is released, so a second thread arriving during the
    // drawing is turned away by the pacing check. A card that fails later has used up its slot.
    lastPublishTime_ = now;
    publishedSinceRealFrame_ = true;
    lock.unlock();

    auto pool = poolRef.lock();
    // The pool may have been destroyed since its weak reference was copied; the lock here keeps it
    // alive until the card is sent.
    if (!pool || pool->width() == 0 || pool->height() == 0) return;
    auto acquired = pool->acquireWritable();
    if (!acquired) return;
    const uint32_t pw = pool->width();
    const uint32_t ph = pool->height();
    {
      // The builder keeps its cached layers and the text motion between calls, so two threads must
      // not draw at once. It has a mutex of its own to leave `mutex_` free.
      std::lock_guard<std::mutex> builderLock(builderMutex_);
      auto card = builder_.make(pw, ph, spec, now);
      if (!card) return;
      card->cropNV12To(vision::Rect{0, 0, static_cast<int32_t>(pw), static_cast<int32_t>(ph)},
                       *acquired);
    }
    // Goes through `normalizeTimestampNs`, so a card's stamp is later than the last one handed out
    // there, even if `now` is not.
    acquired->setTimestamp(makeMireTimestampNs(now));
    // A pooled picture comes back with what it carried last time: the card carries the mark only.
    vision::VisionPicture::BaseMetadata metadata;
    vision::markTestCard(metadata);
    acquired->setBaseMetadata(std::move(metadata));
    const uint64_t id = vision::VisionPictureRegistry::instance(ns).add(acquired);
    {
      std::lock_guard<std::mutex> keepLock(mutex_);
      // The reference is stored before the id is published, so a quick subscriber can still find
      // the picture. With a limit of 0 the controller keeps no reference after returning.
      if (keepAliveLimit_ > 0) {
        cardKeepAlive_.push_back(acquired);
        while (cardKeepAlive_.size() > keepAliveLimit_) cardKeepAlive_.pop_front();
      }
    }
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    publisher->publish(msg);
    ++publishedCards_;
    if (debugMode_ || verboseMode_) {
      RCLCPP_INFO(logger_, "[core_capture] mire publish: reason=%s", spec.title.c_str());
    }
  } catch (const std::exception& e) {
    // Exceptions end here, and unwinding releases whichever locks were held, so later calls can go
    // on.
    RCLCPP_ERROR(logger_, "publishIssue exception: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(logger_, "publishIssue unknown exception");
  }
}

// Changes what the next card shows without sending one or starting the fallback. A fresh issue
// also restarts the release wait; a repeat without a title changes nothing.
void MireController::updateIssue(const MireIssue& issue) {
  try {
    const SteadyTime now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (issue.fresh) {
      currentIssue_ = issue;
      logIssue(issue, buildBody(issue), now);
      releaseCount_ = 0;
      lastIssueTime_ = now;
    } else if (!issue.title.empty()) {
      currentIssue_.title = issue.title;
      currentIssue_.analysis = issue.analysis;
      currentIssue_.action = issue.action;
      currentIssue_.detail = issue.detail;
      currentIssue_.force = issue.force;
      currentIssue_.fresh = false;
    }
  } catch (const std::exception& e) {
    RCLCPP_ERROR(logger_, "updateIssue exception: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(logger_, "updateIssue unknown exception");
  }
}

// Asked for a real frame: true means keep it back and show the card described by `out`. While the
// fallback is active each call counts one frame towards release, and `released` is true just for
// the call that ends it.
bool MireController::shouldHoldRealFrame(const SteadyTime& now, MireIssue* out, bool* released) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) {
    const bool was = fallbackActive_;
    fallbackActive_ = false;
    releaseCount_ = 0;
    if (released) *released = was;
    return false;
  }
  if (!fallbackActive_) {
    if (released) *released = false;
    return false;
  }
  ++releaseCount_;
  // Release needs ten frames and 300 ms since the last fresh issue. At 60 fps the tenth frame
  // comes after about 150 ms, so the time decides; at 10 fps the count does. The frame that meets
  // both conditions is let through.
  const bool timeOk = isZero(lastIssueTime_) || nsBetween(lastIssueTime_, now) > 299999999LL;
  if (releaseCount_ >= 10 && timeOk) {
    fallbackActive_ = false;
    releaseCount_ = 0;
    if (released) *released = true;
    return false;
  }
  if (out) {
    *out = currentIssue_;
    // Marked as a repeat, so passing it to `publishIssue` neither logs it again nor restarts the
    // release count.
    out->fresh = false;
    if (out->title.empty()) out->title = "Video recovering";
  }
  if (released) *released = false;
  return true;
}

}  // namespace mire_debug
}  // namespace core_capture
