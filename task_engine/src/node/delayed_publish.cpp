// Timer groups of the rule file, and outputs published after a delay.

#include <exception>

#include "node_debug.hpp"
#include "task_engine/task_engine_node.hpp"

namespace task_engine {

namespace {

std::chrono::nanoseconds milliseconds(std::int64_t ms) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms));
}

}  // namespace

bool TaskEngineNode::createTimers() {
    bool ok = true;
    auto& groups = timerManager_->groups();
    for (std::size_t i = 0; i < groups.size(); ++i) {
        TimerGroup& group = groups[i];
        group.publisher =
            publisherRegistry_->getOrCreatePublisher(group.outputTopic, *this, kQueueDepth);
        if (!group.publisher) {
            // Only this group is skipped; the others and the subscriptions are still made.
            RCLCPP_ERROR(get_logger(), "Failed to create publisher for topic: %s",
                         group.outputTopic.c_str());
            group.timer.reset();
            group.startOffsetTimer.reset();
            ok = false;
            continue;
        }
        try {
            group.timer =
                makeTimer(milliseconds(group.periodMs), [this, i] { timerTick(i, false); });
            if (group.startOffsetMs > 0) {
                group.timer->cancel();
                group.startOffsetTimer =
                    makeTimer(milliseconds(group.startOffsetMs), [this, i] { timerTick(i, true); });
            } else {
                group.startOffsetTimer.reset();
            }
        } catch (const std::exception& e) {
            RCLCPP_ERROR(get_logger(), "Failed to create timer for topic %s: %s",
                         group.outputTopic.c_str(), e.what());
            group.timer.reset();
            group.startOffsetTimer.reset();
            ok = false;
            continue;
        }
        logCallback("Timer created: " + group.outputTopic +
                    " period=" + std::to_string(group.periodMs) +
                    "ms start_offset=" + std::to_string(group.startOffsetMs) +
                    "ms commands=" + std::to_string(group.commands.size()));
    }
    applyGimbalOfflineBackoffState();
    return ok;
}

// Groups are addressed by index: an additive load appends groups, which may move them.
void TaskEngineNode::timerTick(std::size_t groupIndex, bool startTick) {
    auto& groups = timerManager_->groups();
    if (groupIndex >= groups.size()) {
        return;
    }
    TimerGroup& group = groups[groupIndex];
    if (!skipAllTimers_ && !shouldSuppressGimbalOutput(group.outputTopic)) {
        auto items = timerManager_->buildMessages(group);
        if (!items.empty() && group.publisher) {
            auto array = std::make_unique<DeviceMessageArray>();
            array->messages = std::move(items);
            group.publisher->publish(std::move(array));
        }
        reportHeapRebuilds();
    }
    if (startTick) {
        // From now on the periodic timer counts whole periods; the start timer fires once.
        if (group.timer) {
            group.timer->reset();
        }
        if (group.startOffsetTimer) {
            group.startOffsetTimer->cancel();
        }
    }
}

void TaskEngineNode::scheduleDelayedPublish(const std::string& topic,
                                            const DeviceMessageArray& array,
                                            std::uint32_t delayMs) {
    if (topic.empty() || array.messages.empty() || shouldSuppressGimbalOutput(topic)) {
        return;
    }
    if (delayMs == 0) {
        publishTo(topic, array.messages);
        return;
    }
    std::lock_guard<std::mutex> lock(delayedMutex_);
    if (!delayedTimer_) {
        delayedTimer_ =
            makeTimer(std::chrono::milliseconds(1), [this] { processDelayedPublishes(); });
        delayedTimer_->cancel();
    }
    pendingDelayed_.push_back(PendingDelayedPublish{
        std::chrono::steady_clock::now() + milliseconds(delayMs), topic, array.messages});
    delayedTimer_->reset();
}

void TaskEngineNode::processDelayedPublishes() {
    std::vector<PendingDelayedPublish> due;
    {
        std::lock_guard<std::mutex> lock(delayedMutex_);
        const auto now = std::chrono::steady_clock::now();
        std::vector<PendingDelayedPublish> kept;
        for (auto& entry : pendingDelayed_) {
            (entry.due <= now ? due : kept).push_back(std::move(entry));
        }
        pendingDelayed_ = std::move(kept);
        if (pendingDelayed_.empty() && delayedTimer_) {
            delayedTimer_->cancel();
        }
    }
    for (auto& entry : due) {
        if (entry.messages.empty() || shouldSuppressGimbalOutput(entry.topic)) {
            continue;
        }
        publishTo(entry.topic, std::move(entry.messages));
    }
}

void TaskEngineNode::cancelDelayedPublishes() {
    std::lock_guard<std::mutex> lock(delayedMutex_);
    pendingDelayed_.clear();
    if (delayedTimer_) {
        delayedTimer_->cancel();
    }
}

void TaskEngineNode::dropPendingGimbalPublishes() {
    std::lock_guard<std::mutex> lock(delayedMutex_);
    std::vector<PendingDelayedPublish> kept;
    for (auto& entry : pendingDelayed_) {
        if (!shouldSuppressGimbalOutput(entry.topic)) {
            kept.push_back(std::move(entry));
        }
    }
    pendingDelayed_ = std::move(kept);
    if (pendingDelayed_.empty() && delayedTimer_) {
        delayedTimer_->cancel();
    }
}

std::size_t TaskEngineNode::pendingDelayedPublishCount() const {
    std::lock_guard<std::mutex> lock(delayedMutex_);
    return pendingDelayed_.size();
}

}  // namespace task_engine
