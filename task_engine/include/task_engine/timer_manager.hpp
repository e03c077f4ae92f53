#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SwJsonObject.h"
#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/timer.hpp"
#include "task_engine/data/output_message.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/log_throttle.hpp"
#include "task_engine/topic_check.hpp"

namespace task_engine {

struct TimerCommand {
    bool hasWhen = false;
    std::string when;
    std::optional<js::JsExpr> whenExpr;
    bool whenAlwaysTrue = false;
    bool whenAlwaysFalse = false;
    std::vector<data::OutputMessage> messages;
};

struct TimerGroup {
    std::string outputTopic;
    std::int32_t periodMs = 0;
    std::int32_t startOffsetMs = 0;
    std::vector<TimerCommand> commands;
    // Filled by the node.
    std::shared_ptr<rclcpp::Publisher<device_linker::msg::DeviceMessageArray>> publisher;
    rclcpp::TimerBase::SharedPtr timer;
    rclcpp::TimerBase::SharedPtr startOffsetTimer;
    // Script time-outs of this group are logged at most once per 2 s, and so are its other
    // values that could not be computed.
    std::shared_ptr<LogThrottle> timeoutLog = std::make_shared<LogThrottle>();
    std::shared_ptr<LogThrottle> failureLog = std::make_shared<LogThrottle>();
};

// The "timers" section of the rule file: periodic groups of commands that publish their output
// templates when their condition holds.
class TimerManager {
 public:
    using LogFn = std::function<void(const std::string&)>;
    using DeviceMessage = device_linker::msg::DeviceMessage;

    explicit TimerManager(LogFn log);

    bool parseConfig(const SwJsonObject& root);
    bool parseConfigAdditive(const SwJsonObject& root);

    std::vector<TimerGroup> parseTimerGroup(const SwJsonObject& entry);
    std::optional<TimerCommand> parseCommand(const SwJsonObject& command);
    std::optional<data::OutputMessage> parseOutputMessage(const SwJsonObject& object);

    // The items one tick of `group` publishes.
    std::vector<DeviceMessage> buildMessages(const TimerGroup& group) const;

    std::size_t getTimerCount() const { return groups_.size(); }
    void clear();

    // The smallest period of the groups that already request bloc `reqId` of `deviceId` through
    // message `packetId` (key "REQID"); none when no group does.
    std::optional<int> findMinPeriodMsForReqId(std::uint16_t deviceId, std::uint8_t reqId,
                                               std::uint16_t packetId) const;

    void log(const std::string& message) const;

    // Output topics are checked at load from then on; a timer naming a refused topic is
    // rejected with the reason.
    void setTopicCheck(TopicCheck check) { topicCheck_ = std::move(check); }

    std::vector<TimerGroup>& groups() { return groups_; }
    const std::vector<TimerGroup>& groups() const { return groups_; }

    const std::shared_ptr<js::JsBackend>& jsBackend() const { return jsBackend_; }
    // The node hands over the stream manager's backend, so both evaluate in one heap.
    void setJsBackend(std::shared_ptr<js::JsBackend> backend) { jsBackend_ = std::move(backend); }

 private:
    bool parseConfigImpl(const SwJsonObject& root, bool clearFirst);

    std::shared_ptr<js::JsBackend> jsBackend_;
    std::vector<TimerGroup> groups_;
    LogFn logFn_;
    TopicCheck topicCheck_;
};

}  // namespace task_engine
