// The gimbal link watchdog, the offline backoff and its probe.

#include "node_debug.hpp"
#include "task_engine/task_engine_node.hpp"

namespace task_engine {

namespace {

using rcl_interfaces::msg::ParameterType;

// A lost link is noticed only on one of these ticks, so up to 500 ms after the timeout has run
// out.
constexpr std::int64_t kWatchdogPeriodMs = 500;
constexpr std::int64_t kMinProbePeriodMs = 100;

// Monotonic time, so that a change of the system clock cannot make the link look lost or alive.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

device_linker::msg::DeviceMessage deviceMessage(std::uint32_t device, std::uint32_t id,
                                                const std::string& key,
                                                const rcl_interfaces::msg::ParameterValue& value) {
    device_linker::msg::DeviceMessage message;
    message.device_id = device;
    message.message_id = id;
    message.key = key;
    message.value = value;
    return message;
}

// Both names count as gimbal output, so a timer group or rule that uses either one is held back
// while the gimbal is offline.
bool isGimbalCommandTopic(const std::string& topic) {
    return topic == TaskEngineNode::kGimbalCommandTopic ||
           topic == "gimbal/device_linker/set_values";
}

}  // namespace

// Zero switches loss detection off: startGimbalWatchdog then makes no timer and
// checkGimbalWatchdog returns at once. A negative value such as -5 is treated the same way.
void TaskEngineNode::applyTimeoutSetting(int value) {
    if (value < 0) {
        RCLCPP_WARN(get_logger(),
                    "gimbal_connection_timeout_ms must be >= 0 (received %d). Clamping to %d.",
                    value, 0);
        value = 0;
    }
    effectiveTimeoutMs_ = value;
    RCLCPP_INFO(get_logger(), "Gimbal connection timeout set to %d ms", value);
}

// The lower bound keeps the probe from flooding the gimbal: 20 becomes 100, while 100 and above
// are taken as they are. A running probe timer keeps its old period until
// startGimbalOfflineProbeTimer runs again.
void TaskEngineNode::applyProbePeriodSetting(int value) {
    if (value < kMinProbePeriodMs) {
        RCLCPP_WARN(get_logger(),
                    "gimbal_offline_probe_period_ms must be >= 100 (received %d). Clamping to %d.",
                    value, static_cast<int>(kMinProbePeriodMs));
        value = static_cast<int>(kMinProbePeriodMs);
    }
    effectiveProbePeriodMs_ = value;
    RCLCPP_INFO(get_logger(), "Gimbal offline probe period set to %d ms", value);
}

// The arrival time is stored before the state changes, so the watchdog never judges a restored
// link by its old timestamp. The lock ends first because setGimbalConnectionState takes the same
// mutex.
void TaskEngineNode::onGimbalDataReceived() {
    {
        std::lock_guard<std::mutex> lock(gimbalStateMutex_);
        lastGimbalDataNs_ = steadyNowNs();
    }
    setGimbalConnectionState(true);
}

void TaskEngineNode::setGimbalConnectionState(bool connected) {
    {
        std::lock_guard<std::mutex> lock(gimbalStateMutex_);
        // Only a real change goes further, so the steady stream of gimbal arrays costs just this
        // check. While the state is still unknown, even a first call with false passes and does
        // the offline work.
        if (gimbalStateKnown_ && gimbalConnected_ == connected) {
            return;
        }
        gimbalConnected_ = connected;
        gimbalStateKnown_ = true;
        // A link declared up without data gets a start time, since the watchdog ignores a
        // timestamp of 0.
        if (connected && lastGimbalDataNs_ == 0) {
            lastGimbalDataNs_ = steadyNowNs();
        }
    }
    if (!connected) {
        // Expressions must not work on values of a link that is gone.
        cache_->clear();
    }
    // This must follow the clear above, which would otherwise wipe the flag. Expressions thus
    // still find the link state when the gimbal's own values are gone.
    publishGimbalStateToCache(connected);
    // Runs outside the lock: it asks isGimbalOfflineBackoffActive, which locks the same
    // non-recursive mutex.
    applyGimbalOfflineBackoffState();
    RCLCPP_INFO(get_logger(), "Gimbal communication %s", connected ? "restored" : "lost");
}

void TaskEngineNode::publishGimbalStateToCache(bool connected) {
    if (!cache_) {
        return;
    }
    rcl_interfaces::msg::ParameterValue value;
    value.type = ParameterType::PARAMETER_INTEGER;
    value.integer_value = connected ? 1 : 0;
    cache_->saveOwnMessage(deviceMessage(0, 0, "gimbalConnected", value));
}

bool TaskEngineNode::gimbalConnected() const {
    std::lock_guard<std::mutex> lock(gimbalStateMutex_);
    return gimbalStateKnown_ && gimbalConnected_;
}

void TaskEngineNode::startGimbalWatchdog() {
    stopGimbalWatchdog();
    if (effectiveTimeoutMs_ > 0) {
        watchdogTimer_ = makeTimer(std::chrono::milliseconds(kWatchdogPeriodMs),
                                   [this] { checkGimbalWatchdog(); });
    }
}

void TaskEngineNode::stopGimbalWatchdog() {
    if (watchdogTimer_) {
        watchdogTimer_->cancel();
        watchdogTimer_.reset();
    }
}

void TaskEngineNode::checkGimbalWatchdog() {
    if (effectiveTimeoutMs_ <= 0) {
        return;
    }
    const std::int64_t now = steadyNowNs();
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(gimbalStateMutex_);
        // A link already marked lost is not reported again, and one that has never delivered data
        // has nothing to expire.
        lost = gimbalConnected_ && lastGimbalDataNs_ > 0 &&
               now - lastGimbalDataNs_ > effectiveTimeoutMs_ * 1000000;
    }
    if (lost) {
        setGimbalConnectionState(false);
    }
}

// An unknown state does not count as offline here, although gimbalConnected() answers false for
// it.
bool TaskEngineNode::isGimbalOfflineBackoffActive() const {
    if (!gimbalOfflineBackoffEnabled_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(gimbalStateMutex_);
    return gimbalStateKnown_ && !gimbalConnected_;
}

bool TaskEngineNode::shouldSuppressGimbalOutput(const std::string& topic) const {
    return isGimbalCommandTopic(topic) && isGimbalOfflineBackoffActive();
}

// Brings timers, pending publishes and the probe in line with the current state. It runs on each
// link change and when the backoff setting changes, so both directions must work from any earlier
// state.
void TaskEngineNode::applyGimbalOfflineBackoffState() {
    const bool active = isGimbalOfflineBackoffActive();
    if (timerManager_) {
        for (auto& group : timerManager_->groups()) {
            if (!isGimbalCommandTopic(group.outputTopic)) {
                continue;
            }
            if (active) {
                if (group.startOffsetTimer) {
                    group.startOffsetTimer->cancel();
                }
                if (group.timer) {
                    group.timer->cancel();
                }
            } else if (group.startOffsetTimer && !group.startOffsetTimer->is_canceled()) {
                // The start tick is still to come and resets the periodic timer itself;
                // restarting the periodic timer now would tick before the start offset.
            } else if (group.timer) {
                // The periodic timer starts a fresh period: a 200 ms group ticks 200 ms after the
                // link returns, without repeating its start offset.
                group.timer->reset();
            } else if (group.startOffsetTimer) {
                group.startOffsetTimer->reset();
            }
        }
    }
    if (active) {
        dropPendingGimbalPublishes();
        startGimbalOfflineProbeTimer();
    } else {
        stopGimbalOfflineProbeTimer();
    }
}

void TaskEngineNode::startGimbalOfflineProbeTimer() {
    if (probeRetired_ || effectiveProbePeriodMs_ <= 0) {
        return;
    }
    // The old timer goes first, so a changed period replaces it and two probes never run side by
    // side.
    stopGimbalOfflineProbeTimer();
    probeTimer_ = makeTimer(std::chrono::milliseconds(effectiveProbePeriodMs_), [this] {
        if (isGimbalOfflineBackoffActive()) {
            publishGimbalOfflineProbe();
        }
    });
    // The first probe goes out at once instead of one period later.
    publishGimbalOfflineProbe();
}

void TaskEngineNode::stopGimbalOfflineProbeTimer() {
    if (probeTimer_) {
        probeTimer_->cancel();
        probeTimer_.reset();
    }
}

void TaskEngineNode::publishGimbalOfflineProbe() {
    if (probeRetired_ || !publisherRegistry_ || !isGimbalOfflineBackoffActive()) {
        return;
    }
    // Asks the gimbal (class 0) for its status bloc 0x80 with a REQCMD (bloc 0x40).
    rcl_interfaces::msg::ParameterValue value;
    value.type = ParameterType::PARAMETER_STRING;
    value.string_value = "80";
    // Goes straight to publishTo, past shouldSuppressGimbalOutput, because the probe is the one
    // command that has to leave while the backoff holds the others.
    publishTo(kGimbalCommandTopic, {deviceMessage(0, 0x40, "REQID", value)});
}

}  // namespace task_engine
