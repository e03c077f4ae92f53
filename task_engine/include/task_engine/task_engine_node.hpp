#pragma once

// The task engine node: loads the JSON rule file, subscribes to the device-message topics its
// rules name, publishes what the rules produce at once or after a delay, watches the gimbal link
// (offline backoff and probe) and bridges the legacy control station to the gimbal's linker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "SwJsonObject.h"
#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "task_engine/device_message_cache.hpp"
#include "task_engine/log_throttle.hpp"
#include "task_engine/publisher_registry.hpp"
#include "task_engine/stream_manager.hpp"
#include "task_engine/timer_manager.hpp"

namespace task_engine {

// Reports a call of onRxArray that took longer than `limitMs` through `slowLog` (reported, not
// enforced).
struct SwDebugScopedTimer {
    rclcpp::Logger logger;
    const std::string& topic;
    std::size_t items;
    std::int64_t limitMs;
    SlowCallLog& slowLog;
    std::chrono::steady_clock::time_point start;

    SwDebugScopedTimer(rclcpp::Logger log, const std::string& inputTopic, std::size_t itemCount,
                       std::int64_t limit, SlowCallLog& slow)
        : logger(std::move(log)),
          topic(inputTopic),
          items(itemCount),
          limitMs(limit),
          slowLog(slow),
          start(std::chrono::steady_clock::now()) {}
    ~SwDebugScopedTimer();
    SwDebugScopedTimer(const SwDebugScopedTimer&) = delete;
    SwDebugScopedTimer& operator=(const SwDebugScopedTimer&) = delete;
};

class TaskEngineNode : public node_utility::ConfigurableNode {
 public:
    using DeviceMessage = device_linker::msg::DeviceMessage;
    using DeviceMessageArray = device_linker::msg::DeviceMessageArray;
    using Subscription = rclcpp::Subscription<DeviceMessageArray>;

    // Depth of every publisher and subscription of the engine.
    static constexpr std::size_t kQueueDepth = 200;
    // A rule file above this size is refused: the path is a parameter any participant can set.
    static constexpr std::size_t kMaxRuleFileBytes = 1024 * 1024;
    static constexpr std::int64_t kRxBudgetMs = 3;
    static constexpr const char* kGimbalCommandTopic = "/gimbal/device_linker/set_values";
    static constexpr const char* kGimbalDataTopic = "/gimbal/device_linker/data_changed_list";
    static constexpr const char* kLegacyDataTopic =
        "/controlStationLegacy/device_linker/data_changed_list";
    static constexpr const char* kLegacyReqIdTopic =
        "/controlStationLegacy/device_linker/reqid_set_values";
    static constexpr const char* kLegacyCommandTopic =
        "/controlStationLegacy/device_linker/set_values";

    struct PendingDelayedPublish {
        std::chrono::steady_clock::time_point due;
        std::string topic;
        std::vector<DeviceMessage> messages;
    };

    explicit TaskEngineNode(const rclcpp::NodeOptions& options);
    ~TaskEngineNode() override;

    // Rule file.
    void loadConfig(const std::string& path);
    void loadConfigAdditive(const std::string& path);
    // False when the file could not be used (unreadable, not a JSON object, a section
    // refused); the rules in force then stay as they were.
    bool loadConfigImpl(const std::string& path, bool replace);
    // The load at start: a damaged rule file is set aside and the last good copy beside it
    // ("<file>.last-good", written at each good load) is put back in its place.
    void loadInitialConfig(const std::string& path);
    void keepLastGoodCopy(const std::string& path, const std::string& text);
    void initializeManagers();
    bool createRosObjects(const SwJsonObject& root);
    bool createTimers();
    bool createPublishers();
    bool createStreamSubscriptions();
    void onRxArray(const std::string& topic, const DeviceMessageArray& array,
                   const std::vector<StreamRuleEx*>& rules);
    void startPipelineOnce();
    bool onCleanupImpl() override;
    void logCallback(const std::string& text) const;

    // Delayed publishes.
    void scheduleDelayedPublish(const std::string& topic, const DeviceMessageArray& array,
                                std::uint32_t delayMs);
    void processDelayedPublishes();
    void cancelDelayedPublishes();
    void dropPendingGimbalPublishes();

    // Gimbal link watchdog, offline backoff and probe.
    void onGimbalDataReceived();
    void setGimbalConnectionState(bool connected);
    void checkGimbalWatchdog();
    void startGimbalWatchdog();
    void stopGimbalWatchdog();
    void publishGimbalStateToCache(bool connected);
    bool isGimbalOfflineBackoffActive() const;
    bool shouldSuppressGimbalOutput(const std::string& topic) const;
    void applyGimbalOfflineBackoffState();
    void startGimbalOfflineProbeTimer();
    void stopGimbalOfflineProbeTimer();
    void publishGimbalOfflineProbe();

    // Legacy control-station bridge.
    void setupLegacyBridges();
    void teardownLegacyBridges();
    void onRxControlStationLegacyArray(const DeviceMessageArray& array);
    void onRxGimbalForwardArray(const DeviceMessageArray& array);
    void onRxLegacyReqIdArray(const DeviceMessageArray& array);
    void setLegacyRequestAllowlist(const std::vector<std::string>& entries);
    bool isAllowedLegacyRequestId(const std::string& text) const;
    bool isRequestMessage(const DeviceMessage& message) const;
    std::optional<std::string> getRequestIdString(const DeviceMessage& message) const;

    // Inspection.
    const std::shared_ptr<DeviceMessageCache>& messageCache() const { return cache_; }
    std::size_t pendingDelayedPublishCount() const;
    bool gimbalConnected() const;

 private:
    bool debugOn() const { return private_debug_mode || private_debug_verbeux_mode; }
    void debugLine(const char* file, int line, const std::string& text) const;
    // receivedNs: when the link read the reports the messages come from (0: not from reports).
    void publishTo(const std::string& topic, std::vector<DeviceMessage> messages,
                   std::int64_t receivedNs = 0);
    void timerTick(std::size_t groupIndex, bool startTick);
    // Warns when the rules' script heap was rebuilt since the last check (it reached its memory
    // cap), at most once per 2 s.
    void reportHeapRebuilds();
    void applyTimeoutSetting(int value);
    void applyProbePeriodSetting(int value);
    rclcpp::TimerBase::SharedPtr makeTimer(std::chrono::nanoseconds period,
                                           std::function<void()> callback);

    // Rule file and managers.
    std::string taskConfigFile_;
    bool skipAllTimerSetting_ = false;
    std::atomic<bool> skipAllTimers_{false};
    std::unique_ptr<TimerManager> timerManager_;
    std::unique_ptr<StreamManager> streamManager_;
    std::shared_ptr<PublisherRegistry> publisherRegistry_;
    std::shared_ptr<DeviceMessageCache> cache_;
    std::vector<Subscription::SharedPtr> streamSubscriptions_;
    std::uint64_t heapRebuildsSeen_ = 0;
    LogThrottle heapRebuildLog_;
    SlowCallLog slowRxLog_;

    // Delayed publishes.
    mutable std::mutex delayedMutex_;
    rclcpp::TimerBase::SharedPtr delayedTimer_;
    std::vector<PendingDelayedPublish> pendingDelayed_;

    // Legacy bridge.
    std::shared_ptr<rclcpp::Publisher<DeviceMessageArray>> legacyPublisher_;
    Subscription::SharedPtr legacyDataSubscription_;
    Subscription::SharedPtr gimbalForwardSubscription_;
    Subscription::SharedPtr legacyReqIdSubscription_;
    std::vector<std::string> legacyAllowlistSetting_;
    std::unordered_set<std::string> legacyAllowlist_;
    mutable std::mutex legacyAllowlistMutex_;

    // Gimbal link.
    int gimbalConnectionTimeoutMs_ = 3000;
    std::int64_t effectiveTimeoutMs_ = 3000;
    std::int64_t lastGimbalDataNs_ = 0;
    bool gimbalConnected_ = false;
    bool gimbalStateKnown_ = false;
    mutable std::mutex gimbalStateMutex_;
    rclcpp::TimerBase::SharedPtr watchdogTimer_;

    // Offline backoff.
    bool gimbalOfflineBackoffSetting_ = false;
    std::atomic<bool> gimbalOfflineBackoffEnabled_{false};
    int gimbalOfflineProbePeriodMs_ = 1000;
    std::int64_t effectiveProbePeriodMs_ = 1000;
    rclcpp::TimerBase::SharedPtr probeTimer_;
    // Set by cleanup: from then on no probe is started or sent.
    std::atomic<bool> probeRetired_{false};

    std::atomic<bool> pipelineStarted_{false};
};

}  // namespace task_engine
