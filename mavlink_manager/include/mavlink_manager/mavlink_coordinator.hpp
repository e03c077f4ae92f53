// The MAVLink protocol core of the manager node: frame intake with target and sender checks,
// command dispatch and acknowledgement, device value intake, periodic and requested status,
// picture announcements, the joystick outputs and the navigation-mode watchdog. Plain C++: the
// node wraps it and calls it from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "mavlink/mavlink.h"
#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/controller.hpp"
#include "mavlink_manager/debug_logs.hpp"
#include "mavlink_manager/device_message_cache.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/frame_sequencer.hpp"
#include "mavlink_manager/gimbal_device.hpp"
#include "mavlink_manager/gimbal_manager.hpp"
#include "mavlink_manager/parameter_manager.hpp"
#include "mavlink_manager/registries.hpp"
#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

class MavlinkCoordinator {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Callbacks {
    DevicePublisher publishDevice;  // false: the array was dropped
    LogSink log;                    // debug lines
    MavlinkSender publishMavlink;   // finished frames
    LogSink error;                  // failures, always reported (throttled here)
    LogSink warning;                // refused input, always reported (throttled here)
  };
  // What the coordinator takes from its surroundings besides the node's objects.
  struct Environment {
    std::function<SteadyTime()> clock;          // empty: std::chrono::steady_clock
    std::shared_ptr<FrameSequencer> sequencer;  // empty: one of its own
  };

  struct NavigationModeWatchdog {
    enum State : uint32_t { Idle = 0, Requested = 1, GimbalNotReady = 2, Confirmed = 3 };
    State state = Confirmed;
    uint32_t nextCheckMs = 0;
    bool resendNow = false;

    void start(uint32_t nowMs);
    void onGimbalStateSample(int8_t gimbalState, uint32_t nowMs);
    void tick(uint32_t nowMs, const GimbalDevice& device);
  };

  // The pace and the backlog bound of CAMERA_IMAGE_CAPTURED, per camera.
  static constexpr uint32_t kImageCapturedPaceMs = CameraComponent::kImageCapturedPaceMs;
  static constexpr size_t kMaxPendingImageRanges = CameraComponent::kMaxPendingImageRanges;

  // Throws std::runtime_error when a registration table holds an id twice.
  MavlinkCoordinator(const MavlinkConfig& config, const Callbacks& callbacks,
                     std::shared_ptr<VideoEndpointRegistry> videoEndpoints,
                     std::shared_ptr<CameraStatusRegistry> cameraStatus,
                     std::shared_ptr<DebugLogs> debugLogs, Environment environment = {});
  ~MavlinkCoordinator();
  MavlinkCoordinator(const MavlinkCoordinator&) = delete;
  MavlinkCoordinator& operator=(const MavlinkCoordinator&) = delete;

  void start();
  void stop() {}
  uint32_t timeBootMs() const;
  uint32_t nowMs() const { return timeBootMs(); }

  // Entry points of the node. None of them lets an exception out: a failing handler is
  // answered FAILED and reported, the container lives on.
  void handleMavlinkMessage(const mavlink_message_t& msg);
  void handleDeviceMessages(const device_linker::msg::DeviceMessageArray& array);
  void handleDetection(uint8_t cameraIndex, const std::string& producer, double x, double y,
                       double w, double h);
  void publishPeriodic(uint32_t nowMs);

  std::optional<uint32_t> nextPublicationDueMs(uint32_t nowMs) const;
  // When the status timer must tick next: the next publication, a capture series, pending
  // picture announcements or the joystick's pace. Empty when nothing is scheduled.
  std::optional<uint32_t> nextWakeMs(uint32_t nowMs) const;

  void setHostIp(const std::string& ip);
  void setCameraImageStorageBasePath(uint8_t component, const std::string& basePath);

  bool setMessageInterval(uint32_t messageId, float intervalUs, uint8_t component);
  bool requestMessage(uint32_t messageId, uint8_t component, float p1, float p2);
  bool requestMessage(uint32_t messageId, uint8_t component);
  void requestMissingUpstreamMessages(uint32_t nowMs);
  void sendUpstreamSetMessageInterval(uint32_t messageId, float intervalUs);
  void sendCameraImageCapturedMessage(uint8_t componentId, int32_t imageIndex, uint32_t timeBootMs);
  bool queueCameraImagesCaptured(uint8_t componentId, int32_t first, int32_t last,
                                 uint32_t timeBootMs);
  void emitCameraImageCapturedMessages(uint32_t nowMs);

  // Paths of commands and messages that the payload itself issues (RC channel actions): no
  // target test, no acknowledgement.
  void executeInternalCommand(const mavlink_command_long_t& cmd, uint8_t sourceSystem,
                              uint8_t sourceComponent);
  void dispatchInternalMessage(const mavlink_message_t& msg);

  uint8_t activeCamId() const;
  uint8_t activeCamMask() const;

  const MavlinkConfig& config() const { return config_; }
  CommandDispatcher& commandDispatcher() { return commandDispatcher_; }
  MessageDispatcher& messageDispatcher() { return messageDispatcher_; }
  StatusPublisherDispatcher& statusPublishers() { return statusPublishers_; }
  DeviceMessageCacheView& cache() { return cache_; }
  GimbalManager* gimbalManager() { return gimbalManager_.get(); }
  GimbalDevice* gimbalDevice() { return gimbalDevice_.get(); }
  CameraComponent* dayCamera() { return dayCamera_.get(); }
  CameraComponent* nightCamera() { return nightCamera_.get(); }
  Controller* controller() { return controller_.get(); }
  ParameterManager* parameterManager() { return parameters_.get(); }
  const NavigationModeWatchdog& watchdog() const { return watchdog_; }
  const CommandContext& commandContext() const { return context_; }

 private:
  void buildAcceptedComponents_();
  void initJoystick_();
  Controller::Outputs makeJoystickOutputs_();
  void registerStatusPublishers_();
  void registerHandlers_();
  void registerRcAndParameterHandlers_();

  // accepted_source_systems (empty: any system).
  bool acceptedSystem_(const mavlink_message_t& msg) const;
  // A command of a system outside accepted_source_systems, addressed here: DENIED, not run.
  void refuseSender_(const mavlink_message_t& msg);
  // Navigation and RC inputs only from the configured autopilot.
  bool acceptedSender_(const mavlink_message_t& msg) const;
  bool isTargetSystem_(uint8_t targetSystem) const;
  bool isTargetComponent_(uint8_t targetComponent) const;
  bool isFiltered_(uint32_t id) const;
  void handleCommandLong_(const mavlink_message_t& msg, uint32_t nowMs);
  void handleCommandInt_(const mavlink_message_t& msg, uint32_t nowMs);
  void handleMessageDispatch_(const mavlink_message_t& msg, uint32_t nowMs);
  void dispatchAndAck_(const mavlink_command_long_t& cmd, const mavlink_message_t& msg,
                       uint32_t nowMs);
  void updateCommandContext_(CommandContext& ctx, uint32_t nowMs, uint8_t targetSystem,
                             uint8_t targetComponent, uint8_t sourceSystem,
                             uint8_t sourceComponent);
  void sendCommandAck_(uint16_t command, MAV_RESULT result, uint8_t targetSystem,
                       uint8_t targetComponent, uint8_t sourceComponent);
  void handleGeneralStatus_(const device_linker::msg::DeviceMessage& message);
  void storeDeviceMessage_(const device_linker::msg::DeviceMessage& message);
  void send_(const mavlink_message_t& frame);
  bool publishDevice_(const device_linker::msg::DeviceMessageArray& array);
  void reportError_(const std::string& text);
  void reportWarning_(const std::string& text);
  CameraComponent* cameraFor_(uint8_t componentId);
  SteadyTime steadyNow_() const;

  MavlinkConfig config_;
  Callbacks callbacks_;
  Environment environment_;
  DeviceMessageCacheView cache_;
  CommandDispatcher commandDispatcher_;
  MessageDispatcher messageDispatcher_;
  std::unordered_set<uint8_t> acceptedComponents_;
  std::unordered_set<uint8_t> acceptedSources_;
  StatusPublisherDispatcher statusPublishers_;
  SteadyTime bootTime_;
  std::string hostIp_;
  std::unique_ptr<GimbalManager> gimbalManager_;
  std::unique_ptr<GimbalDevice> gimbalDevice_;
  std::unique_ptr<DayCameraComponent> dayCamera_;
  std::unique_ptr<NightCameraComponent> nightCamera_;
  std::unique_ptr<Controller> controller_;
  // After the cameras, the gimbal device and the cache it reads: destroyed before them.
  std::unique_ptr<ParameterManager> parameters_;
  std::shared_ptr<VideoEndpointRegistry> videoEndpoints_;
  std::shared_ptr<CameraStatusRegistry> cameraStatus_;
  NavigationModeWatchdog watchdog_;
  CommandContext context_;
  std::shared_ptr<DebugLogs> debugLogs_;
  uint32_t lastUpstreamCheckMs_ = 0;
  bool deviceArrayDropped_ = false;
  bool deviceArrayUnjoined_ = false;  // a request of the last command had no route
  bool dispatchingCommand_ = false;
  SteadyTime lastErrorAt_{};
  bool errorReported_ = false;
  SteadyTime lastWarningAt_{};
  bool warningReported_ = false;
};

}  // namespace mavlink_manager
