// The capture node object: construction, parameters and their change handling, the picture-id
// publisher, the start/stop service, the threads and the lifecycle hooks.
#include "core_capture/v4l2_node.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core_capture/core_capture_utils.hpp"
#include "node_utility/ThreadName.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

using core_capture::MireFormat;
using core_capture::MireFormatState;
using core_capture::mire_debug::MireIssue;

namespace {
constexpr const char* kDefaultDevice = "/dev/video0";
// Lower bound for output_pool_count, applied to the start value in the constructor and to later
// changes in the parameter callback.
constexpr int kMinOutputPool = 32;
}  // namespace

// The steady clock does not jump when the wall clock is set, so intervals computed from two
// readings stay valid. The picture timestamps are built on the same clock.
CoreCaptureV4LNode::SteadyNs CoreCaptureV4LNode::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Intra-process communication is switched on whatever the caller's options say. The order below
// matters: parameters come first because the publisher, the pools and the threads use them, and
// the threads start after the stop flags are set. An exception is logged and not passed on, so the
// object exists even when some steps were not reached; the destructor therefore tests what was set
// up.
CoreCaptureV4LNode::CoreCaptureV4LNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("core_capture_v4l",
                                     rclcpp::NodeOptions(options).use_intra_process_comms(true)) {
  try {
    context_ = get_node_base_interface()->get_context();
    live_.debug = private_debug_mode || private_debug_verbeux_mode;
    debugTrace_("Constructor start");
    mire_.setLogger(get_logger());
    mire_.setNamespace(SwString(get_namespace() ? get_namespace() : ""));
    mire_.setDebugFlags(private_debug_mode, private_debug_verbeux_mode);

    registerParameters_();

    // A start value does not go through the clamp of the parameter callback, so the lower bound is
    // applied here: 20 becomes 32. It has to happen before the copy into live_, from which the
    // pool is sized.
    if (outputPoolCount_ <= kMinOutputPool - 1) {
      RCLCPP_WARN(get_logger(), "output_pool_count=%d too low for keepalive; clamping to %d",
                  outputPoolCount_, kMinOutputPool);
      outputPoolCount_ = kMinOutputPool;
    }
    // The block of copies at the end of registerParameters_ leaves this field out, and
    // updateCardKeepAlive_ reads it, so it must be filled before that call.
    live_.outputPoolCount = outputPoolCount_;
    updateCardKeepAlive_();

    createPublisher();
    createMireStatusSubscriber();
    {
      // ensureMireOutputPoolLocked expects the caller to hold stateMutex_. A failed allocation is
      // not fatal here: opening the device and the start/stop service call it again.
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!ensureMireOutputPoolLocked()) {
        RCLCPP_WARN(get_logger(), "Failed to allocate initial mire output pool");
      }
    }
    startStopService_ = create_service<std_srvs::srv::SetBool>(
        "start_stop_capture", [this](const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
                                     std::shared_ptr<std_srvs::srv::SetBool::Response> response) {
          onStartStop_(request, response);
        });
    // Runs only while a format waits (persistMireOutputFormatConfig arms it): a 100 ms poll
    // woke the executor ten times a second per camera for nothing.
    persistTimer_ = create_wall_timer(std::chrono::milliseconds(100), [this]() {
      persistTimer_->cancel();  // before the take: a format left meanwhile arms it again
      flushPendingPersist_();
    });
    {
      // A new timer starts out running. It is stopped unless a format was left before the timer
      // existed; in that case the first tick writes it.
      std::lock_guard<std::mutex> lock(persistMutex_);
      if (!pendingPersist_) persistTimer_->cancel();
    }
    // This callback can run on another thread than the one that destroys the node, which is why
    // stopThread serialises the joins and the destructor removes the hook first.
    shutdownHandle_ = context_->add_on_shutdown_callback([this]() { stopThread(true); });
    shutdownHookSet_ = true;

    // Set before the threads start: captureLoop returns at once when it sees stopRequested_, and
    // idles while desiredRunning_ is false.
    stopRequested_ = false;
    desiredRunning_ = true;
    mire_.setDesiredRunning(true);
    captureThread_ = std::thread([this]() {
      node_utility::nameCurrentThread(node_utility::threadName("capture", get_namespace()));
      captureLoop();
    });
    mireThread_ = std::thread([this]() {
      node_utility::nameCurrentThread(node_utility::threadName("mire", get_namespace()));
      mireLoop();
    });

    // Both threads have been started by now, so these transitions run alongside them.
    configure();
    activate();
    debugTrace_("Constructor end");
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Constructor exception: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "Constructor unknown exception");
  }
}

// The shutdown hook goes first, so that it cannot call into a node being torn down. The threads
// are stopped next, and the registry is purged after that, when the capture thread can no longer
// add a picture to it.
CoreCaptureV4LNode::~CoreCaptureV4LNode() {
  if (shutdownHookSet_ && context_) {
    context_->remove_on_shutdown_callback(shutdownHandle_);
    shutdownHookSet_ = false;
  }
  if (shuttingDown_) {
    stopThread(true);
  } else {
    // Read once, so that the way of stopping and the decision to purge rest on the same answer
    // even if the context goes down in between.
    const bool valid = contextValid();
    stopThread(!valid);
    if (valid) vision::VisionPictureRegistry::instance(get_namespace()).purgeAll();
  }
  // The capture thread is gone and no executor serves the node any more: a format still
  // waiting for the persist timer is written now.
  persistTimer_.reset();
  flushPendingPersist_();
}

// Callers change their flag first and then call this. The wait in captureTurn_ tests the flags
// under idleMutex_, so a flag written before the call is seen either by that test or after the
// wake.
void CoreCaptureV4LNode::wakeCaptureThread_() {
  // Taken once: a wait that has just seen the flags unchanged is then asleep and gets the wake.
  { std::lock_guard<std::mutex> lock(idleMutex_); }
  idleCv_.notify_all();
}

bool CoreCaptureV4LNode::contextValid() const {
  return context_ && context_->is_valid();
}

// Returns a copy, because a parameter callback may replace the string at any moment. openDevice
// calls this with stateMutex_ held, so code that holds settingsMutex_ must not go on to take
// stateMutex_.
std::string CoreCaptureV4LNode::devicePath() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return devicePathLive_;
}

// The text is built by the caller before the flags are tested here. On paths run for each frame,
// test the flags at the call site first, as publishPictureDmabuf does.
void CoreCaptureV4LNode::debugTrace_(const std::string& text) const {
  if (!private_debug_mode && !private_debug_verbeux_mode) return;
  RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
}

// Most tuning values exist twice: the member bound to the parameter, and a copy in live_ that the
// capture thread reads. A callback must update both, or the change stays without effect on
// capture. Values that matter when the device is opened also request a restart.
void CoreCaptureV4LNode::registerParameters_() {
  registerConfig<std::string>(devicePathParam_, "device_path", kDefaultDevice,
                              [this](const std::string& v) {
                                {
                                  // The lock covers the string alone; the calls that follow run
                                  // without it.
                                  std::lock_guard<std::mutex> lock(settingsMutex_);
                                  devicePathLive_ = v;
                                }
                                mire_.setDevicePath(SwString(v));
                                // This sets a flag and returns. The capture thread does the
                                // re-open and fetches the new path then. The "param:" prefix makes
                                // benignReason accept it, so a settings change does not count as a
                                // failure.
                                requestRestart("param:device_path");
                              });
  {
    // The start value is copied by hand, since openDevice reads devicePathLive_ and not the
    // parameter member.
    std::lock_guard<std::mutex> lock(settingsMutex_);
    devicePathLive_ = devicePathParam_;
  }
  mire_.setDevicePath(SwString(devicePathParam_));

  registerConfig<std::string>(imageCrop_, "image_crop", "[0,0,0,0]", [this](const std::string& v) {
    int32_t x = 0, y = 0, w = 0, h = 0;
    // Text that does not parse leaves the crop in use untouched. After a successful parse negative
    // parts are stored as 0, so an x of -8 becomes 0.
    if (!core_capture::parseCropQuadruplet(v, x, y, w, h)) {
      RCLCPP_WARN(get_logger(),
                  "image_crop='%s' invalide, attendu [x,y,w,h] ; on conserve [%d,%d,%d,%d]",
                  v.c_str(), cropX_.load(), cropY_.load(), cropW_.load(), cropH_.load());
      return;
    }
    cropX_ = std::max(x, 0);
    cropY_ = std::max(y, 0);
    cropW_ = std::max(w, 0);
    cropH_ = std::max(h, 0);
    // With the device closed there is no size to apply the crop to. The next openDevice works out
    // the format from the stored crop values.
    if (!deviceOpen_) return;
    bool changed = false;
    MireFormat result;
    {
      // openDevice rewrites width_, height_ and fps_ under this mutex, so the format is computed
      // under it too. Persisting waits until the lock is released.
      std::lock_guard<std::mutex> lock(stateMutex_);
      result =
          mireFormat_.formatForCapture(width_, height_, fps_, cropX_, cropY_, cropW_, cropH_, 30);
      changed = mireFormat_.remember(result);
      mire_.setConfigSize(result.width, result.height, result.fps);
      ensureMireOutputPoolLocked();
    }
    if (changed) persistMireOutputFormatConfig(result);
  });
  {
    int32_t x = 0, y = 0, w = 0, h = 0;
    if (core_capture::parseCropQuadruplet(imageCrop_, x, y, w, h)) {
      cropX_ = std::max(x, 0);
      cropY_ = std::max(y, 0);
      cropW_ = std::max(w, 0);
      cropH_ = std::max(h, 0);
    }
  }

  registerConfig<int>(lowFpsRestartPercent_, "low_fps_restart_percent", 60, [this](const int& v) {
    lowFpsRestartPercent_ = std::clamp(v, 1, 100);
    live_.lowFpsRestartPercent = lowFpsRestartPercent_;
  });
  registerConfig<int>(monitorWindowMs_, "monitor_window_ms", 2000, [this](const int& v) {
    monitorWindowMs_ = std::max(v, 200);
    live_.monitorWindowMs = monitorWindowMs_;
  });
  registerConfig<int>(stallRestartMs_, "stall_restart_ms", 1500, [this](const int& v) {
    stallRestartMs_ = std::max(v, 200);
    live_.stallRestartMs = stallRestartMs_;
  });
  registerConfig<int>(pollTimeoutMs_, "poll_timeout_ms", 20, [this](const int& v) {
    pollTimeoutMs_ = std::max(v, 1);
    live_.pollTimeoutMs = pollTimeoutMs_;
  });
  registerConfig<int>(minRestartIntervalMs_, "min_restart_interval_ms", 1200, [this](const int& v) {
    minRestartIntervalMs_ = std::max(v, 200);
    // Raising the minimum pulls the maximum up with it: a minimum of 40000 against a maximum of
    // 30000 gives 40000 for both. Without this the longest back-off would be shorter than the
    // shortest interval.
    if (restartBackoffMaxMs_ < minRestartIntervalMs_) restartBackoffMaxMs_ = minRestartIntervalMs_;
    live_.minRestartIntervalMs = minRestartIntervalMs_;
    live_.restartBackoffMaxMs = restartBackoffMaxMs_;
  });
  registerConfig<int>(restartBackoffMaxMs_, "restart_backoff_max_ms", 30000, [this](const int& v) {
    // With a minimum interval of 1200, a request for 500 gives 1200 and one for 900000 gives
    // 600000.
    restartBackoffMaxMs_ = std::min(std::max(v, minRestartIntervalMs_), 600000);
    live_.restartBackoffMaxMs = restartBackoffMaxMs_;
  });
  // A factor below 1 would shorten the delay with each failure, hence the lower bound. Exactly 1
  // keeps the delay constant until the stream is declared failed.
  registerConfig<double>(restartBackoffFactor_, "restart_backoff_factor", 2.0,
                         [this](const double& v) {
                           // NaN would pass a plain clamp unchanged.
                           restartBackoffFactor_ = std::isnan(v) ? 1.0 : std::clamp(v, 1.0, 8.0);
                           live_.restartBackoffFactor = restartBackoffFactor_;
                         });
  registerConfig<int>(noSignalSleepMs_, "no_signal_sleep_ms", 2, [this](const int& v) {
    noSignalSleepMs_ = std::clamp(v, 1, 5000);
    live_.noSignalSleepMs = noSignalSleepMs_;
  });
  // The buffer count is passed to the driver when the device is opened, so a change takes effect
  // through a restart.
  registerConfig<int>(captureBufferCount_, "capture_buffer_count", 6, [this](const int& v) {
    captureBufferCount_ = std::clamp(v, 2, 64);
    live_.captureBufferCount = captureBufferCount_;
    requestRestart("param:capture_buffer_count");
  });
  registerConfig<int>(outputPoolCount_, "output_pool_count", 64, [this](const int& v) {
    int value = v;
    if (value < kMinOutputPool) {
      RCLCPP_WARN(get_logger(), "output_pool_count=%d too low for keepalive; clamping to %d", value,
                  kMinOutputPool);
      value = kMinOutputPool;
    }
    // The warning above covers the lower bound; the upper bound of 256 is applied silently.
    outputPoolCount_ = std::min(value, 256);
    live_.outputPoolCount = outputPoolCount_;
    // Must follow the write to live_.outputPoolCount, which this call reads. The pool itself is
    // rebuilt in openDevice, hence the restart request.
    updateCardKeepAlive_();
    requestRestart("param:output_pool_count");
  });
  registerConfig<std::string>(mireFallbackFormat_, "mire_fallback_format", "1080p30",
                              [this](const std::string& v) { applyMireFallbackFormat(v, true); });
  // The start value is applied with false, while a later change passes true.
  applyMireFallbackFormat(mireFallbackFormat_, false);
  registerConfig<std::string>(imageTopic_, "image_topic", "/core_capture/camera/image",
                              [this](const std::string&) { createPublisher(); });
  registerConfig<std::string>(mireStatusTopic_, "mire_status_topic", "/core_capture/mire_status",
                              [this](const std::string&) { createMireStatusSubscriber(); });
  registerConfig<int>(pubQueueDepth_, "pub_queue_depth", 1, [this](const int& v) {
    pubQueueDepth_ = std::clamp(v, 1, 64);
    createPublisher();
  });
  registerConfig<bool>(pubReliable_, "pub_reliable", false,
                       [this](const bool&) { createPublisher(); });
  // Zero turns the keep-alive off. The effective limit is also held below the pool size.
  registerConfig<int>(keepaliveFrames_, "keepalive_frames", 32, [this](const int& v) {
    keepaliveFrames_ = std::clamp(v, 0, 256);
    live_.keepaliveFrames = keepaliveFrames_;
    updateCardKeepAlive_();
  });
  registerConfig<bool>(mireEnabled_, "mire_enabled", true, [this](const bool& v) {
    live_.mireEnabled = v;
    mire_.setEnabled(v);
    wakeCaptureThread_();
  });
  mire_.setEnabled(mireEnabled_);
  registerConfig<bool>(logTsStats_, "log_ts_stats", false, [this](const bool& v) {
    live_.logTsStats = v;
    debugTrace_(std::string("[core_capture] log_ts_stats changed to ") + (v ? "true" : "false"));
  });

  // Start values are used as they come; only later changes are clamped.
  live_.lowFpsRestartPercent = lowFpsRestartPercent_;
  live_.monitorWindowMs = monitorWindowMs_;
  live_.stallRestartMs = stallRestartMs_;
  live_.pollTimeoutMs = pollTimeoutMs_;
  live_.minRestartIntervalMs = minRestartIntervalMs_;
  live_.restartBackoffMaxMs = restartBackoffMaxMs_;
  live_.restartBackoffFactor = restartBackoffFactor_;
  live_.noSignalSleepMs = noSignalSleepMs_;
  live_.captureBufferCount = captureBufferCount_;
  live_.keepaliveFrames = keepaliveFrames_;
  live_.mireEnabled = mireEnabled_;
  live_.logTsStats = logTsStats_;
}

// A count of 64 gives capacity 64, maximum 128 and step 16. A count of 200 gives step 50, and its
// maximum is held at 256 instead of 400.
vision::VisionPicturePoolConfig CoreCaptureV4LNode::makePicturePoolConfig(
    int count, const std::string& name) const {
  vision::VisionPicturePoolConfig config;
  // This branch also catches zero and negative counts, which would turn into huge values in the
  // unsigned casts below.
  if (count <= 1) {
    config.capacity = 1;
    config.maximum = 2;
    config.step = 1;
  } else {
    config.capacity = static_cast<uint32_t>(count);
    config.maximum = std::min<uint32_t>(2u * static_cast<uint32_t>(count), 256u);
    config.step = std::max<uint32_t>(static_cast<uint32_t>(count) / 4u, 1u);
  }
  config.idleTrimMs = 2000;
  config.holdWarningMs = 2000;
  // The namespace in front tells the pools of several cameras apart, as in "/cam1:capture_output".
  config.name = std::string(get_namespace()) + ":" + (name.empty() ? "output" : name);
  return config;
}

// Also called by parameter callbacks while frames are being published. The new publisher is built
// first and swapped in under publisherMutex_; publishPictureDmabuf takes its own reference, so a
// publish under way finishes on the former one.
void CoreCaptureV4LNode::createPublisher() {
  // A start value is not clamped, so zero or a negative depth is raised to 1 before the cast to
  // size_t.
  rclcpp::QoS qos(rclcpp::KeepLast(static_cast<size_t>(std::max(pubQueueDepth_, 1))));
  if (pubReliable_) {
    qos.reliable();
  } else {
    qos.best_effort();
  }
  // An empty topic switches publishing off for camera frames and card alike: publishPictureDmabuf
  // returns when it finds no publisher.
  if (imageTopic_.empty()) {
    RCLCPP_WARN(get_logger(), "[core_capture] 'image_topic' is empty: picture publishing disabled");
    std::lock_guard<std::mutex> lock(publisherMutex_);
    publisher_.reset();
    mire_.setPublisher(nullptr);
    return;
  }
  auto publisher = create_publisher<std_msgs::msg::UInt64>(imageTopic_, qos);
  {
    std::lock_guard<std::mutex> lock(publisherMutex_);
    publisher_ = publisher;
  }
  mire_.setPublisher(publisher);
}

void CoreCaptureV4LNode::createMireStatusSubscriber() {
  std::lock_guard<std::mutex> lock(mireSubMutex_);
  // The former subscription is dropped before the topic is looked at, so switching to a blank
  // topic really ends it.
  mireStatusSub_.reset();
  // A topic made of blanks alone counts as empty.
  if (mireStatusTopic_.find_first_not_of(" \t\r\n") == std::string::npos) {
    RCLCPP_WARN(get_logger(),
                "[core_capture] 'mire_status_topic' is empty: mire status subscription disabled");
    return;
  }
  mireStatusSub_ = create_subscription<device_linker::msg::DeviceMessageArray>(
      mireStatusTopic_, rclcpp::QoS(10).reliable(),
      [this](const device_linker::msg::DeviceMessageArray& msg) {
        mire_.ingestStatusMessageArray(msg);
      });
}

// The handler sets flags and leaves opening and closing to the capture thread. A start is answered
// at once, without waiting for the device; a stop waits up to three seconds to report whether the
// device was really closed.
void CoreCaptureV4LNode::onStartStop_(
    const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
    std::shared_ptr<std_srvs::srv::SetBool::Response> response) {
  const bool data = request->data;
  desiredRunning_ = data;
  mire_.setDesiredRunning(data);
  // A stop cancels a waiting restart, so the next captureTurn_ goes straight to its idle branch
  // and closes the device.
  if (!data) restartPending_ = false;
  wakeCaptureThread_();
  if (data) {
    // An explicit start withdraws the failure verdict and counts failures from zero.
    restartsGivenUp_ = false;
    consecutiveFailures_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ensureMireOutputPoolLocked();
  }
  if (data) {
    response->success = true;
    response->message = "start requested";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool closed = false;
  while (true) {
    {
      // The lock is taken anew for each look and released before the sleep. Held across the loop
      // it would keep closeDevice from ever getting in, and the wait would run to its deadline.
      std::lock_guard<std::mutex> lock(stateMutex_);
      closed = !deviceOpen_ && !capture_ && !outputPool_;
    }
    // After a stop request or the loss of the context there is no point in waiting longer. The
    // reply then still reports what was last seen in closed.
    if (closed || !contextValid() || stopRequested_ ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  response->success = closed;
  response->message = closed ? "capture stopped" : "stop requested; capture still stopping";
}

bool CoreCaptureV4LNode::onDeactivateImpl() {
  stopThread(false);
  return true;
}

bool CoreCaptureV4LNode::onCleanupImpl() {
  // Both values are read before stopThread, which may itself raise shuttingDown_. The registry is
  // purged only when this is an ordinary cleanup with a valid context.
  const bool valid = contextValid();
  const bool shutting = shuttingDown_;
  stopThread(false);
  if (valid && !shutting) vision::VisionPictureRegistry::instance(get_namespace()).purgeAll();
  return true;
}

bool CoreCaptureV4LNode::onShutdownImpl() {
  stopThread(true);
  return true;
}

// May be called repeatedly and from several threads: a thread already joined is no longer joinable
// and is skipped. The flags are written before the wake, and the wake comes before the join, so an
// idle capture thread leaves its wait at once. Exceptions are swallowed because the destructor
// calls this.
void CoreCaptureV4LNode::stopThread(bool shuttingDown) {
  try {
    // Raised here and not lowered again. captureLoop hands this flag to closeDevice, where it
    // selects the fast path.
    if (shuttingDown || !contextValid()) shuttingDown_ = true;
    stopRequested_ = true;
    desiredRunning_ = false;
    mire_.setDesiredRunning(false);
    restartPending_ = false;
    wakeCaptureThread_();
    // The shutdown hook, a lifecycle hook and the destructor may all get here, from different
    // threads: one of them joins, the others wait for it.
    std::lock_guard<std::mutex> lock(joinMutex_);
    const auto self = std::this_thread::get_id();
    // A thread that joined itself would deadlock, so the calling thread is left out.
    if (captureThread_.joinable() && captureThread_.get_id() != self) captureThread_.join();
    if (mireThread_.joinable() && mireThread_.get_id() != self) mireThread_.join();
  } catch (...) {}
}

void CoreCaptureV4LNode::updateCardKeepAlive_() {
  // One picture is left out of the limit so that the pool still has one to write into. A pool of
  // 64 with 32 keep-alive frames gives 32, a pool of 32 with 256 gives 31, and a pool of 1 gives
  // 0.
  const int poolCount = live_.outputPoolCount;
  mire_.setKeepAliveLimit(poolCount - 1 > 0 ? std::min(poolCount - 1, live_.keepaliveFrames.load())
                                            : 0);
}

CoreCaptureV4LNode::Settings CoreCaptureV4LNode::settings() const {
  // The values are matched by position, so this list must follow the field order of Settings. They
  // are read one after the other: a parameter change in between can yield a mix of former and new
  // values.
  return Settings{live_.lowFpsRestartPercent, live_.monitorWindowMs,      live_.stallRestartMs,
                  live_.pollTimeoutMs,        live_.minRestartIntervalMs, live_.restartBackoffMaxMs,
                  live_.restartBackoffFactor, live_.noSignalSleepMs,      live_.captureBufferCount,
                  live_.outputPoolCount,      live_.keepaliveFrames};
}

MireFormat CoreCaptureV4LNode::mireFormat() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return mireFormat_.current();
}

size_t CoreCaptureV4LNode::keepAliveSize() {
  std::lock_guard<std::mutex> lock(keepAliveMutex_);
  return keepAlive_.size();
}

#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(CoreCaptureV4LNode)
