/*
 * Runs camera capture as a lifecycle component with two threads of its own beside the executor,
 * one for capture and one for repainting the test card. Parameters are registered on the executor
 * side and copied into the atomics of `live_`, which the threads read without a lock. Run state
 * such as start, stop, pending restart and missing signal is shared through atomics, and idle
 * threads wait on `idleCv_` so that a change can wake them. Real frames and cards have separate
 * picture pools. Subscribers receive a 64-bit id instead of pixels, so recent pictures are held
 * for them.
 */
#pragma once
// CoreCaptureV4LNode: the camera capture component. Owns one V4L2 device, writes every frame
// into a registered picture and publishes its id, supervises and restarts the stream, and shows
// the diagnostic test card while no usable video arrives.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_capture/mire_controller.hpp"
#include "core_capture/mire_format_state.hpp"
#include "core_capture/v4l2_capture.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "vision/VisionPicturePool.hpp"

namespace vision {
class VisionPicture;
}  // namespace vision

class CoreCaptureV4LNode : public node_utility::ConfigurableNode {
 public:
  explicit CoreCaptureV4LNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~CoreCaptureV4LNode() override;

  bool onDeactivateImpl() override;
  bool onCleanupImpl() override;
  bool onShutdownImpl() override;
  void stopThread(bool shuttingDown);

  // Observation for tests, diagnostics and benchmarks.
  bool deviceOpen() const { return deviceOpen_.load(); }
  bool noInputSignal() const { return noInputSignal_.load(); }
  uint64_t publishedFrames() const { return publishedFrames_.load(); }
  uint64_t restartCount() const { return restartCount_.load(); }
  uint64_t captureExceptions() const { return captureExceptions_.load(); }
  int32_t consecutiveFailures() const { return consecutiveFailures_.load(); }
  core_capture::mire_debug::MireController& mireController() { return mire_; }
  // The values the capture and test-card threads currently use.
  struct Settings {
    // Returned by value, so a caller holds a snapshot that later parameter changes do not touch.
    int lowFpsRestartPercent, monitorWindowMs, stallRestartMs, pollTimeoutMs;
    int minRestartIntervalMs, restartBackoffMaxMs;
    double restartBackoffFactor;
    int noSignalSleepMs, captureBufferCount, outputPoolCount, keepaliveFrames;
  };
  Settings settings() const;
  std::array<int32_t, 4> crop() const { return {cropX_, cropY_, cropW_, cropH_}; }
  core_capture::MireFormat mireFormat();
  size_t keepAliveSize();

 private:
  using SteadyNs = int64_t;  // steady-clock nanoseconds, 0 = never
  static SteadyNs nowNs();

  // Parameters and their change handling.
  void registerParameters_();
  void createPublisher();
  void createMireStatusSubscriber();
  void onStartStop_(const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
                    std::shared_ptr<std_srvs::srv::SetBool::Response> response);
  vision::VisionPicturePoolConfig makePicturePoolConfig(int count, const std::string& name) const;
  bool contextValid() const;
  std::string devicePath() const;

  // Capture thread.
  void captureLoop();
  void captureTurn_();
  void publishPictureDmabuf(const core_capture::V4L2Capture::Frame& frame);
  void updateSignalState(SteadyNs now, bool force);
  void noteCaptureIndex(uint32_t index);
  void noteEnqueue(uint32_t index, bool ok);
  void maybeLogRingState(const std::shared_ptr<vision::VisionPicturePool>& pool);
  std::string buildFpgaInfo();
  void enqueueLocked_(uint32_t index);

  // Supervision.
  bool openDevice();
  void closeDevice(bool fast);
  void maybeCheckFpsAndRestart();
  void requestRestart(const char* reason);
  void scheduleRestart(const char* reason);
  void restartNowSafe(const char* reason);
  void sleepSliced_(int64_t ms);
  core_capture::mire_debug::MireIssue givenUpIssue_(const char* reason, bool fresh) const;

  // Test card.
  core_capture::mire_debug::MireIssue makeIssue(const std::string& title,
                                                const std::string& analysis,
                                                const std::string& action,
                                                const std::string& detail, bool fresh,
                                                bool force) const;
  core_capture::mire_debug::MireIssue buildOpenIssue(const SwString& action);
  void publishOrUpdateMireIssue(const core_capture::mire_debug::MireIssue& issue);
  void refreshMireIssue_(const core_capture::mire_debug::MireIssue& issue);
  void mireLoop();
  bool ensureMireOutputPoolLocked();
  void applyMireFallbackFormat(const std::string& value, bool ensurePool);
  void persistMireOutputFormatConfig(const core_capture::MireFormat& format);
  void debugTrace_(const std::string& text) const;
  void flushPendingPersist_();
  // Wakes the capture and repaint threads' idle waits (a start, a stop, the end, the card).
  void wakeCaptureThread_();
  void updateCardKeepAlive_();

  // Capture format.
  int32_t width_ = 1280;
  int32_t height_ = 720;
  int32_t fps_ = 30;
  // Starts at 1920x1080 at 30 fps from its own constructor, while the capture members above start
  // at 1280x720. Card size and capture size are therefore independent until something sets them.
  core_capture::MireFormatState mireFormat_;
  std::atomic<int32_t> cropX_{0}, cropY_{0}, cropW_{0}, cropH_{0};

  // Parameters as registered (executor side).
  std::string devicePathParam_;
  std::string imageCrop_;
  // With the defaults, 60 percent of a 30 fps stream is 18 fps, which is 36 frames over a 2000 ms
  // window.
  int lowFpsRestartPercent_ = 60;
  int monitorWindowMs_ = 2000;
  int stallRestartMs_ = 1500;
  int pollTimeoutMs_ = 20;
  int minRestartIntervalMs_ = 1200;
  int restartBackoffMaxMs_ = 30000;
  double restartBackoffFactor_ = 2.0;
  int noSignalSleepMs_ = 2;
  int captureBufferCount_ = 6;
  int outputPoolCount_ = 64;
  std::string mireFallbackFormat_;
  std::string imageTopic_;
  std::string mireStatusTopic_;
  int pubQueueDepth_ = 1;
  bool pubReliable_ = false;
  // A kept picture stays referenced, so raising this towards `outputPoolCount_` leaves fewer
  // pictures to write into; the defaults are 32 of 64.
  int keepaliveFrames_ = 32;
  bool mireEnabled_ = true;
  bool logTsStats_ = false;

  // Copies the capture and test-card threads read (written only by the executor side).
  struct Live {
    // These starting values repeat the defaults of the members above. Change both together, or the
    // threads begin with a different value than the registered one until the first copy. Each
    // field is loaded on its own, so two loads need not belong to the same update.
    std::atomic<int> lowFpsRestartPercent{60};
    std::atomic<int> monitorWindowMs{2000};
    std::atomic<int> stallRestartMs{1500};
    std::atomic<int> pollTimeoutMs{20};
    std::atomic<int> minRestartIntervalMs{1200};
    std::atomic<int> restartBackoffMaxMs{30000};
    std::atomic<double> restartBackoffFactor{2.0};
    std::atomic<int> noSignalSleepMs{2};
    std::atomic<int> captureBufferCount{6};
    std::atomic<int> outputPoolCount{64};
    std::atomic<int> keepaliveFrames{32};
    std::atomic<bool> mireEnabled{true};
    std::atomic<bool> logTsStats{false};
    std::atomic<bool> debug{false};
  } live_;
  // The path is a string and cannot be an atomic like the fields of `live_`, hence the lock and
  // the second copy.
  mutable std::mutex settingsMutex_;  // guards devicePathLive_
  std::string devicePathLive_;

  std::unique_ptr<core_capture::V4L2Capture> capture_;
  std::shared_ptr<vision::VisionPicturePool> outputPool_;
  // This is the owning reference. The controller keeps a weak one and publishes no card once the
  // pool is gone.
  std::shared_ptr<vision::VisionPicturePool> mireOutputPool_;
  core_capture::mire_debug::MireController mire_;
  // The published message carries an id alone, so these references keep recent pictures alive
  // while subscribers look them up.
  std::deque<std::shared_ptr<vision::VisionPicture>> keepAlive_;
  std::mutex keepAliveMutex_;

  // A lifecycle publisher sends only while it is activated; a message published before that is
  // dropped.
  rclcpp_lifecycle::LifecyclePublisher<std_msgs::msg::UInt64>::SharedPtr publisher_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr mireStatusSub_;
  std::mutex mireSubMutex_;
  rclcpp::Service<std_srvs::srv::SetBool>::SharedPtr startStopService_;
  rclcpp::Context::SharedPtr context_;
  // The callback registered on `context_` can outlive this node, so it has to be removed through
  // this handle before destruction. `shutdownHookSet_` tells whether there is one to remove.
  rclcpp::OnShutdownCallbackHandle shutdownHandle_;
  bool shutdownHookSet_ = false;

  // Both threads must be joined before the node is destroyed, because destroying a joinable
  // `std::thread` terminates the process. Joins have to be serialised, since a thread can be
  // joined just once.
  std::thread captureThread_;
  std::thread mireThread_;
  std::mutex joinMutex_;
  std::mutex idleMutex_;  // the capture and repaint threads' idle waits, with idleCv_
  // Although the flags below are atomic, a change that should wake a waiter has to pass through
  // `idleMutex_` before the notify. Otherwise it can fall between the waiter's check and its wait,
  // and the wake is lost.
  std::condition_variable idleCv_;

  std::atomic<bool> deviceOpen_{false};
  std::atomic<bool> desiredRunning_{false};
  std::atomic<bool> restartPending_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> noInputSignal_{false};
  // Stores the pointer, not the text, so a reason must be a string literal or other storage that
  // lives as long as the node.
  std::atomic<const char*> restartReason_{"requested"};
  std::atomic<int32_t> consecutiveFailures_{0};
  std::atomic<bool> restartsGivenUp_{
      false};  // the stream was declared failed; restarts go on slowly

  // Capture-thread supervision state.
  SteadyNs windowStart_ = 0;
  // Plain integers without a lock, which is correct as long as one thread uses them. A value that
  // another thread needs belongs with the atomics above.
  uint64_t windowFrames_ = 0;
  SteadyNs lastFrameTime_ = 0;
  SteadyNs lastRestartTime_ = 0;
  SteadyNs backoffUntil_ = 0;
  SteadyNs lastSignalCheck_ = 0;
  SteadyNs lastNoSignalLog_ = 0;
  SteadyNs noFrameSince_ = 0;
  SteadyNs lastOpenAttempt_ = 0;
  SteadyNs lastFrameSeen_ = 0;
  uint64_t lastTimestampNs_ = 0;
  bool formatPersistedSinceOpen_ = false;
  // In microseconds, like `Frame::timestampUs`, whereas the neighbouring times are nanoseconds;
  // convert before mixing them.
  int64_t lastDriverTimestampUs_ = 0;
  uint64_t tsLogCount_ = 0;

  uint64_t dequeueSeq_ = 0;
  // Addressed by the driver's buffer index, as is `bufferInFlight_`, so both must cover the
  // granted buffer count before an index is used.
  std::vector<uint64_t> bufferLastSeq_;
  std::vector<uint8_t> bufferInFlight_;
  SteadyNs lastRingLog_ = 0;

  // Held as values in the node, so the cause of a failed open can still be shown after the capture
  // object has been closed or replaced.
  core_capture::OpenError openError_{};
  std::string openErrorDetail_;
  std::string openFailureText_;

  std::atomic<uint64_t> publishedFrames_{0};
  std::atomic<uint64_t> restartCount_{0};
  std::atomic<uint64_t> captureExceptions_{0};

  std::mutex persistMutex_;
  // Holds at most one format, so a newer one replaces a value that has not been written yet.
  std::optional<core_capture::MireFormat> pendingPersist_;
  rclcpp::TimerBase::SharedPtr persistTimer_;

  std::mutex stateMutex_;
  std::mutex ringMutex_;
  std::mutex publisherMutex_;
};
