/*
 * Shares one launch queue between a fixed pool of threads. submitFrame marks each idle instance
 * busy and queues a request; workerLoop pops it, and runOneState_ runs the cycle without the
 * executor mutex, then takes the mutex again to record timing, queue the instance's next waiting
 * frame or remove it. Frame states are collected under the mutex but written after it is released,
 * and removal callbacks follow the writes. reset and the stop methods cancel waiting frames, while
 * a cycle already running finishes and clears its own busy flag.
 */
#include "AlgoExecutor.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "AlgoExecutorStats.hpp"
#include "AlgoFrameStateWriter.hpp"
#include "AlgoPluginCycleRunner.hpp"
#include "rclcpp/logging.hpp"

using algo_executor::algoExecutorLogger;
using algo_executor::AlgoExecutorStats;
using algo_executor::AlgoFrameStateWriter;
using algo_executor::FrameStateWrite;
using algo_executor::LaunchRequest;
using algo_executor::PluginState;
using algo_executor::QueuedFrame;

// State shared by the public methods and the workers; it sits on the heap because the worker
// threads hold its address. Methods ending in Unlocked_ take no lock themselves: the caller must
// already hold mutex. Where mutex and an instance's pluginMutex are both held, as in addAlgo,
// mutex is taken first, so code holding a pluginMutex must not call into the executor.
struct AlgoExecutor::Impl {
  mutable std::mutex mutex;
  std::condition_variable workAvailable;
  // Signalled when the launch queue is empty and no cycle is in flight; reset waits on it.
  std::condition_variable idle;
  bool debugEnabled = true;
  double maxDurationMs = 33.0;
  int performanceDelta = 1;
  size_t historySize = 10;
  size_t maxPendingFrames = kDefaultMaxPendingFrames;
  // Shared pointers, because a launch request, a worker or applyConfigByUuid may still use a state
  // after it has been erased from this list.
  std::vector<std::shared_ptr<PluginState>> states;
  // Holds at most one request per instance, since one is added only when the instance turns busy
  // or when its previous cycle has just ended. Further frames wait in the instance's own
  // pendingFrames.
  std::deque<LaunchRequest> launchQueue;
  std::vector<std::thread> workers;
  // Cycles popped from the launch queue whose results have not yet been recorded.
  size_t inFlight = 0;
  bool stopping = false;
  BusyFramePolicy busyFramePolicy = SkipWhenBusy;
  std::string executorName = "*";
  std::string registryNamespace = "/";
  std::string registryProvider = "AlgoManager";
  RemovalCallback removalCallback;
  // True while reset waits for running cycles; submitFrame and skipFrame ignore frames during that
  // time.
  bool resetting = false;
  std::chrono::steady_clock::time_point lastPerfLog{};
  algo_executor::AlgoPluginCycleRunner cycleRunner;

  void startWorkerPool_();
  void shutdownWorkerPool_();
  void workerLoop();
  void runOneState_(const std::shared_ptr<PluginState>& state, const QueuedFrame& frame);
  void cancelAllQueuedRequestsUnlocked_(const std::string& reason,
                                        std::vector<FrameStateWrite>& records);
  void cancelQueuedRequestsForStateUnlocked_(const std::shared_ptr<PluginState>& state,
                                             const std::string& reason,
                                             std::vector<FrameStateWrite>& records);
  std::vector<std::string> eraseRemovedIdleUnlocked_();
  void notifyIdleIfDoneUnlocked_();
  static void notifyRemovalCallback_(const RemovalCallback& callback,
                                     const std::vector<std::string>& uuids);
  void reset();
  bool queues() const { return busyFramePolicy == QueueWhenBusy; }
};

namespace {

// hardware_concurrency may return 0 when the count is unknown, which gives one worker. Otherwise 4
// hardware threads give 4 workers and 16 give 8.
size_t poolSize() {
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw <= 1) return 1;
  return std::min<size_t>(hw, 8);
}

}  // namespace

// Thread creation can throw when the system runs out of resources. The threads started before that
// are kept, so if the fourth fails the executor works with three; only a pool with no thread at
// all is an error.
void AlgoExecutor::Impl::startWorkerPool_() {
  const size_t n = poolSize();
  for (size_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "algo-pool");
        workerLoop();
      });
    } catch (const std::exception& e) {
      RCLCPP_ERROR(algoExecutorLogger(), "[AlgoExecutor] failed to start worker pool: %s",
                   e.what());
      break;
    } catch (...) {
      RCLCPP_ERROR(algoExecutorLogger(), "[AlgoExecutor] failed to start worker pool");
      break;
    }
  }
  if (workers.empty()) throw std::runtime_error("AlgoExecutor worker pool initialization failed");
}

// Workers leave only once the launch queue is empty, so requests still queued are executed before
// the joins return. Must not run on a worker thread, which cannot join itself.
void AlgoExecutor::Impl::shutdownWorkerPool_() {
  {
    // stopping changes under the mutex so that a worker which has just tested the wait condition,
    // but is not yet asleep, cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  workAvailable.notify_all();
  for (std::thread& worker : workers) {
    if (!worker.joinable()) continue;
    try {
      worker.join();
    } catch (const std::exception& e) {
      RCLCPP_ERROR(algoExecutorLogger(), "Unhandled worker join exception: %s", e.what());
    } catch (...) {
      RCLCPP_ERROR(algoExecutorLogger(), "Unhandled worker join exception");
    }
  }
  workers.clear();
}

void AlgoExecutor::Impl::notifyIdleIfDoneUnlocked_() {
  if (launchQueue.empty() && inFlight == 0) idle.notify_all();
}

void AlgoExecutor::Impl::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    workAvailable.wait(lock, [this] { return !launchQueue.empty() || stopping; });
    if (launchQueue.empty()) return;  // stopping, and the queue has been drained
    LaunchRequest request = std::move(launchQueue.front());
    launchQueue.pop_front();
    // A request without an instance runs nothing, but taking it may have emptied the queue, so a
    // waiting reset has to be told.
    if (!request.state) {
      notifyIdleIfDoneUnlocked_();
      continue;
    }
    // Done under the same lock as the pop. Otherwise reset could see an empty queue and inFlight
    // at 0 while this request was about to run, and clear the states too early.
    request.state->running = true;
    ++inFlight;
    lock.unlock();
    runOneState_(request.state, request.frame);
    request = LaunchRequest();  // release the frame's pictures before waiting again
    lock.lock();
  }
}

// Runs one cycle and settles its outcome. The instance stays busy from submitFrame until this
// method finds no follow-up frame, which is what keeps a second worker from picking it up.
void AlgoExecutor::Impl::runOneState_(const std::shared_ptr<PluginState>& state,
                                      const QueuedFrame& frame) {
  // The settings are copied so that the cycle can run without the mutex; a setter called meanwhile
  // affects the next cycle, not this one.
  algo_executor::ExecutionSettingsSnapshot settings;
  {
    std::lock_guard<std::mutex> lock(mutex);
    settings.debugEnabled = debugEnabled;
    settings.executorName = executorName;
    settings.registryNamespace = registryNamespace;
    settings.registryProvider = registryProvider;
  }
  const auto t0 = std::chrono::steady_clock::now();
  algo_executor::ExecutionResult result = cycleRunner.execute(*state, frame, settings);
  const double wallMs = algo_executor::elapsedMs(t0, std::chrono::steady_clock::now());

  std::vector<FrameStateWrite> records;
  std::vector<std::string> erased;
  RemovalCallback callback;
  bool wakeFollowUp = false;
  bool wasResetting = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (inFlight > 0) --inFlight;
    algo_executor::PluginTimingBreakdown& t = result.timing;
    t.totalMs = wallMs;
    // Example: a cycle of 20 ms whose measured parts add up to 18.5 ms leaves 1.5 ms unaccounted.
    // The max keeps small measuring differences from giving a negative value.
    const double accounted =
        t.applyDebugMs + t.lockWaitMs + t.makePicturesMs + t.pluginCallMs + t.publishMs + t.aliveMs;
    t.unaccountedMs = std::max(0.0, wallMs - accounted);
    t.frameId = frame.context.frameId;
    state->lastExecutionMs = wallMs;
    // Cleared before the cancel call below, which frees the busy flag only for an instance that is
    // not running.
    state->running = false;
    state->lastTiming = t;
    AlgoExecutorStats::observeExecution(state->stats, wallMs);
    AlgoExecutorStats::observeFrameDecision(state->stats, true);

    if (result.alive && result.succeeded) {
      AlgoExecutorStats::applyPerfControl(*state, wallMs, maxDurationMs, performanceDelta);
      // An instance that was stopped during its cycle, or is being reset, gets no follow-up and
      // becomes idle, so that it can be erased.
      if (resetting || state->removed || state->pendingFrames.empty()) {
        state->busy = false;
      } else {
        // busy stays true across the hand-over, so a frame submitted now cannot overtake those
        // waiting. The request goes to the back of the launch queue, letting instances already
        // queued there run first.
        LaunchRequest next;
        next.state = state;
        next.frame = std::move(state->pendingFrames.front());
        state->pendingFrames.pop_front();
        launchQueue.push_back(std::move(next));
        wakeFollowUp = true;
      }
    } else {
      // A cycle that fails, or reports the instance as not alive, ends the instance: this frame is
      // reported failed, and those still waiting are reported skipped.
      const std::string reason =
          result.failureReason.empty() ? "algo_execution_failed" : result.failureReason;
      AlgoFrameStateWriter::collectFailed(registryNamespace, registryProvider, *state,
                                          frame.context.frameId, reason, records);
      state->removed = true;
      cancelQueuedRequestsForStateUnlocked_(state, "algo_unavailable_before_execution", records);
      // Needed even after the cancel call, which leaves busy alone when there was nothing to
      // cancel. While busy is set, the erase below would pass over the instance.
      state->busy = false;
    }
    wasResetting = resetting;
    // During a reset the states stay in the list, because reset itself gathers their uuids and
    // clears them.
    if (!resetting) {
      erased = eraseRemovedIdleUnlocked_();
      callback = removalCallback;
    }
    // Comes after the follow-up has been queued, so the executor is not taken for idle between two
    // frames of one instance.
    notifyIdleIfDoneUnlocked_();
  }
  if (wasResetting) return;
  // The frame states go out before the removal is reported: whoever hears of it (the node drops
  // the instance from running_algo and rewrites the provider contract without its keys) must
  // find the reason of the instance's last frames already in the registry.
  AlgoFrameStateWriter::write(records);
  notifyRemovalCallback_(callback, erased);
  // This worker returns to the queue as well; if it takes the follow-up first, the woken one finds
  // nothing and sleeps again.
  if (wakeFollowUp) workAvailable.notify_one();
}

// Takes out instances that are removed and no longer busy, and returns their uuids. A removed
// instance in the middle of a cycle stays until runOneState_ clears busy and calls this again.
// With A active, B removed and idle, and C removed but busy, only B goes.
std::vector<std::string> AlgoExecutor::Impl::eraseRemovedIdleUnlocked_() {
  std::vector<std::string> erased;
  // stable_partition keeps the remaining instances in the order they were added and, unlike
  // remove_if, leaves the rejected pointers intact behind the split, so their uuids can still be
  // read.
  auto keep = std::stable_partition(
      states.begin(), states.end(),
      [&](const std::shared_ptr<PluginState>& s) { return !(s->removed && !s->busy); });
  for (auto it = keep; it != states.end(); ++it) erased.push_back((*it)->uuid);
  states.erase(keep, states.end());
  return erased;
}

// Drops the instance's launch request and its waiting frames, adding a skipped record for each.
// The caller writes the records after releasing the mutex.
void AlgoExecutor::Impl::cancelQueuedRequestsForStateUnlocked_(
    const std::shared_ptr<PluginState>& state, const std::string& reason,
    std::vector<FrameStateWrite>& records) {
  bool cancelled = false;
  for (auto it = launchQueue.begin(); it != launchQueue.end();) {
    if (it->state == state) {
      AlgoFrameStateWriter::collectSkipped(registryNamespace, registryProvider, *state,
                                           it->frame.context.frameId, reason, records);
      // Erasing from a deque invalidates iterators, so the loop goes on from the one erase
      // returns.
      it = launchQueue.erase(it);
      cancelled = true;
    } else {
      ++it;
    }
  }
  for (const QueuedFrame& pending : state->pendingFrames) {
    AlgoFrameStateWriter::collectSkipped(registryNamespace, registryProvider, *state,
                                         pending.context.frameId, reason, records);
    cancelled = true;
  }
  state->pendingFrames.clear();
  // If a cycle is running, busy must stay set: the worker still uses the instance and clears the
  // flag when it finishes.
  if (cancelled && !state->running) state->busy = false;
  notifyIdleIfDoneUnlocked_();
}

// Empties the launch queue and all waiting frames, with a skipped record for each frame that had
// an instance. Afterwards only instances with a running cycle are still busy.
void AlgoExecutor::Impl::cancelAllQueuedRequestsUnlocked_(const std::string& reason,
                                                          std::vector<FrameStateWrite>& records) {
  for (LaunchRequest& request : launchQueue) {
    if (!request.state) continue;
    AlgoFrameStateWriter::collectSkipped(registryNamespace, registryProvider, *request.state,
                                         request.frame.context.frameId, reason, records);
    if (!request.state->running) request.state->busy = false;
  }
  for (const auto& state : states) {
    for (const QueuedFrame& pending : state->pendingFrames) {
      AlgoFrameStateWriter::collectSkipped(registryNamespace, registryProvider, *state,
                                           pending.context.frameId, reason, records);
    }
    state->pendingFrames.clear();
    if (!state->running) state->busy = false;
  }
  launchQueue.clear();
  if (inFlight == 0) idle.notify_all();
}

// Called without the mutex, so the callback can use executor methods that lock it. Exceptions stop
// here, since one escaping from a worker thread would end the process.
void AlgoExecutor::Impl::notifyRemovalCallback_(const RemovalCallback& callback,
                                                const std::vector<std::string>& uuids) {
  if (!callback || uuids.empty()) return;
  try {
    callback(uuids);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(algoExecutorLogger(), "Removal callback threw: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(algoExecutorLogger(), "Removal callback threw");
  }
}

// Removes all instances and waits for running cycles to end; the worker pool stays up, so new
// instances can be added afterwards. Must not be called from within a plugin's cycle: that cycle
// counts as in flight, and the wait would never end.
void AlgoExecutor::Impl::reset() {
  std::vector<FrameStateWrite> records;
  std::vector<std::string> uuids;
  RemovalCallback callback;
  {
    std::unique_lock<std::mutex> lock(mutex);
    callback = removalCallback;
    resetting = true;
    for (const auto& state : states) state->removed = true;
    // Cancelling first means the wait below lasts only for cycles that have already started, not
    // for the whole backlog.
    cancelAllQueuedRequestsUnlocked_("executor_reset", records);
    // The wait releases the mutex, which the workers need to record their results and lower
    // inFlight.
    idle.wait(lock, [this] { return launchQueue.empty() && inFlight == 0; });
    for (const auto& state : states) uuids.push_back(state->uuid);
    states.clear();
    resetting = false;
  }
  // Frame states first, as for every other removal (see runOneState_).
  AlgoFrameStateWriter::write(records);
  notifyRemovalCallback_(callback, uuids);
}

// Throws when not even one worker thread can be started.
AlgoExecutor::AlgoExecutor() : impl_(std::make_unique<Impl>()) {
  impl_->startWorkerPool_();
}

// The callback is cleared first, so the reset during destruction reports no uuids. The reset also
// empties the launch queue, leaving the workers nothing to drain before they are joined.
AlgoExecutor::~AlgoExecutor() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->removalCallback = RemovalCallback();
  }
  impl_->reset();
  impl_->shutdownWorkerPool_();
}

// The workers point at the Impl, which does not move, so they carry on undisturbed. The source is
// left without an Impl and may then only be destroyed or assigned to.
AlgoExecutor::AlgoExecutor(AlgoExecutor&& other) noexcept : impl_(std::move(other.impl_)) {}

AlgoExecutor& AlgoExecutor::operator=(AlgoExecutor&& other) noexcept {
  if (this != &other) {
    // The old workers must be joined before their Impl is freed: they use its members, and
    // destroying a joinable std::thread terminates the process. Requests already queued there are
    // still executed.
    if (impl_) impl_->shutdownWorkerPool_();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void AlgoExecutor::setExecutorName(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->executorName = name;
}

std::string AlgoExecutor::getExecutorName() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->executorName;
}

void AlgoExecutor::setRegistryContext(const std::string& registryNamespace,
                                      const std::string& providerName) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->registryNamespace = registryNamespace;
  impl_->registryProvider = providerName;
}

// A removal that has already copied the previous callback still calls that one.
void AlgoExecutor::setRemovalCallback(RemovalCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->removalCallback = std::move(callback);
}

void AlgoExecutor::setDebugEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->debugEnabled = enabled;
}

bool AlgoExecutor::isDebugEnabled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->debugEnabled;
}

void AlgoExecutor::setMaxDurationMs(double ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Negative values and NaN fail the comparison and are stored as 0.
  impl_->maxDurationMs = ms > 0 ? ms : 0.0;
}

void AlgoExecutor::setPerformanceDelta(int delta) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->performanceDelta = delta;
}

void AlgoExecutor::setHistorySize(size_t size) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A size of 0 is raised to 1. The window of existing instances is changed too; later ones get it
  // in addAlgo.
  impl_->historySize = size == 0 ? 1 : size;
  for (const auto& state : impl_->states)
    AlgoExecutorStats::setWindowSize(state->stats, impl_->historySize);
}

void AlgoExecutor::setBusyFramePolicy(BusyFramePolicy policy) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Any value other than QueueWhenBusy counts as SkipWhenBusy. Frames already waiting are not
  // dropped by a change of policy; runOneState_ still works through them.
  impl_->busyFramePolicy = policy == QueueWhenBusy ? QueueWhenBusy : SkipWhenBusy;
}

// A lower limit takes effect when the next frame is queued for a busy instance. With 5 frames
// waiting and a new limit of 2, that frame pushes out the 4 oldest and leaves 2 waiting, itself
// included.
void AlgoExecutor::setMaxPendingFrames(size_t count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->maxPendingFrames = count == 0 ? 1 : count;
}

// Leaves out removed instances that are still finishing a cycle, whereas instances() lists them.
size_t AlgoExecutor::algoCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  size_t n = 0;
  for (const auto& state : impl_->states) {
    if (!state->removed) ++n;
  }
  return n;
}

size_t AlgoExecutor::workerCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->workers.size();
}

// Registers an instance; a null plugin is ignored. The plugin's getters run with both the executor
// mutex and the call mutex held, so they must not call the executor, and the caller must not hold
// callMutex already. Duplicate uuids are accepted, and the methods that look up by uuid then act
// on the first match.
void AlgoExecutor::addAlgo(std::shared_ptr<IAlgoPlugin> plugin, BBox roi,
                           std::shared_ptr<std::mutex> callMutex) {
  if (!plugin) return;
  auto state = std::make_shared<PluginState>();
  if (callMutex) state->pluginMutex = std::move(callMutex);
  state->plugin = std::move(plugin);
  state->roi = roi;
  state->needsInit = true;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  AlgoExecutorStats::setWindowSize(state->stats, impl_->historySize);
  {
    std::lock_guard<std::mutex> callLock(*state->pluginMutex);
    // A getter that throws does not prevent registration; it leaves the string empty for the
    // fallbacks below.
    try {
      state->uuid = state->plugin->getUuid();
    } catch (...) {}
    try {
      state->name = state->plugin->getName();
    } catch (...) {}
    // The order matters: with both strings empty, the name becomes "unknown" first and the uuid
    // then takes it over, so neither stays empty.
    if (state->name.empty()) state->name = "unknown";
    if (state->uuid.empty()) state->uuid = state->name;
    state->producerId = algo_executor::sanitizePathToken(state->uuid);
    try {
      for (const AlgoOutputDeclaration& declaration : state->plugin->getOutputDeclarations()) {
        // Empty types are dropped and repeats kept once, in the order declared: "a", "", "b", "a"
        // gives "a", "b".
        if (declaration.type.empty()) continue;
        if (std::find(state->outputTypes.begin(), state->outputTypes.end(), declaration.type) ==
            state->outputTypes.end()) {
          state->outputTypes.push_back(declaration.type);
        }
      }
    } catch (const std::exception& e) {
      // A failure part way through discards the types gathered so far, so an incomplete list is
      // never kept.
      state->outputTypes.clear();
      RCLCPP_ERROR(algoExecutorLogger(), "Exception in %s::getOutputDeclarations(): %s",
                   state->name.c_str(), e.what());
    } catch (...) {
      state->outputTypes.clear();
      RCLCPP_ERROR(algoExecutorLogger(), "Unknown exception in %s::getOutputDeclarations()",
                   state->name.c_str());
    }
  }
  impl_->states.push_back(std::move(state));
}

// Gives the frame to every instance not removed: an idle one gets a launch request, a busy one
// queues or skips it by policy. A context without a picture is ignored and leaves no frame state.
void AlgoExecutor::submitFrame(const AlgoFrameContext& context) {
  if (!context.picture) return;
  std::vector<FrameStateWrite> records;
  size_t launched = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    if (d.resetting) return;
    QueuedFrame frame{context};
    if (d.debugEnabled)
      AlgoExecutorStats::emitPerfLogsIfDue(true, d.executorName, d.states, d.lastPerfLog);
    std::vector<LaunchRequest> requests;
    for (const auto& state : d.states) {
      if (state->removed) continue;
      if (!state->busy) {
        // Set now rather than when a worker starts, so that the next frame already sees the
        // instance as taken while its request is still queued.
        state->busy = true;
        requests.push_back(LaunchRequest{state, frame});
      } else if (d.queues()) {
        // Bounded: an instance slower than the camera must not pin capture pictures without
        // limit. The oldest waiting frame gives way and is reported as skipped.
        while (state->pendingFrames.size() >= d.maxPendingFrames) {
          AlgoFrameStateWriter::collectSkipped(d.registryNamespace, d.registryProvider, *state,
                                               state->pendingFrames.front().context.frameId,
                                               "pending_frame_limit", records);
          AlgoExecutorStats::observeFrameDecision(state->stats, false);
          state->pendingFrames.pop_front();
        }
        state->pendingFrames.push_back(frame);
      } else {
        AlgoExecutorStats::observeFrameDecision(state->stats, false);
        AlgoFrameStateWriter::collectSkipped(d.registryNamespace, d.registryProvider, *state,
                                             context.frameId, "frame_arrived_while_running",
                                             records);
      }
    }
    for (LaunchRequest& request : requests) d.launchQueue.push_back(std::move(request));
    launched = requests.size();
  }
  AlgoFrameStateWriter::write(records);
  // Notified after the unlock, once per request, so woken workers do not run straight into a held
  // mutex. Moving the requests out did not change the size counted in launched.
  for (size_t i = 0; i < launched; ++i) impl_->workAvailable.notify_one();
}

// Touches neither the busy flags nor the waiting frames, so frames submitted earlier still run.
void AlgoExecutor::skipFrame(uint64_t frameId, const std::string& reason) {
  std::vector<FrameStateWrite> records;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    if (d.resetting) return;
    for (const auto& state : d.states) {
      if (state->removed) continue;
      AlgoFrameStateWriter::collectSkipped(d.registryNamespace, d.registryProvider, *state, frameId,
                                           reason, records);
    }
  }
  AlgoFrameStateWriter::write(records);
}

// Returns true only when setConfig came back without throwing; an unknown uuid gives false. The
// caller must not hold the instance's call mutex.
bool AlgoExecutor::applyConfigByUuid(const std::string& uuid, const std::string& json) {
  std::shared_ptr<PluginState> state;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& s : impl_->states) {
      if (s->uuid == uuid) {
        // The copied pointer keeps the state alive after the mutex is released. Waiting for the
        // plugin's own mutex then does not hold up the rest of the executor.
        state = s;
        break;
      }
    }
  }
  if (!state || !state->plugin) return false;
  try {
    std::lock_guard<std::mutex> callLock(*state->pluginMutex);
    state->plugin->setConfig(json);
    return true;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(algoExecutorLogger(), "Exception in %s::setConfig(): %s", state->name.c_str(),
                 e.what());
  } catch (...) {
    RCLCPP_ERROR(algoExecutorLogger(), "Unknown exception in %s::setConfig()", state->name.c_str());
  }
  return false;
}

namespace {

// Common part of both stop methods: marks matches as removed, cancels their waiting frames and
// erases those that are idle. A match in the middle of a cycle is reported here at once, and again
// when its worker erases it.
template <typename Match>
bool stopMatching(AlgoExecutor::Impl& d, Match match, bool firstOnly,
                  void (*notify)(const AlgoExecutor::RemovalCallback&,
                                 const std::vector<std::string>&)) {
  std::vector<FrameStateWrite> records;
  std::vector<std::string> uuids;
  AlgoExecutor::RemovalCallback callback;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    bool found = false;
    for (const auto& state : d.states) {
      if (!match(*state)) continue;
      found = true;
      state->removed = true;
      d.cancelQueuedRequestsForStateUnlocked_(state, "algo_removed_before_execution", records);
      uuids.push_back(state->uuid);
      if (firstOnly) break;
    }
    if (!found) return false;
    for (std::string& uuid : d.eraseRemovedIdleUnlocked_()) uuids.push_back(std::move(uuid));
    callback = d.removalCallback;
  }
  // An idle match is listed twice, once by the loop and once by the erase, so duplicates are
  // removed; unique drops only neighbours, hence the sort.
  std::sort(uuids.begin(), uuids.end());
  uuids.erase(std::unique(uuids.begin(), uuids.end()), uuids.end());
  AlgoFrameStateWriter::write(records);
  notify(callback, uuids);
  return true;
}

}  // namespace

// An instance already removed but still finishing its cycle is found too: until it is erased a
// second stop answers like the first (true, its uuid reported again), whoever asks.
bool AlgoExecutor::stopAlgoByUuid(const std::string& uuid) {
  return stopMatching(
      *impl_, [&uuid](const PluginState& s) { return s.uuid == uuid; }, true,
      &Impl::notifyRemovalCallback_);
}

// Stops every instance with this name, while stopAlgoByUuid stops at the first match.
bool AlgoExecutor::stopAlgo(const std::string& name) {
  return stopMatching(
      *impl_, [&name](const PluginState& s) { return s.name == name; }, false,
      &Impl::notifyRemovalCallback_);
}

void AlgoExecutor::reset() {
  impl_->reset();
}

// The copies are taken under one lock, so they show all instances at the same moment.
std::vector<AlgoExecutor::InstanceInfo> AlgoExecutor::instances() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<InstanceInfo> out;
  for (const auto& state : impl_->states) {
    InstanceInfo info;
    info.uuid = state->uuid;
    info.name = state->name;
    info.producerId = state->producerId;
    info.outputTypes = state->outputTypes;
    info.pendingFrames = state->pendingFrames.size();
    info.busy = state->busy;
    info.stats = state->stats;
    out.push_back(std::move(info));
  }
  return out;
}
